#pragma once

#include "gl_fixture.h"

#include <drivers/graphics/cmd_builder.h>

#include <filesystem>
#include <memory>

namespace tavrin::drivers {
class ogl_graphics_driver;
}

namespace tavrin::drivers::test {

// An OpenGL driver on a headless context, with the built-in shader files
// installed under a temporary resource root. The executor thread loops the
// driver's run_once, as the frontend thread does, so synchronous functions
// may be called from the test thread.
class ogl_driver_harness {
    std::filesystem::path resource_root_;
    std::unique_ptr<gl_executor> gl_;
    std::unique_ptr<ogl_graphics_driver> driver_;

public:
    // Without loop, nothing runs the driver until the test does.
    explicit ogl_driver_harness(gl_flavour flavour = gl_flavour::desktop_33_core, int fb_width = 256,
        int fb_height = 256, bool loop = true);
    ~ogl_driver_harness();

    bool ready() const;
    gl_executor &gl() {
        return *gl_;
    }
    ogl_graphics_driver *driver() {
        return driver_.get();
    }
    const std::filesystem::path &resource_root() const {
        return resource_root_;
    }

    // Submits the builder's list and waits until it has run.
    void submit_and_wait(graphics_command_builder &builder);
};

} // namespace tavrin::drivers::test
