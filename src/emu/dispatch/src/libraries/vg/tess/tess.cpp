// One tessellator per caller; no shared state. See tess.h for the method.

#include "libraries/vg/tess/tess.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>

namespace tavrin::gnuVG::tess {

namespace {

// What the arrays of one tessellator hold, and whether memory ran short.
struct fill_memory {
    u64 emitted_held = 0; // capacity, in bytes, of the arrays that emit
    u64 emitted_limit = ~u64{0};
    emitted_budget budget;
    bool short_of_memory = false;

    bool allowed(u64 more) const { return !budget.allow || budget.allow(budget.user, emitted_held + more); }
};

// A growable array of plain values in the caller's allocator. One that
// emits draws its capacity from the tessellator's bound on emitted bytes.
template <typename T>
class pool_array {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    bool init(const tess_allocator *a, fill_memory *memory, u32 initial, bool emits = false) {
        alloc_ = a;
        memory_ = memory;
        emits_ = emits;
        data_ = static_cast<T *>(a->alloc(a->user, initial * sizeof(T)));
        cap_ = data_ ? initial : 0;
        if (emits_) {
            memory_->emitted_held += u64{cap_} * sizeof(T);
        }
        return data_ != nullptr;
    }
    void release() {
        if (data_) {
            alloc_->free(alloc_->user, data_);
        }
        if (emits_) {
            memory_->emitted_held -= u64{cap_} * sizeof(T);
        }
        data_ = nullptr;
        size_ = cap_ = 0;
    }
    // Grows by doubling, up to what the allocator's 31-bit sizes and the
    // bound on emitted bytes allow; near a limit it takes the limit at once
    // instead of one element a time.
    bool reserve(u64 n) {
        if (n <= cap_) {
            return true;
        }
        u64 most = 0x7FFFFFFF / sizeof(T);
        if (emits_) {
            const u64 room = memory_->emitted_limit > memory_->emitted_held
                                 ? memory_->emitted_limit - memory_->emitted_held
                                 : 0;
            most = std::min(most, u64{cap_} + room / sizeof(T));
        }
        if (n > most) {
            memory_->short_of_memory = true;
            return false;
        }
        u64 grown = std::min(std::max<u64>(n, u64{cap_} * 2), most);
        // Near the budget the growth is halved until it fits: each growth
        // still takes half the room left, so a few dozen end any fill.
        while (emits_ && !memory_->allowed((grown - cap_) * sizeof(T))) {
            if (grown == n) {
                memory_->short_of_memory = true;
                return false;
            }
            grown = std::max(n, u64{cap_} + (grown - cap_) / 2);
        }
        void *moved = alloc_->realloc(alloc_->user, data_, static_cast<u32>(grown * sizeof(T)));
        if (!moved) {
            memory_->short_of_memory = true;
            return false;
        }
        if (emits_) {
            memory_->emitted_held += (grown - cap_) * sizeof(T);
        }
        data_ = static_cast<T *>(moved);
        cap_ = static_cast<u32>(grown);
        return true;
    }
    bool push(const T &v) {
        if (size_ == cap_ && !reserve(u64{size_} + 1)) {
            return false;
        }
        data_[size_++] = v;
        return true;
    }
    bool resize(u32 n) {
        if (!reserve(n)) {
            return false;
        }
        size_ = n;
        return true;
    }
    void clear() { size_ = 0; }
    T *data() { return data_; }
    const T *data() const { return data_; }
    u32 size() const { return size_; }
    T &operator[](u32 i) { return data_[i]; }
    const T &operator[](u32 i) const { return data_[i]; }

private:
    const tess_allocator *alloc_ = nullptr;
    fill_memory *memory_ = nullptr;
    bool emits_ = false;
    T *data_ = nullptr;
    u32 size_ = 0;
    u32 cap_ = 0;
};

struct edge {
    double x0, y0, x1, y1;
};

struct keyed {
    double x;
    u32 edge;
};

// The corners are kept as computed in the slab they belong to, so that
// trapezoids beside each other share their corners exactly.
struct trapezoid {
    u32 left, right;
    double bottom, top;
    double lb, rb, lt, rt;
    bool crowded_top; // another edge comes near a side at the top
};

constexpr u32 no_trapezoid = 0xFFFFFFFF;

double x_at(const edge &e, double y) {
    if (y <= e.y0) {
        return e.x0;
    }
    if (y >= e.y1) {
        return e.x1;
    }
    return e.x0 + (y - e.y0) * (e.x1 - e.x0) / (e.y1 - e.y0);
}

// Whether two corner positions are so close that rounding alone may put
// them on either side of each other.
bool near(double a, double b) {
    return std::fabs(a - b) <= 1e-6 * std::max({1.0, std::fabs(a), std::fabs(b)});
}

double orient(double ax, double ay, double bx, double by, double cx, double cy) {
    return (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
}

} // namespace

class tessellator {
public:
    explicit tessellator(const tess_allocator &a)
        : alloc(a) {}

    // The slab heights and the output emit: the other arrays are sized by
    // the contours alone, which their path's storage bounds.
    bool init() {
        return points.init(&alloc, &memory, 64) && contour_ends.init(&alloc, &memory, 8) &&
               edges.init(&alloc, &memory, 32) && by_start.init(&alloc, &memory, 32) &&
               ys.init(&alloc, &memory, 64, true) && active.init(&alloc, &memory, 32) &&
               keys.init(&alloc, &memory, 32) && open.init(&alloc, &memory, 16) &&
               next_open.init(&alloc, &memory, 16) && trap_of_left.init(&alloc, &memory, 32) &&
               bottom_x.init(&alloc, &memory, 32) && top_x.init(&alloc, &memory, 32) &&
               out_vertices.init(&alloc, &memory, 64, true) && out_elements.init(&alloc, &memory, 64, true);
    }
    void release() {
        out_elements.release();
        out_vertices.release();
        top_x.release();
        bottom_x.release();
        trap_of_left.release();
        next_open.release();
        open.release();
        keys.release();
        active.release();
        ys.release();
        by_start.release();
        edges.release();
        contour_ends.release();
        points.release();
    }

    bool tesselate();

    tess_allocator alloc;
    bool failed = false; // an allocation failed while contours were added
    fill_memory memory;
    pool_array<float> points;
    pool_array<u32> contour_ends;
    pool_array<edge> edges;
    pool_array<u32> by_start;
    pool_array<double> ys;
    pool_array<u32> active;
    pool_array<keyed> keys;
    pool_array<trapezoid> open;
    pool_array<trapezoid> next_open;
    pool_array<u32> trap_of_left;
    pool_array<double> bottom_x; // the active edges' x at the slab's bottom and top, in order
    pool_array<double> top_x;
    pool_array<float> out_vertices;
    pool_array<u32> out_elements;
    u64 work = 0;

private:
    bool build_edges();
    bool find_crossings();
    bool sweep();
    bool emit(const trapezoid &t);
    bool add_vertex(double x, double y, u32 &index);
};

bool tessellator::build_edges() {
    edges.clear();
    u32 begin = 0;
    for (u32 c = 0; c < contour_ends.size(); ++c) {
        const u32 end = contour_ends[c];
        const u32 n = end - begin;
        for (u32 i = 0; n >= 2 && i < n; ++i) {
            const u32 j = (i + 1 == n) ? 0 : i + 1;
            double ax = points[2 * (begin + i)], ay = points[2 * (begin + i) + 1];
            double bx = points[2 * (begin + j)], by = points[2 * (begin + j) + 1];
            if (ay == by) {
                continue; // horizontal pieces bound no slab
            }
            if (ay > by) {
                std::swap(ax, bx);
                std::swap(ay, by);
            }
            if (!edges.push({ax, ay, bx, by})) {
                return false;
            }
        }
        begin = end;
    }
    return true;
}

bool tessellator::find_crossings() {
    ys.clear();
    if (!by_start.resize(edges.size()) || !ys.reserve(u64{edges.size()} * 2)) {
        return false;
    }
    for (u32 i = 0; i < edges.size(); ++i) {
        by_start[i] = i;
        ys.push(edges[i].y0);
        ys.push(edges[i].y1);
    }
    std::sort(by_start.data(), by_start.data() + by_start.size(),
              [this](u32 a, u32 b) { return edges[a].y0 < edges[b].y0; });
    active.clear();
    for (u32 k = 0; k < by_start.size(); ++k) {
        const edge &e = edges[by_start[k]];
        const double ex_lo = std::min(e.x0, e.x1), ex_hi = std::max(e.x0, e.x1);
        for (u32 i = 0; i < active.size();) {
            const edge &a = edges[active[i]];
            if (a.y1 <= e.y0) {
                active[i] = active[active.size() - 1];
                active.resize(active.size() - 1);
                continue;
            }
            ++i;
            if (++work > max_work) {
                return false;
            }
            if (std::max(a.x0, a.x1) < ex_lo || std::min(a.x0, a.x1) > ex_hi) {
                continue;
            }
            const double o1 = orient(a.x0, a.y0, a.x1, a.y1, e.x0, e.y0);
            const double o2 = orient(a.x0, a.y0, a.x1, a.y1, e.x1, e.y1);
            const double o3 = orient(e.x0, e.y0, e.x1, e.y1, a.x0, a.y0);
            const double o4 = orient(e.x0, e.y0, e.x1, e.y1, a.x1, a.y1);
            if (!((o1 < 0 && o2 > 0) || (o1 > 0 && o2 < 0)) || !((o3 < 0 && o4 > 0) || (o3 > 0 && o4 < 0))) {
                continue;
            }
            const double t = o3 / (o3 - o4);
            const double y = a.y0 + t * (a.y1 - a.y0);
            if (y > e.y0 && y < e.y1 && y > a.y0 && y < a.y1 && !ys.push(y)) {
                return false;
            }
        }
        if (!active.push(by_start[k])) {
            return false;
        }
    }
    // Slab heights as the floats the vertices will carry: every corner is
    // then computed at the height it is drawn at.
    for (u32 i = 0; i < ys.size(); ++i) {
        ys[i] = static_cast<float>(ys[i]);
    }
    std::sort(ys.data(), ys.data() + ys.size());
    const u32 unique = static_cast<u32>(std::unique(ys.data(), ys.data() + ys.size()) - ys.data());
    ys.resize(unique);
    return true;
}

bool tessellator::add_vertex(double x, double y, u32 &index) {
    index = out_vertices.size() / 2;
    return out_vertices.push(static_cast<float>(x)) && out_vertices.push(static_cast<float>(y));
}

bool tessellator::emit(const trapezoid &t) {
    const double lb = t.lb, rb = t.rb, lt = t.lt, rt = t.rt;
    const float fb = static_cast<float>(t.bottom), ft = static_cast<float>(t.top);
    if (fb == ft) {
        return true;
    }
    const bool bottom_wide = lb != rb;
    const bool top_wide = lt != rt;
    if (!bottom_wide && !top_wide) {
        return true;
    }
    u32 bl, br = 0, tr, tl = 0;
    if (!add_vertex(lb, t.bottom, bl) || (bottom_wide && !add_vertex(rb, t.bottom, br)) ||
        !add_vertex(rt, t.top, tr) || (top_wide && !add_vertex(lt, t.top, tl))) {
        return false;
    }
    if (bottom_wide && !(out_elements.push(bl) && out_elements.push(br) && out_elements.push(tr))) {
        return false;
    }
    if (top_wide && !(out_elements.push(bl) && out_elements.push(tr) && out_elements.push(tl))) {
        return false;
    }
    return true;
}

bool tessellator::sweep() {
    active.clear();
    open.clear();
    if (!trap_of_left.resize(edges.size())) {
        return false;
    }
    for (u32 i = 0; i < edges.size(); ++i) {
        trap_of_left[i] = no_trapezoid;
    }
    u32 next_start = 0;
    for (u32 k = 0; k + 1 < ys.size(); ++k) {
        const double bottom = ys[k], top = ys[k + 1];
        for (u32 i = 0; i < active.size();) {
            if (edges[active[i]].y1 <= bottom) {
                active[i] = active[active.size() - 1];
                active.resize(active.size() - 1);
            } else {
                ++i;
            }
        }
        while (next_start < by_start.size() && edges[by_start[next_start]].y0 <= bottom) {
            if (!active.push(by_start[next_start++])) {
                return false;
            }
        }
        work += active.size() + 1;
        if (work > max_work) {
            return false;
        }
        const double mid = (bottom + top) * 0.5;
        if (!keys.resize(active.size())) {
            return false;
        }
        for (u32 i = 0; i < active.size(); ++i) {
            keys[i] = {x_at(edges[active[i]], mid), active[i]};
        }
        std::sort(keys.data(), keys.data() + keys.size(), [](const keyed &a, const keyed &b) { return a.x < b.x; });
        // Keep the sorted order for the next slab, where it changes little.
        for (u32 i = 0; i < keys.size(); ++i) {
            active[i] = keys[i].edge;
        }
        // A crossing height is rounded, so edges that meet near a slab
        // boundary can be a hair apart or out of order there: the corners
        // are forced into the order of the slab, and trapezoids beside each
        // other then share their corners instead of overlapping.
        if (!bottom_x.resize(keys.size()) || !top_x.resize(keys.size())) {
            return false;
        }
        for (u32 i = 0; i < keys.size(); ++i) {
            const edge &e = edges[keys[i].edge];
            bottom_x[i] = x_at(e, bottom);
            top_x[i] = x_at(e, top);
            // Corners closer than rounding become one, so that edges that
            // meet there share the vertex.
            if (i > 0 && (bottom_x[i] < bottom_x[i - 1] || near(bottom_x[i], bottom_x[i - 1]))) {
                bottom_x[i] = bottom_x[i - 1];
            }
            if (i > 0 && (top_x[i] < top_x[i - 1] || near(top_x[i], top_x[i - 1]))) {
                top_x[i] = top_x[i - 1];
            }
        }
        next_open.clear();
        for (u32 i = 0; i + 1 < keys.size(); i += 2) {
            const u32 left = keys[i].edge, right = keys[i + 1].edge;
            const u32 at = trap_of_left[left];
            // A trapezoid grows on through a boundary only where no other
            // edge comes near its sides there: a neighbour's corner on a
            // side it no longer has a corner on could poke through it
            // once both are rounded.
            const bool apart = (i == 0 || !near(bottom_x[i - 1], bottom_x[i])) &&
                               (i + 2 >= keys.size() || !near(bottom_x[i + 1], bottom_x[i + 2]));
            const bool crowded_top = (i > 0 && near(top_x[i - 1], top_x[i])) ||
                                     (i + 2 < keys.size() && near(top_x[i + 1], top_x[i + 2]));
            if (apart && at != no_trapezoid && at < open.size() && open[at].left == left &&
                open[at].right == right && open[at].top == bottom && !open[at].crowded_top) {
                trapezoid grown = open[at];
                grown.top = top;
                grown.lt = top_x[i];
                grown.rt = top_x[i + 1];
                grown.crowded_top = crowded_top;
                open[at].left = no_trapezoid; // taken over
                if (!next_open.push(grown)) {
                    return false;
                }
            } else if (!next_open.push({left, right, bottom, top, bottom_x[i], bottom_x[i + 1], top_x[i], top_x[i + 1],
                                       crowded_top})) {
                return false;
            }
        }
        for (u32 i = 0; i < open.size(); ++i) {
            if (open[i].left != no_trapezoid && !emit(open[i])) {
                return false;
            }
        }
        open.clear();
        for (u32 i = 0; i < next_open.size(); ++i) {
            open.push(next_open[i]);
            trap_of_left[next_open[i].left] = i;
        }
    }
    for (u32 i = 0; i < open.size(); ++i) {
        if (!emit(open[i])) {
            return false;
        }
    }
    return true;
}

bool tessellator::tesselate() {
    out_vertices.clear();
    out_elements.clear();
    work = 0;
    memory.short_of_memory = false;
    for (u32 i = 0; i < points.size(); ++i) {
        if (!std::isfinite(points[i])) {
            return false;
        }
    }
    if (!build_edges()) {
        return false;
    }
    memory.emitted_limit = emitted_bytes_limit(edges.size());
    if (!find_crossings() || !sweep()) {
        out_vertices.clear();
        out_elements.clear();
        return false;
    }
    return true;
}

tessellator *new_tess(const tess_allocator *allocator) {
    if (!allocator || !allocator->alloc || !allocator->realloc || !allocator->free) {
        return nullptr;
    }
    void *block = allocator->alloc(allocator->user, sizeof(tessellator));
    if (!block) {
        return nullptr;
    }
    auto *t = new (block) tessellator(*allocator);
    if (!t->init()) {
        delete_tess(t);
        return nullptr;
    }
    return t;
}

void delete_tess(tessellator *t) {
    if (!t) {
        return;
    }
    const tess_allocator a = t->alloc;
    t->release();
    t->~tessellator();
    a.free(a.user, t);
}

void add_contour(tessellator *t, int size, const void *vertices, int stride, int count) {
    if (!t || !vertices || count < 1 || size < 2 || stride < static_cast<int>(sizeof(float)) * size) {
        return;
    }
    const u8 *at = static_cast<const u8 *>(vertices);
    if (!t->points.reserve(u64{t->points.size()} + 2 * u64(count))) {
        t->failed = true;
        return;
    }
    for (int i = 0; i < count; ++i) {
        float xy[2];
        std::memcpy(xy, at + static_cast<std::size_t>(i) * stride, sizeof(xy));
        t->points.push(xy[0]);
        t->points.push(xy[1]);
    }
    if (!t->contour_ends.push(t->points.size() / 2)) {
        t->failed = true;
    }
}

int tesselate(tessellator *t, int winding_rule, int element_type, int polygon_size, int vertex_size,
              const float *) {
    if (!t || t->failed || winding_rule != winding_odd || element_type != element_polygons || polygon_size != 3 ||
        vertex_size != 2) {
        return 0;
    }
    return t->tesselate() ? 1 : 0;
}

void set_emitted_budget(tessellator *t, const emitted_budget &budget) {
    if (t) {
        t->memory.budget = budget;
    }
}

bool out_of_memory(const tessellator *t) { return t && (t->failed || t->memory.short_of_memory); }

const float *get_vertices(const tessellator *t) { return t ? t->out_vertices.data() : nullptr; }
int get_vertex_count(const tessellator *t) { return t ? static_cast<int>(t->out_vertices.size() / 2) : 0; }
const u32 *get_elements(const tessellator *t) { return t ? t->out_elements.data() : nullptr; }
int get_element_count(const tessellator *t) { return t ? static_cast<int>(t->out_elements.size() / 3) : 0; }

} // namespace tavrin::gnuVG::tess
