/*
 * Drives the OpenGL backend through recorded commands and checks the state and pixels that real GL
 * reports afterwards. Each test fills a graphics_command_builder, hands it to the harness with
 * submit_and_wait, and only then queries GL, because the commands take effect on submission and
 * not while they are recorded. The queries go through harness.gl(), as GL calls need a current
 * context. Some commands rely on bindings left by an earlier submission in the same test, so the
 * order of submissions matters.
 */
#include <graphics/backend/ogl/graphics_ogl.h>

#include <support/ogl_driver_harness.h>

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>

#include <gtest/gtest.h>

using namespace tavrin;
using namespace tavrin::drivers;
using test::rgba;

namespace {
// GoogleTest builds a new fixture object for each test, so every test gets its own harness and GL
// state set in one does not carry over through it.
class ogl_state : public ::testing::Test {
protected:
    test::ogl_driver_harness harness{ test::gl_flavour::desktop_33_core, 64, 200 };

    void SetUp() override {
        TAVRIN_REQUIRE_GL(harness.gl());
        // A fatal failure in SetUp keeps the test body from running, so the bodies use driver()
        // without checking it.
        ASSERT_TRUE(harness.ready()) << "the driver did not come up";
    }
    ogl_graphics_driver *driver() {
        return harness.driver();
    }
    // Returns x, y, width and height as GL holds them, with y counted from the bottom edge.
    std::array<GLint, 4> scissor_box() {
        return harness.gl().call([] {
            std::array<GLint, 4> box{};
            glGetIntegerv(GL_SCISSOR_BOX, box.data());
            return box;
        });
    }
};
} // namespace

TEST_F(ogl_state, clip_rectangles_flip_to_the_gl_origin) {
    graphics_command_builder b;
    b.set_swapchain_size(vec2{ 64, 200 });
    b.bind_bitmap(0);
    // On the swapchain the top-left rectangle is flipped: y = 200 - (10 + 20) = 170.
    b.clip_rect(rect{ vec2{ 0, 10 }, vec2{ 100, 20 } });
    harness.submit_and_wait(b);
    // The extra parentheses keep the commas of the braced list from splitting the macro's
    // arguments.
    EXPECT_EQ(scissor_box(), (std::array<GLint, 4>{ 0, 170, 100, 20 }));
    // A negative height marks a rectangle that is not to be flipped: y stays 10 and the height
    // becomes 20.
    b.clip_rect(rect{ vec2{ 0, 10 }, vec2{ 100, -20 } });
    harness.submit_and_wait(b);
    EXPECT_EQ(scissor_box(), (std::array<GLint, 4>{ 0, 10, 100, 20 }));

    const u64 bmp = create_bitmap(driver(), vec2{ 64, 200 }, 32, 24);
    b.bind_bitmap(bmp);
    // With a bitmap bound, clip_bitmap_rect passes y = 10 through unflipped even though the height
    // is positive.
    b.clip_bitmap_rect(rect{ vec2{ 0, 10 }, vec2{ 100, 20 } });
    harness.submit_and_wait(b);
    EXPECT_EQ(scissor_box(), (std::array<GLint, 4>{ 0, 10, 100, 20 }));
}

TEST_F(ogl_state, conversion_copies_keep_one_or_two_channels) {
    const u64 source = create_bitmap(driver(), vec2{ 4, 4 }, 32, 24);
    graphics_command_builder b;
    b.bind_bitmap(source);
    b.set_brush_color_detail(vec4{ 10, 20, 30, 40 });
    b.draw_rectangle(rect{});
    harness.submit_and_wait(b);

    const u64 rg = create_texture(driver(), 2, 0, texture_format::rg8, texture_format::rg, texture_data_type::ubyte,
        nullptr, 0, vec3{ 2, 2, 0 });
    const u64 red = create_texture(driver(), 2, 0, texture_format::r8, texture_format::r, texture_data_type::ubyte,
        nullptr, 0, vec3{ 2, 2, 0 });
    b.copy_framebuffer_to_texture(source, rg, 2, 0, rect{ vec2{ 0, 0 }, vec2{ 4, 4 } },
        rect{ vec2{ 0, 0 }, vec2{ 2, 2 } }, true);
    b.copy_framebuffer_to_texture(source, red, 2, 0, rect{ vec2{ 0, 0 }, vec2{ 4, 4 } },
        rect{ vec2{ 0, 0 }, vec2{ 2, 2 } }, true);
    harness.submit_and_wait(b);
    const auto texels = [&](u64 handle) {
        return harness.gl().call([&] {
            auto *tex = dynamic_cast<ogl_texture *>(driver()->get_graphics_object(handle));
            std::vector<u8> out(2 * 2 * 4);
            glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(tex->native_handle()));
            glPixelStorei(GL_PACK_ALIGNMENT, 1);
            glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
            glBindTexture(GL_TEXTURE_2D, 0);
            return out;
        });
    };
    // Of the brush colour (10, 20, 30, 40) the two-channel copy keeps red and alpha, and the
    // one-channel copy keeps alpha alone. Reading back as GL_RGBA fills the channels a texture
    // lacks with 0 for colour and 255 for alpha.
    EXPECT_EQ(test::pixel_at(texels(rg), 2, 1, 1), (rgba{ 10, 40, 0, 255 }));
    EXPECT_EQ(test::pixel_at(texels(red), 2, 1, 1), (rgba{ 40, 0, 0, 255 }));

    // A zero-sized copy leaves the framebuffer bindings as they were.
    const auto bindings = [&] {
        return harness.gl().call([] {
            GLint read = 0, draw = 0;
            glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
            glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
            return std::pair{ read, draw };
        });
    };
    // Binding the source first gives the comparison a known starting point.
    b.bind_bitmap(source);
    harness.submit_and_wait(b);
    const auto before = bindings();
    // The destination is 0 wide but 2 high, so a single zero dimension has to be enough to skip
    // the copy.
    b.copy_framebuffer_to_texture(0, red, 2, 0, rect{ vec2{ 0, 0 }, vec2{ 4, 4 } }, rect{ vec2{ 0, 0 }, vec2{ 0, 2 } },
        false);
    harness.submit_and_wait(b);
    EXPECT_EQ(bindings(), before);
}

TEST_F(ogl_state, vertex_buffer_slots_stop_at_ten) {
    test::captured_log logs;
    const u8 data[16] = {};
    const auto hint = static_cast<buffer_upload_hint>(buffer_upload_static | buffer_upload_draw);
    const u64 buffers[2] = { create_buffer(driver(), data, 16, hint), create_buffer(driver(), data, 16, hint) };
    graphics_command_builder b;
    // Slots 8 and 9 are the last two that fit, since 8 + 2 = 10. This check comes before the
    // overflowing call because the captured log is searched as a whole.
    b.set_vertex_buffers(buffers, 8, 2);
    harness.submit_and_wait(b);
    EXPECT_FALSE(logs.contains("Slot to bind VBO exceed maximum")) << logs.all();
    // Here 9 + 2 = 11 passes the limit by one, and the message must name both the start slot and
    // the count.
    b.set_vertex_buffers(buffers, 9, 2);
    harness.submit_and_wait(b);
    EXPECT_TRUE(logs.contains("Slot to bind VBO exceed maximum (startSlot=9, count=2)")) << logs.all();
}

TEST_F(ogl_state, features_and_masks_reach_gl) {
    graphics_command_builder b;
    b.set_feature(graphics_feature::depth_test, true);
    b.set_feature(static_cast<graphics_feature>(12), true);
    // Bits 0 and 2 of 0x5 enable red and blue, leaving green and alpha masked.
    b.set_color_mask(0x5);
    b.set_depth_pass_condition(condition_func::greater_or_equal);
    b.set_cull_face(rendering_face::front);
    b.set_front_face_rule(static_cast<rendering_face_determine_rule>(2));
    harness.submit_and_wait(b);
    // The values expected here differ from GL's initial state (depth test off, all channels
    // writable, GL_LESS, GL_BACK, GL_CCW), so a command that never reached GL would fail its
    // check.
    harness.gl().run([] {
        EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
        GLboolean mask[4] = {};
        glGetBooleanv(GL_COLOR_WRITEMASK, mask);
        EXPECT_TRUE(mask[0] && !mask[1] && mask[2] && !mask[3]);
        GLint value = 0;
        glGetIntegerv(GL_DEPTH_FUNC, &value);
        EXPECT_EQ(value, GL_GEQUAL);
        glGetIntegerv(GL_CULL_FACE_MODE, &value);
        EXPECT_EQ(value, GL_FRONT);
        glGetIntegerv(GL_FRONT_FACE, &value);
        EXPECT_EQ(value, GL_CW);
        glDisable(GL_DEPTH_TEST);
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    });
}
