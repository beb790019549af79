// Guest OS thread only: mask layers and the mask operations. The mask
// never leaves the driver: coverage is drawn into temporary A and merged by
// blending.

#include "libraries/vg/mask_layer.h"
#include "libraries/vg/image.h"
#include "libraries/vg/paint.h"
#include "libraries/vg/path.h"
#include "libraries/vg/shader.h"
#include "libraries/vg/shader_text.h"

#include <drivers/graphics/cmd_builder.h>

#include <common/log.h>

#include <optional>

namespace tavrin::gnuVG {

namespace {
using drivers::blend_equation;
using drivers::blend_factor;

// The render target saved for a scope and made current again when it ends,
// on every way out.
class saved_target {
public:
    // Keeps references only, so the context and the graphic state must outlive the scope.
    saved_target(Context &c, const GraphicState &state)
        : c_(c)
        , state_(state) {
        c.save_current_framebuffer();
    }
    // A copy would restore a second time for a single save.
    saved_target(const saved_target &) = delete;
    saved_target &operator=(const saved_target &) = delete;
    ~saved_target() {
        // Destructors are noexcept by default, so an exception leaving here would end the process.
        try {
            c_.restore_current_framebuffer(state_);
        } catch (...) {
            // Only recording the binding failed; the stack is popped.
        }
    }

private:
    Context &c_;
    const GraphicState &state_;
};

// The state a combining vgRenderToMask changes and the render target, taken
// when it starts and given back when it ends, a NaN path or matrix included:
// the coverage paint has no handle, and the guest's next vgGetPaint must not
// find it.
class mask_drawing_scope {
public:
    // The initialisers only read the context, and the target is saved last. Should that throw, the
    // destructor does not run, but no state has been changed yet either.
    mask_drawing_scope(Context &c, const GraphicState &state)
        : c_(c)
        , state_(state)
        , fill_(c.fill_paint())
        , stroke_(c.stroke_paint())
        , blending_(c.blending())
        , conversion_(c.conversion_mode())
        , masking_(c.masking())
        , transform_(c.color_transform_on())
        , pre_(c.pre_translation()) {
        target_.emplace(c, state);
    }
    mask_drawing_scope(const mask_drawing_scope &) = delete;
    mask_drawing_scope &operator=(const mask_drawing_scope &) = delete;

    ~mask_drawing_scope() {
        c_.replace_paints(fill_, stroke_);
        c_.set_blending(blending_);
        c_.set_masking(masking_);
        c_.set_color_transform_on(transform_);
        c_.select_conversion_matrix(conversion_);
        c_.set_pre_translation(pre_);
        // Ended by hand, because members are destroyed only after the destructor body, and the
        // state applied below has to be recorded with the caller's target current again.
        target_.reset();
        c_.raise_state_flags(Context::state_scissoring_changed | Context::state_blend_changed);
        try {
            c_.apply_state_changes(state_);
        } catch (...) {
            // Recording failed: the flags apply the state at the next
            // drawing call.
            c_.raise_state_flags(Context::state_scissoring_changed | Context::state_blend_changed);
        }
    }

private:
    Context &c_;
    const GraphicState &state_;
    // Shared ownership keeps the guest's paints alive while the coverage paint stands in for them.
    std::shared_ptr<Paint> fill_, stroke_;
    u32 blending_;
    u32 conversion_;
    bool masking_, transform_;
    Point pre_;
    std::optional<saved_target> target_;
};
} // namespace

MaskLayer::MaskLayer(Context *context, const GraphicState &state, s32 width, s32 height)
    : Object(context) {
    // Tested first because image_size_allowed relies on positive sizes. This exit sets no error
    // itself, unlike the limit check below.
    if (width < 1 || height < 1) {
        throw FailedToCreateMaskLayerException{};
    }
    // A layer holds what an image of its size could.
    if (!image_size_allowed(*context, width, height)) {
        context->set_error(vg::illegal_argument_error);
        throw FailedToCreateMaskLayerException{};
    }
    if (!context->create_framebuffer(state, &framebuffer, vg::sRGBA_8888, width, height, vg::image_quality_better,
                                     false)) {
        throw FailedToCreateMaskLayerException{};
    }
}

// A mask value lives in the alpha channel, so the rectangle is filled with colour 0 and the value
// as alpha.
void MaskLayer::fill(const GraphicState &state, s32 x, s32 y, s32 width, s32 height, float value) {
    const saved_target target(*context, state);
    if (context->render_to_framebuffer(state, &framebuffer)) {
        // The value is stored as given: no blending, no colour transform.
        const u32 saved_blend = context->blending();
        const bool saved_transform = context->color_transform_on();
        context->set_blending(Context::blend_src);
        context->set_color_transform_on(false);
        context->trivial_fill_area(state, x, y, width, height, 0, 0, 0, value);
        context->set_color_transform_on(saved_transform);
        context->set_blending(saved_blend);
    }
}

void mask_rectangle(Context &c, const GraphicState &state, u32 operation, s32 x, s32 y, s32 width, s32 height) {
    const s32 blend = c.vgGeti(vg::blend_mode);
    const s32 transform = c.vgGeti(vg::color_transform);
    const s32 scissoring = c.vgGeti(vg::scissoring);
    // These go through vgSeti, so the guest-visible settings really change for a moment; the
    // values read above are put back below. With scissoring off, the guest's scissor rectangles do
    // not cut the mask rectangle.
    c.vgSeti(state, vg::blend_mode, static_cast<s32>(vg::blend_src));
    c.vgSeti(state, vg::color_transform, 0);
    c.vgSeti(state, vg::scissoring, 0);
    c.save_current_framebuffer();
    if (c.render_to_framebuffer(state, c.get_internal_framebuffer(Context::mask_buffer))) {
        // Clearing writes alpha 0; any other operation given here writes 1.
        c.trivial_fill_area(state, x, y, width, height, 0, 0, 0, operation == vg::clear_mask ? 0.0f : 1.0f);
    }
    c.vgSeti(state, vg::blend_mode, blend);
    c.vgSeti(state, vg::color_transform, transform);
    c.vgSeti(state, vg::scissoring, scissoring);
    c.restore_current_framebuffer(state);
    // Comes after the restore, so that the guest's settings are applied to its own target and not
    // to the mask.
    c.apply_state_changes(state);
}

// Clear and fill write the mask directly and return. The others take two steps for each selected
// paint mode: the path is drawn into temporary A as coverage, then a quad textured with that
// coverage is blended onto the mask.
void render_to_mask(Context &c, const GraphicState &state, u32 path_handle, u32 paint_modes, u32 operation) {
    const std::shared_ptr<Path> path = c.get<Path>(path_handle);
    if (!path) {
        return;
    }
    // The paint modes are a set of two bits, fill and stroke, so 3 asks for both. The operations
    // are consecutive values, which lets a range test stand for a list.
    if (paint_modes > 3 || operation < vg::clear_mask || operation > vg::subtract_mask) {
        c.set_error(vg::illegal_argument_error);
        return;
    }
    if (paint_modes == 0 || !c.ensure_mask_buffers(state)) {
        return;
    }
    c.apply_state_changes(state);
    Context::FrameBuffer *mask = c.get_internal_framebuffer(Context::mask_buffer);
    // The outline does not matter for these two, so the path is never drawn, although its handle
    // had to be valid to get here.
    if (operation == vg::clear_mask || operation == vg::fill_mask) {
        const saved_target target(c, state);
        if (c.render_to_framebuffer(state, mask)) {
            c.cmd_builder.set_color_mask(15);
            c.cmd_builder.clear({0.0f, 0.0f, 0.0f, operation == vg::clear_mask ? 0.0f : 1.0f, 0.0f, 0.0f},
                                drivers::clear_bit_color_buffer);
        }
        return;
    }
    // Must exist before the first change below, as it records the values that it later puts back.
    const mask_drawing_scope scope(c, state);
    auto black = std::make_shared<Paint>(&c);
    // Opaque, so what the path covers ends up as alpha in the coverage buffer.
    black->colour = {0, 0, 0, 1};
    c.replace_paints(black, black);
    // The existing mask must not weigh on the coverage that is about to be merged into it.
    c.set_masking(false);
    c.set_color_transform_on(false);
    c.select_conversion_matrix(Context::path_user_to_surface);
    c.reset_pre_translation();

    // With a for the coverage alpha and m for the mask, the merge gives m = a * source + m *
    // destination. For a = 0.25 and m = 0.8, set yields 0.25, union 0.25 + 0.8 * 0.75 = 0.85,
    // intersect 0.8 * 0.25 = 0.2 and subtract 0.8 * 0.75 = 0.6. The initial factors are those of
    // set, which the default case leaves alone.
    blend_factor source = blend_factor::one, destination = blend_factor::zero;
    switch (operation) {
    case vg::union_mask:
        destination = blend_factor::one_minus_src_alpha;
        break;
    case vg::intersect_mask:
        source = blend_factor::zero;
        destination = blend_factor::src_alpha;
        break;
    case vg::subtract_mask:
        source = blend_factor::zero;
        destination = blend_factor::one_minus_src_alpha;
        break;
    default:
        break;
    }
    Context::FrameBuffer *coverage = c.get_internal_framebuffer(Context::temporary_a);
    // Fill is merged before stroke starts, so with both selected the stroke combines with a mask
    // that already contains the fill.
    for (const u32 mode : {vg::fill_path, vg::stroke_path}) {
        if (!(paint_modes & mode) || !state.shaders) {
            continue;
        }
        if (!c.render_to_framebuffer(state, coverage)) {
            continue;
        }
        c.cmd_builder.set_color_mask(15);
        // Temporary A is emptied on each pass; otherwise the stroke pass would merge the fill's
        // coverage again.
        c.cmd_builder.clear({0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, drivers::clear_bit_color_buffer);
        // Needed inside the loop: the merge at the end of a pass records its own blend formula,
        // and the next path must replace coverage instead of blending with those factors.
        c.set_blending(Context::blend_src);
        c.apply_state_changes(state);
        path->vgDrawPath(state, mode);
        if (!c.render_to_framebuffer(state, mask)) {
            continue;
        }
        // The quad has to reach every pixel of the mask, so no stencil test may reject part of it.
        // Blending is enabled explicitly because the factors have no effect without it.
        c.cmd_builder.set_feature(drivers::graphics_feature::stencil_test, false);
        c.cmd_builder.set_feature(drivers::graphics_feature::blend, true);
        // Colour and alpha get the same factors; the alpha result is the one that counts as the
        // mask.
        c.cmd_builder.blend_formula(blend_equation::add, blend_equation::add, source, destination, source,
                                    destination);
        Shader *shader = state.shaders->get_shader(state.driver, caps::image);
        shader->set_builder(&c.cmd_builder);
        shader->use_shader();
        // The positions are already in clip space, so the matrix leaves them as they are.
        const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        shader->set_matrix(identity);
        shader->set_texture(coverage->texture);
        // Two triangles span -1 to 1 on both axes, the whole target. The texture coordinates run 0
        // to 1 in the same corner order, so the coverage is neither flipped nor cropped.
        const float positions[12] = {-1, -1, 1, -1, 1, 1, -1, -1, 1, 1, -1, 1};
        const float texcoords[12] = {0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1};
        c.setup_buffers_and_descriptors(state.driver, positions, sizeof(positions), 0, texcoords, sizeof(texcoords),
                                        0);
        shader->set_builder(&c.cmd_builder);
        shader->render_triangles(0, 6);
        // The blend state recorded here is the context's no more.
        c.raise_state_flags(Context::state_blend_changed);
    }
}

} // namespace tavrin::gnuVG
