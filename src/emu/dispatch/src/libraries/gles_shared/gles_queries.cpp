// Capability switches, state queries and enum conversions both OpenGL ES
// versions share. Guest OS thread, inside dispatch calls.

#include "libraries/gles_shared/gl_enums.h"
#include "libraries/gles_shared/gles_context.h"
#include "libraries/gles_shared/gles_conversions.h"
#include "libraries/gles_shared/gles_query_writer.h"

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>

#include <array>

namespace tavrin::dispatch {

namespace {

// GL blend factors and the driver's, index for index.
constexpr std::array<u32, 15> gl_blend_factors = {GL_ZERO,
                                                  GL_ONE,
                                                  GL_SRC_COLOR,
                                                  GL_ONE_MINUS_SRC_COLOR,
                                                  GL_SRC_ALPHA,
                                                  GL_ONE_MINUS_SRC_ALPHA,
                                                  GL_DST_ALPHA,
                                                  GL_ONE_MINUS_DST_ALPHA,
                                                  GL_DST_COLOR,
                                                  GL_ONE_MINUS_DST_COLOR,
                                                  GL_SRC_ALPHA_SATURATE,
                                                  GL_CONSTANT_COLOR,
                                                  GL_ONE_MINUS_CONSTANT_COLOR,
                                                  GL_CONSTANT_ALPHA,
                                                  GL_ONE_MINUS_CONSTANT_ALPHA};
// Paired with gl_blend_factors by index, so both lists need the same length and order.
// GL_SRC_COLOR at index 2 gives driver value 6, and GL_SRC_ALPHA at index 4 gives 2. The fifteen
// values are 0 to 14 with none repeated, which is what makes the way back from driver to GL
// unambiguous.
constexpr std::array<u32, 15> driver_blend_factors = {1, 0, 6, 7, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, 14};

// Ties a GL capability to the bit that remembers it in enabled_caps and to the driver feature that
// carries it out.
struct cap_row {
    u32 cap;
    u64 bit;
    drivers::graphics_feature feature;
};

// Enabling, disabling and querying a capability here all read this one table, so a new row reaches
// all three at once. A capability without a row makes each of them return false.
constexpr cap_row shared_caps[] = {
    {GL_BLEND, gles_cap::blend, drivers::graphics_feature::blend},
    {GL_CULL_FACE, gles_cap::cull_face, drivers::graphics_feature::cull},
    {GL_DEPTH_TEST, gles_cap::depth_test, drivers::graphics_feature::depth_test},
    {GL_STENCIL_TEST, gles_cap::stencil_test, drivers::graphics_feature::stencil_test},
    {GL_LINE_SMOOTH, gles_cap::line_smooth, drivers::graphics_feature::line_smooth},
    {GL_DITHER, gles_cap::dither, drivers::graphics_feature::dither},
    {GL_SCISSOR_TEST, gles_cap::scissor_test, drivers::graphics_feature::clipping},
    {GL_POLYGON_OFFSET_FILL, gles_cap::polygon_offset_fill, drivers::graphics_feature::polygon_offset_fill},
    {GL_MULTISAMPLE, gles_cap::multisample, drivers::graphics_feature::multisample},
    {GL_SAMPLE_ALPHA_TO_COVERAGE, gles_cap::sample_alpha_to_coverage,
     drivers::graphics_feature::sample_alpha_to_coverage},
    {GL_SAMPLE_ALPHA_TO_ONE, gles_cap::sample_alpha_to_one, drivers::graphics_feature::sample_alpha_to_one},
    {GL_SAMPLE_COVERAGE, gles_cap::sample_coverage, drivers::graphics_feature::sample_coverage},
};

// The row points into the constant table, so it stays valid for good; null means the capability
// has no row here.
const cap_row *find_cap(u32 cap) {
    for (const cap_row &row : shared_caps) {
        if (row.cap == cap) {
            return &row;
        }
    }
    return nullptr;
}

// The length 15 is written out again in the two compressed format cases of get_data_impl. A format
// added here has to change those as well, or the count and the list reported to the guest part
// ways.
constexpr u32 compressed_formats[15] = {GL_COMPRESSED_RGB_PVRTC_2BPPV1_IMG,
                                        GL_COMPRESSED_RGB_PVRTC_4BPPV1_IMG,
                                        GL_COMPRESSED_RGBA_PVRTC_2BPPV1_IMG,
                                        GL_COMPRESSED_RGBA_PVRTC_4BPPV1_IMG,
                                        GL_ETC1_RGB8_OES,
                                        GL_PALETTE4_RGB8_OES,
                                        GL_PALETTE4_RGBA8_OES,
                                        GL_PALETTE4_R5_G6_B5_OES,
                                        GL_PALETTE4_RGBA4_OES,
                                        GL_PALETTE4_RGB5_A1_OES,
                                        GL_PALETTE8_RGB8_OES,
                                        GL_PALETTE8_RGBA8_OES,
                                        GL_PALETTE8_R5_G6_B5_OES,
                                        GL_PALETTE8_RGBA4_OES,
                                        GL_PALETTE8_RGB5_A1_OES};

// Answers one query by writing through query_writer, whose T picks the conversion, and returns how
// many values were written. A return of 0 means that out was not touched: the name is not handled
// here or the driver lacks the feature. The scale matters for u32 results alone, since the
// writer's other types ignore it.
template <typename T>
u32 get_data_impl(egl_context_es_shared *ctx, drivers::graphics_driver *driver, u32 pname, T *out, u32 scale) {
    query_writer<T> w(out);
    bool enabled = false;
    // Capabilities are names a query may ask for too, so they are tried before the switch. An
    // enabled GL_BLEND gives 1, or 65536 in fixed point.
    if (ctx->is_enabled(pname, enabled)) {
        w.flag(0, enabled);
        return w.written();
    }
    // The stored rectangle passes through resolved_rect first, so the guest sees the resolved
    // values, not the raw fields. They go out in GL's order: x, y, width, height.
    const auto rect_values = [&](rect stored) {
        const rect r = ctx->resolved_rect(stored);
        const s32 v[4] = {r.top.x, r.top.y, r.size.x, r.size.y};
        for (int i = 0; i < 4; ++i) {
            w.integer_scaled(i, v[i]);
        }
    };
    switch (pname) {
    case GL_SMOOTH_LINE_WIDTH_RANGE:
        w.enumeration(0, 1);
        w.enumeration(1, 1);
        return w.written();
    case GL_CULL_FACE_MODE:
        // A face that is neither front nor back is reported as GL_FRONT_AND_BACK.
        w.enumeration(0, ctx->cull_face_mode == drivers::rendering_face::front  ? GL_FRONT
                         : ctx->cull_face_mode == drivers::rendering_face::back ? GL_BACK
                                                                                : GL_FRONT_AND_BACK);
        return w.written();
    case GL_FRONT_FACE:
        w.enumeration(0, ctx->front_face_rule == drivers::rendering_face_determine_rule::clockwise ? GL_CW : GL_CCW);
        return w.written();
    case GL_DEPTH_RANGE:
        // Integer queries get the range stretched over the positive s32 values: 0.0 gives 0, 0.5
        // gives 1073741823 and 1.0 gives 2147483647.
        w.normalised(0, ctx->depth_range_min);
        w.normalised(1, ctx->depth_range_max);
        return w.written();
    case GL_DEPTH_WRITEMASK:
        w.flag(0, ctx->depth_mask != 0);
        return w.written();
    case GL_DEPTH_CLEAR_VALUE:
        w.colour(0, ctx->clear_depth, scale);
        return w.written();
    case GL_DEPTH_FUNC:
        w.enumeration(0, ctx->depth_func);
        return w.written();
    case GL_VIEWPORT: {
        rect_values(ctx->viewport);
        return w.written();
    }
    case GL_BLEND_DST:
        // The single blend factor queries answer with the RGB factor; the alpha factor is not
        // looked at.
        w.enumeration(0, driver_blend_factor_to_gl_enum(ctx->dest_factor_rgb));
        return w.written();
    case GL_BLEND_SRC:
        w.enumeration(0, driver_blend_factor_to_gl_enum(ctx->source_factor_rgb));
        return w.written();
    case GL_SCISSOR_BOX:
        rect_values(ctx->scissor_box);
        return w.written();
    case GL_COLOR_CLEAR_VALUE:
        for (int i = 0; i < 4; ++i) {
            w.colour(i, ctx->clear_color[i], scale);
        }
        return w.written();
    case GL_COLOR_WRITEMASK:
        for (int i = 0; i < 4; ++i) {
            // Bit i of the mask is channel i in the order red, green, blue, alpha, so a mask of 7
            // reports 1, 1, 1, 0.
            w.flag(i, (ctx->color_mask >> i) & 1);
        }
        return w.written();
    case GL_UNPACK_ALIGNMENT:
        w.enumeration(0, ctx->unpack_alignment);
        return w.written();
    case GL_PACK_ALIGNMENT:
        w.enumeration(0, ctx->pack_alignment);
        return w.written();
    case GL_MAX_TEXTURE_SIZE:
        w.enumeration(0, 4096);
        return w.written();
    case GL_MAX_VIEWPORT_DIMS:
        w.enumeration(0, 4096);
        w.enumeration(1, 4096);
        return w.written();
    case GL_POLYGON_OFFSET_UNITS:
        w.real(0, ctx->polygon_offset_units);
        return w.written();
    case GL_POLYGON_OFFSET_FACTOR:
        w.real(0, ctx->polygon_offset_factor);
        return w.written();
    case GL_ACTIVE_TEXTURE:
        // The context keeps a plain index, while GL reports an enum: unit 2 comes out as
        // GL_TEXTURE2.
        w.enumeration(0, GL_TEXTURE0 + ctx->active_texture_unit);
        return w.written();
    case GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT: {
        // This is the one query that needs the driver. Without a driver or the extension, it ends
        // like an unknown name, with 0 and nothing written.
        if (!driver || !driver->support_extension(drivers::graphics_driver_extension::anisotrophy_filtering)) {
            return 0;
        }
        float value = 1.0f;
        driver->query_extension_value(drivers::graphics_driver_extension_query::max_anisotrophy, &value);
        w.truncated(0, value);
        return w.written();
    }
    case GL_NUM_COMPRESSED_TEXTURE_FORMATS:
        // A count is scaled in fixed point, giving 15 * 65536 = 983040, while the format names in
        // the next case are enumerations and keep their value in every type.
        w.count(0, 15);
        return w.written();
    case GL_COMPRESSED_TEXTURE_FORMATS:
        // The longest answer of this function: out needs room for 15 values, which is 60 bytes for
        // the 4-byte types and 15 for booleans.
        for (int i = 0; i < 15; ++i) {
            w.enumeration(i, compressed_formats[i]);
        }
        return w.written();
    case GL_ARRAY_BUFFER_BINDING:
        w.enumeration(0, ctx->binded_array_buffer);
        return w.written();
    case GL_ELEMENT_ARRAY_BUFFER_BINDING:
        w.enumeration(0, ctx->binded_elements_buffer);
        return w.written();
    default:
        return 0;
    }
}

} // namespace

// Returns false and leaves out as it was for a value that is not one of the fifteen factors.
bool convert_gl_factor_to_driver_enum(u32 value, drivers::blend_factor &out) {
    for (std::size_t i = 0; i < gl_blend_factors.size(); ++i) {
        if (gl_blend_factors[i] == value) {
            out = static_cast<drivers::blend_factor>(driver_blend_factors[i]);
            return true;
        }
    }
    return false;
}

// There is no way to report failure here, so a driver value outside the table comes back as 1,
// which is GL_ONE.
u32 driver_blend_factor_to_gl_enum(drivers::blend_factor factor) {
    for (std::size_t i = 0; i < driver_blend_factors.size(); ++i) {
        if (driver_blend_factors[i] == static_cast<u32>(factor)) {
            return gl_blend_factors[i];
        }
    }
    return 1;
}

bool cond_func_from_gl_enum(u32 value, drivers::condition_func &out) {
    // Listed in the order of GL's eight consecutive values from GL_NEVER to GL_ALWAYS, because the
    // value's distance from GL_NEVER is the index. GL_LEQUAL is three past GL_NEVER and picks
    // less_or_equal. The range check has to come before the lookup, as it keeps the index within 0
    // to 7.
    constexpr drivers::condition_func table[] = {
        drivers::condition_func::never,   drivers::condition_func::less,      drivers::condition_func::equal,
        drivers::condition_func::less_or_equal, drivers::condition_func::greater, drivers::condition_func::not_equal,
        drivers::condition_func::greater_or_equal, drivers::condition_func::always};
    if (value < GL_NEVER || value > GL_ALWAYS) {
        return false;
    }
    out = table[value - GL_NEVER];
    return true;
}

// Any value but these six returns false with out unchanged.
bool stencil_action_from_gl_enum(u32 value, drivers::stencil_action &out) {
    switch (value) {
    case GL_KEEP:
        out = drivers::stencil_action::keep;
        return true;
    case GL_ZERO:
        out = drivers::stencil_action::set_to_zero;
        return true;
    case GL_REPLACE:
        out = drivers::stencil_action::replace;
        return true;
    case GL_INCR:
        out = drivers::stencil_action::increment;
        return true;
    case GL_DECR:
        out = drivers::stencil_action::decrement;
        return true;
    case GL_INVERT:
        out = drivers::stencil_action::invert;
        return true;
    default:
        return false;
    }
}

// Also serves assign_vertex_attrib_gles as its test for a known component type. The types accepted
// here are the same six to which gl_component_size gives a size, so an attribute that passes never
// has a component size of 0.
bool gl_enum_to_drivers_data_format(u32 value, drivers::data_format &out) {
    switch (value) {
    case GL_BYTE:
        out = drivers::data_format::byte;
        return true;
    case GL_UNSIGNED_BYTE:
        out = drivers::data_format::ubyte;
        return true;
    case GL_SHORT:
        out = drivers::data_format::sshort;
        return true;
    case GL_UNSIGNED_SHORT:
        out = drivers::data_format::ushort;
        return true;
    case GL_FLOAT:
        out = drivers::data_format::sfloat;
        return true;
    case GL_FIXED:
        out = drivers::data_format::fixed;
        return true;
    default:
        return false;
    }
}

// GL numbers its modes from GL_POINTS, 0, to GL_TRIANGLE_FAN, 6. The cast relies on the driver's
// enum using the same numbers, so reordering that enum would change what is drawn.
bool convert_gl_enum_to_primitive_mode(u32 value, drivers::graphics_primitive_mode &out) {
    if (value > 6) {
        return false;
    }
    out = static_cast<drivers::graphics_primitive_mode>(value);
    return true;
}

// Accepts the same range as cond_func_from_gl_enum, for callers that keep the GL value and need no
// driver one.
bool is_valid_gl_emu_func(u32 value) {
    return value >= GL_NEVER && value <= GL_ALWAYS;
}

// The type is converted just to check it; the attribute stores the GL value. An unknown type
// returns false before the assignment, so the attribute keeps its earlier pointer whole. Size and
// stride are stored as given, without a check here.
bool assign_vertex_attrib_gles(gles_vertex_attrib &attrib, s32 size, u32 type, s32 stride, u32 offset, u32 buffer) {
    drivers::data_format format;
    if (!gl_enum_to_drivers_data_format(type, format)) {
        return false;
    }
    attrib = gles_vertex_attrib{size, type, stride, offset, buffer};
    return true;
}

// Bytes of one component, or 0 for a type that is not a vertex component type.
u32 gl_component_size(u32 type) {
    switch (type) {
    case GL_BYTE:
    case GL_UNSIGNED_BYTE:
        return 1;
    case GL_SHORT:
    case GL_UNSIGNED_SHORT:
        return 2;
    case GL_FLOAT:
    case GL_FIXED:
        return 4;
    default:
        return 0;
    }
}

// A stride of 0 means tightly packed in GL, so the distance is worked out from the element: three
// GL_FLOAT components give 4 * 3 = 12 bytes. A negative size counts as 0, since the cast to
// unsigned would otherwise make it huge.
u32 get_gl_attrib_stride(const gles_vertex_attrib &attrib) {
    if (attrib.stride != 0) {
        return static_cast<u32>(attrib.stride);
    }
    return gl_component_size(attrib.data_type) * static_cast<u32>(attrib.size < 0 ? 0 : attrib.size);
}

// Records the capability in enabled_caps, then emits the driver feature into the context's command
// list. An unknown capability returns false with neither changed.
bool egl_context_es_shared::enable(u32 cap) {
    const cap_row *row = find_cap(cap);
    if (!row) {
        return false;
    }
    enabled_caps |= row->bit;
    bool on = true;
    // The colour logic operation takes the place of blending while it is enabled. The blend bit is
    // set all the same, so the guest's request is remembered, but the driver is told to keep
    // blending off.
    if (row->bit == gles_cap::blend) {
        on = (enabled_caps & gles_cap::colour_logic_op) == 0;
    }
    cmd_builder.set_feature(row->feature, on);
    return true;
}

// Unlike enable, this needs no look at the logic operation: blending goes off in the driver
// whether or not it was being held back.
bool egl_context_es_shared::disable(u32 cap) {
    const cap_row *row = find_cap(cap);
    if (!row) {
        return false;
    }
    enabled_caps &= ~row->bit;
    cmd_builder.set_feature(row->feature, false);
    return true;
}

// Answers from the remembered bits and not from the driver, so GL_BLEND reads as enabled even
// while the logic operation holds blending off. For an unknown capability out is left unset, and
// the return value has to be checked first.
bool egl_context_es_shared::is_enabled(u32 cap, bool &out) {
    const cap_row *row = find_cap(cap);
    if (!row) {
        return false;
    }
    out = (enabled_caps & row->bit) != 0;
    return true;
}

u32 egl_context_es_shared::get_data(drivers::graphics_driver *driver, u32 pname, void *out, gles_get_data_type type) {
    switch (type) {
    case gles_get_data_type::integer:
        return get_data_impl(this, driver, pname, static_cast<u32 *>(out), 255);
    case gles_get_data_type::real:
        return get_data_impl(this, driver, pname, static_cast<float *>(out), 1);
    case gles_get_data_type::fixed:
        return get_data_impl(this, driver, pname, static_cast<s32 *>(out), 65536);
    case gles_get_data_type::boolean:
        return get_data_impl(this, driver, pname, static_cast<u8 *>(out), 1);
    default:
        return 0;
    }
}

} // namespace tavrin::dispatch
