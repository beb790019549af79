// Guest OS thread only: the pool is process-wide and unlocked.

#include "libraries/vg/gvg_allocator.h"

#include <algorithm>
#include <cstdlib>

namespace tavrin::gnuVG {

namespace {
bool by_block(const GvgArray &a, const void *b) { return a.block < b; }
} // namespace

GvgAllocator::pool &GvgAllocator::the_pool() {
    static pool p;
    return p;
}

const tess::tess_allocator &GvgAllocator::settings() {
    static const tess::tess_allocator s{&gvg_alloc, &gvg_realloc, &gvg_free, nullptr};
    return s;
}

u64 GvgAllocator::heap_calls() { return the_pool().heap_calls; }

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
        if (!grow(p, record, size)) {
            return nullptr;
        }
        p.unused_arrays.pop_back();
    } else {
        ++p.heap_calls;
        record.block = std::malloc(size ? size : 1);
        if (!record.block) {
            return nullptr;
        }
        record.capacity = size;
    }
    auto at = std::lower_bound(p.active_arrays.begin(), p.active_arrays.end(), record.block, by_block);
    if (at != p.active_arrays.end() && at->block == record.block) {
        *at = record;
    } else {
        p.active_arrays.insert(at, record);
    }
    return record.block;
}

void *GvgAllocator::gvg_realloc(void *, void *block, u32 size) {
    pool &p = the_pool();
    auto at = std::lower_bound(p.active_arrays.begin(), p.active_arrays.end(), block, by_block);
    if (!block || at == p.active_arrays.end() || at->block != block) {
        return nullptr;
    }
    GvgArray record = *at;
    if (!grow(p, record, size)) {
        return nullptr;
    }
    if (record.block == block) {
        *at = record;
        return block;
    }
    p.active_arrays.erase(at);
    auto to = std::lower_bound(p.active_arrays.begin(), p.active_arrays.end(), record.block, by_block);
    p.active_arrays.insert(to, record);
    return record.block;
}

void GvgAllocator::gvg_free(void *, void *block) {
    pool &p = the_pool();
    auto at = std::lower_bound(p.active_arrays.begin(), p.active_arrays.end(), block, by_block);
    if (!block || at == p.active_arrays.end() || at->block != block) {
        return;
    }
    p.unused_arrays.push_back(*at);
    p.active_arrays.erase(at);
}

} // namespace tavrin::gnuVG
