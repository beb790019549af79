/*
 * Manages the flexible model's address spaces and the mappings placed in them. An address space
 * owns a page directory and two sections of address range, and borrows the kernel and I/O sections
 * from the control. A mapping first reserves pages in a section with instantiate, then map fills
 * page table entries with host addresses and unmap clears them. Tables are created on first use
 * and belong to the address space, not to the mapping, because neighbouring mappings may share
 * one.
 */
#include <mem/model/flexible.h>

#include <common/log.h>

namespace tavrin::mem::flexible {

address_space::address_space(control_flexible *control)
    : dir_(control->dir_mngr_->allocate(control))
    , control_(control)
    , user_section_(0x00400000, 0x78000000, control->get_page_size())
    , dll_section_(0x78000000, 0x80000000, control->get_page_size()) {
}

// The directory holds plain pointers to the tables, so it is emptied and returned before they are
// freed. Just the tables this space created are freed; others it may point to have a different
// owner.
address_space::~address_space() {
    if (dir_) {
        dir_->reset();
        control_->dir_mngr_->free_one(static_cast<int>(dir_->id));
    }
    for (u32 id : page_tabs_created_) {
        control_->get_allocator()->free_page_table(id);
    }
}

// The tests run in order and the first match wins, so global or local takes precedence over the
// flags below.
linear_section *address_space::section(u32 flags) {
    if (flags & (chunk_region_global | chunk_region_local)) {
        return &user_section_;
    }
    if (flags & chunk_region_dll_static_data) {
        return &dll_section_;
    }
    // These two sections live in the control, so address spaces under it draw from the same range
    // and their mappings can't overlap there.
    if (flags & (chunk_region_code | chunk_region_kernel_mapping)) {
        return &control_->kernel_section_;
    }
    if (flags & chunk_region_io_mapping) {
        return &control_->io_section_;
    }
    return nullptr;
}

mapping::mapping(address_space *owner)
    : owner_(owner) {
}

// A null section_ means that instantiate did not succeed, so there is nothing to give back.
// Otherwise the entries are cleared before the range is released, or a later mapping could get
// pages that still lead to this one's memory.
mapping::~mapping() {
    if (!section_) {
        return;
    }
    unmap(0, static_cast<u32>(page_count_));
    section_->alloc_.deallocate(section_index_, static_cast<int>(page_count_));
}

// Reserves address range and sets base_, but touches no page table. section_ is set at the end, so
// a failed call leaves the destructor nothing to undo.
bool mapping::instantiate(u32 page_count, u32 flags, u32 forced_base) {
    linear_section *section = owner_->section(flags);
    if (!section) {
        LOG_ERROR(memory, "Instantiate new mapping failed because section with this flags not found: 0x{:X}", flags);
        return false;
    }
    // A mapping is instantiated once. Refusing zero pages also keeps the last index computed below
    // from falling before the first.
    if (section_ || page_count == 0) {
        return false;
    }
    const u64 ps = section->psize_;
    if (forced_base) {
        if (forced_base < section->beg_) {
            LOG_ERROR(memory, "The forced base address is higher than the section base!");
            return false;
        }
        // The whole range must lie in the section, page-aligned, on pages no
        // other mapping holds.
        const u64 index = (forced_base - section->beg_) / ps;
        // The room test comes before the bitmap query, so the query stays inside the section. With
        // 4 KiB pages in the user section, 0x00402000 is index 2.
        if ((forced_base - section->beg_) % ps != 0 || index + page_count > section->page_count() ||
            section->alloc_.allocated_count(static_cast<u32>(index), static_cast<u32>(index + page_count - 1)) != 0) {
            LOG_ERROR(memory, "The forced base address 0x{:X} does not leave room for {} pages!", forced_base, page_count);
            return false;
        }
        section->alloc_.force_fill(static_cast<u32>(index), static_cast<int>(page_count), false);
        base_ = forced_base;
        section_index_ = static_cast<u32>(index);
    } else {
        int count = static_cast<int>(page_count);
        // count is passed by reference and may come back smaller than asked, which is why it is
        // compared with page_count below.
        const int index = section->alloc_.allocate_from(0, count, false);
        if (index < 0) {
            LOG_ERROR(memory, "Unable to instantiate new mapping on ASID 0x{:X}, out of virtual memory", owner_->id());
            return false;
        }
        if (static_cast<u32>(count) < page_count) {
            // A mapping shorter than its object would hide committed pages.
            LOG_WARN(memory, "Unable to allocate all pages given in the mapping instantiate parameter");
            section->alloc_.deallocate(static_cast<u32>(index), count);
            return false;
        }
        // Index 3 in the user section with 4 KiB pages gives 0x00400000 + 0x3000 = 0x00403000.
        base_ = static_cast<u32>(section->beg_ + static_cast<u64>(index) * ps);
        section_index_ = static_cast<u32>(index);
    }
    page_count_ = page_count;
    section_ = section;
    flags_ = flags;
    return true;
}

// page_offset counts from the start of both the mapping and the object, so object page n appears
// at base_ + n pages. obj must have room for the pages given, as this is not checked here.
bool mapping::map(memory_object *obj, u32 page_offset, u32 count, prot perm) {
    if (u64{page_offset} + count > page_count_) {
        return false;
    }
    page_directory *dir = owner_->dir();
    if (!dir) {
        return false;
    }
    control_flexible *control = owner_->control_;
    const u32 ps = control->get_page_size();
    for (u32 i = 0; i < count; i++) {
        const u32 addr = base_ + (page_offset + i) * ps;
        page_table *table = dir->get_page_table(addr);
        if (!table) {
            table = control->create_new_page_table();
            if (!table) {
                return false;
            }
            // With 12 page bits, 0x00403000 falls in slot 4 and entry 3 of that table.
            const s64 slot = addr >> control->page_table_index_shift_;
            table->assigned_slot = static_cast<s32>(slot);
            dir->set_page_table(slot, table);
            // Recorded so that the destructor can free the table; without this it would outlive
            // the address space.
            owner_->page_tabs_created_.push_back(table->id);
        }
        page_info &entry = table->pages[(addr >> control->page_index_shift_) & control->page_index_mask_];
        entry.host_addr = obj->host_base() + static_cast<u64>(page_offset + i) * ps;
        entry.perm = perm;
    }
    return true;
}

// Clears entries but keeps their tables, which other mappings in the same range may still use.
// Without a directory nothing can be mapped, so that counts as success.
bool mapping::unmap(u32 page_offset, u32 count) {
    if (u64{page_offset} + count > page_count_) {
        return false;
    }
    page_directory *dir = owner_->dir();
    if (!dir) {
        return true;
    }
    control_flexible *control = owner_->control_;
    const u32 ps = control->get_page_size();
    for (u32 i = 0; i < count; i++) {
        const u32 addr = base_ + (page_offset + i) * ps;
        if (page_info *entry = dir->get_page_info(addr)) {
            // A null host address is enough to mark the page absent, since look-ups test it before
            // using the permission.
            entry->host_addr = nullptr;
        }
    }
    return true;
}

} // namespace tavrin::mem::flexible
