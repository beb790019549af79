#pragma once

#include <bridge/arg_layout.h>
#include <bridge/guest_copy.h>
#include <bridge/guest_view.h>
#include <bridge/ptr.h>

#include <common/log.h>
#include <common/types.h>
#include <cpu/arm.h>

#include <bit>
#include <cstring>
#include <type_traits>

namespace tavrin::hle {

static_assert(std::endian::native == std::endian::little, "guest words are copied as host words");

template <typename A>
struct is_guest_ptr : std::false_type {};
template <typename T>
struct is_guest_ptr<ptr<T>> : std::true_type {};
template <typename A>
inline constexpr bool is_guest_ptr_v = is_guest_ptr<A>::value;

namespace detail {

template <typename A>
constexpr bool is_readable_arg() {
    if constexpr (std::is_pointer_v<A> || is_guest_ptr_v<A> || is_guest_view_v<A> || std::is_enum_v<A> ||
                  std::is_same_v<A, float>) {
        return true;
    } else if constexpr (std::is_integral_v<A>) {
        return sizeof(A) <= 4 || sizeof(A) == 8;
    } else {
        return false;
    }
}

// Bytes of guest stack one argument takes its value from.
template <typename A>
constexpr std::size_t stack_width() {
    if constexpr (std::is_pointer_v<A> || is_guest_ptr_v<A> || is_guest_view_v<A>) {
        return 4;
    } else {
        return sizeof(A);
    }
}

// Bytes a host pointer parameter lets its handler touch.
template <typename A>
constexpr std::size_t host_extent() {
    using pointee = std::remove_cv_t<std::remove_pointer_t<A>>;
    if constexpr (std::is_void_v<pointee>) {
        return 1;
    } else {
        return sizeof(pointee);
    }
}

// An argument from its raw bits: the low word, and for a 64-bit value the
// high word (zero-extended, never sign-extended).
template <typename A>
A decode(kernel::process *process, u32 low, u32 high) {
    if constexpr (std::is_same_v<A, bool>) {
        return (low & 1) != 0;
    } else if constexpr (std::is_same_v<A, float>) {
        return std::bit_cast<float>(low);
    } else if constexpr (std::is_pointer_v<A>) {
        return static_cast<A>(get_raw_pointer(process, low, host_extent<A>()));
    } else if constexpr (is_guest_ptr_v<A>) {
        return A(low);
    } else if constexpr (is_guest_view_v<A>) {
        return A(process, low);
    } else if constexpr (std::is_enum_v<A>) {
        return static_cast<A>(static_cast<std::underlying_type_t<A>>(low));
    } else if constexpr (sizeof(A) == 8) {
        return static_cast<A>((u64{high} << 32) | u64{low});
    } else {
        return static_cast<A>(low);
    }
}

inline u32 core_reg(arm::core *core, u64 index) {
    return index < 16 ? core->get_reg(static_cast<std::size_t>(index)) : 0;
}

} // namespace detail

// One argument of a bridged call from the guest's registers or stack. Values
// go on unvalidated; only host pointers are translated (null when the guest
// bytes are not all mapped). Inlined, so that a bridge's constant layout
// folds the choice of kind away.
template <typename A>
[[gnu::always_inline]] inline A read(arm::core *core, const arg_layout &layout, kernel::process *process) {
    static_assert(detail::is_readable_arg<A>(), "no reader for this argument type");
    switch (layout.kind) {
    case arg_kind::core_register: {
        const u32 low = detail::core_reg(core, layout.location);
        u32 high = 0;
        if constexpr (std::is_integral_v<A> && sizeof(A) == 8) {
            high = detail::core_reg(core, layout.location + 1);
        }
        return detail::decode<A>(process, low, high);
    }
    case arg_kind::stack: {
        const u64 at = u64{core->get_sp()} + layout.location;
        constexpr std::size_t width = detail::stack_width<A>();
        u8 bytes[8] = {};
        // The calling thread's stack is expected to be mapped; an argument
        // that is not reads as 0.
        if (at >= detail::guest_address_limit || !read_guest(process, static_cast<address>(at), bytes, width)) {
            return A{};
        }
        if constexpr (std::is_same_v<A, bool>) {
            return bytes[0] != 0;
        } else {
            u32 words[2];
            std::memcpy(words, bytes, sizeof(words));
            return detail::decode<A>(process, words[0], words[1]);
        }
    }
    case arg_kind::fp_register:
        LOG_WARN(bridge, "Reading from FPR unimplemented");
        return A{};
    }
    return A{};
}

} // namespace tavrin::hle
