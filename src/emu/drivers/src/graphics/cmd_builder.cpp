/*
 * Turns graphics calls into fixed-size commands: a method packs its arguments into 64-bit words,
 * and record or append puts them at the end of one list, so nothing reaches the graphics API here.
 * Which word holds what is a contract with the code that executes the command, so word order and
 * bit positions can't change on one side alone. Memory behind a pointer is usually copied to the
 * heap at the call, but a few methods store the caller's pointer itself. take_command_list hands
 * the finished list over and starts a new one sized from the last, while merge moves another
 * list's commands onto the end of this one.
 */
#include <drivers/graphics/cmd_builder.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tavrin::drivers {

using namespace command_words;

namespace {
// The bits go through a u32, so the upper half of the word is zero: 1.0f becomes 0x3F800000.
// draw_bitmap relies on this to put its flags in that half.
u64 float_bits(float f) {
    u32 bits = 0;
    std::memcpy(&bits, &f, 4);
    return bits;
}

// Widening through s64 keeps a negative value intact in the word: -1 becomes all ones, and casting
// the word back to s64 gives -1 again.
u64 sign_extend(int v) {
    return static_cast<u64>(static_cast<s64>(v));
}

u64 ptr_word(const void *p) {
    return reinterpret_cast<u64>(p);
}

// Null in, null out; otherwise a new u8[] copy the command owns.
u8 *heap_copy(const void *data, std::size_t size) {
    // Null is told apart from empty here: a non-null pointer with size 0 still yields a non-null,
    // zero-length array.
    if (!data) {
        return nullptr;
    }
    u8 *copy = new u8[size];
    if (size) {
        std::memcpy(copy, data, size);
    }
    return copy;
}

// Room for capacity commands, keeping what is recorded. The array may have
// more room than the capacity the list shows: growing into it moves nothing.
void grow_list(command_list &list, u64 capacity) {
    // storage_ is how many commands the array really holds, capacity_ how many the list admits to.
    // With storage 256 and capacity 64, growing to 128 only changes capacity_.
    if (list.storage_ < capacity) {
        u64 storage = 0;
        command *fresh = acquire_commands(capacity, storage);
        if (list.commands_) {
            // The bytewise copy takes payload pointers along, so the new array refers to the same
            // payloads as the old one did and they must not be freed with it.
            std::memcpy(fresh, list.commands_, list.size_ * sizeof(command));
            // Not back to the pool: an array outgrown once would be taken
            // and outgrown again by the next list of the same size.
            delete[] list.commands_;
        }
        list.commands_ = fresh;
        list.storage_ = storage;
    }
    list.capacity_ = capacity;
}
} // namespace

// Makes room for at least needed commands by doubling the capacity, or by taking the initial
// capacity on first use. The limit only holds back the doubling and never refuses a command that
// is needed.
void graphics_command_builder::grow(u64 needed) {
    if (!list_.commands_) {
        // A list starts out owning nothing; append marks it when it must.
        list_.may_own_payload_ = false;
    }
    const u64 grown = list_.capacity_ ? list_.capacity_ * 2 : list_.initial_capacity_;
    // With capacity 64, limit 100 and 65 needed, doubling gives 128 and the limit cuts it to 100.
    // With capacity 100 and 101 needed the limit is already too small, so the doubled 200 stands.
    u64 new_capacity = (list_.limit_ >= needed) ? std::min(list_.limit_, grown) : grown;
    // Covers a request that lies beyond the doubled or limited size.
    new_capacity = std::max(new_capacity, needed);
    grow_list(list_, new_capacity);
}

void graphics_command_builder::clip_rect(const rect &r) {
    record(graphics_driver_clip_rect, pack_vec2(r.top), pack_vec2(r.size));
}

void graphics_command_builder::clip_bitmap_rect(const rect &r) {
    record(graphics_driver_clip_bitmap_rect, pack_vec2(r.top), pack_vec2(r.size));
}

// Picks the cheaper form by the number of rectangles: none records nothing and leaves the current
// clip as it was, one becomes a plain clip rectangle, and more go out as a list.
void graphics_command_builder::clip_bitmap_region(const common::region &region, float scale) {
    const auto &rects = region.rects_;
    if (rects.empty()) {
        return;
    }
    if (rects.size() == 1) {
        // A single rectangle needs no stencil, so the stencil test is switched off along with
        // turning clipping on.
        set_feature(graphics_feature::clipping, true);
        set_feature(graphics_feature::stencil_test, false);

        const rect &r = rects[0];
        // Single precision, truncated toward zero.
        const vec2 top(static_cast<s32>(static_cast<float>(r.top.x) * scale),
            static_cast<s32>(static_cast<float>(r.top.y) * scale));
        // The far corner is scaled, not the size, so rectangles that share an edge still share it
        // afterwards. With x 3, width 5 and scale 1.5, the left edge is 4 (4.5) and the right one
        // 12, giving width 8; scaling the width alone would give 7.
        const vec2 bottom_right(static_cast<s32>(static_cast<float>(r.top.x + r.size.x) * scale),
            static_cast<s32>(static_cast<float>(r.top.y + r.size.y) * scale));
        clip_bitmap_rect(rect(top, bottom_right - top));
        return;
    }
    // The rectangles are copied as raw bytes, so their size is part of the format of this command.
    static_assert(sizeof(rect) == 16);
    u8 *copy = heap_copy(rects.data(), rects.size() * sizeof(rect));
    // Unlike the single rectangle, these are recorded unscaled, with the scale beside them.
    record(graphics_driver_clip_bitmap_region, rects.size(), ptr_word(copy), float_bits(scale));
}

void graphics_command_builder::set_viewport(const rect &r) {
    record(graphics_driver_set_viewport, pack_vec2(r.top), pack_vec2(r.size));
}

void graphics_command_builder::set_bitmap_viewport(const rect &r) {
    record(graphics_driver_set_bitmap_viewport, pack_vec2(r.top), pack_vec2(r.size));
}

void graphics_command_builder::blend_formula(blend_equation rgb, blend_equation alpha, blend_factor src_rgb,
    blend_factor dst_rgb, blend_factor src_alpha, blend_factor dst_alpha) {
    record(graphics_driver_blend_formula, lo_hi(val(rgb), val(alpha)), lo_hi(val(src_rgb), val(dst_rgb)),
        lo_hi(val(src_alpha), val(dst_alpha)));
}

void graphics_command_builder::set_depth_mask(u32 mask) {
    record(graphics_driver_set_depth_mask, mask);
}

void graphics_command_builder::set_stencil_pass_condition(rendering_face face, condition_func func, int reference,
    u32 mask) {
    record(graphics_driver_set_stencil_pass_condition, lo_hi(val(face), val(func)),
        lo_hi(static_cast<u32>(reference), mask));
}

void graphics_command_builder::set_stencil_action(rendering_face face, stencil_action on_stencil_fail,
    stencil_action on_depth_fail, stencil_action on_pass) {
    record(graphics_driver_set_stencil_action, lo_hi(val(face), val(on_stencil_fail)),
        lo_hi(val(on_depth_fail), val(on_pass)));
}

void graphics_command_builder::set_stencil_mask(rendering_face face, u32 mask) {
    record(graphics_driver_set_stencil_mask, lo_hi(val(face), mask));
}

void graphics_command_builder::set_front_face_rule(rendering_face_determine_rule rule) {
    record(graphics_driver_set_front_face_rule, val(rule));
}

void graphics_command_builder::set_cull_face(rendering_face face) {
    record(graphics_driver_set_cull_face, val(face));
}

void graphics_command_builder::set_depth_pass_condition(condition_func func) {
    record(graphics_driver_set_depth_func, val(func));
}

void graphics_command_builder::set_color_mask(u8 mask) {
    record(graphics_driver_set_color_mask, mask);
}

void graphics_command_builder::set_line_width(float width) {
    record(graphics_driver_set_line_width, float_bits(width));
}

// The words don't follow the parameter order: the constant and slope factors share the first and
// the clamp has the second.
void graphics_command_builder::set_depth_bias(float constant_factor, float clamp, float slope_factor) {
    record(graphics_driver_set_depth_bias, pack_from_two_floats(constant_factor, slope_factor), float_bits(clamp));
}

void graphics_command_builder::set_depth_range(float near_value, float far_value) {
    record(graphics_driver_set_depth_range, pack_from_two_floats(near_value, far_value));
}

// Reads four floats at once, so rgba must point to that many but need not outlive the call.
void graphics_command_builder::set_blend_colour(const float *rgba) {
    record(graphics_driver_set_blend_colour, pack_from_two_floats(rgba[0], rgba[1]),
        pack_from_two_floats(rgba[2], rgba[3]));
}

void graphics_command_builder::set_point_size(u8 size) {
    record(graphics_driver_set_point_size, size);
}

void graphics_command_builder::set_swapchain_size(const vec2 &size) {
    record(graphics_driver_set_swapchain_size, pack_vec2(size));
}

void graphics_command_builder::set_ortho_size(const vec2 &size) {
    record(graphics_driver_set_ortho_size, pack_vec2(size));
}

void graphics_command_builder::clear(const vecx<float, 6> &values, u8 mask) {
    record(graphics_driver_clear, pack_from_two_floats(values[0], values[1]),
        pack_from_two_floats(values[2], values[3]), pack_from_two_floats(values[4], values[5]), mask);
}

void graphics_command_builder::present(int *status) {
    record(graphics_driver_present);
    // The status pointer is set on the command just recorded. It has to be looked up through list_
    // after record, since recording may have moved the array. Only the address is kept, so the int
    // must live until the command has been dealt with.
    list_.commands_[list_.size_ - 1].status_ = status;
}

void graphics_command_builder::backup_state() {
    record(graphics_driver_backup_state);
}

void graphics_command_builder::load_backup_state() {
    record(graphics_driver_load_backup_state);
}

void graphics_command_builder::bind_bitmap(u64 handle) {
    record(graphics_driver_bind_bitmap, handle, 0);
}

void graphics_command_builder::bind_bitmap(u64 draw_handle, u64 read_handle) {
    record(graphics_driver_bind_bitmap, draw_handle, read_handle);
}

void graphics_command_builder::resize_bitmap(u64 handle, const vec2 &new_size) {
    record(graphics_driver_resize_bitmap, handle, pack_vec2(new_size));
}

void graphics_command_builder::destroy_bitmap(u64 handle) {
    record(graphics_driver_destroy_bitmap, handle);
}

// The buffer is the caller's own memory and is stored by address, so it must stay valid until the
// command has run.
void graphics_command_builder::read_bitmap(u64 handle, const vec2 &position, const vec2 &size, u32 bits_per_pixel,
    u8 *buffer, int *status) {
    // The same words as the waiting drivers::read_bitmap.
    record(graphics_driver_read_bitmap, handle, pack_vec2(position), pack_vec2(size), bits_per_pixel,
        ptr_word(buffer));
    list_.commands_[list_.size_ - 1].status_ = status;
}

// Without copy the command refers to the caller's bytes, which must then stay in place and
// unchanged until it is executed.
void graphics_command_builder::update_bitmap(u64 handle, const char *data, std::size_t size, const vec2 &offset,
    const vec2 &size_of_region, std::size_t pixels_per_line, bool copy) {
    const void *stored = copy ? static_cast<const void *>(heap_copy(data, size)) : data;
    record(graphics_driver_update_bitmap, handle, ptr_word(stored), size, pack_vec2(offset),
        pack_vec2(size_of_region), pixels_per_line);
}

void graphics_command_builder::draw_bitmap(u64 bitmap, u64 mask, const rect &destination, const rect &source,
    const vec2 &origin, float rotation, u32 flags) {
    // The last word holds the rotation in its low half and the flags in its high half: rotation
    // 1.0 with flags 2 gives 0x000000023F800000.
    record(graphics_driver_draw_bitmap, bitmap, mask, pack_vec2(destination.top), pack_vec2(destination.size),
        pack_vec2(source.top), pack_vec2(source.size), pack_vec2(origin),
        float_bits(rotation) | (static_cast<u64>(flags) << 32));
}

void graphics_command_builder::draw_polygons(const vec2 *points, std::size_t count) {
    // Always allocated, so the executor never meets a null point list.
    u8 *copy = new u8[count * sizeof(vec2)]();
    if (points && count) {
        std::memcpy(copy, points, count * sizeof(vec2));
    }
    record(graphics_driver_draw_polygon, count, ptr_word(copy));
}

void graphics_command_builder::destroy(u64 handle) {
    record(graphics_driver_destroy_object, handle);
}

void graphics_command_builder::update_texture(u64 handle, const char *data, std::size_t size, u8 level,
    texture_format format, texture_data_type type, const vec3 &offset, const vec3 &size_of_region,
    std::size_t pixels_per_line, u32 alignment) {
    // Level takes bits 0 to 7, format 8 to 23 and type 24 to 39. Level 2 with format value 5 and
    // type value 3 packs to 0x03000502. The masks keep a wide value from spilling into its
    // neighbour.
    const u64 packed = static_cast<u64>(level) | (static_cast<u64>(val(format) & 0xFFFF) << 8)
        | (static_cast<u64>(val(type) & 0xFFFF) << 24);
    // Offset and size are six ints in three words, so the middle word mixes offset.z with
    // size_of_region.x.
    record(graphics_driver_update_texture, handle, ptr_word(heap_copy(data, size)), size, packed,
        lo_hi_signed(offset.x, offset.y), lo_hi_signed(offset.z, size_of_region.x),
        lo_hi_signed(size_of_region.y, size_of_region.z), pixels_per_line, alignment);
}

void graphics_command_builder::recreate_texture(u64 handle, u8 kind, u8 level, texture_format internal_format,
    texture_format format, texture_data_type type, const void *data, std::size_t size, const vec3 &texture_size,
    std::size_t pixels_per_line, u32 alignment) {
    // The fields fill the word completely: kind 8 bits, level 8, then internal format, format and
    // type 16 each. Widening before the shift matters, because shifts by 32 and 48 would not fit a
    // 32-bit value. The layout differs from that of update_texture.
    const u64 packed = static_cast<u64>(kind) | (static_cast<u64>(level) << 8)
        | (static_cast<u64>(val(internal_format) & 0xFFFF) << 16) | (static_cast<u64>(val(format) & 0xFFFF) << 32)
        | (static_cast<u64>(val(type) & 0xFFFF) << 48);
    // Null data stays null while size is recorded as given. As in the other recreate commands, the
    // handle of the object comes next to last.
    record(graphics_driver_create_texture, packed, ptr_word(heap_copy(data, size)), size, pixels_per_line, alignment,
        lo_hi_signed(texture_size.x, texture_size.y), static_cast<u32>(texture_size.z), handle, 0);
}

void graphics_command_builder::recreate_buffer(u64 handle, const void *data, std::size_t size,
    buffer_upload_hint hint) {
    record(graphics_driver_create_buffer, ptr_word(heap_copy(data, size)), size, val(hint), handle, 0);
}

void graphics_command_builder::recreate_renderbuffer(u64 handle, const vec2 &size, texture_format format) {
    record(graphics_driver_create_renderbuffer, pack_vec2(size), val(format), handle, 0);
}

void graphics_command_builder::update_input_descriptors(u64 handle, const input_descriptor *descriptors,
    u32 count) {
    // The count is widened before multiplying, so the byte size is not computed in 32 bits.
    record(graphics_driver_create_input_descriptor,
        ptr_word(heap_copy(descriptors, static_cast<std::size_t>(count) * sizeof(input_descriptor))), count, handle,
        0);
}

// Joins the chunks into one allocation, so a single command with one offset covers them all. Chunk
// sizes 4, 0 and 8 give 12 bytes, written at positions 0 and 4.
void graphics_command_builder::update_buffer_data(u64 handle, std::size_t offset, int chunk_count,
    const void **chunks, const u32 *chunk_sizes) {
    std::size_t total = 0;
    for (int i = 0; i < chunk_count; i++) {
        total += chunk_sizes[i];
    }
    u8 *copy = new u8[total];
    std::size_t at = 0;
    for (int i = 0; i < chunk_count; i++) {
        // An empty chunk may come with a null pointer, which must not reach memcpy.
        if (chunk_sizes[i] == 0) {
            continue;
        }
        std::memcpy(copy + at, chunks[i], chunk_sizes[i]);
        at += chunk_sizes[i];
    }
    record(graphics_driver_update_buffer, handle, ptr_word(copy), offset, total);
}

// Records the same opcode and word order as update_buffer_data, but with the caller's pointer, so
// the bytes must still be there when the command is executed.
void graphics_command_builder::update_buffer_data_no_copy(u64 handle, std::size_t offset, const void *data,
    u32 size) {
    record(graphics_driver_update_buffer, handle, ptr_word(data), offset, size);
}

void graphics_command_builder::set_texture_filter(u64 handle, bool minification, filter_option option) {
    record(graphics_driver_set_texture_filter, handle, lo_hi(minification ? 1 : 0, val(option)));
}

void graphics_command_builder::set_texture_addressing_mode(u64 handle, addressing_direction direction,
    addressing_option option) {
    record(graphics_driver_set_texture_wrap, handle, lo_hi(val(direction), val(option)));
}

void graphics_command_builder::regenerate_mips(u64 handle) {
    record(graphics_driver_generate_mips, handle);
}

void graphics_command_builder::set_texture_max_mip(u64 handle, u32 level) {
    record(graphics_driver_set_max_mip_level, handle, level);
}

void graphics_command_builder::set_texture_anisotrophy(u64 handle, float value) {
    record(graphics_driver_set_texture_anisotrophy, handle, float_bits(value));
}

void graphics_command_builder::set_swizzle(u64 handle, channel_swizzle r, channel_swizzle g, channel_swizzle b,
    channel_swizzle a) {
    record(graphics_driver_set_swizzle, handle, lo_hi(val(r), val(g)), lo_hi(val(b), val(a)));
}

void graphics_command_builder::use_program(u64 handle) {
    record(graphics_driver_use_program, handle);
}

void graphics_command_builder::set_dynamic_uniform(int binding, shader_var_type var_type, const void *data,
    std::size_t size) {
    // Inline bytes start at the third word, after the head and the tagged size, and have to fit in
    // what remains of the command.
    static_assert(sizeof(command::data_) - 2 * sizeof(u64) >= uniform_inline_bytes);
    const u64 head = lo_hi(static_cast<u32>(binding), static_cast<u32>(var_type));
    // Up to a matrix goes in the command itself: no allocation here and no
    // free on the executing thread, for the uniforms of every draw.
    if (data && size != 0 && size <= uniform_inline_bytes) {
        command &cmd = append(graphics_driver_set_uniform);
        cmd.data_[0] = head;
        // The low bit marks the inline form, with the size above it: 64 bytes gives 129. In the
        // other form this word is a heap pointer or null, and both have that bit clear.
        cmd.data_[1] = (static_cast<u64>(size) << 1) | 1;
        std::memcpy(&cmd.data_[2], data, size);
        return;
    }
    // Reached for null data, size 0 or more bytes than fit inline. The second word is taken by the
    // pointer, so the size goes in the third.
    record(graphics_driver_set_uniform, head, ptr_word(heap_copy(data, size)), size);
}

void graphics_command_builder::bind_texture(u64 handle, int unit) {
    record(graphics_driver_bind_texture, handle, sign_extend(unit));
}

void graphics_command_builder::set_texture_for_shader(int texture_unit, int binding, shader_module_type module_type) {
    record(graphics_driver_set_texture_for_shader, lo_hi_signed(texture_unit, binding), val(module_type));
}

// Copies the array of handles, not the buffers, so the caller's array can be reused at once.
void graphics_command_builder::set_vertex_buffers(const u64 *handles, u32 first_slot, u32 count) {
    record(graphics_driver_attach_vertex_buffers,
        ptr_word(heap_copy(handles, static_cast<std::size_t>(count) * sizeof(u64))), lo_hi(first_slot, count));
}

void graphics_command_builder::set_index_buffer(u64 handle) {
    record(graphics_driver_attach_index_buffer, handle);
}

void graphics_command_builder::bind_input_descriptors(u64 handle) {
    record(graphics_driver_bind_input_descriptor, handle);
}

void graphics_command_builder::bind_framebuffer(u64 handle, framebuffer_bind_type bind_type) {
    record(graphics_driver_bind_framebuffer, handle, val(bind_type));
}

void graphics_command_builder::set_framebuffer_color_buffer(u64 framebuffer, u64 drawable, int level,
    int attachment) {
    record(graphics_driver_set_framebuffer_color_buffer, framebuffer, drawable, sign_extend(level),
        sign_extend(attachment));
}

// Both handles come first and the two levels share the last word, unlike the parameter order.
void graphics_command_builder::set_framebuffer_depth_stencil_buffer(u64 framebuffer, u64 depth, int depth_level,
    u64 stencil, int stencil_level) {
    record(graphics_driver_set_framebuffer_depth_stencil_buffer, framebuffer, depth, stencil,
        lo_hi_signed(depth_level, stencil_level));
}

void graphics_command_builder::draw_arrays(graphics_primitive_mode mode, int first, int count, int instances) {
    record(graphics_driver_draw_array, lo_hi(val(mode), static_cast<u32>(first)), lo_hi_signed(count, instances));
}

// base_vertex gets a word of its own, sign-extended, so a negative base survives.
void graphics_command_builder::draw_indexed(graphics_primitive_mode mode, int count, data_format index_type,
    int index_offset, int base_vertex) {
    record(graphics_driver_draw_indexed, lo_hi(val(mode), static_cast<u32>(count)),
        lo_hi(val(index_type), static_cast<u32>(index_offset)), sign_extend(base_vertex));
}

void graphics_command_builder::copy_framebuffer_to_texture(u64 source, u64 texture, u32 target, int level,
    const rect &source_rect, const rect &destination_rect, bool flag) {
    record(graphics_driver_copy_framebuffer_to_texture, source, texture, lo_hi(target, static_cast<u32>(level)),
        pack_vec2(source_rect.top), pack_vec2(source_rect.size), pack_vec2(destination_rect.top),
        pack_vec2(destination_rect.size), flag ? 1 : 0);
}

// Hands over the recorded commands and leaves the builder ready for new ones. No array is
// allocated until the next command arrives.
command_list graphics_command_builder::take_command_list() {
    u64 t = list_.size_;
    if (t != 0) {
        last_size_ = t;
    } else {
        // An empty list says nothing about the usual size, so the last non-empty one is used and
        // one idle round doesn't shrink the next list.
        t = last_size_;
    }
    command_list handed(std::move(list_));
    // Assigning a fresh list resets every field, whatever the move left behind.
    list_ = command_list();
    forget_state();
    list_.limit_ = default_limit;
    // The next list starts with room for as many commands as the last one had, but never below the
    // default initial capacity nor, beyond that, above the default limit.
    list_.initial_capacity_ = std::max<u64>(default_initial_capacity, std::min<u64>(t, default_limit));
    return handed;
}

// Moves the commands of other behind those already here, keeping their order. True leaves other
// empty; false means the two would exceed the limit together, and then both are unchanged.
bool graphics_command_builder::merge(command_list &other) {
    if (!other.commands_ || other.size_ == 0) {
        return true;
    }
    if (list_.commands_) {
        const u64 combined = list_.size_ + other.size_;
        // The limit is strict here, unlike in grow: with limit 100, 90 and 20 are refused while 90
        // and 10 fit.
        if (combined > list_.limit_) {
            return false;
        }
        if (list_.capacity_ < combined) {
            u64 new_capacity = list_.capacity_ ? list_.capacity_ * 2 : list_.initial_capacity_;
            new_capacity = std::min(new_capacity, list_.limit_);
            // One doubling may not be enough: capacity 64 with 200 combined goes to 128 and then
            // to 200. This can't pass the limit, because combined was checked against it.
            new_capacity = std::max(new_capacity, combined);
            grow_list(list_, new_capacity);
        }
        // The payload goes with the commands; only the other array is freed.
        std::memcpy(list_.commands_ + list_.size_, other.commands_, other.size_ * sizeof(command));
        list_.size_ = combined;
        // Has to be true if either side was, or the merged list would claim to own nothing while
        // holding owned payloads.
        list_.may_own_payload_ = list_.may_own_payload_ || other.may_own_payload_;
        release_commands(other.commands_, other.storage_);
    } else {
        // With no array of its own the list adopts the other one whole, without copying. The limit
        // is neither checked nor taken over.
        list_.commands_ = other.commands_;
        list_.size_ = other.size_;
        list_.capacity_ = other.capacity_;
        list_.initial_capacity_ = other.initial_capacity_;
        list_.storage_ = other.storage_;
        list_.may_own_payload_ = other.may_own_payload_;
    }
    // The array now belongs to this list or has been released, so other must let go of it or it
    // would be freed twice.
    other.commands_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
    other.storage_ = 0;
    other.initial_capacity_ = default_initial_capacity;
    other.may_own_payload_ = true;
    forget_state();
    return true;
}

} // namespace tavrin::drivers
