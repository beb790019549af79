#pragma once

// Rendering contexts and surfaces of the guest's EGL. They live in the EGL
// controller and run on the guest OS thread under the kernel lock; a window
// surface's attachment to its window is changed under the screen's mutex.

#include "libraries/egl/egl_config.h"

#include <drivers/graphics/cmd_builder.h>
#include <services/window/classes/winuser.h>

#include <common/host_memory_ledger.h>
#include <common/types.h>
#include <common/vecx.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace tavrin::drivers {
class graphics_driver;
}

namespace tavrin::kernel {
class state_archive;
}

namespace tavrin::epoc {
struct screen;
struct window_surface;
} // namespace tavrin::epoc

namespace tavrin::dispatch {

class egl_controller;
class egl_context;

// Ids that match objects across a saved state; the first is 1.
u64 next_egl_object_id();

// Hands the builder's list to the driver (also an empty list); the builder
// starts a new one sized from it. Without a driver the list is dropped.
void hand_over_commands(drivers::graphics_driver *driver, drivers::graphics_command_builder &builder);

enum class egl_context_type : u32 { es1 = 0, es2 = 1, vg = 2 };

class egl_surface : public epoc::canvas_observer {
public:
    // Sides a surface may have, in guest pixels (EGL_MAX_PBUFFER_WIDTH and
    // HEIGHT): its bitmap is sized from them.
    static constexpr int max_side = 2048;
    // A bitmap at its host size holds 4 bytes of colour and 4 of depth and
    // stencil a pixel; the surface and the driver's objects behind it hold
    // an entry besides, however small the bitmap.
    static constexpr u64 entry_host_bytes = 4 * 1024;
    static u64 host_bytes(vec2 host_size);

    u64 id;
    u64 driver_bitmap;
    std::shared_ptr<epoc::window_surface> window_surface;
    egl_config config;
    epoc::screen *screen;
    epoc::canvas_base *canvas;
    vec2 size; // guest pixels, before scaling
    bool dead_pending = false;
    float current_scale = 1.0f; // 0 forces re-creation at the next swap
    egl_context *bound_context = nullptr;
    bool is_pbuffer = false;
    u32 texture_format = 0x305C; // EGL_NO_TEXTURE
    std::shared_ptr<std::function<void()>> copy_to_native;
    std::function<void()> copy_from_native;
    // The driver bitmap's colour and depth, on the creating process's account;
    // a window surface's bitmap re-made at another size is charged there too.
    common::host_memory_charge memory;
    std::shared_ptr<common::host_memory_account> memory_account;

    // With a canvas the surface attaches itself to the window as its
    // background surface and observes it.
    egl_surface(epoc::canvas_base *canvas, epoc::screen *screen, vec2 size, u64 driver_bitmap, egl_config config);
    // Detaches from the window; the driver bitmap is the destroyer's to free.
    ~egl_surface() override;
    egl_surface(const egl_surface &) = delete;
    egl_surface &operator=(const egl_surface &) = delete;

    // A window grown past max_side keeps a surface of max_side.
    void on_window_size_changed(epoc::canvas_interface *win) override;
    void on_window_destroyed(epoc::canvas_interface *win) override;

    // Re-creates a window surface's bitmap at the screen's scale, stretching
    // the old picture into it. False, the old bitmap kept, when the account
    // refuses the new size or the driver cannot make it.
    bool scale(egl_context *context, drivers::graphics_driver *driver);
    void scale_and_bind(egl_context *context, drivers::graphics_driver *driver);

    // Saved states: the fields a graphics snapshot brings back; the driver
    // bitmap comes back through its copy.
    void snapshot_state(kernel::state_archive &archive);
};

class egl_context {
public:
    // Clear and draw entry functions hand the list over past this many
    // commands, below the builder's doubling limit.
    static constexpr u64 flush_command_threshold = 12000;

    u64 id;
    drivers::graphics_command_builder cmd_builder;
    egl_surface *read_surface = nullptr;
    egl_surface *draw_surface = nullptr;
    u32 read_surface_handle = 0;
    u32 draw_surface_handle = 0;
    u64 associated_thread_uid = 0;
    u32 handle = 0; // slot + 1 once added to the controller
    bool dead_pending = false;
    // The creating process's account: what the context itself grows to hold
    // (its staging buffers, its scaled copies) is charged there.
    std::shared_ptr<common::host_memory_account> memory_account;
    // The context itself, with its object names and command lists, charged
    // before it is made: contexts made without end would grow the host
    // without bound, however small each one's objects.
    static constexpr u64 entry_host_bytes = 16 * 1024;
    common::host_memory_charge entry_memory;

    egl_context();
    virtual ~egl_context() = default;
    egl_context(const egl_context &) = delete;
    egl_context &operator=(const egl_context &) = delete;

    // Records the destruction of the context's driver objects into the
    // builder and hands its list over; overrides end with the base form.
    virtual void destroy(drivers::graphics_driver *driver, drivers::graphics_command_builder &builder);
    // Submits what was recorded and re-records the render state; at a
    // frame's end the vertex data pushers rewind too.
    virtual void flush_to_driver(egl_controller &controller, drivers::graphics_driver *driver, bool end_of_frame) = 0;
    virtual egl_context_type context_type() const = 0;
    virtual void init_context_state() = 0;
    virtual void on_surface_changed(drivers::graphics_driver *driver, egl_surface *previous_read,
                                    egl_surface *previous_draw) {}
    virtual void on_draw_surface_resized(drivers::graphics_driver *driver) {}
    virtual void on_being_set_current() {}
    // Saved states: the context's own fields (overrides begin with the base
    // form), and the driver textures it owns outside any GL namespace.
    virtual void snapshot_state(kernel::state_archive &archive);
    virtual std::vector<u64 *> snapshot_textures() { return {}; }
    // What the textures it reports hold on the host, for the copy's size.
    virtual u64 snapshot_texture_bytes() { return 0; }
    virtual void on_restored(egl_controller &controller, drivers::graphics_driver *driver) { init_context_state(); }
    // Called once the context's list was handed over and a new one begun.
    virtual void on_list_restarted() {}
    // Called when 2D commands were recorded into the context's list: the
    // driver's program, vertex array and texture units are no longer the
    // ones the list set.
    virtual void forget_driver_bindings() {}
};

} // namespace tavrin::dispatch
