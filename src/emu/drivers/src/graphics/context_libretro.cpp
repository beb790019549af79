/*
 * Connects the OpenGL code to a host that owns the GL context: the host hands in one callback that
 * finds GL functions and one that names the framebuffer to draw to. Both are kept in statics, so
 * all context objects share them. init_gl_graphics_library passes the first to glad, so it has to
 * be set before that call or the load fails. Once loaded, a hook runs after GL calls made through
 * glad, counts them and logs errors.
 */
#include <drivers/graphics/context_libretro.h>

#include <common/log.h>

#include <glad/gl.h>

#include <atomic>

namespace tavrin::drivers {

emu_window::~emu_window() = default;

void emu_window_libretro::init(std::string title, vec2 size, u32 flags) {
    if (size.x >= 1 && size.y >= 1) {
        size_ = size;
    }
}

// A size with a side below 1, say 0 by 480, leaves the last usable size in place, but the hook
// still runs, so its owner hears of the change either way.
void emu_window_libretro::surface_changed(int width, int height) {
    if (width >= 1 && height >= 1) {
        size_ = vec2{ width, height };
    }
    if (surface_change_hook) {
        surface_change_hook(nullptr);
    }
}

namespace graphics {

proc_address_getter gl_context_libretro::s_proc_address_getter = nullptr;

// Built on first use, so a setter that runs during another file's static initialisation still
// finds a constructed function object.
std::function<u32()> &gl_context_libretro::framebuffer_getter() {
    static std::function<u32()> getter;
    return getter;
}

gl_context_libretro::gl_context_libretro(const window_system_info &info, bool stereo, bool debug) {
    mode_ = mode::opengl;
}

u32 gl_context_libretro::swapchain_framebuffer() const {
    const std::function<u32()> &getter = framebuffer_getter();
    // Asked anew on each call, so a host may answer with a different framebuffer each time; 0 is
    // GL's default one.
    return getter ? getter() : 0;
}

void gl_context_libretro::set_proc_address_getter(proc_address_getter getter) {
    s_proc_address_getter = getter;
}

void *gl_context_libretro::get_proc_address(const char *name) {
    return s_proc_address_getter ? s_proc_address_getter(name) : nullptr;
}

void gl_context_libretro::set_framebuffer_getter(std::function<u32()> getter) {
    framebuffer_getter() = std::move(getter);
}

namespace {
GLADapiproc load_through_getter(void *userptr, const char *name) {
    // The user pointer is the getter function itself, cast to void * by the loaders below, not the
    // address of a variable holding it.
    const auto getter = reinterpret_cast<proc_address_getter>(userptr);
    return getter ? reinterpret_cast<GLADapiproc>(getter(name)) : nullptr;
}
} // namespace

int gladLoadGLLoader(proc_address_getter getter) {
    return gladLoadGLUserPtr(load_through_getter, reinterpret_cast<void *>(getter));
}

int gladLoadGLES2Loader(proc_address_getter getter) {
    return gladLoadGLES2UserPtr(load_through_getter, reinterpret_cast<void *>(getter));
}

} // namespace graphics

namespace {
std::atomic<u64> hooked_calls{ 0 };

void post_callback_trampoline(void *result, const char *name, GLADapiproc function, int argument_count, ...) {
    gl_post_callback_for_error(result, name, function, argument_count);
}

// The loaders only ask for names; a getter that is not set yet answers null
// for every one, which fails the load as it should.
void *get_proc_address_now(const char *name) {
    return graphics::gl_context_libretro::get_proc_address(name);
}
} // namespace

bool init_gl_graphics_library(graphics::gl_context::mode mode) {
    int loaded = 0;
    switch (mode) {
    case graphics::gl_context::mode::opengl_es:
        loaded = graphics::gladLoadGLES2Loader(get_proc_address_now);
        if (!loaded) {
            LOG_CRITICAL(driver_graphics, "gladLoadGLES2Loader() failed");
        }
        break;
    case graphics::gl_context::mode::opengl:
        loaded = graphics::gladLoadGLLoader(get_proc_address_now);
        if (!loaded) {
            LOG_CRITICAL(driver_graphics, "gladLoadGLLoader() failed");
        }
        break;
    default:
        return false;
    }
    if (loaded) {
        gladSetGLPostCallback(post_callback_trampoline);
    }
    return loaded != 0;
}

// Reading the error also clears it in GL, so one that is logged here is no longer there for a
// later glGetError. The count is a plain statistic that orders nothing else, so relaxed access is
// enough.
void gl_post_callback_for_error(void *result, const char *name, void (*function)(), int argument_count, ...) {
    hooked_calls.fetch_add(1, std::memory_order_relaxed);
    // The real function, so that the check itself is not hooked.
    const GLenum error = glad_glGetError ? glad_glGetError() : GL_NO_ERROR;
    if (error != GL_NO_ERROR) {
        LOG_ERROR(driver_graphics, "{} encounters error {}", name, static_cast<u32>(error));
    }
}

u64 gl_hooked_call_count() {
    return hooked_calls.load(std::memory_order_relaxed);
}

} // namespace tavrin::drivers
