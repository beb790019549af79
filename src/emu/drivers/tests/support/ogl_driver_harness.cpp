/*
 * Stands up an OpenGL graphics driver for a test and takes it down again. The constructor fills a
 * private folder with shader files, installs the global resource root and object makers, then
 * builds the driver on the executor's thread. The destructor undoes these steps in reverse.
 * Between the two, submit_and_wait carries a command list from the test thread to the driver and
 * blocks until it is done.
 */
#include "ogl_driver_harness.h"

#include <graphics/backend/ogl/graphics_ogl.h>
#include <graphics/object_makers.h>

#include <drivers/graphics/context_libretro.h>

#include <common/path.h>

#include <atomic>
#include <unistd.h>

namespace tavrin::drivers::test {

namespace {
std::atomic<int> harness_count{ 0 };
// Harnesses may nest; the last one out puts the global settings back.
std::atomic<int> live_harnesses{ 0 };
} // namespace

ogl_driver_harness::ogl_driver_harness(gl_flavour flavour, int fb_width, int fb_height, bool loop) {
    // The process id keeps parallel test processes apart and the counter keeps harnesses in one
    // process apart: the second one in process 812 gets tavrin_ogl_812_1.
    resource_root_ = std::filesystem::temp_directory_path()
        / ("tavrin_ogl_" + std::to_string(::getpid()) + "_" + std::to_string(harness_count++));
    std::filesystem::create_directories(resource_root_ / "resources" / "upscale");
    for (const auto &entry : std::filesystem::directory_iterator(TAVRIN_BUILTIN_SHADER_DIR)) {
        std::filesystem::copy_file(entry.path(), resource_root_ / "resources" / entry.path().filename(),
            std::filesystem::copy_options::overwrite_existing);
    }
    // Only the step from 0 to 1 installs the settings. A nested harness still fills its own
    // folder, but the global root stays at the first one's.
    if (live_harnesses++ == 0) {
        set_runtime_resource_root(host_path(resource_root_.string()));
        override_opengl_object_makers(&ogl_object_makers());
    }

    gl_ = std::make_unique<gl_executor>(flavour, fb_width, fb_height);
    // Without a context driver_ stays null, so ready() is false; the destructor still runs and
    // puts the globals back.
    if (!gl_->ready()) {
        return;
    }
    gl_->run([this, flavour] {
        auto context = std::make_unique<graphics::gl_context_libretro>(window_system_info{}, false, true);
        if (flavour == gl_flavour::es_3) {
            // The libretro adapter is desktop only; an ES host stands in.
            struct es_context : graphics::gl_context_libretro {
                es_context()
                    : gl_context_libretro(window_system_info{}, false, true) {
                    mode_ = mode::opengl_es;
                }
            };
            driver_ = std::make_unique<ogl_graphics_driver>(window_system_info{}, std::make_unique<es_context>());
        } else {
            driver_ = std::make_unique<ogl_graphics_driver>(window_system_info{}, std::move(context));
        }
    });
    if (loop) {
        gl_->loop_driver(driver_.get());
    }
}

ogl_driver_harness::~ogl_driver_harness() {
    if (gl_) {
        // The loop must let go of the driver before it is destroyed, and the driver is destroyed
        // on the thread that built it, while that thread still exists.
        gl_->loop_driver(nullptr);
        gl_->run([this] { driver_.reset(); });
        gl_.reset();
    }
    if (--live_harnesses == 0) {
        override_opengl_object_makers(nullptr);
        set_runtime_resource_root(host_path());
    }
    // With an error code, a folder that can't be removed doesn't throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(resource_root_, ignored);
}

bool ogl_driver_harness::ready() const {
    return gl_ && gl_->ready() && driver_ && driver_->has_context();
}

void ogl_driver_harness::submit_and_wait(graphics_command_builder &builder) {
    // present and wait_for are given the address of this local, so the wait must end before the
    // function returns. Something must be running the driver meanwhile: the executor's loop, or
    // the test's own.
    int status = -100;
    builder.present(&status);
    command_list list = builder.take_command_list();
    driver_->submit_command_list(list);
    driver_->wait_for(&status);
}

} // namespace tavrin::drivers::test
