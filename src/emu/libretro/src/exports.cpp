/*
 * Implements the libretro entry points and ties the frontend's callbacks to one emulator object.
 * retro_init prepares the data folder and device, while retro_load_game merely records the content
 * and requests an OpenGL context; the emulator starts in context_reset, once that context exists.
 * Each retro_run then polls input, performs a frame step and shows a waiting message. The C
 * functions carry no instance, so they share file-level state, and callbacks that may not have
 * been supplied are tested before use.
 */
#include <libretro/content.h>
#include <libretro/emulator.h>
#include <libretro/frame.h>
#include <libretro/frontend.h>
#include <libretro/input.h>
#include <libretro/libretro_api.h>

#include <drivers/graphics/context_libretro.h>

#include <array>
#include <optional>
#include <string>

using namespace tavrin;
using namespace tavrin::libretro;


namespace {

frontend_state state;
frontend_input pad;
// Made on first use, after the libraries' own statics (the logger among
// them), so a core unloaded without retro_deinit shuts the emulator down
// before those go.
emulator &emu() {
    static emulator made;
    return made;
}
std::array<s16, audio_frame_samples> audio_frame{};
std::string data_directory;

// The pointer is loaded once, so the one tested is the one called. The fixed "%s" format keeps
// percent signs in the text from being read as conversions.
void print(retro_log_level level, const char *text) {
    if (const retro_log_printf_t log = state.log_cb.load()) {
        log(level, "%s", text);
    }
}

// The frontend shows these labels to the user; editing one changes no key mapping. The entry with
// a null description marks the end of the list.
const retro_input_descriptor input_descriptors[] = {
    {0, RETRO_DEVICE_JOYPAD, 0, RETRO_DEVICE_ID_JOYPAD_UP, "Up"},
    {0, RETRO_DEVICE_JOYPAD, 0, RETRO_DEVICE_ID_JOYPAD_DOWN, "Down"},
    {0, RETRO_DEVICE_JOYPAD, 0, RETRO_DEVICE_ID_JOYPAD_LEFT, "Left"},
    {0, RETRO_DEVICE_JOYPAD, 0, RETRO_DEVICE_ID_JOYPAD_RIGHT, "Right"},
    {0, RETRO_DEVICE_JOYPAD, 0, RETRO_DEVICE_ID_JOYPAD_A, "OK (Middle Key)"},
    {0, RETRO_DEVICE_JOYPAD, 0, RETRO_DEVICE_ID_JOYPAD_B, "5"},
    {0, RETRO_DEVICE_JOYPAD, 0, RETRO_DEVICE_ID_JOYPAD_Y, "7"},
    {0, RETRO_DEVICE_JOYPAD, 0, RETRO_DEVICE_ID_JOYPAD_X, "0"},
    {0, RETRO_DEVICE_JOYPAD, 0, RETRO_DEVICE_ID_JOYPAD_L, "Left Soft Key"},
    {0, RETRO_DEVICE_JOYPAD, 0, RETRO_DEVICE_ID_JOYPAD_R, "Right Soft Key"},
    {0, RETRO_DEVICE_JOYPAD, 0, RETRO_DEVICE_ID_JOYPAD_L2, "*"},
    {0, RETRO_DEVICE_JOYPAD, 0, RETRO_DEVICE_ID_JOYPAD_R2, "#"},
    {0, RETRO_DEVICE_JOYPAD, 0, RETRO_DEVICE_ID_JOYPAD_L3, "Menu Key"},
    {0, RETRO_DEVICE_JOYPAD, 0, RETRO_DEVICE_ID_JOYPAD_R3, "End Key (Red)"},
    {0, RETRO_DEVICE_JOYPAD, 0, RETRO_DEVICE_ID_JOYPAD_START, "Call Key (Green)"},
    {0, RETRO_DEVICE_JOYPAD, 0, RETRO_DEVICE_ID_JOYPAD_SELECT, "Clear Key (C)"},
    {0, RETRO_DEVICE_ANALOG, RETRO_DEVICE_INDEX_ANALOG_LEFT, RETRO_DEVICE_ID_ANALOG_X,
     "Touch Stick X (Touch Mapping)"},
    {0, RETRO_DEVICE_ANALOG, RETRO_DEVICE_INDEX_ANALOG_LEFT, RETRO_DEVICE_ID_ANALOG_Y,
     "Touch Stick Y (Touch Mapping)"},
    {0, 0, 0, 0, nullptr},
};

void frontend_reset() { pad.reset(); }

// Messages a user must read to get going stay up for ten seconds.
constexpr unsigned notice_frames = 600;

// The duration is counted in frames, not in time: 600 frames last ten seconds at 60 frames per
// second. Without an environment callback the message is dropped.
void show_message(const std::string &text, unsigned frames) {
    if (state.environment_cb) {
        retro_message msg{text.c_str(), frames};
        state.environment_cb(RETRO_ENVIRONMENT_SET_MESSAGE, &msg);
    }
}

// The frontend fills in get_proc_address when it accepts the hardware render request, so before
// that every lookup gives null.
void *proc_address(const char *name) {
    if (!state.hw_render.get_proc_address) {
        return nullptr;
    }
    return reinterpret_cast<void *>(state.hw_render.get_proc_address(name));
}

// Asked anew on each call because the frontend may render to a different framebuffer from one
// frame to the next. Zero is OpenGL's default framebuffer.
u32 current_framebuffer() {
    return state.hw_render.get_current_framebuffer ? static_cast<u32>(state.hw_render.get_current_framebuffer())
                                                   : 0;
}

// Called by the frontend whenever a GL context has become ready, which can happen several times
// for one game. A suspended system is resumed on the new context; otherwise this is the first one
// and the emulator is started, provided a device is installed.
void context_reset() {
    print(RETRO_LOG_INFO, "Frontend GL context ready\n");
    if (emu().graphics_suspended.load()) {
        // The same system on a new context.
        emu().resume_graphics(proc_address);
        return;
    }
    if (emu().device_count() == 0) {
        print(RETRO_LOG_ERROR, "No device installed - not starting the emulator.\n");
        return;
    }
    // Set before start, which creates the graphics driver and so needs a way to look up GL
    // functions.
    drivers::graphics::gl_context_libretro::set_proc_address_getter(proc_address);
    // A device the user picked through the core option takes precedence over one picked to suit
    // the content.
    if (!state.device_chosen_by_option) {
        emu().pick_device_for(state.content_path);
    }
    // Has to precede start, whose OS thread reads the path as soon as it runs.
    emu().content_path = state.content_path;
    state.emulator_started = emu().start(current_framebuffer);
}

// The frontend calls this while the old context still exists, which suspend_graphics relies on to
// finish queued work.
void context_destroy() { emu().suspend_graphics(); }

// The lambdas capture nothing and read the shared state when called. The host can therefore be
// built once and still follow a callback that the frontend replaces later.
input_host make_input_host() {
    input_host host;
    host.input_state = [](unsigned port, unsigned device, unsigned index, unsigned id) -> s16 {
        return state.input_state_cb ? state.input_state_cb(port, device, index, id) : 0;
    };
    host.get_variable = [](const char *key) { return get_variable(state.environment_cb, key); };
    // True only if the frontend supports the query and also reports a change; the flag starts as
    // false in case it is left untouched.
    host.variables_updated = [] {
        bool updated = false;
        return state.environment_cb && state.environment_cb(RETRO_ENVIRONMENT_GET_VARIABLE_UPDATE, &updated) &&
               updated;
    };
    host.show_message = show_message;
    host.save_directory = []() -> std::optional<std::string> {
        const char *dir = nullptr;
        // A frontend may accept the query and still leave the directory null, so both are checked
        // before the string is built.
        if (state.environment_cb && state.environment_cb(RETRO_ENVIRONMENT_GET_SAVE_DIRECTORY, &dir) && dir) {
            return std::string(dir);
        }
        return std::nullopt;
    };
    host.key = [](u32 code, bool pressed) { emu().key(code, pressed); };
    host.touch = [](s32 x, s32 y, s32 action, u32 pointer) { emu().touch(x, y, action, pointer); };
    return host;
}

} // namespace

extern "C" {

RETRO_API unsigned retro_api_version(void) { return RETRO_API_VERSION; }

// Runs before retro_init, so the logger and file interface obtained here are available to it. A
// null callback is stored but not called.
RETRO_API void retro_set_environment(retro_environment_t cb) {
    state.environment_cb = cb;
    if (!cb) {
        return;
    }
    // Tells the frontend that this core cannot be started without content.
    bool no_game = false;
    cb(RETRO_ENVIRONMENT_SET_SUPPORT_NO_GAME, &no_game);
    retro_log_callback logging{};
    if (cb(RETRO_ENVIRONMENT_GET_LOG_INTERFACE, &logging)) {
        state.log_cb.store(logging.log);
    }
    // The 1 is the lowest version of the file interface the core accepts. If the frontend has
    // none, libretro_vfs keeps its present value.
    retro_vfs_interface_info vfs{1, nullptr};
    if (cb(RETRO_ENVIRONMENT_GET_VFS_INTERFACE, &vfs) && vfs.iface) {
        libretro_vfs = vfs.iface;
    }
}

RETRO_API void retro_set_video_refresh(retro_video_refresh_t cb) { state.video_refresh_cb = cb; }
// Ignored, since only the batch callback below is kept.
RETRO_API void retro_set_audio_sample(retro_audio_sample_t) {}
RETRO_API void retro_set_audio_sample_batch(retro_audio_sample_batch_t cb) { state.audio_batch_cb = cb; }
RETRO_API void retro_set_input_poll(retro_input_poll_t cb) { state.input_poll_cb = cb; }
RETRO_API void retro_set_input_state(retro_input_state_t cb) { state.input_state_cb = cb; }

RETRO_API void retro_get_system_info(retro_system_info *info) { fill_system_info(*info); }
RETRO_API void retro_get_system_av_info(retro_system_av_info *info) { fill_av_info(state, *info); }

RETRO_API void retro_init(void) {
    // Installed before bring_up so that what it logs reaches the frontend.
    install_frontend_logger(state.log_cb);
    if (const retro_log_printf_t log = state.log_cb.load()) {
        log(RETRO_LOG_INFO, "%s %s libretro core\n", core_name, core_version);
    }
    const char *system_dir = nullptr;
    if (state.environment_cb && state.environment_cb(RETRO_ENVIRONMENT_GET_SYSTEM_DIRECTORY, &system_dir) &&
        system_dir) {
        data_directory = std::string(system_dir) + "/tavrin";
    } else {
        // With no system directory the path is relative and resolves against the process's working
        // directory.
        data_directory = "tavrin";
    }
    // bring_up calls the chooser, so it must be in place beforehand.
    emu().device_chooser = [](const std::vector<device> &devices) { return choose_device(state, devices); };
    emu().bring_up(data_directory);
    emu().install_device_if_needed(data_directory + "/firmware");
    // Counted after the installation step, so a device added from the firmware folder is included
    // and the notice below stays away.
    const std::size_t count = emu().device_count();
    const std::string no_device =
        "No device installed. Put a firmware dump in " + data_directory + "/firmware and load content again.";
    if (const retro_log_printf_t log = state.log_cb.load()) {
        log(RETRO_LOG_INFO, "Data directory: %s\n", data_directory.c_str());
        log(RETRO_LOG_INFO, "Devices installed: %zu\n", count);
        if (count == 0) {
            log(RETRO_LOG_WARN, "%s\n", no_device.c_str());
        }
    }
    // The log is not where a new user looks.
    if (count == 0) {
        show_message(no_device, notice_frames);
    }
}

// The static emulator object itself survives this, and its destructor calls shut_down again later.
RETRO_API void retro_deinit(void) { emu().shut_down(); }

// Starts nothing itself: a true result only means that the request for a context was accepted and
// the content recorded. The frontend calls context_reset later, when emulation can begin.
RETRO_API bool retro_load_game(const retro_game_info *game) {
    // Cleared first, so no function pointer from an earlier context remains if the new request is
    // refused.
    state.hw_render = retro_hw_render_callback{};
    state.hw_render.context_type = RETRO_HW_CONTEXT_OPENGL_CORE;
    state.hw_render.version_major = 3;
    state.hw_render.version_minor = 3;
    state.hw_render.depth = true;
    state.hw_render.stencil = false;
    state.hw_render.bottom_left_origin = true;
    // The frontend is free to destroy and recreate the context during a game, which is why
    // context_destroy suspends the system rather than ending it.
    state.hw_render.cache_context = false;
    state.hw_render.context_reset = context_reset;
    state.hw_render.context_destroy = context_destroy;
    if (!state.environment_cb || !state.environment_cb(RETRO_ENVIRONMENT_SET_HW_RENDER, &state.hw_render)) {
        print(RETRO_LOG_ERROR, "The frontend cannot provide an OpenGL context; this core needs one.\n");
        return false;
    }
    if (!game || !game->path) {
        return false;
    }
    state.resolution_factor = 1;
    if (const auto value = get_variable(state.environment_cb, "tavrin_internal_resolution")) {
        state.resolution_factor = resolution_factor_from(value->c_str());
    }
    // The lower bound keeps a factor of 0 from giving an empty picture.
    emu().scale.store(std::max<u32>(state.resolution_factor, 1));
    state.content_path = game->path;
    state.frame_width = 176;
    state.frame_height = 208;
    pad.content_path = state.content_path;
    frontend_reset();
    // The cast is needed because the environment call takes a plain void pointer. The table is
    // static, so the pointer stays valid after this function returns.
    state.environment_cb(RETRO_ENVIRONMENT_SET_INPUT_DESCRIPTORS, const_cast<retro_input_descriptor *>(input_descriptors));
    return true;
}

RETRO_API bool retro_load_game_special(unsigned, const retro_game_info *, std::size_t) { return false; }

// shut_down returns only after the OS thread has been joined. Clearing emulator_started then stops
// retro_run from feeding input to an emulator that is no longer running.
RETRO_API void retro_unload_game(void) {
    emu().shut_down();
    state.emulator_started = false;
    frontend_reset();
}

RETRO_API void retro_run(void) {
    if (state.input_poll_cb) {
        state.input_poll_cb();
    }
    if (state.emulator_started && state.input_state_cb) {
        // Built on the first pass that needs it and reused for every later frame.
        static const input_host host = make_input_host();
        // Copied on every frame, so a change of frame size reaches the input code before it runs.
        pad.frame_width = state.frame_width;
        pad.frame_height = state.frame_height;
        pad.run(host);
    }
    run_frame_step(emu(), state, audio_frame.data());
    // The OS thread only leaves its messages in the slot; they are shown from here because the
    // environment callback belongs to the frontend's thread.
    if (const std::optional<std::string> message = emu().take_message()) {
        show_message(*message, notice_frames);
    }
}

// A reset request is accepted but leaves the running system as it is.
RETRO_API void retro_reset(void) {}
RETRO_API void retro_set_controller_port_device(unsigned, unsigned) {}
RETRO_API void retro_cheat_reset(void) {}
RETRO_API void retro_cheat_set(unsigned, bool, const char *) {}
RETRO_API unsigned retro_get_region(void) { return RETRO_REGION_NTSC; }
// A size of 0 tells the frontend that save states are not supported, in line with the two calls
// below that return false.
RETRO_API std::size_t retro_serialize_size(void) { return 0; }
RETRO_API bool retro_serialize(void *, std::size_t) { return false; }
RETRO_API bool retro_unserialize(const void *, std::size_t) { return false; }
// Null together with a size of 0 means that no memory region is exposed, so the frontend has no
// save RAM to store by itself.
RETRO_API void *retro_get_memory_data(unsigned) { return nullptr; }
RETRO_API std::size_t retro_get_memory_size(unsigned) { return 0; }

} // extern "C"
