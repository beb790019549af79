#pragma once

// Stroke outlines of a simplified path: quads per straight piece, joins,
// caps and dashes, handed over one subpath at a time. The working state is
// one process-wide record (buffers kept between strokes, cut back after a
// large one), so strokes run on the guest OS thread only, one at a time.

#include "libraries/vg/simplified_path.h"

#include <common/types.h>

#include <functional>
#include <vector>

namespace tavrin::gnuVG {

struct StrokeData {
    const float *vertices = nullptr;
    const u32 *indices = nullptr;
    u64 vertex_count = 0;
    u64 index_count = 0;
};

struct stroke_params {
    float width = 1.0f;
    float miter_limit = 4.0f;
    u32 cap_style = 0x1700;  // VG_CAP_BUTT
    u32 join_style = 0x1800; // VG_JOIN_MITER
    std::vector<float> dash_pattern;
    float dash_phase = 0.0f;
    Point tolerance{0.125f, 0.125f};
    // Where the stroke lands (none: every curve piece may be split). An
    // undashed stroke leaves the pieces whose outline cannot reach it
    // unsplit; a dashed one needs every piece's length for its phase.
    const visible_area *area = nullptr;
};

// The most quads, dash steps and fan pieces one stroke may make.
inline constexpr u64 max_stroke_pieces = u64{1} << 20;

using stroke_consumer = std::function<void(const StrokeData &)>;

// The consumer must not start another stroke.
void get_stroke_shape(const SimplifiedPath &path, const stroke_params &params, const stroke_consumer &consumer);

} // namespace tavrin::gnuVG
