#pragma once

// The OpenGL ES 2.0 rendering context: the current program, eight generic
// vertex attributes, eight texture units and the framebuffer bindings, on
// top of the state both versions share. Guest OS thread, inside dispatch
// calls under the kernel lock; nothing here is locked.

#include "libraries/gles_shared/gles_context.h"

#include <common/types.h>

#include <array>
#include <deque>
#include <memory>
#include <stack>
#include <utility>
#include <vector>

namespace tavrin::dispatch {

class gles_program_object;
class gles_framebuffer_object;

struct gles2_vertex_attrib : gles_vertex_attrib {
    float current_value[4] = {0, 0, 0, 0};
    u32 current_value_size = 0;
    u8 per_instance = 0;
    u8 normalized = 0;
    u8 use_current_value = 0;
};

class egl_context_es2 : public egl_context_es_shared {
public:
    static constexpr u32 attribute_count = 8;
    static constexpr u32 texture_unit_count = 8;
    // Waiting driver handles are destroyed in one list past this many.
    static constexpr std::size_t destroy_batch = 15;

    std::deque<u64> shader_modules_to_destroy;
    std::deque<u64> programs_to_destroy;
    std::stack<u64, std::deque<u64>> renderbuffer_handle_pool;
    std::stack<u64, std::deque<u64>> framebuffer_handle_pool;
    u32 binded_renderbuffer = 0;
    u32 binded_framebuffer = 0;
    gles_program_object *current_program = nullptr;
    // The link serial of the program whose use is in the current list, 0
    // for none: a serial is never reused, unlike an address.
    u64 last_used_program = 0;
    bool framebuffer_changed = true;
    std::array<gles2_vertex_attrib, attribute_count> vertex_attribs;
    std::array<u32, texture_unit_count> texture_units{};
    u32 attrib_enabled_mask = 0;
    s32 input_layout_first_vertex = 0;
    // The vertices the layout's buffer ranges were checked for: a draw of
    // more checks them again.
    s32 input_layout_vertex_count = 0;
    u64 input_layout_handle = 0;

    explicit egl_context_es2(std::shared_ptr<gles_object_namespace> ns = nullptr);
    ~egl_context_es2() override;

    egl_context_type context_type() const override { return egl_context_type::es2; }
    void destroy(drivers::graphics_driver *driver, drivers::graphics_command_builder &builder) override;
    void flush_to_driver(egl_controller &controller, drivers::graphics_driver *driver, bool end_of_frame) override;
    void init_context_state() override;
    void on_buffer_deleted(u32 name) override;
    gles_driver_texture *binded_texture() override;
    bool prepare_for_draw(drivers::graphics_driver *driver, egl_controller &controller, kernel::process *process,
                          s32 first, s32 count, drivers::graphics_primitive_mode mode) override;
    bool prepare_for_clear(drivers::graphics_driver *driver, egl_controller &controller) override;
    u32 get_data(drivers::graphics_driver *driver, u32 pname, void *out, gles_get_data_type type) override;
    u32 bind_texture(u32 target, u32 name) override;
    bool copy_source(drivers::graphics_driver *driver, egl_controller &controller, u64 &handle, bool &alpha,
                     double &scale, u32 &error) override;
    // The program is saved by name; a load finds it in the restored group
    // and leaves its use count as the group's load gave it.
    void snapshot_state(kernel::state_archive &archive) override;

    // Makes the program current (null for none); the previous one may go.
    void use_program(gles_program_object *program);
    bool try_configure_framebuffer(drivers::graphics_driver *driver, egl_controller &controller);
    bool prepare_vertex_attributes(drivers::graphics_driver *driver, kernel::process *process, s32 first, s32 count);
    // The framebuffer object bound for drawing, or null (the window surface
    // or a name that holds none).
    gles_framebuffer_object *bound_framebuffer_object();
    // The scale of the draw surface's screen; 1 without one.
    float upscale_factor() const;

    // Records destroys of every waiting handle of one queue into a list of
    // its own, handed to the driver at once.
    void destroy_waiting(drivers::graphics_driver *driver, std::deque<u64> &queue);

    // The program goes to the driver again too.
    void forget_driver_bindings() override {
        egl_context_es_shared::forget_driver_bindings();
        last_used_program = 0;
    }

private:
    u32 draw_error_ = 0;
    std::vector<std::pair<int, int>> attribute_routes_;
    u64 routes_serial_ = 0;
};

// Makes an OpenGL ES 2.0 context in the share group given (a new group for
// null), as eglCreateContext does for client version 2.
std::unique_ptr<egl_context> make_gles2_context(std::shared_ptr<gles_object_namespace> share_group);

} // namespace tavrin::dispatch
