#pragma once

// Multi-bitmap files (MBM), in the file form of the guest's drives and the
// execute-in-place ROM form, and the 40-byte single-bitmap header that guest
// bitmap objects carry too. A reader keeps no shared state: one per caller
// and stream, used from one thread at a time.

#include <common/types.h>

#include <utility>
#include <vector>

namespace tavrin {
class host_path;
namespace common {
class ro_stream;
}
} // namespace tavrin

namespace tavrin::loader {

inline constexpr u32 mbm_file_uid1 = 0x10000037;
inline constexpr u32 mbm_file_uid2 = 0x10000042;
inline constexpr u32 mbm_rom_uid1 = 0x10000041;
// Counts from here on are refused: no real file holds that many bitmaps.
inline constexpr u32 mbm_max_bitmap_count = 0x10000;
// What a ROM-form entry places before its header.
inline constexpr u32 mbm_rom_preamble_size = 20;

enum sbm_compression : u32 {
    sbm_compression_none = 0,
    sbm_compression_rle8 = 1,
    sbm_compression_rle12 = 2,
    sbm_compression_rle16 = 3,
    sbm_compression_rle24 = 4,
    sbm_compression_rle24_32 = 5,
    sbm_compression_rle32 = 6,
};

struct sbm_header {
    u32 bitmap_size = 0; // header plus data
    u32 header_len = 0;
    u32 width = 0;
    u32 height = 0;
    u32 twips_width = 0;
    u32 twips_height = 0;
    u32 bit_per_pixels = 0;
    u32 color = 0; // 0 grey or monochrome
    u32 palette_size = 0;
    u32 compression = 0;

    static constexpr u32 size = 40;

    // The header of an uncompressed bitmap whose pixels take `data_size` bytes.
    static sbm_header of_pixels(u32 width, u32 height, u32 bpp, u32 data_size) {
        sbm_header h;
        h.bitmap_size = data_size + size;
        h.header_len = size;
        h.width = width;
        h.height = height;
        h.bit_per_pixels = bpp;
        return h;
    }

    // False when fewer than 40 bytes could be read.
    bool internalize(common::ro_stream &stream);

    // Bitmap size less header size; 0 when the header claims more than all.
    u64 data_size() const {
        return bitmap_size > header_len ? bitmap_size - header_len : 0;
    }
};

struct mbm_file {
    bool rom_format = false;
    u32 uid1 = 0;
    u32 uid2 = 0;
    u32 uid3 = 0;
    u32 check = 0;
    u32 trailer_offset = 0;
    u32 bitmap_count = 0;
    // One per bitmap; 0 for an entry not read.
    std::vector<u32> offsets;
    std::vector<sbm_header> headers;
    // Not owned; positioned by the caller at the start of the data.
    common::ro_stream *stream = nullptr;
    // Indexes to read; empty means all. Emptied by do_read_headers.
    std::vector<u64> bitmaps_to_read;

    explicit mbm_file(common::ro_stream *source, std::vector<u64> wanted = {})
        : stream(source)
        , bitmaps_to_read(std::move(wanted)) {
    }

    // Reads the trailer and the headers asked for; leaves the stream where
    // it stopped.
    bool do_read_headers();
    bool valid() const;
    bool is_header_loaded(u64 index) const;
    // 0 for a bitmap out of range or not read.
    u64 bitmap_data_offset(u64 index) const;

    // The stored bytes. `size` is the buffer's capacity on entry; a null
    // buffer asks for the data size.
    bool read_single_bitmap_raw(u64 index, u8 *buffer, u64 &size);
    // The decoded bytes. `size` is the capacity on entry (with a null buffer
    // 0 means unbounded, with a buffer 0 means nothing fits) and the bytes
    // produced on return; a buffer's bytes past them are zeroed.
    bool read_single_bitmap(u64 index, u8 *buffer, u64 &size);
    // One decoded bitmap as a Windows BMP file.
    bool save_bitmap_to_file(u64 index, const host_path &path);

private:
    bool read_entry(u64 index);
    // Stream offset where bitmap `index`'s stored data ends.
    u64 data_end(u64 index) const;
};

} // namespace tavrin::loader
