// Hostile OpenVG calls: arcs and dashes that never end, blurs out of range,
// arrays that run into an unmapped guest page, absurd counts and NaN
// coordinates. Each call returns with its error or draws nothing, nothing
// outside the guest's buffers is touched, and the next frame draws.

#include "vg_rows.h"
#include "vg_world.h"

#include <gtest/gtest.h>

#include <kernel/chunk.h>

#include <cmath>
#include <functional>
#include <limits>

namespace tavrin::gnuVG::test {
namespace {

using namespace rows;

struct vg_hostile : ::testing::Test {
    vg_world w;
    void SetUp() override { ASSERT_TRUE(w.start()); }
    u32 error() { return w.call(vgGetError); }
    u32 path() { return w.call(vgCreatePath, 0, 3, 1.0f, 0.0f, 0, 0, 0u); }

    // A clear to green and a small red square still land.
    void next_frame_draws() {
        w.call(vgSeti, vg::blend_mode, 0x2001);
        w.call(vgSetfv, vg::clear_color, 4, w.put<float>({0, 1, 0, 1}));
        w.call(vgClear, 0, 0, 256, 256);
        const u32 paint = w.call(vgCreatePaint);
        w.call(vgSetColor, paint, 0xFF0000FFu);
        w.call(vgSetPaint, paint, 3u);
        const u32 p = path();
        w.call(vguRect, p, 10.0f, 10.0f, 20.0f, 20.0f);
        w.call(vgLoadIdentity);
        w.call(vgDrawPath, p, 2u);
        const std::vector<u8> px = w.read_surface();
        EXPECT_EQ(px[(20 * 256 + 20) * 4], 255) << "the square";
        EXPECT_EQ(px[(200 * 256 + 200) * 4 + 1], 255) << "the clear";
    }
};

TEST_F(vg_hostile, arcs_with_extents_out_of_range) {
    const u32 p = path();
    EXPECT_EQ(w.call(vguArc, p, 128.0f, 128.0f, 50.0f, 50.0f, 0.0f, 1e30f, 0xF100), 0u) << "clamped to a turn";
    EXPECT_LE(w.call(vgGetParameteri, p, 0x1604), 4u);
    for (float bad : {std::numeric_limits<float>::infinity(), std::nanf("")}) {
        const u32 q = path();
        EXPECT_EQ(w.call(vguArc, q, 128.0f, 128.0f, 50.0f, 50.0f, 0.0f, bad, 0xF100), 0xF001u);
        EXPECT_EQ(w.call(vguArc, q, 128.0f, 128.0f, 50.0f, 50.0f, bad, 90.0f, 0xF100), 0xF001u);
        EXPECT_EQ(w.call(vgGetParameteri, q, 0x1604), 0u);
    }
    w.call(vgDrawPath, p, 3u);
    next_frame_draws();
}

TEST_F(vg_hostile, dashes_that_never_end) {
    const u32 p = path();
    w.call(vguRect, p, 20.0f, 20.0f, 200.0f, 200.0f);
    w.call(vgSetf, vg::stroke_line_width, 3.0f);
    w.call(vgSetf, vg::stroke_dash_phase, 1e30f);
    w.call(vgSetfv, vg::stroke_dash_pattern, 2, w.put<float>({4, 2}));
    w.call(vgDrawPath, p, 1u);
    w.call(vgSetf, vg::stroke_dash_phase, 0.0f);
    w.call(vgSetfv, vg::stroke_dash_pattern, 2, w.put<float>({1e-30f, 1e-30f}));
    w.call(vgDrawPath, p, 1u);
    w.call(vgSetfv, vg::stroke_dash_pattern, 200, w.put(std::vector<float>(200, 0.5f)));
    EXPECT_EQ(w.call(vgGetVectorSize, vg::stroke_dash_pattern), 128u);
    w.call(vgDrawPath, p, 1u);
    w.call(vgSetfv, vg::stroke_dash_pattern, 0, 0u);
    next_frame_draws();
}

TEST_F(vg_hostile, blurs_out_of_range_draw_nothing) {
    const u32 source = w.call(vgCreateImage, 1, 8, 8, 1u);
    const u32 target = w.call(vgCreateImage, 1, 8, 8, 1u);
    for (float bad : {40.0f, -1.0f, std::nanf(""), std::numeric_limits<float>::infinity()}) {
        w.call(vgGaussianBlur, target, source, bad, bad, static_cast<s32>(vg::tile_fill));
        EXPECT_EQ(error(), vg::illegal_argument_error);
    }
    w.call(vgGaussianBlur, target, source, 16.0f, 16.0f, static_cast<s32>(vg::tile_fill));
    EXPECT_EQ(error(), 0u) << "the largest deviation is served";
    next_frame_draws();
}

TEST_F(vg_hostile, arrays_into_an_unmapped_page_move_nothing) {
    const address edge = w.unmapped();
    const u32 p = path();
    // Five command bytes of which two are mapped.
    EXPECT_TRUE(hle::write_guest(w.pr, edge - 2, std::vector<u8>{2, 4}.data(), 2));
    w.call(vgAppendPathData, p, 5, static_cast<u32>(edge - 2), w.put<float>({1, 2, 3, 4}));
    EXPECT_EQ(error(), vg::illegal_argument_error);
    EXPECT_EQ(w.call(vgGetParameteri, p, 0x1604), 0u);
    // Mapped commands, coordinates running off the end.
    w.call(vgAppendPathData, p, 2, w.put<u8>({2, 4}), static_cast<u32>(edge - 8));
    EXPECT_EQ(error(), vg::illegal_argument_error);
    EXPECT_EQ(w.call(vgGetParameteri, p, 0x1604), 0u);

    const u32 image = w.call(vgCreateImage, 1, 16, 16, 1u);
    // The last row would end past the page.
    const address pixels = edge - 16 * 64 + 32;
    const std::vector<u8> before = w.get<u8>(pixels, 16 * 64 - 32);
    w.call(vgGetImageSubData, image, static_cast<u32>(pixels), 64, 1, 0, 0, 16, 16);
    EXPECT_EQ(error(), vg::illegal_argument_error);
    EXPECT_EQ(w.get<u8>(pixels, before.size()), before) << "nothing written";
    w.call(vgImageSubData, image, static_cast<u32>(pixels), 64, 1, 0, 0, 16, 16);
    EXPECT_EQ(error(), vg::illegal_argument_error);
    // A negative stride running below the chunk's start.
    w.call(vgImageSubData, image, static_cast<u32>(w.base + 16), -64, 1, 0, 0, 16, 16);
    EXPECT_EQ(error(), vg::illegal_argument_error);
    w.call(vgReadPixels, static_cast<u32>(edge - 4), 4, 1, 0, 0, 2, 1);
    EXPECT_EQ(error(), vg::illegal_argument_error);
    w.call(vgLoadMatrix, static_cast<u32>(edge - 20));
    EXPECT_EQ(error(), vg::illegal_argument_error);
    w.call(vgSetfv, vg::clear_color, 4, static_cast<u32>(edge - 8));
    EXPECT_EQ(error(), vg::illegal_argument_error);
    next_frame_draws();
}

// What an entry writes back is checked for writing: outputs in pages the
// guest may only read give VG_ILLEGAL_ARGUMENT_ERROR, not silence.
TEST_F(vg_hostile, outputs_into_read_only_pages_are_refused) {
    kernel::chunk *ro = w.kern->create<kernel::chunk>(w.kern->get_memory_system(), w.pr, "ro", 0, 0, 0x1000,
        prot::read, kernel::chunk_type::disconnected, kernel::chunk_access::local, kernel::chunk_attrib::none);
    ASSERT_TRUE(ro && ro->commit(0, 0x1000));
    const u32 at = static_cast<u32>(ro->base(w.pr));
    const u32 p = path();
    w.call(vguRect, p, 10.0f, 10.0f, 20.0f, 20.0f);
    const u32 image = w.call(vgCreateImage, 1, 16, 16, 1u);
    struct row {
        const char *name;
        std::function<void()> call;
    };
    const row rows[] = {
        {"vgGetMatrix", [&] { w.call(vgGetMatrix, at); }},
        {"vgPathBounds", [&] { w.call(vgPathBounds, p, at, at + 4, at + 8, at + 12); }},
        {"vgReadPixels", [&] { w.call(vgReadPixels, at, 8, 1, 0, 0, 2, 1); }},
        {"vgGetImageSubData", [&] { w.call(vgGetImageSubData, image, at, 64, 1, 0, 0, 16, 16); }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        error();
        r.call();
        EXPECT_EQ(error(), vg::illegal_argument_error);
    }
    next_frame_draws();
}

TEST_F(vg_hostile, absurd_counts) {
    const u32 p = path();
    const address bytes = w.put(std::vector<u8>(64, 4));
    const address floats = w.put(std::vector<float>(64, 1.0f));
    for (s32 count : {-1, 0x7FFFFFFF}) {
        w.call(vgAppendPathData, p, count, bytes, floats);
        EXPECT_EQ(error(), vg::illegal_argument_error) << count;
        w.call(vgSetfv, vg::stroke_dash_pattern, count, floats);
        w.call(vgSetiv, vg::scissor_rects, count, floats);
        w.call(vgModifyPathCoords, p, 0, count, floats);
        EXPECT_EQ(w.call(vguPolygon, p, floats, count, true), 0xF001u);
        const u32 font = w.call(vgCreateFont, count);
        w.call(vgDrawGlyphs, font, count, bytes, floats, floats, 2u, false);
        w.call(vgSetParameterfv, w.call(vgCreatePaint), 0x1A03, count, floats);
    }
    EXPECT_EQ(w.call(vgGetParameteri, p, 0x1604), 0u);
    next_frame_draws();
}

TEST_F(vg_hostile, nan_coordinates_end_the_drawing_quietly) {
    const u32 p = path();
    const float nan = std::nanf("");
    w.call(vgAppendPathData, p, 3, w.put<u8>({2, 4, 4}), w.put<float>({0, 0, nan, 5, 10, 10}));
    w.call(vgDrawPath, p, 3u);
    EXPECT_EQ(error(), 0u);
    const address bounds = w.put<float>({7, 7, 7, 7});
    w.call(vgPathBounds, p, bounds, bounds + 4, bounds + 8, bounds + 12);
    EXPECT_EQ(w.get<float>(bounds, 4), (std::vector<float>{7, 7, 7, 7})) << "no bounds for NaN";
    w.call(vgTranslate, nan, 0.0f);
    const u32 q = path();
    w.call(vguRect, q, 10.0f, 10.0f, 20.0f, 20.0f);
    w.call(vgDrawPath, q, 3u);
    const u32 image = w.call(vgCreateImage, 1, 8, 8, 1u);
    w.call(vgDrawImage, image);
    next_frame_draws();
}

} // namespace
} // namespace tavrin::gnuVG::test
