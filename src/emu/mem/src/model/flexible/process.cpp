/*
 * Ties a process to its address space and to the chunks visible in it. Each attachment pairs a
 * chunk with a mapping owned by the process, while the chunk lists the process as an attacher and
 * its memory object knows the mapping. Attach and detach must keep those three records in step.
 * Kernel space chunks need no attachment, so both operations succeed on them without recording
 * anything.
 */
#include <mem/model/flexible.h>

#include <common/log.h>

#include <algorithm>

namespace tavrin::mem::flexible {

flexible_mem_model_process::flexible_mem_model_process(control_base *control)
    : mem_model_process(control)
    , asp_(std::make_unique<address_space>(static_cast<control_flexible *>(control))) {
}

control_flexible *flexible_mem_model_process::control() const {
    return static_cast<control_flexible *>(control_);
}

flexible_mem_model_process::~flexible_mem_model_process() {
    // The list is moved out first, so attachments_ is already empty while chunks are being
    // destroyed.
    std::vector<flexible_mem_model_chunk_attach_info> records = std::move(attachments_);
    attachments_.clear();
    for (auto &record : records) {
        flexible_mem_model_chunk *chunk = record.chunk;
        chunk->get_memory_object()->detach_mapping(record.map.get());
        chunk->remove_attacher(this);
        if (chunk->attachers_.empty()) {
            // The last process to leave destroys the chunk. After a successful destroy the pointer
            // is dead, so the loop must not touch it again.
            if (control()->chunk_mngr_->destroy(chunk)) {
                continue;
            }
        }
        if (chunk->own_process_ == this) {
            // A chunk that lives on in other processes must not keep a pointer to this one.
            chunk->own_process_ = nullptr;
        }
    }
    // The mappings were built on the address space, so they are destroyed before it.
    records.clear();
    asp_.reset();
}

int flexible_mem_model_process::address_space_id() const {
    return asp_ ? asp_->id() : -1;
}

// Writes chunk only on success. Once the chunk struct exists, each failure destroys it again, and
// a do_create() error code is passed through unchanged.
int flexible_mem_model_process::create_chunk(mem_model_chunk *&chunk, const mem_model_chunk_creation_info &info) {
    if (address_space_id() < 0) {
        return -1;
    }
    flexible_mem_model_chunk *made = control()->chunk_mngr_->allocate(control_, static_cast<u32>(address_space_id()));
    if (!made) {
        LOG_ERROR(memory, "Unable to instantiate new chunk struct!");
        return -1;
    }
    // Set before do_create() so that the owner is known while the chunk is being created.
    made->own_process_ = this;
    const int result = made->do_create(info);
    if (result != 0) {
        control()->chunk_mngr_->destroy(made);
        return result;
    }
    if (!attach_chunk(made)) {
        LOG_ERROR(memory, "Failed to attach to newly created chunk!");
        control()->chunk_mngr_->destroy(made);
        return -1;
    }
    chunk = made;
    return 0;
}

void flexible_mem_model_process::delete_chunk(mem_model_chunk *chunk) {
    auto *c = static_cast<flexible_mem_model_chunk *>(chunk);
    // Kernel space chunks pass this test without being attached and go straight to destruction. A
    // null or unattached chunk is left alone.
    if (detach_chunk(c)) {
        control()->chunk_mngr_->destroy(c);
    }
}

void *flexible_mem_model_process::get_pointer(u32 addr) {
    page_directory *dir = asp_ ? asp_->dir() : nullptr;
    return dir ? dir->get_pointer(addr) : nullptr;
}

mapping *flexible_mem_model_process::get_mapping(mem_model_chunk *chunk) {
    for (auto &record : attachments_) {
        if (record.chunk == chunk) {
            return record.map.get();
        }
    }
    return nullptr;
}

bool flexible_mem_model_process::attach_chunk(mem_model_chunk *chunk) {
    auto *c = static_cast<flexible_mem_model_chunk *>(chunk);
    if (!c) {
        return false;
    }
    if (c->is_kernel_space_) {
        return true;
    }
    if (get_mapping(c)) {
        return false;
    }
    auto map = std::make_unique<mapping>(asp_.get());
    // The mapping needs its address range before attach_mapping() replays the committed pages into
    // it. On failure the local owner frees the mapping and no record has changed.
    if (!asp_->dir() || !map->instantiate(static_cast<u32>(c->max() / c->page_size()), c->flags_, c->fixed_addr_)) {
        LOG_ERROR(memory, "Unable to make new mapping to the address space {}", address_space_id());
        return false;
    }
    c->mem_obj_->attach_mapping(map.get());
    // Moving the unique_ptr does not move the mapping, so the raw pointer held by the memory
    // object stays valid.
    attachments_.push_back({c, std::move(map)});
    c->attachers_.push_back(this);
    return true;
}

bool flexible_mem_model_process::detach_chunk(mem_model_chunk *chunk) {
    auto *c = static_cast<flexible_mem_model_chunk *>(chunk);
    if (!c) {
        return false;
    }
    if (c->is_kernel_space_) {
        return true;
    }
    auto it = std::find_if(attachments_.begin(), attachments_.end(), [&](const auto &r) { return r.chunk == c; });
    if (it == attachments_.end()) {
        return false;
    }
    // Must precede the erase, which destroys the mapping that the memory object still points to.
    c->mem_obj_->detach_mapping(it->map.get());
    attachments_.erase(it);
    c->remove_attacher(this);
    return true;
}

// Uses the same flag mask as remap_to_cpu(), so the chunks taken off a core here are the ones put
// back there.
void flexible_mem_model_process::unmap_from_cpu(mmu_base *mmu) {
    for (auto &record : attachments_) {
        if (record.chunk->flags_ & 0x27) {
            record.chunk->unmap_from_cpu(this, mmu);
        }
    }
}

void flexible_mem_model_process::remap_to_cpu(mmu_base *mmu) {
    for (auto &record : attachments_) {
        if (record.chunk->flags_ & 0x27) {
            record.chunk->map_to_cpu(this, mmu);
        }
    }
}

} // namespace tavrin::mem::flexible
