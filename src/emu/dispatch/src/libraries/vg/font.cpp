// Guest OS thread only.

#include "libraries/vg/font.h"
#include "libraries/vg/image.h"
#include "libraries/vg/path.h"

#include <kernel/state_archive.h>

#include <algorithm>

namespace tavrin::gnuVG {

namespace {
constexpr int font_num_glyphs = 0x2F00;

// One table entry as it is written to a snapshot. The four floats are origin x, origin y,
// escapement x and escapement y, in that order, and snapshot_state relies on it in both
// directions.
struct saved_glyph {
    u32 index = 0;
    bool hinted = false;
    std::shared_ptr<Path> path;
    std::shared_ptr<Image> image;
    float origin_escapement[4] = {};
};
} // namespace

// Clearing first drops an image set earlier, so a glyph holds a path or an image but not both. The
// glyph keeps a shared reference to the path.
void Font::Glyph::set_path(std::shared_ptr<Path> p, bool is_hinted, const float o[2], const float e[2]) {
    clear();
    path = std::move(p);
    hinted = is_hinted;
    origin[0] = o[0], origin[1] = o[1];
    escapement[0] = e[0], escapement[1] = e[1];
}

void Font::Glyph::set_image(std::shared_ptr<Image> i, const float o[2], const float e[2]) {
    clear();
    image = std::move(i);
    origin[0] = o[0], origin[1] = o[1];
    escapement[0] = e[0], escapement[1] = e[1];
}

void Font::Glyph::clear() {
    path.reset();
    image.reset();
    origin[0] = origin[1] = escapement[0] = escapement[1] = 0.0f;
}

float Font::vgGetParameterf(int) {
    context->set_error(vg::illegal_argument_error);
    return 0.0f;
}

int Font::vgGetParameteri(int parameter) {
    if (parameter == font_num_glyphs) {
        // The size can reach 4294967296, which an int cannot hold, so larger tables report
        // 2147483647 instead of a negative count.
        return static_cast<int>(std::min<u64>(table_size_, 0x7FFFFFFF));
    }
    context->set_error(vg::illegal_argument_error);
    return 0;
}

int Font::vgGetParameterVectorSize(int parameter) {
    if (parameter == font_num_glyphs) {
        return 1;
    }
    context->set_error(vg::illegal_argument_error);
    return 0;
}

// With a count of 1, out[0] is written even though the query fails: it receives 0 and the error is
// set. With another count, out is left untouched.
void Font::vgGetParameterfv(int parameter, int count, float *out) {
    if (count == 1) {
        out[0] = vgGetParameterf(parameter);
        return;
    }
    context->set_error(vg::illegal_argument_error);
}

void Font::vgGetParameteriv(int parameter, int count, int *out) {
    if (count == 1) {
        out[0] = vgGetParameteri(parameter);
        return;
    }
    context->set_error(vg::illegal_argument_error);
}

Font::Glyph *Font::glyph(u32 index) {
    if (index >= table_size_) {
        return nullptr;
    }
    // One object serves the gaps of all fonts. It is cleared at each such lookup, and what a
    // caller writes to it does not reach the table.
    static Glyph empty;
    const auto it = glyphs_.find(index);
    if (it == glyphs_.end()) {
        empty.clear();
        return &empty;
    }
    return &it->second;
}

void Font::secure_max_glyphIndex(u32 index) {
    if (index >= table_size_) {
        // Widening before the addition matters for index 0xFFFFFFFF: the size becomes 4294967296,
        // where 32 bits would wrap to 0. The size never shrinks here.
        table_size_ = u64{index} + 1;
    }
}

namespace {
// A table entry with the map's node around it.
constexpr u64 glyph_entry_bytes = sizeof(std::pair<const u32, Font::Glyph>) + 48;
} // namespace

Font::Glyph *Font::glyph_to_set(u32 index) {
    if (const auto it = glyphs_.find(index); it != glyphs_.end()) {
        return &it->second;
    }
    // The charge comes before the insertion and names the whole table, not the increment: with two
    // glyphs present, a third asks for three entries. On refusal the table and its size stay as
    // they were.
    if (!context->charge(table_memory_, (glyphs_.size() + 1) * glyph_entry_bytes)) {
        return nullptr;
    }
    Glyph *g = &glyphs_[index];
    secure_max_glyphIndex(index);
    return g;
}

void Font::vgSetGlyphToPath(u32 index, std::shared_ptr<Path> path, bool hinted, const float o[2], const float e[2]) {
    if (Glyph *g = glyph_to_set(index)) {
        g->set_path(std::move(path), hinted, o, e);
    }
}

void Font::vgSetGlyphToImage(u32 index, std::shared_ptr<Image> image, const float o[2], const float e[2]) {
    if (Glyph *g = glyph_to_set(index)) {
        g->set_image(std::move(image), o, e);
    }
}

// The entry stays in the map, so the table size does not drop and setting the index again needs no
// new charge. Its escapement becomes zero, so drawing it leaves the glyph origin in place.
void Font::vgClearGlyph(u32 index) {
    if (index >= table_size_) {
        return;
    }
    const auto it = glyphs_.find(index);
    if (it != glyphs_.end()) {
        const bool hinted = it->second.hinted;
        it->second.clear();
        it->second.hinted = hinted;
    }
}

void Font::draw_one(const GraphicState &state, const Glyph &g, u32 paint_modes) {
    context->use_glyph_origin_as_pre_translation(Point(g.origin[0], g.origin[1]));
    if (g.path) {
        // As vgDrawPath does: new scissor rectangles and blending first.
        context->apply_state_changes(state);
        g.path->vgDrawPath(state, paint_modes);
    } else if (g.image) {
        g.image->vgDrawImage(state, true);
    }
}

void Font::vgDrawGlyph(const GraphicState &state, u32 index, u32 paint_modes, bool) {
    if ((paint_modes & 3) == 0 || index >= table_size_) {
        return;
    }
    // The index was checked above, so the pointer is not null. The copy holds its own references,
    // which keep the path or image alive throughout the draw.
    const Glyph g = *glyph(index);
    context->select_conversion_matrix(Context::glyph_user_to_surface);
    draw_one(state, g, paint_modes);
    context->adjust_glyph_origin(Point(g.escapement[0], g.escapement[1]));
}

void Font::vgDrawGlyphs(const GraphicState &state, s32 count, const u32 *indices, const float *x_adjust,
                        const float *y_adjust, u32 paint_modes, bool) {
    if ((paint_modes & 3) == 0) {
        return;
    }
    context->select_conversion_matrix(Context::glyph_user_to_surface);
    for (s32 i = 0; i < count; ++i) {
        const u32 index = indices[i];
        if (index >= table_size_) {
            // An index past the table is skipped along with its adjustments, so the next glyph
            // starts where this one would have.
            continue;
        }
        const Glyph g = *glyph(index);
        // An escapement of 10 with an x adjustment of -1.5 advances by 8.5. A null adjustment
        // array counts as zeros.
        const Point advance(g.escapement[0] + (x_adjust ? x_adjust[i] : 0.0f),
                            g.escapement[1] + (y_adjust ? y_adjust[i] : 0.0f));
        draw_one(state, g, paint_modes);
        context->adjust_glyph_origin(advance);
        // Checked after each glyph, so a long string is submitted in portions instead of piling up
        // in one command buffer.
        if (context->cmd_builder.size() >= dispatch::egl_context::flush_command_threshold) {
            context->flush_to_driver(state, false);
        }
    }
}

void Font::snapshot_state(kernel::state_archive &archive) {
    // Saving and loading share this sequence, so the order of the visits is the snapshot's layout.
    // The size is stored on its own because secure_max_glyphIndex can raise it without adding an
    // entry.
    archive(table_size_);
    // The table comes back as saved, and so does its charge.
    common::host_memory_hold table = table_memory_.held();
    archive.visit(table);
    if (archive.is_loading()) {
        table_memory_.restore(table);
    }
    std::vector<saved_glyph> saved;
    if (!archive.is_loading()) {
        for (const auto &[index, g] : glyphs_) {
            saved.push_back({index, g.hinted, g.path, g.image, {g.origin[0], g.origin[1], g.escapement[0], g.escapement[1]}});
        }
    }
    archive.visit(saved);
    if (archive.is_loading()) {
        glyphs_.clear();
        for (const saved_glyph &s : saved) {
            // Inserted directly, not through glyph_to_set, since the charge restored above already
            // covers these entries.
            Glyph &g = glyphs_[s.index];
            g.hinted = s.hinted;
            g.path = s.path;
            g.image = s.image;
            g.origin[0] = s.origin_escapement[0], g.origin[1] = s.origin_escapement[1];
            g.escapement[0] = s.origin_escapement[2], g.escapement[1] = s.origin_escapement[3];
        }
    }
}

} // namespace tavrin::gnuVG
