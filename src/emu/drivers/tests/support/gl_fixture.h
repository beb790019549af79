#pragma once

#include <common/types.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::drivers {
class graphics_driver;
}

namespace tavrin::drivers::test {

enum class gl_flavour {
    desktop_33_core, // OpenGL 3.3 core
    es_3, // OpenGL ES 3.0
    // OpenGL ES 1.1, drawing into a pbuffer of the framebuffer's size (ES 1
    // has no framebuffer objects); the GL function table is not loaded, so
    // its calls go to libGLESv1_CM itself.
    es_1
};

// A headless GL context on Mesa (surfaceless EGL, or a pbuffer when the
// platform is missing), owned by one executor thread. The context has a
// framebuffer object that stands in for the frontend's framebuffer; the GL
// function table is loaded through the libretro context adapter, so the
// error hook and the call counter are in place.
class gl_executor {
    gl_flavour flavour_;
    int fb_width_;
    int fb_height_;

    std::thread thread_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    graphics_driver *looped_driver_ = nullptr;

    // Touched only on the executor thread.
    void *display_ = nullptr;
    void *context_ = nullptr;
    void *surface_ = nullptr;
    u32 fbo_ = 0;
    u32 fbo_colour_ = 0;
    u32 fbo_depth_ = 0;

    bool ready_ = false;
    std::string error_;

    void thread_main(std::promise<void> &started);
    bool make_context();
    void destroy_context();
    void make_framebuffer();

public:
    explicit gl_executor(gl_flavour flavour = gl_flavour::desktop_33_core, int fb_width = 256, int fb_height = 256);
    ~gl_executor();

    gl_executor(const gl_executor &) = delete;
    gl_executor &operator=(const gl_executor &) = delete;

    // False when no context could be made; error() says why.
    bool ready() const {
        return ready_;
    }
    const std::string &error() const {
        return error_;
    }
    gl_flavour flavour() const {
        return flavour_;
    }

    // Runs fn on the executor thread with the context current and waits.
    void run(std::function<void()> fn);

    template <typename F>
    auto call(F &&fn) -> decltype(fn()) {
        using result_type = decltype(fn());
        if constexpr (std::is_void_v<result_type>) {
            run(std::forward<F>(fn));
        } else {
            result_type result{};
            run([&] { result = fn(); });
            return result;
        }
    }

    // Between tasks the thread then loops the driver's run_once, as the
    // frontend thread does. Null stops looping.
    void loop_driver(graphics_driver *driver);

    // Replaces the context with a new one (the old one is destroyed first,
    // as a frontend does on a lost context). Runs on the executor thread.
    bool recreate_context();

    // The stand-in for the frontend's framebuffer (valid in the current
    // context); its size.
    u32 frontend_fbo() const {
        return fbo_;
    }
    int fb_width() const {
        return fb_width_;
    }
    int fb_height() const {
        return fb_height_;
    }
};

// Whether a test that needs the headless context fails without one: on CI
// (CI=true in the environment) and wherever Mesa's EGL driver is installed
// every GL test has to run; elsewhere it is skipped with the reason.
bool gl_context_required();

// The context of a gl_executor, or the test ends here (failed on CI, else
// skipped). Use in a test body or SetUp.
#define TAVRIN_REQUIRE_GL(executor)                                                                    \
    do {                                                                                               \
        if (!(executor).ready()) {                                                                     \
            if (::tavrin::drivers::test::gl_context_required()) {                                      \
                FAIL() << "no EGL context, which CI or the EGL driver requires: " << (executor).error();\
            }                                                                                          \
            GTEST_SKIP() << "no EGL context: " << (executor).error();                                  \
        }                                                                                              \
    } while (0)

// The procedure-address getter of the EGL context, in the frontend's shape.
void *egl_proc_address(const char *name);

struct rgba {
    u8 r = 0;
    u8 g = 0;
    u8 b = 0;
    u8 a = 0;

    bool operator==(const rgba &o) const {
        return r == o.r && g == o.g && b == o.b && a == o.a;
    }
};

std::ostream &operator<<(std::ostream &os, const rgba &p);

// RGBA8 read-back of a rectangle of a framebuffer (0 = the context's default),
// GL row order: the first row is the lowest. Call on the executor thread.
std::vector<u8> read_rgba(u32 framebuffer, int x, int y, int width, int height);

// Pixel (x, y) of a read-back of the given width, y counted from the first row.
rgba pixel_at(const std::vector<u8> &pixels, int width, int x, int y);

// Every channel within tolerance.
bool close_to(const rgba &a, const rgba &b, int tolerance = 0);

// Compares two RGBA8 images of the same size, naming the first mismatch.
::testing::AssertionResult images_match(const std::vector<u8> &actual, const std::vector<u8> &expected, int width,
    int height, int tolerance = 0);

// Captures every log line (message text only) while it lives.
class captured_log {
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;

public:
    captured_log();
    ~captured_log();
    std::string all() const;
    bool contains(const std::string &text) const {
        return all().find(text) != std::string::npos;
    }
};

// The number of hooked GL calls fn makes (run on the calling thread).
u64 count_gl_calls(const std::function<void()> &fn);

} // namespace tavrin::drivers::test
