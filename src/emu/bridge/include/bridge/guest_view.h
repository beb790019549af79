#pragma once

#include <bridge/guest_copy.h>

#include <common/types.h>

#include <cstddef>
#include <optional>
#include <type_traits>

namespace tavrin::hle {

// A pointer argument as the guest gave it: the calling process and the guest
// address, checked at every access. Reads and writes go page by page through
// copy_guest, so a range over pages that lie apart in host memory works and
// one that touches an unmapped page moves nothing. It holds no host pointer,
// so nothing into guest memory outlives the call.
template <typename T = void>
class guest_view {
    kernel::process *pr_ = nullptr;
    address addr_ = 0;

    static constexpr std::size_t element_size() {
        if constexpr (std::is_void_v<T>) {
            return 1;
        } else {
            return sizeof(T);
        }
    }

public:
    guest_view() = default;
    guest_view(kernel::process *pr, address addr)
        : pr_(pr)
        , addr_(addr) {}

    address guest_address() const { return addr_; }
    kernel::process *process() const { return pr_; }
    explicit operator bool() const { return pr_ && addr_ != 0; }

    // Bytes at a byte offset; false (and nothing copied) when any is unmapped
    // or the range leaves the address space.
    bool read_bytes(u64 offset, void *dst, u64 size) const {
        return size == 0 || (fits(offset, size) && read_guest(pr_, static_cast<address>(addr_ + offset), dst, size));
    }
    bool write_bytes(u64 offset, const void *src, u64 size) const {
        return size == 0 || (fits(offset, size) && write_guest(pr_, static_cast<address>(addr_ + offset), src, size));
    }

    // Element i of an array of T.
    template <typename U = T>
        requires(!std::is_void_v<U>)
    std::optional<U> get(u64 index = 0) const {
        static_assert(std::is_trivially_copyable_v<U>, "guest records are plain bytes");
        U value{};
        if (index > (u64{1} << 32) || !read_bytes(index * sizeof(U), &value, sizeof(U))) {
            return std::nullopt;
        }
        return value;
    }
    template <typename U = T>
        requires(!std::is_void_v<U>)
    bool set(const U &value, u64 index = 0) const {
        return index <= (u64{1} << 32) && write_bytes(index * sizeof(U), &value, sizeof(U));
    }

    // Whether `count` elements from the start are all mapped for the access
    // named: a caller that will write them asks for write, so that a check
    // never passes a page the write is then refused on (or, through a host
    // pointer, faults on).
    bool mapped(u64 count = 1, guest_access access = guest_access::read) const {
        if (count > detail::guest_address_limit) {
            return false;
        }
        const u64 bytes = count * element_size();
        return fits(0, bytes) && copy_range(pr_, addr_, static_cast<std::size_t>(bytes), access).mapped();
    }

private:
    // Bounds first, so the sum below cannot wrap.
    bool fits(u64 offset, u64 size) const {
        constexpr u64 limit = detail::guest_address_limit;
        return *this && offset <= limit && size <= limit && u64{addr_} + offset + size <= limit;
    }
};

template <typename A>
struct is_guest_view : std::false_type {};
template <typename T>
struct is_guest_view<guest_view<T>> : std::true_type {};
template <typename A>
inline constexpr bool is_guest_view_v = is_guest_view<A>::value;

} // namespace tavrin::hle
