#pragma once

#include <common/vecx.h>

#include <vector>

namespace tavrin::common {

// A set of rectangles. Those that add_rect puts in do not overlap; the list
// keeps the order in which pieces came, which is the order they are redrawn.
struct region {
    std::vector<rect> rects_;

    // Of an empty region: (INT32_MAX, INT32_MAX) with size 1 x 1.
    rect bounding_rect() const;

    // Adds the part of r not yet covered; true when something was added.
    bool add_rect(const rect &r);
    bool add_region(const region &other);

    void eliminate(const rect &r);
    void eliminate(const region &other);

    region intersect(const region &other) const;
    // Same rectangles in the same order.
    bool identical(const region &other) const;
    void advance(const vec2 &by);
    void clip(const rect &r);
    // Right and bottom edges count as inside.
    bool contains(const vec2 &p) const;
};

} // namespace tavrin::common
