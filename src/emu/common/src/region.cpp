#include <common/region.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace tavrin::common {

namespace {

// Edges in 64 bits: x + width may not fit in 32.
struct edges {
    std::int64_t left;
    std::int64_t top;
    std::int64_t right;
    std::int64_t bottom;
};

edges edges_of(const rect &r) {
    return {r.top.x, r.top.y, std::int64_t(r.top.x) + r.size.x, std::int64_t(r.top.y) + r.size.y};
}

rect rect_of(std::int64_t left, std::int64_t top, std::int64_t right, std::int64_t bottom) {
    return rect(vec2(static_cast<std::int32_t>(left), static_cast<std::int32_t>(top)),
        vec2(static_cast<std::int32_t>(right - left), static_cast<std::int32_t>(bottom - top)));
}

// Touching edges do not overlap.
bool overlaps(const edges &a, const edges &b) {
    return a.left < b.right && a.top < b.bottom && b.left < a.right && b.top < a.bottom;
}

edges intersection(const edges &a, const edges &b) {
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
}

} // namespace

rect region::bounding_rect() const {
    if (rects_.empty()) {
        constexpr std::int32_t far = std::numeric_limits<std::int32_t>::max();
        return rect(vec2(far, far), vec2(1, 1));
    }

    edges bound = edges_of(rects_.front());
    for (const rect &r : rects_) {
        const edges e = edges_of(r);
        bound.left = std::min(bound.left, e.left);
        bound.top = std::min(bound.top, e.top);
        bound.right = std::max(bound.right, e.right);
        bound.bottom = std::max(bound.bottom, e.bottom);
    }
    return rect_of(bound.left, bound.top, bound.right, bound.bottom);
}

bool region::add_rect(const rect &r) {
    if (r.empty()) {
        return false;
    }

    if (rects_.empty()) {
        rects_.push_back(r);
        return true;
    }

    const edges add = edges_of(r);

    if (rects_.size() == 1) {
        const edges only = edges_of(rects_.front());
        if (add.left >= only.left && add.top >= only.top && add.right <= only.right && add.bottom <= only.bottom) {
            return false;
        }
    }

    const edges bound = edges_of(bounding_rect());
    if (add.left <= bound.left && add.top <= bound.top && add.right >= bound.right && add.bottom >= bound.bottom) {
        rects_.assign(1, r);
        return true;
    }

    region scratch;
    scratch.rects_.push_back(r);
    for (const rect &have : rects_) {
        scratch.eliminate(have);
        if (scratch.rects_.empty()) {
            return false;
        }
    }

    rects_.insert(rects_.end(), scratch.rects_.begin(), scratch.rects_.end());
    return true;
}

bool region::add_region(const region &other) {
    bool added = false;
    for (const rect &r : other.rects_) {
        added |= add_rect(r);
    }
    return added;
}

void region::eliminate(const rect &r) {
    if (r.empty()) {
        return;
    }

    const edges cut = edges_of(r);
    std::vector<rect> result;
    result.reserve(rects_.size());

    for (const rect &p : rects_) {
        const edges pe = edges_of(p);
        if (p.empty() || !overlaps(pe, cut)) {
            result.push_back(p);
            continue;
        }

        const edges i = intersection(pe, cut);
        // Top and bottom span the whole width, left and right only the cut's rows.
        if (pe.top < i.top) {
            result.push_back(rect_of(pe.left, pe.top, pe.right, i.top));
        }
        if (i.bottom < pe.bottom) {
            result.push_back(rect_of(pe.left, i.bottom, pe.right, pe.bottom));
        }
        if (pe.left < i.left) {
            result.push_back(rect_of(pe.left, i.top, i.left, i.bottom));
        }
        if (i.right < pe.right) {
            result.push_back(rect_of(i.right, i.top, pe.right, i.bottom));
        }
    }

    rects_ = std::move(result);
}

void region::eliminate(const region &other) {
    for (const rect &r : other.rects_) {
        eliminate(r);
    }
}

region region::intersect(const region &other) const {
    region result;
    for (const rect &a : rects_) {
        if (a.empty()) {
            continue;
        }
        const edges ae = edges_of(a);
        for (const rect &b : other.rects_) {
            const edges be = edges_of(b);
            if (b.empty() || !overlaps(ae, be)) {
                continue;
            }
            const edges i = intersection(ae, be);
            result.rects_.push_back(rect_of(i.left, i.top, i.right, i.bottom));
        }
    }
    return result;
}

bool region::identical(const region &other) const {
    return rects_ == other.rects_;
}

void region::advance(const vec2 &by) {
    for (rect &r : rects_) {
        r.top += by;
    }
}

void region::clip(const rect &r) {
    if (r.size.x <= 0 || r.size.y <= 0) {
        rects_.clear();
        return;
    }

    const edges clip_to = edges_of(r);
    std::vector<rect> result;
    result.reserve(rects_.size());

    for (const rect &p : rects_) {
        const edges pe = edges_of(p);
        if (p.empty() || !overlaps(pe, clip_to)) {
            continue;
        }
        const edges i = intersection(pe, clip_to);
        if (i.right - i.left > 0 && i.bottom - i.top > 0) {
            result.push_back(rect_of(i.left, i.top, i.right, i.bottom));
        }
    }

    rects_ = std::move(result);
}

bool region::contains(const vec2 &p) const {
    for (const rect &r : rects_) {
        const edges e = edges_of(r);
        if (e.left <= p.x && p.x <= e.right && e.top <= p.y && p.y <= e.bottom) {
            return true;
        }
    }
    return false;
}

} // namespace tavrin::common
