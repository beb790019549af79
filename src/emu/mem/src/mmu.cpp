/*
 * Serves a core's memory accesses by translating guest addresses through the control's page
 * tables. The constructor installs the callbacks; plain accesses go through split_access, which
 * checks permissions and yields one or two host pieces, and then copy the data. After success the
 * touched pages are put in the core's TLB, so later accesses may skip the callbacks. Exclusive
 * writes take a separate path with a host compare-and-swap. Unmapping must therefore drop the TLB
 * entries as well.
 */
#include <mem/control.h>
#include <mem/mmu.h>

#include <common/log.h>
#include <common/sync.h>
#include <cpu/arm.h>

#include <cstring>

namespace tavrin::mem {

namespace {

// True when have contains each bit of need; extra permissions do no harm.
bool allows(prot have, prot need) {
    return (static_cast<u32>(have) & static_cast<u32>(need)) == static_cast<u32>(need);
}

} // namespace

mmu_base::mmu_base(control_base *manager, arm::core *cpu, const settings *conf)
    : manager_(manager)
    , cpu_(cpu)
    , conf_(conf) {
    // The callbacks capture this object, so it must outlive the core's use of them.
    cpu->read_8bit = [this](u32 a, u8 *v) { return read_8bit_data(a, v); };
    cpu->write_8bit = [this](u32 a, u8 *v) { return write_8bit_data(a, v); };
    cpu->read_16bit = [this](u32 a, u16 *v) { return read_16bit_data(a, v); };
    cpu->write_16bit = [this](u32 a, u16 *v) { return write_16bit_data(a, v); };
    cpu->read_32bit = [this](u32 a, u32 *v) { return read_32bit_data(a, v); };
    cpu->write_32bit = [this](u32 a, u32 *v) { return write_32bit_data(a, v); };
    cpu->read_64bit = [this](u32 a, u64 *v) { return read_64bit_data(a, v); };
    cpu->write_64bit = [this](u32 a, u64 *v) { return write_64bit_data(a, v); };
    cpu->read_code = [this](u32 a, u32 *v) { return read_code(a, v); };
    cpu->exclusive_write_8bit = [this](u32 a, u8 v, u8 e) { return exclusive_write_8bit(a, v, e); };
    cpu->exclusive_write_16bit = [this](u32 a, u16 v, u16 e) { return exclusive_write_16bit(a, v, e); };
    cpu->exclusive_write_32bit = [this](u32 a, u32 v, u32 e) { return exclusive_write_32bit(a, v, e); };
    cpu->exclusive_write_64bit = [this](u32 a, u64 v, u64 e) { return exclusive_write_64bit(a, v, e); };
}

namespace {

// The pages an access of `size` bytes at addr touches, each with its host
// location, or false when one is not mapped with the access needed. Host
// memory past a page is never assumed to belong to the next one.
struct access_pieces {
    page_info *info[2] = {nullptr, nullptr};
    u32 page_addr[2] = {0, 0};
    u32 length[2] = {0, 0};
    u8 *host[2] = {nullptr, nullptr};
    int count = 0;
};

// Fills out, which must come in with a count of zero. Reading or writing starts after this returns
// true, so an access whose second page is missing changes nothing on the first.
bool split_access(control_base *control, int asid, u32 addr, u32 size, prot need, access_pieces &out) {
    const u32 mask = control->offset_mask_;
    const u32 page = control->get_page_size();
    u64 at = addr;
    u32 left = size;
    while (left) {
        // Refuses an access that runs past the top of the address space instead of wrapping to 0:
        // four bytes at 0xFFFFFFFE fail on their second piece. It also stops at two pieces, the
        // size of the arrays.
        if (at > 0xFFFFFFFFull || out.count == 2) {
            return false;
        }
        page_info *info = control->get_page_info(asid, static_cast<u32>(at));
        if (!info || !info->host_addr || !allows(info->perm, need)) {
            return false;
        }
        const u32 offset = static_cast<u32>(at) & mask;
        // Cuts the piece at the page end. With 4 KiB pages, four bytes at 0x1FFE become two bytes
        // at offset 0xFFE and two at the start of page 0x2000.
        const u32 piece = std::min(left, page - offset);
        out.info[out.count] = info;
        out.page_addr[out.count] = static_cast<u32>(at) & ~mask;
        out.length[out.count] = piece;
        out.host[out.count] = info->host_addr + offset;
        out.count++;
        left -= piece;
        at += piece;
    }
    return true;
}

} // namespace

// Returns false on a failed translation, leaving data untouched. The current address space is
// asked for at each access, so a switch takes effect on the next one.
template <typename T> bool mmu_base::read_data(u32 addr, T *data, prot need, bool log) {
    access_pieces pieces;
    if (!split_access(manager_, current_addr_space(), addr, sizeof(T), need, pieces)) {
        return false;
    }
    // The single-word load is tried just for an access inside one page, as host[0] is valid only
    // up to that page's end. If it is refused or the access crosses pages, the bytes are copied
    // piece by piece, and the access is then not one atomic load.
    if (pieces.count != 1 || !common::load_shared_word(pieces.host[0], *data)) {
        u8 *out = reinterpret_cast<u8 *>(data);
        for (int i = 0; i < pieces.count; i++) {
            std::memcpy(out, pieces.host[i], pieces.length[i]);
            out += pieces.length[i];
        }
    }
    if (log && conf_ && conf_->log_read) {
        if constexpr (sizeof(T) == 1) {
            LOG_TRACE(memory, "Read 1 byte from address 0x{:X}", addr);
        } else {
            LOG_TRACE(memory, "Read {} bytes from address 0x{:X}", sizeof(T), addr);
        }
    }
    // Runs after the access succeeded, so a page that failed the check is not entered. Passing the
    // permission along lets the core tell a page it may read from one it may also write.
    for (int i = 0; i < pieces.count; i++) {
        cpu_->set_tlb_page(pieces.page_addr[i], pieces.info[i]->host_addr, pieces.info[i]->perm);
    }
    return true;
}

template <typename T> bool mmu_base::write_data(u32 addr, const T *data) {
    access_pieces pieces;
    // A page without write access fails as a write fault, and is never
    // written through host memory that may be read-only.
    if (!split_access(manager_, current_addr_space(), addr, sizeof(T), prot::read_write, pieces)) {
        return false;
    }
    // Mirrors the read: one word store where possible, otherwise a copy per piece, which another
    // core may see half done.
    if (pieces.count != 1 || !common::store_shared_word(pieces.host[0], *data)) {
        const u8 *in = reinterpret_cast<const u8 *>(data);
        for (int i = 0; i < pieces.count; i++) {
            std::memcpy(pieces.host[i], in, pieces.length[i]);
            in += pieces.length[i];
        }
    }
    if (conf_ && conf_->log_write) {
        if constexpr (sizeof(T) == 1) {
            LOG_TRACE(memory, "Write 1 byte to address 0x{:X}", addr);
        } else {
            LOG_TRACE(memory, "Write {} bytes to address 0x{:X}", sizeof(T), addr);
        }
    }
    for (int i = 0; i < pieces.count; i++) {
        cpu_->set_tlb_page(pieces.page_addr[i], pieces.info[i]->host_addr, pieces.info[i]->perm);
    }
    return true;
}

// Returns -1 when the address is misaligned or not writable, 0 when memory no longer holds
// expected, and 1 when value was stored. If expected is 5 and memory holds 7, the result is 0 and
// the 7 stays.
template <typename T> int mmu_base::exclusive_write(u32 addr, T value, T expected) {
    // Translated as data accesses are, so kernel-space addresses resolve too.
    // The host compare-and-swap needs natural alignment, as the guest's does.
    if (addr % sizeof(T) != 0) {
        return -1;
    }
    // One page look-up is enough: an aligned value of at most 8 bytes can't cross a page.
    page_info *info = manager_->get_page_info(current_addr_space(), addr);
    if (!info || !info->host_addr || !allows(info->perm, prot::read_write)) {
        return -1;
    }
    auto *target = reinterpret_cast<volatile T *>(info->host_addr + (addr & manager_->offset_mask_));
    return common::atomic_compare_and_swap<T>(target, value, expected) ? 1 : 0;
}

bool mmu_base::read_8bit_data(u32 addr, u8 *data) {
    return read_data(addr, data, prot::read, true);
}
bool mmu_base::read_16bit_data(u32 addr, u16 *data) {
    return read_data(addr, data, prot::read, true);
}
bool mmu_base::read_32bit_data(u32 addr, u32 *data) {
    return read_data(addr, data, prot::read, true);
}
bool mmu_base::read_64bit_data(u32 addr, u64 *data) {
    return read_data(addr, data, prot::read, true);
}
// Code fetches need read permission like data reads, but pass false for log, so they stay out of
// the read trace.
bool mmu_base::read_code(u32 addr, u32 *data) {
    return read_data(addr, data, prot::read, false);
}
bool mmu_base::write_8bit_data(u32 addr, u8 *data) {
    return write_data(addr, data);
}
bool mmu_base::write_16bit_data(u32 addr, u16 *data) {
    return write_data(addr, data);
}
bool mmu_base::write_32bit_data(u32 addr, u32 *data) {
    return write_data(addr, data);
}
bool mmu_base::write_64bit_data(u32 addr, u64 *data) {
    return write_data(addr, data);
}

// The sized versions exist to fix the template type, and with it the width that is compared and
// the alignment required.
int mmu_base::exclusive_write_8bit(u32 addr, u8 value, u8 expected) {
    return exclusive_write(addr, value, expected);
}
int mmu_base::exclusive_write_16bit(u32 addr, u16 value, u16 expected) {
    return exclusive_write(addr, value, expected);
}
int mmu_base::exclusive_write_32bit(u32 addr, u32 value, u32 expected) {
    return exclusive_write(addr, value, expected);
}
int mmu_base::exclusive_write_64bit(u32 addr, u64 value, u64 expected) {
    return exclusive_write(addr, value, expected);
}

void mmu_base::map_to_cpu(u32, u64, void *, prot) {
    // Pages reach the core lazily, through the TLB fill of the callbacks.
}

// Drops the cached translation of each whole page in the range. Without this the core could go on
// using the old host address after the page tables have changed. The size is expected in whole
// pages, as manipulate_cpu_map passes it.
void mmu_base::unmap_from_cpu(u32 addr, u64 size) {
    const u32 page = manager_->get_page_size();
    const u64 count = size / page;
    for (u64 i = 0; i < count; i++) {
        cpu_->dirty_tlb_page(static_cast<u32>(addr + i * page));
    }
}

} // namespace tavrin::mem
