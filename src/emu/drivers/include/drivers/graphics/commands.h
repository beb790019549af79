#pragma once

#include <common/types.h>
#include <common/vecx.h>

#include <cstring>

namespace tavrin::drivers {

enum graphics_driver_opcode : u32 {
    graphics_driver_clip_rect = 0,
    graphics_driver_clip_bitmap_rect = 1,
    graphics_driver_set_feature = 2,
    graphics_driver_set_viewport = 3,
    graphics_driver_set_bitmap_viewport = 4,
    graphics_driver_blend_formula = 5,
    graphics_driver_set_depth_mask = 7,
    graphics_driver_set_stencil_pass_condition = 8,
    graphics_driver_set_stencil_action = 9,
    graphics_driver_set_stencil_mask = 10,
    graphics_driver_set_front_face_rule = 11,
    graphics_driver_set_swapchain_size = 12,
    graphics_driver_set_ortho_size = 13,
    graphics_driver_set_cull_face = 14,
    graphics_driver_clear = 15,
    graphics_driver_create_bitmap = 16,
    graphics_driver_destroy_bitmap = 17,
    graphics_driver_bind_bitmap = 18,
    graphics_driver_set_brush_color = 19,
    graphics_driver_update_bitmap = 20,
    graphics_driver_update_texture = 21,
    graphics_driver_draw_bitmap = 22,
    graphics_driver_draw_rectangle = 23,
    graphics_driver_draw_line = 24,
    graphics_driver_draw_polygon = 25,
    graphics_driver_set_point_size = 26,
    graphics_driver_set_pen_style = 27,
    graphics_driver_resize_bitmap = 28,
    graphics_driver_read_bitmap = 29,
    graphics_driver_clip_bitmap_region = 30,
    graphics_driver_create_shader_module = 31,
    graphics_driver_create_shader_program = 32,
    graphics_driver_create_renderbuffer = 33,
    graphics_driver_create_framebuffer = 34,
    graphics_driver_create_texture = 35,
    graphics_driver_create_buffer = 36,
    graphics_driver_destroy_object = 37,
    graphics_driver_set_texture_filter = 38,
    graphics_driver_set_texture_wrap = 39,
    graphics_driver_generate_mips = 40,
    graphics_driver_set_max_mip_level = 41,
    graphics_driver_set_texture_anisotrophy = 42,
    graphics_driver_use_program = 43,
    graphics_driver_set_uniform = 44,
    graphics_driver_bind_texture = 45,
    graphics_driver_attach_vertex_buffers = 46,
    graphics_driver_attach_index_buffer = 47,
    graphics_driver_bind_framebuffer = 48,
    graphics_driver_set_texture_for_shader = 49,
    graphics_driver_draw_array = 50,
    graphics_driver_draw_indexed = 51,
    graphics_driver_update_buffer = 52,
    graphics_driver_present = 54,
    graphics_driver_set_swizzle = 55,
    graphics_driver_set_color_mask = 56,
    graphics_driver_set_depth_func = 57,
    graphics_driver_set_line_width = 58,
    graphics_driver_create_input_descriptor = 59,
    graphics_driver_bind_input_descriptor = 60,
    graphics_driver_set_depth_bias = 61,
    graphics_driver_set_depth_range = 62,
    graphics_driver_set_framebuffer_color_buffer = 63,
    graphics_driver_set_framebuffer_depth_stencil_buffer = 64,
    graphics_driver_set_blend_colour = 65,
    graphics_driver_read_framebuffer = 66,
    graphics_driver_backup_state = 67,
    graphics_driver_load_backup_state = 68,
    graphics_driver_copy_framebuffer_to_texture = 69,
    graphics_driver_copy_objects = 70
};

// One recorded command: 96 bytes, values only. The status sits beside the
// opcode, so a command that fills only its first words touches one cache
// line, not two.
struct command {
    u32 opcode_;
    int *status_;
    u64 data_[10];
};

static_assert(sizeof(command) == 96);

// A uniform value of at most this many bytes rides in its command's words 2
// to 9, with word 1 holding its size shifted up by one and bit 0 set; a
// larger one is a heap copy the command owns, its pointer (bit 0 clear) in
// word 1 and its size in word 2.
constexpr u64 uniform_inline_bytes = 64;

inline bool uniform_is_inline(const command &cmd) {
    return (cmd.data_[1] & 1) != 0;
}

// Frees the payload words that a command owns (the builder's heap copies and
// the buffers handed to it), by opcode; borrowed pointers are left alone. The
// words freed are set to 0, so a second call does nothing.
void free_command_payload(command &cmd);

// Whether a command of this opcode can own payload words, as
// free_command_payload frees them.
constexpr bool opcode_may_own_payload(u32 opcode) {
    constexpr u64 owning = (u64(1) << graphics_driver_update_bitmap) | (u64(1) << graphics_driver_update_texture)
        | (u64(1) << graphics_driver_draw_polygon) | (u64(1) << graphics_driver_clip_bitmap_region)
        | (u64(1) << graphics_driver_set_uniform) | (u64(1) << graphics_driver_update_buffer)
        | (u64(1) << graphics_driver_attach_vertex_buffers) | (u64(1) << graphics_driver_create_texture)
        | (u64(1) << graphics_driver_create_buffer) | (u64(1) << graphics_driver_create_input_descriptor);
    return opcode < 64 && ((owning >> opcode) & 1) != 0;
}

// The unit of submission. It owns its array and the payload its commands
// own: whoever holds a list when it goes away frees both, executed or not.
// Executors only read the payload; it goes with the list.
struct command_list {
    command *commands_ = nullptr;
    u64 size_ = 0;
    u64 limit_ = 12800;
    u64 capacity_ = 0;
    u64 initial_capacity_ = 32;
    // Commands the array has room for when it came from acquire_commands
    // (at least capacity_); 0 for an array made any other way.
    u64 storage_ = 0;
    // False only while no command in the list has an opcode that can own
    // payload (the builder keeps it): discard then frees the array without
    // reading the commands. Lists made any other way keep true.
    bool may_own_payload_ = true;

    command_list() = default;
    command_list(command *commands, u64 size, u64 limit, u64 capacity, u64 initial_capacity)
        : commands_(commands)
        , size_(size)
        , limit_(limit)
        , capacity_(capacity)
        , initial_capacity_(initial_capacity) {
    }

    command_list(command_list &&other) noexcept;
    command_list &operator=(command_list &&other) noexcept;
    command_list(const command_list &) = delete;
    command_list &operator=(const command_list &) = delete;

    ~command_list() {
        discard();
    }

    bool empty() const {
        return !commands_ || size_ == 0;
    }

    // Frees the payload of every recorded command and the array; the list
    // becomes empty (its limit stays).
    void discard();
};

// Allocates n zero-filled commands with array new.
command *allocate_commands(u64 n);

// Arrays for builders, kept between frames: a list of thousands of commands
// made anew each frame costs its page faults and zero-fill every time.
// Gives an array of at least n commands, a recycled one when one fits
// (commands past what the builder records hold stale values); *storage gets
// how many it has room for. Any thread.
command *acquire_commands(u64 n, u64 &storage);
// Takes back an array from acquire_commands (storage as it gave), keeping it
// for reuse while the pool has room; storage 0 deletes it as array new made it.
void release_commands(command *commands, u64 storage);

inline u64 pack_from_two_floats(float a, float b) {
    u32 la = 0;
    u32 lb = 0;
    std::memcpy(&la, &a, 4);
    std::memcpy(&lb, &b, 4);
    return static_cast<u64>(la) | (static_cast<u64>(lb) << 32);
}

inline void unpack_to_two_floats(u64 source, float &a, float &b) {
    const u32 la = static_cast<u32>(source);
    const u32 lb = static_cast<u32>(source >> 32);
    std::memcpy(&a, &la, 4);
    std::memcpy(&b, &lb, 4);
}

// Moves the top-left of r to the corner that becomes the top-left once the
// drawing is rotated about it (90, 180 or 270 degrees).
void advance_draw_pos_around_origin(rect &r, int rotation);

} // namespace tavrin::drivers
