#pragma once

// A libretro frontend of our own: loads the core with dlopen, answers its
// environment calls, hosts its OpenGL context on the EGL fixture with a
// framebuffer object as the frontend's framebuffer, scripts the input and
// captures what the core hands back.

#include <libretro/libretro_api.h>
#include <support/gl_fixture.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tavrin::harness {

// The core's exports.
struct core_api {
    void *handle = nullptr;
    unsigned (*api_version)() = nullptr;
    void (*set_environment)(retro_environment_t) = nullptr;
    void (*set_video_refresh)(retro_video_refresh_t) = nullptr;
    void (*set_audio_sample)(retro_audio_sample_t) = nullptr;
    void (*set_audio_sample_batch)(retro_audio_sample_batch_t) = nullptr;
    void (*set_input_poll)(retro_input_poll_t) = nullptr;
    void (*set_input_state)(retro_input_state_t) = nullptr;
    void (*get_system_info)(retro_system_info *) = nullptr;
    void (*get_system_av_info)(retro_system_av_info *) = nullptr;
    void (*init)() = nullptr;
    void (*deinit)() = nullptr;
    bool (*load_game)(const retro_game_info *) = nullptr;
    void (*unload_game)() = nullptr;
    void (*run)() = nullptr;
    std::size_t (*serialize_size)() = nullptr;
    bool (*serialize)(void *, std::size_t) = nullptr;

    // False (with the reason in `error`) when the library or a symbol is missing.
    bool load(const std::string &path, std::string &error);
    void unload();
};

// What one scripted frame of input holds down.
struct input_frame {
    std::set<unsigned> joypad;        // joypad ids held
    std::set<unsigned> keys;          // keyboard key codes held
    bool pointer_pressed = false;
    std::int16_t pointer_x = 0;
    std::int16_t pointer_y = 0;
    std::int16_t analog_x = 0;
    std::int16_t analog_y = 0;
};

struct video_frame {
    bool valid = false; // RETRO_HW_FRAME_BUFFER_VALID, else a duplicate
    unsigned width = 0;
    unsigned height = 0;
    std::vector<std::uint8_t> pixels; // RGBA8 read back from the framebuffer, lowest row first
};

class frontend {
public:
    explicit frontend(std::string system_dir, int fb_width = 1280, int fb_height = 1280);
    ~frontend();

    frontend(const frontend &) = delete;
    frontend &operator=(const frontend &) = delete;

    bool ready() const { return gl_.ready(); }
    const std::string &error() const { return gl_.error(); }
    drivers::test::gl_executor &gl() { return gl_; }

    // Loads the library and hands it every callback.
    bool open(const std::string &core_path, std::string &error);
    core_api &core() { return core_; }

    // Runs on the frontend (GL) thread.
    void call(const std::function<void()> &fn) { gl_.run(fn); }

    void init();
    bool load_game(const std::string &path);
    // The context callbacks the core handed over with SET_HW_RENDER.
    void context_reset();
    void context_destroy();
    // Destroys the EGL context and makes a new one, as a frontend does on a
    // video driver reinit.
    bool recreate_context();
    void run_frames(int count, const std::vector<input_frame> &script = {});
    void unload_game();
    void deinit();

    // Captured.
    std::string log() const;
    bool log_contains(const std::string &text) const { return log().find(text) != std::string::npos; }
    std::vector<video_frame> frames() const;
    // The frames from index `from` on: a copy of those alone.
    std::vector<video_frame> frames_since(std::size_t from) const;
    std::size_t frame_count() const;
    // The texts shown with SET_MESSAGE, in order.
    std::vector<std::string> messages() const;
    std::size_t valid_frames() const;
    std::size_t audio_frames() const;
    // Every interleaved stereo sample of the batches received so far.
    std::vector<std::int16_t> audio_samples() const;
    std::vector<retro_game_geometry> geometries() const;
    // Calls of the framebuffer getter: the core asks for it whenever it draws
    // into the frontend's framebuffer.
    std::size_t framebuffer_requests() const { return framebuffer_requests_.load(); }
    std::map<std::string, std::string> declared_variables() const;
    bool hw_render_requested() const { return hw_render_set_; }

    // Option values the frontend answers with.
    std::map<std::string, std::string> variable_values;
    // URIs the VFS opens as these host files; any other name is a host path.
    std::map<std::string, std::string> vfs_uris;
    bool read_back_frames = true;

    const std::string system_dir;
    const std::string save_dir;

    // Callback entry points (static: libretro callbacks carry no user data).
    static bool environment(unsigned cmd, void *data);
    static void video_refresh(const void *data, unsigned width, unsigned height, std::size_t pitch);
    static std::size_t audio_batch(const std::int16_t *data, std::size_t frames);
    static void input_poll();
    static std::int16_t input_state(unsigned port, unsigned device, unsigned index, unsigned id);
    static void log_printf(enum retro_log_level level, const char *fmt, ...);
    static std::uintptr_t current_framebuffer();
    // The host file the VFS opens for a URI of vfs_uris, or null.
    static const std::string *vfs_host_file(const char *uri);
    static retro_proc_address_t proc_address(const char *name);

private:
    drivers::test::gl_executor gl_;
    core_api core_;
    mutable std::mutex lock_;
    std::string log_;
    std::vector<video_frame> frames_;
    std::size_t audio_frames_ = 0;
    std::vector<std::int16_t> audio_samples_;
    std::atomic<std::size_t> framebuffer_requests_{0};
    std::vector<retro_game_geometry> geometries_;
    std::map<std::string, std::string> declared_;
    std::vector<std::string> messages_;
    retro_hw_render_callback hw_render_{};
    bool hw_render_set_ = false;
    input_frame current_input_;
    std::vector<std::string> declared_strings_;

    static frontend *active_;
};

// Threads of this process now (/proc/self/task).
std::set<int> process_threads();

// Whether python3 runs here (the fixture builders need it).
bool have_python();

} // namespace tavrin::harness
