/*
 * Resolves guest addresses to host memory through page directories, one for each address space,
 * with the kernel's directory serving high addresses. The control object owns the directory
 * manager, the chunks, the kernel address space and the MMUs, and picks a directory from an id and
 * an address. An MMU instead keeps a raw pointer to its current directory and looks addresses up
 * there directly. Directories are built on first use and then recycled, so such a pointer stays
 * valid until the manager is destroyed.
 */
#include <mem/model/flexible.h>

#include <cpu/arm.h>

namespace tavrin::mem::flexible {

namespace {

constexpr u32 kernel_space_beg = 0x80000000;

} // namespace

page_directory_manager::page_directory_manager()
    : dirs_(max_dirs) {
}

// Takes the lowest free slot, so the slot index doubles as the id that get() and free_one()
// accept. reset() runs on each hand-out because a recycled directory may have served another
// address space. Returns null once every slot is occupied.
page_directory *page_directory_manager::allocate(control_base *control) {
    for (std::size_t i = 0; i < dirs_.size(); i++) {
        if (!dirs_[i]) {
            dirs_[i] = std::make_unique<page_directory>(control->page_size_bits_, static_cast<u32>(i));
        }
        if (!dirs_[i]->occupied) {
            dirs_[i]->occupied = true;
            dirs_[i]->reset();
            return dirs_[i].get();
        }
    }
    return nullptr;
}

// Clears only the occupied mark; the object stays in its slot for allocate() to reuse. An id that
// is out of range or already free gives false.
bool page_directory_manager::free_one(int id) {
    if (id < 0 || id >= max_dirs || !dirs_[id] || !dirs_[id]->occupied) {
        return false;
    }
    dirs_[id]->occupied = false;
    return true;
}

page_directory *page_directory_manager::get(int id) {
    if (id < 0 || id >= max_dirs || !dirs_[id] || !dirs_[id]->occupied) {
        return nullptr;
    }
    return dirs_[id].get();
}

control_flexible::control_flexible(arm::exclusive_monitor *monitor, page_table_allocator *alloc, const settings *conf,
    u64 page_bits, bool old_layout)
    : control_base(monitor, alloc, conf, page_bits, old_layout)
    , dir_mngr_(std::make_unique<page_directory_manager>())
    , chunk_mngr_(std::make_unique<chunk_manager>())
    , kernel_section_(0x80000000, 0x90000000, page_size_)
    , io_section_(0xC9200000, 0xFFFF0000, page_size_) {
    kern_addr_space_ = std::make_unique<address_space>(this);
}

control_flexible::~control_flexible() {
    // Chunks map into the kernel address space, which hands its directory to
    // the manager: tear down in that order.
    chunk_mngr_->clear();
    kern_addr_space_.reset();
    // The MMUs hold raw pointers to directories owned by the manager, so they go before it.
    mmus_.clear();
    dir_mngr_.reset();
}

mmu_base *control_flexible::get_or_create_mmu(arm::core *core) {
    return mmu_for_core(mmus_, core, [&] { return std::make_unique<mmu_flexible>(this, core, conf_); });
}

std::vector<mmu_base *> control_flexible::mmus() {
    return live_mmus(mmus_);
}

// Ids of 0 and below mean the kernel. For id 3 and address 0x60000000, the old layout picks the
// kernel directory because its boundary is 0x50000000, while the new layout picks directory 3.
page_directory *control_flexible::dir_for(int asid, u32 addr) {
    const u32 boundary = old_layout_ ? 0x50000000 : kernel_space_beg;
    if (asid <= 0 || addr >= boundary) {
        return kern_addr_space_ ? kern_addr_space_->dir() : nullptr;
    }
    return dir_mngr_->get(asid);
}

void *control_flexible::get_host_pointer(int asid, u32 addr) {
    page_directory *dir = dir_for(asid, addr);
    return dir ? dir->get_pointer(addr) : nullptr;
}

page_info *control_flexible::get_page_info(int asid, u32 addr) {
    page_directory *dir = dir_for(asid, addr);
    return dir ? dir->get_page_info(addr) : nullptr;
}

bool control_flexible::get_space_view(int asid, space_view &view) {
    view = {};
    view.page_size = page_size_;
    view.global = kern_addr_space_ ? kern_addr_space_->dir() : nullptr;
    if (asid <= 0) {
        // The end is exclusive, and the end of a 32-bit space does not fit in 32 bits, hence the
        // u64 shift.
        view.global_to[0] = u64{1} << 32;
        return true;
    }
    view.own = dir_mngr_->get(asid);
    view.global_from[0] = old_layout_ ? 0x50000000 : kernel_space_beg;
    view.global_to[0] = u64{1} << 32;
    return true;
}

int control_flexible::rollover_fresh_addr_space() {
    page_directory *dir = dir_mngr_->allocate(this);
    return dir ? static_cast<int>(dir->id) : -1;
}

// Moves a table to the slot for linear_addr, or empties that slot when table is null. The previous
// slot is saved before assigned_slot is overwritten, because each directory visited below must
// drop the same old entry.
void control_flexible::assign_page_table(page_table *table, u32 linear_addr, u32 flags, int *asids, u32 asid_count) {
    const s64 slot = linear_addr >> page_table_index_shift_;
    s64 old_slot = -1;
    if (table) {
        old_slot = table->assigned_slot;
        table->assigned_slot = static_cast<s32>(slot);
    }
    const auto enter = [&](page_directory &dir) {
        if (old_slot != -1) {
            dir.set_page_table(old_slot, nullptr);
        }
        dir.set_page_table(slot, table);
    };
    page_directory *kernel_dir = kern_addr_space_ ? kern_addr_space_->dir() : nullptr;
    if (!asids) {
        if (flags & page_table_assign_shared) {
            // Free directories that were already built are updated too; allocate() resets them
            // before they are used again.
            for (const auto &d : dir_mngr_->dirs()) {
                if (d) {
                    enter(*d);
                }
            }
        } else if ((flags & page_table_assign_kernel) && kernel_dir) {
            enter(*kernel_dir);
        }
        return;
    }
    for (u32 i = 0; i < asid_count; i++) {
        if (page_directory *dir = dir_mngr_->get(asids[i])) {
            enter(*dir);
        }
    }
}

mmu_flexible::mmu_flexible(control_base *manager, arm::core *cpu, const settings *conf)
    : mmu_base(manager, cpu, conf)
    , dir_(static_cast<control_flexible *>(manager)->dir_mngr_->get(0)) {
}

void *mmu_flexible::get_host_pointer(u32 addr) {
    return dir_ ? dir_->get_pointer(addr) : nullptr;
}

page_info *mmu_flexible::get_page_info(u32 addr) {
    return dir_ ? dir_->get_page_info(addr) : nullptr;
}

// An unknown or free id leaves the current directory in place and returns false.
bool mmu_flexible::set_current_addr_space(int asid) {
    page_directory *dir = static_cast<control_flexible *>(manager_)->dir_mngr_->get(asid);
    if (!dir) {
        return false;
    }
    dir_ = dir;
    return true;
}

int mmu_flexible::current_addr_space() const {
    return dir_ ? static_cast<int>(dir_->id) : 0;
}

} // namespace tavrin::mem::flexible
