/*
 * Backs a range of guest addresses with one host block and publishes its pages through page
 * tables, one table per chunk-sized unit. do_create() must succeed first: it places the range,
 * sizes the table list and maps the host block. Commit and drop then walk the range unit by unit
 * and keep the page entries, the committed byte count and, for disconnected chunks, the page
 * bitmap in step. Page numbers count from the chunk's base, which may lie inside a unit, so each
 * walk adds the base's page offset before it picks a table.
 */
#include <mem/model/multiple.h>

#include <common/log.h>
#include <common/sanitizers.h>
#include <common/virtualmem.h>
#include <cpu/arm.h>

#include <limits>

namespace tavrin::mem {

multiple_mem_model_chunk::multiple_mem_model_chunk(control_base *control, u32 asid)
    : mem_model_chunk(control, asid) {
}

control_multiple *multiple_mem_model_chunk::control() const {
    return static_cast<control_multiple *>(control_);
}

int multiple_mem_model_chunk::owner_asid() const {
    return own_process_ ? own_process_->address_space_id() : -1;
}

// Returns 0 on success, -2 when the region is unknown or lacks a process, and -3 when no address
// range or host memory can be had. The region picks both a section, which bounds the addresses,
// and a group, which records the ranges in use. own_process_ must be set beforehand for
// per-process regions.
int multiple_mem_model_chunk::do_create(const mem_model_chunk_creation_info &info) {
    control_multiple *mc = control();
    linear_section *section = nullptr;
    switch (multiple_region_from_flags(info.flags)) {
    case multiple_region_code:
        section = &mc->code_section_;
        group_ = &mc->shared_group_;
        break;
    case multiple_region_global:
        section = &mc->global_section_;
        group_ = &mc->shared_group_;
        break;
    case multiple_region_local:
    case multiple_region_dll_static_data:
        // Per-process regions exist only through a process.
        if (!own_process_) {
            return -2;
        }
        section = (info.flags & chunk_region_local) ? &own_process_->local_data_section_
                                                    : &own_process_->dll_static_section_;
        group_ = &own_process_->group_;
        break;
    case multiple_region_kernel_mapping:
        section = &mc->kernel_mapping_section_;
        group_ = &mc->shared_group_;
        break;
    case multiple_region_io_mapping:
        section = &mc->io_mapping_section_;
        group_ = &mc->shared_group_;
        break;
    default:
        return -2;
    }

    flags_ = info.flags;
    // Decides in assign_table() whether tables go to the owner's directory alone or to all of
    // them.
    is_local_ = (info.flags & (chunk_region_local | chunk_region_dll_static_data)) != 0;
    is_code_ = (info.flags & chunk_region_code) != 0;

    const u32 ps = page_size();
    // Sizes are rounded up to whole units, except for code in the new layout, which is rounded
    // only to pages. With 4 KB pages and 1 MB units, 0x1800 bytes take 256 pages normally but 2
    // pages as new-layout code.
    const u64 units = (info.size + mc->chunk_mask_) >> mc->chunk_shift_;
    const u64 unit_pages = mc->chunk_size_ / ps;
    u64 pages = units * unit_pages;
    if (is_code_ && !mc->old_layout_) {
        pages = (info.size + ps - 1) / ps;
    }

    if (info.addr) {
        // A fixed placement must lie inside its section on pages no chunk of
        // this or an overlapping section holds.
        const u32 rounded = info.addr & ~mc->chunk_mask_;
        // Fixed placements take whole units even for code, and the address is rounded down to a
        // unit border: with 1 MB units, 0x70012345 becomes 0x70000000. The end is compared in 64
        // bits so that the sum cannot wrap.
        const u64 size = units * unit_pages * ps;
        if (rounded < section->beg_ || u64{rounded} + size > section->end_ || size == 0 ||
            !group_->is_free(rounded, size)) {
            return -3;
        }
        group_->mark(rounded, size, true);
        max_ = size;
        flags_ |= chunk_fixed_address;
        base_ = rounded;
    } else {
        // More pages than the allocator can count is more than any section holds.
        if (pages > static_cast<u64>(std::numeric_limits<int>::max())) {
            max_ = 0;
            return -3;
        }
        int count = static_cast<int>(pages);
        // count goes in as the wanted length and may come back shorter. A short run is useless
        // here and is handed back. A request for zero pages fails as well.
        const int offset = pages ? section->alloc_.allocate_from(0, count, false) : -1;
        if (offset < 0 || static_cast<u64>(count) < pages) {
            if (offset >= 0) {
                section->alloc_.deallocate(static_cast<u32>(offset), count);
            }
            max_ = 0;
            return -3;
        }
        base_ = section->beg_ + static_cast<u32>(offset) * ps;
        max_ = pages * ps;
        group_->mark(base_, max_, true);
    }
    // From here on the destructor has a range to release; with placed_ false or max_ zero it
    // returns at once.
    placed_ = true;

    committed_ = 0;
    // One slot for each unit the range touches, with -1 for no table yet. The base's offset in its
    // unit counts too: 1 MB starting at 0x70080000 straddles two 1 MB units, and (0x100000 +
    // 0xFFFFF + 0x80000) >> 20 gives 2.
    page_tabs_.assign((max_ + mc->chunk_mask_ + (base_ & mc->chunk_mask_)) >> mc->chunk_shift_, -1);

    if (info.host_map) {
        host_base_ = static_cast<u8 *>(info.host_map);
        is_external_ = true;
    } else {
        host_base_ = static_cast<u8 *>(common::map_memory(max_));
        if (!host_base_) {
            // Gives the address range back, and clearing placed_ keeps the destructor from
            // releasing it a second time.
            group_->mark(base_, max_, false);
            placed_ = false;
            max_ = 0;
            return -3;
        }
    }

    permission_ = info.perm;
    if (info.flags & chunk_type_disconnected) {
        // Only disconnected chunks get the page bitmap; allocate() refuses to work without it.
        page_bma_ = std::make_unique<common::bitmap_allocator>(static_cast<std::size_t>(max_ / ps));
    }
    return 0;
}

// A null table is passed when the destructor withdraws a unit. Local chunks reach just the owning
// process, so that process must still be around at that point.
void multiple_mem_model_chunk::assign_table(page_table *table, u32 addr) {
    if (is_local_) {
        int asid = owner_asid();
        control()->assign_page_table(table, addr, 0, &asid, 1);
    } else {
        control()->assign_page_table(table, addr, page_table_assign_shared, nullptr, 0);
    }
}

// Commits each page the byte range touches and returns the number of bytes covered. With 4 KB
// pages, offset 0x800 and size 0x1000 commit pages 0 and 1 and return 0x1000. If a table or host
// memory runs out, the result is the length of the pages finished before that unit. An already
// committed page gives -1 unless allow_committed is set. The range is cut at the chunk's end, and
// an empty range returns 0.
s64 multiple_mem_model_chunk::commit(u32 offset, u64 size, bool allow_committed) {
    control_multiple *mc = control();
    const u32 ps = page_size();
    const u64 end = std::min<u64>(max_, u64{offset} + size);
    if (offset >= end) {
        return 0;
    }
    const u64 first_page = offset / ps;
    const u64 end_page = (end + ps - 1) / ps;
    const u32 unit_pages = mc->chunk_size_ / ps;
    const u32 base_page_in_unit = (base_ & mc->chunk_mask_) / ps;

    u64 page = first_page;
    while (page < end_page) {
        // Page number counted from the start of the first unit. With a base of 0x70080000, 4 KB
        // pages and 1 MB units, the base is page 128 of its unit, so chunk page 130 becomes 258:
        // unit 1, page 2.
        const u64 h = page + base_page_in_unit;
        const u64 unit = h / unit_pages;
        // Stops at the unit border, because the next page belongs to another table.
        const u64 pages = std::min<u64>(end_page - page, unit_pages - (h % unit_pages));
        const u32 addr = static_cast<u32>(base_ + page * ps);

        page_table *table = nullptr;
        const bool recorded = page_tabs_[unit] != -1;
        if (recorded) {
            table = mc->alloc_->get_page_table_by_id(static_cast<u32>(page_tabs_[unit]));
        } else {
            if (is_code_ && !mc->old_layout_) {
                // Code chunks share 1 MB units through the global directory.
                table = mc->global_dir_.get_page_table(addr);
            }
            if (!table) {
                table = mc->create_new_page_table();
            }
        }
        if (!table) {
            return static_cast<s64>((page - first_page) * ps);
        }

        // Host memory is opened before any entry points at it, so a failure here leaves this
        // unit's entries untouched.
        if (!is_external_ && !common::commit(host_base_ + page * ps, pages * ps, permission_)) {
            return static_cast<s64>((page - first_page) * ps);
        }

        for (u64 i = 0; i < pages; i++) {
            const u32 page_addr = static_cast<u32>(addr + i * ps);
            page_info &entry = table->pages[(page_addr >> mc->page_index_shift_) & mc->page_index_mask_];
            if (entry.host_addr) {
                if (!allow_committed) {
                    LOG_TRACE(kernel, "Debug");
                    // Earlier pages of this unit may already be entered in the new table. It is
                    // recorded before leaving so that drop_pages() and the destructor can find
                    // them.
                    if (!recorded) {
                        assign_table(table, addr);
                        page_tabs_[unit] = static_cast<s32>(table->id);
                    }
                    return -1;
                }
                // Skipped pages keep their entry and protection and are not counted again in
                // committed_.
                continue;
            }
            entry.host_addr = host_base_ + (page + i) * ps;
            entry.perm = permission_;
            committed_ += ps;
            if (page_bma_) {
                // Marks the page as taken, so allocate() will not hand out a page that was
                // committed directly.
                page_bma_->force_fill(static_cast<u32>(page + i), 1, false);
            }
        }

        // A new table is assigned only after its entries are filled in. Recording its id lets
        // later calls find it without asking the directory.
        if (!recorded) {
            assign_table(table, addr);
            page_tabs_[unit] = static_cast<s32>(table->id);
        }
        page += pages;
    }
    return static_cast<s64>(end - offset);
}

void multiple_mem_model_chunk::decommit(u32 offset, u64 size) { drop_pages(offset, size, true); }

// Clears the entries of the range, takes the pages off every core and, if close_host is set,
// decommits the host pages. Pages that were not committed are passed over, so dropping a range
// twice does not lower committed_ twice. The destructor leaves close_host false because it unmaps
// the whole block afterwards.
void multiple_mem_model_chunk::drop_pages(u32 offset, u64 size, bool close_host) {
    control_multiple *mc = control();
    const u32 ps = page_size();
    const u64 end = std::min<u64>(max_, u64{offset} + size);
    if (offset >= end) {
        return;
    }
    const u64 first_page = offset / ps;
    const u64 end_page = (end + ps - 1) / ps;
    const u32 unit_pages = mc->chunk_size_ / ps;
    const u32 base_page_in_unit = (base_ & mc->chunk_mask_) / ps;
    const std::vector<mmu_base *> mmus = mc->mmus();

    u64 page = first_page;
    while (page < end_page) {
        const u64 h = page + base_page_in_unit;
        const u64 unit = h / unit_pages;
        const u64 pages = std::min<u64>(end_page - page, unit_pages - (h % unit_pages));
        const u32 addr = static_cast<u32>(base_ + page * ps);

        page_table *table = page_tabs_[unit] == -1
                                ? nullptr
                                : mc->alloc_->get_page_table_by_id(static_cast<u32>(page_tabs_[unit]));
        // A unit without a table has never had a page committed, so there is nothing to undo.
        if (table) {
            u64 run_start = 0;
            u64 run_length = 0;
            // Groups neighbouring committed pages into one unmap call per core. If pages 0 to 2
            // and 4 to 5 were committed, each core gets two calls, for 3 and for 2 pages.
            const auto flush_run = [&]() {
                if (run_length) {
                    for (mmu_base *m : mmus) {
                        m->unmap_from_cpu(static_cast<u32>(addr + run_start * ps), run_length * ps);
                    }
                }
                run_length = 0;
            };
            for (u64 i = 0; i < pages; i++) {
                const u32 page_addr = static_cast<u32>(addr + i * ps);
                page_info &entry = table->pages[(page_addr >> mc->page_index_shift_) & mc->page_index_mask_];
                if (!entry.host_addr) {
                    flush_run();
                    continue;
                }
                entry.host_addr = nullptr;
                committed_ -= ps;
                if (!run_length) {
                    run_start = i;
                }
                run_length++;
            }
            // The last run has no gap after it to trigger the flush, and the cores must let go
            // before the host pages are closed.
            flush_run();
            if (close_host && !is_external_ && !common::decommit(host_base_ + page * ps, pages * ps)) {
                LOG_ERROR(memory, "Can't decommit a page from host memory");
            }
            if (page_bma_) {
                page_bma_->deallocate(static_cast<u32>(page), static_cast<int>(pages));
            }
        }
        page += pages;
    }
}

// Finds a free run of pages in a disconnected chunk, commits it and returns its byte offset from
// the base, or -1. With 4 KB pages, 0x1800 bytes need 2 pages; if the run starts at page 5, the
// result is 0x5000.
s64 multiple_mem_model_chunk::allocate(u64 size) {
    if (!page_bma_) {
        return -1;
    }
    const u32 ps = page_size();
    const u64 pages = (size + ps - 1) / ps;
    if (pages == 0 || pages > max_ / ps) {
        return -1;
    }
    int count = static_cast<int>(pages);
    const int offset = page_bma_->allocate_from(0, count, true);
    if (offset < 0 || static_cast<u64>(count) < pages) {
        if (offset >= 0) {
            page_bma_->deallocate(static_cast<u32>(offset), count);
        }
        return -1;
    }
    // The pages were only marked by the search; commit them for real.
    page_bma_->deallocate(static_cast<u32>(offset), count);
    const s64 done = commit(static_cast<u32>(offset) * ps, pages * ps, true);
    if (done < static_cast<s64>(pages * ps)) {
        if (done > 0) {
            // Drops the whole run, which also frees its bits in the bitmap. When nothing was
            // finished there is nothing to undo.
            decommit(static_cast<u32>(offset) * ps, pages * ps);
        }
        return -1;
    }
    return static_cast<s64>(offset) * ps;
}

// Looks the page up through its unit's table, with the same base offset as commit(). A page past
// the end or in a unit without a table counts as not committed.
bool multiple_mem_model_chunk::is_page_committed(u32 page_index) {
    control_multiple *mc = control();
    const u32 ps = page_size();
    if (u64{page_index} * ps >= max_) {
        return false;
    }
    const u32 unit_pages = mc->chunk_size_ / ps;
    const u64 h = page_index + (base_ & mc->chunk_mask_) / ps;
    const u64 unit = h / unit_pages;
    if (unit >= page_tabs_.size() || page_tabs_[unit] == -1) {
        return false;
    }
    page_table *table = mc->alloc_->get_page_table_by_id(static_cast<u32>(page_tabs_[unit]));
    const u32 addr = base_ + page_index * ps;
    return table && table->pages[(addr >> mc->page_index_shift_) & mc->page_index_mask_].host_addr != nullptr;
}

namespace {

// The first of `count` entries whose page is (or, `committed` false, is
// not) committed; `count` when none is. Every kernel snapshot walks each
// chunk's tables this way.
TAVRIN_NO_COVERAGE u64 first_entry(const page_info *entry, u64 count, bool committed) {
    for (u64 k = 0; k < count; ++k) {
        if ((entry[k].host_addr != nullptr) == committed) {
            return k;
        }
    }
    return count;
}

// The first unit from `unit` on that has a page table; the end when none
// has.
TAVRIN_NO_COVERAGE std::size_t next_unit_with_table(const std::vector<s32> &tables, std::size_t unit) {
    while (unit < tables.size() && tables[unit] == -1) {
        ++unit;
    }
    return unit;
}

} // namespace

// Returns the first committed page at or after `from` and the page just past that run. If pages 4
// to 6 are committed, a search from 0 gives {4, 7}. When none is left, both values equal the
// chunk's page count, so a caller can continue from the second value until the first reaches the
// end.
page_run multiple_mem_model_chunk::next_committed_run(u64 from) {
    control_multiple *mc = control();
    const u32 ps = page_size();
    const u64 pages = max_ / ps;
    const u32 unit_pages = mc->chunk_size_ / ps;
    const u64 base_page_in_unit = (base_ & mc->chunk_mask_) / ps;
    // The first page from p on that is (or is not) committed: one table
    // look-up per unit, none for a unit without a table.
    const auto seek = [&](u64 p, bool committed) TAVRIN_NO_COVERAGE {
        while (p < pages) {
            const u64 unit = (p + base_page_in_unit) / unit_pages;
            // The unit's end in chunk pages, cut at the chunk's end. With the base at page 128 of
            // a 256-page unit, unit 0 ends at page 128 and unit 1 at page 384.
            const u64 unit_end = std::min<u64>(pages, (unit + 1) * unit_pages - base_page_in_unit);
            page_table *table = unit < page_tabs_.size() && page_tabs_[unit] != -1
                                    ? mc->alloc_->get_page_table_by_id(static_cast<u32>(page_tabs_[unit]))
                                    : nullptr;
            if (!table) {
                if (!committed) {
                    return p;
                }
                // Past every unit without a table at once.
                const u64 next = next_unit_with_table(page_tabs_, unit + 1);
                // Turns the unit number back into a chunk page by taking off the base's offset.
                // With no table left, the search ends at the chunk's end.
                p = next < page_tabs_.size() ? std::max(unit_end, next * unit_pages - base_page_in_unit) : pages;
                continue;
            }
            // The unit's pages lie side by side in its table.
            const u64 at = (static_cast<u32>(base_ + p * ps) >> mc->page_index_shift_) & mc->page_index_mask_;
            if (at >= table->pages.size()) {
                return committed ? pages : p;
            }
            // Keeps the scan inside the unit, the chunk and the table's own array.
            const u64 count = std::min<u64>(unit_end - p, table->pages.size() - at);
            const u64 k = first_entry(table->pages.data() + at, count, committed);
            if (k < count) {
                return p + k;
            }
            p += count;
        }
        return pages;
    };
    const u64 first = seek(from, true);
    return {first, seek(first, false)};
}

// Shares one helper with map_to_cpu(), and the last argument picks the direction. The bitmap
// pointer is null unless the chunk is disconnected.
void multiple_mem_model_chunk::unmap_from_cpu(mem_model_process *process, mmu_base *mmu) {
    manipulate_cpu_map(page_bma_.get(), process, mmu, false);
}

void multiple_mem_model_chunk::map_to_cpu(mem_model_process *process, mmu_base *mmu) {
    manipulate_cpu_map(page_bma_.get(), process, mmu, true);
}

// Runs for half-created chunks too: without a placed range there is nothing to release. For local
// chunks group_ points into the owning process, so the chunk has to be destroyed before that
// process.
multiple_mem_model_chunk::~multiple_mem_model_chunk() {
    if (max_ == 0 || !placed_) {
        return;
    }
    control_multiple *mc = control();
    // The host memory is unmapped below: closing it page run by page run
    // first was a system call each for nothing.
    drop_pages(0, max_, false);

    // Tables only this chunk used go back to the allocator; code units of
    // the new layout may be shared with neighbours and stay.
    if (!(is_code_ && !mc->old_layout_)) {
        for (std::size_t unit = 0; unit < page_tabs_.size(); unit++) {
            if (page_tabs_[unit] == -1) {
                continue;
            }
            page_table *table = mc->alloc_->get_page_table_by_id(static_cast<u32>(page_tabs_[unit]));
            // A table that still has entries is in use by someone else and must stay.
            if (!table || !table->empty()) {
                continue;
            }
            // Tables cover whole units, so the address counts from the base rounded down to its
            // unit, not from the base itself.
            const u32 unit_addr = static_cast<u32>((base_ & ~mc->chunk_mask_) + unit * u64{mc->chunk_size_});
            // The directories must stop pointing at the table before it returns to the allocator,
            // which could hand it out again.
            assign_table(nullptr, unit_addr);
            mc->alloc_->free_page_table(table->id);
        }
    }

    group_->mark(base_, max_, false);
    // Each core is told that this code range is going, before the host block behind it is
    // unmapped.
    if (is_code_) {
        for (mmu_base *m : mc->mmus()) {
            m->get_cpu()->imb_range(base_, max_);
        }
    }
    // Memory passed in through host_map belongs to the caller and stays mapped.
    if (!is_external_) {
        common::unmap_memory(host_base_, max_);
    }
}

} // namespace tavrin::mem
