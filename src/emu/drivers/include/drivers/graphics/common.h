#pragma once

#include <common/types.h>

// The driver's own vocabulary of formats and render state. The values travel
// in command words and in shader metadata, so they never change.
namespace tavrin::drivers {

enum class graphic_api : u32 {
    opengl = 0
};

enum class data_format : u32 {
    ubyte = 0,
    byte = 1,
    ushort = 2,
    sshort = 3,
    sfloat = 4,
    uint = 5,
    sint = 6,
    fixed = 7
};

enum class texture_format : u32 {
    none = 0,
    r = 1,
    r8 = 2,
    rg = 3,
    rg8 = 4,
    rgb = 5,
    bgr = 6,
    bgra = 7,
    rgba = 8,
    rgba4 = 9,
    rgb5_a1 = 10,
    rgb565 = 11,
    depth16 = 12,
    depth_component = 13,
    stencil8 = 14,
    depth_stencil = 15,
    depth24_stencil8 = 16,
    etc2_rgb8 = 17,
    pvrtc_4bppv1_rgb = 18,
    pvrtc_2bppv1_rgb = 19,
    pvrtc_4bppv1_rgba = 20,
    pvrtc_2bppv1_rgba = 21
};

enum class texture_data_type : u32 {
    none = 0, // compressed data
    ubyte = 1,
    ushort = 2,
    ushort_4444 = 3,
    ushort_565 = 4,
    ushort_5551 = 5,
    uint_24_8 = 6
};

enum class filter_option : u32 {
    linear = 0,
    nearest = 1,
    nearest_mipmap_nearest = 2,
    nearest_mipmap_linear = 3,
    linear_mipmap_nearest = 4,
    linear_mipmap_linear = 5
};

enum class addressing_direction : u32 {
    s = 0,
    t = 1,
    r = 2
};

enum class addressing_option : u32 {
    clamp_to_edge = 0,
    repeat = 1,
    mirrored_repeat = 2
};

enum class channel_swizzle : u32 {
    red = 0,
    green = 1,
    blue = 2,
    alpha = 3,
    zero = 4,
    one = 5
};

enum class graphics_primitive_mode : u32 {
    points = 0,
    lines = 1,
    line_loop = 2,
    line_strip = 3,
    triangles = 4,
    triangle_strip = 5,
    triangle_fan = 6
};

enum class blend_equation : u32 {
    add = 0,
    sub = 1,
    isub = 2
};

// 0 is one and 1 is zero, the other way round from OpenGL.
enum class blend_factor : u32 {
    one = 0,
    zero = 1,
    src_alpha = 2,
    one_minus_src_alpha = 3,
    dst_alpha = 4,
    one_minus_dst_alpha = 5,
    src_colour = 6,
    one_minus_src_colour = 7,
    dst_colour = 8,
    one_minus_dst_colour = 9,
    src_alpha_saturate = 10,
    constant_colour = 11,
    one_minus_constant_colour = 12,
    constant_alpha = 13,
    one_minus_constant_alpha = 14
};

enum class rendering_face : u32 {
    back = 1,
    front = 2,
    back_and_front = 3
};

enum class rendering_face_determine_rule : u32 {
    clockwise = 0,
    counter_clockwise = 1
};

enum class condition_func : u32 {
    never = 0,
    less = 1,
    less_or_equal = 2,
    greater = 3,
    greater_or_equal = 4,
    equal = 5,
    not_equal = 6,
    always = 7
};

enum class stencil_action : u32 {
    keep = 0,
    replace = 1,
    invert = 2,
    increment = 3,
    increment_wrap = 4,
    decrement = 5,
    decrement_wrap = 6,
    set_to_zero = 7
};

enum class graphics_feature : u32 {
    depth_test = 0,
    stencil_test = 1,
    clipping = 2,
    blend = 3,
    cull = 4,
    line_smooth = 5,
    multisample = 6,
    polygon_offset_fill = 7,
    sample_alpha_to_coverage = 8,
    sample_alpha_to_one = 9,
    sample_coverage = 10,
    dither = 11
};

enum class pen_style : u32 {
    null_pen = 0,
    solid = 1,
    dotted = 2,
    dashed = 3,
    dot_dash = 4,
    dot_dot_dash = 5
};

enum class shader_module_type : u32 {
    vertex = 0,
    fragment = 1,
    geometry = 2
};

enum class shader_var_type : s32 {
    none = 0,
    integer = 1,
    real = 2,
    boolean = 3,
    real_vec2 = 4,
    real_vec3 = 5,
    real_vec4 = 6,
    integer_vec2 = 7,
    integer_vec3 = 8,
    integer_vec4 = 9,
    boolean_vec2 = 10,
    boolean_vec3 = 11,
    boolean_vec4 = 12,
    sampler1d = 13,
    sampler2d = 14,
    sampler_cube = 15,
    mat2 = 16,
    mat3 = 17,
    mat4 = 18
};

// A bit set: one frequency bit and one access bit.
enum buffer_upload_hint : u32 {
    buffer_upload_stream = 0x1,
    buffer_upload_static = 0x2,
    buffer_upload_dynamic = 0x4,
    buffer_upload_draw = 0x400,
    buffer_upload_read = 0x800,
    buffer_upload_copy = 0x1000
};

constexpr buffer_upload_hint operator|(buffer_upload_hint a, buffer_upload_hint b) {
    return static_cast<buffer_upload_hint>(static_cast<u32>(a) | static_cast<u32>(b));
}

enum class framebuffer_bind_type : u32 {
    draw = 1,
    read = 2,
    read_draw = 3
};

enum class graphics_driver_extension : u32 {
    anisotrophy_filtering = 1,
    es31_compatibility = 2,
    es2_compatibility = 4
};

enum class graphics_driver_extension_query : u32 {
    max_anisotrophy = 0,
    point_size_range = 1
};

// Flags of draw_bitmap (opcode 22).
enum bitmap_draw_flags : u32 {
    bitmap_draw_flag_use_brush = 0x1,
    bitmap_draw_flag_invert_mask = 0x2,
    bitmap_draw_flag_flip = 0x4,
    bitmap_draw_flag_flat_mask = 0x8,
    bitmap_draw_flag_use_upscale_shader = 0x10
};

// Mask of clear (opcode 15); the blit buffer mask uses the same bits.
enum clear_bits : u32 {
    clear_bit_color_buffer = 0x1,
    clear_bit_depth_buffer = 0x2,
    clear_bit_stencil_buffer = 0x4
};

// Colour write mask (opcode 56).
enum color_mask_bits : u32 {
    color_mask_red = 0x1,
    color_mask_green = 0x2,
    color_mask_blue = 0x4,
    color_mask_alpha = 0x8
};

// One vertex attribute source, as producers fill it.
struct input_descriptor {
    s32 location;
    s32 offset;
    // Bits 0-3: component count (1 to 4); bits 4-7: component data_format;
    // bit 12: normalised integers; bit 13: advances per instance.
    u32 format;
    s32 stride; // 0 = tightly packed
    s32 buffer_slot; // 0 to 9

    int get_component_count() const {
        return static_cast<int>(format & 0xF);
    }
    data_format get_format() const {
        return static_cast<data_format>((format >> 4) & 0xF);
    }
    bool is_normalized() const {
        return format & 0x1000;
    }
    bool is_per_instance() const {
        return format & 0x2000;
    }
};

static_assert(sizeof(input_descriptor) == 20);

} // namespace tavrin::drivers
