// Region arguments of window commands. Pure; any thread.

#include <services/window/client.h>
#include <services/window/util.h>

#include <common/log.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace tavrin::epoc {

namespace {

constexpr std::size_t rect_record_size = 16;
// Up to this many rectangles are added one by one, as every region is;
// more are merged by one sweep, in n log n of what it reads and makes.
constexpr std::size_t one_by_one_limit = 64;
// The largest width or height a rect can hold. Edges of two ints can lie further apart, up to
// 4294967295, so sizes are capped to it.
constexpr s64 most = std::numeric_limits<s32>::max();

// One rectangle by its edges, right and bottom exclusive, wide enough that differences and sums do
// not overflow.
struct edges {
    s64 left;
    s64 top;
    s64 right;
    s64 bottom;
};

// A run joined from several rectangles can be wider than an int holds: from -2000000000 to
// 2000000000 is 4000000000, which is cut to 2147483647 with the left edge kept.
rect rect_of(s64 left, s64 top, s64 right, s64 bottom) {
    return rect(vec2(static_cast<s32>(left), static_cast<s32>(top)),
                vec2(static_cast<s32>(std::min(right - left, most)), static_cast<s32>(std::min(bottom - top, most))));
}

// Cover counts over the elementary x intervals between the sorted edges:
// whether adding or removing an interval changes what is covered, and the
// covered runs.
class cover_tree {
public:
    // The edges must be sorted and free of duplicates. Edges {0, 10, 30} make two leaves, 0 to 10
    // and 10 to 30. Node 1 is the root and node n has children 2n and 2n + 1, for which four
    // entries a leaf are enough.
    explicit cover_tree(std::vector<s64> xs)
        : xs_(std::move(xs))
        , leaves_(xs_.size() > 1 ? xs_.size() - 1 : 0)
        , count_(leaves_ * 4, 0)
        , covered_(leaves_ * 4, 0) {}

    // Expects an x that is among the edges; for another one it would give the next edge to the
    // right.
    std::size_t index_of(s64 x) const {
        return static_cast<std::size_t>(std::lower_bound(xs_.begin(), xs_.end(), x) - xs_.begin());
    }
    // Adds delta to leaves [l, r); true when the covered set changed.
    bool change(std::size_t l, std::size_t r, int delta) {
        // An added interval changes the set if part of it was still uncovered before; a removed
        // one does if part of it is uncovered afterwards. With 0 to 10 covered, adding 0 to 30
        // finds 10 of 30 and reports a change. Removing 0 to 10 then finds 10 of 10 and reports
        // none.
        const s64 length = xs_[r] - xs_[l];
        if (delta > 0) {
            const bool changed = covered(1, 0, leaves_, l, r) < length;
            update(1, 0, leaves_, l, r, delta);
            return changed;
        }
        update(1, 0, leaves_, l, r, delta);
        return covered(1, 0, leaves_, l, r) < length;
    }
    // The covered runs, left to right, adjacent pieces joined.
    void runs(std::vector<std::pair<s64, s64>> &out) const {
        out.clear();
        if (leaves_) {
            collect(1, 0, leaves_, out);
        }
    }

private:
    std::vector<s64> xs_;
    std::size_t leaves_;
    // How many intervals were put on this node as a whole. It is not passed down, so a child's
    // entries know nothing of the counts above it.
    std::vector<s32> count_;
    // The length covered inside the node by its own count and those below it.
    std::vector<s64> covered_;

    void update(std::size_t node, std::size_t lo, std::size_t hi, std::size_t l, std::size_t r, int delta) {
        if (r <= lo || hi <= l) {
            return;
        }
        if (l <= lo && hi <= r) {
            // A removal comes with the same leaves as its addition and so reaches the same nodes,
            // which keeps the counts from going below zero.
            count_[node] += delta;
        } else {
            const std::size_t mid = (lo + hi) / 2;
            update(node * 2, lo, mid, l, r, delta);
            update(node * 2 + 1, mid, hi, l, r, delta);
        }
        // Worked out again on the way back up, after the children. A count on the node itself
        // covers its whole span, whatever the children say.
        if (count_[node] > 0) {
            covered_[node] = xs_[hi] - xs_[lo];
        } else if (hi - lo == 1) {
            covered_[node] = 0;
        } else {
            covered_[node] = covered_[node * 2] + covered_[node * 2 + 1];
        }
    }
    s64 covered(std::size_t node, std::size_t lo, std::size_t hi, std::size_t l, std::size_t r) const {
        if (r <= lo || hi <= l) {
            return 0;
        }
        // Tested before going down, because the children do not show this count. Only the part
        // inside the queried leaves is measured.
        if (count_[node] > 0) {
            return xs_[std::min(hi, r)] - xs_[std::max(lo, l)];
        }
        if (l <= lo && hi <= r) {
            return covered_[node];
        }
        if (hi - lo == 1) {
            return 0;
        }
        const std::size_t mid = (lo + hi) / 2;
        return covered(node * 2, lo, mid, l, r) + covered(node * 2 + 1, mid, hi, l, r);
    }
    void collect(std::size_t node, std::size_t lo, std::size_t hi, std::vector<std::pair<s64, s64>> &out) const {
        if (covered_[node] == 0) {
            return;
        }
        // A span that is wholly covered is given out as one run, whether by its own count or by
        // its children together.
        if (count_[node] > 0 || covered_[node] == xs_[hi] - xs_[lo]) {
            // Nodes are visited left to right, so only the last run can touch the new one.
            if (!out.empty() && out.back().second == xs_[lo]) {
                out.back().second = xs_[hi];
            } else {
                out.emplace_back(xs_[lo], xs_[hi]);
            }
            return;
        }
        const std::size_t mid = (lo + hi) / 2;
        collect(node * 2, lo, mid, out);
        collect(node * 2 + 1, mid, hi, out);
    }
};

// The union of the rectangles as bands of rows, each band's covered runs one
// rectangle; bands whose runs do not change are one. None when the pieces
// pass `max_pieces`.
std::optional<common::region> sweep_union(const std::vector<edges> &in, u64 max_pieces) {
    struct event {
        s64 y;
        int delta;
        std::size_t l;
        std::size_t r;
    };
    std::vector<s64> xs;
    xs.reserve(in.size() * 2);
    for (const edges &e : in) {
        xs.push_back(e.left);
        xs.push_back(e.right);
    }
    std::sort(xs.begin(), xs.end());
    // Rectangles often share edges; a duplicate would make a leaf of no width.
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
    cover_tree tree(xs);
    std::vector<event> events;
    events.reserve(in.size() * 2);
    for (const edges &e : in) {
        const std::size_t l = tree.index_of(e.left);
        const std::size_t r = tree.index_of(e.right);
        events.push_back({e.top, 1, l, r});
        events.push_back({e.bottom, -1, l, r});
    }
    // At one row the starts go before the ends: a set that only grows, then
    // only shrinks, has changed exactly when one of the steps changed it.
    std::sort(events.begin(), events.end(),
              [](const event &a, const event &b) { return a.y != b.y ? a.y < b.y : a.delta > b.delta; });

    common::region out;
    // The covered runs of the band that is open now, beginning at band_top. At the first row it is
    // empty, so nothing is written for the space above.
    std::vector<std::pair<s64, s64>> open;
    s64 band_top = 0;
    for (std::size_t i = 0; i < events.size();) {
        const s64 y = events[i].y;
        bool changed = false;
        // All events of a row are applied before the band is judged. Where one rectangle ends at
        // row 5 and another of the same columns starts there, the start finds everything covered
        // and the end leaves it covered, so both become a single rectangle.
        for (; i < events.size() && events[i].y == y; ++i) {
            changed |= tree.change(events[i].l, events[i].r, events[i].delta);
        }
        if (!changed) {
            continue;
        }
        for (const auto &[x0, x1] : open) {
            out.rects_.push_back(rect_of(x0, band_top, x1, y));
        }
        // Tested after each band, so the result passes the limit by no more than one band before
        // the sweep gives up.
        if (out.rects_.size() > max_pieces) {
            return std::nullopt;
        }
        tree.runs(open);
        band_top = y;
    }
    return out;
}

} // namespace

// Here the size field of each input rect holds the bottom right corner, not an extent: (10, 20)
// with (50, 60) is a rectangle of 40x40. Those without area are left out and do not count towards
// the choice of method below.
std::optional<common::region> union_of_corners(const rect *corners, std::size_t count, u64 max_pieces) {
    std::vector<edges> pieces;
    pieces.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const rect &c = corners[i];
        // In 64 bits: right - left of hostile edges does not fit in 32.
        const s64 width = static_cast<s64>(c.size.x) - c.top.x;
        const s64 height = static_cast<s64>(c.size.y) - c.top.y;
        if (width <= 0 || height <= 0) {
            continue;
        }
        pieces.push_back({c.top.x, c.top.y, c.top.x + std::min(width, most), c.top.y + std::min(height, most)});
    }
    // The piece limit is tested by the sweep alone; this branch always returns a region.
    if (pieces.size() <= one_by_one_limit) {
        common::region result;
        for (const edges &p : pieces) {
            result.add_rect(rect_of(p.left, p.top, p.right, p.bottom));
        }
        return result;
    }
    return sweep_union(pieces, max_pieces);
}

// The command carries just the rectangle count, and the rectangles come in a separate buffer of
// four 32-bit edges each. Each failure is logged and gives none; a count of 0 with a valid buffer
// gives an empty region.
std::optional<common::region> read_region_rects(const ws_cmd &cmd, const u8 *rect_bytes, std::size_t rect_size,
                                                u64 max_rects) {
    if (cmd.cmd_len != 4 || !cmd.data_ptr) {
        LOG_ERROR(service_window, "Region object's header data size is not 4 bytes!");
        return std::nullopt;
    }
    s32 count = 0;
    std::memcpy(&count, cmd.data_ptr, sizeof(count));
    if (count < 0) {
        LOG_ERROR(service_window, "Rect count for region is invalid (expected >= 0 value, got {})", count);
        return std::nullopt;
    }
    // In 64 bits, since the largest count times 16 does not fit in 32. A count of 3 needs 48
    // bytes.
    const u64 needed = static_cast<u64>(count) * rect_record_size;
    if (static_cast<u64>(rect_size) < needed) {
        LOG_ERROR(service_window, "Rect buffer size is insufficient (expected {} * 16 bytes, got {} bytes)", count,
                  rect_size);
        return std::nullopt;
    }
    // Comes before the vector is allocated, so a guest's count cannot ask for more memory than the
    // screen's limit allows.
    if (static_cast<u64>(count) > max_rects) {
        LOG_ERROR(service_window, "Region of {} rects is more than the screen holds ({})", count, max_rects);
        return std::nullopt;
    }
    if (!rect_bytes) {
        LOG_ERROR(service_window, "Region rect buffer pointer is invalid!");
        return std::nullopt;
    }
    std::vector<rect> corners(static_cast<std::size_t>(count));
    for (s32 i = 0; i < count; ++i) {
        s32 e[4];
        // Copied out rather than read in place, as guest data need not be aligned for an int.
        std::memcpy(e, rect_bytes + static_cast<std::size_t>(i) * rect_record_size, sizeof(e));
        corners[static_cast<std::size_t>(i)] = rect(vec2(e[0], e[1]), vec2(e[2], e[3]));
    }
    std::optional<common::region> result = union_of_corners(corners.data(), corners.size(), max_rects);
    if (!result) {
        LOG_ERROR(service_window, "Region of {} rects makes more pieces than the screen holds ({})", count,
                  max_rects);
    }
    return result;
}

} // namespace tavrin::epoc
