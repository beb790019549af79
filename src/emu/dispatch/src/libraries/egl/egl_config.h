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
    u32 stencil_bits() const { return depth16() ? 0 : 8; }

    // Bits 1-2: colour class 0 to 3 (8, 16, 24 or 32 bits a pixel).
    u32 colour_class() const { return (value >> 1) & 3; }
    u32 red_bits() const { return blue_bits(); }
    u32 green_bits() const {
        constexpr u32 table[] = {0, 6, 8, 8};
        return table[colour_class()];
    }
    u32 blue_bits() const {
        constexpr u32 table[] = {0, 5, 8, 8};
        return table[colour_class()];
    }
    u32 alpha_bits() const { return colour_class() == 3 ? 8 : 0; }
};

} // namespace tavrin::dispatch
