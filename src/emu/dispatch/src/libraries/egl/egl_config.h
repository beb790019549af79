#pragma once

#include <common/types.h>

#include <array>

namespace tavrin::dispatch {

// Colour sizes by colour class; each entry is read as its low byte.
inline constexpr u32 GREEN_SIZE_CONFIG_LOOKUP_TABLE[4] = {0, 6, 8, 8};
inline constexpr u32 BLUE_SIZE_CONFIG_LOOKUP_TABLE[4] = {0, 5, 8, 8};
inline constexpr u32 ALPHA_SIZE_CONFIG_LOOKUP_TABLE[4] = {0, 0, 0, 8};

// The packed configuration word the guest holds as its EGLConfig.
struct egl_config {
    u32 value = 0;

    static constexpr u32 depth16_bit = 1u << 5;

    // Bits 3-4: the API the configuration is for.
    enum target : u32 { es1 = 0, es2 = 1, vg = 2 };

    // Set: a 16-bit depth buffer; clear: 24-bit depth with 8-bit stencil.
    bool depth16() const { return (value & depth16_bit) != 0; }
    u32 depth_bits() const { return depth16() ? 16 : 24; }
    u32 stencil_bits() const { return depth16() ? 0 : 8; }

    // Bits 1-2: colour class 0 to 3 (8, 16, 24 or 32 bits a pixel).
    u32 colour_class() const { return (value >> 1) & 3; }
    u32 buffer_size() const { return 8 * (colour_class() + 1); }
    u32 get_target_context_version() const { return (value >> 3) & 3; }
    u32 red_bits() const { return blue_bits(); }
    u32 green_bits() const { return GREEN_SIZE_CONFIG_LOOKUP_TABLE[colour_class()] & 0xFF; }
    u32 blue_bits() const { return BLUE_SIZE_CONFIG_LOOKUP_TABLE[colour_class()] & 0xFF; }
    u32 alpha_bits() const { return ALPHA_SIZE_CONFIG_LOOKUP_TABLE[colour_class()] & 0xFF; }
};

// The twelve configurations in the order eglGetConfigs gives them, then the
// two attribute pairs eglQueryProfilingDataNOK answers.
inline constexpr std::array<u32, 16> EGL_EMU_CONFIG_LIST_VALS = {
    34, 2, 36, 4, 38, 6,   // OpenGL ES 1.x: 16, 24 and 32 bits, each with 16 or 24 bits of depth
    10, 12, 14,            // OpenGL ES 2.0
    18, 20, 22,            // OpenVG
    0x3070, 0x4000000, 0x3071, 0};
inline constexpr std::size_t egl_config_count = 12;

} // namespace tavrin::dispatch
