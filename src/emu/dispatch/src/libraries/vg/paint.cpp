// Guest OS thread only.

#include "libraries/vg/paint.h"
#include "libraries/vg/image.h"

#include <kernel/state_archive.h>

#include <algorithm>
#include <cmath>

namespace tavrin::gnuVG {

namespace {
constexpr int param_paint_type = 0x1A00;
constexpr int paint_color = 0x1A01;
constexpr int ramp_spread_mode = 0x1A02;
constexpr int ramp_stops = 0x1A03;
constexpr int linear_gradient = 0x1A04;
constexpr int radial_gradient = 0x1A05;
constexpr int pattern_tiling_mode = 0x1A06;
constexpr int ramp_premultiplied = 0x1A07;

// The range test works because the eight parameter ids run without a gap from 0x1A00 to 0x1A07,
// both ends included.
bool is_paint_parameter(int p) { return p >= param_paint_type && p <= ramp_premultiplied; }

// A NaN component packs as 0.
u32 to_byte(float v) { return std::isnan(v) ? 0 : static_cast<u32>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f); }
} // namespace

// No paint parameter can be set through a single float, so a known id records an error. An id
// outside the paint range is ignored without one.
void Paint::vgSetParameterf(int parameter, float) {
    if (is_paint_parameter(parameter)) {
        context->set_error(vg::illegal_argument_error);
    }
}

void Paint::vgSetParameteri(int parameter, int value) {
    // The cast to unsigned turns a negative value into a very large one, so the upper bound of
    // each range check refuses it too.
    const u32 v = static_cast<u32>(value);
    switch (parameter) {
    case param_paint_type:
        if (v >= vg::paint_type_color && v <= vg::paint_type_pattern) {
            paint_type = v;
            return;
        }
        break;
    case ramp_spread_mode:
        if (v >= vg::spread_pad && v <= vg::spread_reflect) {
            spread_mode = v;
            return;
        }
        break;
    case pattern_tiling_mode:
        if (v >= vg::tile_fill && v <= vg::tile_reflect) {
            tiling_mode = v;
            return;
        }
        break;
    case ramp_premultiplied:
        // Any nonzero value counts as true, so this case cannot fail, and reading the parameter
        // back gives 1 or 0.
        premultiplied_ramp = value != 0;
        return;
    default:
        break;
    }
    context->set_error(vg::illegal_argument_error);
}

// Gradients are stored in derived form rather than as passed, and vgGetParameterfv reverses the
// derivation. A wrong count for a colour or gradient, or an unknown parameter, falls through to
// the error at the end and leaves the paint as it was.
void Paint::vgSetParameterfv(int parameter, int count, const float *v) {
    switch (parameter) {
    case paint_color:
        if (count == 4) {
            colour = {v[0], v[1], v[2], v[3]};
            return;
        }
        break;
    case ramp_stops: {
        if (count < 1) {
            stop_count = 0;
            return;
        }
        // Five floats make one stop, an offset and four colour components. Leftover floats are
        // dropped and stops past max_stops are ignored, without an error: a count of 12 keeps 2
        // stops, a count of 200 keeps 32.
        stop_count = std::min(count / 5, max_stops);
        for (int i = 0; i < stop_count; ++i) {
            stop_offsets[i] = v[5 * i];
            std::copy(v + 5 * i + 1, v + 5 * i + 5, stop_colours + 4 * i);
            // This is the reciprocal of the distance to the next stop. Offsets 0, 0.25 and 1 give
            // 4, 1.333 and, for the last stop, which has no successor, a plain 1.
            stop_inverse_spans[i] = i + 1 < stop_count ? 1.0f / (v[5 * (i + 1)] - v[5 * i]) : 1.0f;
        }
        return;
    }
    case linear_gradient:
        if (count == 4) {
            const float dx = v[2] - v[0], dy = v[3] - v[1];
            const float l = std::sqrt(dx * dx + dy * dy);
            // The start point, the unit normal of the line and its length. From (10, 20) to (13,
            // 24) the length is 5 and the stored values are 10, 20, -0.8, 0.6, 5.
            gradient[0] = v[0];
            gradient[1] = v[1];
            gradient[2] = -dy / l;
            gradient[3] = dx / l;
            gradient[4] = l;
            return;
        }
        break;
    case radial_gradient:
        if (count == 5) {
            // The input is centre, focus, radius. Stored are the focus, the focus minus the
            // centre, the squared radius and the reciprocal of the squared radius less the squared
            // offset. Centre (0, 0), focus (3, 0) and radius 5 give 3, 0, 3, 0, 25 and 1/16.
            gradient[0] = v[2];
            gradient[1] = v[3];
            gradient[2] = v[2] - v[0];
            gradient[3] = v[3] - v[1];
            gradient[4] = v[4] * v[4];
            gradient[5] = 1.0f / (gradient[4] - (gradient[2] * gradient[2] + gradient[3] * gradient[3]));
            return;
        }
        break;
    default:
        break;
    }
    context->set_error(vg::illegal_argument_error);
}

void Paint::vgSetParameteriv(int parameter, int count, const int *values) {
    if (count == 1) {
        vgSetParameteri(parameter, values[0]);
        return;
    }
    context->set_error(vg::illegal_argument_error);
}

float Paint::vgGetParameterf(int) {
    context->set_error(vg::illegal_argument_error);
    return 0.0f;
}

int Paint::vgGetParameteri(int parameter) {
    switch (parameter) {
    case param_paint_type:
        return static_cast<int>(paint_type);
    case ramp_spread_mode:
        return static_cast<int>(spread_mode);
    case pattern_tiling_mode:
        return static_cast<int>(tiling_mode);
    case ramp_premultiplied:
        return premultiplied_ramp ? 1 : 0;
    default:
        context->set_error(vg::illegal_argument_error);
        return 0;
    }
}

// The ramp's size follows the stops actually kept, so it can be smaller than the count that was
// set: 12 floats passed in are reported as 10.
int Paint::vgGetParameterVectorSize(int parameter) {
    switch (parameter) {
    case paint_color:
    case linear_gradient:
        return 4;
    case radial_gradient:
        return 5;
    case ramp_stops:
        return 5 * stop_count;
    case param_paint_type:
    case ramp_spread_mode:
    case pattern_tiling_mode:
    case ramp_premultiplied:
        return 1;
    default:
        context->set_error(vg::illegal_argument_error);
        return 0;
    }
}

void Paint::vgGetParameterfv(int parameter, int count, float *out) {
    switch (parameter) {
    case paint_color:
        if (count == 4) {
            out[0] = colour.r, out[1] = colour.g, out[2] = colour.b, out[3] = colour.a;
            return;
        }
        break;
    case ramp_stops: {
        if (count < 1) {
            return;
        }
        // Only whole stops are written, limited by both the caller's room and the stops held; the
        // rest of the output stays untouched.
        const int n = std::min(count / 5, stop_count);
        for (int i = 0; i < n; ++i) {
            out[5 * i] = stop_offsets[i];
            std::copy(stop_colours + 4 * i, stop_colours + 4 * i + 4, out + 5 * i + 1);
        }
        return;
    }
    case linear_gradient:
        if (count == 4) {
            out[0] = gradient[0];
            out[1] = gradient[1];
            // The end point is rebuilt from the normal and the length: with 10, 20, -0.8, 0.6, 5
            // it is 10 + 5 * 0.6 = 13 and 20 + 5 * 0.8 = 24. Rounding can make it differ slightly
            // from what was set.
            out[2] = gradient[0] + gradient[4] * gradient[3];
            out[3] = gradient[1] - gradient[4] * gradient[2];
            return;
        }
        break;
    case radial_gradient:
        if (count == 5) {
            out[0] = gradient[0] - gradient[2];
            out[1] = gradient[1] - gradient[3];
            out[2] = gradient[0];
            out[3] = gradient[1];
            out[4] = std::sqrt(gradient[4]);
            return;
        }
        break;
    default:
        break;
    }
    context->set_error(vg::illegal_argument_error);
}

void Paint::vgGetParameteriv(int parameter, int count, int *out) {
    if (count == 1) {
        out[0] = vgGetParameteri(parameter);
        return;
    }
    context->set_error(vg::illegal_argument_error);
}

void Paint::snapshot_state(kernel::state_archive &archive) {
    // One call serves saving and loading, so the order of the fields is the layout of the saved
    // state. The derived gradient and span values are stored as they are, not recomputed on load.
    archive(paint_type, colour, gradient, stop_offsets, stop_inverse_spans, stop_colours, spread_mode, stop_count,
            premultiplied_ramp, tiling_mode);
    archive.visit(pattern);
}

// The paint shares ownership, so the image lives at least as long as it is set here. The paint
// type is not changed; it has to be set on its own.
void Paint::vgPaintPattern(std::shared_ptr<Image> image) { pattern = std::move(image); }

void Paint::vgSetColor(u32 rgba) {
    // Red sits in the top byte and alpha in the lowest.
    colour = {static_cast<float>((rgba >> 24) & 0xFF) / 255.0f, static_cast<float>((rgba >> 16) & 0xFF) / 255.0f,
              static_cast<float>((rgba >> 8) & 0xFF) / 255.0f, static_cast<float>(rgba & 0xFF) / 255.0f};
}

u32 Paint::vgGetColor() const {
    // Components set as floats are kept unclamped and are limited to 0..1 only in this packing.
    // Rounding to nearest returns each byte given to vgSetColor unchanged: 0x80 is stored as
    // 128/255 and packs as 128 again.
    return (to_byte(colour.r) << 24) | (to_byte(colour.g) << 16) | (to_byte(colour.b) << 8) | to_byte(colour.a);
}

} // namespace tavrin::gnuVG
