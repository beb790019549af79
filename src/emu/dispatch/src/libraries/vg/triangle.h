#pragma once

// Point-in-triangle and triangle-overlap tests on single-precision points.
// Pure functions.

#include "libraries/vg/geometry.h"

namespace tavrin::gnuVG {

// Strict: points on an edge or a corner are outside; a degenerate triangle
// contains nothing.
bool point_in_triangle(const Point &a, const Point &b, const Point &c, const Point &p);

// Whether the segment p0-p1 crosses one of the edges u0-u1, u1-u2, u2-u0;
// touching within 0.0005 does not count.
bool edgeAgainstTriangleEdges(const Point &p0, const Point &p1, const Point &u0, const Point &u1, const Point &u2);

struct Triangle {
    Point a, b, c;

    bool contains_point(const Point &p) const { return point_in_triangle(a, b, c, p); }
    bool overlap_triangle(const Triangle &other) const;
};

} // namespace tavrin::gnuVG
