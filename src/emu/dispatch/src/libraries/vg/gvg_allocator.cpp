// Guest OS thread only: the pool is process-wide and unlocked.

#include "libraries/vg/gvg_allocator.h"

#include <cstdint>
#include <cstdlib>

namespace tavrin::gnuVG {

namespace {
// Slots of the active table: empty, a removed entry, or a block.
void *const removed_slot = reinterpret_cast<void *>(std::uintptr_t{1});

std::size_t slot_of(const void *block, std::size_t mask) {
    std::uintptr_t v = reinterpret_cast<std::uintptr_t>(block);
    v ^= v >> 17;
    v *= 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(v >> 20) & mask;
}
} // namespace

// Never destroyed: its blocks stay reachable, and in use by tessellators
// that static objects may still own, until the process ends.
GvgAllocator::pool &GvgAllocator::the_pool() {
    static pool *p = new pool;
    return *p;
}

const tess::tess_allocator &GvgAllocator::settings() {
    static const tess::tess_allocator s{&gvg_alloc, &gvg_realloc, &gvg_free, nullptr};
    return s;
}

u64 GvgAllocator::heap_calls() { return the_pool().heap_calls; }

u64 GvgAllocator::pooled_bytes() { return the_pool().unused_bytes; }

GvgArray *GvgAllocator::find(pool &p, const void *block) {
    if (!block || p.active_arrays.empty()) {
        return nullptr;
    }
    const std::size_t mask = p.active_arrays.size() - 1;
    for (std::size_t i = slot_of(block, mask);; i = (i + 1) & mask) {
        GvgArray &slot = p.active_arrays[i];
        if (slot.block == block) {
            return &slot;
        }
        if (!slot.block) {
            return nullptr;
        }
    }
}

// Removed slots pile up as blocks move (a reallocation enters the new
// address and leaves the old one removed). The table is rebuilt in place
// from the kept record list, which grows only with the table: the heap is
// touched only when the pool holds more blocks than ever before.
void GvgAllocator::rebuild_table(pool &p) {
    const std::size_t size = std::max<std::size_t>(
        64, (p.active_count + 1) * 4 > p.active_arrays.size() ? p.active_arrays.size() * 2 : p.active_arrays.size());
    p.rebuild.clear();
    if (p.rebuild.capacity() < size) {
        ++p.heap_calls;
        p.rebuild.reserve(size);
    }
    for (const GvgArray &r : p.active_arrays) {
        if (r.block && r.block != removed_slot) {
            p.rebuild.push_back(r);
        }
    }
    if (p.active_arrays.size() != size) {
        ++p.heap_calls;
    }
    p.active_arrays.assign(size, GvgArray{});
    p.used_slots = 0;
    p.active_count = 0;
    for (const GvgArray &r : p.rebuild) {
        insert(p, r);
    }
}

void GvgAllocator::insert(pool &p, const GvgArray &record) {
    // Kept at most half full, removed slots counted, so that probes end.
    if ((p.used_slots + 1) * 2 > p.active_arrays.size()) {
        rebuild_table(p);
    }
    const std::size_t mask = p.active_arrays.size() - 1;
    for (std::size_t i = slot_of(record.block, mask);; i = (i + 1) & mask) {
        GvgArray &slot = p.active_arrays[i];
        if (!slot.block || slot.block == removed_slot) {
            p.used_slots += slot.block ? 0 : 1;
            slot = record;
            ++p.active_count;
            return;
        }
    }
}

void GvgAllocator::erase(pool &p, GvgArray *slot) {
    slot->block = removed_slot;
    slot->capacity = 0;
    --p.active_count;
}

bool GvgAllocator::grow(pool &p, GvgArray &record, u32 size) {
    if (record.capacity >= size) {
        return true;
    }
    ++p.heap_calls;
    void *moved = std::realloc(record.block, size);
    if (!moved) {
        return false;
    }
    record.block = moved;
    record.capacity = size;
    return true;
}

void *GvgAllocator::gvg_alloc(void *, u32 size) {
    pool &p = the_pool();
    GvgArray record;
    if (!p.unused_arrays.empty()) {
        record = p.unused_arrays.back();
        const u32 kept = record.capacity;
        if (!grow(p, record, size)) {
            return nullptr;
        }
        p.unused_arrays.pop_back();
        p.unused_bytes -= kept;
    } else {
        ++p.heap_calls;
        record.block = std::malloc(size ? size : 1);
        if (!record.block) {
            return nullptr;
        }
        record.capacity = size;
    }
    if (GvgArray *existing = find(p, record.block)) {
        *existing = record;
    } else {
        insert(p, record);
    }
    return record.block;
}

void *GvgAllocator::gvg_realloc(void *, void *block, u32 size) {
    pool &p = the_pool();
    GvgArray *slot = find(p, block);
    if (!slot) {
        return nullptr;
    }
    GvgArray record = *slot;
    if (!grow(p, record, size)) {
        return nullptr;
    }
    if (record.block == block) {
        *slot = record;
        return block;
    }
    erase(p, slot);
    insert(p, record);
    return record.block;
}

void GvgAllocator::gvg_free(void *, void *block) {
    pool &p = the_pool();
    GvgArray *slot = find(p, block);
    if (!slot) {
        return;
    }
    if (slot->capacity > max_pooled_block || p.unused_bytes + slot->capacity > max_pooled_bytes) {
        ++p.heap_calls;
        std::free(slot->block);
        erase(p, slot);
        return;
    }
    if (p.unused_arrays.size() == p.unused_arrays.capacity()) {
        ++p.heap_calls;
    }
    p.unused_arrays.push_back(*slot);
    p.unused_bytes += slot->capacity;
    erase(p, slot);
}

} // namespace tavrin::gnuVG
