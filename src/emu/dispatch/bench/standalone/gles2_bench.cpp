// OpenGL ES 2 saved states and window publishing on llvmpipe: a graphics
// snapshot capture of 100 textures of 256 x 256 against copy_objects of the
// same textures alone, and eglSwapBuffers' publish of a window surface
// against one driver bitmap copy of the same size.
#include "gles2_world.h"

#include "libraries/egl/egl_snapshot.h"

#include "support/ogl_driver_harness.h"
#include <graphics/backend/ogl/graphics_ogl.h>

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>
#include <services/window/surface.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace tavrin;
using dispatch::test::gles2_world;

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int texture_count = 100;
constexpr int texture_size = 256;
constexpr int rounds = 9;
constexpr int window_w = 640;
constexpr int window_h = 360;

double seconds(clock_type::duration d) {
    return std::chrono::duration<double>(d).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Waits for what the driver was handed before.
void fence(drivers::graphics_driver *driver, u64 bitmap) {
    u8 pixel[4];
    drivers::read_bitmap(driver, bitmap, vec2(0, 0), vec2(1, 1), 32, pixel);
}

void destroy_all(drivers::graphics_driver *driver, const std::vector<u64> &handles, bool bitmaps) {
    drivers::graphics_command_builder builder;
    for (const u64 h : handles) {
        if (bitmaps) {
            builder.destroy_bitmap(h);
        } else {
            builder.destroy(h);
        }
    }
    drivers::command_list list = builder.take_command_list();
    driver->submit_command_list(list);
}

} // namespace

int main() {
    drivers::test::ogl_driver_harness harness(drivers::test::gl_flavour::desktop_33_core, 64, 64);
    if (!harness.ready()) {
        std::printf("gles2_bench: no GL context\n");
        return 0;
    }
    drivers::graphics_driver *driver = harness.driver();
    const u64 bitmap = drivers::create_bitmap(driver, vec2(64, 64), 32, 24);

    std::vector<double> capture, copies;
    {
        gles2_world w(driver, vec2(64, 64), bitmap);
        w.call(0x1142, {texture_count, gles2_world::out_at});
        const std::vector<u32> names = w.out<u32>(texture_count);
        const address texels = w.put(std::vector<u8>(texture_size * texture_size * 4, 0x5A));
        for (const u32 name : names) {
            w.call(0x111C, {0x0DE1, name});
            w.call(0x117C, {0x0DE1, 0, 0x1908, texture_size, texture_size, 0, 0x1908, 0x1401, texels});
        }
        w.ctx->flush_to_driver(*w.controller, driver, false);
        fence(driver, bitmap);
        std::vector<u64> handles;
        for (const u32 name : names) {
            if (dispatch::gles_driver_texture *tex = w.ctx->object_namespace->texture(name)) {
                handles.push_back(tex->driver_handle());
            }
        }
        for (int r = 0; r < rounds; ++r) {
            const auto start = clock_type::now();
            std::shared_ptr<dispatch::graphics_snapshot> saved = w.controller->capture_snapshot();
            capture.push_back(seconds(clock_type::now() - start));
            saved.reset();

            std::vector<drivers::object_copy> list;
            for (const u64 h : handles) {
                list.push_back(drivers::object_copy{0, h, 0});
            }
            const auto copy_start = clock_type::now();
            drivers::copy_objects(driver, list);
            copies.push_back(seconds(clock_type::now() - copy_start));
            std::vector<u64> made;
            for (const drivers::object_copy &c : list) {
                made.push_back(c.destination);
            }
            destroy_all(driver, made, false);
            fence(driver, bitmap);
        }
    }

    // Publishing a swapped window surface, against one bitmap copy.
    std::vector<double> publish, bitmap_copy;
    {
        const vec2 size(window_w, window_h);
        const u64 frame = drivers::create_bitmap(driver, size, 32, 24);
        epoc::window_surface surface;
        surface.publish_bitmap(driver, frame, size);
        fence(driver, surface.handle);
        for (int r = 0; r < rounds * 4; ++r) {
            const auto start = clock_type::now();
            surface.publish_bitmap(driver, frame, size);
            fence(driver, surface.handle);
            publish.push_back(seconds(clock_type::now() - start));

            std::vector<drivers::object_copy> list{drivers::object_copy{3, frame, 0}};
            const auto copy_start = clock_type::now();
            drivers::copy_objects(driver, list);
            bitmap_copy.push_back(seconds(clock_type::now() - copy_start));
            destroy_all(driver, {list[0].destination}, true);
            fence(driver, frame);
        }
        destroy_all(driver, {frame}, true);
    }
    destroy_all(driver, {bitmap}, true);

    const double c = median(capture), k = median(copies), p = median(publish), b = median(bitmap_copy);
    std::printf("gles2 saved states and publishing (llvmpipe):\n");
    std::printf("  snapshot capture of %d textures of %dx%d: %.2f ms, copy_objects of them alone %.2f ms, ratio %.2f\n",
                texture_count, texture_size, texture_size, c * 1000, k * 1000, c / k);
    std::printf("  eglSwapBuffers' publish of %dx%d: %.3f ms, one driver bitmap copy %.3f ms, ratio %.2f\n", window_w,
                window_h, p * 1000, b * 1000, p / b);
    return 0;
}
