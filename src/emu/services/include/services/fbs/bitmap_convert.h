#pragma once

// Guest bitmap data to 32-bit RGBA for host use, icon masks to alpha, and
// the row-by-row copy writer the bitmap code decodes through. Pure
// functions of their arguments: any thread may call them.

#include <common/buffer.h>
#include <common/types.h>
#include <services/fbs/palette.h>
#include <services/window/common.h>

namespace tavrin::loader {
struct sbm_header;
struct mbm_file;
} // namespace tavrin::loader

namespace tavrin {
class fbs_server;
class fbsbitmap;
class host_path;
} // namespace tavrin

namespace tavrin::epoc {

// Places decoded source rows, one continuous byte stream, into a buffer of
// another row width: the first min(source, destination) bytes of each row
// are kept, the rest of the source row skipped.
class bitmap_copy_writer : public common::wo_stream {
    u8 *dest_;
    u64 source_row_width_;
    u64 dest_row_width_;
    u64 row_count_;
    u64 offset_in_row_ = 0;
    u64 current_row_ = 0;

public:
    bitmap_copy_writer(u8 *dest, u64 source_row_width, u64 dest_row_width, u64 row_count)
        : dest_(dest)
        , source_row_width_(source_row_width)
        , dest_row_width_(dest_row_width)
        , row_count_(row_count) {}

    void seek(s64, common::seek_where) override {}
    bool valid() override {
        return current_row_ < row_count_;
    }
    u64 left() override;
    u64 tell() override {
        return offset_in_row_ + dest_row_width_ * current_row_;
    }
    u64 size() override {
        return dest_row_width_ * row_count_;
    }
    // The input bytes consumed.
    u64 write(const void *data, u64 size) override;
};

enum class icon_mask_composition : s32 {
    // Alpha from the mask's grey byte (grey-256 masks) or its inverted
    // fourth byte.
    plain = 0,
    // Luminance, inverted for monochrome masks.
    luminance_mono_inverted = 1,
    luminance = 2,
};

// The core conversion: `in` holds the data (positioned anywhere; its 0 is
// the data's start), `header` its geometry. A byte width of -1 is computed
// from the header. With `mask` set, alpha marks the mask's opaque value.
bool convert_to_rgba8888(const palette_256 &palette, common::ro_stream &in, common::wo_stream &out,
    const loader::sbm_header &header, s64 byte_width, u32 compression, bool mask);

// Bitmap `index` of a multi-bitmap file, read raw and converted.
bool convert_to_rgba8888(const palette_256 &palette, loader::mbm_file &file, u64 index, common::wo_stream &out,
    bool mask);

// A guest bitmap, read through the server's accessor: false when the
// bitmap fails its check.
bool convert_to_rgba8888(fbs_server &server, const fbsbitmap &bitmap, common::wo_stream &out, bool mask);

// An uncompressed guest bitmap as a top-down Windows BMP file; false for a
// compressed bitmap, one that fails the accessor's check, a file that cannot
// be opened or a short write.
bool save_bwbmp_to_file(const host_path &path, fbs_server &server, const fbsbitmap &bitmap);

// Writes each RGBA pixel's alpha from the mask's RGBA pixel of the same
// index.
void apply_icon_mask_alpha(u8 *rgba, const u8 *mask_rgba, u32 width, u32 height, display_mode mask_mode,
    icon_mask_composition composition);

} // namespace tavrin::epoc
