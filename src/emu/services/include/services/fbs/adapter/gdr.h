#pragma once

// The adapter of the phones' own bitmap-font stores (GDR). The store is read
// whole when the adapter is built; glyphs go to the guest in the monochrome
// group encoding and to the atlas as 8-bit masks. A face is a typeface of
// the store, a metric index a position in its list of font bitmaps.
//
// Threads: called with the kernel lock held, as every adapter.

#include <services/fbs/adapter/adapter.h>

#include <loader/gdr.h>

#include <vector>

namespace tavrin::epoc::adapter {

class gdr_font_file_adapter : public font_file_adapter_base {
    loader::gdr::file_store store_;
    bool valid_ = false;
    // Blocks of get_glyph_bitmap not yet given back.
    std::vector<u32 *> handed_out_;

    const loader::gdr::font_bitmap *bitmap_of(u64 face, u32 metric) const;
    const loader::gdr::character *character_of(u64 face, u32 code, u32 metric) const;

public:
    // Parses the bytes completely; nothing of them is kept.
    explicit gdr_font_file_adapter(std::vector<u8> &data);
    ~gdr_font_file_adapter() override;

    gdr_font_file_adapter(const gdr_font_file_adapter &) = delete;
    gdr_font_file_adapter &operator=(const gdr_font_file_adapter &) = delete;

    const loader::gdr::file_store &store() const { return store_; }

    u32 get_glyph_advance(u64 face, u32 code, u32 metric, bool vertical) override;
    bool is_valid() const override { return valid_; }
    bool vectorizable() const override { return false; }
    bool get_face_attrib(u64 face, open_font_face_attrib &attrib) override;
    u8 *get_glyph_bitmap(u64 face, u32 code, u32 metric, s32 *width, s32 *height, u32 &size,
        glyph_bitmap_type *type, open_font_character_metric &metrics) override;
    void free_glyph_bitmap(u8 *data) override;
    glyph_bitmap_type get_output_bitmap_type() const override { return glyph_bitmap_type::monochrome; }
    bool does_glyph_exist(u64 face, u32 code, u32 metric) override;
    bool measure_atlas_glyphs(u64 face, const s32 *codes, u64 count, u32 metric, vec2 *sizes) override;
    bool render_atlas_glyphs(u64 face, const s32 *codes, u64 count, u32 metric, u8 *atlas, vec2 atlas_size,
        const vec2 *positions, character_info *infos) override;
    u64 count() const override;
    std::optional<open_font_metrics> get_metric_with_uid(u64 face, u32 uid, u32 *metric_index) override;
    bool has_character(u64 face, s32 code, u32 metric) override;
    std::optional<open_font_metrics> get_nearest_supported_metric(u64 face, u16 size, u32 *metric_index,
        bool design_height) override;
};

} // namespace tavrin::epoc::adapter
