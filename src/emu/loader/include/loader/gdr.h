#pragma once

// GDR font stores: the phones' bitmap fonts. A store is read whole and every
// glyph decoded to plain 1-bit rows, so nothing refers back to the file's
// bytes once parse_store returns. Filled once, then only read.

#include <common/types.h>

#include <memory>
#include <string>
#include <vector>

namespace tavrin::common {
class ro_stream;
}

namespace tavrin::loader::gdr {

inline constexpr u32 store_uid1 = 0x10000037;
inline constexpr u32 store_uid2 = 0x10000039;
inline constexpr u32 store_check = 0x47393853;
// This format version keeps each character's metric beside its offset.
inline constexpr u32 inline_metrics_format = 40;

struct header {
    u32 uid1 = 0;
    u32 uid2 = 0;
    u32 uid3 = 0;
    u32 check = 0;
    u32 words[5] = {}; // words[1] is the format version
    std::vector<std::u16string> strings;

    u32 format() const { return words[1]; }
};

struct code_section_header {
    u16 start = 0;
    u16 end = 0; // inclusive
    u32 unknown[2] = {};
};

struct font_bitmap_header {
    u32 uid = 0;
    u8 italic = 0;
    u8 bold = 0;
    u8 factor = 0;
    u8 cell_height = 0;
    u8 ascent = 0;
    u8 max_char_width = 0;
    u8 max_normal_char_width = 0;
    u32 unknown = 0;
    u32 unknown2[2] = {};
    u32 code_section_count = 0;
};

struct character_metric {
    s8 ascent = 0;
    s8 height = 0;
    s8 left_adjust = 0;
    s8 advance = 0;
    s8 right_adjust = 0;

    int width() const { return advance - left_adjust - right_adjust; }
};

struct character {
    // The metric table entry, or the bitmap's default metric.
    const character_metric *metric = nullptr;
    // Rows of width bits back to back, bit n in word n / 32 at n % 32.
    std::vector<u32> data;
};

struct code_section {
    code_section_header header;
    std::vector<character> chars; // one per code, start to end
};

struct font_bitmap {
    font_bitmap_header header;
    std::vector<character_metric> metrics;
    std::vector<code_section> code_sections;
    // Held apart so that sorting the bitmaps keeps the characters' pointers.
    std::unique_ptr<character_metric> default_metric = std::make_unique<character_metric>();
    u32 coverage[4] = {};

    u32 uid() const { return header.uid; }
    // The character of a code; null when no section has it.
    const character *find(u32 code) const;
};

struct typeface_font_bitmap_header {
    u32 uid = 0;
    u8 unknown[2] = {};
};

struct typeface_header {
    std::u16string name;
    u8 flags = 0; // bit 0 proportional, bit 1 serif, bit 2 symbol
    std::vector<typeface_font_bitmap_header> entries;
};

struct typeface {
    std::u16string name;
    u8 flags = 0;
    std::vector<typeface_font_bitmap_header> entries;
    std::vector<font_bitmap *> font_bitmaps; // into the store, entry order
    u32 coverage[4] = {};
    u32 style = 0; // bit 0 italic, bit 1 bold
};

struct file_store {
    header head;
    std::vector<font_bitmap> font_bitmaps; // sorted by UID
    std::vector<typeface> typefaces;       // file order
    std::u16string common_prefix;
};

// Each reads from the stream's position; false on a short read or a failed
// check. The reader logs nothing.
bool parse_store(common::ro_stream *stream, file_store &store);
bool parse_store_header(common::ro_stream *stream, header &head);
bool parse_font_bitmap_headers(common::ro_stream *stream, std::vector<font_bitmap_header> &headers,
                               std::vector<std::vector<code_section_header>> &sections, bool inline_metrics);
bool parse_font_bitmap_header(common::ro_stream *stream, font_bitmap_header &head,
                              std::vector<code_section_header> &sections, bool inline_metrics);
bool parse_code_section_header(common::ro_stream *stream, code_section_header &head);
bool parse_typeface_list_headers(common::ro_stream *stream, std::vector<typeface_header> &headers,
                                 std::u16string &common_prefix);
bool parse_typeface_list_header(common::ro_stream *stream, typeface_header &head);
bool parse_typeface_font_bitmap_header(common::ro_stream *stream, typeface_font_bitmap_header &head);
bool parse_font_bitmap_character_metrics(common::ro_stream *stream, std::vector<character_metric> &metrics);
bool parse_font_bitmap_character_metric(common::ro_stream *stream, character_metric &metric);
bool parse_font_code_section_comps(common::ro_stream *stream, std::vector<character_metric> &metric_table,
                                   character_metric &default_metric, code_section &section, bool inline_metrics);

// The common prefix rule over typeface names (empty below two names).
std::u16string common_name_prefix(const std::vector<std::u16string> &names);

// Style bits a name gives after the prefix ("Bold", "BI", ...).
u32 style_from_name(const std::u16string &name, const std::u16string &prefix);

} // namespace tavrin::loader::gdr
