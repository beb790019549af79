/*
 * Runs device_manager and the storage functions against real files in a scratch folder and checks
 * both the list in memory and what is left on disk. Most tests write devices.yml or languages.txt
 * first, because the constructor of device_manager already loads the file, carries out pending
 * deletions and writes it back. The tests on deletion and on bad codes also plant files around the
 * device folders, to show that nothing else is touched.
 */
#include <utils/device.h>

#include <config/config.h>

#include "support/config_test_support.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using namespace tavrin;
using test::read_text;
using test::write_text;

namespace fs = std::filesystem;

namespace {

// A scratch root holding the data storage folder "data" and, beside it,
// folders that must never be touched.
class devices_fixture : public ::testing::Test {
protected:
    test::data_dir dir;
    config::state conf;
    std::string storage;

    void SetUp() override {
        storage = dir.file("data");
        fs::create_directories(storage);
        conf.data_storage = host_path(storage);
    }

    std::string data(const std::string &relative) const {
        return storage + "/" + relative;
    }
    std::string devices_yml() const {
        return data("devices.yml");
    }
    // Does not follow links, so a link counts as existing even when its target is gone.
    static bool exists(const std::string &path) {
        std::error_code ec;
        return fs::exists(fs::symlink_status(path, ec));
    }

    // firmware_lower has to be in lower case already, since add_new_device looks under the
    // lower-case code.
    void write_languages(const std::string &firmware_lower, const std::string &folder, const std::string &text) {
        write_text(data("drives/z/" + firmware_lower + "/" + folder + "/bootdata/languages.txt"), text);
    }
};

// A complete entry that load_devices accepts. Further keys in body need the same two-space indent
// and a newline at the end.
std::string entry(const std::string &key, const std::string &body) {
    return key + ":\n  platver: epoc94\n  manufacturer: Nokia\n  model: N95\n" + body;
}

// The keys come in the order of the file, so the tests can check that order too.
std::vector<std::string> map_keys(const YAML::Node &node) {
    std::vector<std::string> keys;
    for (const auto &item : node) {
        keys.push_back(item.first.as<std::string>());
    }
    return keys;
}

TEST_F(devices_fixture, machine_uid_comes_from_the_product_table_when_missing_or_zero) {
    struct uid_case {
        const char *code;
        const char *uid_line; // null: no machine-uid key
        u32 expected;
    };
    const uid_case cases[] = {
        {"RM-505", "  machine-uid: 0\n", 0x20014DDD},
        {"RM-507", nullptr, 0x20014DDD},
        {"P900", "  machine-uid: not-a-number\n", 0x101FB2AE},
        {"RM-506", "  machine-uid: 4294967295\n", 0x20014DDE}, // not a signed 32-bit value
        {"RM-51", "  machine-uid: 305419896\n", 0x12345678},   // a stored UID wins
        {"XX-1", "  machine-uid: 0\n", 0},                     // unknown product keeps 0
    };
    std::string text;
    for (const auto &c : cases) {
        // A null uid_line leaves the key out, which is a different path from a zero: the node is
        // then undefined rather than a scalar.
        text += entry(c.code, c.uid_line ? c.uid_line : "");
    }
    write_text(devices_yml(), text);

    device_manager manager(&conf);
    // Stops here when an entry was skipped, since the lookups below count on all of them.
    ASSERT_EQ(manager.total(), std::size(cases));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        const device *dvc = manager.get(std::string(c.code));
        ASSERT_NE(dvc, nullptr);
        EXPECT_EQ(dvc->machine_uid, c.expected);
    }
    // Pins the size of the product table; adding a product means changing this number.
    EXPECT_EQ(DEVICE_UID_MAP.size(), 110u);
}

TEST_F(devices_fixture, pending_deletion_removes_exactly_the_fifteen_device_folders) {
    const std::vector<host_path> paths = per_device_storage_paths("RM-505");
    // Three folders of the device's own and four on each of the drives c, d and e: 3 + 3 * 4.
    ASSERT_EQ(paths.size(), 15u);
    for (const auto &path : paths) {
        // A file in each folder makes the deletion deal with folders that are not empty.
        write_text(data(path.string() + "keep.bin"), "x");
    }
    // Neighbours: another device's storage and the shared drives around the
    // per-device folders.
    const std::vector<std::string> neighbours = {
        "drives/z/rm-507/sys/bin/a.dll",
        "roms/rm-507/SYM.ROM",
        "drives/c/private/10202be9/persists/other/x",
        "drives/c/private/10202be9/persists/file.cre",
        "drives/c/system/data/settings.ini",
        "drives/e/system/mail/rm-5050/keep",
        "drives/d/private/1000484b/mail2/rm-507/keep",
    };
    // Some neighbours differ only slightly from a deleted path, such as rm-5050 beside rm-505, so
    // a match on the start of a name would be noticed.
    for (const auto &path : neighbours) {
        write_text(data(path), "x");
    }
    write_text(devices_yml(), entry("RM-505", "  pending-deletion: true\n") + entry("RM-507", ""));

    // The constructor does the deletion, as load_devices meets the flag.
    device_manager manager(&conf);
    ASSERT_EQ(manager.total(), 1u);
    // RM-505 never entered the list, so RM-507 has index 0.
    EXPECT_EQ(manager.get(u8(0))->firmware_code, "RM-507");
    for (const auto &path : paths) {
        EXPECT_FALSE(exists(data(path.string()))) << path.string();
    }
    for (const auto &path : neighbours) {
        EXPECT_TRUE(exists(data(path))) << path;
    }
    // The parents of the deleted folders stay.
    EXPECT_TRUE(exists(data("drives/c/private/10202be9/persists")));
    EXPECT_TRUE(exists(data("drives/z")));

    // The entry has to be gone from the file as well, or the next start would delete again.
    const YAML::Node written = YAML::Load(read_text(devices_yml()).value());
    EXPECT_EQ(map_keys(written), std::vector<std::string>{"RM-507"});
}

TEST_F(devices_fixture, storage_paths_use_the_lower_case_code) {
    EXPECT_EQ(device_isolated_drives_folder("RM-505").string(), "drives/rm-505/");
    EXPECT_EQ(device_drive_folder("RM-505", false, drive_c).string(), "drives/c/");
    EXPECT_EQ(device_drive_folder("RM-505", true, drive_e).string(), "drives/rm-505/e/");
    const auto paths = per_device_storage_paths("RM-505");
    EXPECT_EQ(paths[0].string(), "drives/z/rm-505/");
    EXPECT_EQ(paths[1].string(), "drives/rm-505/");
    EXPECT_EQ(paths[2].string(), "roms/rm-505/");
    // The order is part of the check: after the three own folders come the four of c, then d, then
    // e, so index 3 is the first of c and 3 + 2 * 4 + 3 = 14 the last of e.
    EXPECT_EQ(paths[3].string(), "drives/c/private/10202be9/persists/rm-505/");
    EXPECT_EQ(paths[14].string(), "drives/e/system/mtm/rm-505/");
}

// What each hostile code would have reached, had it been used as a folder
// name: the data folder itself, folders beside it, the shared drives.
class hostile_codes : public devices_fixture {
protected:
    // The NUL code needs its length of 7, or the string would end after "rm". The 300 letters are
    // over the length limit, and "c" and "Z" are names of shared drives.
    const std::vector<std::string> codes = {"", ".", "..", "../x", "a/b", "a\\b", "C:x", std::string("rm\0-505", 7),
        std::string(300, 'r'), "../../outside", "c", "Z"};
    std::vector<std::string> sentinels;

    // The base has to run first, because data() builds on the storage path it sets. For the same
    // reason the list is filled here and not in an initialiser.
    void SetUp() override {
        devices_fixture::SetUp();
        sentinels = {
            dir.file("outside/keep"),
            dir.file("x/keep"),
            dir.file("keep"),
            data("keep"),
            data("x/keep"),
            data("drives/x/keep"),
            data("drives/z/a/b/keep"),
            data("drives/z/other/keep"),
            data("drives/c/keep"),
            data("drives/c/private/10202be9/keep"),
            data("roms/other/SYM.ROM"),
            data("roms/keep"),
        };
        for (const auto &path : sentinels) {
            // As an example, "../x" placed after drives/z/ leads to drives/x and placed after
            // drives/ to the x folder in the data folder; "../../outside" after drives/ leads out
            // of the data folder altogether.
            write_text(path, "sentinel");
        }
    }

    void expect_sentinels() const {
        for (const auto &path : sentinels) {
            // Comparing the content shows that a sentinel was neither removed nor overwritten.
            EXPECT_EQ(read_text(path), "sentinel") << path;
        }
    }
};

TEST_F(hostile_codes, are_skipped_at_load_without_deleting_anything) {
    YAML::Emitter out;
    out << YAML::BeginMap;
    for (const auto &code : codes) {
        // Double quotes let YAML carry the empty code, the backslash and the NUL as escapes.
        out << YAML::Key << YAML::DoubleQuoted << code << YAML::Value << YAML::BeginMap;
        out << YAML::Key << "platver" << YAML::Value << "epoc94";
        out << YAML::Key << "manufacturer" << YAML::Value << "Nokia";
        out << YAML::Key << "model" << YAML::Value << "N95";
        // With this flag a code that got past the check would lead straight to a deletion, so the
        // check has to come first in load_devices.
        out << YAML::Key << "pending-deletion" << YAML::Value << true;
        out << YAML::EndMap;
    }
    out << YAML::Key << "RM-505" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "platver" << YAML::Value << "epoc94";
    out << YAML::Key << "manufacturer" << YAML::Value << "Nokia";
    out << YAML::Key << "model" << YAML::Value << "N95";
    out << YAML::EndMap << YAML::EndMap;
    write_text(devices_yml(), out.c_str());

    // The file really carries every code, NUL included.
    const YAML::Node check = YAML::Load(read_text(devices_yml()).value());
    // Makes sure of the test's own input: a code lost in writing or parsing would otherwise look
    // like one that was refused.
    ASSERT_EQ(map_keys(check).size(), codes.size() + 1);
    ASSERT_EQ(map_keys(check)[7], codes[7]);

    test::log_capture log;
    device_manager manager(&conf);
    EXPECT_EQ(manager.total(), 1u);
    EXPECT_NE(manager.get(std::string("RM-505")), nullptr);
    expect_sentinels();
    // The NUL shows up escaped, as printable_code writes it, instead of cutting the log line
    // short.
    EXPECT_NE(log.text().find("unusable firmware code \"rm\\x00-505\""), std::string::npos);

    // The skipped entries are not written back.
    const YAML::Node written = YAML::Load(read_text(devices_yml()).value());
    EXPECT_EQ(map_keys(written), std::vector<std::string>{"RM-505"});
}

TEST_F(hostile_codes, are_refused_at_add_and_at_deletion) {
    // There is no devices.yml yet, so the list starts empty.
    device_manager manager(&conf);
    for (const auto &code : codes) {
        // Keeps the trace of the 300-letter code short.
        SCOPED_TRACE(code.size() > 20 ? code.substr(0, 20) : code);
        EXPECT_FALSE(is_valid_firmware_code(code));
        // Isolated is true because only then does add_new_device create a folder, which is what a
        // refused code must not lead to.
        EXPECT_EQ(manager.add_new_device(code, "N95", "Nokia", epocver::epoc94, 0, true),
            device_manager::add_bad_firmware_code);
        EXPECT_FALSE(delete_device_storage(host_path(storage), code));
    }
    EXPECT_EQ(manager.total(), 0u);
    expect_sentinels();
    // Isolated devices would have made folders out there.
    EXPECT_FALSE(exists(dir.file("outside/drives")));
    // Just the three folders the sentinels made; one more would come from an accepted code.
    EXPECT_EQ(test::list_names(data("drives")), (std::vector<std::string>{"c", "x", "z"}));

    // The near misses: a dot within a code, two letters and a single digit are all allowed.
    for (const char *good : {"RM-505", "rm-505", "p900", "RM-505_v2.0", "ab", "1"}) {
        EXPECT_TRUE(is_valid_firmware_code(good)) << good;
    }
    // The limit itself is still valid.
    EXPECT_TRUE(is_valid_firmware_code(std::string(max_firmware_code_length, 'r')));
}

TEST_F(devices_fixture, deletion_does_not_follow_links_out_of_the_data_folder) {
    // A shared-drive folder that is a link to a folder outside: the device's
    // folder seen through it is not deleted.
    write_text(dir.file("elsewhere/rm-505/precious"), "x");
    fs::create_directories(data("drives/c/private/10202be9"));
    // The parent of persists/rm-505 now resolves to the elsewhere folder, which lies beside the
    // data folder, so delete_inside_storage refuses the target.
    fs::create_directory_symlink(dir.file("elsewhere"), data("drives/c/private/10202be9/persists"));
    // The device's own folder being a link: only the link goes.
    write_text(dir.file("rom-target/SYM.ROM"), "x");
    fs::create_directories(data("roms"));
    // Here the link is the last component. Its parent, roms, does lie in the storage, so the link
    // is removed and its target kept.
    fs::create_directory_symlink(dir.file("rom-target"), data("roms/rm-505"));
    write_text(data("drives/z/rm-505/sys/bin/a.dll"), "x");

    test::log_capture log;
    // False because one of the fifteen paths was refused, yet the others were still deleted, as
    // the checks on roms and drives/z show.
    EXPECT_FALSE(delete_device_storage(host_path(storage), "RM-505"));
    EXPECT_TRUE(exists(dir.file("elsewhere/rm-505/precious")));
    EXPECT_TRUE(exists(dir.file("rom-target/SYM.ROM")));
    EXPECT_FALSE(exists(data("roms/rm-505")));
    EXPECT_FALSE(exists(data("drives/z/rm-505")));
    EXPECT_NE(log.text().find("does not lie inside the device folders"), std::string::npos);
}

TEST_F(devices_fixture, a_file_inside_the_device_folders_is_deleted_and_one_outside_is_kept) {
    write_text(data("roms/SYM_TEMP.ROM"), "x");
    write_text(data("cache/leftover.img"), "x");
    write_text(dir.file("outside.img"), "x");
    // A regular file takes the common::remove branch rather than the folder deletion.
    EXPECT_TRUE(delete_inside_storage(host_path(storage), host_path(data("roms/SYM_TEMP.ROM"))));
    EXPECT_TRUE(delete_inside_storage(host_path(storage), host_path(data("cache/leftover.img"))));
    EXPECT_FALSE(exists(data("roms/SYM_TEMP.ROM")));
    EXPECT_FALSE(exists(data("cache/leftover.img")));
    test::log_capture log;
    EXPECT_FALSE(delete_inside_storage(host_path(storage), host_path(dir.file("outside.img"))));
    EXPECT_TRUE(exists(dir.file("outside.img")));
    // A target that does not exist counts as deleted. delete_device_storage relies on this, as a
    // device seldom has all fifteen folders.
    EXPECT_TRUE(delete_inside_storage(host_path(storage), host_path(data("roms/never-there"))));
}

TEST_F(devices_fixture, languages_file_gives_codes_and_default) {
    struct language_case {
        const char *name;
        std::string text;
        std::vector<u32> languages;
        s32 default_language;
    };
    // Little-endian UTF-16 with its byte order mark: 2 + 8 * 2 = 18 bytes, with the length given
    // because of the NULs. The pieces are separate literals so that an escape does not take in the
    // digit after it, as "\01" would.
    const std::string utf16_text("\xFF\xFE" "0\0" "1\0" "\n\0" "0\0" "2\0" ",\0" "d\0" "\n\0", 18);
    // Each text is followed by the codes expected from it and the default. "05d" gives 5 and marks
    // it as the default, "x" is skipped for want of a number, and the empty file falls back to
    // English, code 1.
    const language_case cases[] = {
        {"second marked", "01\n02,d\n", {1, 2}, 2},
        {"later mark wins", "01,d\n02,d\n", {1, 2}, 2},
        {"no mark", "01\n02\n", {1, 2}, 1},
        {"blank line ends", "01\n\n02,d\n", {1}, 1},
        {"crlf blank line skipped", "01\r\n\r\n02,d\r\n", {1, 2}, 2},
        {"letter d marks", "31\n05d\n", {31, 5}, 5},
        {"line without a number", "x\n03\n", {3}, 3},
        {"empty file", "", {1}, 1},
        {"utf-16", utf16_text, {1, 2}, 2},
    };
    device_manager manager(&conf);
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh code for each case, as a repeated one would be refused as already installed.
        const std::string code = "RM-" + std::to_string(++n);
        write_languages("rm-" + std::to_string(n), "resource", c.text);
        // Stops on failure, because the pointer from get is used below without a check.
        ASSERT_EQ(manager.add_new_device(code, "N95", "Nokia", epocver::epoc94, 0, false), device_manager::add_ok);
        const device *dvc = manager.get(code);
        EXPECT_EQ(dvc->languages, c.languages);
        EXPECT_EQ(dvc->default_language, c.default_language);
    }
}

TEST_F(devices_fixture, languages_folder_depends_on_the_version_and_a_missing_file_gives_english) {
    // Names spelt differently on the host are still found.
    write_text(data("drives/z/old/System/BootData/Languages.txt"), "02\n");
    write_text(data("drives/z/new/resource/bootdata/languages.txt"), "03\n");
    // In the folder of the older versions, where epoc94 does not look, so the 04 must not turn up.
    write_text(data("drives/z/wrong/system/bootdata/languages.txt"), "04\n");

    test::log_capture log;
    device_manager manager(&conf);
    // epoc81a and epoc81b lie on either side of the switch from the system to the resource folder.
    manager.add_new_device("OLD", "9500", "Nokia", epocver::epoc81a, 0, false);
    manager.add_new_device("NEW", "N95", "Nokia", epocver::epoc81b, 0, false);
    // From here on the log holds only what adding WRONG writes.
    log.clear();
    manager.add_new_device("WRONG", "N95", "Nokia", epocver::epoc94, 0, false);

    EXPECT_EQ(manager.get(std::string("OLD"))->languages, std::vector<u32>{2});
    EXPECT_EQ(manager.get(std::string("NEW"))->languages, std::vector<u32>{3});
    const device *wrong = manager.get(std::string("WRONG"));
    EXPECT_EQ(wrong->languages, std::vector<u32>{1});
    EXPECT_EQ(wrong->default_language, 1);
    // The path is reported with the names in the spelling that was asked for, since there was no
    // folder on the host to match.
    const std::string searched = data("drives/z/wrong/resource/bootdata/languages.txt");
    EXPECT_TRUE(log.has("error", "Fail to load languages.txt file! (Searched path: " + searched + ").", "System"));
    EXPECT_TRUE(log.has("warning", "No language is specified, adding English to prevent empty", "System"));
}

TEST_F(devices_fixture, devices_file_round_trips_in_its_key_order) {
    {
        // The block ends the first manager before the file is read, so the second one can only
        // know what was saved.
        device_manager manager(&conf);
        ASSERT_EQ(manager.add_new_device("RM-505", "N95", "Nokia", epocver::epoc93fp2, 0x20014DDD, true),
            device_manager::add_ok);
        // Differs from the first code in case alone and is accepted as a device of its own.
        ASSERT_EQ(manager.add_new_device("rm-505", "N95-b", "Nokia", epocver::epoc81a, 7, false),
            device_manager::add_ok);
        EXPECT_EQ(manager.add_new_device("RM-505", "x", "y", epocver::epoc94, 0, false),
            device_manager::add_already_installed);
        // Made by add_new_device because the first device is isolated, under the lower-case code.
        EXPECT_TRUE(fs::is_directory(data("drives/rm-505")));
        // Needed, as add_new_device does not write the file.
        manager.save_devices();
    }
    const std::string text = read_text(devices_yml()).value();
    const YAML::Node written = YAML::Load(text);
    EXPECT_EQ(map_keys(written), (std::vector<std::string>{"RM-505", "rm-505"}));
    EXPECT_EQ(map_keys(written["RM-505"]), (std::vector<std::string>{"platver", "manufacturer", "firmcode", "model",
                                               "machine-uid", "isolated-drives"}));
    EXPECT_EQ(written["RM-505"]["platver"].as<std::string>(), "epoc93fp2");
    // The UID is written in decimal: 0x20014DDD is 536956381.
    EXPECT_EQ(written["RM-505"]["machine-uid"].as<std::string>(), "536956381");
    EXPECT_EQ(written["RM-505"]["isolated-drives"].as<std::string>(), "true");
    EXPECT_EQ(written["rm-505"]["platver"].as<std::string>(), "epoc81a");

    device_manager again(&conf);
    ASSERT_EQ(again.total(), 2u);
    const device *first = again.get(u8(0));
    EXPECT_EQ(first->firmware_code, "RM-505");
    EXPECT_EQ(first->ver, epocver::epoc93fp2);
    EXPECT_EQ(first->machine_uid, 0x20014DDDu);
    EXPECT_TRUE(first->isolated_drives);
    EXPECT_EQ(again.get(u8(1))->ver, epocver::epoc81a);
    EXPECT_EQ(again.get(u8(1))->machine_uid, 7u);
    // The second manager has rewritten the file on loading, and the text has to come out the same
    // byte for byte.
    EXPECT_EQ(read_text(devices_yml()), text); // already canonical

    ASSERT_TRUE(again.mark_for_deletion("rm-505"));
    EXPECT_FALSE(again.mark_for_deletion("RM-999"));
    // Read without another save: mark_for_deletion writes the file itself.
    const YAML::Node marked = YAML::Load(read_text(devices_yml()).value());
    EXPECT_TRUE(marked["rm-505"]["pending-deletion"].as<bool>());
    // The key is written only for a marked device.
    EXPECT_FALSE(marked["RM-505"]["pending-deletion"].IsDefined());
    EXPECT_EQ(test::list_names(storage), (std::vector<std::string>{"devices.yml", "drives"})); // no temporary left
}

TEST_F(devices_fixture, unreadable_devices_files_load_nothing_and_stay) {
    struct file_case {
        const char *name;
        std::optional<std::string> text;
        bool error_logged;
    };
    const file_case cases[] = {
        {"missing", std::nullopt, true},
        {"not yaml", std::string("RM-505: [unclosed\n"), false},
        {"a sequence", std::string("- RM-505\n- RM-507\n"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The file of the case before has to go, or the "missing" state would depend on the order
        // of the cases.
        fs::remove(devices_yml());
        if (c.text) {
            write_text(devices_yml(), *c.text);
        }
        test::log_capture log;
        device_manager manager(&conf);
        EXPECT_EQ(manager.total(), 0u);
        EXPECT_EQ(manager.get_current(), nullptr);
        // Both sides are optional, so in the missing case this also shows that loading did not
        // create a file.
        EXPECT_EQ(read_text(devices_yml()), c.text);
        // Only a file that cannot be read gives this message; text that does not parse or holds no
        // map is left alone without it.
        EXPECT_EQ(log.has("error", "Devices file not found (or is invalid)!", "System"), c.error_logged);
    }
}

TEST_F(devices_fixture, incomplete_entries_are_skipped_and_flags_default_to_false) {
    // The first three entries lack a usable model or manufacturer: one has no model key, one is a
    // plain number, one has a list where a scalar is needed. The other three load.
    write_text(devices_yml(), "NO-MODEL:\n  platver: epoc94\n  manufacturer: Nokia\n"
                              "SCALAR: 5\n"
                              "NESTED:\n  platver: epoc94\n  manufacturer: [Nokia]\n  model: N95\n"
                              "OLD-NAME:\n  platver: epoc93\n  manufacturer: Nokia\n  model: E90\n"
                              "UNKNOWN:\n  platver: epoc99\n  manufacturer: Nokia\n  model: E90\n" +
                                  entry("RM-505", "  isolated-drives: maybe\n  pending-deletion: [1]\n"));
    device_manager manager(&conf);
    EXPECT_EQ(manager.total(), 3u);
    const device *dvc = manager.get(std::string("RM-505"));
    ASSERT_NE(dvc, nullptr);
    // "maybe" is no bool and [1] is no scalar, so read_flag gives false for both, and the device
    // is neither isolated nor deleted.
    EXPECT_FALSE(dvc->isolated_drives);
    EXPECT_FALSE(dvc->pending_deletion);
    // A platver of "epoc93" is read as epoc93fp2, and the unknown "epoc99" gives epoc94 instead of
    // dropping the entry.
    EXPECT_EQ(manager.get(std::string("OLD-NAME"))->ver, epocver::epoc93fp2);
    EXPECT_EQ(manager.get(std::string("UNKNOWN"))->ver, epocver::epoc94);
}

TEST_F(devices_fixture, current_index_follows_deletions) {
    device_manager manager(&conf);
    for (const char *code : {"A-1", "B-2", "C-3"}) {
        manager.add_new_device(code, "m", "n", epocver::epoc94, 0, false);
    }
    // Without a call to set_current the first device is the current one.
    EXPECT_EQ(manager.get_current()->firmware_code, "A-1");
    // Three devices have the indices 0 to 2, so 3 is refused and the current one stays.
    EXPECT_FALSE(manager.set_current(u8(3)));
    // The code is compared with its case.
    EXPECT_FALSE(manager.set_current(std::string("a-1")));
    ASSERT_TRUE(manager.set_current(std::string("C-3")));

    ASSERT_TRUE(manager.delete_device("A-1")); // before the current one
    // The index drops from 2 to 1 while the device stays the same.
    EXPECT_EQ(manager.get_current_index(), 1);
    EXPECT_EQ(manager.get_current()->firmware_code, "C-3");
    ASSERT_TRUE(manager.delete_device("C-3")); // the current one, last in the list
    // Index 1 is past the end of the one-entry list, so it is pulled back to 0.
    EXPECT_EQ(manager.get_current()->firmware_code, "B-2");
    EXPECT_FALSE(manager.delete_device("C-3"));
    ASSERT_TRUE(manager.delete_device("B-2"));
    // With nothing left, size - 1 gives -1, which get_current answers with null.
    EXPECT_EQ(manager.get_current_index(), -1);
    EXPECT_EQ(manager.get_current(), nullptr);
    // Each deletion saved the file, and the last one left an empty map.
    EXPECT_EQ(map_keys(YAML::Load(read_text(devices_yml()).value())).size(), 0u);
}

TEST_F(devices_fixture, a_failed_write_keeps_the_old_file_and_is_logged) {
    device_manager manager(&conf);
    manager.add_new_device("RM-505", "N95", "Nokia", epocver::epoc94, 0, false);

    // devices.yml being a folder: the rename fails.
    write_text(devices_yml() + "/keep", "old");
    test::log_capture log;
    // The folder cannot be replaced by a file, so the save reports failure and what lies in the
    // folder stays.
    EXPECT_FALSE(manager.save_devices());
    EXPECT_EQ(read_text(devices_yml() + "/keep"), "old");
    EXPECT_NE(log.text().find("Failed to write " + devices_yml()), std::string::npos);
    EXPECT_EQ(test::list_names(storage), std::vector<std::string>{"devices.yml"}); // no temporary left

    // Root ignores the permission bits, so the read-only case would not fail for it.
    if (::geteuid() != 0) {
        fs::remove_all(devices_yml());
        write_text(devices_yml(), "old: text\n");
        // Without write permission on the folder no new file can be made in it, so the save fails
        // and the old text has to remain.
        ASSERT_EQ(::chmod(storage.c_str(), 0555), 0);
        EXPECT_FALSE(manager.save_devices());
        ::chmod(storage.c_str(), 0755);
        EXPECT_EQ(read_text(devices_yml()), "old: text\n");
    }
}

TEST(device_record, s80_devices_are_known_by_code_ignoring_case) {
    struct s80_case {
        const char *code;
        bool s80;
    };
    // RAE-60 shows that the whole code is compared and not just its start.
    for (const auto &c : {s80_case{"RAE-6", true}, s80_case{"ra-2", true}, s80_case{"Ra-8", true},
             s80_case{"RA-6", false}, s80_case{"RM-505", false}, s80_case{"RAE-60", false}}) {
        // The device is const on purpose: is_s80 still has to be able to store its answer.
        const device dvc(epocver::epoc80, c.code, "Nokia", "9500");
        EXPECT_EQ(dvc.is_s80(), c.s80) << c.code;
        // Set after a negative answer too, so the table is searched once per device either way.
        EXPECT_EQ(dvc.flags_initialised, 1);
    }
    const device fresh(epocver::epoc94, "RM-505", "Nokia", "N95");
    // -1 stands for "not set", the same value add_new_device starts from before it picks a
    // default.
    EXPECT_EQ(fresh.default_language, -1);
    EXPECT_EQ(fresh.machine_uid, 0u);
    EXPECT_TRUE(fresh.languages.empty());
    EXPECT_FALSE(fresh.isolated_drives || fresh.pending_deletion);
}

} // namespace
