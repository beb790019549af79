// The OpenVG geometry that needs no GL: matrices, path simplification and
// flattening, stroke outlines, the triangle tests, the blur kernels and the
// generated shader texts.

#include "libraries/vg/gauss.h"
#include "libraries/vg/geometry.h"
#include "libraries/vg/pixel_format.h"
#include "libraries/vg/vg_enums.h"
#include "libraries/vg/shader_text.h"
#include "libraries/vg/simplified_path.h"
#include "libraries/vg/stroker.h"
#include "libraries/vg/triangle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

namespace tavrin::gnuVG {
namespace {

// Feeds small inputs to the vector graphics code and compares the results with values that can be
// worked out by hand. Command bytes and coordinates go through simplify to become segments; stroke
// passes those segments to the stroker and keeps the vertex and index lists it emits, from which
// dash_ranges reads x extents. The pixel test holds the row conversions to pack_one, a plain
// one-pixel model. Equality is exact where a value has to come out to the bit, and a tolerance is
// given where rounding may enter.
constexpr float pi = 3.14159265358979f;

TEST(vg_matrix, guest_order_round_trips_and_maps_points) {
    // Columns follow one another, so the translation (10, 20) sits in elements 6 and 7. The point
    // (1, 1) becomes 2 * 1 + 10 = 12 and 3 * 1 + 20 = 23.
    const float m[9] = {2, 0, 0, 0, 3, 0, 10, 20, 1};
    Matrix a;
    a.load_column_major(m);
    float back[9];
    a.store_column_major(back);
    EXPECT_EQ(std::vector<float>(back, back + 9), std::vector<float>(m, m + 9));
    const Point p = a.map_point(Point(1, 1));
    EXPECT_EQ(p.x, 12.0f);
    EXPECT_EQ(p.y, 23.0f);
}

TEST(vg_matrix, operations_follow_their_formulas) {
    Matrix r;
    // 90 degrees in radians, rounded to float after the multiplication by pi and again after the
    // one by 1/180. The result is not exactly half of pi, which is why the cosine is tiny but not
    // zero.
    r.rotate(static_cast<float>(static_cast<float>(90.0 * 3.141592653589793) * 0.0055555557f));
    EXPECT_NEAR(r.a[0][0], 0.0f, 1e-6f);
    EXPECT_NE(r.a[0][0], 0.0f) << "the single-precision cosine is not exactly 0";
    // The first index is the row: minus the sine stands in row 0, column 1, the plain sine in row
    // 1, column 0.
    EXPECT_FLOAT_EQ(r.a[0][1], -1.0f);
    EXPECT_FLOAT_EQ(r.a[1][0], 1.0f);

    Matrix projective;
    // A bottom row other than (0, 0, 1) shows that translate, scale and shear touch the upper two
    // rows alone. A full matrix product would turn a[2][2] into 0.5 * 3 + 1 = 2.5 at the
    // translation.
    projective.a[2][0] = 0.5f;
    projective.translate(3, 4);
    projective.scale(2, 2);
    projective.shear(1, 0);
    EXPECT_EQ(projective.a[2][0], 0.5f);
    EXPECT_EQ(projective.a[2][1], 0.0f);
    EXPECT_EQ(projective.a[2][2], 1.0f);
    EXPECT_EQ(projective.a[0][2], 3.0f);

    Matrix singular;
    // A zero scale makes the determinant zero. invert then has to answer false and leave the
    // matrix as it was, so a caller may go on using it.
    singular.scale(0, 1);
    const Matrix before = singular;
    EXPECT_FALSE(singular.invert());
    EXPECT_EQ(singular, before);

    Matrix affine;
    affine.translate(5, -2);
    affine.scale(4, 0.5f);
    Matrix inverse = affine;
    ASSERT_TRUE(inverse.invert());
    // The bottom row of an affine inverse is compared exactly, since a rounding error there would
    // make the matrix projective. The product below only has to be near the identity: 4 * -1.25 +
    // 5 = 0 in its translation.
    EXPECT_EQ(inverse.a[2][0], 0.0f);
    EXPECT_EQ(inverse.a[2][2], 1.0f);
    Matrix product;
    product.multiply(affine, inverse);
    EXPECT_NEAR(product.a[0][0], 1.0f, 1e-6f);
    EXPECT_NEAR(product.a[0][2], 0.0f, 1e-6f);
}

TEST(vg_matrix, surface_matrix_maps_pixels_to_device_coordinates) {
    Matrix s;
    // The operation added last acts on a point first. For (100, 50) on a 200 by 100 surface: the
    // last scale gives (0.5, 0.5), doubling gives (1, 1), and the translation gives (0, 0).
    s.translate(-1, -1);
    s.scale(2, 2);
    s.scale(1.0f / 200, 1.0f / 100);
    const Point centre = s.map_point(Point(100, 50));
    EXPECT_FLOAT_EQ(centre.x, 0.0f);
    EXPECT_FLOAT_EQ(centre.y, 0.0f);
    const Point corner = s.map_point(Point(0, 0));
    EXPECT_FLOAT_EQ(corner.x, -1.0f);
    EXPECT_FLOAT_EQ(corner.y, -1.0f);
    EXPECT_THROW(Point(std::nanf(""), 0), CoordinateIsNaN);
}

// Runs one command list through a fresh SimplifiedPath, so no bounds or segments carry over
// between cases. The bytes are OpenVG segment commands, whose lowest bit means relative: 4 is a
// line to a point, 5 a line by an offset. Both lengths are passed along, the second counting
// floats, not points.
SimplifiedPath simplify(const std::vector<u8> &commands, const std::vector<float> &coords) {
    SimplifiedPath p;
    p.simplify_path(commands.data(), coords.data(), commands.size(), coords.size());
    return p;
}

TEST(vg_simplify, relative_segments_close_and_quadratics) {
    // Move, close, relative line: after a close the current point is the
    // subpath start.
    SimplifiedPath a = simplify({2, 0, 5}, {10, 10, 5, 0});
    ASSERT_EQ(a.segments.size(), 3u);
    EXPECT_EQ(a.segments[2].end, Point(15, 10));

    SimplifiedPath b = simplify({2, 4, 3}, {0, 0, 10, 10, 5, 5});
    // The relative move counts from the end of the line, (10, 10), and not from the start of its
    // subpath: 10 + 5 = 15.
    EXPECT_EQ(b.segments[2].end, Point(15, 15));

    SimplifiedPath q = simplify({2, 10}, {0, 0, 3, 3, 6, 0});
    ASSERT_EQ(q.segments[1].command, SimplifiedPath::cubic);
    // Raising a quadratic to a cubic puts each control two thirds of the way from an end to the
    // old control (3, 3): from (0, 0) that is (2, 2), from (6, 0) it is (4, 2).
    EXPECT_NEAR(q.segments[1].c1.x, 2.0f, 1e-5f);
    EXPECT_NEAR(q.segments[1].c1.y, 2.0f, 1e-5f);
    EXPECT_NEAR(q.segments[1].c2.x, 4.0f, 1e-5f);
    EXPECT_NEAR(q.segments[1].c2.y, 2.0f, 1e-5f);
    // The box holds control points.
    EXPECT_NEAR(q.bounds_max.y, 2.0f, 1e-5f);

    // Only closes: the box keeps its previous value.
    q.simplify_path(std::vector<u8>{0, 0}.data(), nullptr, 2, 0);
    EXPECT_NEAR(q.bounds_max.x, 6.0f, 1e-5f);
}

TEST(vg_simplify, arcs_end_exactly_and_scale_up_their_radii) {
    // A quarter of the unit circle: one cubic ending exactly at (0, 1).
    SimplifiedPath quarter = simplify({2, 18}, {1, 0, 1, 1, 0, 0, 1});
    ASSERT_EQ(quarter.segments.size(), 2u);
    EXPECT_EQ(quarter.segments[1].command, SimplifiedPath::cubic);
    EXPECT_EQ(quarter.segments[1].end, Point(0, 1));
    // The first control leaves (1, 0) along the tangent, straight up, by 4/3 * (sqrt(2) - 1) =
    // 0.5522847, the usual handle length for a quarter circle.
    EXPECT_NEAR(quarter.segments[1].c1.x, 1.0f, 1e-5f);
    EXPECT_NEAR(quarter.segments[1].c1.y, 0.5522847f, 1e-5f);

    // Same end point: nothing.
    SimplifiedPath same = simplify({2, 18}, {1, 0, 1, 1, 0, 1, 0});
    // The move is the one segment left.
    EXPECT_EQ(same.segments.size(), 1u);

    // Radius 1 between points 4 apart: scaled up to 2, half a circle whose
    // top reaches y = 2.
    SimplifiedPath grown = simplify({2, 18}, {-2, 0, 1, 1, 0, 2, 0});
    ASSERT_GE(grown.segments.size(), 3u);
    EXPECT_EQ(grown.segments.back().end, Point(2, 0));
    float lowest = 0;
    // Only segment ends are looked at, so -2 is found because the half circle is split at its
    // lowest point, (0, -2).
    for (const auto &s : grown.segments) {
        lowest = std::min(lowest, s.end.y);
    }
    EXPECT_NEAR(lowest, -2.0f, 1e-4f) << "counter-clockwise from (-2, 0) to (2, 0) passes below";

    // Large arcs go the long way round.
    SimplifiedPath large = simplify({2, 22}, {1, 0, 1, 1, 0, 0, 1});
    // The move and three cubics of a quarter turn each. The circle is now the one around (1, 1),
    // the other of the two with radius 1 through both points.
    EXPECT_EQ(large.segments.size(), 4u) << "three quarters";
    EXPECT_EQ(large.segments.back().end, Point(0, 1));

    // An ellipse's arc stays on the ellipse.
    SimplifiedPath ellipse = simplify({2, 18, 18}, {2, 0, 2, 1, 0, -2, 0, 2, 1, 0, 2, 0});
    for (const auto &s : ellipse.segments) {
        EXPECT_NEAR(s.end.x * s.end.x / 4 + s.end.y * s.end.y, 1.0f, 1e-4f);
    }
    EXPECT_NEAR(ellipse.bounds_max.y, 1.0f, 1e-5f) << "the controls of the top half reach the radius";

    // A zero radius is the chord.
    SimplifiedPath chord = simplify({2, 18}, {0, 0, 0, 3, 0, 5, 5});
    // One zero radius is enough: the vertical one is 3 here.
    EXPECT_EQ(chord.segments[1].command, SimplifiedPath::line);
}

TEST(vg_flatten, tolerance_and_straight_cubics) {
    Matrix scale2;
    scale2.scale(2, 4);
    const Point t = calculate_pixelsize(scale2);
    // The tolerance is an eighth of a pixel brought back into path units on each axis: 0.125 / 2 =
    // 0.0625 and 0.125 / 4 = 0.03125.
    EXPECT_FLOAT_EQ(t.x, 0.0625f);
    EXPECT_FLOAT_EQ(t.y, 0.03125f);

    std::vector<Point> out;
    const auto collect = [&](const Point &p) { out.push_back(p); };
    flatten_budget budget;
    // All controls lie on the chord, so one point is enough. It is the end point: the start is
    // never handed to the callback, and a caller has to have it already.
    flatten_curve(Point(0.125f, 0.125f), Point(0, 0), Point(1, 0), Point(2, 0), Point(3, 0), budget, collect);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], Point(3, 0));

    out.clear();
    flatten_curve(Point(0.125f, 0.125f), Point(0, 0), Point(0, 100), Point(100, 100), Point(100, 0), budget,
                  collect);
    EXPECT_GT(out.size(), 8u);
    EXPECT_EQ(out.back(), Point(100, 0));
    // The controls' x values 0, 0, 100, 100 never fall, so x rises along the whole curve and a
    // piece emitted out of order would show as a step back.
    for (std::size_t i = 1; i < out.size(); ++i) {
        EXPECT_LE(out[i - 1].x, out[i].x) << "points come from start to end";
    }
    out.clear();
    // No piece is ever flat enough for a zero tolerance, so splitting stops at the depth limit
    // alone: 15 halvings give at most 32768 points.
    flatten_curve(Point(0, 0), Point(0, 0), Point(0, 100), Point(100, 100), Point(100, 0), budget, collect);
    EXPECT_GT(out.size(), 1000u);
    EXPECT_LE(out.size(), 1u << 15) << "the depth limit bounds a zero tolerance";
}

TEST(vg_flatten, a_spent_budget_ends_curves_where_they_end) {
    std::vector<Point> out;
    const auto collect = [&](const Point &p) { out.push_back(p); };
    // Far fewer than the thousands of points this curve gives at zero tolerance, so the budget
    // runs out midway. The pieces still waiting then go out unsplit, which keeps the order and the
    // true end point.
    flatten_budget budget{100};
    flatten_curve(Point(0, 0), Point(0, 0), Point(0, 100), Point(100, 100), Point(100, 0), budget, collect);
    EXPECT_EQ(budget.left, 0u);
    EXPECT_LE(out.size(), 100u + 15) << "the pieces left on the stack";
    EXPECT_EQ(out.back(), Point(100, 0));
    for (std::size_t i = 1; i < out.size(); ++i) {
        EXPECT_LE(out[i - 1].x, out[i].x) << "points come from start to end";
    }
    out.clear();
    // The budget is passed by reference and shared between curves: the first one left 0, so this
    // loop, wide as it is, is not split at all.
    flatten_curve(Point(0, 0), Point(100, 0), Point(100, 100), Point(0, 100), Point(0, 0), budget, collect);
    EXPECT_EQ(out, (std::vector<Point>{Point(0, 0)})) << "with nothing left, a curve is its end point";
}

// Collects what the stroker emits, one entry in each list per callback. Both arrays are copied
// during the call, so nothing kept here points into the stroker's memory. A vertex is two floats,
// so an index i refers to floats 2 * i and 2 * i + 1 of the same entry.
struct stroke_capture {
    std::vector<std::vector<float>> vertices;
    std::vector<std::vector<u32>> indices;
    void operator()(const StrokeData &d) {
        vertices.emplace_back(d.vertices, d.vertices + 2 * d.vertex_count);
        indices.emplace_back(d.indices, d.indices + d.index_count);
    }
};

// Strokes a path and returns all pieces together. The lambda captures the result by reference, so
// every callback adds to the same capture.
stroke_capture stroke(const SimplifiedPath &path, stroke_params params) {
    stroke_capture c;
    get_stroke_shape(path, params, [&](const StrokeData &d) { c(d); });
    return c;
}

TEST(vg_stroke, butt_and_square_caps) {
    const SimplifiedPath line = simplify({2, 4}, {0, 0, 10, 0});
    stroke_params p;
    p.width = 2;
    stroke_capture butt = stroke(line, p);
    ASSERT_EQ(butt.vertices.size(), 1u);
    // A quad is stored as start and end on the left side, then start and end on the right, each
    // half the width (1) from the line. dash_ranges relies on this order.
    EXPECT_EQ(butt.vertices[0], (std::vector<float>{0, 1, 10, 1, 0, -1, 10, -1}));
    EXPECT_EQ(butt.indices[0], (std::vector<u32>{0, 1, 2, 1, 3, 2}));

    p.cap_style = 0x1702;
    stroke_capture square = stroke(line, p);
    // A square cap moves each end out by half the width, from 0 to -1 and from 10 to 11, without
    // adding vertices.
    EXPECT_EQ(square.vertices[0], (std::vector<float>{-1, 1, 11, 1, -1, -1, 11, -1}));
}

TEST(vg_stroke, round_caps_and_joins_count_their_fan_steps) {
    const SimplifiedPath line = simplify({2, 4}, {0, 0, 10, 0});
    stroke_params p;
    p.width = 2;
    p.cap_style = 0x1701;
    stroke_capture round = stroke(line, p);
    // Two fans of 12 steps: 12 triangles each beside the quad's two.
    EXPECT_EQ(round.indices[0].size(), 3u * (2 + 12 + 12));

    const SimplifiedPath corner = simplify({2, 4, 4}, {0, 0, 10, 0, 10, 10});
    p.cap_style = 0x1700;
    p.join_style = 0x1801;
    stroke_capture joined = stroke(corner, p);
    // Two quads make 4 triangles. The join turns by a right angle, half of a cap's half turn, and
    // so takes 6 steps where a cap takes 12.
    EXPECT_EQ(joined.indices[0].size(), 3u * (4 + 6));
}

TEST(vg_stroke, miter_limit_decides_between_tip_and_bevel) {
    const SimplifiedPath corner = simplify({2, 4, 4}, {0, 0, 10, 0, 10, 10});
    stroke_params p;
    p.width = 2;
    // For a right angle the ratio of miter length to width is 1 / sin(45 degrees), about 1.414.
    // That is within a limit of 4, so the tip is drawn, and above the 1.2 set further down, where
    // only the bevel stays.
    p.miter_limit = 4;
    stroke_capture mitred = stroke(corner, p);
    // Two quads (two triangles each), the bevel and the tip.
    ASSERT_EQ(mitred.indices[0].size(), 3u * 6);
    const auto &v = mitred.vertices[0];
    // The tip is the last vertex written, so it is read from the end of the list: one half width
    // right of and one below the corner (10, 0).
    EXPECT_NEAR(v[v.size() - 2], 11.0f, 1e-5f);
    EXPECT_NEAR(v[v.size() - 1], -1.0f, 1e-5f) << "the outer corner of the square miter";

    p.miter_limit = 1.2f;
    stroke_capture bevelled = stroke(corner, p);
    EXPECT_EQ(bevelled.indices[0].size(), 3u * 5);

    const SimplifiedPath straight = simplify({2, 4, 4}, {0, 0, 5, 0, 10, 0});
    EXPECT_EQ(stroke(straight, p).indices[0].size(), 3u * 4) << "collinear pieces join with nothing";
    const SimplifiedPath zero = simplify({2, 4, 4}, {0, 0, 5, 0, 5, 0});
    EXPECT_EQ(stroke(zero, p).indices[0].size(), 3u * 2) << "a zero-length piece adds nothing";
}

// The x ranges that a stroke of a line along the x axis covers.
std::vector<std::pair<float, float>> dash_ranges(const stroke_capture &c) {
    std::vector<std::pair<float, float>> out;
    for (const auto &v : c.vertices) {
        // Each quad has four vertices, eight floats. Float 0 is the x of its start and float 2 the
        // x of its end. This holds only for strokes without joins or round caps, whose extra
        // vertices would shift the later quads.
        for (std::size_t q = 0; q + 8 <= v.size(); q += 8) {
            out.emplace_back(v[q], v[q + 2]);
        }
    }
    return out;
}

TEST(vg_stroke, dash_phases_and_hostile_patterns) {
    const SimplifiedPath line = simplify({2, 4}, {0, 0, 10, 0});
    stroke_params p;
    p.width = 2;
    p.dash_pattern = {4, 2};
    using ranges = std::vector<std::pair<float, float>>;
    // 4 on and 2 off from x = 0: a dash to 4, a gap to 6, and a dash that the end of the line cuts
    // at 10.
    EXPECT_EQ(dash_ranges(stroke(line, p)), (ranges{{0, 4}, {6, 10}}));
    p.dash_phase = 5;
    // Starts in the gap with 1 left: dashes at [1, 5] and [7, 10].
    EXPECT_EQ(dash_ranges(stroke(line, p)), (ranges{{1, 5}, {7, 10}}));
    // 6005 is 1000 whole patterns of length 6 and 5 more, so the ranges are those of phase 5.
    p.dash_phase = 5 + 6 * 1000;
    EXPECT_EQ(dash_ranges(stroke(line, p)), (ranges{{1, 5}, {7, 10}})) << "the phase is taken modulo the sum";
    p.cap_style = 0x1702;
    EXPECT_EQ(dash_ranges(stroke(line, p)), (ranges{{1, 5}, {7, 10}})) << "no caps on dashes";

    // A phase this large only has to be taken without hanging or failing; what it draws is not
    // compared.
    p.dash_phase = 1e30f;
    stroke(line, p);
    // Followed literally, this pattern would cut the line into some 5e30 dashes. The stroker has
    // to stop at max_stroke_pieces, counted here as six indices a quad over all callbacks.
    p.dash_pattern = {1e-30f, 1e-30f};
    p.dash_phase = 0;
    stroke_capture tiny = stroke(line, p);
    u64 quads = 0;
    for (const auto &i : tiny.indices) {
        quads += i.size() / 6;
    }
    EXPECT_LE(quads, max_stroke_pieces);
}

TEST(vg_stroke, a_move_starts_a_subpath_and_a_close_joins_the_ends) {
    // Two moves in a row: the first is dropped, not stroked to the second.
    const SimplifiedPath moves = simplify({2, 2, 4}, {0, 0, 100, 0, 110, 0});
    stroke_params p;
    p.width = 2;
    stroke_capture c = stroke(moves, p);
    ASSERT_EQ(c.vertices.size(), 1u);
    // The stroke starts at the second move's x.
    EXPECT_EQ(c.vertices[0][0], 100.0f);

    const SimplifiedPath square = simplify({2, 4, 4, 4, 0}, {0, 0, 10, 0, 10, 10, 0, 10});
    stroke_capture closed = stroke(square, p);
    ASSERT_EQ(closed.indices.size(), 1u);
    // Four quads and four mitred corners (bevel + tip each).
    EXPECT_EQ(closed.indices[0].size(), 3u * (8 + 8));
}

// A subpath whose first piece has no length: the next piece is its first,
// joined to nothing. It used to be joined to the corners the stroker kept
// from the stroke before, indices far past this stroke's vertices.
TEST(vg_stroke, a_subpath_that_starts_with_an_empty_piece_joins_nothing_to_it) {
    std::vector<u8> zigzag_commands{2};
    std::vector<float> zigzag{0, 0};
    // Fifty pieces, far more than the strokes compared below, so a corner left over from this one
    // would have indices well beyond their vertex lists.
    for (int i = 1; i <= 50; ++i) {
        zigzag_commands.push_back(4);
        zigzag.push_back(2.0f * static_cast<float>(i));
        zigzag.push_back(static_cast<float>(3 * (i % 2)));
    }
    const SimplifiedPath long_stroke = simplify(zigzag_commands, zigzag);
    const SimplifiedPath corner = simplify({2, 4, 4}, {0, 0, 10, 0, 10, 10});
    // The same corner as above behind a line from (0, 0) to itself, so the output should match the
    // plain corner exactly.
    const SimplifiedPath empty_first = simplify({2, 4, 4, 4}, {0, 0, 0, 0, 10, 0, 10, 10});
    for (const u32 join : {0x1800u, 0x1801u, 0x1802u}) {
        for (const u32 cap : {0x1700u, 0x1701u, 0x1702u}) {
            SCOPED_TRACE(std::to_string(join) + " " + std::to_string(cap));
            stroke_params p;
            p.width = 2;
            p.join_style = join;
            p.cap_style = cap;
            // The long stroke runs before each of the two compared ones, so both start from the
            // same leftovers.
            stroke(long_stroke, p);
            const stroke_capture plain = stroke(corner, p);
            stroke(long_stroke, p);
            const stroke_capture c = stroke(empty_first, p);
            ASSERT_EQ(c.indices.size(), 1u);
            for (const u32 i : c.indices[0]) {
                // Two floats a vertex: the highest valid index is half the list's size less one.
                // ASSERT stops at the first bad index instead of reporting hundreds.
                ASSERT_LT(i, c.vertices[0].size() / 2);
            }
            EXPECT_EQ(c.indices[0], plain.indices[0]);
            EXPECT_EQ(c.vertices[0], plain.vertices[0]);
        }
    }
}

TEST(vg_triangle, strict_inside_and_overlap) {
    const Point a(0, 0), b(10, 0), c(0, 10);
    EXPECT_TRUE(point_in_triangle(a, b, c, Point(2, 2)));
    EXPECT_FALSE(point_in_triangle(a, b, c, Point(5, 0))) << "on an edge";
    EXPECT_FALSE(point_in_triangle(a, b, c, Point(0, 0))) << "on a corner";
    // Three points on one line enclose no area, so nothing is strictly inside them, not even a
    // point between the ends.
    EXPECT_FALSE(point_in_triangle(Point(0, 0), Point(1, 1), Point(2, 2), Point(1, 1))) << "degenerate";

    const Triangle t{a, b, c};
    // Neighbours that only touch along an edge do not count as overlapping; the other triangle
    // lies wholly across the edge from b to c.
    EXPECT_FALSE(t.overlap_triangle(Triangle{b, c, Point(10, 10)})) << "a shared edge only";
    // No edges cross here, so this case can be found only by testing a corner for being inside.
    EXPECT_TRUE(t.overlap_triangle(Triangle{Point(1, 1), Point(3, 1), Point(1, 3)})) << "inside";
    // The reverse case: no corner of either triangle is strictly inside the other, as (5, 5) lies
    // on the edge from b to c. The crossing edges alone give the answer.
    EXPECT_TRUE(t.overlap_triangle(Triangle{Point(5, -5), Point(5, 5), Point(-5, 5)})) << "crossing";
    EXPECT_FALSE(t.overlap_triangle(Triangle{Point(20, 20), Point(30, 20), Point(20, 30)}));
    Point nan_point;
    // The field is set directly because the constructor would already throw for a NaN. The edge
    // test has to make its own check.
    nan_point.x = std::nanf("");
    EXPECT_THROW(edgeAgainstTriangleEdges(Point(0, 0), nan_point, a, b, c), CoordinateIsNaN);
}

TEST(vg_gauss, kernels_fold_into_pairs_and_sum_to_one) {
    // The number of pairs is what the generated shader loops over: 2 for size 9 and 15 for size 58
    // come back as stepCount in the shader texts.
    EXPECT_EQ(fold_gauss_pairs(GetAppropriateSeparableGauss(9)).weights.size(), 2u);
    EXPECT_EQ(fold_gauss_pairs(GetAppropriateSeparableGauss(58)).weights.size(), 15u);
    for (int n = 2; n <= 129; ++n) {
        const std::vector<float> w = GetAppropriateSeparableGauss(n);
        ASSERT_EQ(w.size(), static_cast<std::size_t>(n));
        // The start value 0.0 is a double, so the sum itself adds next to no rounding to that of
        // the float weights.
        EXPECT_NEAR(std::accumulate(w.begin(), w.end(), 0.0), 1.0, 1e-5) << n;
        // The outermost weight must not fade to nothing, or the kernel would in effect be narrower
        // than asked for. For size 9 it has to exceed 0.02 / 9, about 0.0022.
        EXPECT_GT(w[0], 0.02f / n) << n;
        for (float v : w) {
            ASSERT_TRUE(std::isfinite(v)) << n;
        }
    }
    const std::string text = GenerateGaussFunctionCode(9, true);
    EXPECT_NE(text.find("const int stepCount = 2;"), std::string::npos);
    EXPECT_NE(text.find(" gWeights[1] = "), std::string::npos);
    EXPECT_NE(text.find("vec4 GaussianBlur( sampler2D tex0, vec2 centreUV, vec2 halfPixelOffset, vec2 pixelOffset )"),
              std::string::npos);
}

bool has_line(const std::string &text, const std::string &line) {
    // The newline ties the match to the end of a line but not to its beginning: a longer line with
    // the same ending matches too, and a last line without a newline does not.
    return text.find(line + "\n") != std::string::npos;
}

TEST(vg_shader_text, capability_sets_give_their_lines) {
    const std::string flat = build_fragment_shader_text(0x200);
    EXPECT_TRUE(has_line(flat, "  vec4 c = v_color;"));
    EXPECT_TRUE(has_line(flat, "  o_color = c;"));
    EXPECT_TRUE(has_line(build_vertex_shader_text(0x200), "uniform vec2 pre_translation;"));

    const std::string linear = build_fragment_shader_text(0x11);
    EXPECT_TRUE(has_line(linear, "uniform vec4 stop_colors[32];"));
    EXPECT_TRUE(has_line(linear, "    g = clamp(g, 0.0, 1.0);"));

    EXPECT_TRUE(has_line(build_vertex_shader_text(0x4), "layout (location = 1) in vec2 a_textureCoord;"));

    // The kernel size travels in the capability bits from bit 16 up: 58 there gives the 15 steps
    // checked below. Sizes up to 255 stay clear of bit 24, which the colour transform case uses.
    const std::string blur = build_fragment_shader_text(0x3 | 0x400 | (58u << 16));
    EXPECT_NE(blur.find("GaussianBlur( p_texture, p_textureCoord.xy, \n" + std::string(20, ' ') +
                        "vec2( pxl_n_half_pxl_size.z, 0 ),\n" + std::string(20, ' ') +
                        "vec2( pxl_n_half_pxl_size.x, 0 ) );"),
              std::string::npos);
    EXPECT_TRUE(has_line(blur, "    const int stepCount = 15;"));

    EXPECT_EQ(shader_version_header(true), "#version 300 es\n");
    EXPECT_TRUE(has_line(build_fragment_shader_text(0x1000000), "  o_color.a = c.a * ctransform_scale.a + ctransform_bias.a;"));
}

// One pixel by the layout rules, for the conversions to be held to.
std::vector<u8> pack_one(u8 r, u8 g, u8 b, u8 a, u32 format) {
    switch (format) {
    case 1:
    case 2:
        return {r, g, b, a};
    case 3: {
        // Five, six and five bits with red on top; the low bits are cut off, not rounded. Pure red
        // gives 0xF800, stored low byte first as 0x00, 0xF8.
        const u16 w = static_cast<u16>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
        return {static_cast<u8>(w), static_cast<u8>(w >> 8)};
    }
    case 4: {
        // Only the top bit of alpha is kept: 128 becomes 1 and 127 becomes 0.
        const u16 w = static_cast<u16>(((r >> 3) << 11) | ((g >> 3) << 6) | ((b >> 3) << 1) | (a >> 7));
        return {static_cast<u8>(w), static_cast<u8>(w >> 8)};
    }
    case 11:
        return {a};
    case 64:
        // Alpha is written as 255 whatever the pixel held.
        return {b, g, r, 255};
    default:
        return {b, g, r, a};
    }
}

TEST(vg_pixels, conversions_follow_the_scalar_rules) {
    // 200 * 128 / 255 is 100.4, giving 100. The way back, 25 * 255 / 128, is 49.8 and gives 50, so
    // it rounds to nearest. An alpha of 0 has no inverse and gives 0 instead of a division by
    // zero.
    EXPECT_EQ(premultiply(200, 128), 100);
    EXPECT_EQ(unpremultiply(25, 128), 50);
    EXPECT_EQ(unpremultiply(9, 0), 0);
    EXPECT_EQ(calculate_image_data_stride(130, 10), 0);
    EXPECT_EQ(calculate_image_data_stride(vg::sRGB_565, 10), 20);
    // Every (colour, alpha) pair, through the vector and the scalar paths.
    std::vector<u8> all(65536 * 4 + 12);
    // The low byte of i is the colour and the next one the alpha, so 65536 pixels hold each pair
    // once. Three more pixels leave a remainder after steps of 16 or 8, for which the scalar path
    // is needed.
    for (u32 i = 0; i < 65536 + 3; ++i) {
        const u32 a = (i >> 8) & 0xFF, c = i & 0xFF;
        // Three different values for the channels, such as 100, 155 and 50, so that a swapped pair
        // shows up.
        all[4 * i] = static_cast<u8>(c), all[4 * i + 1] = static_cast<u8>(255 - c), all[4 * i + 2] = static_cast<u8>(c / 2);
        all[4 * i + 3] = static_cast<u8>(a);
    }
    const u32 formats[9] = {1, 2, 3, 4, 11, 64, 65, 66, 129};
    // Rows long and short, which the wide loops take in steps of 16 and 8.
    for (const u32 count : {65536u + 3, 13u}) {
        for (u32 source : {vg::sRGBA_8888, vg::sRGBA_8888_PRE}) {
            for (u32 format : formats) {
                const u32 bpp = transfer_bytes_per_pixel(format);
                std::vector<u8> out(static_cast<std::size_t>(count) * bpp);
                pack_row(all.data(), count, source, format, out.data());
                // The colours change only when source and target differ in being premultiplied;
                // otherwise the bytes are just packed.
                const bool to_pre = vg::is_premultiplied(format) && !vg::is_premultiplied(source);
                const bool from_pre = !vg::is_premultiplied(format) && vg::is_premultiplied(source);
                int wrong = 0;
                for (u32 i = 0; i < count; ++i) {
                    u8 r = all[4 * i], g = all[4 * i + 1], b = all[4 * i + 2];
                    const u8 a = all[4 * i + 3];
                    if (to_pre) {
                        // Alpha is applied to the full 8-bit channels before pack_one cuts them
                        // down. The other order would lose bits first and give different results.
                        r = premultiply(r, a), g = premultiply(g, a), b = premultiply(b, a);
                    } else if (from_pre) {
                        r = unpremultiply(r, a), g = unpremultiply(g, a), b = unpremultiply(b, a);
                    }
                    const std::vector<u8> want = pack_one(r, g, b, a, format);
                    // Mismatches are counted and reported once per pair of formats, as an
                    // expectation per pixel could print 65539 failures.
                    wrong += std::vector<u8>(out.begin() + i * bpp, out.begin() + (i + 1) * bpp) != want;
                }
                EXPECT_EQ(wrong, 0) << "from " << source << " to " << format;
            }
        }
        for (u32 format : {vg::sRGBA_8888, vg::sXRGB_8888, vg::sARGB_8888, vg::sBGRA_8888}) {
            // Mode 0 only reorders, mode 1 premultiplies and mode 2 unpremultiplies, so the two
            // flags are never set together.
            for (int mode = 0; mode < 3; ++mode) {
                std::vector<u8> out(static_cast<std::size_t>(count) * 4);
                repack_row(all.data(), count, format, mode == 1, mode == 2, out.data());
                int wrong = 0;
                for (u32 i = 0; i < count; ++i) {
                    const u8 *p = &all[4 * i];
                    const bool reorder = format == vg::sXRGB_8888 || format == vg::sARGB_8888;
                    // The way back into red, green, blue, alpha order: sXRGB_8888 and sARGB_8888
                    // pixels have blue in their first byte, the other two have red there.
                    u8 r = reorder ? p[2] : p[0], g = p[1], b = reorder ? p[0] : p[2];
                    // The fourth byte of sXRGB_8888 is ignored and read as opaque. The conversions
                    // below use that 255 too, not the byte in memory.
                    const u8 a = format == vg::sXRGB_8888 ? 255 : p[3];
                    if (mode == 1) {
                        r = premultiply(r, a), g = premultiply(g, a), b = premultiply(b, a);
                    } else if (mode == 2) {
                        r = unpremultiply(r, a), g = unpremultiply(g, a), b = unpremultiply(b, a);
                    }
                    wrong += out[4 * i] != r || out[4 * i + 1] != g || out[4 * i + 2] != b || out[4 * i + 3] != a;
                }
                EXPECT_EQ(wrong, 0) << "format " << format << " mode " << mode;
            }
        }
    }
}

} // namespace
} // namespace tavrin::gnuVG
