/*
 * Gives each process a page directory of its own beside one global directory, and tracks which
 * pages of the shared sections are taken. An id of 1 or more is an index in page_dirs_ plus one;
 * lower ids mean the global directory. Lookups through the control choose a directory by address
 * window, while an mmu_multiple reads just the directory it was last switched to. That works
 * because assign_page_table enters shared tables in every directory and rollover_fresh_addr_space
 * copies the global entries into a directory it hands out.
 */
#include <mem/model/multiple.h>

#include <common/log.h>
#include <cpu/arm.h>

#include <cstring>

namespace tavrin::mem {

namespace {

struct range {
    u32 beg;
    u32 end;
};

// Global, code, kernel mapping and I/O mapping sections, new then old layout.
constexpr range shared_ranges[2][4] = {
    {{0x40000000, 0xA0000000}, {0x70000000, 0x80000000}, {0x80000000, 0x90000000}, {0xC9200000, 0xFFFF0000}},
    {{0x10000000, 0x30000000}, {0xE0000000, 0xF0000000}, {0x50000000, 0x58000000}, {0x58000000, 0x60000000}},
};

constexpr u32 page_dir_window_beg = 0x41000000;
constexpr u32 page_table_info_window_beg = 0x41080000;
constexpr u32 page_table_window_beg = 0x42000000;
constexpr u32 page_table_window_end = 0x42400000;

} // namespace

// One allocator slot stands for one page, so 0x70000000 to 0x80000000 in 4 KB pages gives 0x10000
// slots.
linear_section::linear_section(u32 beg, u32 end, u64 psize)
    : beg_(beg)
    , end_(end)
    , psize_(psize)
    , alloc_(static_cast<std::size_t>((u64{end} - beg) / psize)) {
}

// Sections of a group may overlap, as the new layout's global section does with code and kernel
// mapping, so each one the range touches is asked. With 4 KB pages, 0x2000 bytes at 0x7FFFF000 are
// slot 0xFFFF of code, slot 0 of kernel mapping and slots 0x3FFFF to 0x40000 of global. An empty
// range, or one outside all sections, counts as free, so bounds are the caller's to check.
bool section_group::is_free(u32 addr, u64 size) const {
    const u64 end = u64{addr} + size;
    for (const linear_section *s : sections) {
        const u64 lo = std::max<u64>(addr, s->beg_);
        const u64 hi = std::min<u64>(end, s->end_);
        if (lo >= hi) {
            continue;
        }
        const u32 first = static_cast<u32>((lo - s->beg_) / s->psize_);
        // The last slot is inclusive; without the - 1, a range ending on a page boundary would
        // also test the page after it.
        const u32 last = static_cast<u32>((hi - 1 - s->beg_) / s->psize_);
        if (s->alloc_.allocated_count(first, last) != 0) {
            return false;
        }
    }
    return true;
}

// Records the range in every section it touches, so that a page taken through one section is also
// seen as taken through an overlapping one. It does not test the old state; is_free has to be
// asked first.
void section_group::mark(u32 addr, u64 size, bool used) {
    const u64 end = u64{addr} + size;
    for (linear_section *s : sections) {
        const u64 lo = std::max<u64>(addr, s->beg_);
        const u64 hi = std::min<u64>(end, s->end_);
        if (lo >= hi) {
            continue;
        }
        const u32 first = static_cast<u32>((lo - s->beg_) / s->psize_);
        const u32 count = static_cast<u32>((hi - 1 - s->beg_) / s->psize_) - first + 1;
        s->alloc_.force_fill(first, static_cast<int>(count), !used);
    }
}

// The first match wins, so flags holding both the code and the global bit give the code region.
multiple_region multiple_region_from_flags(u32 flags) {
    if (flags & chunk_region_code) {
        return multiple_region_code;
    }
    if (flags & chunk_region_global) {
        return multiple_region_global;
    }
    if (flags & chunk_region_local) {
        return multiple_region_local;
    }
    if (flags & chunk_region_dll_static_data) {
        return multiple_region_dll_static_data;
    }
    if (flags & chunk_region_kernel_mapping) {
        return multiple_region_kernel_mapping;
    }
    if (flags & chunk_region_io_mapping) {
        return multiple_region_io_mapping;
    }
    return multiple_region_none;
}

// old_layout picks the row of shared_ranges. The group keeps pointers to this object's own
// sections, so the object must stay at its address.
control_multiple::control_multiple(arm::exclusive_monitor *monitor, page_table_allocator *alloc, const settings *conf,
    u64 page_bits, bool old_layout)
    : control_base(monitor, alloc, conf, page_bits, old_layout)
    , global_dir_(page_bits, 0)
    , global_section_(shared_ranges[old_layout][0].beg, shared_ranges[old_layout][0].end, page_size_)
    , code_section_(shared_ranges[old_layout][1].beg, shared_ranges[old_layout][1].end, page_size_)
    , kernel_mapping_section_(shared_ranges[old_layout][2].beg, shared_ranges[old_layout][2].end, page_size_)
    , io_mapping_section_(shared_ranges[old_layout][3].beg, shared_ranges[old_layout][3].end, page_size_) {
    global_dir_.occupied = true;
    shared_group_.sections = {&global_section_, &code_section_, &kernel_mapping_section_, &io_mapping_section_};
}

control_multiple::~control_multiple() = default;

mmu_base *control_multiple::get_or_create_mmu(arm::core *core) {
    return mmu_for_core(mmus_, core, [&] { return std::make_unique<mmu_multiple>(this, core, conf_); });
}

std::vector<mmu_base *> control_multiple::mmus() {
    return live_mmus(mmus_);
}

// True where lookups go to the global directory whatever the process. The old layout's lower
// window includes 0x60000000 itself. get_space_view repeats these bounds, so the two must change
// together.
bool control_multiple::is_global_view(u32 addr) const {
    if (old_layout_) {
        return addr >= 0x88000000 || (addr >= 0x10000000 && addr <= 0x60000000);
    }
    return addr >= 0x80000000 || (addr >= 0x40000000 && addr < 0x78000000);
}

// Ids start at 1, so id 1 is entry 0. The global directory is not reachable here: 0 and negative
// ids give null. The occupied flag is not looked at.
page_directory *control_multiple::get_process_dir(int asid) {
    if (asid < 1 || asid > static_cast<int>(page_dirs_.size())) {
        return nullptr;
    }
    return page_dirs_[asid - 1].get();
}

void *control_multiple::get_host_pointer(int asid, u32 addr) {
    if (asid >= 1 && asid > static_cast<int>(page_dirs_.size())) {
        return nullptr;
    }
    // Ids past the end have already returned, so the index below is in range once ids under 1 are
    // sent to the global directory.
    if (asid < 1 || is_global_view(addr)) {
        return global_dir_.get_pointer(addr);
    }
    return page_dirs_[asid - 1]->get_pointer(addr);
}

page_info *control_multiple::get_page_info(int asid, u32 addr) {
    if (asid >= 1 && asid > static_cast<int>(page_dirs_.size())) {
        return nullptr;
    }
    if (asid < 1 || is_global_view(addr)) {
        return global_dir_.get_page_info(addr);
    }
    return page_dirs_[asid - 1]->get_page_info(addr);
}

// Describes the lookup rule of get_page_info as data: addresses from global_from up to, not
// including, global_to use the global directory. The ends are 64-bit because 1 << 32, the end of
// the address space, does not fit in a u32.
bool control_multiple::get_space_view(int asid, space_view &view) {
    if (asid >= 1 && asid > static_cast<int>(page_dirs_.size())) {
        return false;
    }
    view = {};
    view.page_size = page_size_;
    view.global = &global_dir_;
    if (asid < 1) {
        view.global_to[0] = u64{1} << 32;
        return true;
    }
    view.own = page_dirs_[asid - 1].get();
    // The same windows as is_global_view.
    if (old_layout_) {
        view.global_from[0] = 0x10000000;
        // The + 1 turns the inclusive bound of is_global_view into an exclusive one.
        view.global_to[0] = u64{0x60000000} + 1;
        view.global_from[1] = 0x88000000;
    } else {
        view.global_from[0] = 0x40000000;
        view.global_to[0] = 0x78000000;
        view.global_from[1] = 0x80000000;
    }
    view.global_to[1] = u64{1} << 32;
    return true;
}

// Takes the first unoccupied directory before making a new one, so freed ids are handed out again,
// lowest first. Returns -1 once max_process_dirs exist and all are occupied.
int control_multiple::rollover_fresh_addr_space() {
    page_directory *dir = nullptr;
    for (auto &d : page_dirs_) {
        if (!d->occupied) {
            dir = d.get();
            break;
        }
    }
    if (!dir) {
        if (page_dirs_.size() >= max_process_dirs) {
            return -1;
        }
        page_dirs_.push_back(std::make_unique<page_directory>(page_size_bits_, static_cast<u32>(page_dirs_.size() + 1)));
        dir = page_dirs_.back().get();
    }
    // Shared tables go into every directory; one made now starts with them.
    dir->copy_tables_from(global_dir_);
    dir->occupied = true;
    return static_cast<int>(dir->id);
}

// The directory object stays in page_dirs_, which keeps the other ids and any mmu's pointer to it
// valid. Ids without a directory are ignored.
void control_multiple::free_addr_space(int asid) {
    if (page_directory *dir = get_process_dir(asid)) {
        dir->reset();
        dir->occupied = false;
    }
}

// Puts a table at the slot covering linear_addr; with a shift of 26, 0x40000000 is slot 16. A null
// table clears the slot. An asid list takes precedence over the flags, and ids in it without a
// directory are skipped. A table remembers a single slot, so it has to sit at the same slot in
// each directory that holds it.
void control_multiple::assign_page_table(page_table *table, u32 linear_addr, u32 flags, int *asids, u32 asid_count) {
    const s64 slot = linear_addr >> page_table_index_shift_;
    s64 old_slot = -1;
    if (table) {
        old_slot = table->assigned_slot;
        table->assigned_slot = static_cast<s32>(slot);
    }
    const auto enter = [&](page_directory &dir) {
        // The old entry is cleared before the new one is set; in the other order, reassigning a
        // table to its present slot would erase it.
        if (old_slot != -1) {
            dir.set_page_table(old_slot, nullptr);
        }
        dir.set_page_table(slot, table);
    };
    if (!asids) {
        if (flags & page_table_assign_shared) {
            enter(global_dir_);
            for (auto &d : page_dirs_) {
                enter(*d);
            }
        } else if (flags & page_table_assign_kernel) {
            enter(global_dir_);
        } else {
            LOG_TRACE(memory, "Unreachable!!!");
        }
        return;
    }
    for (u32 i = 0; i < asid_count; i++) {
        if (page_directory *dir = get_process_dir(asids[i])) {
            enter(*dir);
        }
    }
}

std::optional<u32> control_multiple::read_dword_data_from(int asid, int source_asid, u32 addr) {
    if (addr >= page_dir_window_beg && addr < page_table_info_window_beg) {
        // The shift drops the window's base bits and turns each 4-byte entry into 0x1000:
        // 0x41000004 reads as 0x00001001.
        return static_cast<u32>(addr << 10) | 1;
    }
    if (addr >= page_table_info_window_beg && addr < page_table_window_beg) {
        if (page_size_bits_ == 20) {
            // Bit 19 of the window base lands on bit 31, and the xor removes it: 0x41080004 reads
            // as 0x00004001.
            return (((addr << 12) & 0xFFFFC000) ^ 0x80000000) | 1;
        }
        return ((addr << 14) & 0xFFFF0000) | 2;
    }
    if (addr >= page_table_window_beg && addr < page_table_window_end) {
        // Yields the linear address that the entry covers. Each table takes 0x400 bytes of the
        // window, so 0x42000404 is entry 1 of table 1: one page size plus 1 <<
        // page_table_index_shift_.
        return static_cast<u32>((((addr >> 2) & 0xFF) << page_size_bits_) |
                                (((addr - page_table_window_beg) >> 10) << page_table_index_shift_));
    }
    const page_info *info = get_page_info(asid, addr);
    // The word must lie in one readable page.
    if (!info || !info->host_addr || (addr & offset_mask_) + 4 > page_size_ || !(static_cast<u32>(info->perm) & 1)) {
        return std::nullopt;
    }
    u32 value = 0;
    std::memcpy(&value, info->host_addr + (addr & offset_mask_), sizeof(value));
    return value;
}

// A write to the directory window takes the table that serves address value in the source process
// and enters it in the global directory. Just asid 0 is accepted as target there, and the source
// must be a process, since get_process_dir gives null for 0. Other addresses are plain memory
// writes.
bool control_multiple::write_dword_data_to(int asid, int source_asid, u32 addr, u32 value) {
    const int dir_count = static_cast<int>(page_dirs_.size());
    if (addr >= page_dir_window_beg && addr < page_table_info_window_beg) {
        if (asid > dir_count || source_asid > dir_count) {
            return false;
        }
        if (asid != 0) {
            LOG_ERROR(memory,
                "Permission denied on the emulator (at the moment): page table injection to non-global/kernel process! {}",
                asid);
            return false;
        }
        page_directory *source = get_process_dir(source_asid);
        if (!source) {
            LOG_WARN(memory, "Trying to assign page table with a physical address, but the page directory does not exist!");
            return false;
        }
        page_table *table = source->get_page_table(value);
        if (!global_dir_.set_page_table((addr - page_dir_window_beg) / 4, table)) {
            LOG_ERROR(memory, "Can't set page table responsible for address 0x{:X} to page directory entry 0x{:X}", value,
                addr);
            return false;
        }
        return true;
    }
    if (addr >= page_table_info_window_beg && addr < page_table_window_beg) {
        LOG_ERROR(memory, "Page table info writing is not supported on the emulator!");
        return false;
    }
    if (addr >= page_table_window_beg && addr < page_table_window_end) {
        LOG_ERROR(memory, "Page table writing is not supported on the emulator!");
        return false;
    }
    // Writing needs both low permission bits, where reading needs just the lowest.
    page_info *info = get_page_info(asid, addr);
    // The word must lie in one page that may be written.
    if (!info || !info->host_addr || (addr & offset_mask_) + 4 > page_size_ ||
        (static_cast<u32>(info->perm) & 3) != 3) {
        return false;
    }
    std::memcpy(info->host_addr + (addr & offset_mask_), &value, sizeof(value));
    return true;
}

// Starts in the global directory. The manager must be a control_multiple, as the cast is
// unchecked.
mmu_multiple::mmu_multiple(control_base *manager, arm::core *cpu, const settings *conf)
    : mmu_base(manager, cpu, conf)
    , dir_(&static_cast<control_multiple *>(manager)->global_dir_) {
}

// No window test is made here, so shared addresses resolve through the entries that the current
// directory itself holds.
void *mmu_multiple::get_host_pointer(u32 addr) {
    return dir_ ? dir_->get_pointer(addr) : nullptr;
}

page_info *mmu_multiple::get_page_info(u32 addr) {
    return dir_ ? dir_->get_page_info(addr) : nullptr;
}

// On an unknown id the former directory stays current.
bool mmu_multiple::set_current_addr_space(int asid) {
    auto *control = static_cast<control_multiple *>(manager_);
    if (asid == 0) {
        dir_ = &control->global_dir_;
        return true;
    }
    page_directory *dir = control->get_process_dir(asid);
    if (!dir) {
        return false;
    }
    dir_ = dir;
    return true;
}

int mmu_multiple::current_addr_space() const {
    return dir_ ? static_cast<int>(dir_->id) : 0;
}

} // namespace tavrin::mem
