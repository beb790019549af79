#pragma once

// A polygon tessellator: contours in, triangles out that cover exactly the
// region of odd winding. Self-crossings, overlaps, duplicate and collinear
// points are resolved by a sweep over the horizontal slabs between every
// vertex and crossing height; within a slab no two edges cross, so the
// region is a row of trapezoids, and trapezoids bounded by the same two
// edges in consecutive slabs are joined before they are split into two
// triangles. All memory comes from the allocator given at creation.
//
// One tessellator is used by one thread at a time; nothing is shared.

#include <common/types.h>

namespace tavrin::gnuVG::tess {

struct tess_allocator {
    void *(*alloc)(void *user, u32 size) = nullptr;
    void *(*realloc)(void *user, void *block, u32 size) = nullptr;
    void (*free)(void *user, void *block) = nullptr;
    void *user = nullptr;
};

constexpr int winding_odd = 0;
constexpr int element_polygons = 0;

class tessellator;

// Null when the allocator gives nothing.
tessellator *new_tess(const tess_allocator *allocator);
// Every block goes back through the allocator, in the reverse order of its
// first request, so a pool that hands out the last freed block first gives
// the next tessellator the same blocks.
void delete_tess(tessellator *t);

// Copies `count` vertices of `size` floats (only 2 is taken), `stride` bytes
// apart; an open contour counts as closed.
void add_contour(tessellator *t, int size, const void *vertices, int stride, int count);

// Non-zero on success; only the odd winding rule, triangles (polygon size
// 3) and two-dimensional vertices are served. Coordinates that are not
// finite, an allocation that fails, a set of contours whose crossings
// would take more work than `max_work` or whose crossings and triangles
// would hold more than `emitted_bytes_limit` fail.
int tesselate(tessellator *t, int winding_rule, int element_type, int polygon_size, int vertex_size,
              const float *normal);

// Consecutive x, y floats; three u32 vertex indices per element.
const float *get_vertices(const tessellator *t);
int get_vertex_count(const tessellator *t);
const u32 *get_elements(const tessellator *t);
int get_element_count(const tessellator *t);

// Asked before the arrays that emit grow, with the bytes they would then
// hold in all: false refuses the growth, and the call fails for want of
// memory. The bound below holds whatever it answers.
struct emitted_budget {
    bool (*allow)(void *user, u64 held_bytes) = nullptr;
    void *user = nullptr;
};
void set_emitted_budget(tessellator *t, const emitted_budget &budget);

// Whether the last tesselate (or a contour added before it) failed for
// want of memory: the allocator gave nothing, or what it would emit passed
// its bound or its budget.
bool out_of_memory(const tessellator *t);

// Edge visits the crossing search and the slab sweep may make in one call.
inline constexpr u64 max_work = u64{1} << 27;

// Bytes one call may hold in slab heights (crossings among them), output
// vertices and triangles: a fixed part and a part for every edge, so that a
// path of many edges fills as well as a path of few. A few edges that cross
// or cut one another everywhere (a star, a comb crossed by bars) would
// otherwise emit without bound.
inline constexpr u64 emitted_bytes_fixed = u64{32} << 20;
inline constexpr u64 emitted_bytes_per_edge = 128;
inline constexpr u64 emitted_bytes_limit(u64 edges) { return emitted_bytes_fixed + emitted_bytes_per_edge * edges; }

} // namespace tavrin::gnuVG::tess
