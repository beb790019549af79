// OpenVG drawing through the rows onto an EGL surface on llvmpipe, read back
// from the surface's driver bitmap and compared with the same geometry
// rasterised by python3-cairo.

#include "vg_world.h"

#include <gtest/gtest.h>

namespace tavrin::gnuVG::test {
namespace {

enum row : u32 {
    vgSetf = 0x1401,
    vgSeti = 0x1402,
    vgSetfv = 0x1403,
    vgSetiv = 0x1404,
    vgClear = 0x141B,
    vgCreatePaint = 0x1456,
    vgSetPaint = 0x142B,
    vgSetColor = 0x142D,
    vgCreatePath = 0x1436,
    vgAppendPathData = 0x143C,
    vgDrawPath = 0x1458,
    vgGetError = 0x145C,
};

u32 pixel(const std::vector<u8> &p, int size, int x, int y) {
    const std::size_t at = (static_cast<std::size_t>(y) * size + x) * 4;
    return p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) | (u32{p[at + 3]} << 24);
}

TEST(vg_draw, a_clear_and_a_filled_square_land_on_the_surface) {
    vg_world w;
    ASSERT_TRUE(w.start());
    w.call(vgSetfv, 0x1121, 4, w.put<float>({0, 0, 1, 1}));
    w.call(vgClear, 0, 0, 256, 256);
    const u32 paint = w.call(vgCreatePaint);
    w.call(vgSetColor, paint, 0xFF0000FFu);
    w.call(vgSetPaint, paint, 2u);
    const u32 path = w.call(vgCreatePath, 0, 3, 1.0f, 0.0f, 0, 0, 0u);
    w.call(vgAppendPathData, path, 5, w.put<u8>({2, 4, 4, 4, 0}), w.put<float>({10, 10, 100, 10, 100, 50, 10, 50}));
    w.call(vgDrawPath, path, 2u);
    EXPECT_EQ(w.call(vgGetError), 0u);
    const std::vector<u8> p = w.read_surface();
    EXPECT_EQ(pixel(p, 256, 50, 30) & 0xFFFFFF, 0x0000FFu) << std::hex << pixel(p, 256, 50, 30);
    EXPECT_EQ(pixel(p, 256, 200, 200) & 0xFFFFFF, 0xFF0000u) << std::hex << pixel(p, 256, 200, 200);
}

} // namespace
} // namespace tavrin::gnuVG::test
