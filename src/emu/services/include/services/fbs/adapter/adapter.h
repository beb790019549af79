#pragma once

// Font file adapters: one object per font file that answers everything the
// font and bitmap server asks about the faces inside it (names and style,
// characters, sizes, advances, glyphs in the guest's format and glyphs for the
// window server's atlas), the factory that builds them, the guest's
// monochrome glyph encoding and the text shaping every adapter shares.
//
// Threads: adapters are called with the kernel lock held, from the OS thread
// (font requests) and the timing thread (atlas glyphs while a screen is
// composed). They hold no locks of their own.

#include <common/types.h>
#include <common/vecx.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::epoc {

enum class glyph_bitmap_type : u16 {
    // The group encoding of compress_monochrome_glyph.
    monochrome = 1,
    // One coverage byte per pixel, rows of exactly width bytes, top row first.
    antialiased = 2,
};

// A 16-bit descriptor buffer of kind 0 as the guest lays it out in a face
// record: length in the low 24 bits of the header, the kind in the top 4,
// then room for 32 UTF-16 units.
struct open_font_name {
    static constexpr u32 capacity = 32;
    u32 header = 0;
    char16_t units[capacity]{};

    std::u16string_view view() const;
    // Longer names are cut to the buffer; nothing past it is written.
    void assign(std::u16string_view name);
};
static_assert(sizeof(open_font_name) == 68);

// Style bits of open_font_face_attrib::style.
enum open_font_style : u32 {
    open_font_style_bold = 1,
    open_font_style_italic = 2,
    open_font_style_serif = 4,
    open_font_style_mono_width = 8,
    open_font_style_symbol = 16,
};

struct open_font_face_attrib {
    open_font_name name;
    u32 coverage[4]{};
    u32 style = 0;
    u32 reserved = 0;
    open_font_name family_name;
    open_font_name local_full_name;
    open_font_name local_family_name;
    s32 min_size_in_pixels = 0;
    u32 reserved2 = 0;
};
static_assert(sizeof(open_font_face_attrib) == 304);

struct open_font_metrics {
    s16 design_height = 0;
    s16 ascent = 0;
    s16 descent = 0;
    s16 max_height = 0;
    s16 max_depth = 0;
    s16 max_width = 0;
    s16 reserved[2]{};
};
static_assert(sizeof(open_font_metrics) == 16);

struct open_font_character_metric {
    s16 width = 0;
    s16 height = 0;
    s16 horizontal_bearing_x = 0;
    s16 horizontal_bearing_y = 0;
    s16 horizontal_advance = 0;
    s16 vertical_bearing_x = 0;
    s16 vertical_bearing_y = 0;
    s16 vertical_advance = 0;
    glyph_bitmap_type bitmap_type = glyph_bitmap_type::antialiased;
};
static_assert(sizeof(open_font_character_metric) == 18);

struct open_font_shaping_parameter {
    u32 start = 0;
    u32 end = 0;
};

// Followed by n glyph codes (u32), n + 1 positions (two s16 each) and n text
// indices (u16): 10n + 4 bytes.
struct open_font_shaping_header {
    s32 glyph_count = 0;
    s32 char_count = 0;
    u32 reserved0 = 0;
    u32 reserved1 = 0;
};
static_assert(sizeof(open_font_shaping_header) == 16);

} // namespace tavrin::epoc

namespace tavrin::epoc::adapter {

enum class font_file_adapter_kind {
    stb = 1,
    gdr = 2,
    freetype = 3,
};

// One glyph placed in an atlas. The rectangle is in atlas pixels, right and
// bottom exclusive; offsets are from the pen position and the baseline
// (negative above it). A glyph that could not be placed is all zero.
struct character_info {
    u16 left = 0;
    u16 top = 0;
    u16 right = 0;
    u16 bottom = 0;
    float x_offset = 0;
    float y_offset = 0;
    float advance = 0;
    float right_x_offset = 0;
    float bottom_y_offset = 0;
};
static_assert(sizeof(character_info) == 28);

// The virtual operations keep this order: the linked adapter and the font
// store call through it.
class font_file_adapter_base {
public:
    virtual ~font_file_adapter_base() = default;

    // Whole pixels. Failure: 0 (FreeType) or 0xFFFFFFFF (GDR, stb_truetype).
    virtual u32 get_glyph_advance(u64 face, u32 code, u32 metric, bool vertical) = 0;
    virtual bool is_valid() const = 0;
    virtual bool vectorizable() const = 0;
    virtual s32 line_gap(u64 face, u32 metric);
    virtual bool get_face_attrib(u64 face, open_font_face_attrib &attrib) = 0;
    // The block belongs to the adapter until free_glyph_bitmap takes it back.
    // On entry *type (when given) is the type wanted; on return the one made.
    virtual u8 *get_glyph_bitmap(u64 face, u32 code, u32 metric, s32 *width, s32 *height, u32 &size,
        glyph_bitmap_type *type, open_font_character_metric &metrics) = 0;
    virtual void free_glyph_bitmap(u8 *data) = 0;
    virtual glyph_bitmap_type get_output_bitmap_type() const = 0;
    virtual bool does_glyph_exist(u64 face, u32 code, u32 metric) = 0;
    virtual bool measure_atlas_glyphs(u64 face, const s32 *codes, u64 count, u32 metric, vec2 *sizes) = 0;
    // Pixels of get_atlas_bitmap_bits_per_pixel(), rows atlas_size.x pixels.
    virtual bool render_atlas_glyphs(u64 face, const s32 *codes, u64 count, u32 metric, u8 *atlas,
        vec2 atlas_size, const vec2 *positions, character_info *infos) = 0;
    virtual u64 count() const = 0;
    virtual std::optional<open_font_metrics> get_metric_with_uid(u64 face, u32 uid, u32 *metric_index) = 0;
    virtual bool has_character(u64 face, s32 code, u32 metric) = 0;
    virtual bool make_text_shape(u64 face, const open_font_shaping_parameter &param, const std::u16string &text,
        u32 metric, open_font_shaping_header &header, u8 *buffer);
    // Tag as the big-endian four letters; with dest null only the size.
    virtual bool get_table_content(u64 face, u32 tag, u8 *dest, u32 &size);
    virtual std::optional<open_font_metrics> get_nearest_supported_metric(u64 face, u16 size, u32 *metric_index,
        bool design_height) = 0;
    virtual s32 get_atlas_bitmap_bits_per_pixel() const;
};

// Joiners and marks (U+200C to U+200F), embedding and override controls
// (U+202A to U+202E) and U+FFFE, U+FFFF: shaping and drawing skip them.
bool draws_no_glyph(char16_t c);

// Kind 3 FreeType, 2 GDR, 1 stb_truetype; any other kind gives null. The
// adapter comes back even when it is not valid: the caller checks.
std::unique_ptr<font_file_adapter_base> make_font_file_adapter(font_file_adapter_kind kind, std::vector<u8> &data);
// The same over bytes shared read-only: FreeType's keeps them, the others
// copy what they need.
std::unique_ptr<font_file_adapter_base> make_font_file_adapter(font_file_adapter_kind kind,
                                                               std::shared_ptr<const std::vector<u8>> data);

// Equal types, or an antialiased glyph offered for a monochrome one.
bool can_present_glyph_as(glyph_bitmap_type produced, glyph_bitmap_type wanted);

// Words of the zeroed buffer compress_monochrome_glyph writes into:
// (width x height + 31) / 32 + 5, or more for a tall glyph whose every row
// costs a group header.
s32 monochrome_glyph_word_count(s32 width, s32 height);

// Encodes height rows of width bits each (bit y x width + x of the stream,
// least significant bit of each little-endian word first) into groups of
// repeated and distinct rows. out must hold monochrome_glyph_word_count words,
// zeroed. Answers the number of bits written; the guest's size in bytes is
// ((bits + 31) / 32) x 4.
s32 compress_monochrome_glyph(const u32 *rows, s32 width, s32 height, u32 *out);

// Decodes groups from data (size bytes) into rows of width bits in the same
// stream order (out holds (width x height + 31) / 32 words, zeroed). False
// when the data ends early or a group counts 0 or more rows than remain.
bool decompress_monochrome_glyph(const u8 *data, std::size_t size, s32 width, s32 height, u32 *out);

// Bit n of a glyph stream, word n / 32.
inline bool glyph_stream_bit(const u32 *stream, u64 n) {
    return (stream[n / 32] >> (n % 32)) & 1;
}
inline void set_glyph_stream_bit(u32 *stream, u64 n) {
    stream[n / 32] |= u32{1} << (n % 32);
}

} // namespace tavrin::epoc::adapter
