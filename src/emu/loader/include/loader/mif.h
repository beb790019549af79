#pragma once

// Multi-icon files (MIF): a table of icons, each SVG text (plain or gzip),
// binary SVG or NVG behind a 32-byte icon header. The reader keeps no shared
// state: one per caller and stream.

#include <common/types.h>

#include <cstddef>
#include <vector>

namespace tavrin::common {
class ro_stream;
class wo_stream;
} // namespace tavrin::common

namespace tavrin::loader {

// The NVG converter's picture options; only passed through here.
struct nvg_options;

// What files carry in their first word; the reader does not check it.
inline constexpr u32 mif_file_uid = 0x34232342;
inline constexpr u32 mif_icon_header_size = 32;
inline constexpr u32 mif_type_svg = 1;
inline constexpr u32 mif_type_nvg = 2;
// Neither the first allocation nor the growth of an inflated icon passes this.
inline constexpr u64 mif_max_inflated_size = 0x4000000;

struct mif_header {
    u32 uid = 0;
    s32 version = 0;
    s32 entry_table_offset = 0;
    s32 entry_count = 0;
    u32 unused = 0; // version 3 only
};

struct mif_index {
    s32 offset = 0;
    s32 length = 0;
};

class mif_file {
    mif_header header_;
    std::vector<mif_index> entries_;
    common::ro_stream *stream_; // borrowed

public:
    explicit mif_file(common::ro_stream *stream)
        : stream_(stream) {}

    // Header and icon table; false for an unreadable header, a version
    // other than 2 or 3 or a negative count. The count is held to what the
    // file could hold after the table offset; records past the file's end
    // stay zero.
    bool do_parse();

    // With a null buffer, size becomes the entry's length, cut to what the
    // file holds from its offset. Otherwise up to min(size, that length)
    // bytes at the entry's offset, size becoming the count read (0 for a
    // negative offset or length). False only for an index past the table.
    bool read_mif_entry(std::size_t index, u8 *buffer, int &size);

    const mif_header &header() const { return header_; }
    const std::vector<mif_index> &entries() const { return entries_; }
};

// Content type of icon data (bytes 16 to 19); 0 when too short.
u32 mif_icon_type(const u8 *data, std::size_t size);

// One icon's data, header included, as SVG text. True when a complete
// conversion was written. options is used for NVG content only.
bool convert_mif_icon_to_svg(const u8 *data, std::size_t size, common::wo_stream &out, nvg_options *options);

// The inflated bytes of a gzip member, or false when it is none or does not
// inflate within the cap.
bool inflate_gzip_member(const u8 *data, std::size_t size, std::vector<u8> &out);

} // namespace tavrin::loader
