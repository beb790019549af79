// Writes multi-bitmap files for tests, in file and ROM form, from pixel
// rows and the codecs' own compressors. Header-only so that the bitmap
// server's tests can write the same files.
#pragma once

#include <common/buffer.h>
#include <common/rle.h>
#include <common/types.h>

#include <cstring>
#include <vector>

namespace tavrin::test::mbm {

using bytes = std::vector<u8>;

struct bitmap {
    u32 width = 0;
    u32 height = 0;
    u32 bpp = 8;
    u32 color = 1;
    u32 compression = 0;
    u32 twips_width = 0;
    u32 twips_height = 0;
    u32 palette_size = 0;
    // Stored data as it goes into the file (already compressed).
    bytes stored;
    // Header bitmap size; 0 gives 40 + the stored size.
    u32 bitmap_size = 0;
};

inline void put32(bytes &out, u32 v) {
    for (int i = 0; i < 4; i++) {
        out.push_back(static_cast<u8>(v >> (8 * i)));
    }
}

inline void set32(bytes &out, u64 at, u32 v) {
    for (int i = 0; i < 4; i++) {
        out[at + i] = static_cast<u8>(v >> (8 * i));
    }
}

inline void put_header(bytes &out, const bitmap &b, u32 compression) {
    put32(out, b.bitmap_size ? b.bitmap_size : static_cast<u32>(40 + b.stored.size()));
    put32(out, 40);
    put32(out, b.width);
    put32(out, b.height);
    put32(out, b.twips_width);
    put32(out, b.twips_height);
    put32(out, b.bpp);
    put32(out, b.color);
    put32(out, b.palette_size);
    put32(out, compression);
}

// UIDs, trailer offset; each bitmap's header and data; the trailer.
inline bytes file_form(const std::vector<bitmap> &bitmaps) {
    bytes out;
    put32(out, 0x10000037);
    put32(out, 0x10000042);
    put32(out, 0);
    put32(out, 0x47396439);
    put32(out, 0);
    std::vector<u32> offsets;
    for (const auto &b : bitmaps) {
        offsets.push_back(static_cast<u32>(out.size()));
        put_header(out, b, b.compression);
        out.insert(out.end(), b.stored.begin(), b.stored.end());
    }
    set32(out, 16, static_cast<u32>(out.size()));
    put32(out, static_cast<u32>(bitmaps.size()));
    for (const u32 o : offsets) {
        put32(out, o);
    }
    return out;
}

// UID, count and offsets first; each entry a 20-byte preamble, its header
// (compression + 50 when `biased`) and its data, padded after to 4 bytes as
// the ROM builder aligns entries.
inline bytes rom_form(const std::vector<bitmap> &bitmaps, bool biased = true) {
    bytes out;
    put32(out, 0x10000041);
    put32(out, static_cast<u32>(bitmaps.size()));
    const u64 table = out.size();
    out.resize(out.size() + 4 * bitmaps.size());
    for (u64 i = 0; i < bitmaps.size(); i++) {
        const auto &b = bitmaps[i];
        set32(out, table + 4 * i, static_cast<u32>(out.size()));
        put32(out, 0x10000040);
        out.resize(out.size() + 16, 0);
        put_header(out, b, b.compression + (biased && b.compression ? 50 : 0));
        out.insert(out.end(), b.stored.begin(), b.stored.end());
        out.resize((out.size() + 3) & ~u64{3}, 0);
    }
    return out;
}

// 12-bit run-length words: a 4-bit repeat count over a 12-bit pixel, from
// 16-bit little-endian source pixels (the high four bits dropped).
inline bytes compress12(const bytes &pixels) {
    bytes out;
    const u64 n = pixels.size() / 2;
    for (u64 i = 0; i < n;) {
        const u16 p = static_cast<u16>((pixels[2 * i] | (pixels[2 * i + 1] << 8)) & 0xFFF);
        u64 run = 1;
        while (i + run < n && run < 16 &&
               ((pixels[2 * (i + run)] | (pixels[2 * (i + run) + 1] << 8)) & 0xFFF) == p) {
            run++;
        }
        const u16 word = static_cast<u16>(((run - 1) << 12) | p);
        out.push_back(static_cast<u8>(word));
        out.push_back(static_cast<u8>(word >> 8));
        i += run;
    }
    return out;
}

// The codec's compressor for 8, 16, 24 and 32 bits; 12 bits above.
inline bytes compress(int bits, const bytes &pixels) {
    if (bits == 12) {
        return compress12(pixels);
    }
    common::ro_buf_stream in(pixels.data(), pixels.size());
    common::wo_growable_buf_stream out;
    u64 size = 0;
    switch (bits) {
    case 8:
        common::compress_rle<8>(&in, &out, size);
        break;
    case 16:
        common::compress_rle<16>(&in, &out, size);
        break;
    case 24:
        common::compress_rle<24>(&in, &out, size);
        break;
    default:
        common::compress_rle<32>(&in, &out, size);
        break;
    }
    const std::string s = out.content();
    return bytes(s.begin(), s.end());
}

// Pixels with runs and noise, so both item kinds of the codecs appear.
inline bytes pattern(u64 length, u32 seed) {
    bytes out(length);
    u32 x = seed * 2654435761u + 1;
    for (u64 i = 0; i < length; i++) {
        x = x * 1103515245u + 12345u;
        out[i] = ((i / 37) % 3 == 0) ? static_cast<u8>(seed + i / 37) : static_cast<u8>(x >> 16);
    }
    return out;
}

} // namespace tavrin::test::mbm
