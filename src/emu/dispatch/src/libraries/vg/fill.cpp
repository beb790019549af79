// Guest OS thread only: the contour scratch buffer is process-wide and
// unlocked.

#include "libraries/vg/fill.h"
#include "libraries/vg/gvg_allocator.h"

#include <vector>

namespace tavrin::gnuVG {

namespace {
// Floats of contour scratch kept between fills (256 KiB).
constexpr std::size_t kept_scratch_floats = std::size_t{1} << 16;

struct contour_scratch {
    std::vector<float> buffer = std::vector<float>(4);
    std::size_t position = 0;

    void append(const Point &p) {
        if (position + 2 > buffer.size()) {
            buffer.resize(buffer.size() * 2);
        }
        buffer[position++] = p.x;
        buffer[position++] = p.y;
    }
};

contour_scratch &scratch() {
    static contour_scratch s;
    return s;
}

// Ends a fill however it ends: a large path's scratch goes back.
struct scratch_use {
    contour_scratch &s;
    ~scratch_use() {
        s.position = 0;
        release_beyond(s.buffer, kept_scratch_floats);
    }
};
} // namespace

tess::tessellator *new_pooled_tessellator() { return tess::new_tess(&GvgAllocator::settings()); }

void tesselate_fill_shape(tess::tessellator *t, const SimplifiedPath &path, const Point &tolerance,
                          const visible_area *area) {
    contour_scratch &s = scratch();
    const scratch_use use{s};
    s.position = 0;
    flatten_budget budget;
    budget.area = area;
    path.process_path(
        [&](const Point &p, bool is_move) {
            if (is_move) {
                s.position = 0;
            }
            s.append(p);
        },
        [&](bool) {
            if (s.position != 0) {
                tess::add_contour(t, 2, s.buffer.data(), 8, static_cast<int>(s.position / 2));
            }
            s.position = 0;
        },
        [&](const Point &p0, const Point &c1, const Point &c2, const Point &p3) {
            flatten_curve(tolerance, p0, c1, c2, p3, budget, [&](const Point &p) { s.append(p); });
        });
}

} // namespace tavrin::gnuVG
