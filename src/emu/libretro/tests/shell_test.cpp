/*
 * Checks the parts of the emulator shell that work without an installed system: reading shortcuts,
 * telling content kinds apart, declaring options, unpacking the built-in files and answering the
 * host UI hooks. The option test plays the front end through fake_environment, which answers from
 * one global map and records declarations in another. The tests of built-in files compare the
 * embedded table with files on disk, and some rely on the order of its entries. The MIDI test goes
 * furthest, from unpacked bank to audible note, and must put the global resource root back when
 * done.
 */
#include <support/config_test_support.h>
#include <libretro/content.h>
#include <libretro/emulator.h>
#include <libretro/host_ui.h>
#include <system/neighbours.h>
#include <support/memory_stream.h>
#include <support/test_audio.h>

#include <common/path.h>
#include <drivers/audio/player.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

using namespace tavrin;
using namespace tavrin::libretro;

namespace fs = std::filesystem;

namespace {


// Binary mode keeps line ends as they are, so results can be compared byte for byte. A file that
// can't be opened reads as an empty string, so existence needs its own check.
std::string read(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TEST(shortcut, the_first_uid_line_names_the_application) {
    struct row {
        const char *text;
        // 64 bits wide, so that 0x100000000 stays distinct from 0, which is what its low 32 bits
        // hold.
        std::optional<u64> uid;
        // The value as written once blanks are gone, stray characters included: "12abc" stays
        // whole although the number is 12.
        const char *value_text;
    };
    const row rows[] = {
        {"uid: 0x20003B78\n", 0x20003B78, "0x20003B78"},
        // Blanks count nowhere, not even inside the key or the number.
        {" u i d\t:  0x1 0 \r\n", 0x10, "0x10"},
        {"name: game\nuid: 010\n", 8, "010"}, // a leading 0 is octal
        {"uid: 12abc\n", 12, "12abc"},        // the number ends at the first stray character
        {"uid: 1\nuid: 2\n", 1, "1"},
        {"uid: 0x100000000\n", 0x100000000ull, "0x100000000"}, // zero in its low 32 bits
        {"uid: 7", 7, "7"},                                  // no final line feed
        {"UID: 5\n", std::nullopt, ""},                     // the key is lower case
        {"uid 5\n", std::nullopt, ""},                      // no colon
        {"", std::nullopt, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        std::string value;
        EXPECT_EQ(shortcut_uid(r.text, value), r.uid);
        // Without a uid the value text is not looked at, so the empty strings in those rows assert
        // nothing.
        if (r.uid) {
            EXPECT_EQ(value, r.value_text);
        }
    }
}

TEST(content_kind, uris_cards_and_packages_are_told_apart) {
    // A scheme starts with a letter, goes on with letters, digits, plus, minus or dot, and must be
    // followed by "://". The refused cases each break one of these.
    EXPECT_TRUE(is_uri("content://a/b.sis"));
    EXPECT_TRUE(is_uri("file:///x"));
    EXPECT_TRUE(is_uri("a+b-c.d://x"));
    // A drive letter looks like a one-letter scheme, but no "//" follows the colon.
    EXPECT_FALSE(is_uri("C:\\games\\a.sis"));
    EXPECT_FALSE(is_uri(""));
    EXPECT_FALSE(is_uri("1abc://x"));
    EXPECT_FALSE(is_uri("a_b://x"));
    EXPECT_FALSE(is_uri("abc"));
    EXPECT_FALSE(is_uri("ab:/x"));

    test::data_dir dir;
    EXPECT_TRUE(is_game_card("/x/Game.ZIP"));
    // A directory counts as a card too, whatever its name.
    EXPECT_TRUE(is_game_card(dir.path()));
    EXPECT_FALSE(is_game_card("/x/app.tavrin"));
    EXPECT_TRUE(is_package("/x/a.SisX"));
    EXPECT_TRUE(is_package("/x/a.n-gage"));
    EXPECT_FALSE(is_package("/x/a.tavrin"));
    // Only the last path component counts, so the dot in "x.y" is ignored, and the result keeps
    // its own dot.
    EXPECT_EQ(lowercase_extension("/x.y/Name.TaVrIn"), ".tavrin");
}

namespace {
// What the fake front end returns for each option. Global, like declared, because the environment
// callback is a plain function with no user pointer.
std::map<std::string, std::string> answers;
std::map<std::string, std::string> declared;
// Handles declaring and reading variables; any other command returns false, which tells the core
// that it isn't supported.
bool fake_environment(unsigned cmd, void *data) {
    if (cmd == RETRO_ENVIRONMENT_SET_VARIABLES) {
        // The array carries no length: an entry with a null key ends it.
        for (auto *v = static_cast<const retro_variable *>(data); v->key; ++v) {
            declared[v->key] = v->value;
        }
        return true;
    }
    if (cmd == RETRO_ENVIRONMENT_GET_VARIABLE) {
        auto *v = static_cast<retro_variable *>(data);
        const auto it = answers.find(v->key);
        if (it == answers.end()) {
            return false;
        }
        // Points into the answers map, so the text holds only until a test clears or changes that
        // entry.
        v->value = it->second.c_str();
        return true;
    }
    return false;
}
} // namespace

TEST(device_choice, the_option_names_devices_by_model_and_code) {
    std::vector<device> devices;
    devices.emplace_back(epocver::epoc94, "AB-1", "Maker", "Phone A");
    // A bar separates option values and a semicolon ends the description, so both turn into blanks
    // in the name; left in, this model would split into several choices.
    devices.emplace_back(epocver::epoc93fp1, "RM-2", "Maker", "Pipe|Semi;colon");
    EXPECT_EQ(device_name(devices[1]), "Pipe Semi colon (RM-2)");

    frontend_state state;
    // Without an environment nothing is declared.
    declared.clear();
    // Set beforehand to show that without an environment the call leaves the flag as it was.
    state.device_chosen_by_option = true;
    EXPECT_EQ(choose_device(state, devices), 0u);
    EXPECT_TRUE(declared.empty());
    EXPECT_TRUE(state.device_chosen_by_option);

    state.environment_cb = fake_environment;
    struct row {
        std::optional<std::string> answer;
        std::size_t index;
        bool by_option;
    };
    // No answer, "Automatic" and a device that is not in the list all fall back to the first
    // device. "Phone A (AB-1)" gives the same index, and only the flag tells a deliberate choice
    // from the fallback.
    const row rows[] = {
        {std::nullopt, 0, false},
        {"Automatic", 0, false},
        {"Pipe Semi colon (RM-2)", 1, true},
        {"Phone A (AB-1)", 0, true},
        {"Gone (XX-9)", 0, false},
    };
    // One state serves all rows, so the flag must be written both ways: the last row has to clear
    // what the row before it set.
    for (const row &r : rows) {
        SCOPED_TRACE(r.answer.value_or("(none)"));
        answers.clear();
        if (r.answer) {
            answers["tavrin_device_choice"] = *r.answer;
        }
        EXPECT_EQ(choose_device(state, devices), r.index);
        EXPECT_EQ(state.device_chosen_by_option, r.by_option);
    }
    // The first value is the one a front end takes as default, so "Automatic" leads the devices.
    EXPECT_EQ(declared.at("tavrin_device_choice"),
              "Device (Restart Required); Automatic|Phone A (AB-1)|Pipe Semi colon (RM-2)");
    EXPECT_EQ(declared.at("tavrin_internal_resolution"), "Internal Resolution (Restart Required); 1x|2x|3x|4x|5x|6x");
    EXPECT_EQ(declared.at("tavrin_touch_map"), "Touch Mapping (pad to touch screen); On|Bind|Off");
    // 15 stands out of numeric order because the first value is the default.
    EXPECT_EQ(declared.at("tavrin_touch_stick_radius"),
              "Touch Stick Radius (% of screen height); 15|10|20|25|30|40");
}

TEST(built_in_files, a_changed_file_is_restored_and_an_identical_one_left_alone) {
    ASSERT_GT(embedded_file_count, 0u);
    test::data_dir dir;
    emulator emu;
    emu.data_dir = dir.path();
    emu.unpack_resources();
    // Each entry's path is relative to the data directory, and the first unpacking must create
    // every one with its exact bytes.
    for (std::size_t i = 0; i < embedded_file_count; ++i) {
        const fs::path p = fs::path(dir.path()) / embedded_files[i].path;
        ASSERT_TRUE(fs::exists(p)) << p;
        EXPECT_EQ(read(p), std::string(reinterpret_cast<const char *>(embedded_files[i].data), embedded_files[i].size));
    }
    const fs::path edited = fs::path(dir.path()) / embedded_files[0].path;
    const fs::path kept = fs::path(dir.path()) / embedded_files[1].path;
    // Same size, other bytes: only the comparison finds it.
    std::string text = read(edited);
    // Flips one bit of the first byte, so the size can't give the change away.
    text[0] = static_cast<char>(text[0] ^ 1);
    std::ofstream(edited, std::ios::binary | std::ios::trunc) << text;
    // Set back by an hour, so a rewrite would show in the time stamp however coarse the file
    // system's clock is.
    const auto old_time = fs::last_write_time(kept) - std::chrono::hours(1);
    fs::last_write_time(kept, old_time);
    // The third case: a missing file must come back, beside the changed one and the untouched one.
    fs::remove(fs::path(dir.path()) / embedded_files[2].path);

    emu.unpack_resources();
    EXPECT_EQ(read(edited), std::string(reinterpret_cast<const char *>(embedded_files[0].data), embedded_files[0].size));
    EXPECT_EQ(fs::last_write_time(kept), old_time);
    EXPECT_TRUE(fs::exists(fs::path(dir.path()) / embedded_files[2].path));
}

TEST(built_in_files, the_graphics_driver_shaders_are_in_the_table) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < embedded_file_count; ++i) {
        paths.emplace_back(embedded_files[i].path);
    }
    // Looked up by name, so this test holds wherever in the table the shaders are.
    for (const char *name : {"resources/brush.frag", "resources/brush.vert", "resources/pen.frag", "resources/pen.vert",
                             "resources/sprite_mask.frag", "resources/sprite_norm.frag", "resources/sprite_norm.vert",
                             "resources/sprite_upscaled.frag"}) {
        EXPECT_NE(std::find(paths.begin(), paths.end(), name), paths.end()) << name;
    }
}

TEST(built_in_files, the_upscale_filters_follow_the_shaders_in_their_order) {
    const std::vector<std::string> filters = {"2xBR", "4xBR", "4xhq", "5xBR-lv2", "5xBR", "CRT-Sharpline",
                                              "CRT-Maskglow-TV", "CRT-Maskglow", "aacolor", "dot", "dot_mobile",
                                              "dotpsp_color_mobile", "fxaa", "grayscale", "inversecolors", "natural",
                                              "scanline-emu", "scanline", "sharpen", "zfast_lcd", "zfast_lcd_mobile"};
    ASSERT_GE(embedded_file_count, 8 + filters.size());
    for (std::size_t i = 0; i < filters.size(); ++i) {
        // Eight entries come before the filters, so filter i sits at 8 + i: "4xhq", the third, is
        // entry 10. Adding or moving an entry ahead of them shifts all of these.
        EXPECT_EQ(std::string(embedded_files[8 + i].path), "resources/upscale/" + filters[i] + ".frag");
        EXPECT_GT(embedded_files[8 + i].size, 0u) << filters[i];
    }
    EXPECT_EQ(std::string(embedded_files[8 + filters.size()].path), "resources/defaultbank.hsb");
}

// Every patch library and map the build made is in the table under
// "patch/", byte for byte, and the table holds no other patch entry.
TEST(built_in_files, the_built_patch_libraries_and_maps_are_in_the_table) {
    std::map<std::string, std::string> built;
    for (const auto &e : fs::directory_iterator(TAVRIN_PATCH_DIR)) {
        const std::string name = e.path().filename().string();
        const std::string ext = e.path().extension().string();
        // Anything else the build leaves in the directory is ignored.
        if (e.is_regular_file() && (ext == ".dll" || ext == ".map")) {
            built["patch/" + name] = read(e.path());
        }
    }
    // With nothing built and nothing in the table, the comparison below would pass without testing
    // anything.
    ASSERT_FALSE(built.empty()) << "nothing built in " << TAVRIN_PATCH_DIR;
    std::map<std::string, std::string> table;
    for (std::size_t i = 0; i < embedded_file_count; ++i) {
        const std::string path = embedded_files[i].path;
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test.
        if (path.rfind("patch/", 0) == 0) {
            table[path] = std::string(reinterpret_cast<const char *>(embedded_files[i].data), embedded_files[i].size);
        }
    }
    // Comparing whole maps catches a missing entry, an extra one and differing bytes at once.
    EXPECT_EQ(table, built);
    EXPECT_TRUE(table.count("patch/mediaclientaudiostream_general.dll"));
}

TEST(emulator_shell, without_a_system_nothing_starts_and_shut_down_is_harmless) {
    emulator emu;
    EXPECT_EQ(emu.device_count(), 0u);
    // With no device present, start must report failure, and loading or launching after it must
    // fail too.
    EXPECT_FALSE(emu.start([] { return 0u; }));
    EXPECT_FALSE(emu.load_content("/nowhere/app.tavrin"));
    EXPECT_FALSE(emu.launch_uid(0x10));
    // Ten stereo frames, filled with 7 so that silence has to be written and not merely left in
    // place.
    std::vector<s16> out(20, 7);
    emu.mix_audio(out.data(), 10);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](s16 s) { return s == 0; }));
    emu.shut_down();
    // The second call finds everything already down and must do nothing.
    emu.shut_down();
}

TEST(host_ui, every_hook_answers_at_once) {
    EXPECT_FALSE(common::launch_browser("http://example.invalid/"));
    std::u16string got;
    // The callback has to run inside the call, as got is checked right after it, and it hands back
    // the text passed in.
    EXPECT_TRUE(drivers::ui::open_input_view(u"typed", 10, [&](const std::u16string &t) { got = t; }));
    EXPECT_EQ(got, u"typed");
    int answer = 0;
    auto cancel = drivers::ui::show_yes_no_dialog(u"?", u"Yes", u"No", [&](int b) { answer = b; });
    // The dialog answers -1 by itself without waiting for a user; the 0 set before shows that the
    // callback ran.
    EXPECT_EQ(answer, -1);
    ASSERT_TRUE(cancel);
    // Cancelling after the answer has been given must still be possible.
    cancel();
}

// Same dialog, reached through the table handed to the system, so a hook that was left out shows
// here.
TEST(host_ui, the_dialog_reaches_the_system_through_its_neighbours) {
    const system_neighbours n = make_system_neighbours();
    ASSERT_TRUE(n.show_yes_no_dialog);
    int answer = 0;
    auto cancel = n.show_yes_no_dialog(u"?", u"Yes", u"No", [&](int b) { answer = b; });
    EXPECT_EQ(answer, -1);
    ASSERT_TRUE(cancel);
}

TEST(built_in_files, a_midi_player_given_no_bank_plays_the_built_in_one) {
    test::data_dir dir;
    emulator emu;
    emu.data_dir = dir.path();
    emu.unpack_resources();
    ASSERT_TRUE(fs::exists(fs::path(dir.path()) / "resources/defaultbank.sf2"));
    // This root is global, so it is cleared at the end, or later tests would look in a directory
    // that is gone.
    set_runtime_resource_root(host_path(dir.path()));
    drivers::test::test_audio_driver audio(44100);
    // Confirms that the driver names no bank, so any sound below must come from the built-in one.
    ASSERT_FALSE(audio.get_bank_path(drivers::midi_bank_type_sf2).value_or(host_path()).string().size());
    {
        // The inner scope destroys the player while the audio driver and the resource root are
        // still in place.
        std::unique_ptr<drivers::player> player = drivers::new_audio_player(&audio, drivers::player_type_tsf);
        ASSERT_NE(player, nullptr);
        // One A4 of half a second at 120 beats per minute.
        const std::vector<u8> track = {0x00, 0x90, 69, 100, 0x83, 0x60, 0x80, 69, 0, 0x00, 0xFF, 0x2F, 0x00};
        std::vector<u8> midi = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 1, 0xE0, 'M', 'T', 'r', 'k', 0, 0, 0,
                                static_cast<u8>(track.size())};
        // The header above holds the track's length in its last byte only, so the track must stay
        // under 256 bytes.
        midi.insert(midi.end(), track.begin(), track.end());
        drivers::test::memory_stream stream(midi);
        ASSERT_TRUE(player->open_custom(&stream));
        ASSERT_TRUE(player->play());
        // The pulls must yield at least 2048 + 4410 = 6458 samples per channel, where the window
        // below ends.
        for (int i = 0; i < 20; ++i) {
            audio.pull(1024);
        }
        const std::vector<s16> heard = audio.last_output()->take_heard();
        int peak = 0;
        for (const s16 v : heard) {
            peak = std::max(peak, std::abs(static_cast<int>(v)));
        }
        EXPECT_GT(peak, 1000) << "the built-in bank sounds";
        const std::vector<s16> left = drivers::test::channel_of(heard, 2, 0);
        // Skips the first 2048 samples, the note's onset, and takes 4410, a tenth of a second:
        // exactly 44 periods of 440 Hz.
        EXPECT_GT(drivers::test::goertzel_ratio(std::vector<s16>(left.begin() + 2048, left.begin() + 2048 + 4410),
                                                44100, 440.0),
                  0.5)
            << "at the note's pitch";
        // The stream is declared after the player and so is destroyed first; playing stops before
        // that.
        player->stop();
    }
    set_runtime_resource_root(host_path());
}
