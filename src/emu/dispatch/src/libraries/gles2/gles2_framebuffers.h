#pragma once

// OpenGL ES 2 renderbuffers and framebuffer objects of a share group, made
// as driver objects at the screen's internal-resolution scale when first
// drawn into. Guest OS thread, inside dispatch calls under the kernel lock.

#include "libraries/gles_shared/gles_objects.h"

#include <drivers/graphics/common.h>

#include <common/types.h>
#include <common/vecx.h>

#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tavrin::dispatch {

class egl_context_es2;
class egl_controller;
class gles_framebuffer_object;

// The driver format of a renderbuffer storage format, or none.
std::optional<drivers::texture_format> renderbuffer_driver_format(u32 gl_format);

class gles_renderbuffer_object : public gles_driver_object {
public:
    u32 internal_format = 0;
    vec2 storage_size{0, 0};
    std::vector<gles_framebuffer_object *> attached_framebuffers;
    float upscale_factor = 0.0f;
    // The driver's storage at its scaled size, on the defining process's account.
    common::host_memory_charge memory;

    explicit gles_renderbuffer_object(gles_object_namespace &ns)
        : gles_driver_object(ns) {}
    ~gles_renderbuffer_object() override;

    gles_object_type object_type() const override { return gles_object_type::renderbuffer; }
    void snapshot_state(kernel::state_archive &archive) override;
    void drop_links() override { attached_framebuffers.clear(); }
    common::host_memory_charge *memory_charge() override { return &memory; }

    // GL_OUT_OF_MEMORY, the storage as it was, when the account refuses it.
    u32 make_storage(drivers::graphics_driver *driver, const vec2 &size, u32 format,
                     const std::shared_ptr<common::host_memory_account> &account);
    void attach_to(gles_framebuffer_object *framebuffer);
    void detach_from(gles_framebuffer_object *framebuffer);
    void try_upscale();
};

class gles_framebuffer_object : public gles_driver_object, public gles_driver_texture_observer {
public:
    gles_driver_object *color_attachment = nullptr;
    gles_driver_object *depth_attachment = nullptr;
    gles_driver_object *stencil_attachment = nullptr;
    s32 color_level = 0;
    s32 depth_level = 0;
    s32 stencil_level = 0;
    bool color_changed = false;
    bool depth_changed = false;
    bool stencil_changed = false;

    explicit gles_framebuffer_object(gles_object_namespace &ns)
        : gles_driver_object(ns) {}
    ~gles_framebuffer_object() override;

    gles_object_type object_type() const override { return gles_object_type::framebuffer; }
    void snapshot_state(kernel::state_archive &archive) override;
    void drop_links() override;
    void snapshot_links(kernel::state_archive &archive) override;

    u32 set_attachment(gles_driver_object *object, u32 attachment, s32 level);
    u32 completed() const;
    u32 ready_for_draw(egl_controller &controller, drivers::graphics_driver *driver);
    void try_upscale_attachment(gles_driver_object *object);
    // The format and type a read takes besides RGBA bytes; none without a
    // readable colour attachment.
    std::optional<std::pair<u32, u32>> get_pair_read_specs() const;
    u32 format_compatible_for_read(u32 format, u32 type) const;
    void on_texture_destruction(gles_driver_texture *texture) override;
    void force_detach(gles_driver_object *object);

private:
    bool holds(const gles_driver_object *object) const;
    void release_link(gles_driver_object *object);
    void add_link(gles_driver_object *object);
    // The context's copy of a changed attachment must be sent again.
    void mark_changed_points(const gles_driver_object *object);
    // The colour, depth and stencil handles the driver framebuffer holds.
    std::array<u64, 3> sent_handles_{};
};

} // namespace tavrin::dispatch
