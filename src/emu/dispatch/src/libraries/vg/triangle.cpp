// Pure functions; any thread.

#include "libraries/vg/triangle.h"

#include <cmath>

namespace tavrin::gnuVG {

// Solves p - a = u * (c - a) + v * (b - a) from dot products alone. With a (0,0), b (4,0), c (0,4)
// and p (1,1), the denominator is 256 and u and v are both 64 / 256 = 0.25; their sum of 0.5 is
// below 1, so p is inside.
bool point_in_triangle(const Point &a, const Point &b, const Point &c, const Point &p) {
    const Point e0 = c - a;
    const Point e1 = b - a;
    const Point e2 = p - a;
    const float d00 = dot(e0, e0);
    const float d11 = dot(e1, e1);
    const float d01 = dot(e0, e1);
    const float d02 = dot(e0, e2);
    const float d12 = dot(e1, e2);
    const float denominator = d00 * d11 - d01 * d01;
    if (denominator == 0.0f) {
        return false;
    }
    const float inv = 1.0f / denominator;
    const float u = inv * (d11 * d02 - d01 * d12);
    // Written as a negated test so that a NaN u is refused too.
    if (!(u > 0.0f)) {
        return false;
    }
    const float v = inv * (d00 * d12 - d01 * d02);
    return v > 0.0f && u + v < 1.0f;
}

namespace {
// Whether d / f lies in 0..1, without dividing; an f of 0 (parallel lines) is never within.
bool within(float f, float d) { return (f > 0.0f && d >= 0.0f && d <= f) || (f < 0.0f && d >= f && d <= 0.0f); }
} // namespace

bool edgeAgainstTriangleEdges(const Point &p0, const Point &p1, const Point &u0, const Point &u1, const Point &u2) {
    const float ax = check_coordinate(p1.x - p0.x);
    const float ay = check_coordinate(p1.y - p0.y);
    const Point *edges[3][2] = {{&u0, &u1}, {&u1, &u2}, {&u2, &u0}};
    for (const auto &edge : edges) {
        const Point &q0 = *edge[0];
        const Point &q1 = *edge[1];
        const float bx = q0.x - q1.x;
        const float by = q0.y - q1.y;
        const float cx = p0.x - q0.x;
        const float cy = p0.y - q0.y;
        const float f = ay * bx - ax * by;
        const float d = by * cx - bx * cy;
        if (!within(f, d)) {
            continue;
        }
        const float e = ax * cy - ay * cx;
        // d / f is the position along p0-p1 and e / f the position along q0-q1. The tolerances
        // keep e / f off both ends of the triangle's edge and drop nearly parallel pairs.
        if (std::fabs(e) >= 0.0005f && std::fabs(f) >= 0.0005f && std::fabs(e - f) >= 0.0005f && within(f, e)) {
            return true;
        }
    }
    return false;
}

bool Triangle::overlap_triangle(const Triangle &o) const {
    if (edgeAgainstTriangleEdges(a, b, o.a, o.b, o.c) || edgeAgainstTriangleEdges(b, c, o.a, o.b, o.c) ||
        edgeAgainstTriangleEdges(c, a, o.a, o.b, o.c)) {
        return true;
    }
    // Reached when no edges cross: one triangle may still lie wholly inside the other, which a
    // corner test in each direction finds.
    return o.contains_point(a) || contains_point(o.a) || o.contains_point(b) || contains_point(o.b) ||
           o.contains_point(c) || contains_point(o.c);
}

} // namespace tavrin::gnuVG
