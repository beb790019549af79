/*
 * Tests how config::state is loaded from and saved to config.yml, along with the key binding
 * profiles in the bindings folder beside it. Both go through the process-wide resource root, which
 * the fixture's data directory supplies and some tests move. Whole records are compared by saving
 * each to a scratch folder and comparing the keys written, so the tests need no field-by-field
 * equality. Other tests cover fallbacks for bad values, broken files, failed writes and profile
 * names.
 */
#include <config/config.h>

#include "support/config_test_support.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>

using namespace tavrin;
using test::read_text;
using test::write_text;

namespace {

using written_keys = std::map<std::string, std::string>;

// A settings file as key -> text of the value, for comparing whole records.
written_keys parse_written(const std::string &text) {
    // Being a sorted map, this forgets the order of the keys, which has a test of its own. Lists
    // and maps are kept as their dumped text so that they can be compared like scalars.
    written_keys keys;
    const YAML::Node root = YAML::Load(text);
    for (const auto &entry : root) {
        keys[entry.first.as<std::string>()] =
            entry.second.IsScalar() ? entry.second.as<std::string>() : YAML::Dump(entry.second);
    }
    return keys;
}

// What the record writes, from a folder of its own; the root goes back to
// `restore` afterwards.
written_keys written(config::state record, const test::data_dir &restore) {
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer, and scratch holds the real name afterwards.
    std::string scratch = (std::filesystem::temp_directory_path() / "tavrin_config_w_XXXXXX").string();
    // EXPECT and not ASSERT: the fatal form returns without a value, which does not compile in a
    // function that returns one.
    EXPECT_NE(::mkdtemp(scratch.data()), nullptr);
    // The root is global to the process. It must be set back before returning, or the calling test
    // would go on reading and writing in a folder that has been deleted.
    set_runtime_resource_root(host_path(scratch));
    // Works on a copy, because a save can fill in current_mmc_id and the caller's record must not
    // change. With false, the key bindings are not written.
    record.serialize(false);
    const auto text = read_text(scratch + "/config.yml");
    set_runtime_resource_root(host_path(restore.path()));
    std::filesystem::remove_all(scratch);
    EXPECT_TRUE(text.has_value());
    return text ? parse_written(*text) : written_keys{};
}

config::state loaded_defaults() {
    config::state record;
    // Loading a file that lacks rtos-level sets it to "mid", whereas a freshly constructed record
    // has it empty. Expectations for a loaded file therefore start here and not from
    // config::state{}.
    record.rtos_level = "mid";
    return record;
}

class settings_file : public ::testing::Test {
protected:
    test::data_dir dir;

    std::string config_path() const {
        return dir.file("config.yml");
    }

    // Overwrites config.yml and reads it into a new record, so nothing carries over from an
    // earlier load in the same test. Key bindings are read only when asked for.
    config::state load(const std::string &text, bool keybinds = false) {
        write_text(config_path(), text);
        config::state record;
        record.deserialize(keybinds);
        return record;
    }
};

// Target 16 is how the tests recognise that this binding, and so the default profile, was the one
// loaded.
const char *one_binding = "- source: {type: key, data: {keycode: 65}}\n  target: 16\n";

} // namespace

TEST_F(settings_file, no_file_keeps_the_defaults_and_writes_nothing) {
    // Present so that the empty binding list below means something: without config.yml the
    // bindings are not read either, although they were asked for.
    write_text(dir.file("bindings/default.yml"), one_binding);
    config::state record;
    record.deserialize(true);

    EXPECT_EQ(written(record, dir), written(config::state{}, dir));
    // Still empty and not "mid", which shows that a missing file is handled differently from one
    // that lacks the key.
    EXPECT_TRUE(record.rtos_level.empty());
    EXPECT_TRUE(record.keybinds.keybinds.empty());
    EXPECT_TRUE(record.current_mmc_id.empty());
    // Only the folder made by this test is there, so neither loading nor the comparison created a
    // config.yml.
    EXPECT_EQ(test::list_names(dir.path()), std::vector<std::string>{"bindings"});
}

TEST_F(settings_file, a_single_key_leaves_every_other_at_its_default) {
    // 250 is cut to the maximum of 100, which is also the default, so the whole record must equal
    // one loaded from a file without settings.
    const config::state record = load("audio-master-volume: 250\n");
    EXPECT_EQ(record.audio_master_volume, 100);
    EXPECT_EQ(record.rtos_level, "mid");
    EXPECT_EQ(written(record, dir), written(loaded_defaults(), dir));
}

TEST_F(settings_file, values_are_clamped_decoded_and_fall_back) {
    // Each case loads a file, checks the record, then what a save writes.
    struct load_case {
        const char *text;
        // Receives the loaded record and the keys of a save made from it, so a case can check both
        // the value in use and the spelling that reaches the file.
        std::function<void(const config::state &, const written_keys &)> check;
    };
    // Out of range and unreadable are treated apart: a volume of -3 becomes 0, the nearest limit,
    // while a word gives the default of 100. The log-filter cases below show when extensive
    // logging takes over: an empty filter and the long listed one become "*:trace", but a filter
    // such as "Kernel:info" is kept.
    const load_case cases[] = {
        {"audio-master-volume: -3\n", [](auto &s, auto &) { EXPECT_EQ(s.audio_master_volume, 0); }},
        {"audio-master-volume: loud\n", [](auto &s, auto &) { EXPECT_EQ(s.audio_master_volume, 100); }},
        {"screen-buffer-sync: ON\n",
            [](auto &s, auto &w) {
                // Option names are read without regard to case and saved in lower case.
                EXPECT_EQ(s.screen_buffer_sync_value, config::screen_buffer_sync_option::on);
                EXPECT_EQ(w.at("screen-buffer-sync"), "on");
            }},
        {"screen-buffer-sync: sometimes\n",
            [](auto &s, auto &w) {
                // An unknown word selects the default, and the save writes that default, so the
                // word does not stay in the file.
                EXPECT_EQ(s.screen_buffer_sync_value, config::screen_buffer_sync_option::preferred);
                EXPECT_EQ(w.at("screen-buffer-sync"), "preferred");
            }},
        {"screen-buffer-sync: Off\n",
            [](auto &s, auto &) { EXPECT_EQ(s.screen_buffer_sync_value, config::screen_buffer_sync_option::off); }},
        {"midi-backend: MiniBAE\n",
            [](auto &s, auto &w) {
                EXPECT_EQ(s.midi_backend_value, config::midi_backend_type::minibae);
                EXPECT_EQ(w.at("midi-backend"), "minibae");
            }},
        {"midi-backend: fluidsynth\n",
            [](auto &s, auto &w) {
                // A backend name that is not known falls back in the same way, to tsf.
                EXPECT_EQ(s.midi_backend_value, config::midi_backend_type::tsf);
                EXPECT_EQ(w.at("midi-backend"), "tsf");
            }},
        {"log-filter: ''\nextensive-logging: true\n", [](auto &s, auto &) { EXPECT_EQ(s.log_filter, "*:trace"); }},
        {"log-filter: ''\n", [](auto &s, auto &) { EXPECT_EQ(s.log_filter, config::default_log_filter); }},
        {"log-filter: '*:trace Emulated.Stdout:off Service.EFsrv:warn Service.Cenrep:off Kernel:Warn "
         "Service.Track:error'\nextensive-logging: true\n",
            [](auto &s, auto &) { EXPECT_EQ(s.log_filter, "*:trace"); }},
        {"log-filter: 'Kernel:info'\nextensive-logging: true\n",
            [](auto &s, auto &) { EXPECT_EQ(s.log_filter, "Kernel:info"); }},
        {"host-memory-per-process-mib: 64\nhost-memory-total-mib: 96\n",
            [](auto &s, auto &w) {
                // The two limits are stored as given, here with a total that is not a multiple of
                // the share per process.
                EXPECT_EQ(s.host_memory_per_process_mib, 64u);
                EXPECT_EQ(s.host_memory_total_mib, 96u);
                EXPECT_EQ(w.at("host-memory-total-mib"), "96");
            }},
        {"host-memory-total-mib: lots\n",
            [](auto &s, auto &) {
                // The per-process limit is absent and the total is unreadable; both end at the
                // defaults of the memory ledger.
                EXPECT_EQ(s.host_memory_per_process_mib, common::host_memory_ledger::default_per_process_mib);
                EXPECT_EQ(s.host_memory_total_mib, common::host_memory_ledger::default_total_mib);
            }},
        {"rtos-level: HIGH\n", [](auto &s, auto &) { EXPECT_EQ(s.rtos_level, "HIGH"); }},
        {"rtos-level: ''\n", [](auto &s, auto &) { EXPECT_EQ(s.rtos_level, ""); }},
        // Values of the wrong shape take their key's default.
        {"device: [1, 2]\ncpu: {a: b}\nimei: ~\ngdb-port: 1.5\nbtnet-port-offset: -1\nenable-upnp: maybe\n",
            [](auto &s, auto &) {
                // None of these values stops the load: a list, a map, a null, a fraction, a
                // negative number for an unsigned field and a word for a flag each affect their
                // own key alone.
                EXPECT_EQ(s.device, 0);
                EXPECT_EQ(s.cpu, "dynarmic");
                EXPECT_EQ(s.imei, "540806859904945");
                EXPECT_EQ(s.gdb_port, 24689);
                EXPECT_EQ(s.btnet_port_offset, 15000u);
                EXPECT_TRUE(s.enable_upnp);
            }},
        {"language: 7\nenable-upnp: false\nbtnet-discovery-mode: 3\ndata-storage: /srv/x\n",
            [](auto &s, auto &) {
                // The counterpart to the case above: well-formed values that differ from the
                // defaults are taken over unchanged.
                EXPECT_EQ(s.language, 7);
                EXPECT_FALSE(s.enable_upnp);
                EXPECT_EQ(s.btnet_discovery_mode, 3u);
                EXPECT_EQ(s.data_storage.string(), "/srv/x");
            }},
        {"hosts: {a.example: 10.0.0.1, b.example: ~}\n", [](auto &s, auto &) { EXPECT_TRUE(s.hosts.empty()); }},
        {"hosts: a-word\n", [](auto &s, auto &) { EXPECT_TRUE(s.hosts.empty()); }},
        {"hosts: {Example.COM.: '10.0.0.1:8080', '*.b': ' X '}\n",
            [](auto &s, auto &) {
                // Loading keeps capitals, the trailing dot and the spaces; they are dealt with at
                // lookup. In the cases above, a single null value empties the whole map, including
                // its valid entry.
                const std::map<std::string, std::string> expected{{"*.b", " X "}, {"Example.COM.", "10.0.0.1:8080"}};
                EXPECT_EQ(s.hosts, expected);
            }},
        {"hsb-bank-path: resources/missing.hsb\nsf2-bank-path: ''\n",
            [](auto &s, auto &) {
                // A bank path is kept only if the file exists. A missing file and an empty path
                // both lead to the default, even though no default bank exists in this directory.
                EXPECT_EQ(s.hsb_bank_path.string(), config::default_hsb_bank_path);
                EXPECT_EQ(s.sf2_bank_path.string(), config::default_sf2_bank_path);
            }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        config::state record = load(c.text);
        // Saves over the file just loaded, so the text checked next has passed through the record
        // once.
        record.serialize(false);
        const auto text = read_text(config_path());
        ASSERT_TRUE(text);
        c.check(record, parse_written(*text));
    }
}

TEST_F(settings_file, bank_paths_are_tested_under_the_data_directory) {
    write_text(dir.file("resources/mine.hsb"), "bank");
    write_text(dir.file("elsewhere/resources/cwd.sf2"), "bank");
    const std::string absolute = dir.file("resources/mine.hsb");
    {
        // A bank that exists only relative to the current directory is not taken.
        test::scoped_current_directory cwd(dir.file("elsewhere"));
        const config::state record = load("hsb-bank-path: resources/mine.hsb\nsf2-bank-path: resources/cwd.sf2\n");
        // The path is tested under the data directory but kept as it was written, relative, and
        // not replaced by the joined path.
        EXPECT_EQ(record.hsb_bank_path.string(), "resources/mine.hsb");
        EXPECT_EQ(record.sf2_bank_path.string(), config::default_sf2_bank_path);
    }
    // An absolute path is tested as it stands and not placed below the data directory.
    const config::state record = load("sf2-bank-path: " + absolute + "\n");
    EXPECT_EQ(record.sf2_bank_path.string(), absolute);
}

TEST_F(settings_file, friends_list_ends_at_its_first_element_without_an_address) {
    const config::state record = load("internet-bluetooth-friends:\n"
                                      "  - {address: 192.0.2.1, port: 4000}\n"
                                      "  - {address: 192.0.2.2}\n"
                                      "  - {port: 4003}\n"
                                      "  - {address: 192.0.2.4}\n");
    // The second friend has no port and gets 35689. The third has no address, so reading ends
    // there, and the valid fourth is not taken.
    const std::vector<config::friend_address> expected{{"192.0.2.1", 4000}, {"192.0.2.2", 35689}};
    EXPECT_EQ(record.friends, expected);

    // A port that does not convert reads as the default; a list that is no sequence gives nothing.
    EXPECT_EQ(load("internet-bluetooth-friends: [{address: a.example, port: -5}, {address: [x]}]\n").friends,
        (std::vector<config::friend_address>{{"a.example", 35689}}));
    EXPECT_TRUE(load("internet-bluetooth-friends: {address: a.example}\n").friends.empty());
}

TEST_F(settings_file, unparsable_file_is_kept_aside_and_replaced_by_the_defaults) {
    test::log_capture log;
    // An earlier set-aside file is in the way on purpose; the new broken text has to replace it.
    write_text(dir.file("config.yml.bad"), "an older one\n");
    write_text(dir.file("bindings/default.yml"), one_binding);
    // The first two lines are valid, and the unclosed bracket makes the document as a whole fail.
    // Nothing is salvaged: the volume ends at 100 and not at 5.
    const std::string broken = "btnet-password: hunter2\naudio-master-volume: 5\n[\n";
    config::state record = load(broken, true);

    EXPECT_EQ(read_text(dir.file("config.yml.bad")), broken);
    const auto rewritten = read_text(config_path());
    ASSERT_TRUE(rewritten);
    // Compared with a constructed record and not with loaded_defaults(), so the replacement file
    // is written before any loading default such as "mid" applies.
    EXPECT_EQ(parse_written(*rewritten), written(config::state{}, dir));
    EXPECT_EQ(record.audio_master_volume, 100);
    // The bindings were asked for and their file exists, but a broken config.yml ends the load
    // before they are read.
    EXPECT_TRUE(record.keybinds.keybinds.empty());

    const std::string text = log.text();
    EXPECT_NE(text.find("warning|"), std::string::npos) << text;
    EXPECT_NE(text.find("config.yml.bad"), std::string::npos) << text;
    // A parse error may quote the text around it. The log must not repeat the password from the
    // broken file.
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

TEST_F(settings_file, empty_or_scalar_documents_give_the_defaults_untouched) {
    // These all parse but none is a map, so they count as files without settings. Unlike a broken
    // file, they are neither set aside nor rewritten.
    for (const char *text : {"", "just some words\n", "42\n", "- a\n- b\n"}) {
        SCOPED_TRACE(text);
        const config::state record = load(text);
        EXPECT_EQ(written(record, dir), written(loaded_defaults(), dir));
        EXPECT_EQ(read_text(config_path()), text);
        EXPECT_EQ(test::list_names(dir.path()), std::vector<std::string>{"config.yml"});
    }
}

TEST_F(settings_file, written_keys_come_in_their_fixed_order) {
    config::state record;
    // Both must hold something, so that the check further down sees a real map and a real list.
    record.hosts = {{"b.example", "1.2.3.4"}, {"a.example", "[::1]:80"}};
    record.friends = {{"192.0.2.1", 4000}};
    record.serialize(false);

    // A second YAML implementation reads the file, so a mistake shared by this project's writer
    // and reader would still show. The script gives a key, a tab and a type on each line, in file
    // order.
    const auto output = test::run_python(TAVRIN_TEST_DATA_DIR "/yaml_keys.py", {config_path()});
    if (!output) {
        GTEST_SKIP() << "python3 with PyYAML is not available";
    }
    // The exact sequence of keys in a saved file. A key that is added, removed or moved in the
    // writer has to be changed here too.
    const char *expected_keys[] = {"bkg-path", "font", "log-read", "log-write", "log-ipc", "log-svc", "log-passed",
        "log-exports", "cpu", "device", "language", "emulator-language", "enable-gdb-stub", "data-storage",
        "gdb-port", "internet-bluetooth-port", "enable-srv-sa", "fbs-enable-compression-queue", "enable-btrace",
        "stop-warn-touchscreen-disabled", "dump-imb-range-code", "hide-mouse-in-screen-space",
        "enable-nearest-neighbor-filter", "integer-scaling", "cpu-load-save", "mime-detection", "rtos-level",
        "ui-new-style", "svg-icon-cache-reset", "imei", "mmc-id", "audio-master-volume", "current-keybind-profile",
        "screen-buffer-sync", "report-mmfdev-underflow", "disable-display-content-scale", "device-display-name",
        "midi-backend", "hsb-bank-path", "sf2-bank-path", "bt-central-server-url", "hosts", "background-image",
        "background-image-opacity", "background-image-keep-aspect", "screen-scale-ratio", "enable-hw-gles1",
        "log-filter", "hide-system-apps", "btnet-port-offset", "btnet-password", "btnet-discovery-mode",
        "enable-upnp", "extensive-logging", "ios-use-jit", "ios-performance-mode", "host-memory-per-process-mib",
        "host-memory-total-mib", "internet-bluetooth-friends"};

    std::vector<std::string> keys;
    std::map<std::string, std::string> types;
    std::istringstream lines(*output);
    for (std::string line; std::getline(lines, line);) {
        const auto tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        keys.push_back(line.substr(0, tab));
        // Uses the key just appended, so the push_back has to come first.
        types[keys.back()] = line.substr(tab + 1);
    }
    EXPECT_EQ(keys, std::vector<std::string>(std::begin(expected_keys), std::end(expected_keys)));
    EXPECT_EQ(types["hosts"], "dict");
    EXPECT_EQ(types["internet-bluetooth-friends"], "list");
    EXPECT_EQ(types["log-read"], "bool");
    EXPECT_EQ(types["gdb-port"], "int");
    // The remaining checks make sure that values arrive with their own types: a flag or a number
    // written in quotes would read as a string here.
    EXPECT_EQ(types["log-filter"], "str");
}

TEST_F(settings_file, every_key_survives_a_save_and_a_load) {
    config::state record;
    record.log_ipc = true;
    record.gdb_port = 1234;
    record.log_filter = "Kernel:info";
    record.cpu = "dyncom";
    record.rtos_level = "low";
    record.cpu_load_save = false;
    record.device = 2;
    record.language = 5;
    record.data_storage = host_path(std::string("/srv/data"));
    // Made only of digits with leading zeros. Treating it as a number anywhere on the way would
    // turn it into 1.
    record.imei = "000000000000001";
    record.mmc_id = "11111111-22222222-33333333-44444444";
    record.screen_buffer_sync_value = config::screen_buffer_sync_option::off;
    record.bkg_path = host_path(std::string("pics/bkg.png"));
    record.background_image_opacity = 7;
    record.current_keybind_profile = "pad";
    record.audio_master_volume = 42;
    record.midi_backend_value = config::midi_backend_type::minibae;
    // Above 2147483647, the largest signed 32-bit value, so it survives only if it is handled as
    // unsigned throughout.
    record.btnet_port_offset = 4000000000u;
    // A colon with a space, quotes and a # all mean something in YAML, so the writer has to quote
    // the text for it to come back whole.
    record.btnet_password = "pw: with 'quotes' and #hash";
    record.btnet_discovery_mode = 2;
    // An empty name is a value of its own and has to be written as one.
    record.device_display_name = "";
    // Spaces, capitals and the final dot must not be tidied away by the save.
    record.hosts = {{"*.example.com", "192.0.2.1"}, {"Mixed.Case.", " [::1]:443 "}};
    record.friends = {{"192.0.2.1", 1}, {"host.example", 4294967295u}};
    record.keybinds.keybinds.resize(1);
    record.keybinds.keybinds[0].type = "key";
    record.keybinds.keybinds[0].keycode = 65;
    record.keybinds.keybinds[0].target = 16;
    // Writes the bindings as well, under the profile name "pad" set above. The load has to find
    // that name in config.yml before it can open the right bindings file.
    record.serialize(true);

    config::state back;
    back.deserialize(true);
    // Covers every key that a save writes in a single comparison. The checks after it look at
    // fields directly, where a fault in the writer alone could not hide a difference.
    EXPECT_EQ(written(back, dir), written(record, dir));
    EXPECT_EQ(back.hosts, record.hosts);
    EXPECT_EQ(back.friends, record.friends);
    EXPECT_EQ(back.btnet_password, record.btnet_password);
    EXPECT_EQ(back.midi_backend_value, config::midi_backend_type::minibae);
    ASSERT_EQ(back.keybinds.keybinds.size(), 1u);
    EXPECT_EQ(back.keybinds.keybinds[0].keycode, 65u);
}

TEST_F(settings_file, written_file_is_private_and_replaces_the_old_one_whole) {
    // The old file is given wider permissions below, so the mode checked later cannot simply have
    // been inherited from a private file.
    write_text(config_path(), "old: 1\n");
    ::chmod(config_path().c_str(), 0644);
    config::state record;
    record.serialize(false);

    struct stat st {};
    ASSERT_EQ(::stat(config_path().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The key from the old file is gone, so a save replaces the contents and does not merge into
    // them.
    EXPECT_EQ(parse_written(read_text(config_path()).value()).count("old"), 0u);
    EXPECT_EQ(test::list_names(dir.path()), std::vector<std::string>{"config.yml"}); // no temporary left
}

TEST_F(settings_file, first_save_fixes_the_card_identity) {
    config::state record;
    record.serialize(false);
    // The first save copies mmc_id into current_mmc_id. Later saves leave it alone, so a new
    // mmc_id does not change the identity already in use.
    EXPECT_EQ(record.current_mmc_id, "00000000-00000000-00000000-00000000");
    record.mmc_id = "AAAAAAAA-00000000-00000000-00000000";
    record.serialize(false);
    EXPECT_EQ(record.current_mmc_id, "00000000-00000000-00000000-00000000");
}

TEST_F(settings_file, failed_write_keeps_the_old_file_and_is_logged) {
    // One way to make a save fail. prepare sets up the obstacle after the directory has been
    // emptied; check runs after the save and confirms that the old contents are intact.
    struct failure_case {
        const char *name;
        std::function<bool()> prepare; // false: not applicable here
        std::function<void()> check;
    };
    const std::string old_text = "audio-master-volume: 5\n";
    const failure_case cases[] = {
        {"read-only data directory",
            [&] {
                if (::geteuid() == 0) {
                    return false; // root writes anyway
                }
                write_text(config_path(), old_text);
                // Without write permission on the folder, no file can be created in it or renamed
                // over config.yml.
                return ::chmod(dir.path().c_str(), 0555) == 0;
            },
            [&] {
                // The permissions are given back after this check, since the next round must be
                // able to delete what is inside the folder.
                EXPECT_EQ(read_text(config_path()), old_text);
                ::chmod(dir.path().c_str(), 0755);
                EXPECT_EQ(test::list_names(dir.path()), std::vector<std::string>{"config.yml"});
            }},
        {"config.yml is a folder",
            [&] {
                // Writing a file inside config.yml makes it a folder that is not empty, which a
                // file cannot replace.
                write_text(dir.file("config.yml/keep"), old_text);
                return true;
            },
            [&] {
                EXPECT_EQ(read_text(dir.file("config.yml/keep")), old_text);
                // The bindings folder appears although config.yml could not be written: one
                // failure does not hold back the other part of the save.
                EXPECT_EQ(test::list_names(dir.path()), (std::vector<std::string>{"bindings", "config.yml"}));
            }},
        {"data directory below a regular file",
            [&] {
                write_text(dir.file("plain"), old_text);
                // A regular file cannot contain a folder, so the data directory cannot even be
                // created. Unlike the first case, this works for root too.
                set_runtime_resource_root(host_path(dir.file("plain/data")));
                return true;
            },
            [&] {
                EXPECT_EQ(read_text(dir.file("plain")), old_text);
                EXPECT_EQ(test::list_names(dir.path()), std::vector<std::string>{"plain"});
            }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        // Set again in each round, because a case may have moved the root elsewhere.
        set_runtime_resource_root(host_path(dir.path()));
        if (!c.prepare()) {
            continue;
        }
        // Starts after prepare, so only messages from the save are examined.
        test::log_capture log;
        config::state record;
        record.btnet_password = "hunter2";
        record.serialize(true);
        c.check();
        const std::string text = log.text();
        EXPECT_NE(text.find("error|"), std::string::npos) << text;
        EXPECT_NE(text.find("Failed to write"), std::string::npos) << text;
        // The message about the failed write must not include the password from the record.
        EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    }
}

TEST_F(settings_file, nothing_comes_from_or_goes_to_the_current_directory_without_a_data_directory) {
    write_text(dir.file("cwd/config.yml"), "audio-master-volume: 5\n");
    test::scoped_current_directory cwd(dir.file("cwd"));
    // An empty root means that no data directory has been named. The file in the working directory
    // is bait: using it as a fallback would give a volume of 5.
    set_runtime_resource_root(host_path());

    config::state record;
    record.deserialize(true);
    EXPECT_EQ(record.audio_master_volume, 100);
    record.serialize(true);
    EXPECT_EQ(read_text(dir.file("cwd/config.yml")), "audio-master-volume: 5\n");
    // The save asked for bindings too, so this also shows that no bindings folder was made here.
    EXPECT_EQ(test::list_names(dir.file("cwd")), std::vector<std::string>{"config.yml"});
}

TEST_F(settings_file, key_binding_profile_name_is_one_plain_file_name) {
    write_text(dir.file("bindings/default.yml"), one_binding);
    write_text(dir.file("bindings/pad.yml"), "- source: {type: mouse, data: {keycode: 1}}\n  target: 167\n");
    // Lies one level above the bindings folder, exactly where "../outside" would lead if the name
    // were used as a path. Its target of 99 would give that away.
    write_text(dir.file("outside.yml"), "- source: {type: key, data: {keycode: 99}}\n  target: 99\n");

    struct profile_case {
        const char *name;
        const char *used;
        u32 target;
    };
    // Only "pad" is used as given. A slash, "..", a backslash, a colon and an empty name all give
    // "default", so the result is the same on hosts where a backslash or a colon would be an
    // ordinary character.
    const profile_case cases[] = {{"pad", "pad", 167}, {"../outside", "default", 16}, {"..", "default", 16},
        {"a\\b", "default", 16}, {"C:pad", "default", 16}, {"''", "default", 16}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        config::state record = load(std::string("current-keybind-profile: ") + c.name + "\n", true);
        // The record holds the replaced name, so a later save cannot write the refused one back to
        // config.yml.
        EXPECT_EQ(record.current_keybind_profile, c.used);
        ASSERT_EQ(record.keybinds.keybinds.size(), 1u);
        EXPECT_EQ(record.keybinds.keybinds[0].target, c.target);
    }
    EXPECT_EQ(config::keybind_profile_file_name(std::string("a\0b", 3)), "default");
    // The limit leaves room for the extension: 251 characters and ".yml" make 255, the usual
    // maximum for a file name. One more character is refused, not cut off.
    EXPECT_EQ(config::keybind_profile_file_name(std::string(252, 'a')), "default");
    EXPECT_EQ(config::keybind_profile_file_name(std::string(251, 'a')), std::string(251, 'a'));

    // A save names the same file, inside the data directory's bindings folder.
    config::state record;
    // Assigned directly, without a load that would have replaced it, so the save has to check the
    // name itself.
    record.current_keybind_profile = "../outside";
    record.serialize(true);
    EXPECT_EQ(read_text(dir.file("outside.yml")), "- source: {type: key, data: {keycode: 99}}\n  target: 99\n");
    // The record has no bindings, so the default profile now holds an empty list in place of the
    // binding written at the start.
    EXPECT_EQ(read_text(dir.file("bindings/default.yml")), "[]\n");
}
