// The FreeType adapter. Runs under the kernel lock (see freetype.h).
#include <services/fbs/adapter/freetype.h>

#include <common/cvt.h>
#include <common/log.h>

#include <fmt/format.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include FT_TRUETYPE_TAGS_H

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tavrin::epoc::adapter {

namespace {

// One library serves all adapters here. The first adapter creates it, and the instance is kept
// even if FreeType failed to start, so later adapters do not try again.
std::unique_ptr<freetype_lib_raii> ft_lib_instance;

// FreeType built without its error strings still has the code to show.
std::string ft_error_text(FT_Error error) {
    const char *text = FT_Error_String(error);
    return text ? std::string(text) : fmt::format("FreeType error 0x{:02x}", error);
}

// With no buffer and a length of 0, FreeType just reports the table's size. A missing table counts
// as 0 bytes, which fails the length checks below.
FT_ULong table_length(FT_Face face, FT_ULong tag) {
    FT_ULong length = 0;
    if (FT_Load_Sfnt_Table(face, tag, 0, nullptr, &length) != 0) {
        return 0;
    }
    return length;
}

// Unlike table_length, this tells a missing table from an empty one.
bool has_table(FT_Face face, FT_ULong tag) {
    FT_ULong length = 0;
    return FT_Load_Sfnt_Table(face, tag, 0, nullptr, &length) == 0;
}

// A TrueType face whose tables disagree about the glyph count would let
// FreeType read past loca or hmtx; such faces are dropped. Answers why, or
// null for a face that is consistent.
const char *truetype_tables_fault(FT_Face face) {
    // Without a glyf table there are no TrueType outlines and no loca to check, so the face
    // passes.
    if (!has_table(face, TTAG_glyf)) {
        return nullptr;
    }
    const auto *head = static_cast<const TT_Header *>(FT_Get_Sfnt_Table(face, FT_SFNT_HEAD));
    const auto *maxp = static_cast<const TT_MaxProfile *>(FT_Get_Sfnt_Table(face, FT_SFNT_MAXP));
    const auto *hhea = static_cast<const TT_HoriHeader *>(FT_Get_Sfnt_Table(face, FT_SFNT_HHEA));
    if (!head || !maxp || !hhea) {
        return "head, maxp or hhea is missing";
    }
    const u64 glyphs = maxp->numGlyphs;
    const u64 long_metrics = hhea->number_Of_HMetrics;
    if (glyphs < long_metrics) {
        return "hhea counts more metrics than maxp counts glyphs";
    }
    // loca has one entry more than there are glyphs, because a glyph's end is the next one's
    // start. For 100 glyphs in the short format that is 101 x 2 = 202 bytes.
    const u64 loca_entry = head->Index_To_Loc_Format != 0 ? 4 : 2;
    if (table_length(face, TTAG_loca) < (glyphs + 1) * loca_entry) {
        return "loca is shorter than the glyph count";
    }
    // A long metric takes 4 bytes and each remaining glyph a 2-byte bearing. For 100 glyphs with
    // 60 long metrics that is 240 + 80 = 320 bytes, the same as 2 x 100 + 2 x 60.
    if (table_length(face, TTAG_hmtx) < 2 * glyphs + 2 * long_metrics) {
        return "the horizontal metrics do not cover the glyphs";
    }
    return nullptr;
}

// 26.6 values count 64ths of a pixel, so adding 32 rounds to the nearest: 100, or 1.56 pixels,
// gives 2.
s16 round_26_6(FT_Pos v) {
    return static_cast<s16>((v + 32) >> 6);
}

// A set top bit marks the rest as a glyph index, so 0x80000024 is glyph 36. Other codes go through
// the face's character map, where 0 means the missing glyph.
FT_UInt glyph_of(FT_Face face, u32 code) {
    if (code & 0x80000000) {
        return code & 0x7FFFFFFF;
    }
    return FT_Get_Char_Index(face, code);
}

} // namespace

freetype_lib_raii::freetype_lib_raii() {
    FT_Library lib = nullptr;
    const FT_Error error = FT_Init_FreeType(&lib);
    if (error != 0) {
        LOG_ERROR(service_fbs, "Failed to initialize FreeType library, error: {}", ft_error_text(error));
        return;
    }
    // Set only after a successful start; get_ft_lib's callers and the destructor tell a failed
    // start by the null pointer.
    lib_ = lib;
}

freetype_lib_raii::~freetype_lib_raii() {
    if (lib_) {
        FT_Done_FreeType(lib_);
    }
}

FT_LibraryRec_ *get_ft_lib() {
    return ft_lib_instance ? ft_lib_instance->library() : nullptr;
}

// Copies the bytes, since the faces need them for as long as the adapter lives.
freetype_font_adapter::freetype_font_adapter(const std::vector<u8> &data)
    : freetype_font_adapter(std::make_shared<const std::vector<u8>>(data)) {}

// FreeType reads the font from data_ without copying it, so that block must outlive the faces.
// Null data becomes an empty block, so data_ can always be dereferenced. An adapter left with no
// usable face does not become valid.
freetype_font_adapter::freetype_font_adapter(std::shared_ptr<const std::vector<u8>> data)
    : data_(data ? std::move(data) : std::make_shared<const std::vector<u8>>()) {
    if (!ft_lib_instance) {
        ft_lib_instance = std::make_unique<freetype_lib_raii>();
    }
    FT_Library lib = get_ft_lib();
    if (!lib) {
        return;
    }
    // A face index of -1 opens the file just to learn how many faces it holds.
    FT_Face probe = nullptr;
    FT_Error error = FT_New_Memory_Face(lib, data_->data(), static_cast<FT_Long>(data_->size()), -1, &probe);
    if (error != 0) {
        LOG_ERROR(service_fbs, "FreeType failed to query face count from memory, error: {}", ft_error_text(error));
        load_error_ = ft_error_text(error);
        return;
    }
    const FT_Long face_count = probe->num_faces;
    FT_Done_Face(probe);

    for (FT_Long i = 0; i < face_count; i++) {
        // A verdict is kept for each face in the file, refused ones too, while faces_ holds the
        // accepted ones. The other methods take positions in faces_, so if the second of three
        // faces is refused, the third has index 1.
        freetype_face_verdict &verdict = file_faces_.emplace_back();
        FT_Face face = nullptr;
        error = FT_New_Memory_Face(lib, data_->data(), static_cast<FT_Long>(data_->size()), i, &face);
        if (error != 0) {
            LOG_ERROR(service_fbs, "FreeType failed to read face from memory, error: {}", ft_error_text(error));
            verdict.refusal = ft_error_text(error);
            continue;
        }
        if (const char *fault = truetype_tables_fault(face)) {
            LOG_WARN(service_fbs, "Font face {} is not used: {}", i, fault);
            verdict.refusal = fault;
            FT_Done_Face(face);
            continue;
        }
        verdict.index = static_cast<s64>(faces_.size());
        verdict.family = face->family_name ? face->family_name : "";
        verdict.style = face->style_name ? face->style_name : "";
        verdict.glyphs = face->num_glyphs;
        verdict.units_per_em = face->units_per_EM;
        faces_.push_back(face);
    }
    if (!faces_.empty()) {
        valid_ = true;
        // A remembered size of 0 means unknown, so the first set_font_size for a face always
        // reaches FreeType.
        current_sizes_.assign(faces_.size(), 0);
    }
}

freetype_font_adapter::~freetype_font_adapter() {
    // The faces are closed here, in the body, because data_ is released only after the body ends
    // and the faces still point into it.
    for (FT_Face face : faces_) {
        FT_Done_Face(face);
    }
    // Callers copy the blocks into guest memory; any still out go with the
    // adapter so none leak.
    for (u32 *block : glyph_blocks_) {
        std::free(block);
    }
}

// A number outside faces_ gives null, which the methods below turn into their failure result.
FT_FaceRec_ *freetype_font_adapter::face_at(u64 face) const {
    return face < faces_.size() ? faces_[face] : nullptr;
}

// A face has one current size, shared by all callers, so each method that loads glyphs sets its
// own size first. The remembered size changes only on success and saves a repeated call to
// FreeType.
bool freetype_font_adapter::set_font_size(u64 face, u32 pixels) {
    FT_Face f = face_at(face);
    if (!f) {
        return false;
    }
    if (current_sizes_[face] != 0 && current_sizes_[face] == pixels) {
        return true;
    }
    const FT_Error error = FT_Set_Pixel_Sizes(f, 0, pixels);
    if (error != 0) {
        LOG_ERROR(service_fbs, "Failed to set character size for face, error: {}", ft_error_text(error));
        return false;
    }
    current_sizes_[face] = pixels;
    return true;
}

bool freetype_font_adapter::get_face_attrib(u64 face, open_font_face_attrib &attrib) {
    FT_Face f = face_at(face);
    if (!f) {
        return false;
    }
    const std::string family = f->family_name ? f->family_name : "";
    const std::string style = f->style_name ? f->style_name : "";
    const std::u16string family16 = common::utf8_to_ucs2(family);
    const std::u16string full16 = common::utf8_to_ucs2(family + " " + style);
    // The full name joins family and style, as in "Sample Bold", and assign cuts what does not
    // fit. The local names get the same text as the plain ones.
    attrib.name.assign(full16);
    attrib.local_full_name.assign(full16);
    attrib.family_name.assign(family16);
    attrib.local_family_name.assign(family16);

    attrib.style = 0;
    if (f->style_flags & FT_STYLE_FLAG_BOLD) {
        attrib.style |= open_font_style_bold;
    }
    if (f->style_flags & FT_STYLE_FLAG_ITALIC) {
        attrib.style |= open_font_style_italic;
    }
    if (f->face_flags & FT_FACE_FLAG_FIXED_WIDTH) {
        attrib.style |= open_font_style_mono_width;
    }
    // Without a head or OS/2 table the minimum size and the coverage keep the values the caller
    // passed in.
    if (const auto *head = static_cast<const TT_Header *>(FT_Get_Sfnt_Table(f, FT_SFNT_HEAD))) {
        attrib.min_size_in_pixels = head->Lowest_Rec_PPEM;
    }
    if (const auto *os2 = static_cast<const TT_OS2 *>(FT_Get_Sfnt_Table(f, FT_SFNT_OS2))) {
        attrib.coverage[0] = static_cast<u32>(os2->ulUnicodeRange1);
        attrib.coverage[1] = static_cast<u32>(os2->ulUnicodeRange2);
        attrib.coverage[2] = static_cast<u32>(os2->ulUnicodeRange3);
        attrib.coverage[3] = static_cast<u32>(os2->ulUnicodeRange4);
        // The second PANOSE byte describes the serifs. 11 to 13 are its sans serif forms, and 0
        // and 1 classify nothing, so those values leave the serif flag clear.
        const u8 serif_style = os2->panose[1];
        if ((serif_style >= 2 && serif_style <= 10) || serif_style > 13) {
            attrib.style |= open_font_style_serif;
        }
    }
    return true;
}

s32 freetype_font_adapter::line_gap(u64 face, u32 metric) {
    FT_Face f = face_at(face);
    if (!f || !set_font_size(face, metric)) {
        return 0;
    }
    const FT_Size_Metrics &m = f->size->metrics;
    // The descender is negative, so adding it takes off the part below the baseline. A height of
    // 1280, an ascender of 960 and a descender of -256 leave 64, or one pixel.
    FT_Pos gap = m.height - m.ascender + m.descender;
    if (FT_IS_SFNT(f)) {
        const auto *os2 = static_cast<const TT_OS2 *>(FT_Get_Sfnt_Table(f, FT_SFNT_OS2));
        // FreeType marks an absent OS/2 table with version 0xFFFF. Otherwise the gap comes from
        // the table in font units, and y_scale turns it into 26.6 pixels. A negative gap ends up
        // as 0.
        if (os2 && os2->version != 0xFFFF) {
            gap = FT_MulFix(os2->sTypoLineGap, m.y_scale);
        }
    }
    const s16 rounded = static_cast<s16>((gap + 32) >> 6);
    return std::max<s32>(rounded, 0);
}

// Finds the pixel size to use for a requested size. A design height is scaled by 0.9 and
// truncated, so 15 gives 13. Otherwise the face's bounding box is fitted to the request by trying
// sizes. The face is left set to the chosen size, and the metrics are read from it.
std::optional<open_font_metrics> freetype_font_adapter::get_nearest_supported_metric(u64 face, u16 size,
    u32 *metric_index, bool design_height) {
    FT_Face f = face_at(face);
    if (!f) {
        return std::nullopt;
    }
    u32 pixels = 0;
    if (design_height) {
        pixels = static_cast<u32>(static_cast<float>(size) * 0.9f);
    } else {
        const FT_Long box_height = f->bbox.yMax - f->bbox.yMin;
        if (box_height <= 0) {
            // No box to fit: the requested size stands.
            pixels = size;
        } else {
            const FT_Long target = static_cast<FT_Long>(size) * 64;
            const auto scaled_height = [&](u32 p) -> std::optional<FT_Long> {
                if (FT_Set_Pixel_Sizes(f, p, p) != 0) {
                    return std::nullopt;
                }
                return FT_MulFix(box_height, f->size->metrics.y_scale);
            };
            // FreeType caps pixel sizes at 0xFFFF: past it the box stops
            // growing, so the search does too. A face too tall for even one
            // pixel gets one, not the 0 that FreeType would read as 1 anyway.
            constexpr u32 max_pixels = 0xFFFF;
            // The first guess comes from proportion: 1000 units per em, a box of 1200 units and a
            // request of 24 give 20. Rounding in FreeType's scale can put it slightly off, so the
            // loops below correct it.
            pixels = static_cast<u32>(std::clamp<FT_Long>(
                static_cast<FT_Long>(f->units_per_EM) * size / box_height, 1, max_pixels));
            // The search touches FreeType's size directly; the remembered one
            // is set again below.
            current_sizes_[face] = 0;
            std::optional<FT_Long> h = scaled_height(pixels);
            // Steps up until the box reaches the request, then down while it is taller. The chosen
            // size therefore fits within the request, unless even one pixel is too tall.
            while (h && *h < target && pixels < max_pixels) {
                pixels++;
                h = scaled_height(pixels);
            }
            if (h && pixels >= 2 && *h > target) {
                u32 p = 0;
                do {
                    p = pixels;
                    pixels--;
                    h = scaled_height(pixels);
                } while (h && p >= 3 && *h > target);
            }
            if (!h) {
                return std::nullopt;
            }
        }
    }
    // The search may have left FreeType at another size, so the memory is cleared to make
    // set_font_size apply this one.
    current_sizes_[face] = 0;
    if (!set_font_size(face, pixels)) {
        return std::nullopt;
    }
    // The pixel size itself is the metric index, the value the other methods take as metric.
    if (metric_index) {
        *metric_index = pixels;
    }
    const FT_Size_Metrics &m = f->size->metrics;
    open_font_metrics metrics;
    metrics.design_height = static_cast<s16>(design_height ? size : pixels);
    metrics.ascent = static_cast<s16>((m.ascender + 32) >> 6);
    // Negates and rounds in one step: a descender of -300 gives 332 >> 6 = 5, a positive depth
    // below the baseline.
    metrics.descent = static_cast<s16>((32 - m.descender) >> 6);
    metrics.max_height = static_cast<s16>((m.height + 32) >> 6);
    metrics.max_depth = 0;
    metrics.max_width = static_cast<s16>((m.max_advance + 32) >> 6);
    return metrics;
}

u32 freetype_font_adapter::get_glyph_advance(u64 face, u32 code, u32 metric, bool vertical) {
    FT_Face f = face_at(face);
    if (!f) {
        return 0;
    }
    const FT_UInt glyph = glyph_of(f, code);
    if (!set_font_size(face, metric)) {
        return 0;
    }
    const FT_Error error = FT_Load_Glyph(f, glyph, FT_LOAD_ADVANCE_ONLY);
    if (error != 0) {
        LOG_ERROR(service_fbs, "Failed to load glyph for face to get glyph advance, error: {}", ft_error_text(error));
        return 0;
    }
    const u32 v = static_cast<u32>(vertical ? f->glyph->advance.y : f->glyph->advance.x);
    // The shift by 10 turns 26.6 into 16.16, and 0x8000 is half a pixel. An advance of 608, or 9.5
    // pixels, gives 10.
    return ((v << 10) + 0x8000) >> 16;
}

// Looks up characters only. The top-bit form for glyph indices is understood by does_glyph_exist,
// not here.
bool freetype_font_adapter::has_character(u64 face, s32 code, u32) {
    FT_Face f = face_at(face);
    return f && FT_Get_Char_Index(f, static_cast<FT_ULong>(static_cast<u32>(code))) != 0;
}

bool freetype_font_adapter::does_glyph_exist(u64 face, u32 code, u32) {
    FT_Face f = face_at(face);
    if (!f) {
        return false;
    }
    if (code & 0x80000000) {
        // A glyph index needs no lookup; it exists if it is below the face's glyph count.
        return (code & 0x7FFFFFFF) < static_cast<u32>(f->num_glyphs);
    }
    return FT_Get_Char_Index(f, code) != 0;
}

// The result has one of two owners. A monochrome glyph is a compressed block that stays with the
// adapter until free_glyph_bitmap. An antialiased one points into FreeType's glyph slot, and the
// next load on this face overwrites it, so the caller must copy it first. The type parameter
// carries the wanted form in and the produced form out.
u8 *freetype_font_adapter::get_glyph_bitmap(u64 face, u32 code, u32 metric, s32 *width, s32 *height, u32 &size,
    glyph_bitmap_type *type, open_font_character_metric &metrics) {
    FT_Face f = face_at(face);
    if (!f) {
        return nullptr;
    }
    const FT_UInt glyph = glyph_of(f, code);
    if (!set_font_size(face, metric)) {
        return nullptr;
    }
    FT_Int32 flags = FT_LOAD_RENDER;
    if (type && *type == glyph_bitmap_type::monochrome) {
        flags |= FT_LOAD_TARGET_MONO;
    }
    const FT_Error error = FT_Load_Glyph(f, glyph, flags);
    if (error != 0) {
        LOG_ERROR(service_fbs, "Failed to load glyph for face to get glyph bitmap, error: {}", ft_error_text(error));
        return nullptr;
    }
    FT_GlyphSlot slot = f->glyph;
    FT_Bitmap &bitmap = slot->bitmap;
    const s32 w = static_cast<s32>(bitmap.width);
    const s32 rows = static_cast<s32>(bitmap.rows);
    if (width) {
        *width = w;
    }
    if (height) {
        *height = rows;
    }
    // Counts one byte per pixel, which holds for antialiased glyphs; the monochrome branch
    // replaces it with the compressed size.
    size = static_cast<u32>(w) * static_cast<u32>(rows);
    // Decided by what FreeType delivered, not by the request: a font's embedded bitmaps can be
    // monochrome even when grey was asked for.
    const glyph_bitmap_type produced =
        bitmap.pixel_mode == FT_PIXEL_MODE_MONO ? glyph_bitmap_type::monochrome : glyph_bitmap_type::antialiased;
    if (type) {
        *type = produced;
    }
    metrics.bitmap_type = produced;
    metrics.width = static_cast<s16>(w);
    metrics.height = static_cast<s16>(rows);
    metrics.horizontal_bearing_x = static_cast<s16>(slot->bitmap_left);
    metrics.horizontal_bearing_y = static_cast<s16>(slot->bitmap_top);
    metrics.horizontal_advance = round_26_6(slot->metrics.horiAdvance);
    metrics.vertical_bearing_x = round_26_6(slot->metrics.vertBearingX);
    metrics.vertical_bearing_y = round_26_6(slot->metrics.vertBearingY);
    metrics.vertical_advance = round_26_6(slot->metrics.vertAdvance);

    // FreeType's pitch may be negative (bottom-up rows); row y starts at
    // the first row's address plus y x pitch either way.
    const s32 pitch = bitmap.pitch;
    u8 *first_row = bitmap.buffer;
    if (pitch < 0 && first_row) {
        first_row = bitmap.buffer + static_cast<std::ptrdiff_t>(-pitch) * (rows - 1);
    }

    if (produced == glyph_bitmap_type::monochrome) {
        const u64 bits = static_cast<u64>(w) * static_cast<u64>(rows);
        // The extra word keeps the stream from being empty when the glyph has no pixels.
        std::vector<u32> stream((bits + 31) / 32 + 1, 0);
        for (s32 y = 0; y < rows; y++) {
            const u8 *row = first_row + static_cast<std::ptrdiff_t>(y) * pitch;
            for (s32 x = 0; x < w; x++) {
                // FreeType puts the leftmost pixel in a byte's top bit, while the stream starts at
                // the lowest bit, so the order is turned round here: pixel 0 is tested with 0x80
                // and stored as bit 0 of its row.
                if (row[x / 8] & (0x80 >> (x % 8))) {
                    set_glyph_stream_bit(stream.data(), static_cast<u64>(y) * w + x);
                }
            }
        }
        const s32 words = monochrome_glyph_word_count(w, rows);
        // The block must be zeroed because the compressor writes only the set bits.
        auto *block = static_cast<u32 *>(std::calloc(static_cast<std::size_t>(words), 4));
        if (!block) {
            return nullptr;
        }
        const s32 written = compress_monochrome_glyph(stream.data(), w, rows, block);
        // The bit count is rounded up to whole words and given in bytes: 47 bits take 2 words, so
        // 8 bytes.
        size = static_cast<u32>((written + 31) / 32) * 4;
        glyph_blocks_.push_back(block);
        return reinterpret_cast<u8 *>(block);
    }

    if (!first_row) {
        // An empty glyph (a space) has no buffer but is still a glyph.
        static u8 empty_glyph = 0;
        return &empty_glyph;
    }
    // Rows moved together so that row y starts at y x width.
    if (pitch > w && rows >= 2) {
        // Row 0 is already in place. Going upward is required, because a row moves toward the
        // start and so never covers one still to be moved. The slot's own buffer is changed, but
        // not its pitch.
        for (s32 y = 1; y < rows; y++) {
            std::memmove(first_row + static_cast<std::ptrdiff_t>(y) * w,
                first_row + static_cast<std::ptrdiff_t>(y) * pitch, static_cast<std::size_t>(w));
        }
    }
    return first_row;
}

// Looks the pointer up among the monochrome blocks and ignores others, so antialiased results,
// which belong to FreeType, and the shared empty glyph can be passed here too.
void freetype_font_adapter::free_glyph_bitmap(u8 *data) {
    const auto it = std::find(glyph_blocks_.begin(), glyph_blocks_.end(), reinterpret_cast<u32 *>(data));
    if (it == glyph_blocks_.end()) {
        return;
    }
    std::free(*it);
    glyph_blocks_.erase(it);
}

bool freetype_font_adapter::get_table_content(u64 face, u32 tag, u8 *dest, u32 &size) {
    FT_Face f = face_at(face);
    if (!f) {
        return false;
    }
    // Without a destination the length goes in as 0, which makes FreeType report the table's size.
    // With one, size is the number of bytes to load. On failure size is left as it was.
    FT_ULong length = dest ? size : 0;
    if (FT_Load_Sfnt_Table(f, tag, 0, dest, &length) != 0) {
        return false;
    }
    size = static_cast<u32>(length);
    return true;
}

// Asks FreeType for bitmap dimensions without drawing. A character that fails gets a 0 x 0 size
// and the rest go on; false is answered only for a bad face or size.
bool freetype_font_adapter::measure_atlas_glyphs(u64 face, const s32 *codes, u64 count, u32 metric, vec2 *sizes) {
    FT_Face f = face_at(face);
    if (!f || !set_font_size(face, metric)) {
        return false;
    }
    for (u64 i = 0; i < count; i++) {
        const FT_Error error = FT_Load_Char(f, static_cast<FT_ULong>(static_cast<u32>(codes[i])),
            FT_LOAD_BITMAP_METRICS_ONLY);
        if (error != 0) {
            LOG_WARN(service_fbs, "Failed to load character code 0x{:X} for face to measure glyph atlas, error: {}",
                static_cast<u32>(codes[i]), ft_error_text(error));
            sizes[i] = {0, 0};
            continue;
        }
        sizes[i] = {static_cast<s32>(f->glyph->bitmap.width), static_cast<s32>(f->glyph->bitmap.rows)};
    }
    return true;
}

// Draws characters at the positions the caller packed from measure_atlas_glyphs, four bytes to a
// pixel. A character that fails gets an empty info and does not stop the others. Atlas pixels
// outside the drawn rectangles are not cleared.
bool freetype_font_adapter::render_atlas_glyphs(u64 face, const s32 *codes, u64 count, u32 metric, u8 *atlas,
    vec2 atlas_size, const vec2 *positions, character_info *infos) {
    FT_Face f = face_at(face);
    if (!f || !set_font_size(face, metric)) {
        return false;
    }
    for (u64 i = 0; i < count; i++) {
        const u32 code = static_cast<u32>(codes[i]);
        // The packed rectangle is what measuring answered; the LCD bitmap
        // can be wider and is cut to it.
        vec2 packed{0, 0};
        FT_Error error = FT_Load_Char(f, code, FT_LOAD_BITMAP_METRICS_ONLY);
        if (error == 0) {
            packed = {static_cast<s32>(f->glyph->bitmap.width), static_cast<s32>(f->glyph->bitmap.rows)};
            // Loaded again without the metrics flag, because the render call below needs a real
            // outline in the slot.
            error = FT_Load_Char(f, code, 0);
        }
        if (error == 0) {
            error = FT_Render_Glyph(f->glyph, FT_RENDER_MODE_LCD);
        }
        if (error != 0) {
            LOG_WARN(service_fbs, "Failed to render character code 0x{:X} for face to get glyph atlas, error: {}",
                code, ft_error_text(error));
            infos[i] = {};
            continue;
        }
        FT_GlyphSlot slot = f->glyph;
        const FT_Bitmap &bitmap = slot->bitmap;
        const s32 subpixels = static_cast<s32>(bitmap.width);
        // The LCD bitmap has three samples to a pixel, so its width is divided by 3 before it is
        // cut to the packed width.
        const s32 w = std::min(subpixels / 3, packed.x);
        const s32 rows = std::min(static_cast<s32>(bitmap.rows), packed.y);
        const vec2 at = positions[i];
        if (rows > 0 && subpixels >= 3 && bitmap.buffer) {
            const s32 pitch = bitmap.pitch;
            const u8 *first_row = pitch < 0
                ? bitmap.buffer + static_cast<std::ptrdiff_t>(-pitch) * (rows - 1)
                : bitmap.buffer;
            for (s32 y = 0; y < rows; y++) {
                const s64 ay = static_cast<s64>(at.y) + y;
                // Writes stay inside the atlas; the caller's packed
                // rectangle is w x rows from the position.
                if (ay < 0 || ay >= atlas_size.y) {
                    continue;
                }
                const u8 *row = first_row + static_cast<std::ptrdiff_t>(y) * pitch;
                for (s32 x = 0; x < w; x++) {
                    const s64 ax = static_cast<s64>(at.x) + x;
                    if (ax < 0 || ax >= atlas_size.x) {
                        continue;
                    }
                    const u8 r = row[3 * x];
                    const u8 g = row[3 * x + 1];
                    const u8 b = row[3 * x + 2];
                    // m is the strongest of the three samples on a scale of 0 to 1, and n is the
                    // rest up to 1; they weight the two terms of blend.
                    const float m = static_cast<float>(std::max({r, g, b})) / 255.0f;
                    const float n = 1.0f - m;
                    const u32 avg = (static_cast<u32>(r) + g + b) / 3;
                    const u8 lo = std::min({r, g, b});
                    const auto blend = [&](float v, float with_m, float with_n) {
                        // Each term is truncated on its own, so the sum can come out one lower:
                        // three samples of 128 give 64 + 63 = 127.
                        return static_cast<u8>(static_cast<s32>(v * with_m) + static_cast<s32>(with_n * n));
                    };
                    u8 *px = atlas + 4 * (static_cast<std::size_t>(ay) * static_cast<std::size_t>(atlas_size.x) +
                                             static_cast<std::size_t>(ax));
                    px[0] = blend(r, m, r);
                    px[1] = blend(g, m, g);
                    px[2] = blend(b, m, b);
                    // Alpha moves from the smallest sample toward the average as the strongest one
                    // grows. Samples of 255, 128 and 64 have m = 1, so alpha is their average,
                    // 149.
                    px[3] = blend(static_cast<float>(avg), m, lo);
                }
            }
        }
        // Filled in even when nothing was drawn, so a space has an empty rectangle but keeps its
        // advance.
        character_info &info = infos[i];
        info.left = static_cast<u16>(at.x);
        info.top = static_cast<u16>(at.y);
        info.right = static_cast<u16>(at.x + w);
        info.bottom = static_cast<u16>(at.y + rows);
        info.x_offset = static_cast<float>(slot->bitmap_left);
        // bitmap_top counts upward from the baseline, while these offsets grow downward. A top of
        // 12 with 15 rows gives -12 here and 3 for the bottom.
        info.y_offset = -static_cast<float>(slot->bitmap_top);
        info.advance = static_cast<float>(std::labs(slot->advance.x)) / 64.0f;
        info.right_x_offset = static_cast<float>(w + slot->bitmap_left);
        info.bottom_y_offset = static_cast<float>(rows - slot->bitmap_top);
    }
    return true;
}

} // namespace tavrin::epoc::adapter
