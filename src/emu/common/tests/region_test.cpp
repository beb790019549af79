/*
 * Checks a region, a list of rectangles with public access to the list, so the tests compare exact
 * rectangles and their order and not just the area covered. Adding a rectangle first cuts away
 * what the region already covers and stores the remaining pieces, so rectangles that were added do
 * not overlap. Cutting, clipping and intersecting follow the order of the list. The exact results
 * matter because identical() treats the same rectangles in another order as a different region.
 */
#include <common/region.h>

#include <gtest/gtest.h>

#include <climits>
#include <initializer_list>
#include <ostream>
#include <vector>

using namespace tavrin;
using namespace tavrin::common;

namespace tavrin {
// Readable failures.
void PrintTo(const rect &r, std::ostream *os) {
    *os << "(" << r.top.x << ", " << r.top.y << ", " << r.size.x << " x " << r.size.y << ")";
}
} // namespace tavrin

namespace {

rect r(int x, int y, int w, int h) {
    return rect(vec2(x, y), vec2(w, h));
}

// Sets the list directly, past add_rect, so that tests can start from overlapping or empty
// rectangles.
region make(std::initializer_list<rect> rects) {
    region reg;
    reg.rects_ = rects;
    return reg;
}

std::vector<rect> rects_of(std::initializer_list<rect> rects) {
    return rects;
}

} // namespace

TEST(region, bounding_rect) {
    // A region without rectangles still gives a box of 1 x 1 at the far end of the range, so its
    // box cannot serve as a test for emptiness.
    EXPECT_EQ(region().bounding_rect(), r(INT_MAX, INT_MAX, 1, 1));
    EXPECT_EQ(make({r(3, 4, 5, 6)}).bounding_rect(), r(3, 4, 5, 6));
    // The edges are left -2, top 0, right 15 and bottom 13, which gives a size of 17 x 13.
    EXPECT_EQ(make({r(10, 0, 5, 5), r(-2, 3, 4, 10)}).bounding_rect(), r(-2, 0, 17, 13));
    // Edges near the top of the range do not overflow.
    EXPECT_EQ(make({r(INT_MAX - 10, 0, 10, 1), r(0, 0, 1, 1)}).bounding_rect(), r(0, 0, INT_MAX, 1));
}

TEST(region, eliminate_cuts_top_bottom_left_right_in_order) {
    struct case_t {
        const char *what;
        rect cut;
        std::vector<rect> expected;
    };
    // For the hole, the strips above and below take the full width of 6, and the left and right
    // pieces are only as high as the cut. The corner cut leaves a strip of 6 x 4 above and a piece
    // of 4 x 2 to its left; pieces without area are not stored.
    const case_t cases[] = {
        {"hole in the middle", r(2, 2, 2, 2), rects_of({r(0, 0, 6, 2), r(0, 4, 6, 2), r(0, 2, 2, 2), r(4, 2, 2, 2)})},
        {"touching the right edge", r(6, 0, 3, 3), rects_of({r(0, 0, 6, 6)})},
        {"touching the bottom edge", r(0, 6, 3, 3), rects_of({r(0, 0, 6, 6)})},
        {"empty cut", r(2, 2, 0, 0), rects_of({r(0, 0, 6, 6)})},
        {"covering all", r(-1, -1, 10, 10), {}},
        {"left half", r(-5, -5, 8, 20), rects_of({r(3, 0, 3, 6)})},
        {"corner", r(4, 4, 5, 5), rects_of({r(0, 0, 6, 4), r(0, 4, 4, 2)})},
        // A line (one side 0) still cuts.
        {"vertical line", r(3, -1, 0, 10), rects_of({r(0, 0, 3, 6), r(3, 0, 3, 6)})},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        region reg = make({r(0, 0, 6, 6)});
        reg.eliminate(c.cut);
        EXPECT_EQ(reg.rects_, c.expected);
    }
}

TEST(region, eliminate_keeps_untouched_and_empty_rects_in_place) {
    region reg = make({r(20, 20, 2, 2), r(0, 0, 6, 6), r(1, 1, 0, 0)});
    reg.eliminate(make({r(0, 0, 6, 3), r(30, 30, 1, 1)}));
    // The remainder takes the place of the rectangle that was cut, so its neighbours keep their
    // positions. The empty rectangle survives although it lies inside the cut.
    EXPECT_EQ(reg.rects_, rects_of({r(20, 20, 2, 2), r(0, 3, 6, 3), r(1, 1, 0, 0)}));
}

TEST(region, add_rect_adds_only_what_is_not_covered) {
    region reg;
    EXPECT_FALSE(reg.add_rect(r(5, 5, 0, 0)));
    EXPECT_TRUE(reg.rects_.empty());

    EXPECT_TRUE(reg.add_rect(r(0, 0, 10, 10)));
    EXPECT_FALSE(reg.add_rect(r(2, 2, 3, 3)));
    EXPECT_FALSE(reg.add_rect(r(0, 0, 10, 10)));
    EXPECT_EQ(reg.rects_, rects_of({r(0, 0, 10, 10)}));

    // Of this square, the part from 5 to 10 on both axes is already covered. The strip below it,
    // 10 x 5, and the piece to its right, 5 x 5, are added in the order in which eliminate cuts.
    EXPECT_TRUE(reg.add_rect(r(5, 5, 10, 10)));
    EXPECT_EQ(reg.rects_, rects_of({r(0, 0, 10, 10), r(5, 10, 10, 5), r(10, 5, 5, 5)}));

    // Covered by several rectangles together.
    EXPECT_FALSE(reg.add_rect(r(8, 8, 6, 6)));
    EXPECT_EQ(reg.rects_.size(), 3u);

    // A rectangle over the whole bounding box replaces the list.
    EXPECT_TRUE(reg.add_rect(r(-1, -1, 20, 20)));
    EXPECT_EQ(reg.rects_, rects_of({r(-1, -1, 20, 20)}));
}

TEST(region, added_pieces_never_overlap) {
    region reg;
    const rect adds[] = {r(0, 0, 8, 8), r(4, 4, 8, 8), r(-3, 6, 5, 9), r(2, -2, 3, 20), r(7, 1, 9, 2)};
    for (const rect &a : adds) {
        reg.add_rect(a);
    }
    for (std::size_t i = 0; i < reg.rects_.size(); i++) {
        for (std::size_t j = i + 1; j < reg.rects_.size(); j++) {
            // intersect works on regions, so each rectangle is wrapped in one. Rectangles that
            // merely share an edge have no common area and pass.
            const region one = make({reg.rects_[i]});
            EXPECT_TRUE(one.intersect(make({reg.rects_[j]})).rects_.empty()) << i << " and " << j;
        }
    }
    // Every point of every added rectangle's interior is covered.
    for (const rect &a : adds) {
        // The loops stop before the right and bottom edges, as those points lie outside the
        // interior.
        for (int y = a.top.y; y < a.top.y + a.size.y; y++) {
            for (int x = a.top.x; x < a.top.x + a.size.x; x++) {
                EXPECT_TRUE(reg.contains(vec2(x, y)));
            }
        }
    }
}

TEST(region, add_region) {
    region reg = make({r(0, 0, 4, 4)});
    EXPECT_FALSE(reg.add_region(region()));
    EXPECT_FALSE(reg.add_region(make({r(1, 1, 1, 1), r(0, 0, 0, 0)})));
    // The result is true as soon as one rectangle adds area: the first is covered, while the
    // second starts at the old right edge and is stored whole.
    EXPECT_TRUE(reg.add_region(make({r(1, 1, 1, 1), r(4, 0, 2, 4)})));
    EXPECT_EQ(reg.rects_, rects_of({r(0, 0, 4, 4), r(4, 0, 2, 4)}));
}

TEST(region, intersect) {
    const region disjoint = make({r(0, 0, 5, 5), r(5, 0, 5, 5), r(0, 5, 10, 2)});
    // These rectangles touch along their edges, so a strip of zero width would show up here as an
    // extra entry.
    EXPECT_EQ(disjoint.intersect(disjoint).rects_, disjoint.rects_);

    const region a = make({r(0, 0, 10, 10), r(20, 0, 10, 10)});
    const region b = make({r(5, 5, 20, 2), r(0, 0, 0, 0), r(8, -5, 1, 30)});
    // Results follow the rectangles of a, and for each of them those of b. The first of a meets
    // two of b, the second only the wide bar, from 20 to 25. The empty one gives nothing.
    EXPECT_EQ(a.intersect(b).rects_, rects_of({r(5, 5, 5, 2), r(8, 0, 1, 10), r(20, 5, 5, 2)}));
    EXPECT_TRUE(a.intersect(region()).rects_.empty());
}

TEST(region, identical_cares_about_order) {
    EXPECT_TRUE(region().identical(region()));
    EXPECT_TRUE(make({r(0, 0, 1, 1), r(2, 2, 1, 1)}).identical(make({r(0, 0, 1, 1), r(2, 2, 1, 1)})));
    // The covered area is the same, but the list is compared entry by entry.
    EXPECT_FALSE(make({r(0, 0, 1, 1), r(2, 2, 1, 1)}).identical(make({r(2, 2, 1, 1), r(0, 0, 1, 1)})));
    EXPECT_FALSE(make({r(0, 0, 1, 1)}).identical(make({r(0, 0, 1, 2)})));
    EXPECT_FALSE(make({r(0, 0, 1, 1)}).identical(region()));
}

TEST(region, advance_moves_every_rect) {
    region reg = make({r(0, 0, 2, 2), r(5, 5, 1, 1)});
    reg.advance(vec2(3, -4));
    EXPECT_EQ(reg.rects_, rects_of({r(3, -4, 2, 2), r(8, 1, 1, 1)}));
}

TEST(region, clip) {
    region reg = make({r(0, 0, 10, 10), r(20, 20, 5, 5), r(8, 8, 4, 4), r(3, 3, 0, 0), r(10, 0, 2, 2)});
    reg.clip(r(5, 5, 5, 5));
    // Order kept; outside, touching and empty ones dropped.
    EXPECT_EQ(reg.rects_, rects_of({r(5, 5, 5, 5), r(8, 8, 2, 2)}));

    // Clipping to a rectangle with a zero or negative side empties the region; it does not mean
    // that no clip is set.
    for (const rect &bad : {r(0, 0, 0, 10), r(0, 0, 10, 0), r(0, 0, -1, 10)}) {
        region full = make({r(0, 0, 10, 10)});
        full.clip(bad);
        EXPECT_TRUE(full.rects_.empty());
    }
}

// A point on an edge shared by two neighbours therefore belongs to both.
TEST(region, contains_includes_right_and_bottom_edges) {
    const region reg = make({r(0, 0, 10, 10)});
    struct case_t {
        vec2 p;
        bool inside;
    };
    const case_t cases[] = {
        {vec2(0, 0), true},
        {vec2(5, 5), true},
        {vec2(10, 10), true},
        {vec2(10, 0), true},
        {vec2(0, 10), true},
        {vec2(11, 10), false},
        {vec2(10, 11), false},
        {vec2(-1, 0), false},
    };
    for (const case_t &c : cases) {
        EXPECT_EQ(reg.contains(c.p), c.inside) << c.p.x << ", " << c.p.y;
    }
    EXPECT_FALSE(region().contains(vec2(0, 0)));
}
