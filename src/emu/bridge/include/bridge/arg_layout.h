#pragma once

#include <common/types.h>

#include <array>
#include <cstddef>

namespace tavrin::hle {

// Where one bridged argument lives.
enum class arg_kind : u32 {
    core_register = 0,
    fp_register = 1,
    stack = 2,
};

struct arg_layout {
    arg_kind kind = arg_kind::core_register;
    // Register number, or byte offset from the guest SP for a stack word.
    u64 location = 0;

    constexpr bool operator==(const arg_layout &) const = default;
};

// Soft-float calling convention: every declared argument takes one position,
// r0 to r3 first, then the stack words from SP on.
template <typename... Args>
constexpr std::array<arg_layout, sizeof...(Args)> make_arg_layouts() {
    std::array<arg_layout, sizeof...(Args)> layouts{};
    for (std::size_t i = 0; i < layouts.size(); ++i) {
        if (i < 4) {
            layouts[i] = {arg_kind::core_register, i};
        } else {
            layouts[i] = {arg_kind::stack, 4 * (i - 4)};
        }
    }
    return layouts;
}

template <typename... Args>
inline constexpr std::array<arg_layout, sizeof...(Args)> arg_layouts_v = make_arg_layouts<Args...>();

} // namespace tavrin::hle
