#pragma once

// The OpenVG image: pixels in a driver texture with its framebuffer record;
// child images share their parent's record and see a rectangle of it.
// Guest OS thread only.

#include "libraries/vg/context.h"
#include "libraries/vg/object.h"

#include <vector>

namespace tavrin::gnuVG {

// Whether a positive width x height is within VG_MAX_IMAGE_WIDTH,
// VG_MAX_IMAGE_HEIGHT and VG_MAX_IMAGE_PIXELS (images and mask layers).
bool image_size_allowed(Context &context, s32 width, s32 height);

class Image : public Object {
public:
    struct FailedToCreateImageException {};

    // A root image of its own storage; throws FailedToCreateImageException.
    Image(Context *context, const GraphicState &state, u32 format, s32 width, s32 height, u32 quality);
    // A child sharing the parent's storage at (x, y) of the parent.
    Image(Context *context, Image *parent, s32 x, s32 y, s32 width, s32 height);
    ~Image() override;

    void vgSetParameterf(int, float) override {}
    void vgSetParameteri(int, int) override {}
    void vgSetParameterfv(int, int, const float *) override {}
    void vgSetParameteriv(int, int, const int *) override {}
    float vgGetParameterf(int parameter) override;
    int vgGetParameteri(int parameter) override;
    int vgGetParameterVectorSize(int) override { return 1; }
    void vgGetParameterfv(int parameter, int count, float *out) override;
    void vgGetParameteriv(int parameter, int count, int *out) override;
    void free_resources(const GraphicState &state) override;
    void snapshot_state(kernel::state_archive &archive) override;
    u64 *snapshot_texture() override;
    u64 snapshot_texture_bytes() const override { return framebuffer ? framebuffer->colour_memory.bytes() : 0; }

    s32 width() const { return subset.is_subset() ? subset.width : framebuffer->width; }
    s32 height() const { return subset.is_subset() ? subset.height : framebuffer->height; }
    const Context::FrameBufferSubsetInfo *subset_or_null() const { return subset.is_subset() ? &subset : nullptr; }

    // The handle of an existing child for the same rectangle, or of a new
    // one; 0 with VG_ILLEGAL_ARGUMENT_ERROR outside the image.
    u32 vgChildImage(s32 x, s32 y, s32 width, s32 height);
    Image *vgGetParent() const { return parent; }
    void vgClearImage(const GraphicState &state, s32 x, s32 y, s32 width, s32 height);
    void vgDrawImage(const GraphicState &state, bool as_glyph);

    Image *parent = nullptr;
    Context::FrameBuffer *framebuffer = nullptr;
    Context::FrameBufferSubsetInfo subset;
    s32 offset_in_parent[2] = {-1, -1};
    std::vector<Image *> children;

private:
    bool released_ = false;
};

} // namespace tavrin::gnuVG
