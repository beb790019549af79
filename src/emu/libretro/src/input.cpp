/*
 * Turns the frontend's pad, keyboard and pointer state into key and touch changes for the guest.
 * frontend_input::run polls once per call: it reads the options, then either records touch points
 * in Bind mode or plays mapped buttons and the left stick as fingers, and finally sends the
 * differences in keys and pointer since the last call. Finger 0 is the pointer, 1 the stick, and 2
 * to 7 are lent to mapped buttons. input_queue is separate: it delivers events in order on a
 * worker thread of its own.
 */
#include <libretro/input.h>
#include <libretro/libretro_api.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tavrin::libretro {

// Each row is a guest key code, a device and the id on that device. Rows may share a key code: 48
// comes from pad X and from two keyboard keys, and run joins them. Key codes must stay below 256,
// because run indexes its table with them.
const std::array<key_binding, 38> key_bindings = {{
    {16, RETRO_DEVICE_JOYPAD, RETRO_DEVICE_ID_JOYPAD_UP},
    {17, RETRO_DEVICE_JOYPAD, RETRO_DEVICE_ID_JOYPAD_DOWN},
    {14, RETRO_DEVICE_JOYPAD, RETRO_DEVICE_ID_JOYPAD_LEFT},
    {15, RETRO_DEVICE_JOYPAD, RETRO_DEVICE_ID_JOYPAD_RIGHT},
    {167, RETRO_DEVICE_JOYPAD, RETRO_DEVICE_ID_JOYPAD_A},
    {53, RETRO_DEVICE_JOYPAD, RETRO_DEVICE_ID_JOYPAD_B},
    {55, RETRO_DEVICE_JOYPAD, RETRO_DEVICE_ID_JOYPAD_Y},
    {48, RETRO_DEVICE_JOYPAD, RETRO_DEVICE_ID_JOYPAD_X},
    {164, RETRO_DEVICE_JOYPAD, RETRO_DEVICE_ID_JOYPAD_L},
    {165, RETRO_DEVICE_JOYPAD, RETRO_DEVICE_ID_JOYPAD_R},
    {133, RETRO_DEVICE_JOYPAD, RETRO_DEVICE_ID_JOYPAD_L2},
    {127, RETRO_DEVICE_JOYPAD, RETRO_DEVICE_ID_JOYPAD_R2},
    {180, RETRO_DEVICE_JOYPAD, RETRO_DEVICE_ID_JOYPAD_L3},
    {197, RETRO_DEVICE_JOYPAD, RETRO_DEVICE_ID_JOYPAD_R3},
    {196, RETRO_DEVICE_JOYPAD, RETRO_DEVICE_ID_JOYPAD_START},
    {1, RETRO_DEVICE_JOYPAD, RETRO_DEVICE_ID_JOYPAD_SELECT},
    {48, RETRO_DEVICE_KEYBOARD, 48},
    {49, RETRO_DEVICE_KEYBOARD, 49},
    {50, RETRO_DEVICE_KEYBOARD, 50},
    {51, RETRO_DEVICE_KEYBOARD, 51},
    {52, RETRO_DEVICE_KEYBOARD, 52},
    {53, RETRO_DEVICE_KEYBOARD, 53},
    {54, RETRO_DEVICE_KEYBOARD, 54},
    {55, RETRO_DEVICE_KEYBOARD, 55},
    {56, RETRO_DEVICE_KEYBOARD, 56},
    {57, RETRO_DEVICE_KEYBOARD, 57},
    {48, RETRO_DEVICE_KEYBOARD, 256},
    {49, RETRO_DEVICE_KEYBOARD, 257},
    {50, RETRO_DEVICE_KEYBOARD, 258},
    {51, RETRO_DEVICE_KEYBOARD, 259},
    {52, RETRO_DEVICE_KEYBOARD, 260},
    {53, RETRO_DEVICE_KEYBOARD, 261},
    {54, RETRO_DEVICE_KEYBOARD, 262},
    {55, RETRO_DEVICE_KEYBOARD, 263},
    {56, RETRO_DEVICE_KEYBOARD, 264},
    {57, RETRO_DEVICE_KEYBOARD, 265},
    {133, RETRO_DEVICE_KEYBOARD, RETROK_KP_MULTIPLY},
    {127, RETRO_DEVICE_KEYBOARD, RETROK_KP_DIVIDE},
}};

// Indexed by libretro's joypad id, so B is 0 and R3 is 15. The touch map file stores the same
// numbers.
const std::array<const char *, pad_button_count> pad_button_names = {
    "B", "Y", "Select", "Start", "Up", "Down", "Left", "Right", "A", "X", "L", "R", "L2", "R2", "L3", "R3"};

namespace {

// Three seconds at 60 fps.
constexpr unsigned message_frames = 180;

s32 rnd(float v) { return static_cast<s32>(std::lround(v)); }

// Points are kept as fractions of the frame, so they hold when its size changes: (0.5, 0.25) is
// (120, 80) on 240x320 and (240, 160) on 480x640.
std::array<s32, 2> point_of(const touch_point &p, u32 width, u32 height) {
    return {rnd(p.x * static_cast<float>(width)), rnd(p.y * static_cast<float>(height))};
}

// Each axis lies between -1 and 1, but the magnitude can pass 1: a full diagonal gives about 1.41.
struct stick_reading {
    float fx;
    float fy;
    float magnitude;
};

stick_reading read_stick(const input_host &host) {
    const float fx = static_cast<float>(host.input_state(0, RETRO_DEVICE_ANALOG, RETRO_DEVICE_INDEX_ANALOG_LEFT,
                                                         RETRO_DEVICE_ID_ANALOG_X)) /
                     32768.0f;
    const float fy = static_cast<float>(host.input_state(0, RETRO_DEVICE_ANALOG, RETRO_DEVICE_INDEX_ANALOG_LEFT,
                                                         RETRO_DEVICE_ID_ANALOG_Y)) /
                     32768.0f;
    return {fx, fy, std::hypot(fx, fy)};
}

void message(const input_host &host, const std::string &text) {
    if (host.show_message) {
        host.show_message(text, message_frames);
    }
}

} // namespace

// "/games/My.App.sis" gives "My.App.txt": just the last extension goes, and a name that starts
// with its one dot stays whole. Content with the same file name in different folders shares a map.
std::string frontend_input::touch_map_file(const std::string &save_dir, const std::string &content_path) {
    const auto slash = content_path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? content_path : content_path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) {
        name.erase(dot);
    }
    return save_dir + "/tavrin/touch/" + name + ".txt";
}

// Forgets what is held without sending releases to the guest. Clearing loaded makes the next run
// read the options and the touch map again.
void frontend_input::reset() {
    key_state.fill(0);
    pointer_held = false;
    map.loaded = false;
    map.held_pointer.fill(no_pointer);
    map.stick_active = false;
}

// Rewrites the whole file with the points that are set, so a cleared point disappears from it. A
// line reads "button 8 0.5 0.25" or "stick 0.5 0.25". An empty path means there is no save
// directory, and nothing is written.
void frontend_input::save_touch_map() const {
    if (map.path.empty()) {
        return;
    }
    std::error_code ec;
    // The error code keeps a failure from throwing; if the directory is missing, fopen fails next
    // and the method returns.
    std::filesystem::create_directories(std::filesystem::path(map.path).parent_path(), ec);
    std::FILE *f = std::fopen(map.path.c_str(), "w");
    if (!f) {
        return;
    }
    for (std::size_t i = 0; i < pad_button_count; ++i) {
        if (map.points[i].set) {
            std::fprintf(f, "button %zu %g %g\n", i, static_cast<double>(map.points[i].x),
                         static_cast<double>(map.points[i].y));
        }
    }
    if (map.points[stick_point].set) {
        std::fprintf(f, "stick %g %g\n", static_cast<double>(map.points[stick_point].x),
                     static_cast<double>(map.points[stick_point].y));
    }
    std::fclose(f);
}

// Adds to the points, so the caller clears them first. A missing file yields no lines, lines that
// do not parse or name too high a button are skipped, and of two lines for one button the later
// wins.
void frontend_input::load_touch_map() {
    std::ifstream in(map.path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "button") {
            unsigned id = 0;
            float x = 0;
            float y = 0;
            if ((words >> id >> x >> y) && id < pad_button_count) {
                map.points[id] = {true, x, y};
            }
        } else if (kind == "stick") {
            float x = 0;
            float y = 0;
            if (words >> x >> y) {
                map.points[stick_point] = {true, x, y};
            }
        }
    }
}

// Lifts the fingers held by mapped buttons and the stick. The points must still be those the
// buttons were pressed with, since the release position is computed from them.
void frontend_input::release_mapped(const input_host &host) {
    for (std::size_t i = 0; i < pad_button_count; ++i) {
        if (map.held_pointer[i] != no_pointer) {
            const auto p = point_of(map.points[i], frame_width, frame_height);
            host.touch(p[0], p[1], drivers::mouse_action_release, map.held_pointer[i]);
            map.held_pointer[i] = no_pointer;
        }
    }
    if (map.stick_active) {
        host.touch(map.stick_last[0], map.stick_last[1], drivers::mouse_action_release, 1);
        map.stick_active = false;
    }
}

void frontend_input::read_options(const input_host &host) {
    const bool updated = host.variables_updated && host.variables_updated();
    // After the first load, the options are read again just when the frontend reports a change.
    if (map.loaded && !updated) {
        return;
    }
    const touch_map_mode previous = map.mode;
    // A missing option keeps the current mode. A value other than Bind or Off switches the map on.
    if (const auto mode = host.get_variable ? host.get_variable("tavrin_touch_map") : std::nullopt) {
        if (*mode == "Bind") {
            map.mode = touch_map_mode::bind;
            if (previous != touch_map_mode::bind) {
                message(host, "Touch Mapping: tap a point, then press a button or move the left stick. A button "
                              "pressed without a tap loses its point.");
            }
        } else if (*mode == "Off") {
            map.mode = touch_map_mode::off;
        } else {
            map.mode = touch_map_mode::on;
        }
    }
    if (const auto radius = host.get_variable ? host.get_variable("tavrin_touch_stick_radius") : std::nullopt) {
        // A percentage of the frame height: "25" becomes 0.25. Text that is not a number becomes
        // 0, and the stick's finger then stays at its centre.
        map.stick_radius = static_cast<float>(std::atoi(radius->c_str()) / 100.0);
    }
    if (!map.loaded) {
        map.loaded = true;
        const auto dir = host.save_directory ? host.save_directory() : std::nullopt;
        map.path = dir ? touch_map_file(*dir, content_path) : std::string();
        // Cleared before loading, so that points of earlier content do not remain.
        map.points.fill(touch_point{});
        if (!map.path.empty()) {
            load_touch_map();
        }
    }
    // Bind mode sends nothing to the guest, so whatever is held must be released on the way in;
    // otherwise it would stay down until the mode ends.
    if (map.mode == touch_map_mode::bind && previous != touch_map_mode::bind) {
        for (u32 code = 0; code < key_state.size(); ++code) {
            if (key_state[code]) {
                key_state[code] = 0;
                host.key(code, false);
            }
        }
        if (pointer_held) {
            host.touch(pointer_last[0], pointer_last[1], drivers::mouse_action_release, 0);
            pointer_held = false;
        }
        release_mapped(host);
        map.pending = false;
        // Inputs held while Bind mode begins are not new presses.
        map.prev_button.fill(true);
        map.prev_stick = true;
        map.prev_pointer = true;
    } else if (map.mode != previous) {
        release_mapped(host);
    }
}

// A tap is remembered as pending, and the next new press of a button or push of the stick takes
// it. On 240x320, a tap at (60, 80) followed by A stores (0.25, 0.25) for button 8. The prev
// fields make a held input count once.
void frontend_input::run_bind(const input_host &host, bool pressed, s32 px, s32 py) {
    if (pressed && !map.prev_pointer) {
        map.pending = true;
        map.pending_point = {static_cast<float>(px) / static_cast<float>(frame_width),
                             static_cast<float>(py) / static_cast<float>(frame_height)};
    }
    for (std::size_t i = 0; i < pad_button_count; ++i) {
        const bool down = host.input_state(0, RETRO_DEVICE_JOYPAD, 0, static_cast<unsigned>(i)) != 0;
        if (down && !map.prev_button[i]) {
            const std::string name = pad_button_names[i];
            if (map.pending) {
                map.points[i] = {true, map.pending_point[0], map.pending_point[1]};
                message(host, "Touch Mapping: " + name + " touches the point tapped");
            } else if (map.points[i].set) {
                map.points[i] = touch_point{};
                message(host, "Touch Mapping: " + name + " is a key again");
            }
            // One tap serves one button. If two go down in the same call, the lower id gets the
            // point, and the other loses its own if it had one.
            map.pending = false;
            save_touch_map();
        }
        map.prev_button[i] = down;
    }
    const stick_reading stick = read_stick(host);
    // The push counts once, until the stick falls back to 0.5 or less.
    if (stick.magnitude > 0.5f && !map.prev_stick) {
        bool changed = false;
        if (map.pending) {
            map.points[stick_point] = {true, map.pending_point[0], map.pending_point[1]};
            message(host, "Touch Mapping: the left stick drags a finger around the point tapped");
            changed = true;
        } else if (map.points[stick_point].set) {
            map.points[stick_point] = touch_point{};
            message(host, "Touch Mapping: the left stick does nothing again");
            changed = true;
        }
        if (changed) {
            map.pending = false;
            save_touch_map();
        }
    }
    map.prev_stick = stick.magnitude > 0.5f;
    map.prev_pointer = pressed;
}

// Plays the mapped buttons and the stick as fingers, and marks in mapped the buttons whose
// ordinary keys run has to skip.
void frontend_input::run_on(const input_host &host, std::array<bool, pad_button_count> &mapped) {
    // Rebuilt from the held fingers on each call, so held_pointer remains the one record of which
    // ids are taken.
    std::array<bool, 8> used{};
    for (u32 n : map.held_pointer) {
        if (n != no_pointer && n < used.size()) {
            used[n] = true;
        }
    }
    for (std::size_t i = 0; i < pad_button_count; ++i) {
        if (!map.points[i].set) {
            continue;
        }
        // Set even while the button is up, so a mapped button never acts as a key as well.
        mapped[i] = true;
        const bool down = host.input_state(0, RETRO_DEVICE_JOYPAD, 0, static_cast<unsigned>(i)) != 0;
        const auto p = point_of(map.points[i], frame_width, frame_height);
        if (down && map.held_pointer[i] == no_pointer) {
            // With six fingers down, a seventh button finds no free id. Its held_pointer stays
            // empty, so it tries again on the next call while it is held.
            for (u32 n = 2; n <= 7; ++n) {
                if (!used[n]) {
                    used[n] = true;
                    map.held_pointer[i] = n;
                    host.touch(p[0], p[1], drivers::mouse_action_press, n);
                    break;
                }
            }
        } else if (!down && map.held_pointer[i] != no_pointer) {
            const u32 n = map.held_pointer[i];
            host.touch(p[0], p[1], drivers::mouse_action_release, n);
            // A button later in this loop may take the freed id at once.
            used[n] = false;
            map.held_pointer[i] = no_pointer;
        }
    }
    if (!map.points[stick_point].set) {
        return;
    }
    const stick_reading stick = read_stick(host);
    const auto c = point_of(map.points[stick_point], frame_width, frame_height);
    if (stick.magnitude > 0.2f) {
        // Rescales what lies beyond the dead zone to 0 to 1, so movement starts from zero instead
        // of jumping: 0.6 gives 0.5. The cap is for diagonals, where the magnitude exceeds 1.
        const float t = std::min((stick.magnitude - 0.2f) / 0.8f, 1.0f);
        const float r = t * map.stick_radius * static_cast<float>(frame_height);
        // Dividing by the magnitude keeps just the direction. With height 320, radius 0.25 and the
        // stick at 0.6 to the right, r is 40 and k about 66.7, which moves the finger 40 pixels.
        const float k = r / stick.magnitude;
        const std::array<s32, 2> target = {
            std::clamp(c[0] + rnd(stick.fx * k), 0, static_cast<s32>(frame_width) - 1),
            std::clamp(c[1] + rnd(stick.fy * k), 0, static_cast<s32>(frame_height) - 1)};
        // The finger first lands on the centre, and the drag starts with the next call, so the
        // guest sees a press there before it moves.
        if (!map.stick_active) {
            host.touch(c[0], c[1], drivers::mouse_action_press, 1);
            map.stick_active = true;
            map.stick_last = c;
        } else if (target != map.stick_last) {
            host.touch(target[0], target[1], drivers::mouse_action_repeat, 1);
            map.stick_last = target;
        }
    } else if (map.stick_active) {
        host.touch(map.stick_last[0], map.stick_last[1], drivers::mouse_action_release, 1);
        map.stick_active = false;
    }
}

// The options come first, because a change of mode may release held input before new input is
// read.
void frontend_input::run(const input_host &host) {
    read_options(host);

    const bool pressed = host.input_state(0, RETRO_DEVICE_POINTER, 0, RETRO_DEVICE_ID_POINTER_PRESSED) != 0;
    s32 px = pointer_last[0];
    s32 py = pointer_last[1];
    if (pressed) {
        const s32 x = host.input_state(0, RETRO_DEVICE_POINTER, 0, RETRO_DEVICE_ID_POINTER_X);
        const s32 y = host.input_state(0, RETRO_DEVICE_POINTER, 0, RETRO_DEVICE_ID_POINTER_Y);
        // Maps libretro's -32767 to 32767 onto the frame: on a width of 240, -32767 gives 0, 0
        // gives 119 and 32767 gives 239, so the result stays below the width.
        px = (x + 32767) * static_cast<s32>(frame_width) / 65535;
        py = (y + 32767) * static_cast<s32>(frame_height) / 65535;
    }

    std::array<bool, pad_button_count> mapped{};
    switch (map.mode) {
    case touch_map_mode::bind:
        // Nothing reaches the guest while the map is being made.
        run_bind(host, pressed, px, py);
        return;
    case touch_map_mode::on:
        run_on(host, mapped);
        break;
    case touch_map_mode::off:
        break;
    }

    // Gathers the wanted state of the keys before comparing, so a key with several sources is
    // released just when the last one lets go.
    std::array<bool, 256> now{};
    for (const key_binding &b : key_bindings) {
        if (b.device == RETRO_DEVICE_JOYPAD && b.id < pad_button_count && mapped[b.id]) {
            continue;
        }
        if (host.input_state(0, b.device, 0, b.id) != 0) {
            now[b.key_code] = true;
        }
    }
    for (u32 code = 0; code < now.size(); ++code) {
        // Sends changes alone, so a held key gives one press. If its button has just become
        // mapped, now stays false and the release goes out here.
        if (now[code] != (key_state[code] != 0)) {
            key_state[code] = now[code] ? 1 : 0;
            host.key(code, now[code]);
        }
    }

    if (pressed) {
        if (!pointer_held) {
            host.touch(px, py, drivers::mouse_action_press, 0);
        } else if (px != pointer_last[0] || py != pointer_last[1]) {
            host.touch(px, py, drivers::mouse_action_repeat, 0);
        }
        pointer_last = {px, py};
    } else if (pointer_held) {
        // The position is the last one held, as the pointer gives no new one after it is lifted.
        host.touch(pointer_last[0], pointer_last[1], drivers::mouse_action_release, 0);
    }
    // Updated last, since the branches above need the state from the previous call.
    pointer_held = pressed;
}

input_queue::input_queue(std::function<void(const drivers::input_event &)> deliver)
    : deliver_(std::move(deliver)) {}

input_queue::~input_queue() { stop(); }

// The worker starts with the first event. Events that arrive after stop are dropped until restart.
void input_queue::queue(const drivers::input_event &event) {
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        if (stopped_) {
            return;
        }
        if (!thread_.joinable()) {
            // The new thread blocks on the mutex held here, so it finds the event pushed below.
            thread_ = std::thread([this] { thread_main(); });
        }
        queue_.push_back(event);
    }
    cv_.notify_one();
}

void input_queue::thread_main() {
    std::unique_lock<std::mutex> guard(mutex_);
    for (;;) {
        if (stopped_) {
            return;
        }
        if (queue_.empty()) {
            // The wait has no predicate; going round the loop checks both conditions again, which
            // covers spurious wakeups.
            cv_.wait(guard);
            continue;
        }
        const drivers::input_event event = queue_.front();
        queue_.pop_front();
        // Delivery runs without the lock, so other threads can queue meanwhile and deliver_ may
        // itself call queue.
        guard.unlock();
        if (deliver_) {
            deliver_(event);
        }
        guard.lock();
    }
}

// Discards waiting events and lets a delivery under way finish. It must not be called from
// deliver_, as the worker would then join itself. A second call finds no thread to join.
void input_queue::stop() {
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        stopped_ = true;
        queue_.clear();
    }
    // The lock is already released here: the worker needs it to see stopped_, and joining while
    // holding it would hang.
    cv_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    thread_ = std::thread();
}

// Just accepts events again; the next queue call starts a thread. Call it after stop has returned,
// or the old worker may miss the flag and keep stop waiting.
void input_queue::restart() {
    const std::lock_guard<std::mutex> guard(mutex_);
    stopped_ = false;
}

} // namespace tavrin::libretro
