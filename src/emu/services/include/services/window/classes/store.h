#pragma once

// The drawing store: recorded commands grouped into segments (a batch with
// the window area it covers and when it began), the collection a redraw
// window keeps, and the builder that replays them into graphics-driver
// commands whenever a screen is composed.
//
// Threads: the OS thread while IPC is handled and the timing thread while
// screens are composed; the owning canvas serialises both with its screen's
// mutex. A replay builder belongs to one thread for one replay.

#include <services/window/classes/winuser.h>

#include <common/region.h>
#include <common/types.h>
#include <common/vecx.h>

#include <drivers/graphics/common.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tavrin {
namespace drivers {
class graphics_driver;
class graphics_command_builder;
} // namespace drivers
namespace kernel {
class state_archive;
}
} // namespace tavrin

namespace tavrin::epoc {

class bitmap_cache;

enum gdi_store_command_segment_type : u32 {
    gdi_store_command_segment_non_redraw = 0,
    gdi_store_command_segment_pending_redraw = 1,
    gdi_store_command_segment_redraw = 2,
};

struct gdi_store_command_segment_data {
    u32 type = gdi_store_command_segment_non_redraw;
    u64 creation_time = 0; // UTC microseconds since 1970
    common::region region;
    std::vector<gdi_store_command> commands;
    std::vector<fbsfont *> referenced_fonts;
    std::vector<fbsbitmap *> referenced_bitmaps;
};

// What one stored command costs the host: its record and its dynamic data.
inline u64 stored_bytes_of(const gdi_store_command &cmd) {
    return sizeof(gdi_store_command) + static_cast<u64>(cmd.dynamic_size());
}

// Owns one reference on every font and bitmap in its lists.
struct gdi_store_command_segment : public gdi_store_command_segment_data {
    gdi_store_command_segment() = default;
    gdi_store_command_segment(const gdi_store_command_segment &) = delete;
    gdi_store_command_segment &operator=(const gdi_store_command_segment &) = delete;
    ~gdi_store_command_segment();

    // Appends a copy, referencing a text command's font and a bitmap
    // command's server bitmaps (snapshots are held by the command itself).
    void add_command(gdi_store_command &cmd) {
        reference_objects(cmd);
        stored_bytes_ += stored_bytes_of(cmd);
        if (commands.size() != commands.capacity()) [[likely]] {
            commands.push_back(cmd);
        } else {
            append_growing(gdi_store_command(cmd));
        }
    }
    // The same, moving the record in: `cmd` keeps its type and payload but
    // no longer owns its dynamic data, keep-alives or pixels. Inline: every
    // record a context draws comes through here.
    void add_command(gdi_store_command &&cmd) {
        reference_objects(cmd);
        stored_bytes_ += stored_bytes_of(cmd);
        // Growth out of line: the common append then needs no saved
        // registers in its callers.
        if (commands.size() != commands.capacity()) [[likely]] {
            commands.push_back(std::move(cmd));
        } else {
            append_growing(std::move(cmd));
        }
    }
    // A record of a plain kind (it owns nothing and names no object) at the
    // end, to be filled in place.
    gdi_store_command &append_plain() {
        stored_bytes_ += sizeof(gdi_store_command);
        return commands.emplace_back();
    }
    // Copies of plain records, grown once for all of them.
    void append_plain_copies(const gdi_store_command *first, const gdi_store_command *last);
    // Keeps the first `count` commands.
    void truncate(std::size_t count);
    // What the commands added through this segment cost.
    u64 stored_bytes() const { return stored_bytes_; }

    // From moved data, taking no references: they travel with the data.
    static std::unique_ptr<gdi_store_command_segment> adopt(gdi_store_command_segment_data &&data);
    // Destroys without dropping the references.
    static void discard(std::unique_ptr<gdi_store_command_segment> &seg);

    // An optional copy of the data of `seg` (absent when there is none).
    static void snapshot_state(kernel::state_archive &archive, std::unique_ptr<gdi_store_command_segment> &seg);

private:
    u64 stored_bytes_ = 0;

    [[gnu::noinline]] void append_growing(gdi_store_command &&cmd);

    // Only text and bitmap commands name objects: the check stays inline.
    void reference_objects(const gdi_store_command &cmd) {
        if (cmd.type == gdi_store_command_draw_text || cmd.type == gdi_store_command_draw_bitmap) {
            reference_named_objects(cmd);
        }
    }
    void reference_named_objects(const gdi_store_command &cmd);
};

using gdi_store_segment_merger = std::function<std::unique_ptr<gdi_store_command_segment>(
    const std::unique_ptr<gdi_store_command_segment> *first, std::size_t count)>;

struct gdi_store_command_collection {
    std::vector<std::unique_ptr<gdi_store_command_segment>> segments; // oldest first
    gdi_store_command_segment *current_segment = nullptr;

    gdi_store_command_segment *add_new_segment(const rect &r, gdi_store_command_segment_type t);
    // A finished redraw hides everything older under it.
    void promote_last_segment();
    // Bounds the non-redraw segments and closes a current one over a second
    // old; true when something was marked or closed.
    bool clean_old_nonredraw_segments(const gdi_store_segment_merger &merger);
    bool clean_old_nonredraw_segments(const gdi_store_segment_merger &merger, u64 now);
    void redraw_done() {
        current_segment = nullptr;
        recount();
    }
    void snapshot_state(kernel::state_archive &archive);
    // What every segment's commands cost, at once: only the current segment
    // grows between the changes of the list, which count the others again.
    u64 stored_bytes() const { return settled_bytes_ + (current_segment ? current_segment->stored_bytes() : 0); }

private:
    u64 settled_bytes_ = 0;

    void recount();
};

// Replays stored commands into a driver command builder the caller owns.
// Coordinates are window coordinates moved by `origin` and multiplied by
// `scale`; `clip` (unscaled target coordinates) bounds what may be touched.
class gdi_command_builder {
public:
    gdi_command_builder(drivers::graphics_driver *driver, drivers::graphics_command_builder &builder,
        bitmap_cache &cache, drivers::filter_option filter, const vec2 &origin, float scale,
        const common::region &clip, bool premultiplied_layer);

    // Mutable: an update_texture command hands its pixels over once.
    void build_segment(gdi_store_command_segment &seg);
    void build_single_command(gdi_store_command &cmd);
    void build_texture_updates(gdi_store_command_segment &seg);

    void build_command_update_texture(gdi_store_command &cmd);
    void build_command_draw_rect(const gdi_store_command_draw_rect_data &data, bool xor_mode, bool blended);
    void build_command_draw_line(const gdi_store_command_draw_line_data &data);
    void build_command_draw_polygon(const gdi_store_command_draw_polygon_data &data);
    // Draws through the font's glyph atlas; nothing without a face, text or
    // driver.
    void build_command_draw_text(const gdi_store_command_draw_text_data &data);
    void build_command_draw_bitmap(const gdi_store_command_draw_bitmap_data &data);
    void build_command_draw_raw_texture(const gdi_store_command_draw_raw_texture_data &data);
    void build_command_set_clip_rect_single(const gdi_store_command_set_clip_rect_single_data &data);
    void build_command_set_clip_rect_multiple(const gdi_store_command_set_clip_rect_multiple_data &data);
    void build_command_disable_clip();

    // Empty: a zero scissor, so nothing is drawn until the next clip command.
    void clip_to_region(const common::region &r);

private:
    drivers::graphics_driver *driver_;
    drivers::graphics_command_builder &builder_;
    bitmap_cache &cache_;
    drivers::filter_option filter_;
    vec2 origin_;
    float scale_;
    // Scale exactly 1: coordinates within 2^24 of zero take the integer path.
    bool unit_scale_;
    common::region clip_;
    bool premultiplied_layer_;

    void build_one(gdi_store_command &cmd);
    void draw_rect(const gdi_store_command_draw_rect_data &data, bool xor_mode, bool blended);
    void draw_line(const gdi_store_command_draw_line_data &data);
    void draw_thick_line(const vec2 &start, const vec2 &end, const vec2 &pen_size);

    vec2 target_point(const vec2 &p) const;
    // Where a stored rectangle lands: far edges scaled, so neighbours meet.
    rect target_rect(const rect &r) const;
    void blend(drivers::blend_factor src_rgb, drivers::blend_factor dst_rgb, drivers::blend_factor src_alpha,
        drivers::blend_factor dst_alpha);
    void set_blend(bool on);
    void set_filter(u64 texture);
};

} // namespace tavrin::epoc
