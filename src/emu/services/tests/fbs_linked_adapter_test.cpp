// The linked font adapter over recording fakes: which component answers a
// code, sizes translated per component, antialiased fallback glyphs made
// monochrome, blocks given back to their owners and atlas requests split by
// component. Then a GDR face with FreeType behind it.
#include "../../loader/tests/support/gdr_builder.h"
#include "fbs_font_fakes.h"

#include <services/fbs/adapter/linked.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace tavrin::font_test {

namespace {

using component = ad::linked_font_file_adapter::component;

struct two_faces {
    fake_adapter primary;
    fake_adapter fallback;
    std::unique_ptr<ad::linked_font_file_adapter> linked;

    two_faces() {
        primary.codes = {0x41, 0x42};
        primary.sizes = {{0, 8}, {1, 13}, {2, 20}};
        primary.uids = {{0x1234, 2}};
        primary.gap = 3;
        fallback.codes = {0x42, 0x43, 0x10};
        fallback.type = epoc::glyph_bitmap_type::antialiased;
        fallback.sizes = {{9, 9}, {14, 14}, {21, 21}};
        fallback.scalable = true;
        epoc::open_font_face_attrib attrib;
        attrib.name.assign(u"Linked");
        attrib.coverage[0] = 5;
        linked = std::make_unique<ad::linked_font_file_adapter>(
            std::vector<component>{{&primary, 0}, {&fallback, 3}}, 0, attrib);
    }
};

} // namespace

TEST(linked_adapter, codes_go_to_the_first_component_that_has_them) {
    two_faces t;
    ad::linked_font_file_adapter &l = *t.linked;
    EXPECT_EQ(l.component_index_for(0x41, 0), 0u);
    EXPECT_EQ(l.component_index_for(0x42, 0), 0u); // both have it: the first
    EXPECT_EQ(l.component_index_for(0x43, 0), 1u);
    EXPECT_EQ(l.component_index_for(0x99, 0), 0u); // nobody: the primary
    // A glyph index always means the primary's glyph.
    EXPECT_EQ(l.component_index_for(0x80000010, 0), 0u);
    EXPECT_TRUE(l.has_character(0, 0x43, 0));
    EXPECT_FALSE(l.has_character(0, 0x99, 0));
    EXPECT_EQ(l.get_glyph_advance(0, 0x43, 0, false), 10u);
    EXPECT_EQ(l.get_glyph_advance(0, 0x99, 0, false), 0xFFFFFFFFu);
    EXPECT_TRUE(l.does_glyph_exist(0, 0x43, 0));
    EXPECT_TRUE(l.does_glyph_exist(0, 0x80000041, 0));
    // Face-wide answers are the primary's.
    EXPECT_EQ(l.count(), 1u);
    EXPECT_TRUE(l.is_valid());
    EXPECT_FALSE(l.vectorizable());
    EXPECT_EQ(l.get_output_bitmap_type(), epoc::glyph_bitmap_type::monochrome);
    EXPECT_EQ(l.line_gap(0, 1), 4);
    u32 m = 0;
    const auto by_uid = l.get_metric_with_uid(0, 0x1234, &m);
    ASSERT_TRUE(by_uid);
    EXPECT_EQ(m, 2u);
    u32 size = 0;
    EXPECT_TRUE(l.get_table_content(0, 0x68656164, nullptr, size));
    EXPECT_EQ(size, 0x68656164u);
    epoc::open_font_face_attrib attrib;
    EXPECT_TRUE(l.get_face_attrib(0, attrib));
    EXPECT_EQ(attrib.name.view(), u"Linked");
    EXPECT_EQ(attrib.coverage[0], 5u);
    EXPECT_FALSE(l.get_face_attrib(1, attrib));
}

TEST(linked_adapter, secondary_components_are_sized_to_the_primarys_maximum_height) {
    two_faces t;
    ad::linked_font_file_adapter &l = *t.linked;
    // Before any size search every component gets the primary's index.
    EXPECT_EQ(l.metric_for(1, 1), 1u);
    u32 m = 99;
    const auto got = l.get_nearest_supported_metric(0, 12, &m, true);
    ASSERT_TRUE(got);
    EXPECT_EQ(m, 1u);
    EXPECT_EQ(got->max_height, 13);
    ASSERT_EQ(t.fallback.nearest_asked, std::vector<u16>{13});
    EXPECT_EQ(l.metric_for(0, 1), 1u);
    EXPECT_EQ(l.metric_for(1, 1), 14u);
    EXPECT_EQ(l.metric_for(2, 1), 1u); // past the components: unchanged
    // Requests at metric 1 reach the fallback with its own index.
    t.fallback.metrics_asked.clear();
    l.get_glyph_advance(0, 0x43, 1, false);
    EXPECT_EQ(t.fallback.metrics_asked.back(), 14u);
    // A primary without sizes answers none, and nothing is recorded.
    fake_adapter empty;
    ad::linked_font_file_adapter alone({{&empty, 0}, {&t.fallback, 0}}, 0, {});
    EXPECT_FALSE(alone.get_nearest_supported_metric(0, 12, &m, false));
    // A fallback that answers no size keeps the primary's index.
    t.fallback.sizes.clear();
    ASSERT_TRUE(l.get_nearest_supported_metric(0, 20, &m, false));
    EXPECT_EQ(m, 2u);
    EXPECT_EQ(l.metric_for(1, 2), 2u);
}

TEST(linked_adapter, an_antialiased_fallback_glyph_comes_back_monochrome) {
    two_faces t;
    ad::linked_font_file_adapter &l = *t.linked;
    s32 w = 0, h = 0;
    u32 size = 0;
    auto type = epoc::glyph_bitmap_type::antialiased;
    epoc::open_font_character_metric metrics;
    u8 *block = l.get_glyph_bitmap(0, 0x43, 0, &w, &h, size, &type, metrics);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(type, epoc::glyph_bitmap_type::monochrome);
    EXPECT_EQ(metrics.bitmap_type, epoc::glyph_bitmap_type::monochrome);
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 2);
    EXPECT_EQ(size % 4, 0u);
    // Ink where the coverage is 0x80 or more: bytes 2, 3 and 5.
    const auto rows = decode_groups(block, size, w, h);
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, std::vector<u32>{0b101100});
    // The fallback's own block went back to it at once.
    ASSERT_EQ(t.fallback.freed.size(), 1u);
    EXPECT_EQ(t.fallback.freed[0], t.fallback.handed[0]);
    // The converted block is the linked adapter's: no component sees it.
    l.free_glyph_bitmap(block);
    EXPECT_EQ(t.fallback.freed.size(), 1u);
    EXPECT_TRUE(t.primary.freed.empty());

    // A glyph of the primary's own type passes through and goes back to it.
    u8 *own = l.get_glyph_bitmap(0, 0x41, 0, nullptr, nullptr, size, nullptr, metrics);
    ASSERT_EQ(own, t.primary.handed.back());
    l.free_glyph_bitmap(own);
    ASSERT_EQ(t.primary.freed.size(), 1u);
    EXPECT_EQ(t.primary.freed[0], own);
    // A pointer the linked adapter never handed out goes to the primary.
    u8 stray = 0;
    l.free_glyph_bitmap(&stray);
    EXPECT_EQ(t.primary.freed.back(), &stray);
    // No component draws the code: null, with the sizes still copied.
    w = h = 0;
    EXPECT_EQ(l.get_glyph_bitmap(0, 0x99, 0, &w, &h, size, &type, metrics), nullptr);
    EXPECT_EQ(w, 3);
}

TEST(linked_adapter, a_block_from_a_second_component_of_the_same_type_goes_back_to_it) {
    fake_adapter a, b;
    a.codes = {1};
    b.codes = {2};
    ad::linked_font_file_adapter l({{&a, 0}, {&b, 0}}, 0, {});
    u32 size = 0;
    epoc::open_font_character_metric m;
    u8 *block = l.get_glyph_bitmap(0, 2, 0, nullptr, nullptr, size, nullptr, m);
    ASSERT_EQ(block, b.handed.back());
    EXPECT_TRUE(b.freed.empty()); // no conversion
    l.free_glyph_bitmap(block);
    ASSERT_EQ(b.freed.size(), 1u);
    EXPECT_EQ(b.freed[0], block);
    EXPECT_TRUE(a.freed.empty());
}

TEST(linked_adapter, atlas_requests_split_by_component_and_answer_in_request_order) {
    fake_adapter a, b, deep;
    a.codes = {1, 4};
    b.codes = {2, 5};
    deep.codes = {3};
    deep.bpp = 32;
    ad::linked_font_file_adapter l({{&a, 0}, {&b, 0}, {&deep, 0}}, 0, {});
    const s32 codes[] = {2, 1, 3, 5, 4, 9};
    const u64 n = std::size(codes);
    std::vector<vec2> sizes(n);
    ASSERT_TRUE(l.measure_atlas_glyphs(0, codes, n, 0, sizes.data()));
    for (u64 i = 0; i < n; i++) {
        EXPECT_EQ(sizes[i].x, codes[i]) << i;
    }
    // The 32-bit component cannot share an 8-bit atlas: the primary draws 3;
    // unknown codes go to the primary too.
    ASSERT_EQ(a.atlas_calls.size(), 1u);
    EXPECT_EQ(a.atlas_calls[0], (std::vector<s32>{1, 3, 4, 9}));
    ASSERT_EQ(b.atlas_calls.size(), 1u);
    EXPECT_EQ(b.atlas_calls[0], (std::vector<s32>{2, 5}));
    EXPECT_TRUE(deep.atlas_calls.empty());

    vec2 at[std::size(codes)];
    for (u64 i = 0; i < n; i++) {
        at[i] = {static_cast<s32>(i) * 10, 0};
    }
    std::vector<ad::character_info> infos(n);
    u8 atlas[16] = {};
    ASSERT_TRUE(l.render_atlas_glyphs(0, codes, n, 0, atlas, {4, 4}, at, infos.data()));
    for (u64 i = 0; i < n; i++) {
        EXPECT_EQ(infos[i].advance, static_cast<float>(codes[i])) << i;
        EXPECT_EQ(infos[i].left, at[i].x) << i; // each code kept its own position
    }
    EXPECT_TRUE(l.measure_atlas_glyphs(0, codes, 0, 0, sizes.data()));
}

// A GDR face whose sizes sit at metric indexes 0, 1 and 2, with FreeType
// behind it: a code the bitmap font lacks is drawn by FreeType at the size
// it picks for the GDR size's maximum height, and comes back encoded as the
// face's own type.
TEST(linked_adapter, a_glyph_missing_from_a_gdr_face_comes_from_freetype_as_monochrome) {
    const std::filesystem::path ttf = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    if (!std::filesystem::exists(ttf)) {
        GTEST_SKIP() << "fonts-dejavu-core is not installed (" << ttf << ")";
    }
    namespace gb = test::gdr;
    gb::store s;
    s.format = 42;
    for (const auto &[uid, cell] : {std::pair{1u, 8}, std::pair{2u, 13}, std::pair{3u, 20}}) {
        gb::bitmap b;
        b.uid = uid;
        b.cell_height = static_cast<u8>(cell);
        b.ascent = static_cast<u8>(cell - 2);
        gb::glyph g;
        g.m = {2, 2, 0, 2, 0};
        g.bits = {0xF};
        b.sections = {{0x41, 0x41, {g}, {}}};
        s.bitmaps.push_back(b);
    }
    s.typefaces = {{"Bitmap", 1, {1, 2, 3}}};
    std::vector<u8> store_bytes = gb::build(s);
    auto gdr = ad::make_font_file_adapter(ad::font_file_adapter_kind::gdr, store_bytes);
    std::ifstream in(ttf, std::ios::binary);
    std::vector<u8> ttf_bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto ft = ad::make_font_file_adapter(ad::font_file_adapter_kind::freetype, ttf_bytes);
    ASSERT_TRUE(gdr && gdr->is_valid() && ft && ft->is_valid());
    epoc::open_font_face_attrib attrib;
    ASSERT_TRUE(gdr->get_face_attrib(0, attrib));
    ad::linked_font_file_adapter l({{gdr.get(), 0}, {ft.get(), 0}}, 0, attrib);

    u32 m = 99;
    const auto got = l.get_nearest_supported_metric(0, 13, &m, false);
    ASSERT_TRUE(got);
    EXPECT_EQ(m, 1u);
    EXPECT_EQ(got->max_height, 13);
    u32 ft_pixels = 0;
    ASSERT_TRUE(ft->get_nearest_supported_metric(0, 13, &ft_pixels, false));
    EXPECT_EQ(l.metric_for(1, 1), ft_pixels);

    const u32 code = 0x416; // Cyrillic Zhe: not in the bitmap font
    ASSERT_FALSE(gdr->has_character(0, code, 1));
    s32 w = 0, h = 0;
    u32 size = 0;
    auto type = epoc::glyph_bitmap_type::monochrome;
    epoc::open_font_character_metric metrics;
    u8 *block = l.get_glyph_bitmap(0, code, 1, &w, &h, size, &type, metrics);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(type, epoc::glyph_bitmap_type::monochrome);
    ASSERT_GT(w, 0);
    ASSERT_GT(h, 0);
    const auto rows = decode_groups(block, size, w, h);
    ASSERT_TRUE(rows);

    // The monochrome face asks for monochrome: FreeType's own rendering in
    // that mode at the size it chose, bit for bit.
    s32 fw = 0, fh = 0;
    u32 fsize = 0;
    auto ftype = epoc::glyph_bitmap_type::monochrome;
    epoc::open_font_character_metric fmetrics;
    u8 *mono = ft->get_glyph_bitmap(0, code, ft_pixels, &fw, &fh, fsize, &ftype, fmetrics);
    ASSERT_NE(mono, nullptr);
    ASSERT_EQ(ftype, epoc::glyph_bitmap_type::monochrome);
    ASSERT_EQ(fw, w);
    ASSERT_EQ(fh, h);
    const auto want = decode_groups(mono, fsize, fw, fh);
    ASSERT_TRUE(want);
    EXPECT_EQ(*rows, *want);
    EXPECT_NE(*rows, std::vector<u32>(rows->size(), 0));
    ft->free_glyph_bitmap(mono);
    EXPECT_EQ(metrics.horizontal_advance, fmetrics.horizontal_advance);
    l.free_glyph_bitmap(block);

    // A code the bitmap font has stays the bitmap font's.
    u8 *own = l.get_glyph_bitmap(0, 0x41, 1, &w, &h, size, &type, metrics);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 2);
    l.free_glyph_bitmap(own);
}

} // namespace tavrin::font_test
