/*
 * Decodes ETC2 RGB textures in software into tightly packed rows of three bytes per pixel.
 * decode_rgb_etc2_texture() walks the 8-byte blocks row by row and joins each into two big-endian
 * words; decompress_block_etc2() has decode_block() turn them into 4 by 4 colours and copies those
 * that fall inside the image. Nothing is kept between blocks, so each can be decoded alone and in
 * any order.
 */
#include "etc2.h"

#include <algorithm>
#include <cstring>

namespace tavrin::drivers {

namespace {
// Intensity modifiers of the individual and differential modes, by table
// codeword; pixel index 0 to 3 picks +a, +b, -a, -b.
constexpr int intensity_table[8][2] = { { 2, 8 }, { 5, 17 }, { 9, 29 }, { 13, 42 }, { 18, 60 }, { 24, 80 },
    { 33, 106 }, { 47, 183 } };

// Distances of the T and H modes.
constexpr int distance_table[8] = { 3, 6, 11, 16, 23, 32, 41, 64 };

// Components are int, not bytes, so that sums and differences can leave 0 to 255 before clamp255()
// brings them back.
struct colour {
    int r;
    int g;
    int b;
};

// Both ends are inclusive and bit 63 is the top of the first word: bits(block, 63, 60) is its
// highest nibble.
constexpr u32 bits(u64 block, int high, int low) {
    return static_cast<u32>((block >> low) & ((u64{ 1 } << (high - low + 1)) - 1));
}

// The extend functions repeat the top bits in the freed low ones, so that full scale stays full
// scale: 15 becomes 255, where a plain shift would give 240.
constexpr int extend4(u32 v) {
    return static_cast<int>((v << 4) | v);
}
constexpr int extend5(u32 v) {
    return static_cast<int>((v << 3) | (v >> 2));
}
constexpr int extend6(u32 v) {
    return static_cast<int>((v << 2) | (v >> 4));
}
constexpr int extend7(u32 v) {
    return static_cast<int>((v << 1) | (v >> 6));
}

constexpr int clamp255(int v) {
    return std::clamp(v, 0, 255);
}

// Signed 3-bit delta.
constexpr int delta3(u32 v) {
    // 3 stays 3, 4 becomes -4 and 7 becomes -1.
    return v >= 4 ? static_cast<int>(v) - 8 : static_cast<int>(v);
}

// The 2-bit index of pixel (x, y): pixels are numbered down the columns,
// the high bit in the upper half-word and the low bit in the lower.
constexpr int pixel_index(u64 block, int x, int y) {
    // Pixel (1, 2) has number 6, so its index comes from bits 22 and 6.
    const int i = x * 4 + y;
    const int msb = static_cast<int>((block >> (16 + i)) & 1);
    const int lsb = static_cast<int>((block >> i) & 1);
    return (msb << 1) | lsb;
}

// Bit 33 clear means individual mode. Otherwise the second base colour is the first plus a delta,
// and a sum outside 0 to 31 is no colour but the signal for another mode: red for T, green for H,
// blue for planar. The tests must keep that order, since the first overflow decides and the later
// sums are then meaningless.
void decode_block(u64 block, colour out[4][4]) {
    const bool differential = (block >> 33) & 1;
    colour base[2];
    if (!differential) {
        base[0] = { extend4(bits(block, 63, 60)), extend4(bits(block, 55, 52)), extend4(bits(block, 47, 44)) };
        base[1] = { extend4(bits(block, 59, 56)), extend4(bits(block, 51, 48)), extend4(bits(block, 43, 40)) };
    } else {
        const int r = static_cast<int>(bits(block, 63, 59));
        const int g = static_cast<int>(bits(block, 55, 51));
        const int b = static_cast<int>(bits(block, 47, 43));
        // For example, 30 with a delta of 3 gives 33, which selects T mode.
        const int r2 = r + delta3(bits(block, 58, 56));
        const int g2 = g + delta3(bits(block, 50, 48));
        const int b2 = b + delta3(bits(block, 42, 40));

        if (r2 < 0 || r2 > 31) {
            // T mode.
            const u32 r1 = (bits(block, 60, 59) << 2) | bits(block, 57, 56);
            const colour c1{ extend4(r1), extend4(bits(block, 55, 52)), extend4(bits(block, 51, 48)) };
            const colour c2{ extend4(bits(block, 47, 44)), extend4(bits(block, 43, 40)), extend4(bits(block, 39, 36)) };
            // Bit 33 is skipped because it is the mode flag. Bits 35 and 34 holding 2 with bit 32
            // set give entry 5, a distance of 32.
            const int d = distance_table[(bits(block, 35, 34) << 1) | bits(block, 32, 32)];
            const colour paint[4] = { c1, { clamp255(c2.r + d), clamp255(c2.g + d), clamp255(c2.b + d) }, c2,
                { clamp255(c2.r - d), clamp255(c2.g - d), clamp255(c2.b - d) } };
            for (int y = 0; y < 4; y++) {
                for (int x = 0; x < 4; x++) {
                    out[y][x] = paint[pixel_index(block, x, y)];
                }
            }
            return;
        }
        if (g2 < 0 || g2 > 31) {
            // H mode.
            const u32 r1 = bits(block, 62, 59);
            const u32 g1 = (bits(block, 58, 56) << 1) | bits(block, 52, 52);
            const u32 b1 = (bits(block, 51, 51) << 3) | bits(block, 49, 47);
            const u32 r2h = bits(block, 46, 43);
            const u32 g2h = bits(block, 42, 39);
            const u32 b2h = bits(block, 38, 35);
            // The lowest bit of the distance index is not stored but implied by the order of the
            // two colours, compared as 12-bit numbers before they are extended: 0x800 against
            // 0x7FF gives 1. Comparing them any other way would pick a wrong distance.
            const u32 order = ((r1 << 8) | (g1 << 4) | b1) >= ((r2h << 8) | (g2h << 4) | b2h) ? 1 : 0;
            const int d = distance_table[(bits(block, 34, 34) << 2) | (bits(block, 32, 32) << 1) | order];
            const colour c1{ extend4(r1), extend4(g1), extend4(b1) };
            const colour c2{ extend4(r2h), extend4(g2h), extend4(b2h) };
            const colour paint[4] = { { clamp255(c1.r + d), clamp255(c1.g + d), clamp255(c1.b + d) },
                { clamp255(c1.r - d), clamp255(c1.g - d), clamp255(c1.b - d) },
                { clamp255(c2.r + d), clamp255(c2.g + d), clamp255(c2.b + d) },
                { clamp255(c2.r - d), clamp255(c2.g - d), clamp255(c2.b - d) } };
            for (int y = 0; y < 4; y++) {
                for (int x = 0; x < 4; x++) {
                    out[y][x] = paint[pixel_index(block, x, y)];
                }
            }
            return;
        }
        if (b2 < 0 || b2 > 31) {
            // Planar mode: three colours at the corners, extrapolated.
            const colour o{ extend6(bits(block, 62, 57)),
                extend7((bits(block, 56, 56) << 6) | bits(block, 54, 49)),
                extend6((bits(block, 48, 48) << 5) | (bits(block, 44, 43) << 3) | bits(block, 41, 39)) };
            const colour h{ extend6((bits(block, 38, 34) << 1) | bits(block, 32, 32)), extend7(bits(block, 31, 25)),
                extend6(bits(block, 24, 19)) };
            const colour v{ extend6(bits(block, 18, 13)), extend7(bits(block, 12, 6)), extend6(bits(block, 5, 0)) };
            for (int y = 0; y < 4; y++) {
                for (int x = 0; x < 4; x++) {
                    // o sits at pixel (0, 0), h at x = 4 and v at y = 4, both just outside the
                    // block; the 2 rounds the division by 4. With red 0 in o and 255 in h and v,
                    // pixel (3, 0) gets 767 >> 2 = 191, while (3, 3) reaches 383 and needs the
                    // clamp.
                    out[y][x] = { clamp255((x * (h.r - o.r) + y * (v.r - o.r) + 4 * o.r + 2) >> 2),
                        clamp255((x * (h.g - o.g) + y * (v.g - o.g) + 4 * o.g + 2) >> 2),
                        clamp255((x * (h.b - o.b) + y * (v.b - o.b) + 4 * o.b + 2) >> 2) };
                }
            }
            return;
        }
        // All three sums are within 0 to 31 here, so the casts to unsigned lose nothing.
        base[0] = { extend5(static_cast<u32>(r)), extend5(static_cast<u32>(g)), extend5(static_cast<u32>(b)) };
        base[1] = { extend5(static_cast<u32>(r2)), extend5(static_cast<u32>(g2)), extend5(static_cast<u32>(b2)) };
    }

    // Individual and differential modes: two half-blocks, side by side or,
    // flipped, one above the other.
    const bool flip = (block >> 32) & 1;
    const u32 codeword[2] = { bits(block, 39, 37), bits(block, 36, 34) };
    for (int y = 0; y < 4; y++) {
        for (int x = 0; x < 4; x++) {
            const int half = flip ? (y >= 2 ? 1 : 0) : (x >= 2 ? 1 : 0);
            const int index = pixel_index(block, x, y);
            // Codeword 3 with index 3 gives -42, so a base component of 20 falls to -22 and is
            // clamped to 0.
            const int magnitude = intensity_table[codeword[half]][index & 1];
            const int modifier = (index & 2) ? -magnitude : magnitude;
            out[y][x] = { clamp255(base[half].r + modifier), clamp255(base[half].g + modifier),
                clamp255(base[half].b + modifier) };
        }
    }
}
} // namespace

// The image must hold width * height * 3 bytes. Pixels outside it are dropped, as blocks at the
// right and bottom edges may overhang: at width 6, the block starting at 4 writes two columns.
void decompress_block_etc2(u32 word1, u32 word2, u8 *image, int width, int height, int start_x, int start_y) {
    colour pixels[4][4];
    decode_block((static_cast<u64>(word1) << 32) | word2, pixels);
    for (int y = 0; y < 4; y++) {
        const int iy = start_y + y;
        if (iy < 0 || iy >= height) {
            continue;
        }
        for (int x = 0; x < 4; x++) {
            const int ix = start_x + x;
            if (ix < 0 || ix >= width) {
                continue;
            }
            u8 *at = image + (static_cast<std::size_t>(iy) * width + ix) * 3;
            at[0] = static_cast<u8>(pixels[y][x].r);
            at[1] = static_cast<u8>(pixels[y][x].g);
            at[2] = static_cast<u8>(pixels[y][x].b);
        }
    }
}

// A width or height that is not positive leaves the output empty; null data leaves it full-sized
// and black.
void decode_rgb_etc2_texture(std::vector<u8> &out, const u8 *data, std::size_t data_size, int width, int height) {
    out.clear();
    if (width <= 0 || height <= 0) {
        return;
    }
    out.assign(static_cast<std::size_t>(width) * height * 3, 0);
    if (!data) {
        return;
    }
    // Rounded up, so a partial block still counts: width 6 takes 2 blocks.
    const int blocks_across = (width + 3) / 4;
    const int blocks_down = (height + 3) / 4;
    for (int by = 0; by < blocks_down; by++) {
        for (int bx = 0; bx < blocks_across; bx++) {
            const std::size_t at = (static_cast<std::size_t>(by) * blocks_across + bx) * 8;
            // Short data ends the decoding at the first incomplete block, and the rest stays
            // black: an 8 by 8 image with 20 of its 32 bytes gets its top two blocks.
            if (at + 8 > data_size) {
                return;
            }
            const u8 *b = data + at;
            const u32 word1 = (u32{ b[0] } << 24) | (u32{ b[1] } << 16) | (u32{ b[2] } << 8) | b[3];
            const u32 word2 = (u32{ b[4] } << 24) | (u32{ b[5] } << 16) | (u32{ b[6] } << 8) | b[7];
            decompress_block_etc2(word1, word2, out.data(), width, height, bx * 4, by * 4);
        }
    }
}

} // namespace tavrin::drivers
