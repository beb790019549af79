#pragma once

#include <bit>
#include <cstdint>

namespace tavrin::common {

// 32 for 0.
inline int count_leading_zero(std::uint32_t v) {
    return std::countl_zero(v);
}

// 0-based index of the lowest set bit; 64 for 0.
inline int find_least_significant_bit_one(std::uint64_t v) {
    return std::countr_zero(v);
}

// 1-based position of the highest set bit; 0 for 0.
inline int find_most_significant_bit_one(std::uint32_t v) {
    return 32 - std::countl_zero(v);
}

// a * b / c with a 128-bit product; c must not be 0.
inline std::uint64_t multiply_and_divide_qwords(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(product / c);
}

inline int count_bit_set(std::uint32_t v) {
    return std::popcount(v);
}

} // namespace tavrin::common
