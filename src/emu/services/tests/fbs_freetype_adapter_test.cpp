// The FreeType adapter against FreeType's own tools: ftdump for faces and
// names, python3-freetype for glyphs rendered with the same load flags.
#include <services/fbs/adapter/adapter.h>
#include <services/fbs/adapter/freetype.h>

#include "fbs_font_files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>

using namespace tavrin;
using namespace tavrin::epoc;
using namespace tavrin::epoc::adapter;
using namespace tavrin::test;

namespace {

// The parameter is a copy of its own and is gone once the call returns, so the tests use the
// adapter after the vector it was made from has ended.
std::unique_ptr<font_file_adapter_base> freetype_over(std::vector<u8> bytes) {
    return make_font_file_adapter(font_file_adapter_kind::freetype, bytes);
}

struct ftdump_face {
    std::string family;
    std::string style;
};

// faces stays at -1 when no count line was found, which the caller's check for more than 0 turns
// into a failure. names follows the order of the printout, so its index is taken as the face
// index.
struct ftdump_report {
    int faces = -1;
    std::vector<ftdump_face> names;
};

// Standard error is dropped and the exit status is not looked at here: a failed run shows up as a
// report with faces at -1 and no names.
ftdump_report run_ftdump(const std::string &path) {
    ftdump_report report;
    const tool_output out = run_tool("ftdump " + path + " 2>/dev/null");
    std::smatch m;
    // The pattern takes both the singular and the plural wording, "There is 1 face" and "There are
    // 5 faces".
    if (std::regex_search(out.text, m, std::regex("There (?:is|are) (\\d+) faces? in this file"))) {
        report.faces = std::stoi(m[1]);
    }
    // Each capture runs to the end of its line, so a family or style made of several words comes
    // back whole.
    const std::regex family("\\n\\s*family:\\s*([^\\n]*)\\n\\s*style:\\s*([^\\n]*)");
    // The iterator keeps references to the text and to the regex, so both are named locals that
    // outlive the loop. A default-built iterator marks the end.
    for (auto it = std::sregex_iterator(out.text.begin(), out.text.end(), family); it != std::sregex_iterator();
         ++it) {
        report.names.push_back({(*it)[1], (*it)[2]});
    }
    return report;
}

// Each UTF-16 unit gives exactly one byte, with '?' for units from 0x80 up. Cutting at 32 units
// and cutting the result at 32 bytes therefore mean the same, and the comparison with ftdump suits
// fonts whose names are ASCII.
std::string utf8_of(std::u16string_view s) {
    std::string out;
    for (const char16_t c : s) {
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

// Four ideographs and one hiragana letter, used only with the font that covers them.
const std::vector<u32> cjk_sample{0x4E2D, 0x6587, 0x5B57, 0x6F22, 0x3042};

// The 95 printable codes from 32 to 126. The space is among them, so a glyph without ink goes
// through the same checks as the others.
std::vector<u32> ascii_sample() {
    std::vector<u32> codes;
    for (u32 c = 32; c < 127; c++) {
        codes.push_back(c);
    }
    return codes;
}

} // namespace

TEST(freetype_adapter, faces_and_names_agree_with_ftdump) {
    if (run_tool("command -v ftdump >/dev/null").status != 0) {
        GTEST_SKIP() << "ftdump is absent: install freetype2-demos";
    }
    // A skip inside the loop leaves the whole test, so one absent font also ends the checks for
    // the fonts listed after it.
    for (const font_file &font : {dejavu_sans, dejavu_sans_bold, noto_cjk, free_sans_otf}) {
        if (!std::filesystem::exists(font.path)) {
            GTEST_SKIP() << font.path << " is absent: install " << font.package;
        }
        const auto a = freetype_over(read_font_bytes(font.path));
        ASSERT_TRUE(a->is_valid()) << font.path;
        const ftdump_report report = run_ftdump(font.path);
        // This must come before the cast below: -1 from unreadable output would become a huge
        // unsigned count.
        ASSERT_GT(report.faces, 0) << font.path;
        EXPECT_EQ(a->count(), static_cast<u64>(report.faces)) << font.path;
        // One family and style pair per face is what lets report.names be indexed with the face
        // number below.
        ASSERT_EQ(report.names.size(), static_cast<std::size_t>(report.faces));
        for (u64 f = 0; f < a->count(); f++) {
            open_font_face_attrib attrib;
            ASSERT_TRUE(a->get_face_attrib(f, attrib));
            const ftdump_face &want = report.names[f];
            // The expected full name is the family, a space and the style, for example "DejaVu
            // Sans" and "Bold" giving "DejaVu Sans Bold". The attribute fields hold at most 32
            // units, so the expected text is cut to that length before comparing.
            const std::string full = want.family + " " + want.style;
            EXPECT_EQ(utf8_of(attrib.name.view()), full.substr(0, 32)) << font.path << " face " << f;
            EXPECT_EQ(utf8_of(attrib.local_full_name.view()), full.substr(0, 32));
            EXPECT_EQ(utf8_of(attrib.family_name.view()), want.family.substr(0, 32));
            EXPECT_EQ(utf8_of(attrib.local_family_name.view()), want.family.substr(0, 32));
            // Checked in both directions: a bold face must carry the flag and a face without
            // "Bold" in its style must not.
            EXPECT_EQ((attrib.style & open_font_style_bold) != 0, want.style.find("Bold") != std::string::npos)
                << font.path << " " << want.style;
        }
        // Faces are numbered from 0, so count() itself is the first index that must be refused.
        open_font_face_attrib past;
        EXPECT_FALSE(a->get_face_attrib(a->count(), past));
    }
}

// Each code is rendered at two sizes and in two modes, and the size, metrics, pixels and advance
// are compared with a reference line made by the Python binding.
TEST(freetype_adapter, glyphs_equal_python_freetype_renders) {
    TAVRIN_SKIP_WITHOUT_PYTHON_FREETYPE();
    struct sample {
        font_file font;
        std::vector<u32> codes;
    };
    std::vector<u32> latin_and_cjk = ascii_sample();
    latin_and_cjk.insert(latin_and_cjk.end(), cjk_sample.begin(), cjk_sample.end());
    const sample samples[] = {
        {dejavu_sans, ascii_sample()},
        {noto_cjk, latin_and_cjk},
        {free_sans_otf, ascii_sample()},
    };
    for (const sample &s : samples) {
        TAVRIN_SKIP_WITHOUT_FONT(s.font);
        const auto a = freetype_over(read_font_bytes(s.font.path));
        ASSERT_TRUE(a->is_valid());
        for (const int pixels : {12, 20}) {
            for (const glyph_bitmap_type mode : {glyph_bitmap_type::antialiased, glyph_bitmap_type::monochrome}) {
                const bool mono = mode == glyph_bitmap_type::monochrome;
                const auto lines = reference_lines(s.font.path, 0, pixels, mono ? "mono" : "aa", s.codes);
                // There must be one reference line for each requested code, or some glyphs would
                // go unchecked.
                ASSERT_EQ(lines.size(), s.codes.size());
                for (const auto &ref : lines) {
                    // Fields as read below: 0 is the code, 1 and 2 the width and height, 3 to 5
                    // the horizontal bearings and advance, 6 to 8 the vertical ones, 9 the value
                    // for get_glyph_advance and 10 the pixels in hex.
                    ASSERT_EQ(ref.size(), 11u);
                    const u32 code = std::stoul(ref[0]);
                    const std::string where = std::string(s.font.path) + " " + std::to_string(pixels) + "px " +
                                              (mono ? "mono" : "aa") + " U+" + std::to_string(code);
                    // Starting at -1 makes a width or height that was not written differ from the
                    // reference, even for an empty glyph of size 0.
                    s32 w = -1, h = -1;
                    u32 size = 0;
                    // The mode goes in through this variable and the format of the returned data
                    // comes back in it, so a change of format shows in the comparison with mode
                    // below.
                    glyph_bitmap_type type = mode;
                    open_font_character_metric metrics;
                    u8 *data = a->get_glyph_bitmap(0, code, pixels, &w, &h, size, &type, metrics);
                    ASSERT_NE(data, nullptr) << where;
                    EXPECT_EQ(w, std::stoi(ref[1])) << where;
                    EXPECT_EQ(h, std::stoi(ref[2])) << where;
                    EXPECT_EQ(metrics.width, w);
                    EXPECT_EQ(metrics.height, h);
                    EXPECT_EQ(metrics.horizontal_bearing_x, std::stoi(ref[3])) << where;
                    EXPECT_EQ(metrics.horizontal_bearing_y, std::stoi(ref[4])) << where;
                    EXPECT_EQ(metrics.horizontal_advance, std::stoi(ref[5])) << where;
                    EXPECT_EQ(metrics.vertical_bearing_x, std::stoi(ref[6])) << where;
                    EXPECT_EQ(metrics.vertical_bearing_y, std::stoi(ref[7])) << where;
                    EXPECT_EQ(metrics.vertical_advance, std::stoi(ref[8])) << where;
                    EXPECT_EQ(type, mode) << where;
                    EXPECT_EQ(metrics.bitmap_type, mode);

                    const std::vector<u8> want = from_hex(ref[10]);
                    std::vector<u8> got;
                    if (mono) {
                        // The monochrome data is a compressed stream made of whole 4-byte words.
                        EXPECT_EQ(size % 4, 0u) << where;
                        // Pixels are packed without padding between rows, so 12 by 12 needs 144
                        // bits, or 5 words. The extra word keeps the buffer non-empty for a glyph
                        // with no pixels.
                        std::vector<u32> rows((static_cast<std::size_t>(w) * h + 31) / 32 + 1, 0);
                        ASSERT_TRUE(decompress_monochrome_glyph(data, size, w, h, rows.data())) << where;
                        for (s64 i = 0; i < static_cast<s64>(w) * h; i++) {
                            // Unpacking to one element per pixel brings the bits into the form of
                            // the reference, which has a byte for each pixel in both modes.
                            got.push_back(glyph_stream_bit(rows.data(), i));
                        }
                    } else {
                        // An antialiased glyph is one coverage byte per pixel with no padding at
                        // the row ends.
                        EXPECT_EQ(size, static_cast<u32>(w * h));
                        got.assign(data, data + static_cast<std::size_t>(w) * h);
                    }
                    EXPECT_EQ(got, want) << where;
                    // The block is given back only after its contents have been copied and
                    // compared.
                    a->free_glyph_bitmap(data);

                    EXPECT_EQ(a->get_glyph_advance(0, code, pixels, false), std::stoul(ref[9])) << where;
                }
            }
        }
    }
}

// Glyphs are measured, placed in a row by those sizes and then rendered. The atlas is compared
// with an LCD reference inside the rectangles and with the fill value outside them.
TEST(freetype_adapter, atlas_pixels_follow_the_lcd_formula_over_python_freetype) {
    TAVRIN_SKIP_WITHOUT_PYTHON_FREETYPE();
    TAVRIN_SKIP_WITHOUT_FONT(dejavu_sans);
    const auto a = freetype_over(read_font_bytes(dejavu_sans.path));
    // The last code has no glyph in this font, as the has_character check in a later test shows,
    // so the atlas path is also compared for a missing character.
    const std::vector<u32> codes{'A', 'g', 'W', '.', 0x4E2D};
    const std::vector<s32> icodes(codes.begin(), codes.end());
    const u32 pixels = 20;
    std::vector<vec2> sizes(codes.size());
    ASSERT_TRUE(a->measure_atlas_glyphs(0, icodes.data(), icodes.size(), pixels, sizes.data()));
    // Two references are needed: the plain render gives the size that measuring must report, and
    // the LCD render gives the pixels, offsets and advance.
    const auto aa = reference_lines(dejavu_sans.path, 0, pixels, "aa", codes);
    const auto lcd = reference_lines(dejavu_sans.path, 0, pixels, "lcd", codes);
    ASSERT_EQ(aa.size(), codes.size());
    ASSERT_EQ(lcd.size(), codes.size());

    const vec2 atlas_size{128, 32};
    // Four bytes per pixel, all filled with a marker value so that untouched pixels can be told
    // apart after rendering.
    std::vector<u8> atlas(4 * atlas_size.x * atlas_size.y, 0x5A);
    std::vector<vec2> positions;
    // A one-pixel gap separates the rectangles. Widths of 14 and 11 would give x positions 1, 16
    // and 28. The gap makes a glyph that spills over its rectangle visible in the final scan.
    s32 x = 1;
    for (const vec2 &s : sizes) {
        positions.push_back({x, 2});
        x += s.x + 1;
    }
    // Every rectangle has to fit the atlas width, because this test compares whole glyphs and
    // expects no clipping.
    ASSERT_LE(x, atlas_size.x);
    std::vector<character_info> infos(codes.size());
    ASSERT_TRUE(a->render_atlas_glyphs(0, icodes.data(), icodes.size(), pixels, atlas.data(), atlas_size,
        positions.data(), infos.data()));
    std::vector<bool> written(atlas.size() / 4, false);
    for (std::size_t i = 0; i < codes.size(); i++) {
        // The packed rectangle is the plain render's size.
        EXPECT_EQ(sizes[i].x, std::stoi(aa[i][1])) << codes[i];
        EXPECT_EQ(sizes[i].y, std::stoi(aa[i][2])) << codes[i];
        const s32 lcd_w = std::stoi(lcd[i][1]);
        const s32 rows = std::stoi(lcd[i][2]);
        // In an LCD line, fields 1 and 2 are the size, 3 and 4 the left and top bearings, 5 the
        // advance in 64ths of a pixel and 6 the RGBA bytes in hex.
        const std::vector<u8> rgba = from_hex(lcd[i][6]);
        // Only the overlap of the LCD render and the measured rectangle is expected in the atlas.
        // With a render 16 wide and a rectangle 14 wide, 14 columns are compared, while rows in
        // rgba still step by 16.
        const s32 w = std::min(lcd_w, sizes[i].x);
        const s32 h = std::min(rows, sizes[i].y);
        const character_info &info = infos[i];
        EXPECT_EQ(info.left, positions[i].x);
        EXPECT_EQ(info.top, positions[i].y);
        EXPECT_EQ(info.right, positions[i].x + w) << codes[i];
        EXPECT_EQ(info.bottom, positions[i].y + h);
        EXPECT_EQ(info.x_offset, std::stof(lcd[i][3]));
        // The bearing counts upward from the baseline and the offset counts downward, hence the
        // sign: a top of 15 gives -15.
        EXPECT_EQ(info.y_offset, -std::stof(lcd[i][4]));
        // The reference advance is in 64ths of a pixel, so 832 stands for 13 pixels.
        EXPECT_EQ(info.advance, std::abs(std::stof(lcd[i][5])) / 64.0f);
        for (s32 yy = 0; yy < h; yy++) {
            for (s32 xx = 0; xx < w; xx++) {
                // Index of a pixel in a row-major atlas: for a glyph at (16, 2), its pixel (3, 1)
                // is 3 * 128 + 19 = 403. The byte index is four times that.
                const std::size_t at = static_cast<std::size_t>(positions[i].y + yy) * atlas_size.x +
                                       static_cast<std::size_t>(positions[i].x + xx);
                written[at] = true;
                for (int c = 0; c < 4; c++) {
                    ASSERT_EQ(atlas[4 * at + c], rgba[4 * (static_cast<std::size_t>(yy) * lcd_w + xx) + c])
                        << "U+" << codes[i] << " at " << xx << "," << yy << " channel " << c;
                }
            }
        }
    }
    // Nothing outside the packed rectangles changed.
    for (std::size_t p = 0; p < written.size(); p++) {
        // This also covers the part of a measured rectangle that the LCD overlap did not reach,
        // since written is set only for compared pixels.
        if (!written[p]) {
            ASSERT_EQ(std::memcmp(&atlas[4 * p], "\x5A\x5A\x5A\x5A", 4), 0) << "pixel " << p;
        }
    }
}

TEST(freetype_adapter, atlas_writes_stay_inside_the_atlas) {
    TAVRIN_SKIP_WITHOUT_FONT(dejavu_sans);
    const auto a = freetype_over(read_font_bytes(dejavu_sans.path));
    const s32 codes[] = {'W', 'M'};
    const vec2 atlas_size{8, 8};
    // Guard bytes either side catch a write past the atlas.
    std::vector<u8> buffer(4 * 64 + 2 * 256, 0x11);
    // The atlas takes 8 * 8 * 4 = 256 bytes in the middle, with a guard of 256 bytes before it and
    // another after it. Each guard is as large as eight atlas rows.
    u8 *atlas = buffer.data() + 256;
    // Between them the two glyphs cross all four edges: the first starts left of the atlas and
    // runs out at the bottom, the second starts above it and has only two columns left on the
    // right.
    const vec2 positions[] = {{-3, 5}, {6, -4}};
    character_info infos[2];
    // Clipping is not a failure: the call must still answer true.
    ASSERT_TRUE(a->render_atlas_glyphs(0, codes, 2, 24, atlas, atlas_size, positions, infos));
    for (std::size_t i = 0; i < 256; i++) {
        // One index walks both guards, the front one forward and the rear one from the end of the
        // buffer backward.
        ASSERT_EQ(buffer[i], 0x11);
        ASSERT_EQ(buffer[buffer.size() - 1 - i], 0x11);
    }
}

TEST(freetype_adapter, sizes_tables_and_glyph_indices) {
    TAVRIN_SKIP_WITHOUT_FONT(dejavu_sans);
    const auto bytes = read_font_bytes(dejavu_sans.path);
    const auto a = freetype_over(bytes);
    ASSERT_TRUE(a->is_valid());
    EXPECT_TRUE(a->vectorizable());
    // 32 bits per pixel is the four-byte layout that the atlas tests above index by.
    EXPECT_EQ(a->get_atlas_bitmap_bits_per_pixel(), 32);
    EXPECT_EQ(a->get_output_bitmap_type(), glyph_bitmap_type::antialiased);

    u32 m = 0;
    // The last argument changes what design_height reports. With true it is the requested 20
    // although the chosen size in m is 18; with false it equals m.
    auto design = a->get_nearest_supported_metric(0, 20, &m, true);
    ASSERT_TRUE(design);
    EXPECT_EQ(m, 18u);
    EXPECT_EQ(design->design_height, 20);
    auto by_height = a->get_nearest_supported_metric(0, 20, &m, false);
    ASSERT_TRUE(by_height);
    EXPECT_EQ(by_height->design_height, static_cast<s16>(m));
    // The face's box fits 20 pixels: DejaVu's box is taller than its em.
    EXPECT_LT(m, 20u);
    EXPECT_GT(m, 10u);
    // The file holds a single face, so face 1 is already out of range.
    EXPECT_FALSE(a->get_nearest_supported_metric(1, 20, &m, false));

    u32 size = 0;
    // Tables are read in two calls: a null buffer asks for the size alone, and the second call
    // copies into a buffer of that size.
    ASSERT_TRUE(a->get_table_content(0, font_tag("head"), nullptr, size));
    EXPECT_EQ(size, 54u);
    std::vector<u8> head(size);
    ASSERT_TRUE(a->get_table_content(0, font_tag("head"), head.data(), size));
    // The head's magic number.
    EXPECT_EQ(read_be(head.data() + 12, 4), 0x5F0F3CF5u);
    // A table that is not there must leave the caller's size as it was, which the odd starting
    // value shows.
    u32 kept = 77;
    EXPECT_FALSE(a->get_table_content(0, font_tag("zzzz"), nullptr, kept));
    EXPECT_EQ(kept, 77u);

    EXPECT_TRUE(a->has_character(0, 'A', 0));
    EXPECT_FALSE(a->has_character(0, 0x4E2D, 0));
    u32 maxp_size = 0;
    ASSERT_TRUE(a->get_table_content(0, font_tag("maxp"), nullptr, maxp_size));
    std::vector<u8> maxp(maxp_size);
    ASSERT_TRUE(a->get_table_content(0, font_tag("maxp"), maxp.data(), maxp_size));
    // The glyph count is the 16-bit big-endian number at byte 4 of the maxp table.
    const u32 glyphs = read_be(maxp.data() + 4, 2);
    // Glyph indices start at 0, so in a font of 100 glyphs index 99 exists and index 100 does not.
    EXPECT_TRUE(a->does_glyph_exist(0, 0x80000000u + glyphs - 1, 0));
    EXPECT_FALSE(a->does_glyph_exist(0, 0x80000000u + glyphs, 0));
    // Bit 31 names a glyph directly: the glyph whose bitmap is 'A''s has
    // 'A''s advance.
    const u32 advance_a = a->get_glyph_advance(0, 'A', 20, false);
    open_font_character_metric cm;
    s32 w = 0, h = 0;
    u32 bytes_out = 0;
    glyph_bitmap_type t = glyph_bitmap_type::antialiased;
    u8 *want = a->get_glyph_bitmap(0, 'A', 20, &w, &h, bytes_out, &t, cm);
    ASSERT_NE(want, nullptr);
    // Copied now because bytes_out is overwritten by every call in the loop below, and the
    // comparison needs the original length.
    const std::vector<u8> want_copy(want, want + bytes_out);
    bool found = false;
    for (u32 g = 1; g < std::min(glyphs, 400u) && !found; g++) {
        s32 w2 = 0, h2 = 0;
        u8 *got = a->get_glyph_bitmap(0, 0x80000000u | g, 20, &w2, &h2, bytes_out, &t, cm);
        // Equal width and height mean an equal number of bytes, so they are tested first and
        // std::equal cannot read past the end of got.
        if (got && w2 == w && h2 == h && std::equal(want_copy.begin(), want_copy.end(), got)) {
            found = true;
            EXPECT_EQ(a->get_glyph_advance(0, 0x80000000u | g, 20, false), advance_a);
        }
    }
    EXPECT_TRUE(found);
    // For a face out of range this adapter answers an advance of 0, where the GDR adapter answers
    // 0xFFFFFFFF.
    EXPECT_EQ(a->get_glyph_advance(5, 'A', 20, false), 0u);
    EXPECT_EQ(a->get_glyph_bitmap(5, 'A', 20, nullptr, nullptr, size, nullptr, cm), nullptr);
}

namespace {

// A TrueType collection of two fonts, each table directory rebased onto the
// font's place in the file.
std::vector<u8> make_collection(const std::vector<std::vector<u8>> &fonts) {
    // The header is the tag and version 1.0, followed by the font count at byte 8 and one 32-bit
    // offset per font from byte 12.
    std::vector<u8> out{'t', 't', 'c', 'f', 0, 1, 0, 0};
    const auto put32 = [](std::vector<u8> &v, std::size_t at, u32 value) {
        for (int i = 0; i < 4; i++) {
            v[at + i] = static_cast<u8>(value >> (24 - 8 * i));
        }
    };
    // With two fonts the header takes 20 bytes, which makes 20 the base of the first font.
    out.resize(12 + 4 * fonts.size());
    put32(out, 8, static_cast<u32>(fonts.size()));
    for (std::size_t f = 0; f < fonts.size(); f++) {
        // Each font starts on a 4-byte boundary, so tables aligned within their own file stay
        // aligned in the collection.
        while (out.size() % 4) {
            out.push_back(0);
        }
        const u32 base = static_cast<u32>(out.size());
        put32(out, 12 + 4 * f, base);
        out.insert(out.end(), fonts[f].begin(), fonts[f].end());
        const u32 tables = read_be(&out[base + 4], 2);
        for (u32 t = 0; t < tables; t++) {
            const std::size_t record = base + 12 + 16 * t;
            // Table offsets in a collection count from the start of the whole file. A table at 300
            // in a font placed at base 20 must therefore be recorded at 320.
            put32(out, record + 8, read_be(&out[record + 8], 4) + base);
        }
    }
    return out;
}

// The directory record of a table of the face at base.
std::size_t table_record(const std::vector<u8> &file, std::size_t base, u32 tag) {
    const u32 tables = read_be(&file[base + 4], 2);
    for (u32 t = 0; t < tables; t++) {
        if (read_be(&file[base + 12 + 16 * t], 4) == tag) {
            return base + 12 + 16 * t;
        }
    }
    // 0 can mean "not found" because the first record of any face lies at least 12 bytes into the
    // file.
    return 0;
}

} // namespace

TEST(freetype_adapter, a_collection_keeps_the_face_whose_loca_is_whole) {
    TAVRIN_SKIP_WITHOUT_FONT(dejavu_sans);
    TAVRIN_SKIP_WITHOUT_FONT(dejavu_sans_bold);
    std::vector<u8> file = make_collection({read_font_bytes(dejavu_sans.path), read_font_bytes(dejavu_sans_bold.path)});
    // Both faces are accepted before the damage, so the single face expected later can only come
    // from the shortened table.
    ASSERT_EQ(freetype_over(file)->count(), 2u);

    // Face 0's loca moves to the end of the file, which is then cut short.
    const std::size_t face0 = read_be(&file[12], 4);
    const std::size_t record = table_record(file, face0, font_tag("loca"));
    ASSERT_NE(record, 0u);
    const u32 offset = read_be(&file[record + 8], 4);
    const u32 length = read_be(&file[record + 12], 4);
    // The bytes go through a separate vector because inserting a range of a vector into itself is
    // not allowed: growth would invalidate the source iterators.
    const std::vector<u8> loca(file.begin() + offset, file.begin() + offset + length);
    const u32 moved = static_cast<u32>(file.size());
    file.insert(file.end(), loca.begin(), loca.end());
    // Only the offset in the record changes, written big-endian. The old bytes stay where they
    // were, so no other table moves.
    for (int i = 0; i < 4; i++) {
        file[record + 8 + i] = static_cast<u8>(moved >> (24 - 8 * i));
    }

    // The process id in the folder name keeps test runs at the same time from sharing the file.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tavrin_short_loca_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path path = dir / "short_loca.ttc";
    {
        // The inner block closes the stream, so all bytes are on disk before the file is resized.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    const u32 cut = 8;
    std::filesystem::resize_file(path, file.size() - cut);
    std::vector<u8> truncated = read_font_bytes(path.string());
    // The folder is removed before the next assertion, so a failure there leaves nothing behind.
    std::filesystem::remove_all(dir);
    ASSERT_EQ(truncated.size(), file.size() - cut);
    // The recorded length shrinks with the file, so the table still ends inside it. What remains
    // wrong is that it has too few entries for the face's glyphs.
    const u32 short_length = length - cut;
    for (int i = 0; i < 4; i++) {
        truncated[record + 12 + i] = static_cast<u8>(short_length >> (24 - 8 * i));
    }

    const auto a = freetype_over(truncated);
    ASSERT_TRUE(a->is_valid());
    // The damaged face is dropped and the remaining one is renumbered to 0. The bold name and flag
    // below prove which of the two was kept.
    ASSERT_EQ(a->count(), 1u);
    open_font_face_attrib attrib;
    ASSERT_TRUE(a->get_face_attrib(0, attrib));
    EXPECT_EQ(attrib.name.view(), u"DejaVu Sans Bold");
    EXPECT_EQ(attrib.style & open_font_style_bold, static_cast<u32>(open_font_style_bold));
}

TEST(freetype_adapter, cff_outlines_are_accepted_without_the_truetype_checks) {
    TAVRIN_SKIP_WITHOUT_FONT(free_sans_otf);
    const auto a = freetype_over(read_font_bytes(free_sans_otf.path));
    ASSERT_TRUE(a->is_valid());
    u32 size = 0;
    // This font has its outlines in "CFF " and has no glyf table, so a check that demanded
    // TrueType tables would refuse it. Table tags are four characters, hence the trailing space.
    EXPECT_FALSE(a->get_table_content(0, font_tag("glyf"), nullptr, size));
    EXPECT_TRUE(a->get_table_content(0, font_tag("CFF "), nullptr, size));
    EXPECT_GT(size, 0u);
}

TEST(freetype_adapter, a_maximum_height_picks_the_largest_size_whose_box_fits) {
    TAVRIN_SKIP_WITHOUT_PYTHON_FREETYPE();
    for (const font_file &font : {dejavu_sans, noto_cjk, free_sans_otf}) {
        TAVRIN_SKIP_WITHOUT_FONT(font);
        const auto a = freetype_over(read_font_bytes(font.path));
        for (const u16 size : {1, 8, 12, 16, 20, 33, 64}) {
            // This reference mode takes no codes and answers one line with a single number, the
            // size expected for the given height.
            const auto lines = reference_lines(font.path, 0, size, "boxfit", {});
            ASSERT_EQ(lines.size(), 1u);
            u32 m = 0;
            const auto metrics = a->get_nearest_supported_metric(0, size, &m, false);
            ASSERT_TRUE(metrics);
            EXPECT_EQ(m, std::stoul(lines[0][0])) << font.path << " " << size;
            EXPECT_EQ(metrics->design_height, static_cast<s16>(m));
            // The size chosen is the face's size from now on.
            const auto again = a->get_nearest_supported_metric(0, static_cast<u16>(m), nullptr, true);
            ASSERT_TRUE(again);
        }
    }
}

// The head table of a real font is patched to extreme values. That the call returns at all is the
// main point, and a wrong answer is caught after it.
TEST(freetype_adapter, the_size_search_ends_for_any_face_box) {
    TAVRIN_SKIP_WITHOUT_FONT(dejavu_sans);
    const std::vector<u8> original = read_font_bytes(dejavu_sans.path);
    const std::size_t record = table_record(original, 0, font_tag("head"));
    ASSERT_NE(record, 0u);
    const std::size_t head = read_be(&original[record + 8], 4);
    const auto put16 = [](std::vector<u8> &v, std::size_t at, u16 value) {
        v[at] = static_cast<u8>(value >> 8);
        v[at + 1] = static_cast<u8>(value);
    };
    // For the one-unit box, 14 pixels for 1 of 16384 units would need 229,376 pixels per em, far
    // above 0xFFFF, so the largest 16-bit size is the answer.
    const struct {
        const char *what;
        u16 units_per_em;
        s16 y_min, y_max;
        u32 answer; // 0: any size that fits
    } cases[] = {
        // A zero-height box cannot be fitted: the requested size stands.
        {"a flat box", 2048, 100, 100, 14},
        // The first guess is past FreeType's largest size, where the box
        // stops growing.
        {"a one-unit box", 16384, 0, 1, 0xFFFF},
        {"a box of 32,000 units", 16, -16000, 16000, 0},
    };
    for (const auto &c : cases) {
        std::vector<u8> bytes = original;
        // In the head table the units per em are at byte 18, the lowest y at byte 38 and the
        // highest y at byte 42, each 16 bits wide.
        put16(bytes, head + 18, c.units_per_em);
        // The cast keeps the two's complement bits: -16000 is stored as 0xC180.
        put16(bytes, head + 38, static_cast<u16>(c.y_min));
        put16(bytes, head + 42, static_cast<u16>(c.y_max));
        const auto a = freetype_over(bytes);
        ASSERT_TRUE(a->is_valid()) << c.what;
        u32 m = 0;
        const auto metrics = a->get_nearest_supported_metric(0, 14, &m, false);
        ASSERT_TRUE(metrics) << c.what;
        // Both sides are narrowed to 16 signed bits, so for 0xFFFF the comparison is between -1
        // and -1.
        EXPECT_EQ(metrics->design_height, static_cast<s16>(m)) << c.what;
        // The 32,000-unit box is 2000 ems tall, so no whole size brings it down to 14 pixels. For
        // it only a successful and consistent answer is required.
        if (c.answer != 0) {
            EXPECT_EQ(m, c.answer) << c.what;
        }
    }
}
