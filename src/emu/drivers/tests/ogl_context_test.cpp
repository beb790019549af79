/*
 * Checks the libretro side of the graphics setup: the window's size and quit state, the loading of
 * GL functions, the hook around GL calls and the framebuffer the frontend hands over. The last
 * tests check the GL fixture itself. Tests that need GL run their calls through an executor, most
 * of them through one shared instance, so they must put back GL state that could disturb the
 * others. The getters are static, and so outlive the test that sets them.
 */
#include <drivers/graphics/context_libretro.h>

#include <support/gl_fixture.h>

#include <glad/gl.h>

#include <gtest/gtest.h>

#include <atomic>

using namespace tavrin;
using namespace tavrin::drivers;
using tavrin::drivers::test::gl_executor;

namespace {
// The executor is made on first use and then kept for the whole process, so tests that need no GL
// do not create it.
gl_executor &shared_gl() {
    static gl_executor executor;
    return executor;
}
} // namespace

TEST(ogl_window_libretro, init_keeps_only_a_full_size) {
    emu_window_libretro window;
    window.init("TAVRIN", vec2{ 0, 0 }, 0);
    EXPECT_EQ(window.window_size(), (vec2{ 0, 0 }));
    // A size with one zero side is refused whole: the width of 640 must not be kept on its own.
    window.init("TAVRIN", vec2{ 640, 0 }, 0);
    EXPECT_EQ(window.window_size(), (vec2{ 0, 0 }));
    window.init("TAVRIN", vec2{ 640, 480 }, 0);
    EXPECT_EQ(window.window_fb_size(), (vec2{ 640, 480 }));

    int surface_changes = 0;
    window.surface_change_hook = [&](void *) { surface_changes++; };
    window.surface_changed(0, 10);
    EXPECT_EQ(window.window_size(), (vec2{ 640, 480 }));
    window.surface_changed(320, 240);
    EXPECT_EQ(window.window_size(), (vec2{ 320, 240 }));
    // The refused size (0, 10) reaches the hook as well, so the count is 2 although the size
    // changed only once.
    EXPECT_EQ(surface_changes, 2);

    EXPECT_FALSE(window.should_quit());
    window.request_quit();
    EXPECT_TRUE(window.should_quit());
    const window_system_info info = window.get_window_system_info();
    EXPECT_EQ(info.render_surface, nullptr);
    EXPECT_FLOAT_EQ(info.render_surface_scale, 1.0f);
}

TEST(ogl_context_libretro, loading_without_a_getter_fails_and_says_so) {
    test::captured_log logs;
    // Both loaders look functions up through this getter, so without it the first lookup already
    // fails.
    graphics::gl_context_libretro::set_proc_address_getter(nullptr);
    EXPECT_EQ(graphics::gl_context_libretro::get_proc_address("glClear"), nullptr);
    EXPECT_FALSE(init_gl_graphics_library(graphics::gl_context::mode::opengl));
    EXPECT_TRUE(logs.contains("gladLoadGLLoader() failed")) << logs.all();
    EXPECT_FALSE(init_gl_graphics_library(graphics::gl_context::mode::opengl_es));
    EXPECT_TRUE(logs.contains("gladLoadGLES2Loader() failed")) << logs.all();
    // Another kind loads nothing and says nothing.
    EXPECT_FALSE(init_gl_graphics_library(static_cast<graphics::gl_context::mode>(7)));
}

TEST(ogl_context_libretro, the_hook_logs_a_failing_call_by_name_and_code) {
    test::captured_log logs;
    gl_executor &gl = shared_gl();
    TAVRIN_REQUIRE_GL(gl);
    gl.run([] {
        glEnable(0x1234); // not a capability: GL_INVALID_ENUM
        glEnable(GL_BLEND);
        glDisable(GL_BLEND);
    });
    // 1280 is 0x0500, the value of GL_INVALID_ENUM; the hook prints it in decimal.
    EXPECT_TRUE(logs.contains("glEnable encounters error 1280")) << logs.all();
    // Only the one failing call is reported.
    const std::string text = logs.all();
    // The text is known to occur, so the first and last position being equal means it occurs
    // exactly once.
    EXPECT_EQ(text.find("encounters error"), text.rfind("encounters error"));
}

TEST(ogl_context_libretro, the_hook_counts_every_call) {
    gl_executor &gl = shared_gl();
    TAVRIN_REQUIRE_GL(gl);
    const u64 calls = gl.call([] {
        return test::count_gl_calls([] {
            GLint value = 0;
            glGetIntegerv(GL_MAX_TEXTURE_SIZE, &value);
            glFlush();
            glFinish();
        });
    });
    EXPECT_EQ(calls, 3u);
}

TEST(ogl_context_libretro, swapchain_follows_the_frontend_framebuffer) {
    graphics::gl_context_libretro context(window_system_info{}, false, true);
    EXPECT_EQ(context.get_mode(), graphics::gl_context::mode::opengl);
    graphics::gl_context_libretro::set_framebuffer_getter({});
    EXPECT_EQ(context.swapchain_framebuffer(), 0u);

    std::atomic<u32> frame{ 10 };
    // fetch_add returns the value before the addition, so the calls give 10, then 11. A context
    // that cached its first answer would return 10 twice.
    graphics::gl_context_libretro::set_framebuffer_getter([&frame] { return frame.fetch_add(1); });
    EXPECT_EQ(context.swapchain_framebuffer(), 10u);
    EXPECT_EQ(context.swapchain_framebuffer(), 11u);

    context.update(640, 480);
    EXPECT_EQ(context.width(), 640u);
    EXPECT_EQ(context.height(), 480u);
    EXPECT_TRUE(context.make_current());
    EXPECT_FALSE(context.is_headless());
    EXPECT_EQ(context.create_shared_context(), nullptr);
    // The getter holds a reference to the local counter, so it must be cleared before the counter
    // goes out of scope.
    graphics::gl_context_libretro::set_framebuffer_getter({});
}

TEST(ogl_fixture, frontend_framebuffer_reads_back_what_was_cleared) {
    gl_executor &gl = shared_gl();
    TAVRIN_REQUIRE_GL(gl);
    const std::vector<u8> pixels = gl.call([&gl] {
        glBindFramebuffer(GL_FRAMEBUFFER, gl.frontend_fbo());
        glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glEnable(GL_SCISSOR_TEST);
        // Limits the second clear to two pixels of the bottom row. Of the pixels read below, (0,
        // 0) is inside, (2, 0) lies to its right and (0, 1) above it.
        glScissor(0, 0, 2, 1);
        glClearColor(0.0f, 0.0f, 1.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        // The context is shared, and a scissor left on would cut off the clears of later tests.
        glDisable(GL_SCISSOR_TEST);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        return test::read_rgba(gl.frontend_fbo(), 0, 0, 4, 2);
    });
    EXPECT_EQ(test::pixel_at(pixels, 4, 0, 0), (test::rgba{ 0, 0, 255, 255 }));
    EXPECT_EQ(test::pixel_at(pixels, 4, 2, 0), (test::rgba{ 255, 0, 0, 255 }));
    EXPECT_EQ(test::pixel_at(pixels, 4, 0, 1), (test::rgba{ 255, 0, 0, 255 }));
}

TEST(ogl_fixture, es3_context_is_made_and_loaded) {
    // The shared executor has the default kind of context, so an ES one needs an instance of its
    // own.
    gl_executor es(test::gl_flavour::es_3, 8, 8);
    TAVRIN_REQUIRE_GL(es);
    const int major = es.call([] {
        GLint value = 0;
        glGetIntegerv(GL_MAJOR_VERSION, &value);
        return value;
    });
    EXPECT_GE(major, 3);
}
