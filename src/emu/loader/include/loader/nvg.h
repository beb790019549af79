#pragma once

// NVG vector icons to SVG text, in both encodings: the command form (a table
// of data offsets and 32-bit drawing commands) and the TLV form (recorded
// OpenVG calls). The opcode and segment tables are only read after they are
// built, so conversions on several threads may run at once; everything else
// belongs to one conversion.

#include <common/types.h>

#include <array>
#include <optional>
#include <vector>

namespace tavrin::common {
class ro_stream;
class wo_stream;
} // namespace tavrin::common

namespace tavrin::loader {

enum class nvg_convert_error : u32 {
    invalid_signature = 1,
    header_read_failed = 2,
    command_data_short = 3,
    unknown_opcode = 4,
    unsupported_paint_type = 5,
    write_failed = 6,
    unknown_segment_type = 7,
    unsupported_encoding = 8,
};

struct nvg_convert_error_description {
    nvg_convert_error reason = nvg_convert_error::header_read_failed;
    u64 position = 0;
    u64 extra = 0; // opcode, paint type or segment type where one applies
};

// The wanted picture; absent or non-positive parts mean none.
struct nvg_options {
    s32 width = 0;
    s32 height = 0;
    // 1 xMinYMin meet, 2 none, 3 xMidYMid slice; others write no attribute.
    s32 aspect_ratio = 0;
};

enum nvg_direct_command_opcode : u8 {
    nvg_set_fill_paint = 4,
    nvg_set_stroke_paint = 5,
    nvg_set_fill_color_ramp = 6,
    nvg_draw_path = 7,
    nvg_set_transformation = 8,
    nvg_set_stroke_width = 9,
    nvg_set_stroke_miter_limit = 11,
};

// OpenVG path segments; bit 0 set means relative coordinates.
enum vg_path_segment_type : u8 {
    vg_close_path = 0,
    vg_move_to = 2,
    vg_line_to = 4,
    vg_hline_to = 6,
    vg_vline_to = 8,
    vg_quad_to = 10,
    vg_cubic_to = 12,
    vg_squad_to = 14,
    vg_scubic_to = 16,
    vg_sccwarc_to = 18,
    vg_scwarc_to = 20,
    vg_lccwarc_to = 22,
    vg_lcwarc_to = 24,
};

struct nvg_color_ramp_stop_info {
    float offset = 0;
    float red = 0;
    float green = 0;
    float blue = 0;
    float alpha = 0;
};

struct nvg_brush {
    u32 type = 1; // 1 flat colour, 2 linear gradient, 3 radial gradient
    u32 red = 255;
    u32 green = 255;
    u32 blue = 255;
    u32 opacity = 255;
    std::array<float, 5> gradient{};
    std::array<float, 6> gradient_matrix{}; // row-major 2 x 3
    bool has_gradient_matrix = false;
    bool definition_written = false;
    u32 definition_count = 0;
    std::vector<nvg_color_ramp_stop_info> stops; // alpha already scaled by opacity
};

struct nvg_state {
    nvg_brush fill;
    nvg_brush stroke;
    u32 path_data_type = 0;
    std::array<float, 6> transform{1, 0, 0, 1, 0, 0}; // SVG matrix(a b c d e f)
    bool transform_is_identity = true;
    float stroke_width = 1;
    float miter_limit = 4;
};

// True when a whole SVG document was written. Records are appended to
// errors, which is not cleared.
bool convert_nvg_to_svg(common::ro_stream &in, common::wo_stream &out,
                        std::vector<nvg_convert_error_description> &errors, nvg_options *options);
bool convert_nvg_commands_to_svg(common::ro_stream &in, common::wo_stream &out,
                                 std::vector<nvg_convert_error_description> &errors, nvg_options *options);
bool convert_nvg_tlv_to_svg(common::ro_stream &in, common::wo_stream &out,
                            std::vector<nvg_convert_error_description> &errors, nvg_options *options);

struct nvg_picture_size {
    bool tlv = false;
    float width = 0;
    float height = 0;
};

// The picture size the data declares: the command form's view box, or the
// TLV form's size a conversion without options would take. Empty when the
// header is unreadable or (TLV) no viewport item gives one.
std::optional<nvg_picture_size> nvg_declared_size(common::ro_stream &in);

} // namespace tavrin::loader
