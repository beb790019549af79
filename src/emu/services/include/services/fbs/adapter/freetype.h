#pragma once

// The adapter of scalable TrueType and OpenType files over FreeType: guest
// glyphs antialiased or monochrome, atlas glyphs subpixel-rendered into
// 32-bit pixels.
//
// Threads: called under the kernel lock, which also keeps the users of the
// one process-wide FreeType library apart.

#include <services/fbs/adapter/adapter.h>

#include <memory>
#include <string>
#include <vector>

struct FT_FaceRec_;
struct FT_LibraryRec_;

namespace tavrin::epoc::adapter {

// Owner of the process's FreeType library; a null handle when FreeType would
// not start.
class freetype_lib_raii {
public:
    freetype_lib_raii();
    ~freetype_lib_raii();
    freetype_lib_raii(const freetype_lib_raii &) = delete;
    freetype_lib_raii &operator=(const freetype_lib_raii &) = delete;

    FT_LibraryRec_ *library() const {
        return lib_;
    }

private:
    FT_LibraryRec_ *lib_ = nullptr;
};

// The library handle; made by the first FreeType adapter.
FT_LibraryRec_ *get_ft_lib();

// What FreeType made of one face of the file.
struct freetype_face_verdict {
    // Among the adapter's faces; -1 for a face it dropped, refusal saying why.
    s64 index = -1;
    std::string refusal;
    // FreeType's own names and counts of a face it kept.
    std::string family;
    std::string style;
    s64 glyphs = 0;
    u32 units_per_em = 0;
};

class freetype_font_adapter : public font_file_adapter_base {
public:
    explicit freetype_font_adapter(const std::vector<u8> &data);
    // The bytes shared rather than copied: FreeType only reads them.
    explicit freetype_font_adapter(std::shared_ptr<const std::vector<u8>> data);
    ~freetype_font_adapter() override;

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
        return faces_.size();
    }
    std::optional<open_font_metrics> get_metric_with_uid(u64, u32, u32 *) override {
        return std::nullopt;
    }
    bool has_character(u64 face, s32 code, u32 metric) override;
    bool get_table_content(u64 face, u32 tag, u8 *dest, u32 &size) override;
    std::optional<open_font_metrics> get_nearest_supported_metric(u64 face, u16 size, u32 *metric_index,
        bool design_height) override;
    s32 get_atlas_bitmap_bits_per_pixel() const override {
        return 32;
    }

    // Every sized operation sets the face's pixel size through here first.
    bool set_font_size(u64 face, u32 pixels);

    // Every face of the file in file order, kept or dropped.
    const std::vector<freetype_face_verdict> &file_faces() const {
        return file_faces_;
    }
    // FreeType's error for a file it could not count faces in; else empty.
    const std::string &load_error() const {
        return load_error_;
    }

private:
    FT_FaceRec_ *face_at(u64 face) const;

    std::shared_ptr<const std::vector<u8>> data_;
    std::vector<FT_FaceRec_ *> faces_;
    bool valid_ = false;
    std::vector<u32> current_sizes_;
    // Monochrome blocks handed out and not yet given back.
    std::vector<u32 *> glyph_blocks_;
    std::vector<freetype_face_verdict> file_faces_;
    std::string load_error_;
};

} // namespace tavrin::epoc::adapter
