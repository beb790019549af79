/*
 * Carries out graphics commands on the CPU, so a test can look at the resulting pixels. The
 * dispatch method unpacks each command's 64-bit words and either stores state (target, brush,
 * clip, blending) or draws with the state stored so far, so the order of commands matters. Fills
 * and bitmap copies share paint, which takes the colour of each pixel from a callback. Pixels are
 * 32-bit words with red in the lowest byte and alpha in the highest, held in the inherited bitmaps
 * map.
 */
#pragma once

// A recording driver that also draws: binds, clears, rectangle fills and
// bitmap copies (nearest sample) into the bound 32-bit bitmap, with one
// clipping rectangle and premultiplied blending when blend is on, and
// read-back at the depths the GL driver answers. Enough to see what a window puts into its own bitmaps.

#include "window_world.h"

#include <drivers/graphics/commands.h>
#include <drivers/graphics/common.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace tavrin::window_test {

// Binds, clears, fills and copies bitmaps into the bound 32-bit bitmap
// (nearest sample), keeps one clipping rectangle, and reads back as the GL
// driver does.
class pixel_driver : public recording_driver {
public:
    // Looked up again at every clear and paint, so a handle with no bitmap makes them draw
    // nothing.
    u64 bound = 0;
    u32 brush = 0;
    bool clipping = false;
    bool blending = false;
    rect clip;
    // Counts refused reads too.
    int reads = 0;

    // Opcodes handled here return before the base class sees them; only the default case forwards.
    void dispatch(drivers::command &cmd) override {
        switch (cmd.opcode_) {
        case drivers::graphics_driver_bind_bitmap:
            bound = cmd.data_[0];
            return;
        case drivers::graphics_driver_set_feature:
            // The low half of the word names the feature and the high half switches it; other
            // features are ignored.
            if ((cmd.data_[0] & 0xFFFFFFFF) == static_cast<u32>(drivers::graphics_feature::clipping)) {
                clipping = (cmd.data_[0] >> 32) != 0;
            } else if ((cmd.data_[0] & 0xFFFFFFFF) == static_cast<u32>(drivers::graphics_feature::blend)) {
                blending = (cmd.data_[0] >> 32) != 0;
            }
            return;
        case drivers::graphics_driver_clip_bitmap_rect:
            clip = rect(unpack2(cmd.data_[0]), unpack2(cmd.data_[1]));
            return;
        case drivers::graphics_driver_clear:
            if (cmd.data_[3] & drivers::clear_bit_color_buffer) {
                // A clear fills the whole target, whatever the clip and blending. Floats 1, 0, 0,
                // 1 give 0xFF0000FF.
                const u32 v = to_byte(float_lo(cmd.data_[0])) | (to_byte(float_hi(cmd.data_[0])) << 8) |
                              (to_byte(float_lo(cmd.data_[1])) << 16) | (to_byte(float_hi(cmd.data_[1])) << 24);
                if (bitmap *b = get(bound)) {
                    std::fill(b->pixels.begin(), b->pixels.end(), v);
                }
            }
            return;
        case drivers::graphics_driver_set_brush_color: {
            // Components are integers cut to their low byte, not clamped: 256 becomes 0 and -1
            // becomes 255.
            auto c = [](u64 w) { return static_cast<u32>(static_cast<s32>(w & 0xFFFFFFFF)) & 0xFF; };
            brush = c(cmd.data_[0]) | (c(cmd.data_[0] >> 32) << 8) | (c(cmd.data_[1]) << 16) |
                    (c(cmd.data_[1] >> 32) << 24);
            return;
        }
        case drivers::graphics_driver_draw_rectangle:
            paint(rect(unpack2(cmd.data_[0]), unpack2(cmd.data_[1])), [&](s32, s32) { return brush; });
            return;
        case drivers::graphics_driver_draw_bitmap: {
            const bitmap *src = get(cmd.data_[0]);
            if (!src) {
                errors.push_back("draw of a missing bitmap");
                return;
            }
            const rect dest(unpack2(cmd.data_[2]), unpack2(cmd.data_[3]));
            rect from(unpack2(cmd.data_[4]), unpack2(cmd.data_[5]));
            // A zero source size means the bitmap's full size, while the source's top corner is
            // kept.
            if (from.size == vec2(0, 0)) {
                from.size = src->size;
            }
            // Also keeps the divisions below from dividing by zero.
            if (dest.size.x <= 0 || dest.size.y <= 0) {
                return;
            }
            paint(dest, [&](s32 x, s32 y) {
                // Offsets count from the unclipped destination, so clipping hides pixels without
                // shifting the image. Multiplying before dividing keeps the fraction: 2 source
                // pixels over 4 give columns 0, 0, 1, 1.
                const s32 sx = from.top.x + (x - dest.top.x) * from.size.x / dest.size.x;
                const s32 sy = from.top.y + (y - dest.top.y) * from.size.y / dest.size.y;
                // Samples outside the source are transparent black: blending leaves the target as
                // it was, plain copying writes 0.
                if (sx < 0 || sy < 0 || sx >= src->size.x || sy >= src->size.y) {
                    return 0u;
                }
                return src->pixels[static_cast<std::size_t>(sy) * src->size.x + sx];
            });
            return;
        }
        case drivers::graphics_driver_read_bitmap: {
            // As the GL driver answers: RGBA bytes at 8, 24 and 32 bits,
            // 16-bit 4444 words at 12 and 565 words at 16, tight rows.
            const bitmap *b = get(cmd.data_[0]);
            const vec2 size = unpack2(cmd.data_[2]);
            const u64 bpp = cmd.data_[3];
            auto *out = reinterpret_cast<u8 *>(cmd.data_[4]);
            const bool known = bpp == 8 || bpp == 12 || bpp == 16 || bpp == 24 || bpp == 32;
            // A size larger than the bitmap refuses the whole read, and no output is written.
            const bool ok = b && known && size.x <= b->size.x && size.y <= b->size.y;
            const std::size_t unit = bpp == 12 || bpp == 16 ? 2 : 4;
            for (s32 y = 0; ok && y < size.y; ++y) {
                for (s32 x = 0; x < size.x; ++x) {
                    const u32 p = b->pixels[static_cast<std::size_t>(y) * b->size.x + x];
                    const u32 r = p & 0xFF, g = (p >> 8) & 0xFF, bl = (p >> 16) & 0xFF, a = p >> 24;
                    // Output rows are spaced by the requested width, source rows by the bitmap's:
                    // reading 2 columns of a 5-wide bitmap, row 1 goes from pixel 5 to pixel 2.
                    u8 *at = out + (static_cast<std::size_t>(y) * size.x + x) * unit;
                    if (unit == 4) {
                        std::memcpy(at, &p, 4);
                        continue;
                    }
                    // Low bits are dropped, not rounded: red 255, green 128, blue 0, alpha 255
                    // gives 0xF80F at 12 bits and 0xFC00 at 16.
                    const u16 v = bpp == 12
                        ? static_cast<u16>(((r >> 4) << 12) | ((g >> 4) << 8) | ((bl >> 4) << 4) | (a >> 4))
                        : static_cast<u16>(((r >> 3) << 11) | ((g >> 2) << 5) | (bl >> 3));
                    std::memcpy(at, &v, 2);
                }
            }
            ++reads;
            // Completed on success and refusal alike, after the copy, so the output is already
            // filled when the status changes.
            complete_status(cmd.status_, ok ? 1 : 0, nullptr);
            return;
        }
        case drivers::graphics_driver_set_color_mask:
        case drivers::graphics_driver_set_texture_filter:
        case drivers::graphics_driver_blend_formula:
        case drivers::graphics_driver_clip_bitmap_region:
            return;
        default:
            recording_driver::dispatch(cmd);
        }
    }

    bitmap *get(u64 handle) {
        auto it = bitmaps.find(handle);
        return it == bitmaps.end() ? nullptr : &it->second;
    }

private:
    // Both halves are signed: 0x00000002FFFFFFFF is (-1, 2).
    static vec2 unpack2(u64 w) { return vec2(static_cast<s32>(w & 0xFFFFFFFF), static_cast<s32>(w >> 32)); }
    static float float_lo(u64 w) {
        const u32 bits = static_cast<u32>(w);
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    static float float_hi(u64 w) { return float_lo(w >> 32); }
    // Premultiplied source over destination, byte by byte (alpha in byte 3).
    static u32 over(u32 src, u32 dst) {
        // Adding 127 rounds the division to nearest, and the cap at 255 stops a sum from carrying
        // into the next byte. For example, 0x80000080 over 0xFFFFFFFF keeps 127 and gives
        // 0xFF7F7FFF.
        const u32 keep = 255 - (src >> 24);
        u32 out = 0;
        for (int i = 0; i < 32; i += 8) {
            const u32 v = ((src >> i) & 0xFF) + (((dst >> i) & 0xFF) * keep + 127) / 255;
            out |= std::min<u32>(v, 255) << i;
        }
        return out;
    }
    static u32 to_byte(float f) { return static_cast<u32>(std::clamp(f, 0.0f, 1.0f) * 255.0f + 0.5f); }

    // Clamping to the target comes first and the clip can only narrow it, so the pixel index stays
    // inside the bitmap. A left edge of -2 with width 5 paints columns 0 to 2; an empty overlap
    // paints nothing.
    template <typename F>
    void paint(const rect &r, F colour_at) {
        bitmap *b = get(bound);
        if (!b) {
            return;
        }
        s32 x0 = std::max(r.top.x, 0), y0 = std::max(r.top.y, 0);
        s32 x1 = std::min(r.top.x + r.size.x, b->size.x), y1 = std::min(r.top.y + r.size.y, b->size.y);
        if (clipping) {
            x0 = std::max(x0, clip.top.x);
            y0 = std::max(y0, clip.top.y);
            x1 = std::min(x1, clip.top.x + clip.size.x);
            y1 = std::min(y1, clip.top.y + clip.size.y);
        }
        for (s32 y = y0; y < y1; ++y) {
            for (s32 x = x0; x < x1; ++x) {
                u32 &dst = b->pixels[static_cast<std::size_t>(y) * b->size.x + x];
                dst = blending ? over(colour_at(x, y), dst) : colour_at(x, y);
            }
        }
    }
};

} // namespace tavrin::window_test
