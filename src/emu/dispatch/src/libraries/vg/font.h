#pragma once

// The OpenVG font: glyphs by guest index, each a path or an image with an
// origin and an escapement. The table is sparse: only the indices set take
// memory. Guest OS thread only.

#include "libraries/vg/context.h"
#include "libraries/vg/object.h"

#include <map>
#include <memory>

namespace tavrin::gnuVG {

class Path;
class Image;

class Font : public Object {
public:
    struct Glyph {
        bool hinted = false;
        std::shared_ptr<Path> path;
        std::shared_ptr<Image> image;
        float origin[2] = {0, 0};
        float escapement[2] = {0, 0};

        void set_path(std::shared_ptr<Path> p, bool is_hinted, const float o[2], const float e[2]);
        void set_image(std::shared_ptr<Image> i, const float o[2], const float e[2]);
        void clear();
    };

    Font(Context *context, s32 capacity_hint)
        : Object(context) {}

    void vgSetParameterf(int, float) override { context->set_error(vg::illegal_argument_error); }
    void vgSetParameteri(int, int) override { context->set_error(vg::illegal_argument_error); }
    void vgSetParameterfv(int, int, const float *) override { context->set_error(vg::illegal_argument_error); }
    void vgSetParameteriv(int, int, const int *) override { context->set_error(vg::illegal_argument_error); }
    float vgGetParameterf(int) override;
    int vgGetParameteri(int parameter) override;
    int vgGetParameterVectorSize(int parameter) override;
    void vgGetParameterfv(int parameter, int count, float *out) override;
    void vgGetParameteriv(int parameter, int count, int *out) override;
    void snapshot_state(kernel::state_archive &archive) override;

    // VG_FONT_NUM_GLYPHS: the highest index ever set + 1, kept in 64 bits.
    u64 table_size() const { return table_size_; }
    // The glyph of an index below the table size; a gap reads as empty.
    Glyph *glyph(u32 index);
    void secure_max_glyphIndex(u32 index);

    void vgSetGlyphToPath(u32 index, std::shared_ptr<Path> path, bool hinted, const float o[2], const float e[2]);
    void vgSetGlyphToImage(u32 index, std::shared_ptr<Image> image, const float o[2], const float e[2]);
    void vgClearGlyph(u32 index);
    void vgDrawGlyph(const GraphicState &state, u32 index, u32 paint_modes, bool allow_auto_hinting);
    void vgDrawGlyphs(const GraphicState &state, s32 count, const u32 *indices, const float *x_adjust,
                      const float *y_adjust, u32 paint_modes, bool allow_auto_hinting);

private:
    void draw_one(const GraphicState &state, const Glyph &g, u32 paint_modes);
    // The glyph of the index, made when it is new if the budget holds its
    // entry; null, with VG_OUT_OF_MEMORY_ERROR, when it does not.
    Glyph *glyph_to_set(u32 index);

    std::map<u32, Glyph> glyphs_;
    // The table's entries, on the account of the process that set them.
    common::host_memory_charge table_memory_;
    u64 table_size_ = 0;
};

} // namespace tavrin::gnuVG
