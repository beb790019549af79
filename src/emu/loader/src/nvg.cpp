// NVG header and command form to SVG text. Runs on the caller's thread; the
// opcode table is built at static initialisation and the segment tables on
// first use, and all of them are only read afterwards.

#include <loader/nvg.h>
#include <loader/svgb.h>

#include "nvg_internal.h"

#include <common/buffer.h>
#include <common/byte_reader.h>

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <utility>

namespace tavrin::loader {

using nvg_errors = std::vector<nvg_convert_error_description>;

namespace {

// The position is a byte offset in the input, except for write_failed, where callers pass the
// output's position. The extra word holds the offending value, such as an unknown opcode, and
// stays 0 when there is nothing to add.
void add_error(nvg_errors &errors, nvg_convert_error reason, u64 position, u64 extra = 0) {
    errors.push_back({reason, position, extra});
}

// Fills values with little-endian 32-bit floats, all or nothing: a short stream returns false and
// leaves the caller's array as it was, though bytes may have been consumed. Callers rely on this
// to keep an earlier setting when new data is cut off. A count of 0 succeeds without reading.
bool read_floats(common::ro_stream &in, float *values, std::size_t count) {
    // The common short runs are read on the stack: one allocation per number
    // showed in the profile.
    constexpr std::size_t small = 8;
    // Longer runs go through a vector that the byte reader fills, and are converted from there
    // only once the whole run has arrived.
    if (count > small) {
        std::vector<u32> raw;
        common::byte_reader reader(in);
        if (!reader.read(raw, count)) {
            return false;
        }
        for (std::size_t i = 0; i < count; i++) {
            values[i] = std::bit_cast<float>(raw[i]);
        }
        return true;
    }
    // Only whole numbers inside the stream are read, as the byte reader does.
    const u64 room = std::min<u64>(count, in.left() / sizeof(u32));
    u8 raw[small * sizeof(u32)];
    // With 7 bytes left and a count of 2, room is 1, so one number is read, got is 1 and the call
    // fails. The division turns the byte count that read returns into whole numbers.
    const u64 got = room == 0 ? 0 : in.read(raw, room * sizeof(u32)) / sizeof(u32);
    if (got != count) {
        return false;
    }
    for (std::size_t i = 0; i < count; i++) {
        // load_le fixes the byte order whatever the host's, and bit_cast reinterprets the bits as
        // a float instead of converting the integer's value.
        values[i] = std::bit_cast<float>(common::load_le<u32>(raw + i * sizeof(u32)));
    }
    return true;
}

bool read_float(common::ro_stream &in, float &value) {
    return read_floats(in, &value, 1);
}

std::string attr(const std::string &value) {
    return svgb_xml_escape(value, true);
}

// The zero padding keeps small levels at two digits: 255, 128 and 5 give #FF8005.
std::string hex_colour(s64 red, s64 green, s64 blue) {
    return fmt::format("#{:02X}{:02X}{:02X}", red, green, blue);
}

struct segment_format {
    char letter;
    int values;
};

// Keyed by the segment byte with its low bit cleared, since that bit only selects relative
// coordinates. The letter is the absolute SVG form and values is how many numbers the file stores.
// Arcs store five, while SVG wants seven: the large and sweep flags are worked out from the kind.
const std::map<u8, segment_format> &command_segments() {
    static const std::map<u8, segment_format> table = {
        {vg_move_to, {'M', 2}},     {vg_line_to, {'L', 2}},     {vg_hline_to, {'H', 1}},
        {vg_vline_to, {'V', 1}},    {vg_quad_to, {'Q', 4}},     {vg_cubic_to, {'C', 6}},
        {vg_squad_to, {'T', 2}},    {vg_scubic_to, {'S', 4}},   {vg_sccwarc_to, {'A', 5}},
        {vg_scwarc_to, {'A', 5}},   {vg_lccwarc_to, {'A', 5}},  {vg_lcwarc_to, {'A', 5}},
    };
    return table;
}

} // namespace

s64 nvg_float_to_int(float value) {
    // Out-of-range conversions are undefined; a hostile file must not reach them.
    if (!std::isfinite(value)) {
        return 0;
    }
    // This is 2^31 - 128, the largest float below 2^31. Writing 2147483647 instead would round up
    // to 2^31 and let a result leave the 32-bit range. So 3e9 gives 2147483520 and -2.9 gives -2.
    constexpr float limit = 2147483520.0f;
    return static_cast<s64>(std::fmax(-limit, std::fmin(limit, value)));
}

// Despite the name, the results are whole levels from 0 to 255, and three of them: out needs room
// for three entries and the low byte is dropped. 0x336699FF gives 51, 102 and 153. Opacity comes
// from the command word instead.
void uint32_to_float_rgba(u32 colour, u32 *out) {
    out[0] = (colour >> 24) & 0xFF;
    out[1] = (colour >> 16) & 0xFF;
    out[2] = (colour >> 8) & 0xFF;
}

// Replaces the brush's gradient stops. The count sits in the upper half of count_word, so
// 0x00030004 announces three stops, each five floats: offset, red, green, blue and alpha. When the
// data ends early the stops read so far stay in the brush.
bool nvg_direct_command_set_color_ramp_util(nvg_brush &brush, u32 opacity, u32 count_word, common::ro_stream &in,
                                            nvg_errors &errors) {
    brush.stops.clear();
    const u32 count = count_word >> 16;
    // Stops are appended one by one as they are read, so memory grows with the data that is there
    // and not with the announced count.
    for (u32 i = 0; i < count; i++) {
        float values[5];
        if (!read_floats(in, values, 5)) {
            add_error(errors, nvg_convert_error::command_data_short, in.tell());
            return false;
        }
        nvg_color_ramp_stop_info stop{values[0], values[1], values[2], values[3], values[4]};
        // SVG gradient references carry no opacity of their own here, so the paint's opacity is
        // folded into each stop: opacity 128 turns an alpha of 0.5 into about 0.251.
        stop.alpha *= static_cast<float>(opacity) / 255.0f;
        brush.stops.push_back(stop);
    }
    return true;
}

// Shared by fill and stroke. The low three bits of the paint word select the kind: 1 is a flat
// colour, 2 a linear gradient, 3 a radial one, and 4, accepted for strokes alone, a set of stops
// for the gradient the brush already has. Anything else is recorded as unsupported.
bool nvg_direct_command_set_paint_util(nvg_brush &brush, u32 command, bool is_stroke, common::ro_stream &in,
                                       common::wo_stream &, nvg_errors &errors) {
    common::byte_reader reader(in);
    u32 paint = 0;
    if (!reader.read(paint)) {
        add_error(errors, nvg_convert_error::command_data_short, in.tell());
        return false;
    }
    // The command word packs the opcode in bits 24 to 31, the opacity in bits 16 to 23 and the
    // offset-table index in the low 16 bits. The opacity must be stored before the stops are read,
    // because they are scaled by it.
    brush.opacity = (command >> 16) & 0xFF;
    // Clearing this makes the next draw emit a fresh gradient element under a new number. Without
    // it, paths drawn after this command would keep pointing at the previous gradient.
    brush.definition_written = false;
    const u32 type = paint & 7;
    if (type == 1) {
        brush.type = 1;
        u32 colour = 0;
        if (!reader.read(colour)) {
            add_error(errors, nvg_convert_error::command_data_short, in.tell());
            return false;
        }
        u32 rgb[3];
        uint32_to_float_rgba(colour, rgb);
        brush.red = rgb[0];
        brush.green = rgb[1];
        brush.blue = rgb[2];
        return true;
    }
    if (type == 2 || type == 3) {
        brush.type = type;
        // A linear gradient stores x1, y1, x2, y2; a radial one stores centre, focus and radius,
        // hence four or five floats. Stops are not touched here, so those of an earlier ramp stay
        // until another ramp replaces them.
        if (!read_floats(in, brush.gradient.data(), type == 2 ? 4 : 5)) {
            add_error(errors, nvg_convert_error::command_data_short, in.tell());
            return false;
        }
        // Bit 16 of the paint word says whether six matrix values follow. The flag is rewritten
        // for every gradient so that a matrix from an earlier paint is not reused.
        brush.has_gradient_matrix = (paint & 0x10000) != 0;
        if (brush.has_gradient_matrix && !read_floats(in, brush.gradient_matrix.data(), 6)) {
            add_error(errors, nvg_convert_error::command_data_short, in.tell());
            return false;
        }
        return true;
    }
    if (type == 4 && is_stroke) {
        // The paint word doubles as the count word: its upper half is the number of stops.
        return nvg_direct_command_set_color_ramp_util(brush, brush.opacity, paint, in, errors);
    }
    add_error(errors, nvg_convert_error::unsupported_paint_type, in.tell(), type);
    return false;
}

bool nvg_direct_command_set_fill_paint(nvg_state &state, u32 command, common::ro_stream &in, common::wo_stream &out,
                                       nvg_errors &errors) {
    return nvg_direct_command_set_paint_util(state.fill, command, false, in, out, errors);
}

bool nvg_direct_command_set_stroke_paint(nvg_state &state, u32 command, common::ro_stream &in,
                                         common::wo_stream &out, nvg_errors &errors) {
    return nvg_direct_command_set_paint_util(state.stroke, command, true, in, out, errors);
}

// Fill stops arrive as their own command, with a leading count word. They are scaled by the
// opacity already in the fill brush, so the fill paint command has to come before this one for its
// opacity to count.
bool nvg_direct_command_set_fill_color_ramp(nvg_state &state, u32, common::ro_stream &in, common::wo_stream &,
                                            nvg_errors &errors) {
    common::byte_reader reader(in);
    u32 count_word = 0;
    if (!reader.read(count_word)) {
        add_error(errors, nvg_convert_error::command_data_short, in.tell());
        return false;
    }
    return nvg_direct_command_set_color_ramp_util(state.fill, state.fill.opacity, count_word, in, errors);
}

// Turns segment bytes and their packed coordinates into SVG path text. T is the signed type the
// coordinates are stored in and scale brings them to user units. Returns false when coordinates
// run out, and the caller then draws nothing for the path.
template <typename T>
bool nvg_generate_direction(common::ro_stream &in, std::string &path, nvg_errors &errors,
                            const std::vector<u8> &segments, float scale) {
    common::byte_reader reader(in);
    std::vector<std::make_unsigned_t<T>> raw;
    const auto to = std::back_inserter(path);
    for (const u8 segment : segments) {
        const u8 kind = segment & 0xFE;
        if (kind == vg_close_path) {
            path += "Z ";
            continue;
        }
        const auto found = command_segments().find(kind);
        if (found == command_segments().end()) {
            add_error(errors, nvg_convert_error::unknown_segment_type, in.tell(), kind);
            // The number of coordinates of an unknown kind cannot be known, so none are skipped
            // and the next segment reads from the same place.
            continue;
        }
        const int count = found->second.values;
        if (!reader.read(raw, count)) {
            add_error(errors, nvg_convert_error::command_data_short, in.tell());
            return false;
        }
        // Six is the largest count in the segment table. A new entry with more values needs a
        // larger array, and one with a new count needs its own case below, since the default
        // branch assumes an arc with five.
        float v[6];
        for (int i = 0; i < count; i++) {
            // The raw words are unsigned, so the cast to T restores the sign before scaling: a
            // 16-bit 0xFFF0 is -16, which gives -8 at scale 0.5 and -1 at 1/16. A 32-bit
            // 0x00018000 at 1/65536 gives 1.5.
            v[i] = static_cast<float>(static_cast<T>(raw[i])) * scale;
        }
        // An odd segment byte means relative coordinates, which SVG marks by the lower-case
        // letter.
        const char letter = (segment & 1) ? static_cast<char>(found->second.letter + ('a' - 'A')) : found->second.letter;
        switch (count) {
        case 1:
            fmt::format_to(to, FMT_COMPILE("{} {} "), letter, v[0]);
            break;
        case 2:
            fmt::format_to(to, FMT_COMPILE("{} {} {} "), letter, v[0], v[1]);
            break;
        case 4:
            fmt::format_to(to, FMT_COMPILE("{} {} {}, {} {} "), letter, v[0], v[1], v[2], v[3]);
            break;
        case 6:
            fmt::format_to(to, FMT_COMPILE("{} {} {}, {} {}, {} {} "), letter, v[0], v[1], v[2], v[3], v[4], v[5]);
            break;
        default: {
            // The rotation is written as stored, unscaled.
            const int large = (kind == vg_lccwarc_to || kind == vg_lcwarc_to) ? 1 : 0;
            // In SVG a sweep of 1 runs towards increasing angles, which looks clockwise while y
            // points down, as it does in this form's output. The TLV converter draws with y
            // upwards and sets the flag for the opposite kinds.
            const int sweep = (kind == vg_scwarc_to || kind == vg_lcwarc_to) ? 1 : 0;
            fmt::format_to(to, FMT_COMPILE("{} {} {}, {}, {} {}, {} {} "), letter, v[0], v[1],
                           static_cast<T>(raw[2]), large, sweep, v[3], v[4]);
            break;
        }
        }
    }
    path += "Z";
    return true;
}

// Colour levels are truncated, not rounded: 0.5 becomes 127, written 7F.
std::string emit_gradient_stops(nvg_brush &brush) {
    std::string text;
    for (const auto &stop : brush.stops) {
        text += fmt::format("\t<stop offset=\"{}\" stop-color=\"{}\" stop-opacity=\"{}\" />\n",
                            attr(fmt::format("{}", stop.offset)),
                            attr(hex_colour(nvg_float_to_int(stop.red * 255.0f), nvg_float_to_int(stop.green * 255.0f),
                                            nvg_float_to_int(stop.blue * 255.0f))),
                            attr(fmt::format("{}", stop.alpha)));
    }
    return text;
}

// Returns the gradient element as text, or an empty string when the brush holds no gradient. The
// id is the name plus the current definition_count, so the caller must raise the count only after
// this call.
std::string emit_complex_brush_style(nvg_brush &brush, const std::string &name) {
    if (brush.type != 2 && brush.type != 3) {
        return {};
    }
    const std::string id = attr(fmt::format("{}{}", name, brush.definition_count));
    std::string matrix;
    if (brush.has_gradient_matrix) {
        const auto &m = brush.gradient_matrix;
        // The file stores the matrix by rows while SVG lists it by columns, hence the mixed
        // indices. Stored values 2 0 10 0 3 20 become matrix(2 0 0 3 10 20), which scales by 2 and
        // 3 and moves by 10 and 20.
        matrix = fmt::format("gradientTransform = \"{}\"",
                             attr(fmt::format("matrix({} {} {} {} {} {})", m[0], m[3], m[1], m[4], m[2], m[5])));
    }
    const auto &g = brush.gradient;
    const auto num = [](float value) { return attr(fmt::format("{}", value)); };
    if (brush.type == 2) {
        return fmt::format("\n<linearGradient\n    id = \"{}\" \n    x1 = \"{}\" \n    x2 = \"{}\" \n    y1 = \"{}\" \n"
                           "    y2 = \"{}\" \n    gradientUnits = \"userSpaceOnUse\"\n    {}\n>\n",
                           id, num(g[0]), num(g[2]), num(g[1]), num(g[3]), matrix) +
               emit_gradient_stops(brush) + "</linearGradient>\n";
    }
    return fmt::format("\n<radialGradient\n    id = \"{}\" \n    cx = \"{}\" \n    cy = \"{}\" \n    fx = \"{}\" \n"
                       "    fy = \"{}\"\n    r = \"{}\" \n    gradientUnits = \"userSpaceOnUse\"\n    {}\n>\n",
                       id, num(g[0]), num(g[1]), num(g[2]), num(g[3]), num(g[4]), matrix) +
           emit_gradient_stops(brush) + "</radialGradient>\n";
}

namespace {

// The paint attribute of one side of a path; a gradient's element is written
// once per paint, before the path that first uses it.
bool paint_attribute(nvg_brush &brush, const char *side, const char *name, common::wo_stream &out,
                     nvg_errors &errors, std::string &text) {
    // A flat colour needs no element of its own and carries its opacity as a separate attribute.
    if (brush.type == 1) {
        text = fmt::format("{}=\"{}\" {}-opacity=\"{}\"", side, attr(hex_colour(brush.red, brush.green, brush.blue)),
                           side, attr(fmt::format("{}", static_cast<float>(brush.opacity) / 255.0f)));
        return true;
    }
    if (!brush.definition_written) {
        // Set before the write, so a failed write is not tried again for the same paint.
        brush.definition_written = true;
        if (!out.write_text(emit_complex_brush_style(brush, name))) {
            add_error(errors, nvg_convert_error::write_failed, out.tell());
            return false;
        }
        brush.definition_count++;
    }
    // The first gradient is written as number 0 and raises the count to 1, so the reference is
    // count - 1 = 0. Later paths with the same paint reuse it, and a new paint yields number 1.
    // The zero check keeps the unsigned subtraction from wrapping if a failed write left the count
    // at 0.
    const u32 number = brush.definition_count == 0 ? 0 : brush.definition_count - 1;
    text = fmt::format("{}=\"{}\"", side, attr(fmt::format("url(#{}{})", name, number)));
    return true;
}

} // namespace

// Writes one path element from the current state. Bit 16 of the command asks for a stroke and bit
// 17 for a fill; with neither, the data is not even read. Gradient elements go straight to the
// output while the path's own text is still being built, which places them ahead of the path that
// refers to them.
bool nvg_direct_command_draw_path(nvg_state &state, u32 command, common::ro_stream &in, common::wo_stream &out,
                                  nvg_errors &errors) {
    const bool stroke = (command & 0x10000) != 0;
    const bool fill = (command & 0x20000) != 0;
    if (!stroke && !fill) {
        return true;
    }
    common::byte_reader reader(in);
    u16 count = 0;
    std::vector<u8> segments;
    if (!reader.read(count) || !reader.read(segments, count)) {
        add_error(errors, nvg_convert_error::command_data_short, in.tell());
        return false;
    }
    // Coordinates start on a multiple of their own size, counted from the start of the stream.
    // After an odd number of segment bytes padding may be needed: at position 107 with 32-bit
    // data, 107 % 4 is 3, so one byte is skipped.
    const u64 align = state.path_data_type == 3 ? 4 : 2;
    const u64 position = in.tell();
    if (position % align != 0) {
        in.seek(static_cast<s64>(align - position % align), common::seek_where::cur);
    }
    std::string path;
    bool generated = false;
    // Type 3 holds 32-bit values with 16 fraction bits. The others hold 16-bit values: a stored 40
    // means 2.5 for type 2 and 20 otherwise.
    if (state.path_data_type == 3) {
        generated = nvg_generate_direction<s32>(in, path, errors, segments, 1.0f / 65536.0f);
    } else {
        generated = nvg_generate_direction<s16>(in, path, errors, segments,
                                                state.path_data_type == 2 ? 1.0f / 16.0f : 0.5f);
    }
    if (!generated) {
        return false;
    }
    std::string fill_text = "fill=\"none\"";
    if (fill && !paint_attribute(state.fill, "fill", "fillBrush", out, errors, fill_text)) {
        return false;
    }
    std::string stroke_text = "stroke=\"none\"";
    if (stroke && !paint_attribute(state.stroke, "stroke", "strokeBrush", out, errors, stroke_text)) {
        return false;
    }
    std::string transform;
    if (!state.transform_is_identity) {
        const auto &t = state.transform;
        transform = fmt::format(" transform = \"{}\"",
                                attr(fmt::format("matrix({} {} {} {} {} {})", t[0], t[1], t[2], t[3], t[4], t[5])));
    }
    std::string width;
    // Width 1 and, below, miter limit 4 are SVG's own defaults, so leaving the attributes out
    // changes nothing.
    if (state.stroke_width != 1.0f) {
        width = fmt::format(" stroke-width=\"{}\"", attr(fmt::format("{}", state.stroke_width)));
    }
    std::string miter;
    if (state.miter_limit != 4.0f) {
        miter = fmt::format(" stroke-miterlimit=\"{}\"", attr(fmt::format("{}", state.miter_limit)));
    }
    std::string line;
    // The 20 covers the fixed text around the parts, which is 16 characters, so the line is
    // normally built with a single allocation.
    line.reserve(path.size() + stroke_text.size() + fill_text.size() + width.size() + miter.size() +
                 transform.size() + 20);
    line += "<path d=\"";
    svgb_append_xml_escaped(line, path, true);
    fmt::format_to(std::back_inserter(line), "\" {} {}{}{}{} />\n", stroke_text, fill_text, width, miter, transform);
    if (!out.write_text(line)) {
        add_error(errors, nvg_convert_error::write_failed, out.tell());
        return false;
    }
    return true;
}

// Replaces the whole transform; nothing is combined with the previous one. t is in SVG order: a,
// b, c, d, e, f. Bits 16 to 23 select the parts that follow: 1 is the identity with no data, 0
// means all six numbers, and otherwise single bits add scale, shear and translation.
bool nvg_direct_command_set_transformation(nvg_state &state, u32 command, common::ro_stream &in,
                                           common::wo_stream &, nvg_errors &errors) {
    const u32 type = (command >> 16) & 0xFF;
    if (type == 1) {
        state.transform_is_identity = true;
        return true;
    }
    auto &t = state.transform;
    // Parts missing from the data keep their identity values. A type of 0x12 sets bits 17 and 20,
    // so the numbers 2, 3, 10, 20 give {2, 0, 0, 3, 10, 20}.
    t = {1, 0, 0, 1, 0, 0};
    state.transform_is_identity = false;
    const auto bit = [command](int n) { return (command & (1u << n)) != 0; };
    bool ok = true;
    if (bit(19) || bit(17) || type == 0) {
        ok = ok && read_float(in, t[0]) && read_float(in, t[3]);
    }
    if (ok && (bit(19) || bit(18) || type == 0)) {
        // The horizontal shear comes first in the data and belongs in slot 2 (c); the vertical one
        // goes to slot 1 (b).
        ok = read_float(in, t[2]) && read_float(in, t[1]);
    }
    if (ok && (bit(20) || type == 0)) {
        ok = read_float(in, t[4]) && read_float(in, t[5]);
    }
    if (!ok) {
        add_error(errors, nvg_convert_error::command_data_short, in.tell());
        return false;
    }
    // Explicitly stored identity values are recognised as well, so that paths drawn later carry no
    // redundant transform attribute.
    if (t == std::array<float, 6>{1, 0, 0, 1, 0, 0}) {
        state.transform_is_identity = true;
    }
    return true;
}

// On short data the earlier width stays in force, because read_float does not touch its target
// when it fails.
bool nvg_direct_command_set_stroke_width(nvg_state &state, u32, common::ro_stream &in, common::wo_stream &,
                                         nvg_errors &errors) {
    if (!read_float(in, state.stroke_width)) {
        add_error(errors, nvg_convert_error::command_data_short, in.tell());
        return false;
    }
    return true;
}

bool nvg_direct_command_set_stroke_miter_limit(nvg_state &state, u32, common::ro_stream &in, common::wo_stream &,
                                               nvg_errors &errors) {
    if (!read_float(in, state.miter_limit)) {
        add_error(errors, nvg_convert_error::command_data_short, in.tell());
        return false;
    }
    return true;
}

using nvg_command_handler =
    std::function<bool(nvg_state &, u32, common::ro_stream &, common::wo_stream &, nvg_errors &)>;

// Opcode to handler and whether its data lies at an offset-table entry.
const std::map<u8, std::pair<nvg_command_handler, bool>> DIRECT_COMMAND_OPCODES_HANLDER = {
    {nvg_set_fill_paint, {nvg_direct_command_set_fill_paint, true}},
    {nvg_set_stroke_paint, {nvg_direct_command_set_stroke_paint, true}},
    {nvg_set_fill_color_ramp, {nvg_direct_command_set_fill_color_ramp, true}},
    {nvg_draw_path, {nvg_direct_command_draw_path, true}},
    {nvg_set_transformation, {nvg_direct_command_set_transformation, false}},
    {nvg_set_stroke_width, {nvg_direct_command_set_stroke_width, false}},
    {nvg_set_stroke_miter_limit, {nvg_direct_command_set_stroke_miter_limit, false}},
};

namespace {

struct command_header {
    u16 header_size = 0;
    u8 version = 0;
    u16 path_data_type = 0;
    std::array<float, 4> view_box{};
};

// Each field is reached by an absolute seek, so the stream must begin with the picture itself. A
// failure reports the offset of the field that could not be read.
bool read_command_header(common::ro_stream &in, command_header &header, nvg_errors &errors) {
    common::byte_reader reader(in);
    reader.seek(4);
    if (!reader.read(header.header_size)) {
        add_error(errors, nvg_convert_error::header_read_failed, 4);
        return false;
    }
    reader.seek(3);
    if (!reader.read(header.version)) {
        add_error(errors, nvg_convert_error::header_read_failed, 3);
        return false;
    }
    reader.seek(26);
    if (!reader.read(header.path_data_type)) {
        add_error(errors, nvg_convert_error::header_read_failed, 26);
        return false;
    }
    reader.seek(36);
    if (!read_floats(in, header.view_box.data(), 4)) {
        add_error(errors, nvg_convert_error::header_read_failed, 36);
        return false;
    }
    return true;
}

} // namespace

// Layout after the header: a 16-bit entry count, that many 16-bit data offsets, a 16-bit command
// count, then the command words. State set by one command stays in force for the following draws.
bool convert_nvg_commands_to_svg(common::ro_stream &in, common::wo_stream &out, nvg_errors &errors,
                                 nvg_options *options) {
    command_header header;
    if (!read_command_header(in, header, errors)) {
        return false;
    }
    common::byte_reader reader(in);
    reader.seek(header.header_size);
    u16 entries = 0;
    if (!reader.read(entries)) {
        add_error(errors, nvg_convert_error::header_read_failed, header.header_size);
        return false;
    }
    const u64 table = static_cast<u64>(header.header_size) + 2;
    u64 commands_at = table + 2 * static_cast<u64>(entries);
    // Versions above 1 keep the command part on a 4-byte boundary. With a header of 52 bytes and 4
    // entries the table ends at 54 + 8 = 62, so 2 bytes are skipped to reach 64; with 3 entries it
    // ends at 60 and needs none.
    if (header.version > 1 && entries % 2 == 0) {
        commands_at += 2;
    }

    std::string aspect;
    std::string width;
    std::string height;
    // Sizes of 0 or less and other aspect values add no attribute, which leaves SVG's own defaults
    // in force.
    if (options) {
        if (options->aspect_ratio == 1) {
            aspect = " preserveAspectRatio=\"xMinYMin meet\"";
        } else if (options->aspect_ratio == 2) {
            aspect = " preserveAspectRatio=\"none\"";
        } else if (options->aspect_ratio == 3) {
            aspect = " preserveAspectRatio=\"xMidYMid slice\"";
        }
        if (options->width > 0) {
            width = fmt::format(" width=\"{}\"", options->width);
        }
        if (options->height > 0) {
            height = fmt::format(" height=\"{}\"", options->height);
        }
    }
    const auto &box = header.view_box;
    // Output starts before the command count is read. A false return after this point leaves an
    // unfinished document in out, so callers must go by the result.
    out.write_text(fmt::format("<svg viewBox=\"{}\" xmlns=\"http://www.w3.org/2000/svg\"{}{}{}>\n",
                               attr(fmt::format("{} {} {} {}", box[0], box[1], box[2], box[3])), width, height,
                               aspect));

    reader.seek(commands_at);
    u16 count = 0;
    if (!reader.read(count)) {
        add_error(errors, nvg_convert_error::header_read_failed, commands_at);
        return false;
    }
    if (header.version > 1) {
        in.seek(2, common::seek_where::cur);
    }

    nvg_state state;
    state.path_data_type = header.path_data_type;
    // The count is of commands, not of words: numbers stored inline after a command are consumed
    // by its handler and do not use up an iteration.
    for (u32 i = 0; i < count; i++) {
        u32 word = 0;
        if (!reader.read(word)) {
            add_error(errors, nvg_convert_error::header_read_failed, in.tell());
            return false;
        }
        // Commands with data elsewhere move the stream away, and this is where the next command
        // word is found afterwards.
        const u64 resume = in.tell();
        const u8 opcode = static_cast<u8>(word >> 24);
        const auto found = DIRECT_COMMAND_OPCODES_HANLDER.find(opcode);
        if (found == DIRECT_COMMAND_OPCODES_HANLDER.end()) {
            add_error(errors, nvg_convert_error::unknown_opcode, resume, opcode);
            continue;
        }
        const bool at_offset = found->second.second;
        if (at_offset) {
            // The low 16 bits index the offset table, and the entry found there is an absolute
            // position. With the table at 54, index 3 is read from 60.
            reader.seek(table + 2 * static_cast<u64>(word & 0xFFFF));
            u16 data = 0;
            if (!reader.read(data)) {
                add_error(errors, nvg_convert_error::command_data_short, in.tell());
                reader.seek(resume);
                continue;
            }
            reader.seek(data);
        }
        // The result is dropped on purpose of flow: a failing handler has already recorded its
        // error, and the remaining commands are still drawn. A handler for inline data must
        // consume exactly its own numbers, since no seek follows for it.
        found->second.first(state, word, in, out, errors);
        if (at_offset) {
            reader.seek(resume);
        }
    }
    out.write_text("</svg>");
    return true;
}

// The stream has to stand at its start: the signature is read from the current position, while
// everything after it uses absolute offsets. The low two bits at offset 6 choose the converter.
bool convert_nvg_to_svg(common::ro_stream &in, common::wo_stream &out, nvg_errors &errors, nvg_options *options) {
    char signature[3];
    if (in.read(signature, 3) != 3) {
        add_error(errors, nvg_convert_error::header_read_failed, 0);
        return false;
    }
    if (signature[0] != 'n' || signature[1] != 'v' || signature[2] != 'g') {
        add_error(errors, nvg_convert_error::invalid_signature, 0);
        return false;
    }
    common::byte_reader reader(in);
    reader.seek(6);
    u16 encoding = 0;
    if (!reader.read(encoding)) {
        add_error(errors, nvg_convert_error::header_read_failed, 6);
        return false;
    }
    switch (encoding & 3) {
    case 0:
        return convert_nvg_commands_to_svg(in, out, errors, options);
    case 1:
        return convert_nvg_tlv_to_svg(in, out, errors, options);
    default:
        add_error(errors, nvg_convert_error::unsupported_encoding, 0);
        return false;
    }
}

// Finds the size without producing output. The command form answers from the view box's width and
// height; the TLV form has to replay its whole stream, and is marked by true in the first field.
// The stream is left where reading stopped, so rewind it before converting.
std::optional<nvg_picture_size> nvg_declared_size(common::ro_stream &in) {
    const u64 start = in.tell();
    char signature[3];
    common::byte_reader reader(in);
    u16 encoding = 0;
    if (in.read(signature, 3) != 3 || signature[0] != 'n' || signature[1] != 'v' || signature[2] != 'g') {
        return std::nullopt;
    }
    reader.seek(start + 6);
    if (!reader.read(encoding)) {
        return std::nullopt;
    }
    if ((encoding & 3) == 0) {
        nvg_errors errors;
        command_header header;
        if (!read_command_header(in, header, errors)) {
            return std::nullopt;
        }
        return nvg_picture_size{false, header.view_box[2], header.view_box[3]};
    }
    if ((encoding & 3) == 1) {
        const auto size = nvg_tlv_target_size(in);
        if (!size) {
            return std::nullopt;
        }
        return nvg_picture_size{true, static_cast<float>(size->first), static_cast<float>(size->second)};
    }
    return std::nullopt;
}

} // namespace tavrin::loader
