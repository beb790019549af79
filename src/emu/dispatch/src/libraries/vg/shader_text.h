#pragma once

// The GLSL texts of an OpenVG capability set, without the version header.
// Pure functions.

#include <common/types.h>

#include <string>

namespace tavrin::gnuVG::caps {
constexpr u32 paint_mask = 0xF;
constexpr u32 flat = 0, linear = 1, radial = 2, pattern = 3, image = 4;
constexpr u32 spread_mask = 0x30, spread_pad = 0x10, spread_repeat = 0x20, spread_reflect = 0x30;
constexpr u32 mask = 0x100;
constexpr u32 pre_translation = 0x200;
constexpr u32 gauss_horizontal = 0x400;
constexpr u32 gauss_vertical = 0x800;
constexpr u32 image_alpha_to_paint = 0x1000;
constexpr u32 image_alpha_to_final = 0x2000;
constexpr u32 kernel_shift = 16;
constexpr u32 color_transform = 0x1000000;

constexpr u32 kernel_of(u32 caps) { return (caps >> kernel_shift) & 0xFF; }
} // namespace tavrin::gnuVG::caps

namespace tavrin::gnuVG {

std::string build_vertex_shader_text(u32 capabilities);
std::string build_fragment_shader_text(u32 capabilities);
// "#version 300 es" on a strict (OpenGL ES) driver, else GLSL 1.40 with
// explicit attribute locations.
std::string shader_version_header(bool strict);

} // namespace tavrin::gnuVG
