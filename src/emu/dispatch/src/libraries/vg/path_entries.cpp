// The OpenVG entry functions of paths, fonts and the VGU utilities. Guest
// OS thread, in dispatch calls under the kernel lock.

#include "libraries/vg/entry_support.h"
#include "libraries/vg/font.h"
#include "libraries/vg/image.h"
#include "libraries/vg/path.h"

#include <dispatch/vg.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tavrin::dispatch {

using gnuVG::Context;
using gnuVG::GraphicState;
namespace vg = gnuVG::vg;

namespace {
// Turns guest OpenVG calls on paths, fonts and VGU shapes into calls on host objects looked up by
// handle in the active context. Guest memory is reached through views that are checked for size
// and access, and array input is copied into host vectors before an object sees it. Errors go into
// the context, while the VGU functions also translate them into their own result codes. The shape
// functions build segment and coordinate runs and feed them through one converting helper, and the
// warp functions work from matrices without a context. The last function binds these entries to
// their numbers and names.
Context *active(system *sys, GraphicState *state = nullptr) { return gnuVG::get_active_context(sys, state); }

// An empty view is skipped silently, so a caller that must report a bad pointer has to check it
// beforehand, as path_bounds does.
void write_float(const hle::guest_view<> &out, float v) {
    if (out) {
        out.write_bytes(0, &v, 4);
    }
}
} // namespace

// Paths.

u32 vg_create_path_emu(system *sys, s32, s32 datatype, float scale, float bias, s32, s32, u32 capabilities) {
    Context *c = active(sys);
    if (!c) {
        return 0;
    }
    // The 0 given to guarded is the answer when the creation fails, and it is the same value
    // returned when there is no context.
    return gnuVG::guarded(*c, 0u, [&] {
        return c->create<gnuVG::Path>(datatype, scale, bias, capabilities)->get_handle();
    });
}

void vg_destroy_path_emu(system *sys, u32 handle) { gnuVG::destroy_object<gnuVG::Path>(sys, handle); }

void vg_clear_path_emu(system *sys, u32 handle, u32) {
    Context *c = active(sys);
    if (auto path = c ? c->get<gnuVG::Path>(handle) : nullptr) {
        path->vgClearPath();
    }
}

// Answers 0 both for a missing context and for a handle that names no path, so the result alone
// does not tell these from a path without capabilities.
u32 vg_get_path_capabilities_emu(system *sys, u32 handle) {
    Context *c = active(sys);
    auto path = c ? c->get<gnuVG::Path>(handle) : nullptr;
    return path ? path->vgGetPathCapabilities() : 0;
}

void vg_append_path_emu(system *sys, u32 dst, u32 src) {
    Context *c = active(sys);
    auto d = c ? c->get<gnuVG::Path>(dst) : nullptr;
    if (d && c->get<gnuVG::Path>(src)) {
        d->mark_changed();
    }
}

void vg_append_path_data_emu(system *sys, u32 handle, s32 count, hle::guest_view<> segments,
                             hle::guest_view<> data) {
    Context *c = active(sys);
    auto path = c ? c->get<gnuVG::Path>(handle) : nullptr;
    if (!path) {
        return;
    }
    // The sign test must come before the count is cast to u64 below, where -1 would become an
    // enormous length.
    if (count < 0) {
        c->set_error(vg::illegal_argument_error);
        return;
    }
    const u32 size = gnuVG::Path::element_size(path->datatype);
    // With no segments, or a datatype that has no element size, nothing is read from the guest,
    // but the path is still marked as changed.
    if (count == 0 || size == 0) {
        path->mark_changed();
        return;
    }
    // Commands are copied first because the length of the coordinate data is known only from them.
    // Counting and appending then use the same host copy, so a guest write in between cannot make
    // the two disagree.
    std::vector<u8> commands;
    if (!gnuVG::read_guest_array(*c, segments, count, commands, static_cast<u64>(count)) ||
        !path->room_for(commands.size())) {
        return;
    }
    // A move and a line take two coordinates each, so with 4-byte elements these two commands need
    // 4 * 4 = 16 bytes of data.
    const u64 coordinates = gnuVG::Path::coordinates_of(commands.data(), commands.size());
    std::vector<u8> values;
    if (!gnuVG::read_guest_array(*c, data, static_cast<s64>(coordinates * size), values, coordinates * size)) {
        return;
    }
    path->vgAppendPathData(commands.size(), commands.data(), values.data());
}

void vg_modify_path_coords_emu(system *sys, u32 handle, s32 first, s32 count, hle::guest_view<> data) {
    Context *c = active(sys);
    auto path = c ? c->get<gnuVG::Path>(handle) : nullptr;
    // The size stays 0 for a missing path, which lets the next test handle both cases without
    // touching a null pointer.
    const u32 size = path ? gnuVG::Path::element_size(path->datatype) : 0;
    // The range has to be accepted before coordinates_in walks it. A count of 0 leaves the path
    // unmarked, unlike an empty append.
    if (!path || size == 0 || count == 0 || !path->modify_range_valid(first, count)) {
        return;
    }
    // Only a negative count that the range check let through gets here. It marks the path as
    // changed and never reaches the byte calculation.
    if (count < 1) {
        path->mark_changed();
        return;
    }
    // The first segment and the count are in segments, not coordinates, so the byte length depends
    // on which commands lie in the range.
    const u64 bytes = path->coordinates_in(first, count) * size;
    std::vector<u8> values;
    if (!gnuVG::read_guest_array(*c, data, static_cast<s64>(bytes), values, bytes)) {
        return;
    }
    path->vgModifyPathCoords(first, count, values.data());
}

void vg_transform_path_emu(system *sys, u32 dst, u32 src) { vg_append_path_emu(sys, dst, src); }

bool vg_interpolate_path_emu(system *sys, u32 dst, u32 start, u32 end, float) {
    Context *c = active(sys);
    auto d = c ? c->get<gnuVG::Path>(dst) : nullptr;
    if (d && c->get<gnuVG::Path>(start) && c->get<gnuVG::Path>(end)) {
        d->mark_changed();
    }
    return false;
}

float vg_path_length_emu(system *sys, u32 handle, s32, s32) {
    Context *c = active(sys);
    if (c) {
        c->get<gnuVG::Path>(handle);
    }
    return 0.0f;
}

void vg_point_along_path_emu(system *sys, u32 handle, s32, s32, float, hle::guest_view<>, hle::guest_view<>,
                             hle::guest_view<>, hle::guest_view<>) {
    Context *c = active(sys);
    if (c) {
        c->get<gnuVG::Path>(handle);
    }
}

namespace {
// Shared frame of the two bounds queries: the callable fills x, y, width and height into a host
// array, which is then spread over four separate guest pointers.
template <typename Bounds>
void path_bounds(system *sys, u32 handle, const hle::guest_view<> out[4], Bounds &&bounds) {
    Context *c = active(sys);
    auto path = c ? c->get<gnuVG::Path>(handle) : nullptr;
    if (!path) {
        return;
    }
    // The four targets are checked before the bounds are computed, so one bad pointer leaves the
    // other three unwritten and sets a single error.
    for (int i = 0; i < 4; ++i) {
        if (!gnuVG::range_mapped(out[i], 4, hle::guest_access::write)) {
            c->set_error(vg::illegal_argument_error);
            return;
        }
    }
    gnuVG::guarded(*c, [&] {
        // The callable must fill the four values, since the array starts uninitialised and is
        // copied out whole.
        float box[4];
        bounds(*path, box);
        for (int i = 0; i < 4; ++i) {
            write_float(out[i], box[i]);
        }
    });
}
} // namespace

void vg_path_bounds_emu(system *sys, u32 handle, hle::guest_view<> x, hle::guest_view<> y, hle::guest_view<> w,
                        hle::guest_view<> h) {
    const hle::guest_view<> out[4] = {x, y, w, h};
    // The order of the views matches the order of the box: index 0 is x, 1 is y, 2 is the width
    // and 3 the height.
    path_bounds(sys, handle, out, [](gnuVG::Path &p, float box[4]) { p.vgPathBounds(box); });
}

void vg_path_transformed_bounds_emu(system *sys, u32 handle, hle::guest_view<> x, hle::guest_view<> y,
                                    hle::guest_view<> w, hle::guest_view<> h) {
    const hle::guest_view<> out[4] = {x, y, w, h};
    path_bounds(sys, handle, out, [](gnuVG::Path &p, float box[4]) { p.vgPathTransformedBounds(box); });
}

// Draws only if the modes hold the fill or the stroke bit; other bits alone end the call without
// an error being set here.
void vg_draw_path_emu(system *sys, u32 handle, u32 modes) {
    GraphicState state;
    // The state is filled together with the context lookup, and the same object is used for
    // applying changes and for the draw.
    Context *c = active(sys, &state);
    auto path = c ? c->get<gnuVG::Path>(handle) : nullptr;
    if (!path || !(modes & (vg::fill_path | vg::stroke_path))) {
        return;
    }
    gnuVG::guarded(*c, [&] {
        // The path matrix is selected and the pre-translation reset before the state is applied,
        // so that the draw does not start from what another kind of draw left selected in the
        // context.
        c->select_conversion_matrix(Context::path_user_to_surface);
        c->reset_pre_translation();
        c->apply_state_changes(state);
        path->vgDrawPath(state, modes);
    });
}

// Fonts.

u32 vg_create_font_emu(system *sys, s32 hint) {
    Context *c = active(sys);
    if (!c) {
        return 0;
    }
    return gnuVG::guarded(*c, 0u, [&] { return c->create<gnuVG::Font>(hint)->get_handle(); });
}

void vg_destroy_font_emu(system *sys, u32 handle) { gnuVG::destroy_object<gnuVG::Font>(sys, handle); }

namespace {
// Reads two floats, 8 bytes, for a glyph's origin or escapement. On failure it sets the error
// itself, so callers only have to stop.
bool read_pair(Context &c, const hle::guest_view<> &view, float out[2]) {
    if (!gnuVG::range_mapped(view, 8) || !view.read_bytes(0, out, 8)) {
        c.set_error(vg::illegal_argument_error);
        return false;
    }
    return true;
}
} // namespace

void vg_set_glyph_to_path_emu(system *sys, u32 font_handle, u32 index, u32 path_handle, bool hinted,
                              hle::guest_view<> origin, hle::guest_view<> escapement) {
    Context *c = active(sys);
    auto font = c ? c->get<gnuVG::Font>(font_handle) : nullptr;
    // The second lookup runs only if the font was found, so a non-null path also implies a
    // non-null context and font.
    auto path = font ? c->get<gnuVG::Path>(path_handle) : nullptr;
    float o[2], e[2];
    // The checks run left to right and stop at the first failure, so at most one pair reports an
    // error and the glyph is changed only once both arrays hold values.
    if (path && read_pair(*c, origin, o) && read_pair(*c, escapement, e)) {
        font->vgSetGlyphToPath(index, path, hinted, o, e);
    }
}

void vg_set_glyph_to_image_emu(system *sys, u32 font_handle, u32 index, u32 image_handle, hle::guest_view<> origin,
                               hle::guest_view<> escapement) {
    Context *c = active(sys);
    auto font = c ? c->get<gnuVG::Font>(font_handle) : nullptr;
    auto image = font ? c->get<gnuVG::Image>(image_handle) : nullptr;
    float o[2], e[2];
    // A non-null image stands for a found font and context too, by the same chain as for paths.
    if (image && read_pair(*c, origin, o) && read_pair(*c, escapement, e)) {
        font->vgSetGlyphToImage(index, image, o, e);
    }
}

void vg_clear_glyph_emu(system *sys, u32 font_handle, u32 index) {
    Context *c = active(sys);
    if (auto font = c ? c->get<gnuVG::Font>(font_handle) : nullptr) {
        font->vgClearGlyph(index);
    }
}

void vg_draw_glyph_emu(system *sys, u32 font_handle, u32 index, u32 modes, bool hinting) {
    GraphicState state;
    Context *c = active(sys, &state);
    if (auto font = c ? c->get<gnuVG::Font>(font_handle) : nullptr) {
        gnuVG::guarded(*c, [&] { font->vgDrawGlyph(state, index, modes, hinting); });
    }
}

void vg_draw_glyphs_emu(system *sys, u32 font_handle, s32 count, hle::guest_view<> indices, hle::guest_view<> x_adjust,
                        hle::guest_view<> y_adjust, u32 modes, bool) {
    GraphicState state;
    Context *c = active(sys, &state);
    auto font = c ? c->get<gnuVG::Font>(font_handle) : nullptr;
    // Bits 0 and 1 of the modes select the drawing. Without either, or with a count below 1, the
    // guest arrays are not read.
    if (!font || count < 1 || (modes & 3) == 0) {
        return;
    }
    const u64 n = static_cast<u64>(count);
    std::vector<u32> glyphs;
    std::vector<float> xs, ys;
    // Indices are required, while the two adjustment arrays are optional: a null view skips the
    // read, but a view that is given and cannot be read cancels the whole draw.
    if (!gnuVG::read_guest_array(*c, indices, count, glyphs, n) ||
        (x_adjust && !gnuVG::read_guest_array(*c, x_adjust, count, xs, n)) ||
        (y_adjust && !gnuVG::read_guest_array(*c, y_adjust, count, ys, n))) {
        return;
    }
    gnuVG::guarded(*c, [&] {
        // A missing adjustment is passed on as a null pointer rather than as the data of an empty
        // vector, which keeps the two cases distinct.
        font->vgDrawGlyphs(state, count, glyphs.data(), x_adjust ? xs.data() : nullptr,
                           y_adjust ? ys.data() : nullptr, modes, false);
    });
}

// VGU.

namespace {
// Appends one run of segments with float coordinates converted into the
// path's datatype.
bool append(const std::shared_ptr<gnuVG::Path> &path, u32 count, const u8 *segments, u32 coordinate_count,
            const float *coords) {
    // A stored coordinate stands for stored * scale + bias, so conversion runs the other way. With
    // scale 0.5 and bias 1, the value 3 is stored as (3 - 1) / 0.5 = 4.
    const float scale = path->scale, bias = path->bias;
    // Room for 26 elements of up to 4 bytes, which is the longest run a caller here passes, that
    // of the rounded rectangle. A longer shape needs both this size and the loop limit raised.
    u8 data[26 * 4];
    for (u32 i = 0; i < coordinate_count && i < 26; ++i) {
        const float v = (coords[i] - bias) / scale;
        // Datatype 3 holds floats and skips the rounding. The others are integers of 4, 2 and 1
        // bytes, packed without gaps at their own size.
        if (path->datatype == 3) {
            std::memcpy(data + 4 * i, &v, 4);
            continue;
        }
        // Halves round upwards: 2.5 becomes 3 and -2.5 becomes -2. The sum is made in double
        // because a large float has no room for the added half.
        const double rounded = std::floor(static_cast<double>(v) + 0.5);
        // Converting a float that does not fit in s32 is undefined in C++, so NaN, infinities and
        // values out of range become 0. The limits are doubles because 2147483647 has no exact
        // float form.
        const s32 n = std::isfinite(rounded) && rounded >= -2147483648.0 && rounded <= 2147483647.0
                          ? static_cast<s32>(rounded)
                          : 0;
        if (path->datatype == 2) {
            std::memcpy(data + 4 * i, &n, 4);
        } else if (path->datatype == 1) {
            const s16 s = static_cast<s16>(n);
            std::memcpy(data + 2 * i, &s, 2);
        } else {
            data[i] = static_cast<u8>(n);
        }
    }
    return path->vgAppendPathData(count, segments, data);
}

// Reads the context's error after the appends and translates the three kinds that VGU can report;
// other errors count as success here.
u32 vgu_result(Context &c) {
    switch (c.get_error()) {
    case vg::bad_handle_error:
        return vg::vgu_bad_handle_error;
    case vg::path_capability_error:
        return vg::vgu_path_capability_error;
    case vg::out_of_memory_error:
        return vg::vgu_out_of_memory_error;
    default:
        return vg::vgu_no_error;
    }
}

// The frame of the shape functions: context, tests, path, append.
template <typename Tests, typename Append>
u32 vgu_shape(system *sys, u32 handle, Tests &&tests, Append &&body) {
    Context *c = active(sys);
    if (!c) {
        return vg::vgu_out_of_memory_error;
    }
    // Reading the error also clears it, so a leftover from an earlier call is not reported as the
    // result of this shape.
    c->get_error();
    // Arguments are tested before the handle, so a call with both wrong answers illegal argument.
    // The tests may also load data that the body uses, as the polygon does.
    if (!tests()) {
        return vg::vgu_illegal_argument_error;
    }
    auto path = c->get<gnuVG::Path>(handle);
    if (!path) {
        return vg::vgu_bad_handle_error;
    }
    // The body returns nothing; a failed append reaches the guest through the context error read
    // on the next line.
    body(path);
    return vgu_result(*c);
}

// Segment commands in their absolute form; the lowest bit, clear here, would make them relative.
// They take 0, 2, 2, 1, 1, 5 and 5 coordinates in this order, and an arc's five are two radii, a
// rotation and the end point.
constexpr u8 close_path = 0, move_to = 2, line_to = 4, hline_to = 6, vline_to = 8, sccwarc_to = 18, scwarc_to = 20;
} // namespace

u32 vgu_line_emu(system *sys, u32 handle, float x0, float y0, float x1, float y1) {
    Context *c = active(sys);
    if (!c) {
        return vg::vgu_out_of_memory_error;
    }
    auto path = c->get<gnuVG::Path>(handle);
    // The error is cleared after the lookup, so one raised for a bad handle is dropped from the
    // context and reported only in the return value.
    c->get_error();
    if (!path) {
        return vg::vgu_bad_handle_error;
    }
    const u8 segments[2] = {move_to, line_to};
    const float coords[4] = {x0, y0, x1, y1};
    append(path, 2, segments, 4, coords);
    return vgu_result(*c);
}

u32 vgu_polygon_emu(system *sys, u32 handle, hle::guest_view<> points, s32 count, bool closed) {
    // Filled by the tests and read by the body, both of which capture it by reference, so it has
    // to outlive the call to vgu_shape.
    std::vector<float> xy;
    Context *c = active(sys);
    return vgu_shape(
        sys, handle,
        [&] {
            if (!points || count < 1 || !c) {
                return false;
            }
            // Widened before doubling, so the largest s32 count cannot overflow.
            const u64 floats = static_cast<u64>(count) * 2;
            // The range is checked before the vector is resized, so a huge count with an unmapped
            // buffer is refused without a huge allocation.
            if (!gnuVG::range_mapped(points, floats * 4)) {
                return false;
            }
            xy.resize(floats);
            return points.read_bytes(0, xy.data(), floats * 4);
        },
        [&](const std::shared_ptr<gnuVG::Path> &path) {
            // Points go in one segment at a time, so the polygon may be far longer than the append
            // buffer. If one fails, the points before it stay in the path and the closing segment
            // is not added.
            for (s32 i = 0; i < count; ++i) {
                const u8 segment = i == 0 ? move_to : line_to;
                if (!append(path, 1, &segment, 2, &xy[2 * static_cast<std::size_t>(i)])) {
                    return;
                }
            }
            if (closed) {
                // No coordinates are counted, so the null pointer is never read.
                append(path, 1, &close_path, 0, nullptr);
            }
        });
}

u32 vgu_rect_emu(system *sys, u32 handle, float x, float y, float w, float h) {
    // Written as a positive test so that a NaN width or height is refused along with zero and
    // negative ones.
    return vgu_shape(
        sys, handle, [&] { return w > 0 && h > 0; },
        [&](const std::shared_ptr<gnuVG::Path> &path) {
            const u8 segments[5] = {move_to, hline_to, vline_to, hline_to, close_path};
            // The edges need one coordinate each and closing draws the last. For x 1, y 2, w 10, h
            // 5 the run is 1, 2, 11, 7, 1: start at (1, 2), right to 11, along y to 7, back to 1,
            // close.
            const float coords[5] = {x, y, x + w, y + h, x};
            append(path, 5, segments, 5, coords);
        });
}

u32 vgu_round_rect_emu(system *sys, u32 handle, float x, float y, float w, float h, float aw, float ah) {
    return vgu_shape(
        sys, handle, [&] { return w > 0 && h > 0; },
        [&](const std::shared_ptr<gnuVG::Path> &path) {
            // Arc width and height are diameters, limited to the sides of the rectangle and
            // halved. For w 10, h 6, aw 4 and ah 20, rx is 2 and ry is min(20, 6) / 2 = 3, so the
            // vertical edges shrink to nothing.
            const float rx = aw < 0 ? 0.0f : std::min(aw, w) / 2;
            const float ry = ah < 0 ? 0.0f : std::min(ah, h) / 2;
            const u8 segments[10] = {move_to,  hline_to,   sccwarc_to, vline_to,   sccwarc_to,
                                     hline_to, sccwarc_to, vline_to,   sccwarc_to, close_path};
            // Two coordinates for the move, then four times an edge (1) and a corner arc (5), give
            // 2 + 4 * 6 = 26. This count must match both the segment list and the append buffer.
            const float coords[26] = {x + rx, y, x + w - rx, rx, ry, 0, x + w, y + ry, y + h - ry, rx, ry, 0,
                                      x + w - rx, y + h, x + rx, rx, ry, 0, x, y + h - ry, y + ry, rx, ry, 0,
                                      x + rx, y};
            append(path, 10, segments, 26, coords);
        });
}

u32 vgu_ellipse_emu(system *sys, u32 handle, float cx, float cy, float w, float h) {
    return vgu_shape(
        sys, handle, [&] { return w > 0 && h > 0; },
        [&](const std::shared_ptr<gnuVG::Path> &path) {
            const float rx = w / 2, ry = h / 2;
            // Two half arcs are used because an arc that ends where it starts does not define an
            // ellipse. With cx 10 and w 8 the end points are at x 14, 6 and 14 again.
            const u8 segments[4] = {move_to, sccwarc_to, sccwarc_to, close_path};
            const float coords[12] = {cx + rx, cy, rx, ry, 0, cx - rx, cy, rx, ry, 0, cx + rx, cy};
            append(path, 4, segments, 12, coords);
        });
}

u32 vgu_arc_emu(system *sys, u32 handle, float x, float y, float w, float h, float start, float extent, s32 type) {
    return vgu_shape(
        sys, handle,
        [&] {
            // The type must be one of the three arc kinds, and the angles must be finite because
            // they go into sines, cosines and the loop comparison below.
            return w > 0 && h > 0 && type >= 0xF100 && type <= 0xF102 && std::isfinite(start) &&
                   std::isfinite(extent);
        },
        [&](const std::shared_ptr<gnuVG::Path> &path) {
            const double pi = 3.14159265358979323846;
            const float rx = w / 2, ry = h / 2;
            // More than a full turn in either direction is cut to one turn, which also bounds the
            // number of arcs needed.
            const double clamped = std::clamp(static_cast<double>(extent), -360.0, 360.0);
            const double a = static_cast<double>(start) * pi / 180.0;
            const double e = clamped * pi / 180.0;
            const double end = a + e;
            // Gives the point on the ellipse at an angle in radians; x and y are the centre, not a
            // corner.
            const auto point = [&](double angle, float out[2]) {
                out[0] = x + rx * static_cast<float>(std::cos(angle));
                out[1] = y + ry * static_cast<float>(std::sin(angle));
            };
            float p[2];
            point(a, p);
            append(path, 1, &move_to, 2, p);
            // The sign of the extent picks the direction: counter-clockwise for zero and above,
            // clockwise below.
            const u8 kind = e >= 0 ? sccwarc_to : scwarc_to;
            // At most two half turns before the last arc.
            double m = e >= 0 ? a + pi : a - pi;
            // A small arc covers at most half an ellipse, so longer extents are split at half
            // turns. Start 0 and extent 270 emit an arc to 180 here, then m becomes 360 and the
            // loop ends, leaving the arc from 180 to 270 for the code below.
            for (int halves = 0; halves < 2 && (e >= 0 ? end > m : end < m); ++halves, m += e >= 0 ? pi : -pi) {
                float arc[5] = {rx, ry, 0};
                point(m, arc + 3);
                append(path, 1, &kind, 5, arc);
            }
            // The last piece is added for every extent, even 0, where it ends at its starting
            // point. The two unset elements are filled with the end point.
            float arc[5] = {rx, ry, 0};
            point(end, arc + 3);
            append(path, 1, &kind, 5, arc);
            // This type adds a line to the centre before closing, giving a slice; 0xF101 closes
            // straight from the arc's end to its start, and 0xF100 stays open.
            if (type == 0xF102) {
                const float centre[2] = {x, y};
                append(path, 1, &line_to, 2, centre);
                append(path, 1, &close_path, 0, nullptr);
            } else if (type == 0xF101) {
                append(path, 1, &close_path, 0, nullptr);
            }
        });
}

namespace {
// Square to quad; false when the corners are degenerate.
bool square_to_quad(const float q[8], gnuVG::Matrix &m) {
    // Corners are paired with the unit square in the order (0,0), (1,0), (0,1), (1,1), so the
    // third and fourth do not run around the outline.
    const float x0 = q[0], y0 = q[1], x1 = q[2], y1 = q[3], x2 = q[4], y2 = q[5], x3 = q[6], y3 = q[7];
    // Determinant of the system solved for g and h below. It is zero when corners 1, 2 and 3 lie
    // on one line, and the division needs it to be non-zero.
    const float det = (x1 - x3) * (y2 - y3) - (x2 - x3) * (y1 - y3);
    if (det == 0.0f) {
        return false;
    }
    // Measures how far the quad is from a parallelogram; both parts are zero exactly when x3 - x1
    // equals x2 - x0 and the same holds for y.
    const float px = x0 - x1 + x3 - x2, py = y0 - y1 + y3 - y2;
    float r[9];
    if (px == 0.0f && py == 0.0f) {
        // Columns come one after another. For a parallelogram, corner 3 minus corner 1 is the same
        // edge as corner 2 minus corner 0, so it can serve as the second column.
        const float affine[9] = {x1 - x0, y1 - y0, 0, x3 - x1, y3 - y1, 0, x0, y0, 1};
        std::copy(affine, affine + 9, r);
    } else {
        // g and h are the perspective terms by Cramer's rule. Corners (0,0), (4,0), (0,4), (3,3)
        // give px = py = -1, det = -8 and g = h = 0.5. The point (1,1) then maps to (6, 6, 2),
        // which is (3, 3) after the division.
        const float g = (px * (y2 - y3) - py * (x2 - x3)) * (1.0f / det);
        const float h = ((x1 - x3) * py - px * (y1 - y3)) * (1.0f / det);
        const float projective[9] = {x1 - x0 + g * x1, y1 - y0 + g * y1, g, x2 - x0 + h * x2, y2 - y0 + h * y2, h,
                                     x0, y0, 1};
        std::copy(projective, projective + 9, r);
    }
    m.load_column_major(r);
    return true;
}

// Writes nine floats, 36 bytes, column by column, the same order in which square_to_quad loads
// them.
u32 write_warp(const hle::guest_view<> &out, const gnuVG::Matrix &m) {
    float v[9];
    m.store_column_major(v);
    return out.write_bytes(0, v, 36) ? vg::vgu_no_error : vg::vgu_illegal_argument_error;
}

// Run before the matrix work, so an unusable target is reported as an illegal argument even when
// the corners are degenerate too.
bool warp_target_ok(const hle::guest_view<> &out) {
    return out && gnuVG::range_mapped(out, 36, hle::guest_access::write);
}
} // namespace

u32 vgu_compute_warp_square_to_quad_emu(system *, float dx0, float dy0, float dx1, float dy1, float dx2, float dy2,
                                        float dx3, float dy3, hle::guest_view<> out) {
    if (!warp_target_ok(out)) {
        return vg::vgu_illegal_argument_error;
    }
    const float q[8] = {dx0, dy0, dx1, dy1, dx2, dy2, dx3, dy3};
    gnuVG::Matrix m;
    if (!square_to_quad(q, m)) {
        return vg::vgu_bad_warp_error;
    }
    return write_warp(out, m);
}

u32 vgu_compute_warp_quad_to_square_emu(system *, float sx0, float sy0, float sx1, float sy1, float sx2, float sy2,
                                        float sx3, float sy3, hle::guest_view<> out) {
    if (!warp_target_ok(out)) {
        return vg::vgu_illegal_argument_error;
    }
    const float q[8] = {sx0, sy0, sx1, sy1, sx2, sy2, sx3, sy3};
    gnuVG::Matrix m;
    // The inverse of the square-to-quad matrix is the wanted one. The inversion is tried only on a
    // matrix that was really built.
    if (!square_to_quad(q, m) || !m.invert()) {
        return vg::vgu_bad_warp_error;
    }
    return write_warp(out, m);
}

u32 vgu_compute_warp_quad_to_quad_emu(system *, float dx0, float dy0, float dx1, float dy1, float dx2, float dy2,
                                      float dx3, float dy3, float sx0, float sy0, float sx1, float sy1, float sx2,
                                      float sy2, float sx3, float sy3, hle::guest_view<> out) {
    if (!warp_target_ok(out)) {
        return vg::vgu_illegal_argument_error;
    }
    // The destination corners come first in the parameter list and the source corners second, so
    // the two arrays must not be swapped.
    const float s[8] = {sx0, sy0, sx1, sy1, sx2, sy2, sx3, sy3};
    const float d[8] = {dx0, dy0, dx1, dy1, dx2, dy2, dx3, dy3};
    gnuVG::Matrix from, to;
    // The route goes through the unit square: source quad to square by the inverse, then square to
    // destination quad. Either quad being degenerate makes the warp fail.
    if (!square_to_quad(s, from) || !from.invert() || !square_to_quad(d, to)) {
        return vg::vgu_bad_warp_error;
    }
    gnuVG::Matrix m;
    // The order matters: the source-to-square matrix has to act on a point first, so it is the
    // right-hand factor.
    m.multiply(to, from);
    return write_warp(out, m);
}

// Ties each entry function to its dispatch number and its name. The three belong together, so a
// row moved or copied must keep its own number.
void register_vg_path_functions(table_builder &rows) {
    // What a VGU row answers when its work throws.
    constexpr u32 vgu_failure = vg::vgu_out_of_memory_error;
    gnuVG::add_row<&vg_create_path_emu>(rows, 0x1436, "vgCreatePath");
    gnuVG::add_row<&vg_destroy_path_emu>(rows, 0x1437, "vgDestroyPath");
    gnuVG::add_row<&vg_clear_path_emu>(rows, 0x1438, "vgClearPath");
    gnuVG::add_row<&vg_get_path_capabilities_emu>(rows, 0x143A, "vgGetPathCapabilities");
    gnuVG::add_row<&vg_append_path_emu>(rows, 0x143B, "vgAppendPath");
    gnuVG::add_row<&vg_append_path_data_emu>(rows, 0x143C, "vgAppendPathData");
    gnuVG::add_row<&vg_modify_path_coords_emu>(rows, 0x143D, "vgModifyPathCoords");
    gnuVG::add_row<&vg_transform_path_emu>(rows, 0x143F, "vgTransformPath");
    gnuVG::add_row<&vg_interpolate_path_emu>(rows, 0x1440, "vgInterpolatePath");
    gnuVG::add_row<&vg_path_length_emu>(rows, 0x1441, "vgPathLength");
    gnuVG::add_row<&vg_point_along_path_emu>(rows, 0x1442, "vgPointAlongPath");
    gnuVG::add_row<&vg_path_bounds_emu>(rows, 0x1443, "vgPathBounds");
    gnuVG::add_row<&vg_path_transformed_bounds_emu>(rows, 0x1444, "vgPathTransformedBounds");
    gnuVG::add_row<&vg_create_font_emu>(rows, 0x1445, "vgCreateFont");
    gnuVG::add_row<&vg_destroy_font_emu>(rows, 0x1446, "vgDestroyFont");
    gnuVG::add_row<&vg_set_glyph_to_path_emu>(rows, 0x1447, "vgSetGlyphToPath");
    gnuVG::add_row<&vg_set_glyph_to_image_emu>(rows, 0x1448, "vgSetGlyphToImage");
    gnuVG::add_row<&vg_clear_glyph_emu>(rows, 0x1449, "vgClearGlyph");
    gnuVG::add_row<&vg_draw_glyph_emu>(rows, 0x144A, "vgDrawGlyph");
    gnuVG::add_row<&vg_draw_glyphs_emu>(rows, 0x144B, "vgDrawGlyphs");
    // From here the rows carry a failure value, since VGU functions return a status and a plain 0
    // would read as success.
    gnuVG::add_row<&vgu_line_emu, vgu_failure>(rows, 0x144D, "vguLine");
    gnuVG::add_row<&vgu_polygon_emu, vgu_failure>(rows, 0x144E, "vguPolygon");
    gnuVG::add_row<&vgu_rect_emu, vgu_failure>(rows, 0x144F, "vguRect");
    gnuVG::add_row<&vgu_round_rect_emu, vgu_failure>(rows, 0x1450, "vguRoundRect");
    gnuVG::add_row<&vgu_ellipse_emu, vgu_failure>(rows, 0x1451, "vguEllipse");
    gnuVG::add_row<&vgu_arc_emu, vgu_failure>(rows, 0x1452, "vguArc");
    // The warp rows are numbered in a different order from the definitions above: quad to square
    // comes before square to quad.
    gnuVG::add_row<&vgu_compute_warp_quad_to_square_emu, vgu_failure>(rows, 0x1453, "vguComputeWarpQuadToSquare");
    gnuVG::add_row<&vgu_compute_warp_square_to_quad_emu, vgu_failure>(rows, 0x1454, "vguComputeWarpSquareToQuad");
    gnuVG::add_row<&vgu_compute_warp_quad_to_quad_emu, vgu_failure>(rows, 0x1455, "vguComputeWarpQuadToQuad");
    gnuVG::add_row<&vg_draw_path_emu>(rows, 0x1458, "vgDrawPath");
}

} // namespace tavrin::dispatch
