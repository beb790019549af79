#pragma once

#include <drivers/graphics/context.h>

#include <common/types.h>
#include <common/vecx.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::drivers {

struct cursor;

// A host window as the driver was designed for: it reports input and
// resizing through its callbacks.
class emu_window {
public:
    std::function<void(void *, const vec2 &, int, int)> raw_mouse_event;
    std::function<void(void *, const vec2 &, int, int)> mouse_wheeling;
    std::function<void(void *, u16)> button_pressed;
    std::function<void(void *, u16)> button_released;
    std::function<void(void *, u32)> char_hook;
    std::function<void(void *)> close_hook;
    std::function<void(void *, const vec2 &)> resize_hook;
    std::function<void(void *, bool)> change_focus_hook;
    std::function<void(void *)> surface_change_hook;

    virtual ~emu_window();

    virtual void init(std::string title, vec2 size, u32 flags) = 0;
    virtual void make_current() = 0;
    virtual void done_current() = 0;
    virtual void swap_buffer() = 0;
    virtual void poll_events() = 0;
    virtual void shutdown() = 0;
    virtual void set_fullscreen(bool fullscreen) = 0;
    virtual bool should_quit() = 0;
    virtual void change_title(std::string title) = 0;
    virtual vec2 window_size() = 0;
    virtual vec2 window_fb_size() = 0;
    virtual std::vector<vec2> get_mouse_pos() = 0;
    virtual bool get_mouse_button_hold(int button) = 0;
    virtual void set_userdata(void *userdata) = 0;
    virtual void *get_userdata() = 0;
    virtual void set_cursor(cursor *cur) = 0;
    virtual void cursor_visiblity(bool visible) = 0;
    virtual bool cursor_visiblity() = 0;
    virtual window_system_info get_window_system_info() = 0;
};

// A window that has none: the libretro frontend owns the real one.
class emu_window_libretro : public emu_window {
    void *userdata_ = nullptr;
    vec2 size_{ 0, 0 };
    std::atomic<bool> quit_requested_{ false };

public:
    void init(std::string title, vec2 size, u32 flags) override;
    void make_current() override {
    }
    void done_current() override {
    }
    void swap_buffer() override {
    }
    void poll_events() override {
    }
    void shutdown() override {
    }
    void set_fullscreen(bool fullscreen) override {
    }
    bool should_quit() override {
        return quit_requested_.load();
    }
    void change_title(std::string title) override {
    }
    vec2 window_size() override {
        return size_;
    }
    vec2 window_fb_size() override {
        return size_;
    }
    std::vector<vec2> get_mouse_pos() override {
        return { vec2{ 0, 0 } };
    }
    bool get_mouse_button_hold(int button) override {
        return false;
    }
    void set_userdata(void *userdata) override {
        userdata_ = userdata;
    }
    void *get_userdata() override {
        return userdata_;
    }
    void set_cursor(cursor *cur) override {
    }
    void cursor_visiblity(bool visible) override {
    }
    bool cursor_visiblity() override {
        return false;
    }
    window_system_info get_window_system_info() override {
        return window_system_info{};
    }

    void surface_changed(int width, int height);
    void request_quit() {
        quit_requested_.store(true, std::memory_order_release);
    }
};

namespace graphics {

using proc_address_getter = void *(*)(const char *name);

// Forwards to the frontend's context, which is current on the frontend thread.
class gl_context_libretro : public gl_context {
    u32 width_ = 0;
    u32 height_ = 0;

    static proc_address_getter s_proc_address_getter;
    static std::function<u32()> &framebuffer_getter();

public:
    gl_context_libretro(const window_system_info &info, bool stereo, bool debug);

    bool make_current() override {
        return true;
    }
    bool clear_current() override {
        return true;
    }
    void swap_buffers() override {
    }
    void update(u32 width, u32 height) override {
        width_ = width;
        height_ = height;
    }
    void set_swap_interval(int interval) override {
    }
    bool is_headless() const override {
        return false;
    }
    void update_surface(void *surface) override {
    }
    std::unique_ptr<gl_context> create_shared_context() override {
        return nullptr;
    }
    u32 swapchain_framebuffer() const override;

    u32 width() const {
        return width_;
    }
    u32 height() const {
        return height_;
    }

    static void set_proc_address_getter(proc_address_getter getter);
    static void *get_proc_address(const char *name);
    static void set_framebuffer_getter(std::function<u32()> getter);
};

// Thin wrappers over the generated loader, each given a procedure-address
// function; non-zero on success.
int gladLoadGLLoader(proc_address_getter getter);
int gladLoadGLES2Loader(proc_address_getter getter);

} // namespace graphics

// Loads the GL function table for a context kind and installs the error hook.
// False when nothing was loaded.
bool init_gl_graphics_library(graphics::gl_context::mode mode);

// Runs after every hooked GL call: logs the call's name with a pending error.
void gl_post_callback_for_error(void *result, const char *name, void (*function)(), int argument_count, ...);

// Hooked GL calls made so far in this process (every thread), for counting
// the calls a stretch of work issues.
u64 gl_hooked_call_count();

} // namespace tavrin::drivers
