/*
 * Decodes PVRTC 1 blocks to RGBA8888 on the CPU. grid_of turns a pixel size into a block grid that
 * both the size query and the decoder use, so a buffer sized by the first fits what the second
 * reads. The decoder first gathers the blocks from Morton order into row order, next works out a
 * blend weight per pixel of the padded image, and last mixes the interpolated A and B colours by
 * that weight. The weights have to be complete before the mixing starts, since in 2-bit mode some
 * of them are averaged from neighbouring pixels, which may lie in other blocks.
 */
#include "pvrtc.h"

#include <algorithm>
#include <vector>

namespace tavrin::drivers {

namespace {
// Doubles p until it reaches v, so 5 gives 8 and 8 stays 8; 0 and 1 both give 1.
u32 round_up_pow2(u32 v) {
    u32 p = 1;
    while (p < v) {
        p <<= 1;
    }
    return p;
}

struct grid {
    u32 block_width; // pixels
    u32 blocks_x;
    u32 blocks_y;
};

// The sides must be powers of two because twiddle interleaves their bits. A 4-bit image 20 pixels
// wide needs (20 + 3) / 4 = 5 blocks and gets 8. A zero size is taken as one pixel and so ends at
// the minimum of 2 blocks.
grid grid_of(bool two_bit, u32 width, u32 height) {
    const u32 bw = two_bit ? 8 : 4;
    const u32 bx = std::max<u32>(2, round_up_pow2((std::max<u32>(width, 1) + bw - 1) / bw));
    const u32 by = std::max<u32>(2, round_up_pow2((std::max<u32>(height, 1) + 3) / 4));
    return { bw, bx, by };
}

// Morton index of a block: bits of y in the even positions, of x in the odd
// ones, over the smaller side; the rest of the larger side goes on top.
u32 twiddle(u32 x, u32 y, u32 blocks_x, u32 blocks_y) {
    const u32 smaller = std::min(blocks_x, blocks_y);
    u32 index = 0;
    int shift = 0;
    // Runs once per bit of the smaller side, so shift ends as its log2. In an 8 x 4 grid, block x
    // = 5, y = 2 gets 2 from x bit 0 and 4 from y bit 1, then rest = 5 >> 2 = 1 adds 16: index 22.
    for (u32 bit = 1; bit < smaller; bit <<= 1, shift++) {
        index |= ((y & bit) ? 1u : 0u) << (2 * shift);
        index |= ((x & bit) ? 1u : 0u) << (2 * shift + 1);
    }
    // On a square grid nothing is left above shift, so rest is 0.
    const u32 rest = blocks_x > blocks_y ? (x >> shift) : (y >> shift);
    return index | (rest << (2 * shift));
}

// A block colour as 5-bit red, green, blue and 4-bit alpha.
struct colour5554 {
    int r;
    int g;
    int b;
    int a;
};

// Colour A lies in the low 16 bits, with bit 15 telling opaque from translucent. Bit 0 is no part
// of the colour: the decoder reads it as the block's mode bit, which is why blue has one bit less
// here than in unpack_b.
colour5554 unpack_a(u32 word) {
    if (word & 0x8000) {
        // Short channels are widened by repeating their top bits at the bottom, so that full stays
        // full: 15 becomes 31, and 9 (1001) becomes 19 (10011).
        const u32 b4 = (word >> 1) & 0xF;
        return { static_cast<int>((word >> 10) & 0x1F), static_cast<int>((word >> 5) & 0x1F),
            static_cast<int>((b4 << 1) | (b4 >> 3)), 15 };
    }
    const u32 r4 = (word >> 8) & 0xF;
    const u32 g4 = (word >> 4) & 0xF;
    const u32 b3 = (word >> 1) & 0x7;
    // The 3-bit alpha is doubled, so a translucent colour reaches 14 at most; 15 comes from the
    // opaque form alone.
    return { static_cast<int>((r4 << 1) | (r4 >> 3)), static_cast<int>((g4 << 1) | (g4 >> 3)),
        static_cast<int>((b3 << 2) | (b3 >> 1)), static_cast<int>(((word >> 12) & 0x7) << 1) };
}

// Colour B lies in the high 16 bits, so the whole word can be passed in; its opaque flag is bit
// 31.
colour5554 unpack_b(u32 word) {
    if (word & 0x80000000u) {
        return { static_cast<int>((word >> 26) & 0x1F), static_cast<int>((word >> 21) & 0x1F),
            static_cast<int>((word >> 16) & 0x1F), 15 };
    }
    const u32 r4 = (word >> 24) & 0xF;
    const u32 g4 = (word >> 20) & 0xF;
    const u32 b4 = (word >> 16) & 0xF;
    return { static_cast<int>((r4 << 1) | (r4 >> 3)), static_cast<int>((g4 << 1) | (g4 >> 3)),
        static_cast<int>((b4 << 1) | (b4 >> 3)), static_cast<int>(((word >> 28) & 0x7) << 1) };
}

// Eighths of colour B for a 2-bit code: code 1 gives 3/8 of B and 5/8 of A.
constexpr int weight_of_code[4] = { 0, 3, 5, 8 };

// Which neighbours a pixel's weight is averaged from; none marks a pixel that has a weight of its
// own.
enum class fill_mode { none, both, horizontal, vertical };
} // namespace

// For a 4-bit image of 20 x 10 pixels the grid is 8 x 4 blocks, so the result is 256 bytes.
std::size_t pvrtc_data_size(bool two_bit_mode, u32 width, u32 height) {
    const grid g = grid_of(two_bit_mode, width, height);
    return static_cast<std::size_t>(g.blocks_x) * g.blocks_y * 8;
}

// The caller's buffer must hold width * height * 4 bytes. Null data is allowed: all blocks are
// then zero, which decodes to transparent black.
void pvrt_decompress_pvrtc(const void *data, std::size_t data_size, bool two_bit_mode, u32 width, u32 height,
    u8 *out) {
    if (!out || width == 0 || height == 0) {
        return;
    }
    const grid g = grid_of(two_bit_mode, width, height);
    const u32 full_w = g.blocks_x * g.block_width;
    const u32 full_h = g.blocks_y * 4;
    const std::size_t block_count = static_cast<std::size_t>(g.blocks_x) * g.blocks_y;
    const u8 *bytes = static_cast<const u8 *>(data);

    std::vector<u32> modulation(block_count, 0);
    std::vector<u32> colours(block_count, 0);
    for (u32 by = 0; by < g.blocks_y; by++) {
        for (u32 bx = 0; bx < g.blocks_x; bx++) {
            // Reads at the Morton position but stores by row and column, so the later steps can
            // index blocks plainly.
            const std::size_t at = static_cast<std::size_t>(twiddle(bx, by, g.blocks_x, g.blocks_y)) * 8;
            // A block needs all its 8 bytes; one that is cut off by the end of the data stays zero
            // like a missing one.
            if (!bytes || at + 8 > data_size) {
                continue;
            }
            const u8 *b = bytes + at;
            // Built byte by byte as little-endian, so neither the host's byte order nor the
            // alignment of data matters.
            modulation[by * g.blocks_x + bx] = u32{ b[0] } | (u32{ b[1] } << 8) | (u32{ b[2] } << 16) | (u32{ b[3] } << 24);
            colours[by * g.blocks_x + bx] = u32{ b[4] } | (u32{ b[5] } << 8) | (u32{ b[6] } << 16) | (u32{ b[7] } << 24);
        }
    }

    // Modulation weight (in eighths of B) of every pixel of the padded image.
    std::vector<int> weight(static_cast<std::size_t>(full_w) * full_h, 0);
    std::vector<u8> punched(weight.size(), 0);
    std::vector<fill_mode> fill(weight.size(), fill_mode::none);
    for (u32 by = 0; by < g.blocks_y; by++) {
        for (u32 bx = 0; bx < g.blocks_x; bx++) {
            const std::size_t block = by * g.blocks_x + bx;
            u32 mod = modulation[block];
            const bool mode_bit = colours[block] & 1;
            for (u32 y = 0; y < 4; y++) {
                for (u32 x = 0; x < g.block_width; x++) {
                    const std::size_t pixel = (by * 4 + y) * full_w + bx * g.block_width + x;
                    if (!two_bit_mode) {
                        // Codes run row by row, two bits each: pixel x = 1, y = 2 is number 9 and
                        // sits in bits 18 and 19.
                        const u32 code = (mod >> (2 * (y * 4 + x))) & 3;
                        // With the mode bit set the codes 0 to 3 weigh 0, 4, 4 and 8, and code 2
                        // also makes the pixel fully transparent.
                        if (mode_bit) {
                            weight[pixel] = code == 0 ? 0 : (code == 3 ? 8 : 4);
                            punched[pixel] = code == 2;
                        } else {
                            weight[pixel] = weight_of_code[code];
                        }
                    } else if (!mode_bit) {
                        weight[pixel] = ((mod >> (y * 8 + x)) & 1) ? 8 : 0;
                    }
                }
            }
            if (!two_bit_mode || !mode_bit) {
                continue;
            }
            // Two bits for every other pixel (a checkerboard); the low bits of
            // the first and of the eleventh value choose how the others are
            // filled in, and those two values are then 0 or 3.
            fill_mode how = fill_mode::both;
            if (mod & 1) {
                how = (mod & (1u << 20)) ? fill_mode::vertical : fill_mode::horizontal;
                // Copies bit 21 down to bit 20, whose own value was used up as the direction flag.
                // Without the flag in bit 0, the eleventh value keeps both of its bits.
                mod = (mod & (1u << 21)) ? (mod | (1u << 20)) : (mod & ~(1u << 20));
            }
            // Must come after the test of bit 0 above, because it overwrites that bit with bit 1.
            mod = (mod & 2) ? (mod | 1) : (mod & ~1u);
            int stored = 0;
            for (u32 y = 0; y < 4; y++) {
                for (u32 x = 0; x < 8; x++) {
                    const std::size_t pixel = (by * 4 + y) * full_w + bx * 8 + x;
                    // Four pixels of each row pass, 16 in the block, which uses up the 32 bits.
                    // The eleventh value belongs to x = 4, y = 2.
                    if (((x ^ y) & 1) == 0) {
                        weight[pixel] = weight_of_code[(mod >> (2 * stored)) & 3];
                        stored++;
                    } else {
                        fill[pixel] = how;
                    }
                }
            }
        }
    }
    if (two_bit_mode) {
        std::vector<int> filled = weight;
        for (u32 y = 0; y < full_h; y++) {
            for (u32 x = 0; x < full_w; x++) {
                const std::size_t pixel = y * full_w + x;
                if (fill[pixel] == fill_mode::none) {
                    continue;
                }
                // Blocks are 8 x 4 here, so the checkerboard runs on unbroken across block edges
                // and the wrap: the neighbours of a filled pixel hold stored weights, not filled
                // ones. Adding full_w before subtracting 1 keeps x = 0 from going below zero in
                // unsigned arithmetic.
                const int left = weight[y * full_w + (x + full_w - 1) % full_w];
                const int right = weight[y * full_w + (x + 1) % full_w];
                const int up = weight[((y + full_h - 1) % full_h) * full_w + x];
                const int down = weight[((y + 1) % full_h) * full_w + x];
                switch (fill[pixel]) {
                case fill_mode::horizontal:
                    // The added 1 rounds halves up: 3 and 8 give 12 / 2 = 6.
                    filled[pixel] = (left + right + 1) / 2;
                    break;
                case fill_mode::vertical:
                    filled[pixel] = (up + down + 1) / 2;
                    break;
                default:
                    filled[pixel] = (left + right + up + down + 2) / 4;
                    break;
                }
            }
        }
        weight.swap(filled);
    }

    std::vector<colour5554> colour_a(block_count);
    std::vector<colour5554> colour_b(block_count);
    for (std::size_t i = 0; i < block_count; i++) {
        colour_a[i] = unpack_a(colours[i] & 0xFFFF);
        colour_b[i] = unpack_b(colours[i]);
    }

    // Each block's colours sit at its centre; a pixel mixes the four block
    // centres around it, wrapping at the edges.
    const int bw = static_cast<int>(g.block_width);
    const int total_weight = bw * 4;
    // The largest value mix can reach: channel maximum, times the sum of the four position weights
    // (16 or 32), times 8 eighths. Dividing by it maps the result onto 0 to 255.
    const s64 rgb_scale = s64{ 31 } * total_weight * 8;
    const s64 alpha_scale = s64{ 15 } * total_weight * 8;
    for (u32 y = 0; y < height; y++) {
        const int py = static_cast<int>(y) - 2;
        // Division rounded down, also for negatives: at y = 0, py is -2 and by0 is -1, so v is 2
        // and row0 wraps to the last block row. Plain C++ division would give 0 there.
        const int by0 = (py >= 0 ? py / 4 : (py - 3) / 4);
        const int v = py - by0 * 4;
        const u32 row0 = static_cast<u32>((by0 + static_cast<int>(g.blocks_y)) % static_cast<int>(g.blocks_y));
        const u32 row1 = (row0 + 1) % g.blocks_y;
        for (u32 x = 0; x < width; x++) {
            const int px = static_cast<int>(x) - bw / 2;
            const int bx0 = (px >= 0 ? px / bw : (px - bw + 1) / bw);
            const int u = px - bx0 * bw;
            const u32 col0 = static_cast<u32>((bx0 + static_cast<int>(g.blocks_x)) % static_cast<int>(g.blocks_x));
            const u32 col1 = (col0 + 1) % g.blocks_x;
            const std::size_t p = row0 * g.blocks_x + col0;
            const std::size_t q = row0 * g.blocks_x + col1;
            const std::size_t r = row1 * g.blocks_x + col0;
            const std::size_t s = row1 * g.blocks_x + col1;
            // The four weights add up to bw * 4. For 4-pixel blocks with u = 2 and v = 2 each is 4
            // of 16.
            const int wp = (bw - u) * (4 - v);
            const int wq = u * (4 - v);
            const int wr = (bw - u) * v;
            const int ws = u * v;
            const std::size_t pixel = y * full_w + x;
            const int m = weight[pixel];
            auto mix = [&](int colour5554::*channel, s64 scale) {
                const s64 a = s64{ colour_a[p].*channel } * wp + s64{ colour_a[q].*channel } * wq
                    + s64{ colour_a[r].*channel } * wr + s64{ colour_a[s].*channel } * ws;
                const s64 b = s64{ colour_b[p].*channel } * wp + s64{ colour_b[q].*channel } * wq
                    + s64{ colour_b[r].*channel } * wr + s64{ colour_b[s].*channel } * ws;
                const s64 value = a * (8 - m) + b * m;
                // Rounds once, at the end, so no precision is lost between the steps. A red of 16
                // in all blocks, with 4-pixel blocks, gives 2048 of 3968 and comes out as 132.
                return static_cast<u8>((value * 255 + scale / 2) / scale);
            };
            // The output rows are packed to width, whereas the weights are indexed by the padded
            // full_w.
            u8 *o = out + (static_cast<std::size_t>(y) * width + x) * 4;
            o[0] = mix(&colour5554::r, rgb_scale);
            o[1] = mix(&colour5554::g, rgb_scale);
            o[2] = mix(&colour5554::b, rgb_scale);
            o[3] = punched[pixel] ? 0 : mix(&colour5554::a, alpha_scale);
        }
    }
}

} // namespace tavrin::drivers
