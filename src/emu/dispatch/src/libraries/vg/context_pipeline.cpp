// Guest OS thread only: state flags, blending, shader choice, vertex and
// index upload, the trivial draws and the hand-over of the command list.

#include "libraries/vg/context.h"
#include "libraries/vg/image.h"
#include "libraries/vg/paint.h"
#include "libraries/vg/shader.h"
#include "libraries/vg/shader_text.h"

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>

#include <common/log.h>

#include <algorithm>

namespace tavrin::gnuVG {

namespace {
using drivers::blend_equation;
using drivers::blend_factor;
using drivers::graphics_feature;
using drivers::rendering_face;

// Staging size for vertex data. An upload the pusher will not take gets a buffer of its own, which
// lives until the next flush.
constexpr u64 vertex_staging_bytes = 4194304;
constexpr u64 index_staging_bytes = 2097152;
constexpr drivers::buffer_upload_hint dynamic_draw = drivers::buffer_upload_dynamic | drivers::buffer_upload_draw;
// The component count sits in the low four bits and the data format above them; positions and
// texture coordinates share this layout.
constexpr u32 two_floats = 2 | (static_cast<u32>(drivers::data_format::sfloat) << 4);
// Two triangles that share the 0-2 diagonal, so a quad's four corners must be given in order round
// its edge.
const u32 quad_indices[6] = {0, 1, 2, 0, 2, 3};

// Tiling modes other than repeat and reflect clamp, so samples past the image's edge take its
// border texels.
drivers::addressing_option addressing_for(u32 tiling) {
    switch (tiling) {
    case vg::tile_repeat:
        return drivers::addressing_option::repeat;
    case vg::tile_reflect:
        return drivers::addressing_option::mirrored_repeat;
    default:
        return drivers::addressing_option::clamp_to_edge;
    }
}

// OpenVG's ramp when none is set: opaque black at 0 to opaque white at 1.
constexpr float default_ramp_offsets[2] = {0.0f, 1.0f};
// Passed where a paint gives its inverse spans: the one interval runs from 0 to 1, so its inverse
// length is 1.
constexpr float default_ramp_spans[2] = {1.0f, 1.0f};
// Two RGBA groups of four, one for each offset.
constexpr float default_ramp_colours[8] = {0, 0, 0, 1, 1, 1, 1, 1};

// Indices 0, 5, 10 and 15 are the diagonal, so the result is the same in row and column order.
void identity4(float m[16]) {
    for (int i = 0; i < 16; ++i) {
        m[i] = (i % 5 == 0) ? 1.0f : 0.0f;
    }
}
} // namespace

// Brings the recorded driver state up to date with the flags raised since the last call. Setters
// such as set_blending only raise a flag, so a drawing path has to call this before it records its
// draw.
void Context::apply_state_changes(const GraphicState &state) {
    const u64 flags = state_flags_;
    if (flags == 0) {
        return;
    }
    // Cleared first: drawing the scissors without a shader cache raises
    // its flag again.
    state_flags_ = 0;
    // Both scissor flags may be up at once; the rectangles then win, and the plain stencil switch
    // below is skipped.
    if (flags & state_scissor_rects_changed) {
        render_scissors(state);
    } else if (flags & state_scissoring_changed) {
        cmd_builder.set_feature(graphics_feature::stencil_test, scissoring_ && scissor_count_ > 0);
    }
    // Tests the copy taken on entry, since state_flags_ has already been zeroed.
    if (flags & state_blend_changed) {
        sync_blend_mode();
    }
}

// Records the driver blend state for blending_. A known but unsupported mode is logged and drawn
// as source-over; a code outside the enum records nothing and leaves the state of the previous
// mode in force.
void Context::sync_blend_mode() {
    switch (blending_) {
    case blend_src:
        // With blending off the source replaces the target, alpha included. clear() relies on this
        // to write transparent texels.
        cmd_builder.set_feature(graphics_feature::blend, false);
        return;
    case blend_src_in:
        // alpha = source alpha x destination alpha; the colour does not
        // depend on the destination's colour.
        cmd_builder.set_feature(graphics_feature::blend, true);
        // The factors are colour source, colour destination, alpha source, alpha destination. With
        // source alpha 0.5 over destination alpha 0.5, the colour written is half the source's and
        // the alpha is 0.25.
        cmd_builder.blend_formula(blend_equation::add, blend_equation::add, blend_factor::src_alpha,
                                  blend_factor::zero, blend_factor::dst_alpha, blend_factor::zero);
        return;
    case blend_dst_over:
    case blend_dst_in:
    case blend_multiply:
    case blend_screen:
    case blend_darken:
    case blend_lighten:
    case blend_additive:
        LOG_ERROR(hle_dispatcher, "Unsupported blend mode {}", blending_);
        [[fallthrough]];
    case blend_src_over:
        // The alpha factors keep an opaque target opaque.
        cmd_builder.set_feature(graphics_feature::blend, true);
        // Alpha becomes source + destination x (1 - source): 0.5 over 1 gives 0.5 + 0.5 = 1, and
        // 0.5 over 0.5 gives 0.75. Using src_alpha as the alpha source factor would give 0.75 over
        // an opaque target and make it translucent.
        cmd_builder.blend_formula(blend_equation::add, blend_equation::add, blend_factor::src_alpha,
                                  blend_factor::one_minus_src_alpha, blend_factor::one,
                                  blend_factor::one_minus_src_alpha);
        return;
    default:
        return;
    }
}

// The window surface is bound as a driver bitmap, other targets as framebuffers. A null
// current_fb_ counts as the surface, and without a draw surface the texture of surface_fb_ stands
// in for the bitmap.
void Context::bind_current_target() {
    if (current_fb_ && current_fb_ != &surface_fb_) {
        cmd_builder.bind_framebuffer(current_fb_->framebuffer, drivers::framebuffer_bind_type::read_draw);
    } else {
        cmd_builder.bind_bitmap(draw_surface ? draw_surface->driver_bitmap : surface_fb_.texture);
    }
}

// Records the opening state of a command list. flush_to_driver runs it after each hand-over, so
// that the next list binds its target and sets its blending itself and does not lean on what the
// last list left.
void Context::init_context_state() {
    bind_current_target();
    cmd_builder.set_feature(graphics_feature::depth_test, false);
    cmd_builder.set_feature(graphics_feature::clipping, false);
    cmd_builder.set_feature(graphics_feature::stencil_test, scissoring_ && scissor_count_ > 0);
    sync_blend_mode();
}

// Picks the shader for the paint and the current state, then sends its uniforms. conversion_ and
// the surface-to-paint matrices are sent as they stand, so the caller must have selected the
// conversion matrix first. The draw itself follows separately, through render_elements or
// render_triangles.
void Context::use_pipeline(const GraphicState &state, gnuVGPipeline pipeline, u32 paint_mode, u32 extra) {
    pipeline_ = pipeline;
    paint_mode_ = paint_mode;
    const std::shared_ptr<Paint> paint = paint_mode == vg::stroke_path ? stroke_paint_ : fill_paint_;
    u32 bits = extra;
    // Image draws through the paint already have the glyph's translation added to their corners by
    // trivial_render_framebuffer; adding it in the shader too would shift them twice.
    if (!(extra & (caps::image_alpha_to_paint | caps::image_alpha_to_final))) {
        bits |= caps::pre_translation;
    }
    u32 kind = vg::paint_type_color;
    if (paint) {
        kind = paint->paint_type;
        if (kind == vg::paint_type_pattern && !paint->pattern) {
            kind = vg::paint_type_color; // no image: the paint's colour
        }
    }
    // Reads paint without a check: it is called only for the gradient kinds, and kind leaves plain
    // colour only when there is a paint. An unknown spread mode adds no bit.
    const auto spread_bits = [&] {
        switch (paint->spread_mode) {
        case vg::spread_pad:
            return caps::spread_pad;
        case vg::spread_repeat:
            return caps::spread_repeat;
        case vg::spread_reflect:
            return caps::spread_reflect;
        default:
            return 0u;
        }
    };
    if (kind == vg::paint_type_linear_gradient) {
        bits |= caps::linear | spread_bits();
    } else if (kind == vg::paint_type_radial_gradient) {
        bits |= caps::radial | spread_bits();
    } else if (kind == vg::paint_type_pattern) {
        bits |= caps::pattern;
    }
    if (masking_) {
        bits |= caps::mask;
    }
    if (color_transform_) {
        bits |= caps::color_transform;
    }
    // A null shader turns the following render_elements and render_triangles calls into no-ops, so
    // drawing without a shader cache is skipped and does not fail.
    if (!state.shaders) {
        current_shader_ = nullptr;
        return;
    }
    current_shader_ = state.shaders->get_shader(state.driver, bits);
    Shader *s = current_shader_;
    s->set_builder(&cmd_builder);
    s->use_shader();
    s->set_matrix(conversion_);
    if (bits & caps::pre_translation) {
        s->set_pre_translation(pre_translation_);
    }
    if (color_transform_) {
        s->set_color_transform(color_transform_scale_, color_transform_bias_);
    }
    if (paint_mode == vg::stroke_path) {
        s->set_surf2paint_matrix(stroke_surf2paint_);
    } else if (paint_mode == vg::fill_path) {
        s->set_surf2paint_matrix(fill_surf2paint_);
    }
    if (masking_) {
        s->set_mask_texture(mask_fb_.texture);
    }
    // While scissoring, a fragment passes only where the stencil holds 1. The zero mask and the
    // keep actions below stop the draw from altering the stencil, so later draws meet the same
    // scissor area.
    if (scissoring_ && scissor_count_ > 0) {
        cmd_builder.set_feature(graphics_feature::stencil_test, true);
        cmd_builder.set_stencil_mask(rendering_face::back_and_front, 0);
        cmd_builder.set_stencil_pass_condition(rendering_face::back_and_front, drivers::condition_func::equal, 1,
                                               0xFF);
    } else {
        cmd_builder.set_feature(graphics_feature::stencil_test, false);
        cmd_builder.set_stencil_pass_condition(rendering_face::back_and_front, drivers::condition_func::always, 1,
                                               1);
    }
    cmd_builder.set_stencil_action(rendering_face::back_and_front, drivers::stencil_action::keep,
                                   drivers::stencil_action::keep, drivers::stencil_action::keep);
    // Without a paint the shader has its matrices and stencil state, but no colour is sent.
    if (!paint) {
        return;
    }
    if (kind == vg::paint_type_color) {
        const float c[4] = {paint->colour.r, paint->colour.g, paint->colour.b, paint->colour.a};
        s->set_color(c);
    } else if (kind == vg::paint_type_linear_gradient || kind == vg::paint_type_radial_gradient) {
        if (kind == vg::paint_type_linear_gradient) {
            s->set_linear_parameters(paint->gradient);
        } else {
            s->set_radial_parameters(paint->gradient);
        }
        // A gradient with no stops of its own takes the default black to white ramp, as a two-stop
        // one.
        if (paint->stop_count > 0) {
            s->set_color_ramp(paint->stop_count, paint->stop_offsets, paint->stop_inverse_spans, paint->stop_colours);
        } else {
            s->set_color_ramp(2, default_ramp_offsets, default_ramp_spans, default_ramp_colours);
        }
    } else if (kind == vg::paint_type_pattern) {
        Image &image = *paint->pattern;
        if (image.framebuffer) {
            // Fills pattern_, so it has to run before set_pattern_matrix below. Indices 2 and 3
            // are the fill and stroke paint-to-user matrices of MatrixMode.
            prepare_framebuffer_matrix(*image.framebuffer, image.subset_or_null(),
                                       paint_mode == vg::fill_path ? 2 : 3);
            // The next call changes the texture's wrapping, so the remembered sampler state no
            // longer holds. Kept, it could let create_framebuffer skip parameters that a reused
            // texture needs.
            forget_sampler(image.framebuffer->texture);
            s->set_pattern_texture(image.framebuffer->texture, addressing_for(paint->tiling_mode));
            s->set_pattern_matrix(pattern_);
        }
    }
}

// Uploads the positions and, if given, the texture coordinates, then binds both for the next draw.
// Sizes are in bytes; null texcoords leaves only attribute 0 described.
void Context::setup_buffers_and_descriptors(drivers::graphics_driver *driver, const float *vertices, u64 vbytes,
                                            s32 vstride, const float *texcoords, u64 tbytes, s32 tstride) {
    if (!vertices) {
        LOG_ERROR(hle_dispatcher, "No vertex buffer data to setup!");
        return;
    }
    // Set before any push, because the flush request below has no arguments and takes its driver
    // from this member.
    driver_for_flush_ = driver;
    // A size of zero marks a pusher not yet set up, so its staging memory is first asked for when
    // something is drawn.
    if (vertex_pusher_.buffer_size() == 0) {
        vertex_pusher_.initialize(vertex_staging_bytes);
        vertex_pusher_.set_flush_request([this] { flush_to_driver({driver_for_flush_, shaders_for_flush_}, false); });
    }
    // Returns the buffer that holds the data and sets offset to its place there. Both may differ
    // from one call to the next, so the two uploads below are tracked separately.
    const auto push = [&](const float *data, u64 bytes, u64 &offset) -> u64 {
        if (auto handle = vertex_pusher_.push_buffer(driver, reinterpret_cast<const u8 *>(data), bytes, offset)) {
            return *handle;
        }
        // Larger than a staging buffer: a buffer of its own until the next
        // flush.
        offset = 0;
        const u64 own = drivers::create_buffer(driver, data, bytes, dynamic_draw);
        // A failed creation gives 0, which must not be queued for destruction.
        if (own) {
            own_buffers_.push_back(own);
        }
        return own;
    };
    drivers::input_descriptor descriptors[2];
    u64 vertex_offset = 0;
    const u64 vertex_buffer = push(vertices, vbytes, vertex_offset);
    descriptors[0] = {0, static_cast<s32>(vertex_offset), two_floats, vstride, 0};
    u64 buffers[2] = {vertex_buffer, 0};
    u32 buffer_count = 1;
    u32 descriptor_count = 1;
    if (texcoords) {
        u64 texcoord_offset = 0;
        const u64 texcoord_buffer = push(texcoords, tbytes, texcoord_offset);
        // Both uploads often share one staging buffer and differ only in offset, so one slot
        // serves both. If the second landed in another buffer, it is bound as slot 1.
        s32 slot = 0;
        if (texcoord_buffer != vertex_buffer) {
            buffers[1] = texcoord_buffer;
            buffer_count = 2;
            slot = 1;
        }
        descriptors[1] = {1, static_cast<s32>(texcoord_offset), two_floats, tstride, slot};
        descriptor_count = 2;
    }
    // The layout is created once and then changed by a recorded command. The change thus takes its
    // place among the draws, and draws recorded earlier still run with their own offsets.
    if (!input_layout_) {
        input_layout_ = drivers::create_input_descriptors(driver, descriptors, descriptor_count);
    } else {
        cmd_builder.update_input_descriptors(input_layout_, descriptors, descriptor_count);
    }
    cmd_builder.set_vertex_buffers(buffers, 0, buffer_count);
    cmd_builder.bind_input_descriptors(input_layout_);
}

// Uploads the indices and records an indexed draw with the current shader and the vertex buffers
// bound last. An empty or null list, or no shader, draws nothing.
void Context::render_elements(const GraphicState &state, const u32 *indices, s32 count) {
    if (count <= 0 || !indices || !current_shader_) {
        return;
    }
    driver_for_flush_ = state.driver;
    if (index_pusher_.buffer_size() == 0) {
        index_pusher_.initialize(index_staging_bytes);
        index_pusher_.set_flush_request([this] { flush_to_driver({driver_for_flush_, shaders_for_flush_}, false); });
    }
    Shader *shader = current_shader_;
    u64 offset = 0;
    // Four bytes per index, widened before the multiplication so that a large count cannot
    // overflow 32 bits; 6 indices take 24 bytes.
    const u64 bytes = static_cast<u64>(count) * 4;
    u64 buffer = 0;
    if (auto handle = index_pusher_.push_buffer(state.driver, reinterpret_cast<const u8 *>(indices), bytes, offset)) {
        buffer = *handle;
    } else {
        // push_buffer gave no place, so the indices start at the beginning of a buffer of their
        // own.
        offset = 0;
        buffer = drivers::create_buffer(state.driver, indices, bytes, dynamic_draw);
        if (buffer) {
            own_buffers_.push_back(buffer);
        }
    }
    shader->set_builder(&cmd_builder);
    shader->render_elements(buffer, offset, count);
}

// Draws without indices, straight from the vertices that setup_buffers_and_descriptors bound last.
void Context::render_triangles(s32 first, s32 count) {
    if (!current_shader_) {
        return;
    }
    current_shader_->set_builder(&cmd_builder);
    current_shader_->render_triangles(first, count);
}

// Draws in one flat colour with the surface matrix alone, so the vertices are in surface units and
// the user matrices play no part. It leaves its own shader current: a path draw afterwards needs
// use_pipeline again. Pending state flags are the caller's to apply.
void Context::trivial_render_elements(const GraphicState &state, const float *vertices, s32 n, const u32 *indices,
                                      s32 m, float r, float g, float b, float a) {
    if (!state.shaders) {
        return;
    }
    float matrix[16];
    surface_.widen_projective(matrix);
    current_shader_ = state.shaders->get_shader(state.driver, color_transform_ ? caps::color_transform : 0);
    Shader *s = current_shader_;
    s->set_builder(&cmd_builder);
    s->use_shader();
    s->set_matrix(matrix);
    const float c[4] = {r, g, b, a};
    s->set_color(c);
    if (color_transform_) {
        s->set_color_transform(color_transform_scale_, color_transform_bias_);
    }
    // n counts floats, not vertices: a quad has n = 8 and uploads 32 bytes.
    setup_buffers_and_descriptors(state.driver, vertices, static_cast<u64>(n) * 4, 0, nullptr, 0, 0);
    render_elements(state, indices, m);
}

void Context::trivial_fill_area(const GraphicState &state, s32 x, s32 y, s32 w, s32 h, float r, float g, float b,
                                float a) {
    const float fx = static_cast<float>(x), fy = static_cast<float>(y);
    // The far edges are summed in 64 bits: x = 2147483647 with w = 1 gives 2147483648, where a
    // 32-bit sum would overflow.
    const float fx2 = static_cast<float>(static_cast<s64>(x) + w), fy2 = static_cast<float>(static_cast<s64>(y) + h);
    const float vertices[8] = {fx, fy, fx2, fy, fx2, fy2, fx, fy2};
    const u32 indices[6] = {0, 1, 2, 0, 2, 3};
    // Has to come before the draw: clear() has only raised the blend flag by now, and this call
    // records the new mode.
    apply_state_changes(state);
    trivial_render_elements(state, vertices, 8, indices, 6, r, g, b, a);
}

// Fills the area with the clear colour, overwriting what is there. Source blending is needed
// because with source-over a transparent clear colour would change nothing.
void Context::clear(const GraphicState &state, s32 x, s32 y, s32 w, s32 h) {
    const u32 saved = blending_;
    set_blending(blend_src);
    trivial_fill_area(state, x, y, w, h, clear_color_.r, clear_color_.g, clear_color_.b, clear_color_.a);
    // Only raises the flag again: the driver stays in source mode until the next
    // apply_state_changes.
    set_blending(saved);
}

// For quads only: 32 bytes are four corners of two 4-byte floats, so each array given must hold 8
// floats.
void Context::push_vertices_and_draw(const GraphicState &state, const float *vertices, const float *texcoords,
                                     const u32 *indices, s32 index_count) {
    setup_buffers_and_descriptors(state.driver, vertices, 32, 0, texcoords, texcoords ? 32 : 0, 0);
    render_elements(state, indices, index_count);
}

// Draws an image, or a subset of it, as one quad in one of three ways: through the fill paint, as
// a glyph with texture coordinates, or as a pattern placed by a matrix. A kx or ky above 1 adds a
// blur in two passes, horizontal into a temporary and then vertical into the real target.
void Context::trivial_render_framebuffer(const GraphicState &state, FrameBuffer *source, s32 kx, s32 ky, u32 tiling,
                                         const FrameBufferSubsetInfo *subset, bool as_glyph, bool through_paint) {
    if (!source || !source->texture || !state.shaders) {
        return;
    }
    const bool has_subset = subset && subset->width >= 0;
    const float w = static_cast<float>(has_subset ? subset->width : source->width);
    const float h = static_cast<float>(has_subset ? subset->height : source->height);
    const float px = as_glyph ? pre_translation_[0] : 0.0f;
    const float py = as_glyph ? pre_translation_[1] : 0.0f;
    const u32 index = as_glyph ? glyph_user_to_surface : image_user_to_surface;
    // Drawing through the paint needs an affine matrix; with a projective one the image is drawn
    // without the paint.
    const bool transformed = through_paint && user_[index].is_affine();

    // The corners run in the same order as the texture coordinates below; changing one order alone
    // would twist or mirror the image.
    const Point corners[4] = {Point(px, py), Point(px, py + h), Point(px + w, py + h), Point(px + w, py)};
    float quad[8];
    // With tile_fill the quad covers just the image. The other modes cover the whole target in
    // device coordinates, -1 to 1, and leave the area outside the image to the texture's
    // addressing.
    if (tiling == vg::tile_fill) {
        for (int i = 0; i < 4; ++i) {
            const Point user = user_[index].map_point(corners[i]);
            const Point device = surface_.map_point(user);
            quad[2 * i] = device.x;
            quad[2 * i + 1] = device.y;
        }
    } else {
        const float whole[8] = {-1, -1, -1, 1, 1, 1, 1, -1};
        std::copy(whole, whole + 8, quad);
    }
    const float whole_target[8] = {-1, -1, -1, 1, 1, 1, 1, -1};
    float ulo = 0, vlo = 0, uhi = 1, vhi = 1;
    if (has_subset && subset->x >= 0) {
        // Subset edges as fractions of the whole texture: x = 64 and width 128 in a source 256
        // wide give 0.25 to 0.75.
        ulo = static_cast<float>(subset->x) / static_cast<float>(source->width);
        vlo = static_cast<float>(subset->y) / static_cast<float>(source->height);
        uhi = static_cast<float>(subset->x + subset->width) / static_cast<float>(source->width);
        vhi = static_cast<float>(subset->y + subset->height) / static_cast<float>(source->height);
    }
    const float texcoords[8] = {ulo, vlo, ulo, vhi, uhi, vhi, uhi, vlo};

    apply_state_changes(state);
    if (transformed) {
        select_conversion_matrix(index);
    }
    prepare_framebuffer_matrix(*source, subset, index);
    // pattern_ is shared scratch that later preparation can overwrite, so the source's mapping is
    // copied for the lambda, which may run after two changes of target.
    float pattern_of_source[16];
    std::copy(pattern_, pattern_ + 16, pattern_of_source);

    // Records one pass from f into the current target. horizontal is set only for the first blur
    // pass; the plain draw and the second pass leave it false.
    const auto draw = [&](FrameBuffer &f, bool horizontal, s32 kernel) {
        float identity[16];
        identity4(identity);
        if (transformed) {
            use_pipeline(state, pipeline_regular, vg::fill_path,
                         image_mode_ == vg::draw_image_stencil ? caps::image_alpha_to_final
                                                               : caps::image_alpha_to_paint);
            if (!current_shader_) {
                return;
            }
            current_shader_->set_builder(&cmd_builder);
            // Replaces the conversion matrix that use_pipeline sent: the quad is already in device
            // coordinates and would otherwise be transformed twice.
            current_shader_->set_matrix(identity);
            current_shader_->set_texture(f.texture);
            push_vertices_and_draw(state, quad, texcoords, quad_indices, 6);
            return;
        }
        u32 bits = as_glyph ? caps::image : caps::pattern;
        // The kernel size is part of the shader's key, so each size has its own shader. It has
        // eight bits there, so it must stay below 256. A size under 2 adds no blur bits, and that
        // pass is a plain copy.
        if (kernel >= 2) {
            bits |= (horizontal ? caps::gauss_horizontal : caps::gauss_vertical) |
                    ((static_cast<u32>(kernel) & 0xFF) << caps::kernel_shift);
        }
        if (color_transform_) {
            bits |= caps::color_transform;
        }
        current_shader_ = state.shaders->get_shader(state.driver, bits);
        Shader *s = current_shader_;
        s->set_builder(&cmd_builder);
        s->use_shader();
        s->set_matrix(identity);
        if (color_transform_) {
            s->set_color_transform(color_transform_scale_, color_transform_bias_);
        }
        if (as_glyph) {
            s->set_texture(f.texture);
            push_vertices_and_draw(state, quad, texcoords, quad_indices, 6);
            return;
        }
        forget_sampler(f.texture);
        s->set_pattern_texture(f.texture, addressing_for(tiling));
        if (horizontal) {
            // Device coordinates straight to the whole texture.
            const float device_to_texture[16] = {0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 1, 0, 0.5f, 0.5f, 0, 1};
            s->set_pattern_matrix(device_to_texture);
        } else {
            // Also right for the temporary, which has the same width and height as the source.
            s->set_pattern_matrix(pattern_of_source);
        }
        // The size in real texels: width 100 at scale 2 is 200. A scale of 0 or less means
        // unscaled and counts as 1.
        s->set_pattern_size(static_cast<float>(f.width) * (f.scale > 0 ? f.scale : 1.0f),
                            static_cast<float>(f.height) * (f.scale > 0 ? f.scale : 1.0f));
        push_vertices_and_draw(state, horizontal ? whole_target : quad, nullptr, quad_indices, 6);
    };

    if (kx <= 1 && ky <= 1) {
        draw(*source, false, 1);
        return;
    }
    FrameBuffer *temporary =
        get_temporary_framebuffer(state, vg::sRGBA_8888, source->width, source->height, vg::image_quality_better);
    if (!temporary) {
        return;
    }
    // Paired with the restore below, which stands outside the if so that the old target comes back
    // even when switching to the temporary fails.
    save_current_framebuffer();
    if (render_to_framebuffer(state, temporary)) {
        const Color saved_clear = clear_color_;
        // A pooled temporary may still hold an earlier blur, so it is cleared to transparent. The
        // guest's clear colour is borrowed for that and put back at once.
        clear_color_ = {0, 0, 0, 0};
        clear(state, 0, 0, source->width, source->height);
        clear_color_ = saved_clear;
        // clear() left source blending recorded and the old mode merely flagged; this records the
        // old mode before the pass.
        apply_state_changes(state);
        draw(*source, true, kx);
    }
    restore_current_framebuffer(state);
    apply_state_changes(state);
    // The vertical pass reads the temporary and writes to the restored target. With kx = 5 and ky
    // = 1 it only places the result, since a kernel of 1 adds no blur.
    draw(*temporary, false, ky);
    return_temporary_framebuffer(temporary);
}

// Ends the current command list, sends it and opens the next. The pushers' flush requests also
// land here, so it can run in the middle of preparing a draw.
void Context::flush_to_driver(const GraphicState &state, bool final_frame) {
    driver_for_flush_ = state.driver;
    // A caller without a shader cache leaves the last known one in place for the pushers' flushes.
    if (state.shaders) {
        shaders_for_flush_ = state.shaders;
    }
    // The staging data goes in a list of its own, handed over first, because the draws in
    // cmd_builder read from those buffers.
    drivers::graphics_command_builder uploads;
    vertex_pusher_.flush(uploads);
    index_pusher_.flush(uploads);
    dispatch::hand_over_commands(state.driver, uploads);
    for (auto it = deferred_.begin(); it != deferred_.end();) {
        // A count of 1 means that only this list still holds the object, so its resources can go.
        // One held elsewhere waits for a later flush.
        if (*it && it->use_count() == 1) {
            (*it)->free_resources(state);
            it = deferred_.erase(it);
        } else {
            ++it;
        }
    }
    if (deferred_.empty()) {
        // Its storage goes with the last object, so that a context whose
        // objects all went holds what one that never deferred any does.
        std::vector<std::shared_ptr<Object>>().swap(deferred_);
    }
    dispatch::hand_over_commands(state.driver, cmd_builder);
    // Recorded after the hand-over and so into the next list: the buffers are destroyed once the
    // draws that read them have run.
    for (u64 handle : own_buffers_) {
        cmd_builder.destroy(handle);
    }
    own_buffers_.clear();
    init_context_state();
    if (final_frame) {
        vertex_pusher_.done_frame();
        index_pusher_.done_frame();
    }
    // Taken last, so that the destroy commands and opening state just recorded do not count as
    // unflushed work.
    flushed_size_ = cmd_builder.size();
}

} // namespace tavrin::gnuVG
