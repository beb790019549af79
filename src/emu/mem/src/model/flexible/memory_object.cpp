/*
 * Keeps the host memory behind a chunk and records which of its pages are committed, and with
 * which protection. The record is a two-level array: segments are created on demand and hold four
 * bits per page, where zero means not committed. A memory object passes each commit and decommit
 * on to its attached mappings, and replays the record into a mapping that attaches later. Mappings
 * are held as raw pointers, so they must be detached before they are destroyed.
 */
#include <mem/model/flexible.h>

#include <common/log.h>
#include <common/virtualmem.h>

#include <algorithm>

namespace tavrin::mem::flexible {

// Sixteen pages share one 64-bit word. Page 18, for example, lives in word 1 at shift 8, since 18
// / 16 is 1 and 4 * (18 % 16) is 8. An empty range or one that leaves the segment changes nothing.
void pages_segment::alter(u32 offset, u32 count, prot perm, bool clear) {
    if (count == 0 || offset + count > page_array::pages_per_segment) {
        return;
    }
    const u64 nibble = clear ? 0 : (static_cast<u32>(perm) & 0xF);
    for (u32 p = offset; p < offset + count; p++) {
        const u32 shift = 4 * (p % 16);
        words_[p / 16] = (words_[p / 16] & ~(u64{0xF} << shift)) | (nibble << shift);
    }
}

// Maps runs of equal protection with one call each and skips pages whose nibble is zero. Runs stop
// at each group of 16 pages, so 20 equal pages from page 0 become two calls, of 16 and 4 pages.
void pages_segment::supply_mapping(memory_object *obj, mapping *map, u32 segment_index, u32 page_count) {
    page_count = std::min(page_count, page_array::pages_per_segment);
    const u32 first_page = segment_index * page_array::pages_per_segment;
    for (u32 group = 0; group < page_count; group += 16) {
        const u32 group_end = std::min(group + 16, page_count);
        u32 p = group;
        while (p < group_end) {
            const u32 perm = get(p);
            if (perm == 0) {
                p++;
                continue;
            }
            u32 end = p + 1;
            while (end < group_end && get(end) == perm) {
                end++;
            }
            map->map(obj, first_page + p, end - p, static_cast<prot>(perm));
            p = end;
        }
    }
}

// The segment count is rounded up so that a last, partly used segment still has a slot. The slots
// start out null.
page_array::page_array(u32 page_count)
    : segments_((page_count + pages_per_segment - 1) / pages_per_segment)
    , page_count_(page_count)
    , segment_count_(static_cast<u32>(segments_.size())) {
}

// Splits the range at segment borders. A range that passes the end of the array is refused as a
// whole; the sum is taken in 64 bits so that it cannot wrap.
void page_array::alter(u32 page_offset, u32 count, prot perm, bool clear) {
    if (u64{page_offset} + count > page_count_) {
        return;
    }
    u32 page = page_offset;
    const u32 end = page_offset + count;
    while (page < end) {
        const u32 seg = page / pages_per_segment;
        const u32 in_seg = page % pages_per_segment;
        const u32 piece = std::min(end - page, pages_per_segment - in_seg);
        if (!segments_[seg]) {
            // A missing segment already reads as uncommitted, so clearing need not create one.
            if (clear) {
                page += piece;
                continue;
            }
            segments_[seg] = std::make_unique<pages_segment>();
        }
        segments_[seg]->alter(in_seg, piece, perm, clear);
        page += piece;
    }
}

void page_array::supply_mapping(memory_object *obj, mapping *map) {
    for (u32 i = 0; i < segment_count_; i++) {
        if (segments_[i]) {
            segments_[i]->supply_mapping(obj, map, i, std::min(pages_per_segment, page_count_ - i * pages_per_segment));
        }
    }
}

u32 page_array::get(u32 page) const {
    if (page >= page_count_ || !segments_[page / pages_per_segment]) {
        return 0;
    }
    return segments_[page / pages_per_segment]->get(page % pages_per_segment);
}

u32 page_array::committed_count(u32 page_offset, u32 count) const {
    u32 result = 0;
    for (u32 p = page_offset; p < page_offset + count && p < page_count_; p++) {
        result += get(p) != 0;
    }
    return result;
}

// Memory supplied by the caller is marked external: it is never committed, decommitted or unmapped
// here. If the object's own mapping fails, host_ stays null and commit() refuses every request.
memory_object::memory_object(control_flexible *control, u32 page_count, void *host)
    : page_count_(page_count)
    , control_(control)
    , page_array_(page_count) {
    if (host) {
        host_ = static_cast<u8 *>(host);
        external_ = true;
        return;
    }
    host_ = static_cast<u8 *>(common::map_memory(static_cast<std::size_t>(page_count) * control->get_page_size()));
    if (!host_) {
        LOG_ERROR(memory, "Unable to allocate virtual memory for this memory object (page count = {})", page_count);
    }
}

memory_object::~memory_object() {
    // Mappings and MMUs must let go of the pages before the host block is unmapped.
    decommit(0, static_cast<u32>(page_count_));
    if (!external_ && host_) {
        common::unmap_memory(host_, static_cast<std::size_t>(page_count_) * control_->get_page_size());
    }
}

// Host pages are opened before the mappings see them, and the record is updated last. If the host
// commit fails, neither the mappings nor the record have changed. A mapping that refuses is only
// logged, and the call still returns true.
bool memory_object::commit(u32 page_offset, u32 count, prot perm) {
    if (!host_ || u64{page_offset} + count > page_count_) {
        return false;
    }
    const u32 ps = control_->get_page_size();
    if (!external_ && !common::commit(host_ + static_cast<u64>(page_offset) * ps, static_cast<u64>(count) * ps, perm)) {
        return false;
    }
    for (mapping *m : mappings_) {
        if (!m->map(this, page_offset, count, perm)) {
            LOG_WARN(memory, "Unable to map committed memory to a mapping!");
        }
    }
    page_array_.alter(page_offset, count, perm, false);
    return true;
}

// Runs in the opposite direction to commit(): mappings and every core's MMU drop the range first,
// so the host pages are closed only after the guest side has let go of them.
bool memory_object::decommit(u32 page_offset, u32 count) {
    if (u64{page_offset} + count > page_count_) {
        return false;
    }
    const u32 ps = control_->get_page_size();
    for (mapping *m : mappings_) {
        if (!m->unmap(page_offset, count)) {
            LOG_WARN(memory, "Unable to unmap decommitted memory from a mapping!");
        }
        for (mmu_base *mmu : control_->mmus()) {
            mmu->unmap_from_cpu(m->base() + page_offset * ps, static_cast<u64>(count) * ps);
        }
    }
    page_array_.alter(page_offset, count, prot::none, true);
    if (external_ || !host_) {
        return true;
    }
    return common::decommit(host_ + static_cast<u64>(page_offset) * ps, static_cast<u64>(count) * ps);
}

// Pages committed before this call are mapped here from the record; later ones arrive through
// commit(). A mapping that is already attached is refused.
bool memory_object::attach_mapping(mapping *map) {
    if (std::find(mappings_.begin(), mappings_.end(), map) != mappings_.end()) {
        return false;
    }
    mappings_.push_back(map);
    page_array_.supply_mapping(this, map);
    return true;
}

// Unmaps the mapping's whole range from its address space and from the cores. The page record is
// left alone, since the pages stay committed for other mappings.
bool memory_object::detach_mapping(mapping *map) {
    auto it = std::find(mappings_.begin(), mappings_.end(), map);
    if (it == mappings_.end()) {
        return false;
    }
    if (!map->unmap(0, static_cast<u32>(map->page_count()))) {
        LOG_WARN(memory, "Unable to unmap detached memory mapping!");
    }
    for (mmu_base *mmu : control_->mmus()) {
        mmu->unmap_from_cpu(map->base(), map->page_count() * control_->get_page_size());
    }
    mappings_.erase(it);
    return true;
}

} // namespace tavrin::mem::flexible
