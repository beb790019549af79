/*
 * Turns a binary-encoded SVG stream into XML text in a single pass, driven by tables. One byte
 * picks a row of the element table, a 16-bit id picks a row of the attribute table, and that row's
 * decoder reads the value and writes the attribute. Decoders share one state object holding the
 * format version, the indentation, the text flag and the error list, and the version must be set
 * before any number or colour is read. The stream gives no length for an attribute as a whole, so
 * each decoder has to consume exactly the bytes of its value or the next id is read from the wrong
 * place. A false result from a decoder ends the conversion.
 */
#include <loader/svgb.h>

#include <common/buffer.h>
#include <common/cvt.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>

namespace tavrin::loader {

namespace {

// Typed null that pairs with a default count of 0 in the element table, so the loop over default
// attributes runs zero times and does not read through it.
const std::pair<const char *, const char *> *const no_defaults = nullptr;

// In this and the following keyword tables the position of a word is the value stored in the
// stream. Entries must not be reordered or removed, as every later word would then stand for a
// different value.
const char *const visibility_keywords[] = {"visible", "hidden"};
const char *const font_style_keywords[] = {"normal", "italic", "oblique", "inherit"};
// Index 0 is normal and the numeric weights start at index 4, so a stored 7 gives 400 and a stored
// 13 gives inherit.
const char *const font_weight_keywords[] = {"normal", "bold", "bolder", "lighter", "100", "200", "300",
                                            "400",    "500",  "600",    "700",     "800", "900", "inherit"};
// An index outside this table does not count as an error: the display decoder passes "inherit" as
// the fallback keyword.
const char *const display_keywords[] = {"inline", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "none"};
const char *const text_anchor_keywords[] = {"start", "middle", "end"};
const char *const text_decor_keywords[] = {"none", "underline", "overline", "line-through"};
const char *const spread_method_keywords[] = {"pad", "reflect", "repeat"};
const char *const grad_units_keywords[] = {"userSpaceOnUse", "objectBoundingBox"};

// Takes the array by reference, so passing a plain pointer fails to compile instead of giving a
// wrong count. The keyword decoders use the result as their upper bound, which therefore follows
// the table when it grows.
template <typename T, std::size_t N>
constexpr int count_of(T (&)[N]) {
    return static_cast<int>(N);
}

// Counts a short write as failure, so callers get a single yes or no for the whole text.
bool write_all(common::wo_stream &out, const std::string &text) {
    return out.write(text.data(), text.size()) == text.size();
}

bool read_u8(common::ro_stream &in, u8 *out) {
    return in.read(out, 1) == 1;
}

} // namespace

// These go out as the default attributes of the svg row, ahead of the decoded ones. Without the
// second pair the xlink: prefix used by several attribute names would be undeclared, and a
// namespace-aware XML parser would refuse the document.
const std::pair<const char *, const char *> SVGB_ROOT_NAMESPACES[2] = {
    {"xmlns", "http://www.w3.org/2000/svg"},
    {"xmlns:xlink", "http://www.w3.org/1999/xlink"},
};

// Declares UTF-8, which is why strings held as UTF-16 in the stream are converted and malformed
// bytes replaced before they are written.
const char SVGB_HEADER[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                           "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.0//EN\" \""
                           "http://www.w3.org/TR/2001/REC-SVG-20010904/DTD/svg10.dtd"
                           "\">\n";

// Indexed directly by the tag byte, so a row's position must equal its id. The ids matter as well,
// because some decoders compare them to choose between two layouts of the same attribute.
const svg_element SVGB_ELEMS[svgb_element_count] = {
    {"svg", 0, SVGB_ROOT_NAMESPACES, 2},
    {"altglyph", 1, no_defaults, 0},
    {"altglyphdef", 2, no_defaults, 0},
    {"defs", 3, no_defaults, 0},
    {"desc", 4, no_defaults, 0},
    {"foreignObject", 5, no_defaults, 0},
    {"metadata", 6, no_defaults, 0},
    {"title", 7, no_defaults, 0},
    {"fontfacename", 8, no_defaults, 0},
    {"fontfacesrc", 9, no_defaults, 0},
    {"fontfaceuri", 10, no_defaults, 0},
    {"g", 11, no_defaults, 0},
    {"glyphref", 12, no_defaults, 0},
    {"vkern", 13, no_defaults, 0},
    {"script", 14, no_defaults, 0},
    {"switch", 15, no_defaults, 0},
    {"view", 16, no_defaults, 0},
    {"hkern", 17, no_defaults, 0},
    {"a", 18, no_defaults, 0},
    {"font", 19, no_defaults, 0},
    {"fontface", 20, no_defaults, 0},
    {"glyph", 21, no_defaults, 0},
    {"image", 22, no_defaults, 0},
    {"missingglyph", 23, no_defaults, 0},
    {"style", 24, no_defaults, 0},
    {"text", 25, no_defaults, 0},
    {"use", 26, no_defaults, 0},
    {"circle", 27, no_defaults, 0},
    {"ellipse", 28, no_defaults, 0},
    {"line", 29, no_defaults, 0},
    {"path", 30, no_defaults, 0},
    {"polygon", 31, no_defaults, 0},
    {"polyline", 32, no_defaults, 0},
    {"rect", 33, no_defaults, 0},
    {"animate", 34, no_defaults, 0},
    {"animateColor", 35, no_defaults, 0},
    {"animateMotion", 36, no_defaults, 0},
    {"animateTransform", 37, no_defaults, 0},
    {"set", 38, no_defaults, 0},
    {"mpath", 39, no_defaults, 0},
    {"linearGradient", 40, no_defaults, 0},
    {"radialGradient", 41, no_defaults, 0},
    {"stop", 42, no_defaults, 0},
};

// Rows are found by id only: some names repeat with other decoders.
const svg_attr SVGB_ATTRS[svgb_attribute_count] = {
    {"fill", svgb_decode_fill}, // 0
    {"stroke", svgb_decode_css_color}, // 1
    {"stroke-width", svgb_decode_float}, // 2
    {"visibility", svgb_decode_visibility}, // 3
    {"font-family", svgb_decode_string}, // 4
    {"font-size", svgb_decode_float}, // 5
    {"font-style", svgb_decode_font_style}, // 6
    {"font-weight", svgb_decode_font_weight}, // 7
    {"stroke-dasharray", svgb_decode_dash_array}, // 8
    {"display", svgb_decode_display}, // 9
    {"fill-rule", svgb_decode_string}, // 10
    {"stroke-linecap", svgb_decode_string}, // 11
    {"stroke-linejoin", svgb_decode_string}, // 12
    {"stroke-dashoffset", svgb_decode_float}, // 13
    {"stroke-miterlimit", svgb_decode_float}, // 14
    {"color", svgb_decode_css_color}, // 15
    {"text-anchor", svgb_decode_text_anchor}, // 16
    {"text-decoration", svgb_decode_text_decor}, // 17
    {"color-interpolation", svgb_decode_fail}, // 18
    {"color-rendering", svgb_decode_fail}, // 19
    {"letterSpacing", svgb_decode_fail}, // 20
    {"word-spacing", svgb_decode_fail}, // 21
    {"opacity", svgb_decode_opacity}, // 22
    {"stroke-opacity", svgb_decode_float}, // 23
    {"fill-opacity", svgb_decode_opacity}, // 24
    {"textLength", svgb_decode_fail}, // 25
    {"width", svgb_decode_size}, // 26
    {"height", svgb_decode_size}, // 27
    {"r", svgb_decode_float}, // 28
    {"rx", svgb_decode_float}, // 29
    {"ry", svgb_decode_float}, // 30
    {"horizAdvX", svgb_decode_fail}, // 31
    {"horizOriginX", svgb_decode_fail}, // 32
    {"horizOriginY", svgb_decode_fail}, // 33
    {"ascent", svgb_decode_fail}, // 34
    {"descent", svgb_decode_fail}, // 35
    {"alphabetic", svgb_decode_fail}, // 36
    {"underlinePosition", svgb_decode_fail}, // 37
    {"underlineThickness", svgb_decode_fail}, // 38
    {"overlinePosition", svgb_decode_fail}, // 39
    {"overlineThickness", svgb_decode_fail}, // 40
    {"strikethroughPosition", svgb_decode_fail}, // 41
    {"strikethroughThickness", svgb_decode_fail}, // 42
    {"unitsPerEm", svgb_decode_fail}, // 43
    {"wordSpacing", svgb_decode_fail}, // 44
    {"letterSpacing", svgb_decode_fail}, // 45
    {"cx", svgb_decode_float}, // 46
    {"cy", svgb_decode_float}, // 47
    {"y", svgb_decode_coord}, // 48
    {"x", svgb_decode_coord}, // 49
    {"y1", svgb_decode_float}, // 50
    {"y2", svgb_decode_float}, // 51
    {"x1", svgb_decode_float}, // 52
    {"x2", svgb_decode_float}, // 53
    {"k", svgb_decode_fail}, // 54
    {"g1", svgb_decode_fail}, // 55
    {"g2", svgb_decode_fail}, // 56
    {"u1", svgb_decode_fail}, // 57
    {"u2", svgb_decode_fail}, // 58
    {"unicode", svgb_decode_fail}, // 59
    {"glyphName", svgb_decode_fail}, // 60
    {"lang", svgb_decode_fail}, // 61
    {"textDecoration", svgb_decode_fail}, // 62
    {"textAnchor", svgb_decode_fail}, // 63
    {"rotate", svgb_decode_fail}, // 64
    {"cdata", svgb_decode_fail}, // 65
    {"transform", svgb_decode_trans}, // 66
    {"style", svgb_decode_fail}, // 67
    {"fill", svgb_decode_fail}, // 68
    {"stroke", svgb_decode_fail}, // 69
    {"color", svgb_decode_fail}, // 70
    {"from", svgb_decode_fail}, // 71
    {"to", svgb_decode_fail}, // 72
    {"by", svgb_decode_fail}, // 73
    {"attributeName", svgb_decode_un}, // 74
    {"pathLength", svgb_decode_fail}, // 75
    {"version", svgb_decode_float}, // 76
    {"strokeWidth", svgb_decode_fail}, // 77
    {"points", svgb_decode_points}, // 78
    {"d", svgb_decode_path}, // 79
    {"type", svgb_decode_type}, // 80
    {"stop-color", svgb_decode_css_color}, // 81
    {"fx", svgb_decode_float}, // 82
    {"fy", svgb_decode_float}, // 83
    {"offset", svgb_decode_float}, // 84
    {"spreadMethod", svgb_decode_spread_method}, // 85
    {"gradientUnits", svgb_decode_grad_units}, // 86
    {"stop-opacity", svgb_decode_float}, // 87
    {"viewBox", svgb_decode_rect}, // 88
    {"baseProfile", svgb_decode_string}, // 89
    {"zoomAndPan", svgb_decode_un}, // 90
    {"preserveAspectRatio", svgb_decode_aspect_ratio}, // 91
    {"id", svgb_decode_string}, // 92
    {"xml:base", svgb_decode_string}, // 93
    {"xml:lang", svgb_decode_string}, // 94
    {"xml:space", svgb_decode_string}, // 95
    {"requiredExtensions", svgb_decode_fail}, // 96
    {"requiredFeatures", svgb_decode_fail}, // 97
    {"systemLanguage", svgb_decode_fail}, // 98
    {"dx", svgb_decode_fail}, // 99
    {"dy", svgb_decode_fail}, // 100
    {"media", svgb_decode_fail}, // 101
    {"title", svgb_decode_fail}, // 102
    {"xlink:actuate", svgb_decode_string}, // 103
    {"xlink:arcrole", svgb_decode_fail}, // 104
    {"xlink:role", svgb_decode_fail}, // 105
    {"xlink:show", svgb_decode_string}, // 106
    {"xlink:title", svgb_decode_fail}, // 107
    {"xlink:type", svgb_decode_string}, // 108
    {"xlink:href", svgb_decode_href}, // 109
    {"begin", svgb_decode_fail}, // 110
    {"dur", svgb_decode_fail}, // 111
    {"repeatCount", svgb_decode_fail}, // 112
    {"repeatDur", svgb_decode_fail}, // 113
    {"end", svgb_decode_fail}, // 114
    {"restart", svgb_decode_fail}, // 115
    {"accumulate", svgb_decode_fail}, // 116
    {"additive", svgb_decode_fail}, // 117
    {"keySplines", svgb_decode_fail}, // 118
    {"keyTimes", svgb_decode_fail}, // 119
    {"calcMode", svgb_decode_fail}, // 120
    {"path", svgb_decode_fail}, // 121
    {"animateMotion", svgb_decode_fail}, // 122
    {"gradientTransform", svgb_decode_grad_trans}, // 123
    {"UNCNOUN", svgb_decode_fail}, // 124
    {"UNCNOUN", svgb_decode_fail}, // 125
    {"UNCNOUN", svgb_decode_fail}, // 126
    {"UNCNOUN", svgb_decode_fail}, // 127
    {"UNCNOUN", svgb_decode_fail}, // 128
    {"UNCNOUN", svgb_decode_fail}, // 129
    {"UNCNOUN", svgb_decode_fail}, // 130
    {"UNCNOUN", svgb_decode_fail}, // 131
    {"UNCNOUN", svgb_decode_fail}, // 132
    {"UNCNOUN", svgb_decode_fail}, // 133
    {"UNCNOUN", svgb_decode_fail}, // 134
    {"UNCNOUN", svgb_decode_fail}, // 135
    {"xlink:href", svgb_decode_lhref}, // 136
};

// Reserved values of the four colour bytes read as a little-endian number: the bytes FF FF FF 01
// give 0x01FFFFFF and so "none". The fill decoder looks here before it treats the bytes as a
// colour.
const svgb_fill_keyword SVGB_FILL[2] = {
    {"none", 0x01FFFFFF},
    {"currentColor", 0x02FFFFFF},
};

// Indexed by the segment type byte. The second field is how many numbers follow the letter, so
// type 3 writes C and takes 6 numbers, while type 4 writes z and takes none.
const svgb_path_segment SVGB_PATH_SEGMENTS[5] = {
    {'M', 2}, {'L', 2}, {'Q', 4}, {'C', 6}, {'z', 0},
};

// The shorter overloads fill the missing texts with empty strings and end in the four-argument
// one, which is the single place that touches the list.
void svgb_decode_state::add_error(common::ro_stream &in, svgb_convert_error code) {
    add_error(in, code, std::string(), std::string());
}

void svgb_decode_state::add_error(common::ro_stream &in, svgb_convert_error code, const std::string &text) {
    add_error(in, code, text, std::string());
}

void svgb_decode_state::add_error(common::ro_stream &in, svgb_convert_error code, const std::string &text,
                                  const std::string &detail) {
    // With no list attached the error is dropped, and the caller still reports failure through its
    // own return value. The recorded position is where the stream stands now, after the bytes
    // already consumed, and not where the bad value began.
    if (errors) {
        errors->push_back({code, in.tell(), text, detail});
    }
}

// --- readers ------------------------------------------------------------------

bool read_bytes_from_stream(common::ro_stream &in, char *buffer, int count) {
    bool all = true;
    for (int i = 0; i < count; i++) {
        if (in.read(buffer + i, 1) != 1) {
            all = false;
        }
    }
    return all;
}

// Builds the value from single bytes, so the result does not depend on the byte order of the host.
// On a short read the output is left untouched.
bool read_i16l_from_stream(common::ro_stream &in, short *out) {
    u8 b[2];
    if (in.read(b, 2) != 2) {
        return false;
    }
    *out = static_cast<short>(static_cast<u16>(b[0] | (b[1] << 8)));
    return true;
}

// The bytes are widened to unsigned before shifting, because moving a top byte of 0x80 or more
// into the sign bit of an int is best avoided. The bytes 01 02 00 00 give 0x0201, or 513.
bool read_i32l_from_stream(common::ro_stream &in, int *out) {
    u8 b[4];
    if (in.read(b, 4) != 4) {
        return false;
    }
    *out = static_cast<int>(static_cast<u32>(b[0]) | (static_cast<u32>(b[1]) << 8) |
                            (static_cast<u32>(b[2]) << 16) | (static_cast<u32>(b[3]) << 24));
    return true;
}

bool read_f32l_from_stream(common::ro_stream &in, float *out) {
    int bits = 0;
    if (!read_i32l_from_stream(in, &bits)) {
        return false;
    }
    // Copying the bits reinterprets them as a float without breaking the aliasing rules, as a
    // pointer cast would.
    std::memcpy(out, &bits, sizeof(float));
    return true;
}

// Reads one number in the layout of the current version: versions 1 and 2 store 16-bit fixed
// point, the others a 32-bit float. Both take four bytes, so a wrong version would not put the
// stream out of step but would give wrong values.
bool read_f32_from_stream(svgb_decode_state &state, common::ro_stream &in, float *out) {
    if (state.version == 1 || state.version == 2) {
        short fraction = 0;
        short integer = 0;
        // The fraction comes first and is unsigned, while the integer part is signed, so the
        // fraction is added upwards even for negative numbers. Integer -2 with fraction 32768
        // gives about -1.49999, which is later written as -1.50.
        if (!read_i16l_from_stream(in, &fraction) || !read_i16l_from_stream(in, &integer)) {
            return false;
        }
        // The format divides by 65535, not 65536.
        *out = static_cast<float>(integer) + static_cast<float>(static_cast<u16>(fraction)) / 65535.0f;
        return true;
    }
    return read_f32l_from_stream(in, out);
}

// The leading byte counts bytes, not characters, so a string holds at most 255 bytes. The bytes
// come back raw, and callers that expect UTF-16 convert them. An empty string is a valid result,
// distinct from nullopt, which means the data ran out.
std::optional<std::string> read_svgb_string_from_stream(common::ro_stream &in) {
    u8 count = 0;
    if (!read_u8(in, &count)) {
        return std::nullopt;
    }
    std::string bytes(count, '\0');
    if (count && in.read(bytes.data(), count) != count) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<std::string> read_svgb_lstring_from_stream(common::ro_stream &in) {
    int count = 0;
    // The count is checked against the remaining bytes before the buffer is made, so a damaged
    // length cannot cause an allocation larger than the input.
    if (!read_i32l_from_stream(in, &count) || count < 0 || static_cast<u64>(count) > in.left()) {
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(count), '\0');
    if (count && in.read(bytes.data(), static_cast<u64>(count)) != static_cast<u64>(count)) {
        return std::nullopt;
    }
    return bytes;
}

// --- text -----------------------------------------------------------------------

namespace {

// Four-decimal fixed text of a float, as "{:.4f}" of its double prints it;
// false past the range where value * 10000 is exact in a double.
bool format_fixed4(float value, char *buffer, std::size_t &length) {
    const double magnitude = std::fabs(static_cast<double>(value));
    // Written as a negated comparison so that NaN also takes this exit. The limit is 2 to the
    // power 20, which keeps the scaled value below 2 to the power 34 and well inside 64 bits.
    if (!(magnitude < 1048576.0)) {
        return false;
    }
    // A float has 24 significant bits and 10000 needs 10 beyond its power of
    // two, so the product and its fraction are exact.
    const double scaled = magnitude * 10000.0;
    const double whole = std::floor(scaled);
    const double fraction = scaled - whole;
    u64 n = static_cast<u64>(whole);
    // Rounds halves to the even digit. For 0.03125 the scaled value is 312.5 and 312 stays, giving
    // 0.0312; for 0.09375 it is 937.5 and 937 becomes 938, giving 0.0938.
    if (fraction > 0.5 || (fraction == 0.5 && (n & 1) != 0)) {
        n++;
    }
    char digits[24];
    std::size_t count = 0;
    // Digits come out lowest first: four for the fraction, then the point, then the whole part.
    // The do loop runs at least once, so a value below one still gets its leading 0.
    for (int i = 0; i < 4; i++) {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    }
    digits[count++] = '.';
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    length = 0;
    // Tests the sign bit rather than comparing with zero, so negative zero and tiny negative
    // values keep their minus. The path decoder relies on this when it leaves out a comma.
    if (std::signbit(value)) {
        buffer[length++] = '-';
    }
    while (count > 0) {
        buffer[length++] = digits[--count];
    }
    return true;
}

// Appends without building a temporary string per number.
void append_float(std::string &out, float value) {
    if (!std::isfinite(value)) {
        // No text stands for these; 0 keeps the document usable.
        out += '0';
        return;
    }
    char buffer[64];
    std::size_t length = 0;
    // Only magnitudes of 1048576 and above reach the library formatter. The largest float needs 39
    // digits, a sign, a point and 4 decimals, which fits the 64-byte buffer.
    if (!format_fixed4(value, buffer, length)) {
        const auto end = fmt::format_to_n(buffer, sizeof(buffer), "{:.4f}", static_cast<double>(value));
        length = std::min(end.size, sizeof(buffer));
    }
    std::string_view text(buffer, length);
    // Trims in fixed steps rather than removing all trailing zeros: 2.0000 becomes 2, 1.5000
    // becomes 1.50 and 0.1230 becomes 0.123. Changing the steps changes the text of many numbers
    // in the output.
    if (text.ends_with(".0000")) {
        text.remove_suffix(5);
    } else if (text.ends_with("00")) {
        text.remove_suffix(2);
    } else if (text.ends_with('0')) {
        text.remove_suffix(1);
    }
    out += text;
}

} // namespace

// The return value is a copy of the whole string, including what was there before when appending.
// The pointer must not be null.
std::string svgb_fomat_float(std::string *out, float value, bool append) {
    if (!append) {
        out->clear();
    }
    append_float(*out, value);
    return *out;
}

std::string svgb_utf16_to_utf8(const std::string &bytes) {
    // The halving drops an odd last byte, so the loop below cannot read past the end.
    std::u16string units(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); i++) {
        units[i] = static_cast<char16_t>(static_cast<u8>(bytes[2 * i]) | (static_cast<u8>(bytes[2 * i + 1]) << 8));
    }
    for (std::size_t i = 0; i < units.size(); i++) {
        const char16_t u = units[i];
        // Proper surrogate pairs are stepped over as a unit, and any surrogate left alone becomes
        // U+FFFD. A high surrogate in the last unit has no partner and is replaced too, since the
        // index check fails before the next unit is read.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            i++;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            units[i] = 0xFFFD;
        }
    }
    return common::ucs2_to_utf8(units);
}

namespace {

// Length of the valid UTF-8 sequence at `pos` holding a character XML
// allows, or 0.
std::size_t xml_char_length(std::string_view s, std::size_t pos) {
    const u8 c = static_cast<u8>(s[pos]);
    if (c < 0x80) {
        // Of the control characters below 0x20, XML 1.0 allows tab, line feed and carriage return.
        return (c >= 0x20 || c == 0x09 || c == 0x0A || c == 0x0D) ? 1 : 0;
    }
    std::size_t n = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
        // The lead byte gives the length, its payload bits and the smallest code point that needs
        // this length. The minimum catches overlong forms: C0 80 decodes to 0, which is below 0x80
        // and so is rejected.
        n = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
    // counts as invalid.
    if (pos + n > s.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < n; i++) {
        const u8 t = static_cast<u8>(s[pos + i]);
        if ((t & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (t & 0x3F);
    }
    // Surrogates, values above 0x10FFFF and the two noncharacters FFFE and FFFF are outside what
    // XML permits, even when their bytes are well formed.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) {
        return 0;
    }
    return n;
}

} // namespace

namespace {

// Bit 0: copied as it is in text; bit 1: copied as it is in an attribute.
constexpr std::array<u8, 256> plain_bytes = [] {
    std::array<u8, 256> table{};
    for (int c = 0x20; c < 0x80; c++) {
        table[c] = 3;
    }
    table['&'] = table['<'] = table['>'] = 0;
    table['"'] = table['\''] = 1;
    return table;
}();

} // namespace

// Runs of plain ASCII are copied in one go.
void svgb_append_xml_escaped(std::string &out, std::string_view value, bool quotes) {
    const u8 plain = quotes ? 2 : 1;
    std::size_t i = 0;
    while (i < value.size()) {
        std::size_t run = i;
        while (run < value.size() && (plain_bytes[static_cast<u8>(value[run])] & plain) != 0) {
            run++;
        }
        out.append(value.data() + i, run - i);
        i = run;
        if (i == value.size()) {
            break;
        }
        const std::size_t n = xml_char_length(value, i);
        // Replaces a single byte with U+FFFD in UTF-8 and resumes at the next one. A three-byte
        // character missing its last byte therefore gives two replacement characters, and the
        // valid text behind it is kept.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i++;
            continue;
        }
        const char c = value[i];
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (quotes && c == '"') {
            out += "&quot;";
        } else if (quotes && c == '\'') {
            out += "&apos;";
        } else {
            // Reached by multi-byte characters and by the permitted control characters, which are
            // valid but not in the plain table.
            out.append(value.data() + i, n);
        }
        i += n;
    }
}

// Reserves only the input size, so the string may still grow when characters are escaped.
std::string svgb_xml_escape(const std::string &value, bool quotes) {
    std::string out;
    out.reserve(value.size());
    svgb_append_xml_escaped(out, value, quotes);
    return out;
}

// Adds an attribute to a tag that xml_start_tag has left open. The value is escaped here, so
// callers must pass it unescaped or it would be escaped twice; the name is written as given.
bool xml_write_attr(common::wo_stream &out, std::string_view name, std::string_view value) {
    std::string text;
    text.reserve(name.size() + value.size() + 8);
    text += ' ';
    text += name;
    text += "=\"";
    svgb_append_xml_escaped(text, value, true);
    text += '"';
    return write_all(out, text);
}

// Skips the escaping step, since a formatted number holds only digits, a point and a minus sign.
bool svgb_write_float_attr(common::wo_stream &out, std::string_view name, float value, bool percent) {
    std::string text;
    text.reserve(name.size() + 24);
    text += ' ';
    text += name;
    text += "=\"";
    append_float(text, value);
    if (percent) {
        text += '%';
    }
    text += '"';
    return write_all(out, text);
}

namespace {

// Deep nesting would make the blanks grow with the square of the input;
// past 64 levels the lines keep the indentation of the 64th.
void append_blanks(std::string &out, s32 indent) {
    // The clamp also covers a negative indent, which would otherwise turn into a huge unsigned
    // length.
    out.append(static_cast<std::size_t>(std::clamp(indent, 0, svgb_max_indent)), ' ');
}

} // namespace

// Leaves the tag without its closing bracket so that attributes can follow; the caller has to
// finish it with ">" or "/>". Clearing the text flag means that a closing tag after a child
// element is indented again.
bool xml_start_tag(svgb_decode_state &state, common::wo_stream &out, std::string_view name) {
    state.text_written = false;
    std::string text;
    text.reserve(static_cast<std::size_t>(svgb_max_indent) + name.size() + 1);
    append_blanks(text, state.indent);
    text += '<';
    text += name;
    return write_all(out, text);
}

bool xml_close_tag(svgb_decode_state &state, common::wo_stream &out, std::string_view name, bool line_end) {
    // Takes off one of the two columns added when the element was opened; the conversion loop
    // takes off the other just before the call. Both are needed to bring the closing tag back
    // under its opening tag.
    state.indent--;
    std::string text;
    text.reserve(static_cast<std::size_t>(svgb_max_indent) + name.size() + 6);
    // After text no blanks are written, because they would become part of the element's character
    // content.
    if (!state.text_written) {
        append_blanks(text, state.indent);
    }
    state.text_written = false;
    text += "</";
    text += name;
    text += line_end ? ">\r\n\n" : ">\n";
    return write_all(out, text);
}

// --- decoders -----------------------------------------------------------------

namespace {

// Records the error and returns false, so that a decoder can report and leave in one return
// statement.
bool read_failed(svgb_decode_state &state, common::ro_stream &in) {
    state.add_error(in, svgb_convert_error::read_failed);
    return false;
}

bool write_failed(svgb_decode_state &state, common::ro_stream &in) {
    state.add_error(in, svgb_convert_error::write_failed);
    return false;
}

// The byte order of the colour depends on the version. The bytes 10 20 30 give #302010 from
// version 2 up and #102030 below it. The fourth byte does not take part.
std::string colour_text(const svgb_decode_state &state, const u8 (&b)[4]) {
    if (state.version >= 2) {
        return fmt::format("#{:02X}{:02X}{:02X}", b[2], b[1], b[0]);
    }
    return fmt::format("#{:02X}{:02X}{:02X}", b[0], b[1], b[2]);
}

// Reads `count` numbers and joins them; false after recording error 2.
bool read_number_list(svgb_decode_state &state, common::ro_stream &in, int count, const char *separator,
                      std::string &text) {
    // A count of zero or less reads nothing, leaves the text as it was and counts as success.
    for (int i = 0; i < count; i++) {
        float v = 0;
        if (!read_f32_from_stream(state, in, &v)) {
            return read_failed(state, in);
        }
        if (i) {
            text += separator;
        }
        append_float(text, v);
    }
    return true;
}

// Reads a count's bytes when the data holds them, so a hostile count
// allocates nothing.
bool skip_counted_bytes(svgb_decode_state &state, common::ro_stream &in, short count, std::string *keep) {
    // The sign test has to come first, since a negative count cast to unsigned would become a very
    // large number.
    if (count < 0 || static_cast<u64>(count) > in.left()) {
        return read_failed(state, in);
    }
    std::string bytes(static_cast<std::size_t>(count), '\0');
    if (!read_bytes_from_stream(in, bytes.data(), count)) {
        return read_failed(state, in);
    }
    // Callers that need only to move past the bytes pass null, and the data is dropped.
    if (keep) {
        *keep = std::move(bytes);
    }
    return true;
}

} // namespace

// Shared by the plain number decoders. The return value tells whether the number could be read.
bool svgb_read_write_float_attr(svgb_decode_state &state, const svg_attr *attr, common::ro_stream &in,
                                common::wo_stream &out) {
    float v = 0;
    if (!read_f32_from_stream(state, in, &v)) {
        return read_failed(state, in);
    }
    svgb_write_float_attr(out, attr->name, v, false);
    return true;
}

// For keywords stored as a 32-bit index. An unknown index uses the default keyword if there is
// one; with an empty default it is recorded as an error and the attribute is left out. Either way
// the result is true, because the four bytes are consumed and the stream is still in step.
bool svgb_decode_css_enum(svgb_decode_state &state, const svg_attr *attr, common::ro_stream &in,
                          common::wo_stream &out, const char *const *keywords, int count,
                          const std::string &default_keyword) {
    int index = 0;
    if (!read_i32l_from_stream(in, &index)) {
        return read_failed(state, in);
    }
    if (index >= 0 && index < count) {
        xml_write_attr(out, attr->name, keywords[index]);
    } else if (!default_keyword.empty()) {
        xml_write_attr(out, attr->name, default_keyword);
    } else {
        state.add_error(in, svgb_convert_error::invalid_enum_value, fmt::format("{}", index), attr->name);
    }
    return true;
}

// The counterpart for keywords stored in one byte. Values from 128 up end the conversion as a read
// failure, while smaller ones beyond the table are recorded and the conversion goes on without the
// attribute.
bool svgb_decode_enum(svgb_decode_state &state, const svg_attr *attr, common::ro_stream &in, common::wo_stream &out,
                      const char *const *keywords, int count) {
    u8 index = 0;
    if (!read_u8(in, &index) || index >= 128) {
        return read_failed(state, in);
    }
    if (index < count) {
        xml_write_attr(out, attr->name, keywords[index]);
    } else {
        state.add_error(in, svgb_convert_error::invalid_enum_value, fmt::format("{}", index), attr->name);
    }
    return true;
}

bool svgb_decode_matrix(svgb_decode_state &state, const svg_attr *attr, common::ro_stream &in,
                        common::wo_stream &out, float divisor) {
    float m[6] = {};
    for (float &v : m) {
        if (!read_f32_from_stream(state, in, &v)) {
            return read_failed(state, in);
        }
        // Only version 0 stores matrix values scaled by the divisor. With 65535, a stored 131070
        // becomes 2; later versions are used as they are read.
        if (state.version == 0) {
            v /= divisor;
        }
    }
    // Stored by rows (a c e / b d f); SVG wants a b c d e f.
    std::string text = "matrix(";
    // Maps each output place to its stored place. Stored 1 0 10 0 1 20 is written as matrix(1 0 0
    // 1 10 20), which is a move by 10 and 20.
    const int order[6] = {0, 3, 1, 4, 2, 5};
    for (int i = 0; i < 6; i++) {
        if (i) {
            text += " ";
        }
        append_float(text, m[order[i]]);
    }
    text += ")";
    if (!xml_write_attr(out, attr->name, text)) {
        return write_failed(state, in);
    }
    return true;
}

bool svgb_decode_fill(svgb_decode_state &state, const svg_attr *attr, const svg_element *, common::ro_stream &in,
                      common::wo_stream &out) {
    u8 type = 0;
    if (!read_u8(in, &type)) {
        return false;
    }
    // Type 1 refers to another element by its id and is written as url(#id); type 0 holds four
    // colour bytes. With any other type the size of the value is unknown, so decoding stops.
    if (type == 1) {
        const auto text = read_svgb_string_from_stream(in);
        if (!text) {
            return read_failed(state, in);
        }
        xml_write_attr(out, attr->name, "url(#" + svgb_utf16_to_utf8(*text) + ")");
        return true;
    }
    if (type == 0) {
        u8 b[4] = {};
        if (!read_bytes_from_stream(in, reinterpret_cast<char *>(b), 4)) {
            state.add_error(in, svgb_convert_error::invalid_fill_type, "0");
            return false;
        }
        // The keyword test must come before the colour is written. The fourth byte tells them
        // apart: FF FF FF 01 is "none", while FF FF FF 00 matches no keyword and becomes #FFFFFF.
        const u32 code = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<u32>(b[3]) << 24);
        for (const svgb_fill_keyword &k : SVGB_FILL) {
            if (k.code == code) {
                xml_write_attr(out, attr->name, k.keyword);
                return true;
            }
        }
        xml_write_attr(out, attr->name, colour_text(state, b));
        return true;
    }
    // The type is shown as a signed byte, so 0xFF appears as -1 in the error text.
    state.add_error(in, svgb_convert_error::invalid_fill_type, fmt::format("{}", static_cast<s8>(type)));
    return false;
}

bool svgb_decode_css_color(svgb_decode_state &state, const svg_attr *attr, const svg_element *,
                           common::ro_stream &in, common::wo_stream &out) {
    u8 b[4] = {};
    if (!read_bytes_from_stream(in, reinterpret_cast<char *>(b), 4)) {
        return read_failed(state, in);
    }
    xml_write_attr(out, attr->name, colour_text(state, b));
    return true;
}

bool svgb_decode_float(svgb_decode_state &state, const svg_attr *attr, const svg_element *, common::ro_stream &in,
                       common::wo_stream &out) {
    return svgb_read_write_float_attr(state, attr, in, out);
}

bool svgb_decode_opacity(svgb_decode_state &state, const svg_attr *attr, const svg_element *,
                         common::ro_stream &in, common::wo_stream &out) {
    return svgb_read_write_float_attr(state, attr, in, out);
}

bool svgb_decode_visibility(svgb_decode_state &state, const svg_attr *attr, const svg_element *,
                            common::ro_stream &in, common::wo_stream &out) {
    return svgb_decode_css_enum(state, attr, in, out, visibility_keywords, count_of(visibility_keywords), "");
}

bool svgb_decode_font_style(svgb_decode_state &state, const svg_attr *attr, const svg_element *,
                            common::ro_stream &in, common::wo_stream &out) {
    return svgb_decode_css_enum(state, attr, in, out, font_style_keywords, count_of(font_style_keywords), "");
}

bool svgb_decode_font_weight(svgb_decode_state &state, const svg_attr *attr, const svg_element *,
                             common::ro_stream &in, common::wo_stream &out) {
    return svgb_decode_css_enum(state, attr, in, out, font_weight_keywords, count_of(font_weight_keywords), "");
}

bool svgb_decode_display(svgb_decode_state &state, const svg_attr *attr, const svg_element *,
                         common::ro_stream &in, common::wo_stream &out) {
    return svgb_decode_css_enum(state, attr, in, out, display_keywords, count_of(display_keywords), "inherit");
}

bool svgb_decode_text_anchor(svgb_decode_state &state, const svg_attr *attr, const svg_element *,
                             common::ro_stream &in, common::wo_stream &out) {
    return svgb_decode_css_enum(state, attr, in, out, text_anchor_keywords, count_of(text_anchor_keywords), "");
}

bool svgb_decode_text_decor(svgb_decode_state &state, const svg_attr *attr, const svg_element *,
                            common::ro_stream &in, common::wo_stream &out) {
    return svgb_decode_css_enum(state, attr, in, out, text_decor_keywords, count_of(text_decor_keywords), "");
}

// This decoder and the one for gradient units read a one-byte index, unlike the CSS keywords above
// with four bytes. Swapping the two helpers would shift every read that follows.
bool svgb_decode_spread_method(svgb_decode_state &state, const svg_attr *attr, const svg_element *,
                               common::ro_stream &in, common::wo_stream &out) {
    return svgb_decode_enum(state, attr, in, out, spread_method_keywords, count_of(spread_method_keywords));
}

bool svgb_decode_grad_units(svgb_decode_state &state, const svg_attr *attr, const svg_element *,
                            common::ro_stream &in, common::wo_stream &out) {
    return svgb_decode_enum(state, attr, in, out, grad_units_keywords, count_of(grad_units_keywords));
}

// Reads a string of at most 255 bytes of UTF-16, so at most 127 units, and writes it as escaped
// UTF-8.
bool svgb_decode_string(svgb_decode_state &state, const svg_attr *attr, const svg_element *,
                        common::ro_stream &in, common::wo_stream &out) {
    const auto text = read_svgb_string_from_stream(in);
    if (!text) {
        return read_failed(state, in);
    }
    if (!xml_write_attr(out, attr->name, svgb_utf16_to_utf8(*text))) {
        return write_failed(state, in);
    }
    return true;
}

bool svgb_decode_type(svgb_decode_state &state, const svg_attr *attr, const svg_element *element,
                      common::ro_stream &in, common::wo_stream &out) {
    return svgb_decode_string(state, attr, element, in, out);
}

bool svgb_decode_dash_array(svgb_decode_state &state, const svg_attr *attr, const svg_element *,
                            common::ro_stream &in, common::wo_stream &out) {
    u8 count = 0;
    if (!read_u8(in, &count)) {
        return read_failed(state, in);
    }
    std::string text;
    // The count is taken as a signed byte, so 0x80 and above is negative and no numbers are read.
    if (!read_number_list(state, in, static_cast<s8>(count), ",", text)) {
        return false;
    }
    if (!xml_write_attr(out, attr->name, text)) {
        return write_failed(state, in);
    }
    return true;
}

bool svgb_decode_size(svgb_decode_state &state, const svg_attr *attr, const svg_element *element,
                      common::ro_stream &in, common::wo_stream &out) {
    u8 percent = 0;
    // Only the root svg element carries the extra byte saying whether the size is a percentage.
    // The test on the element must stay first in the condition, or the byte would also be taken
    // from other elements, where it belongs to the number.
    if (element->id == svgb_element_svg && !read_u8(in, &percent)) {
        return read_failed(state, in);
    }
    float v = 0;
    if (!read_f32_from_stream(state, in, &v)) {
        return svgb_read_write_float_attr(state, attr, in, out);
    }
    // For an svg element with a non-zero byte and the value 100 this writes 100% as the value;
    // elsewhere the flag stays 0.
    svgb_write_float_attr(out, attr->name, v, percent != 0);
    return true;
}

bool svgb_decode_coord(svgb_decode_state &state, const svg_attr *attr, const svg_element *element,
                       common::ro_stream &in, common::wo_stream &out) {
    // On a text element, x and y are lists with a leading count byte, one position after another;
    // on other elements they are a single number with no count.
    if (element->id != svgb_element_text) {
        return svgb_read_write_float_attr(state, attr, in, out);
    }
    u8 count = 0;
    if (!read_u8(in, &count)) {
        return read_failed(state, in);
    }
    // An empty list leaves the attribute out instead of writing an empty value.
    if (count == 0) {
        return true;
    }
    std::string text;
    if (!read_number_list(state, in, count, " ", text)) {
        return false;
    }
    if (!xml_write_attr(out, attr->name, text)) {
        return write_failed(state, in);
    }
    return true;
}

bool svgb_decode_trans(svgb_decode_state &state, const svg_attr *attr, const svg_element *,
                       common::ro_stream &in, common::wo_stream &out) {
    // The divisor 1 leaves the values unchanged in every version, unlike the gradient transform.
    if (!svgb_decode_matrix(state, attr, in, out, 1.0f)) {
        return false;
    }
    // Four more bytes follow the matrix here and have no counterpart in the output. They must be
    // consumed, or the loop would take them for the next attribute id. The gradient transform has
    // no such tail.
    char unused[4];
    read_bytes_from_stream(in, unused, 4);
    return true;
}

bool svgb_decode_grad_trans(svgb_decode_state &state, const svg_attr *attr, const svg_element *,
                            common::ro_stream &in, common::wo_stream &out) {
    return svgb_decode_matrix(state, attr, in, out, 65535.0f);
}

bool svgb_decode_points(svgb_decode_state &state, const svg_attr *attr, const svg_element *,
                        common::ro_stream &in, common::wo_stream &out) {
    short types = 0;
    if (!read_i16l_from_stream(in, &types)) {
        return read_failed(state, in);
    }
    // The point list has the same layout as a path, with a counted block of type bytes first. SVG
    // points have no segment letters, so the block is skipped.
    if (!skip_counted_bytes(state, in, types, nullptr)) {
        return false;
    }
    short values = 0;
    if (!read_i16l_from_stream(in, &values)) {
        return read_failed(state, in);
    }
    std::string text;
    // Works on whole x and y pairs: a count of 5 reads 4 numbers. Below 2 nothing is read and the
    // value is written empty.
    if (values >= 2 && !read_number_list(state, in, values / 2 * 2, " ", text)) {
        return false;
    }
    if (!xml_write_attr(out, attr->name, text)) {
        return write_failed(state, in);
    }
    return true;
}

// The data holds a count and that many segment types, then a count and the numbers for all
// segments in one list. Types 0, 1 and 4 with the numbers 10, 20, 30 and -5 give M10,20L30-5z.
bool svgb_decode_path(svgb_decode_state &state, const svg_attr *attr, const svg_element *, common::ro_stream &in,
                      common::wo_stream &out) {
    short segments = 0;
    if (!read_i16l_from_stream(in, &segments)) {
        return read_failed(state, in);
    }
    std::string types;
    if (!skip_counted_bytes(state, in, segments, &types)) {
        return false;
    }
    short values = 0;
    if (!read_i16l_from_stream(in, &values)) {
        return read_failed(state, in);
    }
    std::string text;
    u16 index = 0;
    for (const char t : types) {
        const u8 type = static_cast<u8>(t);
        // The type comes from the data and indexes the segment table, so it must be checked before
        // the lookup.
        if (type >= count_of(SVGB_PATH_SEGMENTS)) {
            return false;
        }
        text += SVGB_PATH_SEGMENTS[type].letter;
        for (s32 i = 0; i < SVGB_PATH_SEGMENTS[type].values; i++) {
            // Each number is checked against the declared count before it is read. A segment that
            // needs more than are left ends decoding rather than taking bytes that belong to
            // whatever follows the path.
            if (!(index < values)) {
                return false;
            }
            float v = 0;
            if (!read_f32_from_stream(state, in, &v)) {
                return read_failed(state, in);
            }
            // A minus sign serves as the separator.
            if (i != 0 && !std::signbit(v)) {
                text += ",";
            }
            append_float(text, v);
            index++;
        }
    }
    if (!xml_write_attr(out, attr->name, text)) {
        return write_failed(state, in);
    }
    return true;
}

bool svgb_decode_rect(svgb_decode_state &state, const svg_attr *attr, const svg_element *, common::ro_stream &in,
                      common::wo_stream &out) {
    std::string text;
    if (!read_number_list(state, in, 4, " ", text)) {
        return false;
    }
    if (!xml_write_attr(out, attr->name, text)) {
        state.add_error(in, svgb_convert_error::write_failed);
    }
    return true;
}

bool svgb_decode_aspect_ratio(svgb_decode_state &state, const svg_attr *attr, const svg_element *element,
                              common::ro_stream &in, common::wo_stream &out) {
    // The root svg element stores two bytes here, which are read and dropped without writing the
    // attribute. Other elements store an ordinary string.
    if (element->id != svgb_element_svg) {
        return svgb_decode_string(state, attr, element, in, out);
    }
    char unused[2];
    if (!read_bytes_from_stream(in, unused, 2)) {
        return read_failed(state, in);
    }
    return true;
}

bool svgb_decode_href(svgb_decode_state &state, const svg_attr *attr, const svg_element *, common::ro_stream &in,
                      common::wo_stream &out) {
    const auto bytes = read_svgb_string_from_stream(in);
    if (!bytes) {
        return read_failed(state, in);
    }
    // An empty reference has no skip byte after it, so returning here before that read keeps the
    // stream in step.
    if (bytes->empty()) {
        return true;
    }
    // These bytes are not converted from UTF-16, unlike those of the string decoder. Bytes that
    // are not valid UTF-8 are replaced when the value is escaped.
    xml_write_attr(out, attr->name, *bytes);
    u8 skip = 0;
    if (!read_u8(in, &skip)) {
        return read_failed(state, in);
    }
    // The byte after the reference says how many further bytes to pass over. It is taken as
    // signed, so 0 and values from 0x80 up skip nothing.
    if (static_cast<s8>(skip) >= 1) {
        in.seek(static_cast<s8>(skip), common::seek_where::cur);
    }
    return true;
}

// Serves the second xlink:href row, id 136, whose string has a 32-bit length instead of one byte
// and no skip byte after it.
bool svgb_decode_lhref(svgb_decode_state &state, const svg_attr *attr, const svg_element *, common::ro_stream &in,
                       common::wo_stream &out) {
    const auto bytes = read_svgb_lstring_from_stream(in);
    if (!bytes) {
        return read_failed(state, in);
    }
    xml_write_attr(out, attr->name, *bytes);
    return true;
}

// Consumes a one-byte value that is not carried over to the SVG. Returning true without reading it
// would leave the byte to be taken as part of the next id.
bool svgb_decode_un(svgb_decode_state &state, const svg_attr *, const svg_element *, common::ro_stream &in,
                    common::wo_stream &) {
    u8 unused = 0;
    if (!read_u8(in, &unused)) {
        return read_failed(state, in);
    }
    return true;
}

// Stands in the table for ids with no value decoder. It reads nothing, so the position of the next
// attribute is not known and the conversion has to stop.
bool svgb_decode_fail(svgb_decode_state &state, const svg_attr *attr, const svg_element *, common::ro_stream &in,
                      common::wo_stream &) {
    state.add_error(in, svgb_convert_error::unsupported_attribute, attr->name);
    return false;
}

// --- conversion ---------------------------------------------------------------

bool convert_svgb_to_svg(common::ro_stream &in, common::wo_stream &out,
                         std::vector<svgb_convert_error_description> &errors) {
    svgb_decode_state state;
    state.errors = &errors;
    int signature = 0;
    if (!read_i32l_from_stream(in, &signature)) {
        return read_failed(state, in);
    }
    const u32 sig = static_cast<u32>(signature);
    if (sig < svgb_signature_v0 || sig > svgb_signature_v3) {
        state.add_error(in, svgb_convert_error::invalid_signature);
        return false;
    }
    // The version is the distance from the first signature, so the range check above has to come
    // first. The decoders compare this number to choose number and colour layouts.
    state.version = static_cast<s32>(sig - svgb_signature_v0);
    if (!write_all(out, SVGB_HEADER)) {
        return write_failed(state, in);
    }
    // Names of the elements whose closing tags are still due, innermost last. The close tag in the
    // stream carries no name, so it has to come from here.
    std::deque<std::string> open;
    for (;;) {
        u8 tag = 0;
        if (!read_u8(in, &tag)) {
            return false;
        }
        // The text, close and end tags are handled before the range check on element numbers, so
        // they are not looked up as elements.
        if (tag == svgb_tag_text) {
            const auto bytes = read_svgb_string_from_stream(in);
            if (!bytes) {
                return read_failed(state, in);
            }
            if (!write_all(out, svgb_xml_escape(svgb_utf16_to_utf8(*bytes), false))) {
                return write_failed(state, in);
            }
            // Tells xml_close_tag to put the closing tag directly behind the text.
            state.text_written = true;
            continue;
        }
        if (tag == svgb_tag_close) {
            // A close tag with nothing open would otherwise read from an empty deque, which is
            // undefined.
            if (open.empty()) {
                state.add_error(in, svgb_convert_error::invalid_element_id, fmt::format("{}", tag));
                return false;
            }
            state.indent--;
            // The name has to be moved out before the pop, since the pop destroys the string it
            // refers to.
            const std::string name = std::move(open.back());
            open.pop_back();
            if (!xml_close_tag(state, out, name, true)) {
                return write_failed(state, in);
            }
            continue;
        }
        if (tag == svgb_tag_end) {
            return true;
        }
        if (tag >= svgb_element_count) {
            state.add_error(in, svgb_convert_error::invalid_element_id, fmt::format("{}", tag));
            return false;
        }
        const svg_element &element = SVGB_ELEMS[tag];
        if (!xml_start_tag(state, out, element.name)) {
            return write_failed(state, in);
        }
        for (s32 i = 0; i < element.default_attribute_count; i++) {
            if (!xml_write_attr(out, element.default_attributes[i].first, element.default_attributes[i].second)) {
                return write_failed(state, in);
            }
        }
        // Reads attributes until the end mark. There is no count in front, so the mark is the only
        // way out of the loop on success.
        for (;;) {
            u8 mark[2];
            if (!read_bytes_from_stream(in, reinterpret_cast<char *>(mark), 2)) {
                return false;
            }
            if ((mark[0] | (mark[1] << 8)) == svgb_attribute_list_end) {
                break;
            }
            // The two bytes were not the end mark, so they are the attribute id and are read again
            // as a signed number.
            in.seek(-2, common::seek_where::cur);
            short id = 0;
            if (!read_i16l_from_stream(in, &id)) {
                return read_failed(state, in);
            }
            // The id indexes the attribute table directly, so both bounds matter. The error text
            // shows it unsigned: the bytes FE FF appear as 65534 and not as -2.
            if (id < 0 || id >= svgb_attribute_count) {
                state.add_error(in, svgb_convert_error::invalid_attribute_id, fmt::format("{}", static_cast<u16>(id)));
                return false;
            }
            const svg_attr &attr = SVGB_ATTRS[id];
            if (!attr.decoder(state, &attr, &element, in, out)) {
                return false;
            }
        }
        u8 next = 0;
        if (!read_u8(in, &next)) {
            return read_failed(state, in);
        }
        // An element closed right after its attributes has no content and is written in the short
        // form. The close tag is consumed here and the name is not pushed, so the main loop does
        // not see this element again.
        if (next == svgb_tag_close) {
            write_all(out, "/>\r\n");
            continue;
        }
        // The byte belongs to the content and is put back for the main loop to read.
        in.seek(-1, common::seek_where::cur);
        // No line break is written before text, as it would become part of the content.
        write_all(out, next == svgb_tag_text ? ">" : ">\r\n");
        // Two columns per level, taken back in two single steps when the element is closed.
        state.indent += 2;
        open.push_back(element.name);
    }
}

} // namespace tavrin::loader
