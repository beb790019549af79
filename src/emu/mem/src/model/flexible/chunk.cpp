/*
 * Implements the flexible model's chunks, whose host memory lives in a memory object and is
 * reached through mappings. Normal chunks track their committed pages by the bounds, the other
 * types by a bitmap, and most methods branch on whether page_bma_ exists. Kernel-space chunks get
 * one mapping at creation; others take their address from the process they are attached to.
 * committed_ counts committed bytes, so commit, decommit and allocate must agree on which pages
 * were already counted. The chunk manager owns the chunks.
 */
#include <mem/model/flexible.h>

#include <common/log.h>
#include <cpu/arm.h>

#include <algorithm>

namespace tavrin::mem::flexible {

flexible_mem_model_chunk::flexible_mem_model_chunk(control_base *control, u32 asid)
    : mem_model_chunk(control, asid) {
}

// The cast is unchecked, so a flexible chunk must be built with a flexible control.
control_flexible *flexible_mem_model_chunk::control() const {
    return static_cast<control_flexible *>(control_);
}

// Builds the memory object first, then the bitmap and the kernel mapping that depend on it.
// Returns 0 on success and -3 on failure.
int flexible_mem_model_chunk::do_create(const mem_model_chunk_creation_info &info) {
    const u32 ps = page_size();
    fixed_addr_ = info.addr;
    flags_ = info.flags;
    // Rounds up to whole pages: with 4 KiB pages, a size of 0x1801 takes 2. The test below keeps
    // the rounded size within 32 bits, as max_ needs.
    const u64 pages = (info.size + ps - 1) / ps;
    if (pages == 0 || pages * ps > 0xFFFFFFFFull) {
        return -3;
    }
    max_ = static_cast<u32>(pages * ps);
    bottom_ = top_ = 0;
    mem_obj_ = std::make_unique<memory_object>(control(), static_cast<u32>(pages), info.host_map);
    if (!mem_obj_->host_base()) {
        return -3;
    }
    if (!(flags_ & chunk_type_normal)) {
        page_bma_ = std::make_unique<common::bitmap_allocator>(static_cast<std::size_t>(pages));
    }
    permission_ = info.perm;
    is_kernel_space_ = (flags_ & (chunk_region_code | chunk_region_kernel_mapping)) ||
                       (flags_ & chunk_region_io_mapping);
    if (is_kernel_space_) {
        auto map = std::make_unique<mapping>(control()->kern_addr_space_.get());
        // Kernel-space chunks are mapped in the control's kernel address space, so their base does
        // not depend on a process. A non-zero fixed_addr_ forces the place; zero lets the section
        // choose.
        if (!map->instantiate(static_cast<u32>(pages), flags_, fixed_addr_)) {
            return -3;
        }
        kernel_mapping_ = std::move(map);
        mem_obj_->attach_mapping(kernel_mapping_.get());
    }
    return 0;
}

// Returns the number of pages in the range, 0 on failure or an empty range, and -1 when pages are
// already committed and the caller does not allow that.
s64 flexible_mem_model_chunk::commit(u32 offset, u64 size, bool allow_committed) {
    const u32 ps = page_size();
    const u64 first = offset / ps;
    // The start is rounded down and the end up, so partly covered pages are included. With 4 KiB
    // pages, 0x1000 bytes from 0x1800 cover pages 1 and 2.
    const u64 end = (u64{offset} + size + ps - 1) / ps;
    if (end <= first) {
        return 0;
    }
    if (!mem_obj_ || end > mem_obj_->page_count()) {
        LOG_ERROR(memory, "Unable to commit chunk memory to host!");
        return 0;
    }
    const u32 count = static_cast<u32>(end - first);
    u32 already = 0;
    if (page_bma_) {
        already = static_cast<u32>(std::max(0, page_bma_->allocated_count(static_cast<u32>(first), static_cast<u32>(end - 1))));
        if (already && !allow_committed) {
            return -1;
        }
    } else {
        // Counted before the commit below, after which the new pages could no longer be told from
        // the old ones.
        already = mem_obj_->pages().committed_count(static_cast<u32>(first), count);
    }
    if (!mem_obj_->commit(static_cast<u32>(first), count, permission_)) {
        LOG_ERROR(memory, "Unable to commit chunk memory to host!");
        return 0;
    }
    // Adds just the new pages: a range of 4 with 1 already committed adds 3 pages' worth of bytes.
    committed_ += (count - already) * ps;
    if (page_bma_) {
        page_bma_->force_fill(static_cast<u32>(first), static_cast<int>(count), false);
    }
    return count;
}

void flexible_mem_model_chunk::decommit(u32 offset, u64 size) {
    const u32 ps = page_size();
    const u64 first = offset / ps;
    // Clips the end to the object, so a range reaching past it is shortened, not refused. Without
    // an object the end is 0 and nothing happens.
    const u64 end = std::min<u64>((u64{offset} + size + ps - 1) / ps, mem_obj_ ? mem_obj_->page_count() : 0);
    if (end <= first) {
        return;
    }
    const u32 count = static_cast<u32>(end - first);
    // As in commit, the count has to be taken before the pages go.
    const u32 counted = page_bma_ ? static_cast<u32>(std::max(0, page_bma_->allocated_count(static_cast<u32>(first),
                                                                    static_cast<u32>(end - 1))))
                                  : mem_obj_->pages().committed_count(static_cast<u32>(first), count);
    if (!mem_obj_->decommit(static_cast<u32>(first), count)) {
        LOG_ERROR(memory, "Unable to decommit chunk memory from host!");
        return;
    }
    if (page_bma_) {
        page_bma_->deallocate(static_cast<u32>(first), static_cast<int>(count));
    }
    // The minimum keeps the unsigned counter from wrapping below zero.
    committed_ -= std::min(committed_, counted * ps);
}

// Finds free pages in the bitmap, commits them and returns their byte offset in the chunk, or -2.
// Chunks without a bitmap can't allocate.
s64 flexible_mem_model_chunk::allocate(u64 size) {
    if (!page_bma_) {
        return -2;
    }
    const u32 ps = page_size();
    const u64 pages = (size + ps - 1) / ps;
    int count = static_cast<int>(pages);
    const int offset = pages ? page_bma_->allocate_from(0, count, false) : -1;
    // allocate_from may shorten count, and a partial run is given back. A size of zero also ends
    // here, with offset -1.
    if (offset < 0 || static_cast<u64>(count) < pages) {
        LOG_ERROR(memory, "Unable to allocate requested size!");
        if (offset >= 0) {
            page_bma_->deallocate(static_cast<u32>(offset), count);
        }
        return -2;
    }
    // The pages are already marked in the bitmap, so the commit must allow committed ones or it
    // would return -1.
    const s64 done = commit(static_cast<u32>(offset) * ps, pages * ps, true);
    if (done <= 0) {
        page_bma_->deallocate(static_cast<u32>(offset), count);
        return -2;
    }
    // commit saw these pages as already counted and added nothing, so they are added here. A size
    // of 0x1800 placed at page 5 adds 0x2000 and returns 0x5000.
    committed_ += static_cast<u32>(pages * ps);
    return static_cast<s64>(offset) * ps;
}

// Without a process a fixed address is returned as requested. Kernel-space chunks have the same
// base for each process; for the rest the process looks up its own mapping of this chunk.
u32 flexible_mem_model_chunk::base(mem_model_process *process) {
    if (!process && fixed_addr_) {
        return fixed_addr_;
    }
    if (is_kernel_space_) {
        return kernel_mapping_ ? kernel_mapping_->base() : no_base;
    }
    if (!process) {
        return no_base;
    }
    mapping *map = static_cast<flexible_mem_model_process *>(process)->get_mapping(this);
    return map ? map->base() : no_base;
}

void *flexible_mem_model_chunk::host_base() {
    return mem_obj_ ? mem_obj_->host_base() : nullptr;
}

bool flexible_mem_model_chunk::is_external() const {
    return mem_obj_ && mem_obj_->is_external();
}

bool flexible_mem_model_chunk::is_page_committed(u32 page_index) {
    if (page_bma_) {
        return page_bma_->allocated_count(page_index, page_index) == 1;
    }
    // bottom_ and top_ are page numbers here, with top_ excluded. This is why adjust moves a bound
    // before it commits.
    return bottom_ <= page_index && page_index < top_;
}

// Gives the base class's answer without testing page by page. For a chunk with bounds 2 and 6,
// from 0 gives {2, 6}, from 4 gives {4, 6}, and from 6 gives an empty run at the end.
page_run flexible_mem_model_chunk::next_committed_run(u64 from) {
    const u64 pages = max_ / page_size();
    if (page_bma_) {
        const u64 first = std::min(pages, page_bma_->next_used(from));
        return {first, std::min(pages, page_bma_->next_free(first))};
    }
    const u64 first = std::max<u64>(from, bottom_);
    const u64 end = std::min<u64>(pages, top_);
    return first < end ? page_run{first, end} : page_run{pages, pages};
}

void flexible_mem_model_chunk::unmap_from_cpu(mem_model_process *process, mmu_base *mmu) {
    // A null bitmap makes the shared code use the bounds instead.
    manipulate_cpu_map(page_bma_.get(), process, mmu, false);
}

void flexible_mem_model_chunk::map_to_cpu(mem_model_process *process, mmu_base *mmu) {
    manipulate_cpu_map(page_bma_.get(), process, mmu, true);
}

void flexible_mem_model_chunk::remove_attacher(flexible_mem_model_process *process) {
    attachers_.erase(std::remove(attachers_.begin(), attachers_.end(), process), attachers_.end());
}

flexible_mem_model_chunk::~flexible_mem_model_chunk() {
    // Works on a copy, because detaching a process may change attachers_ through remove_attacher
    // while the loop runs.
    const std::vector<flexible_mem_model_process *> attachers = attachers_;
    for (flexible_mem_model_process *p : attachers) {
        p->detach_chunk(this);
    }
    if (kernel_mapping_) {
        // Cores may hold translated code from this range, so it is invalidated on the MMUs' cores
        // while the mapping can still tell its base.
        if (flags_ & chunk_region_code) {
            for (mmu_base *m : control()->mmus()) {
                m->get_cpu()->imb_range(kernel_mapping_->base(), max_);
            }
        }
        // The object was given a plain pointer to this mapping, so it must let go before the
        // mapping is destroyed. The object itself is released last.
        mem_obj_->detach_mapping(kernel_mapping_.get());
        kernel_mapping_.reset();
    }
    page_bma_.reset();
    mem_obj_.reset();
}

// Fills an empty slot if there is one, otherwise appends. The list stores owning pointers, so a
// returned chunk keeps its address when the list grows.
flexible_mem_model_chunk *chunk_manager::allocate(control_base *control, u32 asid) {
    for (auto &c : chunks_) {
        if (!c) {
            c = std::make_unique<flexible_mem_model_chunk>(control, asid);
            return c.get();
        }
    }
    chunks_.push_back(std::make_unique<flexible_mem_model_chunk>(control, asid));
    return chunks_.back().get();
}

// Returns false for a chunk that is not in the list, which is also what a repeated call for the
// same chunk gets during its teardown.
bool chunk_manager::destroy(flexible_mem_model_chunk *chunk) {
    auto it = std::find_if(chunks_.begin(), chunks_.end(), [&](const auto &c) { return c.get() == chunk; });
    if (it == chunks_.end()) {
        return false;
    }
    // Out of the list first: the chunk's teardown may come back here.
    std::unique_ptr<flexible_mem_model_chunk> doomed = std::move(*it);
    chunks_.erase(it);
    doomed.reset();
    return true;
}

void chunk_manager::clear() {
    // Takes chunks off the end one at a time and tests the list afresh, so a teardown that changes
    // the list does not upset the loop.
    while (!chunks_.empty()) {
        std::unique_ptr<flexible_mem_model_chunk> doomed = std::move(chunks_.back());
        chunks_.pop_back();
        doomed.reset();
    }
}

} // namespace tavrin::mem::flexible
