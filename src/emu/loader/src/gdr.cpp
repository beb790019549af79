// The GDR font store reader. Counts and offsets come from the file, so every
// table grows one record per successful read (never sized from a count) and
// every glyph read is held to its section's data.
#include <loader/gdr.h>

#include <system/epoc/cardinality.h>

#include <common/algorithm.h>
#include <common/buffer.h>
#include <common/byte_reader.h>
#include <common/scsu.h>

#include <algorithm>
#include <array>
#include <limits>

namespace tavrin::loader::gdr {

namespace {

// Offsets from this value up mark a character without a glyph of its own; in the inline form just
// 0xFFFF does, being the largest 16-bit value.
constexpr u16 absent_offset_table_form = 0x7FFF;
constexpr u16 absent_offset_inline_form = 0xFFFF;
// Bounds the input so that its length fits the s32 the expander takes.
constexpr u64 max_scsu_input = static_cast<u64>(std::numeric_limits<s32>::max() / 4);
// Absent characters cost two bytes of file and up to 2 KiB of glyph each, so
// a hostile store could ask for gigabytes; real stores decode to a few MiB.
constexpr u64 max_store_glyph_words = 32ull << 20;

// A compressed descriptor string of a stream store. The system library has
// the same reader, but it sits above this one; this keeps the loader free of
// it. The stream is left after the bytes the expansion used.
bool read_compressed_string(common::ro_stream &stream, std::u16string &out) {
    utils::cardinality count;
    if (!count.internalize(stream)) {
        return false;
    }
    // The low bit of the stored count is not part of the length: a count of 11 means 5 units.
    const u64 units = count.count >> 1;
    const u64 left = stream.left();
    if (units > left) {
        return false; // every unit takes at least one compressed byte
    }
    const u64 at = stream.tell();
    // The compressed length isn't known in advance, so this reads as much as the text could
    // plausibly take: 5 units ask for 20 bytes, or fewer near the end of the file.
    std::vector<u8> input(static_cast<std::size_t>(std::min({left, units * 2 + 10, max_scsu_input})));
    const u64 got = stream.read(input.data(), input.size());
    std::vector<u8> raw(static_cast<std::size_t>(units * 2));
    s32 consumed = static_cast<s32>(got);
    common::unicode_expander expander;
    // consumed goes in as the number of bytes available and comes out as the number used. An
    // expansion that doesn't fill raw exactly is refused.
    const s32 written = expander.expand(input.data(), consumed, raw.data(), static_cast<s32>(raw.size()));
    if (written < 0 || static_cast<u64>(written) != raw.size()) {
        return false;
    }
    // The read above usually takes in bytes of the next field, so the stream goes back to where
    // the string really ended.
    stream.seek(static_cast<s64>(at + static_cast<u64>(consumed)), common::seek_where::beg);
    out.assign(static_cast<std::size_t>(units), u'\0');
    for (std::size_t i = 0; i < out.size(); i++) {
        // The expander's output is taken low byte first: 0x41, 0x00 becomes 0x0041.
        out[i] = static_cast<char16_t>(raw[i * 2] | (raw[i * 2 + 1] << 8));
    }
    return true;
}

// Bits of one section's data, least significant first, never past its end.
class bit_source {
    const std::vector<u8> &data_;
    u64 pos_;
    u64 end_;

public:
    // start_byte must not lie past the end of data, or left() would wrap to a huge number. The
    // source keeps a reference, so data must outlive it.
    bit_source(const std::vector<u8> &data, u64 start_byte)
        : data_(data)
        , pos_(start_byte * 8)
        , end_(static_cast<u64>(data.size()) * 8) {}

    u64 left() const { return end_ - pos_; }
    void skip(u64 bits) { pos_ += bits; }

    // Callers check left() first.
    u32 take(u32 bits) {
        u32 value = 0;
        for (u32 i = 0; i < bits; i++, pos_++) {
            // The first bit read becomes the lowest bit of the result. From the byte 0x05, take(1)
            // gives 1 and a following take(4) gives 2.
            value |= static_cast<u32>((data_[pos_ >> 3] >> (pos_ & 7)) & 1) << i;
        }
        return value;
    }
};

// Bit 37 is bit 5 of word 1. The caller makes sure that words is long enough.
void set_bit(std::vector<u32> &words, u64 n) {
    words[n >> 5] |= 1u << (n & 31);
}

// Rows in groups of repeated or distinct rows until height rows are there.
bool decode_rows(bit_source &bits, int width, int height, std::vector<u32> &glyph) {
    const u64 w = static_cast<u64>(width);
    int row = 0;
    while (row < height) {
        // Each group starts with 5 bits: one flag for distinct rows and a 4-bit row count, so a
        // group covers at most 15 rows.
        if (bits.left() < 5) {
            return false;
        }
        const bool distinct = bits.take(1) != 0;
        const int count = static_cast<int>(bits.take(4));
        // A count of 0 would never advance the loop, and one beyond the rows left would set bits
        // outside the glyph.
        if (count == 0 || count > height - row) {
            return false;
        }
        // A repeated group stores one row however many it covers: 3 repeated rows of width 8 take
        // 8 bits, 3 distinct ones 24. The check covers the entire group, so the take() calls below
        // need none.
        const u64 stored = distinct ? static_cast<u64>(count) : 1;
        if (bits.left() < stored * w) {
            return false;
        }
        for (u64 r = 0; r < stored; r++) {
            for (u64 x = 0; x < w; x++) {
                if (bits.take(1) == 0) {
                    continue;
                }
                const u64 copies = distinct ? 1 : static_cast<u64>(count);
                for (u64 c = 0; c < copies; c++) {
                    // Rows are packed without padding between them: at width 10, column 3 of row 2
                    // is bit 23.
                    set_bit(glyph, (static_cast<u64>(row) + r + c) * w + x);
                }
            }
        }
        row += count;
    }
    return true;
}

// Negative sizes count as 0, and the bit total is rounded up to whole 32-bit words: 10 by 13 is
// 130 bits, which takes 5 words.
std::vector<u32> blank_glyph(int width, int height) {
    const u64 bits = static_cast<u64>(std::max(width, 0)) * static_cast<u64>(std::max(height, 0));
    return std::vector<u32>(static_cast<std::size_t>((bits + 31) / 32), 0);
}

// An inclusive code range, the index of the coverage word it belongs to and the bits that it sets
// there.
struct coverage_range {
    u32 lo;
    u32 hi;
    int word;
    u32 bits;
};

// A range may stand here twice, as 0x1100 to 0x11FF does with a bit in word 0 and another in word
// 1, so the search must not stop at the first match.
constexpr std::array<coverage_range, 30> coverage_ranges = {{
    {0x0000, 0x024F, 0, 0x00000001}, {0x1E02, 0x1EF3, 0, 0x00000001}, {0x0370, 0x03FF, 0, 0x00000080},
    {0x0400, 0x04FF, 0, 0x00000200}, {0x0530, 0x058F, 0, 0x00000400}, {0x0590, 0x05FF, 0, 0x00000800},
    {0x0600, 0x06FF, 0, 0x00002000}, {0x0900, 0x097F, 0, 0x00008000}, {0x0980, 0x09FF, 0, 0x00010000},
    {0x0A00, 0x0A7F, 0, 0x00020000}, {0x0A80, 0x0AFF, 0, 0x00040000}, {0x0B00, 0x0B7F, 0, 0x00080000},
    {0x0B80, 0x0BFF, 0, 0x00100000}, {0x0C00, 0x0C7F, 0, 0x00200000}, {0x0C80, 0x0CFF, 0, 0x00400000},
    {0x0D00, 0x0D7F, 0, 0x00800000}, {0x0E00, 0x0E7F, 0, 0x01000000}, {0x0E80, 0x0EFF, 0, 0x02000000},
    {0x10A0, 0x10FF, 0, 0x08000000}, {0x1100, 0x11FF, 0, 0x10000000}, {0x1100, 0x11FF, 1, 0x00100000},
    {0x2013, 0x204A, 1, 0x0000FFFE}, {0x30A0, 0x30FF, 1, 0x00060000}, {0xAC00, 0xD7AF, 1, 0x00100000},
    {0x3130, 0x318F, 1, 0x00100000}, {0xA960, 0xA97F, 1, 0x00100000}, {0xD7B0, 0xD7FF, 1, 0x00100000},
    {0x4E00, 0x9FFF, 1, 0x08000000}, {0x3400, 0x4DBF, 1, 0x08000000}, {0xF900, 0xFAFF, 1, 0x08000000},
}};
constexpr coverage_range cjk_symbols = {0x3000, 0x303F, 1, 0x08000000};

void add_coverage(u32 (&coverage)[4], u32 start, u32 end) {
    auto apply = [&](const coverage_range &r) {
        // Touching a range at one code is enough to set its bits. A section from 0x0300 to 0x0380
        // reaches into 0x0370 to 0x03FF and sets 0x80 in word 0. Bits are added to what earlier
        // sections set.
        if (start <= r.hi && end >= r.lo) {
            coverage[r.word] |= r.bits;
        }
    };
    for (const coverage_range &r : coverage_ranges) {
        apply(r);
    }
    apply(cjk_symbols);
}

// style uses the same bits as parse_store does for the header flags: 1 for italic, 2 for bold, 3
// for both.
struct style_word {
    std::u16string_view word;
    u32 style;
};

constexpr std::array<style_word, 8> style_words = {{
    {u"bold", 2}, {u"pb", 2}, {u"b", 2}, {u"italic", 1}, {u"pi", 1}, {u"bi", 3}, {u"plain", 0}, {u"p", 0},
}};

} // namespace

// Only the first section whose range holds the code is asked; a later overlapping one is not
// tried. The result points into the section's characters and is valid as long as they stay in
// place.
const character *font_bitmap::find(u32 code) const {
    for (const code_section &s : code_sections) {
        if (code >= s.header.start && code <= s.header.end) {
            const u32 i = code - s.header.start;
            return i < s.chars.size() ? &s.chars[i] : nullptr;
        }
    }
    return nullptr;
}

// uid3 is read but not compared. The strings have to be parsed even by a caller with no use for
// them, since the font bitmap headers follow directly after them in the stream.
bool parse_store_header(common::ro_stream *stream, header &head) {
    common::byte_reader in(*stream);
    u32 string_count = 0;
    if (!in.read(head.uid1) || !in.read(head.uid2) || !in.read(head.uid3) || !in.read(head.check)) {
        return false;
    }
    if (head.uid1 != store_uid1 || head.uid2 != store_uid2 || head.check != store_check) {
        return false;
    }
    for (u32 &w : head.words) {
        if (!in.read(w)) {
            return false;
        }
    }
    if (!in.read(string_count)) {
        return false;
    }
    head.strings.clear();
    for (u32 i = 0; i < string_count; i++) {
        std::u16string s;
        if (!read_compressed_string(*stream, s)) {
            return false;
        }
        head.strings.push_back(std::move(s));
    }
    return true;
}

bool parse_code_section_header(common::ro_stream *stream, code_section_header &head) {
    common::byte_reader in(*stream);
    return in.read(head.start) && in.read(head.end) && in.read(head.unknown[0]) && in.read(head.unknown[1]);
}

bool parse_font_bitmap_header(common::ro_stream *stream, font_bitmap_header &head,
                              std::vector<code_section_header> &sections, bool inline_metrics) {
    common::byte_reader in(*stream);
    if (!in.read(head.uid) || !in.read(head.italic) || !in.read(head.bold) || !in.read(head.factor) ||
        !in.read(head.cell_height) || !in.read(head.ascent) || !in.read(head.max_char_width) ||
        !in.read(head.max_normal_char_width) || !in.read(head.unknown)) {
        return false;
    }
    // The inline form lacks these two fields. Reading them there would shift the stream and turn
    // other bytes into the section count.
    if (!inline_metrics && (!in.read(head.unknown2[0]) || !in.read(head.unknown2[1]))) {
        return false;
    }
    if (!in.read(head.code_section_count)) {
        return false;
    }
    sections.clear();
    for (u32 i = 0; i < head.code_section_count; i++) {
        code_section_header s;
        if (!parse_code_section_header(stream, s)) {
            return false;
        }
        sections.push_back(s);
    }
    return true;
}

// headers and sections grow together, so sections[i] always belongs to headers[i]; parse_store
// pairs them by index.
bool parse_font_bitmap_headers(common::ro_stream *stream, std::vector<font_bitmap_header> &headers,
                               std::vector<std::vector<code_section_header>> &sections, bool inline_metrics) {
    common::byte_reader in(*stream);
    u32 count = 0;
    if (!in.read(count)) {
        return false;
    }
    headers.clear();
    sections.clear();
    for (u32 i = 0; i < count; i++) {
        font_bitmap_header h;
        std::vector<code_section_header> s;
        if (!parse_font_bitmap_header(stream, h, s, inline_metrics)) {
            return false;
        }
        headers.push_back(h);
        sections.push_back(std::move(s));
    }
    return true;
}

bool parse_typeface_font_bitmap_header(common::ro_stream *stream, typeface_font_bitmap_header &head) {
    common::byte_reader in(*stream);
    return in.read(head.uid) && in.read(head.unknown[0]) && in.read(head.unknown[1]);
}

bool parse_typeface_list_header(common::ro_stream *stream, typeface_header &head) {
    // Reads through the byte reader and direct reads of the stream alternate here, so both must
    // work from the same position, with nothing read ahead.
    common::byte_reader in(*stream);
    u32 count = 0;
    if (!read_compressed_string(*stream, head.name) || !in.read(head.flags) || !in.read(count)) {
        return false;
    }
    head.entries.clear();
    for (u32 i = 0; i < count; i++) {
        typeface_font_bitmap_header e;
        if (!parse_typeface_font_bitmap_header(stream, e)) {
            return false;
        }
        head.entries.push_back(e);
    }
    return true;
}

// Returns the longest start of the first name that all names share, ignoring case, in the first
// name's spelling. It stops two characters short of that name's end, so something is left to tell
// the faces apart. "Demob12" and "Demoi12" give "Demo"; fewer than two names give an empty prefix.
std::u16string common_name_prefix(const std::vector<std::u16string> &names) {
    if (names.size() < 2) {
        return {};
    }
    const std::u16string &first = names[0];
    std::u16string prefix;
    for (std::size_t j = 1; j + 1 < first.size(); j++) {
        const std::u16string candidate = first.substr(0, j);
        bool accepted = true;
        for (std::size_t t = 1; t < names.size() && accepted; t++) {
            // A name shorter than j yields a shorter string, which can't equal the candidate, so
            // no length check is needed.
            accepted = common::compare_ignore_case(names[t].substr(0, j), candidate) == 0;
        }
        if (!accepted) {
            break;
        }
        prefix = candidate;
    }
    return prefix;
}

// Looks up the word between the shared prefix and the first digit. With the prefix "Demo",
// "Demob12" leaves "b" and gives 2, and "Demopi14" leaves "pi" and gives 1. A name without a
// digit, or with a word not in the table, gives 0.
u32 style_from_name(const std::u16string &name, const std::u16string &prefix) {
    const auto digit = std::find_if(name.begin(), name.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
    if (digit == name.end()) {
        return 0;
    }
    const std::size_t d = static_cast<std::size_t>(digit - name.begin());
    const std::size_t from = std::min(prefix.size(), name.size());
    // A first digit inside the prefix can't end the word, so the rest of the name is used: with
    // the prefix "A1 ", "A1 bold" leaves "bold".
    const std::size_t to = d < from ? name.size() : d;
    const std::u16string word = common::lowercase_ucs2_string(name.substr(from, to - from));
    for (const style_word &s : style_words) {
        if (word == s.word) {
            return s.style;
        }
    }
    return 0;
}

bool parse_typeface_list_headers(common::ro_stream *stream, std::vector<typeface_header> &headers,
                                 std::u16string &common_prefix) {
    common::byte_reader in(*stream);
    u32 count = 0;
    if (!in.read(count)) {
        return false;
    }
    headers.clear();
    for (u32 i = 0; i < count; i++) {
        typeface_header h;
        if (!parse_typeface_list_header(stream, h)) {
            return false;
        }
        headers.push_back(std::move(h));
    }
    // The prefix depends on every name, so it can be worked out only once the complete list has
    // been read.
    std::vector<std::u16string> names;
    for (const typeface_header &h : headers) {
        names.push_back(h.name);
    }
    common_prefix = common_name_prefix(names);
    return true;
}

bool parse_font_bitmap_character_metric(common::ro_stream *stream, character_metric &metric) {
    common::byte_reader in(*stream);
    return in.read(metric.ascent) && in.read(metric.height) && in.read(metric.left_adjust) &&
           in.read(metric.advance) && in.read(metric.right_adjust);
}

bool parse_font_bitmap_character_metrics(common::ro_stream *stream, std::vector<character_metric> &metrics) {
    common::byte_reader in(*stream);
    u32 count = 0;
    if (!in.read(count)) {
        return false;
    }
    metrics.clear();
    for (u32 i = 0; i < count; i++) {
        character_metric m;
        if (!parse_font_bitmap_character_metric(stream, m)) {
            return false;
        }
        metrics.push_back(m);
    }
    return true;
}

// Reads the section's entry list first, then its data block, and only then decodes the glyphs,
// since the offsets point into that block. Each character ends up with a pointer into metric_table
// or to default_metric, so both must stay where they are for as long as the characters are used.
bool parse_font_code_section_comps(common::ro_stream *stream, std::vector<character_metric> &metric_table,
                                   character_metric &default_metric, code_section &section, bool inline_metrics) {
    common::byte_reader in(*stream);
    const u32 first = section.header.start;
    const u32 last = section.header.end;
    if (last < first) {
        return false;
    }
    const u32 n = last - first + 1;
    u32 entry_count = 0;
    if (!in.read(entry_count) || entry_count != n) {
        return false;
    }
    // Earlier sections of the same bitmap have put their inline metrics in the table already; this
    // section's entry i is at base + i.
    const std::size_t base = metric_table.size();
    std::vector<u16> offsets;
    for (u32 i = 0; i < n; i++) {
        u16 offset = 0;
        if (!in.read(offset)) {
            return false;
        }
        if (inline_metrics) {
            character_metric m;
            u8 unused = 0;
            if (!parse_font_bitmap_character_metric(stream, m) || !in.read(unused)) {
                return false;
            }
            // The caller reserved room for every code, so entries stay put.
            if (metric_table.size() == metric_table.capacity()) {
                return false;
            }
            // Growing past the capacity would move the table and leave the metric pointers of
            // earlier sections dangling, which is why a full table is refused above.
            metric_table.push_back(m);
        }
        offsets.push_back(offset);
    }
    u32 length = 0;
    std::vector<u8> data;
    if (!in.read(length) || !in.read(data, length)) {
        return false;
    }
    const u16 absent = inline_metrics ? absent_offset_inline_form : absent_offset_table_form;
    section.chars.clear();
    section.chars.reserve(n);
    for (u32 i = 0; i < n; i++) {
        const u16 o = offsets[i];
        character ch;
        // An absent character shares the bitmap's default metric and gets a blank glyph of the
        // default advance by the default height; no data is read for it.
        if (o >= absent) {
            ch.metric = &default_metric;
            ch.data = blank_glyph(default_metric.advance, default_metric.height);
            section.chars.push_back(std::move(ch));
            continue;
        }
        // This also guarantees the bit source at least one whole byte, so the take(1) below needs
        // no check of its own.
        if (o >= length) {
            return false;
        }
        bit_source bits(data, o);
        if (inline_metrics) {
            ch.metric = &metric_table[base + i];
        } else {
            // The flag and the index together fill one or two bytes. The byte 0x0A has flag 0 and
            // gives index 5; the bytes 0x03, 0x01 have flag 1 and give index 129. The glyph rows
            // follow right after.
            const bool wide = bits.take(1) != 0;
            const u32 index_bits = wide ? 15 : 7;
            if (bits.left() < index_bits) {
                return false;
            }
            const u32 index = bits.take(index_bits);
            if (index >= metric_table.size()) {
                return false;
            }
            ch.metric = &metric_table[index];
        }
        const int width = ch.metric->width();
        if (width < 0) {
            return false;
        }
        // A negative height counts as 0, so such a glyph is empty and decode_rows reads nothing
        // for it.
        const int height = std::max<int>(ch.metric->height, 0);
        ch.data = blank_glyph(width, height);
        if (!decode_rows(bits, width, height, ch.data)) {
            return false;
        }
        section.chars.push_back(std::move(ch));
    }
    return true;
}

bool parse_store(common::ro_stream *stream, file_store &store) {
    // Results of an earlier parse are dropped first. On failure the store may hold part of the new
    // one, so its content counts only after true is returned.
    store = file_store{};
    if (!parse_store_header(stream, store.head)) {
        return false;
    }
    const bool inline_metrics = store.head.format() == inline_metrics_format;
    std::vector<font_bitmap_header> headers;
    std::vector<std::vector<code_section_header>> sections;
    std::vector<typeface_header> typeface_headers;
    // The file keeps all bitmap headers and then all typeface headers before the first bitmap's
    // glyph data, so both lists have to be read before the loop below.
    if (!parse_font_bitmap_headers(stream, headers, sections, inline_metrics) ||
        !parse_typeface_list_headers(stream, typeface_headers, store.common_prefix)) {
        return false;
    }
    // Sized in one go from headers that were really read, so the references taken in the loop are
    // not disturbed by growth.
    store.font_bitmaps.resize(headers.size());
    u64 glyph_words = 0;
    for (std::size_t b = 0; b < headers.size(); b++) {
        font_bitmap &bitmap = store.font_bitmaps[b];
        bitmap.header = headers[b];
        *bitmap.default_metric = character_metric{static_cast<s8>(headers[b].ascent),
                                                  static_cast<s8>(headers[b].cell_height), 0,
                                                  static_cast<s8>(headers[b].max_normal_char_width), 0};
        u64 codes = 0;
        for (const code_section_header &s : sections[b]) {
            if (s.end < s.start) {
                return false;
            }
            // Summed in 64 bits, as several wide ranges together can exceed 32 bits.
            codes += static_cast<u64>(s.end - s.start) + 1;
        }
        if (inline_metrics) {
            // Each code takes an 8-byte entry, so more than the rest of the
            // file holds cannot be right.
            if (codes > stream->left() / 8) {
                return false;
            }
            // parse_font_code_section_comps never grows the table beyond this, so the exact sum
            // over all sections must be reserved before the first one is parsed.
            bitmap.metrics.reserve(static_cast<std::size_t>(codes));
        } else if (!parse_font_bitmap_character_metrics(stream, bitmap.metrics)) {
            return false;
        }
        for (const code_section_header &s : sections[b]) {
            code_section section;
            section.header = s;
            if (!parse_font_code_section_comps(stream, bitmap.metrics, *bitmap.default_metric, section,
                                               inline_metrics)) {
                return false;
            }
            for (const character &ch : section.chars) {
                glyph_words += ch.data.size();
            }
            // The total runs over all bitmaps of the store and is tested after each section, so
            // decoding stops at the first section that takes it over the limit.
            if (glyph_words > max_store_glyph_words) {
                return false;
            }
            // Coverage follows the section's declared range, so codes whose glyph is absent count
            // too.
            add_coverage(bitmap.coverage, s.start, s.end);
            bitmap.code_sections.push_back(std::move(section));
        }
    }
    // The lookup below is a binary search by uid and needs this order; among equal uids the first
    // in the file is found. Sorting moves the bitmaps, so pointers to them may be taken only
    // afterwards.
    std::stable_sort(store.font_bitmaps.begin(), store.font_bitmaps.end(),
                     [](const font_bitmap &a, const font_bitmap &b) { return a.uid() < b.uid(); });
    for (typeface_header &h : typeface_headers) {
        typeface face;
        face.name = std::move(h.name);
        face.flags = h.flags;
        face.entries = std::move(h.entries);
        for (const typeface_font_bitmap_header &e : face.entries) {
            const auto it = std::lower_bound(store.font_bitmaps.begin(), store.font_bitmaps.end(), e.uid,
                                             [](const font_bitmap &b, u32 uid) { return b.uid() < uid; });
            // A typeface naming a bitmap that the store doesn't hold makes the whole store
            // invalid, not just that face.
            if (it == store.font_bitmaps.end() || it->uid() != e.uid) {
                return false;
            }
            face.font_bitmaps.push_back(&*it);
            // A face gathers the styles and coverage of all its bitmaps: one bold and one italic
            // bitmap together give 3.
            face.style |= (it->header.bold ? 2u : 0u) | (it->header.italic ? 1u : 0u);
            for (int w = 0; w < 4; w++) {
                face.coverage[w] |= it->coverage[w];
            }
        }
        // The name can add style bits but not clear any: "plain" gives 0 and leaves the header
        // flags as they are. Without a shared prefix the names are not consulted.
        if (!store.common_prefix.empty()) {
            face.style |= style_from_name(face.name, store.common_prefix);
        }
        store.typefaces.push_back(std::move(face));
    }
    return true;
}

} // namespace tavrin::loader::gdr
