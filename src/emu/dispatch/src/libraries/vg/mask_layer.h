#pragma once

// Mask layers (mask values kept apart from the surface, scaled like it) and
// the mask operations of the context. Guest OS thread only.

#include "libraries/vg/context.h"
#include "libraries/vg/object.h"

namespace tavrin::gnuVG {

class MaskLayer : public Object {
public:
    struct FailedToCreateMaskLayerException {};

    MaskLayer(Context *context, const GraphicState &state, s32 width, s32 height);

    void vgSetParameterf(int, float) override { context->set_error(vg::illegal_argument_error); }
    void vgSetParameteri(int, int) override { context->set_error(vg::illegal_argument_error); }
    void vgSetParameterfv(int, int, const float *) override { context->set_error(vg::illegal_argument_error); }
    void vgSetParameteriv(int, int, const int *) override { context->set_error(vg::illegal_argument_error); }
    float vgGetParameterf(int) override {
        context->set_error(vg::illegal_argument_error);
        return 0.0f;
    }
    int vgGetParameteri(int) override {
        context->set_error(vg::illegal_argument_error);
        return 0;
    }
    int vgGetParameterVectorSize(int) override { return 0; }
    void vgGetParameterfv(int, int, float *) override { context->set_error(vg::illegal_argument_error); }
    void vgGetParameteriv(int, int, int *) override { context->set_error(vg::illegal_argument_error); }
    void free_resources(const GraphicState &state) override { context->delete_framebuffer(state, &framebuffer); }
    void snapshot_state(kernel::state_archive &archive) override {
        context->snapshot_framebuffer(archive, &framebuffer);
    }
    u64 *snapshot_texture() override { return &framebuffer.texture; }
    u64 snapshot_texture_bytes() const override { return framebuffer.colour_memory.bytes(); }

    void fill(const GraphicState &state, s32 x, s32 y, s32 width, s32 height, float value);

    Context::FrameBuffer framebuffer;
};

// vgMask for VG_CLEAR_MASK and VG_FILL_MASK over a rectangle of the mask.
void mask_rectangle(Context &context, const GraphicState &state, u32 operation, s32 x, s32 y, s32 width,
                    s32 height);
// vgRenderToMask: the coverage of a path merged into the mask.
void render_to_mask(Context &context, const GraphicState &state, u32 path_handle, u32 paint_modes, u32 operation);

} // namespace tavrin::gnuVG
