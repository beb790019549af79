// The linked font adapter: glyphs from the first component that has them,
// face-wide answers from the primary. Threads: the kernel lock's holder only.
#include <services/fbs/adapter/linked.h>

#include <algorithm>
#include <utility>

namespace tavrin::epoc::adapter {

namespace {

// A code with this bit set is not looked up as a character: component_index_for sends it straight
// to the primary.
constexpr u32 glyph_index_bit = 0x80000000;

} // namespace

linked_font_file_adapter::linked_font_file_adapter(std::vector<component> components, u64 primary,
    const open_font_face_attrib &attrib)
    : components_(std::move(components))
    , primary_(primary)
    , attrib_(attrib) {
    // A primary outside the list would make every forward read past it.
    if (primary_ >= components_.size()) {
        // With an empty list 0 is out of range too, which is why the methods that use the primary
        // test components_.empty() first.
        primary_ = 0;
    }
}

linked_font_file_adapter::~linked_font_file_adapter() {
    for (const auto &[block, owner] : glyph_owners_) {
        // Only blocks encoded by this adapter are deleted here. The others were allocated by a
        // component and are not this class's to delete.
        if (owner == own_block) {
            delete[] reinterpret_cast<const u32 *>(block);
        }
    }
}

// Callers hold the primary's metric index, which may mean a different size in another component.
// The table filled by get_nearest_supported_metric translates it; a metric with no entry there is
// passed through unchanged.
u32 linked_font_file_adapter::metric_for(u64 component, u32 metric) const {
    const auto it = component_sizes_.find(metric);
    if (it == component_sizes_.end() || component >= it->second.size()) {
        return metric;
    }
    return it->second[component];
}

// List order decides, so a component placed before the primary wins when both have the character.
// When none has it the primary answers, and its own missing-glyph result is what the caller sees.
// The list must not be empty, as the returned index is used directly.
u64 linked_font_file_adapter::component_index_for(u32 code, u32 metric) {
    if (code & glyph_index_bit) {
        return primary_;
    }
    for (u64 i = 0; i < components_.size(); i++) {
        const component &c = components_[i];
        if (c.adapter->has_character(c.face_index, static_cast<s32>(code), metric_for(i, metric))) {
            return i;
        }
    }
    return primary_;
}

bool linked_font_file_adapter::can_share_atlas(u64 component) const {
    return component < components_.size() &&
        components_[component].adapter->get_atlas_bitmap_bits_per_pixel() == get_atlas_bitmap_bits_per_pixel();
}

bool linked_font_file_adapter::vectorizable() const {
    return !components_.empty() && primary_component().adapter->vectorizable();
}

// The face argument is ignored, because the linked font has a single face; the component's own
// face_index is passed instead. The metric needs no translation, since it is already the primary's
// index.
s32 linked_font_file_adapter::line_gap(u64, u32 metric) {
    if (components_.empty()) {
        return 0;
    }
    return primary_component().adapter->line_gap(primary_component().face_index, metric);
}

glyph_bitmap_type linked_font_file_adapter::get_output_bitmap_type() const {
    return components_.empty() ? glyph_bitmap_type::antialiased : primary_component().adapter->get_output_bitmap_type();
}

s32 linked_font_file_adapter::get_atlas_bitmap_bits_per_pixel() const {
    return components_.empty() ? 8 : primary_component().adapter->get_atlas_bitmap_bits_per_pixel();
}

std::optional<open_font_metrics> linked_font_file_adapter::get_metric_with_uid(u64, u32 uid, u32 *metric_index) {
    if (components_.empty()) {
        return std::nullopt;
    }
    return primary_component().adapter->get_metric_with_uid(primary_component().face_index, uid, metric_index);
}

bool linked_font_file_adapter::get_table_content(u64, u32 tag, u8 *dest, u32 &size) {
    if (components_.empty()) {
        return false;
    }
    return primary_component().adapter->get_table_content(primary_component().face_index, tag, dest, size);
}

bool linked_font_file_adapter::get_face_attrib(u64 face, open_font_face_attrib &attrib) {
    // Face 0 is the only one. Its attributes are those given to the constructor, not any
    // component's.
    if (face != 0) {
        return false;
    }
    attrib = attrib_;
    return true;
}

// Besides answering for the primary, this records the matching metric of each other component
// under the primary's index. It has to run for a size before glyphs are requested at it; otherwise
// metric_for hands the primary's index to components that may number their sizes differently.
std::optional<open_font_metrics> linked_font_file_adapter::get_nearest_supported_metric(u64, u16 size,
    u32 *metric_index, bool design_height) {
    if (components_.empty()) {
        return std::nullopt;
    }
    u32 m = 0;
    const component &p = primary_component();
    const auto answer = p.adapter->get_nearest_supported_metric(p.face_index, size, &m, design_height);
    if (!answer) {
        return std::nullopt;
    }
    // The other components are sized to the primary's maximum height.
    const u16 h = answer->max_height > 0 ? static_cast<u16>(answer->max_height) : size;
    // Each entry starts as the primary's index and keeps it if the component finds no size. With
    // the primary second of three and m = 2, a first component answering 5 and a third failing
    // give {5, 2, 2}.
    std::vector<u32> sizes(components_.size(), m);
    for (u64 i = 0; i < components_.size(); i++) {
        if (i == primary_) {
            continue;
        }
        u32 mi = m;
        // The flag is false here whatever the caller passed, because h is the primary's maximum
        // height and not a design height.
        if (components_[i].adapter->get_nearest_supported_metric(components_[i].face_index, h, &mi, false)) {
            sizes[i] = mi;
        }
    }
    // Keyed by the primary's index, so a later request that lands on the same m replaces the
    // entry.
    component_sizes_[m] = std::move(sizes);
    if (metric_index) {
        *metric_index = m;
    }
    return answer;
}

bool linked_font_file_adapter::does_glyph_exist(u64, u32 code, u32 metric) {
    if (components_.empty()) {
        return false;
    }
    const u64 i = component_index_for(code, metric);
    return components_[i].adapter->does_glyph_exist(components_[i].face_index, code, metric_for(i, metric));
}

u32 linked_font_file_adapter::get_glyph_advance(u64, u32 code, u32 metric, bool vertical) {
    if (components_.empty()) {
        // The same value the GDR adapter returns for a missing character.
        return 0xFFFFFFFF;
    }
    const u64 i = component_index_for(code, metric);
    return components_[i].adapter->get_glyph_advance(components_[i].face_index, code, metric_for(i, metric),
        vertical);
}

// Unlike component_index_for this does not fall back to the primary: it returns false when no
// component has the character.
bool linked_font_file_adapter::has_character(u64, s32 code, u32 metric) {
    for (u64 i = 0; i < components_.size(); i++) {
        if (components_[i].adapter->has_character(components_[i].face_index, code, metric_for(i, metric))) {
            return true;
        }
    }
    return false;
}

// Fetches the glyph from the component that has it, converts it if that component's bitmap type
// does not suit the face, and records who must free the block. The pointer has to come back
// through this adapter's free_glyph_bitmap, since the caller cannot tell which component made it.
u8 *linked_font_file_adapter::get_glyph_bitmap(u64, u32 code, u32 metric, s32 *width, s32 *height, u32 &size,
    glyph_bitmap_type *type, open_font_character_metric &metrics) {
    if (components_.empty()) {
        return nullptr;
    }
    const u64 i = component_index_for(code, metric);
    const component &c = components_[i];
    // The primary sets the type for the whole face, so a fallback glyph should match it.
    const glyph_bitmap_type want = get_output_bitmap_type();
    glyph_bitmap_type t = want;
    s32 w = 0;
    s32 h = 0;
    u8 *block = c.adapter->get_glyph_bitmap(c.face_index, code, metric_for(i, metric), &w, &h, size, &t, metrics);
    if (width) {
        *width = w;
    }
    if (height) {
        *height = h;
    }
    if (!block) {
        return nullptr;
    }
    s64 owner = static_cast<s64>(i);
    if (t != want && w > 0 && h > 0) {
        // An antialiased fallback glyph for a monochrome face: ink where the
        // coverage is at least half. Bytes past what the component gave
        // count as blank.
        std::vector<u32> rows((static_cast<u64>(w) * h + 31) / 32, 0);
        // For a 10 by 7 glyph with a size of 50 only 50 of the 70 pixels are read, and the last 20
        // bits stay 0.
        const u64 pixels = std::min<u64>(static_cast<u64>(w) * h, size);
        for (u64 k = 0; k < pixels; k++) {
            if (block[k] >= 0x80) {
                set_glyph_stream_bit(rows.data(), k);
            }
        }
        u32 *encoded = new u32[static_cast<std::size_t>(monochrome_glyph_word_count(w, h))]();
        const s32 bits = compress_monochrome_glyph(rows.data(), w, h, encoded);
        size = static_cast<u32>((bits + 31) / 32) * 4;
        // The component's block can go only now, after its pixels were read. It is not in
        // glyph_owners_ yet, so it is returned to the component directly.
        c.adapter->free_glyph_bitmap(block);
        block = reinterpret_cast<u8 *>(encoded);
        t = glyph_bitmap_type::monochrome;
        metrics.bitmap_type = glyph_bitmap_type::monochrome;
        // Marks the block as allocated here, so that freeing it uses delete[] and does not hand a
        // component a pointer it never gave out.
        owner = own_block;
    }
    glyph_owners_[block] = owner;
    if (type) {
        *type = t;
    }
    return block;
}

void linked_font_file_adapter::free_glyph_bitmap(u8 *data) {
    const auto it = glyph_owners_.find(data);
    if (it == glyph_owners_.end()) {
        // A pointer this adapter did not record is left to the primary to deal with.
        if (!components_.empty()) {
            primary_component().adapter->free_glyph_bitmap(data);
        }
        return;
    }
    const s64 owner = it->second;
    // The owner is copied out first because erasing invalidates the iterator. With the entry gone,
    // the destructor will not free the block a second time.
    glyph_owners_.erase(it);
    if (owner == own_block) {
        delete[] reinterpret_cast<u32 *>(data);
    } else if (static_cast<u64>(owner) < components_.size()) {
        components_[static_cast<u64>(owner)].adapter->free_glyph_bitmap(data);
    }
}

// Splits the codes by the component that draws them and makes one call per component that has any.
// The at list holds each grouped code's place in the caller's arrays: codes A, B, C owned by 0, 1,
// 0 give component 0 the group {A, C} with at = {0, 2}. The first failing call ends the loop, and
// results from earlier groups stay written.
template <typename Call>
bool linked_font_file_adapter::for_each_atlas_group(const s32 *codes, u64 count, u32 metric, Call &&call) {
    // Tested before the empty list, so asking for nothing succeeds even without components.
    if (count == 0) {
        return true;
    }
    if (components_.empty()) {
        return false;
    }
    // Each code's component; one whose atlas depth differs from the
    // primary's cannot draw into the same atlas, so the primary draws it.
    std::vector<u64> owner(count);
    for (u64 k = 0; k < count; k++) {
        const u64 i = component_index_for(static_cast<u32>(codes[k]), metric);
        owner[k] = can_share_atlas(i) ? i : primary_;
    }
    std::vector<u64> at;
    std::vector<s32> group;
    for (u64 i = 0; i < components_.size(); i++) {
        at.clear();
        group.clear();
        for (u64 k = 0; k < count; k++) {
            if (owner[k] == i) {
                at.push_back(k);
                group.push_back(codes[k]);
            }
        }
        // The metric is translated for the component here, so the callbacks pass on m and not
        // their own metric argument.
        if (!at.empty() && !call(components_[i], metric_for(i, metric), group, at)) {
            return false;
        }
    }
    return true;
}

bool linked_font_file_adapter::measure_atlas_glyphs(u64, const s32 *codes, u64 count, u32 metric, vec2 *sizes) {
    return for_each_atlas_group(codes, count, metric,
        [&](const component &c, u32 m, const std::vector<s32> &group, const std::vector<u64> &at) {
            // Sizes arrive in group order and are copied out through at. A component that fails
            // therefore leaves its codes' entries in sizes untouched.
            std::vector<vec2> got(group.size());
            if (!c.adapter->measure_atlas_glyphs(c.face_index, group.data(), group.size(), m, got.data())) {
                return false;
            }
            for (std::size_t j = 0; j < at.size(); j++) {
                sizes[at[j]] = got[j];
            }
            return true;
        });
}

bool linked_font_file_adapter::render_atlas_glyphs(u64, const s32 *codes, u64 count, u32 metric, u8 *atlas,
    vec2 atlas_size, const vec2 *positions, character_info *infos) {
    return for_each_atlas_group(codes, count, metric,
        [&](const component &c, u32 m, const std::vector<s32> &group, const std::vector<u64> &at) {
            // Positions are gathered into group order before the call, and the infos scattered
            // back after it. The atlas itself is not split: each component draws into the same
            // buffer, at the places the caller chose for its glyphs.
            std::vector<vec2> where(group.size());
            std::vector<character_info> got(group.size());
            for (std::size_t j = 0; j < at.size(); j++) {
                where[j] = positions[at[j]];
            }
            if (!c.adapter->render_atlas_glyphs(c.face_index, group.data(), group.size(), m, atlas, atlas_size,
                    where.data(), got.data())) {
                // Entries in infos for this group stay as they were, though the component may
                // already have drawn into the atlas.
                return false;
            }
            for (std::size_t j = 0; j < at.size(); j++) {
                infos[at[j]] = got[j];
            }
            return true;
        });
}

} // namespace tavrin::epoc::adapter
