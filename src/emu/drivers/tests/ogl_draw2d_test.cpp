/*
 * Draws through command lists into bitmaps and checks the pixels read back: brush rectangles,
 * rotated and masked bitmaps, pen patterns, polygon outlines, region clips and blending. A test
 * records into a builder, submits it and waits, then reads the target, whose first row is the top
 * one. Expected values come from arithmetic in the test, from a numpy script, or from the same
 * draws submitted one list at a time. Brush, blend and similar state stays with the driver after a
 * list ends, so tests set what they need and switch features off again.
 */
#include <graphics/backend/ogl/graphics_ogl.h>

#include <support/ogl_driver_harness.h>

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>

#include <common/region.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

using namespace tavrin;
using namespace tavrin::drivers;
using test::rgba;

namespace {
constexpr u32 bpp32 = 32;

// GoogleTest builds a new fixture for each test, so each starts with a fresh driver and no handle
// or state passes from one test to the next.
class ogl_draw2d : public ::testing::Test {
protected:
    test::ogl_driver_harness harness;

    // A skip or a fatal failure in SetUp keeps the test body from running, so the bodies can use
    // the driver without checking it again.
    void SetUp() override {
        TAVRIN_REQUIRE_GL(harness.gl());
        ASSERT_TRUE(harness.ready()) << "the driver did not come up";
    }

    ogl_graphics_driver *driver() {
        return harness.driver();
    }

    u64 make_bitmap(int w, int h) {
        return create_bitmap(driver(), vec2{ w, h }, bpp32, 24);
    }

    // Row r of the read-back is the bitmap's row r (first row on top).
    std::vector<u8> read(u64 bmp, int w, int h) {
        // The 0xEE fill keeps a read that wrote nothing from passing as black or transparent. The
        // check is EXPECT because ASSERT needs a function returning void.
        std::vector<u8> pixels(static_cast<std::size_t>(w) * h * 4, 0xEE);
        EXPECT_TRUE(read_bitmap(driver(), bmp, vec2{ 0, 0 }, vec2{ w, h }, bpp32, pixels.data()));
        return pixels;
    }

    // A rectangle of size zero covers the whole target. The bitmap stays bound afterwards, and
    // callers rely on it: the draws that follow in the list go to the bitmap filled last.
    void fill(graphics_command_builder &b, u64 bmp, const vec4 &colour) {
        b.bind_bitmap(bmp);
        b.set_brush_color_detail(colour);
        b.draw_rectangle(rect{ vec2{ 0, 0 }, vec2{ 0, 0 } });
    }
};
} // namespace

TEST_F(ogl_draw2d, a_brush_rectangle_of_size_zero_fills_the_target) {
    const u64 bmp = make_bitmap(40, 30);
    // The first bitmap of a fresh driver has 1 in both the upper and the lower half of its handle.
    EXPECT_EQ(bmp, (u64{ 1 } << 32) | 1);
    graphics_command_builder b;
    fill(b, bmp, vec4{ 255, 0, 0, 255 });
    b.set_brush_color_detail(vec4{ 0, 0, 255, 255 });
    // Covers x 10 to 13 and y 5 to 7. The checks take the first and last pixel inside, then the
    // neighbours just past the right and bottom edges.
    b.draw_rectangle(rect{ vec2{ 10, 5 }, vec2{ 4, 3 } });
    harness.submit_and_wait(b);
    const std::vector<u8> pixels = read(bmp, 40, 30);
    EXPECT_EQ(test::pixel_at(pixels, 40, 0, 0), (rgba{ 255, 0, 0, 255 }));
    EXPECT_EQ(test::pixel_at(pixels, 40, 39, 29), (rgba{ 255, 0, 0, 255 }));
    // The small one lies at (10, 5) counted from the top.
    EXPECT_EQ(test::pixel_at(pixels, 40, 10, 5), (rgba{ 0, 0, 255, 255 }));
    EXPECT_EQ(test::pixel_at(pixels, 40, 13, 7), (rgba{ 0, 0, 255, 255 }));
    EXPECT_EQ(test::pixel_at(pixels, 40, 14, 7), (rgba{ 255, 0, 0, 255 }));
    EXPECT_EQ(test::pixel_at(pixels, 40, 10, 8), (rgba{ 255, 0, 0, 255 }));
    EXPECT_TRUE(driver()->builtin_programs_ready());
}

TEST_F(ogl_draw2d, a_90_degree_draw_about_the_origin_turns_clockwise) {
    const u64 source = make_bitmap(50, 20);
    const u64 target = make_bitmap(128, 64);
    graphics_command_builder b;
    fill(b, source, vec4{ 0, 255, 0, 255 });
    fill(b, target, vec4{ 0, 0, 0, 255 });
    // The target was filled last, so it is the bitmap bound here and the source is only read.
    b.draw_bitmap(source, 0, rect{ vec2{ 100, 0 }, vec2{ 50, 20 } }, rect{}, vec2{ 0, 0 }, 90.0f, 0);
    harness.submit_and_wait(b);
    const std::vector<u8> pixels = read(target, 128, 64);
    const rgba green{ 0, 255, 0, 255 };
    const rgba black{ 0, 0, 0, 255 };
    for (int y = 0; y < 64; y++) {
        for (int x = 70; x < 110; x++) {
            // Turning clockwise about the top left corner (100, 0) sends an offset (x, y) to (-y,
            // x). The 50 x 20 source therefore covers 20 columns to the left of 100, x 80 to 99,
            // and 50 rows down, y 0 to 49.
            const bool inside = x >= 80 && x < 100 && y < 50;
            ASSERT_EQ(test::pixel_at(pixels, 128, x, y), inside ? green : black) << x << "," << y;
        }
    }
}

TEST_F(ogl_draw2d, a_flat_mask_makes_any_coverage_opaque) {
    const u64 source = make_bitmap(8, 8);
    const u64 mask = make_bitmap(8, 8);
    const u64 target = make_bitmap(8, 8);
    for (const bool flat : { true, false }) {
        graphics_command_builder b;
        fill(b, source, vec4{ 255, 255, 255, 255 });
        // A red of 1 is the smallest coverage above zero the mask can hold. Used as it is, it
        // gives alpha 1; as a flat mask, anything above zero counts as full and gives 255.
        fill(b, mask, vec4{ 1, 0, 0, 255 });
        fill(b, target, vec4{ 0, 0, 0, 0 });
        b.draw_bitmap(source, mask, rect{}, rect{}, vec2{}, 0.0f, flat ? static_cast<u32>(bitmap_draw_flag_flat_mask) : 0u);
        harness.submit_and_wait(b);
        const rgba p = test::pixel_at(read(target, 8, 8), 8, 4, 4);
        // The mask acts on alpha alone: the red of the white source stays 255 with either kind of
        // mask.
        EXPECT_EQ(p.r, 255);
        EXPECT_EQ(p.a, flat ? 255 : 1) << "flat " << flat;
    }
    // Inverted, the mask of 1/255 leaves 254/255.
    graphics_command_builder b;
    fill(b, target, vec4{ 0, 0, 0, 0 });
    b.draw_bitmap(source, mask, rect{}, rect{}, vec2{}, 0.0f, bitmap_draw_flag_invert_mask);
    harness.submit_and_wait(b);
    EXPECT_EQ(test::pixel_at(read(target, 8, 8), 8, 4, 4).a, 254);
}

TEST_F(ogl_draw2d, pen_styles_draw_their_patterns) {
    constexpr int w = 64;
    constexpr int h = 16;
    const u64 target = make_bitmap(w, h);
    // Indexed by pen style, one bit for each step of a 16-step pattern, counted from the lowest
    // bit. Style 0 draws nothing and style 1 has all bits set, an unbroken line.
    const u16 patterns[6] = { 0, 0xFFFF, 0x6666, 0x3F3F, 0xFF18, 0x7E66 };
    for (u32 style = 0; style <= 5; style++) {
        graphics_command_builder b;
        fill(b, target, vec4{ 0, 0, 0, 255 });
        b.set_brush_color_detail(vec4{ 255, 255, 255, 255 });
        b.set_pen_style(static_cast<pen_style>(style));
        b.draw_line(vec2{ 0, 8 }, vec2{ w, 8 });
        harness.submit_and_wait(b);
        const std::vector<u8> pixels = read(target, w, h);
        int mismatches = 0;
        // The first and last columns are left out, as whether a line's end pixels are lit depends
        // on the rasteriser.
        for (int x = 1; x < w - 1; x++) {
            bool drawn = false;
            // The line lies at y = 8, on the border between two pixel rows, so a hit in any of the
            // rows around it counts.
            for (int y = 6; y < 10; y++) {
                drawn = drawn || test::pixel_at(pixels, w, x, y).r == 255;
            }
            // The pattern position advances two per pixel from the line's
            // provoking (last) end, at pixel centres.
            const int bit = static_cast<int>(std::lround(2.0 * (w - x - 0.5))) % 16;
            const bool expected = style != 0 && ((patterns[style] >> bit) & 1);
            mismatches += drawn != expected;
        }
        EXPECT_EQ(mismatches, 0) << "style " << style;
    }
}

TEST_F(ogl_draw2d, a_polygon_outline_is_open_and_needs_two_points) {
    const u64 target = make_bitmap(32, 32);
    graphics_command_builder b;
    fill(b, target, vec4{ 0, 0, 0, 255 });
    b.set_brush_color_detail(vec4{ 255, 255, 255, 255 });
    b.set_pen_style(pen_style::solid);
    const vec2 one[1] = { vec2{ 5, 5 } };
    // A single point has no edge, so this call must leave nothing behind.
    b.draw_polygons(one, 1);
    const vec2 three[3] = { vec2{ 2, 2 }, vec2{ 30, 2 }, vec2{ 30, 30 } };
    // Three points give two edges: along the top to the right, then down the right side.
    b.draw_polygons(three, 3);
    harness.submit_and_wait(b);
    const std::vector<u8> pixels = read(target, 32, 32);
    // Accepts a lit pixel anywhere in the 3 x 3 around the point, since the exact row or column of
    // a line is up to the rasteriser. There is no bounds check, so points must stay one pixel
    // inside the 32 x 32 target; (30, 16) already reaches the last column.
    auto lit_near = [&](int x, int y) {
        for (int dy = -1; dy <= 1; dy++) {
            for (int dx = -1; dx <= 1; dx++) {
                if (test::pixel_at(pixels, 32, x + dx, y + dy).r == 255) {
                    return true;
                }
            }
        }
        return false;
    };
    EXPECT_TRUE(lit_near(16, 2));
    EXPECT_TRUE(lit_near(30, 16));
    // The closing edge from (30, 30) back to (2, 2) is not drawn.
    EXPECT_FALSE(lit_near(16, 16));
    EXPECT_FALSE(lit_near(5, 5) && !lit_near(5, 2));
}

// The draws of one list keep what they have bound and the uniforms they have
// sent; each step below changes one thing the next draw must not take from the
// one before (colour, source, source rectangle, mask and texture unit, flip,
// program, pen style and vertex format, projection) or puts a 3D draw between
// them. Each step in a list of its own is the reference.
TEST_F(ogl_draw2d, a_list_of_mixed_draws_matches_its_draws_each_in_a_list_of_its_own) {
    constexpr int side = 64;
    const u64 plain = make_bitmap(16, 16);
    const u64 halves = make_bitmap(16, 16);
    const u64 mask = make_bitmap(16, 16);
    const u64 target = make_bitmap(side, side);
    const char *vertex_text = "#version 140\nin vec4 pos;\nvoid main() { gl_Position = pos; }\n";
    const char *fragment_text = "#version 140\nout vec4 o;\nvoid main() { o = vec4(0.0, 0.5, 1.0, 1.0); }\n";
    const u64 vmod = create_shader_module(driver(), vertex_text, std::strlen(vertex_text),
        shader_module_type::vertex);
    const u64 fmod = create_shader_module(driver(), fragment_text, std::strlen(fragment_text),
        shader_module_type::fragment);
    const u64 program = create_shader_program(driver(), vmod, fmod);
    // A corner of the target, in clip space.
    const float corner[12] = { 0.5f, 0.5f, 0, 1, 1, 0.5f, 0, 1, 0.5f, 1, 0, 1 };
    const u64 vertices = create_buffer(driver(), corner, sizeof(corner),
        static_cast<buffer_upload_hint>(buffer_upload_static | buffer_upload_draw));
    // One vertex is four floats, so the stride is 16 bytes.
    input_descriptor layout[1] = { { 0, 0, 4 | (static_cast<u32>(data_format::sfloat) << 4), 16, 0 } };
    const u64 descriptors = create_input_descriptors(driver(), layout, 1);
    ASSERT_NE(program, 0u);
    ASSERT_NE(descriptors, 0u);
    {
        graphics_command_builder b;
        fill(b, plain, vec4{ 250, 120, 30, 255 });
        fill(b, halves, vec4{ 0, 255, 0, 255 });
        // The right half of this bitmap turns blue, so a draw that kept the previous source
        // rectangle would show green where blue belongs, or the other way round.
        b.set_brush_color_detail(vec4{ 0, 0, 255, 255 });
        b.draw_rectangle(rect{ vec2{ 8, 0 }, vec2{ 8, 16 } });
        fill(b, mask, vec4{ 0, 0, 0, 255 });
        // Only the top half of the mask gets red, the channel that gives coverage, so a masked
        // draw shows the upper half of its source and leaves the target alone below.
        b.set_brush_color_detail(vec4{ 255, 0, 0, 255 });
        b.draw_rectangle(rect{ vec2{ 0, 0 }, vec2{ 16, 8 } });
        harness.submit_and_wait(b);
    }
    const rect whole{ vec2{ 0, 0 }, vec2{ side, side } };
    // Sets the viewport along with the colour, so a step using it does not depend on the viewport
    // an earlier step left. Steps without it go on with the state set before them, whether in the
    // same list or in an earlier one.
    auto brush = [](graphics_command_builder &b, const vec4 &colour) {
        b.set_viewport(rect{ vec2{ 0, 0 }, vec2{ side, side } });
        b.set_brush_color_detail(colour);
    };
    const vec2 outline[3] = { vec2{ 3, 40 }, vec2{ 30, 45 }, vec2{ 20, 62 } };
    // Each step only records into the builder it is given, so the very same steps can be played
    // one list at a time and then all in one list.
    const std::vector<std::function<void(graphics_command_builder &)>> steps = {
        [&](auto &b) {
            brush(b, vec4{ 200, 10, 10, 255 });
            b.draw_rectangle(rect{ vec2{ 2, 2 }, vec2{ 20, 20 } });
        },
        [&](auto &b) {
            brush(b, vec4{ 10, 200, 10, 255 });
            b.draw_rectangle(rect{ vec2{ 6, 6 }, vec2{ 20, 10 } });
        },
        [&](auto &b) { b.draw_bitmap(plain, 0, rect{ vec2{ 10, 10 }, vec2{} }, rect{}, vec2{}, 0.0f, 0); },
        [&](auto &b) {
            b.draw_bitmap(halves, 0, rect{ vec2{ 30, 5 }, vec2{ 8, 16 } }, rect{ vec2{ 0, 0 }, vec2{ 8, 16 } },
                vec2{}, 0.0f, 0);
        },
        [&](auto &b) {
            b.draw_bitmap(halves, 0, rect{ vec2{ 40, 5 }, vec2{ 8, 16 } }, rect{ vec2{ 8, 0 }, vec2{ 8, 16 } },
                vec2{}, 0.0f, 0);
        },
        [&](auto &b) { b.draw_bitmap(halves, mask, rect{ vec2{ 5, 24 }, vec2{} }, rect{}, vec2{}, 0.0f, 0); },
        [&](auto &b) {
            brush(b, vec4{ 128, 128, 255, 255 });
            // Draws with the brush colour, the flip flag and a part of the source at once, right
            // after a masked draw whose mask must no longer apply.
            b.draw_bitmap(plain, 0, rect{ vec2{ 14, 28 }, vec2{ 24, 8 } }, rect{ vec2{ 0, 0 }, vec2{ 8, 8 } },
                vec2{}, 0.0f, bitmap_draw_flag_use_brush | bitmap_draw_flag_flip);
        },
        [&](auto &b) {
            brush(b, vec4{ 255, 255, 0, 255 });
            b.set_pen_style(pen_style::solid);
            b.draw_line(vec2{ 0, 60 }, vec2{ 63, 50 });
        },
        [&](auto &b) {
            brush(b, vec4{ 255, 0, 255, 255 });
            b.set_pen_style(pen_style::dotted);
            b.draw_polygons(outline, 3);
        },
        [&](auto &b) {
            brush(b, vec4{ 0, 255, 255, 255 });
            b.set_pen_style(pen_style::dashed);
            b.draw_line(vec2{ 0, 38 }, vec2{ 63, 38 });
        },
        // Lines in a row, crossing, each with its own pattern start.
        [&](auto &b) { b.draw_line(vec2{ 2, 63 }, vec2{ 60, 30 }); },
        [&](auto &b) { b.draw_line(vec2{ 60, 63 }, vec2{ 2, 30 }); },
        [&](auto &b) { b.draw_line(vec2{ 40, 30 }, vec2{ 40, 63 }); },
        [&](auto &b) {
            // A quarter of the target as the viewport: a new projection.
            b.set_viewport(rect{ vec2{ 32, 32 }, vec2{ 32, 32 } });
            b.set_brush_color_detail(vec4{ 90, 60, 30, 255 });
            // Coordinates count from the viewport's corner, so a projection left from the full
            // target would put this rectangle in the wrong place and size.
            b.draw_rectangle(rect{ vec2{ 4, 4 }, vec2{ 8, 8 } });
            b.draw_bitmap(plain, 0, rect{ vec2{ 16, 16 }, vec2{ 8, 8 } }, rect{}, vec2{}, 0.0f, 0);
        },
        [&](auto &b) {
            b.set_viewport(whole);
            // The 3D draw brings its own program, buffers and layout, so whatever the quads had
            // bound is gone and the next step has to bind it again.
            b.use_program(program);
            b.set_vertex_buffers(&vertices, 0, 1);
            b.bind_input_descriptors(descriptors);
            b.draw_arrays(graphics_primitive_mode::triangles, 0, 3, 0);
        },
        [&](auto &b) {
            brush(b, vec4{ 40, 40, 40, 255 });
            b.draw_bitmap(halves, 0, rect{ vec2{ 44, 44 }, vec2{} }, rect{}, vec2{}, 0.0f, 0);
            b.draw_rectangle(rect{ vec2{ 58, 2 }, vec2{ 4, 30 } });
        },
    };
    // Goes out in a list of its own, so both passes start from the same black target.
    auto clear_target = [&] {
        graphics_command_builder b;
        fill(b, target, vec4{ 0, 0, 0, 255 });
        harness.submit_and_wait(b);
    };
    clear_target();
    for (const auto &step : steps) {
        graphics_command_builder b;
        b.bind_bitmap(target);
        // In this pass each step begins a new list, so nothing remembered only within a list can
        // reach it. That makes the result the reference.
        step(b);
        harness.submit_and_wait(b);
    }
    const std::vector<u8> reference = read(target, side, side);

    clear_target();
    graphics_command_builder b;
    b.bind_bitmap(target);
    for (const auto &step : steps) {
        step(b);
    }
    harness.submit_and_wait(b);
    const std::vector<u8> together = read(target, side, side);

    int differences = 0;
    std::set<u32> colours;
    for (int y = 0; y < side; y++) {
        for (int x = 0; x < side; x++) {
            const rgba p = test::pixel_at(together, side, x, y);
            const rgba q = test::pixel_at(reference, side, x, y);
            // Packs red, green and blue into one number and leaves alpha out, so only visible
            // colours are counted.
            colours.insert(static_cast<u32>(q.r) | (q.g << 8) | (q.b << 16));
            // The counter goes up for each pixel that differs, because it is evaluated after the
            // comparison; only the first five are reported, which keeps a broad mismatch from
            // flooding the output.
            if (!(p == q) && differences++ < 5) {
                ADD_FAILURE() << "at " << x << "," << y << ": " << p << " in one list, " << q << " apart";
            }
        }
    }
    EXPECT_EQ(differences, 0);
    // Every step left something of its own.
    EXPECT_GE(colours.size(), 12u);
    // No vertex array of the quads stays bound for the frontend to change.
    GLint vertex_array = -1;
    harness.gl().run([&] { glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vertex_array); });
    EXPECT_EQ(vertex_array, 0);
}

TEST_F(ogl_draw2d, a_region_clip_lets_only_its_rectangles_through) {
    constexpr int w = 32;
    const u64 target = make_bitmap(w, w);
    common::region region;
    // The middle rectangle has no width. It must let nothing through and must not disturb the
    // rectangles around it.
    region.rects_ = { rect{ vec2{ 2, 2 }, vec2{ 4, 4 } }, rect{ vec2{ 10, 10 }, vec2{ 0, 5 } },
        rect{ vec2{ 20, 20 }, vec2{ 6, 3 } } };
    graphics_command_builder b;
    fill(b, target, vec4{ 0, 0, 0, 255 });
    b.clip_bitmap_region(region, 1.0f);
    b.set_brush_color_detail(vec4{ 255, 255, 255, 255 });
    // The draw itself covers the whole target, so any pixel left black was held back by the clip.
    b.draw_rectangle(rect{});
    // The clip works through the stencil test, which is switched off here so that it does not hold
    // for later draws.
    b.set_feature(graphics_feature::stencil_test, false);
    harness.submit_and_wait(b);
    const std::vector<u8> pixels = read(target, w, w);
    for (int y = 0; y < w; y++) {
        for (int x = 0; x < w; x++) {
            // The right and bottom edges are exclusive: the first rectangle covers x and y 2 to 5,
            // the last one x 20 to 25 and y 20 to 22.
            const bool inside = (x >= 2 && x < 6 && y >= 2 && y < 6) || (x >= 20 && x < 26 && y >= 20 && y < 23);
            ASSERT_EQ(test::pixel_at(pixels, w, x, y).r, inside ? 255 : 0) << x << "," << y;
        }
    }
}

TEST_F(ogl_draw2d, blend_formulas_match_their_arithmetic) {
    struct blend_case {
        blend_equation equation;
        blend_factor src;
        blend_factor dst;
    };
    const blend_case cases[] = {
        { blend_equation::add, blend_factor::src_alpha, blend_factor::one_minus_src_alpha },
        { blend_equation::add, blend_factor::one, blend_factor::one },
        { blend_equation::sub, blend_factor::one, blend_factor::one },
        { blend_equation::isub, blend_factor::src_alpha, blend_factor::one },
        { blend_equation::add, blend_factor::dst_colour, blend_factor::zero },
        { blend_equation::add, blend_factor::one_minus_dst_alpha, blend_factor::src_colour },
    };
    const int dst[4] = { 200, 100, 40, 128 };
    const int src[4] = { 60, 180, 250, 64 };
    // Gives the factor as a fraction from 0 to 1. For channel 3 the colour factors come out as the
    // alpha values, as GL has it when a colour factor is used in the alpha formula. The default
    // branch serves factors that none of the cases uses.
    auto factor = [&](blend_factor f, int channel) -> double {
        const double s = src[channel] / 255.0;
        const double d = dst[channel] / 255.0;
        const double sa = src[3] / 255.0;
        const double da = dst[3] / 255.0;
        switch (f) {
        case blend_factor::one:
            return 1.0;
        case blend_factor::zero:
            return 0.0;
        case blend_factor::src_alpha:
            return sa;
        case blend_factor::one_minus_src_alpha:
            return 1.0 - sa;
        case blend_factor::dst_colour:
            return d;
        case blend_factor::src_colour:
            return s;
        case blend_factor::one_minus_dst_alpha:
            return 1.0 - da;
        default:
            return 0.0;
        }
    };
    const u64 target = make_bitmap(4, 4);
    for (const blend_case &c : cases) {
        graphics_command_builder b;
        // The fill comes before blending is switched on, so the target holds exactly the dst
        // values.
        fill(b, target, vec4{ dst[0], dst[1], dst[2], dst[3] });
        b.set_feature(graphics_feature::blend, true);
        b.blend_formula(c.equation, c.equation, c.src, c.dst, c.src, c.dst);
        b.set_brush_color_detail(vec4{ src[0], src[1], src[2], src[3] });
        b.draw_rectangle(rect{});
        // Without this the fill of the next case would be blended with the result of this one.
        b.set_feature(graphics_feature::blend, false);
        harness.submit_and_wait(b);
        const rgba p = test::pixel_at(read(target, 4, 4), 4, 1, 1);
        const u8 got[4] = { p.r, p.g, p.b, p.a };
        for (int ch = 0; ch < 4; ch++) {
            // In the first case red has a source part of 60 * 64/255 = 15.1 and a target part of
            // 200 * 191/255 = 149.8, so about 164.9 is expected.
            const double s = src[ch] / 255.0 * factor(c.src, ch);
            const double d = dst[ch] / 255.0 * factor(c.dst, ch);
            double v = c.equation == blend_equation::add ? s + d : (c.equation == blend_equation::sub ? s - d : d - s);
            // The target stores values from 0 to 1, so results beyond that are cut off:
            // subtracting red 200 from 60 gives 0, and green 180 minus 100 gives 80.
            v = std::clamp(v, 0.0, 1.0) * 255.0;
            // A tolerance of one step allows for different rounding on the GL side.
            EXPECT_NEAR(got[ch], v, 1.0) << "case " << (&c - cases) << " channel " << ch;
        }
    }
}

namespace {
// These words go into the script's input, so they have to be spelled as the script expects them.
const char *equation_name(blend_equation e) {
    switch (e) {
    case blend_equation::add:
        return "add";
    case blend_equation::sub:
        return "sub";
    default:
        return "isub";
    }
}

// The enum value is the index, so the names must stay in the order of blend_factor, and a factor
// added there needs its name here. There is no range check.
const char *factor_name(blend_factor f) {
    static const char *names[] = { "one", "zero", "src_alpha", "one_minus_src_alpha", "dst_alpha",
        "one_minus_dst_alpha", "src_color", "one_minus_src_color", "dst_color", "one_minus_dst_color",
        "src_alpha_saturate" };
    return names[static_cast<u32>(f)];
}

// Runs the numpy reference over lines of "equation src dst sR sG sB sA dR dG dB dA"
// and gives back one RGBA per line (empty when it did not run).
std::vector<std::vector<int>> numpy_blend(const std::vector<std::string> &lines) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path();
    const std::string stem = "tavrin_blend_" + std::to_string(::getpid());
    const std::filesystem::path in = dir / (stem + ".in");
    const std::filesystem::path out = dir / (stem + ".out");
    {
        // The inner scope closes the file, so all lines are on disk before the script reads them.
        std::ofstream f(in);
        for (const std::string &line : lines) {
            f << line << "\n";
        }
    }
    const std::string command = std::string("/usr/bin/python3 ") + TAVRIN_OGL_TEST_SCRIPTS_DIR
        + "/blend_reference.py " + in.string() + " " + out.string();
    std::vector<std::vector<int>> results;
    if (std::system(command.c_str()) == 0) {
        std::ifstream f(out);
        std::string line;
        while (std::getline(f, line)) {
            std::istringstream values(line);
            // The values start at zero, so a line with too few numbers still gives four entries.
            // One result per output line keeps the results in the order of the input.
            std::vector<int> rgba(4);
            values >> rgba[0] >> rgba[1] >> rgba[2] >> rgba[3];
            results.push_back(rgba);
        }
    }
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    return results;
}
} // namespace

TEST_F(ogl_draw2d, blend_formulas_match_a_numpy_reference) {
    // Colour and alpha each have their own equation and factors here, so a driver that applied one
    // formula to both would fail.
    struct formula {
        blend_equation rgb;
        blend_factor src_rgb;
        blend_factor dst_rgb;
        blend_equation alpha;
        blend_factor src_alpha;
        blend_factor dst_alpha;
    };
    using e = blend_equation;
    using f = blend_factor;
    const formula formulas[] = {
        { e::add, f::src_alpha, f::one_minus_src_alpha, e::add, f::one, f::one_minus_src_alpha },
        { e::add, f::one, f::one, e::add, f::one, f::one },
        { e::sub, f::src_colour, f::dst_colour, e::add, f::zero, f::one },
        { e::isub, f::one, f::src_alpha, e::isub, f::one, f::one },
        { e::add, f::dst_alpha, f::one_minus_dst_alpha, e::sub, f::one, f::dst_alpha },
        { e::add, f::one_minus_src_colour, f::one_minus_dst_colour, e::add, f::src_alpha, f::zero },
        { e::add, f::src_alpha_saturate, f::one, e::add, f::one, f::zero },
        { e::add, f::zero, f::src_colour, e::add, f::dst_alpha, f::src_alpha },
    };
    struct colours {
        int src[4];
        int dst[4];
    };
    // The last pair has source alpha 255 and target alpha 0, where the alpha factors reach their
    // limits of 0 and 1.
    const colours pairs[] = { { { 60, 180, 250, 64 }, { 200, 100, 40, 128 } },
        { { 255, 0, 128, 200 }, { 30, 255, 90, 10 } }, { { 17, 99, 3, 255 }, { 250, 1, 77, 0 } } };

    // Two reference lines a case: the colour formula, then the alpha one.
    std::vector<std::string> lines;
    for (const colours &c : pairs) {
        for (const formula &fm : formulas) {
            for (const bool colour : { true, false }) {
                std::ostringstream line;
                line << equation_name(colour ? fm.rgb : fm.alpha) << " "
                     << factor_name(colour ? fm.src_rgb : fm.src_alpha) << " "
                     << factor_name(colour ? fm.dst_rgb : fm.dst_alpha);
                // The script takes the source colour first and the target colour second, each as
                // four numbers.
                for (int v : c.src) {
                    line << " " << v;
                }
                for (int v : c.dst) {
                    line << " " << v;
                }
                lines.push_back(line.str());
            }
        }
    }
    const std::vector<std::vector<int>> reference = numpy_blend(lines);
    // Has to be fatal: the loops below index the reference by position and would run past its end
    // if lines were missing. There are 3 pairs, 8 formulas and 2 lines each, 48 in all.
    ASSERT_EQ(reference.size(), lines.size()) << "the reference did not run";

    const u64 target = make_bitmap(4, 4);
    // Counts reference lines and moves on by two with each case. The loops must nest in the same
    // order as those that built the lines, or results would be held against the wrong formula.
    std::size_t at = 0;
    for (const colours &c : pairs) {
        for (const formula &fm : formulas) {
            graphics_command_builder b;
            fill(b, target, vec4{ c.dst[0], c.dst[1], c.dst[2], c.dst[3] });
            b.set_feature(graphics_feature::blend, true);
            b.blend_formula(fm.rgb, fm.alpha, fm.src_rgb, fm.dst_rgb, fm.src_alpha, fm.dst_alpha);
            b.set_brush_color_detail(vec4{ c.src[0], c.src[1], c.src[2], c.src[3] });
            b.draw_rectangle(rect{});
            b.set_feature(graphics_feature::blend, false);
            harness.submit_and_wait(b);
            const rgba p = test::pixel_at(read(target, 4, 4), 4, 2, 2);
            const int got[4] = { p.r, p.g, p.b, p.a };
            const std::vector<int> &colour = reference[at];
            const std::vector<int> &alpha = reference[at + 1];
            // Each reference line applies its one formula to all four channels. Red, green and
            // blue are taken from the colour line and alpha from the alpha line; the other values
            // are not used.
            const int expected[4] = { colour[0], colour[1], colour[2], alpha[3] };
            for (int ch = 0; ch < 4; ch++) {
                EXPECT_NEAR(got[ch], expected[ch], 1) << lines[at] << " / " << lines[at + 1] << " channel " << ch;
            }
            at += 2;
        }
    }
}
