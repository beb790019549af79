#pragma once

#include <drivers/graphics/objects.h>

#include <memory>
#include <vector>

namespace tavrin::drivers {

// The constructors of one backend's objects. The factories use the makers of
// the driver's API kind; a null maker makes nothing.
struct graphics_object_makers {
    std::unique_ptr<buffer> (*make_buffer)() = nullptr;
    std::unique_ptr<texture> (*make_texture)() = nullptr;
    std::unique_ptr<renderbuffer> (*make_renderbuffer)() = nullptr;
    std::unique_ptr<shader_module> (*make_shader_module)() = nullptr;
    std::unique_ptr<shader_program> (*make_shader_program)() = nullptr;
    std::unique_ptr<input_descriptors> (*make_input_descriptors)() = nullptr;
    std::unique_ptr<framebuffer> (*make_framebuffer)(const std::vector<drawable *> &color_attachments,
        const std::vector<int> &color_levels, drawable *depth, int depth_level, drawable *stencil,
        int stencil_level)
        = nullptr;
};

// Replaces the makers used for OpenGL drivers (null restores the built-in
// ones). For test doubles of the backend; call it before any driver runs.
void override_opengl_object_makers(const graphics_object_makers *makers);

} // namespace tavrin::drivers
