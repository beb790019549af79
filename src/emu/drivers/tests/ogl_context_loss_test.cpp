/*
 * Takes the GL driver through the loss of its context and checks that handles, pixels and bound
 * state survive. The order is fixed: the driver is taken off the GL thread's loop,
 * release_gl_objects runs while the old context is still there, the context is recreated,
 * rebuild_gl_objects runs on the new one, and only then does the loop get the driver back. Pixels
 * read before the loss are the reference for those read after it.
 */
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

// Reads a texture by wrapping it in a framebuffer of its own. The 0xEE fill keeps a read that
// wrote nothing from looking like black, and EXPECT is used because ASSERT cannot stand in a
// function that returns a value.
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
    TAVRIN_REQUIRE_GL(harness.gl());
    ASSERT_TRUE(harness.ready()) << "the driver did not come up";
    ogl_graphics_driver *driver = harness.driver();

    const u64 bmp = create_bitmap(driver, vec2{ 8, 8 }, 32, 24);
    graphics_command_builder b;
    b.bind_bitmap(bmp);
    b.set_brush_color_detail(vec4{ 200, 100, 50, 255 });
    b.draw_rectangle(rect{});
    b.set_brush_color_detail(vec4{ 0, 0, 255, 255 });
    // The blue corner makes the picture asymmetric, so a rebuild that flipped the rows or lost the
    // second draw would show.
    b.draw_rectangle(rect{ vec2{ 0, 0 }, vec2{ 2, 2 } });
    b.bind_bitmap(0);
    harness.submit_and_wait(b);

    std::vector<u8> texels(4 * 4 * 4);
    for (std::size_t i = 0; i < texels.size(); i++) {
        // Multiples of 7 stay distinct modulo 256 over these 64 bytes, so a swapped row, column or
        // channel cannot go unnoticed.
        texels[i] = static_cast<u8>(i * 7);
    }
    const u64 tex = create_texture(driver, 2, 0, texture_format::rgba, texture_format::rgba,
        texture_data_type::ubyte, texels.data(), texels.size(), vec3{ 4, 4, 0 });
    const char *vertex = "#version 140\nin vec4 pos;\nvoid main() { gl_Position = pos; }\n";
    // No draw uses this module; it is here to check that its handle still finds an object after
    // the rebuild.
    const u64 module = create_shader_module(driver, vertex, std::strlen(vertex), shader_module_type::vertex);

    std::vector<u8> bitmap_before(8 * 8 * 4);
    ASSERT_TRUE(read_bitmap(driver, bmp, vec2{ 0, 0 }, vec2{ 8, 8 }, 32, bitmap_before.data()));
    const std::vector<u8> texture_before = read_texture(driver, tex, 4, 4);

    // The loop has to let go of the driver first, or the GL thread could go on running lists
    // between the release and the rebuild.
    harness.gl().loop_driver(nullptr);
    harness.gl().run([&] { driver->release_gl_objects(); });
    ASSERT_TRUE(harness.gl().recreate_context()) << harness.gl().error();
    harness.gl().run([&] { driver->rebuild_gl_objects(); });
    harness.gl().loop_driver(driver);

    std::vector<u8> bitmap_after(8 * 8 * 4);
    ASSERT_TRUE(read_bitmap(driver, bmp, vec2{ 0, 0 }, vec2{ 8, 8 }, 32, bitmap_after.data()));
    // Equal pixels show that the contents came across, not just objects of the right size.
    EXPECT_TRUE(test::images_match(bitmap_after, bitmap_before, 8, 8));
    EXPECT_EQ(test::pixel_at(bitmap_after, 8, 1, 1), (rgba{ 0, 0, 255, 255 }));
    EXPECT_TRUE(test::images_match(read_texture(driver, tex, 4, 4), texture_before, 4, 4));
    // The handles still name their objects.
    EXPECT_NE(driver->get_bitmap(bmp), nullptr);
    EXPECT_NE(driver->get_graphics_object(module), nullptr);

    // Drawing goes on, into bitmaps and into the new frontend framebuffer.
    b.bind_bitmap(bmp);
    b.set_brush_color_detail(vec4{ 0, 255, 0, 255 });
    // Covers only x and y from 4 to 7. Pixel (6, 6) must turn green while (3, 3) keeps its colour
    // from before the loss, so new drawing lands on top of the restored picture.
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
    // The 8 x 8 bitmap is stretched to 32 x 32, four screen pixels to one. Row 29 counted from the
    // bottom is row 2 from the top, so (2, 29) shows bitmap pixel (0, 0), and (28, 2) shows (7,
    // 7).
    EXPECT_EQ(test::pixel_at(screen, 32, 2, 29), (rgba{ 0, 0, 255, 255 }));
}

TEST(ogl_context_loss, bound_buffers_and_layout_come_back_and_lists_wait_for_the_new_context) {
    test::ogl_driver_harness harness(test::gl_flavour::desktop_33_core, 16, 16);
    TAVRIN_REQUIRE_GL(harness.gl());
    ASSERT_TRUE(harness.ready()) << "the driver did not come up";
    ogl_graphics_driver *driver = harness.driver();

    const char *vertex = "#version 140\nin vec4 pos;\nvoid main() { gl_Position = pos; }\n";
    const char *fragment = "#version 140\nout vec4 o;\nvoid main() { o = vec4(1.0, 0.0, 1.0, 1.0); }\n";
    const u64 program = create_shader_program(driver,
        create_shader_module(driver, vertex, std::strlen(vertex), shader_module_type::vertex),
        create_shader_module(driver, fragment, std::strlen(fragment), shader_module_type::fragment));
    ASSERT_NE(program, 0u);
    // One triangle over the whole target.
    const float corners[12] = { -1, -1, 0, 1, 3, -1, 0, 1, -1, 3, 0, 1 };
    // The long edge runs from (3, -1) to (-1, 3) and just touches (1, 1), so the whole clip square
    // lies inside the triangle.
    const u16 indices[3] = { 0, 1, 2 };
    const auto hint = static_cast<buffer_upload_hint>(buffer_upload_static | buffer_upload_draw);
    const u64 vertices = create_buffer(driver, corners, sizeof(corners), hint);
    const u64 index = create_buffer(driver, indices, sizeof(indices), hint);
    // One vertex is four floats, hence the stride of 16 bytes; the component count 4 sits in the
    // low bits, the data format above it.
    input_descriptor layout[1] = { { 0, 0, 4 | (static_cast<u32>(data_format::sfloat) << 4), 16, 0 } };
    const u64 descriptors = create_input_descriptors(driver, layout, 1);
    ASSERT_NE(descriptors, 0u);
    const u64 bmp = create_bitmap(driver, vec2{ 8, 8 }, 32, 24);

    // Fills the bitmap blue, then draws the triangle with whatever buffers
    // and layout the driver has bound.
    auto draw = [&](bool bind) {
        graphics_command_builder b;
        b.bind_bitmap(bmp);
        b.set_brush_color_detail(vec4{ 0, 0, 255, 255 });
        b.draw_rectangle(rect{});
        b.set_viewport(rect{ vec2{ 0, 0 }, vec2{ 8, 8 } });
        b.use_program(program);
        if (bind) {
            b.set_vertex_buffers(&vertices, 0, 1);
            b.set_index_buffer(index);
            b.bind_input_descriptors(descriptors);
        }
        b.draw_indexed(graphics_primitive_mode::triangles, 3, data_format::ushort, 0, 0);
        b.bind_bitmap(0);
        harness.submit_and_wait(b);
        std::vector<u8> pixels(8 * 8 * 4);
        EXPECT_TRUE(read_bitmap(driver, bmp, vec2{ 0, 0 }, vec2{ 8, 8 }, 32, pixels.data()));
        return test::pixel_at(pixels, 8, 4, 4);
    };
    // Proves the draw itself works before the loss, and leaves the bindings in place for the final
    // draw(false).
    ASSERT_EQ(draw(true), (rgba{ 255, 0, 255, 255 }));

    harness.gl().loop_driver(nullptr);
    harness.gl().run([&] { driver->release_gl_objects(); });
    // A list that comes while the objects are gone is not run on the old
    // context: it waits in the queue.
    int status = graphics_status_pending;
    graphics_command_builder late;
    late.present(&status);
    command_list list = late.take_command_list();
    driver->submit_command_list(list);
    EXPECT_FALSE(harness.gl().call([&] { return driver->run_once(-1); }));
    EXPECT_EQ(status, graphics_status_pending);

    ASSERT_TRUE(harness.gl().recreate_context()) << harness.gl().error();
    harness.gl().run([&] { driver->rebuild_gl_objects(); });
    // Run by hand before the loop takes the driver back, so it is this call that must find the
    // waiting list. Its status then goes from pending to 0.
    EXPECT_TRUE(harness.gl().call([&] { return driver->run_once(-1); }));
    EXPECT_EQ(status, 0);
    harness.gl().loop_driver(driver);

    // The slots, the index buffer and the layout still name their objects in
    // the new context.
    EXPECT_EQ(draw(false), (rgba{ 255, 0, 255, 255 }));
}
