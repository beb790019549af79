// `tavrin_guestkit inspect` over FAT images, ROFS partitions and FPSX files
// from the firmware generator, against a decoder of this test's own
// (inspect_firmware_decode.py), field by field; hostile files are refused
// with the reader's message and nothing is written outside the scratch
// folders the inspector removes.
#include "inspect_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using tavrin::guestkit::shell::quote;
using tavrin::guestkit::shell::run;
using tavrin::guestkit::shell::run_result;

const std::string inspector_exe = TAVRIN_GUESTKIT_EXE;
const std::string decoder = std::string(TAVRIN_SOURCE_ROOT) + "tools/guestkit/tests/inspect_firmware_decode.py";
const std::string generator = std::string(TAVRIN_SOURCE_ROOT) + "tests/firmware/firmware_gen.py";

class inspect_firmware : public ::testing::Test {
protected:
    fs::path tmp;

    void SetUp() override {
        for (const char *tool : {"python3", "mkfs.fat", "mcopy"}) {
            if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0) {
                GTEST_SKIP() << tool << " is not installed (bash scripts/install-deps.sh installs it)";
            }
        }
        tmp = fs::temp_directory_path() / ("guestkit_inspect_fw_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(tmp);
        fs::create_directories(tmp);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }

    std::string gen(const std::vector<std::string> &args) {
        std::string cmd = "python3 " + quote(generator);
        for (const auto &a : args) {
            cmd += " " + quote(a);
        }
        const run_result r = run(cmd, true);
        EXPECT_EQ(r.code, 0) << cmd << "\n" << r.out;
        return args.size() > 1 ? args[1] : std::string();
    }
    std::string at(const std::string &name) const { return (tmp / name).string(); }
};

TEST_F(inspect_firmware, generated_files_match_the_decoder) {
    gen({"tree", at("tree")});
    gen({"wide-tree", at("wide")});
    std::vector<std::string> files = {
        gen({"rofs", at("short.rofs"), "--format", "0x1ff"}),
        gen({"rofs", at("long.rofs"), "--format", "0x200"}),
        gen({"rofs", at("x.rofs"), "--identifier", "ROFx"}),
        gen({"fat", at("f12.img"), "--bits", "12", "--tree", at("tree")}),
        gen({"fat", at("f16.img"), "--bits", "16", "--tree", at("wide"), "--root-entries", "16"}),
        gen({"fat", at("f32.img"), "--bits", "32", "--tree", at("wide")}),
        gen({"fpsx-partition", at("rofs.fpsx"), "--image", at("long.rofs")}),
        gen({"fpsx-partition", at("rofx.fpsx"), "--image", at("short.rofs"), "--description", "ROFX"}),
        gen({"fpsx-partition", at("fat.fpsx"), "--image", at("f12.img"), "--description", "plain"}),
    };
    {
        std::ofstream rom(at("rom.bin"), std::ios::binary);
        rom << std::string(5120, 'r');
    }
    files.push_back(gen({"fpsx-core", at("core.fpsx"), "--rom", at("rom.bin")}));
    std::string cmd = "python3 " + quote(decoder) + " compare " + quote(inspector_exe);
    for (const auto &f : files) {
        cmd += " " + quote(f);
    }
    const run_result r = run(cmd, true);
    EXPECT_EQ(r.code, 0) << r.out;

    // The kinds come from the bytes, whatever the names.
    for (const auto &[file, kind] : std::vector<std::pair<std::string, std::string>>{
             {at("long.rofs"), "rofs"}, {at("f16.img"), "fat"}, {at("core.fpsx"), "fpsx"}}) {
        fs::copy_file(file, at("renamed.bin"), fs::copy_options::overwrite_existing);
        const run_result k = run(quote(inspector_exe) + " inspect " + quote(at("renamed.bin")), true);
        EXPECT_EQ(k.code, 0) << k.out;
        EXPECT_NE(k.out.find("\"kind\": \"" + kind + "\""), std::string::npos) << k.out;
    }
}

TEST_F(inspect_firmware, hostile_files_refused_without_writes) {
    gen({"wide-tree", at("wide")});
    const std::vector<std::pair<std::string, std::string>> files = {
        {gen({"rofs", at("dotdot.rofs"), "--hostile", "dotdot-name"}), "rofs"},
        {gen({"rofs", at("loop.rofs"), "--hostile", "parent-loop"}), "rofs"},
        {gen({"fat", at("dotdot.img"), "--bits", "16", "--tree", at("wide"), "--root-entries", "16", "--hostile",
             "long-name-dotdot"}),
            "fat"},
        {gen({"fat", at("loop.img"), "--bits", "16", "--tree", at("wide"), "--root-entries", "16", "--hostile", "loop"}),
            "fat"},
        {gen({"fpsx-head", at("deep.fpsx"), "--hostile", "deep-array"}), "fpsx"},
    };
    const auto before = std::vector<fs::path>(fs::directory_iterator(tmp), fs::directory_iterator());
    for (const auto &[file, kind] : files) {
        SCOPED_TRACE(file);
        const run_result r = run(quote(inspector_exe) + " inspect --kind " + kind + " " + quote(file), true);
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_NE(r.out.find("\"kind\": \"" + kind + "\", \"error\": "), std::string::npos) << r.out;
    }
    const auto after = std::vector<fs::path>(fs::directory_iterator(tmp), fs::directory_iterator());
    EXPECT_EQ(before.size(), after.size());
    EXPECT_FALSE(fs::exists(tmp / "x"));
}

} // namespace
