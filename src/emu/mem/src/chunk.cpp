/*
 * Holds the part of a memory chunk that both models share: its bounds, moving them, and passing
 * its committed pages to an MMU. The bounds are stored as page numbers and turned into byte
 * offsets on request. Moving a bound goes through the model's own commit, decommit and
 * is_page_committed, so this code decides which pages change while the model does the work. The
 * two factories at the end pick the model classes by type number.
 */
#include <mem/chunk.h>
#include <mem/control.h>
#include <mem/mmu.h>
#include <mem/model/flexible.h>
#include <mem/model/multiple.h>

#include <common/allocator.h>
#include <common/log.h>

namespace tavrin::mem {

mem_model_chunk::mem_model_chunk(control_base *control, u32 addr_space_id)
    : control_(control)
    , addr_space_id_(addr_space_id) {
}

u32 mem_model_chunk::page_size() const {
    return control_->get_page_size();
}

// bottom_ is a page number; widening it to 64 bits before the shift keeps the high bits until the
// final cast. With 12 page bits, page 3 gives 0x3000.
u32 mem_model_chunk::bottom() const {
    return static_cast<u32>(u64{bottom_} << control_->page_size_bits_);
}

u32 mem_model_chunk::top() const {
    return static_cast<u32>(u64{top_} << control_->page_size_bits_);
}

// Finds the first committed page at or after from, then walks to the end of that run. The result
// is half-open, and first equals end when no committed page is left.
page_run mem_model_chunk::next_committed_run(u64 from) {
    const u64 pages = max() / page_size();
    u64 first = from;
    while (first < pages && !is_page_committed(static_cast<u32>(first))) {
        ++first;
    }
    u64 end = first;
    while (end < pages && is_page_committed(static_cast<u32>(end))) {
        ++end;
    }
    return {first, end};
}

// Sets the bounds without committing anything. Both are rounded down to a page, unlike adjust,
// which rounds top up.
void mem_model_chunk::set_bounds(u32 bottom, u32 top) {
    bottom_ = static_cast<u32>(bottom >> control_->page_size_bits_);
    top_ = static_cast<u32>(top >> control_->page_size_bits_);
}

// Moves the bounds to the given byte offsets, committing pages gained and decommitting pages lost.
// The top is handled before the bottom, and a failed growth gives its pages back and restores that
// bound.
bool mem_model_chunk::adjust(u32 bottom, u32 top) {
    const u32 bits = static_cast<u32>(control_->page_size_bits_);
    const u32 ps = page_size();
    // Commits [first, last) pages; true when every page of it is committed.
    // The bounds already take the new region, as models without a page
    // bitmap tell committed pages by them.
    const auto commit_pages = [&](u32 first, u32 last) {
        const s64 done = commit(first << bits, u64{last - first} << bits, true);
        return done > 0 && is_page_committed(first) && is_page_committed(last - 1);
    };

    // Rounds up, in 64 bits so that a top near 4 GiB does not wrap. With 4 KiB pages, 0x2345
    // becomes page 3, so a partly used page stays committed.
    const u32 new_top = static_cast<u32>((u64{top} + ps - 1) >> bits);
    if (new_top < top_) {
        decommit(new_top << bits, u64{top_ - new_top} << bits);
    } else if (new_top > top_) {
        const u32 old_top = top_;
        top_ = new_top;
        if (!commit_pages(old_top, new_top)) {
            decommit(old_top << bits, u64{new_top - old_top} << bits);
            top_ = old_top;
            return false;
        }
    }
    top_ = new_top;

    // This value means that the caller leaves the bottom where it is.
    if (bottom == 0xFFFFFFFF) {
        return true;
    }
    const u32 new_bottom = bottom >> bits;
    if (new_bottom > bottom_) {
        decommit(bottom_ << bits, u64{new_bottom - bottom_} << bits);
    } else if (new_bottom < bottom_) {
        const u32 old_bottom = bottom_;
        bottom_ = new_bottom;
        if (!commit_pages(new_bottom, old_bottom)) {
            decommit(new_bottom << bits, u64{old_bottom - new_bottom} << bits);
            bottom_ = old_bottom;
            return false;
        }
    }
    bottom_ = new_bottom;
    return true;
}

// Maps or unmaps the committed pages at the chunk's address in the process. Without a bitmap the
// committed part is one range between the bounds; with one, it is gathered into runs so that the
// MMU gets fewer calls.
void mem_model_chunk::manipulate_cpu_map(common::bitmap_allocator *bmp, mem_model_process *process, mmu_base *mmu,
    bool map) {
    const u32 base_addr = base(process);
    if (base_addr == 0) {
        LOG_ERROR(memory, "Unable to get base address of this chunk!");
        return;
    }
    u8 *host = static_cast<u8 *>(host_base());
    const auto apply = [&](u32 offset, u64 size) {
        if (map) {
            mmu->map_to_cpu(base_addr + offset, size, host + offset, permission_);
        } else {
            mmu->unmap_from_cpu(base_addr + offset, size);
        }
    };
    if (!bmp) {
        if (top() > bottom()) {
            apply(bottom(), top() - bottom());
        }
        return;
    }
    const u32 ps = page_size();
    const u32 pages = static_cast<u32>(max() / ps);
    for (u32 group = 0; group < pages; group += 32) {
        // The last group may be short: with 40 pages the second one covers 32 to 39. Its count
        // can't reach 32, so it goes through the run search below.
        const u32 last = std::min(group + 32, pages) - 1;
        const int used = bmp->allocated_count(group, last);
        if (used <= 0) {
            continue;
        }
        if (used == 32) {
            apply(group * ps, u64{32} * ps);
            continue;
        }
        // Collects neighbouring committed pages into one call. If pages 3, 4, 5 and 9 are in use,
        // this applies three pages from 3 and then one page from 9.
        u32 p = group;
        while (p <= last) {
            if (bmp->allocated_count(p, p) != 1) {
                p++;
                continue;
            }
            u32 end = p;
            while (end + 1 <= last && bmp->allocated_count(end + 1, end + 1) == 1) {
                end++;
            }
            apply(p * ps, u64{end - p + 1} * ps);
            p = end + 1;
        }
    }
}

// The type has to match the model of the control passed in, since the two are not compared here.
// An unknown type gives null.
std::unique_ptr<mem_model_chunk> make_new_mem_model_chunk(control_base *control, u32 asid, u32 type) {
    switch (type) {
    case mem_model_type_multiple:
        return std::make_unique<multiple_mem_model_chunk>(control, asid);
    case mem_model_type_flexible:
        return std::make_unique<flexible::flexible_mem_model_chunk>(control, asid);
    default:
        return nullptr;
    }
}

std::unique_ptr<mem_model_process> make_new_mem_model_process(control_base *control, u32 type) {
    switch (type) {
    case mem_model_type_multiple:
        return std::make_unique<multiple_mem_model_process>(control);
    case mem_model_type_flexible:
        return std::make_unique<flexible::flexible_mem_model_process>(control);
    default:
        return nullptr;
    }
}

} // namespace tavrin::mem
