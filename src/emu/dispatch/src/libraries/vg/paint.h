/*
 * Keeps the parameters of a paint as plain public state. The setters check their input and record
 * errors on the owning context, and they turn gradient points and ramp stops into derived values;
 * the float getter works the original points back out of these.
 */
#pragma once

// The OpenVG paint: a colour, a linear or radial gradient with its ramp, or
// an image pattern. Guest OS thread only.

#include "libraries/vg/context.h"
#include "libraries/vg/object.h"

namespace tavrin::gnuVG {

class Paint : public Object {
public:
    static constexpr int max_stops = 32;

    explicit Paint(Context *context)
        : Object(context) {}

    void vgSetParameterf(int parameter, float value) override;
    void vgSetParameteri(int parameter, int value) override;
    void vgSetParameterfv(int parameter, int count, const float *values) override;
    void vgSetParameteriv(int parameter, int count, const int *values) override;
    float vgGetParameterf(int parameter) override;
    int vgGetParameteri(int parameter) override;
    int vgGetParameterVectorSize(int parameter) override;
    void vgGetParameterfv(int parameter, int count, float *out) override;
    void vgGetParameteriv(int parameter, int count, int *out) override;
    void snapshot_state(kernel::state_archive &archive) override;

    virtual void vgPaintPattern(std::shared_ptr<Image> image);
    void vgSetColor(u32 rgba);
    u32 vgGetColor() const;

    u32 paint_type = vg::paint_type_color;
    Color colour;
    // Linear and radial gradients share this array, so setting one overwrites the other. Linear
    // uses the first five slots, radial all six.
    float gradient[6] = {};
    float stop_offsets[max_stops] = {};
    // Filled along with the offsets, and valid only for the first stop_count entries.
    float stop_inverse_spans[max_stops] = {};
    float stop_colours[max_stops * 4] = {};
    u32 spread_mode = vg::spread_pad;
    s32 stop_count = 0;
    bool premultiplied_ramp = false;
    u32 tiling_mode = vg::tile_fill;
    std::shared_ptr<Image> pattern;
};

} // namespace tavrin::gnuVG
