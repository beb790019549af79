#pragma once

#include <common/types.h>

#include <memory>

namespace tavrin::drivers {

// The host window a driver is made for. The libretro window describes
// nothing: all zero, scale 1.
struct window_system_info {
    u32 type = 0;
    void *display_connection = nullptr;
    void *render_surface = nullptr;
    float render_surface_scale = 1.0f;
};

namespace graphics {

class gl_context {
public:
    enum class mode : int {
        opengl = 1,
        opengl_es = 2
    };

protected:
    mode mode_ = mode::opengl;

public:
    virtual ~gl_context() = default;

    mode get_mode() const {
        return mode_;
    }

    virtual bool make_current() = 0;
    virtual bool clear_current() = 0;
    virtual void swap_buffers() = 0;
    virtual void update(u32 width, u32 height) = 0;
    virtual void set_swap_interval(int interval) = 0;
    virtual bool is_headless() const = 0;
    virtual void update_surface(void *surface) = 0;
    virtual std::unique_ptr<gl_context> create_shared_context() = 0;
    virtual u32 swapchain_framebuffer() const = 0;
};

// The frontend's context adapter for a window; the OpenGL driver passes
// false and true.
std::unique_ptr<gl_context> make_gl_context(const window_system_info &info, bool stereo, bool debug);

} // namespace graphics

} // namespace tavrin::drivers
