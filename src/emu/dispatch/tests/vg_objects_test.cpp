// OpenVG state and objects through the rows: the parameter table, paints,
// images and child images, pixel transfers in the nine formats, masks,
// fonts, save states, and every capability set's shader on GL 3.3 and as
// "#version 300 es".

#include "vg_rows.h"
#include "vg_world.h"

#include "libraries/vg/gauss.h"
#include "libraries/vg/image.h"
#include "libraries/vg/mask_layer.h"
#include "libraries/vg/paint.h"
#include "libraries/vg/path.h"
#include "libraries/vg/pixel_format.h"
#include "libraries/vg/shader.h"
#include "libraries/vg/shader_text.h"

#include "support/log_capture.h"

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/commands.h>
#include <kernel/state_archive.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>

namespace tavrin::gnuVG::test {
namespace {

using namespace rows;

// Each test gets a fresh world of its own. vg_parameters, vg_paints and vg_images are aliases of
// this one type, so they differ in the suite name alone and a change here reaches all three.
struct world_fixture : ::testing::Test {
    vg_world w;
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests use w without
    // checking again that it started.
    void SetUp() override { ASSERT_TRUE(w.start()); }
    // Reading the error also clears it. Call it once for each expected error, straight after the
    // call under test; a leftover error would otherwise be taken for the next call's.
    u32 error() { return w.call(vgGetError); }
    // call hands results back as unsigned integers, which is why tests that expect -1 cast to s32.
    // A float result has to come through call_float instead.
    float getf(s32 name) { return w.call_float(vgGetf, name); }
};

using vg_parameters = world_fixture;

// The surface's red channel at a pixel.
u8 red_at(const std::vector<u8> &p, int size, int x, int y) { return p[(static_cast<std::size_t>(y) * size + x) * 4]; }

// The blocks share one context, so a value set early is still set further down. Each block
// therefore reads its own error before the next one begins.
TEST_F(vg_parameters, the_table_and_its_edge_cases) {
    w.call(vgSeti, vg::matrix_mode, 0x1403);
    EXPECT_EQ(w.call(vgGeti, vg::matrix_mode), 0x1403u);
    // A refused value must leave the old one in place. The get after the error shows 0x1403 still
    // there, not 0x1405 and not a default.
    w.call(vgSeti, vg::matrix_mode, 0x1405);
    EXPECT_EQ(error(), vg::illegal_argument_error);
    EXPECT_EQ(w.call(vgGeti, vg::matrix_mode), 0x1403u);

    // Out of range is not refused here but clamped: 0.5 reads back as 1. The two calls below are
    // refused for their type instead, matrix_mode through the float setter and the line width
    // through the integer one.
    w.call(vgSetf, vg::stroke_miter_limit, 0.5f);
    EXPECT_EQ(getf(vg::stroke_miter_limit), 1.0f);
    w.call(vgSetf, vg::matrix_mode, 1.0f);
    EXPECT_EQ(error(), vg::illegal_argument_error);
    w.call(vgSeti, vg::stroke_line_width, 2);
    EXPECT_EQ(error(), vg::illegal_argument_error);

    // The two short patterns differ in their total. -1 + 1 is 0 and leaves the pattern empty,
    // while 3 - 1 is 2 and keeps both entries, although one is negative. A list of 200 entries is
    // cut to 128 rather than refused.
    w.call(vgSetfv, vg::stroke_dash_pattern, 2, w.put<float>({-1, 1}));
    EXPECT_EQ(w.call(vgGetVectorSize, vg::stroke_dash_pattern), 0u);
    w.call(vgSetfv, vg::stroke_dash_pattern, 2, w.put<float>({3, -1}));
    EXPECT_EQ(w.call(vgGetVectorSize, vg::stroke_dash_pattern), 2u);
    w.call(vgSetfv, vg::stroke_dash_pattern, 200, w.put(std::vector<float>(200, 1.0f)));
    EXPECT_EQ(w.call(vgGetVectorSize, vg::stroke_dash_pattern), 128u);

    const address values = w.put<float>({1, 2, 3, 4, 5, 6, 7, 8});
    w.call(vgSetfv, vg::color_transform_values, 8, values);
    EXPECT_EQ(error(), 0u);
    const address back = w.put(std::vector<float>(8, 0));
    w.call(vgGetfv, vg::color_transform_values, 8, back);
    EXPECT_EQ(w.get<float>(back, 8), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
    // The eight transform values are taken as a whole: a count of 7 is an argument error, unlike
    // the dash pattern, which accepts a shorter or longer list.
    w.call(vgSetfv, vg::color_transform_values, 7, values);
    EXPECT_EQ(error(), vg::illegal_argument_error);

    // Eight integers make two rectangles. The first, {0, 0, 0, 10}, has no width and is dropped,
    // so the size reads 4 instead of 8.
    w.call(vgSetiv, vg::scissor_rects, 8, w.put<s32>({0, 0, 0, 10, 5, 5, 10, 10}));
    EXPECT_EQ(w.call(vgGetVectorSize, vg::scissor_rects), 4u);
    EXPECT_EQ(static_cast<s32>(w.call(vgGeti, vg::fill_rule)), -1);
    EXPECT_EQ(error(), vg::illegal_argument_error);
    EXPECT_EQ(error(), 0u) << "read and cleared";

    w.call(vgSeti, vg::blend_mode, 0x2005);
    EXPECT_EQ(w.call(vgGeti, vg::blend_mode), 0x2005u);
    // The host's texture size, capped at a surface's largest side.
    const u64 side = w.call(vgGeti, vg::max_image_width);
    EXPECT_EQ(side, static_cast<u64>(std::min(w.driver()->max_texture_size(), dispatch::egl_surface::max_side)));
    EXPECT_EQ(w.call(vgGeti, vg::max_image_height), side);
    // The product is formed in 64 bits before the cap. The cap keeps the byte count below 2^31:
    // 536870911 << 2 is 2147483644, so the same limit still reads as a positive signed integer.
    const u64 pixels = std::min<u64>(side * side, 536870911);
    EXPECT_EQ(w.call(vgGeti, vg::max_image_pixels), pixels);
    EXPECT_EQ(w.call(vgGeti, vg::max_image_bytes), static_cast<u32>(pixels << 2));
    EXPECT_EQ(getf(vg::max_image_bytes), static_cast<float>(pixels << 2));
    EXPECT_EQ(getf(vg::max_gaussian_std_deviation), 16.0f);

    EXPECT_EQ(w.call(vgHardwareQuery, 0x2100, 0xC1), 0x2200u);
    EXPECT_EQ(w.call(vgHardwareQuery, 0x2100, 15), 0x2201u);
    EXPECT_EQ(error(), vg::illegal_argument_error);
    EXPECT_EQ(w.call(vgGetString, 0x2304), 0u);
    EXPECT_EQ(error(), vg::illegal_argument_error);
    const address version = w.call(vgGetString, 0x2302);
    ASSERT_NE(version, 0u);
    char text[4] = {};
    // The fourth byte has to be the guest string's own terminator: the comparison below needs the
    // text to end after "1.1".
    ASSERT_TRUE(hle::read_guest(w.pr, version, text, 4));
    EXPECT_STREQ(text, "1.1");

    // Matrices through the guest's column order.
    w.call(vgSeti, vg::matrix_mode, 0x1400);
    // Scale and translation use different numbers, with 10 and 20 in the seventh and eighth
    // places, so a load and a get that disagreed on the order of the entries would show in the
    // comparison.
    w.call(vgLoadMatrix, w.put<float>({2, 0, 0, 0, 3, 0, 10, 20, 1}));
    const address m = w.put(std::vector<float>(9, 0));
    w.call(vgGetMatrix, m);
    EXPECT_EQ(w.get<float>(m, 9), (std::vector<float>{2, 0, 0, 0, 3, 0, 10, 20, 1}));

    // Without a current context: the thread's error.
    w.disp->get_egl_controller()->make_current(w.thr->unique_id(), 0);
    // This block has to stay last, since no context is current from here on. The error is returned
    // by vgGetError itself and is also kept per thread by the EGL controller, where pop_error
    // finds it under the thread's unique id.
    EXPECT_EQ(error(), vg::no_context_error);
    EXPECT_EQ(static_cast<s32>(w.call(vgGeti, vg::matrix_mode)), -1);
    EXPECT_EQ(w.disp->get_egl_controller()->pop_error(w.thr->unique_id()), vg::no_context_error);
}

TEST_F(vg_parameters, long_lists_go_to_the_driver_and_unsupported_blends_say_so) {
    tavrin::test::log_capture logs;
    // Setting this mode succeeds and it reads back unchanged at the end. The complaint reaches the
    // log with the draw, so the capture has to exist before vgDrawPath runs.
    w.call(vgSeti, vg::blend_mode, 0x2005);
    const u32 path = w.call(vgCreatePath, 0, 3, 1.0f, 0.0f, 0, 0, 0u);
    w.call(vguRect, path, 1.0f, 1.0f, 5.0f, 5.0f);
    w.call(vgDrawPath, path, 2u);
    EXPECT_TRUE(logs.contains("Unsupported blend mode 20480")) << logs.text();
    EXPECT_EQ(w.call(vgGeti, vg::blend_mode), 0x2005u);

    // The next entry function hands a list of 12,000 commands over first.
    while (w.context->cmd_builder.size() < 12000) {
        // The loop ends only because a list shorter than 12,000 commands stays with the context.
        // If the hand-over threshold dropped below that, vgClear would keep emptying the list and
        // this loop would not finish.
        w.call(vgClear, 0, 0, 4, 4);
    }
    // vgGetError draws nothing, so a short list after it shows that entering the function handed
    // the old list over, not that some command forced it.
    w.call(vgGetError);
    EXPECT_LT(w.context->cmd_builder.size(), 100u);
}

TEST_F(vg_parameters, a_stroke_larger_than_a_staging_buffer_draws_from_a_buffer_of_its_own) {
    // 150,000 pieces of 4 vertices: 4.8 MB of vertices, past the 4 MiB
    // staging buffer; drawn in one subpath.
    auto path = w.context->create<Path>(3, 1.0f, 0.0f, 0u);
    // The first command opens the subpath and the 150,000 others are its pieces. At 4 vertices
    // each that is 600,000 vertices, and 4.8 MB of them means 8 bytes per vertex.
    std::vector<u8> commands(150001, 4);
    commands[0] = 2;
    std::vector<float> coords;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        // x jumps between 20 and 220 while y climbs from 20 to almost 220 in steps of about 0.0013
        // pixels. Neighbouring strokes overlap, so the zigzag fills a solid square with the tested
        // pixel 120, 120 in its middle.
        coords.push_back(static_cast<float>(20 + (i % 2) * 200));
        coords.push_back(20.0f + static_cast<float>(i) * (200.0f / 150001.0f));
    }
    // The path is filled through the object with host pointers, so the 1.2 MB of coordinates need
    // no room in guest memory. The draw below still goes through the guest row, by handle.
    path->vgAppendPathData(commands.size(), commands.data(), coords.data());
    w.call(vgSetfv, vg::clear_color, 4, w.put<float>({1, 1, 1, 1}));
    w.call(vgClear, 0, 0, 256, 256);
    const u32 blue = w.call(vgCreatePaint);
    // The bytes run red, green, blue, alpha from the top, so this is opaque blue. On a white
    // surface the red channel falls from 255 to 0 wherever the stroke covers, which is all the
    // check needs.
    w.call(vgSetColor, blue, 0x0000FFFFu);
    w.call(vgSetPaint, blue, 1u);
    w.call(vgSeti, vg::stroke_join_style, 0x1802);
    w.call(vgDrawPath, path->get_handle(), 1u);
    EXPECT_EQ(error(), 0u);
    const std::vector<u8> p = w.read_surface();
    EXPECT_EQ(red_at(p, 256, 120, 120), 0) << "covered by the zigzag";
}

using vg_paints = world_fixture;

TEST_F(vg_paints, defaults_colours_ramps_and_gradients) {
    EXPECT_EQ(w.call(vgGetPaint, 2), 0u) << "the default paint reads as none";
    const u32 paint = w.call(vgCreatePaint);
    EXPECT_EQ(paint, 3u) << "1 and 2 are the default paints";
    EXPECT_EQ(w.call(vgGetParameteri, paint, 0x1A00), 0x1B00u);
    EXPECT_EQ(w.call(vgGetParameteri, paint, 0x1A02), 0x1C00u);
    EXPECT_EQ(w.call(vgGetParameteri, paint, 0x1A06), 0x1D00u);
    EXPECT_EQ(w.call(vgGetParameterVectorSize, paint, 0x1A03), 0u);
    EXPECT_EQ(w.call(vgGetColor, paint), 0u);

    // The packed colour carries red in its highest byte: 0x11 is 17, read back as 17 / 255, and
    // the lowest byte 0x44 becomes alpha, 68 / 255.
    w.call(vgSetColor, paint, 0x11223344u);
    const address rgba = w.put(std::vector<float>(4, 0));
    w.call(vgGetParameterfv, paint, 0x1A01, 4, rgba);
    EXPECT_EQ(w.get<float>(rgba, 4), (std::vector<float>{17 / 255.0f, 34 / 255.0f, 51 / 255.0f, 68 / 255.0f}));
    EXPECT_EQ(w.call(vgGetColor, paint), 0x11223344u);
    // Packing clamps and then rounds: 2.0 becomes FF, -1.0 becomes 00, and 0.5 * 255 = 127.5
    // rounds up to 80, which gives 0xFF0080FF.
    w.call(vgSetParameterfv, paint, 0x1A01, 4, w.put<float>({2.0f, -1.0f, 0.5f, 1.0f}));
    EXPECT_EQ(w.call(vgGetColor, paint), 0xFF0080FFu);

    // A ramp stop is five floats and only whole stops are kept. Twelve values hold two stops, so
    // the size is 10 and the last two floats are dropped. 200 values are 40 stops, cut to 32, or
    // 160 floats.
    w.call(vgSetParameterfv, paint, 0x1A03, 12, w.put(std::vector<float>(12, 0.5f)));
    EXPECT_EQ(w.call(vgGetParameterVectorSize, paint, 0x1A03), 10u);
    w.call(vgSetParameterfv, paint, 0x1A03, 200, w.put(std::vector<float>(200, 0.5f)));
    EXPECT_EQ(w.call(vgGetParameterVectorSize, paint, 0x1A03), 160u);
    // The -9 filler shows where writing stops. With room for 7 floats one whole stop of 5 fits, so
    // entry 4 is overwritten and entry 5 keeps its filler.
    const address stops = w.put(std::vector<float>(7, -9.0f));
    w.call(vgGetParameterfv, paint, 0x1A03, 7, stops);
    const std::vector<float> one = w.get<float>(stops, 7);
    EXPECT_EQ(one[4], 0.5f);
    EXPECT_EQ(one[5], -9.0f) << "one stop written";

    w.call(vgSetParameteri, paint, 0x1A00, 0x1B04);
    EXPECT_EQ(error(), vg::illegal_argument_error);
    EXPECT_EQ(w.call(vgGetParameteri, paint, 0x1A00), 0x1B00u);
    // A value of 5 is accepted without an error and reads back as 1, so this parameter behaves as
    // a flag.
    w.call(vgSetParameteri, paint, 0x1A07, 5);
    EXPECT_EQ(w.call(vgGetParameteri, paint, 0x1A07), 1u);
    w.call(vgSetParameterf, paint, 0x1A00, 1.0f);
    EXPECT_EQ(error(), vg::illegal_argument_error);

    // The fifth value is stored without its sign: -3 comes back as 3, while the other four pass
    // through unchanged.
    w.call(vgSetParameterfv, paint, 0x1A05, 5, w.put<float>({1, 2, 3, 4, -3}));
    const address radial = w.put(std::vector<float>(5, 0));
    w.call(vgGetParameterfv, paint, 0x1A05, 5, radial);
    EXPECT_EQ(w.get<float>(radial, 5), (std::vector<float>{1, 2, 3, 4, 3}));

    // Setting accepts both mode bits at once and binds the paint to each. Getting asks for one
    // mode: 2 is answered, 3 is an argument error. Handle 0 is no error when setting; it brings
    // the default paint back.
    w.call(vgSetPaint, paint, 3u);
    EXPECT_EQ(w.call(vgGetPaint, 2), paint);
    w.call(vgSetPaint, 0u, 3u);
    EXPECT_EQ(error(), 0u);
    EXPECT_EQ(w.call(vgGetPaint, 2), 0u);
    EXPECT_EQ(w.call(vgGetPaint, 3), 0u);
    EXPECT_EQ(error(), vg::illegal_argument_error);

    // Handles come back lowest first; the current paint outlives its handle.
    w.call(vgCreatePaint);
    w.call(vgCreatePaint);
    // Handle 3 is taken by the paint above, so the two new ones get 4 and 5 and this one 6.
    // Freeing 5 makes it the lowest free handle, so the next create returns it rather than 7.
    EXPECT_EQ(w.call(vgCreatePaint), 6u);
    w.call(vgDestroyPaint, 5u);
    EXPECT_EQ(w.call(vgCreatePaint), 5u);
    w.call(vgDestroyPaint, 5u);
    w.call(vgDestroyPaint, 5u);
    EXPECT_EQ(error(), vg::bad_handle_error);
    // Objects of all kinds share one range of handles, so the new path gets a number that was a
    // paint's a moment ago. The call must check the object's type and not just that the handle
    // exists.
    w.call(vgSetColor, w.call(vgCreatePath, 0, 3, 1.0f, 0.0f, 0, 0, 0u), 0xFFu);
    EXPECT_EQ(error(), vg::bad_handle_error) << "a path is no paint";
}

using vg_images = world_fixture;

TEST_F(vg_images, creation_children_and_parents) {
    tavrin::test::log_capture logs;
    // Two kinds of failure return handle 0. An unusable format leaves the error clear and shows
    // only in the log, whereas a zero width sets an argument error.
    EXPECT_EQ(w.call(vgCreateImage, 0, 16, 16, 4u), 0u);
    EXPECT_EQ(error(), 0u);
    EXPECT_TRUE(logs.contains("vgCreateImage() - Failed to prepare framebuffer.")) << logs.text();
    EXPECT_EQ(w.call(vgCreateImage, 1, 0, 16, 4u), 0u);
    EXPECT_EQ(error(), vg::illegal_argument_error);

    const u32 image = w.call(vgCreateImage, 1, 32, 16, 4u);
    ASSERT_NE(image, 0u);
    // The buffer starts as 0xAB bytes so that a read that wrote nothing would fail. Zeros in it
    // afterwards can only come from the image.
    const address zeros = w.put(std::vector<u8>(32 * 16 * 4, 0xAB));
    w.call(vgGetImageSubData, image, zeros, 128, 1, 0, 0, 32, 16);
    EXPECT_EQ(w.get<u8>(zeros, 32 * 16 * 4), std::vector<u8>(32 * 16 * 4, 0)) << "a new image is zeroed";

    const u32 child = w.call(vgChildImage, image, 4, 2, 10, 8);
    ASSERT_NE(child, 0u);
    // Asking for the same rectangle of the same parent again returns the existing child, so two
    // requests share one handle.
    EXPECT_EQ(w.call(vgChildImage, image, 4, 2, 10, 8), child);
    EXPECT_EQ(w.call(vgGetParameteri, child, 0x1E01), 32u) << "the whole storage's width";
    const u32 grandchild = w.call(vgChildImage, child, 1, 1, 3, 3);
    EXPECT_EQ(w.call(vgGetParent, grandchild), child);
    EXPECT_EQ(w.call(vgGetParent, image), image);
    // The grandchild made from this child stays in use: it is read below, after its direct
    // parent's handle has gone. The storage therefore must not depend on that handle.
    w.call(vgDestroyImage, child);
    const u32 again = w.call(vgChildImage, image, 4, 2, 10, 8);
    EXPECT_NE(again, 0u);
    // 23 + 10 is 33 and the parent is 32 wide. A child has to lie fully inside its parent; it is
    // refused, not clipped.
    EXPECT_EQ(w.call(vgChildImage, image, 23, 0, 10, 8), 0u) << "one beyond the width";
    EXPECT_EQ(error(), vg::illegal_argument_error);
    EXPECT_EQ(w.call(vgChildImage, image, 0, 0, 0, 8), 0u);
    EXPECT_EQ(error(), vg::illegal_argument_error);

    // The grandchild sees the storage at 4 + 1, 2 + 1.
    const u32 red = 0xFF0000FFu;
    // The upload goes through the root image after the children were made. The grandchild sees it
    // only because children are views of the same storage and not copies.
    w.call(vgImageSubData, image, w.put(std::vector<u32>(32 * 16, red)), 128, 1, 0, 0, 32, 16);
    const address corner = w.put(std::vector<u32>(1, 0));
    w.call(vgGetImageSubData, grandchild, corner, 4, 1, 0, 0, 1, 1);
    EXPECT_EQ(w.get<u32>(corner, 1)[0], red);
}

// Images and mask layers are refused past the sides and pixels that the
// context reports, which stay at the phone's scale on a host whose textures
// are larger.
TEST_F(vg_images, images_and_mask_layers_stop_at_the_reported_limits) {
    // The test has a point only where the host allows more than max_side. On a smaller host the
    // reported limit would be the host's own and the assertion below on side would not hold.
    ASSERT_GT(w.driver()->max_texture_size(), dispatch::egl_surface::max_side) << "the host's textures are larger";
    const s32 side = static_cast<s32>(w.call(vgGeti, vg::max_image_width));
    ASSERT_EQ(side, dispatch::egl_surface::max_side);
    struct size_case {
        s32 width, height;
        bool made;
    };
    // With the other dimension at 1 the pixel count stays small, so the first four cases test the
    // side limit by itself: side is accepted and side + 1 refused, on each axis.
    for (const size_case c : {size_case{side, 1, true}, size_case{1, side, true}, size_case{side + 1, 1, false},
                              size_case{1, side + 1, false}, size_case{4096, 4096, false}}) {
        SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height);
        const u32 image = w.call(vgCreateImage, 1, c.width, c.height, 1u);
        EXPECT_EQ(image != 0, c.made);
        EXPECT_EQ(error(), c.made ? vg::no_error : vg::illegal_argument_error);
        w.call(vgDestroyImage, image);
        const u32 layer = w.call(vgCreateMaskLayer, c.width, c.height);
        EXPECT_EQ(layer != 0, c.made);
        EXPECT_EQ(error(), c.made ? vg::no_error : vg::illegal_argument_error);
        w.call(vgDestroyMaskLayer, layer);
    }
}

// A new image reads back, in every format, as one given zero bytes in its
// format does: small ones take their zeros with their texture, large ones
// are cleared on the GPU, with no host buffer or command payload of their
// size.
TEST_F(vg_images, a_new_image_of_any_format_and_size_holds_what_zero_bytes_give) {
    tavrin::test::log_capture logs;
    const u32 formats[9] = {1, 2, 3, 4, 11, 64, 65, 66, 129};
    // Reads a 4 by 2 block at the image's first corner and one at its last, both as format 1. A
    // block is two rows of 16 bytes, so the second starts at byte 32 and the result has 64. The
    // 0xEE filler exposes a read that does nothing.
    const auto corners = [&](u32 image, s32 width, s32 height) {
        const address at = w.put(std::vector<u8>(2 * 4 * 2 * 4, 0xEE));
        w.call(vgGetImageSubData, image, at, 16, 1, 0, 0, 4, 2);
        w.call(vgGetImageSubData, image, at + 32, 16, 1, width - 4, height - 2, 4, 2);
        return w.get<u8>(at, 64);
    };
    for (const u32 format : formats) {
        const u32 bpp = transfer_bytes_per_pixel(format);
        // Past the zero bytes a create command takes, however wide a pixel
        // (a one-byte pixel reaches them only at the largest side).
        const s32 large = std::min(static_cast<s32>(std::sqrt(4.4e6 / bpp)),
                                   static_cast<s32>(w.call(vgGeti, vg::max_image_width)));
        for (const s32 side : {7, large}) {
            SCOPED_TRACE("format " + std::to_string(format) + " side " + std::to_string(side));
            // A pooled texture, made again in the list.
            w.call(vgDestroyImage, w.call(vgCreateImage, format, side, side, 1u));
            w.call(vgFlush);
            // The flush just before has emptied the list, so it is too short to be handed over
            // during the create call. Commands from this index on are those of the vgCreateImage
            // below.
            const u64 before = w.context->cmd_builder.size();
            const u32 image = w.call(vgCreateImage, format, side, side, 1u);
            ASSERT_NE(image, 0u);
            const drivers::command_list &list = w.context->cmd_builder.list();
            for (u64 i = before; i < list.size_; ++i) {
                const drivers::command &c = list.commands_[i];
                // A texture update would carry a payload as large as the image. Zeros may travel
                // only with the create command, and only up to the context's limit; larger images
                // have to be cleared by drawing.
                EXPECT_NE(c.opcode_, drivers::graphics_driver_update_texture);
                if (c.opcode_ == drivers::graphics_driver_create_texture) {
                    EXPECT_LE(c.data_[2], Context::max_zero_fill_bytes);
                }
            }
            // The fresh corners are read before explicit zeros overwrite them. The two reads are
            // compared with each other and not with zero, because zero bytes in one format need
            // not read as zero in format 1, for instance where a channel is not stored.
            const std::vector<u8> made = corners(image, side, side);
            const address zeros = w.put(std::vector<u8>(4 * 2 * bpp, 0));
            w.call(vgImageSubData, image, zeros, 4 * bpp, format, 0, 0, 4, 2);
            w.call(vgImageSubData, image, zeros, 4 * bpp, format, side - 4, side - 2, 4, 2);
            EXPECT_EQ(made, corners(image, side, side));
            EXPECT_EQ(error(), 0u);
            w.call(vgDestroyImage, image);
        }
    }
    EXPECT_FALSE(logs.contains("not complete")) << logs.text();
}

// A random row of `bpp`-byte pixels that the format keeps exactly.
std::vector<u8> random_pixels(u32 format, u32 count, std::mt19937 &rng) {
    const u32 bpp = transfer_bytes_per_pixel(format);
    std::vector<u8> out(static_cast<std::size_t>(count) * bpp);
    for (u8 &b : out) {
        b = static_cast<u8>(rng());
    }
    for (u32 i = 0; i < count; ++i) {
        u8 *p = &out[static_cast<std::size_t>(i) * bpp];
        // This format does not keep its fourth byte, which reads back as 255. A random value there
        // would make a correct round trip look wrong.
        if (format == vg::sXRGB_8888) {
            p[3] = 255;
        }
        if (vg::is_premultiplied(format)) {
            // Premultiplied colours never exceed their alpha.
            const int alpha = format == vg::sRGBA_8888_PRE ? 3 : 3;
            for (int c = 0; c < 3; ++c) {
                // The remainder brings each colour into 0 to alpha: with alpha 100 a byte of 250
                // becomes 250 % 101 = 48. Alpha 0 forces the colours to 0, as no other colour fits
                // under it.
                p[c] = static_cast<u8>(p[alpha] ? p[c] % (p[alpha] + 1) : 0);
            }
        }
    }
    return out;
}

TEST_F(vg_images, transfers_in_the_nine_formats_with_any_stride_and_clipping) {
    const u32 formats[9] = {1, 2, 3, 4, 11, 64, 65, 66, 129};
    // The seed is fixed, so a failing format and stride fail again with the same bytes.
    std::mt19937 rng(99);
    const s32 width = 7, height = 5;
    for (u32 format : formats) {
        const u32 bpp = transfer_bytes_per_pixel(format);
        const s32 row = width * static_cast<s32>(bpp);
        // Tightly packed rows, padded rows, both again stored upwards in memory, and all rows at
        // one address. For pixels of 2 or 4 bytes these strides stay multiples of the pixel size;
        // an odd stride is tried in the next test.
        for (s32 stride : {row, row + 8, -row, -(row + 4), 0}) {
            SCOPED_TRACE("format " + std::to_string(format) + " stride " + std::to_string(stride));
            const u32 image = w.call(vgCreateImage, format, width, height, 1u);
            ASSERT_NE(image, 0u);
            // Guest layout: row r at data + r * stride.
            const s64 span = std::abs(static_cast<s64>(stride)) * (height - 1) + row;
            std::vector<u8> memory(static_cast<std::size_t>(span), 0);
            // With a negative stride row 0 lies at the far end of the block. For rows of 28 bytes
            // and a stride of -32 the span is 32 * 4 + 28 = 156 and row 0 starts at 128, which
            // puts row 4 at byte 0.
            const s64 first = stride < 0 ? span - row : 0;
            std::vector<std::vector<u8>> rows(height);
            for (s32 r = 0; r < height; ++r) {
                rows[r] = random_pixels(format, width, rng);
                std::copy(rows[r].begin(), rows[r].end(), memory.begin() + first + r * static_cast<s64>(stride));
            }
            const address at = w.put(memory);
            // The guest passes the address of row 0, not the lowest address of the block, so a
            // transfer with a negative stride must reach memory below its data pointer.
            w.call(vgImageSubData, image, static_cast<u32>(at + first), stride, format, 0, 0, width, height);
            EXPECT_EQ(error(), 0u);
            const address out = w.put(std::vector<u8>(static_cast<std::size_t>(span), 0xEE));
            w.call(vgGetImageSubData, image, static_cast<u32>(out + first), stride, format, 0, 0, width, height);
            const std::vector<u8> got = w.get<u8>(out, static_cast<std::size_t>(span));
            // With a stride of 0 every row is the last one uploaded.
            for (s32 r = 0; r < height; ++r) {
                const s32 source_row = stride == 0 ? height - 1 : r;
                const auto begin = got.begin() + first + r * static_cast<s64>(stride);
                EXPECT_EQ(std::vector<u8>(begin, begin + row), rows[source_row]) << "row " << r;
            }
            w.call(vgDestroyImage, image);
        }
    }
}

TEST_F(vg_images, premultiplying_clipping_and_odd_strides) {
    const u32 rgba = w.call(vgCreateImage, 1, 4, 4, 1u);
    // The upload format differs from the image's: bytes 10 20 30 80 come back as 30 20 10 80, with
    // the first and third channels swapped and alpha in place.
    w.call(vgImageSubData, rgba, w.put<u8>({0x10, 0x20, 0x30, 0x80}), 4, 65, 0, 0, 1, 1);
    const address one = w.put<u8>({0, 0, 0, 0});
    w.call(vgGetImageSubData, rgba, one, 4, 1, 0, 0, 1, 1);
    EXPECT_EQ(w.get<u8>(one, 4), (std::vector<u8>{0x30, 0x20, 0x10, 0x80}));

    const u32 pre = w.call(vgCreateImage, 2, 4, 4, 1u);
    // Uploading plain colour into a premultiplied image scales it by 128 / 255: 200 becomes 100.4
    // and is stored as 100, 100 becomes 50 and 50 becomes 25.
    w.call(vgImageSubData, pre, w.put<u8>({200, 100, 50, 128}), 4, 1, 0, 0, 1, 1);
    w.call(vgGetImageSubData, pre, one, 4, 2, 0, 0, 1, 1);
    EXPECT_EQ(w.get<u8>(one, 4), (std::vector<u8>{100, 50, 25, 128}));
    // Reading it back as plain colour divides by alpha again: 100 * 255 / 128 is 199.2, so 200
    // returns as 199. The loss comes from the 8-bit storage, and the expected values allow for it.
    w.call(vgGetImageSubData, pre, one, 4, 1, 0, 0, 1, 1);
    EXPECT_EQ(w.get<u8>(one, 4), (std::vector<u8>{199, 100, 50, 128}));

    const u32 alpha = w.call(vgCreateImage, 11, 2, 2, 1u);
    const address words = w.put<u16>({0, 0, 0, 0});
    // The new alpha image holds zeros, yet all bits of the 16-bit words are set. Colour that the
    // image does not store reads as one, and its zero alpha does not darken the result.
    w.call(vgGetImageSubData, alpha, words, 4, 3, 0, 0, 2, 2);
    EXPECT_EQ(w.get<u16>(words, 4), (std::vector<u16>{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}));

    // dx -2, width 5 into 10 columns: columns 0-2 from source columns 2-4.
    const u32 wide = w.call(vgCreateImage, 11, 10, 1, 1u);
    w.call(vgImageSubData, wide, w.put<u8>({1, 2, 3, 4, 5}), 5, 11, -2, 0, 5, 1);
    const address line = w.put(std::vector<u8>(10, 0xEE));
    w.call(vgGetImageSubData, wide, line, 10, 11, 0, 0, 10, 1);
    EXPECT_EQ(w.get<u8>(line, 10), (std::vector<u8>{3, 4, 5, 0, 0, 0, 0, 0, 0, 0}));

    tavrin::test::log_capture logs;
    const u32 odd = w.call(vgCreateImage, 4, 3, 2, 1u);
    w.call(vgImageSubData, odd, w.put(std::vector<u8>(16, 0x55)), 7, 4, 0, 0, 3, 2);
    EXPECT_TRUE(logs.contains("Stride byte count is odd")) << logs.text();

    // The window surface cannot be read back: logged, untouched.
    const address surface = w.put(std::vector<u8>(16, 0x77));
    w.call(vgReadPixels, surface, 8, 1, 0, 0, 2, 2);
    EXPECT_EQ(w.get<u8>(surface, 16), std::vector<u8>(16, 0x77));
    EXPECT_EQ(error(), 0u);
    EXPECT_TRUE(logs.contains("Reading back from the drawing surface is not supported!"));
}

TEST(vg_images_scaled, an_unscaled_image_is_drawn_into_on_its_own_texels) {
    vg_world w(2.0f);
    ASSERT_TRUE(w.start());
    const u32 image = w.call(vgCreateImage, 1, 16, 16, 1u);
    w.call(vgSetfv, vg::clear_color, 4, w.put<float>({1, 0, 0, 1}));
    // The world is scaled by 2 but the image keeps its own 16 by 16 texels. If the scale were
    // applied here too, the cleared square would run from 8 to 24 instead of 4 to 12.
    w.call(vgClearImage, image, 4, 4, 8, 8);
    const address out = w.put(std::vector<u32>(256, 0));
    w.call(vgGetImageSubData, image, out, 64, 1, 0, 0, 16, 16);
    const std::vector<u32> px = w.get<u32>(out, 256);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            const bool inside = x >= 4 && x < 12 && y >= 4 && y < 12;
            // An assertion stops at the first wrong texel, so an error in the placing gives one
            // message and not up to 256.
            ASSERT_EQ(px[y * 16 + x], inside ? 0xFF0000FFu : 0u) << x << "," << y;
        }
    }
}


TEST_F(vg_images, masks_set_union_intersect_and_subtract) {
    const auto square = [&](float x, float y, float s) {
        const u32 path = w.call(vgCreatePath, 0, 3, 1.0f, 0.0f, 0, 0, 0u);
        w.call(vguRect, path, x, y, s, s);
        return path;
    };
    // a covers 40 to 140 and b 100 to 200 on both axes, so they overlap in 100 to 140. That gives
    // all four combinations of in and out, which the operations need to be told apart.
    const u32 a = square(40, 40, 100), b = square(100, 100, 100);
    struct mask_case {
        u32 operation;
        std::function<bool(bool in_a, bool in_b)> visible;
    };
    const std::vector<mask_case> cases = {
        {vg::set_mask, [](bool, bool in_b) { return in_b; }},
        {vg::union_mask, [](bool in_a, bool in_b) { return in_a || in_b; }},
        {vg::intersect_mask, [](bool in_a, bool in_b) { return in_a && in_b; }},
        {vg::subtract_mask, [](bool in_a, bool in_b) { return in_a && !in_b; }},
    };
    const u32 black = w.call(vgCreatePaint);
    w.call(vgSetColor, black, 0x000000FFu);
    for (const mask_case &c : cases) {
        SCOPED_TRACE(c.operation);
        // Masking stays off while the surface and the mask are prepared and is switched on just
        // for the final draw, so a mask left by the previous case has no say in this one's setup.
        w.call(vgSeti, vg::masking, 0);
        w.call(vgSetfv, vg::clear_color, 4, w.put<float>({1, 1, 1, 1}));
        w.call(vgClear, 0, 0, 256, 256);
        // The mask starts as a; then the operation with b.
        w.call(vgMask, 0u, static_cast<s32>(vg::clear_mask), 0, 0, 256, 256);
        // Union with the emptied mask leaves exactly a, a known start for the operation under
        // test. Without the clear, the mask of the previous case would be added in.
        w.call(vgRenderToMask, a, 2u, static_cast<s32>(vg::union_mask));
        w.call(vgRenderToMask, b, 2u, static_cast<s32>(c.operation));
        EXPECT_EQ(error(), 0u);
        w.call(vgSeti, vg::masking, 1);
        w.call(vgSetPaint, black, 2u);
        const u32 all = square(0, 0, 256);
        w.call(vgDrawPath, all, 2u);
        const std::vector<u8> p = w.read_surface();
        int wrong = 0;
        for (int y = 2; y < 256; y += 7) {
            for (int x = 2; x < 256; x += 7) {
                const bool in_a = x >= 40 && x < 140 && y >= 40 && y < 140;
                const bool in_b = x >= 100 && x < 200 && y >= 100 && y < 200;
                // Black shows where the mask lets the full-surface square through, white where it
                // hides it. Surface rows count in the same direction as path coordinates, so y
                // needs no flip. Misses are summed so that a bad case reports one number.
                wrong += red_at(p, 256, x, y) != (c.visible(in_a, in_b) ? 0 : 255);
            }
        }
        EXPECT_EQ(wrong, 0);
    }
    // vgMask fills and clears rectangles, whatever the blend mode.
    w.call(vgSeti, vg::masking, 0);
    w.call(vgClear, 0, 0, 256, 256);
    w.call(vgSeti, vg::blend_mode, 0x2001);
    w.call(vgMask, 0u, static_cast<s32>(vg::fill_mask), 0, 0, 256, 256);
    // The order matters: the whole mask is filled first and its left half cleared after. The other
    // way round the fill would undo the clear and pixel 60, 60 would turn black.
    w.call(vgMask, 0u, static_cast<s32>(vg::clear_mask), 0, 0, 128, 256);
    EXPECT_EQ(w.call(vgGeti, vg::blend_mode), 0x2001u);
    w.call(vgSeti, vg::masking, 1);
    w.call(vgDrawPath, square(0, 0, 256), 2u);
    const std::vector<u8> p = w.read_surface();
    EXPECT_EQ(red_at(p, 256, 60, 60), 255) << "cleared: hidden";
    EXPECT_EQ(red_at(p, 256, 200, 60), 0) << "filled: visible";
    // Filling and clearing need no source, so handle 0 was fine above. Union has to read a mask
    // from somewhere, and handle 0 is then a bad handle.
    w.call(vgMask, 0u, static_cast<s32>(vg::union_mask), 0, 0, 10, 10);
    EXPECT_EQ(error(), vg::bad_handle_error);
    w.call(vgMask, 0u, static_cast<s32>(vg::fill_mask), 0, 0, 0, 10);
    EXPECT_EQ(error(), vg::illegal_argument_error);
    w.call(vgRenderToMask, a, 4u, static_cast<s32>(vg::set_mask));
    EXPECT_EQ(error(), vg::illegal_argument_error);
    w.call(vgRenderToMask, black, 2u, static_cast<s32>(vg::set_mask));
    EXPECT_EQ(error(), vg::bad_handle_error);
}

TEST_F(vg_images, fonts_place_glyphs_and_advance_the_origin) {
    const u32 font = w.call(vgCreateFont, 0);
    const u32 glyph = w.call(vgCreatePath, 0, 3, 1.0f, 0.0f, 0, 0, 0u);
    w.call(vguRect, glyph, 0.0f, 0.0f, 4.0f, 4.0f);
    w.call(vgSetGlyphToPath, font, 5u, glyph, false, w.put<float>({1, 2}), w.put<float>({10, 0}));
    // The count follows the highest index ever set and not the number of glyphs: index 5 alone
    // gives 6. Clearing that glyph does not lower it, and clearing index 9, which was not set, is
    // no error.
    EXPECT_EQ(w.call(vgGetParameteri, font, 0x2F00), 6u);
    w.call(vgClearGlyph, font, 5u);
    EXPECT_EQ(w.call(vgGetParameteri, font, 0x2F00), 6u);
    w.call(vgClearGlyph, font, 9u);
    EXPECT_EQ(error(), 0u);
    EXPECT_EQ(w.call_float(vgGetParameterf, font, 0x2F00), 0.0f);
    EXPECT_EQ(error(), vg::illegal_argument_error);

    w.call(vgSetGlyphToPath, font, 0u, glyph, false, w.put<float>({1, 2}), w.put<float>({10, 0}));
    w.call(vgSetfv, vg::glyph_origin, 2, w.put<float>({100, 50}));
    w.call(vgSetfv, vg::clear_color, 4, w.put<float>({1, 1, 1, 1}));
    w.call(vgClear, 0, 0, 256, 256);
    const u32 black = w.call(vgCreatePaint);
    w.call(vgSetColor, black, 0x000000FFu);
    w.call(vgSetPaint, black, 2u);
    // The glyph's own origin is subtracted from the current one: 100 - 1 and 50 - 2 put the 4 by 4
    // square at 99, 48. The escapement {10, 0} is then added to the current origin, giving 110,
    // 50.
    w.call(vgDrawGlyph, font, 0u, 2u, false);
    const address origin = w.put<float>({0, 0});
    w.call(vgGetfv, vg::glyph_origin, 2, origin);
    EXPECT_EQ(w.get<float>(origin, 2), (std::vector<float>{110, 50}));
    const std::vector<u8> p = w.read_surface();
    EXPECT_EQ(red_at(p, 256, 100, 49), 0) << "the square at 99..103, 48..52";
    EXPECT_EQ(red_at(p, 256, 104, 53), 255);

    // A glyph at the top of the index range: no table to grow.
    w.call(vgSetGlyphToPath, font, 0xFFFFFFFFu, glyph, false, w.put<float>({0, 0}), w.put<float>({1, 0}));
    // One more than this index would wrap to 0, so the reported count stops at the largest signed
    // 32-bit value.
    EXPECT_EQ(w.call(vgGetParameteri, font, 0x2F00), 0x7FFFFFFFu);
    // Indices 0, 99 (a gap: empty, advances by 0) and beyond nothing.
    w.call(vgSetfv, vg::glyph_origin, 2, w.put<float>({0, 0}));
    w.call(vgDrawGlyphs, font, 3, w.put<u32>({0, 99, 0}), w.put<float>({1, 2, 3}), 0u, 2u, false);
    w.call(vgGetfv, vg::glyph_origin, 2, origin);
    EXPECT_EQ(w.get<float>(origin, 2), (std::vector<float>{10 + 1 + 2 + 10 + 3, 0}));
}

// Path glyphs take the scissor rectangles set just before them, as a path
// does, through both glyph rows.
TEST_F(vg_images, glyphs_are_clipped_by_the_scissor_rectangles_set_before_them) {
    const u32 font = w.call(vgCreateFont, 0);
    const u32 glyph = w.call(vgCreatePath, 0, 3, 1.0f, 0.0f, 0, 0, 0u);
    w.call(vguRect, glyph, 0.0f, 0.0f, 256.0f, 256.0f);
    w.call(vgSetGlyphToPath, font, 0u, glyph, false, w.put<float>({0, 0}), w.put<float>({0, 0}));
    const u32 black = w.call(vgCreatePaint);
    w.call(vgSetColor, black, 0x000000FFu);
    w.call(vgSetPaint, black, 2u);
    // A path without segments changes no pixel, but drawing it still applies the pending scissor
    // rectangles. That is how the old rectangle becomes the active one before the new one is set.
    const u32 empty = w.call(vgCreatePath, 0, 3, 1.0f, 0.0f, 0, 0, 0u);
    const std::function<void()> draws[] = {
        [&] { w.call(vgDrawGlyph, font, 0u, 2u, false); },
        [&] { w.call(vgDrawGlyphs, font, 1, w.put<u32>({0}), 0u, 0u, 2u, false); },
    };
    for (const auto &draw : draws) {
        // Scissoring is switched off so that the clear reaches the whole surface and not just the
        // rectangle left by the previous round.
        w.call(vgSeti, vg::scissoring, 0);
        w.call(vgSetfv, vg::clear_color, 4, w.put<float>({1, 1, 1, 1}));
        w.call(vgClear, 0, 0, 256, 256);
        // The left half goes into the stencil; then the right half is set.
        w.call(vgSeti, vg::scissoring, 1);
        w.call(vgSetiv, vg::scissor_rects, 4, w.put<s32>({0, 0, 128, 256}));
        w.call(vgDrawPath, empty, 2u);
        w.call(vgSetiv, vg::scissor_rects, 4, w.put<s32>({128, 0, 128, 256}));
        w.call(vgSetfv, vg::glyph_origin, 2, w.put<float>({0, 0}));
        draw();
        const std::vector<u8> p = w.read_surface();
        // If the glyph row drew with the stencil still holding the old rectangle, the result would
        // be mirrored: white here and black at 60.
        EXPECT_EQ(red_at(p, 256, 200, 128), 0) << "inside the new rectangle";
        EXPECT_EQ(red_at(p, 256, 60, 128), 255) << "inside the old one only";
    }
    EXPECT_EQ(error(), 0u);
}

// vgFillMaskLayer stores its value whatever the colour transform and the
// blend mode say, and leaves both set.
TEST_F(vg_images, a_mask_layer_holds_the_value_it_was_filled_with) {
    const u32 handle = w.call(vgCreateMaskLayer, 16, 16);
    ASSERT_NE(handle, 0u);
    w.call(vgSeti, vg::color_transform, 1);
    // The first four values scale and the last four are added. If the transform reached the fill,
    // alpha would be 1 * 0 + 0.25 and read as 64, and the colours would be near 128.
    w.call(vgSetfv, vg::color_transform_values, 8, w.put<float>({1, 1, 1, 0, 0.5f, 0.5f, 0.5f, 0.25f}));
    w.call(vgSeti, vg::blend_mode, 0x2001);
    w.call(vgFillMaskLayer, handle, 0, 0, 16, 16, 1.0f);
    EXPECT_EQ(error(), 0u);
    EXPECT_EQ(w.call(vgGeti, vg::color_transform), 1u);
    EXPECT_EQ(w.call(vgGeti, vg::blend_mode), 0x2001u);
    // Entry functions only record commands. The framebuffer is read directly from the driver
    // below, so the fill must have been executed first.
    w.call(vgFlush);
    const auto layer = w.context->get<MaskLayer>(handle);
    ASSERT_TRUE(layer && layer->framebuffer.framebuffer);
    std::vector<u8> texels(16 * 16 * 4);
    ASSERT_EQ(drivers::read_framebuffer(w.driver(), layer->framebuffer.framebuffer, vec2(0, 0), vec2(16, 16),
                                        drivers::texture_format::rgba, drivers::texture_data_type::ubyte,
                                        texels.data()),
              0);
    for (std::size_t i = 0; i < texels.size(); i += 4) {
        // The layer keeps its value in alpha: a fill of 1.0 gives 255 there and leaves the colour
        // channels at 0.
        ASSERT_EQ((std::vector<u8>(texels.begin() + i, texels.begin() + i + 4)), (std::vector<u8>{0, 0, 0, 255})) << i;
    }
}

// An object that counts its resource releases.
struct counted_object : Object {
    // The counter is static because the object is gone by the time the test looks at it. It lasts
    // for the whole process, so a test has to reset it before use.
    static inline int freed = 0;
    explicit counted_object(Context *c)
        : Object(c) {}
    void vgSetParameterf(int, float) override {}
    void vgSetParameteri(int, int) override {}
    void vgSetParameterfv(int, int, const float *) override {}
    void vgSetParameteriv(int, int, const int *) override {}
    float vgGetParameterf(int) override { return 0; }
    int vgGetParameteri(int) override { return 0; }
    int vgGetParameterVectorSize(int) override { return 0; }
    void vgGetParameterfv(int, int, float *) override {}
    void vgGetParameteriv(int, int, int *) override {}
    void free_resources(const GraphicState &) override { ++freed; }
};

TEST_F(vg_images, a_saved_state_brings_objects_handles_and_texels_back) {
    const u32 path = w.call(vgCreatePath, 0, 3, 1.0f, 0.0f, 0, 0, 0u);
    w.call(vguRect, path, 10.0f, 10.0f, 20.0f, 20.0f);
    const u32 image = w.call(vgCreateImage, 1, 2, 1, 1u);
    w.call(vgImageSubData, image, w.put<u32>({0x11223344u, 0x55667788u}), 8, 1, 0, 0, 2, 1);
    w.call(vgSetf, vg::stroke_line_width, 7.0f);
    // The rectangle's upload and the image's texels are still recorded commands until this flush.
    // The texture copies made below would miss them otherwise.
    w.call(vgFlush);

    kernel::state_archive archive;
    // The same function saves and loads; the archive's mode decides the direction. Before the
    // second call below the archive is switched to loading and rewound, so the fields are read in
    // the order they were written.
    w.context->snapshot_state(archive);
    // The texels as the EGL controller keeps them.
    std::vector<drivers::object_copy> saved;
    // The context lists the addresses of its texture fields, not their values, so the restore can
    // write replacements straight into them. Empty fields are skipped here and must be skipped
    // there too.
    for (u64 *field : w.context->snapshot_textures()) {
        if (*field) {
            saved.push_back({0, *field, 0});
        }
    }
    ASSERT_TRUE(drivers::copy_objects(w.driver(), saved));

    counted_object::freed = 0;
    // From here on the live state moves away from the saved one: a new object, another path
    // segment, zeroed texels, another line width, and a destroyed path whose handle a paint takes
    // over. The restore has to undo each of these.
    w.context->create<counted_object>();
    w.call(vgAppendPathData, path, 1, w.put<u8>({4}), w.put<float>({99, 99}));
    w.call(vgImageSubData, image, w.put<u32>({0, 0}), 8, 1, 0, 0, 2, 1);
    w.call(vgSetf, vg::stroke_line_width, 1.0f);
    w.call(vgDestroyPath, path);
    const u32 made_after = w.call(vgCreatePaint);
    w.call(vgFlush);

    archive.set_loading(true);
    archive.rewind();
    w.context->snapshot_state(archive);
    std::vector<u64 *> fields = w.context->snapshot_textures();
    std::size_t k = 0;
    // Copies are matched to fields by position alone. This works because the loaded state has the
    // same filled fields in the same order as at the save; a change in that order would give an
    // image another's texels.
    for (u64 *field : fields) {
        if (*field && k < saved.size()) {
            *field = saved[k++].destination;
        }
    }
    // This comes last, when both the loaded state and the replaced texture handles are in place
    // for the context to pick up again.
    w.context->on_restored(*w.disp->get_egl_controller(), w.driver());

    EXPECT_EQ(w.call_float(vgGetf, vg::stroke_line_width), 7.0f);
    EXPECT_EQ(w.call(vgGetParameteri, path, 0x1604), 5u) << "the path's five segments";
    EXPECT_EQ(error(), 0u);
    // Handles 1 to 4 were in use at the save point: the counted object (5)
    // and the paint made after it (the path's freed 3) are gone, 3 is the
    // path again and the allocator hands out 5 next.
    EXPECT_EQ(made_after, 3u);
    EXPECT_EQ(w.call(vgGetParameteri, 5u, 0x1A00), 0u);
    EXPECT_EQ(error(), vg::bad_handle_error) << "made after the save";
    EXPECT_EQ(w.call(vgCreatePaint), 5u) << "the allocator is the saved one";
    w.call(vgFlush);
    EXPECT_EQ(counted_object::freed, 1) << "released at the next flush";
    const address texels = w.put<u32>({0, 0});
    w.call(vgGetImageSubData, image, texels, 8, 1, 0, 0, 2, 1);
    // The live texture was overwritten with zeros after the save, so these values can only come
    // from the copy.
    EXPECT_EQ(w.get<u32>(texels, 2), (std::vector<u32>{0x11223344u, 0x55667788u}));
    // It draws on.
    w.call(vgSetfv, vg::clear_color, 4, w.put<float>({0, 1, 0, 1}));
    w.call(vgClear, 0, 0, 256, 256);
    const std::vector<u8> p = w.read_surface();
    EXPECT_EQ(p[1], 255);
}

// Every capability set the pipeline asks for.
std::set<u32> pipeline_capability_sets() {
    // A new combination in the pipeline has to be added here as well, or the link and validator
    // tests will pass without having seen it. The set drops duplicates, such as the plain image
    // capability that a loop below inserts again.
    std::set<u32> out = {0, caps::color_transform, caps::image};
    for (u32 base : {0u, caps::mask}) {
        for (u32 transform : {0u, caps::color_transform}) {
            const u32 common = base | transform | caps::pre_translation;
            out.insert(common);
            out.insert(common | caps::pattern);
            // Both gradient kinds need a spread mode alongside them, so each is paired with all
            // three. A pattern goes in without one.
            for (u32 spread : {caps::spread_pad, caps::spread_repeat, caps::spread_reflect}) {
                out.insert(common | caps::linear | spread);
                out.insert(common | caps::radial | spread);
            }
            out.insert(base | transform | caps::image_alpha_to_paint);
            out.insert(base | transform | caps::image_alpha_to_final);
            out.insert(base | transform | caps::image_alpha_to_paint | caps::linear | caps::spread_pad);
        }
    }
    for (u32 transform : {0u, caps::color_transform}) {
        out.insert(caps::pattern | transform);
        out.insert(caps::image | transform);
        // The kernel number is packed into the same word above the flag bits. Each is combined
        // with a horizontal and a vertical pass, since the two have separate shaders.
        for (u32 kernel : {2u, 9u, 58u, 129u}) {
            out.insert(caps::pattern | transform | caps::gauss_horizontal | (kernel << caps::kernel_shift));
            out.insert(caps::pattern | transform | caps::gauss_vertical | (kernel << caps::kernel_shift));
        }
    }
    return out;
}

void every_set_links(drivers::test::gl_flavour flavour) {
    drivers::test::ogl_driver_harness gl(flavour, 16, 16);
    ASSERT_TRUE(gl.ready());
    tavrin::test::log_capture logs;
    ShaderMan cache;
    for (u32 set : pipeline_capability_sets()) {
        Shader *s = cache.get_shader(gl.driver(), set);
        // The message carries the start of the captured log, cut to 4000 characters, so a shader
        // that fails to compile shows its errors next to its capability set in hexadecimal.
        EXPECT_NE(s->program(), 0u) << std::hex << set << "\n" << logs.text().substr(0, 4000);
    }
    const std::size_t count = cache.size();
    // Set 0 was built in the loop, so asking again must return the cached program and leave the
    // size as it was.
    cache.get_shader(gl.driver(), 0);
    EXPECT_EQ(cache.size(), count) << "one program per set";
}

TEST(vg_shaders, every_capability_set_links_on_gl_33) { every_set_links(drivers::test::gl_flavour::desktop_33_core); }

TEST(vg_shaders, every_capability_set_links_on_es_3) { every_set_links(drivers::test::gl_flavour::es_3); }

TEST(vg_shaders, the_es_texts_pass_glslang) {
    // The shell's lookup returns 0 when the tool is found. Without it the test is skipped, not
    // failed, as it is an optional check on top of the driver's own compiler.
    if (std::system("command -v glslangValidator >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "glslangValidator is not installed";
    }
    // The process id in the name keeps test runs going on at the same time from overwriting each
    // other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("vg_glslang_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (u32 set : pipeline_capability_sets()) {
        for (const auto &[stage, text] :
             {std::pair{std::string("vert"), build_vertex_shader_text(set)},
              std::pair{std::string("frag"), build_fragment_shader_text(set)}}) {
            // The validator picks the shader stage from the file extension, so the stage name has
            // to be exactly vert or frag.
            const auto file = dir / ("s." + stage);
            // The stream is a temporary and closes at the end of this statement, so the whole text
            // is on disk before the validator opens it.
            std::ofstream(file) << shader_version_header(true) << text;
            const std::string cmd = "glslangValidator '" + file.string() + "' >/dev/null 2>&1";
            EXPECT_EQ(std::system(cmd.c_str()), 0) << std::hex << set << " " << stage;
        }
    }
    std::filesystem::remove_all(dir);
}

TEST_F(vg_images, gaussian_blur_equals_the_folded_kernel_convolution) {
    // A single bright pixel blurs into the kernel itself.
    const s32 n = 33;
    const u32 source = w.call(vgCreateImage, 1, n, n, 4u);
    const u32 target = w.call(vgCreateImage, 1, n, n, 4u);
    std::vector<u32> pixels(static_cast<std::size_t>(n) * n, 0);
    // 16, 16 is the exact centre of the 33 by 33 image, so the kernel spreads equally to all sides
    // and its taps can be stored around index 16.
    pixels[16 * n + 16] = 0xFFFFFFFFu;
    w.call(vgImageSubData, source, w.put(pixels), n * 4, 1, 0, 0, n, n);
    w.call(vgSeti, vg::blend_mode, 0x2000);
    w.call(vgGaussianBlur, target, source, 1.0f, 1.0f, static_cast<s32>(vg::tile_fill));
    EXPECT_EQ(error(), 0u);
    const address out = w.put(std::vector<u32>(pixels.size(), 0));
    w.call(vgGetImageSubData, target, out, n * 4, 1, 0, 0, n, n);
    const std::vector<u32> blurred = w.get<u32>(out, pixels.size());

    // The effective taps of the folded kernel: each pair's weight split
    // between the two texels its bilinear fetch falls between.
    const gauss_pairs pairs = fold_gauss_pairs(GetAppropriateSeparableGauss(9));
    std::vector<double> taps(33, 0.0);
    for (std::size_t i = 0; i < pairs.weights.size(); ++i) {
        const double o = pairs.offsets[i];
        const int lo = static_cast<int>(std::floor(o));
        const double f = o - lo;
        for (int side : {1, -1}) {
            // A pair at offset 1.4 with weight w gives 0.6 w to the texel 1 away and 0.4 w to the
            // one 2 away, on both sides. A pair with an offset below 1 gives its lower share to
            // the centre once per side, so twice.
            taps[16 + side * lo] += pairs.weights[i] * (1 - f);
            taps[16 + side * (lo + 1)] += pairs.weights[i] * f;
        }
    }
    int worst = 0;
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            // The blur is separable: the value at x, y is the column tap times the row tap times
            // the source's 255. The channels of the white pixel are equal, so comparing the low
            // byte is enough.
            const double want = 255.0 * taps[x] * taps[y];
            const int got = static_cast<int>(blurred[static_cast<std::size_t>(y) * n + x] & 0xFF);
            worst = std::max(worst, std::abs(got - static_cast<int>(std::lround(want))));
        }
    }
    // The tolerance of 2 leaves room for rounding to 8 bits, which can happen in both the
    // horizontal and the vertical pass.
    EXPECT_LE(worst, 2);

    // 40 lies above the reported maximum of 16 and -1 below the range. NaN is the subtle one: it
    // compares false both ways, so a check written as "below or above" would let it through.
    for (float bad : {40.0f, -1.0f, std::nanf("")}) {
        w.call(vgGaussianBlur, target, source, bad, 1.0f, static_cast<s32>(vg::tile_fill));
        EXPECT_EQ(error(), vg::illegal_argument_error) << bad;
    }
}

} // namespace
} // namespace tavrin::gnuVG::test
