#pragma once

#include <common/types.h>
#include <kernel/process.h>
#include <mem/mem.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <type_traits>

namespace tavrin::hle {

namespace detail {

constexpr u64 guest_address_limit = u64{1} << 32;

inline u64 guest_page_size(kernel::process *pr) {
    const u32 page = pr->mem ? pr->mem->get_page_size() : memory_system::default_page_size;
    // A page size that is not a power of two would break the page stepping.
    return (page != 0 && (page & (page - 1)) == 0) ? page : memory_system::default_page_size;
}

inline u8 *translate(kernel::process *pr, u64 at) {
    return static_cast<u8 *>(pr->get_ptr_on_addr_space(static_cast<address>(at)));
}

} // namespace detail

// Host pointer of `size` guest bytes at addr in the process's address space.
// Null unless every page of the range is mapped and the range is one run of
// host memory, so that the caller may touch all of it through the pointer.
// Address 0 and a null process give null.
inline void *get_raw_pointer(kernel::process *pr, address addr, std::size_t size = 1) {
    if (!pr || addr == 0) {
        return nullptr;
    }
    const u64 end = u64{addr} + (size ? size : 1);
    if (end > detail::guest_address_limit) {
        return nullptr;
    }
    u8 *base = detail::translate(pr, addr);
    if (!base) {
        return nullptr;
    }
    const u64 page = detail::guest_page_size(pr);
    for (u64 at = (u64{addr} & ~(page - 1)) + page; at < end; at += page) {
        if (detail::translate(pr, at) != base + (at - addr)) {
            return nullptr;
        }
    }
    return base;
}

// Copies between a process's guest memory and a host buffer, translating page
// by page. Every page is checked before a byte moves, so a range that touches
// an unmapped page (or runs past the top of the address space) copies nothing
// and gives false. An empty range succeeds and touches nothing.
inline bool copy_guest(kernel::process *pr, address addr, void *host, std::size_t size, bool to_guest) {
    if (size == 0) {
        return true;
    }
    if (!pr || addr == 0 || !host) {
        return false;
    }
    const u64 end = u64{addr} + size;
    if (end > detail::guest_address_limit) {
        return false;
    }
    const u64 page = detail::guest_page_size(pr);
    u8 *bytes = static_cast<u8 *>(host);
    if ((u64{addr} & ~(page - 1)) == ((end - 1) & ~(page - 1))) {
        // Within one page (nearly every stack argument and record): one lookup.
        u8 *guest = detail::translate(pr, addr);
        if (!guest) {
            return false;
        }
        // memmove: the host buffer may itself be guest memory.
        std::memmove(to_guest ? guest : bytes, to_guest ? bytes : guest, size);
        return true;
    }
    for (u64 at = addr; at < end; at = (at & ~(page - 1)) + page) {
        if (!detail::translate(pr, at)) {
            return false;
        }
    }
    for (u64 at = addr; at < end;) {
        const u64 next = std::min((at & ~(page - 1)) + page, end);
        u8 *guest = detail::translate(pr, at);
        if (to_guest) {
            std::memmove(guest, bytes + (at - addr), next - at);
        } else {
            std::memmove(bytes + (at - addr), guest, next - at);
        }
        at = next;
    }
    return true;
}

inline bool read_guest(kernel::process *pr, address addr, void *dst, std::size_t size) {
    return copy_guest(pr, addr, dst, size, false);
}

inline bool write_guest(kernel::process *pr, address addr, const void *src, std::size_t size) {
    return copy_guest(pr, addr, const_cast<void *>(src), size, true);
}

// One plain record of guest memory; nothing when any byte is unmapped.
template <typename T>
std::optional<T> read_guest_value(kernel::process *pr, address addr) {
    static_assert(std::is_trivially_copyable_v<T>, "guest records are plain bytes");
    T value{};
    if (!read_guest(pr, addr, &value, sizeof(T))) {
        return std::nullopt;
    }
    return value;
}

template <typename T>
bool write_guest_value(kernel::process *pr, address addr, const T &value) {
    static_assert(std::is_trivially_copyable_v<T>, "guest records are plain bytes");
    return write_guest(pr, addr, &value, sizeof(T));
}

} // namespace tavrin::hle
