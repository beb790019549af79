#pragma once

// The absolute form of a path's segments (close, move, line, cubic) with
// its bounding box, and the walk and curve flattening that fills and
// strokes build on. Guest OS thread only.

#include "libraries/vg/geometry.h"

#include <common/types.h>

#include <vector>

namespace tavrin::gnuVG {

// One eighth of a device pixel along each user axis, measured through the
// matrix that maps user space to the surface.
Point calculate_pixelsize(const Matrix &user_to_surface);

// Emits the points of the flattened cubic, not its start point; a fixed
// stack of 16 pieces bounds one curve to 2^15 points.
template <typename Emit>
void flatten_curve(const Point &tolerance, const Point &p0, const Point &c1, const Point &c2, const Point &p3,
                   Emit &&emit);

class SimplifiedPath {
public:
    enum Command : u32 { close = 0, move = 1, line = 2, cubic = 3 };

    struct Segment {
        u32 command = close;
        Point c1, c2, end;
    };

    std::vector<Segment> segments;
    Point bounds_min, bounds_max;

    // Rebuilds the segment list from stored command bytes and coordinates
    // (already scaled and biased); an empty path keeps the old box.
    void simplify_path(const u8 *commands, const float *coordinates, u64 segment_count, u64 coordinate_count);

    // Points go to `point` (with whether a move made them), subpath ends to
    // `end` (closed or not) and curves, with their start, to `curve`.
    template <typename OnPoint, typename OnEnd, typename OnCurve>
    void process_path(OnPoint &&point, OnEnd &&end, OnCurve &&curve) const;

private:
    void approximate_arc(const float arc[5], Point &current, bool relative, bool counter_clockwise, bool large);
    void add_bounds(const Point &p);
    void append_cubic(const Point &c1, const Point &c2, const Point &end, Point &current);

    bool bounds_started_ = false;
};

// Coordinates each stored command byte takes (by byte AND 0xFE).
u32 coordinates_of_command(u8 command);

template <typename Emit>
void flatten_curve(const Point &tolerance, const Point &p0, const Point &c1, const Point &c2, const Point &p3,
                   Emit &&emit) {
    struct piece {
        Point p0, c1, c2, p3;
    };
    constexpr int max_depth = 15;
    piece stack[max_depth + 1];
    int depth[max_depth + 1];
    int top = 0;
    stack[0] = {p0, c1, c2, p3};
    depth[0] = 0;
    while (top >= 0) {
        const piece pc = stack[top];
        const int d = depth[top];
        const float ux = 3.0f * pc.c1.x - 2.0f * pc.p0.x - pc.p3.x;
        const float uy = 3.0f * pc.c1.y - 2.0f * pc.p0.y - pc.p3.y;
        const float vx = 3.0f * pc.c2.x - 2.0f * pc.p3.x - pc.p0.x;
        const float vy = 3.0f * pc.c2.y - 2.0f * pc.p3.y - pc.p0.y;
        check_coordinate(ux + uy + vx + vy);
        const float mx = ux * ux > vx * vx ? ux * ux : vx * vx;
        const float my = uy * uy > vy * vy ? uy * uy : vy * vy;
        if ((mx <= tolerance.x && my <= tolerance.y) || d >= max_depth) {
            emit(pc.p3);
            --top;
            continue;
        }
        const Point a = (pc.p0 + pc.c1) * 0.5f;
        const Point b = (pc.c1 + pc.c2) * 0.5f;
        const Point c = (pc.c2 + pc.p3) * 0.5f;
        const Point ab = (a + b) * 0.5f;
        const Point bc = (b + c) * 0.5f;
        const Point mid = (ab + bc) * 0.5f;
        stack[top] = {mid, bc, c, pc.p3};
        depth[top] = d + 1;
        ++top;
        stack[top] = {pc.p0, a, ab, mid};
        depth[top] = d + 1;
    }
}

template <typename OnPoint, typename OnEnd, typename OnCurve>
void SimplifiedPath::process_path(OnPoint &&point, OnEnd &&end, OnCurve &&curve) const {
    bool open = false;
    // A line or curve that follows a close, or opens the path, starts a
    // subpath at the current point: the subpath start, or (0, 0).
    bool needs_start = true;
    Point start(0.0f, 0.0f);
    Point last(0.0f, 0.0f);
    for (const Segment &s : segments) {
        switch (s.command) {
        case close:
            if (open) {
                end(true);
            }
            open = false;
            needs_start = true;
            last = start;
            continue;
        case move:
            if (open) {
                end(false);
            }
            point(Point(s.end), true);
            open = false;
            needs_start = false;
            start = s.end;
            break;
        case line:
        case cubic:
            if (needs_start) {
                point(Point(last), true);
                needs_start = false;
            }
            if (s.command == line) {
                point(Point(s.end), false);
            } else {
                curve(last, s.c1, s.c2, s.end);
            }
            open = true;
            break;
        default:
            break;
        }
        last = s.end;
    }
    if (open) {
        end(false);
    }
}

} // namespace tavrin::gnuVG
