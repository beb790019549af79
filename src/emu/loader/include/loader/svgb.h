#pragma once

// Binary SVG (SVGB) to SVG text, in one forward pass. The tables are built
// at static initialisation and only read afterwards, so conversions on
// several threads may share them; each conversion's state is its own.

#include <common/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::common {
class ro_stream;
class wo_stream;
} // namespace tavrin::common

namespace tavrin::loader {

inline constexpr u32 svgb_signature_v0 = 0x03FA56CC;
inline constexpr u32 svgb_signature_v3 = 0x03FA56CF;
inline constexpr u16 svgb_attribute_list_end = 1000;
inline constexpr u8 svgb_tag_text = 0xFD;
inline constexpr u8 svgb_tag_close = 0xFE;
inline constexpr u8 svgb_tag_end = 0xFF;
inline constexpr u16 svgb_element_svg = 0;
inline constexpr u16 svgb_element_text = 25;
inline constexpr int svgb_element_count = 43;
inline constexpr int svgb_attribute_count = 137;
// Blanks written before a tag at most, so output stays linear in the input.
inline constexpr s32 svgb_max_indent = 128;

enum class svgb_convert_error : s32 {
    read_failed = 2,
    write_failed = 3,
    unsupported_attribute = 4,
    invalid_fill_type = 5,
    invalid_enum_value = 6,
    invalid_attribute_id = 7,
    // Also a close item with no element open.
    invalid_element_id = 8,
    invalid_signature = 10,
};

struct svgb_convert_error_description {
    svgb_convert_error code = svgb_convert_error::read_failed;
    u64 position = 0; // input position when recorded
    std::string text;
    std::string detail;
};

struct svgb_decode_state {
    s32 version = 0;
    s32 indent = 0;
    bool text_written = false;
    std::vector<svgb_convert_error_description> *errors = nullptr;

    void add_error(common::ro_stream &in, svgb_convert_error code);
    void add_error(common::ro_stream &in, svgb_convert_error code, const std::string &text);
    void add_error(common::ro_stream &in, svgb_convert_error code, const std::string &text,
                   const std::string &detail);
};

struct svg_element {
    const char *name;
    u16 id;
    const std::pair<const char *, const char *> *default_attributes;
    s32 default_attribute_count;
};

struct svg_attr;
using svgb_decoder = bool (*)(svgb_decode_state &state, const svg_attr *attr, const svg_element *element,
                              common::ro_stream &in, common::wo_stream &out);

struct svg_attr {
    const char *name;
    svgb_decoder decoder;
};

struct svgb_fill_keyword {
    const char *keyword;
    u32 code;
};

struct svgb_path_segment {
    char letter;
    s32 values;
};

extern const svg_element SVGB_ELEMS[svgb_element_count];
extern const svg_attr SVGB_ATTRS[svgb_attribute_count];
extern const svgb_fill_keyword SVGB_FILL[2];
extern const svgb_path_segment SVGB_PATH_SEGMENTS[5];
extern const char SVGB_HEADER[];
extern const std::pair<const char *, const char *> SVGB_ROOT_NAMESPACES[2];

// True when the end item was reached. Records are appended to `errors`,
// which is not cleared; on failure `out` keeps what was written so far.
bool convert_svgb_to_svg(common::ro_stream &in, common::wo_stream &out,
                         std::vector<svgb_convert_error_description> &errors);

// Stream readers shared by the conversion and its decoders.
std::optional<std::string> read_svgb_string_from_stream(common::ro_stream &in);
// Empty for a negative length or one past the data, without allocating it.
std::optional<std::string> read_svgb_lstring_from_stream(common::ro_stream &in);
bool read_f32_from_stream(svgb_decode_state &state, common::ro_stream &in, float *out);
bool read_bytes_from_stream(common::ro_stream &in, char *buffer, int count);
bool read_i16l_from_stream(common::ro_stream &in, short *out);
bool read_i32l_from_stream(common::ro_stream &in, int *out);
bool read_f32l_from_stream(common::ro_stream &in, float *out);

// Four decimals, trimmed; a non-finite value is written as 0.
std::string svgb_fomat_float(std::string *out, float value, bool append);

// SVGB string bytes as UTF-16LE text in UTF-8; an unpaired surrogate becomes
// U+FFFD.
std::string svgb_utf16_to_utf8(const std::string &bytes);

// Attribute values and text are escaped, and anything that is not a
// character XML allows (invalid UTF-8 included) becomes U+FFFD, so the
// document stays well-formed whatever the input holds.
std::string svgb_xml_escape(const std::string &value, bool quotes);
// The same escape, appended to `out`.
void svgb_append_xml_escaped(std::string &out, std::string_view value, bool quotes);
bool xml_write_attr(common::wo_stream &out, std::string_view name, std::string_view value);
bool svgb_write_float_attr(common::wo_stream &out, std::string_view name, float value, bool percent);
bool xml_start_tag(svgb_decode_state &state, common::wo_stream &out, std::string_view name);
bool xml_close_tag(svgb_decode_state &state, common::wo_stream &out, std::string_view name, bool line_end);

// The attribute decoders, one per encoding.
bool svgb_read_write_float_attr(svgb_decode_state &state, const svg_attr *attr, common::ro_stream &in,
                                common::wo_stream &out);
bool svgb_decode_css_enum(svgb_decode_state &state, const svg_attr *attr, common::ro_stream &in,
                          common::wo_stream &out, const char *const *keywords, int count,
                          const std::string &default_keyword);
bool svgb_decode_enum(svgb_decode_state &state, const svg_attr *attr, common::ro_stream &in, common::wo_stream &out,
                      const char *const *keywords, int count);
bool svgb_decode_matrix(svgb_decode_state &state, const svg_attr *attr, common::ro_stream &in,
                        common::wo_stream &out, float divisor);

#define TAVRIN_SVGB_DECODER(name)                                                                                  \
    bool name(svgb_decode_state &state, const svg_attr *attr, const svg_element *element, common::ro_stream &in, \
              common::wo_stream &out)
TAVRIN_SVGB_DECODER(svgb_decode_fill);
TAVRIN_SVGB_DECODER(svgb_decode_css_color);
TAVRIN_SVGB_DECODER(svgb_decode_float);
TAVRIN_SVGB_DECODER(svgb_decode_opacity);
TAVRIN_SVGB_DECODER(svgb_decode_visibility);
TAVRIN_SVGB_DECODER(svgb_decode_string);
TAVRIN_SVGB_DECODER(svgb_decode_font_style);
TAVRIN_SVGB_DECODER(svgb_decode_font_weight);
TAVRIN_SVGB_DECODER(svgb_decode_dash_array);
TAVRIN_SVGB_DECODER(svgb_decode_display);
TAVRIN_SVGB_DECODER(svgb_decode_text_anchor);
TAVRIN_SVGB_DECODER(svgb_decode_text_decor);
TAVRIN_SVGB_DECODER(svgb_decode_size);
TAVRIN_SVGB_DECODER(svgb_decode_coord);
TAVRIN_SVGB_DECODER(svgb_decode_trans);
TAVRIN_SVGB_DECODER(svgb_decode_un);
TAVRIN_SVGB_DECODER(svgb_decode_points);
TAVRIN_SVGB_DECODER(svgb_decode_path);
TAVRIN_SVGB_DECODER(svgb_decode_type);
TAVRIN_SVGB_DECODER(svgb_decode_spread_method);
TAVRIN_SVGB_DECODER(svgb_decode_grad_units);
TAVRIN_SVGB_DECODER(svgb_decode_rect);
TAVRIN_SVGB_DECODER(svgb_decode_aspect_ratio);
TAVRIN_SVGB_DECODER(svgb_decode_href);
TAVRIN_SVGB_DECODER(svgb_decode_grad_trans);
TAVRIN_SVGB_DECODER(svgb_decode_lhref);
TAVRIN_SVGB_DECODER(svgb_decode_fail);
#undef TAVRIN_SVGB_DECODER

} // namespace tavrin::loader
