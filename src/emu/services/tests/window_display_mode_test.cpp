// The display-mode tables the window server shares with the guest and the HAL.

#include "window_world.h"

#include <gtest/gtest.h>

using namespace tavrin;
using namespace tavrin::epoc;

namespace {

// Pins down the numbers that pixel code derives from a display mode or an OS version: depth,
// colour count, bytes per line and twips per pixel. Three tests call free functions with tables of
// inputs, including values outside the known range. The last one makes a server for two versions
// and checks the line width its screen reports.
struct mode_row {
    int mode;
    int bpp;
    int colours;
    bool mono;
};

TEST(display_mode, depth_colours_and_mono_by_mode) {
    // Depth is the storage per pixel, not the colour count: modes 11 to 13 take 32 bits for 2^24
    // colours. Modes without an entry, such as 9 and -1, give 24 bits and 0 colours.
    const mode_row rows[] = {
        {0, 24, 0, true},         {1, 1, 2, true},          {2, 2, 4, true},          {3, 4, 16, true},
        {4, 8, 256, true},        {5, 4, 16, false},        {6, 8, 256, false},       {7, 16, 65536, false},
        {8, 24, 16777216, false}, {9, 24, 0, false},        {10, 12, 4096, false},    {11, 32, 16777216, false},
        {12, 32, 16777216, false}, {13, 32, 16777216, false}, {14, 24, 0, false},     {15, 24, 0, false},
        {-1, 24, 0, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.mode);
        const auto m = static_cast<display_mode>(r.mode);
        EXPECT_EQ(get_bpp_from_display_mode(m), r.bpp);
        EXPECT_EQ(get_num_colors_from_display_mode(m), r.colours);
        EXPECT_EQ(is_display_mode_mono(m), r.mono);
    }
}

TEST(display_mode, byte_width_pads_lines_to_words) {
    struct row {
        int width, bpp, bytes;
    };
    // 33 pixels of 1 bit need two words, so 8 bytes. 12-bit pixels take 2 bytes each, and 24-bit
    // lines grow in steps of 12 bytes: 10 pixels are 30 bytes, padded to 36. An unknown depth, a
    // negative width or an overflowing product gives 0.
    const row rows[] = {
        {1, 1, 4},     {32, 1, 4},   {33, 1, 8},   {3, 2, 4},    {17, 2, 8},   {9, 4, 8},  {5, 8, 8},
        {10, 12, 20},  {3, 16, 8},   {10, 24, 36}, {4, 24, 12},  {240, 32, 960}, {0, 32, 0}, {7, 3, 0},
        {-1, 32, 0},   {0x40000000, 32, 0},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(get_byte_width(r.width, r.bpp), r.bytes) << r.width << " x " << r.bpp;
    }
}

TEST(display_mode, twips_per_pixel_by_os_version) {
    const std::pair<int, int> rows[] = {{1, 8},  {2, 15}, {3, 16}, {4, 15}, {5, 15},  {6, 15},  {7, 8},
                                        {8, 15}, {9, 9},  {10, 9}, {11, 9}, {12, 9},  {13, 8},  {14, 8}};
    for (const auto &[ver, twips] : rows) {
        EXPECT_EQ(get_approximate_pixel_to_twips_mul(static_cast<epocver>(ver)), twips) << ver;
    }
}

TEST(display_mode, buffer_lines_are_padded_from_epoc95) {
    for (const auto &[version, padded] : {std::pair{12, false}, std::pair{13, true}}) {
        SCOPED_TRACE(version);
        window_test::window_world w(version);
        drivers::graphics_driver *none = nullptr;
        screen &scr = *w.make_server(&none)->get_screens();
        EXPECT_EQ((scr.flags & screen::flag_buffer_lines_padded) != 0, padded);
        // 960 is already a multiple of 64.
        EXPECT_EQ(scr.screen_buffer_byte_width(), 960);
        // The width is worked out again on each call: 250 * 4 = 1000 bytes, which padding to 64
        // raises to 1024.
        scr.config.modes[0].size.x = 250;
        EXPECT_EQ(scr.screen_buffer_byte_width(), padded ? 1024 : 1000);
    }
}

} // namespace
