#pragma once

#include <common/types.h>

#include <concepts>
#include <type_traits>

namespace tavrin::common {

// Reverses the byte order of a 16, 32 or 64-bit integer; signed values
// have the same bits reversed.
template <typename T>
    requires std::integral<T> && (sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8)
constexpr T byte_swap(T value) {
    using unsigned_type = std::make_unsigned_t<T>;
    const auto bits = static_cast<unsigned_type>(value);
    if constexpr (sizeof(T) == 2) {
        return static_cast<T>(static_cast<unsigned_type>(__builtin_bswap16(bits)));
    } else if constexpr (sizeof(T) == 4) {
        return static_cast<T>(static_cast<unsigned_type>(__builtin_bswap32(bits)));
    } else {
        return static_cast<T>(static_cast<unsigned_type>(__builtin_bswap64(bits)));
    }
}

} // namespace tavrin::common
