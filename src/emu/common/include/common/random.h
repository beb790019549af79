#pragma once

#include <common/types.h>

namespace tavrin {

// Uniform in [min, max] (min when they are equal).
u32 random_range(u32 min, u32 max);

// Uniform over all 32-bit values.
u32 random();

} // namespace tavrin
