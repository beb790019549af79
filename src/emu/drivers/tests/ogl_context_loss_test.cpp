#include <graphics/backend/ogl/graphics_ogl.h>

#include <support/ogl_driver_harness.h>

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace tavrin;
using namespace tavrin::drivers;
using test::rgba;

namespace {
const int zero_levels[1] = { 0 };

std::vector<u8> read_texture(ogl_graphics_driver *driver, u64 tex, int w, int h) {
    const u64 fb = create_framebuffer(driver, &tex, zero_levels, 1, 0, 0, 0, 0);
    std::vector<u8> pixels(static_cast<std::size_t>(w) * h * 4, 0xEE);
    EXPECT_EQ(read_framebuffer(driver, fb, vec2{ 0, 0 }, vec2{ w, h }, texture_format::rgba,
                  texture_data_type::ubyte, pixels.data()),
        0);
    return pixels;
}
} // namespace

TEST(ogl_context_loss, release_and_rebuild_move_the_driver_to_a_new_context) {
    test::ogl_driver_harness harness(test::gl_flavour::desktop_33_core, 32, 32);
    ASSERT_TRUE(harness.ready()) << harness.gl().error();
    ogl_graphics_driver *driver = harness.driver();

    const u64 bmp = create_bitmap(driver, vec2{ 8, 8 }, 32, 24);
    graphics_command_builder b;
    b.bind_bitmap(bmp);
    b.set_brush_color_detail(vec4{ 200, 100, 50, 255 });
    b.draw_rectangle(rect{});
    b.set_brush_color_detail(vec4{ 0, 0, 255, 255 });
    b.draw_rectangle(rect{ vec2{ 0, 0 }, vec2{ 2, 2 } });
    b.bind_bitmap(0);
    harness.submit_and_wait(b);

    std::vector<u8> texels(4 * 4 * 4);
    for (std::size_t i = 0; i < texels.size(); i++) {
        texels[i] = static_cast<u8>(i * 7);
    }
    const u64 tex = create_texture(driver, 2, 0, texture_format::rgba, texture_format::rgba,
        texture_data_type::ubyte, texels.data(), texels.size(), vec3{ 4, 4, 0 });
    const char *vertex = "#version 140\nin vec4 pos;\nvoid main() { gl_Position = pos; }\n";
    const u64 module = create_shader_module(driver, vertex, std::strlen(vertex), shader_module_type::vertex);

    std::vector<u8> bitmap_before(8 * 8 * 4);
    ASSERT_TRUE(read_bitmap(driver, bmp, vec2{ 0, 0 }, vec2{ 8, 8 }, 32, bitmap_before.data()));
    const std::vector<u8> texture_before = read_texture(driver, tex, 4, 4);

    harness.gl().loop_driver(nullptr);
    harness.gl().run([&] { driver->release_gl_objects(); });
    ASSERT_TRUE(harness.gl().recreate_context()) << harness.gl().error();
    harness.gl().run([&] { driver->rebuild_gl_objects(); });
    harness.gl().loop_driver(driver);

    std::vector<u8> bitmap_after(8 * 8 * 4);
    ASSERT_TRUE(read_bitmap(driver, bmp, vec2{ 0, 0 }, vec2{ 8, 8 }, 32, bitmap_after.data()));
    EXPECT_TRUE(test::images_match(bitmap_after, bitmap_before, 8, 8));
    EXPECT_EQ(test::pixel_at(bitmap_after, 8, 1, 1), (rgba{ 0, 0, 255, 255 }));
    EXPECT_TRUE(test::images_match(read_texture(driver, tex, 4, 4), texture_before, 4, 4));
    // The handles still name their objects.
    EXPECT_NE(driver->get_bitmap(bmp), nullptr);
    EXPECT_NE(driver->get_graphics_object(module), nullptr);

    // Drawing goes on, into bitmaps and into the new frontend framebuffer.
    b.bind_bitmap(bmp);
    b.set_brush_color_detail(vec4{ 0, 255, 0, 255 });
    b.draw_rectangle(rect{ vec2{ 4, 4 }, vec2{ 4, 4 } });
    b.set_swapchain_size(vec2{ 32, 32 });
    b.bind_bitmap(0);
    b.set_viewport(rect{ vec2{ 0, 0 }, vec2{ 32, 32 } });
    b.draw_bitmap(bmp, 0, rect{ vec2{ 0, 0 }, vec2{ 32, 32 } }, rect{}, vec2{}, 0.0f, 0);
    harness.submit_and_wait(b);
    ASSERT_TRUE(read_bitmap(driver, bmp, vec2{ 0, 0 }, vec2{ 8, 8 }, 32, bitmap_after.data()));
    EXPECT_EQ(test::pixel_at(bitmap_after, 8, 6, 6), (rgba{ 0, 255, 0, 255 }));
    EXPECT_EQ(test::pixel_at(bitmap_after, 8, 3, 3), (rgba{ 200, 100, 50, 255 }));
    const std::vector<u8> screen
        = harness.gl().call([&] { return test::read_rgba(harness.gl().frontend_fbo(), 0, 0, 32, 32); });
    // The bitmap's last row is at the bottom of the frontend's framebuffer.
    EXPECT_EQ(test::pixel_at(screen, 32, 28, 2), (rgba{ 0, 255, 0, 255 }));
    EXPECT_EQ(test::pixel_at(screen, 32, 2, 29), (rgba{ 0, 0, 255, 255 }));
}
