#pragma once

// One face made of faces other adapters serve: each glyph comes from the
// first component that has its character, everything about the face as a
// whole from the primary. Sizes are translated per component, since a
// bitmap-font component numbers its sizes differently from the primary.
//
// Threads: called with the kernel lock held, as every adapter.

#include <services/fbs/adapter/adapter.h>

#include <unordered_map>
#include <vector>

namespace tavrin::epoc::adapter {

class linked_font_file_adapter : public font_file_adapter_base {
public:
    // The component adapters belong to the font store and outlive this one.
    struct component {
        font_file_adapter_base *adapter = nullptr;
        u64 face_index = 0;
    };

    linked_font_file_adapter(std::vector<component> components, u64 primary, const open_font_face_attrib &attrib);
    ~linked_font_file_adapter() override;

    linked_font_file_adapter(const linked_font_file_adapter &) = delete;
    linked_font_file_adapter &operator=(const linked_font_file_adapter &) = delete;

    const std::vector<component> &components() const { return components_; }
    u64 primary() const { return primary_; }

    // The component's metric index for a primary one; unchanged when no size
    // search made an entry for it.
    u32 metric_for(u64 component, u32 metric) const;
    // The first component that maps the code; glyph indexes and codes no
    // component has go to the primary.
    u64 component_index_for(u32 code, u32 metric);
    bool can_share_atlas(u64 component) const;

    u32 get_glyph_advance(u64 face, u32 code, u32 metric, bool vertical) override;
    bool is_valid() const override { return !components_.empty(); }
    bool vectorizable() const override;
    s32 line_gap(u64 face, u32 metric) override;
    bool get_face_attrib(u64 face, open_font_face_attrib &attrib) override;
    u8 *get_glyph_bitmap(u64 face, u32 code, u32 metric, s32 *width, s32 *height, u32 &size,
        glyph_bitmap_type *type, open_font_character_metric &metrics) override;
    void free_glyph_bitmap(u8 *data) override;
    glyph_bitmap_type get_output_bitmap_type() const override;
    bool does_glyph_exist(u64 face, u32 code, u32 metric) override;
    bool measure_atlas_glyphs(u64 face, const s32 *codes, u64 count, u32 metric, vec2 *sizes) override;
    bool render_atlas_glyphs(u64 face, const s32 *codes, u64 count, u32 metric, u8 *atlas, vec2 atlas_size,
        const vec2 *positions, character_info *infos) override;
    u64 count() const override { return 1; }
    std::optional<open_font_metrics> get_metric_with_uid(u64 face, u32 uid, u32 *metric_index) override;
    bool has_character(u64 face, s32 code, u32 metric) override;
    bool get_table_content(u64 face, u32 tag, u8 *dest, u32 &size) override;
    std::optional<open_font_metrics> get_nearest_supported_metric(u64 face, u16 size, u32 *metric_index,
        bool design_height) override;
    s32 get_atlas_bitmap_bits_per_pixel() const override;

private:
    // Owner of a block made by the linked adapter itself.
    static constexpr s64 own_block = -1;

    std::vector<component> components_;
    u64 primary_ = 0;
    open_font_face_attrib attrib_;
    std::unordered_map<const u8 *, s64> glyph_owners_;
    std::unordered_map<u32, std::vector<u32>> component_sizes_;

    const component &primary_component() const { return components_[primary_]; }
    // Both atlas operations: codes grouped by component, each group sent in
    // one call, the answers put back in request order.
    template <typename Call>
    bool for_each_atlas_group(const s32 *codes, u64 count, u32 metric, Call &&call);
};

} // namespace tavrin::epoc::adapter
