// `tavrin_guestkit inspect` over RPKG files from the tests' generator,
// against a decoder of this test's own (inspect_rpkg_decode.py), field by
// field; malformed and hostile files are refused with a message.
#include "inspect_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace tavrin::guestkit::decoder_check;

const std::string decoder = source_file("tools/guestkit/tests/inspect_rpkg_decode.py");
const std::string generator = source_file("tests/firmware/rpkg_gen.py");

// Gives each test a small source tree under tmp, from which gen() packs files with the generator
// script.
class inspect_rpkg : public scratch_test {
protected:
    void SetUp() override {
        scratch_test::SetUp();
        // GTEST_SKIP in the base SetUp returns only from that function. Without this check a
        // skipped test would go on with tmp still empty and create tree/ in the working directory.
        if (IsSkipped()) {
            return;
        }
        fs::create_directories(tmp / "tree/sys/bin");
        fs::create_directories(tmp / "tree/resource/versions");
        // 70000 bytes is more than a 16-bit length can hold (65535); the next file covers the
        // other end, with no content at all.
        std::ofstream(tmp / "tree/sys/bin/big.dll") << std::string(70000, 'b');
        std::ofstream(tmp / "tree/sys/bin/empty.dll");
        // The doubled backslashes put a literal \n between the fields; only the last one is a real
        // line break.
        std::ofstream(tmp / "tree/resource/versions/sw.txt") << "V 1\\nD\\nRM-1\n";
    }

    // The output path goes in ahead of the options. A failed generator run is recorded but does
    // not stop the test, so the path comes back even when no file was written.
    std::string gen(const std::string &name, std::vector<std::string> args) {
        const std::string out = (tmp / name).string();
        args.insert(args.begin(), out);
        expect_generated(generator, args);
        return out;
    }
    std::string tree() const {
        return (tmp / "tree").string();
    }
};

TEST_F(inspect_rpkg, generated_files_match_the_decoder) {
    const std::vector<std::string> files = {
        gen("v1.rpkg", {"--version", "1", "--tree", tree()}),
        gen("v2.rpkg", {"--tree", tree(), "--uid", "0x20001234", "--entry", "C:\\data\\\u00e9t\u00e9.txt=x"}),
        gen("empty.rpkg", {}),
    };
    expect_decoder_agrees(decoder, files);

    // A foreign signature is version 1 to the reader, but only --kind says so.
    const std::string foreign = gen("foreign.bin", {"--foreign", "--version", "1", "--tree", tree()});
    // Exit code 2 means no kind was found from the bytes, as against 1 for a file whose reader
    // refused it.
    EXPECT_EQ(inspect({foreign}, true).code, 2);
    const run_result forced = inspect({"--kind", "rpkg", foreign}, true);
    EXPECT_EQ(forced.code, 0) << forced.out;
    EXPECT_NE(forced.out.find("\"version\": 1"), std::string::npos) << forced.out;
}

TEST_F(inspect_rpkg, malformed_and_hostile_files_are_refused) {
    // Each file is paired with words its refusal must contain. The tree holds three files, so a
    // count of 10 is false. In climb.rpkg the first .. undoes a and the second steps above the
    // drive's root.
    const std::vector<std::pair<std::string, std::string>> files = {
        {gen("rpkx.rpkg", {"--signature-letter", "X", "--tree", tree()}), "malformed header"},
        {gen("h36.rpkg", {"--header-size", "36", "--tree", tree()}), "malformed header"},
        {gen("count.rpkg", {"--count", "10", "--tree", tree()}), "the header says 10"},
        {gen("cut.rpkg", {"--cut", "--tree", tree(), "--entry", "Z:\\last.txt=0123456789"}), "malformed"},
        {gen("dotdot.rpkg", {"--entry", "Z:\\..\\..\\x=escaped"}), "path refused"},
        {gen("climb.rpkg", {"--entry", "C:\\a\\..\\..\\x=escaped"}), "path refused"},
    };
    for (const auto &[file, message] : files) {
        SCOPED_TRACE(file);
        const run_result r = inspect({file}, true);
        EXPECT_EQ(r.code, 1) << r.out;
        // The kind beside the error shows that the file was recognised as RPKG before it was
        // refused.
        EXPECT_NE(r.out.find("\"kind\": \"rpkg\", \"error\": "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(message), std::string::npos) << r.out;
    }
    // Both climbing entries end in x, so a file of that name beside the packages would mean an
    // entry had been written out.
    EXPECT_FALSE(fs::exists(tmp / "x"));
}

} // namespace
