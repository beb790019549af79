#pragma once

#include <drivers/graphics/commands.h>
#include <drivers/graphics/common.h>

#include <common/region.h>
#include <common/vecx.h>

#include <cstddef>

namespace tavrin::drivers {

// How the builder packs values into command words.
namespace command_words {
// a | b << 32, each as its 32-bit pattern.
inline u64 lo_hi(u32 a, u32 b) {
    return static_cast<u64>(a) | (static_cast<u64>(b) << 32);
}

inline u64 lo_hi_signed(s32 a, s32 b) {
    return lo_hi(static_cast<u32>(a), static_cast<u32>(b));
}

inline u64 pack_vec2(const vec2 &v) {
    return lo_hi_signed(v.x, v.y);
}

template <typename E>
u32 val(E e) {
    return static_cast<u32>(e);
}
} // namespace command_words

// Records commands for one producer thread into a list it then hands out.
// Not locked: a builder belongs to its producer.
class graphics_command_builder {
    command_list list_;
    u64 last_size_ = 0;
    // The pen style and brush colour this list last set. Only their own
    // commands change them in an executor, which applies a list in order,
    // so setting the value already set changes nothing and is left out.
    // Unknown at the start of each list, and after a merge.
    bool pen_style_known_ = false;
    u32 pen_style_ = 0;
    bool brush_known_ = false;
    u64 brush_words_[2] = {};

    void forget_state() {
        pen_style_known_ = false;
        brush_known_ = false;
    }

    void grow(u64 needed);

    // Inline, as the replay of stored drawing calls the drawing commands
    // thousands of times a frame; with the opcode a constant the payload
    // mark folds away for commands that own none.
    command &append(u32 opcode) {
        const u64 needed = list_.size_ + 1;
        if (list_.capacity_ < needed) [[unlikely]] {
            grow(needed);
        }
        if (opcode_may_own_payload(opcode)) {
            list_.may_own_payload_ = true;
        }
        command &cmd = list_.commands_[list_.size_];
        list_.size_ = needed;
        cmd.opcode_ = opcode;
        cmd.status_ = nullptr;
        return cmd;
    }

    void record(u32 opcode, u64 w0 = 0, u64 w1 = 0, u64 w2 = 0, u64 w3 = 0, u64 w4 = 0, u64 w5 = 0, u64 w6 = 0,
        u64 w7 = 0, u64 w8 = 0, u64 w9 = 0) {
        command &cmd = append(opcode);
        cmd.data_[0] = w0;
        cmd.data_[1] = w1;
        cmd.data_[2] = w2;
        cmd.data_[3] = w3;
        cmd.data_[4] = w4;
        cmd.data_[5] = w5;
        cmd.data_[6] = w6;
        cmd.data_[7] = w7;
        cmd.data_[8] = w8;
        cmd.data_[9] = w9;
    }

    // For the 2D state and draw commands replay records thousands of times
    // a frame, whose executors read no word past the second: the words
    // after those keep what the array held (zero, or a recycled list's
    // values), which saves most of the record's stores.
    void record_two(u32 opcode, u64 w0, u64 w1 = 0) {
        command &cmd = append(opcode);
        cmd.data_[0] = w0;
        cmd.data_[1] = w1;
    }

public:
    // Caps the doubling only; producers that batch hand their lists over at
    // a threshold of their own (12,000 commands), below it.
    static constexpr u64 default_limit = 12800;
    static constexpr u64 default_initial_capacity = 32;

    graphics_command_builder() = default;

    // Read-only views, for producers that want to flush early and for tests.
    const command_list &list() const {
        return list_;
    }
    u64 size() const {
        return list_.size_;
    }
    u64 capacity() const {
        return list_.capacity_;
    }
    // Room for `more` commands past those recorded: recording that many
    // without a payload can then not fail, so a sequence that must not be
    // left half-recorded either fails here or is recorded whole.
    void reserve(u64 more) {
        if (list_.capacity_ < list_.size_ + more) {
            grow(list_.size_ + more);
        }
    }

    void clip_rect(const rect &r);
    void clip_bitmap_rect(const rect &r);
    void clip_bitmap_region(const common::region &region, float scale);

    void set_feature(graphics_feature feature, bool enable) {
        record(graphics_driver_set_feature, command_words::lo_hi(command_words::val(feature), enable ? 1 : 0));
    }
    void set_viewport(const rect &r);
    void set_bitmap_viewport(const rect &r);
    void blend_formula(blend_equation rgb, blend_equation alpha, blend_factor src_rgb, blend_factor dst_rgb,
        blend_factor src_alpha, blend_factor dst_alpha);
    void set_depth_mask(u32 mask);
    void set_stencil_pass_condition(rendering_face face, condition_func func, int reference, u32 mask);
    void set_stencil_action(rendering_face face, stencil_action on_stencil_fail, stencil_action on_depth_fail,
        stencil_action on_pass);
    void set_stencil_mask(rendering_face face, u32 mask);
    void set_front_face_rule(rendering_face_determine_rule rule);
    void set_cull_face(rendering_face face);
    void set_depth_pass_condition(condition_func func);
    void set_color_mask(u8 mask);
    void set_line_width(float width);
    void set_depth_bias(float constant_factor, float clamp, float slope_factor);
    void set_depth_range(float near_value, float far_value);
    void set_blend_colour(const float *rgba);
    void set_point_size(u8 size);
    void set_pen_style(pen_style style) {
        const u32 word = command_words::val(style);
        if (pen_style_known_ && pen_style_ == word) {
            return;
        }
        pen_style_known_ = true;
        pen_style_ = word;
        record_two(graphics_driver_set_pen_style, word);
    }
    void set_brush_color_detail(const vec4 &color) {
        const u64 rg = command_words::lo_hi_signed(color.x, color.y);
        const u64 ba = command_words::lo_hi_signed(color.z, color.w);
        if (brush_known_ && brush_words_[0] == rg && brush_words_[1] == ba) {
            return;
        }
        brush_known_ = true;
        brush_words_[0] = rg;
        brush_words_[1] = ba;
        record_two(graphics_driver_set_brush_color, rg, ba);
    }

    void set_swapchain_size(const vec2 &size);
    void set_ortho_size(const vec2 &size);
    // Red, green, blue, alpha, depth and stencil (depth and stencil in 0..1).
    void clear(const vecx<float, 6> &values, u8 mask);
    // The caller presets *status to -100 and may wait for it.
    void present(int *status);
    void backup_state();
    void load_backup_state();

    void bind_bitmap(u64 handle);
    void bind_bitmap(u64 draw_handle, u64 read_handle);
    void resize_bitmap(u64 handle, const vec2 &new_size);
    void destroy_bitmap(u64 handle);
    // Reads a region of the bitmap into buffer at bits_per_pixel; *status
    // becomes 1 once read, 0 on failure. The caller presets *status to -100,
    // and buffer and status must outlive the command's execution.
    void read_bitmap(u64 handle, const vec2 &position, const vec2 &size, u32 bits_per_pixel, u8 *buffer,
        int *status);
    // With copy false, data passes to the command and must come from new u8[].
    void update_bitmap(u64 handle, const char *data, std::size_t size, const vec2 &offset, const vec2 &size_of_region,
        std::size_t pixels_per_line, bool copy = true);
    void draw_bitmap(u64 bitmap, u64 mask, const rect &destination, const rect &source, const vec2 &origin,
        float rotation, u32 flags);
    void draw_rectangle(const rect &target) {
        record_two(graphics_driver_draw_rectangle, command_words::pack_vec2(target.top),
            command_words::pack_vec2(target.size));
    }
    void draw_line(const vec2 &start, const vec2 &end) {
        record_two(graphics_driver_draw_line, command_words::pack_vec2(start), command_words::pack_vec2(end));
    }
    void draw_polygons(const vec2 *points, std::size_t count);

    void destroy(u64 handle);
    void update_texture(u64 handle, const char *data, std::size_t size, u8 level, texture_format format,
        texture_data_type type, const vec3 &offset, const vec3 &size_of_region, std::size_t pixels_per_line,
        u32 alignment);
    void recreate_texture(u64 handle, u8 kind, u8 level, texture_format internal_format, texture_format format,
        texture_data_type type, const void *data, std::size_t size, const vec3 &texture_size,
        std::size_t pixels_per_line, u32 alignment);
    void recreate_buffer(u64 handle, const void *data, std::size_t size, buffer_upload_hint hint);
    void recreate_renderbuffer(u64 handle, const vec2 &size, texture_format format);
    void update_input_descriptors(u64 handle, const input_descriptor *descriptors, u32 count);
    void update_buffer_data(u64 handle, std::size_t offset, int chunk_count, const void **chunks,
        const u32 *chunk_sizes);
    // The data passes to the command and must come from new u8[].
    void update_buffer_data_no_copy(u64 handle, std::size_t offset, const void *data, u32 size);
    void set_texture_filter(u64 handle, bool minification, filter_option option);
    void set_texture_addressing_mode(u64 handle, addressing_direction direction, addressing_option option);
    void regenerate_mips(u64 handle);
    void set_texture_max_mip(u64 handle, u32 level);
    void set_texture_anisotrophy(u64 handle, float value);
    void set_swizzle(u64 handle, channel_swizzle r, channel_swizzle g, channel_swizzle b, channel_swizzle a);
    void use_program(u64 handle);
    void set_dynamic_uniform(int binding, shader_var_type var_type, const void *data, std::size_t size);
    void bind_texture(u64 handle, int unit);
    void set_texture_for_shader(int texture_unit, int binding, shader_module_type module_type);
    void set_vertex_buffers(const u64 *handles, u32 first_slot, u32 count);
    void set_index_buffer(u64 handle);
    void bind_input_descriptors(u64 handle);
    void bind_framebuffer(u64 handle, framebuffer_bind_type bind_type);
    void set_framebuffer_color_buffer(u64 framebuffer, u64 drawable, int level, int attachment);
    void set_framebuffer_depth_stencil_buffer(u64 framebuffer, u64 depth, int depth_level, u64 stencil,
        int stencil_level);
    void draw_arrays(graphics_primitive_mode mode, int first, int count, int instances);
    void draw_indexed(graphics_primitive_mode mode, int count, data_format index_type, int index_offset,
        int base_vertex);
    void copy_framebuffer_to_texture(u64 source, u64 texture, u32 target, int level, const rect &source_rect,
        const rect &destination_rect, bool flag);

    // Hands out the recorded list and starts an empty one, sized from the
    // last non-empty list (32 to 12800 commands).
    command_list take_command_list();

    // Appends another list; false (nothing changed) when the combined size
    // would pass the limit. An accepted list is left empty.
    bool merge(command_list &other);
};

} // namespace tavrin::drivers
