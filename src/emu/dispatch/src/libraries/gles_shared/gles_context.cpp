// Guest OS thread, inside dispatch calls under the kernel lock. The lists
// filled here run later on the frontend thread; client data reach them only
// through the pushers, whose blocks pass to the driver with the uploads.

#include "libraries/gles_shared/gles_context.h"
#include "libraries/gles_shared/gl_enums.h"
#include "libraries/gles_shared/gles_conversions.h"

#include <bridge/guest_copy.h>
#include <common/log.h>
#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>
#include <kernel/state_archive.h>
#include <services/window/screen.h>

#include <algorithm>
#include <cstring>

namespace tavrin::dispatch {

namespace {

// The result of the conversion is not checked: `out` starts as `always`, and that stands whenever
// the conversion leaves it untouched.
drivers::condition_func converted_func(u32 value) {
    drivers::condition_func out = drivers::condition_func::always;
    cond_func_from_gl_enum(value, out);
    return out;
}

// Works like converted_func, with `keep` as the value that stands when the conversion writes
// nothing.
drivers::stencil_action converted_action(u32 value) {
    drivers::stencil_action out = drivers::stencil_action::keep;
    stencil_action_from_gl_enum(value, out);
    return out;
}

} // namespace

// Several guest formats share one driver format, so the result alone can't tell them apart:
// GL_ALPHA and GL_LUMINANCE both give r8, and GL_BGRA_EXT gives rgba with no sign of its byte
// order. Anything not listed falls to rgb rather than failing, so a caller that must refuse
// unknown formats has to do it beforehand.
drivers::texture_format gl_internal_format_to_driver(u32 gl_format) {
    switch (gl_format) {
    case GL_RGBA:
    case GL_BGRA_EXT:
        return drivers::texture_format::rgba;
    case GL_LUMINANCE_ALPHA:
        return drivers::texture_format::rg8;
    case GL_ALPHA:
    case GL_LUMINANCE:
        return drivers::texture_format::r8;
    default:
        return drivers::texture_format::rgb;
    }
}

// A null namespace starts a share group of its own. The first context of a group becomes its
// active one; a context that joins later does not displace it here, but takes the place in
// flush_state_changes.
egl_context_es_shared::egl_context_es_shared(std::shared_ptr<gles_object_namespace> ns)
    : object_namespace(ns ? std::move(ns) : std::make_shared<gles_object_namespace>()) {
    if (!object_namespace->active_context) {
        object_namespace->active_context = this;
    }
}

// The namespace can outlive this context through other holders of the shared pointer, so a pointer
// back to it must not stay behind.
egl_context_es_shared::~egl_context_es_shared() {
    if (object_namespace && object_namespace->active_context == this) {
        object_namespace->active_context = nullptr;
    }
}

// What happens to the shared objects depends on who else holds the namespace. With other holders,
// this context only steps down as the active one and the objects stay. As the last holder, it
// destroys the objects and then the pooled driver handles. The pushers belong to this context
// alone and go in both cases.
void egl_context_es_shared::destroy(drivers::graphics_driver *driver, drivers::graphics_command_builder &builder) {
    gles_object_namespace &ns = *object_namespace;
    if (object_namespace.use_count() > 1) {
        if (ns.active_context == this) {
            ns.active_context = nullptr;
        }
    } else {
        // Must come before destroy_objects: the objects find the list for their commands through
        // the active context, and the active one may be null or another at this point.
        ns.active_context = this;
        // The objects' own commands go into this context's list, which
        // goes to the driver ahead of the destruction list.
        ns.destroy_objects();
        // The pools are emptied after the objects, so a handle that went into a pool while its
        // object was being destroyed is caught as well.
        for (auto &pool : ns.texture_pools) {
            while (!pool.empty()) {
                builder.destroy(pool.top());
                pool.pop();
            }
        }
        while (!ns.buffer_pool.empty()) {
            builder.destroy(ns.buffer_pool.top());
            ns.buffer_pool.pop();
        }
        ns.active_context = nullptr;
    }
    vertex_buffer_pusher.destroy(builder);
    index_buffer_pusher.destroy(builder);
    // When the caller passes this context's own list as `builder`, the destroy commands are
    // already in it and it is not handed over at this step.
    if (&builder != &cmd_builder) {
        hand_over_commands(driver, cmd_builder);
    }
    egl_context::destroy(driver, builder);
}

// Ends the current list and starts the next. The staged vertex and index bytes go first, in a list
// of their own, because the draws already in cmd_builder read the driver buffers these uploads
// fill. Only at the end of a frame do the pushers return to their first slot; after any other
// flush they carry on with the slot the flush moved them to.
void egl_context_es_shared::flush_to_driver(egl_controller &, drivers::graphics_driver *driver, bool end_of_frame) {
    drivers::graphics_command_builder uploads;
    vertex_buffer_pusher.flush(uploads);
    index_buffer_pusher.flush(uploads);
    hand_over_commands(driver, uploads);
    // Changes still pending belong to the list about to leave, so they are recorded before it is
    // handed over. The new list then gets the whole state from init_context_state, as it starts
    // with none.
    flush_state_changes();
    hand_over_commands(driver, cmd_builder);
    on_list_restarted();
    init_context_state();
    if (end_of_frame) {
        vertex_buffer_pusher.done_frame();
        index_buffer_pusher.done_frame();
    }
}

// A size of -1 by -1 stands for the whole draw surface. The first call with a surface writes the
// real size into `stored`, so with a 640 by 360 surface the rectangle stays 640 by 360 from then
// on, until on_surface_changed puts the marker back. Without a surface the marker is returned as
// it is. The method is const, yet it changes the caller's rectangle.
rect egl_context_es_shared::resolved_rect(rect &stored) const {
    if (stored.size.x == -1 && stored.size.y == -1 && draw_surface) {
        stored.size = draw_surface->size;
    }
    return stored;
}

void egl_context_es_shared::emit_scaled_rect(bool viewport_rect) {
    rect r = resolved_rect(viewport_rect ? viewport : scissor_box);
    // Without a draw surface there is nothing to measure against.
    if (!draw_surface) {
        return;
    }
    // Guest units become target pixels here. With a scale of 2, a rectangle at (10, 20) of 100 by
    // 50 is sent as (20, 40) with size (200, -100). The height is negated as a double and clamped
    // last: the lowest int has no positive counterpart, so at scale 1 it ends as 2147483647
    // instead of overflowing.
    const float scale = draw_surface->current_scale;
    // The guest's numbers are any ints: scaled past the int range they stop
    // at its ends.
    const auto scaled = [scale](s32 v) { return clamp_to_s32(static_cast<float>(v) * scale); };
    // A negative height: y counts from the bottom of the target, as in GL.
    const rect out(vec2(scaled(r.top.x), scaled(r.top.y)),
                   vec2(scaled(r.size.x), clamp_to_s32(-static_cast<double>(static_cast<float>(r.size.y) * scale))));
    if (viewport_rect) {
        cmd_builder.set_viewport(out);
    } else {
        cmd_builder.clip_rect(out);
    }
}

// Brings cmd_builder up to date before a clear or the end of a list: first the textures waiting
// for an update, then each state group whose bit is set. Nothing here sends the features in
// enabled_caps; init_context_state does that.
void egl_context_es_shared::flush_state_changes() {
    gles_object_namespace &ns = *object_namespace;
    ns.active_context = this;
    // Takes the head of the list until none is left. A texture that is still the head after its
    // update is unlinked here, since otherwise the loop would meet it again and never end.
    while (gles_driver_texture *texture = ns.dirty_textures) {
        texture->update();
        if (ns.dirty_textures == texture) {
            ns.unlink_dirty(texture);
        }
    }
    // Tested after the textures, so they are updated even when no state bit is set, and a bit
    // raised during an update is still sent in this pass.
    if (state_changes == 0) {
        return;
    }
    drivers::graphics_command_builder &b = cmd_builder;
    const u64 c = state_changes;
    if (c & gles_change::cull_face) {
        b.set_cull_face(cull_face_mode);
    }
    if (c & gles_change::scissor) {
        emit_scaled_rect(false);
    }
    if (c & gles_change::front_face) {
        b.set_front_face_rule(front_face_rule);
    }
    if (c & gles_change::viewport) {
        emit_scaled_rect(true);
    }
    if (c & gles_change::colour_mask) {
        b.set_color_mask(color_mask);
    }
    // The argument order, with units first and factor last, has to match the call in
    // init_context_state; a change to one needs the same change in the other.
    if (c & gles_change::polygon_offset) {
        b.set_depth_bias(polygon_offset_units, 1.0f, polygon_offset_factor);
    }
    if (c & gles_change::stencil_mask_front) {
        b.set_stencil_mask(drivers::rendering_face::front, stencil_mask_front);
    }
    if (c & gles_change::stencil_mask_back) {
        b.set_stencil_mask(drivers::rendering_face::back, stencil_mask_back);
    }
    // One command carries both equations and all four factors, so a change to any of them sends
    // the six together.
    if (c & gles_change::blend) {
        b.blend_formula(blend_equation_rgb, blend_equation_a, source_factor_rgb, dest_factor_rgb, source_factor_a,
                        dest_factor_a);
    }
    if (c & gles_change::line_width) {
        b.set_line_width(line_width);
    }
    if (c & gles_change::depth_mask) {
        b.set_depth_mask(depth_mask);
    }
    if (c & gles_change::depth_func) {
        b.set_depth_pass_condition(converted_func(depth_func));
    }
    if (c & gles_change::depth_range) {
        b.set_depth_range(depth_range_min, depth_range_max);
    }
    if (c & gles_change::stencil_func_front) {
        b.set_stencil_pass_condition(drivers::rendering_face::front, converted_func(stencil_func_front),
                                     stencil_func_ref_front, stencil_func_mask_front);
    }
    if (c & gles_change::stencil_func_back) {
        b.set_stencil_pass_condition(drivers::rendering_face::back, converted_func(stencil_func_back),
                                     stencil_func_ref_back, stencil_func_mask_back);
    }
    if (c & gles_change::stencil_op_front) {
        b.set_stencil_action(drivers::rendering_face::front, converted_action(stencil_fail_action_front),
                             converted_action(stencil_depth_fail_action_front),
                             converted_action(stencil_depth_pass_action_front));
    }
    if (c & gles_change::stencil_op_back) {
        b.set_stencil_action(drivers::rendering_face::back, converted_action(stencil_fail_action_back),
                             converted_action(stencil_depth_fail_action_back),
                             converted_action(stencil_depth_pass_action_back));
    }
    if (c & gles_change::blend_colour) {
        b.set_blend_colour(blend_colour);
    }
    // Cleared only once every group has been recorded. Clearing it earlier would lose nothing in
    // `c`, but a new group tested against state_changes itself would then be skipped.
    state_changes = 0;
}

// Records the full state, whatever state_changes says, because a fresh list can't rely on what an
// earlier one set. The bits are left alone, so a change still flagged is sent again by the next
// flush_state_changes. A new piece of state needs a line both here and there: here for new lists,
// there for changes within one.
void egl_context_es_shared::init_context_state() {
    forget_sent_state();
    drivers::graphics_command_builder &b = cmd_builder;
    // The target is bound before the viewport and clip that are measured against it. A missing
    // read surface is passed as handle 0; without a draw surface nothing is bound and
    // emit_scaled_rect sends nothing.
    if (draw_surface) {
        b.bind_bitmap(draw_surface->driver_bitmap, read_surface ? read_surface->driver_bitmap : 0);
    }
    b.set_cull_face(cull_face_mode);
    b.set_front_face_rule(front_face_rule);
    b.set_color_mask(color_mask);
    b.set_stencil_mask(drivers::rendering_face::front, stencil_mask_front);
    b.set_stencil_mask(drivers::rendering_face::back, stencil_mask_back);
    b.set_blend_colour(blend_colour);
    b.set_depth_pass_condition(converted_func(depth_func));
    b.set_depth_mask(depth_mask);
    b.blend_formula(blend_equation_rgb, blend_equation_a, source_factor_rgb, dest_factor_rgb, source_factor_a,
                    dest_factor_a);
    b.set_line_width(line_width);
    b.set_depth_bias(polygon_offset_units, 1.0f, polygon_offset_factor);
    b.set_depth_range(depth_range_min, depth_range_max);
    b.set_stencil_pass_condition(drivers::rendering_face::front, converted_func(stencil_func_front),
                                 stencil_func_ref_front, stencil_func_mask_front);
    b.set_stencil_pass_condition(drivers::rendering_face::back, converted_func(stencil_func_back),
                                 stencil_func_ref_back, stencil_func_mask_back);
    b.set_stencil_action(drivers::rendering_face::front, converted_action(stencil_fail_action_front),
                         converted_action(stencil_depth_fail_action_front),
                         converted_action(stencil_depth_pass_action_front));
    b.set_stencil_action(drivers::rendering_face::back, converted_action(stencil_fail_action_back),
                         converted_action(stencil_depth_fail_action_back),
                         converted_action(stencil_depth_pass_action_back));
    const auto on = [this](u64 bit) { return (enabled_caps & bit) != 0; };
    // In GL an enabled logic operation takes the place of blending, so blending is switched off
    // for the driver while colour_logic_op is on. The guest's own blend bit stays set in
    // enabled_caps and takes effect again once the logic operation is disabled.
    b.set_feature(drivers::graphics_feature::blend, on(gles_cap::blend) && !on(gles_cap::colour_logic_op));
    b.set_feature(drivers::graphics_feature::clipping, on(gles_cap::scissor_test));
    b.set_feature(drivers::graphics_feature::cull, on(gles_cap::cull_face));
    b.set_feature(drivers::graphics_feature::depth_test, on(gles_cap::depth_test));
    b.set_feature(drivers::graphics_feature::dither, on(gles_cap::dither));
    b.set_feature(drivers::graphics_feature::line_smooth, on(gles_cap::line_smooth));
    b.set_feature(drivers::graphics_feature::multisample, on(gles_cap::multisample));
    b.set_feature(drivers::graphics_feature::polygon_offset_fill, on(gles_cap::polygon_offset_fill));
    b.set_feature(drivers::graphics_feature::sample_alpha_to_coverage, on(gles_cap::sample_alpha_to_coverage));
    b.set_feature(drivers::graphics_feature::sample_alpha_to_one, on(gles_cap::sample_alpha_to_one));
    b.set_feature(drivers::graphics_feature::sample_coverage, on(gles_cap::sample_coverage));
    b.set_feature(drivers::graphics_feature::stencil_test, on(gles_cap::stencil_test));
    emit_scaled_rect(false);
    emit_scaled_rect(true);
    if (draw_surface && draw_surface->screen) {
        const u32 mode = static_cast<u32>(draw_surface->screen->display_mode);
        // For these modes the bitmap's alpha reads as one wherever it is sampled, so whatever
        // alpha the guest's drawing leaves there has no effect on the colour shown. It applies
        // only to surfaces tied to a screen.
        if (mode == 8 || mode == 11 || mode == 12) {
            b.set_swizzle(draw_surface->driver_bitmap, drivers::channel_swizzle::red, drivers::channel_swizzle::green,
                          drivers::channel_swizzle::blue, drivers::channel_swizzle::one);
        }
    }
}

// Both rectangles go back to the whole-surface marker, which drops any the guest had set; the next
// emit_scaled_rect fills in the new size. The surfaces are read from the members and not from the
// arguments, so the caller must have stored the new ones first. With either missing, nothing is
// recorded yet.
void egl_context_es_shared::on_surface_changed(drivers::graphics_driver *, egl_surface *, egl_surface *) {
    viewport = rect(vec2(0, 0), vec2(-1, -1));
    scissor_box = rect(vec2(0, 0), vec2(-1, -1));
    if (draw_surface && read_surface) {
        init_context_state();
    }
}

// A clear obeys the scissor box and the colour, depth and stencil masks, so pending changes to
// them have to be in the list ahead of it.
bool egl_context_es_shared::prepare_for_clear(drivers::graphics_driver *, egl_controller &) {
    flush_state_changes();
    return true;
}

// `entry` is the charge for the object's bookkeeping, and ownership of it passes to the namespace.
// Names freed earlier are given out again, lowest first. A result of 0, which never names a buffer
// in GL, means the object could not be added.
u32 egl_context_es_shared::generate_buffer(common::host_memory_charge entry) {
    const u32 name = object_namespace->lowest_free_buffer_name();
    return object_namespace->add_buffer(name, std::move(entry)) ? name : 0;
}

// As in GL, a name that was generated but never bound is not yet a buffer, hence the test of
// ever_bound.
bool egl_context_es_shared::is_buffer(u32 name) const {
    const auto &buffers = object_namespace->buffer_objects;
    const auto it = buffers.find(name);
    return it != buffers.end() && it->second && it->second->ever_bound;
}

// GL ES lets a guest bind a name it never generated, so an unknown name gets its object here. The
// result is 0 on success or the GL error to raise; on an error the context's binding stays as it
// was. Name 0 skips the lookup and just unbinds.
u32 egl_context_es_shared::bind_buffer(u32 target, u32 name) {
    if (target != GL_ARRAY_BUFFER && target != GL_ELEMENT_ARRAY_BUFFER) {
        return gl_error::invalid_enum;
    }
    if (name != 0) {
        gles_object_namespace &ns = *object_namespace;
        const auto it = ns.buffer_objects.find(name);
        gles_driver_buffer *buffer = it != ns.buffer_objects.end() && it->second ? it->second.get() : nullptr;
        if (!buffer) {
            common::host_memory_charge entry;
            // The charge is taken before the namespace is touched, so a refusal leaves the name's
            // entry as it was.
            if (!entry.hold(memory_account, gles_driver_object::entry_host_bytes)) {
                return gl_error::out_of_memory;
            }
            // The name is known but its slot holds no object: the old entry is removed so that the
            // name can be added afresh. `it` must not be used after this.
            if (it != ns.buffer_objects.end()) {
                ns.erase_buffer(name);
            }
            buffer = ns.add_buffer(name, std::move(entry));
            if (!buffer) {
                return gl_error::out_of_memory;
            }
        }
        buffer->ever_bound = true;
    }
    (target == GL_ARRAY_BUFFER ? binded_array_buffer : binded_elements_buffer) = name;
    return 0;
}

// Name 0 and unknown names are ignored, as GL asks. Only this context's bindings are reset;
// another context of the group keeps the name, and its binded_buffer gives null once the object is
// gone.
void egl_context_es_shared::delete_buffer(u32 name) {
    auto &buffers = object_namespace->buffer_objects;
    const auto it = buffers.find(name);
    if (name == 0 || it == buffers.end()) {
        return;
    }
    if (binded_array_buffer == name) {
        binded_array_buffer = 0;
    }
    if (binded_elements_buffer == name) {
        binded_elements_buffer = 0;
    }
    // Runs while the object is still in the namespace, so the hook can still look it up. The erase
    // has to stay last.
    on_buffer_deleted(name);
    attrib_changed = true;
    object_namespace->erase_buffer(name);
}

// Null covers three cases: nothing bound, a name no longer in the namespace, and a name whose slot
// is empty. Callers must expect it even after a successful bind, since another context of the
// group may have deleted the buffer.
gles_driver_buffer *egl_context_es_shared::binded_buffer(bool array) {
    const u32 name = array ? binded_array_buffer : binded_elements_buffer;
    if (name == 0) {
        return nullptr;
    }
    const auto it = object_namespace->buffer_objects.find(name);
    return it == object_namespace->buffer_objects.end() ? nullptr : it->second.get();
}

// Tries to point straight at guest memory and copies only when the range is not contiguous on the
// host. The result may therefore be guest memory or scratch_, which the next call can overwrite or
// move: use the bytes before calling again, and never write or free them. Null means the size is
// past the pusher's limit or the range can't be read.
const u8 *egl_context_es_shared::read_client_bytes(kernel::process *process, u32 address, u64 size) {
    if (size > graphics_buffer_pusher::max_buffer_size) {
        return nullptr;
    }
    // Mapped in one run of host memory (nearly always): read in place, as
    // the bytes are only compared and copied into the pusher.
    if (size != 0) {
        if (const u8 *in_page = hle::detail::page_span(process, address, size)) {
            return in_page;
        }
        if (const void *in_place = hle::get_raw_pointer(process, address, static_cast<std::size_t>(size))) {
            return static_cast<const u8 *>(in_place);
        }
    }
    // The scratch buffer only grows, so repeated reads of similar size don't allocate again.
    if (scratch_.size() < size) {
        scratch_.resize(size);
    }
    if (!hle::read_guest(process, address, scratch_.data(), static_cast<std::size_t>(size))) {
        return nullptr;
    }
    return scratch_.data();
}

// Stages `data` and gives the driver buffer and offset where a draw will find it. The first push
// through a pusher fixes its slot size; `pusher_size` is ignored from then on. False means
// refused, while true with `buffer` at 0 means the driver buffer could not be made.
bool egl_context_es_shared::push_client_bytes(graphics_buffer_pusher &pusher, u64 pusher_size,
                                              drivers::graphics_driver *driver, const u8 *data, u64 size,
                                              u64 &buffer, u64 &offset) {
    // The driver of this push: a later one may be another.
    push_driver_ = driver;
    if (pusher.buffer_size() == 0) {
        pusher.initialize(pusher_size);
        pusher.set_memory_account(memory_account);
        // Uploads made so far go ahead of the draws already recorded, so
        // the pusher may reuse its first slots.
        pusher.set_flush_request([this] {
            // Both pushers are flushed, although only one is full, because the recorded draws may
            // read from either. A push can thus end the epoch of both, and places obtained earlier
            // are no longer promised to keep their bytes.
            drivers::graphics_command_builder uploads;
            vertex_buffer_pusher.flush(uploads);
            index_buffer_pusher.flush(uploads);
            hand_over_commands(push_driver_, uploads);
            hand_over_commands(push_driver_, cmd_builder);
            on_list_restarted();
            init_context_state();
            vertex_buffer_pusher.done_frame();
            index_buffer_pusher.done_frame();
        });
    }
    // A draw often sends the same bytes as one shortly before. If a push of this epoch has the
    // same size and contents, its place is reused: 1200 equal bytes sent twice are staged once.
    // The epoch is compared first because an older place may since have been given to other data.
    for (const client_push &p : recent_pushes_) {
        if (p.pusher == &pusher && p.epoch == pusher.epoch() && p.size == size && size != 0) {
            const u8 *staged = pusher.staged(p.slot, p.offset, size);
            if (staged && std::memcmp(staged, data, size) == 0) {
                buffer = p.handle;
                offset = p.offset;
                last_push_slot_ = p.slot;
                return true;
            }
        }
    }
    const std::optional<u64> handle = pusher.push_buffer(driver, data, size, offset);
    if (!handle) {
        return false;
    }
    buffer = *handle;
    last_push_slot_ = pusher.current_buffer();
    // Read after the push, since the push itself may have moved to another slot or begun a new
    // epoch. A zero handle is not remembered, or later pushes would match it instead of trying to
    // make the buffer again. When the table is full the oldest entry is overwritten.
    if (buffer != 0 && size != 0) {
        recent_pushes_[next_push_] = {&pusher, pusher.epoch(), buffer, offset, size, pusher.current_buffer()};
        next_push_ = (next_push_ + 1) % recent_pushes_.size();
    }
    return true;
}

// `handle` is both input and output: 0 asks for the layout to be made at once through the driver,
// and later changes travel as commands in the list. `buffers` is bound from slot 0, so each
// buffer_slot in `descs` has to be an index into it.
bool egl_context_es_shared::send_input_layout(drivers::graphics_driver *driver, u64 &handle,
                                              std::vector<drivers::input_descriptor> &descs,
                                              const std::vector<u64> &buffers) {
    // A field left out of this comparison would not count as a change, and the driver would keep
    // the old layout; a new descriptor field that matters must be added.
    const auto same = [](const drivers::input_descriptor &a, const drivers::input_descriptor &b) {
        return a.location == b.location && a.offset == b.offset && a.format == b.format && a.stride == b.stride &&
               a.buffer_slot == b.buffer_slot;
    };
    if (handle == 0) {
        handle = drivers::create_input_descriptors(driver, descs.data(), static_cast<u32>(descs.size()));
        if (handle == 0) {
            return false;
        }
        sent_descs_ = descs;
        layout_sent_ = true;
    } else if (!layout_sent_ || !std::equal(descs.begin(), descs.end(), sent_descs_.begin(), sent_descs_.end(), same)) {
        // An unchanged layout is not sent: activation then finds every
        // attribute still applied.
        cmd_builder.update_input_descriptors(handle, descs.data(), static_cast<u32>(descs.size()));
        sent_descs_ = descs;
        layout_sent_ = true;
    }
    if (!buffers_sent_ || buffers != sent_buffers_) {
        cmd_builder.set_vertex_buffers(buffers.data(), 0, static_cast<u32>(buffers.size()));
        sent_buffers_ = buffers;
        buffers_sent_ = true;
    }
    return true;
}

// Skips a bind that would repeat the last one on the unit. In sent_textures_ 0 means "not known",
// so a bind of handle 0 is always sent. Units outside the table, including a negative one, which
// turns into a huge index, are not tracked and always bind.
void egl_context_es_shared::bind_unit_texture(u64 handle, int unit) {
    const auto at = static_cast<std::size_t>(unit);
    if (at < sent_textures_.size()) {
        if (handle != 0 && sent_textures_[at] == handle) {
            return;
        }
        sent_textures_[at] = handle;
    }
    cmd_builder.bind_texture(handle, unit);
}

void egl_context_es_shared::forget_sent_state() {
    // The driver's vertex buffer slots are shared: the next draw builds its
    // buffers and layout again rather than only binding the layout.
    attrib_changed = true;
    // Flags are used because an empty layout or buffer list could equal the stored one by chance;
    // with the flag down, the next send_input_layout sends whatever it is given.
    layout_sent_ = false;
    buffers_sent_ = false;
    sent_textures_.fill(0);
}

// Finds the driver buffer and byte offset for one attribute. A negative `first` means that the
// range starts at vertex 0 and `count` is a guess. On false, `error` holds the GL error to raise,
// or stays 0 when the attribute's buffer object no longer exists. `needs_reupload` is only ever
// set, so the caller clears it before the first attribute.
bool egl_context_es_shared::retrieve_vertex_buffer_slot(std::vector<u64> &buffers, drivers::graphics_driver *driver,
                                                        kernel::process *process, const gles_vertex_attrib &attrib,
                                                        s32 first, s32 count, u32 &slot, s32 &offset,
                                                        bool &needs_reupload, u32 &error) {
    error = 0;
    const u64 first_vertex = first < 0 ? 0 : static_cast<u64>(first);
    const u64 stride = get_gl_attrib_stride(attrib);
    u64 handle = 0;
    if (attrib.buffer_obj != 0) {
        const auto it = object_namespace->buffer_objects.find(attrib.buffer_obj);
        if (it == object_namespace->buffer_objects.end() || !it->second) {
            return false;
        }
        // The driver must not read past the buffer the guest gave: every
        // vertex of the range, a guessed one from the first vertex on.
        const u64 element = u64{gl_component_size(attrib.data_type)} * static_cast<u64>(std::max(attrib.size, 0));
        // The last vertex needs only its own components, not a full stride. With offset 12, stride
        // 20, first 2, count 3 and three floats, `at` is 52 and the end is 52 + 40 + 12 = 104: a
        // buffer of 104 bytes passes and one of 103 is refused. A count below 1 is checked as one
        // vertex.
        const u64 vertices = static_cast<u64>(std::max(count, 1));
        const u64 at = u64{attrib.offset} + stride * first_vertex;
        if (at + stride * (vertices - 1) + element > it->second->data_size) {
            error = gl_error::invalid_operation;
            return false;
        }
        offset = static_cast<s32>(at);
        handle = it->second->driver_handle();
    } else {
        const u64 start = u64{attrib.offset} + stride * first_vertex;
        const u64 length = stride * static_cast<u64>(count < 0 ? 0 : count);
        // Guest addresses have 32 bits, so a range may end exactly at 4 GiB but not beyond. For
        // client data the offset is the guest's pointer itself, and 0 is a null pointer.
        if (start + length > (u64{1} << 32) || attrib.offset == 0) {
            LOG_ERROR(hle_dispatcher, "Unable to retrieve raw pointer of non-buffer binded attribute!");
            error = gl_error::invalid_value;
            return false;
        }
        u64 readable = length;
        if (first < 0) {
            // The count is a guess: take what is mapped of it.
            const u64 page = process ? hle::detail::guest_page_size(process) : 0x1000;
            const u64 end = start + length;
            // Probes one byte per page, the first at `start` and the others at page starts. With
            // pages of 0x1000, start 0x1F00 and length 0x300, it probes 0x1F00 and 0x2000; if the
            // second is unmapped, 0x100 bytes remain. The mask needs a page size that is a power
            // of two.
            for (u64 at = start & ~(page - 1); at < end; at += page) {
                if (!hle::get_raw_pointer(process, static_cast<address>(std::max(at, start)), 1)) {
                    readable = at > start ? at - start : 0;
                    break;
                }
            }
        }
        // Checked after the trimming, so a large guess fails only if that much is really mapped.
        if (readable > vertex_pusher_size) {
            error = gl_error::out_of_memory;
            return false;
        }
        const u8 *bytes = read_client_bytes(process, static_cast<u32>(start), readable);
        if (!bytes || (readable == 0 && length != 0)) {
            LOG_ERROR(hle_dispatcher, "Unable to retrieve raw pointer of non-buffer binded attribute!");
            error = gl_error::invalid_value;
            return false;
        }
        u64 pushed_offset = 0;
        if (!push_client_bytes(vertex_buffer_pusher, vertex_pusher_size, driver, bytes, readable, handle,
                               pushed_offset)) {
            error = gl_error::out_of_memory;
            return false;
        }
        offset = static_cast<s32>(pushed_offset);
        // The guest can rewrite its own memory without any GL call, so these bytes have to be
        // fetched again for a later draw.
        needs_reupload = true;
    }
    // Attributes that lie in the same driver buffer share a slot: handles 7, 9 and 7 give slots 0,
    // 1 and 0. The scan is linear over a list as short as the number of attributes.
    const auto found = std::find(buffers.begin(), buffers.end(), handle);
    if (found == buffers.end()) {
        buffers.push_back(handle);
        slot = static_cast<u32>(buffers.size() - 1);
    } else {
        slot = static_cast<u32>(found - buffers.begin());
    }
    return true;
}

// The same calls save and load, so the order of the fields is the format: a field moved or
// inserted on one side only would shift all that follow. state_changes is kept too, so changes not
// yet sent survive.
void egl_context_es_shared::snapshot_state(kernel::state_archive &archive) {
    egl_context::snapshot_state(archive);
    archive(clear_color, clear_depth, clear_stencil, active_texture_unit, binded_array_buffer, binded_elements_buffer,
            cull_face_mode, front_face_rule, source_factor_rgb, dest_factor_rgb, source_factor_a, dest_factor_a,
            blend_equation_rgb, blend_equation_a, viewport, scissor_box, line_width, enabled_caps, state_changes,
            color_mask);
    archive(stencil_mask_front, stencil_mask_back, depth_mask, depth_func, stencil_func_front, stencil_func_mask_front,
            stencil_func_ref_front, stencil_fail_action_front, stencil_depth_fail_action_front,
            stencil_depth_pass_action_front, stencil_func_back, stencil_func_mask_back, stencil_func_ref_back,
            stencil_fail_action_back, stencil_depth_fail_action_back, stencil_depth_pass_action_back,
            polygon_offset_factor, polygon_offset_units, pack_alignment, unpack_alignment, depth_range_min,
            depth_range_max, blend_colour);
    // The vertex setup built before the load no longer matches the restored bindings, so the next
    // draw has to build it again.
    if (archive.is_loading()) {
        attrib_changed = true;
    }
}

// Null for a name the namespace doesn't know and for one that holds another kind of object, such
// as a shader. A known name with an empty slot gets a new, blank texture, so a binding to a
// deleted texture works again.
gles_driver_texture *egl_context_es_shared::texture_of_binding(u32 name) {
    gles_object_namespace &ns = *object_namespace;
    std::unique_ptr<gles_driver_object> *slot = ns.objects.get(name);
    if (!slot) {
        return nullptr;
    }
    gles_driver_object *obj = slot->get();
    if (!obj) {
        // Refused, the slot stays empty and is asked again at the next use.
        common::host_memory_charge entry;
        if (!entry.hold(memory_account, gles_driver_object::entry_host_bytes)) {
            return nullptr;
        }
        LOG_WARN(hle_dispatcher,
                 "Texture name {} was previously deleted, generate a new one (only because the slot is empty)!",
                 name);
        obj = ns.put_object(name, std::make_unique<gles_driver_texture>(ns), std::move(entry));
    }
    return obj && obj->object_type() == gles_object_type::texture ? static_cast<gles_driver_texture *>(obj) : nullptr;
}

} // namespace tavrin::dispatch
