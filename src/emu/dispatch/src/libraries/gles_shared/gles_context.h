#pragma once

// The render state both OpenGL ES versions share, held per context and sent
// lazily: setters store values and change bits, which become driver
// commands just before the next draw or clear. Guest OS thread, inside
// dispatch calls under the kernel lock; nothing here is locked.

#include "libraries/egl/egl_context.h"
#include "libraries/gles_shared/buffer_pusher.h"
#include "libraries/gles_shared/gles_objects.h"

#include <drivers/graphics/common.h>

#include <common/types.h>
#include <common/vecx.h>

#include <array>
#include <memory>
#include <vector>

namespace tavrin::kernel {
class process;
}

namespace tavrin::dispatch {

class egl_controller;

enum class gles_get_data_type : u32 { integer = 0, real = 1, fixed = 2, boolean = 3 };

// GL error codes the entry functions report.
namespace gl_error {
constexpr u32 none = 0;
constexpr u32 invalid_enum = 0x0500;
constexpr u32 invalid_value = 0x0501;
constexpr u32 invalid_operation = 0x0502;
constexpr u32 stack_overflow = 0x0503;
constexpr u32 stack_underflow = 0x0504;
constexpr u32 out_of_memory = 0x0505;
constexpr u32 invalid_framebuffer_operation = 0x0506;
} // namespace gl_error

// Bits of enabled_caps.
namespace gles_cap {
constexpr u64 blend = 1u << 0;
constexpr u64 colour_logic_op = 1u << 1;
constexpr u64 cull_face = 1u << 2;
constexpr u64 depth_test = 1u << 4;
constexpr u64 stencil_test = 1u << 5;
constexpr u64 line_smooth = 1u << 6;
constexpr u64 dither = 1u << 7;
constexpr u64 scissor_test = 1u << 8;
constexpr u64 polygon_offset_fill = 1u << 9;
constexpr u64 multisample = 1u << 10;
constexpr u64 sample_alpha_to_coverage = 1u << 11;
constexpr u64 sample_alpha_to_one = 1u << 12;
constexpr u64 sample_coverage = 1u << 13;
} // namespace gles_cap

// Bits of state_changes.
namespace gles_change {
constexpr u64 cull_face = 0x1;
constexpr u64 scissor = 0x2;
constexpr u64 viewport = 0x4;
constexpr u64 front_face = 0x8;
constexpr u64 colour_mask = 0x10;
constexpr u64 polygon_offset = 0x20;
constexpr u64 stencil_mask_front = 0x40;
constexpr u64 blend = 0x80;
constexpr u64 line_width = 0x100;
constexpr u64 depth_mask = 0x200;
constexpr u64 depth_func = 0x400;
constexpr u64 depth_range = 0x800;
constexpr u64 stencil_func_front = 0x1000;
constexpr u64 stencil_func_back = 0x2000;
constexpr u64 stencil_op_front = 0x4000;
constexpr u64 stencil_op_back = 0x8000;
constexpr u64 stencil_mask_back = 0x10000;
constexpr u64 blend_colour = 0x20000;
} // namespace gles_change

class egl_context_es_shared : public egl_context {
public:
    static constexpr u64 vertex_pusher_size = 0x400000;
    static constexpr u64 index_pusher_size = 0x200000;
    // Values one state query writes at most (a matrix).
    static constexpr std::size_t max_query_values = 16;

    float clear_color[4] = {0, 0, 0, 0};
    float clear_depth = 1.0f;
    s32 clear_stencil = 0;
    u32 active_texture_unit = 0;
    u32 binded_array_buffer = 0;
    u32 binded_elements_buffer = 0;
    drivers::rendering_face cull_face_mode = drivers::rendering_face::back;
    drivers::rendering_face_determine_rule front_face_rule = drivers::rendering_face_determine_rule::counter_clockwise;
    drivers::blend_factor source_factor_rgb = drivers::blend_factor::one;
    drivers::blend_factor dest_factor_rgb = drivers::blend_factor::zero;
    drivers::blend_factor source_factor_a = drivers::blend_factor::one;
    drivers::blend_factor dest_factor_a = drivers::blend_factor::zero;
    drivers::blend_equation blend_equation_rgb = drivers::blend_equation::add;
    drivers::blend_equation blend_equation_a = drivers::blend_equation::add;
    std::shared_ptr<gles_object_namespace> object_namespace;
    rect viewport{vec2(0, 0), vec2(0, 0)};
    rect scissor_box{vec2(0, 0), vec2(0, 0)};
    float line_width = 1.0f;
    u64 enabled_caps = 0;
    u64 state_changes = 0;
    u8 color_mask = 15;
    u32 stencil_mask_front = 0xFFFFFFFF;
    u32 stencil_mask_back = 0xFFFFFFFF;
    u32 depth_mask = 0xFFFFFFFF;
    u32 depth_func = 0x0201;         // GL_LESS
    u32 stencil_func_front = 0x0207; // GL_ALWAYS
    u32 stencil_func_mask_front = 0xFFFFFFFF;
    s32 stencil_func_ref_front = 0;
    u32 stencil_fail_action_front = 0x1E00;       // GL_KEEP
    u32 stencil_depth_fail_action_front = 0x1E00; // GL_KEEP
    u32 stencil_depth_pass_action_front = 0x1E00; // GL_KEEP
    u32 stencil_func_back = 0x0207;               // GL_ALWAYS
    u32 stencil_func_mask_back = 0xFFFFFFFF;
    s32 stencil_func_ref_back = 0;
    u32 stencil_fail_action_back = 0x1E00;       // GL_KEEP
    u32 stencil_depth_fail_action_back = 0x1E00; // GL_KEEP
    u32 stencil_depth_pass_action_back = 0x1E00; // GL_KEEP
    float polygon_offset_factor = 0.0f;
    float polygon_offset_units = 0.0f;
    u32 pack_alignment = 4;
    u32 unpack_alignment = 4;
    float depth_range_min = 0.0f;
    float depth_range_max = 1.0f;
    graphics_buffer_pusher vertex_buffer_pusher;
    graphics_buffer_pusher index_buffer_pusher;
    bool attrib_changed = false;
    float blend_colour[4] = {0, 0, 0, 0};

    // A new namespace when none is given (no share context).
    explicit egl_context_es_shared(std::shared_ptr<gles_object_namespace> ns);
    ~egl_context_es_shared() override;

    void destroy(drivers::graphics_driver *driver, drivers::graphics_command_builder &builder) override;
    void flush_to_driver(egl_controller &controller, drivers::graphics_driver *driver, bool end_of_frame) override;
    void init_context_state() override;
    void on_surface_changed(drivers::graphics_driver *driver, egl_surface *previous_read,
                            egl_surface *previous_draw) override;
    // The shared render state; the namespace, the pushers and the bound
    // objects are not in it.
    void snapshot_state(kernel::state_archive &archive) override;

    virtual void on_buffer_deleted(u32 name) = 0;
    // The driver buffer of an attribute array as a slot of `buffers`, with
    // its byte offset; client arrays go through the vertex pusher (set
    // needs_reupload then). False when the array cannot be had, with the GL
    // error to report in `error` (0 for a draw that is dropped silently).
    virtual bool retrieve_vertex_buffer_slot(std::vector<u64> &buffers, drivers::graphics_driver *driver,
                                             kernel::process *process, const gles_vertex_attrib &attrib, s32 first,
                                             s32 count, u32 &slot, s32 &offset, bool &needs_reupload, u32 &error);
    virtual gles_driver_texture *binded_texture() { return nullptr; }
    // The texture of a bound name; one deleted under the binding comes back
    // as a new empty texture of the same name, its entry on the context's
    // account. Null for no such name, another kind, or an entry refused
    // (the slot stays empty).
    gles_driver_texture *texture_of_binding(u32 name);
    virtual bool prepare_for_draw(drivers::graphics_driver *driver, egl_controller &controller,
                                  kernel::process *process, s32 first, s32 count,
                                  drivers::graphics_primitive_mode mode) = 0;
    virtual bool prepare_for_clear(drivers::graphics_driver *driver, egl_controller &controller);
    virtual bool enable(u32 cap);
    virtual bool disable(u32 cap);
    virtual bool is_enabled(u32 cap, bool &out);
    // Writes the values of a state query into `out` (room for
    // max_query_values) and answers how many; 0 for a name it does not know.
    virtual u32 get_data(drivers::graphics_driver *driver, u32 pname, void *out, gles_get_data_type type);
    virtual u32 bind_texture(u32 target, u32 name) = 0;
    // Where glCopyTexSubImage2D reads when not from the read surface: true
    // with the source's handle, alpha and scale, or with a GL error in
    // `error`; false to read the read surface.
    virtual bool copy_source(drivers::graphics_driver *driver, egl_controller &controller, u64 &handle, bool &alpha,
                             double &scale, u32 &error) {
        return false;
    }
    // OpenGL ES 1 emulates glLogicOp by drawing each primitive alone.
    virtual bool needs_logic_op_emulation() const { return false; }
    // A draw the context leaves out silently.
    virtual bool skips_draw() const { return false; }
    virtual void draw_logic_op(drivers::graphics_driver *driver, egl_controller &controller,
                               drivers::graphics_primitive_mode mode, s32 count, const u8 *indices, u32 index_size) {}

    void flush_state_changes();
    // A buffer under the lowest free name, holding the entry; 0 when the
    // group is full.
    u32 generate_buffer(common::host_memory_charge entry);
    bool is_buffer(u32 name) const;
    // A name no buffer holds is made one, its entry on the context's account.
    u32 bind_buffer(u32 target, u32 name);
    void delete_buffer(u32 name);
    gles_driver_buffer *binded_buffer(bool array);

    // The stored viewport or scissor box with unset sizes (-1, -1) replaced
    // by the draw surface's; without a draw surface as stored.
    rect resolved_rect(rect &stored) const;
    // Pushes client bytes through a pusher, initialising it first; false
    // when the pusher refuses them (too large or no room). Bytes equal to
    // ones pushed earlier in the pusher's epoch answer with those.
    bool push_client_bytes(graphics_buffer_pusher &pusher, u64 pusher_size, drivers::graphics_driver *driver,
                           const u8 *data, u64 size, u64 &buffer, u64 &offset);

    // A new list, or commands that bound other programs and textures in
    // the driver: what this list sent is no longer known.
    void on_list_restarted() override { forget_sent_state(); }
    void forget_driver_bindings() override { forget_sent_state(); }

    // Guest bytes of a client array, in place when they lie in one run of
    // host memory, else read into scratch; null when the range is not mapped.
    // Good until the next guest call.
    const u8 *read_client_bytes(kernel::process *process, u32 address, u64 size);

protected:
    void emit_scaled_rect(bool viewport_rect);
    // Makes the input layout (synchronously, when the handle is 0) or
    // updates it, and sets the vertex buffers it reads; a layout or buffer
    // list equal to what this list sent last is not sent again. False when
    // the layout cannot be made.
    bool send_input_layout(drivers::graphics_driver *driver, u64 &handle,
                           std::vector<drivers::input_descriptor> &descs, const std::vector<u64> &buffers);
    // Binds a texture to a unit unless this list bound it there last.
    void bind_unit_texture(u64 handle, int unit);
    // The layout a draw builds, kept between draws for their capacity.
    std::vector<drivers::input_descriptor> layout_descs_;
    std::vector<u64> layout_buffers_;
    virtual void forget_sent_state();
    std::vector<u8> scratch_;
    // The driver of the push under way, for the pushers' flush requests.
    drivers::graphics_driver *push_driver_ = nullptr;
    // The pusher slot that holds the bytes of the last successful push.
    u8 last_push_slot_ = 0;

private:
    // Recent client pushes: a draw that gives the same bytes again reads
    // them where they already are, so its layout stays the same.
    struct client_push {
        const graphics_buffer_pusher *pusher = nullptr;
        u64 epoch = 0;
        u64 handle = 0;
        u64 offset = 0;
        u64 size = 0;
        u8 slot = 0;
    };
    std::array<client_push, 8> recent_pushes_{};
    u32 next_push_ = 0;
    // What the current list last sent: the layout's descriptors, the vertex
    // buffers, and the texture of each unit (0 for unknown). Other lists run
    // between this context's lists, so a list starts knowing none.
    static constexpr std::size_t known_texture_units = 8;
    bool layout_sent_ = false;
    bool buffers_sent_ = false;
    std::vector<drivers::input_descriptor> sent_descs_;
    std::vector<u64> sent_buffers_;
    std::array<u64, known_texture_units> sent_textures_{};
};

// The namespace-side view of the driver format of a GL internal format.
drivers::texture_format gl_internal_format_to_driver(u32 gl_format);

} // namespace tavrin::dispatch
