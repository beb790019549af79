// The GDR bitmap-font adapter over test-written stores: glyphs back bit for
// bit in the guest's encoding and in the atlas, face attributes, sizes by
// nearness and by UID, and what an unusable store or index answers.
#include "../../loader/tests/support/gdr_builder.h"
#include "fbs_font_fakes.h"

#include <services/fbs/adapter/gdr.h>

#include <common/buffer.h>
#include <support/log_capture.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>

namespace tavrin::font_test {

namespace {

namespace gb = test::gdr;

gb::section random_section(std::mt19937 &rng, u16 first, u16 last, int max_height) {
    return gb::random_section(rng, first, last, max_height, true);
}

// Two typefaces sharing the prefix "Latin"; in the metric-table form 200
// leading metrics push every glyph's own index past 7 bits.
gb::store sample_store(u32 format, u32 seed) {
    // The generator is seeded, so a format and seed give the same glyphs on every run and a
    // failure can be repeated.
    std::mt19937 rng(seed);
    gb::store s;
    s.format = format;
    gb::bitmap big;
    big.uid = 0x90000002;
    big.bold = 1;
    big.cell_height = 20;
    big.ascent = 16;
    big.max_width = 18;
    big.max_normal_width = 11;
    // The sections leave a gap between 0x7E and 0x400, and codes such as 0x3000 lie in neither of
    // them.
    big.sections = {random_section(rng, 0x20, 0x7E, 30), random_section(rng, 0x400, 0x45F, 20)};
    gb::bitmap small;
    small.uid = 0x10000123;
    small.cell_height = 9;
    small.ascent = 7;
    small.max_normal_width = 5;
    small.sections = {random_section(rng, 0x41, 0x5A, 9)};
    if (format != 40) {
        for (int i = 0; i < 200; i++) {
            // The advances run from 1 to 90 and start again, which keeps them within a signed
            // byte.
            big.padding_metrics.push_back({1, 1, 0, static_cast<s8>(i % 90 + 1), 0});
        }
    }
    s.bitmaps = {big, small};
    // The order of the uids sets the metric index: in the second typeface metric 0 is the big
    // bitmap and metric 1 the small one. The small bitmap belongs to both typefaces, so shared
    // bitmaps are tested too.
    s.typefaces = {{"Latin12", 1, {0x10000123}}, {"LatinBI12", 3, {0x90000002, 0x10000123}}};
    return s;
}

// The store itself stays with the caller, which compares the adapter's answers with it.
std::unique_ptr<ad::font_file_adapter_base> adapter_over(const gb::store &s) {
    std::vector<u8> bytes = gb::build(s);
    auto a = ad::make_font_file_adapter(ad::font_file_adapter_kind::gdr, bytes);
    // The adapter keeps nothing of the bytes.
    std::fill(bytes.begin(), bytes.end(), 0xCD);
    return a;
}

// The reference points into the store, so the store must outlive it. An unknown uid throws, which
// makes the test fail instead of comparing with a wrong bitmap.
const gb::bitmap &bitmap_by_uid(const gb::store &s, u32 uid) {
    for (const auto &b : s.bitmaps) {
        if (b.uid == uid) {
            return b;
        }
    }
    throw std::logic_error("no such bitmap");
}

// The glyph as the builder wrote it, absent ones as the default blank.
struct expected_glyph {
    // The bits hold one pixel each, row after row without padding, in 32-bit words.
    gb::metric m;
    std::vector<u32> bits;
};

expected_glyph expected(const gb::bitmap &b, const gb::glyph &g) {
    if (!g.absent) {
        return {g.m, g.bits};
    }
    // A metric lists ascent, height, left, advance and right, and its width is the advance less
    // left and right. For the small sample bitmap the blank is 5 by 9 with ascent 7, so 45 clear
    // bits fill 2 words.
    gb::metric m{static_cast<s8>(b.ascent), static_cast<s8>(b.cell_height), 0, static_cast<s8>(b.max_normal_width),
        0};
    return {m, std::vector<u32>((static_cast<u64>(m.width()) * m.height + 31) / 32, 0)};
}

// A one-pixel glyph: every present character needs data to point at.
gb::glyph dot() {
    gb::glyph g;
    // Ascent, height and advance of 1 with no side spacing give a width of 1, so the single low
    // bit is the whole glyph.
    g.m = {1, 1, 0, 1, 0};
    g.bits = {1};
    return g;
}

} // namespace

// Every typeface, size, section and code of the sample stores is requested and compared with what
// the builder was given, absent glyphs included.
TEST(gdr_adapter, both_forms_give_every_glyph_back_bit_for_bit) {
    for (const u32 format : {40u, 42u}) {
        for (const u32 seed : {1u, 2u}) {
            SCOPED_TRACE(testing::Message() << "format " << format << " seed " << seed);
            const gb::store s = sample_store(format, seed);
            auto a = adapter_over(s);
            ASSERT_TRUE(a && a->is_valid());
            ASSERT_EQ(a->count(), 2u);
            for (u64 face = 0; face < 2; face++) {
                for (u32 metric = 0; metric < s.typefaces[face].uids.size(); metric++) {
                    // The metric argument is a position in the typeface's list of bitmaps, not a
                    // pixel size as in the FreeType tests.
                    const gb::bitmap &b = bitmap_by_uid(s, s.typefaces[face].uids[metric]);
                    for (const gb::section &sec : b.sections) {
                        // The counter is wider than the 16-bit bounds, so the loop would also end
                        // for a section reaching 0xFFFF.
                        for (u32 c = sec.first; c <= sec.last; c++) {
                            SCOPED_TRACE(testing::Message() << "face " << face << " metric " << metric << " code " << c);
                            const expected_glyph want = expected(b, sec.glyphs[c - sec.first]);
                            ASSERT_TRUE(a->has_character(face, static_cast<s32>(c), metric));
                            s32 w = -1, h = -1;
                            u32 size = 0;
                            // The variable starts with the other format, so the monochrome answer
                            // below shows that the adapter wrote it.
                            auto type = epoc::glyph_bitmap_type::antialiased;
                            epoc::open_font_character_metric m;
                            // A marker value: the store has no vertical advance, and the check
                            // below proves that the caller's value is kept.
                            m.vertical_advance = 77;
                            u8 *block = a->get_glyph_bitmap(face, c, metric, &w, &h, size, &type, m);
                            ASSERT_NE(block, nullptr);
                            EXPECT_EQ(type, epoc::glyph_bitmap_type::monochrome);
                            EXPECT_EQ(w, want.m.width());
                            EXPECT_EQ(h, want.m.height);
                            EXPECT_EQ(size % 4, 0u);
                            // The block is decoded back to packed bits, so the comparison is about
                            // pixels and not about how the encoder grouped them. A stream that
                            // does not decode gives an empty result.
                            const auto rows = decode_groups(block, size, w, h);
                            ASSERT_TRUE(rows);
                            EXPECT_EQ(*rows, want.bits);
                            EXPECT_EQ(m.width, want.m.width());
                            EXPECT_EQ(m.height, want.m.height);
                            // Both bearings come straight from the stored metric: the left spacing
                            // and the ascent.
                            EXPECT_EQ(m.horizontal_bearing_x, want.m.left);
                            EXPECT_EQ(m.horizontal_bearing_y, want.m.ascent);
                            EXPECT_EQ(m.horizontal_advance, want.m.advance);
                            EXPECT_EQ(m.vertical_advance, 77); // not written
                            EXPECT_EQ(m.bitmap_type, epoc::glyph_bitmap_type::monochrome);
                            EXPECT_EQ(a->get_glyph_advance(face, c, metric, false), static_cast<u32>(want.m.advance));
                            // With true as the last argument the advance is the glyph's height. An
                            // absent glyph of the small bitmap thus answers 5 for false and 9 for
                            // true.
                            EXPECT_EQ(a->get_glyph_advance(face, c, metric, true), static_cast<u32>(want.m.height));
                            // Each block goes back right after its comparison, so the loops do not
                            // pile up glyphs.
                            a->free_glyph_bitmap(block);
                        }
                    }
                }
            }
        }
    }
}

TEST(gdr_adapter, atlas_masks_equal_the_glyphs_and_stay_inside_the_atlas) {
    const gb::store s = sample_store(42, 5);
    auto a = adapter_over(s);
    ASSERT_TRUE(a && a->is_valid());
    // One byte per pixel: the atlas holds a mask here, where the FreeType adapter reports 32 bits.
    EXPECT_EQ(a->get_atlas_bitmap_bits_per_pixel(), 8);
    // This is the first bitmap of the second typeface, which is why the calls below use face 1 and
    // metric 0.
    const gb::bitmap &b = bitmap_by_uid(s, 0x90000002);
    std::vector<s32> codes;
    for (s32 c = 0x41; c <= 0x4A; c++) {
        codes.push_back(c);
    }
    // The unknown code comes last, so the glyph loop can leave it out and its empty result is
    // checked separately.
    codes.push_back(0x3000); // in no section
    const u64 n = codes.size();
    std::vector<vec2> sizes(n);
    // A code without a glyph does not make the call fail: it answers true and the code gets a size
    // of 0 by 0.
    ASSERT_TRUE(a->measure_atlas_glyphs(1, codes.data(), n, 0, sizes.data()));
    // One glyph per 20-pixel column; the last real one hangs off the right
    // and bottom edges.
    const vec2 atlas_size{200, 40};
    std::vector<vec2> at(n);
    for (u64 i = 0; i < n; i++) {
        at[i] = {static_cast<s32>(i) * 20, 2};
    }
    // Index 9 moves from x = 180 to (197, 36), leaving 3 columns and 4 rows of the atlas for it.
    at[n - 2] = {atlas_size.x - 3, atlas_size.y - 4};
    // The atlas itself is 8000 bytes, and the 64 after it are a guard. The fill of 0x55 is neither
    // ink nor background, so pixels that were not written cannot pass.
    std::vector<u8> atlas(static_cast<std::size_t>(atlas_size.x * atlas_size.y) + 64, 0x55);
    std::vector<ad::character_info> infos(n);
    ASSERT_TRUE(a->render_atlas_glyphs(1, codes.data(), n, 0, atlas.data(), atlas_size, at.data(), infos.data()));
    for (u64 i = 0; i + 1 < n; i++) {
        SCOPED_TRACE(codes[i]);
        // The first section starts at 0x20, so code 0x41 is entry 33.
        const expected_glyph want = expected(b, b.sections[0].glyphs[codes[i] - 0x20]);
        const int w = want.m.width();
        const int h = want.m.height;
        EXPECT_EQ(sizes[i], vec2(w, h));
        const ad::character_info &info = infos[i];
        EXPECT_EQ(info.left, at[i].x);
        EXPECT_EQ(info.top, at[i].y);
        // The rectangle is reported at its full size even when the glyph is clipped: the
        // overhanging one ends at 197 + w, though the atlas is 200 wide.
        EXPECT_EQ(info.right, at[i].x + w);
        EXPECT_EQ(info.bottom, at[i].y + h);
        EXPECT_EQ(info.x_offset, want.m.left);
        EXPECT_EQ(info.y_offset, -want.m.ascent);
        EXPECT_EQ(info.advance, want.m.advance);
        // The right and bottom offsets are the far edges from the pen position and baseline. A
        // glyph 6 high with an ascent of 5 reaches 1 below the baseline.
        EXPECT_EQ(info.right_x_offset, want.m.left + w);
        EXPECT_EQ(info.bottom_y_offset, h - want.m.ascent);
        for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++) {
                const int ax = at[i].x + x;
                const int ay = at[i].y + y;
                // The clipped pixels have no place in the atlas, so there is nothing to compare
                // for them.
                if (ax >= atlas_size.x || ay >= atlas_size.y) {
                    continue;
                }
                const bool ink = gb::glyph_bit(want.bits, static_cast<u64>(y) * w + x);
                // The mask has two levels only. Background must be written as 0 and not just left
                // alone, because the buffer started at 0x55.
                ASSERT_EQ(atlas[static_cast<std::size_t>(ay * atlas_size.x + ax)], ink ? 0xFF : 0x00)
                    << x << "," << y;
            }
        }
    }
    EXPECT_EQ(sizes[n - 1], vec2(0, 0));
    EXPECT_EQ(infos[n - 1].right, 0);
    EXPECT_EQ(infos[n - 1].advance, 0.0f);
    // Nothing past the atlas's last row was touched.
    for (std::size_t k = static_cast<std::size_t>(atlas_size.x * atlas_size.y); k < atlas.size(); k++) {
        ASSERT_EQ(atlas[k], 0x55) << k;
    }
}

TEST(gdr_adapter, face_attributes_take_style_from_flags_bitmaps_and_the_name_prefix) {
    gb::store s;
    s.format = 42;
    gb::bitmap plain;
    plain.uid = 1;
    plain.sections = {{0x41, 0x41, {dot()}, {}}};
    // A copy with another uid and a Cyrillic section, so a typeface using both bitmaps has to
    // combine their coverage.
    gb::bitmap cyrillic = plain;
    cyrillic.uid = 2;
    cyrillic.sections = {{0x400, 0x400, {dot()}, {}}};
    gb::bitmap italic = plain;
    italic.uid = 3;
    italic.italic = 1;
    s.bitmaps = {plain, cyrillic, italic};
    // The number after each name holds the typeface flags and the list holds the uids of its
    // bitmaps. Each entry takes its style from a different source.
    s.typefaces = {
        {"Latin12", 1, {1, 2}},     // proportional, no style
        {"LatinBold12", 2, {1}},    // serif and mono-width; bold from its name
        {"LatinBI12", 5, {1}},      // symbol; bold and italic from its name
        {"Latin13", 1, {3}},        // italic from its bitmap
        {"LatinAVeryLongTypefaceNameOf40Units123", 1, {1}},
    };
    auto a = adapter_over(s);
    ASSERT_TRUE(a && a->is_valid());
    // In the expected style 1 is bold, 2 italic and 16 symbol, while 4 and 8 together stand for
    // serif and mono-width. The coverage 0x201 is bit 0 for the code 0x41 joined with bit 9 for
    // the code 0x400 of the second bitmap.
    struct row {
        std::u16string name;
        u32 style;
        u32 coverage0;
    };
    const row rows[] = {
        {u"Latin12", 0, 0x201},
        {u"LatinBold12", 4 | 8 | 1, 0x1},
        {u"LatinBI12", 16 | 1 | 2, 0x1},
        {u"Latin13", 2, 0x1},
        {u"LatinAVeryLongTypefaceNameOf40Units1", 0, 0x1}, // cut to 32 units
    };
    ASSERT_EQ(a->count(), std::size(rows));
    for (u64 f = 0; f < std::size(rows); f++) {
        SCOPED_TRACE(f);
        epoc::open_font_face_attrib attrib;
        // A marker value for a field that the adapter is expected to leave to its caller.
        attrib.min_size_in_pixels = 99;
        ASSERT_TRUE(a->get_face_attrib(f, attrib));
        // A store has one name per typeface, so all four name fields must show the same text, cut
        // to 32 units.
        for (const auto *n : {&attrib.name, &attrib.family_name, &attrib.local_full_name, &attrib.local_family_name}) {
            EXPECT_EQ(n->view(), rows[f].name.substr(0, 32));
        }
        EXPECT_EQ(attrib.style, rows[f].style);
        EXPECT_EQ(attrib.coverage[0], rows[f].coverage0);
        EXPECT_EQ(attrib.min_size_in_pixels, 99); // not written
    }
    epoc::open_font_face_attrib none;
    EXPECT_FALSE(a->get_face_attrib(std::size(rows), none));
}

TEST(gdr_adapter, sizes_by_nearest_cell_height_and_by_uid) {
    gb::store s;
    s.format = 40;
    // Bitmaps here differ only in uid and header bytes; one dot glyph gives each a section.
    auto bitmap = [](u32 uid, u8 cell, u8 ascent, u8 max_width) {
        gb::bitmap b;
        b.uid = uid;
        b.cell_height = cell;
        b.ascent = ascent;
        b.max_width = max_width;
        b.sections = {{0x41, 0x41, {dot()}, {}}};
        return b;
    };
    s.bitmaps = {bitmap(10, 13, 10, 12), bitmap(11, 8, 6, 7), bitmap(12, 20, 15, 19), bitmap(13, 10, 8, 9),
        bitmap(14, 14, 11, 13), bitmap(15, 200, 150, 220)};
    // The position in each list is the metric index expected below, so the cell heights of face 0
    // are 13, 8 and 20 in that order.
    s.typefaces = {{"Sizes", 1, {10, 11, 12}}, {"Ties", 1, {13, 14}}, {"Big", 1, {15}}};
    auto a = adapter_over(s);
    ASSERT_TRUE(a && a->is_valid());
    // Each row gives a face and a requested size, then the expected index and cell height. For
    // face 0, size 12 is 1 away from 13 and 4 away from 8, so index 0 wins. Sizes beyond either
    // end, such as 1 and 1000, take the smallest and the largest bitmap.
    struct row {
        u64 face;
        u16 size;
        u32 metric;
        s16 design_height;
    };
    const row rows[] = {
        {0, 20, 2, 20}, {0, 1, 1, 8}, {0, 12, 0, 13}, {0, 1000, 2, 20}, {0, 9, 1, 8},
        {1, 12, 0, 10}, // 10 and 14 are as near: the first wins
        {1, 13, 1, 14},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.face << " " << r.size);
        u32 m = 99;
        // The last argument is true for face 0 and false for face 1. In both cases design_height
        // is the cell height of the chosen bitmap, since bitmaps are not scaled.
        const auto got = a->get_nearest_supported_metric(r.face, r.size, &m, r.face == 0);
        ASSERT_TRUE(got);
        EXPECT_EQ(m, r.metric);
        EXPECT_EQ(got->design_height, r.design_height);
        EXPECT_EQ(got->max_height, r.design_height);
    }
    u32 m = 99;
    const auto third = a->get_metric_with_uid(0, 12, &m);
    ASSERT_TRUE(third);
    // Uid 12 is the third entry of the face's list, so its index is 2.
    EXPECT_EQ(m, 2u);
    EXPECT_EQ(third->design_height, 20);
    EXPECT_EQ(third->ascent, 15);
    // The descent is not given to the builder: it is the cell height less the ascent, 20 - 15.
    EXPECT_EQ(third->descent, 5);
    EXPECT_EQ(third->max_depth, 0);
    EXPECT_EQ(third->max_width, 19);
    // Another typeface's bitmap is not this face's.
    EXPECT_FALSE(a->get_metric_with_uid(0, 13, &m));
    // Header bytes read as unsigned.
    const auto big = a->get_metric_with_uid(2, 15, nullptr);
    ASSERT_TRUE(big);
    // Taken as signed bytes, 200 would read as -56 and 220 as -36. The descent of 50 is again 200
    // - 150.
    EXPECT_EQ(big->design_height, 200);
    EXPECT_EQ(big->max_width, 220);
    EXPECT_EQ(big->descent, 50);
}

TEST(gdr_adapter, characters_absent_entries_and_the_first_bitmap_rule) {
    gb::store s;
    s.format = 42;
    gb::glyph ink;
    // An advance of 7 less 1 on each side gives a width of 5, and 5 by 6 is 30 pixels, which are
    // the 30 low bits set in the next line.
    ink.m = {5, 6, 1, 7, 1};
    ink.bits.assign(1, 0x3FFFFFFF);
    gb::glyph absent;
    absent.absent = true;
    gb::bitmap first;
    first.uid = 1;
    first.cell_height = 9;
    first.ascent = 7;
    first.max_normal_width = 4;
    // The absent entry sits between two present ones, inside the range of the section.
    first.sections = {{0x41, 0x43, {ink, absent, ink}, {}}};
    // The second bitmap keeps the header of the first and differs in its uid and characters, so
    // the lookups below depend only on which bitmap is asked.
    gb::bitmap second = first;
    second.uid = 2;
    second.sections = {{0x61, 0x61, {ink}, {}}};
    s.bitmaps = {first, second};
    s.typefaces = {{"Two", 1, {1, 2}}};
    auto a = adapter_over(s);
    ASSERT_TRUE(a && a->is_valid());
    // The absent entry is a character: blank, as wide as the widest normal one.
    EXPECT_TRUE(a->has_character(0, 0x42, 0));
    // 4 is the bitmap's max_normal_width, which stands in for the advance that an absent entry
    // does not have.
    EXPECT_EQ(a->get_glyph_advance(0, 0x42, 0, false), 4u);
    std::vector<vec2> sizes(1);
    const s32 code = 0x42;
    ASSERT_TRUE(a->measure_atlas_glyphs(0, &code, 1, 0, sizes.data()));
    // The blank measures max_normal_width by cell_height.
    EXPECT_EQ(sizes[0], vec2(4, 9));
    // Width 7 - 1 - 1.
    const s32 code_a = 0x41;
    ASSERT_TRUE(a->measure_atlas_glyphs(0, &code_a, 1, 0, sizes.data()));
    EXPECT_EQ(sizes[0], vec2(5, 6));
    // does_glyph_exist asks the first bitmap, whatever the metric.
    EXPECT_TRUE(a->does_glyph_exist(0, 0x41, 5));
    // The code 0x61 is in the second bitmap, as has_character confirms below for metric 1, yet the
    // answer is false because only the first bitmap is searched.
    EXPECT_FALSE(a->does_glyph_exist(0, 0x61, 1));
    EXPECT_TRUE(a->has_character(0, 0x61, 1));
    EXPECT_FALSE(a->has_character(0, 0x61, 0));
    // The code is a signed number here, so a negative one must be refused and not wrap round to
    // some character.
    EXPECT_FALSE(a->has_character(0, -1, 0));
    // 0x44 is the first code after the section. A missing character answers 0xFFFFFFFF, which
    // cannot be confused with a real advance of 0.
    EXPECT_EQ(a->get_glyph_advance(0, 0x44, 0, false), 0xFFFFFFFFu);
    EXPECT_EQ(a->get_output_bitmap_type(), epoc::glyph_bitmap_type::monochrome);
    EXPECT_FALSE(a->vectorizable());
    EXPECT_EQ(a->line_gap(0, 0), 0);
    u32 size = 0;
    // A GDR store has no font tables to hand out, so the request fails.
    EXPECT_FALSE(a->get_table_content(0, 0x676C7966, nullptr, size));
}

TEST(gdr_adapter, a_store_that_does_not_parse_and_indexes_out_of_range_answer_failures) {
    // The capture comes first so that it also sees what is logged while the adapters are being
    // made.
    test::log_capture log;
    std::vector<u8> junk(64, 0x11);
    auto bad = ad::make_font_file_adapter(ad::font_file_adapter_kind::gdr, junk);
    // A store that cannot be read still yields an adapter object: callers find out through
    // is_valid(), not through a null pointer.
    ASSERT_NE(bad, nullptr);
    EXPECT_FALSE(bad->is_valid());
    EXPECT_EQ(bad->count(), 0u);

    gb::store broken = sample_store(42, 1);
    // All else is the sample that other tests read without trouble, so the changed check word
    // alone accounts for the refusal.
    broken.check = 0x47393854;
    EXPECT_FALSE(adapter_over(broken)->is_valid());

    auto good = adapter_over(sample_store(40, 1));
    for (auto *a : {bad.get(), good.get()}) {
        // The good store has faces 0 and 1, so 2 is the first index past its end. The unreadable
        // store has no faces, so even 0 is out of range. Both must give the same answers.
        const u64 face = a == bad.get() ? 0 : 2;
        u32 m = 7;
        EXPECT_FALSE(a->get_nearest_supported_metric(face, 10, &m, true));
        // A failed lookup leaves the caller's index as it was.
        EXPECT_EQ(m, 7u);
        EXPECT_FALSE(a->get_metric_with_uid(face, 0x10000123, &m));
        epoc::open_font_face_attrib attrib;
        EXPECT_FALSE(a->get_face_attrib(face, attrib));
        EXPECT_FALSE(a->has_character(face, 0x41, 0));
        EXPECT_EQ(a->get_glyph_advance(face, 0x41, 0, false), 0xFFFFFFFFu);
        u32 size = 0;
        epoc::open_font_character_metric cm;
        EXPECT_EQ(a->get_glyph_bitmap(face, 0x41, 0, nullptr, nullptr, size, nullptr, cm), nullptr);
        ad::character_info info;
        // The advance starts at 5 so that the 0 expected below proves the entry was reset.
        info.advance = 5;
        const s32 code = 0x41;
        const vec2 at{0, 0};
        u8 atlas[4] = {};
        // Rendering answers true even without a usable face, and the cleared entry is what tells
        // the caller that nothing was drawn.
        EXPECT_TRUE(a->render_atlas_glyphs(face, &code, 1, 0, atlas, {2, 2}, &at, &info));
        EXPECT_EQ(info.advance, 0.0f);
    }
    // A metric index past the typeface's bitmaps.
    EXPECT_FALSE(good->has_character(0, 0x41, 1));
    EXPECT_EQ(log.messages("error").size(), 2u);
    EXPECT_TRUE(log.contains("The font is not ready or the face index is out of bounds!"));
}

TEST(gdr_adapter, blocks_given_back_are_freed_and_foreign_pointers_ignored) {
    auto a = adapter_over(sample_store(40, 3));
    u32 size = 0;
    epoc::open_font_character_metric m;
    // The pointers for width, height and type may be null when the caller wants only the block.
    u8 *one = a->get_glyph_bitmap(1, 0x41, 0, nullptr, nullptr, size, nullptr, m);
    u8 *two = a->get_glyph_bitmap(1, 0x42, 0, nullptr, nullptr, size, nullptr, m);
    ASSERT_TRUE(one && two);
    u8 foreign[8];
    // This array is on the stack, so the adapter must recognise its own blocks before freeing
    // anything.
    a->free_glyph_bitmap(foreign);
    a->free_glyph_bitmap(one);
    a->free_glyph_bitmap(one); // a second give-back is ignored
    // two stays with the adapter and goes with it (the sanitizer run checks).
}

// The phones' own stores, read in place: every glyph of every size of every
// typeface comes back through the adapter as the reader decoded it.
TEST(gdr_adapter, fixture_stores_give_their_glyphs_back) {
    const std::filesystem::path dir = std::filesystem::path(TAVRIN_FIXTURES_DIR) / "gdr";
    // The error_code overload answers false for a missing folder instead of throwing, which leads
    // to the skip.
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        GTEST_SKIP() << "fixture folder " << dir << " is absent";
    }
    int stores = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        SCOPED_TRACE(e.path().string());
        std::ifstream in(e.path(), std::ios::binary);
        // The parentheses round the first iterator keep the line from being parsed as a function
        // declaration.
        std::vector<u8> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The same bytes are also decoded directly by the reader, so the test compares what the
        // adapter hands out with the reader's result and does not judge the reader itself.
        loader::gdr::file_store reference;
        common::ro_buf_stream stream(file.data(), file.size());
        const bool parses = loader::gdr::parse_store(&stream, reference);
        auto a = ad::make_font_file_adapter(ad::font_file_adapter_kind::gdr, file);
        ASSERT_NE(a, nullptr);
        // The adapter must accept exactly the stores the reader can parse. One that cannot be read
        // is printed and passed over without failing the test.
        ASSERT_EQ(a->is_valid(), parses);
        if (!parses) {
            std::cout << "store not read by the reader, adapter invalid too: " << e.path() << "\n";
            continue;
        }
        ASSERT_EQ(a->count(), reference.typefaces.size());
        u64 glyphs = 0;
        for (u64 face = 0; face < reference.typefaces.size(); face++) {
            const auto &t = reference.typefaces[face];
            epoc::open_font_face_attrib attrib;
            ASSERT_TRUE(a->get_face_attrib(face, attrib));
            EXPECT_EQ(attrib.name.view(), std::u16string_view(t.name).substr(0, 32));
            for (u32 metric = 0; metric < t.font_bitmaps.size(); metric++) {
                for (const auto &sec : t.font_bitmaps[metric]->code_sections) {
                    for (u32 c = sec.header.start; c <= sec.header.end; c++) {
                        const auto &ch = sec.chars[c - sec.header.start];
                        // Comparing addresses shows whether the lookup leads to this very entry.
                        // When two sections share a code, the adapter returns the one found first,
                        // and the other has nothing to be compared with.
                        if (t.font_bitmaps[metric]->find(c) != &ch) {
                            continue; // an earlier section has the code
                        }
                        s32 w = 0, h = 0;
                        u32 size = 0;
                        epoc::open_font_character_metric m;
                        u8 *block = a->get_glyph_bitmap(face, c, metric, &w, &h, size, nullptr, m);
                        ASSERT_NE(block, nullptr) << c;
                        // The side spacing can exceed the advance, which makes the computed width
                        // negative. The adapter is expected to report 0 for it.
                        EXPECT_EQ(w, std::max(ch.metric->width(), 0));
                        EXPECT_EQ(h, std::max<int>(ch.metric->height, 0));
                        const auto rows = decode_groups(block, size, w, h);
                        ASSERT_TRUE(rows) << c;
                        std::vector<u32> want = ch.data;
                        // The reader's data and the decoded block can differ in their number of
                        // words, so the lengths are made equal first, with zeros for words the
                        // reader does not have.
                        want.resize(rows->size(), 0);
                        ASSERT_EQ(*rows, want) << "code " << c << " metric " << metric;
                        a->free_glyph_bitmap(block);
                        glyphs++;
                    }
                }
            }
        }
        // Without this a store with no glyphs to visit would pass although nothing had been
        // compared.
        EXPECT_GT(glyphs, 0u);
        std::cout << e.path().filename() << ": " << reference.typefaces.size() << " typefaces, " << glyphs
                  << " glyphs\n";
        stores++;
    }
    // Only stores that were read are counted, so a folder that exists must hold at least one
    // readable store.
    EXPECT_GT(stores, 0);
}

} // namespace tavrin::font_test
