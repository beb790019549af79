/*
 * Turns redraws of the guest's screens into frames for the frontend. Callbacks registered with the
 * window server lead to draw_screen, which records a command list ending in a present and submits
 * it to the graphics driver. The list waits there until run_frame executes it within a time budget
 * and reports whether a present happened. run_frame_step then passes on a new picture or a
 * duplicate, followed by sound. The two sides share the frame size and the stop and suspend flags
 * through atomics, and the present statuses keep drawing from running far ahead of showing.
 */
#include <libretro/emulator.h>
#include <libretro/frame.h>

#include <common/log.h>
#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/commands.h>
#include <kernel/kernel.h>
#include <services/window/window.h>

#include <algorithm>
#include <chrono>

namespace tavrin::libretro {

namespace {
// 12 ms, less than the 16.7 ms a frame lasts at the 60 fps that fill_av_info reports, so part of
// the frame is left for other work.
constexpr std::int64_t frame_budget_ns = 12'000'000;

// Factor 0 counts as 1. Factor 1 gives 800, raised to 1280; factor 2 gives 1600. fill_av_info
// works out the same bound on its own, so both must change together.
u32 max_frame_side(u32 factor) { return std::max<u32>(std::max<u32>(factor, 1) * 800, 1280); }
} // namespace

// Returns true if a present was seen during this call. False makes run_frame_step repeat the last
// picture.
bool emulator::run_frame() {
    // Between context_destroy and context_reset there is no context to draw
    // into: the frame is a duplicate and the queued lists wait.
    if (!graphics_driver || graphics_suspended.load()) {
        return false;
    }
    // Cleared first, so that a present from an earlier call is not counted again.
    presented = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(frame_budget_ns);
    while (!presented && !stop.load(std::memory_order_acquire)) {
        const auto remaining =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now()).count();
        // The wait is passed on in microseconds. Less than 1000 ns would divide to 0, and an
        // overrun of 1500 ns would become -1, the value the draining loop below passes on purpose.
        if (remaining < 1000) {
            break;
        }
        if (!graphics_driver->run_once(static_cast<int>(remaining / 1000))) {
            break;
        }
    }
    // What is queued already runs too, a later present over this one: a
    // present left for the next frame would keep the next redraw waiting.
    while (presented && !stop.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline &&
           graphics_driver->run_once(-1)) {
    }
    return presented;
}

// Finds the window server by the name that belongs to the kernel's EPOC version and hooks its
// screens. A missing kernel or server, or an object of another type, ends in the error below with
// winserv left as it was.
void emulator::register_screen_callbacks() {
    kernel_system *kern = sys ? sys->get_kernel_system() : nullptr;
    window_server *ws = nullptr;
    if (kern) {
        const std::string name = get_winserv_name_by_epocver(static_cast<epocver>(kern->get_epoc_version()));
        // Covers just the search. It has to be released before the base init below, which takes
        // the kernel lock itself: a std::mutex must not be locked twice by one thread.
        const std::lock_guard<std::mutex> guard(kern->kern_lock);
        for (const auto &obj : kern->list(kernel::object_type::server)) {
            if (obj->full_name() == name) {
                ws = dynamic_cast<window_server *>(obj.get());
                break;
            }
        }
    }
    if (!ws) {
        LOG_ERROR(frontend_cmdline, "The window server is not there; nothing will be drawn");
        return;
    }
    // The screens may not be made yet: that takes the kernel lock first.
    ws->do_base_init_from_host_thread();
    for (epoc::screen *scr = ws->get_screens(); scr; scr = scr->next) {
        // The emulator travels as a raw userdata pointer, so it must outlive these callbacks.
        scr->add_screen_redraw_callback(this, [](void *userdata, epoc::screen *s, bool) {
            static_cast<emulator *>(userdata)->draw_screen(s);
        });
    }
    // Stored last with release order: a thread that reads the pointer with acquire also sees the
    // callbacks registered above.
    winserv.store(ws, std::memory_order_release);
}

void emulator::draw_screen(epoc::screen *scr) {
    drivers::graphics_driver *driver = graphics_driver.get();
    if (!driver || stop.load(std::memory_order_acquire) || graphics_suspended.load()) {
        return;
    }
    // The slot of the present before the last.
    int &status = present_statuses[presents % 2];
    // With presents at 5, slot 1 was last used by present 3, while present 4 has slot 0. Waiting
    // here bounds the presents under way to two and keeps a status from being reused before its
    // present is done.
    driver->wait_for(&status);
    // A stop may have arrived during the wait, so the flag is read again before anything is
    // recorded.
    if (stop.load(std::memory_order_acquire)) {
        return;
    }

    // Read once, so that a change of the option halfway cannot mix two factors in one frame.
    const u32 s = scale.load();
    const epoc::screen_mode &mode = scr->current_mode();
    const s64 mw = mode.size.x;
    const s64 mh = mode.size.y;
    // A quarter turn swaps the sides: a 240x320 mode at factor 2 and rotation 90 makes a 640x480
    // frame.
    const bool sideways = scr->rotation % 180 != 0;
    s64 fw = s * mw;
    s64 fh = s * mh;
    if (sideways) {
        std::swap(fw, fh);
    }
    const s64 limit = max_frame_side(s);
    // The products are 64-bit, so this test comes before the narrowing to s32. Returning here
    // leaves the present count and its status untouched, and the next redraw uses the same slot.
    if (fw < 1 || fh < 1 || fw > limit || fh > limit) {
        LOG_ERROR(frontend_cmdline, "A screen of {}x{} cannot be shown", fw, fh);
        return;
    }
    const vec2 frame{static_cast<s32>(fw), static_cast<s32>(fh)};

    drivers::graphics_command_builder b;
    b.set_swapchain_size(frame);
    b.backup_state();
    b.bind_bitmap(0);
    b.set_feature(drivers::graphics_feature::cull, false);
    b.set_feature(drivers::graphics_feature::depth_test, false);
    b.set_feature(drivers::graphics_feature::blend, false);
    b.set_feature(drivers::graphics_feature::clipping, false);
    b.set_feature(drivers::graphics_feature::stencil_test, false);
    b.set_viewport(rect{vec2{0, 0}, frame});
    b.clear(vecx<float, 6>{{0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f}}, 1);

    scr->set_native_scale_factor(driver, static_cast<float>(s), static_cast<float>(s));
    scr->absolute_pos = vec2{0, 0};

    // The driver scales its quad to the destination size and then turns it
    // about the destination's corner: the quad is the unturned picture, and
    // the corner is the one of the turned frame that ends up top-left.
    rect destination{vec2{0, 0}, frame};
    drivers::advance_draw_pos_around_origin(destination, scr->rotation);
    // The corner had to be found with the turned size first. For the 240x320 example that is
    // 640x480, and the size then becomes 480x640.
    destination.size = vec2{static_cast<s32>(s * mw), static_cast<s32>(s * mh)};
    // The composed bitmap holds the screen unturned.
    const float c = scr->display_scale_factor;
    // Measured in the bitmap's own pixels, whose factor may differ from s: at 1.5, a 176x208 mode
    // reads 264x312.
    const rect source{vec2{0, 0},
                      vec2{static_cast<s32>(c * static_cast<float>(mw)), static_cast<s32>(c * static_cast<float>(mh))}};

    const bool nearest = conf.enable_nearest_neighbor_filter;
    const auto filter = nearest ? drivers::filter_option::nearest : drivers::filter_option::linear;
    b.set_texture_filter(scr->screen_texture, true, filter);
    b.set_texture_filter(scr->screen_texture, false, filter);
    const bool unscaled = (scr->flags & epoc::screen::flag_content_scaling_disabled) != 0;
    b.draw_bitmap(scr->screen_texture, 0, destination, source, vec2{0, 0}, static_cast<float>(scr->rotation),
                  unscaled ? 0x10u : 0u);
    b.load_backup_state();

    // Stored before the list is submitted, so that the size is in place when run_frame reports
    // this present.
    frame_w.store(static_cast<u32>(fw), std::memory_order_release);
    frame_h.store(static_cast<u32>(fh), std::memory_order_release);
    // Must be set before submission. Set later, it could overwrite the driver's result, and the
    // next wait on this slot would not end.
    status = drivers::graphics_status_pending;
    b.present(&status);
    ++presents;
    drivers::command_list list = b.take_command_list();
    driver->submit_command_list(list);
}

// Both outputs are written even when the result is false, which means that a side is still zero.
bool emulator::frame_size(u32 &width, u32 &height) {
    width = frame_w.load(std::memory_order_acquire);
    height = frame_h.load(std::memory_order_acquire);
    return width != 0 && height != 0;
}

// Before the emulator has started, the frontend still gets a duplicate frame and a batch of
// silence, so its video and audio keep their pace.
void run_frame_step(emulator &emu, frontend_state &state, s16 *audio_frame) {
    if (!state.emulator_started) {
        if (state.video_refresh_cb) {
            state.video_refresh_cb(nullptr, state.frame_width, state.frame_height, 0);
        }
        std::fill(audio_frame, audio_frame + audio_frame_samples, s16{0});
        if (state.audio_batch_cb) {
            state.audio_batch_cb(audio_frame, audio_frame_frames);
        }
        return;
    }
    emu.presented = emu.run_frame();
    u32 w = 0;
    u32 h = 0;
    // Geometry is announced just when a new picture differs in size, for example after a turn from
    // 240x320 to 320x240. The stored size changes even without an environment callback, since the
    // refresh below uses it.
    if (emu.presented && emu.frame_size(w, h) && (w != state.frame_width || h != state.frame_height)) {
        state.frame_width = w;
        state.frame_height = h;
        if (state.environment_cb) {
            retro_game_geometry geometry{};
            geometry.base_width = w;
            geometry.base_height = h;
            geometry.max_width = max_frame_side(state.resolution_factor);
            geometry.max_height = geometry.max_width;
            geometry.aspect_ratio = static_cast<float>(w) / static_cast<float>(h);
            state.environment_cb(RETRO_ENVIRONMENT_SET_GEOMETRY, &geometry);
        }
    }
    if (state.video_refresh_cb) {
        // A null picture asks the frontend to repeat the last one. The pitch is 0 because the
        // pixels are in the hardware framebuffer, not in memory.
        state.video_refresh_cb(emu.presented ? RETRO_HW_FRAME_BUFFER_VALID : nullptr, state.frame_width,
                               state.frame_height, 0);
    }
    if (state.audio_batch_cb) {
        emu.mix_audio(audio_frame, audio_frame_frames);
        state.audio_batch_cb(audio_frame, audio_frame_frames);
    }
}

} // namespace tavrin::libretro
