// Guest OS thread, under the kernel lock; window attachments change under
// the screen's mutex, which the timing thread's redraw also takes.

#include "libraries/egl/egl_context.h"

#include <drivers/graphics/graphics.h>
#include <kernel/state_archive.h>
#include <services/window/screen.h>
#include <services/window/surface.h>

#include <atomic>
#include <mutex>

namespace tavrin::dispatch {

// Ties each guest EGL surface to a host driver bitmap and, where it has one, to a guest window,
// and keeps the bitmap in step with window size and display scale. A window resize only records
// the new size and marks the scale stale; the next scale() call builds the new bitmap and records
// the copy in the context's command builder. Ids for surfaces and contexts come from one counter
// starting at 1, so the two kinds never share an id.
u64 next_egl_object_id() {
    static std::atomic<u64> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The list is taken before the driver is tested, so with a null driver the recorded commands are
// dropped.
void hand_over_commands(drivers::graphics_driver *driver, drivers::graphics_command_builder &builder) {
    drivers::command_list list = builder.take_command_list();
    if (driver) {
        driver->submit_command_list(list);
    }
}

egl_surface::egl_surface(epoc::canvas_base *canvas, epoc::screen *screen, vec2 size, u64 driver_bitmap,
                         egl_config config)
    : id(next_egl_object_id())
    , driver_bitmap(driver_bitmap)
    , config(config)
    , screen(screen)
    , canvas(canvas)
    , size(size)
    , current_scale(screen ? screen->display_scale_factor : 1.0f) {
    // Without a window there is nothing to attach or observe, and window_surface stays null.
    if (!canvas) {
        return;
    }
    window_surface = std::make_shared<epoc::window_surface>();
    std::unique_lock<std::mutex> guard;
    if (screen) {
        guard = std::unique_lock<std::mutex>(screen->screen_mutex);
    }
    // The whole window, turning with the screen.
    epoc::surface_configuration placement;
    placement.follow_screen_rotation = true;
    canvas->attach_surface(window_surface, placement, false);
    canvas->add_canvas_observer(this);
}

// Undoes the constructor's attachment, so the window keeps no pointer to a dead observer. If the
// window went first, on_window_destroyed has cleared canvas and this part is skipped.
egl_surface::~egl_surface() {
    if (canvas) {
        std::unique_lock<std::mutex> guard;
        if (screen) {
            guard = std::unique_lock<std::mutex>(screen->screen_mutex);
        }
        canvas->detach_surface(window_surface);
        canvas->remove_canvas_observer(this);
    }
    copy_from_native = nullptr;
    copy_to_native.reset();
    window_surface.reset();
}

void egl_surface::on_window_size_changed(epoc::canvas_interface *win) {
    if (auto *window = dynamic_cast<epoc::canvas_base *>(win)) {
        const vec2 wanted = window->size_for_egl_surface();
        size = vec2(std::clamp(wanted.x, 0, max_side), std::clamp(wanted.y, 0, max_side));
    }
    // Zero matches no real display factor, so the next scale() sees a difference and rebuilds the
    // bitmap even if the factor itself is unchanged.
    current_scale = 0.0f;
}

void egl_surface::on_window_destroyed(epoc::canvas_interface *) {
    canvas = nullptr;
}

u64 egl_surface::host_bytes(vec2 host_size) {
    return static_cast<u64>(std::max(host_size.x, 0)) * static_cast<u64>(std::max(host_size.y, 0)) * 8 +
           entry_host_bytes;
}

// True also covers having nothing to do. On false the old bitmap and current_scale are untouched,
// so a later call tries again.
bool egl_surface::scale(egl_context *context, drivers::graphics_driver *driver) {
    if (!canvas || !screen || !context || current_scale == screen->display_scale_factor) {
        return true;
    }
    const float factor = screen->display_scale_factor;
    // Fractions are cut off: a side of 101 at factor 1.5 becomes 151.
    const vec2 new_size(static_cast<int>(factor * static_cast<float>(size.x)),
                        static_cast<int>(factor * static_cast<float>(size.y)));
    const u64 held_before = memory.bytes();
    // The memory is accounted for before the bitmap exists, and the earlier amount is put back if
    // creation fails.
    if (!memory.hold(memory_account, host_bytes(new_size))) {
        return false;
    }
    const u64 bitmap = drivers::create_bitmap(driver, new_size, 32, config.depth_bits());
    if (bitmap == 0) {
        memory.hold(memory_account, held_before);
        return false;
    }
    drivers::graphics_command_builder &builder = context->cmd_builder;
    // The order matters: the old picture is drawn into the new bitmap before the old one is
    // destroyed. The recorded bind replaces the context's own, hence the reset of its remembered
    // bindings.
    builder.bind_bitmap(bitmap);
    builder.draw_bitmap(driver_bitmap, 0, rect(vec2(0, 0), new_size), rect(), vec2(0, 0), 0.0f, 0);
    builder.destroy_bitmap(driver_bitmap);
    context->forget_driver_bindings();
    driver_bitmap = bitmap;
    current_scale = factor;
    if (context->draw_surface == this) {
        context->on_draw_surface_resized(driver);
    }
    return true;
}

void egl_surface::scale_and_bind(egl_context *context, drivers::graphics_driver *driver) {
    // The result is not needed here: after a failure driver_bitmap still names the old bitmap,
    // which is then bound.
    scale(context, driver);
    if (context) {
        context->cmd_builder.bind_bitmap(driver_bitmap);
    }
}

void egl_surface::snapshot_state(kernel::state_archive &archive) {
    archive(config.value, size, dead_pending, current_scale, bound_context, texture_format);
}

egl_context::egl_context()
    : id(next_egl_object_id()) {}

void egl_context::destroy(drivers::graphics_driver *driver, drivers::graphics_command_builder &builder) {
    hand_over_commands(driver, builder);
}

void egl_context::snapshot_state(kernel::state_archive &archive) {
    archive(read_surface, draw_surface, read_surface_handle, draw_surface_handle, associated_thread_uid, dead_pending);
}

} // namespace tavrin::dispatch
