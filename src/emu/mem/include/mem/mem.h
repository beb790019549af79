#pragma once

#include <common/types.h>

#include <algorithm>
#include <cstring>

namespace tavrin {

namespace arm {
class core;
}

namespace mem {
class control_base;
class mmu_base;
struct space_view;
} // namespace mem

// Guest memory as the file systems, image readers and the kernel see it. The
// memory model implements it (mem::memory_system_impl); tests may fake it
// over host buffers by answering get_real_pointer only.
class memory_system {
public:
    static constexpr u32 default_page_size = 0x1000;

    virtual ~memory_system() = default;

    // Host pointer of the byte at a guest address, or null. Address 0 is
    // always null. An address-space id of 0 or less selects the global
    // mapping (where the ROM lies); a positive one a process's space.
    virtual void *get_real_pointer(address addr, s32 asid) = 0;

    // Copies through the global mapping, translating page by page; false,
    // with nothing copied, when any page of the range is unmapped (or, in a
    // real model, lacks the access).
    virtual bool read(address addr, void *dst, u32 size) {
        return copy(addr, dst, size, false);
    }
    virtual bool write(address addr, const void *src, u32 size) {
        return copy(addr, const_cast<void *>(src), size, true);
    }

    virtual u32 get_page_size() const {
        return default_page_size;
    }

    // The model behind the view; null for a view without one.
    virtual mem::mmu_base *get_mmu(arm::core *) {
        return nullptr;
    }
    virtual mem::control_base *get_control() {
        return nullptr;
    }
    // The page directories of one address space (as get_real_pointer's
    // asid), for copies that translate many pages; false for a view without
    // them, whose pages are then translated through get_real_pointer.
    virtual bool get_space_view(s32 asid, mem::space_view &view) {
        return false;
    }

private:
    bool copy(address addr, void *buffer, u32 size, bool to_guest) {
        if (addr == 0) {
            return false;
        }
        const u32 page = get_page_size();
        // Check every page first so that a refused range changes nothing.
        for (u64 at = addr; at < u64{addr} + size; at = (at & ~u64{page - 1}) + page) {
            if (at > 0xFFFFFFFFull || !get_real_pointer(static_cast<address>(at), -1)) {
                return false;
            }
        }
        u8 *bytes = static_cast<u8 *>(buffer);
        for (u64 at = addr; at < u64{addr} + size;) {
            const u64 next = std::min<u64>((at & ~u64{page - 1}) + page, u64{addr} + size);
            u8 *host = static_cast<u8 *>(get_real_pointer(static_cast<address>(at), -1));
            if (to_guest) {
                std::memcpy(host, bytes + (at - addr), next - at);
            } else {
                std::memcpy(bytes + (at - addr), host, next - at);
            }
            at = next;
        }
        return true;
    }
};

} // namespace tavrin
