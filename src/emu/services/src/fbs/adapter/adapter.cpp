// The adapter base's shared behaviour, the factory, the monochrome glyph
// encoding and text shaping. Runs under the kernel lock (see adapter.h).
#include <services/fbs/adapter/adapter.h>
#include <services/fbs/adapter/freetype.h>
#include <services/fbs/adapter/gdr.h>
#include <services/fbs/adapter/stb.h>

#include <common/log.h>

#include <algorithm>
#include <cstring>

namespace tavrin::epoc {

// The low 24 bits of the header are the length. Clamping it to the capacity keeps the view inside
// units whatever the header holds.
std::u16string_view open_font_name::view() const {
    const u32 length = std::min<u32>(header & 0xFFFFFF, capacity);
    return {units, length};
}

// A name longer than the capacity is cut. No terminator is written and units past the new length
// keep their old contents, so readers must go by the header.
void open_font_name::assign(std::u16string_view name) {
    const std::size_t length = std::min<std::size_t>(name.size(), capacity);
    std::copy_n(name.data(), length, units);
    header = static_cast<u32>(length);
}

} // namespace tavrin::epoc

namespace tavrin::epoc::adapter {

s32 font_file_adapter_base::line_gap(u64, u32) {
    return 0;
}

bool font_file_adapter_base::get_table_content(u64, u32, u8 *, u32 &) {
    return false;
}

s32 font_file_adapter_base::get_atlas_bitmap_bits_per_pixel() const {
    return 8;
}

// Covers the zero-width joiners and direction marks, the bidirectional embedding and override
// controls, and two noncharacters. Both passes of make_text_shape use this test, so the counted
// glyphs and the written ones agree.
bool draws_no_glyph(char16_t c) {
    return (c >= 0x200C && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || c == 0xFFFE || c == 0xFFFF;
}

// Meant to be called twice: with no buffer it fills in the counts, from which the caller can size
// the buffer for the second call. For n glyphs the buffer takes n codes of 4 bytes, n + 1
// positions of 4 and n text indices of 2, or 10n + 4 bytes. Three glyphs put codes at 0, positions
// at 12 and indices at 28, and end at 34.
bool font_file_adapter_base::make_text_shape(u64 face, const open_font_shaping_parameter &param,
    const std::u16string &text, u32 metric, open_font_shaping_header &header, u8 *buffer) {
    if (param.start > param.end) {
        LOG_ERROR(service_fbs, "Text start position is larger than text end position in shaping parameter!");
        return false;
    }
    // The end is clamped to the text's size so that the last character is shaped.
    const u64 size = text.size();
    const u64 s = std::min<u64>(param.start, size);
    const u64 e = std::min<u64>(param.end, size);
    header.char_count = static_cast<s32>(e - s);
    header.glyph_count = 0;

    s32 glyphs = 0;
    for (u64 i = s; i < e; i++) {
        glyphs += draws_no_glyph(text[i]) ? 0 : 1;
    }
    header.glyph_count = glyphs;
    if (!buffer) {
        return true;
    }

    u8 *codes = buffer;
    u8 *positions = codes + 4 * static_cast<std::size_t>(glyphs);
    u8 *indices = positions + 4 * (static_cast<std::size_t>(glyphs) + 1);
    const auto put_position = [&](s32 j, s16 x) {
        const s16 pos[2] = {x, 0};
        std::memcpy(positions + 4 * static_cast<std::size_t>(j), pos, 4);
    };
    s16 pen_x = 0;
    s32 j = 0;
    for (u64 i = s; i < e; i++) {
        const char16_t c = text[i];
        if (draws_no_glyph(c)) {
            continue;
        }
        const u32 code = c;
        // Indices count from the start of the text, not from param.start, and keep 16 bits.
        const u16 index = static_cast<u16>(i);
        std::memcpy(codes + 4 * static_cast<std::size_t>(j), &code, 4);
        put_position(j, pen_x);
        std::memcpy(indices + 2 * static_cast<std::size_t>(j), &index, 2);
        u32 advance = get_glyph_advance(face, code, metric, false);
        // An advance of all ones counts as one pixel; added as it is, it would move the pen back
        // by one.
        if (advance == 0xFFFFFFFF) {
            advance = 1;
        }
        pen_x = static_cast<s16>(static_cast<u16>(pen_x) + advance);
        j++;
    }
    // The extra position is where the pen stands after the last glyph, which gives the run's total
    // advance. It is written even when there are no glyphs.
    put_position(j, pen_x);
    return true;
}

std::unique_ptr<font_file_adapter_base> make_font_file_adapter(font_file_adapter_kind kind, std::vector<u8> &data) {
    switch (kind) {
    case font_file_adapter_kind::freetype:
        return std::make_unique<freetype_font_adapter>(data);
    case font_file_adapter_kind::stb:
        return std::make_unique<stb_font_file_adapter>(data);
    case font_file_adapter_kind::gdr:
        return std::make_unique<gdr_font_file_adapter>(data);
    }
    return nullptr;
}

// FreeType's adapter can share the const bytes. The other constructors are reached through a
// writable vector, so they are given a copy.
std::unique_ptr<font_file_adapter_base> make_font_file_adapter(font_file_adapter_kind kind,
                                                               std::shared_ptr<const std::vector<u8>> data) {
    if (!data) {
        return nullptr;
    }
    if (kind == font_file_adapter_kind::freetype) {
        return std::make_unique<freetype_font_adapter>(std::move(data));
    }
    std::vector<u8> copy = *data;
    return make_font_file_adapter(kind, copy);
}

// Coverage values can be reduced to single bits, but single bits cannot be turned back into
// coverage, so the reverse is refused.
bool can_present_glyph_as(glyph_bitmap_type produced, glyph_bitmap_type wanted) {
    return produced == wanted ||
           (produced == glyph_bitmap_type::antialiased && wanted == glyph_bitmap_type::monochrome);
}

// Gives the 32-bit words to reserve for compress_monochrome_glyph. An 8 x 16 glyph gets 4 + 5 = 9
// words. At 8 x 100 the usual sum gives 30, but 100 groups of one row would need 1300 bits, so the
// answer is 41.
s32 monochrome_glyph_word_count(s32 width, s32 height) {
    const s64 w = std::max<s32>(width, 0);
    const s64 h = std::max<s32>(height, 0);
    // Every group costs five header bits and covers at least one row, so a
    // tall glyph can need more than the five spare words.
    const s64 usual = (w * h + 31) / 32 + 5;
    const s64 worst = (w * h + 5 * h + 31) / 32;
    return static_cast<s32>(std::max(usual, worst));
}

namespace {

// Up to 32 bits of a stream from bit pos, least significant first.
u32 read_stream_bits(const u32 *stream, u64 pos, u32 count) {
    const u64 word = pos / 32;
    const u32 shift = pos % 32;
    u64 value = stream[word] >> shift;
    // The next word is read only when the bits run into it, which keeps a read at the end of the
    // stream inside it. From bit 30, four bits take two from this word and two from the next.
    if (shift + count > 32) {
        value |= static_cast<u64>(stream[word + 1]) << (32 - shift);
    }
    return count == 32 ? static_cast<u32>(value) : static_cast<u32>(value & ((u64{1} << count) - 1));
}

// out is zeroed, so only set bits are written.
void write_stream_bits(u32 *stream, u64 pos, u32 value, u32 count) {
    for (u32 i = 0; i < count; i++) {
        if ((value >> i) & 1) {
            set_glyph_stream_bit(stream, pos + i);
        }
    }
}

void copy_stream_bits(const u32 *from, u64 from_pos, u32 *to, u64 to_pos, u64 count) {
    while (count > 0) {
        const u32 n = static_cast<u32>(std::min<u64>(count, 32));
        write_stream_bits(to, to_pos, read_stream_bits(from, from_pos, n), n);
        from_pos += n;
        to_pos += n;
        count -= n;
    }
}

bool rows_equal(const u32 *rows, s32 width, s32 a, s32 b) {
    // Rows are packed with no padding, so row a starts at bit a x width, often in the middle of a
    // word.
    u64 pa = static_cast<u64>(a) * width;
    u64 pb = static_cast<u64>(b) * width;
    for (s32 left = width; left > 0;) {
        const u32 n = static_cast<u32>(std::min(left, 32));
        if (read_stream_bits(rows, pa, n) != read_stream_bits(rows, pb, n)) {
            return false;
        }
        pa += n;
        pb += n;
        left -= static_cast<s32>(n);
    }
    return true;
}

} // namespace

// Writes groups of a flag bit, a four-bit row count and row data: flag 0 is one row to repeat,
// flag 1 is that many separate rows. The output must be zeroed and hold
// monochrome_glyph_word_count words. The result is the length in bits, 0 for a glyph without rows.
s32 compress_monochrome_glyph(const u32 *rows, s32 width, s32 height, u32 *out) {
    if (height < 1 || width < 0) {
        return 0;
    }
    const auto eq = [&](s32 a, s32 b) { return rows_equal(rows, width, a, b); };
    u64 pos = 0;
    s32 c = 0;
    while (c < height) {
        bool repeated = false;
        s32 n = 1;
        // The last row and the last two rows are handled first, so the branches below can look at
        // row c + 2 without passing the end.
        if (c == height - 1) {
            n = 1;
        } else if (c + 1 == height - 1) {
            repeated = eq(c, c + 1);
            n = 2;
        } else if (eq(c, c + 1)) {
            repeated = true;
            if (!eq(c, c + 2)) {
                n = 2;
            } else {
                s32 m = 1;
                while (c + m < height && eq(c, c + m)) {
                    m++;
                }
                // A run of three or more goes out one row short, and its last row opens the next
                // group. Rows A A A B C become A twice, then A and B as separate rows, then C. The
                // limit of 14 keeps the count inside its four bits.
                n = std::min(m - 1, 14);
            }
        } else if (eq(c + 1, c + 2)) {
            n = 2;
        } else {
            // Separate rows run up to the next equal pair, or up to the last row when there is
            // none. Since j is at least c + 2 here, the group always moves forward.
            s32 j = height - 1;
            for (s32 k = c + 2; k + 1 < height; k++) {
                if (eq(k, k + 1)) {
                    j = k;
                    break;
                }
            }
            n = std::min(j - c, 14);
        }
        write_stream_bits(out, pos, repeated ? 0 : 1, 1);
        write_stream_bits(out, pos + 1, static_cast<u32>(n), 4);
        pos += 5;
        const u64 row_bits = static_cast<u64>(width) * (repeated ? 1 : n);
        copy_stream_bits(rows, static_cast<u64>(c) * width, out, pos, row_bits);
        pos += row_bits;
        c += n;
    }
    return static_cast<s32>(pos);
}

// Reverses compress_monochrome_glyph. Bits are only ever set in the output, so it must be zeroed
// beforehand. On false, the rows decoded before the bad group are already in it.
bool decompress_monochrome_glyph(const u8 *data, std::size_t size, s32 width, s32 height, u32 *out) {
    if (width < 0 || height < 0) {
        return false;
    }
    const u64 total_bits = static_cast<u64>(size) * 8;
    u64 pos = 0;
    const auto bit = [&](u64 n) { return (data[n / 8] >> (n % 8)) & 1; };
    const auto take = [&](u64 count, u32 &value) {
        if (pos + count > total_bits) {
            return false;
        }
        value = 0;
        for (u64 i = 0; i < count; i++) {
            value |= static_cast<u32>(bit(pos + i)) << i;
        }
        pos += count;
        return true;
    };
    const auto take_row = [&](s32 y) {
        const u64 w = static_cast<u64>(width);
        if (pos + w > total_bits) {
            return false;
        }
        for (u64 x = 0; x < w; x++) {
            if (bit(pos + x)) {
                set_glyph_stream_bit(out, static_cast<u64>(y) * w + x);
            }
        }
        pos += w;
        return true;
    };
    s32 y = 0;
    while (y < height) {
        u32 distinct = 0;
        u32 n = 0;
        // A count of zero would never move y forward, and a count above the rows left would write
        // past the output, so both end the decoding.
        if (!take(1, distinct) || !take(4, n) || n == 0 || n > static_cast<u32>(height - y)) {
            return false;
        }
        if (distinct) {
            for (u32 i = 0; i < n; i++) {
                if (!take_row(y++)) {
                    return false;
                }
            }
            continue;
        }
        const u64 start = pos;
        for (u32 i = 0; i < n; i++) {
            // Each copy reads the same stored row again. After the last one pos stands just behind
            // that row, where the next group starts.
            pos = start;
            if (!take_row(y++)) {
                return false;
            }
        }
    }
    return true;
}

} // namespace tavrin::epoc::adapter
