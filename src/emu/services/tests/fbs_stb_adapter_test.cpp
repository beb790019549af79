// The stb_truetype adapter: faces and tables of real fonts, its glyphs and
// advances against the FreeType adapter at the same scale, and its atlas.
#include <services/fbs/adapter/adapter.h>

#include "fbs_font_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace tavrin;
using namespace tavrin::epoc;
using namespace tavrin::epoc::adapter;
using namespace tavrin::test;

namespace {

// Taking the bytes by value lets a test hand the same font data to two adapters, as the FreeType
// comparisons below do, and still keep its own vector.
std::unique_ptr<font_file_adapter_base> adapter_over(font_file_adapter_kind kind, std::vector<u8> bytes) {
    return make_font_file_adapter(kind, bytes);
}

// Asks twice: the first call passes a null destination and only learns the table's length, the
// second fills a buffer of exactly that length. A missing table comes back as an empty vector, so
// callers that read at fixed offsets rely on the table being there. The tag parameter binds only
// to a five-char array, that is, four letters and the terminator.
std::vector<u8> table_of(font_file_adapter_base &a, const char (&tag)[5]) {
    u32 size = 0;
    if (!a.get_table_content(0, font_tag(tag), nullptr, size)) {
        return {};
    }
    std::vector<u8> bytes(size);
    a.get_table_content(0, font_tag(tag), bytes.data(), size);
    return bytes;
}

struct coverage {
    s32 left = 0; // pixels right of the pen
    s32 top = 0;  // pixels below the baseline (negative above)
    s32 width = 0;
    s32 height = 0;
    std::vector<u8> pixels;

    // Takes pen-relative coordinates and gives 0 outside the box, so two glyphs with different
    // boxes can be read over one common area. With left 2, top -10 and width 5, at(4, -9) becomes
    // column 2 of row 1 and reads pixels[7].
    u8 at(s32 x, s32 y) const {
        x -= left;
        y -= top;
        if (x < 0 || y < 0 || x >= width || y >= height) {
            return 0;
        }
        return pixels[static_cast<std::size_t>(y) * width + x];
    }
};

// Overlap of two coverages over the union of their boxes: sum of the smaller
// over sum of the larger value, at the best of the one-pixel shifts (the two
// rasterisers round glyph origins differently).
double coverage_iou(const coverage &a, const coverage &b) {
    double best = 0;
    for (s32 dy = -1; dy <= 1; dy++) {
        for (s32 dx = -1; dx <= 1; dx++) {
            double lo = 0, hi = 0;
            // The box is widened by one pixel on each side. That margin reads 0 from both glyphs,
            // so it adds nothing to either sum.
            const s32 x0 = std::min(a.left, b.left + dx) - 1;
            const s32 x1 = std::max(a.left + a.width, b.left + dx + b.width) + 1;
            const s32 y0 = std::min(a.top, b.top + dy) - 1;
            const s32 y1 = std::max(a.top + a.height, b.top + dy + b.height) + 1;
            for (s32 y = y0; y < y1; y++) {
                for (s32 x = x0; x < x1; x++) {
                    // Moving b right by dx means sampling it at x - dx. A pair of 200 and 100 adds
                    // 100 to lo and 200 to hi, so a difference in grey level costs score just as a
                    // misplaced edge does.
                    const u8 p = a.at(x, y), q = b.at(x - dx, y - dy);
                    lo += std::min(p, q);
                    hi += std::max(p, q);
                }
            }
            // Two blank glyphs leave hi at 0; they count as a perfect match instead of dividing
            // zero by zero.
            best = std::max(best, hi == 0 ? 1.0 : lo / hi);
        }
    }
    return best;
}

} // namespace

TEST(stb_adapter, faces_of_fonts_and_collections) {
    TAVRIN_SKIP_WITHOUT_FONT(noto_cjk);
    TAVRIN_SKIP_WITHOUT_FONT(dejavu_sans);
    const auto collection = adapter_over(font_file_adapter_kind::stb, read_font_bytes(noto_cjk.path));
    ASSERT_TRUE(collection->is_valid());
    // The same count as FreeType finds.
    const auto ft = adapter_over(font_file_adapter_kind::freetype, read_font_bytes(noto_cjk.path));
    EXPECT_EQ(collection->count(), ft->count());
    EXPECT_GT(collection->count(), 1u);
    for (u64 f = 0; f < collection->count(); f++) {
        open_font_face_attrib stb_attrib, ft_attrib;
        ASSERT_TRUE(collection->get_face_attrib(f, stb_attrib));
        ASSERT_TRUE(ft->get_face_attrib(f, ft_attrib));
        EXPECT_EQ(stb_attrib.family_name.view(), ft_attrib.family_name.view()) << f;
        EXPECT_EQ(std::memcmp(stb_attrib.coverage, ft_attrib.coverage, 16), 0) << f;
    }
    open_font_face_attrib past;
    // Valid face indices end at count() - 1, so count() itself is the first bad one. Each query
    // has its own way to refuse it: false, an all-ones advance, or a zero line gap.
    EXPECT_FALSE(collection->get_face_attrib(collection->count(), past));
    EXPECT_EQ(collection->get_glyph_advance(collection->count(), 'A', 12, false), 0xFFFFFFFFu);
    EXPECT_EQ(collection->line_gap(collection->count(), 12), 0);

    // A collection tag with a few header bytes and no font after them: the adapter is still
    // created, but must report itself invalid.
    std::vector<u8> text{'t', 't', 'c', 'f', 0, 3, 0, 0, 0, 0, 0, 1};
    EXPECT_FALSE(adapter_over(font_file_adapter_kind::stb, text)->is_valid());
}

TEST(stb_adapter, style_bits_from_head_and_glyph_boxes) {
    const struct {
        font_file font;
        std::u16string name;
        u32 style;
    } cases[] = {
        {dejavu_sans, u"DejaVu Sans", 0},
        {dejavu_sans_bold, u"DejaVu Sans Bold", open_font_style_bold},
        {{"/usr/share/fonts/truetype/dejavu/DejaVuSansMono-BoldOblique.ttf", "fonts-dejavu-core"},
            // Mono-width is judged by the ink boxes of "M" and "i", which
            // differ here as in most fixed-pitch faces.
            u"DejaVu Sans Mono Bold Oblique", open_font_style_bold | open_font_style_italic},
    };
    for (const auto &c : cases) {
        TAVRIN_SKIP_WITHOUT_FONT(c.font);
        const auto a = adapter_over(font_file_adapter_kind::stb, read_font_bytes(c.font.path));
        open_font_face_attrib attrib;
        ASSERT_TRUE(a->get_face_attrib(0, attrib));
        EXPECT_EQ(attrib.name.view(), c.name);
        EXPECT_EQ(attrib.local_full_name.view(), c.name);
        EXPECT_EQ(attrib.style, c.style) << c.font.path;
        EXPECT_GE(attrib.min_size_in_pixels, 1);
        const std::vector<u8> head = table_of(*a, "head");
        // Fixes the table's length before the two-byte read at offset 46 below.
        ASSERT_EQ(head.size(), 54u);
        // Offset 46 of "head" holds the smallest readable size in pixels, stored big-endian. A
        // font that states 0 there is expected to report 1.
        EXPECT_EQ(attrib.min_size_in_pixels, std::max<s32>(1, read_be(head.data() + 46, 2)));
    }
}

TEST(stb_adapter, tables_glyph_indices_and_the_question_mark) {
    TAVRIN_SKIP_WITHOUT_FONT(dejavu_sans);
    const auto bytes = read_font_bytes(dejavu_sans.path);
    const auto a = adapter_over(font_file_adapter_kind::stb, bytes);
    const auto ft = adapter_over(font_file_adapter_kind::freetype, bytes);

    EXPECT_EQ(table_of(*a, "head"), table_of(*ft, "head"));
    EXPECT_EQ(table_of(*a, "OS/2"), table_of(*ft, "OS/2"));
    // The size argument works both ways: it goes in as the room in the buffer and comes out as the
    // bytes written. Only 10 of the 16 bytes are offered, so part[10] must keep its 0xEE filler.
    u32 size = 10;
    std::vector<u8> part(16, 0xEE);
    ASSERT_TRUE(a->get_table_content(0, font_tag("head"), part.data(), size));
    EXPECT_EQ(size, 10u);
    const std::vector<u8> head = table_of(*ft, "head");
    EXPECT_TRUE(std::equal(part.begin(), part.begin() + 10, head.begin()));
    EXPECT_EQ(part[10], 0xEE);
    // A failed lookup must leave the caller's size as it was.
    u32 kept = 5;
    EXPECT_FALSE(a->get_table_content(0, font_tag("zzzz"), nullptr, kept));
    EXPECT_EQ(kept, 5u);

    // The glyph count sits at offset 4 of "maxp". A code with the top bit set names a glyph by
    // index, so count - 1 is the last that exists and count is the first that does not.
    const u32 glyphs = read_be(table_of(*a, "maxp").data() + 4, 2);
    EXPECT_TRUE(a->does_glyph_exist(0, 0x80000000u + glyphs - 1, 0));
    EXPECT_FALSE(a->does_glyph_exist(0, 0x80000000u + glyphs, 0));
    EXPECT_TRUE(a->has_character(0, 'A', 0));
    EXPECT_FALSE(a->has_character(0, 0x4E2D, 0));

    const auto bitmap = [&](u32 code) {
        s32 w = 0, h = 0;
        u32 n = 0;
        // Starts as the value that is not expected, so the check below passes only if the adapter
        // really writes the type.
        glyph_bitmap_type type = glyph_bitmap_type::monochrome;
        open_font_character_metric metrics;
        u8 *data = a->get_glyph_bitmap(0, code, 20, &w, &h, n, &type, metrics);
        EXPECT_EQ(type, glyph_bitmap_type::antialiased);
        EXPECT_EQ(n, static_cast<u32>(w * h));
        EXPECT_EQ(metrics.width, w);
        EXPECT_EQ(metrics.height, h);
        // The pixels are copied out before the adapter takes its buffer back.
        std::vector<u8> copy(data, data + n);
        a->free_glyph_bitmap(data);
        return copy;
    };
    EXPECT_EQ(bitmap(0), bitmap('?'));
    // Without this, an adapter that drew the same picture for every code would pass the line
    // above.
    EXPECT_NE(bitmap('A'), bitmap('?'));
}

TEST(stb_adapter, advances_and_coverage_follow_freetype_at_the_same_scale) {
    TAVRIN_SKIP_WITHOUT_PYTHON_FREETYPE();
    TAVRIN_SKIP_WITHOUT_FONT(dejavu_sans);
    TAVRIN_SKIP_WITHOUT_FONT(free_sans_otf);
    std::vector<u32> codes;
    // Printable ASCII without the space, which has no ink to compare: 94 codes.
    for (u32 c = 33; c < 127; c++) {
        codes.push_back(c);
    }
    for (const font_file &font : {dejavu_sans, free_sans_otf}) {
        const auto bytes = read_font_bytes(font.path);
        const auto stb = adapter_over(font_file_adapter_kind::stb, bytes);
        const auto ft = adapter_over(font_file_adapter_kind::freetype, bytes);
        ASSERT_TRUE(stb->is_valid()) << font.path;
        const std::vector<u8> head = table_of(*ft, "head");
        const std::vector<u8> hhea = table_of(*ft, "hhea");
        const double units_per_em = read_be(head.data() + 18, 2);
        // Both hhea values are signed 16-bit. Without the cast a descender of -300 would read as
        // 65236 and ruin the scale.
        const double ascender = static_cast<s16>(read_be(hhea.data() + 4, 2));
        const double descender = static_cast<s16>(read_be(hhea.data() + 6, 2));
        for (const u32 p : {12u, 20u, 48u}) {
            // stb's size is the ascender-to-descender height; FreeType's the em.
            const double em_pixels = p * units_per_em / (ascender - descender);
            // With 1000 units per em, ascender 900 and descender -300, p = 12 gives 12 * 1000 /
            // 1200 = 10 em pixels. The adapter takes whole pixels, so other results are rounded,
            // which is one reason the advances may differ by 1.
            const u32 ft_pixels = static_cast<u32>(std::lround(em_pixels));
            // Coverage is compared with FreeType unhinted at exactly stb's
            // scale: hinting moves stems by design.
            const auto reference = reference_lines(font.path, 0, std::to_string(em_pixels), "unhinted", codes);
            // The loop pairs codes and reference lines by position, so the counts must agree
            // first.
            ASSERT_EQ(reference.size(), codes.size());
            double lo = 0, hi = 0;
            for (std::size_t i = 0; i < codes.size(); i++) {
                const u32 c = codes[i];
                const std::string where = std::string(font.path) + " " + std::to_string(p) + "px '" +
                                          static_cast<char>(c) + "'";
                const u32 stb_advance = stb->get_glyph_advance(0, c, p, false);
                const u32 ft_advance = ft->get_glyph_advance(0, c, ft_pixels, false);
                // Widened to signed 64 bits, because an unsigned difference would wrap when the
                // first advance is the smaller.
                EXPECT_LE(std::abs(static_cast<s64>(stb_advance) - static_cast<s64>(ft_advance)), 1) << where;

                coverage sc, fc;
                u32 n = 0;
                open_font_character_metric sm;
                u8 *sd = stb->get_glyph_bitmap(0, c, p, &sc.width, &sc.height, n, nullptr, sm);
                sc.pixels.assign(sd, sd + n);
                stb->free_glyph_bitmap(sd);
                // The bitmap's bottom edge lies horizontal_bearing_y below the baseline.
                sc.top = sm.horizontal_bearing_y - sc.height;
                sc.left = sm.horizontal_bearing_x;
                const auto &ref = reference[i];
                fc.width = std::stoi(ref[1]);
                fc.height = std::stoi(ref[2]);
                fc.left = std::stoi(ref[3]);
                // The reference counts its top edge upwards from the baseline, while coverage
                // counts downwards: 14 becomes -14.
                fc.top = -std::stoi(ref[4]);
                fc.pixels = from_hex(ref[10]);
                const double iou = coverage_iou(sc, fc);
                // At 12 pixels a glyph has so few pixels that one edge moves the score a lot, so
                // that size is held only to the weighted mean below.
                if (p >= 20) {
                    EXPECT_GE(iou, 0.8) << where;
                }
                double area = 0;
                for (const u8 v : fc.pixels) {
                    area += v;
                }
                // Weighting by ink keeps a full stop from counting as much as a "W". Scores of
                // 0.95 over area 9000 and 0.5 over area 1000 average to 0.905, which passes.
                lo += iou * area;
                hi += area;
            }
            EXPECT_GE(lo / hi, 0.9) << font.path << " " << p << "px";
        }
    }
}

TEST(stb_adapter, atlas_glyphs_land_in_their_rectangles_only) {
    TAVRIN_SKIP_WITHOUT_FONT(dejavu_sans);
    const auto a = adapter_over(font_file_adapter_kind::stb, read_font_bytes(dejavu_sans.path));
    EXPECT_EQ(a->get_atlas_bitmap_bits_per_pixel(), 8);
    const s32 codes[] = {'A', 'g', 'W', ' '};
    vec2 sizes[4];
    ASSERT_TRUE(a->measure_atlas_glyphs(0, codes, 4, 20, sizes));
    const vec2 atlas_size{96, 40};
    // The filler marks untouched pixels, and at 0x33 it stays below the ink threshold of 128 used
    // further down.
    std::vector<u8> atlas(atlas_size.x * atlas_size.y, 0x33);
    vec2 positions[4];
    // The glyphs stand in one row with two free pixels before and after each, so drawing outside a
    // rectangle hits filler and shows up in the last scan.
    s32 x = 2;
    for (int i = 0; i < 4; i++) {
        positions[i] = {x, 3};
        x += sizes[i].x + 2;
    }
    ASSERT_LE(x, atlas_size.x);
    character_info infos[4];
    ASSERT_TRUE(a->render_atlas_glyphs(0, codes, 4, 20, atlas.data(), atlas_size, positions, infos));
    std::vector<bool> inside(atlas.size(), false);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(infos[i].left, positions[i].x);
        EXPECT_EQ(infos[i].top, positions[i].y);
        EXPECT_EQ(infos[i].right, positions[i].x + sizes[i].x);
        EXPECT_EQ(infos[i].bottom, positions[i].y + sizes[i].y);
        // Holds for the space too: it advances the pen although it draws nothing.
        EXPECT_GT(infos[i].advance, 0.0f);
        int ink = 0;
        for (s32 yy = 0; yy < sizes[i].y; yy++) {
            for (s32 xx = 0; xx < sizes[i].x; xx++) {
                const std::size_t at =
                    static_cast<std::size_t>(positions[i].y + yy) * atlas_size.x + positions[i].x + xx;
                inside[at] = true;
                ink += atlas[at] > 128;
            }
        }
        EXPECT_EQ(ink > 0, codes[i] != ' ') << codes[i];
    }
    for (std::size_t p = 0; p < atlas.size(); p++) {
        if (!inside[p]) {
            ASSERT_EQ(atlas[p], 0x33) << "pixel " << p;
        }
    }

    // A rectangle past the atlas is not drawn and fails the call.
    std::vector<u8> guarded(atlas.size() + 512, 0x44);
    // At x = 94 in an atlas 96 wide, only two columns remain, too few for an "A" at this size.
    const vec2 past[] = {{atlas_size.x - 2, 3}};
    character_info info;
    EXPECT_FALSE(a->render_atlas_glyphs(0, codes, 1, 20, guarded.data() + 256, atlas_size, past, &info));
    EXPECT_TRUE(std::all_of(guarded.begin(), guarded.end(), [](u8 v) { return v == 0x44; }));
    EXPECT_EQ(info.right, 0);
}
