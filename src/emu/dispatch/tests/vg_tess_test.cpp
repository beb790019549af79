// The polygon tessellator on random and adversarial contour sets: its
// triangles never overlap, they cover what the crossing-parity rule and
// GLU's tessellator (odd winding) cover, a repeated fill takes nothing from
// the heap, and the pooled allocator reuses its blocks.

#include "libraries/vg/fill.h"
#include "libraries/vg/gvg_allocator.h"
#include "libraries/vg/simplified_path.h"
#include "libraries/vg/stroker.h"
#include "libraries/vg/tess/tess.h"

#include <GL/glu.h>

#ifndef CALLBACK
#define CALLBACK
#endif
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

// Heap calls made through operator new by the test's own thread while it
// counts them: other threads of the process (the log's, the runtime's) may
// allocate at any time.
static thread_local bool counting_news = false;
static std::atomic<long> news_counted{0};

void *operator new(std::size_t size) {
    if (counting_news) {
        news_counted.fetch_add(1, std::memory_order_relaxed);
    }
    if (void *p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace tavrin::gnuVG {
namespace {

using contour = std::vector<std::pair<double, double>>;
using contour_set = std::vector<contour>;

struct tri {
    double x[3], y[3];
};

// The triangles of the contours added to `t`, which goes; `ok` says whether
// tessellating succeeded.
std::vector<tri> tessellated(tess::tessellator *t, bool &ok) {
    std::vector<tri> out;
    ok = tess::tesselate(t, tess::winding_odd, tess::element_polygons, 3, 2, nullptr) != 0;
    if (ok) {
        const float *v = tess::get_vertices(t);
        const u32 *e = tess::get_elements(t);
        for (int i = 0; i < tess::get_element_count(t); ++i) {
            tri r;
            for (int k = 0; k < 3; ++k) {
                r.x[k] = v[2 * e[3 * i + k]];
                r.y[k] = v[2 * e[3 * i + k] + 1];
            }
            out.push_back(r);
        }
    }
    tess::delete_tess(t);
    return out;
}

void add_contours(tess::tessellator *t, const contour_set &set) {
    std::vector<float> flat;
    for (const contour &c : set) {
        flat.clear();
        for (const auto &[x, y] : c) {
            flat.push_back(static_cast<float>(x));
            flat.push_back(static_cast<float>(y));
        }
        tess::add_contour(t, 2, flat.data(), 8, static_cast<int>(c.size()));
    }
}

std::vector<tri> ours(const contour_set &set, bool &ok) {
    tess::tessellator *t = new_pooled_tessellator();
    add_contours(t, set);
    return tessellated(t, ok);
}

// GLU's triangles with odd winding, as independent triangles.
struct glu_collect {
    std::vector<double> pending;
    std::vector<tri> out;
    std::vector<std::vector<double>> extra;
};

void CALLBACK glu_vertex(void *data, void *user) {
    auto *c = static_cast<glu_collect *>(user);
    const auto *v = static_cast<const double *>(data);
    c->pending.push_back(v[0]);
    c->pending.push_back(v[1]);
    if (c->pending.size() == 6) {
        tri t;
        for (int k = 0; k < 3; ++k) {
            t.x[k] = c->pending[2 * k];
            t.y[k] = c->pending[2 * k + 1];
        }
        c->out.push_back(t);
        c->pending.clear();
    }
}
void CALLBACK glu_edge_flag(GLboolean, void *) {}
void CALLBACK glu_combine(const GLdouble coords[3], void *[4], const GLfloat[4], void **out, void *user) {
    auto *c = static_cast<glu_collect *>(user);
    c->extra.push_back({coords[0], coords[1], coords[2]});
    *out = c->extra.back().data();
}

std::vector<tri> glu(const contour_set &set) {
    glu_collect collect;
    collect.extra.reserve(1 << 20);
    GLUtesselator *t = gluNewTess();
    gluTessCallback(t, GLU_TESS_VERTEX_DATA, reinterpret_cast<void(CALLBACK *)()>(&glu_vertex));
    gluTessCallback(t, GLU_TESS_EDGE_FLAG_DATA, reinterpret_cast<void(CALLBACK *)()>(&glu_edge_flag));
    gluTessCallback(t, GLU_TESS_COMBINE_DATA, reinterpret_cast<void(CALLBACK *)()>(&glu_combine));
    gluTessProperty(t, GLU_TESS_WINDING_RULE, GLU_TESS_WINDING_ODD);
    gluTessNormal(t, 0, 0, 1);
    std::vector<std::vector<double>> storage;
    for (const contour &c : set) {
        for (const auto &[x, y] : c) {
            storage.push_back({static_cast<float>(x) * 1.0, static_cast<float>(y) * 1.0, 0.0});
        }
    }
    gluTessBeginPolygon(t, &collect);
    std::size_t at = 0;
    for (const contour &c : set) {
        gluTessBeginContour(t);
        for (std::size_t i = 0; i < c.size(); ++i, ++at) {
            gluTessVertex(t, storage[at].data(), storage[at].data());
        }
        gluTessEndContour(t);
    }
    gluTessEndPolygon(t);
    gluDeleteTess(t);
    return collect.out;
}

bool parity_inside(const contour_set &set, double px, double py) {
    bool inside = false;
    for (const contour &c : set) {
        for (std::size_t i = 0; i < c.size(); ++i) {
            const double ax = static_cast<float>(c[i].first), ay = static_cast<float>(c[i].second);
            const auto &n = c[(i + 1) % c.size()];
            const double bx = static_cast<float>(n.first), by = static_cast<float>(n.second);
            if ((ay > py) != (by > py) && px < ax + (py - ay) * (bx - ax) / (by - ay)) {
                inside = !inside;
            }
        }
    }
    return inside;
}

double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
    const double dx = bx - ax, dy = by - ay;
    const double l2 = dx * dx + dy * dy;
    double t = l2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / l2 : 0;
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(px - ax - t * dx, py - ay - t * dy);
}

// Triangles binned over a grid, for coverage queries.
struct coverage {
    double x0, y0, cell;
    int n = 64;
    std::vector<std::vector<u32>> bins;
    const std::vector<tri> *tris;

    coverage(const std::vector<tri> &t, double bx0, double by0, double size)
        : x0(bx0)
        , y0(by0)
        , cell(size / 64)
        , bins(64 * 64)
        , tris(&t) {
        for (u32 i = 0; i < t.size(); ++i) {
            const tri &r = t[i];
            const int cx0 = clampc(*std::min_element(r.x, r.x + 3), x0), cx1 = clampc(*std::max_element(r.x, r.x + 3), x0);
            const int cy0 = clampc(*std::min_element(r.y, r.y + 3), y0), cy1 = clampc(*std::max_element(r.y, r.y + 3), y0);
            for (int cy = cy0; cy <= cy1; ++cy) {
                for (int cx = cx0; cx <= cx1; ++cx) {
                    bins[cy * n + cx].push_back(i);
                }
            }
        }
    }
    int clampc(double v, double origin) const { return std::clamp(static_cast<int>((v - origin) / cell), 0, n - 1); }
    int count(double px, double py) const {
        int hits = 0;
        for (u32 i : bins[clampc(py, y0) * n + clampc(px, x0)]) {
            const tri &r = (*tris)[i];
            const double d1 = (r.x[1] - r.x[0]) * (py - r.y[0]) - (r.y[1] - r.y[0]) * (px - r.x[0]);
            const double d2 = (r.x[2] - r.x[1]) * (py - r.y[1]) - (r.y[2] - r.y[1]) * (px - r.x[1]);
            const double d3 = (r.x[0] - r.x[2]) * (py - r.y[2]) - (r.y[0] - r.y[2]) * (px - r.x[2]);
            const bool neg = d1 < 0 || d2 < 0 || d3 < 0, pos = d1 > 0 || d2 > 0 || d3 > 0;
            hits += !(neg && pos) && (neg || pos);
        }
        return hits;
    }
};

// Twice the signed area of a, b, p. Long double keeps the products of
// float differences exact for the coordinates used here.
long double orient(const tri &t, int i, double px, double py) {
    const int j = (i + 1) % 3;
    return (static_cast<long double>(t.x[j]) - t.x[i]) * (static_cast<long double>(py) - t.y[i]) -
           (static_cast<long double>(t.y[j]) - t.y[i]) * (static_cast<long double>(px) - t.x[i]);
}

// Whether b lies wholly outside one side of a (touching counts as outside).
bool separated(const tri &a, const tri &b) {
    const long double turn = orient(a, 0, a.x[2], a.y[2]) > 0 ? 1 : -1;
    for (int i = 0; i < 3; ++i) {
        bool outside = true;
        for (int k = 0; k < 3 && outside; ++k) {
            outside = turn * orient(a, i, b.x[k], b.y[k]) <= 0;
        }
        if (outside) {
            return true;
        }
    }
    return false;
}

// Exact: the interiors of two triangles meet unless a side of one
// separates them. The float triangle test of the OpenVG code judges thin
// triangles wrongly (one 0.6 wide and 0.0006 high was "inside" a
// neighbour 0.0004 to its right), so it cannot be the oracle here.
bool interiors_overlap(const tri &a, const tri &b) {
    if (orient(a, 0, a.x[2], a.y[2]) == 0 || orient(b, 0, b.x[2], b.y[2]) == 0) {
        return false;
    }
    return !separated(a, b) && !separated(b, a);
}

void check_set(const std::string &what, const contour_set &set, bool compare_glu = true) {
    SCOPED_TRACE(what);
    bool ok = false;
    const std::vector<tri> mine = ours(set, ok);
    ASSERT_TRUE(ok);
    double x0 = 1e30, y0 = 1e30, x1 = -1e30, y1 = -1e30;
    for (const contour &c : set) {
        for (const auto &[x, y] : c) {
            x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
    }
    const double size = std::max({x1 - x0, y1 - y0, 1e-6});

    // No two triangles overlap.
    std::vector<u32> order(mine.size());
    for (u32 i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    const auto lo = [&](u32 i) { return *std::min_element(mine[i].x, mine[i].x + 3); };
    const auto hi = [&](u32 i) { return *std::max_element(mine[i].x, mine[i].x + 3); };
    std::sort(order.begin(), order.end(), [&](u32 a, u32 b) { return lo(a) < lo(b); });
    int overlaps = 0;
    for (std::size_t a = 0; a < order.size(); ++a) {
        const double ylo = *std::min_element(mine[order[a]].y, mine[order[a]].y + 3);
        const double yhi = *std::max_element(mine[order[a]].y, mine[order[a]].y + 3);
        for (std::size_t b = a + 1; b < order.size() && lo(order[b]) < hi(order[a]); ++b) {
            const tri &rb = mine[order[b]];
            if (*std::min_element(rb.y, rb.y + 3) >= yhi || *std::max_element(rb.y, rb.y + 3) <= ylo) {
                continue;
            }
            overlaps += interiors_overlap(mine[order[a]], rb);
        }
    }
    EXPECT_EQ(overlaps, 0);

    // Coverage at random points against the parity rule and GLU.
    const coverage mine_cover(mine, x0, y0, size);
    const std::vector<tri> reference = compare_glu ? glu(set) : std::vector<tri>{};
    const coverage glu_cover(reference, x0, y0, size);
    std::mt19937 rng(1234);
    std::uniform_real_distribution<double> ux(x0, x0 + size), uy(y0, y0 + size);
    int against_parity = 0, against_glu = 0, tested = 0;
    for (int i = 0; i < 100000; ++i) {
        const double px = ux(rng), py = uy(rng);
        const bool inside = parity_inside(set, px, py);
        const int mine_hits = mine_cover.count(px, py);
        if (mine_hits != (inside ? 1 : 0) || (compare_glu && (glu_cover.count(px, py) > 0) != inside)) {
            // Points within a hair of an edge may go either way.
            double nearest = 1e30;
            for (const contour &c : set) {
                for (std::size_t k = 0; k < c.size(); ++k) {
                    const auto &n = c[(k + 1) % c.size()];
                    nearest = std::min(nearest, segment_distance(px, py, c[k].first, c[k].second, n.first, n.second));
                }
            }
            if (nearest < size * 1e-5) {
                continue;
            }
            against_parity += mine_hits != (inside ? 1 : 0);
            against_glu += compare_glu && (glu_cover.count(px, py) > 0) != inside;
        }
        ++tested;
    }
    EXPECT_EQ(against_parity, 0) << "of " << tested;
    EXPECT_EQ(against_glu, 0) << "GLU against the parity rule, of " << tested;
}

contour polygon_circle(double cx, double cy, double r, int n, double turn = 0) {
    contour c;
    for (int i = 0; i < n; ++i) {
        const double a = turn + 2 * M_PI * i / n;
        c.emplace_back(cx + r * std::cos(a), cy + r * std::sin(a));
    }
    return c;
}

TEST(vg_tess, adversarial_sets_cover_the_odd_region_without_overlap) {
    check_set("star", {{{0, 3}, {2, -3}, {-3, 1}, {3, 1}, {-2, -3}}});
    check_set("nested squares", {{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, {{3, 3}, {7, 3}, {7, 7}, {3, 7}}});
    check_set("shared edge", {{{0, 0}, {5, 0}, {5, 5}, {0, 5}}, {{5, 0}, {10, 0}, {10, 5}, {5, 5}}});
    check_set("square twice", {{{0, 0}, {5, 0}, {5, 5}, {0, 5}}, {{0, 0}, {5, 0}, {5, 5}, {0, 5}}});
    check_set("overlapping edges", {{{0, 0}, {8, 0}, {8, 4}, {0, 4}}, {{2, 0}, {6, 0}, {6, -4}, {2, -4}}});
    check_set("duplicates", {{{0, 0}, {0, 0}, {4, 0}, {4, 0}, {4, 4}, {4, 4}, {4, 4}, {0, 4}, {0, 0}}});
    check_set("collinear run", {{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {4, 2}, {4, 4}, {2, 4}, {0, 4}, {0, 2}}});
    check_set("zero area", {{{0, 0}, {5, 5}, {10, 10}, {5, 5}}, {{0, 0}, {1, 0}, {2, 0}}, {{3, 3}, {4, 4}, {3, 4}}});
    check_set("bow tie", {{{0, 0}, {10, 10}, {10, 0}, {0, 10}}});

    contour spiral;
    for (int i = 0; i < 1000; ++i) {
        const double a = i * 0.1, r = 1 + i * 0.05;
        spiral.emplace_back(r * std::cos(a), r * std::sin(a));
    }
    check_set("spiral of 1000 vertices", {spiral});

    contour_set circles;
    for (int i = 0; i < 8; ++i) {
        circles.push_back(polygon_circle(i * 3.0, (i % 3) * 2.0, 2 + i % 4, 40 + i));
    }
    check_set("overlapping circles", circles);

    // Three contours of 62 points with whole x: the trapezoids of crossings
    // met near a slab boundary put thin triangles beside each other.
    check_set("whole x", {
        {
            {-16, -53.9489136}, {34, -16.1148453}, {78, -47.2952232}, {16, -80.4900131}, {22, -28.427309}, {73, -36.2971306},
            {66, 89.5527802}, {40, -3.29849505}, {-49, -89.1414337}, {-85, 94.6214905}, {-18, -1.64313149}, {18, 4.94975233},
            {56, 52.687252}, {-74, -44.0376854}, {-69, -71.3203659}, {27, -54.8134117}, {66, 77.624733}, {-45, 50.4590607},
            {-46, -90.2808762}, {46, -23.3837986}, {96, 30.1331444}, {-57, -6.22635508}, {-79, 96.8101883}, {-44, -50.6077309},
            {-100, 47.9974289}, {44, 23.5523453}, {-67, 10.967721}, {-39, 95.6583786}, {56, -92.6687622}, {-74, -68.5643463},
            {-30, -95.6851044}, {-73, -56.1293907}, {60, 1.50158334}, {3, -74.1629333}, {-17, -88.3921738}, {-76, 25.8623981},
            {-74, -65.5544434}, {96, 66.1929779}, {2, 2.60143685}, {16, -81.977951}, {31, 55.2676582}, {-80, -93.1475525},
            {40, 65.866745}, {98, 69.9389114}, {-57, 4.58365107}, {46, 62.0318718}, {-6, -82.9250717}, {44, -53.4352188},
            {71, 14.8904982}, {-74, 55.451683}, {-43, 27.7464638}, {-95, -32.109272}, {91, 85.1014557}, {-47, -35.235569},
            {-71, -92.8906174}, {34, -68.2684631}, {27, -78.4281387}, {-23, 33.5541382}, {94, 84.9340591}, {-41, -25.4317989},
            {-10, -38.1729889}, {63, 73.0329361}
        },
        {
            {-63, -32.4599342}, {-87, 70.5176849}, {-11, 31.3041553}, {8, 4.44093657}, {37, -99.8291931}, {14, 53.6255188},
            {-1, -77.5269928}, {45, 88.4110641}, {-46, 44.063385}, {55, 4.09732676}, {7, 80.6515274}, {-20, -0.166085631},
            {-49, 36.2483826}, {57, -23.7436523}, {67, 62.804451}, {27, -33.7471275}, {-87, -66.2359085}, {36, -38.8845024},
            {-51, 69.3076248}, {82, 13.9242411}, {-57, -1.08438587}, {-78, 6.05667591}, {83, -18.5746593}, {-48, -24.08568},
            {-49, 16.5805817}, {-12, -52.8563576}, {76, -90.3081055}, {46, 56.1269646}, {-42, -66.2952728}, {-28, 63.8059731},
            {-13, 43.4259224}, {22, -79.5160522}, {2, 26.2391224}, {-44, -79.7602463}, {52, -82.9797211}, {56, 23.9624386},
            {15, -58.8749733}, {-36, -40.1455841}, {26, -2.90133691}, {-16, 15.435174}, {67, -88.0541229}, {46, -39.3024445},
            {-55, 2.10652924}, {-64, 40.4304581}, {-38, -37.6846199}, {93, -38.1914024}, {-77, -84.6118164}, {45, -56.0021324},
            {-20, 60.3329659}, {68, -55.8666687}, {-13, 53.0413933}, {-16, 52.4873161}, {9, 65.1100388}, {-18, 15.5331173},
            {81, -31.9717941}, {37, -42.9467468}, {-6, -23.7292099}, {-66, 59.3418922}, {71, -40.1227646}, {47, 39.0255241},
            {46, 74.4097366}, {-10, 20.9614201}
        },
        {
            {-91, -12.2364016}, {10, -78.8937378}, {-76, 7.9154048}, {-44, 22.0535126}, {-11, 26.7141056}, {30, -50.0563583},
            {-48, 84.8418808}, {16, 29.0336666}, {-26, -37.2020149}, {54, -55.827652}, {42, -9.54465103}, {89, 40.2513161},
            {75, 82.8990021}, {25, 86.8924103}, {12, -38.6809845}, {70, 43.1680183}, {-30, 33.1850166}, {50, -61.2268867},
            {-50, 1.53835142}, {-23, 19.3311195}, {-7, 83.5180588}, {73, 12.8471479}, {66, -29.3616924}, {17, -26.3226414},
            {87, 25.7375069}, {44, 79.3483582}, {-9, 24.4051285}, {57, -88.1160965}, {66, -25.6860714}, {-47, -16.5273476},
            {-84, 96.8133698}, {-2, 10.6882973}, {-66, -32.5726051}, {28, 78.9090729}, {91, 98.2067184}, {-57, -11.0791502},
            {53, -52.0784225}, {-82, 8.689785}, {98, 56.8580437}, {1, -18.0830402}, {84, 27.7264767}, {81, 65.1829071},
            {-22, 91.1011658}, {-63, 27.3583832}, {-62, -28.2135563}, {-15, 54.5511971}, {86, -96.3871002}, {-41, 28.0459061},
            {-29, -3.05210543}, {-80, -35.2021332}, {98, -66.3256683}, {-39, -64.8031235}, {-33, -25.8433018}, {72, 10.7143192},
            {-4, -49.3900909}, {-22, -90.3284225}, {-76, 50.1088371}, {-82, 80.5524902}, {18, 78.4995499}, {-7, 42.6970139},
            {53, -2.79992294}, {-47, 27.5328922}
        },
    });

    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-100, 100);
    for (int round = 0; round < 6; ++round) {
        contour_set set;
        for (int k = 0; k < 1 + round % 3; ++k) {
            contour c;
            for (int i = 0; i < 12 + 10 * round; ++i) {
                // One draw a statement: the order of a call's arguments
                // differs between compilers, and so would the set.
                const double y = u(rng);
                const double x = std::round(u(rng) * (round % 2 ? 1 : 100)) / (round % 2 ? 1 : 100);
                c.emplace_back(x, y);
            }
            set.push_back(c);
        }
        check_set("random " + std::to_string(round), set);
    }
}

// Whole coordinates on a small grid: many edges are collinear, overlap in
// part or cross three and more at one point, and crossing heights round.
// Each corner is computed once per slab boundary, so the triangles of
// trapezoids beside each other meet exactly instead of overlapping by a
// rounding error.
TEST(vg_tess, collinear_and_concurrent_edges_on_a_grid) {
    struct grid_case {
        unsigned seed;
        int contours, points;
        double range;
    };
    const grid_case cases[] = {{1, 2, 22, 10}, {2, 3, 32, 10}, {3, 1, 42, 3}, {5, 3, 52, 3}, {17, 3, 62, 10}};
    for (const grid_case &g : cases) {
        std::mt19937 rng(g.seed);
        std::uniform_real_distribution<double> u(-g.range, g.range);
        contour_set set;
        for (int k = 0; k < g.contours; ++k) {
            contour c;
            for (int i = 0; i < g.points; ++i) {
                const double x = std::round(u(rng));
                const double y = std::round(u(rng));
                c.emplace_back(x, y);
            }
            set.push_back(c);
        }
        // GLU's own result misses parts of some of these sets.
        check_set("grid seed " + std::to_string(g.seed), set, false);
    }
}

TEST(vg_tess, degenerate_input_gives_nothing_and_bad_input_fails) {
    bool ok = false;
    EXPECT_TRUE(ours({{{0, 0}, {5, 5}}}, ok).empty()) << "a move and one line";
    EXPECT_TRUE(ok);
    EXPECT_TRUE(ours({}, ok).empty());
    EXPECT_TRUE(ok);
    ours({{{0, 0}, {INFINITY, 5}, {3, 3}}}, ok);
    EXPECT_FALSE(ok);
    tess::tessellator *t = new_pooled_tessellator();
    EXPECT_EQ(tess::tesselate(t, 1, tess::element_polygons, 3, 2, nullptr), 0) << "only odd winding";
    tess::delete_tess(t);
}

SimplifiedPath simplify(const std::vector<u8> &commands, const std::vector<float> &coords) {
    SimplifiedPath p;
    p.simplify_path(commands.data(), coords.data(), commands.size(), coords.size());
    return p;
}

std::vector<tri> fill_of(const SimplifiedPath &path, const visible_area *area = nullptr) {
    tess::tessellator *t = new_pooled_tessellator();
    tesselate_fill_shape(t, path, Point(0.125f, 0.125f), area);
    bool ok = false;
    return tessellated(t, ok);
}

int fill_triangles(const SimplifiedPath &path) { return static_cast<int>(fill_of(path).size()); }

TEST(vg_tess, fills_of_paths) {
    // Nested squares in the same direction leave a hole: 4 trapezoids.
    const SimplifiedPath nested =
        simplify({2, 4, 4, 4, 0, 2, 4, 4, 4, 0}, {0, 0, 10, 0, 10, 10, 0, 10, 3, 3, 7, 3, 7, 7, 3, 7});
    EXPECT_EQ(fill_triangles(nested), 8);
    // Left open: filled as closed.
    EXPECT_EQ(fill_triangles(simplify({2, 4, 4}, {0, 0, 10, 0, 10, 10})), 1);
    EXPECT_EQ(fill_triangles(simplify({2, 4}, {0, 0, 10, 10})), 0);
    // A lone move before a square is dropped, not made a vertex of it.
    EXPECT_EQ(fill_triangles(simplify({2, 2, 4, 4, 4, 0}, {50, 50, 0, 0, 10, 0, 10, 10, 0, 10})), 2);
}

// A circle of radius 1000 whose leftmost point lies in a 100 x 100 target
// (shifted by the area's matrix): only the pieces near the target are
// split, and the target's pixels are covered as when every piece is.
TEST(vg_tess, a_fill_splits_only_the_curve_pieces_that_reach_the_target) {
    const float k = 0.5522847f * 1000;
    const SimplifiedPath circle =
        simplify({2, 12, 12, 12, 12, 0}, {2000, 0, 2000, k, 1000 + k, 1000, 1000, 1000, 1000 - k, 1000, 0, k, 0, 0, 0,
                                          -k, 1000 - k, -1000, 1000, -1000, 1000 + k, -1000, 2000, -k, 2000, 0});
    visible_area area;
    area.to_target.translate(50, 50);
    area.width = area.height = 100;
    const std::vector<tri> whole = fill_of(circle), culled = fill_of(circle, &area);
    ASSERT_FALSE(culled.empty());
    EXPECT_LT(culled.size() * 4, whole.size()) << "far pieces stay unsplit";
    const coverage all(whole, -50, -50, 100), some(culled, -50, -50, 100);
    int differ = 0;
    for (double y = -49.7; y < 50; y += 1.3) {
        for (double x = -49.7; x < 50; x += 1.3) {
            differ += all.count(x, y) != some.count(x, y);
        }
    }
    EXPECT_EQ(differ, 0);
    EXPECT_EQ(some.count(-40.3, 0.7), 0) << "left of the circle";
    EXPECT_EQ(some.count(40.3, 0.7), 1) << "inside it";
}

// The triangles of a stroke, mapped into the area's target.
std::vector<tri> stroke_in_target(const SimplifiedPath &path, stroke_params params, const visible_area &area,
                                  bool culled, u64 &vertices) {
    params.area = culled ? &area : nullptr;
    std::vector<tri> out;
    get_stroke_shape(path, params, [&](const StrokeData &d) {
        vertices += d.vertex_count;
        for (u64 i = 0; i + 3 <= d.index_count; i += 3) {
            tri r;
            for (int k = 0; k < 3; ++k) {
                const Point p = area.to_target.map_point(
                    Point(d.vertices[2 * d.indices[i + k]], d.vertices[2 * d.indices[i + k] + 1]));
                r.x[k] = p.x;
                r.y[k] = p.y;
            }
            out.push_back(r);
        }
    });
    return out;
}

// Random curved paths about a 100 x 100 target, under turned and scaled
// matrices, with every join and cap and sharp corners whose miters reach in
// from outside: an undashed stroke that leaves far pieces unsplit covers
// the target's pixels as the stroke that splits every piece, and makes
// fewer vertices. A dashed stroke splits every piece, its phase running on
// their lengths.
TEST(vg_tess, a_stroke_splits_only_the_curve_pieces_whose_outline_reaches_the_target) {
    std::mt19937 rng(7);
    const auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    u64 whole_vertices = 0, culled_vertices = 0;
    int differ = 0, covered = 0;
    for (int n = 0; n < 48; ++n) {
        std::vector<u8> commands{2};
        std::vector<float> coords{uniform(-400, 400), uniform(-400, 400)};
        const int curves = 2 + n % 6;
        for (int i = 0; i < curves; ++i) {
            commands.push_back(12);
            for (int k = 0; k < 6; ++k) {
                coords.push_back(uniform(-400, 400));
            }
        }
        if (n % 3 == 0) {
            commands.push_back(0);
        }
        const SimplifiedPath path = simplify(commands, coords);
        stroke_params p;
        p.width = uniform(1, 40);
        p.miter_limit = uniform(1, 12);
        p.join_style = 0x1800 + n % 3;
        p.cap_style = 0x1700 + (n / 3) % 3;
        visible_area area;
        area.to_target.translate(50, 50);
        area.to_target.rotate(uniform(0, 6.28f));
        const float scale = uniform(0.3f, 2.0f);
        area.to_target.scale(scale, scale * uniform(0.5f, 1.5f));
        area.width = area.height = 100;
        p.tolerance = calculate_pixelsize(area.to_target);
        const std::vector<tri> whole = stroke_in_target(path, p, area, false, whole_vertices);
        const std::vector<tri> culled = stroke_in_target(path, p, area, true, culled_vertices);
        const coverage all(whole, -1, -1, 102), some(culled, -1, -1, 102);
        for (double y = 0.35; y < 100; y += 0.9) {
            for (double x = 0.35; x < 100; x += 0.9) {
                const bool in = all.count(x, y) > 0;
                covered += in;
                differ += in != (some.count(x, y) > 0);
            }
        }
    }
    EXPECT_EQ(differ, 0);
    EXPECT_GT(covered, 5000) << "the strokes cross the target";
    EXPECT_LT(culled_vertices * 2, whole_vertices) << "far pieces stay unsplit";

    // Dashed, or with a miter limit that is no number: every piece is split.
    const SimplifiedPath far = simplify({2, 12}, {5000, 5000, 9000, 5000, 9000, 9000, 5000, 9000});
    visible_area area;
    area.width = area.height = 100;
    stroke_params p;
    u64 whole = 0, culled = 0;
    stroke_in_target(far, p, area, false, whole);
    stroke_in_target(far, p, area, true, culled);
    EXPECT_LT(culled * 8, whole);
    for (const bool dashed : {true, false}) {
        p.dash_pattern = dashed ? std::vector<float>{3, 2} : std::vector<float>{};
        p.miter_limit = dashed ? 4.0f : std::nanf("");
        whole = culled = 0;
        stroke_in_target(far, p, area, false, whole);
        stroke_in_target(far, p, area, true, culled);
        EXPECT_EQ(culled, whole) << (dashed ? "dashed" : "no miter limit");
    }
}

// An allocator over the heap that knows what it holds and the most it held.
struct counted_heap {
    std::unordered_map<void *, u32> sizes;
    u64 held = 0, peak = 0;

    static void *alloc(void *user, u32 size) { return static_cast<counted_heap *>(user)->put(nullptr, size); }
    static void *realloc(void *user, void *block, u32 size) {
        return static_cast<counted_heap *>(user)->put(block, size);
    }
    static void free(void *user, void *block) {
        auto *h = static_cast<counted_heap *>(user);
        h->held -= h->sizes.at(block);
        h->sizes.erase(block);
        std::free(block);
    }
    void *put(void *block, u32 size) {
        const u32 old = block ? sizes.at(block) : 0;
        void *moved = std::realloc(block, size ? size : 1);
        if (!moved) {
            return nullptr;
        }
        sizes.erase(block);
        sizes[moved] = size;
        held = held - old + size;
        peak = std::max(peak, held);
        return moved;
    }
};

// A comb of 1,000 upright edges crossed by `bars` thin bars that reach past
// it: every bar ends the comb's 500 trapezoids below it and its 501 within,
// so that a few edges emit 2,000 triangles.
contour_set comb_with_bars(int bars) {
    contour_set set(1);
    for (int i = 0; i < 1000; ++i) {
        const double x = 2.0 * i;
        set[0].emplace_back(x, i % 2 ? 1000.0 : 0.0);
        set[0].emplace_back(x, i % 2 ? 0.0 : 1000.0);
    }
    for (int k = 0; k < bars; ++k) {
        const double y = 1000.0 * (k + 1) / (bars + 1);
        set.push_back({{-5, y}, {2005, y}, {2005, y + 0.05}, {-5, y + 0.05}});
    }
    return set;
}

// The star polygon {n/(n-1)/2}: every edge crosses nearly every other.
contour star(int n) {
    contour c;
    const int step = (n - 1) / 2;
    for (int i = 0; i < n; ++i) {
        const double a = 2 * M_PI * ((static_cast<long>(i) * step) % n) / n;
        c.emplace_back(1000 * std::cos(a), 1000 * std::sin(a));
    }
    return c;
}

// What one fill holds is bounded by its edges, however they cross: past the
// bound it fails for want of memory, with nothing emitted and nothing kept.
TEST(vg_tess, what_a_fill_emits_is_bounded_by_its_edges) {
    struct bound_case {
        const char *name;
        contour_set set;
        u64 edges;
        int triangles; // -1: past the bound
    };
    const bound_case cases[] = {
        {"a comb crossed by 300 bars", comb_with_bars(300), 1000 + 600, 2 * (1001 * 300 + 500)},
        {"a comb crossed by 2,000 bars", comb_with_bars(2000), 1000 + 4000, -1},
        {"the star {16385/8192}", {star(16385)}, 16385, -1},
    };
    for (const bound_case &c : cases) {
        SCOPED_TRACE(c.name);
        counted_heap heap;
        const tess::tess_allocator allocator{&counted_heap::alloc, &counted_heap::realloc, &counted_heap::free, &heap};
        tess::tessellator *t = tess::new_tess(&allocator);
        ASSERT_NE(t, nullptr);
        add_contours(t, c.set);
        const u64 contour_bytes = heap.held;
        const bool ok = tess::tesselate(t, tess::winding_odd, tess::element_polygons, 3, 2, nullptr) != 0;
        EXPECT_EQ(ok, c.triangles >= 0);
        EXPECT_EQ(tess::out_of_memory(t), c.triangles < 0);
        EXPECT_EQ(tess::get_element_count(t), std::max(c.triangles, 0));
        // Besides what the edges themselves take (their records, orders,
        // keys and trapezoids, grown by doubling: under 300 bytes an edge).
        EXPECT_LE(heap.peak, contour_bytes + tess::emitted_bytes_limit(c.edges) + 300 * c.edges);
        tess::delete_tess(t);
        EXPECT_EQ(heap.held, 0u);
    }
}

TEST(vg_tess, a_repeated_fill_takes_nothing_from_the_heap) {
    contour spiral;
    for (int i = 0; i < 300; ++i) {
        const double a = i * 0.2, r = 1 + i * 0.1;
        spiral.emplace_back(r * std::cos(a), r * std::sin(a));
    }
    const contour_set set = {spiral, polygon_circle(0, 0, 10, 50)};
    std::vector<float> flat[2];
    for (int k = 0; k < 2; ++k) {
        for (const auto &[x, y] : set[k]) {
            flat[k].push_back(static_cast<float>(x));
            flat[k].push_back(static_cast<float>(y));
        }
    }
    const auto fill = [&] {
        tess::tessellator *t = new_pooled_tessellator();
        for (int k = 0; k < 2; ++k) {
            tess::add_contour(t, 2, flat[k].data(), 8, static_cast<int>(set[k].size()));
        }
        const int ok = tess::tesselate(t, tess::winding_odd, tess::element_polygons, 3, 2, nullptr);
        const int triangles = tess::get_element_count(t);
        tess::delete_tess(t);
        return ok ? triangles : -1;
    };
    const int first = fill();
    ASSERT_GT(first, 0);
    const u64 heap_before = GvgAllocator::heap_calls();
    news_counted = 0;
    counting_news = true;
    const int second = fill();
    counting_news = false;
    EXPECT_EQ(second, first);
    EXPECT_EQ(GvgAllocator::heap_calls(), heap_before);
    // The pool's own table of blocks is rebuilt when removed slots pile up
    // (sooner under AddressSanitizer, whose reallocations always move): the
    // rebuild takes nothing from the heap at the same size, and what the
    // pool's tables do take is counted with the blocks.
    EXPECT_EQ(news_counted.load(), 0);
}

TEST(vg_tess, the_pool_reuses_and_grows_freed_blocks) {
    void *a = GvgAllocator::gvg_alloc(nullptr, 64);
    GvgAllocator::gvg_free(nullptr, a);
    const u64 before = GvgAllocator::heap_calls();
    void *b = GvgAllocator::gvg_alloc(nullptr, 32);
    EXPECT_EQ(b, a);
    EXPECT_EQ(GvgAllocator::heap_calls(), before);
    GvgAllocator::gvg_free(nullptr, b);
    // Larger than any block the pool can hold yet (earlier fills may have
    // left big ones on top).
    void *c = GvgAllocator::gvg_alloc(nullptr, 1u << 24);
    EXPECT_EQ(GvgAllocator::heap_calls(), before + 1) << "the freed block grown by reallocation";
    int never = 0;
    EXPECT_EQ(GvgAllocator::gvg_realloc(nullptr, &never, 16), nullptr);
    EXPECT_EQ(GvgAllocator::gvg_realloc(nullptr, nullptr, 16), nullptr);
    // What one huge fill grew goes back to the heap, not into the pool.
    const u64 pooled = GvgAllocator::pooled_bytes();
    GvgAllocator::gvg_free(nullptr, c);
    EXPECT_EQ(GvgAllocator::pooled_bytes(), pooled);
    EXPECT_LE(GvgAllocator::pooled_bytes(), GvgAllocator::max_pooled_bytes);
}

} // namespace
} // namespace tavrin::gnuVG
