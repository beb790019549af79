#pragma once

// What the system calls of the subsystems built after it: each of them
// derives its component from the interface here, and the front end, which is
// built last, hands the system the makers.

#include <system/system.h>

#include <common/language.h>
#include <common/vecx.h>
#include <kernel/kernel.h>
#include <kernel/thread.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin {

namespace kernel {
class thread;
class process;
class chunk;
}
namespace common {
class ro_stream;
class rw_stream;
}
struct apa_app_registry;

// The GDB remote stub.
class gdbstub {
public:
    static constexpr int default_port = 24689;

    virtual ~gdbstub() = default;

    // Starts the stub's server; false when it could not listen.
    virtual bool init(kernel_system *kern, io_system *io) = 0;
    virtual void toggle_server(bool enabled) = 0;
    virtual bool is_server_enabled() const = 0;
    virtual bool is_connected() const = 0;
    // Reads and answers one command when the client sent one.
    virtual void handle_packet() = 0;
    virtual bool get_cpu_halt_flag() const = 0;
    virtual bool get_cpu_step_flag() const = 0;
    virtual void break_exec(bool value) = 0;
    virtual void send_trap_gdb(kernel::thread *thr, int signal, const char *reason) = 0;
};

namespace dispatch {
// What one DSP medium needs to go on where a saved state left it.
struct dsp_medium_state {
    u64 medium_id = 0;
    std::vector<u8> bytes;
    // The pending guest request and what a raw stream needs to go on.
    kernel::notify_info notify;
    u32 volume = 0;
    bool active = false;
    u32 sample_rate = 0;
    u8 channels = 0;
    u32 format = 0;
    u64 samples_played = 0;
    u64 samples_copied = 0;
    // A raw input stream: the buffers it was handed and had not yet filled,
    // oldest first, by the kernel object that holds each and its address.
    struct queued_read {
        u64 owner_id = 0;
        u32 address = 0;
        u32 size = 0;
    };
    std::vector<queued_read> reads;
    // A player: its source (a guest path or a guest stream), which opened
    // source it was, where it played, its repeats and its pending request's
    // callback.
    std::string url;
    std::shared_ptr<common::rw_stream> source;
    u64 source_id = 0;
    u64 position_us = 0;
    s32 repeat_count = 0;
    u32 trailing_silence_us = 0;
    bool has_player = false;
    std::function<void(u8 *)> finish_callback;
};

class dsp_medium;

// A video player as a saved state left it: its pending done request and the
// playback that answers it.
struct video_player_state {
    kernel::notify_info notify;
    // Which opening of a clip it had: 0 for none, never the same twice.
    u64 clip = 0;
    bool playing = false;
    bool finished = false;
    u64 position_us = 0;
    // The end of the range it plays; all ones for none.
    u64 end_us = ~u64{0};
};

// A guest camera object's pending requests as a saved state left them, with
// what the still image was asked for.
struct camera_requests_state {
    kernel::notify_info still;
    s32 still_size_index = 0;
    u32 still_format = 0;
    kernel::notify_info viewfinder;
};

// The dispatcher's host-side share of a saved state: its DSP media (shared
// with the live ones, slot i being handle i + 1) with what each needs to go
// on, the video players and the cameras by slot, and the guest requests
// waiting for a screen vsync by wait id.
struct host_state {
    std::vector<std::shared_ptr<dsp_medium>> media;
    std::vector<dsp_medium_state> medium_states;
    std::map<u32, video_player_state> video_players;
    std::map<u32, camera_requests_state> camera_requests;
    std::map<u64, kernel::notify_info> vsync_notifies;
};

// A copy of the EGL and OpenGL ES state with copies of its driver objects.
// While it keeps its driver, destroying it frees those copies through it;
// cleared, it submits nothing.
class egl_snapshot {
public:
    drivers::graphics_driver *driver = nullptr;
    virtual ~egl_snapshot() = default;
    // The host memory the copy holds: its archives and its driver copies.
    virtual u64 memory_size() const { return 0; }
};

// The HLE dispatcher of the guest libraries that need host hardware.
class dispatcher {
public:
    virtual ~dispatcher() = default;

    // Retires the media of exited processes and completes deferred notifications.
    virtual void flush_pending_teardown() = 0;
    virtual void set_graphics_driver(drivers::graphics_driver *driver) = 0;
    // Frees the driver objects it holds and drops its media and deferred lists.
    virtual void shutdown(drivers::graphics_driver *driver) = 0;

    // Saved states (the system holds the kernel lock and the timer is paused).
    virtual host_state save_host_state() = 0;
    virtual void restore_host_state(const host_state &state, drivers::audio_driver *audio) = 0;
    // Null when the graphics state cannot be copied.
    virtual std::shared_ptr<egl_snapshot> save_graphics() = 0;
    // Whether the copy fits the present EGL state, so that a restore can work.
    virtual bool can_restore(const egl_snapshot &copy) = 0;
    virtual bool restore_graphics(const egl_snapshot &copy) = 0;
};
} // namespace dispatch

namespace manager {
// The installed-package registry.
class packages {
public:
    using hal_value_callback = std::function<s32(u32 attribute)>;
    using language_choice_callback = std::function<s32(const s32 *languages, s32 count)>;
    using progress_callback = std::function<void(u64 done, u64 total)>;
    using cancel_callback = std::function<bool()>;

    // Asked while a package's conditions and languages are evaluated; the
    // system replaces both at every reset.
    hal_value_callback hal_value;
    language_choice_callback choose_language;

    virtual ~packages() = default;

    virtual s32 install_package(const std::u16string &host_path, drive_number drv, progress_callback progress,
        cancel_callback cancel, bool silent, bool skip_checks) = 0;
    virtual void load_registries() = 0;
    virtual void migrate_legacy_registries() = 0;
    virtual std::vector<u32> installed_uids() const = 0;
    // The secure ids of the executables of the package with this UID and
    // package index, in stored order; none when no such package is installed.
    virtual std::optional<std::vector<u32>> package_sids(u32 uid, s32 index) = 0;
};

// The scripting manager and its breakpoints.
class scripts {
public:
    virtual ~scripts() = default;

    virtual void import_all_modules() = 0;
    // Whether the thread last stopped at a script breakpoint (false for null).
    virtual bool last_breakpoint_hit(kernel::thread *thr) = 0;
    virtual void reset_breakpoint_hit(arm::core *cpu, kernel::thread *thr) = 0;
};
} // namespace manager

namespace j2me {
// The list of installed J2ME applications.
class app_list {
public:
    virtual ~app_list() = default;
};
} // namespace j2me

namespace epoc {
// A HAL group, by category.
class hal {
public:
    virtual ~hal() = default;
};

// What the HAL and the LCD driver know of one window-server screen.
struct screen_facts {
    vec2 size;             // the first unrotated mode, pixels
    vec2 mode_size;        // the current mode
    int mode_rotation = 0; // degrees
    s32 display_mode = 0;
    int buffer_byte_width = 0;
    // Padded bytes of a line as long as the current mode's width, and as its
    // height, at the display mode's depth.
    int width_line_bytes = 0;
    int height_line_bytes = 0;
    int twips_per_pixel = 0;
    kernel::chunk *buffer = nullptr; // pixels start 32 bytes in
    // The composed screen: its driver bitmap (0 when none) is the current
    // mode's size times the display scale.
    float display_scale = 1.0f;
    u64 bitmap = 0;
};

// The window server's table row of a display mode.
struct display_mode_facts {
    int bits_per_pixel = 0;
    int colours = 0;
    bool mono = false;
};

// The window server's screens as the HAL and the drivers reach them: the
// server implements this beside its server base.
class screen_host {
public:
    virtual ~screen_host() = default;
    // Screen n, or the first one for -1; false when there is none.
    virtual bool describe_screen(int n, screen_facts &out) = 0;
    virtual display_mode_facts describe_display_mode(s32 mode) = 0;
    // A client asked for the address of the screen's buffer.
    virtual void map_screen_buffer(int n) = 0;
    // Shows the guest buffer; the rectangles are clipped to the screen and
    // none is empty.
    virtual void present_screen_buffer(int n, const rect *rects, std::size_t count) = 0;
};
} // namespace epoc

// Makers and entry points of the later subsystems. Any of them may be empty:
// the system then goes without that component.
struct system_neighbours {
    std::function<std::unique_ptr<gdbstub>(const config::state *conf)> make_gdb_stub;
    std::function<std::unique_ptr<manager::packages>(io_system *io, config::state *conf, drive_number registry)>
        make_packages;
    std::function<std::unique_ptr<dispatch::dispatcher>(kernel_system *kern, ntimer *timing)> make_dispatcher;
    std::function<std::unique_ptr<manager::scripts>(system *sys)> make_scripts;
    std::function<std::unique_ptr<j2me::app_list>(const config::state &conf)> make_j2me_list;
    // Every HLE server, at each reset; and what starts once the guest boots.
    std::function<void(system *sys)> init_services;
    std::function<void(system *sys)> init_services_post_bootup;
    // Patches the guest libraries of the OS version to jump to dispatch functions.
    std::function<void(kernel_system *kern, dispatch::dispatcher *disp)> register_functions;
    // Width and height of a screen of the window server (0, 0 when none).
    std::function<std::pair<int, int>(service::server *winserv, int screen)> screen_size;
    // The application list's reader of application information files, for
    // the game-card code: the stream at the file's first byte.
    std::function<bool(common::ro_stream &stream, apa_app_registry &reg, drive_number drive, language lang)>
        read_aif_registration;
    // The HAL groups and the logical device drivers (system/hal.h, ldd.h):
    // what files the groups at each reset, the two HAL entry points the
    // kernel's calls reach and the provider of driver factories.
    std::function<void(system *sys)> init_hal;
    std::function<int(system *sys, u32 category, u32 function, kernel::process *pr, address a1, address a2)> do_hal;
    std::function<int(system *sys, u32 key, kernel::process *pr, address out)> do_hal_by_data_num;
    std::function<ldd_factory_function(const char *name)> ldd_factories;
    // The front end's yes/no dialog: the button chosen (0, 1, or -1 when
    // dismissed) goes to the callback, possibly inside the call on the
    // calling thread; the returned callable closes a dialog still open.
    std::function<std::function<void()>(const std::u16string &text, const std::u16string &first_button,
        const std::u16string &second_button, std::function<void(int button)> on_answer)>
        show_yes_no_dialog;
    // The front end's text-input view: the edited text goes to the callback,
    // possibly inside the call on the calling thread; false when no view
    // opens. The close ends a view still open.
    std::function<bool(const std::u16string &initial_text, int max_length,
        std::function<void(const std::u16string &text)> on_done)>
        open_input_view;
    std::function<void()> close_input_view;
};

// The window server's IPC name for an OS version.
const char *get_winserv_name_by_epocver(epocver ver);

// The kernel's window server, found by that name; null when none is up.
service::server *find_window_server(kernel_system *kern);

} // namespace tavrin
