#pragma once

#include <drivers/graphics/common.h>

#include <common/types.h>

#include <glad/gl.h>

namespace tavrin::drivers {

class graphics_driver;

#ifndef GL_TEXTURE_MAX_ANISOTROPY
#define GL_TEXTURE_MAX_ANISOTROPY 0x84FE
#endif
#ifndef GL_MAX_TEXTURE_MAX_ANISOTROPY
#define GL_MAX_TEXTURE_MAX_ANISOTROPY 0x84FF
#endif

// The enumerations as OpenGL enums; out-of-range values take the fallbacks.
GLenum data_format_to_gl_enum(data_format format);
GLenum texture_format_to_gl_enum(texture_format format);
GLenum texture_data_type_to_gl_enum(texture_data_type type);
GLenum to_filter_option(filter_option option);
GLenum to_tex_parameter_enum(addressing_direction direction);
GLenum to_tex_wrapping_enum(addressing_option option);
GLenum channel_swizzle_to_gl_enum(u32 swizzle);
GLenum blend_equation_to_gl_enum(u32 equation);
GLenum blend_factor_to_gl_enum(u32 factor);
GLenum rendering_face_to_gl_enum(u32 face); // out of range: front and back
GLenum condition_func_to_gl_enum(u32 condition); // out of range: never
GLenum stencil_action_to_gl_enum(u32 action); // out of range: keep
GLenum buffer_upload_hint_to_gl_enum(u32 hint);
GLenum shader_module_type_to_gl_enum(u32 type);
GLenum framebuffer_bind_type_to_gl_enum(u32 type);
// The shader_var_type of a GL variable type; unknown types count as float.
shader_var_type gl_type_to_shader_var_type(GLenum type);

// What the OpenGL driver found out about its host, as the objects need it.
// A driver that is not the OpenGL driver (or none) reports a desktop host
// that decodes nothing natively.
struct ogl_host_facts {
    bool stricted = false;
    bool force_bgra_conversion = false;
    bool native_etc2 = false;
    bool native_pvrtc = false;
    bool anisotropic_filtering = false;
};

ogl_host_facts host_facts_of(graphics_driver *driver);

} // namespace tavrin::drivers
