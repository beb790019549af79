/*
 * Gives a process its address space id, its private sections and the chunks it owns. Construction
 * takes the id from the control; the destructor drops the chunks and then gives the id back.
 * Chunks live in numbered slots that are refilled after deletion, and on an address space switch
 * just the local ones are unmapped and mapped again.
 */
#include <mem/model/multiple.h>

#include <cpu/arm.h>

namespace tavrin::mem {

namespace {

struct range {
    u32 beg;
    u32 end;
};

// Local and DLL static data sections, new then old layout.
constexpr range local_ranges[2][2] = {
    {{0x00400000, 0x40000000}, {0x38000000, 0x40000000}},
    {{0x00400000, 0x10000000}, {0x80000000, 0x88000000}},
};

} // namespace

// The id may be -1 when no space is left; the object still exists, but create_chunk then refuses.
// In the new layout the DLL section lies inside the local one, so both join one group.
multiple_mem_model_process::multiple_mem_model_process(control_base *control)
    : mem_model_process(control)
    , addr_space_id_(control->rollover_fresh_addr_space())
    , local_data_section_(local_ranges[control->old_layout_][0].beg, local_ranges[control->old_layout_][0].end,
          control->get_page_size())
    , dll_static_section_(local_ranges[control->old_layout_][1].beg, local_ranges[control->old_layout_][1].end,
          control->get_page_size()) {
    group_.sections = {&local_data_section_, &dll_static_section_};
}

multiple_mem_model_process::~multiple_mem_model_process() {
    // Chunks hold a raw pointer to this process and were made with its id, so they go first.
    chunks_.clear();
    // The address space goes with its process, so its id can be had again.
    if (addr_space_id_ > 0) {
        control()->free_addr_space(addr_space_id_);
    }
}

control_multiple *multiple_mem_model_process::control() const {
    return static_cast<control_multiple *>(control_);
}

// Reuses the first empty slot, else adds one up to max_chunks. The chunk's id is its slot plus
// one. If do_create fails, its result is passed on, chunk is left as it was and the slot stays
// empty for the next call.
int multiple_mem_model_process::create_chunk(mem_model_chunk *&chunk, const mem_model_chunk_creation_info &info) {
    if (addr_space_id_ < 0) {
        return -1;
    }
    std::size_t slot = chunks_.size();
    for (std::size_t i = 0; i < chunks_.size(); i++) {
        if (!chunks_[i]) {
            slot = i;
            break;
        }
    }
    if (slot == chunks_.size()) {
        if (chunks_.size() >= max_chunks) {
            return -1;
        }
        chunks_.emplace_back();
    }
    auto made = std::make_unique<multiple_mem_model_chunk>(control_, static_cast<u32>(addr_space_id_));
    made->own_process_ = this;
    made->chunk_id_in_mmp_ = static_cast<u32>(slot + 1);
    const int result = made->do_create(info);
    if (result != 0) {
        return result;
    }
    chunks_[slot] = std::move(made);
    chunk = chunks_[slot].get();
    return 0;
}

void multiple_mem_model_process::delete_chunk(mem_model_chunk *chunk) {
    for (auto &c : chunks_) {
        if (c && c.get() == chunk) {
            // The slot is emptied, not erased, so the other chunks keep the slots their ids were
            // made from.
            c.reset();
            return;
        }
    }
}

void *multiple_mem_model_process::get_pointer(u32 addr) {
    return control_->get_host_pointer(addr_space_id_, addr);
}

// Just answers whether this process may use the chunk: null and another process's local chunk are
// refused. Nothing is mapped or recorded.
bool multiple_mem_model_process::attach_chunk(mem_model_chunk *chunk) {
    auto *c = static_cast<multiple_mem_model_chunk *>(chunk);
    if (!c) {
        return false;
    }
    return !(c->is_local_ && c->own_process_ != this);
}

bool multiple_mem_model_process::detach_chunk(mem_model_chunk *chunk) {
    return false;
}

void multiple_mem_model_process::unmap_from_cpu(mmu_base *mmu) {
    if (!mmu->get_cpu()->should_clear_old_memory_map()) {
        return;
    }
    // Chunks that are not local are left mapped across the switch.
    for (auto &c : chunks_) {
        if (c && c->is_local_) {
            c->unmap_from_cpu(this, mmu);
        }
    }
}

void multiple_mem_model_process::remap_to_cpu(mmu_base *mmu) {
    for (auto &c : chunks_) {
        if (c && c->is_local_) {
            c->map_to_cpu(this, mmu);
        }
    }
}

} // namespace tavrin::mem
