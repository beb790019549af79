#pragma once

#include <libretro/audio.h>
#include <libretro/input.h>

#include <common/types.h>
#include <config/app_settings.h>
#include <config/config.h>
#include <drivers/graphics/context_libretro.h>
#include <drivers/graphics/graphics.h>
#include <drivers/input.h>
#include <system/neighbours.h>
#include <system/system.h>
#include <utils/device.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrin {
class window_server;
namespace epoc {
struct screen;
}
} // namespace tavrin

namespace tavrin::libretro {

// A file the library carries and writes under the data directory.
struct embedded_file {
    const char *path; // relative to the data directory
    const u8 *data;
    u64 size;
};

extern const embedded_file embedded_files[];
extern const std::size_t embedded_file_count;

using device_chooser_function = std::function<std::size_t(const std::vector<device> &devices)>;
using framebuffer_getter = std::function<u32()>;

// The makers of the later subsystems, as the front end links them.
system_neighbours make_system_neighbours();

// The front end's one object: the system, the host drivers handed to it and
// the OS and input threads.
class emulator {
public:
    // The system borrows these; they outlive it.
    system_neighbours neighbours;
    config::state conf;

    std::unique_ptr<system> sys;
    std::unique_ptr<config::app_settings> app_settings;
    device_chooser_function device_chooser;
    std::string data_dir;
    std::string content_path;
    bool brought_up = false;
    std::atomic<window_server *> winserv{nullptr};
    // Two presents may be in flight: a redraw, which holds the kernel lock,
    // waits only for the one before the last. Waiting for the last one kept
    // it waiting for the frontend's next frame at every redraw once it was
    // late for one, and the guest ran only between redraws.
    std::array<int, 2> present_statuses{0, 0};
    u64 presents = 0;
    // The status of the last present submitted; done (0) before the first.
    int last_present_status() const { return presents ? present_statuses[(presents - 1) % 2] : 0; }
    std::atomic<u32> frame_w{0};
    std::atomic<u32> scale{1};
    std::atomic<u32> frame_h{0};
    std::unique_ptr<drivers::emu_window> window;
    std::unique_ptr<drivers::graphics_driver> graphics_driver;
    std::unique_ptr<audio_driver_libretro> audio_driver;
    std::mutex audio_mutex;
    std::unique_ptr<std::thread> os_thread;
    input_queue input;
    std::atomic<bool> stop{false};
    std::atomic<bool> os_exited{false};
    bool presented = false;

    // While the frontend's GL context is gone: no redraw is built and the
    // system stands paused.
    std::atomic<bool> graphics_suspended{false};
    bool paused_for_context = false;

    emulator();
    ~emulator();

    emulator(const emulator &) = delete;
    emulator &operator=(const emulator &) = delete;

    bool bring_up(const std::string &dir);
    void unpack_resources();
    std::size_t device_count();
    bool install_device_if_needed(const std::string &firmware_dir);
    void pick_device_for(const std::string &content);
    bool start(framebuffer_getter getter);
    void os_thread_main();
    void finish_bring_up();
    // Copies an N-Gage card onto E: once; true when it is installed.
    bool prepare_game_card(const std::string &content);
    bool load_content(const std::string &content);
    bool launch_uid(u32 uid);
    bool install_package_and_launch(const std::string &content);
    bool install_ngage2_and_launch(const std::string &content);

    // The index of installed content: path and size to application UID.
    std::string index_path() const;
    u32 remembered_uid(const std::string &content) const;
    void remember_uid(const std::string &content, u32 uid) const;
    void shut_down();
    // What the user should read on the screen (a launch that failed, with
    // its cause), once; the frontend's thread shows it.
    std::optional<std::string> take_message();
    void mix_audio(s16 *out, std::size_t frames);

    // The frontend's context goes away (the old one still current) and comes
    // back; the system keeps its threads.
    void suspend_graphics();
    void resume_graphics(drivers::graphics::proc_address_getter getter);

    // Frame loop.
    bool run_frame();
    void register_screen_callbacks();
    void draw_screen(epoc::screen *scr);
    bool frame_size(u32 &width, u32 &height);

    // Input for the window server.
    void key(u32 code, bool pressed);
    void touch(s32 x, s32 y, s32 action, u32 pointer);
    void queue_input(const drivers::input_event &event);
    void stop_input_thread();

private:
    std::mutex message_lock_;
    std::optional<std::string> message_;

    void post_message(std::string text);
    // C:, D: and E: below the data directory.
    void mount_user_drives();
};

// The display name of a device in the device option.
std::string device_name(const device &dev);

} // namespace tavrin::libretro
