#pragma once

// The guest memory layouts of the OpenVG image formats that pixels move in,
// and the conversions between them and 8-bit RGBA. Pure functions.

#include <common/types.h>

namespace tavrin::gnuVG {

// Bytes of one row in memory; 0 (after a log line) for an unknown format.
s64 calculate_image_data_stride(u32 format, s32 width);
// 1, 2 or 4 for the nine transfer formats, else 0.
u32 transfer_bytes_per_pixel(u32 format);
bool is_transfer_format(u32 format);

inline u8 premultiply(u8 c, u8 a) { return static_cast<u8>((u32{a} * c + 127) / 255); }
inline u8 unpremultiply(u8 c, u8 a) {
    if (a == 0) {
        return 0;
    }
    const u32 v = (255u * c + a / 2u) / a;
    return static_cast<u8>(v > 255 ? 255 : v);
}

// A texel read back as RGBA, seen through the source framebuffer's format
// (alpha-only textures keep their alpha in red). False for a format that
// cannot be read.
bool source_channels(u32 source_format, const u8 texel[4], u8 out[4]);
// Whether source_channels gives every texel of the format as it is.
bool source_channels_as_read(u32 source_format);
// source_channels over a row of `count` texels, in place.
void source_row_channels(u32 source_format, u8 *texels, u32 count);

// Packs `count` RGBA pixels of a source into memory in `format`, converting
// between premultiplied and not when exactly one of the two formats is.
void pack_row(const u8 *rgba, u32 count, u32 source_format, u32 format, u8 *out);

// Copies `count` pixels of a 4-byte or any other format for upload: 64 to 66
// become R, G, B, A (64 with A = 255), and 4-byte colours are premultiplied
// or unpremultiplied as asked.
void repack_row(const u8 *in, u32 count, u32 format, bool premultiply_colour, bool unpremultiply_colour, u8 *out);

} // namespace tavrin::gnuVG
