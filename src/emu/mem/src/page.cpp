/*
 * Holds the tables behind address lookup: a directory points to page tables, and a table holds the
 * page entries. Directories borrow their tables; basic_page_table_allocator owns them and recycles
 * those whose assigned_slot is -1.
 */
#include <mem/page.h>

#include <algorithm>
#include <cstddef>

namespace tavrin::mem {

// Any value but 20 gives the 12-bit geometry. With 1 MB pages, 64 tables of 64 pages cover 4 GB:
// 0x08312345 is table 2, page 3, offset 0x12345.
page_geometry page_geometry::make(u64 page_bits) {
    page_geometry g;
    if (page_bits == 20) {
        g.page_bits = 20;
        g.page_size = 0x100000;
        g.offset_mask = 0xFFFFF;
        g.page_index_mask = 0x3F;
        g.page_index_shift = 20;
        g.page_table_index_shift = 26;
        g.chunk_shift = 26;
        g.chunk_size = 0x4000000;
        g.chunk_mask = 0x3FFFFFF;
        g.tables_per_directory = 64;
    } else {
        g.page_bits = 12;
    }
    return g;
}

page_table::page_table(u32 id, u64 page_bits)
    : pages(page_geometry::make(page_bits).page_index_mask + 1)
    , id(id)
    , page_bits(page_bits) {
}

// A page counts as mapped by its host address alone; permission bits are ignored.
bool page_table::empty() const {
    for (const page_info &p : pages) {
        if (p.host_addr) {
            return false;
        }
    }
    return true;
}

page_directory::page_directory(u64 bits, u32 id)
    : id(id) {
    const page_geometry g = page_geometry::make(bits);
    page_bits = bits;
    offset_mask = g.offset_mask;
    page_index_mask = g.page_index_mask;
    page_index_shift = g.page_index_shift;
    page_table_index_shift = g.page_table_index_shift;
    tables_.assign(g.tables_per_directory, nullptr);
}

// A null table clears the entry.
bool page_directory::set_page_table(s64 index, page_table *table) {
    if (index < 0 || index >= static_cast<s64>(tables_.size())) {
        return false;
    }
    tables_[index] = table;
    return true;
}

void page_directory::reset() {
    std::fill(tables_.begin(), tables_.end(), nullptr);
}

void page_directory::copy_tables_from(const page_directory &other) {
    const std::size_t n = std::min(other.tables_.size(), tables_.size());
    std::copy_n(other.tables_.begin(), n, tables_.begin());
    // Entries beyond the other directory's size are cleared, so none of the former ones survive.
    std::fill(tables_.begin() + static_cast<std::ptrdiff_t>(n), tables_.end(), nullptr);
}

// The table is not claimed here: it stops being free when assign_page_table gives it a slot.
page_table *basic_page_table_allocator::create_new(u64 page_bits) {
    for (auto &t : tables_) {
        if (t->assigned_slot == -1) {
            // A table comes back only once its mappings are gone; start it
            // clean whatever permission bits were left behind.
            *t = page_table(t->id, page_bits);
            return t.get();
        }
    }
    // The id equals the index, which get_page_table_by_id relies on.
    tables_.push_back(std::make_unique<page_table>(static_cast<u32>(tables_.size()), page_bits));
    return tables_.back().get();
}

page_table *basic_page_table_allocator::get_page_table_by_id(u32 id) {
    return id < tables_.size() ? tables_[id].get() : nullptr;
}

// Only marks the table for reuse; directory entries pointing to it are not cleared.
void basic_page_table_allocator::free_page_table(u32 id) {
    if (id < tables_.size()) {
        tables_[id]->assigned_slot = -1;
    }
}

} // namespace tavrin::mem
