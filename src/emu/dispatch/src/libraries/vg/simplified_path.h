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

// The points the curves of one fill or stroke may be flattened into. Past
// it every curve still ends where it ends but is no longer split: a path of
// far-off curves cannot make millions of points each.
inline constexpr u64 max_flattened_points = u64{1} << 20;

// The pixels a fill can reach: user units mapped (affinely) into a render
// target of width x height pixels. A piece of a curve whose control points
// all land outside it, a pixel around included, stays unsplit: its chord
// lies in the same hull, so no pixel of the target changes. A stroke widens
// the border by how far its outline reaches past the path.
struct visible_area {
    Matrix to_target;
    float width = 0, height = 0;
    float margin_x = 1.0f, margin_y = 1.0f;

    bool outside(const Point &p0, const Point &c1, const Point &c2, const Point &p3) const {
        const Point *corners[4] = {&p0, &c1, &c2, &p3};
        bool left = true, right = true, below = true, above = true;
        for (const Point *p : corners) {
            const float x = to_target.a[0][0] * p->x + to_target.a[0][1] * p->y + to_target.a[0][2];
            const float y = to_target.a[1][0] * p->x + to_target.a[1][1] * p->y + to_target.a[1][2];
            left = left && x < -margin_x;
            right = right && x > width + margin_x;
            below = below && y < -margin_y;
            above = above && y > height + margin_y;
        }
        return left || right || below || above;
    }
};

struct flatten_budget {
    u64 left = max_flattened_points;
    const visible_area *area = nullptr; // none: every piece may be split
};

// Emits the points of the flattened cubic, not its start point; a fixed
// stack of 16 pieces bounds one curve to 2^15 points, and each point takes
// one from the budget (with none left, the pieces on the stack end the
// curve). Pieces outside the budget's area are not split.
template <typename Emit>
void flatten_curve(const Point &tolerance, const Point &p0, const Point &c1, const Point &c2, const Point &p3,
                   flatten_budget &budget, Emit &&emit);

// Scratch kept between fills and strokes: one that a large path grew past
// `keep` elements is replaced by `keep` fresh ones (its contents go), so the
// heap gets the rest back.
template <typename T>
void release_beyond(std::vector<T> &scratch, std::size_t keep) {
    if (scratch.capacity() > keep) {
        std::vector<T>(keep).swap(scratch);
    }
}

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
                   flatten_budget &budget, Emit &&emit) {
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
        if ((mx <= tolerance.x && my <= tolerance.y) || d >= max_depth || budget.left == 0 ||
            (budget.area && budget.area->outside(pc.p0, pc.c1, pc.c2, pc.p3))) {
            if (budget.left > 0) {
                --budget.left;
            }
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
