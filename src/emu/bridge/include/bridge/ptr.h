#pragma once

#include <bridge/guest_copy.h>

#include <common/types.h>

#include <cstddef>
#include <type_traits>

namespace tavrin {

// A typed 32-bit guest address. It travels untranslated; get() resolves it in
// a process's address space when the handler wants the bytes.
template <typename T>
struct ptr {
    address ptr_address = 0;

    constexpr ptr() = default;
    constexpr ptr(address addr)
        : ptr_address(addr) {}

    // Host view of the whole object, null unless all of it is mapped in one
    // run of host memory (a bare void address needs its first byte only).
    T *get(kernel::process *pr) const {
        return static_cast<T *>(hle::get_raw_pointer(pr, ptr_address, extent()));
    }

    template <typename U>
    constexpr ptr<U> cast() const {
        return ptr<U>(ptr_address);
    }

    constexpr explicit operator bool() const { return ptr_address != 0; }
    constexpr bool operator==(const ptr &) const = default;

    static constexpr std::size_t extent() {
        if constexpr (std::is_void_v<T>) {
            return 1;
        } else {
            return sizeof(T);
        }
    }
};

static_assert(sizeof(ptr<void>) == 4, "a guest address is one word");

} // namespace tavrin
