#pragma once

// Conversions between GL enumerations and the driver's, and the attribute
// helpers both OpenGL ES versions use. Pure functions.

#include "libraries/gles_shared/gles_objects.h"

#include <drivers/graphics/common.h>

#include <common/types.h>

#include <cmath>
#include <limits>

namespace tavrin::dispatch {

bool convert_gl_factor_to_driver_enum(u32 value, drivers::blend_factor &out);
u32 driver_blend_factor_to_gl_enum(drivers::blend_factor factor);
bool cond_func_from_gl_enum(u32 value, drivers::condition_func &out);
bool stencil_action_from_gl_enum(u32 value, drivers::stencil_action &out);
bool gl_enum_to_drivers_data_format(u32 value, drivers::data_format &out);
bool convert_gl_enum_to_primitive_mode(u32 value, drivers::graphics_primitive_mode &out);
bool is_valid_gl_emu_func(u32 value);
bool assign_vertex_attrib_gles(gles_vertex_attrib &attrib, s32 size, u32 type, s32 stride, u32 offset, u32 buffer);
// Bytes of one component of a vertex data type, 0 for an unknown type.
u32 gl_component_size(u32 type);
u32 get_gl_attrib_stride(const gles_vertex_attrib &attrib);

// The 16.16 fixed-point value as a float.
inline float fixed_to_float(s32 value) {
    return static_cast<float>(value) / 65536.0f;
}

// A value limited to the signed 32-bit range (NaN gives 0).
inline s32 clamp_to_s32(double value) {
    if (!(value == value)) {
        return 0;
    }
    if (value >= 2147483647.0) {
        return std::numeric_limits<s32>::max();
    }
    if (value <= -2147483648.0) {
        return std::numeric_limits<s32>::min();
    }
    return static_cast<s32>(value);
}

// x 65536 in double precision, truncated and limited.
inline s32 to_fixed(double value) {
    return clamp_to_s32(value * 65536.0);
}

// Rounded to nearest, halves away from zero, and limited.
inline s32 round_to_s32(double value) {
    return clamp_to_s32(std::round(value));
}

// Truncated toward zero and limited to 0 .. 2^32 - 1.
inline u32 to_u32_clamped(double value) {
    if (!(value > 0.0)) {
        return 0;
    }
    if (value >= 4294967295.0) {
        return 0xFFFFFFFF;
    }
    return static_cast<u32>(value);
}

} // namespace tavrin::dispatch
