// The stb_truetype adapter meets fonts whose character map or outlines point
// outside themselves: patched copies of DejaVu Sans, made here, are refused
// whole, while every real font of the font packages is still taken.
#include <services/fbs/adapter/adapter.h>

#include "fbs_font_files.h"

#include <gtest/gtest.h>

#include <functional>

using namespace tavrin;
using namespace tavrin::epoc;
using namespace tavrin::epoc::adapter;
using namespace tavrin::test;

namespace {

// A font's bytes with big-endian access by table.
struct sfnt_bytes {
    std::vector<u8> data;

    u32 get(u64 at, int bytes) const {
        return read_be(data.data() + at, bytes);
    }
    void put(u64 at, int bytes, u32 value) {
        for (int i = bytes - 1; i >= 0; i--, value >>= 8) {
            data.at(at + i) = static_cast<u8>(value);
        }
    }
    u64 table(const char (&tag)[5]) const {
        const u32 count = get(4, 2);
        for (u32 i = 0; i < count; i++) {
            if (get(12 + 16 * i, 4) == font_tag(tag)) {
                return get(12 + 16 * i + 8, 4);
            }
        }
        ADD_FAILURE() << "no table " << tag;
        return 0;
    }
    // Offset of the cmap subtable of the record with this platform and encoding.
    u64 subtable(u16 platform, u16 encoding) const {
        const u64 cmap = table("cmap");
        for (u32 i = 0; i < get(cmap + 2, 2); i++) {
            const u64 record = cmap + 4 + 8 * i;
            if (get(record, 2) == platform && get(record + 2, 2) == encoding) {
                return cmap + get(record + 4, 4);
            }
        }
        ADD_FAILURE() << "no cmap record " << platform << "/" << encoding;
        return 0;
    }
    // stb_truetype takes the last Unicode record, here the format 12 one;
    // hiding it from stb_truetype makes it read the format 4 map.
    void hide_full_unicode_map() {
        const u64 cmap = table("cmap");
        for (u32 i = 0; i < get(cmap + 2, 2); i++) {
            const u64 record = cmap + 4 + 8 * i;
            if (get(record, 2) == 3 && get(record + 2, 2) == 10) {
                put(record, 2, 2);
            }
        }
    }
    // The glyph of a code, from the format 12 map.
    u32 glyph_of(u32 code) const {
        const u64 map = subtable(3, 10);
        for (u32 i = 0; i < get(map + 12, 4); i++) {
            const u64 group = map + 16 + 12 * i;
            if (code >= get(group, 4) && code <= get(group + 4, 4)) {
                return get(group + 8, 4) + code - get(group, 4);
            }
        }
        ADD_FAILURE() << "no glyph for " << code;
        return 0;
    }
    // Offsets of a glyph's outline (this font's loca has long entries).
    u64 glyph_at(u32 glyph) const {
        return table("glyf") + get(table("loca") + 4 * glyph, 4);
    }
    u64 loca_entry(u32 glyph) const {
        return table("loca") + 4 * glyph;
    }
    // The format 4 segment holding a code.
    u64 segment_of(u16 code) const {
        const u64 map = subtable(3, 1);
        const u32 segments = get(map + 6, 2) / 2;
        for (u32 i = 0; i < segments; i++) {
            if (get(map + 14 + 2 * i, 2) >= code) {
                return i;
            }
        }
        return 0;
    }
};

bool refused(std::vector<u8> bytes) {
    const auto a = make_font_file_adapter(font_file_adapter_kind::stb, bytes);
    open_font_face_attrib attrib;
    s32 w = 0, h = 0;
    u32 size = 0;
    glyph_bitmap_type type{};
    open_font_character_metric metrics;
    u8 *bitmap = a->get_glyph_bitmap(0, 'A', 20, &w, &h, size, &type, metrics);
    a->free_glyph_bitmap(bitmap);
    const s32 codes[] = {'A', 0xC0};
    vec2 sizes[2];
    const bool measured = a->measure_atlas_glyphs(0, codes, 2, 20, sizes);
    return !a->get_face_attrib(0, attrib) && !bitmap && !measured &&
           a->get_glyph_advance(0, 'A', 20, false) == 0xFFFFFFFFu;
}

} // namespace

TEST(stb_hostile_font, real_fonts_are_taken_whole) {
    const font_file fonts[] = {dejavu_sans, dejavu_sans_bold, noto_cjk, free_sans_otf,
        {"/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", "fonts-dejavu-core"},
        {"/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf", "fonts-dejavu-core"}};
    for (const font_file &font : fonts) {
        TAVRIN_SKIP_WITHOUT_FONT(font);
        std::vector<u8> bytes = read_font_bytes(font.path);
        const auto a = make_font_file_adapter(font_file_adapter_kind::stb, bytes);
        open_font_face_attrib attrib;
        EXPECT_TRUE(a->get_face_attrib(0, attrib)) << font.path;
        s32 w = 0, h = 0;
        u32 size = 0;
        open_font_character_metric metrics;
        u8 *bitmap = a->get_glyph_bitmap(0, 'A', 20, &w, &h, size, nullptr, metrics);
        EXPECT_NE(bitmap, nullptr) << font.path;
        EXPECT_GT(size, 0u) << font.path;
        a->free_glyph_bitmap(bitmap);
    }
}

TEST(stb_hostile_font, maps_and_outlines_reaching_outside_are_refused) {
    TAVRIN_SKIP_WITHOUT_FONT(dejavu_sans);
    const sfnt_bytes original{read_font_bytes(dejavu_sans.path)};
    ASSERT_FALSE(refused(original.data));
    const u32 glyphs = original.get(original.table("maxp") + 4, 2);
    const u32 glyph_a = original.glyph_of('A');
    const u32 glyph_a_grave = original.glyph_of(0xC0);
    const u32 glyph_a_acute = original.glyph_of(0xC1);
    // The composites' first component names the plain letter.
    ASSERT_LT(static_cast<s16>(original.get(original.glyph_at(glyph_a_grave), 2)), 0);
    ASSERT_EQ(original.get(original.glyph_at(glyph_a_grave) + 12, 2), glyph_a);
    ASSERT_GE(original.get(original.glyph_at(glyph_a), 2), 2u); // "A" has two contours

    const auto format4 = [](sfnt_bytes &f) {
        f.hide_full_unicode_map();
        return f.subtable(3, 1);
    };
    const struct {
        const char *name;
        std::function<void(sfnt_bytes &)> patch;
    } cases[] = {
        {"the table directory runs past the file",
            [](sfnt_bytes &f) { f.put(4, 2, static_cast<u32>((f.data.size() - 12) / 16 + 1)); }},
        {"format 12 groups run past the table", [](sfnt_bytes &f) { f.put(f.subtable(3, 10) + 12, 4, 0x7FFFFFF); }},
        {"a format 12 group names a glyph past the count",
            [&](sfnt_bytes &f) { f.put(f.subtable(3, 10) + 16 + 8, 4, glyphs); }},
        {"the chosen map is format 2", [](sfnt_bytes &f) { f.put(f.subtable(3, 10), 2, 2); }},
        {"format 4 segments run past the table", [&](sfnt_bytes &f) { f.put(format4(f) + 6, 2, 0xFFFE); }},
        {"the format 4 search steps past its segments", [&](sfnt_bytes &f) { f.put(format4(f) + 12, 2, 0xFFFE); }},
        {"a format 4 glyph array lies past the table",
            [&](sfnt_bytes &f) {
                const u64 map = format4(f);
                const u64 segments = f.get(map + 6, 2) / 2;
                f.put(map + 16 + 6 * segments + 2 * f.segment_of('A'), 2, 0xFFFE);
            }},
        {"a format 4 delta names a glyph past the count",
            [&](sfnt_bytes &f) {
                const u64 map = format4(f);
                const u64 segments = f.get(map + 6, 2) / 2;
                const u64 s = f.segment_of('A');
                const u32 start = f.get(map + 16 + 2 * segments + 2 * s, 2);
                f.put(map + 16 + 4 * segments + 2 * s, 2, (glyphs - start) & 0xFFFF);
            }},
        {"a glyph's range runs backwards",
            [&](sfnt_bytes &f) { f.put(f.loca_entry(glyph_a + 1), 4, f.get(f.loca_entry(glyph_a), 4) - 2); }},
        {"a glyph is shorter than its header",
            [&](sfnt_bytes &f) { f.put(f.loca_entry(glyph_a + 1), 4, f.get(f.loca_entry(glyph_a), 4) + 6); }},
        {"the ascender is not above the descender",
            [](sfnt_bytes &f) { f.put(f.table("hhea") + 6, 2, f.get(f.table("hhea") + 4, 2)); }},
        {"a glyph's box is inverted",
            [&](sfnt_bytes &f) {
                const u64 g = f.glyph_at(glyph_a);
                const u32 x_min = f.get(g + 2, 2);
                f.put(g + 2, 2, f.get(g + 6, 2));
                f.put(g + 6, 2, x_min);
            }},
        {"contour ends go backwards",
            [&](sfnt_bytes &f) { f.put(f.glyph_at(glyph_a) + 12, 2, f.get(f.glyph_at(glyph_a) + 10, 2)); }},
        {"points run past the glyph",
            [&](sfnt_bytes &f) {
                const u64 g = f.glyph_at(glyph_a);
                const u32 contours = f.get(g, 2);
                f.put(g + 10 + 2 * (contours - 1), 2, 0xFFF0);
            }},
        {"instructions run past the glyph",
            [&](sfnt_bytes &f) {
                const u64 g = f.glyph_at(glyph_a);
                f.put(g + 10 + 2 * f.get(g, 2), 2, 0xFFFF);
            }},
        {"the last contour is one point off the curve",
            [&](sfnt_bytes &f) {
                // One contour of one point, whose flag byte says off the curve.
                const u64 g = f.glyph_at(glyph_a);
                f.put(g, 2, 1);
                f.put(g + 10, 2, 0);
                f.put(g + 12, 2, 0);
                f.put(g + 14, 1, 0x30);
            }},
        {"a composite names itself",
            [&](sfnt_bytes &f) { f.put(f.glyph_at(glyph_a_grave) + 12, 2, glyph_a_grave); }},
        {"two composites name each other",
            [&](sfnt_bytes &f) {
                f.put(f.glyph_at(glyph_a_grave) + 12, 2, glyph_a_acute);
                f.put(f.glyph_at(glyph_a_acute) + 12, 2, glyph_a_grave);
            }},
        {"a component names a glyph past the count",
            [&](sfnt_bytes &f) { f.put(f.glyph_at(glyph_a_grave) + 12, 2, glyphs); }},
        {"a component is placed by matching points",
            [&](sfnt_bytes &f) {
                const u64 flags = f.glyph_at(glyph_a_grave) + 10;
                f.put(flags, 2, f.get(flags, 2) & ~2u);
            }},
        {"the last component says more follow",
            [&](sfnt_bytes &f) {
                // Every component says so: the chain walks off the glyph.
                const u64 g = f.glyph_at(glyph_a_grave);
                const u64 end = f.glyph_at(glyph_a_grave + 1);
                for (u64 p = g + 10; p + 4 <= end;) {
                    const u32 flags = f.get(p, 2);
                    f.put(p, 2, flags | 32);
                    p += 4 + ((flags & 1) ? 4 : 2) + ((flags & 8) ? 2 : (flags & 64) ? 4 : (flags & 128) ? 8 : 0);
                }
            }},
    };
    for (const auto &c : cases) {
        sfnt_bytes f = original;
        c.patch(f);
        EXPECT_TRUE(refused(f.data)) << c.name;
    }

    // A name table in the file's last six bytes (the hinting program's, which
    // nothing here reads) whose records would follow it past the end: the
    // face stays, its names empty.
    sfnt_bytes f = original;
    const u64 last = f.data.size() - 6;
    for (u32 i = 0; i < f.get(4, 2); i++) {
        if (f.get(12 + 16 * i, 4) == font_tag("name")) {
            f.put(12 + 16 * i + 8, 4, static_cast<u32>(last));
            f.put(12 + 16 * i + 12, 4, 6);
        }
    }
    f.put(last, 2, 0);
    f.put(last + 2, 2, 0xFFFF);
    f.put(last + 4, 2, 6);
    const auto a = make_font_file_adapter(font_file_adapter_kind::stb, f.data);
    open_font_face_attrib attrib;
    ASSERT_TRUE(a->get_face_attrib(0, attrib));
    EXPECT_TRUE(attrib.name.view().empty());
    EXPECT_TRUE(attrib.family_name.view().empty());
}

TEST(stb_hostile_font, deep_composite_chains_are_refused) {
    TAVRIN_SKIP_WITHOUT_FONT(dejavu_sans);
    // Composites of accented letters, each made to name the next: a
    // chain nine deep is past what is followed, one of eight is taken.
    const sfnt_bytes original{read_font_bytes(dejavu_sans.path)};
    std::vector<u32> chain;
    for (u32 code = 0xC0; code <= 0x17F && chain.size() < 9; code++) {
        const u32 glyph = original.glyph_of(code);
        if (static_cast<s16>(original.get(original.glyph_at(glyph), 2)) < 0) {
            chain.push_back(glyph);
        }
    }
    ASSERT_EQ(chain.size(), 9u);
    const auto linked = [&](std::size_t length) {
        sfnt_bytes f = original;
        for (std::size_t i = 0; i + 1 < length; i++) {
            const u64 g = f.glyph_at(chain[i]);
            f.put(g + 12, 2, chain[i + 1]);
        }
        return f.data;
    };
    // The last of the chain names a simple glyph: depth = composites in it.
    EXPECT_FALSE(refused(linked(8)));
    EXPECT_TRUE(refused(linked(9)));
}

// FreeSans's Top DICT gives its charstrings and private data as 32-bit
// operands (29, then four bytes) before operators 17 and 18.
TEST(stb_hostile_font, cff_offsets_reaching_outside_the_table_are_refused) {
    TAVRIN_SKIP_WITHOUT_FONT(free_sans_otf);
    const sfnt_bytes original{read_font_bytes(free_sans_otf.path)};
    ASSERT_FALSE(refused(original.data));
    const u64 cff = original.table("CFF ");
    // Header, then the name index, then the Top DICT index with one dict.
    u64 at = cff + original.get(cff + 2, 1);
    const auto skip_index = [&](u64 index) {
        const u32 count = original.get(index, 2);
        const u32 offsize = original.get(index + 2, 1);
        return index + 3 + (count + 1) * offsize + original.get(index + 3 + count * offsize, offsize) - 1;
    };
    const u64 top_index = skip_index(at);
    const u32 offsize = original.get(top_index + 2, 1);
    const u64 dict_start = top_index + 3 + 2 * offsize + original.get(top_index + 3, offsize) - 1;
    const u64 dict_end = top_index + 3 + 2 * offsize + original.get(top_index + 3 + offsize, offsize) - 1;
    // The last operand before an operator, as a 29-encoded word.
    const auto operand_of = [&](u32 op) -> u64 {
        for (u64 p = dict_start; p + 6 <= dict_end; p++) {
            if (original.get(p, 1) == 29 && original.get(p + 5, 1) == op) {
                return p + 1;
            }
        }
        ADD_FAILURE() << "no 32-bit operand before operator " << op;
        return 0;
    };
    const u32 outside = 0x00F00000; // past the table and the file, inside stb's 512 MiB
    const struct {
        const char *name;
        u64 word;
    } cases[] = {
        {"charstrings past the table", operand_of(17)},
        {"private data past the table", operand_of(18)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.word, 0u);
        sfnt_bytes f = original;
        f.put(c.word, 4, outside);
        EXPECT_TRUE(refused(f.data));
    }
}
