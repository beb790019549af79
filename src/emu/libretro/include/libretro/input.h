#pragma once

#include <common/types.h>
#include <drivers/input.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tavrin::libretro {

enum class touch_map_mode { on = 0, bind = 1, off = 2 };

struct touch_point {
    bool set = false;
    float x = 0.0f; // fractions of the frame width and height
    float y = 0.0f;
};

constexpr std::size_t pad_button_count = 16;
constexpr std::size_t stick_point = 16;
constexpr u32 no_pointer = 0;

// The touch map of the content and what the pad holds down through it.
struct touch_map_state {
    touch_map_mode mode = touch_map_mode::on;
    float stick_radius = 0.15f;
    std::array<touch_point, pad_button_count + 1> points{};
    std::string path;
    bool loaded = false;
    std::array<u32, pad_button_count> held_pointer{};
    bool stick_active = false;
    std::array<s32, 2> stick_last{};
    bool pending = false;
    std::array<float, 2> pending_point{};
    std::array<bool, pad_button_count> prev_button{};
    bool prev_stick = false;
    bool prev_pointer = false;
};

struct key_binding {
    u32 key_code;
    u32 device;
    u32 id;
};

extern const std::array<key_binding, 38> key_bindings;
extern const std::array<const char *, pad_button_count> pad_button_names;

// What the input step reaches of the frontend and of the emulator.
struct input_host {
    std::function<s16(unsigned port, unsigned device, unsigned index, unsigned id)> input_state;
    // The option's value, when the frontend has one.
    std::function<std::optional<std::string>(const char *key)> get_variable;
    std::function<bool()> variables_updated;
    std::function<void(const std::string &text, unsigned frames)> show_message;
    // The frontend's save directory, when it has one.
    std::function<std::optional<std::string>()> save_directory;
    std::function<void(u32 code, bool pressed)> key;
    std::function<void(s32 x, s32 y, s32 action, u32 pointer)> touch;
};

// The front end's input state: turns each frame's pad, stick, pointer and
// keyboard into phone keys and touches.
class frontend_input {
    void read_options(const input_host &host);
    void release_mapped(const input_host &host);
    void run_bind(const input_host &host, bool pressed, s32 px, s32 py);
    void run_on(const input_host &host, std::array<bool, pad_button_count> &mapped);

public:
    touch_map_state map;
    std::array<u8, 256> key_state{};
    bool pointer_held = false;
    std::array<s32, 2> pointer_last{};
    u32 frame_width = 176;
    u32 frame_height = 208;
    std::string content_path;

    // The input part of one frame.
    void run(const input_host &host);
    // What loading or unloading content resets.
    void reset();

    void save_touch_map() const;
    void load_touch_map();

    // "<save dir>/tavrin/touch/<content name without its extension>.txt".
    static std::string touch_map_file(const std::string &save_dir, const std::string &content_path);
};

// Input events for the window server, delivered one by one on a thread of
// their own, never with the queue's lock held.
class input_queue {
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<drivers::input_event> queue_;
    bool stopped_ = false;
    std::thread thread_;
    std::function<void(const drivers::input_event &)> deliver_;

    void thread_main();

public:
    explicit input_queue(std::function<void(const drivers::input_event &)> deliver);
    ~input_queue();

    input_queue(const input_queue &) = delete;
    input_queue &operator=(const input_queue &) = delete;

    // Starts the thread on first use; dropped once stopped.
    void queue(const drivers::input_event &event);
    // Drops what is pending and joins the thread.
    void stop();
    // Lets a new thread be made after a stop.
    void restart();
};

} // namespace tavrin::libretro
