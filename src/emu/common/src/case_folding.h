#pragma once

#include <common/types.h>

#include <array>
#include <cstddef>

namespace tavrin::common {

struct case_folding_pair {
    u32 from;
    u32 to;
};

inline constexpr std::size_t simple_case_folding_size = 934;

// Unicode 5.0 simple case folding (its C and S entries), sorted by from.
extern const std::array<case_folding_pair, simple_case_folding_size> simple_case_folding;

// The folded code point, or cp itself when the table has no entry.
u32 fold_code_point(u32 cp);

} // namespace tavrin::common
