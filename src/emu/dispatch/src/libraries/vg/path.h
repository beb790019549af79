#pragma once

// The OpenVG path: segment command bytes and converted coordinates, its
// simplified form on demand, and drawing by fill and stroke. Guest OS
// thread only.

#include "libraries/vg/context.h"
#include "libraries/vg/object.h"
#include "libraries/vg/simplified_path.h"

#include <vector>

namespace tavrin::gnuVG {

namespace tess {
class tessellator;
}

class Path : public Object {
public:
    Path(Context *context, s32 datatype, float scale, float bias, u32 capabilities);
    ~Path() override;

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

    // Bytes per coordinate of the datatype; 0 for an unknown one.
    static u32 element_size(s32 datatype);
    // Coordinates the command bytes take.
    static u64 coordinates_of(const u8 *commands, u64 count);

    void vgClearPath();
    u32 vgGetPathCapabilities() const { return capabilities; }
    void mark_changed() { changed = true; }
    // Segments one path may hold; an append past it is refused whole.
    static constexpr u64 max_segments = u64{1} << 18;

    // `data` holds the coordinates the commands take, in the datatype. An
    // append that would pass max_segments or the calling process's budget
    // records VG_OUT_OF_MEMORY_ERROR, appends nothing and returns false.
    bool vgAppendPathData(u64 count, const u8 *commands, const void *data);
    // Whether `count` more segments fit, recording VG_OUT_OF_MEMORY_ERROR
    // when they do not.
    bool room_for(u64 count);
    // False (and VG_ILLEGAL_ARGUMENT_ERROR) outside the stored segments.
    bool modify_range_valid(s32 first, s32 count);
    u64 coordinates_in(s32 first, s32 count) const;
    void vgModifyPathCoords(s32 first, s32 count, const void *data);
    void vgPathBounds(float out[4]);
    void vgPathTransformedBounds(float out[4]);
    virtual void vgDrawPath(const GraphicState &state, u32 paint_modes);
    void vgDrawPath_reset_tesselator();
    void vgDrawPath_fill_regular(const GraphicState &state);

    std::vector<u8> commands;
    std::vector<float> coordinates;
    std::vector<u64> segment_starts;
    s32 datatype;
    float scale;
    float bias;
    u32 capabilities;
    bool changed = false;
    SimplifiedPath simplified;
    Point corners[4];
    tess::tessellator *tessellator = nullptr;
    // The storage of the segments and coordinates, and of their simplified
    // form, on the account of the process that grew them.
    common::host_memory_charge storage_memory, simplified_memory;

private:
    // False, with VG_OUT_OF_MEMORY_ERROR and no simplified form kept, when
    // the budget cannot hold the simplified form.
    bool bring_up_to_date();
    float convert(const void *data, u64 index) const;
};

} // namespace tavrin::gnuVG
