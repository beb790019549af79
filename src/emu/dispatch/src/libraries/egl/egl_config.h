#pragma once

#include <common/types.h>

namespace tavrin::dispatch {

// The packed configuration word the guest holds as its EGLConfig. Only the
// bits surfaces read are named here; the entry functions decode the rest.
struct egl_config {
    u32 value = 0;

    static constexpr u32 depth16_bit = 1u << 5;

    // Set: a 16-bit depth buffer; clear: 24-bit depth with 8-bit stencil.
    bool depth16() const { return (value & depth16_bit) != 0; }
    u32 depth_bits() const { return depth16() ? 16 : 24; }
};

} // namespace tavrin::dispatch
