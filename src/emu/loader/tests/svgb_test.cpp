/*
 * Checks the binary SVG converter by building documents byte by byte, converting them in memory
 * and comparing the text, the result flag and the error records with exact expectations. Document
 * tests go through `convert`; the tables of single attributes go through `one_element`, which
 * wraps one element and strips the fixed header. The last tests write the text to a scratch folder
 * and run xmllint and rsvg-convert on it, so they skip when a tool is missing. The number
 * formatter and the XML escaper are also called directly, without a document around them.
 */
#include <loader/svgb.h>

#include "support/icon_scenes.h"
#include "support/svgb_builder.h"

#include <common/buffer.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace tavrin;
namespace sb = tavrin::test::svgb;
namespace fs = std::filesystem;

namespace {

using error = loader::svgb_convert_error;

// `errors` can hold records while `ok` is true, because a bad enumeration value is recorded and
// the conversion goes on. Tests therefore check the two separately.
struct conversion {
    bool ok = false;
    std::string text;
    std::vector<loader::svgb_convert_error_description> errors;
};

// The text is taken whether or not the conversion succeeded, so a test can see what was written
// before a failure.
conversion convert(const sb::bytes &data) {
    common::ro_buf_stream in(data.data(), data.size());
    common::wo_growable_buf_stream out;
    conversion c;
    c.ok = loader::convert_svgb_to_svg(in, out, c.errors);
    c.text = out.content();
    return c;
}

// The header's lines end in a bare \n, while the elements after it end in \r\n, so the two kinds
// of line end must not be unified here.
const std::string header = std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n") +
                           "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.0//EN\" " +
                           "\"http://www.w3.org/TR/2001/REC-SVG-20010904/DTD/svg10.dtd\">\n";

// What the document writes after the header for one element of `element`
// holding the attributes `write` adds, closed at once.
std::string one_element(int version, u8 element, const std::function<void(sb::builder &)> &write, bool *ok,
                        std::vector<loader::svgb_convert_error_description> *errors = nullptr) {
    // The bytes are the signature, the element id, whatever `write` adds, the 1000 that ends the
    // attributes, 0xFE to close the element and 0xFF to end the document. `write` must therefore
    // leave the attribute list open.
    sb::builder b(version);
    b.element(element);
    write(b);
    b.end_attrs(true).end();
    conversion c = convert(b.data());
    *ok = c.ok;
    if (errors) {
        *errors = c.errors;
    }
    // substr throws when its start lies past the end, so text shorter than the header is returned
    // whole and shows up in the caller's comparison.
    return c.text.size() >= header.size() ? c.text.substr(header.size()) : c.text;
}

// The converter puts these on svg elements straight after the tag name, before the attributes read
// from the data, so expected strings start with them.
std::string svg_namespaces() {
    return " xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\"";
}

// Debian's interpreter, where numpy and PIL are installed.
const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";

// `command -v` exits with 0 when the shell can find the tool. The name goes into the command
// unquoted, so it has to be a plain word.
bool have(const char *tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Nothing is special to the shell inside single quotes except the quote itself, which is written
// by closing, escaping and reopening: it's becomes 'it'\''s'.
std::string quote(const std::string &s) {
    std::string out = "'";
    for (char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Binary mode keeps the \r\n and \n line ends exactly as the converter wrote them.
void write_file(const fs::path &p, const std::string &text) {
    std::ofstream f(p, std::ios::binary);
    f << text;
}

// Returns the status from system(), so 0 means accepted and a caller must compare with 0 rather
// than test for truth. --nonet keeps the parser from fetching the DTD that the header names.
int xmllint_accepts(const fs::path &p) {
    return std::system(("xmllint --noout --nonet " + quote(p.string()) + " >/dev/null 2>&1").c_str());
}

// Through standard input, so the renderer has no base to resolve against.
int render(const fs::path &svg, const fs::path &png) {
    return std::system(("rsvg-convert < " + quote(svg.string()) + " -o " + quote(png.string())).c_str());
}

// The process id in the name keeps test processes that run at the same time out of each other's
// folders.
class scratch_dir {
public:
    fs::path path;
    explicit scratch_dir(const std::string &name)
        : path(fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()))) {
        // Process ids are reused, so a folder left by an earlier process that never reached its
        // destructor is emptied first.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~scratch_dir() {
        // The overload with an error code does not throw on a file system error; an exception
        // leaving a destructor would end the whole test run.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

TEST(svgb_convert, header_is_the_exact_146_characters) {
    // Five bytes in all: the four of the signature and the end mark 0xFF. The temporary builder
    // lives until the full expression ends, so the reference from `data` stays valid during the
    // call.
    const conversion c = convert(sb::builder(0).end().data());
    EXPECT_TRUE(c.ok);
    // The length is given as a number of its own, so an accidental edit to `header` is caught even
    // if the converter changes in the same way.
    EXPECT_EQ(c.text.size(), 146u);
    EXPECT_EQ(c.text, header);
    EXPECT_TRUE(c.errors.empty());

    // The signature alone: the header, then false with no record.
    const conversion cut = convert(sb::builder(3).data());
    EXPECT_FALSE(cut.ok);
    EXPECT_EQ(cut.text, header);
    EXPECT_TRUE(cut.errors.empty());
}

// `code` and `text` are compared only when `has_record` is true; the other rows fill them with
// placeholders.
struct failure_case {
    const char *name;
    sb::bytes data;
    bool has_record;
    error code;
    const char *text;
};

// Takes the builder by value because the chained calls return a reference to a temporary. The
// bytes are copied into the result before `b` is destroyed.
sb::bytes with(sb::builder b) {
    return b.data();
}

TEST(svgb_convert, failures_end_with_their_record) {
    // Counts are signed: 0x8000 is -32768, 0xFFFF is -1 and the long string's 0x80000000 is the
    // lowest 32-bit value, and each must end in a read failure. The fill type is signed too, so
    // byte 0xFF is reported as -1. A cut colour after fill type 0 gives a record with text 0,
    // whereas a missing fill type byte gives none. A close without an open element is reported as
    // element id 254, which is 0xFE.
    const failure_case cases[] = {
        {"empty input", {}, true, error::read_failed, ""},
        {"bad signature", {0xD0, 0x56, 0xFA, 0x03}, true, error::invalid_signature, ""},
        {"tag 43", with(sb::builder(0).u8(43)), true, error::invalid_element_id, "43"},
        {"stray close", with(sb::builder(0).close().end()), true, error::invalid_element_id, "254"},
        {"close past the open one", with(sb::builder(0).element(11).end_attrs(false).close().close().end()), true,
         error::invalid_element_id, "254"},
        {"attribute 137", with(sb::builder(0).element(33).attr(137)), true, error::invalid_attribute_id, "137"},
        {"attribute 0xFFFF", with(sb::builder(0).element(33).attr(0xFFFF)), true, error::invalid_attribute_id,
         "65535"},
        {"unsupported attribute", with(sb::builder(0).element(33).attr(18)), true, error::unsupported_attribute,
         "color-interpolation"},
        {"UNCNOUN", with(sb::builder(0).element(33).attr(130)), true, error::unsupported_attribute, "UNCNOUN"},
        {"fill type 2", with(sb::builder(0).element(33).attr(0).u8(2)), true, error::invalid_fill_type, "2"},
        {"fill type -1", with(sb::builder(0).element(33).attr(0).u8(0xFF)), true, error::invalid_fill_type, "-1"},
        {"fill colour cut", with(sb::builder(0).element(33).attr(0).u8(0).u8(1)), true, error::invalid_fill_type,
         "0"},
        {"negative path segment count", with(sb::builder(0).element(30).attr(79).u16(0x8000).u16(0)), true,
         error::read_failed, ""},
        {"path segment count past the data", with(sb::builder(0).element(30).attr(79).u16(30000).u8(0)), true,
         error::read_failed, ""},
        {"negative points type count", with(sb::builder(0).element(31).attr(78).u16(0xFFFF).u16(0)), true,
         error::read_failed, ""},
        {"negative long string", with(sb::builder(0).element(26).attr(136).u32(0x80000000u)), true,
         error::read_failed, ""},
        {"long string past the data", with(sb::builder(0).element(26).attr(136).u32(0x7FFFFFFF).u8('a')), true,
         error::read_failed, ""},
        {"spreadMethod byte 0x80", with(sb::builder(0).element(40).attr(85).u8(0x80)), true, error::read_failed,
         ""},
        {"number cut", with(sb::builder(0).element(33).attr(28).u16(0)), true, error::read_failed, ""},
        {"no end mark", with(sb::builder(0).element(33)), false, error::read_failed, ""},
        {"fill type byte missing", with(sb::builder(0).element(33).attr(0)), false, error::read_failed, ""},
        {"path segment type 5", with(sb::builder(0).element(30).path({5}, {})), false, error::read_failed, ""},
        {"path short of values", with(sb::builder(0).element(30).path({1}, {1})), false, error::read_failed, ""},
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.name);
        const conversion r = convert(c.data);
        EXPECT_FALSE(r.ok);
        if (!c.has_record) {
            EXPECT_TRUE(r.errors.empty());
            continue;
        }
        // The assertion has to come before errors[0] is read. It leaves the whole test when it
        // fails, so the remaining rows are then not run.
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_EQ(r.errors[0].code, c.code);
        EXPECT_EQ(r.errors[0].text, c.text);
        // Only the empty input is shorter than a signature. It must fail at position 0 before even
        // the header is written; the bad signature row has exactly four bytes and is not held to
        // this.
        if (c.data.size() < 4) {
            EXPECT_EQ(r.errors[0].position, 0u);
            EXPECT_TRUE(r.text.empty());
        }
    }
}

// `write` adds the attribute id and its value, since `one_element` has already written the element
// id.
struct value_case {
    const char *name;
    int version;
    u8 element;
    std::function<void(sb::builder &)> write;
    std::string attributes; // as written after the element name
};

// Rows with raw bytes pin the encoding itself, independently of the builder's own number and
// colour methods. The same colour bytes 12 34 56 read as #123456 in versions 0 and 1 but as
// #563412 in versions 2 and 3.
TEST(svgb_convert, attribute_values_are_written_exactly) {
    // In fixed point, FF 7F 00 00 is the fraction 32767 over 65535, about 0.49999, which prints as
    // 0.50; 00 00 FF FF is fraction 0 and whole part -1. A gradientTransform holds values scaled
    // by 65535 even in version 0, so 65535 * 5 prints as 5. The points row announces 5 values but
    // supplies 4: only whole pairs are read. Path types 0 and 1 take two values, 3 takes six and 4
    // takes none. A non-empty href is followed by a count of bytes to skip, an empty one by
    // nothing.
    const value_case cases[] = {
        {"fill v0", 0, 33, [](sb::builder &b) { b.attr(0).u8(0).raw({0x12, 0x34, 0x56, 0}); },
         " fill=\"#123456\""},
        {"fill v1", 1, 33, [](sb::builder &b) { b.attr(0).u8(0).raw({0x12, 0x34, 0x56, 0}); },
         " fill=\"#123456\""},
        {"fill v2", 2, 33, [](sb::builder &b) { b.attr(0).u8(0).raw({0x12, 0x34, 0x56, 0}); },
         " fill=\"#563412\""},
        {"fill v3", 3, 33, [](sb::builder &b) { b.attr(0).u8(0).raw({0x12, 0x34, 0x56, 0}); },
         " fill=\"#563412\""},
        {"fill none", 0, 33, [](sb::builder &b) { b.attr(0).u8(0).raw({0xFF, 0xFF, 0xFF, 1}); }, " fill=\"none\""},
        {"fill currentColor", 0, 33, [](sb::builder &b) { b.attr(0).u8(0).raw({0xFF, 0xFF, 0xFF, 2}); },
         " fill=\"currentColor\""},
        {"fill url", 0, 33, [](sb::builder &b) { b.attr(0).u8(1).string16("g1"); }, " fill=\"url(#g1)\""},
        {"stroke code of none", 0, 33, [](sb::builder &b) { b.attr(1).raw({0xFF, 0xFF, 0xFF, 1}); },
         " stroke=\"#FFFFFF\""},
        {"svg width percent", 1, 0, [](sb::builder &b) { b.attr(26).u8(1).raw({0, 0, 0x64, 0}); },
         svg_namespaces() + " width=\"100%\""},
        {"rect width", 1, 33, [](sb::builder &b) { b.attr(26).raw({0, 0, 0x64, 0}); }, " width=\"100\""},
        {"fixed half", 1, 33, [](sb::builder &b) { b.attr(28).raw({0xFF, 0x7F, 0, 0}); }, " r=\"0.50\""},
        {"fixed minus one", 2, 33, [](sb::builder &b) { b.attr(28).raw({0, 0, 0xFF, 0xFF}); }, " r=\"-1\""},
        {"fill-opacity", 3, 33, [](sb::builder &b) { b.attr(24).number(0.25f); }, " fill-opacity=\"0.25\""},
        {"display 16", 0, 33, [](sb::builder &b) { b.attr(9).u32(16); }, " display=\"none\""},
        {"display 1", 0, 33, [](sb::builder &b) { b.attr(9).u32(1); }, " display=\"\""},
        {"display 99", 0, 33, [](sb::builder &b) { b.attr(9).u32(99); }, " display=\"inherit\""},
        {"display -1", 0, 33, [](sb::builder &b) { b.attr(9).u32(0xFFFFFFFF); }, " display=\"inherit\""},
        {"font-weight 12", 0, 25, [](sb::builder &b) { b.attr(7).u32(12); }, " font-weight=\"900\""},
        {"gradientUnits", 0, 40, [](sb::builder &b) { b.attr(86).u8(1); }, " gradientUnits=\"objectBoundingBox\""},
        {"transform v0", 0, 11, [](sb::builder &b) { b.attr(66).numbers({1, 0, 5, 0, 1, 7}).u32(0); },
         " transform=\"matrix(1 0 0 1 5 7)\""},
        {"gradientTransform v0", 0, 40,
         [](sb::builder &b) { b.attr(123).numbers({65535, 0, 65535 * 5, 0, 65535, 65535 * 7}); },
         " gradientTransform=\"matrix(1 0 0 1 5 7)\""},
        {"points", 0, 31, [](sb::builder &b) { b.attr(78).u16(0).u16(5).numbers({1, 2, 3, 4}); },
         " points=\"1 2 3 4\""},
        {"points with types", 0, 31, [](sb::builder &b) { b.attr(78).u16(2).u8(9).u8(9).u16(2).numbers({1, 2}); },
         " points=\"1 2\""},
        {"path", 0, 30, [](sb::builder &b) { b.path({0, 1, 4}, {10, 20, 30, -5}); }, " d=\"M10,20L30-5z\""},
        {"path fixed", 1, 30, [](sb::builder &b) { b.path({0, 3}, {1.5f, 2, 3, 4, 5, 6, 7, 8}); },
         " d=\"M1.50,2C3,4,5,6,7,8\""},
        {"empty path", 0, 30, [](sb::builder &b) { b.attr(79).u16(0).u16(0); }, " d=\"\""},
        {"dasharray", 0, 29, [](sb::builder &b) { b.attr(8).u8(2).numbers({3, 1.5f}); },
         " stroke-dasharray=\"3,1.50\""},
        {"viewBox", 0, 0, [](sb::builder &b) { b.view_box(0, 0, 64, 48); },
         svg_namespaces() + " viewBox=\"0 0 64 48\""},
        {"text x list", 0, 25, [](sb::builder &b) { b.attr(49).u8(2).numbers({1, 2}); }, " x=\"1 2\""},
        {"text x empty", 0, 25, [](sb::builder &b) { b.attr(49).u8(0); }, ""},
        {"rect y", 0, 33, [](sb::builder &b) { b.attr(48).number(3); }, " y=\"3\""},
        {"href empty, no skip byte", 0, 26, [](sb::builder &b) { b.attr(109).u8(0).attr(49).number(2); },
         " x=\"2\""},
        {"href with skip", 0, 26, [](sb::builder &b) { b.attr(109).string8("#a").u8(2).u16(0).attr(49).number(2); },
         " xlink:href=\"#a\" x=\"2\""},
        {"long href", 0, 26, [](sb::builder &b) { b.attr(136).u32(2).u8('#').u8('b'); }, " xlink:href=\"#b\""},
        {"aspect ratio on svg", 0, 0, [](sb::builder &b) { b.attr(91).u8(1).u8(2); }, svg_namespaces()},
        {"aspect ratio elsewhere", 0, 22, [](sb::builder &b) { b.attr(91).string16("none"); },
         " preserveAspectRatio=\"none\""},
        {"zoomAndPan", 0, 0, [](sb::builder &b) { b.attr(90).u8(1); }, svg_namespaces()},
        {"id", 0, 11, [](sb::builder &b) { b.attr(92).string16("layer"); }, " id=\"layer\""},
    };
    for (const value_case &c : cases) {
        SCOPED_TRACE(c.name);
        bool ok = false;
        const std::string got = one_element(c.version, c.element, c.write, &ok);
        EXPECT_TRUE(ok);
        // The element id indexes the converter's own name table, so a row checks the attributes
        // and the line end but not the spelling of the tag.
        EXPECT_EQ(got, "<" + std::string(loader::SVGB_ELEMS[c.element].name) + c.attributes + "/>\r\n");
    }
}

TEST(svgb_convert, enumerations_outside_their_list_record_and_go_on) {
    bool ok = false;
    std::vector<loader::svgb_convert_error_description> errors;
    // Attribute 3 carries a four-byte value and 85 a single byte, both out of range. Both are left
    // out of the tag, and the r that follows comes out right only if the reader consumed exactly
    // those bytes.
    const std::string got = one_element(
        0, 33, [](sb::builder &b) { b.attr(3).u32(2).attr(85).u8(3).attr(28).number(1); }, &ok, &errors);
    EXPECT_TRUE(ok);
    EXPECT_EQ(got, "<rect r=\"1\"/>\r\n");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].code, error::invalid_enum_value);
    EXPECT_EQ(errors[0].text, "2");
    EXPECT_EQ(errors[0].detail, "visibility");
    // The position is the one after the bad value: signature, element id, attribute id and value,
    // 11 bytes in all.
    EXPECT_EQ(errors[0].position, 4u + 1 + 2 + 4);
    EXPECT_EQ(errors[1].text, "3");
    EXPECT_EQ(errors[1].detail, "spreadMethod");
}

TEST(svgb_convert, numbers_format_with_four_decimals_trimmed_once) {
    // 0.03125 is 312.5 ten-thousandths and goes to the even 312, while 0.09375 is 937.5 and goes
    // to 938. A negative value that rounds to zero keeps its sign, and NaN and the infinities
    // print as 0.
    const std::pair<float, const char *> cases[] = {
        {1.0f, "1"},       {-3.0f, "-3"},         {0.5f, "0.50"},     {1.5f, "1.50"},
        {0.25f, "0.25"},   {0.125f, "0.125"},     {0.1f, "0.10"},     {0.0001f, "0.0001"},
        {2.34567f, "2.3457"}, {-0.0f, "-0"},      {0.5019608f, "0.502"},
        {std::numeric_limits<float>::quiet_NaN(), "0"}, {std::numeric_limits<float>::infinity(), "0"},
        {-std::numeric_limits<float>::infinity(), "0"},
        // Exact halves round to even; carries, the edge of the exact range
        // and values past it, and a denormal.
        {0.03125f, "0.0312"}, {0.09375f, "0.0938"}, {-0.00001f, "-0"},   {9.99995f, "10"},
        {1048575.9375f, "1048575.9375"}, {-1048576.5f, "-1048576.50"}, {1e-40f, "0"},
        {3.0e38f, "300000000549775575777803994281145270272"},
    };
    for (const auto &[value, text] : cases) {
        // The leading x shows what the last argument does: false replaces the string's content,
        // true appends to it, so the second call returns the number twice.
        std::string out = "x";
        EXPECT_EQ(loader::svgb_fomat_float(&out, value, false), text) << value;
        EXPECT_EQ(loader::svgb_fomat_float(&out, value, true), std::string(text) + text);
    }
}

TEST(svgb_convert, escape_keeps_plain_runs_and_replaces_what_xml_refuses) {
    struct escape_case {
        const char *value;
        bool quotes;
        const char *text;
    };
    // Each refused byte gets its own U+FFFD (EF BF BD), so a three-byte surrogate gives three.
    // U+FFFE is well-formed UTF-8 but not a character XML allows. Tab, line feed, carriage return
    // and 0x7F pass through, and quote marks are replaced only when `quotes` is set, as attribute
    // values need.
    const escape_case cases[] = {
        {"plain text 0-9 ~", true, "plain text 0-9 ~"},
        {"a\"b'c", false, "a\"b'c"},
        {"a\"b'c", true, "a&quot;b&apos;c"},
        {"<&>", false, "&lt;&amp;&gt;"},
        {"\t\n\r\x1f\x7f", false, "\t\n\r\xEF\xBF\xBD\x7f"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\xC0\xAFx", true, "\xEF\xBF\xBD\xEF\xBF\xBDx"},          // overlong
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // a surrogate
        {"\xEF\xBF\xBE", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // U+FFFE
        {"ab\xE2\x82", false, "ab\xEF\xBF\xBD\xEF\xBF\xBD"},             // cut short at the end
    };
    for (const escape_case &c : cases) {
        EXPECT_EQ(loader::svgb_xml_escape(c.value, c.quotes), c.text) << c.value;
        // The appending form must leave what the string already holds untouched.
        std::string appended = "x";
        loader::svgb_append_xml_escaped(appended, c.value, c.quotes);
        EXPECT_EQ(appended, std::string("x") + c.text) << c.value;
    }
}

TEST(svgb_convert, nesting_indents_and_text_closes_without_blanks) {
    sb::builder b(0);
    // An element ended with false stays open and needs its own `close` later; one ended with true
    // must not get a second.
    b.element(0).end_attrs(false);
    b.element(11).end_attrs(false).element(33).end_attrs(true).close();
    b.element(25).end_attrs(false).text("a<b").close();
    b.close().end();
    const conversion c = convert(b.data());
    EXPECT_TRUE(c.ok);
    // Each level indents by two blanks. An element closed at once ends its line with \r\n, a
    // closing tag with \r\n and one more \n. Text follows its start tag directly, and the closing
    // tag after it gets no indentation, since blanks there would become part of the text.
    EXPECT_EQ(c.text, header + "<svg" + svg_namespaces() + ">\r\n" + "  <g>\r\n" + "    <rect/>\r\n" +
                          "  </g>\r\n\n" + "  <text>a&lt;b</text>\r\n\n" + "</svg>\r\n\n");

    // A nested svg gets the namespaces too.
    const conversion nested = convert(sb::builder(0).element(0).end_attrs(false).element(0).end_attrs(true).close()
                                          .end().data());
    EXPECT_NE(nested.text.find("  <svg" + svg_namespaces() + "/>"), std::string::npos) << nested.text;

    // Deep nesting: the indentation stops growing at 128 blanks.
    sb::builder deep(0);
    // At two blanks a level, a hundred open groups would indent the rect by 200.
    for (int i = 0; i < 100; i++) {
        deep.element(11).end_attrs(false);
    }
    deep.element(33).end_attrs(true);
    for (int i = 0; i < 100; i++) {
        deep.close();
    }
    const conversion d = convert(deep.end().data());
    EXPECT_TRUE(d.ok);
    // The line feed in front makes this exactly 128 blanks from the start of the line; the next
    // check rules out a longer run anywhere, closing tags included.
    EXPECT_NE(d.text.find("\n" + std::string(128, ' ') + "<rect/>"), std::string::npos);
    EXPECT_EQ(d.text.find(std::string(129, ' ')), std::string::npos);
    EXPECT_EQ(d.text.substr(d.text.size() - 7), "</g>\r\n\n");
}

TEST(svgb_convert, hostile_strings_stay_escaped_and_well_formed) {
    sb::builder b(0);
    b.element(0).attr(92).string16("q\"<&'>").end_attrs(false);
    b.element(26).attr(109).string8("http://example.invalid/x?a=1&b=\"2\"").u8(0);
    // The count is in bytes, so 4 stands for two UTF-16 units. They are written by hand because
    // `string16` widens single bytes and cannot produce a surrogate.
    b.attr(92).u8(4).u16(0xD800).u16('x').end_attrs(true);            // an unpaired surrogate
    // 0xC3 opens a two-byte sequence that the < does not continue. Only 0xC3 is replaced, and the
    // < must still be seen and escaped rather than swallowed with it.
    b.element(22).attr(136).u32(4).raw({'a', 0xC3, '<', 0x01}).end_attrs(true); // broken UTF-8, a control
    b.element(25).end_attrs(false).u8(0xFD).u8(4).u16(0xDC00).u16('&').close();
    b.close().end();
    const conversion c = convert(b.data());
    // Broken text is replaced, not refused, so the conversion still has to succeed.
    ASSERT_TRUE(c.ok);
    EXPECT_NE(c.text.find(" id=\"q&quot;&lt;&amp;&apos;&gt;\""), std::string::npos) << c.text;
    EXPECT_NE(c.text.find(" xlink:href=\"http://example.invalid/x?a=1&amp;b=&quot;2&quot;\""), std::string::npos)
        << c.text;
    EXPECT_NE(c.text.find(" id=\"\xEF\xBF\xBDx\""), std::string::npos) << c.text;
    EXPECT_NE(c.text.find(" xlink:href=\"a\xEF\xBF\xBD&lt;\xEF\xBF\xBD\""), std::string::npos) << c.text;
    EXPECT_NE(c.text.find("<text>\xEF\xBF\xBD&amp;</text>"), std::string::npos) << c.text;
    // The comparisons above need no tool and have already run by this point.
    if (!have("xmllint")) {
        GTEST_SKIP() << "xmllint is not installed";
    }
    scratch_dir dir("svgb_hostile");
    write_file(dir.path / "hostile.svg", c.text);
    EXPECT_EQ(xmllint_accepts(dir.path / "hostile.svg"), 0) << c.text;
}

TEST(svgb_convert, scenes_render_like_their_hand_written_svg) {
    if (!have("xmllint") || !have("rsvg-convert") || 
        std::system((python + " -c 'import numpy, PIL' >/dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << "xmllint, rsvg-convert or python3 with numpy and PIL is not installed";
    }
    // The source root is joined without a separator, so the macro has to end in a slash.
    const std::string compare = std::string(TAVRIN_SOURCE_ROOT) + "src/emu/loader/tests/svg_pixels_match.py";
    scratch_dir dir("svgb_scenes");
    for (const auto &s : test::icons::svgb_scenes()) {
        const fs::path want_svg = dir.path / (std::string(s.name) + "_hand.svg");
        const fs::path want_png = dir.path / (std::string(s.name) + "_hand.png");
        write_file(want_svg, std::string(test::icons::svgb_svg_open) + s.svg);
        // The reference is rendered once per scene and serves all four versions.
        ASSERT_EQ(render(want_svg, want_png), 0) << s.name;
        for (int version = 0; version < 4; version++) {
            SCOPED_TRACE(std::string(s.name) + " v" + std::to_string(version));
            // The same scene is written through the builder in each version, so the float and
            // fixed-point numbers and both colour orders must lead to the same picture.
            sb::builder b(version);
            s.write(b);
            const conversion c = convert(b.data());
            ASSERT_TRUE(c.ok);
            EXPECT_TRUE(c.errors.empty());
            const fs::path got_svg = dir.path / (std::string(s.name) + std::to_string(version) + ".svg");
            const fs::path got_png = dir.path / (std::string(s.name) + std::to_string(version) + ".png");
            write_file(got_svg, c.text);
            EXPECT_EQ(xmllint_accepts(got_svg), 0) << c.text;
            ASSERT_EQ(render(got_svg, got_png), 0) << c.text;
            // The script's exit status is the verdict, with 0 for a match. The converted picture
            // is passed first and the reference second.
            EXPECT_EQ(std::system((python + " " + quote(compare) + " " + quote(got_png.string()) + " " +
                                   quote(want_png.string()))
                                      .c_str()),
                      0)
                << c.text;
        }
    }
}

TEST(svgb_convert, fixture_files_convert_to_text_xmllint_accepts) {
    const fs::path folder = fs::path(TAVRIN_FIXTURES_DIR) / "svgb";
    // With an error code, a missing folder gives false instead of an exception, and the test can
    // skip.
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        GTEST_SKIP() << "fixture folder " << folder << " is absent";
    }
    if (!have("xmllint") || !have("rsvg-convert")) {
        GTEST_SKIP() << "xmllint or rsvg-convert is not installed";
    }
    scratch_dir dir("svgb_fixtures");
    int seen = 0;
    for (const auto &e : fs::directory_iterator(folder)) {
        if (!e.is_regular_file()) {
            continue;
        }
        SCOPED_TRACE(e.path().string());
        std::ifstream f(e.path(), std::ios::binary);
        // The extra parentheses around the first iterator keep the line from being parsed as a
        // function declaration.
        const sb::bytes data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const conversion c = convert(data);
        EXPECT_TRUE(c.ok);
        // Records are reported even when the conversion succeeded, because a bad enumeration value
        // does not make it fail.
        for (const auto &err : c.errors) {
            ADD_FAILURE() << "error " << static_cast<int>(err.code) << " at " << err.position << ": " << err.text;
        }
        // Fixtures that differ only in extension share an output name. That is harmless, since
        // each is checked before the next one is written.
        const fs::path svg = dir.path / (e.path().stem().string() + ".svg");
        write_file(svg, c.text);
        EXPECT_EQ(xmllint_accepts(svg), 0) << c.text;
        EXPECT_EQ(render(svg, dir.path / (e.path().stem().string() + ".png")), 0) << c.text;
        seen++;
    }
    // Without this, a folder with no regular files would pass having checked nothing.
    EXPECT_GT(seen, 0);
}

} // namespace
