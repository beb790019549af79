#pragma once

// Video clips the tests write without an encoder: an AVI of 8-bit Microsoft
// RLE pictures, whose size is only what the headers say. A few bytes then
// stand for a picture of any size, as a crafted clip's do.

#include <common/types.h>
#include <common/vecx.h>

#include <array>
#include <string>
#include <vector>

namespace tavrin::drivers::test {

struct rle_clip {
    vec2 size;
    int pictures = 1;
    // Pictures at this rate a second.
    int rate = 25;
    // Each picture filled with palette entry `colour`; not filled (only the
    // end-of-picture code) when false, which keeps a large clip small.
    bool filled = true;
    u8 colour = 1;
    // Palette entries as R, G, B; the rest are black.
    std::vector<std::array<u8, 3>> palette{{0, 0, 0}, {0x20, 0x90, 0xE0}};
};

std::vector<u8> make_rle_avi(const rle_clip &clip);
bool write_rle_avi(const std::string &path, const rle_clip &clip);

} // namespace tavrin::drivers::test
