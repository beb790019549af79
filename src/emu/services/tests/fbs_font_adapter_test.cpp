// The adapter interface's shared parts: the factory, the guest's monochrome
// glyph encoding and its decoder, and text shaping.
#include <services/fbs/adapter/adapter.h>

#include <support/log_capture.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::epoc;
using namespace tavrin::epoc::adapter;

namespace {

// Rows of width bits packed back to back, as the encoder reads them.
std::vector<u32> pack_rows(const std::vector<std::vector<bool>> &rows, s32 width) {
    // The bits are rounded up to whole words and one spare word is added: five rows of 64 pixels
    // are 320 bits, so 10 words and 1 more. Tests that compare decoded pixels with this stream
    // must size their buffer the same way, or the vectors differ in length. With no rows there is
    // still one word to point at.
    std::vector<u32> stream((rows.size() * width + 31) / 32 + 1, 0);
    for (std::size_t y = 0; y < rows.size(); y++) {
        for (s32 x = 0; x < width; x++) {
            if (rows[y][x]) {
                // Rows are not aligned to words or bytes. At width 2, row 1 starts at bit 2,
                // directly behind the last pixel of row 0.
                set_glyph_stream_bit(stream.data(), y * width + x);
            }
        }
    }
    return stream;
}

// The words have the size reserved for the glyph; bits says how much of them the encoder used.
struct encoded {
    std::vector<u32> words;
    s32 bits = 0;
};

encoded encode(const std::vector<u32> &stream, s32 width, s32 height) {
    encoded e;
    // The buffer starts as zeros, so the bits behind the glyph that the encoder leaves alone read
    // as 0 where a test compares a whole word.
    e.words.assign(monochrome_glyph_word_count(width, height), 0);
    e.bits = compress_monochrome_glyph(stream.data(), width, height, e.words.data());
    return e;
}

// The groups as (distinct, count) pairs, read back from the bits.
std::vector<std::pair<int, int>> groups_of(const encoded &e, s32 width) {
    std::vector<std::pair<int, int>> groups;
    s64 pos = 0;
    while (pos < e.bits) {
        // A group starts with five bits: one flag, then a four-bit row count with its lowest bit
        // first. Word 3 with 6 bits used reads as 1, 1 0 0 0, 0: distinct, one row, and a clear
        // pixel.
        const int distinct = glyph_stream_bit(e.words.data(), pos);
        int count = 0;
        for (int i = 0; i < 4; i++) {
            count |= glyph_stream_bit(e.words.data(), pos + 1 + i) << i;
        }
        groups.emplace_back(distinct, count);
        // A distinct group stores count rows, a repeat group stores its row once. At width 64 a
        // distinct group of 4 takes 5 + 256 bits, a repeat group of 4 takes 5 + 64. Even a count
        // of 0 moves on by the five header bits, so the loop ends.
        pos += 5 + static_cast<s64>(width) * (distinct ? count : 1);
    }
    return groups;
}

} // namespace

TEST(font_adapter_factory, builds_the_known_kinds_only) {
    std::vector<u8> junk{'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't'};
    for (const int kind : {0, 4, -1}) {
        // The casts make values that are not among the known kinds; the factory answers those with
        // null instead of an adapter.
        EXPECT_EQ(make_font_file_adapter(static_cast<font_file_adapter_kind>(kind), junk), nullptr) << kind;
    }
    // Not understood, but still built: the font store checks is_valid().
    using k = font_file_adapter_kind;
    for (const auto kind : {k::freetype, k::stb, k::gdr}) {
        const auto a = make_font_file_adapter(kind, junk);
        ASSERT_NE(a, nullptr);
        EXPECT_FALSE(a->is_valid());
        EXPECT_EQ(a->count(), 0u);
    }
}

TEST(font_adapter_factory, glyph_types_present_as_themselves_or_antialiased_as_monochrome) {
    using t = glyph_bitmap_type;
    EXPECT_TRUE(can_present_glyph_as(t::antialiased, t::monochrome));
    EXPECT_FALSE(can_present_glyph_as(t::monochrome, t::antialiased));
    EXPECT_TRUE(can_present_glyph_as(t::monochrome, t::monochrome));
    EXPECT_TRUE(can_present_glyph_as(t::antialiased, t::antialiased));
}

TEST(font_name_record, names_past_32_units_are_cut_to_the_buffer) {
    open_font_face_attrib attrib;
    // The filler makes a write past a name's buffer visible in the field behind it.
    std::memset(&attrib, 0xEE, sizeof attrib);
    attrib.name.assign(u"Sans Bold");
    EXPECT_EQ(attrib.name.header, 9u);
    EXPECT_EQ(attrib.name.view(), u"Sans Bold");
    const std::u16string long_name(40, u'x');
    attrib.family_name.assign(long_name);
    EXPECT_EQ(attrib.family_name.view(), long_name.substr(0, 32));
    // The next field is untouched.
    EXPECT_EQ(attrib.local_full_name.header, 0xEEEEEEEEu);
}

TEST(monochrome_encoding, known_glyphs_encode_to_their_groups) {
    // The count leaves room for the group headers besides the pixels: 8 x 10 has 80 pixel bits,
    // which fill 3 words, yet 8 are asked for, and an empty glyph still gets 5.
    EXPECT_EQ(monochrome_glyph_word_count(8, 10), 8);
    EXPECT_EQ(monochrome_glyph_word_count(0, 0), 5);

    // 1 x 1, bit clear: a distinct group of one row, then the row.
    auto one = encode(pack_rows({{false}}, 1), 1, 1);
    EXPECT_EQ(one.bits, 6);
    EXPECT_EQ(one.words[0], 3u);

    // Read from the lowest bit, 0x11A5 is 1 0100 1 0, then 1 1000 1: a distinct group of two rows
    // (set, clear) and a distinct group of one (set). That makes 5 + 2 + 5 + 1 = 13 bits.
    auto three = encode(pack_rows({{true}, {false}, {true}}, 1), 1, 3);
    EXPECT_EQ(three.bits, 13);
    EXPECT_EQ(three.words[0], 0x11A5u);

    // Expected groups as (distinct, count). The long cases fix the largest group at 14 rows,
    // although four bits could hold 15. The short ones fix where a group ends: a last row may
    // stand in a group of its own, and a pair right behind a change is split over two distinct
    // groups instead of becoming a repeat.
    const struct {
        const char *what;
        std::vector<bool> rows; // one-pixel rows
        std::vector<std::pair<int, int>> groups;
    } cases[] = {
        {"three equal rows", {1, 1, 1}, {{0, 2}, {1, 1}}},
        {"sixteen equal rows", std::vector<bool>(16, true), {{0, 14}, {0, 2}}},
        {"two equal rows", {1, 1}, {{0, 2}}},
        {"two rows differing", {1, 0}, {{1, 2}}},
        {"a pair after a change", {1, 0, 0, 1}, {{1, 2}, {1, 2}}},
        {"a run after a change", {1, 0, 0, 0, 0}, {{1, 2}, {0, 2}, {1, 1}}},
        {"alternating rows", {1, 0, 1, 0, 1, 0}, {{1, 5}, {1, 1}}},
        {"twenty distinct rows", {1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0},
            {{1, 14}, {1, 5}, {1, 1}}},
    };
    for (const auto &c : cases) {
        std::vector<std::vector<bool>> rows;
        for (const bool b : c.rows) {
            rows.push_back({b});
        }
        const auto e = encode(pack_rows(rows, 1), 1, static_cast<s32>(rows.size()));
        EXPECT_EQ(groups_of(e, 1), c.groups) << c.what;
    }
    // A glyph without rows gives no group at all, not a group with a count of 0.
    EXPECT_EQ(encode({0}, 4, 0).bits, 0);
}

TEST(monochrome_encoding, rows_differing_in_one_word_stay_distinct) {
    // Rows of 64 pixels equal in their first 32 and differing in the second.
    std::vector<std::vector<bool>> rows(5, std::vector<bool>(64, true));
    // Both changed pixels, 40 and 63, lie in the second word of their row. Rows 0, 2 and 4 stay
    // equal to each other, but no two neighbours are equal. A comparison that stopped after 32
    // pixels would take the five rows for a run of repeats.
    rows[1][40] = false;
    rows[3][63] = false;
    const auto stream = pack_rows(rows, 64);
    const auto e = encode(stream, 64, 5);
    EXPECT_EQ(groups_of(e, 64), (std::vector<std::pair<int, int>>{{1, 4}, {1, 1}}));
    // 11 words is what pack_rows makes of 5 x 64 pixels, spare word included, so the two vectors
    // can be compared whole.
    std::vector<u32> decoded(11, 0);
    ASSERT_TRUE(decompress_monochrome_glyph(reinterpret_cast<const u8 *>(e.words.data()), e.words.size() * 4, 64, 5,
        decoded.data()));
    EXPECT_EQ(decoded, stream);
}

TEST(monochrome_encoding, random_glyphs_round_trip_within_the_word_count) {
    // The fixed seed gives the same 400 glyphs in each run, so a failure can be repeated.
    std::mt19937 rng(20261227);
    for (int round = 0; round < 400; round++) {
        // Widths from 1 to 70 cross the word limits at 32 and 64, and heights up to 300 need many
        // groups of 14 rows.
        const s32 width = 1 + static_cast<s32>(rng() % 70);
        const s32 height = 1 + static_cast<s32>(rng() % 300);
        // Few distinct rows so that repeats, pairs and runs all occur; a
        // 32-pixel glyph differing in one word is among them.
        std::vector<std::vector<bool>> palette(1 + rng() % 4, std::vector<bool>(width));
        for (auto &row : palette) {
            for (s32 x = 0; x < width; x++) {
                row[x] = rng() & 1;
            }
        }
        std::vector<std::vector<bool>> rows;
        for (s32 y = 0; y < height; y++) {
            // About one row in three is picked at random; the others follow y / 2, which gives
            // equal pairs. With two palette rows that part runs 0, 0, 1, 1, 0, 0, and with one
            // palette row the whole glyph is a single run.
            rows.push_back(palette[(rng() % 3 == 0) ? rng() % palette.size() : (y / 2) % palette.size()]);
        }
        const auto stream = pack_rows(rows, width);
        const auto e = encode(stream, width, height);
        // Callers size the encoder's buffer by this count, so the used bits, rounded up to words,
        // must not exceed it.
        ASSERT_LE((e.bits + 31) / 32, monochrome_glyph_word_count(width, height)) << width << "x" << height;

        // The decoder is told about the used words alone, not the whole buffer, so it has to
        // manage with exactly what the encoder reported.
        const u32 size = static_cast<u32>((e.bits + 31) / 32) * 4;
        std::vector<u32> decoded((static_cast<std::size_t>(width) * height + 31) / 32 + 1, 0);
        ASSERT_TRUE(decompress_monochrome_glyph(reinterpret_cast<const u8 *>(e.words.data()), size, width, height,
            decoded.data()))
            << width << "x" << height;
        EXPECT_EQ(decoded, stream) << width << "x" << height;
    }
}

TEST(monochrome_encoding, the_decoder_refuses_short_and_malformed_data) {
    const auto stream = pack_rows({{true, false}, {false, true}, {true, true}}, 2);
    // The glyph has 6 pixel bits, and one group header already adds 5. One byte therefore cannot
    // hold it, while the four bytes of the first word can.
    const auto e = encode(stream, 2, 3);
    std::vector<u32> out(2, 0);
    const auto *bytes = reinterpret_cast<const u8 *>(e.words.data());
    // The glyph needs its whole last row.
    EXPECT_FALSE(decompress_monochrome_glyph(bytes, 1, 2, 3, out.data()));
    EXPECT_TRUE(decompress_monochrome_glyph(bytes, 4, 2, 3, out.data()));

    // The flag says distinct and the count is 0, a group that would bring the decoder no row.
    const u8 zero_count[] = {0x01, 0x00};
    EXPECT_FALSE(decompress_monochrome_glyph(zero_count, sizeof zero_count, 1, 1, out.data()));
    // A group of 15 rows for a glyph of 2.
    const u8 too_many[] = {0x1F, 0xFF, 0xFF};
    // The three bytes do hold the 5 + 15 bits this group claims, so the refusal comes from the row
    // count and not from the data's length.
    EXPECT_FALSE(decompress_monochrome_glyph(too_many, sizeof too_many, 1, 2, out.data()));
}

namespace {

// Advances from a table; a code missing from it fails as GDR and
// stb_truetype fail.
class table_adapter : public font_file_adapter_base {
public:
    std::map<u32, u32> advances;

    u32 get_glyph_advance(u64, u32 code, u32, bool) override {
        const auto it = advances.find(code);
        // 0xFFFFFFFF is the adapter's answer for a failed advance, not a width.
        return it == advances.end() ? 0xFFFFFFFF : it->second;
    }
    bool is_valid() const override { return true; }
    bool vectorizable() const override { return false; }
    // From here on the overrides mostly fail or return nothing. The shaping tests call
    // make_text_shape, which this class inherits, and what they vary is the advance table.
    bool get_face_attrib(u64, open_font_face_attrib &) override { return false; }
    u8 *get_glyph_bitmap(u64, u32, u32, s32 *, s32 *, u32 &, glyph_bitmap_type *,
        open_font_character_metric &) override {
        return nullptr;
    }
    void free_glyph_bitmap(u8 *) override {}
    glyph_bitmap_type get_output_bitmap_type() const override { return glyph_bitmap_type::monochrome; }
    bool does_glyph_exist(u64, u32, u32) override { return false; }
    bool measure_atlas_glyphs(u64, const s32 *, u64, u32, vec2 *) override { return false; }
    bool render_atlas_glyphs(u64, const s32 *, u64, u32, u8 *, vec2, const vec2 *, character_info *) override {
        return false;
    }
    u64 count() const override { return 1; }
    std::optional<open_font_metrics> get_metric_with_uid(u64, u32, u32 *) override { return std::nullopt; }
    bool has_character(u64, s32, u32) override { return false; }
    std::optional<open_font_metrics> get_nearest_supported_metric(u64, u16, u32 *, bool) override {
        return std::nullopt;
    }
};

// The three parts of a shaping buffer, unpacked. There is one position more than there are codes
// or indices.
struct shaped {
    std::vector<u32> codes;
    std::vector<std::pair<s16, s16>> positions;
    std::vector<u16> indices;
};

// The buffer holds n codes of 4 bytes, n + 1 positions of two s16, then n indices of 2 bytes, 10n
// + 4 bytes in all. For two glyphs the codes take bytes 0 to 7, the positions 8 to 19 and the
// indices 20 to 23. The values are copied out because the buffer is plain bytes.
shaped read_shape(const std::vector<u8> &buffer, s32 n) {
    shaped s;
    const u8 *p = buffer.data();
    for (s32 i = 0; i < n; i++, p += 4) {
        u32 v;
        std::memcpy(&v, p, 4);
        s.codes.push_back(v);
    }
    // The loop includes n: the extra position is where the pen stands after the last glyph.
    for (s32 i = 0; i <= n; i++, p += 4) {
        s16 xy[2];
        std::memcpy(xy, p, 4);
        s.positions.emplace_back(xy[0], xy[1]);
    }
    for (s32 i = 0; i < n; i++, p += 2) {
        u16 v;
        std::memcpy(&v, p, 2);
        s.indices.push_back(v);
    }
    return s;
}

} // namespace

TEST(text_shaping, shapes_glyph_producing_characters_up_to_the_text_end) {
    table_adapter a;
    a.advances = {{'A', 7}, {'B', 5}};
    // The joiner and U+202A give no glyph but count as characters, so indices can skip a place.
    // U+FFFD has no advance in the table and moves the pen by 1: B ends at 5, U+FFFD at 6, A at
    // 13. An end past the text stops at its last character, and an empty range still has its one
    // starting position.
    const struct {
        std::u16string text;
        u32 start, end;
        s32 glyphs, chars;
        std::vector<u16> indices;
        std::vector<std::pair<s16, s16>> positions;
    } cases[] = {
        {u"AB\u200D", 0, 5, 2, 3, {0, 1}, {{0, 0}, {7, 0}, {12, 0}}},
        {u"AB", 0, 2, 2, 2, {0, 1}, {{0, 0}, {7, 0}, {12, 0}}},
        {u"\u202AB\uFFFDA", 0, 4, 3, 4, {1, 2, 3}, {{0, 0}, {5, 0}, {6, 0}, {13, 0}}},
        {u"AB", 1, 1, 0, 0, {}, {{0, 0}}},
        {u"", 0, 3, 0, 0, {}, {{0, 0}}},
    };
    for (const auto &c : cases) {
        open_font_shaping_header header;
        header.reserved0 = 0xAAAA;
        // With no buffer the call fills in the counts alone, and the caller sizes the buffer from
        // them.
        ASSERT_TRUE(a.make_text_shape(0, {c.start, c.end}, c.text, 12, header, nullptr));
        EXPECT_EQ(header.glyph_count, c.glyphs);
        EXPECT_EQ(header.char_count, c.chars);

        // The size is exact, 10 bytes for each glyph and 4 for the extra position. The filler
        // shows parts that the second call failed to write.
        std::vector<u8> buffer(10 * c.glyphs + 4, 0xCD);
        ASSERT_TRUE(a.make_text_shape(0, {c.start, c.end}, c.text, 12, header, buffer.data()));
        const shaped s = read_shape(buffer, c.glyphs);
        EXPECT_EQ(s.indices, c.indices);
        EXPECT_EQ(s.positions, c.positions);
        for (s32 j = 0; j < c.glyphs; j++) {
            EXPECT_EQ(s.codes[j], c.text[c.indices[j]]);
        }
        // The reserved field belongs to the caller and must survive both calls.
        EXPECT_EQ(header.reserved0, 0xAAAAu);
    }
}

TEST(text_shaping, a_reversed_range_is_refused_with_its_message) {
    test::log_capture log;
    table_adapter a;
    open_font_shaping_header header;
    // A marker value: a refused call must leave the header as it was.
    header.glyph_count = 99;
    EXPECT_FALSE(a.make_text_shape(0, {4, 2}, u"ABCDEF", 12, header, nullptr));
    EXPECT_EQ(header.glyph_count, 99);
    EXPECT_TRUE(log.contains("Text start position is larger than text end position in shaping parameter!"));
}
