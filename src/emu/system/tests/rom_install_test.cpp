/*
 * Installs devices from generated ROM images and RPKG dumps into a scratch data directory and
 * checks the result code, the registered device and what is left on disk. ROM images are built
 * in-process and RPKG files by a Python script, except for one test that lays out the bytes
 * itself; tests that need the script are skipped when python3 can't run. The fixture gives each
 * test its own directory tree, configuration and device manager, so no state passes between tests.
 * An installation is expected to be all or nothing: either the device, its drive folder and its
 * image are in place, or none of them is. Most installation tests end with the fixture's
 * confinement check, which looks for writes outside the permitted folders and for a leftover dump
 * folder.
 */
#include <system/rom_install.h>

#include <common/buffer.h>
#include <loader/rpkg.h>

#include <config/config.h>
#include <guestkit/rom.h>
#include <utils/device.h>

#include "support/config_test_support.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace tavrin;

namespace fs = std::filesystem;

namespace {

// TAVRIN_SOURCE_ROOT has to end in a slash, as the relative path is appended to it directly.
const std::string generator = std::string(TAVRIN_SOURCE_ROOT) + "tests/firmware/rpkg_gen.py";

// Runs an empty Python program through the shell. A command that isn't found gives a non-zero
// status just as a failing one does, and the redirection keeps the shell's complaint out of the
// test output.
bool have_python() {
    return std::system("python3 -c pass >/dev/null 2>&1") == 0;
}

// A file that can't be opened reads as an empty vector, so a comparison with non-empty bytes is
// what shows that the file is there.
std::vector<u8> read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the parent folders first, because an ofstream doesn't make them and would fail without
// an exception. An existing file is replaced.
void write_bytes(const std::string &path, const std::vector<u8> &bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Looks at the link itself and not at its target, so a dangling link still counts as present. With
// the error code passed in, a path that can't be examined gives false where it would otherwise
// throw.
bool exists(const std::string &path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Copies the characters without a terminating zero, so the sizes in an image are those of the
// text.
std::vector<u8> bytes_of(const std::string &text) {
    return {text.begin(), text.end()};
}

// The version line of an RM-320 with its fields joined by backslash-n.
const std::string sw_line = "V 20.0.016\\n28-09-07\\nRM-320\\n(c) Nokia\n";
// Goes into the sample tree next to sw_line. Rows of the table that install from an RPKG expect
// epoc94 because of these two lines.
const std::string platform_9_4 = "SymbianOSMajorVersion=9\nSymbianOSMinorVersion=4\n";

// A scratch root holding the data directory "data", a folder of inputs and,
// beside the data directory, sentinel files that nothing may touch.
class install_fixture : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the manager goes first, then the configuration it
    // points to, and the scratch directory after both. Keep this order when adding members.
    test::data_dir dir;
    config::state conf;
    std::unique_ptr<device_manager> manager;
    test::log_capture log;

    // The storage path is set before the manager is constructed, so the constructor already sees
    // the scratch directory. The sentinels are written last, one beside the data directory and one
    // in "drives", the parent of the folder that dumps go to.
    void SetUp() override {
        fs::create_directories(data(""));
        fs::create_directories(input(""));
        conf.data_storage = host_path(data(""));
        manager = std::make_unique<device_manager>(&conf);
        test::write_text(dir.file("sentinel.txt"), "keep");
        test::write_text(data("drives/sentinel.txt"), "keep");
    }

    // An empty argument gives the data directory itself with a trailing slash, which SetUp and the
    // deletion test use.
    std::string data(const std::string &relative) const {
        return dir.file("data/" + relative);
    }
    std::string input(const std::string &relative) const {
        return dir.file("input/" + relative);
    }
    // Images are stored below this folder by lower-case product code, such as roms/rm-320/SYM.ROM.
    host_path roms() const {
        return host_path(data("roms"));
    }
    // Each device's files go below this folder by the same code, such as drives/z/rm-320. The dump
    // folder "temp" is its neighbour there.
    host_path z_drives() const {
        return host_path(data("drives/z"));
    }

    // The sample dump as a folder: naming files, languages and a HAL library.
    std::string sample_tree() {
        // Writes five files, a number that the entry count row of the table relies on. Adding or
        // removing a file here means adjusting that row.
        const std::string tree = input("tree");
        test::write_text(tree + "/resource/versions/sw.txt", sw_line);
        test::write_text(tree + "/resource/versions/platform.txt", platform_9_4);
        // Two languages, the second marked with "d": the device is expected to list 1 and 2 and to
        // take 2 as its default.
        test::write_text(tree + "/resource/bootdata/languages.txt", "1\n2,d\n");
        test::write_text(tree + "/sys/bin/a.dll", "first");
        // The size is above 65535, so a length cut to 16 bits would show up in the size check of
        // the table test.
        test::write_text(tree + "/sys/bin/b.dll", std::string(70000, 'b'));
        return tree;
    }

    // Runs the generator; the file's path.
    std::string rpkg(const std::string &name, std::vector<std::string> args) {
        // The output path goes in front of the caller's arguments, since the script takes it
        // first. The arguments are taken by value, so the insertion doesn't reach the caller. A
        // failed run marks the test as failed but still returns the path, and the test goes on.
        const std::string out = input(name);
        args.insert(args.begin(), out);
        const auto done = test::run_python(generator, args);
        EXPECT_TRUE(done.has_value()) << "rpkg_gen.py failed for " << name;
        return out;
    }

    // A ROM image holding the files; first generation at 0x50000000.
    std::string rom(const std::string &name, const std::vector<std::pair<std::string, std::string>> &files,
        bool first_generation) {
        std::vector<guestkit::rom_item> items;
        for (const auto &[path, text] : files) {
            guestkit::rom_item item;
            item.guest_path = path;
            item.bytes = bytes_of(text);
            items.push_back(std::move(item));
        }
        // The generation flag, the base address and the epoc81b flag are derived from one
        // parameter, so a test can't ask for a mixed image.
        guestkit::rom_options options;
        options.first_generation = first_generation;
        options.rom_base = first_generation ? 0x50000000u : 0x80000000u;
        options.epoc81b_or_later = !first_generation;
        const std::string out = input(name);
        write_bytes(out, guestkit::write_rom(items, options).bytes);
        return out;
    }

    // Nothing beside the data directory changed, no "x" escaped anywhere,
    // and no dump folder is left.
    void expect_confined() const {
        // Called after successful and failed installations alike, so the dump folder has to be
        // gone in both cases. The walk covers the whole scratch root, inputs included; "x" is the
        // file name used by the table's climbing entries, so no other input may use it. Directory
        // links are listed but not followed.
        EXPECT_EQ(test::read_text(dir.file("sentinel.txt")), "keep");
        EXPECT_EQ(test::read_text(data("drives/sentinel.txt")), "keep");
        for (const auto &item : fs::recursive_directory_iterator(dir.path())) {
            EXPECT_NE(item.path().filename(), "x") << item.path();
        }
        EXPECT_FALSE(exists(data("drives/z/temp")));
    }
};

struct install_case {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char *name;
    // What to build: "rpkg" arguments after the tree (empty: no RPKG), a ROM
    // ("" none, "first-sw" first generation holding sw.txt, "second" a
    // second-generation image), and an RPKG path that does not exist.
    std::vector<std::string> rpkg_args;
    const char *rom;
    bool missing_rpkg;
    // 0 stands for an installed device. Any other value also makes the test demand that no device
    // and no folder of it is left.
    int expected;
    // Rows that don't set it expect a device with UID 0, as for a version 1 RPKG or a ROM on its
    // own.
    u32 machine_uid = 0;
};

class install_table : public install_fixture, public ::testing::WithParamInterface<install_case> {};

// Builds the row's inputs, calls the entry point that suits them, then compares the result code
// and the state on disk. A row without a ROM goes straight to the RPKG installer; the others go
// through the combined one.
TEST_P(install_table, result_and_what_is_left) {
    const install_case &c = GetParam();
    // Only the rows with an RPKG need its generator.
    if (!c.rpkg_args.empty() && !have_python()) {
        GTEST_SKIP() << "python3 is not installed: it writes the RPKG";
    }
    const std::string tree = sample_tree();
    // Stays empty for rows without an RPKG, which is how the combined installer is told that there
    // is none.
    host_path rpkg_path;
    // Names a file that isn't created. The row that uses it expects 12, the same answer as for an
    // empty path.
    if (c.missing_rpkg) {
        rpkg_path = host_path(input("missing.rpkg"));
    } else if (!c.rpkg_args.empty()) {
        std::vector<std::string> args = {"--tree", tree};
        // The row's options follow the tree, giving for example "--tree", the folder, "--version",
        // "2", "--uid", "0x20001234".
        args.insert(args.end(), c.rpkg_args.begin(), c.rpkg_args.end());
        rpkg_path = host_path(rpkg("dump.rpkg", args));
    }

    int result;
    std::string rom_path;
    if (std::string(c.rom).empty()) {
        std::string code;
        result = loader::install_rpkg(*manager, rpkg_path, z_drives(), code, false);
        // The code comes back in lower case, as in the folder names, while the manager is asked
        // for "RM-320" further down. After a failure it has to be empty.
        EXPECT_EQ(code, result == 0 ? "rm-320" : "");
    } else {
        if (std::string(c.rom) == "first-sw") {
            rom_path = rom("sym.rom", {{"Z:\\resource\\versions\\sw.txt", sw_line},
                {"Z:\\resource\\bootdata\\languages.txt", "1\n"}}, true);
        } else {
            // This image has no version file, so the product code can come only from the RPKG.
            // Without one the row expects 12.
            rom_path = rom("sym.rom", {{"Z:\\sys\\bin\\euser.dll", "code"}}, false);
        }
        result = loader::install_rom_with_optional_rpkg(*manager, host_path(rom_path), rpkg_path, roms(), z_drives(),
            false);
    }
    EXPECT_EQ(result, c.expected);
    // Checked before the branch on the result, so it applies to failed rows too.
    expect_confined();

    const device *dvc = manager->get("RM-320");
    if (c.expected != 0) {
        // A failed installation must leave neither a registered device nor a folder that a later
        // start could mistake for one.
        EXPECT_EQ(dvc, nullptr);
        EXPECT_FALSE(exists(data("drives/z/rm-320")));
        EXPECT_FALSE(exists(data("roms/rm-320")));
        return;
    }
    ASSERT_NE(dvc, nullptr);
    // sw_line splits at each backslash-n pair: the first field becomes the model, the third the
    // product code and the fourth the manufacturer, without the final line break.
    EXPECT_EQ(dvc->manufacturer, "(c) Nokia");
    EXPECT_EQ(dvc->model, "V 20.0.016");
    EXPECT_EQ(dvc->machine_uid, c.machine_uid);
    EXPECT_EQ(test::read_text(data("drives/z/rm-320/resource/versions/sw.txt")), sw_line);
    // These values come from the sample tree, so they are checked just for rows that installed it.
    if (!c.rpkg_args.empty()) {
        EXPECT_EQ(dvc->ver, epocver::epoc94);
        EXPECT_EQ(dvc->languages, (std::vector<u32>{1, 2}));
        EXPECT_EQ(dvc->default_language, 2);
        EXPECT_EQ(read_bytes(data("drives/z/rm-320/sys/bin/b.dll")).size(), 70000u);
    }
    if (!rom_path.empty()) {
        // The image is stored under a fixed upper-case name whatever the input was called, and
        // must be an exact copy.
        EXPECT_EQ(read_bytes(data("roms/rm-320/SYM.ROM")), read_bytes(rom_path));
    }
}

// 3 stands for an RPKG whose header or entries are refused, 12 for a ROM that needs an RPKG and
// has none. In the count row the tree's 5 files and the 4 extra entries make 9, one less than the
// 10 the header states, so a version 2 file is refused; version 1 has no count to compare. The
// climbing rows try both drives and both kinds of slash, each aiming at a file called "x".
INSTANTIATE_TEST_SUITE_P(rom_and_rpkg, install_table, ::testing::Values(
    install_case{"rpkg_v1", {"--version", "1"}, "", false, 0},
    install_case{"rpkg_v2_with_uid", {"--version", "2", "--uid", "0x20001234"}, "", false, 0, 0x20001234},
    // Other first bytes are read as version 1: a 24-byte header.
    install_case{"foreign_signature_read_as_v1", {"--version", "1", "--foreign"}, "", false, 0},
    install_case{"header_size_36", {"--header-size", "36"}, "", false, 3},
    install_case{"signature_rpkx", {"--signature-letter", "X"}, "", false, 3},
    install_case{"count_10_with_9_entries", {"--count", "10", "--entry", "Z:\\a.txt=1", "--entry", "Z:\\b.txt=2",
        "--entry", "Z:\\c.txt=3", "--entry", "Z:\\d.txt=4"}, "", false, 3},
    install_case{"version_1_ignores_the_count", {"--version", "1", "--count", "10"}, "", false, 0},
    install_case{"cut_last_entry", {"--cut"}, "", false, 3},
    install_case{"drive_c_lands_in_z", {"--drive", "C"}, "", false, 0},
    install_case{"entry_without_drive", {"--entry", "x.txt=1"}, "", false, 3},
    install_case{"empty_component", {"--entry", "Z:\\sys\\\\x.txt=1"}, "", false, 3},
    install_case{"control_character", {"--entry", "Z:\\sys\\a\tb=1"}, "", false, 3},
    install_case{"z_climbs_out", {"--entry", "Z:\\..\\..\\x=escaped"}, "", false, 3},
    install_case{"c_climbs_out", {"--entry", "C:\\a\\..\\..\\x=escaped"}, "", false, 3},
    install_case{"forward_slashes_climb_out", {"--entry", "Z:/../x=escaped"}, "", false, 3},
    install_case{"rom_with_rpkg", {"--version", "2", "--uid", "0x20001234"}, "second", false, 0, 0x20001234},
    install_case{"first_generation_rom_with_sw_txt", {}, "first-sw", false, 0},
    install_case{"second_generation_rom_without_rpkg", {}, "second", false, 12},
    install_case{"second_generation_rom_with_missing_rpkg", {}, "second", true, 12}),
    [](const ::testing::TestParamInfo<install_case> &info) { return std::string(info.param.name); });

TEST_F(install_fixture, short_and_missing_files) {
    // Four bytes are too few for a header. That gives 2, apart from the 1 of a file that can't be
    // opened and the 3 of one that is malformed.
    test::write_text(input("short.rpkg"), "RPKG");
    std::string code;
    EXPECT_EQ(loader::install_rpkg(*manager, host_path(input("short.rpkg")), z_drives(), code, false), 2);
    EXPECT_EQ(loader::install_rpkg(*manager, host_path(input("none.rpkg")), z_drives(), code, false), 1);
    EXPECT_EQ(loader::install_rom_with_optional_rpkg(*manager, host_path(input("none.rom")), host_path(), roms(),
                  z_drives(), false),
        1);
    // A ROM that does not load needs no RPKG file, and does not install.
    test::write_text(input("junk.rom"), std::string(600, 'j'));
    // False here means that asking for an RPKG wouldn't help. The installation itself then reports
    // the unreadable image with 10.
    EXPECT_FALSE(loader::should_install_requires_additional_rpkg(host_path(input("junk.rom"))));
    EXPECT_EQ(loader::install_rom_with_optional_rpkg(*manager, host_path(input("junk.rom")), host_path(), roms(),
                  z_drives(), false),
        10);
    EXPECT_EQ(manager->total(), 0u);
    expect_confined();
}

TEST_F(install_fixture, first_generation_rom_needs_rpkg_without_naming_files) {
    // The version file is accepted below \system as well as below \resource, where the other tests
    // put it.
    const std::string with_system_sw = rom("a.rom", {{"Z:\\system\\versions\\sw.txt", sw_line}}, true);
    const std::string without = rom("b.rom", {{"Z:\\system\\data\\other.txt", "x"}}, true);
    EXPECT_FALSE(loader::should_install_requires_additional_rpkg(host_path(with_system_sw)));
    EXPECT_TRUE(loader::should_install_requires_additional_rpkg(host_path(without)));
    // The installer has to agree with the query above: an image said to need an RPKG gives 12 when
    // the path is empty.
    EXPECT_EQ(loader::install_rom_with_optional_rpkg(*manager, host_path(without), host_path(), roms(), z_drives(),
                  false),
        12);
}

// A ROM folder that cannot take the copy (a file where the device's folder
// goes) undoes the device whichever way it was installed.
TEST_F(install_fixture, failed_rom_copy_leaves_no_device) {
    if (!have_python()) {
        GTEST_SKIP() << "python3 is not installed";
    }
    // The first image names its own product and is installed alone; the second relies on the dump.
    // Together they take both routes to the ROM copy.
    const std::string first = rom("first.rom", {{"Z:\\resource\\versions\\sw.txt", sw_line}}, true);
    const std::string second = rom("second.rom", {{"Z:\\sys\\bin\\euser.dll", "code"}}, false);
    const std::string dump = rpkg("dump.rpkg", {"--tree", sample_tree()});
    // A plain file in the folder's place makes the copy fail for any user, whereas a
    // write-protected folder wouldn't stop root.
    test::write_text(data("roms/rm-320"), "a file, not a folder");

    // Both rounds share one data directory, so the second also depends on the first having been
    // undone completely. The empty string becomes an empty path, meaning no RPKG.
    for (const auto &[rom_path, rpkg_path] : {std::pair{first, std::string()}, std::pair{second, dump}}) {
        SCOPED_TRACE(rom_path);
        EXPECT_EQ(loader::install_rom_with_optional_rpkg(*manager, host_path(rom_path), host_path(rpkg_path), roms(),
                      z_drives(), false),
            7);
        EXPECT_EQ(manager->get("RM-320"), nullptr);
        EXPECT_EQ(manager->total(), 0u);
        EXPECT_FALSE(exists(data("drives/z/rm-320")));
        // Saving the device list is the caller's.
        EXPECT_FALSE(exists(data("devices.yml")));
        // The file that was there is not the installer's to delete.
        EXPECT_EQ(test::read_text(data("roms/rm-320")), "a file, not a folder");
        expect_confined();
    }
}

TEST_F(install_fixture, second_install_of_a_code_gives_5_and_keeps_the_first) {
    const std::string image = rom("first.rom", {{"Z:\\resource\\versions\\sw.txt", sw_line}}, true);
    ASSERT_EQ(loader::install_rom_with_optional_rpkg(*manager, host_path(image), host_path(), roms(), z_drives(),
                  false),
        0);
    // Placed in the installed folder as a marker: it survives only if the refused installation
    // neither replaces nor removes that folder.
    test::write_text(data("drives/z/rm-320/mark.txt"), "first");
    // The same version line gives the same product code, while the extra file makes the two images
    // differ, so the checks below can tell which one is in place.
    const std::string other = rom("other.rom", {{"Z:\\resource\\versions\\sw.txt", sw_line},
        {"Z:\\resource\\extra.txt", "second"}}, true);
    EXPECT_EQ(loader::install_rom_with_optional_rpkg(*manager, host_path(other), host_path(), roms(), z_drives(),
                  false),
        5);
    EXPECT_EQ(manager->total(), 1u);
    EXPECT_EQ(test::read_text(data("drives/z/rm-320/mark.txt")), "first");
    EXPECT_FALSE(exists(data("drives/z/rm-320/resource/extra.txt")));
    EXPECT_EQ(read_bytes(data("roms/rm-320/SYM.ROM")), read_bytes(image));
    expect_confined();
}

// A lost devices.yml leaves the device's folders and no device: the next
// installation of the same firmware replaces the leftover folder, where it
// answered 5 on every start.
TEST_F(install_fixture, a_leftover_folder_of_no_registered_device_is_replaced) {
    const std::string image = rom("first.rom", {{"Z:\\resource\\versions\\sw.txt", sw_line},
        {"Z:\\resource\\extra.txt", "new"}}, true);
    // Must be gone afterwards, which shows that the folder is replaced and not merged with the new
    // files.
    test::write_text(data("drives/z/rm-320/stale.txt"), "left behind");
    test::write_text(data("roms/rm-320/SYM.ROM"), "an orphan image");
    // The precondition that sets this apart from the previous test: the folder exists but no
    // device is registered, so the answer is 0 and not 5.
    ASSERT_EQ(manager->total(), 0u);
    EXPECT_EQ(loader::install_rom_with_optional_rpkg(*manager, host_path(image), host_path(), roms(), z_drives(),
                  false),
        0);
    EXPECT_EQ(manager->total(), 1u);
    EXPECT_FALSE(exists(data("drives/z/rm-320/stale.txt")));
    EXPECT_EQ(test::read_text(data("drives/z/rm-320/resource/extra.txt")), "new");
    EXPECT_EQ(read_bytes(data("roms/rm-320/SYM.ROM")), read_bytes(image));
    expect_confined();
}

TEST_F(install_fixture, dump_without_product_gives_4_and_is_removed) {
    // The line has two fields, "only" and "two", and the product code would be the third. The
    // image therefore extracts but can't be named.
    const std::string image = rom("plain.rom", {{"Z:\\resource\\versions\\sw.txt", "only\\ntwo\n"}}, true);
    EXPECT_EQ(loader::install_rom_with_optional_rpkg(*manager, host_path(image), host_path(), roms(), z_drives(),
                  false),
        4);
    EXPECT_TRUE(log.contains("Revert all changes"));
    EXPECT_EQ(manager->total(), 0u);
    expect_confined();
}

TEST_F(install_fixture, progress_reports) {
    if (!have_python()) {
        GTEST_SKIP() << "python3 is not installed";
    }
    std::vector<std::pair<u64, u64>> reports;
    // Keeps every call in order, so the tests below can check the end of the sequence as well as
    // its bounds.
    const common::tree_progress record = [&](u64 done, u64 total) { reports.emplace_back(done, total); };

    const std::string image = rom("first.rom", {{"Z:\\resource\\versions\\sw.txt", sw_line}}, true);
    ASSERT_EQ(loader::install_rom(*manager, host_path(image), roms(), z_drives(), false, record), 0);
    // Guards the iterator arithmetic of the next line. Other reports may come before the last
    // three, which count in thirds up to completion.
    ASSERT_GE(reports.size(), 3u);
    const std::vector<std::pair<u64, u64>> tail(reports.end() - 3, reports.end());
    EXPECT_EQ(tail, (std::vector<std::pair<u64, u64>>{{1, 3}, {2, 3}, {3, 3}}));

    // The RPKG part runs to nine tenths of the file, the ROM copy ends it.
    manager->delete_device("RM-320");
    // The next installation has the same product code and would end in 5 if the device were still
    // registered, so both the device and its folder are removed first.
    ASSERT_TRUE(manager->delete_storage_folder(z_drives().join("rm-320")));
    reports.clear();
    const std::string dump = rpkg("dump.rpkg", {"--tree", sample_tree()});
    const std::string second = rom("second.rom", {{"Z:\\sys\\bin\\euser.dll", "code"}}, false);
    ASSERT_EQ(loader::install_rom_with_optional_rpkg(*manager, host_path(second), host_path(dump), roms(),
                  z_drives(), false, record),
        0);
    const u64 size = fs::file_size(dump);
    ASSERT_GE(reports.size(), 4u);
    // The last three reports belong to the ROM copy and are left out. For a dump of 90000 bytes
    // each earlier total must be 100000 and each position at most 81000. Adding 3 to the index,
    // where subtracting it from the size could wrap, keeps the unsigned comparison sound.
    for (std::size_t i = 0; i + 3 < reports.size(); i++) {
        EXPECT_EQ(reports[i].second, size * 10 / 9);
        EXPECT_LE(reports[i].first, size * 9 / 10);
    }
    // The ROM copy counts in tenths, from 8 to 10 of 10, so the sequence ends at exactly its
    // total.
    EXPECT_EQ(reports.back(), (std::pair<u64, u64>{10, 10}));
    EXPECT_EQ(reports[reports.size() - 2], (std::pair<u64, u64>{9, 10}));
    EXPECT_EQ(reports[reports.size() - 3], (std::pair<u64, u64>{8, 10}));
}

TEST_F(install_fixture, cancel_gives_6_and_removes_the_dump) {
    if (!have_python()) {
        GTEST_SKIP() << "python3 is not installed";
    }
    const std::string dump = rpkg("dump.rpkg", {"--tree", sample_tree()});
    std::string code;
    // The empty braces stand for no progress callback; the last argument is the cancel query,
    // which says yes the first time it is asked.
    EXPECT_EQ(loader::install_rpkg(*manager, host_path(dump), z_drives(), code, false, {}, [] { return true; }), 6);
    EXPECT_EQ(manager->total(), 0u);
    expect_confined();
}

// An entry must not be written through a link, even one a stale dump folder
// left behind pointing outside.
TEST_F(install_fixture, stale_dump_folder_with_a_link_is_cleared) {
    if (!have_python()) {
        GTEST_SKIP() << "python3 is not installed";
    }
    fs::create_directories(data("drives/z/temp/resource"));
    fs::create_directories(dir.file("outside"));
    // The sample tree holds resource/versions/sw.txt, so extracting into the stale folder as it
    // stands would write that file through the link.
    fs::create_directory_symlink(dir.file("outside"), data("drives/z/temp/resource/versions"));
    const std::string dump = rpkg("dump.rpkg", {"--tree", sample_tree()});
    std::string code;
    EXPECT_EQ(loader::install_rpkg(*manager, host_path(dump), z_drives(), code, false), 0);
    // An empty target shows that nothing went through the link, and the check after it that the
    // installed folder is a real one.
    EXPECT_TRUE(fs::is_empty(dir.file("outside")));
    EXPECT_FALSE(fs::is_symlink(data("drives/z/rm-320/resource/versions")));
    expect_confined();
}

TEST_F(install_fixture, extraction_merges_names_ignoring_case_and_makes_folders_once) {
    if (!have_python()) {
        GTEST_SKIP() << "python3 is not installed";
    }
    // The first spelling of a name is kept: "Sys", "Bin" and "a.txt". The third entry matches
    // a.txt despite its case and overwrites it, so its content ends as "3".
    const std::string dump = rpkg("case.rpkg", {"--entry", "Z:\\Sys\\Bin\\a.txt=1", "--entry", "Z:\\SYS\\bin\\b.txt=2",
        "--entry", "Z:\\sys\\BIN\\A.TXT=3"});
    common::ro_std_file_stream stream{host_path(dump)};
    loader::rpkg_header header;
    const host_path out(dir.file("data/cache/out"));
    ASSERT_EQ(loader::extract_rpkg(stream, out, header, 0), loader::rpkg_extract_result::ok);
    EXPECT_EQ(test::list_names(dir.file("data/cache/out")), (std::vector<std::string>{"Sys"}));
    EXPECT_EQ(test::list_names(dir.file("data/cache/out/Sys/Bin")), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(test::read_text(dir.file("data/cache/out/Sys/Bin/a.txt")), "3");
    EXPECT_EQ(header.version, 2);
    // Counts entries, not files: three entries leave two files here.
    EXPECT_EQ(header.entry_count, 3u);
}

TEST_F(install_fixture, extraction_never_writes_through_a_link) {
    if (!have_python()) {
        GTEST_SKIP() << "python3 is not installed";
    }
    test::write_text(dir.file("outside/file.txt"), "keep");
    // One target has a link as the folder on the way to the file, the other a link as the file
    // itself. Both have to be refused.
    const std::string folder_link = data("cache/a");
    fs::create_directories(folder_link + "/sys");
    fs::create_directory_symlink(dir.file("outside"), folder_link + "/sys/bin");
    const std::string file_link = data("cache/b");
    fs::create_directories(file_link + "/sys/bin");
    fs::create_symlink(dir.file("outside/file.txt"), file_link + "/sys/bin/a.txt");

    const std::string dump = rpkg("one.rpkg", {"--entry", "Z:\\sys\\bin\\a.txt=written"});
    // The extraction is called directly, without the installer that clears a stale folder first,
    // so it has to notice the link itself.
    for (const std::string &target : {folder_link, file_link}) {
        common::ro_std_file_stream stream{host_path(dump)};
        loader::rpkg_header header;
        EXPECT_EQ(loader::extract_rpkg(stream, host_path(target), header, 0), loader::rpkg_extract_result::malformed)
            << target;
    }
    // Covers the folder link, which could have added a file; the content check after it covers the
    // file link, which could have overwritten one.
    EXPECT_EQ(test::list_names(dir.file("outside")), (std::vector<std::string>{"file.txt"}));
    EXPECT_EQ(test::read_text(dir.file("outside/file.txt")), "keep");
}

// Sizes from the file are checked against what is left before anything is
// sized from them.
TEST_F(install_fixture, entry_sizes_beyond_the_file_are_malformed) {
    // Appends the low bytes of the value, lowest first: 0x1234 in 2 bytes becomes 0x34, 0x12.
    const auto le = [](std::vector<u8> &out, u64 value, int bytes) {
        for (int i = 0; i < bytes; i++) {
            out.push_back(static_cast<u8>(value >> (8 * i)));
        }
    };
    // Builds a version 1 file with one entry. The header takes 24 bytes: four letters of 4 bytes
    // each and two zero words. The entry has two zero 8-byte fields, the path length in UTF-16
    // units, the path, the data size and the data. The stated length and size are independent of
    // what is really written, so a case can make them disagree.
    const auto file = [&](u64 length, const std::u16string &path, u64 data_size, std::size_t data) {
        std::vector<u8> out;
        for (const char c : std::string("RPKG")) {
            le(out, static_cast<u8>(c), 4);
        }
        le(out, 0, 4);
        le(out, 0, 4);
        le(out, 0, 8);
        le(out, 0, 8);
        le(out, length, 8);
        for (const char16_t unit : path) {
            le(out, unit, 2);
        }
        le(out, data_size, 8);
        // Within this lambda "data" is the number of bytes to append and hides the fixture's
        // method of that name.
        out.resize(out.size() + data, 'd');
        return out;
    };
    // The drive prefix takes 3 units, so the path has exactly the longest permitted length and one
    // more letter exceeds it.
    const std::u16string longest = u"Z:\\" + std::u16string(loader::rpkg_max_path_units - 3, u'a');
    constexpr auto ok = loader::rpkg_extract_result::ok;
    constexpr auto malformed = loader::rpkg_extract_result::malformed;
    struct bounds_case {
        const char *name;
        std::vector<u8> bytes;
        loader::rpkg_extract_result expected;
    };
    // 24 header bytes, 24 up to the path, 10 of path, 8 of data size and 3 of data make 69. Cut to
    // 30 bytes for the last case, it keeps a whole header and 6 bytes of the entry.
    const std::vector<u8> fits = file(5, u"Z:\\ab", 3, 3);
    // With a length of 6 over a 5-unit path, the sixth unit takes 2 bytes of the data size and
    // leaves 6 where 8 are needed. The huge values would overflow if they were doubled or added to
    // a position before being compared with the bytes left.
    const bounds_case cases[] = {
        {"fits", fits, ok},
        {"huge_path_length", file(u64{1} << 62, u"Z:\\ab", 3, 3), malformed},
        {"path_length_one_past_the_bytes", file(6, u"Z:\\ab", 0, 0), malformed},
        {"path_one_unit_too_long", file(longest.size() + 1, longest + u"a", 0, 0), malformed},
        {"huge_data_size", file(5, u"Z:\\ab", ~u64{0}, 3), malformed},
        {"data_one_byte_short", file(5, u"Z:\\ab", 4, 3), malformed},
        {"head_cut_short", std::vector<u8>(fits.begin(), fits.begin() + 30), malformed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        common::ro_buf_stream stream(c.bytes.data(), c.bytes.size());
        loader::rpkg_header header;
        const host_path out(data(std::string("cache/") + c.name));
        EXPECT_EQ(loader::extract_rpkg(stream, out, header, 0), c.expected);
        // Holds for the malformed cases too, since in all of them the header is complete and the
        // fault lies in the entry.
        EXPECT_EQ(header.version, 1);
    }
    // The drive prefix isn't part of the path on the host: "Z:\ab" becomes "ab" directly below the
    // target.
    EXPECT_EQ(test::read_text(data("cache/fits/ab")), "ddd");

    // The longest path is read (no host folder could take it).
    const std::vector<u8> bytes = file(longest.size(), longest, 0, 0);
    common::ro_buf_stream stream(bytes.data(), bytes.size());
    loader::rpkg_header header;
    // The header has to be read first, as it moves the stream to the first entry.
    ASSERT_EQ(loader::read_rpkg_header(stream, header), loader::rpkg_header_result::ok);
    loader::rpkg_entry entry;
    ASSERT_EQ(loader::read_rpkg_entry(stream, entry), loader::rpkg_entry_result::entry);
    EXPECT_EQ(entry.path, longest);
    // The entry has no data, so the stream now stands exactly at its end. That is a normal end and
    // not a malformed entry.
    EXPECT_EQ(loader::read_rpkg_entry(stream, entry), loader::rpkg_entry_result::end);
}

TEST_F(install_fixture, deletions_stay_inside_the_device_folders) {
    test::write_text(dir.file("elsewhere/keep.txt"), "keep");
    test::write_text(data("devices.yml.keep"), "keep");
    EXPECT_FALSE(manager->delete_storage_folder(host_path(dir.file("elsewhere"))));
    // The parent of the device folders is refused like the data directory itself: deleting either
    // would take every device with it.
    EXPECT_FALSE(manager->delete_storage_folder(host_path(data("drives"))));
    EXPECT_FALSE(manager->delete_storage_folder(host_path(data("drives/z/../../elsewhere"))));
    EXPECT_FALSE(manager->delete_storage_folder(host_path(data(""))));
    EXPECT_EQ(test::read_text(dir.file("elsewhere/keep.txt")), "keep");
    EXPECT_TRUE(exists(data("drives")));

    // A folder inside the cache may be deleted, which shows that the refusals above depend on the
    // path.
    test::write_text(data("cache/card/a.txt"), "a");
    EXPECT_TRUE(manager->delete_storage_folder(host_path(data("cache/card"))));
    EXPECT_FALSE(exists(data("cache/card")));
}

} // namespace
