// Guest OS thread only; no shared state.

#include "libraries/vg/simplified_path.h"

#include <common/log.h>

#include <algorithm>
#include <cmath>

namespace tavrin::gnuVG {

namespace {
// Reduces a path of OpenVG commands to move, line, cubic and close segments in absolute
// coordinates and keeps a bounding box of their points. simplify_path walks the commands and the
// coordinates together, with coordinates_of_command telling how far each command advances. The
// current point runs through the whole walk: relative commands add it, and append_cubic and
// approximate_arc move it by reference. Arcs become up to four quarter cubics, or fewer with a
// shorter one for the rest.
constexpr float kappa = 0.5522847f;
// Control and end points of the unit circle's four quarters, counterclockwise from (1, 0). Each
// quarter starts where the one before ends, so the start point is not stored.
const Point quarter_arcs[4][3] = {
    {Point(1.0f, kappa), Point(kappa, 1.0f), Point(0.0f, 1.0f)},
    {Point(-kappa, 1.0f), Point(-1.0f, kappa), Point(-1.0f, 0.0f)},
    {Point(-1.0f, -kappa), Point(-kappa, -1.0f), Point(0.0f, -1.0f)},
    {Point(kappa, -1.0f), Point(1.0f, -kappa), Point(1.0f, 0.0f)},
};
constexpr double pi = 3.14159265358979323846;
} // namespace

// Bit 0 marks a relative command and does not change the count: 4 and 5 are both lines with two
// values. An arc has five: two radii, the rotation and the end point. Unknown commands count as 0
// and consume nothing.
u32 coordinates_of_command(u8 command) {
    switch (command & 0xFE) {
    case 0:
        return 0;
    case 2:
    case 4:
        return 2;
    case 6:
    case 8:
        return 1;
    case 10:
        return 4;
    case 12:
        return 6;
    case 14:
        return 2;
    case 16:
        return 4;
    case 18:
    case 20:
    case 22:
    case 24:
        return 5;
    default:
        return 0;
    }
}

// An eighth of a target pixel, expressed in source units along each axis. Subtracting the mapped
// origin removes the translation; a scale of 4 gives 0.125 / 4 = 0.03125. The matrix must not
// collapse an axis, as its length is the divisor.
Point calculate_pixelsize(const Matrix &m) {
    const Point origin = m.map_point(Point(0.0f, 0.0f));
    const Point ux = m.map_point(Point(1.0f, 0.0f)) - origin;
    const Point uy = m.map_point(Point(0.0f, 1.0f)) - origin;
    return Point(0.125f / ux.length(), 0.125f / uy.length());
}

// The first point sets both corners, so a path far from the origin does not get (0, 0) into its
// box. For cubics the control points are added too; the box then surely encloses the curve but can
// be larger than it.
void SimplifiedPath::add_bounds(const Point &p) {
    if (!bounds_started_) {
        bounds_started_ = true;
        bounds_min = p;
        bounds_max = p;
        return;
    }
    bounds_min = Point(std::min(bounds_min.x, p.x), std::min(bounds_min.y, p.y));
    bounds_max = Point(std::max(bounds_max.x, p.x), std::max(bounds_max.y, p.y));
}

void SimplifiedPath::append_cubic(const Point &c1, const Point &c2, const Point &end, Point &current) {
    segments.push_back({cubic, c1, c2, end});
    add_bounds(c1);
    add_bounds(c2);
    add_bounds(end);
    current = end;
}

void SimplifiedPath::simplify_path(const u8 *commands, const float *coords, u64 segment_count, u64 coordinate_count) {
    segments.clear();
    bounds_started_ = false;
    if (segment_count == 0) {
        return;
    }
    Point current(0.0f, 0.0f);
    Point start(0.0f, 0.0f);
    u64 at = 0;
    for (u64 i = 0; i < segment_count; ++i) {
        const u8 command = commands[i];
        const u32 count = coordinates_of_command(command);
        if (at + count > coordinate_count) {
            break; // storage keeps them in step; a short tail is not drawn
        }
        const float *c = coords + at;
        // The coordinates are consumed before the switch, so a command that adds no segment, such
        // as the unsupported smooth curves, still leaves the following ones aligned.
        at += count;
        const bool relative = (command & 1) != 0;
        // Taken once per command, so all points of a relative curve count from the point where the
        // curve starts and not from each other.
        const Point offset = relative ? current : Point(0.0f, 0.0f);
        switch (command & 0xFE) {
        case 0:
            segments.push_back({close, Point(), Point(), Point()});
            // Closing returns to the point of the last move, and a relative command that follows
            // counts from there.
            current = start;
            break;
        case 2: {
            const Point target = Point(c[0], c[1]) + offset;
            segments.push_back({move, Point(), Point(), target});
            current = start = target;
            add_bounds(target);
            break;
        }
        case 4: {
            const Point target = Point(c[0], c[1]) + offset;
            segments.push_back({line, Point(), Point(), target});
            current = target;
            add_bounds(target);
            break;
        }
        case 6: {
            const Point target(c[0] + (relative ? current.x : 0.0f), current.y);
            segments.push_back({line, Point(), Point(), target});
            add_bounds(target);
            current = target;
            break;
        }
        case 8: {
            const Point target(current.x, c[0] + (relative ? current.y : 0.0f));
            segments.push_back({line, Point(), Point(), target});
            add_bounds(target);
            current = target;
            break;
        }
        case 10: {
            const Point q = Point(c[0], c[1]) + offset;
            const Point p = Point(c[2], c[3]) + offset;
            // Raises the quadratic to a cubic with the same shape by going two thirds of the way
            // from each end to its control point. From (0,0) with q = (3,6) and p = (6,0) the
            // controls become (2,4) and (4,4).
            const Point c1 = current + (q - current) * 0.6666667f;
            const Point c2 = p + (q - p) * 0.6666667f;
            append_cubic(c1, c2, p, current);
            break;
        }
        case 12:
            append_cubic(Point(c[0], c[1]) + offset, Point(c[2], c[3]) + offset, Point(c[4], c[5]) + offset,
                         current);
            break;
        case 14:
            LOG_ERROR(hle_dispatcher, "SQuadTo segment found - not supported.");
            break;
        case 16:
            LOG_ERROR(hle_dispatcher, "SCubicTo segment found - not supported.");
            break;
        case 18:
        case 20:
        case 22:
        case 24: {
            // 18 is the small counterclockwise arc, 20 the small clockwise, 22 the large
            // counterclockwise and 24 the large clockwise one.
            const u8 kind = command & 0xFE;
            approximate_arc(c, current, relative, kind == 18 || kind == 22, kind >= 22);
            break;
        }
        default:
            break;
        }
    }
}

// Rescales the plane so that the ellipse becomes a unit circle, finds the centre and the sweep
// there, and maps ready-made circle pieces back through a matrix. An arc whose end equals its
// start adds nothing.
void SimplifiedPath::approximate_arc(const float arc[5], Point &current, bool relative, bool ccw, bool large) {
    float rh = std::fabs(arc[0]);
    float rv = std::fabs(arc[1]);
    const float rot = arc[2];
    const Point p0 = current;
    const Point p1 = Point(arc[3], arc[4]) + (relative ? current : Point(0.0f, 0.0f));
    if (p1 == p0) {
        return;
    }
    if (rh == 0.0f || rv == 0.0f) {
        // A zero radius makes the arc its chord.
        segments.push_back({line, Point(), Point(), p1});
        add_bounds(p1);
        current = p1;
        return;
    }
    {
        const float rad = rot * 0.01745329f;
        const float hx = (p0.x - p1.x) * 0.5f;
        const float hy = (p0.y - p1.y) * 0.5f;
        const float xp = std::cos(rad) * hx + std::sin(rad) * hy;
        const float yp = -std::sin(rad) * hx + std::cos(rad) * hy;
        // A value above 1 means the ellipse is too small to span both ends, and its root is the
        // growth needed. Radii of 1 over a chord of 4 give l = 4, so both radii double to 2.
        const float l = xp * xp / (rh * rh) + yp * yp / (rv * rv);
        if (l > 1.0f) {
            rh *= std::sqrt(l);
            rv *= std::sqrt(l);
        }
    }
    const double rad = rot * 0.017453292519943295;
    const double cs = std::cos(rad);
    const double sn = std::sin(rad);
    const auto to_unit = [&](const Point &p, double &ux, double &uy) {
        ux = (p.x * cs + p.y * sn) / rh;
        uy = (-p.x * sn + p.y * cs) / rv;
    };
    double q0x, q0y, q1x, q1y;
    to_unit(p0, q0x, q0y);
    to_unit(p1, q1x, q1y);
    const double dx = q0x - q1x;
    const double dy = q0y - q1y;
    const double d2 = dx * dx + dy * dy;
    if (d2 == 0.0 || 1.0 / d2 - 0.25 < -1e-7) {
        // The radii cannot reach: half an ellipse over the chord.
        Matrix m;
        m.translate((p0.x + p1.x) * 0.5f, (p0.y + p1.y) * 0.5f);
        // The direction from p1 to p0 turns the circle's (1, 0) towards the start, so that the two
        // quarters run from p0 to p1.
        m.rotate(static_cast<float>(std::atan2(-(p1.y - p0.y), -(p1.x - p0.x))));
        m.scale(rh, rv);
        if (!ccw) {
            m.scale(1.0f, -1.0f);
        }
        append_cubic(m.map_point(quarter_arcs[0][0]), m.map_point(quarter_arcs[0][1]),
                     m.map_point(quarter_arcs[0][2]), current);
        append_cubic(m.map_point(quarter_arcs[1][0]), m.map_point(quarter_arcs[1][1]), p1, current);
        return;
    }
    // Times the chord length this is the distance from the chord's middle to the centre. The
    // tolerance above admits slightly negative values, which the maximum keeps out of the root.
    const double f = std::sqrt(std::max(1.0 / d2 - 0.25, 0.0));
    const double mx = (q0x + q1x) * 0.5;
    const double my = (q0y + q1y) * 0.5;
    // Two circles pass through both ends, and the flags choose one. From (1,0) to (0,1) the
    // centres are (0,0) and (1,1); the small counterclockwise arc takes (0,0).
    const double sign = ccw == large ? 1.0 : -1.0;
    const double cx = mx + sign * f * -dy;
    const double cy = my + sign * f * dx;
    const Point centre(static_cast<float>(cx * rh * cs - cy * rv * sn), static_cast<float>(cx * rh * sn + cy * rv * cs));

    // Start angle and sweep in the unit frame, so that ellipses whose radii
    // differ follow the ellipse and not a rotated copy of it.
    const double v0x = q0x - cx, v0y = q0y - cy;
    const double v1x = q1x - cx, v1y = q1y - cy;
    // The absolute value is the smaller angle between the two ends, and a large arc takes the rest
    // of the circle, 270 degrees instead of 90. The direction is not in the sweep: the mirroring
    // in the matrix supplies it.
    float sweep = std::fabs(static_cast<float>(std::atan2(v0x * v1y - v0y * v1x, v0x * v1x + v0y * v1y)));
    if (large) {
        sweep = static_cast<float>(2.0 * pi - sweep);
    }
    Matrix m;
    m.translate(centre.x, centre.y);
    m.rotate(static_cast<float>(rad));
    m.scale(rh, rv);
    m.rotate(static_cast<float>(std::atan2(v0y, v0x)));
    if (!ccw) {
        m.scale(1.0f, -1.0f);
    }
    // Whole quarters come first: a sweep of 200 degrees gives q = 2 and a rest of 20. A rest under
    // 0.0005 radians is dropped so that no sliver follows.
    const int q = std::min(4, static_cast<int>(2.0 * sweep / pi));
    double r = sweep - q * pi / 2.0;
    if (std::fabs(r) < 0.0005) {
        r = 0.0;
    }
    for (int i = 0; i < q; ++i) {
        // The last piece ends on p1 itself and not on a mapped point, so rounding leaves no gap
        // before the next segment.
        const bool last = i == q - 1 && r <= 0.0;
        append_cubic(m.map_point(quarter_arcs[i][0]), m.map_point(quarter_arcs[i][1]),
                     last ? p1 : m.map_point(quarter_arcs[i][2]), current);
    }
    if (r > 0.0) {
        Matrix turn;
        turn.rotate(static_cast<float>(q * pi / 2.0));
        const float rf = static_cast<float>(r);
        // The control length for an arc of angle rf; at a quarter turn it gives about 0.5523, the
        // same as kappa. u2 lies that far back along the tangent from the end. The piece is built
        // at angle 0 and turned past the finished quarters before m stretches it.
        const float k = std::tan(rf / 4.0f) * 1.3333334f;
        const Point u1(1.0f, k);
        const Point u2(std::cos(rf) + k * std::sin(rf), std::sin(rf) - k * std::cos(rf));
        append_cubic(m.map_point(turn.map_point(u1)), m.map_point(turn.map_point(u2)), p1, current);
    }
}

} // namespace tavrin::gnuVG
