/*
 * Runs real GL on software rendering without a window, on one thread that owns the context, and
 * gives tests the means to read pixels, compare images, capture the log and count GL calls.
 * gl_executor makes the context on its thread and reports back before its constructor returns.
 * From then on run queues a function and waits for it, while loop_driver has the thread execute a
 * driver's lists between such tasks. GL work has to go through that thread, because a context is
 * current on one thread at a time. The frontend's framebuffer is played by an offscreen one, made
 * along with the context.
 */
#include "gl_fixture.h"

#include <drivers/graphics/context_libretro.h>
#include <drivers/graphics/graphics.h>

#include <common/log.h>

#include <glad/gl.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <ostream>

#ifndef EGL_PLATFORM_SURFACELESS_MESA
// For EGL headers that lack the constant, so that the file still builds with them.
#define EGL_PLATFORM_SURFACELESS_MESA 0x31DD
#endif

#include <common/sanitizers.h>
#if defined(TAVRIN_TSAN)
// Mesa is not built with ThreadSanitizer: the locks llvmpipe's own worker
// threads share show up as races inside it. Races in our code keep their
// reports.
extern "C" const char *__tsan_default_suppressions() {
    // ThreadSanitizer's runtime finds this hook by its C name and reads one suppression per line,
    // as kind:pattern.
    return "called_from_lib:swrast_dri.so\n";
}
#endif

namespace tavrin::drivers::test {

bool gl_context_required() {
    const char *ci = std::getenv("CI");
    // Other values, such as "yes", do not count as CI and fall through to the file check.
    if (ci && (std::strcmp(ci, "true") == 0 || std::strcmp(ci, "1") == 0)) {
        return true;
    }
    // With Mesa's EGL driver installed the context must come up: only its
    // absence is a reason to skip.
    std::error_code ec;
    // The overload with an error code gives false when the path cannot be examined, where the
    // other would throw.
    return std::filesystem::exists("/usr/share/glvnd/egl_vendor.d/50_mesa.json", ec);
}

void *egl_proc_address(const char *name) {
    return reinterpret_cast<void *>(eglGetProcAddress(name));
}

namespace {
EGLDisplay open_display() {
    // Software rendering keeps the pixels the same on every machine.
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    // The final 0 keeps a value that is already set, so another driver can be chosen from the
    // environment. Both variables must be set before EGL starts up and picks its driver.
    setenv("GALLIUM_DRIVER", "llvmpipe", 0);
    // An extension function, so it is looked up at run time and may be null; the default display
    // is the way out then, and also when the surfaceless platform gives none.
    auto get_platform_display
        = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    EGLDisplay display = EGL_NO_DISPLAY;
    if (get_platform_display) {
        display = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    }
    if (display == EGL_NO_DISPLAY) {
        display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    }
    return display;
}
} // namespace

// Returns only when the thread has tried to make the context, so ready_ and error_ can be read at
// once. The thread borrows the local promise, which is one more reason for the wait.
gl_executor::gl_executor(gl_flavour flavour, int fb_width, int fb_height)
    : flavour_(flavour)
    , fb_width_(fb_width)
    , fb_height_(fb_height) {
    std::promise<void> started;
    std::future<void> done = started.get_future();
    thread_ = std::thread([this, &started] { thread_main(started); });
    done.wait();
}

// Tasks already queued still run, since the loop stops only when stopping_ is set and tasks_ is
// empty. A run_once in progress is waited for by the join.
gl_executor::~gl_executor() {
    {
        const std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        looped_driver_ = nullptr;
    }
    wake_.notify_all();
    thread_.join();
}

// Has to run on the executor's thread, where the context becomes current. A failed EGL step with
// no fallback leaves its reason in error_ and returns false; what was made so far stays in the
// members for destroy_context.
bool gl_executor::make_context() {
    display_ = open_display();
    if (display_ == EGL_NO_DISPLAY) {
        error_ = "no EGL display";
        return false;
    }
    EGLint major = 0;
    EGLint minor = 0;
    if (!eglInitialize(display_, &major, &minor)) {
        error_ = "eglInitialize failed";
        return false;
    }
    const bool es = flavour_ == gl_flavour::es_3;
    // The bound API decides what kind of context eglCreateContext makes, so this comes before it.
    if (!eglBindAPI(es ? EGL_OPENGL_ES_API : EGL_OPENGL_API)) {
        error_ = "eglBindAPI failed";
        return false;
    }
    const EGLint config_attribs[] = { EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8,
        EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8, EGL_DEPTH_SIZE, 24, EGL_STENCIL_SIZE, 8, EGL_RENDERABLE_TYPE,
        es ? EGL_OPENGL_ES3_BIT : EGL_OPENGL_BIT, EGL_NONE };
    EGLConfig config = nullptr;
    EGLint count = 0;
    // The call can succeed with no match at all, hence the look at count as well.
    if (!eglChooseConfig(display_, config_attribs, &config, 1, &count) || count < 1) {
        error_ = "no EGL config";
        return false;
    }
    // Desktop GL 3.3 core or, below, ES 3.0; both lists are key and value pairs closed by
    // EGL_NONE.
    const EGLint desktop_attribs[] = { EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3,
        EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE };
    const EGLint es_attribs[] = { EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 0, EGL_NONE };
    context_ = eglCreateContext(display_, config, EGL_NO_CONTEXT, es ? es_attribs : desktop_attribs);
    if (context_ == EGL_NO_CONTEXT) {
        error_ = "eglCreateContext failed";
        return false;
    }
    // Surfaceless when the display allows it, else a small pbuffer.
    if (!eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_)) {
        // The surface only serves to make the context current, so it need not match the size of
        // the framebuffer made below.
        const EGLint pbuffer_attribs[] = { EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE };
        surface_ = eglCreatePbufferSurface(display_, config, pbuffer_attribs);
        if (surface_ == EGL_NO_SURFACE || !eglMakeCurrent(display_, surface_, surface_, context_)) {
            error_ = "eglMakeCurrent failed";
            return false;
        }
    }
    // Set before the library is initialized, so that its function table can be loaded through it.
    // make_framebuffer comes last because it calls functions from that table.
    graphics::gl_context_libretro::set_proc_address_getter(egl_proc_address);
    if (!init_gl_graphics_library(es ? graphics::gl_context::mode::opengl_es : graphics::gl_context::mode::opengl)) {
        error_ = "the GL function table did not load";
        return false;
    }
    make_framebuffer();
    return true;
}

void gl_executor::make_framebuffer() {
    glGenTextures(1, &fbo_colour_);
    glBindTexture(GL_TEXTURE_2D, fbo_colour_);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, fb_width_, fb_height_, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    // The texture has one level, and GL's default minifying filter expects mipmaps: without this,
    // sampling it would treat it as incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenRenderbuffers(1, &fbo_depth_);
    glBindRenderbuffer(GL_RENDERBUFFER, fbo_depth_);
    // Depth and stencil share this one buffer, so the format must hold both for the combined
    // attachment below.
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, fb_width_, fb_height_);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glGenFramebuffers(1, &fbo_);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, fbo_colour_, 0);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, fbo_depth_);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        error_ = "the frontend framebuffer is not complete";
    }
    // A new context's viewport follows the surface it was made current with, not this framebuffer,
    // so it is set by hand.
    glViewport(0, 0, fb_width_, fb_height_);
    glClearColor(0, 0, 0, 0);
    // The texture and the renderbuffer were allocated without data, so their contents are
    // undefined until this clear.
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // A local copy lets the getter capture the number itself and not this object, so it stays
    // callable after the executor is gone. A new context installs a new getter.
    const u32 fbo = fbo_;
    graphics::gl_context_libretro::set_framebuffer_getter([fbo] { return fbo; });
}

// Can follow a make_context that failed halfway, and can run twice: each part is checked before it
// is released and reset after. display_ stays set.
void gl_executor::destroy_context() {
    if (display_ == nullptr) {
        return;
    }
    if (context_ != EGL_NO_CONTEXT) {
        // Non-zero only once make_framebuffer has run, which also means the GL functions were
        // loaded. Deleting needs the context still current, so it happens before the release
        // below.
        if (fbo_) {
            glDeleteFramebuffers(1, &fbo_);
            glDeleteTextures(1, &fbo_colour_);
            glDeleteRenderbuffers(1, &fbo_depth_);
            fbo_ = fbo_colour_ = fbo_depth_ = 0;
        }
        // A context that is still current would only be marked for destruction, so it is released
        // first.
        eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroyContext(display_, context_);
        context_ = EGL_NO_CONTEXT;
    }
    if (surface_ != EGL_NO_SURFACE) {
        eglDestroySurface(display_, surface_);
        surface_ = EGL_NO_SURFACE;
    }
}

bool gl_executor::recreate_context() {
    // Both steps are one task, so no other task can run in between and find no context. GL objects
    // that belonged to the old context do not survive this.
    return call([this] {
        destroy_context();
        return make_context();
    });
}

// Tasks go before the driver: a turn of the loop runs one task if there is any, and otherwise
// gives the looped driver one run_once.
void gl_executor::thread_main(std::promise<void> &started) {
    ready_ = make_context();
    // After ready_ is written, so the constructor's wait also makes that value visible to its
    // thread.
    started.set_value();
    while (true) {
        std::function<void()> task;
        graphics_driver *driver = nullptr;
        {
            std::unique_lock<std::mutex> guard(lock_);
            // With a driver to loop, the waiting is done inside run_once, so the thread must not
            // sleep here.
            if (!looped_driver_) {
                wake_.wait(guard, [this] { return stopping_ || !tasks_.empty() || looped_driver_; });
            }
            if (stopping_ && tasks_.empty()) {
                break;
            }
            if (!tasks_.empty()) {
                // Taken out under the lock but run after it is released, so that other threads can
                // queue more work while the task runs.
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            driver = looped_driver_;
        }
        if (task) {
            task();
        } else if (driver) {
            // Short waits, so that tasks still get their turn.
            driver->run_once(2000);
        }
    }
    // Still on the thread that holds the context, as releasing it from another thread would not
    // work.
    destroy_context();
    if (display_) {
        eglReleaseThread();
    }
}

// Blocks until fn has run, which is why the task may hold references to fn and to the local
// promise. Must not be called from the executor's own thread: that thread would wait for a task
// only it can run.
void gl_executor::run(std::function<void()> fn) {
    std::promise<void> finished;
    std::future<void> done = finished.get_future();
    {
        const std::lock_guard<std::mutex> guard(lock_);
        tasks_.push_back([&fn, &finished] {
            fn();
            finished.set_value();
        });
    }
    wake_.notify_all();
    done.wait();
}

// Replaces the looped driver, or stops the looping when given null. Once it returns, the thread no
// longer uses the old driver, so the caller may destroy it.
void gl_executor::loop_driver(graphics_driver *driver) {
    {
        // The scope ends before run is called, which locks the same mutex again.
        const std::lock_guard<std::mutex> guard(lock_);
        looped_driver_ = driver;
    }
    wake_.notify_all();
    // The loop may be inside run_once of the old driver: a task round trip
    // makes sure it has left it.
    run([] {});
}

std::ostream &operator<<(std::ostream &os, const rgba &p) {
    // Without the casts the stream would print the channels as characters, not numbers.
    return os << "(" << int(p.r) << ", " << int(p.g) << ", " << int(p.b) << ", " << int(p.a) << ")";
}

// Needs the context current on the calling thread. Rows come in GL's order, the bottom one first,
// with no padding between them. The binding and the alignment it changes are put back, so the code
// under test does not notice the read.
std::vector<u8> read_rgba(u32 framebuffer, int x, int y, int width, int height) {
    std::vector<u8> pixels(static_cast<std::size_t>(width) * height * 4);
    GLint previous = 0;
    GLint pack_alignment = 4;
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &previous);
    glGetIntegerv(GL_PACK_ALIGNMENT, &pack_alignment);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
    // Keeps the rows tight. Under an alignment of 8, a row of 3 pixels, 12 bytes, would step by
    // 16, and two rows would end at byte 28 of a 24-byte vector.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(x, y, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glPixelStorei(GL_PACK_ALIGNMENT, pack_alignment);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, previous);
    return pixels;
}

rgba pixel_at(const std::vector<u8> &pixels, int width, int x, int y) {
    // In an image 4 wide, pixel (1, 2) starts at (2 * 4 + 1) * 4 = byte 36. Past the end of the
    // vector a default rgba comes back; x has to be below width, or it lands in a later row.
    const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4;
    if (at + 4 > pixels.size()) {
        return {};
    }
    return rgba{ pixels[at], pixels[at + 1], pixels[at + 2], pixels[at + 3] };
}

// The tolerance is inclusive and holds for each channel by itself: with 3, values 100 and 103
// match while 100 and 104 do not.
bool close_to(const rgba &a, const rgba &b, int tolerance) {
    return std::abs(int(a.r) - int(b.r)) <= tolerance && std::abs(int(a.g) - int(b.g)) <= tolerance
        && std::abs(int(a.b) - int(b.b)) <= tolerance && std::abs(int(a.a) - int(b.a)) <= tolerance;
}

::testing::AssertionResult images_match(const std::vector<u8> &actual, const std::vector<u8> &expected, int width,
    int height, int tolerance) {
    const std::size_t needed = static_cast<std::size_t>(width) * height * 4;
    // Checked up front, as pixel_at would give default pixels for missing data and two short
    // images could then seem equal. Bytes beyond the needed size are ignored.
    if (actual.size() < needed || expected.size() < needed) {
        return ::testing::AssertionFailure() << "image sizes " << actual.size() << " and " << expected.size()
                                             << ", need " << needed;
    }
    // Stops at the first pixel that differs, going through the rows in memory order, so the
    // message names one place and not the extent of the difference.
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            const rgba a = pixel_at(actual, width, x, y);
            const rgba e = pixel_at(expected, width, x, y);
            if (!close_to(a, e, tolerance)) {
                return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << a << ", expected "
                                                     << e;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Puts its own logger in the global place that the code under test logs to. The sink is a ring:
// after 4096 messages the oldest are dropped.
captured_log::captured_log()
    : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
    // The message text alone, without time or level, so tests can compare it directly.
    sink_->set_pattern("%v");
    log::spd_logger = std::make_shared<spdlog::logger>("test", sink_);
    // A new spdlog logger starts at info, which would drop the debug and trace messages.
    log::spd_logger->set_level(spdlog::level::trace);
    log::filterings = std::make_unique<log_filterings>();
}

// Leaves the globals empty and does not bring back an earlier logger, so keep to one captured_log
// at a time.
captured_log::~captured_log() {
    log::spd_logger.reset();
    log::filterings.reset();
}

std::string captured_log::all() const {
    std::string text;
    for (const std::string &line : sink_->last_formatted()) {
        text += line;
        text += '\n';
    }
    return text;
}

// Takes the difference of a running count and resets nothing, so calls may be nested: the outer
// result includes the inner calls.
u64 count_gl_calls(const std::function<void()> &fn) {
    const u64 before = gl_hooked_call_count();
    fn();
    return gl_hooked_call_count() - before;
}

} // namespace tavrin::drivers::test
