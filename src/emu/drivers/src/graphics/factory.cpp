/*
 * Chooses the implementation behind each graphics object: callers ask for a kind of object and get
 * it from a table of maker functions. Only OpenGL drivers are served; a null driver or another API
 * gives null without a log line. The table is the built-in one unless an override is stored, and
 * it is looked up on every call, so an override affects only objects made after it.
 */
#include "object_makers.h"
#include "backend/ogl/graphics_ogl.h"

#include <drivers/graphics/context.h>
#include <drivers/graphics/context_libretro.h>
#include <drivers/graphics/objects.h>

#include <common/log.h>

#include <atomic>

namespace tavrin::drivers {

namespace {
// Only the pointer is kept, so the table has to outlive its use here. Storing null brings the
// built-in table back.
std::atomic<const graphics_object_makers *> opengl_override{ nullptr };

const graphics_object_makers *makers_for(graphics_driver *driver) {
    if (!driver || driver->get_current_api() != graphic_api::opengl) {
        return nullptr;
    }
    // Read once into a local, so that an override cleared by another thread cannot turn null
    // between the test and the use.
    const graphics_object_makers *chosen = opengl_override.load();
    return chosen ? chosen : &ogl_object_makers();
}

// The member pointer selects the table entry: make_texture passes the address of the make_texture
// field, and makers->*maker is then that function in the chosen table. An entry left null is
// logged and gives null, so callers have to check what they get.
template <typename T, typename Maker>
std::unique_ptr<T> make_with(graphics_driver *driver, Maker graphics_object_makers::*maker, const char *kind) {
    const graphics_object_makers *makers = makers_for(driver);
    if (!makers) {
        return nullptr;
    }
    if (!(makers->*maker)) {
        LOG_ERROR(driver_graphics, "No {} object can be made for this graphics driver", kind);
        return nullptr;
    }
    return (makers->*maker)();
}
} // namespace

void override_opengl_object_makers(const graphics_object_makers *makers) {
    opengl_override.store(makers);
}

std::unique_ptr<buffer> make_buffer(graphics_driver *driver) {
    return make_with<buffer>(driver, &graphics_object_makers::make_buffer, "buffer");
}

std::unique_ptr<texture> make_texture(graphics_driver *driver) {
    return make_with<texture>(driver, &graphics_object_makers::make_texture, "texture");
}

std::unique_ptr<renderbuffer> make_renderbuffer(graphics_driver *driver) {
    return make_with<renderbuffer>(driver, &graphics_object_makers::make_renderbuffer, "renderbuffer");
}

std::unique_ptr<shader_module> make_shader_module(graphics_driver *driver) {
    return make_with<shader_module>(driver, &graphics_object_makers::make_shader_module, "shader module");
}

std::unique_ptr<shader_program> make_shader_program(graphics_driver *driver) {
    return make_with<shader_program>(driver, &graphics_object_makers::make_shader_program, "shader program");
}

std::unique_ptr<input_descriptors> make_input_descriptors(graphics_driver *driver) {
    return make_with<input_descriptors>(driver, &graphics_object_makers::make_input_descriptors, "input layout");
}

// Repeats the checks of make_with, which can only call makers that take no arguments; a change to
// the rules there belongs here too.
std::unique_ptr<framebuffer> make_framebuffer(graphics_driver *driver, const std::vector<drawable *> &color_attachments,
    const std::vector<int> &color_levels, drawable *depth, int depth_level, drawable *stencil, int stencil_level) {
    const graphics_object_makers *makers = makers_for(driver);
    if (!makers) {
        return nullptr;
    }
    if (!makers->make_framebuffer) {
        LOG_ERROR(driver_graphics, "No {} object can be made for this graphics driver", "framebuffer");
        return nullptr;
    }
    return makers->make_framebuffer(color_attachments, color_levels, depth, depth_level, stencil, stencil_level);
}

std::unique_ptr<graphics_driver> create_graphics_driver(graphic_api api, const window_system_info &info) {
    if (api != graphic_api::opengl) {
        return nullptr;
    }
    return std::make_unique<ogl_graphics_driver>(info);
}

namespace graphics {
std::unique_ptr<gl_context> make_gl_context(const window_system_info &info, bool stereo, bool debug) {
    return std::make_unique<gl_context_libretro>(info, stereo, debug);
}
} // namespace graphics

} // namespace tavrin::drivers
