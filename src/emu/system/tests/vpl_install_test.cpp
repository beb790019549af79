#include <system/vpl_install.h>

#include <config/config.h>
#include <common/buffer.h>
#include <common/byte_reader.h>
#include <guestkit/rom.h>
#include <loader/rofs.h>
#include <utils/device.h>

#include "support/config_test_support.h"
#include "support/firmware_tools.h"
#include "support/log_capture.h"

#include <support/address_space_limit.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace tavrin;

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> firmware_tools = {"python3", "mkfs.fat", "mcopy", "diff"};

bool exists(const std::string &path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

std::vector<u8> pattern(int seed, std::size_t size) {
    std::vector<u8> b(size);
    for (std::size_t i = 0; i < size; i++) {
        b[i] = static_cast<u8>((seed * 29 + i * 5 + (i >> 7)) & 0xFF);
    }
    return b;
}

std::vector<u8> bytes_of(const std::string &text) {
    return {text.begin(), text.end()};
}

const std::string sw_line = "V 20.0.016\\n28-09-07\\nRM-505\\n(c) Nokia\n";

// Every firmware file the tests install, made once: a core FPSX over a paged
// ROM, ROFS FPSX files in both entry formats, FAT16 and FAT32 user-data FPSX
// files, hostile variants, and the trees they should become.
struct firmware_inputs {
    test::data_dir dir;
    std::vector<u8> flat_rom;
    std::vector<u8> paged_rom;
    std::vector<u8> unpaged_rom; // needs no defragmenting

    std::string file(const std::string &name) const {
        return dir.file("in/" + name);
    }
    std::string z_expected() const {
        return dir.file("z_expected");
    }
    std::string c_by_mcopy() const {
        return dir.file("c_by_mcopy");
    }
};

bool gen(const std::vector<std::string> &args) {
    const bool ok = test::run_generator(args);
    EXPECT_TRUE(ok) << "firmware_gen.py " << args.front() << " failed";
    return ok;
}

bool partition(const firmware_inputs &in, const std::string &image, const std::string &fpsx, const char *kind) {
    return gen({"fpsx-partition", in.file(fpsx), "--image", in.file(image), "--description", kind});
}

std::unique_ptr<firmware_inputs> make_inputs() {
    auto in = std::make_unique<firmware_inputs>();
    fs::create_directories(in->file(""));

    // The ROM's own files, as a tree and as a paged image of the kit's writer.
    const std::vector<std::pair<std::string, std::vector<u8>>> rom_files = {
        {"resource/versions/sw.txt", bytes_of(sw_line)},
        {"resource/versions/platform.txt", bytes_of("SymbianOSMajorVersion=9\nSymbianOSMinorVersion=4\n")},
        {"resource/bootdata/languages.txt", bytes_of("1\n2,d\n")},
        {"sys/bin/euser.dll", pattern(1, 20000)},
        {"resource/apps/game.rsc", pattern(2, 777)}};
    std::vector<guestkit::rom_item> items;
    for (const auto &[path, bytes] : rom_files) {
        test::write_file(in->file("rom_tree/" + path), bytes);
        guestkit::rom_item item;
        item.guest_path = "Z:\\" + path;
        item.bytes = bytes;
        items.push_back(std::move(item));
    }
    guestkit::rom_options options;
    options.paged = true;
    const guestkit::rom_file rom = guestkit::write_rom(items, options);
    in->flat_rom = rom.flat;
    in->paged_rom = rom.bytes;
    test::write_file(in->file("rom.img"), rom.bytes);
    options.paged = false;
    in->unpaged_rom = guestkit::write_rom(items, options).bytes;
    test::write_file(in->file("unpaged_rom.img"), in->unpaged_rom);
    test::write_file(in->file("junk.img"), pattern(9, 9000));

    const std::string rofs_b = in->file("rofs_b_tree");
    test::write_file(rofs_b + "/private/101f8857/data.bin", pattern(3, 5000));
    test::write_file(rofs_b + "/resource/plugins/plugin.rsc", pattern(4, 300));

    const bool made = gen({"fpsx-core", in->file("core.fpsx"), "--rom", in->file("rom.img"), "--first", "2048",
                              "--block", "8192"}) &&
        gen({"fpsx-core", in->file("junk_core.fpsx"), "--rom", in->file("junk.img")}) &&
        gen({"fpsx-core", in->file("unpaged_core.fpsx"), "--rom", in->file("unpaged_rom.img"), "--block", "8192"}) &&
        gen({"tree", in->file("rofs_a_tree")}) &&
        gen({"rofs", in->file("a.rofs"), "--tree", in->file("rofs_a_tree"), "--format", "0x1ff"}) &&
        partition(*in, "a.rofs", "rofs_a.fpsx", "ROFS") &&
        gen({"rofs", in->file("b.rofs"), "--tree", rofs_b, "--format", "0x200"}) &&
        partition(*in, "b.rofs", "rofs_b.fpsx", "ROFX") &&
        gen({"wide-tree", in->file("fat16_tree")}) &&
        gen({"fat", in->file("fat16.img"), "--bits", "16", "--tree", in->file("fat16_tree"), "--root-entries",
            "16"}) &&
        partition(*in, "fat16.img", "fat16.fpsx", "plain") &&
        gen({"fat", in->file("fat32.img"), "--bits", "32", "--tree", in->file("rofs_a_tree")}) &&
        partition(*in, "fat32.img", "fat32.fpsx", "plain") &&
        gen({"rofs", in->file("dotdot.rofs"), "--format", "0x200", "--hostile", "dotdot-name"}) &&
        partition(*in, "dotdot.rofs", "rofs_dotdot.fpsx", "ROFS") &&
        gen({"rofs", in->file("loop.rofs"), "--format", "0x1ff", "--hostile", "parent-loop"}) &&
        partition(*in, "loop.rofs", "rofs_loop.fpsx", "ROFS") &&
        gen({"fat", in->file("fat_dotdot.img"), "--bits", "16", "--tree", in->file("fat16_tree"), "--hostile",
            "long-name-dotdot"}) &&
        partition(*in, "fat_dotdot.img", "fat_dotdot.fpsx", "plain") &&
        gen({"fat", in->file("fat_slash.img"), "--bits", "16", "--tree", in->file("fat16_tree"), "--hostile",
            "long-name-slash"}) &&
        partition(*in, "fat_slash.img", "fat_slash.fpsx", "plain") &&
        gen({"fat", in->file("fat_loop.img"), "--bits", "16", "--tree", in->file("fat16_tree"), "--hostile",
            "loop"}) &&
        partition(*in, "fat_loop.img", "fat_loop.fpsx", "plain");
    if (!made) {
        return nullptr;
    }
    test::write_text(in->file("head_junk.fpsx"), "not an FPSX file at all");

    // Z: is the ROM's tree and both ROFS trees; C: what mcopy makes of both images.
    const std::string z = in->z_expected();
    const std::string c = in->c_by_mcopy();
    const int copied = test::run_shell("mkdir -p '" + z + "' '" + c + "' && cp -r '" + in->file("rom_tree") +
        "/.' '" + in->file("rofs_a_tree") + "/.' '" + rofs_b + "/.' '" + z + "/' && MTOOLS_SKIP_CHECK=1 mcopy -s -n -i '" +
        in->file("fat16.img") + "' '::*' '" + c + "/' && MTOOLS_SKIP_CHECK=1 mcopy -s -n -i '" + in->file("fat32.img") +
        "' '::*' '" + c + "/'");
    EXPECT_EQ(copied, 0);
    return copied == 0 ? std::move(in) : nullptr;
}

// A data directory "data" with sentinels beside it and in drives/, and a
// device manager over it; the firmware inputs are shared by every test.
class vpl_install : public ::testing::Test {
protected:
    static inline std::unique_ptr<firmware_inputs> inputs;
    static inline std::string skipped;

    test::data_dir dir;
    config::state conf;
    std::unique_ptr<device_manager> manager;
    test::log_capture log;

    static void SetUpTestSuite() {
        skipped = test::missing_tools(firmware_tools);
        if (skipped.empty()) {
            inputs = make_inputs();
        }
    }
    static void TearDownTestSuite() {
        inputs.reset();
    }

    void SetUp() override {
        if (!skipped.empty()) {
            GTEST_SKIP() << skipped;
        }
        ASSERT_NE(inputs, nullptr) << "the firmware inputs could not be made";
        fs::create_directories(data(""));
        conf.data_storage = host_path(data(""));
        manager = std::make_unique<device_manager>(&conf);
        test::write_text(dir.file("sentinel.txt"), "keep");
        test::write_text(data("drives/sentinel.txt"), "keep");
    }

    std::string data(const std::string &relative) const {
        return dir.file("data/" + relative);
    }

    // A VPL in folder (below the test's own folder) naming the rows, and a
    // copy of each named input that exists beside it.
    std::string vpl(const std::string &folder, const std::vector<std::string> &rows,
        const std::vector<std::string> &copies) {
        const std::string where = dir.file(folder);
        fs::create_directories(where);
        for (const std::string &name : copies) {
            fs::copy_file(inputs->file(name), where + "/" + name, fs::copy_options::overwrite_existing);
        }
        std::vector<std::string> args = {"vpl", where + "/fw.vpl"};
        for (const std::string &row : rows) {
            args.insert(args.end(), {"--file", row});
        }
        EXPECT_TRUE(test::run_generator(args));
        return where + "/fw.vpl";
    }

    int install(const std::string &vpl_path, const common::tree_progress &progress = {},
        const loader::variant_chooser &chooser = {}) {
        return loader::install_firmware(*manager, host_path(vpl_path), host_path(data("")), host_path(data("roms")),
            false, chooser, progress);
    }

    // No scratch left, nothing beside the data directory changed, no "x"
    // escaped anywhere.
    void expect_clean_and_confined() const {
        EXPECT_EQ(test::read_text(dir.file("sentinel.txt")), "keep");
        EXPECT_EQ(test::read_text(data("drives/sentinel.txt")), "keep");
        for (const auto &item : fs::recursive_directory_iterator(dir.path())) {
            EXPECT_NE(item.path().filename(), "x") << item.path();
        }
        EXPECT_FALSE(exists(data("drives/z/temp")));
        EXPECT_FALSE(exists(data("drives/temp_c")));
        EXPECT_FALSE(exists(data("roms/SYM.ROM")));
        EXPECT_FALSE(exists(data("roms/SYM_TEMP.ROM")));
    }
};

const std::vector<std::string> full_rows = {"core.fpsx=Mcu", "rofs_a.fpsx=Ppm", "rofs_b.fpsx=Content",
    "fat16.fpsx=Content", "fat32.fpsx=MemoryCardContent"};
const std::vector<std::string> full_files = {"core.fpsx", "rofs_a.fpsx", "rofs_b.fpsx", "fat16.fpsx", "fat32.fpsx"};

TEST_F(vpl_install, firmware_becomes_a_device_once) {
    const std::string path = vpl("fw", full_rows, full_files);
    std::vector<std::pair<u64, u64>> reports;
    ASSERT_EQ(install(path, [&](u64 done, u64 total) { reports.emplace_back(done, total); }), 0);
    expect_clean_and_confined();
    EXPECT_FALSE(exists(data("roms/TEMP.IMG")));

    // Z: holds the ROM's and both partitions' files, C: both user-data images.
    EXPECT_EQ(test::run_shell("diff -r '" + inputs->z_expected() + "' '" + data("drives/z/rm-505") + "'"), 0);
    EXPECT_EQ(test::read_tree(data("drives/z/rm-505")), test::read_tree(inputs->z_expected()));
    const auto c_drive = test::read_tree(data("drives/c"));
    EXPECT_EQ(c_drive, test::read_tree(inputs->c_by_mcopy()));
    EXPECT_GT(c_drive.size(), 45u);
    EXPECT_EQ(test::read_file(data("roms/rm-505/SYM.ROM")), inputs->flat_rom);

    // The code keeps its case; its folders are lower case.
    const device *dvc = manager->get("RM-505");
    ASSERT_NE(dvc, nullptr);
    EXPECT_EQ(manager->get("rm-505"), nullptr);
    EXPECT_EQ(dvc->ver, epocver::epoc94);
    EXPECT_EQ(dvc->manufacturer, "(c) Nokia");
    EXPECT_EQ(dvc->languages, (std::vector<u32>{1, 2}));
    ASSERT_TRUE(manager->save_devices());
    const auto yml = test::read_text(data("devices.yml"));
    ASSERT_TRUE(yml.has_value());
    EXPECT_NE(yml->find("RM-505"), std::string::npos);
    EXPECT_EQ(yml->find("rm-505"), std::string::npos);
    device_manager reloaded(&conf);
    EXPECT_EQ(reloaded.total(), 1u);
    EXPECT_NE(reloaded.get("RM-505"), nullptr);

    // Reports climb in hundredths to the end.
    ASSERT_GE(reports.size(), 5u);
    EXPECT_EQ(reports.back(), (std::pair<u64, u64>{1, 1}));
    for (std::size_t i = 0; i + 1 < reports.size(); i++) {
        EXPECT_EQ(reports[i].second, 100u);
        EXPECT_LE(reports[i].first, 100u);
        if (i > 0) {
            EXPECT_GE(reports[i].first, reports[i - 1].first);
        }
    }

    // The same firmware again: 5, and the first install as it was.
    test::write_text(data("drives/z/rm-505/mark.txt"), "first");
    const auto z_before = test::read_tree(data("drives/z/rm-505"));
    EXPECT_EQ(install(path), 5);
    EXPECT_EQ(manager->total(), 1u);
    EXPECT_EQ(test::read_tree(data("drives/z/rm-505")), z_before);
    EXPECT_EQ(test::read_tree(data("drives/c")), c_drive);
    EXPECT_EQ(test::read_file(data("roms/rm-505/SYM.ROM")), inputs->flat_rom);
    expect_clean_and_confined();
}

// A registration that fails after the C: copy (the ROM folder cannot be
// made: a file holds its name) takes back what it copied, keeps what the
// shared C: drive held and leaves devices.yml to the caller.
TEST_F(vpl_install, a_failed_registration_takes_back_its_c_data_and_saves_nothing) {
    const std::string path = vpl("fw", full_rows, full_files);
    test::write_text(data("drives/c/mine/keep.txt"), "the user's");
    test::write_text(data("roms/rm-505"), "in the way");
    EXPECT_EQ(install(path), static_cast<int>(loader::install_rom_failed));
    EXPECT_EQ(manager->total(), 0u);
    EXPECT_FALSE(exists(data("devices.yml")));
    EXPECT_FALSE(exists(data("drives/z/rm-505")));
    const std::string kept = "the user's";
    const std::map<std::string, std::vector<u8>> only_kept = {
        {"mine/", {}}, {"mine/keep.txt", std::vector<u8>(kept.begin(), kept.end())}};
    const auto c_drive = test::read_tree(data("drives/c"));
    EXPECT_EQ(c_drive, only_kept) << c_drive.size() << " entries";
    EXPECT_EQ(test::read_text(data("roms/rm-505")), "in the way");
    expect_clean_and_confined();
}

// The core image is read where it lies in the FPSX file: a ROM that needs
// no defragmenting is that image itself.
TEST_F(vpl_install, a_rom_needing_no_defragmenting_is_the_core_image) {
    const std::string path = vpl("fw", {"unpaged_core.fpsx=Mcu"}, {"unpaged_core.fpsx"});
    ASSERT_EQ(install(path), 0);
    EXPECT_EQ(test::read_file(data("roms/rm-505/SYM.ROM")), inputs->unpaged_rom);
    EXPECT_EQ(test::read_tree(data("drives/z/rm-505")), test::read_tree(inputs->file("rom_tree")));
    expect_clean_and_confined();
}

// A partition is extracted where it lies in the FPSX file; one that fails is
// left as TEMP.IMG, the image it carried, for a look, and a later
// installation that succeeds takes that away.
TEST_F(vpl_install, a_failed_partition_stays_as_its_image_until_a_success) {
    const std::string failing = vpl("failing", {"core.fpsx=Mcu", "rofs_dotdot.fpsx=Ppm"}, {"core.fpsx", "rofs_dotdot.fpsx"});
    EXPECT_EQ(install(failing), static_cast<int>(loader::install_rofs_failed));
    EXPECT_EQ(test::read_file(data("roms/TEMP.IMG")), test::read_file(inputs->file("dotdot.rofs")));
    expect_clean_and_confined();

    ASSERT_EQ(install(vpl("fw", full_rows, full_files)), 0);
    EXPECT_FALSE(exists(data("roms/TEMP.IMG")));
}

// Files of types 2, 1 and 1 share the caller's 100 as 25 each, by place: the
// core's reports stay below 25, the user-data image's one report (1, 1) is
// (50, 100), and every report of the third file, a ROFS partition, reaches
// the caller as 50 + done * 25 / total of its own (its (50, 100) as 62).
TEST_F(vpl_install, file_reports_reach_the_caller_scaled_by_their_place) {
    std::vector<std::pair<u64, u64>> own;
    {
        common::ro_std_file_stream alone(host_path(inputs->file("b.rofs")));
        ASSERT_TRUE(alone.valid());
        ASSERT_TRUE(loader::dump_rofs_system(alone, host_path(dir.file("rofs_alone")),
            [&](u64 done, u64 total) { own.emplace_back(done, total); }));
    }
    ASSERT_GE(own.size(), 2u);
    const std::string path =
        vpl("fw", {"core.fpsx=Mcu", "fat16.fpsx=Content", "rofs_b.fpsx=Content"}, {"core.fpsx", "fat16.fpsx",
                                                                                     "rofs_b.fpsx"});
    std::vector<std::pair<u64, u64>> reports;
    ASSERT_EQ(install(path, [&](u64 done, u64 total) { reports.emplace_back(done, total); }), 0);
    ASSERT_GT(reports.size(), own.size() + 2);
    EXPECT_EQ(reports.back(), (std::pair<u64, u64>{1, 1}));
    const std::size_t third = reports.size() - 1 - own.size();
    EXPECT_EQ(reports[third - 1], (std::pair<u64, u64>{50, 100})) << "the user-data image's (1, 1)";
    for (std::size_t i = 0; i + 1 < third; i++) {
        EXPECT_LE(reports[i].first, 25u) << "core report " << i;
        EXPECT_EQ(reports[i].second, 100u);
    }
    for (std::size_t i = 0; i < own.size(); i++) {
        SCOPED_TRACE(i);
        const auto [done, total] = own[i];
        EXPECT_EQ(reports[third + i], (std::pair<u64, u64>{50 + done * 25 / total, 100}))
            << "own report " << done << "/" << total;
    }
}

// Files of types 2, 1 and 1 share 100 as 50, 25 and 25.
TEST(vpl_progress, file_reports_scale_to_its_share) {
    struct row {
        u64 finished, share, done, total;
        std::pair<u64, u64> expected;
    };
    for (const row &r : {row{2, 25, 50, 100, {62, 100}}, row{0, 25, 1, 1, {25, 100}}, row{1, 33, 7, 0, {33, 100}},
             row{1, 16, 99, 100, {31, 100}}}) {
        std::pair<u64, u64> got;
        loader::file_share_progress([&](u64 d, u64 t) { got = {d, t}; }, r.finished, r.share)(r.done, r.total);
        EXPECT_EQ(got, r.expected) << r.finished << " " << r.done << "/" << r.total;
    }
    EXPECT_FALSE(loader::file_share_progress({}, 0, 25));
}

TEST(vpl_variants, names_files_and_types) {
    const std::string text = R"(<?xml version="1.0"?>
<VariantPackingList>
  <Variant><VariantIdentification><Description>X1</Description><ProductCode>42</ProductCode></VariantIdentification>
    <FileList>
      <File><FileType>BINARY</FileType><FileSubType>content</FileSubType><Name>a.fpsx</Name></File>
      <File><FileType>Binary</FileType><FileSubType>Mcu</FileSubType><Name>core.fpsx</Name></File>
      <File><FileType>Binary</FileType><FileSubType>Other</FileSubType><Name>b.fpsx</Name></File>
      <File><FileType>Text</FileType><FileSubType>Ppm</FileSubType><Name>c.fpsx</Name></File>
      <File><FileType>Binary</FileType><FileSubType>Ppm</FileSubType><Name></Name></File>
      <File><FileType>Binary</FileType><FileSubType>MemoryCardContent</FileSubType><Name>d.fpsx</Name></File>
    </FileList></Variant>
  <Variant><VariantIdentification><Description>X2</Description></VariantIdentification><FileList/></Variant>
</VariantPackingList>)";
    std::vector<loader::firmware_variant_info> variants;
    ASSERT_EQ(loader::read_firmware_variants(bytes_of(text), variants), 0);
    ASSERT_EQ(variants.size(), 2u);
    EXPECT_EQ(variants[0].name, "X1 (42)");
    EXPECT_EQ(variants[1].name, "X2");
    ASSERT_EQ(variants[0].files.size(), 3u);
    EXPECT_EQ(variants[0].files[0].string(), "a.fpsx");
    EXPECT_EQ(variants[0].files[1].string(), "core.fpsx");
    EXPECT_EQ(variants[0].files[2].string(), "d.fpsx");
    EXPECT_EQ(variants[0].file_types, (std::vector<s32>{1, 2, 1}));
    EXPECT_TRUE(variants[1].files.empty());
}

TEST(vpl_variants, malformed_documents_give_8) {
    test::log_capture log;
    const std::string ok_variant =
        "<Variant><VariantIdentification><Description>A</Description></VariantIdentification><FileList/></Variant>";
    struct row {
        const char *name;
        std::string text;
        std::size_t kept;
    };
    const row rows[] = {
        {"not_xml", "<VariantPackingList><Variant>", 0},
        {"no_list", "<Other/>", 0},
        {"no_identification", "<VariantPackingList>" + ok_variant + "<Variant><FileList/></Variant></VariantPackingList>", 1},
        {"no_description",
            "<VariantPackingList><Variant><VariantIdentification/><FileList/></Variant></VariantPackingList>", 0},
        {"no_file_list", "<VariantPackingList><Variant><VariantIdentification><Description>A</Description>"
                         "</VariantIdentification></Variant></VariantPackingList>",
            0},
    };
    for (const row &r : rows) {
        std::vector<loader::firmware_variant_info> variants(3);
        EXPECT_EQ(loader::read_firmware_variants(bytes_of(r.text), variants), 8) << r.name;
        EXPECT_EQ(variants.size(), r.kept) << r.name;
    }
}

// Rows that must not install: refused names, missing files, broken and
// hostile FPSX files. Each leaves no device, no scratch and nothing outside.
struct refused_case {
    const char *name;
    std::vector<std::string> rows;
    std::vector<std::string> copies;
    int expected;
};

class vpl_refused : public vpl_install, public ::testing::WithParamInterface<refused_case> {};

TEST_P(vpl_refused, nothing_installed_and_confined) {
    const refused_case &c = GetParam();
    // A real core beside the VPL's folder and one at an absolute path: rows
    // that climb to them must not reach them.
    fs::copy_file(inputs->file("core.fpsx"), dir.file("core.fpsx"));
    fs::create_directories(dir.file("fw/sub"));
    std::vector<std::string> rows;
    for (std::string row : c.rows) {
        if (row.rfind("ABS", 0) == 0) {
            row = dir.file("core.fpsx") + row.substr(3);
        }
        rows.push_back(row);
    }
    EXPECT_EQ(install(vpl("fw", rows, c.copies)), c.expected);
    EXPECT_EQ(manager->total(), 0u);
    EXPECT_FALSE(exists(data("drives/z/rm-505")));
    EXPECT_FALSE(exists(data("roms/rm-505")));
    EXPECT_FALSE(exists(data("drives/c")));
    expect_clean_and_confined();
}

INSTANTIATE_TEST_SUITE_P(rows, vpl_refused, ::testing::Values(
    refused_case{"name_climbs", {"../core.fpsx=Mcu"}, {}, 8},
    refused_case{"name_climbs_with_backslash", {"..\\core.fpsx=Mcu"}, {}, 8},
    refused_case{"name_climbs_inside", {"sub/../../core.fpsx=Mcu"}, {}, 8},
    refused_case{"absolute_name", {"ABS=Mcu"}, {}, 8},
    refused_case{"missing_fpsx", {"missing.fpsx=Mcu"}, {}, 8},
    refused_case{"only_ignored_rows", {"core.fpsx=Other", "core.fpsx=Mcu=Text"}, {"core.fpsx"}, 8},
    refused_case{"head_unreadable", {"core.fpsx=Mcu", "head_junk.fpsx=Ppm"}, {"core.fpsx", "head_junk.fpsx"}, 11},
    refused_case{"rom_not_defragmented", {"junk_core.fpsx=Mcu"}, {"junk_core.fpsx"}, 10},
    refused_case{"rofs_name_climbs", {"core.fpsx=Mcu", "rofs_dotdot.fpsx=Ppm"}, {"core.fpsx", "rofs_dotdot.fpsx"}, 9},
    refused_case{"rofs_directory_loops", {"core.fpsx=Mcu", "rofs_loop.fpsx=Ppm"}, {"core.fpsx", "rofs_loop.fpsx"}, 9},
    refused_case{"fat_long_name_dotdot", {"core.fpsx=Mcu", "fat_dotdot.fpsx=Content"},
        {"core.fpsx", "fat_dotdot.fpsx"}, 9},
    refused_case{"fat_long_name_slash", {"core.fpsx=Mcu", "fat_slash.fpsx=Content"}, {"core.fpsx", "fat_slash.fpsx"},
        9},
    refused_case{"fat_chain_loops", {"core.fpsx=Mcu", "fat_loop.fpsx=Content"}, {"core.fpsx", "fat_loop.fpsx"}, 9}),
    [](const ::testing::TestParamInfo<refused_case> &info) { return std::string(info.param.name); });

// A core of 8 MiB whose page table claims 4 GiB of flat image: the
// installation's one budget, taken from its input files, refuses it before
// anything is written, within an address space of 4 GiB, and nothing stays
// on the host.
TEST_F(vpl_install, a_core_whose_pages_claim_4_gib_fails_before_anything_is_written) {
    // The paged ROM with a table of a million empty pages after it.
    std::vector<u8> huge = inputs->paged_rom;
    const auto put32 = [&](std::size_t at, u32 value) {
        for (int i = 0; i < 4; i++) {
            huge[at + i] = static_cast<u8>(value >> (8 * i));
        }
    };
    const u32 pageable = common::load_le<u32>(huge.data() + 328);
    put32(244, 0xFFFFFFFFu);
    put32(336, static_cast<u32>(huge.size()));
    const u64 records = pageable / 4096 + (0xFFFFFFFFull - pageable + 4095) / 4096;
    for (u64 i = 0; i < records; i++) {
        huge.insert(huge.end(), {0, 0, 0, 0, 0, 0, 0, 1});
    }
    test::write_file(dir.file("huge_pages.img"), huge);
    fs::create_directories(dir.file("fw"));
    ASSERT_TRUE(gen({"fpsx-core", dir.file("fw/huge_core.fpsx"), "--rom", dir.file("huge_pages.img")}));
    const std::string path = vpl("fw", {"huge_core.fpsx=Mcu"}, {});
    ASSERT_GT(fs::file_size(dir.file("fw/huge_core.fpsx")), 8u << 20);
    const auto outcome = address_cap::run_with_address_space_limit(address_cap::four_gib, [&] {
        return install(path) == loader::install_rom_failed ? 0 : 1;
    });
    EXPECT_EQ(outcome.result, 0) << "signal " << outcome.signal;
    EXPECT_EQ(manager->total(), 0u);
    EXPECT_LT(test::folder_bytes(data("")), 1u << 20);
    expect_clean_and_confined();
}

TEST_F(vpl_install, chooser_and_cancel) {
    const std::string path = vpl("fw", {"core.fpsx=Mcu"}, {"core.fpsx"});
    for (const int index : {-1, 1}) {
        EXPECT_EQ(install(path, {}, [&](const std::vector<std::string> &names) {
            EXPECT_EQ(names, (std::vector<std::string>{"Test phone"}));
            return index;
        }),
            6);
    }
    EXPECT_EQ(loader::install_firmware(*manager, host_path(path), host_path(data("")), host_path(data("roms")), false,
                  {}, {}, [] { return true; }),
        6);
    EXPECT_EQ(manager->total(), 0u);
    expect_clean_and_confined();
    // A core alone carries its naming files.
    EXPECT_EQ(install(path, {}, [](const std::vector<std::string> &) { return 0; }), 0);
    EXPECT_EQ(test::read_tree(data("drives/z/rm-505")), test::read_tree(inputs->file("rom_tree")));
}

} // namespace
