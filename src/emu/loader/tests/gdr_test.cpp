/*
 * Builds font stores in memory with the gb helpers, parses them with gd::parse_store and compares
 * the result with the description they were built from. Tests start from a gb::store, turn it into
 * bytes with gb::build and go through parse; sample_store gives a rich valid store, base_store a
 * minimal one that the failure cases bend in one place. Two layouts are covered throughout: format
 * 42, where a glyph names an entry of a shared metric table, and format 40, where metrics are
 * stored inline with the glyph. The last test reads real stores from a fixture folder and is
 * skipped when that folder is absent.
 */
#include <loader/gdr.h>

#include "support/gdr_builder.h"

#include <common/buffer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <iterator>
#include <random>

using namespace tavrin;
namespace gb = tavrin::test::gdr;
namespace gd = tavrin::loader::gdr;

namespace {

// Callers pass temporaries, as in parse(gb::build(want), got), and read the store after the bytes
// are gone. What parse_store leaves in the store must therefore own its data and not point back
// into file.
bool parse(const gb::bytes &file, gd::file_store &store) {
    common::ro_buf_stream stream(file.data(), file.size());
    return gd::parse_store(&stream, store);
}

using gb::random_glyph;
using gb::random_section;

// The big bitmap is listed before the small one although its UID is higher, so a reader that keeps
// file order fails the order checks. Read as signed, 0x90000002 would be negative and sort first.
// The second typeface names both bitmaps, again big first, which lets tests tell typeface order
// from sorted order. The seed makes the glyphs repeatable.
gb::store sample_store(u32 format, u32 seed) {
    std::mt19937 rng(seed);
    gb::store s;
    s.format = format;
    s.strings = {"Sample store"};
    gb::bitmap big;
    big.uid = 0x90000002; // above the others as unsigned, sorted last
    big.bold = 1;
    big.cell_height = 20;
    big.ascent = 16;
    big.max_normal_width = 11;
    big.sections = {random_section(rng, 0x20, 0x7E, 40), random_section(rng, 0x400, 0x45F, 20)};
    gb::bitmap small;
    small.uid = 0x10000123;
    small.italic = 1;
    small.sections = {random_section(rng, 0x41, 0x5A, 9)};
    s.bitmaps = {big, small};
    s.typefaces = {{"Latin12", 1, {0x10000123}}, {"LatinBold12", 3, {0x90000002, 0x10000123}}};
    return s;
}

// Sections and characters are matched by position, so want and got must describe the same bitmap.
// A failed ASSERT here returns from this helper and not from the calling test, which goes on with
// its next check.
void expect_same_glyphs(const gb::bitmap &want, const gd::font_bitmap &got, bool inline_form) {
    ASSERT_EQ(got.code_sections.size(), want.sections.size());
    const gd::character_metric &dm = *got.default_metric;
    EXPECT_EQ(dm.ascent, static_cast<s8>(want.ascent));
    EXPECT_EQ(dm.height, static_cast<s8>(want.cell_height));
    EXPECT_EQ(dm.advance, static_cast<s8>(want.max_normal_width));
    for (std::size_t s = 0; s < want.sections.size(); s++) {
        const gb::section &ws = want.sections[s];
        const gd::code_section &gs = got.code_sections[s];
        EXPECT_EQ(gs.header.start, ws.first);
        EXPECT_EQ(gs.header.end, ws.last);
        ASSERT_EQ(gs.chars.size(), ws.glyphs.size());
        for (std::size_t c = 0; c < ws.glyphs.size(); c++) {
            SCOPED_TRACE(testing::Message() << "section " << s << " code " << ws.first + c);
            const gb::glyph &wg = ws.glyphs[c];
            const gd::character &gc = gs.chars[c];
            ASSERT_NE(gc.metric, nullptr);
            if (wg.absent) {
                EXPECT_EQ(gc.metric, got.default_metric.get());
                // An absent character has the default metric and a blank glyph of advance by
                // height bits, rounded up to 32-bit words. For the big sample bitmap that is 11 x
                // 20 = 220 bits, so (220 + 31) / 32 = 7 zero words.
                EXPECT_EQ(gc.data, std::vector<u32>((static_cast<u64>(dm.advance) * dm.height + 31) / 32, 0));
                continue;
            }
            // The metric is one of this bitmap's own table.
            const auto *table = got.metrics.data();
            EXPECT_TRUE(gc.metric >= table && gc.metric < table + got.metrics.size());
            EXPECT_EQ(gc.metric->ascent, wg.m.ascent);
            EXPECT_EQ(gc.metric->height, wg.m.height);
            EXPECT_EQ(gc.metric->left_adjust, wg.m.left);
            EXPECT_EQ(gc.metric->advance, wg.m.advance);
            EXPECT_EQ(gc.metric->right_adjust, wg.m.right);
            EXPECT_EQ(gc.data, wg.bits);
        }
    }
    if (inline_form) {
        // The inline form yields one metric per code, absent codes included, with no sharing
        // between equal metrics. The table form may share entries, so its count is not checked.
        u64 codes = 0;
        for (const auto &sec : want.sections) {
            codes += sec.glyphs.size();
        }
        EXPECT_EQ(got.metrics.size(), codes);
    }
}

TEST(gdr_store, both_forms_give_their_glyphs_back_bit_for_bit) {
    for (const u32 format : {40u, 42u}) {
        for (const u32 seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(testing::Message() << "format " << format << " seed " << seed);
            const gb::store want = sample_store(format, seed);
            gd::file_store got;
            ASSERT_TRUE(parse(gb::build(want), got));
            EXPECT_EQ(got.head.format(), format);
            ASSERT_EQ(got.head.strings.size(), 1u);
            EXPECT_EQ(got.head.strings[0], u"Sample store");
            ASSERT_EQ(got.font_bitmaps.size(), 2u);
            // Sorted by UID: the small bitmap first, each still tied to its own metrics.
            EXPECT_EQ(got.font_bitmaps[0].uid(), 0x10000123u);
            EXPECT_EQ(got.font_bitmaps[1].uid(), 0x90000002u);
            // The indexes cross because the parsed bitmaps are sorted by UID while want keeps the
            // order of sample_store.
            expect_same_glyphs(want.bitmaps[1], got.font_bitmaps[0], format == 40);
            expect_same_glyphs(want.bitmaps[0], got.font_bitmaps[1], format == 40);

            ASSERT_EQ(got.typefaces.size(), 2u);
            const gd::typeface &plain = got.typefaces[0];
            const gd::typeface &bold = got.typefaces[1];
            EXPECT_EQ(plain.name, u"Latin12");
            EXPECT_EQ(bold.flags, 3);
            ASSERT_EQ(bold.font_bitmaps.size(), 2u);
            // Typefaces hold pointers into the store's own font_bitmaps, in the order the typeface
            // lists its UIDs. The big bitmap is thus first here although it is second in the
            // sorted vector.
            EXPECT_EQ(bold.font_bitmaps[0], &got.font_bitmaps[1]);
            EXPECT_EQ(bold.font_bitmaps[1], &got.font_bitmaps[0]);
            EXPECT_EQ(plain.style, 1u); // the italic byte
            EXPECT_EQ(bold.style, 3u);  // bold byte, italic byte
            // Latin and Cyrillic from the big bitmap, Latin from the small one.
            EXPECT_EQ(got.font_bitmaps[1].coverage[0], 0x201u);
            // Coverage is one bit per script range, bit 0 for Latin and bit 9 for Cyrillic, so
            // both give 0x1 | 0x200 = 0x201. A typeface combines the bits of its bitmaps; the
            // plain one has just the small bitmap and so just bit 0.
            EXPECT_EQ(bold.coverage[0], 0x201u);
            EXPECT_EQ(plain.coverage[0], 0x1u);
            EXPECT_EQ(got.common_prefix, u"Latin");
        }
    }
}

TEST(gdr_store, metric_indexes_of_7_and_15_bits) {
    gb::store s;
    s.format = 42;
    gb::bitmap b;
    b.uid = 7;
    // 300 leading metrics push the glyphs' own past any 7-bit index.
    for (int i = 0; i < 300; i++) {
        b.padding_metrics.push_back({1, 1, 0, static_cast<s8>(i % 100 + 1), 0});
    }
    std::mt19937 rng(9);
    gb::section sec = random_section(rng, 0x30, 0x39, 12);
    for (auto &g : sec.glyphs) {
        g.absent = false;
        g.m.ascent = 101; // no padding metric has this, so each gets its own entry
    }
    // Padding entry i has advance i % 100 + 1, so advance 5 first appears at index 4. It comes
    // again at 104 and 204, and the check below expects the first of them.
    sec.glyphs[0].m = {1, 1, 0, 5, 0}; // padding entry 4
    sec.glyphs[0].bits = {0x1F};
    sec.glyphs[0].wide_index = true;   // a small index in 15 bits
    // First byte 0x04: 7-bit index 2 (metric {1,1,0,3,0}), rows from bit 8:
    // a distinct group of 1 row, then the row 101.
    sec.glyphs[1].raw = gb::bytes{0x04, 0xA3};
    // In 0xA3 the bits from the lowest up are 1 for a distinct group, 1000 for a count of 1, then
    // 101 for the row. Metric entry 2 has advance 3, so a row is 3 bits and the byte is used up
    // exactly.
    sec.glyphs[1].m = {1, 1, 0, 3, 0};
    sec.glyphs[1].bits = {0x5};
    b.sections = {sec};
    s.bitmaps = {b};
    s.typefaces = {{"Digits", 0, {7}}};
    gd::file_store got;
    ASSERT_TRUE(parse(gb::build(s), got));
    const gd::font_bitmap &fb = got.font_bitmaps[0];
    ASSERT_GT(fb.metrics.size(), 300u);
    EXPECT_EQ(fb.code_sections[0].chars[0].metric, &fb.metrics[4]);
    EXPECT_EQ(fb.code_sections[0].chars[1].metric, &fb.metrics[2]);
    // Seven bits reach no further than index 127, so an index of 300 or more shows that the 15-bit
    // form was read.
    EXPECT_GE(fb.code_sections[0].chars[5].metric - fb.metrics.data(), 300);
    expect_same_glyphs(b, fb, false);
}

TEST(gdr_store, absent_entry_values_differ_by_form) {
    // 0x7FFF marks an absent character only in the metric-table form; in the
    // inline form it is an offset, past this section's data.
    for (const u32 format : {42u, 40u}) {
        gb::store s;
        s.format = format;
        gb::bitmap b;
        b.uid = 1;
        b.cell_height = 10;
        b.max_normal_width = 7;
        std::mt19937 rng(4);
        gb::section sec = random_section(rng, 0x41, 0x43, 10);
        for (auto &g : sec.glyphs) {
            g.absent = false;
        }
        sec.glyphs[1].offset = 0x7FFF;
        sec.glyphs[1].raw = gb::bytes{};
        b.sections = {sec};
        s.bitmaps = {b};
        gd::file_store got;
        const bool ok = parse(gb::build(s), got);
        // Both formats get the same bend, and the outcome alone differs: format 42 parses with
        // code 0x42 absent, format 40 refuses the whole store.
        EXPECT_EQ(ok, format == 42) << "format " << format;
        if (ok) {
            const gd::character *ch = got.font_bitmaps[0].find(0x42);
            ASSERT_NE(ch, nullptr);
            EXPECT_EQ(ch->metric, got.font_bitmaps[0].default_metric.get());
            // The default glyph is 7 x 10 = 70 bits, which takes (70 + 31) / 32 = 3 words.
            EXPECT_EQ(ch->data.size(), (7u * 10 + 31) / 32);
        }
    }
}

TEST(gdr_store, name_prefix_and_styles) {
    struct prefix_case {
        std::vector<std::u16string> names;
        std::u16string prefix;
    };
    // The comparison ignores case and the result keeps the spelling of the first name, as the
    // latin12 row shows. A single name has nothing to be compared with and gives an empty prefix.
    const prefix_case prefixes[] = {
        {{u"Latin12", u"LatinBold12", u"LatinBI12"}, u"Latin"},
        {{u"latin12", u"LATINBOLD12"}, u"latin"},
        {{u"Sans"}, u""},
        {{u"Ab", u"Ab"}, u""},         // j stops below n - 1
        {{u"Abcd", u"Ab"}, u"Ab"},     // a shorter name compares its whole self
        {{u"Xy1", u"Zy1"}, u""},
    };
    for (const auto &c : prefixes) {
        EXPECT_EQ(gd::common_name_prefix(c.names), c.prefix);
    }
    struct style_case {
        std::u16string name;
        std::u16string prefix;
        u32 style;
    };
    const style_case styles[] = {
        {u"Latin12", u"Latin", 0},       {u"LatinBold12", u"Latin", 2}, {u"LatinBI12", u"Latin", 3},
        {u"LatinPI8", u"Latin", 1},      {u"LatinItalic", u"Latin", 0}, {u"LatinB12x", u"Latin", 2},
        {u"La1tiB", u"Latin", 2},       {u"Lat1b", u"Latin", 0},       {u"LatinPlain9", u"Latin", 0},
    };
    for (const auto &c : styles) {
        EXPECT_EQ(gd::style_from_name(c.name, c.prefix), c.style) << std::string(c.name.begin(), c.name.end());
    }

    // The bitmap sets neither its bold nor its italic byte, so the styles checked below come from
    // the typeface names alone.
    gb::store s;
    gb::bitmap b;
    b.uid = 5;
    std::mt19937 rng(2);
    b.sections = {random_section(rng, 0x20, 0x21, 4)};
    s.bitmaps = {b};
    s.typefaces = {{"Latin12", 0, {5}}, {"LatinBold12", 0, {5}}, {"LatinBI12", 0, {5}}};
    gd::file_store got;
    ASSERT_TRUE(parse(gb::build(s), got));
    EXPECT_EQ(got.typefaces[0].style, 0u);
    EXPECT_EQ(got.typefaces[1].style, 2u);
    EXPECT_EQ(got.typefaces[2].style, 3u);
}

TEST(gdr_store, coverage_of_a_cyrillic_section_only) {
    // There is no typeface in this store; it must still parse, and the bitmap's coverage is filled
    // in without one.
    gb::store s;
    gb::bitmap b;
    b.uid = 5;
    std::mt19937 rng(3);
    b.sections = {random_section(rng, 0x400, 0x45F, 4)};
    s.bitmaps = {b};
    gd::file_store got;
    ASSERT_TRUE(parse(gb::build(s), got));
    const u32 *c = got.font_bitmaps[0].coverage;
    EXPECT_EQ(c[0], 0x200u);
    EXPECT_EQ(c[1] | c[2] | c[3], 0u);
}

// One valid store, one glyph of 4 x 3, that each case bends in one place.
gb::store base_store(u32 format) {
    gb::store s;
    s.format = format;
    gb::bitmap b;
    b.uid = 11;
    gb::glyph g;
    g.m = {4, 3, 0, 4, 0};
    // Rows are 4 bits wide and packed from the low end, so 0xABC is row 0 = 0xC, row 1 = 0xB and
    // row 2 = 0xA.
    g.bits = {0xABC};
    b.sections = {{0x41, 0x41, {g}, {}}};
    s.bitmaps = {b};
    s.typefaces = {{"Face", 0, {11}}};
    return s;
}

TEST(gdr_store, every_failure_is_refused) {
    struct failure_case {
        const char *name;
        std::function<void(gb::store &)> bend;
        bool table_form_only = false;
    };
    auto glyph0 = [](gb::store &s) -> gb::glyph & { return s.bitmaps[0].sections[0].glyphs[0]; };
    // Group bits as the glyph's data, after a 7-bit index 0 in the table form.
    auto groups = [&](gb::store &s, gb::bytes bits) {
        // Table-form glyph data begins with the metric index. The byte 0x00 is a clear width bit
        // and a 7-bit index of 0, which leaves the group bits starting on the next byte, so one
        // list of bits serves both formats.
        if (s.format != 40) {
            bits.insert(bits.begin(), 0x00);
        }
        glyph0(s).raw = bits;
    };
    // A group is a flag bit, a 4-bit count and then rows, read from the low bit up. 0x01 has a
    // count of 0, and 0x09 has a count of 4 against a glyph of 3 rows. 0x06 has a clear flag and a
    // count of 3, after which 3 bits are left where a row needs 4. The metric index case is for
    // the table form, as inline glyphs carry no index.
    const failure_case cases[] = {
        {"check word", [](gb::store &s) { s.check = 0x47393854; }},
        {"last code below first", [](gb::store &s) { s.bitmaps[0].sections[0].first = 0x42; }},
        {"entry count", [](gb::store &s) { s.bitmaps[0].sections[0].entry_count = 2; }},
        {"offset at data length", [&](gb::store &s) { glyph0(s).offset = 6; }},
        {"metric index past table", [&](gb::store &s) { glyph0(s).index = 1; }, true},
        {"negative width", [&](gb::store &s) { glyph0(s).m.left = 5; groups(s, {0x00, 0x00, 0x00}); }},
        {"group count 0", [&](gb::store &s) { groups(s, {0x01, 0xFF, 0xFF}); }},
        {"group count past the rows", [&](gb::store &s) { groups(s, {0x09, 0xFF, 0xFF}); }},
        {"row past the data", [&](gb::store &s) { groups(s, {0x06}); }},
        // A distinct group of 2 rows leaves 3 bits: no room for a header.
        {"header past the data", [&](gb::store &s) { groups(s, {0x05, 0x00}); }},
        {"unknown typeface UID", [](gb::store &s) { s.typefaces[0].uids.push_back(12); }},
    };
    for (const u32 format : {42u, 40u}) {
        gd::file_store ok;
        // The unbent store must parse first; otherwise the refusals below could come from the base
        // store and not from the bend.
        ASSERT_TRUE(parse(gb::build(base_store(format)), ok));
        EXPECT_EQ(ok.font_bitmaps[0].code_sections[0].chars[0].data, std::vector<u32>{0xABC});
        for (const auto &c : cases) {
            if (format == 40 && c.table_form_only) {
                continue;
            }
            gb::store s = base_store(format);
            c.bend(s);
            gd::file_store got;
            EXPECT_FALSE(parse(gb::build(s), got)) << c.name << ", format " << format;
        }
    }
    // The same group bits that fail above decode when they are whole.
    gb::store whole = base_store(40);
    // 0x05 opens a distinct group of 2 rows, whose 8 zero bits run to bit 12. The header at bit 13
    // is again distinct, with a count of 1, and crosses from 0x60 into 0x14. The last row is bits
    // 18 to 21 and reads 5, so row 2 lands at bit 8 of the glyph: 5 << 8 = 0x500.
    glyph0(whole).raw = gb::bytes{0x05, 0x60, 0x14};
    gd::file_store got;
    ASSERT_TRUE(parse(gb::build(whole), got));
    EXPECT_EQ(got.font_bitmaps[0].code_sections[0].chars[0].data, std::vector<u32>{0x500});
    for (const std::size_t at : {0u, 4u}) {
        gb::bytes file = gb::build(base_store(42));
        // One flipped bit in the first or the second UID word is enough for a refusal.
        file[at] ^= 1;
        EXPECT_FALSE(parse(file, got)) << "UID at " << at;
    }
}

TEST(gdr_store, absent_characters_cannot_ask_for_unbounded_glyphs) {
    // Two bytes of file each, 127 x 127 bits of glyph each: three full
    // sections would decode to some 400 MiB.
    gb::store s;
    gb::bitmap b;
    b.uid = 3;
    b.cell_height = 127;
    b.max_normal_width = 127;
    gb::glyph absent;
    absent.absent = true;
    for (int i = 0; i < 3; i++) {
        // Codes 0 to 0xFFFE are 65535 characters. Each blank glyph is 127 x 127 = 16129 bits, or
        // 505 words, so one section decodes to about 126 MiB.
        b.sections.push_back({0x0000, 0xFFFE, std::vector<gb::glyph>(0xFFFF, absent), {}});
    }
    s.bitmaps = {b};
    gd::file_store got;
    EXPECT_FALSE(parse(gb::build(s), got));
    // One such section is still a store.
    s.bitmaps[0].sections.resize(1);
    EXPECT_TRUE(parse(gb::build(s), got));
}

TEST(gdr_store, every_cut_of_a_store_is_refused) {
    for (const u32 format : {42u, 40u}) {
        const gb::bytes file = gb::build(sample_store(format, 5));
        for (std::size_t size = 0; size < file.size(); size++) {
            gd::file_store got;
            // The prefix is copied into a buffer of its own length, so a read past the cut leaves
            // that buffer instead of finding the rest of the file.
            const gb::bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size));
            ASSERT_FALSE(parse(cut, got)) << "format " << format << " cut at " << size;
        }
    }
}

TEST(gdr_store, fixture_stores_parse) {
    const std::filesystem::path dir = std::filesystem::path(TAVRIN_FIXTURES_DIR) / "gdr";
    std::error_code ec;
    // The overload with an error code returns false for a missing folder instead of throwing,
    // which leads to the skip.
    if (!std::filesystem::is_directory(dir, ec)) {
        GTEST_SKIP() << "fixture folder " << dir << " is absent";
    }
    int stores = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        const gb::bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        gd::file_store store;
        // Format words below 40 (EPOC R5 stores) keep their character data
        // in separately placed streams, which this in-order reader does not
        // follow: those are refused, not misread.
        const u32 format = file.size() >= 24 ? static_cast<u32>(file[20] | file[21] << 8) : 0;
        if (format < gd::inline_metrics_format) {
            EXPECT_FALSE(parse(file, store)) << e.path();
            std::cout << "older store format " << format << " refused: " << e.path() << "\n";
            continue;
        }
        if (!parse(file, store)) {
            ADD_FAILURE() << "refused: " << e.path();
            continue;
        }
        EXPECT_FALSE(store.typefaces.empty()) << e.path();
        for (const gd::font_bitmap &fb : store.font_bitmaps) {
            for (const gd::code_section &s : fb.code_sections) {
                for (const gd::character &ch : s.chars) {
                    const auto *table = fb.metrics.data();
                    const bool own = ch.metric == fb.default_metric.get() ||
                                     (ch.metric >= table && ch.metric < table + fb.metrics.size());
                    ASSERT_TRUE(own) << e.path();
                    // A blank default glyph is as wide as its advance, while a stored glyph uses
                    // width(). Negative values are raised to 0 before the product, since converted
                    // to u64 they would become huge.
                    const int w = ch.metric == fb.default_metric.get() ? ch.metric->advance : ch.metric->width();
                    const u64 bits = static_cast<u64>(std::max(w, 0)) * std::max<int>(ch.metric->height, 0);
                    ASSERT_EQ(ch.data.size(), (bits + 31) / 32) << e.path();
                }
            }
        }
        stores++;
    }
    // A folder that is present but has no store of format 40 or later that parses is a failure,
    // not a pass.
    EXPECT_GT(stores, 0);
}

} // namespace
