#pragma once

// The process-wide pool that the tessellator draws its memory from: freed
// blocks are kept with their capacity and handed out again (last freed
// first), grown only when a request is larger, so fills of a size seen
// before touch the system heap no more. What one huge fill took goes back
// to the heap: blocks over `max_pooled_block` and blocks past
// `max_pooled_bytes` kept in all are freed, not kept. Guest OS thread only;
// unlocked.

#include "libraries/vg/tess/tess.h"

#include <common/types.h>

#include <algorithm>
#include <vector>

namespace tavrin::gnuVG {

struct GvgArray {
    void *block = nullptr;
    u32 capacity = 0;
};

class GvgAllocator {
public:
    static constexpr u32 max_pooled_block = 4u << 20;
    static constexpr u64 max_pooled_bytes = u64{32} << 20;

    static void *gvg_alloc(void *user, u32 size);
    static void *gvg_realloc(void *user, void *block, u32 size);
    static void gvg_free(void *user, void *block);

    // The tessellator's settings, made once.
    static const tess::tess_allocator &settings();

    // System-heap calls made since start-up, for blocks and for the pool's
    // own tables.
    static u64 heap_calls();
    // Bytes of the freed blocks the pool keeps.
    static u64 pooled_bytes();

private:
    struct pool {
        // Blocks handed out, by address: an open-addressing table (a power
        // of two of slots) that only grows, so steady fills allocate
        // nothing for it.
        std::vector<GvgArray> active_arrays;
        std::size_t used_slots = 0; // filled or removed
        std::size_t active_count = 0;
        std::vector<GvgArray> unused_arrays;
        u64 unused_bytes = 0; // capacity of the unused blocks
        // The active records while the table is rebuilt; kept, so that a
        // rebuild at the same size allocates nothing.
        std::vector<GvgArray> rebuild;
        u64 heap_calls = 0;
    };
    static pool &the_pool();
    static bool grow(pool &p, GvgArray &record, u32 size);
    static GvgArray *find(pool &p, const void *block);
    static void insert(pool &p, const GvgArray &record);
    static void erase(pool &p, GvgArray *slot);
    static void rebuild_table(pool &p);
};

} // namespace tavrin::gnuVG
