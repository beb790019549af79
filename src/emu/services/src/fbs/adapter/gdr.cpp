// The GDR bitmap-font adapter: answers from the store decoded at
// construction. Threads: the kernel lock's holder only.
#include <services/fbs/adapter/gdr.h>

#include <common/buffer.h>
#include <common/log.h>

#include <algorithm>
#include <cstdlib>

namespace tavrin::epoc::adapter {

namespace {

namespace gdr = loader::gdr;

// get_glyph_advance returns this when the face, the metric or the character is not found, so a
// caller must test for it before using the result as a distance.
constexpr u32 no_advance = 0xFFFFFFFF;

// Builds the metrics from the bitmap's header alone, with no glyph looked at. The cell height
// serves as both design height and maximum height, so either way of asking for a size compares the
// same number.
open_font_metrics metrics_of(const gdr::font_bitmap &b) {
    open_font_metrics m;
    m.design_height = b.header.cell_height;
    m.ascent = b.header.ascent;
    // The part of the cell below the baseline: a cell height of 12 with an ascent of 9 gives a
    // descent of 3.
    m.descent = static_cast<s16>(b.header.cell_height - b.header.ascent);
    m.max_height = b.header.cell_height;
    m.max_depth = 0;
    m.max_width = b.header.max_char_width;
    return m;
}

// Width and height of a character's glyph; a default metric over a wide
// bitmap can read negative, which draws nothing.
vec2 glyph_size(const gdr::character &c) {
    return {std::max(c.metric->width(), 0), std::max<int>(c.metric->height, 0)};
}

// The decoded rows, padded when the store holds fewer words than the size
// asks for, so the encoder never reads past them.
std::vector<u32> glyph_rows(const gdr::character &c, vec2 size) {
    std::vector<u32> rows = c.data;
    // The bits run on from row to row with no padding, so a 10 by 7 glyph needs 70 bits and (70 +
    // 31) / 32 = 3 words. Taking the maximum means a longer store is never cut, and the u64 cast
    // keeps the product from overflowing an int.
    rows.resize(std::max<std::size_t>(rows.size(), (static_cast<u64>(size.x) * size.y + 31) / 32), 0);
    return rows;
}

} // namespace

gdr_font_file_adapter::gdr_font_file_adapter(std::vector<u8> &data) {
    common::ro_buf_stream stream(data.data(), data.size());
    valid_ = gdr::parse_store(&stream, store_);
    if (!valid_) {
        // Drops whatever a failed parse left behind. The lookups also test valid_, so a failed
        // adapter reports zero faces and finds no characters.
        store_ = {};
    }
}

// Frees the blocks that were never given back through free_glyph_bitmap, so a pointer from
// get_glyph_bitmap must not be used after the adapter is gone.
gdr_font_file_adapter::~gdr_font_file_adapter() {
    for (u32 *block : handed_out_) {
        delete[] block;
    }
}

// The metric is an index into the face's font_bitmaps, the same index that get_metric_with_uid and
// get_nearest_supported_metric write out. An index past either list gives null instead of a read
// out of range.
const gdr::font_bitmap *gdr_font_file_adapter::bitmap_of(u64 face, u32 metric) const {
    if (!valid_ || face >= store_.typefaces.size()) {
        return nullptr;
    }
    const auto &bitmaps = store_.typefaces[face].font_bitmaps;
    return metric < bitmaps.size() ? bitmaps[metric] : nullptr;
}

// A character without a metric counts as missing. Callers rely on this: once the result is
// non-null they read c->metric without testing it.
const gdr::character *gdr_font_file_adapter::character_of(u64 face, u32 code, u32 metric) const {
    const gdr::font_bitmap *b = bitmap_of(face, metric);
    const gdr::character *c = b ? b->find(code) : nullptr;
    return c && c->metric ? c : nullptr;
}

u64 gdr_font_file_adapter::count() const {
    return valid_ ? store_.typefaces.size() : 0;
}

bool gdr_font_file_adapter::get_face_attrib(u64 face, open_font_face_attrib &attrib) {
    if (!valid_ || face >= store_.typefaces.size()) {
        return false;
    }
    const gdr::typeface &t = store_.typefaces[face];
    // The store has one name per typeface, so all four name fields get the same text.
    for (open_font_name *name : {&attrib.name, &attrib.family_name, &attrib.local_full_name,
             &attrib.local_family_name}) {
        name->assign(t.name);
    }
    u32 style = 0;
    if (t.flags & 2) {
        style |= open_font_style_serif;
    }
    // This flag is read the other way round from its neighbours: a clear bit means mono width.
    // Flags of 3 therefore give serif without mono width, while flags of 0 give mono width alone.
    if (!(t.flags & 1)) {
        style |= open_font_style_mono_width;
    }
    if (t.flags & 4) {
        style |= open_font_style_symbol;
    }
    if (t.style & 2) {
        style |= open_font_style_bold;
    }
    if (t.style & 1) {
        style |= open_font_style_italic;
    }
    attrib.style = style;
    std::copy(std::begin(t.coverage), std::end(t.coverage), std::begin(attrib.coverage));
    return true;
}

// Needs an exact uid match and takes the first one. On failure metric_index is left as the caller
// had it.
std::optional<open_font_metrics> gdr_font_file_adapter::get_metric_with_uid(u64 face, u32 uid, u32 *metric_index) {
    if (!valid_ || face >= store_.typefaces.size()) {
        return std::nullopt;
    }
    const auto &bitmaps = store_.typefaces[face].font_bitmaps;
    for (std::size_t i = 0; i < bitmaps.size(); i++) {
        if (bitmaps[i]->uid() == uid) {
            if (metric_index) {
                *metric_index = static_cast<u32>(i);
            }
            return metrics_of(*bitmaps[i]);
        }
    }
    return std::nullopt;
}

std::optional<open_font_metrics> gdr_font_file_adapter::get_nearest_supported_metric(u64 face, u16 size,
    u32 *metric_index, bool) {
    if (!valid_ || face >= store_.typefaces.size()) {
        LOG_ERROR(service_fbs, "The font is not ready or the face index is out of bounds!");
        return std::nullopt;
    }
    const auto &bitmaps = store_.typefaces[face].font_bitmaps;
    if (bitmaps.empty()) {
        return std::nullopt;
    }
    // The closest cell height either way; the first one on ties.
    std::size_t best = 0;
    for (std::size_t i = 1; i < bitmaps.size(); i++) {
        // Both sides are signed, so a cell smaller than the request gives a negative difference
        // that abs can handle, not a huge unsigned one. With heights 10 and 14 and a size of 12
        // both are 2 away, and the strict comparison keeps the 10.
        if (std::abs(bitmaps[i]->header.cell_height - int{size}) <
            std::abs(bitmaps[best]->header.cell_height - int{size})) {
            best = i;
        }
    }
    if (metric_index) {
        *metric_index = static_cast<u32>(best);
    }
    return metrics_of(*bitmaps[best]);
}

bool gdr_font_file_adapter::has_character(u64 face, s32 code, u32 metric) {
    return character_of(face, static_cast<u32>(code), metric) != nullptr;
}

bool gdr_font_file_adapter::does_glyph_exist(u64 face, u32 code, u32) {
    return character_of(face, code, 0) != nullptr;
}

u32 gdr_font_file_adapter::get_glyph_advance(u64 face, u32 code, u32 metric, bool vertical) {
    const gdr::character *c = character_of(face, code, metric);
    if (!c) {
        return no_advance;
    }
    return static_cast<u32>(static_cast<s32>(vertical ? c->metric->height : c->metric->advance));
}

// On a missing character this returns null and writes none of the outputs. Otherwise the caller
// gets a compressed block that stays on handed_out_ until free_glyph_bitmap or the destructor
// releases it.
u8 *gdr_font_file_adapter::get_glyph_bitmap(u64 face, u32 code, u32 metric, s32 *width, s32 *height, u32 &size,
    glyph_bitmap_type *type, open_font_character_metric &metrics) {
    const gdr::character *c = character_of(face, code, metric);
    if (!c) {
        return nullptr;
    }
    const vec2 wh = glyph_size(*c);
    const std::vector<u32> rows = glyph_rows(*c, wh);
    const s32 words = monochrome_glyph_word_count(wh.x, wh.y);
    // The block is zero-filled, so bits the encoder does not set read as 0.
    u32 *block = new u32[static_cast<std::size_t>(words)]();
    const s32 bits = compress_monochrome_glyph(rows.data(), wh.x, wh.y, block);
    // The encoder reports bits and the caller wants bytes in whole words: 70 bits round up to 3
    // words, so size becomes 12.
    size = static_cast<u32>((bits + 31) / 32) * 4;
    if (type) {
        *type = glyph_bitmap_type::monochrome;
    }
    if (width) {
        *width = wh.x;
    }
    if (height) {
        *height = wh.y;
    }
    metrics.width = static_cast<s16>(wh.x);
    metrics.height = static_cast<s16>(wh.y);
    metrics.horizontal_bearing_x = c->metric->left_adjust;
    metrics.horizontal_bearing_y = c->metric->ascent;
    metrics.horizontal_advance = c->metric->advance;
    metrics.vertical_bearing_x = 0;
    metrics.vertical_bearing_y = 0;
    metrics.bitmap_type = glyph_bitmap_type::monochrome;
    handed_out_.push_back(block);
    return reinterpret_cast<u8 *>(block);
}

// Only a pointer found in handed_out_ is deleted; null or a foreign pointer is ignored. It is
// deleted as u32, the type it was allocated with, and erased so that the destructor does not free
// it again.
void gdr_font_file_adapter::free_glyph_bitmap(u8 *data) {
    const auto it = std::find(handed_out_.begin(), handed_out_.end(), reinterpret_cast<u32 *>(data));
    if (it != handed_out_.end()) {
        delete[] *it;
        handed_out_.erase(it);
    }
}

bool gdr_font_file_adapter::measure_atlas_glyphs(u64 face, const s32 *codes, u64 count, u32 metric, vec2 *sizes) {
    for (u64 i = 0; i < count; i++) {
        const gdr::character *c = character_of(face, static_cast<u32>(codes[i]), metric);
        // A missing character still fills its slot, with an empty size, so sizes stays parallel to
        // codes.
        sizes[i] = c ? glyph_size(*c) : vec2(0, 0);
    }
    return true;
}

bool gdr_font_file_adapter::render_atlas_glyphs(u64 face, const s32 *codes, u64 count, u32 metric, u8 *atlas,
    vec2 atlas_size, const vec2 *positions, character_info *infos) {
    for (u64 i = 0; i < count; i++) {
        // Cleared first, so a missing character leaves a zeroed entry and not the caller's old
        // values.
        infos[i] = {};
        const gdr::character *c = character_of(face, static_cast<u32>(codes[i]), metric);
        if (!c) {
            continue;
        }
        const gdr::character_metric &m = *c->metric;
        const vec2 p = positions[i];
        const vec2 wh = glyph_size(*c);
        const s32 w = wh.x;
        const s32 h = wh.y;
        character_info &info = infos[i];
        info.left = static_cast<u16>(p.x);
        info.top = static_cast<u16>(p.y);
        info.right = static_cast<u16>(p.x + w);
        info.bottom = static_cast<u16>(p.y + h);
        info.x_offset = m.left_adjust;
        // Offsets count downwards from the baseline. With an ascent of 9 and a height of 12 the
        // top lies at -9 and the bottom at 3.
        info.y_offset = -static_cast<float>(m.ascent);
        info.advance = m.advance;
        info.right_x_offset = static_cast<float>(m.left_adjust + w);
        info.bottom_y_offset = static_cast<float>(h - m.ascent);
        // The placement above is filled in even without an atlas or for an empty glyph; only the
        // drawing is skipped.
        if (!atlas || w < 1 || h < 1) {
            continue;
        }
        const std::vector<u32> rows = glyph_rows(*c, {w, h});
        // Only the part of the glyph's rectangle inside the atlas is written.
        const s32 x0 = std::max(0, -p.x);
        // The bounds are in glyph coordinates. A glyph 10 high at y = -2 starts at row 2; at y =
        // 60 in an atlas 64 high it stops before row 4. A glyph wholly outside leaves an empty
        // range, and the loops do nothing.
        const s32 y0 = std::max(0, -p.y);
        const s32 x1 = std::min(w, atlas_size.x - p.x);
        const s32 y1 = std::min(h, atlas_size.y - p.y);
        for (s32 y = y0; y < y1; y++) {
            // May be negative when p.x is, hence the signed type; adding x, which is at least
            // -p.x, brings the index back inside the row.
            const s64 row = (static_cast<s64>(p.y) + y) * atlas_size.x + p.x;
            for (s32 x = x0; x < x1; x++) {
                // The atlas holds one byte per pixel. Blank pixels are written as well, so the
                // rectangle's old contents do not show through.
                atlas[row + x] = glyph_stream_bit(rows.data(), static_cast<u64>(y) * w + x) ? 0xFF : 0x00;
            }
        }
    }
    return true;
}

} // namespace tavrin::epoc::adapter
