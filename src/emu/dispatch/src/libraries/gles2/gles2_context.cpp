// Turns the OpenGL ES 2 state into driver commands before each draw: the
// draw target, the program with its changed uniforms, the vertex input
// layout and the texture units. Guest OS thread, inside dispatch calls
// under the kernel lock; the layout object is made synchronously.

#include "libraries/gles2/gles2_context.h"
#include "libraries/egl/egl_controller.h"
#include "libraries/egl/egl_snapshot.h"
#include "libraries/gles2/gles2_framebuffers.h"
#include "libraries/gles2/gles2_programs.h"
#include "libraries/gles_shared/gl_enums.h"
#include "libraries/gles_shared/gles_conversions.h"

#include <common/log.h>
#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>
#include <kernel/state_archive.h>
#include <services/window/screen.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tavrin::dispatch {

namespace {

// Shaders, programs, renderbuffers and framebuffers a restore brings back
// into a share group that no longer holds them.
std::unique_ptr<gles_driver_object> make_es2_object(gles_object_namespace &ns, gles_object_type type, bool fragment) {
    // The fragment flag matters for shaders only. A type outside these four gives null.
    switch (type) {
    case gles_object_type::shader:
        return std::make_unique<gles_shader_object>(ns, fragment ? drivers::shader_module_type::fragment
                                                                 : drivers::shader_module_type::vertex);
    case gles_object_type::program:
        return std::make_unique<gles_program_object>(ns);
    case gles_object_type::renderbuffer:
        return std::make_unique<gles_renderbuffer_object>(ns);
    case gles_object_type::framebuffer:
        return std::make_unique<gles_framebuffer_object>(ns);
    default:
        return nullptr;
    }
}

} // namespace

egl_context_es2::egl_context_es2(std::shared_ptr<gles_object_namespace> ns)
    : egl_context_es_shared(std::move(ns)) {
    // A share group holds these objects only once an ES 2 context exists.
    set_es2_object_maker(&make_es2_object);
}

// The program is saved by name, because a pointer means nothing after a load. One archive call
// serves both directions, so the order of its arguments is the saved layout and must stay the same
// for saving and loading.
void egl_context_es2::snapshot_state(kernel::state_archive &archive) {
    egl_context_es_shared::snapshot_state(archive);
    // At a load the program may be gone already: the group's load freed
    // what the saved state does not hold.
    u32 program = 0;
    if (!archive.is_loading() && current_program) {
        program = current_program->object_name();
    }
    archive(program, binded_renderbuffer, binded_framebuffer, vertex_attribs, texture_units, attrib_enabled_mask,
            input_layout_first_vertex);
    if (!archive.is_loading()) {
        return;
    }
    // The group's load already set every program's use count, this
    // context's use included.
    gles_driver_object *object = object_namespace ? object_namespace->object_named(program) : nullptr;
    // The name is looked up again in the loaded group, and the type is checked before the cast. A
    // missing object or one of another type leaves no current program.
    current_program = object && object->object_type() == gles_object_type::program
                          ? static_cast<gles_program_object *>(object)
                          : nullptr;
    // Forgets what the driver had bound, so the next draw configures its target and builds its
    // vertex layout again.
    last_used_program = 0;
    framebuffer_changed = true;
}

egl_context_es2::~egl_context_es2() {
    // A context torn down without destroy still lets go of its program.
    if (current_program) {
        // Only the count is dropped here; on_unbound is not called, unlike in use_program.
        --current_program->use_count;
        current_program = nullptr;
    }
}

std::unique_ptr<egl_context> make_gles2_context(std::shared_ptr<gles_object_namespace> share_group) {
    return std::make_unique<egl_context_es2>(std::move(share_group));
}

// The factor comes from the screen of the draw surface. Without a surface or a screen it is 1.
float egl_context_es2::upscale_factor() const {
    // Textures follow the screen too, so attachments always agree in size.
    return draw_surface && draw_surface->screen ? draw_surface->screen->display_scale_factor : 1.0f;
}

// Keeps use_count equal to the contexts that hold the program as current. Setting the same program
// again returns early, so it is not counted twice. The old program hears on_unbound last, when its
// count is already lowered and current_program no longer points to it.
void egl_context_es2::use_program(gles_program_object *program) {
    if (program == current_program) {
        return;
    }
    gles_program_object *previous = current_program;
    current_program = program;
    if (program) {
        ++program->use_count;
    }
    if (previous) {
        --previous->use_count;
        previous->on_unbound();
    }
}

// Empties the queue into a command list of its own and hands that to the driver, without touching
// the list this context is recording.
void egl_context_es2::destroy_waiting(drivers::graphics_driver *driver, std::deque<u64> &queue) {
    drivers::graphics_command_builder builder;
    while (!queue.empty()) {
        builder.destroy(queue.front());
        queue.pop_front();
    }
    hand_over_commands(driver, builder);
}

void egl_context_es2::destroy(drivers::graphics_driver *driver, drivers::graphics_command_builder &builder) {
    // Let go of the program while the group still exists, since this calls into the program
    // object.
    use_program(nullptr);
    gles_object_namespace &ns = *object_namespace;
    // Objects destroyed with the group leave their handles in this
    // context's queues and pools, so the group goes first.
    if (object_namespace.use_count() == 1) {
        ns.active_context = this;
        ns.destroy_objects();
    }
    for (std::deque<u64> *queue : {&shader_modules_to_destroy, &programs_to_destroy}) {
        while (!queue->empty()) {
            builder.destroy(queue->front());
            queue->pop_front();
        }
    }
    while (!renderbuffer_handle_pool.empty()) {
        builder.destroy(renderbuffer_handle_pool.top());
        renderbuffer_handle_pool.pop();
    }
    while (!framebuffer_handle_pool.empty()) {
        builder.destroy(framebuffer_handle_pool.top());
        framebuffer_handle_pool.pop();
    }
    if (input_layout_handle != 0) {
        cmd_builder.destroy(input_layout_handle);
        input_layout_handle = 0;
    }
    egl_context_es_shared::destroy(driver, builder);
}

// A new command list starts with no known program or target. Clearing both records before the
// shared flush makes the next draw set them again, even when the guest changed nothing.
void egl_context_es2::flush_to_driver(egl_controller &controller, drivers::graphics_driver *driver, bool end_of_frame) {
    last_used_program = 0;
    framebuffer_changed = true;
    egl_context_es_shared::flush_to_driver(controller, driver, end_of_frame);
}

void egl_context_es2::init_context_state() {
    last_used_program = 0;
    // Only a linked program is put in the new list. Its link serial is recorded with it, so that
    // the attribute path can tell that the program has not changed.
    if (current_program && current_program->linked) {
        cmd_builder.use_program(current_program->driver_handle());
        last_used_program = current_program->link_serial;
    }
    egl_context_es_shared::init_context_state();
    // A list begun in the middle of a frame keeps drawing where it was.
    if (gles_framebuffer_object *fb = bound_framebuffer_object(); fb && fb->driver_handle() != 0) {
        cmd_builder.bind_framebuffer(fb->driver_handle(), drivers::framebuffer_bind_type::read_draw);
    }
}

// Attributes refer to buffers by name. A name left behind could later match another buffer created
// under it.
void egl_context_es2::on_buffer_deleted(u32 name) {
    for (gles2_vertex_attrib &a : vertex_attribs) {
        if (a.buffer_obj == name) {
            a.buffer_obj = 0;
        }
    }
}

// Null when the active unit is outside the units kept here, so callers have to check the result.
gles_driver_texture *egl_context_es2::binded_texture() {
    if (active_texture_unit >= texture_unit_count) {
        return nullptr;
    }
    return texture_of_binding(texture_units[active_texture_unit]);
}

// Returns 0 on success or a GL error code for the caller to report. The unit changes only after
// the checks pass, so a refused bind leaves the earlier texture in place.
u32 egl_context_es2::bind_texture(u32 target, u32 name) {
    if (active_texture_unit >= texture_unit_count) {
        return gl_error::invalid_operation;
    }
    if (name == 0) {
        texture_units[active_texture_unit] = 0;
        return 0;
    }
    gles_driver_texture *texture = texture_of_binding(name);
    if (!texture) {
        // A slot left empty: the texture's entry was refused.
        std::unique_ptr<gles_driver_object> *slot = object_namespace->objects.get(name);
        // An existing slot with no object in it reports out of memory; a name with no slot, or one
        // that holds something other than a texture, is an invalid operation.
        return slot && !*slot ? gl_error::out_of_memory : gl_error::invalid_operation;
    }
    if (const u32 e = texture->try_bind(target)) {
        return e;
    }
    texture_units[active_texture_unit] = name;
    return 0;
}

// Null stands both for the default target, name 0, and for a name that no longer gives a
// framebuffer. Callers that must tell them apart test binded_framebuffer first.
gles_framebuffer_object *egl_context_es2::bound_framebuffer_object() {
    if (binded_framebuffer == 0) {
        return nullptr;
    }
    std::unique_ptr<gles_driver_object> *slot = object_namespace->objects.get(binded_framebuffer);
    if (!slot || !*slot || (*slot)->object_type() != gles_object_type::framebuffer) {
        return nullptr;
    }
    return static_cast<gles_framebuffer_object *>(slot->get());
}

// Does its work only after a change of target. On failure framebuffer_changed stays set, so the
// next draw or clear checks again and reports the error again.
bool egl_context_es2::try_configure_framebuffer(drivers::graphics_driver *driver, egl_controller &controller) {
    if (!framebuffer_changed) {
        return true;
    }
    if (binded_framebuffer == 0) {
        if (draw_surface) {
            draw_surface->scale_and_bind(this, driver);
        }
        // Viewport and scissor depend on the target, so both are marked for sending again whenever
        // it changes.
        state_changes |= gles_change::viewport | gles_change::scissor;
        framebuffer_changed = false;
        return true;
    }
    gles_framebuffer_object *fb = bound_framebuffer_object();
    if (!fb) {
        controller.push_error(this, gl_error::invalid_operation);
        return false;
    }
    if (fb->ready_for_draw(controller, driver) != 0) {
        controller.push_error(this, gl_error::invalid_framebuffer_operation);
        return false;
    }
    // A framebuffer object's viewport is in its own pixels.
    state_changes |= gles_change::viewport | gles_change::scissor;
    framebuffer_changed = false;
    return true;
}

bool egl_context_es2::prepare_for_clear(drivers::graphics_driver *driver, egl_controller &controller) {
    if (!try_configure_framebuffer(driver, controller)) {
        return false;
    }
    return egl_context_es_shared::prepare_for_clear(driver, controller);
}

// The order matters. Configuring the target may mark viewport and scissor as changed, so it comes
// before flush_state_changes. The program and the attributes follow, and last_used_program is
// updated at the very end because the attribute step compares against it.
bool egl_context_es2::prepare_for_draw(drivers::graphics_driver *driver, egl_controller &controller,
                                       kernel::process *process, s32 first, s32 count,
                                       drivers::graphics_primitive_mode) {
    if (!current_program) {
        controller.push_error(this, gl_error::invalid_operation);
        return false;
    }
    if (!try_configure_framebuffer(driver, controller)) {
        return false;
    }
    flush_state_changes();
    // Cleared for each draw, so a failed step that sets no error of its own is reported as an
    // invalid operation and not with the error of an earlier draw.
    draw_error_ = 0;
    if (!current_program->prepare_for_draw(*this) || !prepare_vertex_attributes(driver, process, first, count)) {
        controller.push_error(this, draw_error_ ? draw_error_ : gl_error::invalid_operation);
        return false;
    }
    for (u32 unit = 0; unit < texture_unit_count; ++unit) {
        std::unique_ptr<gles_driver_object> *slot = object_namespace->objects.get(texture_units[unit]);
        // A unit with no texture object is passed over and nothing is bound for it.
        if (!slot || !*slot) {
            continue;
        }
        if ((*slot)->object_type() == gles_object_type::texture) {
            bind_unit_texture((*slot)->driver_handle(), static_cast<int>(unit));
        } else {
            // The name now belongs to an object that is not a texture, so the unit forgets it and
            // later draws skip it.
            texture_units[unit] = 0;
        }
    }
    last_used_program = current_program->link_serial;
    return true;
}

// Turns the enabled arrays and the constant values of the program's attributes into one input
// layout. Returns false with draw_error_ set when a step gives a reason, or with it still 0 when
// the layout could not be sent.
bool egl_context_es2::prepare_vertex_attributes(drivers::graphics_driver *driver, kernel::process *process, s32 first,
                                                s32 count) {
    gles_program_object *program = current_program;
    // The last layout is reused when the attributes and the program are unchanged and the range
    // starts at the same vertex and is no longer. A layout built for first 0 and count 300 serves
    // first 0 and count 120, but first 4 builds a new one.
    if (!attrib_changed && first == input_layout_first_vertex && count <= input_layout_vertex_count &&
        program->link_serial == last_used_program && input_layout_handle != 0) {
        cmd_builder.bind_input_descriptors(input_layout_handle);
        return true;
    }
    // The guest and host locations of the program's attributes, found once
    // for each building of its routes: a serial is never reused.
    std::vector<std::pair<int, int>> &pairs = attribute_routes_;
    // An unlinked program has no routes. Resetting the serial makes sure that the next linked
    // program builds its list.
    if (!program->linked) {
        pairs.clear();
        routes_serial_ = 0;
    } else if (routes_serial_ != program->routes_serial || program->routes_serial == 0) {
        // A serial of 0 is never taken as a match, so such a program has its pairs found again
        // each time this point is reached.
        pairs.clear();
        routes_serial_ = program->routes_serial;
        const int total = program->metadata.get_attribute_count();
        for (int i = 0; i < total; ++i) {
            std::string name;
            int host = -1;
            drivers::shader_var_type type = drivers::shader_var_type::none;
            int array_size = 0;
            if (!program->metadata.get_attribute_info(i, name, host, type, array_size) || host < 0) {
                continue;
            }
            // An attribute without a route uses its host location as the guest one.
            const int guest = program->get_routed_attribute_num(host, true).value_or(host);
            const int slots = type == drivers::shader_var_type::mat2   ? 2
                              : type == drivers::shader_var_type::mat3 ? 3
                              : type == drivers::shader_var_type::mat4 ? 4
                                                                       : 1;
            // A matrix takes one location for each column. A mat3 at guest location 2 and host
            // location 5 gives the pairs 2-5, 3-6 and 4-7. Columns that fall outside the guest's
            // attribute range are dropped, which also keeps the index into vertex_attribs within
            // bounds.
            for (int k = 0; k < slots; ++k) {
                if (guest + k >= 0 && guest + k < static_cast<int>(attribute_count)) {
                    pairs.emplace_back(guest + k, host + k);
                }
            }
        }
    }
    std::vector<drivers::input_descriptor> &descs = layout_descs_;
    std::vector<u64> &buffers = layout_buffers_;
    // The vectors are members that are cleared and refilled, so their storage is kept from draw to
    // draw.
    descs.clear();
    buffers.clear();
    bool reupload = false;
    for (const auto &[guest, host] : pairs) {
        gles2_vertex_attrib &a = vertex_attribs[static_cast<std::size_t>(guest)];
        const bool enabled = (attrib_enabled_mask >> guest) & 1;
        drivers::input_descriptor d{};
        d.location = host;
        if (enabled) {
            a.use_current_value = 0;
            u32 slot = 0;
            s32 offset = 0;
            u32 error = 0;
            if (!retrieve_vertex_buffer_slot(buffers, driver, process, a, first, count, slot, offset, reupload, error)) {
                draw_error_ = error;
                return false;
            }
            drivers::data_format format = drivers::data_format::sfloat;
            gl_enum_to_drivers_data_format(a.data_type, format);
            d.offset = offset;
            d.stride = a.stride;
            d.buffer_slot = static_cast<s32>(slot);
            // Packs the descriptor into one word: component count in bits 0 to 3, data format from
            // bit 4, normalized in bit 12, and per instance in bit 13. Three normalized components
            // give 3, plus the format shifted by 4, plus 0x1000.
            d.format = (static_cast<u32>(a.size) & 0xF) | (static_cast<u32>(format) << 4) |
                       (a.normalized ? 0x1000u : 0u) | (a.per_instance ? 0x2000u : 0u);
        } else {
            a.use_current_value = 1;
            // No constant value has been given, so the attribute gets no descriptor.
            if (a.current_value_size == 0) {
                continue;
            }
            u64 buffer = 0;
            u64 offset = 0;
            // A disabled array still needs a value for the shader to read, so the constant is
            // written to a streamed vertex buffer. Each component takes 4 bytes: a size of 3
            // pushes 12.
            if (!push_client_bytes(vertex_buffer_pusher, vertex_pusher_size, driver,
                                   reinterpret_cast<const u8 *>(a.current_value), a.current_value_size * 4, buffer,
                                   offset)) {
                draw_error_ = gl_error::out_of_memory;
                return false;
            }
            u32 slot = 0;
            // Reuses the slot of a buffer that is already listed, so constants that land in the
            // same streamed buffer share one slot and differ in offset.
            while (slot < buffers.size() && buffers[slot] != buffer) {
                ++slot;
            }
            if (slot == buffers.size()) {
                buffers.push_back(buffer);
            }
            d.offset = static_cast<s32>(offset);
            d.stride = static_cast<s32>(a.current_value_size * 4);
            d.buffer_slot = static_cast<s32>(slot);
            // The per-instance bit keeps the value from advancing with each vertex, so all
            // vertices of an instance read the same constant.
            d.format = a.current_value_size | (static_cast<u32>(drivers::data_format::sfloat) << 4) | 0x2000u;
        }
        descs.push_back(d);
    }
    if (!send_input_layout(driver, input_layout_handle, descs, buffers)) {
        return false;
    }
    // When a slot lookup asked for a reupload, attrib_changed is left alone. If it was set, the
    // next draw takes the full path instead of reusing this layout.
    if (!reupload) {
        attrib_changed = false;
    }
    input_layout_first_vertex = first;
    input_layout_vertex_count = count;
    cmd_builder.bind_input_descriptors(input_layout_handle);
    return true;
}

// False means that the default target is bound and the outputs are untouched. True means that a
// framebuffer object is bound, and the caller must then look at error: the handle, alpha and scale
// are filled in only when it is 0.
bool egl_context_es2::copy_source(drivers::graphics_driver *driver, egl_controller &controller, u64 &handle,
                                  bool &alpha, double &scale, u32 &error) {
    if (binded_framebuffer == 0) {
        return false;
    }
    // Set in advance, so each early return below reports an incomplete framebuffer.
    error = gl_error::invalid_framebuffer_operation;
    gles_framebuffer_object *fb = bound_framebuffer_object();
    if (!fb || fb->completed() != GL_FRAMEBUFFER_COMPLETE) {
        return true;
    }
    const auto pair = fb->get_pair_read_specs();
    if (!pair || fb->ready_for_draw(controller, driver) != 0) {
        return true;
    }
    // The copy is recorded in the list that now draws into the framebuffer.
    framebuffer_changed = false;
    handle = fb->driver_handle();
    alpha = pair->first == GL_RGBA;
    scale = upscale_factor();
    error = 0;
    return true;
}

namespace {

template <typename T>
void put(void *out, std::size_t i, double value) {
    static_cast<T *>(out)[i] = static_cast<T>(value);
}

void write_value(void *out, gles_get_data_type type, std::size_t i, double value) {
    switch (type) {
    case gles_get_data_type::integer:
        put<u32>(out, i, value);
        break;
    case gles_get_data_type::real:
        put<float>(out, i, value);
        break;
    case gles_get_data_type::fixed:
        put<s32>(out, i, value);
        break;
    case gles_get_data_type::boolean:
        // Any nonzero value becomes 1, where a plain cast to a byte would turn 256 into 0.
        static_cast<u8 *>(out)[i] = value != 0.0 ? 1 : 0;
        break;
    }
}

u32 blend_equation_enum(drivers::blend_equation e) {
    switch (static_cast<u32>(e)) {
    case 1:
        return GL_FUNC_SUBTRACT;
    case 2:
        return GL_FUNC_REVERSE_SUBTRACT;
    // Values other than 1 and 2 read back as plain addition.
    default:
        return GL_FUNC_ADD;
    }
}

} // namespace

u32 egl_context_es2::get_data(drivers::graphics_driver *driver, u32 pname, void *out, gles_get_data_type type) {
    // The shared context answers first, and a nonzero count ends the query. Only names it does not
    // know reach the switch.
    if (const u32 written = egl_context_es_shared::get_data(driver, pname, out, type)) {
        return written;
    }
    // A double holds every 32-bit integer exactly, so object names and enum values pass through it
    // unchanged.
    double value = 0;
    switch (pname) {
    case GL_STENCIL_BITS:
        value = 8;
        break;
    case GL_MAX_VERTEX_ATTRIBS:
    case GL_MAX_TEXTURE_IMAGE_UNITS:
    case GL_MAX_VERTEX_TEXTURE_IMAGE_UNITS:
        value = 8;
        break;
    case GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS:
        value = 16;
        break;
    case GL_BLEND_EQUATION_RGB:
        value = blend_equation_enum(blend_equation_rgb);
        break;
    case GL_BLEND_EQUATION_ALPHA:
        value = blend_equation_enum(blend_equation_a);
        break;
    case GL_TEXTURE_BINDING_2D:
        // An active unit beyond the kept ones reads as 0, the same as no texture, and the array is
        // not indexed.
        value = active_texture_unit < texture_unit_count ? texture_units[active_texture_unit] : 0;
        break;
    case GL_BLEND_SRC_RGB:
        value = driver_blend_factor_to_gl_enum(source_factor_rgb);
        break;
    case GL_BLEND_DST_RGB:
        value = driver_blend_factor_to_gl_enum(dest_factor_rgb);
        break;
    case GL_BLEND_SRC_ALPHA:
        value = driver_blend_factor_to_gl_enum(source_factor_a);
        break;
    case GL_BLEND_DST_ALPHA:
        value = driver_blend_factor_to_gl_enum(dest_factor_a);
        break;
    case GL_CURRENT_PROGRAM:
        value = current_program ? current_program->object_name() : 0;
        break;
    case GL_NUM_SHADER_BINARY_FORMATS:
        value = 0;
        break;
    case GL_FRAMEBUFFER_BINDING:
        value = binded_framebuffer;
        break;
    case GL_RENDERBUFFER_BINDING:
        value = binded_renderbuffer;
        break;
    default:
        // Zero values written tells the caller that the name is unknown here too.
        return 0;
    }
    write_value(out, type, 0, value);
    return 1;
}

} // namespace tavrin::dispatch
