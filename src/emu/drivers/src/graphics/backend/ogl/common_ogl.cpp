/*
 * Translates the driver's own enumeration values into the constants OpenGL expects. Dense
 * enumerations go through lookup(), which uses the value as an index into a constant table, so the
 * order of each table has to match the numbering of its enumeration. Other inputs use a switch or
 * flag tests, and gl_type_to_shader_var_type() goes the opposite way, from GL to the driver. The
 * translations keep no state and make no GL calls; host_facts_of() alone looks at a driver object.
 */
#include "common_ogl.h"

#include "graphics_ogl.h"

#include <array>

namespace tavrin::drivers {

namespace {
// The bound is the table's own size, deduced as N, so the check cannot drift from the table. A
// negative enumerator cast to u32 becomes a huge value and also takes the fallback.
template <std::size_t N>
GLenum lookup(const std::array<GLenum, N> &table, u32 value, GLenum fallback) {
    return value < N ? table[value] : fallback;
}
} // namespace

// The fallback is a GL error code and not a data type, so GL rejects a call that is handed it
// instead of reading data in a wrong layout.
GLenum data_format_to_gl_enum(data_format format) {
    static constexpr std::array<GLenum, 8> table = { GL_UNSIGNED_BYTE, GL_BYTE, GL_UNSIGNED_SHORT, GL_SHORT, GL_FLOAT,
        GL_UNSIGNED_INT, GL_INT, GL_FIXED };
    return lookup(table, static_cast<u32>(format), GL_INVALID_ENUM);
}

GLenum texture_format_to_gl_enum(texture_format format) {
    // Slot 0 holds 0, the same as the fallback, so a caller cannot tell format 0 from one past the
    // end.
    static constexpr std::array<GLenum, 22> table = { 0, GL_RED, GL_R8, GL_RG, GL_RG8, GL_RGB, GL_BGR, GL_BGRA,
        GL_RGBA, GL_RGBA4, GL_RGB5_A1, GL_RGB565, GL_DEPTH_COMPONENT16, GL_DEPTH_COMPONENT, GL_STENCIL_INDEX8,
        GL_DEPTH_STENCIL, GL_DEPTH24_STENCIL8, GL_COMPRESSED_RGB8_ETC2, GL_COMPRESSED_RGB_PVRTC_4BPPV1_IMG,
        GL_COMPRESSED_RGB_PVRTC_2BPPV1_IMG, GL_COMPRESSED_RGBA_PVRTC_4BPPV1_IMG,
        GL_COMPRESSED_RGBA_PVRTC_2BPPV1_IMG };
    return lookup(table, static_cast<u32>(format), 0);
}

GLenum texture_data_type_to_gl_enum(texture_data_type type) {
    static constexpr std::array<GLenum, 7> table = { 0, GL_UNSIGNED_BYTE, GL_UNSIGNED_SHORT,
        GL_UNSIGNED_SHORT_4_4_4_4, GL_UNSIGNED_SHORT_5_6_5, GL_UNSIGNED_SHORT_5_5_5_1, GL_UNSIGNED_INT_24_8 };
    return lookup(table, static_cast<u32>(type), 0);
}

GLenum to_filter_option(filter_option option) {
    // Only the first two entries are valid for magnification; GL accepts the four mipmap ones for
    // minification alone.
    static constexpr std::array<GLenum, 6> table = { GL_LINEAR, GL_NEAREST, GL_NEAREST_MIPMAP_NEAREST,
        GL_NEAREST_MIPMAP_LINEAR, GL_LINEAR_MIPMAP_NEAREST, GL_LINEAR_MIPMAP_LINEAR };
    return lookup(table, static_cast<u32>(option), 0);
}

GLenum to_tex_parameter_enum(addressing_direction direction) {
    static constexpr std::array<GLenum, 3> table = { GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R };
    return lookup(table, static_cast<u32>(direction), 0);
}

GLenum to_tex_wrapping_enum(addressing_option option) {
    static constexpr std::array<GLenum, 3> table = { GL_CLAMP_TO_EDGE, GL_REPEAT, GL_MIRRORED_REPEAT };
    return lookup(table, static_cast<u32>(option), 0);
}

GLenum channel_swizzle_to_gl_enum(u32 swizzle) {
    // Values 4 and 5 pick constants rather than channels; anything past them reads as one, like 5.
    static constexpr std::array<GLenum, 6> table = { GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA, GL_ZERO, GL_ONE };
    return lookup(table, swizzle, GL_ONE);
}

GLenum blend_equation_to_gl_enum(u32 equation) {
    static constexpr std::array<GLenum, 3> table = { GL_FUNC_ADD, GL_FUNC_SUBTRACT, GL_FUNC_REVERSE_SUBTRACT };
    return lookup(table, equation, GL_INVALID_ENUM);
}

GLenum blend_factor_to_gl_enum(u32 factor) {
    // GL_ONE comes before GL_ZERO here, the reverse of GL's own numbering, so a factor cannot be
    // passed to GL untranslated.
    static constexpr std::array<GLenum, 15> table = { GL_ONE, GL_ZERO, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA,
        GL_DST_ALPHA, GL_ONE_MINUS_DST_ALPHA, GL_SRC_COLOR, GL_ONE_MINUS_SRC_COLOR, GL_DST_COLOR,
        GL_ONE_MINUS_DST_COLOR, GL_SRC_ALPHA_SATURATE, GL_CONSTANT_COLOR, GL_ONE_MINUS_CONSTANT_COLOR,
        GL_CONSTANT_ALPHA, GL_ONE_MINUS_CONSTANT_ALPHA };
    return lookup(table, factor, GL_INVALID_ENUM);
}

GLenum rendering_face_to_gl_enum(u32 face) {
    switch (face) {
    case 1:
        return GL_BACK;
    case 2:
        return GL_FRONT;
    default:
        return GL_FRONT_AND_BACK;
    }
}

GLenum condition_func_to_gl_enum(u32 condition) {
    // The order differs from GL's, where GL_EQUAL follows GL_LESS: adding the value to GL_NEVER
    // would turn 2, less or equal, into equal.
    static constexpr std::array<GLenum, 8> table = { GL_NEVER, GL_LESS, GL_LEQUAL, GL_GREATER, GL_GEQUAL, GL_EQUAL,
        GL_NOTEQUAL, GL_ALWAYS };
    return lookup(table, condition, GL_NEVER);
}

GLenum stencil_action_to_gl_enum(u32 action) {
    static constexpr std::array<GLenum, 8> table = { GL_KEEP, GL_REPLACE, GL_INVERT, GL_INCR, GL_INCR_WRAP, GL_DECR,
        GL_DECR_WRAP, GL_ZERO };
    return lookup(table, action, GL_KEEP);
}

// The hint combines a frequency flag with an access flag. When several of a kind are set, static
// wins over dynamic and dynamic over stream, draw over copy and copy over read: static with draw
// and read gives GL_STATIC_DRAW. A hint lacking either kind gives GL_INVALID_ENUM.
GLenum buffer_upload_hint_to_gl_enum(u32 hint) {
    const bool draw = hint & buffer_upload_draw;
    const bool copy = hint & buffer_upload_copy;
    const bool read = hint & buffer_upload_read;
    auto pick = [&](GLenum d, GLenum c, GLenum r) -> GLenum {
        if (draw) {
            return d;
        }
        if (copy) {
            return c;
        }
        if (read) {
            return r;
        }
        return GL_INVALID_ENUM;
    };
    if (hint & buffer_upload_static) {
        return pick(GL_STATIC_DRAW, GL_STATIC_COPY, GL_STATIC_READ);
    }
    if (hint & buffer_upload_dynamic) {
        return pick(GL_DYNAMIC_DRAW, GL_DYNAMIC_COPY, GL_DYNAMIC_READ);
    }
    if (hint & buffer_upload_stream) {
        return pick(GL_STREAM_DRAW, GL_STREAM_COPY, GL_STREAM_READ);
    }
    return GL_INVALID_ENUM;
}

GLenum shader_module_type_to_gl_enum(u32 type) {
    switch (type) {
    case 0:
        return GL_VERTEX_SHADER;
    case 1:
        return GL_FRAGMENT_SHADER;
    default:
        return GL_GEOMETRY_SHADER;
    }
}

GLenum framebuffer_bind_type_to_gl_enum(u32 type) {
    switch (type) {
    case 1:
        return GL_DRAW_FRAMEBUFFER;
    case 2:
        return GL_READ_FRAMEBUFFER;
    default:
        // This target binds for drawing and reading at once.
        return GL_FRAMEBUFFER;
    }
}

shader_var_type gl_type_to_shader_var_type(GLenum type) {
    switch (type) {
    case GL_INT:
        return shader_var_type::integer;
    case GL_FLOAT:
        return shader_var_type::real;
    case GL_BOOL:
        return shader_var_type::boolean;
    case GL_FLOAT_VEC2:
        return shader_var_type::real_vec2;
    case GL_FLOAT_VEC3:
        return shader_var_type::real_vec3;
    case GL_FLOAT_VEC4:
        return shader_var_type::real_vec4;
    case GL_INT_VEC2:
        return shader_var_type::integer_vec2;
    case GL_INT_VEC3:
        return shader_var_type::integer_vec3;
    case GL_INT_VEC4:
        return shader_var_type::integer_vec4;
    case GL_BOOL_VEC2:
        return shader_var_type::boolean_vec2;
    case GL_BOOL_VEC3:
        return shader_var_type::boolean_vec3;
    case GL_BOOL_VEC4:
        return shader_var_type::boolean_vec4;
    case GL_SAMPLER_1D:
        return shader_var_type::sampler1d;
    case GL_SAMPLER_2D:
        return shader_var_type::sampler2d;
    case GL_SAMPLER_CUBE:
        return shader_var_type::sampler_cube;
    case GL_FLOAT_MAT2:
        return shader_var_type::mat2;
    case GL_FLOAT_MAT3:
        return shader_var_type::mat3;
    case GL_FLOAT_MAT4:
        return shader_var_type::mat4;
    default:
        return shader_var_type::real;
    }
}

ogl_host_facts host_facts_of(graphics_driver *driver) {
    const auto *ogl = dynamic_cast<ogl_graphics_driver *>(driver);
    // The cast yields null for a null driver as well as for another backend, so both end here with
    // the default facts.
    if (!ogl) {
        return {};
    }
    return ogl->host_facts();
}

} // namespace tavrin::drivers
