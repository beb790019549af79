// NVG TLV form to SVG text: the recorded OpenVG calls replay into a small
// model of the OpenVG state, one path element per draw. Runs on the caller's
// thread; the segment table is built on first use and only read afterwards.

#include <loader/nvg.h>
#include <loader/svgb.h>

#include "nvg_internal.h"

#include <common/buffer.h>
#include <common/byte_reader.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <map>
#include <string>

namespace tavrin::loader {

namespace {

using matrix = std::array<float, 9>; // by columns

constexpr matrix identity_matrix{1, 0, 0, 0, 1, 0, 0, 0, 1};

// These values are compared with, or stored from, numbers in the stream, so they must not be
// renumbered.
constexpr u32 vg_matrix_path = 0x1400;
constexpr u32 vg_matrix_image = 0x1401;
constexpr u32 vg_matrix_fill = 0x1402;
constexpr u32 vg_matrix_stroke = 0x1403;
constexpr u32 vg_paint_linear = 0x1B01;
constexpr u32 vg_paint_radial = 0x1B02;

// Computes a times b with columns stored one after another, so b acts on a point first.
// Multiplying translation(10, 0) by scaling(2, 2) sends x = 3 to 16; the other order would give
// 26.
matrix multiply(const matrix &a, const matrix &b) {
    matrix c{};
    for (int col = 0; col < 3; col++) {
        for (int row = 0; row < 3; row++) {
            float sum = 0;
            for (int k = 0; k < 3; k++) {
                sum += a[k * 3 + row] * b[col * 3 + k];
            }
            c[col * 3 + row] = sum;
        }
    }
    return c;
}

matrix translation(float tx, float ty) {
    return {1, 0, 0, 0, 1, 0, tx, ty, 1};
}

matrix scaling(float sx, float sy) {
    return {sx, 0, 0, 0, sy, 0, 0, 0, 1};
}

float clamp01(float value) {
    // NaN is taken as 0 so that no "nan" reaches a colour.
    if (!(value > 0)) {
        return 0;
    }
    return value > 1 ? 1 : value;
}

std::string attr(const std::string &value) {
    return svgb_xml_escape(value, true);
}

// Levels are clamped first, which keeps each at two hex digits, and then rounded: 0.5 gives 127.5,
// then 128, written 80.
std::string colour_text(float red, float green, float blue) {
    const auto level = [](float v) { return static_cast<int>(std::lround(clamp01(v) * 255.0f)); };
    return fmt::format("#{:02X}{:02X}{:02X}", level(red), level(green), level(blue));
}

// SVG takes the top two rows, column by column, so the bottom row at indices 2, 5 and 8 is left
// out. translation(5, 7) becomes matrix(1 0 0 1 5 7).
std::string matrix_text(const matrix &m) {
    return fmt::format("matrix({} {} {} {} {} {})", m[0], m[1], m[3], m[4], m[6], m[7]);
}

struct tlv_segment {
    char letter;
    int values;
};

const std::map<u8, tlv_segment> &tlv_segments() {
    static const std::map<u8, tlv_segment> table = {
        {vg_move_to, {'M', 2}},    {vg_line_to, {'L', 2}},    {vg_hline_to, {'H', 1}},   {vg_vline_to, {'V', 1}},
        {vg_quad_to, {'Q', 4}},    {vg_cubic_to, {'C', 6}},   {vg_squad_to, {'T', 2}},   {vg_scubic_to, {'S', 4}},
        {vg_sccwarc_to, {'A', 5}}, {vg_scwarc_to, {'A', 5}},  {vg_lccwarc_to, {'A', 5}}, {vg_lcwarc_to, {'A', 5}},
    };
    return table;
}

// The default values matter: they are what a newly created paint holds and what a draw gets when
// an unknown handle is bound, namely opaque black. A type other than linear or radial is drawn as
// a flat colour. Stops are kept flat, five floats each: offset, red, green, blue, alpha.
struct tlv_paint {
    u32 type = 0x1B00;
    std::array<float, 4> color{0, 0, 0, 1};
    u32 spread = 0x1C00;
    std::vector<float> stops;
    std::array<float, 4> linear{0, 0, 1, 0};
    std::array<float, 5> radial{0, 0, 0, 0, 1};
};

// Replays one stream. The caller reads each opcode byte and passes it to execute, which reads the
// operands and updates the state; draw_path turns that state into SVG elements in body. The stream
// and the error list are borrowed and must outlive the renderer.
class tlv_renderer {
public:
    common::ro_stream *input;
    // Sticky: once a read runs past the end, later reads return 0 without touching the stream. A
    // case can therefore read all its operands and test this once before changing state.
    bool failed = false;
    // Elements are collected here because the enclosing svg tag needs the picture size, which may
    // not be known until a viewport record is replayed.
    common::wo_growable_buf_stream body;
    std::vector<nvg_convert_error_description> *errors;
    // -1 means not yet known. A positive size from the options wins; otherwise the first usable
    // viewport supplies it.
    s32 target_width = -1;
    s32 target_height = -1;
    // Holds all four modes from the start, and execute switches matrix_mode to existing keys
    // alone, so current_matrix does not create an all-zero entry.
    std::map<u32, matrix> matrices{{vg_matrix_path, identity_matrix},
                                   {vg_matrix_image, identity_matrix},
                                   {vg_matrix_fill, identity_matrix},
                                   {vg_matrix_stroke, identity_matrix}};
    u32 matrix_mode = vg_matrix_path;
    // The map from the recorded viewport to the target size. It is put in front of every path or
    // image matrix that is loaded later.
    matrix view_matrix = identity_matrix;
    bool viewport_set = false;
    std::map<s32, tlv_paint> paints;
    // Copies, not references into paints: editing or erasing a handle after it was bound does not
    // change the following draws until it is bound again.
    tlv_paint fill_paint;
    tlv_paint stroke_paint;
    u32 fill_rule = 0x1900;
    float line_width = 1;
    u32 cap_style = 0x1700;
    u32 join_style = 0x1800;
    float miter_limit = 4;
    std::vector<float> dash_pattern;
    float dash_phase = 0;
    bool scissoring = false;
    // Kept wide: sums and bounding boxes of hostile rectangles must not overflow.
    std::vector<s64> scissor_rects;
    // Empty means that the current rectangles have no clipPath element yet.
    std::string clip_id;
    // 3 means that coordinates are stored as floats; any other value is read as 32-bit integers.
    u32 path_datatype = 3;
    float path_scale = 1;
    float path_bias = 0;
    // SVG path text gathered since the last draw or clear. Path handles in the stream are read and
    // dropped, so all path records feed this one string.
    std::string path;
    // Shared by gradients and clip paths, which keeps their ids distinct within the document.
    u32 id_counter = 0;

    tlv_renderer(common::ro_stream &in, std::vector<nvg_convert_error_description> &errs, nvg_options *options)
        : input(&in)
        , errors(&errs) {
        if (options && options->width > 0) {
            target_width = options->width;
        }
        if (options && options->height > 0) {
            target_height = options->height;
        }
    }

    bool execute(u8 opcode);
    matrix &current_matrix() {
        return matrices[matrix_mode];
    }
    void append_segments(const std::vector<u8> &segments, const std::vector<float> &values);
    void draw_path(u32 modes);
    std::string emit_paint(const char *name, const tlv_paint &paint, const matrix &paint_matrix);

private:
    // A failed read yields 0 and sets failed, so callers see a defined value but must test the
    // flag before using it.
    template <typename T>
    T read() {
        T value = 0;
        if (failed) {
            return 0;
        }
        common::byte_reader reader(*input);
        if (!reader.read(value)) {
            failed = true;
            return 0;
        }
        return value;
    }
    u8 read_u8() {
        return read<u8>();
    }
    u16 read_u16() {
        return read<u16>();
    }
    u32 read_u32() {
        return read<u32>();
    }
    s32 read_i32() {
        return static_cast<s32>(read<u32>());
    }
    float read_f32() {
        return std::bit_cast<float>(read<u32>());
    }
    matrix read_matrix() {
        matrix m{};
        for (auto &v : m) {
            v = read_f32();
        }
        return m;
    }
    // Checks the remaining length first, so a record cut off inside ignored data counts as a
    // failure just as one cut off in its operands does.
    void skip(u64 count) {
        if (failed) {
            return;
        }
        if (input->left() < count) {
            failed = true;
            return;
        }
        input->seek(static_cast<s64>(count), common::seek_where::cur);
    }
    void error(nvg_convert_error reason, u64 position, u64 extra = 0) {
        errors->push_back({reason, position, extra});
    }
    void viewport(float w, float h);
    void set_scissor_rects(const std::vector<s32> &values);
    const matrix &matrix_of(u32 mode) {
        const auto found = matrices.find(mode);
        return found == matrices.end() ? identity_matrix : found->second;
    }
};

// The first viewport with a positive width and height fixes the mapping and later ones are
// ignored. The comparisons are written negated so that NaN is refused too.
void tlv_renderer::viewport(float w, float h) {
    if (viewport_set || !(w > 0) || !(h > 0)) {
        return;
    }
    if (target_width < 1) {
        target_width = static_cast<s32>(nvg_float_to_int(w));
    }
    if (target_height < 1) {
        target_height = static_cast<s32>(nvg_float_to_int(h));
    }
    const float tw = static_cast<float>(target_width);
    const float th = static_cast<float>(target_height);
    // Read from right to left, this centres the source on the origin, scales it and moves it to
    // the target's centre. For w = 100 and a target of 50, x = 100 goes to 50, then 25, then 50,
    // while x = 0 ends at 0.
    matrix m = view_matrix;
    m = multiply(m, translation(tw * 0.5f, th * 0.5f));
    m = multiply(m, scaling(tw / w, th / h));
    m = multiply(m, translation(-w * 0.5f, -h * 0.5f));
    current_matrix() = m;
    view_matrix = m;
    viewport_set = true;
}

// Takes x, y, width and height in groups of four and stores their bounding boxes after
// view_matrix. Mapping happens here once, so a viewport set later does not move rectangles already
// given. With a view that halves everything, 10 20 100 40 becomes 5 10 50 20.
void tlv_renderer::set_scissor_rects(const std::vector<s32> &values) {
    scissor_rects.assign(values.begin(), values.end());
    // Forgetting the id forces the next scissored draw to write a clipPath for the new rectangles.
    clip_id.clear();
    const auto &m = view_matrix;
    // Adding on the left avoids size() - 4, which would wrap for fewer than four values. Leftover
    // values after the last full group are not mapped.
    for (std::size_t i = 0; i + 4 <= scissor_rects.size(); i += 4) {
        const s64 x = scissor_rects[i];
        const s64 y = scissor_rects[i + 1];
        // All four corners are needed because the mapped box is found by minimum and maximum,
        // whichever way the matrix turns the rectangle. They are copied out before the entries are
        // overwritten below.
        const s64 corners[4][2] = {{x, y},
                                   {x + scissor_rects[i + 2], y},
                                   {x, y + scissor_rects[i + 3]},
                                   {x + scissor_rects[i + 2], y + scissor_rects[i + 3]}};
        s64 min_x = 0, min_y = 0, max_x = 0, max_y = 0;
        for (int c = 0; c < 4; c++) {
            const float cx = static_cast<float>(corners[c][0]);
            const float cy = static_cast<float>(corners[c][1]);
            const s64 px = nvg_float_to_int(m[0] * cx + m[3] * cy + m[6]);
            const s64 py = nvg_float_to_int(m[1] * cx + m[4] * cy + m[7]);
            min_x = c == 0 ? px : std::min(min_x, px);
            max_x = c == 0 ? px : std::max(max_x, px);
            min_y = c == 0 ? py : std::min(min_y, py);
            max_y = c == 0 ? py : std::max(max_y, py);
        }
        scissor_rects[i] = min_x;
        scissor_rects[i + 1] = min_y;
        scissor_rects[i + 2] = max_x - min_x;
        scissor_rects[i + 3] = max_y - min_y;
    }
}

// Appends segments to path, taking their numbers from values in order. On an unknown kind or too
// few numbers it records an error and stops, leaving the segments already appended in place. It
// does not set failed, so the replay goes on.
void tlv_renderer::append_segments(const std::vector<u8> &segments, const std::vector<float> &values) {
    std::size_t cursor = 0;
    for (const u8 segment : segments) {
        if (segment == 0 || segment == 1) {
            path += "Z ";
            continue;
        }
        const u8 kind = segment & 0xFE;
        const auto found = tlv_segments().find(kind);
        if (found == tlv_segments().end()) {
            error(nvg_convert_error::unknown_segment_type, input->tell(), kind);
            return;
        }
        const auto count = static_cast<std::size_t>(found->second.values);
        // cursor moves forward only after this test, so it cannot exceed values.size() and the
        // unsigned subtraction does not wrap.
        if (values.size() - cursor < count) {
            error(nvg_convert_error::command_data_short, input->tell());
            return;
        }
        // SVG path data has to begin with a move, so a path that starts with another drawing
        // segment is given one to the origin.
        if (path.empty() && kind != vg_move_to) {
            path += "M 0 0 ";
        }
        char letter = found->second.letter;
        if (segment & 1) {
            letter = static_cast<char>(letter + ('a' - 'A'));
        }
        const float *v = values.data() + cursor;
        if (found->second.letter == 'A') {
            const int large = (kind == vg_lccwarc_to || kind == vg_lcwarc_to) ? 1 : 0;
            // The sweep flag is set for the counter-clockwise kinds because the finished drawing
            // sits in a group that turns y upwards, where increasing angles run counter-clockwise.
            const int sweep = (kind == vg_sccwarc_to || kind == vg_lccwarc_to) ? 1 : 0;
            // Radii are written without their sign; rotation and end point pass through unchanged.
            path += fmt::format("{} {} {} {} {} {} {} {} ", letter, std::fabs(v[0]), std::fabs(v[1]), v[2], large,
                                sweep, v[3], v[4]);
        } else {
            path += letter;
            for (std::size_t i = 0; i < count; i++) {
                path += fmt::format(" {}", v[i]);
            }
            path += ' ';
        }
        cursor += count;
    }
}

// Returns the attributes for one side, where name is fill or stroke. A gradient is also written to
// body at once, so this must run before the path element is written. Every gradient draw gets its
// own definition and id, since the paint or its matrix may have changed in between.
std::string tlv_renderer::emit_paint(const char *name, const tlv_paint &paint, const matrix &paint_matrix) {
    if (paint.type != vg_paint_linear && paint.type != vg_paint_radial) {
        return fmt::format(" {0}=\"{1}\" {0}-opacity=\"{2}\"", name,
                           attr(colour_text(paint.color[0], paint.color[1], paint.color[2])),
                           attr(fmt::format("{}", clamp01(paint.color[3]))));
    }
    const std::string id = fmt::format("tlvpaint{}", id_counter++);
    const auto num = [](float value) { return attr(fmt::format("{}", value)); };
    const bool linear = paint.type == vg_paint_linear;
    std::string definition;
    if (linear) {
        definition = fmt::format("<linearGradient id=\"{}\" x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\"", attr(id),
                                 num(paint.linear[0]), num(paint.linear[1]), num(paint.linear[2]),
                                 num(paint.linear[3]));
    } else {
        definition = fmt::format("<radialGradient id=\"{}\" cx=\"{}\" cy=\"{}\" fx=\"{}\" fy=\"{}\" r=\"{}\"", attr(id),
                                 num(paint.radial[0]), num(paint.radial[1]), num(paint.radial[2]),
                                 num(paint.radial[3]), num(paint.radial[4]));
    }
    const char *spread = paint.spread == 0x1C01 ? "repeat" : paint.spread == 0x1C02 ? "reflect" : "pad";
    definition += fmt::format(" gradientUnits=\"userSpaceOnUse\" spreadMethod=\"{}\" gradientTransform=\"{}\">",
                              spread, attr(matrix_text(paint_matrix)));
    // Stops are taken in whole groups of five: 12 floats give two stops and the last two numbers
    // are ignored.
    for (std::size_t i = 0; i + 5 <= paint.stops.size(); i += 5) {
        const float *s = paint.stops.data() + i;
        definition += fmt::format("<stop offset=\"{}\" stop-color=\"{}\" stop-opacity=\"{}\"/>", num(clamp01(s[0])),
                                  attr(colour_text(s[1], s[2], s[3])), num(clamp01(s[4])));
    }
    definition += linear ? "</linearGradient>" : "</radialGradient>";
    body.write_text("<defs>" + definition + "</defs>\n");
    return fmt::format(" {}=\"{}\"", name, attr(fmt::format("url(#{})", id)));
}

// Writes the gathered path with the state as it stands now, including the path matrix, whatever it
// was when the segments were added. Bit 0 of modes strokes and bit 1 fills. With scissoring on and
// no complete rectangle nothing would be visible, so the draw is dropped.
void tlv_renderer::draw_path(u32 modes) {
    if ((modes & 3) == 0 || path.empty() || (scissoring && scissor_rects.size() < 4)) {
        return;
    }
    std::string attributes;
    if (modes & 2) {
        attributes += emit_paint("fill", fill_paint, matrix_of(vg_matrix_fill));
        attributes += fmt::format(" fill-rule=\"{}\"", fill_rule == 0x1901 ? "nonzero" : "evenodd");
    } else {
        attributes += " fill=\"none\"";
    }
    if (modes & 1) {
        attributes += emit_paint("stroke", stroke_paint, matrix_of(vg_matrix_stroke));
        // SVG does not accept a miter limit below 1, hence the lower bound.
        attributes += fmt::format(" stroke-width=\"{}\" stroke-miterlimit=\"{}\"", attr(fmt::format("{}", line_width)),
                                  attr(fmt::format("{}", std::max(miter_limit, 1.0f))));
        attributes += fmt::format(" stroke-linecap=\"{}\"",
                                  cap_style == 0x1701 ? "round" : cap_style == 0x1702 ? "square" : "butt");
        attributes += fmt::format(" stroke-linejoin=\"{}\"",
                                  join_style == 0x1801 ? "round" : join_style == 0x1802 ? "bevel" : "miter");
        // Dashes are taken as pairs of on and off lengths, negative ones raised to 0. An odd last
        // entry is dropped, so 4 2 6 is written as 4 2.
        if (dash_pattern.size() >= 2) {
            std::string list;
            for (std::size_t i = 0; i + 2 <= dash_pattern.size(); i += 2) {
                list += fmt::format("{}{} {}", i == 0 ? "" : " ", std::max(dash_pattern[i], 0.0f),
                                    std::max(dash_pattern[i + 1], 0.0f));
            }
            attributes += fmt::format(" stroke-dasharray=\"{}\" stroke-dashoffset=\"{}\"", attr(list),
                                      attr(fmt::format("{}", dash_phase)));
        }
    }
    // Written once per set of rectangles and then shared by the draws that follow. Several
    // rectangles inside one clipPath act as their union.
    if (scissoring && clip_id.empty()) {
        clip_id = fmt::format("tlvclip{}", id_counter++);
        std::string clip = fmt::format("<defs><clipPath id=\"{}\">", attr(clip_id));
        for (std::size_t i = 0; i + 4 <= scissor_rects.size(); i += 4) {
            clip += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"/>", scissor_rects[i],
                                scissor_rects[i + 1], scissor_rects[i + 2], scissor_rects[i + 3]);
        }
        body.write_text(clip + "</clipPath></defs>\n");
    }
    const std::string element = fmt::format("<path d=\"{}\" transform=\"{}\"{}/>", attr(path),
                                            attr(matrix_text(matrix_of(vg_matrix_path))), attributes);
    if (scissoring) {
        // The clip goes on a surrounding group because the rectangles are already mapped by the
        // view. Placed on the path itself, they would be transformed again by the path's own
        // matrix.
        body.write_text(fmt::format("<g clip-path=\"{}\">{}</g>\n", attr(fmt::format("url(#{})", clip_id)), element));
    } else {
        body.write_text(element + "\n");
    }
}

// Runs one record whose opcode byte has already been read. Records carry no length, so each case
// must consume exactly its operands, including those it ignores; one byte too many or too few
// would make the next opcode wrong. False ends the replay.
bool tlv_renderer::execute(u8 opcode) {
    switch (opcode) {
    case 0: {
        // Two operands that have no effect here but must be consumed to reach the width and
        // height.
        read_u32();
        read_u32();
        const float w = read_f32();
        const float h = read_f32();
        if (!failed) {
            viewport(w, h);
        }
        break;
    }
    case 1: {
        const u16 param = read_u16();
        const u16 value = read_u16();
        if (failed) {
            break;
        }
        // A mode outside the map is ignored, and the previously selected matrix stays current.
        if (param == 0x1100 && matrices.contains(value)) {
            matrix_mode = value;
        } else if (param == 0x1101) {
            fill_rule = value;
        } else if (param == 0x1111) {
            cap_style = value;
        } else if (param == 0x1112) {
            join_style = value;
        } else if (param == 0x1131) {
            scissoring = value != 0;
        }
        break;
    }
    case 2: {
        const u16 param = read_u16();
        const float value = read_f32();
        if (failed) {
            break;
        }
        if (param == 0x1110) {
            line_width = value;
        } else if (param == 0x1113) {
            miter_limit = value;
        } else if (param == 0x1115) {
            dash_phase = value;
        }
        break;
    }
    case 3: {
        const u16 param = read_u16();
        const u16 count = read_u16();
        std::vector<float> values;
        // Testing failed in the loop ends it at the first missing number, so a large count in a
        // cut-off stream does not keep adding zeros.
        for (u16 i = 0; i < count && !failed; i++) {
            values.push_back(read_f32());
        }
        if (!failed && param == 0x1114) {
            dash_pattern = std::move(values);
        }
        break;
    }
    case 4: {
        const s32 handle = read_i32();
        const u16 param = read_u16();
        const u16 value = read_u16();
        if (failed) {
            break;
        }
        // Indexing creates a default paint for a handle not seen before, so parameters may arrive
        // without a create record.
        auto &paint = paints[handle];
        if (param == 0x1A00) {
            paint.type = value;
        } else if (param == 0x1A02) {
            paint.spread = value;
        }
        break;
    }
    case 5:
        read_u32();
        read_u16();
        read_u32();
        break;
    case 6: {
        const s32 handle = read_i32();
        const u16 param = read_u16();
        const u32 count = read_u32();
        if (failed) {
            break;
        }
        // Checked before the vector is allocated: a count of 0xFFFFFFFF would otherwise ask for
        // about 16 GiB. The division also avoids the overflow that count * 4 would have in 32
        // bits.
        if (count > input->left() / 4) {
            failed = true;
            break;
        }
        std::vector<float> values(count);
        for (auto &v : values) {
            v = read_f32();
        }
        if (failed) {
            break;
        }
        auto &paint = paints[handle];
        // Arrays that are too short leave the paint as it was, and surplus numbers are ignored.
        if (param == 0x1A01 && count >= 4) {
            std::copy_n(values.begin(), 4, paint.color.begin());
        } else if (param == 0x1A03) {
            paint.stops = std::move(values);
        } else if (param == 0x1A04 && count >= 4) {
            std::copy_n(values.begin(), 4, paint.linear.begin());
        } else if (param == 0x1A05 && count >= 5) {
            std::copy_n(values.begin(), 5, paint.radial.begin());
        }
        break;
    }
    case 7: {
        const s32 handle = read_i32();
        const u32 colour = read_u32();
        if (failed) {
            break;
        }
        auto &paint = paints[handle];
        // The bytes run red, green, blue, alpha from the top: 0xFF800040 gives 1, about 0.502, 0
        // and about 0.251.
        paint.color = {static_cast<float>((colour >> 24) & 0xFF) / 255.0f,
                       static_cast<float>((colour >> 16) & 0xFF) / 255.0f,
                       static_cast<float>((colour >> 8) & 0xFF) / 255.0f, static_cast<float>(colour & 0xFF) / 255.0f};
        break;
    }
    case 8: {
        const s32 handle = read_i32();
        const u8 modes = read_u8();
        if (failed) {
            break;
        }
        // find is used instead of indexing so that binding an unknown handle yields the default
        // paint without adding it to the map.
        const auto found = paints.find(handle);
        const tlv_paint paint = found == paints.end() ? tlv_paint{} : found->second;
        if (modes & 2) {
            fill_paint = paint;
        }
        if (modes & 1) {
            stroke_paint = paint;
        }
        break;
    }
    case 9: {
        const matrix loaded = read_matrix();
        if (!failed) {
            // Path and image matrices lead to the surface, so the view mapping is put in front.
            // Paint matrices end up in gradientTransform, inside the path's own coordinates, and
            // are stored as loaded; adding the view there would apply it twice.
            const bool user = matrix_mode == vg_matrix_path || matrix_mode == vg_matrix_image;
            current_matrix() = user ? multiply(view_matrix, loaded) : loaded;
        }
        break;
    }
    case 10: {
        const matrix factor = read_matrix();
        // The new factor goes on the right, so it acts on points before what is already in the
        // matrix. Rotation and translation below follow the same order.
        if (!failed) {
            current_matrix() = multiply(current_matrix(), factor);
        }
        break;
    }
    case 11:
        if (matrix_mode == vg_matrix_image) {
            current_matrix() = identity_matrix;
        }
        break;
    case 12: {
        const float sx = read_f32();
        const float sy = read_f32();
        if (!failed) {
            auto &m = current_matrix();
            // Scaling the first two columns in place equals multiplying by scaling(sx, sy) on the
            // right.
            m[0] *= sx, m[1] *= sx, m[2] *= sx;
            m[3] *= sy, m[4] *= sy, m[5] *= sy;
        }
        break;
    }
    case 13: {
        // The stream holds degrees. At 90, c is about 0 and s is 1, so the point (1, 0) turns to
        // (0, 1).
        const float angle = read_f32() * 3.14159274f / 180.0f;
        if (!failed) {
            const float c = std::cos(angle);
            const float s = std::sin(angle);
            current_matrix() = multiply(current_matrix(), matrix{c, s, 0, -s, c, 0, 0, 0, 1});
        }
        break;
    }
    case 14: {
        const float tx = read_f32();
        const float ty = read_f32();
        if (!failed) {
            current_matrix() = multiply(current_matrix(), translation(tx, ty));
        }
        break;
    }
    case 15: {
        read_u32();
        const u16 segment_count = read_u16();
        std::vector<u8> segments;
        for (u16 i = 0; i < segment_count && !failed; i++) {
            segments.push_back(read_u8());
        }
        const u16 value_count = read_u16();
        std::vector<float> values;
        for (u16 i = 0; i < value_count && !failed; i++) {
            const float value = path_datatype == 3 ? read_f32() : static_cast<float>(read_i32());
            // Scale and bias come from the latest path-creating record: a stored 100 with scale
            // 0.5 and bias 10 becomes 60. The shape records below pass their numbers on without
            // this step.
            values.push_back(value * path_scale + path_bias);
        }
        if (!failed) {
            append_segments(segments, values);
        }
        break;
    }
    case 16: {
        read_u32();
        const u16 modes = read_u16();
        if (!failed) {
            // The path is used up by the draw, so drawing the same shape again requires its
            // segments again.
            draw_path(modes);
            path.clear();
        }
        break;
    }
    case 17:
        read_u32();
        read_u16();
        if (!failed) {
            path.clear();
        }
        break;
    case 18: {
        read_u32();
        const float x = read_f32(), y = read_f32(), w = read_f32(), h = read_f32();
        if (!failed) {
            // Move, then relative horizontal, vertical and horizontal lines, then close. For 10 20
            // 30 40 the text is M 10 20 h 30 v 40 h -30 Z.
            append_segments({2, 7, 9, 7, 0}, {x, y, w, h, -w});
        }
        break;
    }
    case 19: {
        read_u32();
        const float cx = read_f32(), cy = read_f32(), w = read_f32(), h = read_f32();
        if (!failed) {
            // Starts at the rightmost point and returns to it through two relative half ellipses.
            // A width of 20 gives radius 10 and end points -20 and then +20 away.
            append_segments({2, 19, 19, 0}, {cx + w / 2, cy, w / 2, h / 2, 0, -w, 0, w / 2, h / 2, 0, w, 0});
        }
        break;
    }
    case 20: {
        read_u32();
        const float x = read_f32(), y = read_f32(), w = read_f32(), h = read_f32();
        float aw = read_f32(), ah = read_f32();
        if (failed) {
            break;
        }
        // Arc width and height are full corner diameters, held between 0 and the rectangle's own
        // size so that the straight edges cannot turn negative. An arc width of 50 on a width of
        // 30 becomes 30, and a negative width gives 0.
        aw = aw < 0 ? 0 : std::min(aw, w < 0 ? 0.0f : w);
        ah = ah < 0 ? 0 : std::min(ah, h < 0 ? 0.0f : h);
        // Four edges alternate with four quarter arcs. For a 100 by 60 rectangle at the origin
        // with arcs of 20 by 10, it starts at (10, 0), runs to (90, 0), curves to (100, 5), and
        // continues round to (0, 5) and back to (10, 0).
        append_segments({2, 7, 19, 9, 19, 7, 19, 9, 19, 0},
                        {x + aw / 2, y, w - aw, aw / 2, ah / 2, 0, aw / 2, ah / 2, h - ah, aw / 2, ah / 2, 0,
                         -aw / 2, ah / 2, -(w - aw), aw / 2, ah / 2, 0, -aw / 2, -ah / 2, -(h - ah), aw / 2, ah / 2,
                         0, aw / 2, -ah / 2});
        break;
    }
    case 21: {
        read_u32();
        const float x0 = read_f32(), y0 = read_f32(), x1 = read_f32(), y1 = read_f32();
        if (!failed) {
            append_segments({2, 4}, {x0, y0, x1, y1});
        }
        break;
    }
    case 22: {
        const s32 handle = read_i32();
        if (!failed) {
            // Assigning a fresh paint also resets a handle that is already in use.
            paints[handle] = tlv_paint{};
        }
        break;
    }
    case 23: {
        read_u32();
        const u8 datatype = read_u8();
        const float scale = read_f32();
        const float bias = read_f32();
        // Assigned without testing failed: after a failed read execute returns false and the
        // replay ends, so the zeros are not used for any path.
        path_datatype = datatype;
        path_scale = scale;
        path_bias = bias;
        skip(16);
        path.clear();
        break;
    }
    // Records without operands and without effect on the drawing. The groups below likewise exist
    // to step over the right number of bytes.
    case 24:
    case 27:
    case 33:
    case 35:
    case 36:
        break;
    case 25:
    case 30:
    case 34:
        skip(4);
        break;
    case 26: {
        const s32 handle = read_i32();
        if (!failed) {
            paints.erase(handle);
        }
        break;
    }
    case 28: {
        const u16 param = read_u16();
        const u16 count = read_u16();
        std::vector<s32> values;
        for (u16 i = 0; i < count && !failed; i++) {
            values.push_back(read_i32());
        }
        if (!failed && param == 0x1106) {
            set_scissor_rects(values);
        }
        break;
    }
    case 29:
        skip(17);
        break;
    case 31:
        skip(20);
        break;
    case 32: {
        skip(28);
        // The length of the trailing data is itself an operand, read after the 28 fixed bytes. If
        // those are cut off the read gives 0 and the record fails.
        const u32 count = read_u32();
        skip(count);
        break;
    }
    default:
        // The opcode byte has already been consumed, so its own position is one back. Without a
        // length an unknown record cannot be stepped over, and the replay has to end here.
        error(nvg_convert_error::unknown_opcode, input->tell() - 1, opcode);
        return false;
    }
    return !failed;
}

// Runs records until the stream ends or one fails. An early stop still returns true, so whatever
// was drawn up to that point is kept; false is returned for an unusable header alone.
bool replay(tlv_renderer &renderer, common::ro_stream &in) {
    common::byte_reader reader(in);
    reader.seek(4);
    u16 header_size = 0;
    // The encoding word occupies bytes 6 and 7, so a header of 7 bytes or fewer cannot be
    // complete, and starting there would read header bytes as opcodes.
    if (!reader.read(header_size) || header_size <= 7) {
        renderer.errors->push_back({nvg_convert_error::header_read_failed, 4, 0});
        return false;
    }
    reader.seek(header_size);
    u8 opcode = 0;
    while (reader.read(opcode)) {
        if (!renderer.execute(opcode)) {
            break;
        }
    }
    return true;
}

} // namespace

// Replays everything first and writes afterwards, so nothing reaches out when the header or the
// picture size is unusable. Errors recorded during the replay do not by themselves make the result
// false.
bool convert_nvg_tlv_to_svg(common::ro_stream &in, common::wo_stream &out,
                            std::vector<nvg_convert_error_description> &errors, nvg_options *options) {
    tlv_renderer renderer(in, errors, options);
    if (!replay(renderer, in)) {
        return false;
    }
    // Reached with no size when the options gave none and no usable viewport was replayed, or when
    // a viewport below one unit was truncated to 0.
    if (renderer.target_width < 1 || renderer.target_height < 1) {
        errors.push_back({nvg_convert_error::header_read_failed, in.tell(), 0});
        return false;
    }
    const s32 w = renderer.target_width;
    const s32 h = renderer.target_height;
    // The group flips the drawing, because the recorded coordinates have y pointing up and SVG has
    // it pointing down. For a height of 100, y = 0 lands at 100 and y = 100 at 0.
    const std::string head = fmt::format("<svg viewBox=\"0 0 {0} {1}\" width=\"{0}\" height=\"{1}\" "
                                         "xmlns=\"http://www.w3.org/2000/svg\">\n"
                                         "<g transform=\"matrix(1 0 0 -1 0 {1})\">\n",
                                         w, h);
    if (!out.write_text(head) || !out.write_text(renderer.body.content())) {
        errors.push_back({nvg_convert_error::write_failed, out.tell(), 0});
        return false;
    }
    return out.write_text("</g>\n</svg>");
}

// Uses the same replay as the conversion so that both agree on the size. The elements and errors
// gathered on the way are discarded with the local objects, and the stream is not rewound.
std::optional<std::pair<s32, s32>> nvg_tlv_target_size(common::ro_stream &in) {
    std::vector<nvg_convert_error_description> errors;
    tlv_renderer renderer(in, errors, nullptr);
    if (!replay(renderer, in) || renderer.target_width < 1 || renderer.target_height < 1) {
        return std::nullopt;
    }
    return std::make_pair(renderer.target_width, renderer.target_height);
}

} // namespace tavrin::loader
