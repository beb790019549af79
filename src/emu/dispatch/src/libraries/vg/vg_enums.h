/*
 * Gives the host side the numeric values of the OpenVG and VGU interfaces as typed constants, so
 * they can be compared directly with what a guest passes. The numbers are part of that interface
 * and must not be renumbered. Errors, paint modes, formats and other tokens are unsigned, while
 * context parameter names are signed.
 */
#pragma once

// OpenVG 1.1 and VGU values the host side uses.

#include <common/types.h>

namespace tavrin::gnuVG::vg {

constexpr u32 no_error = 0;
// The numbering jumps from 0x1004 to 0x1007 below; values are fixed one by one and do not follow
// from their position.
constexpr u32 bad_handle_error = 0x1000;
constexpr u32 illegal_argument_error = 0x1001;
constexpr u32 out_of_memory_error = 0x1002;
constexpr u32 path_capability_error = 0x1003;
constexpr u32 unsupported_image_format_error = 0x1004;
constexpr u32 no_context_error = 0x1007;

// Bits, not a sequence: 1 | 2 = 3 asks for both stroke and fill.
constexpr u32 stroke_path = 1;
constexpr u32 fill_path = 2;

// Context parameters.
constexpr s32 matrix_mode = 0x1100;
constexpr s32 fill_rule = 0x1101;
constexpr s32 image_quality = 0x1102;
constexpr s32 rendering_quality = 0x1103;
constexpr s32 blend_mode = 0x1104;
constexpr s32 image_mode = 0x1105;
constexpr s32 scissor_rects = 0x1106;
constexpr s32 stroke_line_width = 0x1110;
constexpr s32 stroke_cap_style = 0x1111;
constexpr s32 stroke_join_style = 0x1112;
constexpr s32 stroke_miter_limit = 0x1113;
constexpr s32 stroke_dash_pattern = 0x1114;
constexpr s32 stroke_dash_phase = 0x1115;
constexpr s32 stroke_dash_phase_reset = 0x1116;
constexpr s32 tile_fill_color = 0x1120;
constexpr s32 clear_color = 0x1121;
constexpr s32 glyph_origin = 0x1122;
constexpr s32 masking = 0x1130;
constexpr s32 scissoring = 0x1131;
constexpr s32 pixel_layout = 0x1140;
constexpr s32 screen_layout = 0x1141;
constexpr s32 filter_format_linear = 0x1150;
constexpr s32 filter_format_premultiplied = 0x1151;
constexpr s32 filter_channel_mask = 0x1152;
// The max_ names from here to max_gaussian_std_deviation are parameters that report a limit; they
// are not the limits themselves.
constexpr s32 max_scissor_rects = 0x1160;
constexpr s32 max_dash_count = 0x1161;
constexpr s32 max_kernel_size = 0x1162;
constexpr s32 max_separable_kernel_size = 0x1163;
constexpr s32 max_color_ramp_stops = 0x1164;
constexpr s32 max_image_width = 0x1165;
constexpr s32 max_image_height = 0x1166;
constexpr s32 max_image_pixels = 0x1167;
constexpr s32 max_image_bytes = 0x1168;
constexpr s32 max_float = 0x1169;
constexpr s32 max_gaussian_std_deviation = 0x116A;
constexpr s32 color_transform = 0x1170;
constexpr s32 color_transform_values = 0x1171;

// These two are actual limits, unlike max_dash_count and max_gaussian_std_deviation above, which
// are parameter names.
constexpr u32 max_dash_values = 128;
constexpr float max_std_deviation = 16.0f;

// Blend modes.
constexpr u32 blend_src = 0x2000;
constexpr u32 blend_src_over = 0x2001;

// Image modes.
constexpr u32 draw_image_normal = 0x1F00;
constexpr u32 draw_image_multiply = 0x1F01;
constexpr u32 draw_image_stencil = 0x1F02;

// Image formats.
constexpr u32 sRGBX_8888 = 0;
constexpr u32 sRGBA_8888 = 1;
constexpr u32 sRGBA_8888_PRE = 2;
constexpr u32 sRGB_565 = 3;
constexpr u32 sRGBA_5551 = 4;
constexpr u32 A_8 = 11;
// Adding 64 to a format moves alpha (or the unused channel) to the front: sRGBA_8888 is 1 and
// sARGB_8888 is 65. is_premultiplied clears that bit, so 2 and 66 both answer true, while 129
// stays 129 and answers false.
constexpr u32 sXRGB_8888 = 64;
constexpr u32 sARGB_8888 = 65;
constexpr u32 sARGB_8888_PRE = 66;
constexpr u32 sBGRA_8888 = 129;

// Separate bits, so several qualities can be held in one mask.
constexpr u32 image_quality_nonantialiased = 1;
constexpr u32 image_quality_faster = 2;
constexpr u32 image_quality_better = 4;

// Paints.
constexpr u32 paint_type_color = 0x1B00;
constexpr u32 paint_type_linear_gradient = 0x1B01;
constexpr u32 paint_type_radial_gradient = 0x1B02;
constexpr u32 paint_type_pattern = 0x1B03;
constexpr u32 spread_pad = 0x1C00;
constexpr u32 spread_repeat = 0x1C01;
constexpr u32 spread_reflect = 0x1C02;
constexpr u32 tile_fill = 0x1D00;
constexpr u32 tile_pad = 0x1D01;
constexpr u32 tile_repeat = 0x1D02;
constexpr u32 tile_reflect = 0x1D03;

// Masks.
constexpr u32 clear_mask = 0x1500;
constexpr u32 fill_mask = 0x1501;
constexpr u32 set_mask = 0x1502;
constexpr u32 union_mask = 0x1503;
constexpr u32 intersect_mask = 0x1504;
constexpr u32 subtract_mask = 0x1505;

// VGU results.
constexpr u32 vgu_no_error = 0;
// VGU failures have a range of their own and cannot be mistaken for the 0x1000 errors; only the
// zero for success is shared.
constexpr u32 vgu_bad_handle_error = 0xF000;
constexpr u32 vgu_illegal_argument_error = 0xF001;
constexpr u32 vgu_out_of_memory_error = 0xF002;
constexpr u32 vgu_path_capability_error = 0xF003;
constexpr u32 vgu_bad_warp_error = 0xF004;

// Whether a pixel format keeps its colour premultiplied by alpha.
constexpr bool is_premultiplied(u32 format) { return (format & ~0x40u) == 2; }

} // namespace tavrin::gnuVG::vg
