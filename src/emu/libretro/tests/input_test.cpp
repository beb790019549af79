// The front end's input step: pad buttons as phone keys, the pointer as
// touch 0, and the touch map that makes pad buttons tap points and the left
// stick drag a finger; the map is made in Bind mode and kept in a file.
#include <libretro/input.h>
#include <libretro/libretro_api.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace tavrin;
using namespace tavrin::libretro;

namespace {

// Action 0 is a press, 1 a move and 2 a release. The defaulted comparison lets whole call lists be
// compared, order included.
struct touch_call {
    s32 x, y, action;
    u32 pointer;
    bool operator==(const touch_call &) const = default;
};

// A frontend whose inputs and options a test sets, and the emulator's key
// and touch calls it records.
struct fake_host {
    // Keyed by device, index and id; the port is ignored. Entries stay until a test changes them,
    // so a button is held over several runs.
    std::map<std::tuple<unsigned, unsigned, unsigned>, s16> state;
    std::map<std::string, std::string> options;
    bool updated = false;
    std::optional<std::string> save_dir;
    std::vector<std::string> messages;
    std::vector<std::pair<u32, bool>> keys;
    std::vector<touch_call> touches;

    // The hooks capture this, so the fake must outlive each host made from it. Tests make a new
    // host for every run, and what lasts between runs lives in the fake and in frontend_input.
    input_host host() {
        input_host h;
        h.input_state = [this](unsigned, unsigned device, unsigned index, unsigned id) -> s16 {
            const auto it = state.find({device, index, id});
            // Whatever a test never set reads as 0: a button up, a stick centred.
            return it == state.end() ? 0 : it->second;
        };
        h.get_variable = [this](const char *key) -> std::optional<std::string> {
            const auto it = options.find(key);
            if (it == options.end()) {
                return std::nullopt;
            }
            return it->second;
        };
        // Reading the flag clears it, so one change of options is announced to one run only.
        h.variables_updated = [this] {
            const bool u = updated;
            updated = false;
            return u;
        };
        h.show_message = [this](const std::string &text, unsigned) { messages.push_back(text); };
        h.save_directory = [this] { return save_dir; };
        h.key = [this](u32 code, bool pressed) { keys.emplace_back(code, pressed); };
        h.touch = [this](s32 x, s32 y, s32 action, u32 pointer) { touches.push_back({x, y, action, pointer}); };
        return h;
    }
    void button(unsigned id, bool down) { state[{RETRO_DEVICE_JOYPAD, 0, id}] = down ? 1 : 0; }
    void pointer(s16 x, s16 y, bool pressed) {
        state[{RETRO_DEVICE_POINTER, 0, RETRO_DEVICE_ID_POINTER_X}] = x;
        state[{RETRO_DEVICE_POINTER, 0, RETRO_DEVICE_ID_POINTER_Y}] = y;
        state[{RETRO_DEVICE_POINTER, 0, RETRO_DEVICE_ID_POINTER_PRESSED}] = pressed ? 1 : 0;
    }
    void stick(s16 x, s16 y) {
        state[{RETRO_DEVICE_ANALOG, RETRO_DEVICE_INDEX_ANALOG_LEFT, RETRO_DEVICE_ID_ANALOG_X}] = x;
        state[{RETRO_DEVICE_ANALOG, RETRO_DEVICE_INDEX_ANALOG_LEFT, RETRO_DEVICE_ID_ANALOG_Y}] = y;
    }
};

struct temp_dir {
    std::filesystem::path path;
    temp_dir() {
        // Process id and test name keep runs side by side out of each other's directory.
        path = std::filesystem::temp_directory_path() / ("tavrin_input_" + std::to_string(::getpid()) + "_" +
                                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A directory left by an aborted run with the same id would otherwise bring in an old map.
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~temp_dir() { std::filesystem::remove_all(path); }
};

TEST(frontend_input, touch_map_file_names) {
    // Both kinds of slash end the directory part, on every host, and only the last extension goes:
    // foo.bar.sis becomes foo.bar.
    EXPECT_EQ(frontend_input::touch_map_file("/s", "D:\\games\\foo.bar.sis"), "/s/tavrin/touch/foo.bar.txt");
    // A leading dot begins the name, not an extension, so the name isn't left empty.
    EXPECT_EQ(frontend_input::touch_map_file("/s", "/x/.hidden"), "/s/tavrin/touch/.hidden.txt");
    EXPECT_EQ(frontend_input::touch_map_file("/s", "game"), "/s/tavrin/touch/game.txt");
}

TEST(frontend_input, pad_buttons_are_keys_and_the_pointer_is_touch_zero) {
    fake_host f;
    frontend_input in;
    // Tests that leave the frame size alone get 176 by 208, which their expected positions rest
    // on.
    in.frame_width = 240;
    in.frame_height = 320;
    f.button(RETRO_DEVICE_ID_JOYPAD_A, true);
    f.state[{RETRO_DEVICE_KEYBOARD, 0, RETROK_KP0 + 5}] = 1;
    // Pointer axes run from -32767 to 32767 over the frame, so this is the bottom left corner.
    f.pointer(-32767, 32767, true);
    in.run(f.host());
    EXPECT_EQ(f.keys, (std::vector<std::pair<u32, bool>>{{53, true}, {167, true}}));
    // The left edge is 0; the far edge one short of the size.
    EXPECT_EQ(f.touches, (std::vector<touch_call>{{0, 319, 0, 0}}));

    f.keys.clear();
    f.touches.clear();
    f.pointer(0, 32767, true);
    in.run(f.host());
    EXPECT_TRUE(f.keys.empty()) << "held keys are not pressed again";
    // The centre of a width of 240 truncates to 119. The finger was already down, so this is a
    // move and not a second press.
    EXPECT_EQ(f.touches, (std::vector<touch_call>{{119, 319, 1, 0}}));

    f.touches.clear();
    f.button(RETRO_DEVICE_ID_JOYPAD_A, false);
    f.pointer(0, 0, false);
    in.run(f.host());
    EXPECT_EQ(f.keys, (std::vector<std::pair<u32, bool>>{{167, false}}));
    // The pointer now reads 0, 0, which would be the middle of the frame, yet the release is
    // reported where the finger last was.
    EXPECT_EQ(f.touches, (std::vector<touch_call>{{119, 319, 2, 0}}));
}

TEST(frontend_input, mapped_buttons_touch_with_pointers_two_to_seven) {
    fake_host f;
    frontend_input in;
    in.run(f.host()); // reads the options and the (absent) map
    // Points are fractions of the frame and round to the nearest pixel: 0.1 of 176 is 17.6 and
    // gives 18, 0.9 of 208 is 187.2 and gives 187. They are set after the first run because that
    // run loads the map.
    in.map.points[RETRO_DEVICE_ID_JOYPAD_B] = {true, 0.5f, 0.5f};
    in.map.points[RETRO_DEVICE_ID_JOYPAD_Y] = {true, 0.25f, 0.25f};
    in.map.points[RETRO_DEVICE_ID_JOYPAD_A] = {true, 0.1f, 0.9f};
    in.map.points[RETRO_DEVICE_ID_JOYPAD_X] = {true, 0.9f, 0.1f};
    f.button(RETRO_DEVICE_ID_JOYPAD_B, true);
    f.button(RETRO_DEVICE_ID_JOYPAD_Y, true);
    f.button(RETRO_DEVICE_ID_JOYPAD_A, true);
    in.run(f.host());
    // In id order: B (0), Y (1), A (8); a mapped A is no key 167.
    EXPECT_EQ(f.touches, (std::vector<touch_call>{{88, 104, 0, 2}, {44, 52, 0, 3}, {18, 187, 0, 4}}));
    EXPECT_TRUE(f.keys.empty());

    f.touches.clear();
    f.button(RETRO_DEVICE_ID_JOYPAD_B, false);
    f.button(RETRO_DEVICE_ID_JOYPAD_X, true);
    in.run(f.host());
    // Releases are handled before presses, so X gets pointer 2 in the very run in which B gives it
    // up. The release carries B's point.
    EXPECT_EQ(f.touches, (std::vector<touch_call>{{88, 104, 2, 2}, {158, 21, 0, 2}}));

    // Off releases every mapped touch at once, and the buttons are keys again.
    f.touches.clear();
    f.options["tavrin_touch_map"] = "Off";
    // Options are read again only when this flag is up; without it the change to Off would go
    // unnoticed.
    f.updated = true;
    in.run(f.host());
    // The releases come in button order, Y (1), A (8), X (9), and not by pointer number.
    EXPECT_EQ(f.touches, (std::vector<touch_call>{{44, 52, 2, 3}, {18, 187, 2, 4}, {158, 21, 2, 2}}));
    // Y, A and X are still held, so each becomes a fresh key press in the same run that lifts its
    // finger.
    EXPECT_EQ(f.keys, (std::vector<std::pair<u32, bool>>{{48, true}, {55, true}, {167, true}}));
}

TEST(frontend_input, the_stick_drags_a_finger_around_its_point) {
    fake_host f;
    frontend_input in;
    in.run(f.host());
    in.map.points[stick_point] = {true, 0.5f, 0.5f};
    // 0.2 of full scale is 6553, which still counts as the stick at rest.
    f.stick(static_cast<s16>(0.2 * 32768), 0);
    in.run(f.host());
    EXPECT_TRUE(f.touches.empty()) << "0.2 does not press";
    f.stick(32767, 0);
    in.run(f.host());
    in.run(f.host());
    // Full deflection, radius 0.15 of 208 pixels: 31.2 pixels, rounded.
    EXPECT_EQ(f.touches, (std::vector<touch_call>{{88, 104, 0, 1}, {119, 104, 1, 1}}));
    f.touches.clear();
    f.stick(0, 0);
    in.run(f.host());
    // The finger lifts where it was dragged to, not back at its point.
    EXPECT_EQ(f.touches, (std::vector<touch_call>{{119, 104, 2, 1}}));
}

TEST(frontend_input, a_map_made_in_bind_mode_is_written_and_read_back) {
    temp_dir dir;
    fake_host f;
    f.save_dir = dir.path.string();
    f.options["tavrin_touch_map"] = "Bind";
    frontend_input in;
    in.content_path = "/games/tap.sis";
    f.button(RETRO_DEVICE_ID_JOYPAD_L, true); // held while Bind begins: not a new press
    in.run(f.host());
    // Entering Bind mode shows one message, and the held L adds none.
    ASSERT_EQ(f.messages.size(), 1u);
    f.button(RETRO_DEVICE_ID_JOYPAD_L, false);
    in.run(f.host());
    // Tap, then press A: A touches there.
    f.pointer(0, 0, true);
    // The tap needs a run of its own: only while the pointer is pressed does its position count.
    in.run(f.host());
    f.pointer(0, 0, false);
    // A goes down in the same run in which the pointer lifts, and the tap before it is still used.
    f.button(RETRO_DEVICE_ID_JOYPAD_A, true);
    in.run(f.host());
    f.button(RETRO_DEVICE_ID_JOYPAD_A, false);
    // Tap, then move the stick.
    f.pointer(-16384, 16384, true);
    // This tap falls on pixel 43, 155 of 176 by 208, so the file gets 43 / 176 = 0.244318 and 155
    // / 208 = 0.745192.
    in.run(f.host());
    f.pointer(0, 0, false);
    // About 0.92 of full deflection, far enough to count as moving the stick.
    f.stick(30000, 0);
    in.run(f.host());
    EXPECT_TRUE(f.keys.empty() && f.touches.empty()) << "nothing reaches the guest in Bind mode";
    EXPECT_EQ(f.messages.back(), "Touch Mapping: the left stick drags a finger around the point tapped");

    // Named after the content without its extension. The frontend_input that made the map still
    // exists here, so each binding must be written at once and not when the object goes away.
    const auto file = dir.path / "tavrin/touch/tap.txt";
    std::ifstream text(file);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string all((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
    // Pointer positions truncate to whole pixels before they become fractions.
    EXPECT_EQ(all, "button 8 0.494318 0.495192\nstick 0.244318 0.745192\n");

    // The next load reads it back: A taps, the stick drags.
    frontend_input again;
    // Set before the first run, since that run looks for the map file by this name.
    again.content_path = "/games/tap.sis";
    fake_host g;
    g.save_dir = dir.path.string();
    // This host gives no value for the touch map option, and the mapping is then active.
    again.run(g.host());
    EXPECT_TRUE(again.map.points[RETRO_DEVICE_ID_JOYPAD_A].set);
    EXPECT_FLOAT_EQ(again.map.points[stick_point].x, 0.244318f);
    g.button(RETRO_DEVICE_ID_JOYPAD_A, true);
    again.run(g.host());
    // The stored six digits fall just short of the pixel: 0.494318 * 176 is 86.99997. Rounding
    // brings back 87, where truncating would move the point by one with every save and load.
    EXPECT_EQ(g.touches, (std::vector<touch_call>{{87, 103, 0, 2}}));
    EXPECT_TRUE(g.keys.empty());

    // Bind again: A without a tap is a key again, and the file says so.
    f.stick(0, 0);
    // The stick has used up the last tap and A was seen released since, so this is a new press
    // with no tap waiting.
    f.button(RETRO_DEVICE_ID_JOYPAD_A, true);
    in.run(f.host());
    EXPECT_EQ(f.messages.back(), "Touch Mapping: A is a key again");
    // Opened anew, because the first stream has already been read to its end.
    std::ifstream text2(file);
    std::string after((std::istreambuf_iterator<char>(text2)), std::istreambuf_iterator<char>());
    // The unbound button leaves no line behind, and the stick's line is kept.
    EXPECT_EQ(after, "stick 0.244318 0.745192\n");
}

TEST(frontend_input, unreadable_map_lines_are_skipped) {
    temp_dir dir;
    std::filesystem::create_directories(dir.path / "tavrin/touch");
    // Pad ids run from 0 to 15, so button 16 is skipped, as are an id that is no number, an
    // unknown word and a stick without its y. The temporary stream closes at the end of the
    // statement, so the text is on disk before the map is read.
    std::ofstream(dir.path / "tavrin/touch/g.txt") << "button 3 0.1 0.2\nbutton 16 0.5 0.5\nbutton x 1 1\n"
                                                      "other 1 2\nstick 0.3\nstick 2 -1\n";
    fake_host f;
    f.save_dir = dir.path.string();
    frontend_input in;
    in.content_path = "g.sis";
    in.run(f.host());
    EXPECT_TRUE(in.map.points[3].set);
    // Only button 3 may be set: a bad line neither sets a point nor stops the reading of those
    // after it.
    for (std::size_t i = 0; i < pad_button_count; ++i) {
        EXPECT_EQ(in.map.points[i].set, i == 3) << i;
    }
    // Out-of-range values are kept as they are.
    EXPECT_TRUE(in.map.points[stick_point].set);
    EXPECT_FLOAT_EQ(in.map.points[stick_point].x, 2.0f);
}

TEST(input_queue, delivers_in_order_off_the_lock_and_drops_after_stop) {
    // Written by the handler and read by the test, hence the mutex; the atomic count lets the test
    // wait without taking it.
    std::vector<u32> got;
    std::mutex m;
    std::atomic<int> delivered{0};
    input_queue q([&](const drivers::input_event &e) {
        const std::lock_guard<std::mutex> g(m);
        got.push_back(e.key_.code);
        delivered++;
    });
    for (u32 code = 1; code <= 50; ++code) {
        drivers::input_event e;
        e.type = drivers::input_event_type::key_raw;
        e.key_.code = code;
        q.queue(e);
    }
    // Delivery is asynchronous, so the test waits for all 50 before stopping. The bound of 10000
    // sleeps turns a lost event into a failed check instead of a hang.
    for (int i = 0; i < 10000 && delivered.load() < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    q.stop();
    {
        const std::lock_guard<std::mutex> g(m);
        ASSERT_EQ(got.size(), 50u);
        for (u32 i = 0; i < 50; ++i) {
            EXPECT_EQ(got[i], i + 1);
        }
    }
    // Queued while stopped, so it must not turn up after the restart.
    q.queue(drivers::input_event{});
    q.restart();
    drivers::input_event e;
    e.key_.code = 99;
    q.queue(e);
    q.stop();
    // The event with code 99 may or may not be delivered before stop() cuts in, so 50 and 51 are
    // both right. 52 would mean that the event queued while stopped came through as well.
    EXPECT_LE(got.size(), 51u);
}

} // namespace
