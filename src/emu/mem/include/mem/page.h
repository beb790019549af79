#pragma once

#include <common/types.h>
#include <common/virtualmem.h>

#include <memory>
#include <vector>

namespace tavrin::mem {

// Address geometry of one page size (12 or 20 bits).
struct page_geometry {
    u64 page_bits = 12;
    u32 page_size = 0x1000;
    u32 offset_mask = 0xFFF;
    u32 page_index_mask = 0xFF;
    u32 page_index_shift = 12;
    u32 page_table_index_shift = 20;
    u32 chunk_shift = 20;
    u32 chunk_size = 0x100000;
    u32 chunk_mask = 0xFFFFF;
    u32 page_per_table_shift = 8;
    u32 tables_per_directory = 4096;

    static page_geometry make(u64 page_bits);
};

struct page_info {
    prot perm = prot::none;
    u8 *host_addr = nullptr;
};

struct page_table {
    std::vector<page_info> pages;
    u32 id;
    u64 page_bits;
    s32 assigned_slot = -1;

    page_table(u32 id, u64 page_bits);

    page_info *get_page_info(u32 index) {
        return index < pages.size() ? &pages[index] : nullptr;
    }
    bool empty() const;
};

class page_directory {
    std::vector<page_table *> tables_;

public:
    u64 page_bits;
    u32 offset_mask;
    u32 page_index_mask;
    u32 page_index_shift;
    u32 page_table_index_shift;
    u32 id;
    bool occupied = false;

    page_directory(u64 page_bits, u32 id);

    page_table *get_page_table(u32 addr) const {
        return tables_[addr >> page_table_index_shift];
    }
    page_table *get_page_table_from_index(s64 index) const {
        return (index < 0 || index >= static_cast<s64>(tables_.size())) ? nullptr : tables_[index];
    }
    page_info *get_page_info(u32 addr) const {
        page_table *table = get_page_table(addr);
        return table ? &table->pages[(addr >> page_index_shift) & page_index_mask] : nullptr;
    }
    void *get_pointer(u32 addr) const {
        const page_info *info = get_page_info(addr);
        return (info && info->host_addr) ? info->host_addr + (addr & offset_mask) : nullptr;
    }
    bool set_page_table(s64 index, page_table *table);
    std::size_t slot_count() const {
        return tables_.size();
    }
    void reset();
    // Every slot as `other` has it, as far as both reach; the rest empty.
    // One copy: a process made takes the shared tables this way.
    void copy_tables_from(const page_directory &other);
};

// How one address space resolves its addresses: through the global
// directory inside the global windows, through its own elsewhere. The model
// fills it once per copy so that each page is then one inline look-up; a
// missing directory resolves to null, as the model's own look-up does.
struct space_view {
    const page_directory *own = nullptr;
    const page_directory *global = nullptr;
    u32 page_size = 0x1000;
    // Two half-open windows of the global mapping; an empty one is [0, 0).
    u64 global_from[2] = {0, 0};
    u64 global_to[2] = {0, 0};

    const page_directory *dir_for(u32 addr) const {
        const bool in_global = (addr >= global_from[0] && addr < global_to[0]) ||
            (addr >= global_from[1] && addr < global_to[1]);
        return in_global ? global : own;
    }
    page_info *get_page_info(u32 addr) const {
        const page_directory *dir = dir_for(addr);
        return dir ? dir->get_page_info(addr) : nullptr;
    }
    void *get_pointer(u32 addr) const {
        const page_directory *dir = dir_for(addr);
        return dir ? dir->get_pointer(addr) : nullptr;
    }
};

class page_table_allocator {
public:
    virtual ~page_table_allocator() = default;
    virtual page_table *create_new(u64 page_bits) = 0;
    virtual page_table *get_page_table_by_id(u32 id) = 0;
    virtual void free_page_table(u32 id) = 0;
};

class basic_page_table_allocator : public page_table_allocator {
    std::vector<std::unique_ptr<page_table>> tables_;

public:
    page_table *create_new(u64 page_bits) override;
    page_table *get_page_table_by_id(u32 id) override;
    void free_page_table(u32 id) override;

    std::size_t table_count() const {
        return tables_.size();
    }
};

} // namespace tavrin::mem
