#pragma once

#include <bridge/read_arg.h>

#include <common/types.h>
#include <cpu/arm.h>

#include <bit>
#include <type_traits>

namespace tavrin::hle {

namespace detail {

template <typename R>
constexpr bool is_returnable() {
    if constexpr (is_guest_ptr_v<R> || std::is_enum_v<R> || std::is_same_v<R, float>) {
        return true;
    } else if constexpr (std::is_integral_v<R>) {
        return sizeof(R) <= 4;
    } else {
        return false;
    }
}

} // namespace detail

// A handler's result in R0, as its 32-bit representation: a float as its IEEE
// bit pattern (soft-float return), a bool as 0 or 1, narrower unsigned values
// zero-extended, a guest pointer as its address.
template <typename R>
void write_return_value(arm::core *core, R value) {
    static_assert(detail::is_returnable<R>(), "no writer for this result type");
    u32 word = 0;
    if constexpr (std::is_same_v<R, bool>) {
        word = value ? 1 : 0;
    } else if constexpr (std::is_same_v<R, float>) {
        word = std::bit_cast<u32>(value);
    } else if constexpr (is_guest_ptr_v<R>) {
        word = value.ptr_address;
    } else if constexpr (std::is_enum_v<R>) {
        word = static_cast<u32>(static_cast<std::underlying_type_t<R>>(value));
    } else {
        word = static_cast<u32>(value);
    }
    core->set_reg(0, word);
}

// The reverse, from R0 (a bool is any non-zero word here).
template <typename R>
R read_return_value(arm::core *core) {
    static_assert(detail::is_returnable<R>(), "no reader for this result type");
    const u32 word = core->get_reg(0);
    if constexpr (std::is_same_v<R, bool>) {
        return word != 0;
    } else {
        return detail::decode<R>(nullptr, word, 0);
    }
}

} // namespace tavrin::hle
