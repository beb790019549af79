/*
 * Converts NVG data in its two encodings, a command form and a TLV form, and compares the
 * resulting SVG with exact texts, with expected errors and with rendered pictures. The builders
 * command_form and tlv_form assemble the input, convert runs the converter over it, and path_data
 * or tlv_body cuts out the part of the text a test compares. Damaged input is made by patching
 * offsets and counts or by cutting the data short. The rendering tests write files to a scratch
 * folder and hand them to external programs, and they skip when a program is missing.
 */
#include <loader/nvg.h>

#include <common/buffer.h>

#include <support/icon_scenes.h>
#include <support/nvg_builder.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace tavrin::loader {
namespace {

namespace fs = std::filesystem;
using test::nvg::bytes;
using test::nvg::command_form;
using test::nvg::tlv_form;

struct conversion {
    bool ok = false;
    std::string text;
    std::vector<nvg_convert_error_description> errors;

    // Looks at the reason alone; tests that care about the position or the extra value index
    // errors directly.
    bool has(nvg_convert_error reason) const {
        for (const auto &e : errors) {
            if (e.reason == reason) {
                return true;
            }
        }
        return false;
    }
};

// The text is taken even when the conversion fails, so a test can check that a refusal wrote
// nothing. Without options the picture size has to come from the data.
conversion convert(const bytes &data, nvg_options *options = nullptr) {
    common::ro_buf_stream in(data.data(), data.size());
    common::wo_growable_buf_stream out;
    conversion c;
    c.ok = convert_nvg_to_svg(in, out, c.errors, options);
    c.text = out.content();
    return c;
}

// Debian's interpreter, which has python3-numpy and python3-pil, even when
// another python3 comes first on the path.
std::string python() {
    return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// The commands are chained with &&, so one missing program or Python module makes the exit status
// non-zero. Importing numpy and PIL tests the same interpreter that pixels_agree runs later.
bool have_tools() {
    return std::system(("command -v xmllint >/dev/null && command -v rsvg-convert >/dev/null && " + python() +
                        " -c 'import numpy, PIL' 2>/dev/null")
                           .c_str()) == 0;
}

// The process id in the name keeps parallel test processes apart. An existing folder is accepted,
// and the tests that call this remove the folder at their end.
fs::path scratch_dir() {
    const fs::path dir = fs::temp_directory_path() / ("nvg_test_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir;
}

void write_file(const fs::path &path, const std::string &text) {
    // The temporary stream closes at the end of the statement, so a program started next sees the
    // whole text.
    std::ofstream(path, std::ios::binary) << text;
}

// The verdict is the exit status: 0 when the file parses as well-formed XML. The quotes keep a
// temporary path with spaces in one piece for the shell.
bool xmllint_accepts(const fs::path &svg) {
    return std::system(("xmllint --noout '" + svg.string() + "' 2>/dev/null").c_str()) == 0;
}

bool render(const fs::path &svg, const fs::path &png) {
    return std::system(("rsvg-convert -f png -o '" + png.string() + "' '" + svg.string() + "' 2>/dev/null").c_str()) ==
           0;
}

// Agree when no channel differs by more than 24 in more than 1% of the
// pixels and the mean difference stays under 2 levels.
bool pixels_agree(const fs::path &a, const fs::path &b) {
    // The channels are widened to int32 because subtracting unsigned bytes would wrap: 10 - 20
    // would give 246 instead of -10. Pictures of different sizes never agree, and neither does a
    // first picture that is fully transparent, so pass the converted one first. In a 64 by 64
    // picture 40 pixels may differ strongly (40 / 4096 is 0.0098), while 41 are too many.
    const std::string cmd = python() + " -c \"import sys, numpy as n; from PIL import Image; "
                            "x = n.asarray(Image.open(sys.argv[1]).convert('RGBA'), dtype=n.int32); "
                            "y = n.asarray(Image.open(sys.argv[2]).convert('RGBA'), dtype=n.int32); "
                            "d = n.abs(x - y) if x.shape == y.shape else None; "
                            "sys.exit(0 if d is not None and (d.max(axis=2) > 24).mean() < 0.01 "
                            "and d.mean() < 2 and x[..., 3].max() > 0 else 1)\" '" +
                            a.string() + "' '" + b.string() + "'";
    return std::system(cmd.c_str()) == 0;
}

// ---------------------------------------------------------------- header

TEST(nvg_header, signature_encoding_and_dispatch) {
    {
        const auto c = convert({'n', 'v', 'f', 0, 8, 0, 0, 0});
        EXPECT_FALSE(c.ok);
        EXPECT_TRUE(c.has(nvg_convert_error::invalid_signature));
        EXPECT_TRUE(c.text.empty());
    }
    {
        // Too short even for the signature: one error, placed at the start of the data.
        const auto c = convert({'n', 'v'});
        ASSERT_EQ(c.errors.size(), 1u);
        EXPECT_EQ(c.errors[0].reason, nvg_convert_error::header_read_failed);
        EXPECT_EQ(c.errors[0].position, 0u);
    }
    {
        // The word at byte 6 selects the encoding by its two lowest bits; 3 names neither form.
        const auto c = convert({'n', 'v', 'g', 0, 8, 0, 3, 0});
        EXPECT_FALSE(c.ok);
        EXPECT_TRUE(c.has(nvg_convert_error::unsupported_encoding));
    }
    {
        // Bits 0-1 of 0x0005 are 1: the TLV form.
        nvg_options size{32, 32, 0};
        // The data declares no size, so the 32 by 32 from the options is used.
        const auto c = convert({'n', 'v', 'g', 0, 8, 0, 5, 0}, &size);
        EXPECT_TRUE(c.ok);
        // TLV drawings have their y axis pointing up and SVG has it pointing down. The group's
        // matrix gives y' = 32 - y, so a point at y = 0 lands on the bottom edge at 32.
        EXPECT_EQ(c.text, "<svg viewBox=\"0 0 32 32\" width=\"32\" height=\"32\" xmlns=\"http://www.w3.org/2000/svg\">\n"
                          "<g transform=\"matrix(1 0 0 -1 0 32)\">\n</g>\n</svg>");
    }
    {
        // The value 7 at byte 4, where the accepted headers have 8, is reported at that very
        // offset.
        const auto c = convert({'n', 'v', 'g', 0, 7, 0, 1, 0});
        EXPECT_FALSE(c.ok);
        ASSERT_EQ(c.errors.size(), 1u);
        EXPECT_EQ(c.errors[0].position, 4u);
    }
}

// ---------------------------------------------------------- command form

std::string path_data(const std::string &svg) {
    // Finds the first path in the document, so a test with several drawings checks the first one
    // through this. No path gives an empty string.
    const auto at = svg.find("<path d=\"");
    if (at == std::string::npos) {
        return {};
    }
    // The needle is 9 characters long, so the data starts right behind its opening quote.
    const auto from = at + 9;
    return svg.substr(from, svg.find('"', from) - from);
}

TEST(nvg_commands, exact_texts) {
    struct row {
        const char *name;
        u16 data_type;
        std::vector<u8> segments;
        std::vector<float> coords;
        std::string expected;
    };
    // The data type sets how coordinates are stored: 3 is 16.16 fixed point, 1 counts in halves
    // and 2 in sixteenths. The expected text ends in a Z that the converter adds itself, so a path
    // with its own close segment 0 shows two. An arc's rotation is not scaled like its other
    // values, so the row passes 90 / 16 to get a stored 90, which must come out as 90.
    const std::vector<row> rows = {
        {"fixed 16.16 with a close", 3, {2, 4, 0}, {1, 0, 2, 1}, "M 1 0 L 2 1 Z Z"},
        {"relative line in halves", 1, {5}, {2, 3}, "l 2 3 Z"},
        {"arc keeps its rotation unscaled", 2, {18}, {1, 2, 90.0f / 16.0f, 0, 1}, "A 1 2, 90, 0 0, 0 1 Z"},
        {"cubic", 2, {2, 12}, {0, 0, 1, 2, 3, 4, 5, 6}, "M 0 0 C 1 2, 3 4, 5 6 Z"},
    };
    for (const auto &r : rows) {
        command_form f;
        f.path_data_type = r.data_type;
        // The last two arguments turn on fill and stroke, in that order.
        f.draw(r.segments, r.coords, true, false);
        const auto c = convert(f.build());
        EXPECT_TRUE(c.ok) << r.name;
        EXPECT_EQ(path_data(c.text), r.expected) << r.name;
    }
}

TEST(nvg_commands, head_paint_and_path_attributes) {
    command_form f;
    f.view_box[2] = 24;
    f.view_box[3] = 16;
    // The opacity is the second argument, 128 / 255 = 0.5019608. The low byte 0x44 of the colour
    // word does not reach the output.
    f.fill_paint(0x11223344, 128);
    f.draw({2, 4}, {0, 0, 1, 1}, true, false);
    f.stroke_paint(0xFF000000);
    f.stroke_width(2);
    // The top byte of a command word is its opcode. Opcode 0x0B sets the miter limit, taken from
    // the float that follows the word.
    f.command(0x0B000000, [] {
        bytes b;
        test::nvg::put_float(b, 10);
        return b;
    }());
    // Shear: c then b.
    f.command(0x08040000, [] {
        bytes b;
        test::nvg::put_float(b, 0.5f);
        test::nvg::put_float(b, 0.25f);
        return b;
    }());
    f.draw({2, 4}, {0, 0, 1, 1}, false, true);
    // Opcode 8 again, now without operands: it puts the transform back, so the next path has no
    // transform attribute.
    f.command(0x08010000);
    // Fill, stroke and miter limit stay in force from one drawing to the next, so this path shows
    // both paints without setting them again.
    f.draw({2, 4}, {0, 0, 1, 1}, true, true);
    // Neither filled nor stroked, so it leaves no element; the expected text has three paths for
    // four drawings.
    f.draw({2, 4}, {0, 0, 1, 1}, false, false);
    nvg_options options{64, 48, 2};
    const auto c = convert(f.build(), &options);
    ASSERT_TRUE(c.ok);
    EXPECT_TRUE(c.errors.empty());
    const std::string expected =
        "<svg viewBox=\"0 0 24 16\" xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"48\" "
        "preserveAspectRatio=\"none\">\n"
        "<path d=\"M 0 0 L 1 1 Z\" stroke=\"none\" fill=\"#112233\" fill-opacity=\"0.5019608\" />\n"
        "<path d=\"M 0 0 L 1 1 Z\" stroke=\"#FF0000\" stroke-opacity=\"1\" fill=\"none\" stroke-width=\"2\" "
        "stroke-miterlimit=\"10\" transform = \"matrix(1 0.25 0.5 1 0 0)\" />\n"
        "<path d=\"M 0 0 L 1 1 Z\" stroke=\"#FF0000\" stroke-opacity=\"1\" fill=\"#112233\" "
        "fill-opacity=\"0.5019608\" stroke-width=\"2\" stroke-miterlimit=\"10\" />\n"
        "</svg>";
    EXPECT_EQ(c.text, expected);
}

TEST(nvg_commands, one_gradient_element_per_paint) {
    command_form f;
    // Each stop is an offset followed by red, green, blue and alpha, so the first is opaque red at
    // 0.
    const std::vector<std::array<float, 5>> stops = {{0, 1, 0, 0, 1}, {1, 0, 0, 1, 1}};
    f.fill_linear(0, 0, 10, 0, stops);
    f.draw({2, 4}, {0, 0, 1, 1}, true, false);
    f.draw({2, 4}, {0, 0, 1, 1}, true, false);
    // The same gradient set a second time still gets its own element and id; elements belong to
    // paint commands, not to equal contents.
    f.fill_linear(0, 0, 10, 0, stops);
    f.draw({2, 4}, {0, 0, 1, 1}, true, false);
    const auto c = convert(f.build());
    ASSERT_TRUE(c.ok);
    const auto count = [&](const std::string &needle) {
        std::size_t n = 0;
        // The search resumes one character after each hit, so every occurrence is counted.
        for (auto at = c.text.find(needle); at != std::string::npos; at = c.text.find(needle, at + 1)) {
            n++;
        }
        return n;
    };
    EXPECT_EQ(count("<linearGradient"), 2u);
    EXPECT_EQ(count("url(#fillBrush0)"), 2u);
    EXPECT_EQ(count("url(#fillBrush1)"), 1u);
    // The gradient has to be written before the path that refers to it.
    EXPECT_LT(c.text.find("id = \"fillBrush0\""), c.text.find("url(#fillBrush0)"));
    EXPECT_NE(c.text.find("stop-color=\"#FF0000\""), std::string::npos);
}

TEST(nvg_commands, version_two_padding) {
    // N even: two bytes before the count and two after it; N odd: only after.
    for (int blocks : {2, 3}) {
        command_form f;
        f.version = 2;
        f.fill_paint(0x00FF00FF);
        // The paint already takes one block, so the loop adds blocks - 1 drawings to reach the
        // wanted total, even for 2 and odd for 3. Wrong padding would shift the command words and
        // spoil the first path.
        for (int i = 1; i < blocks; i++) {
            f.draw({2, 4, 0}, {1, 0, 2, 1}, true, false);
        }
        const auto c = convert(f.build());
        EXPECT_TRUE(c.ok) << blocks;
        EXPECT_TRUE(c.errors.empty()) << blocks;
        EXPECT_EQ(path_data(c.text), "M 1 0 L 2 1 Z Z") << blocks;
    }
}

TEST(nvg_commands, hostile_offsets_and_unknowns_stay_inside_the_data) {
    command_form f;
    f.fill_paint(0x000000FF);
    f.draw({2, 4}, {0, 0, 1, 1}, true, false);
    // Opcode 7 draws: 03 asks for fill and stroke, and the low 16 bits are the index of the path
    // block, here 32767.
    f.command(0x07030000u | 0x7FFF);   // table index far past the table and the data
    f.command(0x0A000000u);            // opcode 10 is unknown
    f.command(0x07030000u | 0x0001);   // its path data is cut short below
    f.draw({30}, {}, true, false);     // segment type 30 is not a segment
    bytes data = f.build();
    // The second block's offset entry now points past the end.
    const u64 table = 52 + 2;
    test::nvg::set16(data, table + 2, 0xFFF0);
    const auto c = convert(data);
    // Bad commands are reported and passed over, so the conversion still succeeds and the document
    // is still closed.
    EXPECT_TRUE(c.ok);
    EXPECT_TRUE(c.has(nvg_convert_error::command_data_short));
    EXPECT_TRUE(c.has(nvg_convert_error::unknown_opcode));
    EXPECT_TRUE(c.has(nvg_convert_error::unknown_segment_type));
    EXPECT_EQ(c.text.substr(c.text.size() - 6), "</svg>");

    // A command count past the end ends it at the first missing word.
    command_form g;
    g.fill_paint(0x000000FF);
    bytes cut = g.build();
    // With a single block the table is one entry long, which puts the command count at 52 + 2 + 2
    // = 56. It now claims 500 commands where the data holds one.
    test::nvg::set16(cut, 52 + 2 + 2, 500);
    const auto d = convert(cut);
    EXPECT_FALSE(d.ok);
    EXPECT_TRUE(d.has(nvg_convert_error::header_read_failed));

    // Every prefix of a whole scene converts without reading outside it.
    for (std::size_t n = 0; n < data.size(); n++) {
        const bytes prefix(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        // The result is ignored on purpose: a prefix may convert or fail, as long as the converter
        // stays within its bytes. The whole scene was converted above, so the loop stops one byte
        // short of it.
        convert(prefix);
    }
}

TEST(nvg_commands, stroke_colour_ramp_and_fill_ramp_refused) {
    command_form f;
    bytes ramp;
    test::nvg::put32(ramp, 0x00020004);
    // Ten floats of 4 bytes give the block 40 bytes behind its first word.
    for (int i = 0; i < 10; i++) {
        test::nvg::put_float(ramp, 0.5f);
    }
    // The low half of the command word is the index that block returns for the data just added.
    f.command(0x05FF0000u | f.block(ramp));
    f.command(0x04FF0000u | f.block(ramp));
    const auto c = convert(f.build());
    EXPECT_TRUE(c.ok);
    // Two ramp commands, one error: the refused paint is reported without failing the conversion.
    ASSERT_EQ(c.errors.size(), 1u);
    EXPECT_EQ(c.errors[0].reason, nvg_convert_error::unsupported_paint_type);
    EXPECT_EQ(c.errors[0].extra, 4u);
}

// -------------------------------------------------------------- TLV form

std::string tlv_body(const conversion &c) {
    // The first match ends the opening tag of the outer group. The end is searched from the back,
    // because a clipped drawing closes a group of its own inside the body.
    const std::string open = ")\">\n";
    const auto from = c.text.find(open);
    const auto to = c.text.rfind("</g>\n</svg>");
    if (from == std::string::npos || to == std::string::npos) {
        return {};
    }
    return c.text.substr(from + open.size(), to - from - open.size());
}

TEST(nvg_tlv, picture_size) {
    {
        // No viewport in the data and no options: without a size nothing is written.
        tlv_form t;
        const auto c = convert(t.out);
        EXPECT_FALSE(c.ok);
        EXPECT_TRUE(c.has(nvg_convert_error::header_read_failed));
        EXPECT_TRUE(c.text.empty());
    }
    {
        tlv_form t;
        // The size is cut to whole numbers, 24.9 to 24, and the first viewport wins over the later
        // one of 100 by 100.
        t.viewport(24.9f, 16).viewport(100, 100);
        const auto c = convert(t.out);
        EXPECT_TRUE(c.ok);
        EXPECT_EQ(c.text.find("<svg viewBox=\"0 0 24 16\" width=\"24\" height=\"16\""), 0u);
        // The declared size must match what the conversion used, so both come from the same bytes.
        common::ro_buf_stream in(t.out.data(), t.out.size());
        const auto size = nvg_declared_size(in);
        ASSERT_TRUE(size.has_value());
        EXPECT_TRUE(size->tlv);
        EXPECT_EQ(size->width, 24);
        EXPECT_EQ(size->height, 16);
    }
}

TEST(nvg_tlv, exact_elements) {
    struct row {
        const char *name;
        tlv_form items;
        std::string body;
    };
    std::vector<row> rows;
    // The argument of draw chooses the painting: 2 fills and 1 strokes.
    rows.push_back({"default paint, fill only", tlv_form().line(0, 0, 4, 4).draw(2),
                    "<path d=\"M 0 0 L 4 4 \" transform=\"matrix(1 0 0 1 0 0)\" fill=\"#000000\" fill-opacity=\"1\" "
                    "fill-rule=\"evenodd\"/>\n"});
    // A miter limit of 0.5 is raised to 1. Of the dashes 4, -2 and 3, the unpaired last one is
    // dropped and the negative one becomes 0, which leaves "4 0".
    rows.push_back({"miter limit below 1, odd dash list",
                    tlv_form()
                        .float_param(0x1113, 0.5f)
                        .op(3).u16v(0x1114).u16v(3).f32(4).f32(-2).f32(3)
                        .line(0, 0, 4, 4)
                        .draw(1),
                    "<path d=\"M 0 0 L 4 4 \" transform=\"matrix(1 0 0 1 0 0)\" fill=\"none\" stroke=\"#000000\" "
                    "stroke-opacity=\"1\" stroke-width=\"1\" stroke-miterlimit=\"1\" stroke-linecap=\"butt\" "
                    "stroke-linejoin=\"miter\" stroke-dasharray=\"4 0\" stroke-dashoffset=\"0\"/>\n"});
    // SVG paths must begin with a move, so M 0 0 is put before the leading line. Radii lose their
    // sign, -3 becoming 3, and the segment code decides the two flags: 20 gives 0 0 and 22 gives 1
    // 1.
    rows.push_back({"first segment a line, then arcs",
                    tlv_form().append({4, 20, 22}, {1, 1, -3, 4, 30, 10, 10, -3, 4, 30, 10, 10}).draw(2),
                    "<path d=\"M 0 0 L 1 1 A 3 4 30 0 0 10 10 A 3 4 30 1 1 10 10 \" transform=\"matrix(1 0 0 1 0 0)\" "
                    "fill=\"#000000\" fill-opacity=\"1\" fill-rule=\"evenodd\"/>\n"});
    // Parameter 0x1131 switches scissoring on, and opcode 28 sets 0x1106 to four integers: x, y,
    // width and height.
    rows.push_back({"scissor rectangle",
                    tlv_form()
                        .int_param(0x1131, 1)
                        .op(28).u16v(0x1106).u16v(4).u32v(1).u32v(2).u32v(3).u32v(4)
                        .line(0, 0, 4, 4)
                        .draw(2),
                    "<defs><clipPath id=\"tlvclip0\"><rect x=\"1\" y=\"2\" width=\"3\" height=\"4\"/></clipPath></defs>\n"
                    "<g clip-path=\"url(#tlvclip0)\"><path d=\"M 0 0 L 4 4 \" transform=\"matrix(1 0 0 1 0 0)\" "
                    "fill=\"#000000\" fill-opacity=\"1\" fill-rule=\"evenodd\"/></g>\n"});
    // With scissoring on and an empty list, no part of the surface can be painted, so the body is
    // empty.
    rows.push_back({"scissoring with no rectangles draws nothing",
                    tlv_form().int_param(0x1131, 1).line(0, 0, 4, 4).draw(2), ""});
    // Opcode 14 moves by 5 and 6. Opcode 11 after it must not clear that, so the matrix still ends
    // in 5 6.
    rows.push_back({"load identity in the path mode changes nothing",
                    tlv_form().op(14).f32(5).f32(6).op(11).line(0, 0, 1, 1).draw(2),
                    "<path d=\"M 0 0 L 1 1 \" transform=\"matrix(1 0 0 1 5 6)\" fill=\"#000000\" fill-opacity=\"1\" "
                    "fill-rule=\"evenodd\"/>\n"});
    // Here the alpha is the low byte of the colour, 0x80 / 255 = 0.5019608, unlike in the command
    // form. The paint takes effect once set_paint binds its handle 7 to filling.
    rows.push_back({"colour paint", tlv_form().paint_colour(7, 0x11223380).set_paint(7, 2).rect(0, 0, 2, 3).draw(2),
                    "<path d=\"M 0 0 h 2 v 3 h -2 Z \" transform=\"matrix(1 0 0 1 0 0)\" fill=\"#112233\" "
                    "fill-opacity=\"0.5019608\" fill-rule=\"evenodd\"/>\n"});
    for (auto &r : rows) {
        // None of the rows declares a viewport, so the options have to supply a size.
        nvg_options size{8, 8, 0};
        const auto c = convert(r.items.out, &size);
        EXPECT_TRUE(c.ok) << r.name;
        EXPECT_EQ(tlv_body(c), r.body) << r.name;
    }
}

TEST(nvg_tlv, gradient_and_clip_ids_share_one_counter) {
    tlv_form t;
    t.paint_int(1, 0x1A00, 0x1B01).paint_floats(1, 0x1A03, {0, 1, 0, 0, 1}).set_paint(1, 2);
    t.int_param(0x1131, 1).op(28).u16v(0x1106).u16v(4).u32v(0).u32v(0).u32v(8).u32v(8);
    t.line(0, 0, 4, 4).draw(2).line(0, 0, 4, 4).draw(2);
    t.op(37).line(0, 0, 4, 4).draw(2);
    nvg_options size{8, 8, 0};
    const auto c = convert(t.out, &size);
    ASSERT_TRUE(c.ok);
    const std::string body = tlv_body(c);
    // The gradient takes number 0 and the clip path number 1, so the next gradient is 2; no two
    // elements can share a number.
    EXPECT_LT(body.find("id=\"tlvpaint0\""), body.find("id=\"tlvclip1\""));
    EXPECT_NE(body.find("id=\"tlvpaint2\""), std::string::npos);
    EXPECT_EQ(body.find("tlvpaint3"), std::string::npos);
    ASSERT_EQ(c.errors.size(), 1u);
    EXPECT_EQ(c.errors[0].reason, nvg_convert_error::unknown_opcode);
    EXPECT_EQ(c.errors[0].extra, 37u);
    // The position has to be the offset of the opcode byte itself, so indexing the input with it
    // gives 37 back.
    EXPECT_EQ(t.out[c.errors[0].position], 37);
}

TEST(nvg_tlv, hostile_counts_stop_the_replay) {
    nvg_options size{8, 8, 0};
    {
        tlv_form t;
        // The count 0x40000000 times 4 bytes per float is 2^32, which wraps to 0 in 32 bits and
        // would look like an empty list. The path drawn before it must survive.
        t.line(0, 0, 1, 1).draw(2).op(6).u32v(1).u16v(0x1A03).u32v(0x40000000);
        const auto c = convert(t.out, &size);
        EXPECT_TRUE(c.ok);
        EXPECT_NE(tlv_body(c).find("<path"), std::string::npos);
    }
    {
        tlv_form t;
        t.op(32).u32v(0);
        const auto c = convert(t.out, &size);
        EXPECT_TRUE(c.ok);
    }
    {
        // Rectangles at the ends of the 32-bit range.
        tlv_form t;
        // The x edge alone adds up to 2147483647 + 2147483647 = 4294967294, beyond a signed 32-bit
        // integer, and y is the lowest such value.
        t.int_param(0x1131, 1).op(28).u16v(0x1106).u16v(4).u32v(0x7FFFFFFF).u32v(0x80000000).u32v(0x7FFFFFFF).u32v(
            0x7FFFFFFF);
        t.line(0, 0, 1, 1).draw(2);
        const auto c = convert(t.out, &size);
        EXPECT_TRUE(c.ok);
    }
}

// ----------------------------------------------- scenes against rsvg-convert

TEST(nvg_render, scenes_agree_with_their_hand_written_svg) {
    if (!have_tools()) {
        GTEST_SKIP() << "xmllint, rsvg-convert or python3 with numpy and PIL is missing";
    }
    const fs::path dir = scratch_dir();
    for (const auto &s : test::icons::nvg_scenes()) {
        // The files are overwritten for each scene, so the two encodings of a scene are measured
        // against the same reference picture.
        const fs::path reference_svg = dir / "reference.svg";
        const fs::path reference_png = dir / "reference.png";
        write_file(reference_svg, s.svg);
        ASSERT_TRUE(render(reference_svg, reference_png)) << s.name;
        for (const auto &[form, data] : {std::pair{"command", s.commands}, std::pair{"tlv", s.tlv}}) {
            // The size fixes the rendered dimensions; pixels_agree rejects a picture whose
            // dimensions differ from the reference.
            nvg_options size{64, 64, 0};
            const auto c = convert(data, &size);
            ASSERT_TRUE(c.ok) << s.name << " " << form;
            EXPECT_TRUE(c.errors.empty()) << s.name << " " << form;
            const fs::path svg = dir / "converted.svg";
            const fs::path png = dir / "converted.png";
            write_file(svg, c.text);
            EXPECT_TRUE(xmllint_accepts(svg)) << s.name << " " << form << "\n" << c.text;
            ASSERT_TRUE(render(svg, png)) << s.name << " " << form;
            // The converted picture goes first, because the check for an entirely transparent
            // image looks at the first argument.
            EXPECT_TRUE(pixels_agree(png, reference_png)) << s.name << " " << form << "\n" << c.text;
        }
    }
    fs::remove_all(dir);
}

TEST(nvg_fixtures, every_file_converts_to_well_formed_svg) {
    const fs::path folder = fs::path(TAVRIN_FIXTURES_DIR) / "nvg";
    if (!fs::is_directory(folder)) {
        GTEST_SKIP() << "no NVG fixtures under " << folder;
    }
    // Python is not needed here, since these files have no reference pictures to compare with.
    if (std::system("command -v xmllint >/dev/null && command -v rsvg-convert >/dev/null") != 0) {
        GTEST_SKIP() << "xmllint or rsvg-convert is missing";
    }
    const fs::path dir = scratch_dir();
    int files = 0;
    for (const auto &entry : fs::directory_iterator(folder)) {
        std::ifstream file(entry.path(), std::ios::binary);
        const bytes data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // No options are given, so a TLV fixture must declare its own size to convert.
        const auto c = convert(data);
        EXPECT_TRUE(c.ok) << entry.path();
        const fs::path svg = dir / "fixture.svg";
        write_file(svg, c.text);
        EXPECT_TRUE(xmllint_accepts(svg)) << entry.path();
        EXPECT_TRUE(render(svg, dir / "fixture.png")) << entry.path();
        files++;
    }
    // An empty folder would otherwise pass without having converted a single file.
    EXPECT_GT(files, 0);
    fs::remove_all(dir);
}

} // namespace
} // namespace tavrin::loader
