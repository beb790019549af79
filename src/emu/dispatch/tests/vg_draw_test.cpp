// OpenVG drawing through the rows onto a 256 x 256 EGL surface on llvmpipe,
// at scale 1 and 2, read back from the surface's driver bitmap and held to
// rsvg-convert's render of the same geometry as SVG (no antialiasing,
// even-odd, y flipped): every differing pixel lies within a pixel of the
// reference's edges, they are at most 1% of the covered pixels, and the
// inside is within 1 level (3 for gradients).

#include "vg_world.h"

#include "svg_reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace tavrin::gnuVG::test {
namespace {

// Row numbers handed to vg_world::call as its first argument. The enumerators borrow the OpenVG
// names but are plain values, not functions.
enum row : u32 {
    vgSetf = 0x1401,
    vgSeti = 0x1402,
    vgSetfv = 0x1403,
    vgSetiv = 0x1404,
    vgSetParameteri = 0x140B,
    vgSetParameterfv = 0x140C,
    vgClear = 0x141B,
    vgCreateImage = 0x141C,
    vgImageSubData = 0x141F,
    vgCreatePaint = 0x1456,
    vgSetPaint = 0x142B,
    vgSetColor = 0x142D,
    vgPaintPattern = 0x142F,
    vgCreatePath = 0x1436,
    vgAppendPathData = 0x143C,
    vgDrawPath = 0x1458,
    vgGetError = 0x145C,
    vguRoundRect = 0x1450,
    vguEllipse = 0x1451,
    vguArc = 0x1452,
};

// One path segment: the OpenVG command byte and its absolute coordinates. The length of c has to
// suit the command, since svg_path indexes it without checking: 2 floats for a move or line, 4 for
// a quadratic, 6 for a cubic, 5 for an arc, none for a close.
struct seg {
    u8 command;
    std::vector<float> c;
};

struct scene {
    std::string name;
    std::vector<seg> path;
    // Passed to vgDrawPath as a bit mask: 1 strokes, 2 fills. The setup has to bind its paint to
    // the same mode.
    u32 modes = 2;
    // Set up paints and stroke state through the rows.
    std::function<void(vg_world &)> setup;
    // Appends to the path through a VGU row instead of `path`.
    std::function<void(vg_world &, u32 path)> vgu;
    // The SVG element(s) of the same picture, in OpenVG's y-up space.
    std::string svg;
    // The largest difference per colour channel that still counts as equal.
    int tolerance = 1;
};

// Nine significant digits are enough to bring any float back exactly, so both renderers get the
// same geometry. The stream's default of six would shorten a value such as 205.942286 to 205.942.
std::string num(float v) {
    std::ostringstream s;
    s.precision(9);
    s << v;
    return s.str();
}

// The SVG path data of the segments (OpenVG arcs: CCW = sweep 1).
std::string svg_path(const std::vector<seg> &path) {
    std::string d;
    for (const seg &s : path) {
        const auto pts = [&](std::size_t from, std::size_t n) {
            for (std::size_t i = from; i < from + n; ++i) {
                d += num(s.c[i]) + " ";
            }
        };
        switch (s.command) {
        case 0:
            d += "Z ";
            break;
        case 2:
            // The comma operator runs left to right, so the letter is appended before the lambda
            // appends the numbers.
            d += "M ", pts(0, 2);
            break;
        case 4:
            d += "L ", pts(0, 2);
            break;
        case 10:
            d += "Q ", pts(0, 4);
            break;
        case 12:
            d += "C ", pts(0, 6);
            break;
        case 18:
        case 20:
        case 22:
        case 24: {
            // Of the arc commands, 18 and 20 are the small arcs and 22 and 24 the large ones, the
            // first of each pair counter-clockwise. SVG wants the large flag before the sweep
            // flag, so 22 becomes "1 1" and 20 becomes "0 0". Radii, rotation and end point come
            // in the same order in both.
            const bool large = s.command >= 22;
            const bool ccw = s.command == 18 || s.command == 22;
            d += "A " + num(s.c[0]) + " " + num(s.c[1]) + " " + num(s.c[2]) + " " + (large ? "1 " : "0 ") +
                 (ccw ? "1 " : "0 ") + num(s.c[3]) + " " + num(s.c[4]) + " ";
            break;
        }
        default:
            break;
        }
    }
    return d;
}

// The viewBox stays in user units while width and height grow with the scale, so one body serves
// both scales. The group maps y to size - y, for example 40 to 216 at size 256, which lets the
// body use OpenVG's y-up coordinates. The white rectangle matches the white clear done before each
// scene.
std::string svg_document(int size, float scale, const std::string &body) {
    const int px = static_cast<int>(size * scale);
    return "<svg xmlns='http://www.w3.org/2000/svg' width='" + std::to_string(px) + "' height='" +
           std::to_string(px) + "' viewBox='0 0 " + std::to_string(size) + " " + std::to_string(size) +
           "' shape-rendering='crispEdges'><rect width='" + std::to_string(size) + "' height='" +
           std::to_string(size) + "' fill='#ffffff'/><g transform='matrix(1 0 0 -1 0 " + std::to_string(size) +
           ")'>" + body + "</g></svg>";
}

// Red sits in the top byte of rgba and alpha in the lowest: 0xFF0000FF is opaque red, 0x0000FFFF
// opaque blue.
u32 paint_of(vg_world &w, u32 rgba, u32 modes) {
    const u32 paint = w.call(vgCreatePaint);
    w.call(vgSetColor, paint, rgba);
    w.call(vgSetPaint, paint, modes);
    return paint;
}

// Width and miter limit are floats and go through vgSetf; cap and join are enumerants and go
// through vgSeti. The values stay in the context until they are set again.
void stroke_style(vg_world &w, float width, u32 cap, u32 join, float miter = 4) {
    w.call(vgSetf, 0x1110, width);
    w.call(vgSeti, 0x1111, cap);
    w.call(vgSeti, 0x1112, join);
    w.call(vgSetf, 0x1113, miter);
}

// The returned words serve both as SVG attribute values and in the scene names, so they have to
// remain valid SVG.
const char *cap_name(u32 cap) { return cap == 0x1700 ? "butt" : cap == 0x1701 ? "round" : "square"; }
const char *join_name(u32 join) { return join == 0x1800 ? "miter" : join == 0x1801 ? "round" : "bevel"; }

// The width, cap, join and miter limit have to be the ones the scene's setup gives to
// stroke_style, and the blue is that of its paint; nothing else ties the two pictures together.
std::string stroked(const std::vector<seg> &path, float width, u32 cap, u32 join, float miter,
                    const std::string &extra = "") {
    return "<path d='" + svg_path(path) + "' fill='none' stroke='#0000ff' stroke-width='" + num(width) +
           "' stroke-linecap='" + cap_name(cap) + "' stroke-linejoin='" + join_name(join) + "' stroke-miterlimit='" +
           num(miter) + "' " + extra + "/>";
}

// The scenes do not set a fill rule, so they draw with OpenVG's default, which is even-odd. SVG's
// default is nonzero, hence the explicit attribute.
std::string filled(const std::vector<seg> &path, const std::string &paint = "#ff0000") {
    return "<path d='" + svg_path(path) + "' fill='" + paint + "' fill-rule='evenodd'/>";
}

std::vector<seg> star() {
    std::vector<seg> s;
    for (int k = 0; k < 5; ++k) {
        // Steps of 144 degrees join every second tip, starting at the top, (128, 228). The outline
        // crosses itself and goes twice around the middle, so even-odd leaves the pentagon there
        // empty.
        const double a = 4 * M_PI * k / 5;
        s.push_back({static_cast<u8>(k == 0 ? 2 : 4),
                     {static_cast<float>(128 + 100 * std::sin(a)), static_cast<float>(128 + 100 * std::cos(a))}});
    }
    s.push_back({0, {}});
    return s;
}

std::vector<seg> square(float x0, float y0, float x1, float y1) {
    return {{2, {x0, y0}}, {4, {x1, y0}}, {4, {x1, y1}}, {4, {x0, y1}}, {0, {}}};
}

std::vector<seg> join_all(std::vector<std::vector<seg>> parts) {
    std::vector<seg> out;
    for (auto &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Left open so that the caps show. Its corners are about 59 and 42 degrees, with miter ratios near
// 2.0 and 2.8, so under the limit of 4 the miter scenes really draw their points.
const std::vector<seg> zigzag = {{2, {30, 40}}, {4, {120, 200}}, {4, {200, 60}}, {4, {230, 200}}};
const std::vector<seg> right_angles = {{2, {40, 40}}, {4, {200, 40}}, {4, {200, 200}}, {4, {60, 200}}};

std::vector<scene> scenes() {
    std::vector<scene> out;
    const auto red_fill = [](vg_world &w) { paint_of(w, 0xFF0000FFu, 2); };
    out.push_back({"star", star(), 2, red_fill, nullptr, filled(star())});
    // Both squares run the same way round, so the hole in the middle comes from the even-odd rule;
    // a nonzero fill would cover it.
    const auto nested = join_all({square(30, 30, 220, 220), square(80, 80, 170, 170)});
    out.push_back({"nested squares", nested, 2, red_fill, nullptr, filled(nested)});
    const std::vector<seg> curves = {{2, {20, 30}}, {10, {128, 260, 236, 30}}, {12, {180, 120, 80, -40, 20, 30}}};
    out.push_back({"quadratic and cubic", curves, 2, red_fill, nullptr, filled(curves)});
    // The end points are 116 apart, less than the 140 of the horizontal diameter, so two different
    // ellipses pass through them and the four commands give four different shapes.
    for (u8 arc : {18, 20, 22, 24}) {
        const std::vector<seg> a = {{2, {70, 128}}, {arc, {70, 50, 0, 186, 128}}, {0, {}}};
        out.push_back({"arc " + std::to_string(arc), a, 2, red_fill, nullptr, filled(a)});
    }
    // vguRoundRect takes the full width and height of the corner ellipse, 60 and 40, where SVG
    // takes its radii, 30 and 20.
    out.push_back({"vguRoundRect", {}, 2, red_fill,
                   [](vg_world &w, u32 p) { w.call(vguRoundRect, p, 30.0f, 40.0f, 190.0f, 150.0f, 60.0f, 40.0f); },
                   "<rect x='30' y='40' width='190' height='150' rx='30' ry='20' fill='#ff0000'/>"});
    // Diameters again, 200 x 120, against radii of 100 and 60 in the SVG.
    out.push_back({"vguEllipse", {}, 2, red_fill,
                   [](vg_world &w, u32 p) { w.call(vguEllipse, p, 128.0f, 120.0f, 200.0f, 120.0f); },
                   "<ellipse cx='128' cy='120' rx='100' ry='60' fill='#ff0000'/>"});
    for (u32 type : {0xF100u, 0xF101u, 0xF102u}) {
        // From 30 to 250 degrees, x 128 y 128, radii 90 and 70.
        const auto at = [](double deg) {
            const double r = deg * M_PI / 180;
            return std::make_pair(static_cast<float>(128 + 90 * std::cos(r)), static_cast<float>(128 + 70 * std::sin(r)));
        };
        const auto [sx, sy] = at(30);
        const auto [mx, my] = at(210);
        const auto [ex, ey] = at(250);
        // The 220 degrees are drawn as 180 up to the point at 210 and then 40 more. A single arc
        // would need the large flag; split like this, both can leave it at 0.
        std::string d = "M " + num(sx) + " " + num(sy) + " A 90 70 0 0 1 " + num(mx) + " " + num(my) +
                        " A 90 70 0 0 1 " + num(ex) + " " + num(ey);
        // 0xF102 goes back through the centre and 0xF101 closes straight along the chord. 0xF100
        // stays open, but filling closes a subpath implicitly, so its picture equals the chord's.
        if (type == 0xF102) {
            d += " L 128 128 Z";
        } else if (type == 0xF101) {
            d += " Z";
        }
        out.push_back({"vguArc " + std::to_string(type - 0xF100), {}, 2, red_fill,
                       [type](vg_world &w, u32 p) {
                           w.call(vguArc, p, 128.0f, 128.0f, 180.0f, 140.0f, 30.0f, 220.0f, static_cast<s32>(type));
                       },
                       "<path d='" + d + "' fill='#ff0000' fill-rule='evenodd'/>"});
    }
    for (u32 cap : {0x1700u, 0x1701u, 0x1702u}) {
        for (u32 join : {0x1800u, 0x1801u, 0x1802u}) {
            // The lambda captures cap and join by value because it runs after scenes() has
            // returned, when the loop variables are gone.
            out.push_back({std::string("stroke ") + cap_name(cap) + " " + join_name(join), zigzag, 1,
                           [cap, join](vg_world &w) {
                               paint_of(w, 0x0000FFFFu, 1);
                               stroke_style(w, 20, cap, join);
                           },
                           nullptr, stroked(zigzag, 20, cap, join, 4)});
        }
    }
    // A right angle has a miter ratio of 1 / sin(45 degrees), about 1.41. The limit of 4 therefore
    // keeps the points and 1.2 turns them into bevels.
    for (float miter : {4.0f, 1.2f}) {
        out.push_back({"miter limit " + num(miter), right_angles, 1,
                       [miter](vg_world &w) {
                           paint_of(w, 0x0000FFFFu, 1);
                           stroke_style(w, 20, 0x1700, 0x1800, miter);
                       },
                       nullptr, stroked(right_angles, 20, 0x1700, 0x1800, miter)});
    }
    for (float width : {1.0f, 5.0f}) {
        // Edges off the pixel centres, where the two rasterisers' tie rules
        // would differ.
        const auto closed = square(40.3f, 40.3f, 210.3f, 190.3f);
        // At width 1 the stroke around 40.3 spans 39.8 to 40.8, which holds one pixel centre at
        // scale 1, 40.5. At scale 2 it spans 79.6 to 81.6 and holds two, 80.5 and 81.5.
        out.push_back({"closed width " + num(width), closed, 1,
                       [width](vg_world &w) {
                           paint_of(w, 0x0000FFFFu, 1);
                           stroke_style(w, width, 0x1700, 0x1800);
                       },
                       nullptr, stroked(closed, width, 0x1700, 0x1800, 4)});
    }
        // Phase 5 falls in the gap of the 4 on, 2 off pattern, so a line starts with 1 unit of
        // gap. The first line is 216 units long, exactly 36 patterns, so the second subpath starts
        // at the same phase whether the pattern carries on or restarts there.
        const std::vector<seg> dashed_line = {{2, {20, 128.3f}}, {4, {236, 128.3f}}, {2, {20, 60}}, {4, {236, 200}}};
    out.push_back({"dash 4 2 phase 5", dashed_line, 1,
                   [](vg_world &w) {
                       paint_of(w, 0x0000FFFFu, 1);
                       stroke_style(w, 5, 0x1700, 0x1800);
                       w.call(vgSetfv, 0x1114, 2, w.put<float>({4, 2}));
                       w.call(vgSetf, 0x1115, 5.0f);
                   },
                   nullptr, stroked(dashed_line, 5, 0x1700, 0x1800, 4, "stroke-dasharray='4 2' stroke-dashoffset='5'")});
    // The order matters: the index is added to 0x1C00 to choose the spread mode, and the same
    // index picks the SVG word.
    const char *spreads[3] = {"pad", "repeat", "reflect"};
    for (int s = 0; s < 3; ++s) {
        const auto box = square(16, 16, 240, 240);
        out.push_back({std::string("linear ") + spreads[s], box, 2,
                       [s](vg_world &w) {
                           const u32 paint = w.call(vgCreatePaint);
                           w.call(vgSetParameteri, paint, 0x1A00, 0x1B01);
                           w.call(vgSetParameteri, paint, 0x1A02, 0x1C00 + s);
                           // The gradient runs from (60, 60) to (140, 100), well inside the box,
                           // so the spread mode decides the colours on both sides of it.
                           w.call(vgSetParameterfv, paint, 0x1A04, 4, w.put<float>({60, 60, 140, 100}));
                           // Each stop is five floats, offset then red, green, blue and alpha, so
                           // 15 floats are three stops: red at 0, green at 0.5 and blue at 1.
                           w.call(vgSetParameterfv, paint, 0x1A03, 15,
                                  w.put<float>({0, 1, 0, 0, 1, 0.5f, 0, 1, 0, 1, 1, 0, 0, 1, 1}));
                           w.call(vgSetPaint, paint, 2u);
                       },
                       nullptr,
                       std::string("<defs><linearGradient id='g' gradientUnits='userSpaceOnUse' x1='60' y1='60' "
                                   "x2='140' y2='100' spreadMethod='") +
                           spreads[s] +
                           "'><stop offset='0' stop-color='#ff0000'/><stop offset='0.5' stop-color='#00ff00'/>"
                           "<stop offset='1' stop-color='#0000ff'/></linearGradient></defs>" +
                           filled(box, "url(#g)"),
                       3});
        out.push_back({std::string("radial ") + spreads[s], box, 2,
                       [s](vg_world &w) {
                           const u32 paint = w.call(vgCreatePaint);
                           w.call(vgSetParameteri, paint, 0x1A00, 0x1B02);
                           w.call(vgSetParameteri, paint, 0x1A02, 0x1C00 + s);
                           // Centre, focus and radius. The focus equals the centre, which is SVG's
                           // default, so the reference leaves out fx and fy.
                           w.call(vgSetParameterfv, paint, 0x1A05, 5, w.put<float>({128, 128, 128, 128, 50}));
                           w.call(vgSetParameterfv, paint, 0x1A03, 10, w.put<float>({0, 1, 1, 0, 1, 1, 0, 0, 1, 1}));
                           w.call(vgSetPaint, paint, 2u);
                       },
                       nullptr,
                       std::string("<defs><radialGradient id='g' gradientUnits='userSpaceOnUse' cx='128' cy='128' "
                                   "r='50' spreadMethod='") +
                           spreads[s] +
                           "'><stop offset='0' stop-color='#ffff00'/><stop offset='1' stop-color='#0000ff'/>"
                           "</radialGradient></defs>" +
                           filled(box, "url(#g)"),
                       3});
    }
    // An 8 x 8 image of four 4 x 4 blocks, repeated as a pattern.
    const auto box = square(16, 16, 240, 240);
    out.push_back({"pattern repeat", box, 2,
                   [](vg_world &w) {
                       std::vector<u32> texels(64);
                       for (int y = 0; y < 8; ++y) {
                           for (int x = 0; x < 8; ++x) {
                               // A block's colour follows the parity of its column plus its row:
                               // texel (5, 2) gives 1 + 0, odd, and (5, 6) gives 1 + 1, even. The
                               // even blocks are the ones the SVG draws red over its blue tile.
                               texels[y * 8 + x] = ((x / 4 + y / 4) % 2 == 0) ? 0xFF0000FFu : 0xFFFF0000u;
                           }
                       }
                       const u32 image = w.call(vgCreateImage, 1, 8, 8, 1u);
                       // The stride of 32 is 8 texels of 4 bytes.
                       w.call(vgImageSubData, image, w.put(texels), 32, 1, 0, 0, 8, 8);
                       const u32 paint = w.call(vgCreatePaint);
                       w.call(vgSetParameteri, paint, 0x1A00, 0x1B03);
                       w.call(vgSetParameteri, paint, 0x1A06, 0x1D02);
                       w.call(vgPaintPattern, paint, image);
                       w.call(vgSetPaint, paint, 2u);
                   },
                   nullptr,
                   "<defs><pattern id='p' patternUnits='userSpaceOnUse' width='8' height='8'>"
                   "<rect width='8' height='8' fill='#0000ff'/><rect width='4' height='4' fill='#ff0000'/>"
                   "<rect x='4' y='4' width='4' height='4' fill='#ff0000'/></pattern></defs>" +
                       filled(box, "url(#p)")});
    return out;
}

// off_edge is the part of differing with no edge next to it. covered counts the reference's pixels
// that are not pure white and serves as the base of the 1% limit.
struct verdict {
    int differing = 0;
    int off_edge = 0;
    int covered = 0;
};

// Ours: rows from the bottom; the reference: rows from the top.
verdict compare(const std::vector<u8> &ours, const svg_test::rgba_image &ref, int px, int tolerance) {
    verdict v;
    const auto ref_at = [&](int x, int y) { return &ref.bytes[(static_cast<std::size_t>(y) * px + x) * 4]; };
    const auto same = [](const u8 *a, const u8 *b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; };
    for (int y = 0; y < px; ++y) {
        for (int x = 0; x < px; ++x) {
            const u8 *r = ref_at(x, y);
            // Row y of the reference is row px - 1 - y of ours, so its top row, 0, is read from
            // our last one. Both buffers need px x px pixels of 4 bytes; nothing here checks that.
            const u8 *o = &ours[(static_cast<std::size_t>(px - 1 - y) * px + x) * 4];
            v.covered += !(r[0] == 255 && r[1] == 255 && r[2] == 255);
            int diff = 0;
            for (int c = 0; c < 3; ++c) {
                diff = std::max(diff, std::abs(int{r[c]} - int{o[c]}));
            }
            if (diff <= tolerance) {
                continue;
            }
            ++v.differing;
            // Near an edge of either picture: where two edges cross within a
            // pixel the reference may fill the notch between them.
            const auto ours_at = [&](int nx, int ny) { return &ours[(static_cast<std::size_t>(px - 1 - ny) * px + nx) * 4]; };
            bool edge = false;
            for (int dy = -1; dy <= 1 && !edge; ++dy) {
                for (int dx = -1; dx <= 1 && !edge; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    // The bounds come first so that the short circuit keeps neighbours outside the
                    // picture from being read. Unlike the test above, same() allows no tolerance.
                    edge = nx >= 0 && ny >= 0 && nx < px && ny < px &&
                           (!same(ref_at(nx, ny), r) || !same(ours_at(nx, ny), o));
                }
            }
            v.off_edge += !edge;
            // Reports the first three such pixels and goes on counting the rest. The printed y is
            // counted from the bottom, in pixels rather than user units.
            if (!edge && v.off_edge <= 3) {
                ADD_FAILURE() << "off the edges at " << x << "," << px - 1 - y << ": reference " << int{r[0]} << " "
                              << int{r[1]} << " " << int{r[2]} << ", ours " << int{o[0]} << " " << int{o[1]} << " "
                              << int{o[2]};
            }
        }
    }
    return v;
}

// The parameter is the surface scale: 1 gives 256 x 256 pixels, 2 gives 512 x 512.
class vg_scene_test : public ::testing::TestWithParam<float> {};

TEST_P(vg_scene_test, scenes_match_the_svg_reference) {
    if (!svg_test::have_rsvg_convert()) {
        GTEST_SKIP() << "rsvg-convert is not installed";
    }
    const float scale = GetParam();
    for (const scene &s : scenes()) {
        SCOPED_TRACE(s.name);
        // A new world per scene keeps paints, stroke settings and errors from carrying over to the
        // next one.
        vg_world w(scale);
        ASSERT_TRUE(w.start());
        w.call(vgSetfv, 0x1121, 4, w.put<float>({1, 1, 1, 1}));
        // The clear takes surface units, so 256 covers the whole surface at scale 2 as well.
        w.call(vgClear, 0, 0, 256, 256);
        if (s.setup) {
            s.setup(w);
        }
        const u32 path = w.call(vgCreatePath, 0, 3, 1.0f, 0.0f, 0, 0, 0u);
        if (s.vgu) {
            s.vgu(w, path);
        } else {
            std::vector<u8> commands;
            std::vector<float> coords;
            // Flattens the segments into the two parallel arrays the row expects: one byte per
            // command, and the coordinates one after another.
            for (const seg &g : s.path) {
                commands.push_back(g.command);
                coords.insert(coords.end(), g.c.begin(), g.c.end());
            }
            w.call(vgAppendPathData, path, static_cast<s32>(commands.size()), w.put(commands),
                   w.put(coords.empty() ? std::vector<float>{0} : coords));
        }
        w.call(vgDrawPath, path, s.modes);
        // vgGetError holds on to the first error until it is read, so a single call after the draw
        // also covers the setup and the path building.
        EXPECT_EQ(w.call(vgGetError), 0u);
        const std::vector<u8> ours = w.read_surface();
        const auto ref = svg_test::rsvg_convert(svg_document(256, scale, s.svg));
        ASSERT_TRUE(ref.has_value());
        const int px = static_cast<int>(256 * scale);
        // compare() uses px as the row length of both pictures, so a reference of another size has
        // to stop the test before it indexes anything.
        ASSERT_EQ(ref->width, static_cast<u32>(px));
        const verdict v = compare(ours, *ref, px, s.tolerance);
        // Two blank pictures would pass the checks below, so the reference has to show something.
        EXPECT_GT(v.covered, 0);
        EXPECT_EQ(v.off_edge, 0) << v.differing << " differing of " << v.covered;
        // Integer division: 12,345 covered pixels allow 123 differing ones, and fewer than 100
        // allow none.
        EXPECT_LE(v.differing, v.covered / 100) << v.off_edge << " off the edges";
    }
}

INSTANTIATE_TEST_SUITE_P(scales, vg_scene_test, ::testing::Values(1.0f, 2.0f));

TEST(vg_draw, a_scissored_clear_changes_only_the_rectangle) {
    vg_world w(2.0f);
    ASSERT_TRUE(w.start());
    w.call(vgSetfv, 0x1121, 4, w.put<float>({1, 1, 1, 1}));
    w.call(vgClear, 0, 0, 256, 256);
    // x, y, width and height in surface units, so 100 x 50 becomes 200 x 100 pixels at scale 2.
    // Scissoring is switched on after the white clear, which therefore still reaches the whole
    // surface.
    w.call(vgSetiv, 0x1106, 4, w.put<s32>({40, 60, 100, 50}));
    w.call(vgSeti, 0x1131, 1);
    w.call(vgSetfv, 0x1121, 4, w.put<float>({0, 1, 0, 1}));
    w.call(vgClear, 0, 0, 256, 256);
    const std::vector<u8> ours = w.read_surface();
    const auto ref = svg_test::rsvg_convert(
        svg_document(256, 2.0f, "<rect x='40' y='60' width='100' height='50' fill='#00ff00'/>"));
    if (!ref) {
        GTEST_SKIP() << "rsvg-convert is not installed";
    }
    const verdict v = compare(ours, *ref, 512, 1);
    // The rectangle's edges fall on whole pixels at this scale, so there are no ties to round and
    // not one pixel may differ.
    EXPECT_EQ(v.differing, 0);
}

} // namespace
} // namespace tavrin::gnuVG::test
