#pragma once

// The adapter of TrueType and OpenType files over stb_truetype, reached only
// by callers that ask for it by kind: 8-bit glyphs for the guest and the
// atlas, tables read straight from the file.
//
// Threads: called under the kernel lock; no state shared between adapters.

#include <services/fbs/adapter/adapter.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::epoc::adapter {

struct stb_face_info;

// One record of a face's table directory; the tag is its four letters
// big-endian.
struct sfnt_table_record {
    u32 tag = 0;
    u32 offset = 0;
    u32 length = 0;
};

// The directory of the face at font_offset in file order, up to the first
// record that does not lie inside the data.
std::vector<sfnt_table_record> sfnt_table_directory(const std::vector<u8> &data, s32 font_offset);

// What stb_truetype made of a face it was given.
struct stb_face_facts {
    s32 glyphs = 0;
    u16 units_per_em = 0;
    // The character map it chose, from the start of the data, and its format.
    u32 cmap_offset = 0;
    u16 cmap_format = 0;
    // Outlines in CFF rather than glyf.
    bool cff = false;
};

class stb_font_file_adapter : public font_file_adapter_base {
public:
    explicit stb_font_file_adapter(const std::vector<u8> &data);
    ~stb_font_file_adapter() override;

    u32 get_glyph_advance(u64 face, u32 code, u32 metric, bool vertical) override;
    bool is_valid() const override {
        return valid_;
    }
    bool vectorizable() const override {
        return true;
    }
    s32 line_gap(u64 face, u32 metric) override;
    bool get_face_attrib(u64 face, open_font_face_attrib &attrib) override;
    u8 *get_glyph_bitmap(u64 face, u32 code, u32 metric, s32 *width, s32 *height, u32 &size, glyph_bitmap_type *type,
        open_font_character_metric &metrics) override;
    void free_glyph_bitmap(u8 *data) override;
    glyph_bitmap_type get_output_bitmap_type() const override {
        return glyph_bitmap_type::antialiased;
    }
    bool does_glyph_exist(u64 face, u32 code, u32 metric) override;
    bool measure_atlas_glyphs(u64 face, const s32 *codes, u64 count, u32 metric, vec2 *sizes) override;
    bool render_atlas_glyphs(u64 face, const s32 *codes, u64 count, u32 metric, u8 *atlas, vec2 atlas_size,
        const vec2 *positions, character_info *infos) override;
    u64 count() const override {
        return static_cast<u64>(face_count_);
    }
    std::optional<open_font_metrics> get_metric_with_uid(u64, u32, u32 *) override {
        return std::nullopt;
    }
    bool has_character(u64 face, s32 code, u32 metric) override;
    bool get_table_content(u64 face, u32 tag, u8 *dest, u32 &size) override;
    std::optional<open_font_metrics> get_nearest_supported_metric(u64 face, u16 size, u32 *metric_index,
        bool design_height) override;

    // The face's parsed record, made on first use; null for a face that does
    // not exist or that stb_truetype refuses.
    stb_face_info *get_or_create_info(s32 face, s32 *font_offset);

    // Where the face's directory starts in the data; -1 for no such face.
    s32 face_offset(u64 face) const;
    // Why the face is not given to stb_truetype; empty for a face it reads.
    std::string refusal(u64 face);
    std::optional<stb_face_facts> face_facts(u64 face);
    // The glyph every lookup here answers for the code (0 for none).
    u32 glyph_index(u64 face, u32 code);

private:
    std::vector<u8> data_;
    std::map<s32, std::unique_ptr<stb_face_info>> faces_;
    // Faces refused, by offset, with the reason.
    std::map<s32, std::string> refusals_;
    s32 face_count_ = 0;
    bool valid_ = false;
};

} // namespace tavrin::epoc::adapter
