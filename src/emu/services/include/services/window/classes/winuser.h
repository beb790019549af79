#pragma once

// Drawable windows (kind 3) and the drawing records that graphics contexts
// hand them.
//
// Threads: commands on the OS thread under the kernel lock; composition
// (draw, draw_surface) on the timing thread under the kernel lock and the
// screen's mutex; surface attach, detach and configure with the screen's
// mutex held.

#include <services/window/classes/wsobj.h>
#include <services/window/common.h>

#include <common/host_memory_ledger.h>
#include <common/region.h>
#include <common/types.h>
#include <common/vecx.h>

#include <services/window/surface.h>

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tavrin {
namespace drivers {
class graphics_command_builder;
}
namespace kernel {
class thread;
}
class fbsbitmap;
class fbsfont;
} // namespace tavrin

namespace tavrin::epoc {

class graphic_context;
class dsa;
struct window_group;
struct canvas_interface;
struct gdi_store_command_segment;

enum gdi_store_command_type : u32 {
    gdi_store_command_none = 0,
    gdi_store_command_draw_rect = 1,
    gdi_store_command_draw_rect_xor = 2,
    gdi_store_command_draw_line = 3,
    gdi_store_command_draw_polygon = 4,
    gdi_store_command_draw_bitmap = 5,
    gdi_store_command_draw_text = 6,
    gdi_store_command_set_clip_rect_single = 7,
    gdi_store_command_set_clip_rect_multiple = 8,
    gdi_store_command_disable_clip = 9,
    gdi_store_command_update_texture = 10,
    gdi_store_command_draw_raw_texture = 11,
    gdi_store_command_draw_rect_blended = 12,
};

// Bits of gdi_store_command_draw_bitmap_data::flags.
enum gdi_store_bitmap_flags : u32 {
    gdi_store_bitmap_invert_mask = 1,
    gdi_store_bitmap_source_bitwise = 2,
    gdi_store_bitmap_mask_bitwise = 4,
    gdi_store_bitmap_blit = 8,
    gdi_store_bitmap_tiled = 16,
};

struct gdi_store_command_draw_rect_data {
    vec4 color; // red, green, blue, alpha in 0..255
    rect rect_;
};

struct gdi_store_command_draw_line_data {
    vec4 color;
    u8 pen_style;
    vec2 start;
    vec2 end;
    vec2 pen_size;
};

struct gdi_store_command_draw_polygon_data {
    // An outline's corners and other short lists sit in the record itself,
    // so that the record owns nothing.
    static constexpr u32 max_inline_points = 5;

    vec4 color;
    u8 pen_style;
    u8 points_inline; // the points are inline_points, not `points`
    u32 count;
    vec2 *points; // into the record's dynamic data
    vec2 inline_points[max_inline_points];

    // The points to draw: null when there are none to read.
    const vec2 *point_list() const {
        if (points_inline) {
            return count <= max_inline_points ? inline_points : nullptr;
        }
        return points;
    }
    vec2 *point_list() {
        return const_cast<vec2 *>(static_cast<const gdi_store_command_draw_polygon_data *>(this)->point_list());
    }
};

struct gdi_store_command_draw_bitmap_data {
    void *source; // fbsbitmap*, or the guest bitmap object with flag 2
    void *mask;   // the same with flag 4, or null
    rect dest_rect;
    rect source_rect;
    u64 source_texture;
    u64 mask_texture;
    u32 flags;
};

struct gdi_store_command_draw_text_data {
    vec4 color;
    char16_t *text; // zero-terminated, in the record's dynamic data
    rect text_box;
    u32 alignment;
    fbsfont *font;
};

struct gdi_store_command_set_clip_rect_single_data {
    rect clip_rect;
};

struct gdi_store_command_set_clip_rect_multiple_data {
    rect *clipping_rects; // into the record's dynamic data
    u32 count;
};

struct gdi_store_command_update_texture_data {
    u64 handle;
    u64 handle_to_destroy;
    u8 *buffer;
    u64 buffer_size;
    vec2 region_size;
    u64 pixels_per_line;
    u16 swizzle[4];
    u8 apply_swizzle;
};

struct gdi_store_command_draw_raw_texture_data {
    u64 texture;
    rect dest_rect;
    u32 draw_flags;
};

// The pixels of an update_texture record: copies of the record share them,
// the first replay hands them to the driver, and a record never replayed
// frees them.
struct gdi_store_pixel_buffer {
    u8 *data = nullptr; // from new u8[]
    explicit gdi_store_pixel_buffer(u8 *d) : data(d) {}
    gdi_store_pixel_buffer(const gdi_store_pixel_buffer &) = delete;
    gdi_store_pixel_buffer &operator=(const gdi_store_pixel_buffer &) = delete;
    ~gdi_store_pixel_buffer() { delete[] data; }
    u8 *take() {
        u8 *d = data;
        data = nullptr;
        return d;
    }
};

// What a record owns besides its payload: dynamic data the payload points
// into, objects it keeps alive and update_texture's pixels. Shared by the
// record's copies; a copy that changes it first takes one of its own.
struct gdi_store_owned {
    std::shared_ptr<u8[]> dynamic_data;
    std::size_t dynamic_size = 0;
    std::vector<std::shared_ptr<void>> keep_alive;
    std::shared_ptr<gdi_store_pixel_buffer> pixels;
};

// One recorded drawing operation, copied by value; copies share what the
// record owns, so the payload's pointers stay valid in every copy. Plain
// shapes own nothing: their moves, copies and destruction touch no heap.
struct gdi_store_command {
    u32 type = gdi_store_command_none;
    union payload_data {
        gdi_store_command_draw_rect_data draw_rect;
        gdi_store_command_draw_line_data draw_line;
        gdi_store_command_draw_polygon_data draw_polygon;
        gdi_store_command_draw_bitmap_data draw_bitmap;
        gdi_store_command_draw_text_data draw_text;
        gdi_store_command_set_clip_rect_single_data clip_single;
        gdi_store_command_set_clip_rect_multiple_data clip_multiple;
        gdi_store_command_update_texture_data update_texture;
        gdi_store_command_draw_raw_texture_data draw_raw_texture;
        u8 storage[72];
        // Every byte zero whichever member is read first: braces alone would
        // initialise only the first member, the smallest.
    } payload{.storage = {}};
    // Null while the record owns nothing.
    std::shared_ptr<gdi_store_owned> owned;

    // Written out: the implicit one clears the whole record with a string
    // store, slower than the members' own stores for a record made per
    // drawing command.
    gdi_store_command() {}

    // A buffer of exactly len bytes shared by every copy made after; growth
    // is zeroed. Null for 0 bytes.
    u8 *allocate_dynamic_data(std::size_t len);
    u8 *dynamic_data() const { return owned ? owned->dynamic_data.get() : nullptr; }
    std::size_t dynamic_size() const { return owned ? owned->dynamic_size : 0; }

    // Holds `object` for as long as the record or a copy of it lives.
    void keep_alive(std::shared_ptr<void> object);
    std::size_t kept_alive_count() const { return owned ? owned->keep_alive.size() : 0; }

    // Owner of update_texture's pixel buffer, when one was filled in.
    void set_pixels(std::shared_ptr<gdi_store_pixel_buffer> buffer);
    gdi_store_pixel_buffer *pixels() const { return owned ? owned->pixels.get() : nullptr; }

    // A polygon's `count` points, inline when they fit, else in the
    // record's dynamic data: where to write them.
    vec2 *allocate_polygon_points(u32 count) {
        gdi_store_command_draw_polygon_data &d = payload.draw_polygon;
        d.count = count;
        if (count <= d.max_inline_points) {
            d.points_inline = 1;
            d.points = nullptr;
            return d.inline_points;
        }
        d.points_inline = 0;
        d.points = reinterpret_cast<vec2 *>(allocate_dynamic_data(std::size_t(count) * sizeof(vec2)));
        return d.points;
    }

private:
    // What the record owns, its own copy when another record shares it.
    gdi_store_owned &own();
};

static_assert(sizeof(gdi_store_command::payload_data) == 72);
static_assert(sizeof(gdi_store_command_draw_polygon_data) <= sizeof(gdi_store_command::payload_data));

// Told when a drawable window changes size or goes away.
struct canvas_observer {
    virtual void on_window_size_changed(canvas_interface *win) = 0;
    virtual void on_window_destroyed(canvas_interface *win) = 0;
    virtual ~canvas_observer() = default;
};

enum window_type : u32 {
    window_type_redraw = 0,
    window_type_backed_up = 1,
    window_type_blank = 2,
};

struct canvas_interface : public window {
    using window::window;
    // Priority of this window's redraw requests; `level` gets how many
    // nibbles the ancestors used.
    virtual int redraw_priority(int *level) = 0;
    virtual vec2 absolute_position() const = 0;
};

// A window guest code draws into: geometry, visibility, the drawing not yet
// composed, surfaces, pacing of the guest and the window commands every kind
// shares. The kinds override draw; this base draws nothing on its own.
struct canvas_base : public canvas_interface {
    static constexpr u32 flag_op50 = 0x1;
    static constexpr u32 flag_activated = 0x2;
    static constexpr u32 flag_non_fading = 0x10;
    static constexpr u32 flag_transparent = 0x20;
    static constexpr u32 flag_redraw_in_progress = 0x800;
    static constexpr u32 flag_display_mode_fixed = 0x2000;
    static constexpr u32 flag_visibility_events = 0x4000;
    static constexpr u32 flag_content_changed = 0x10000;
    static constexpr u32 flag_fixed_native_orientation = 0x40000;
    // What one window may keep of recorded drawing, its store and what waits
    // for the next composition together; past it, drawing is dropped.
    static constexpr u64 max_stored_bytes = 64ull << 20;
    // The smallest room a window takes on its client's account at once.
    static constexpr u64 store_charge_step = 4096;
    // The most records a run of shapes takes room for at once.
    static constexpr u64 run_charge_records = 4096;

    epoc::display_mode dmode;
    window_type win_type;
    vec2 pos;
    rect abs_rect;
    bool resize_on_restore = false;
    bool clear_color_enable = true;
    bool surface_translucent = false;
    u32 clear_color = 0xFFFFFFFF; // red in byte 0
    u32 filter = 7;
    common::region visible_region; // absolute screen coordinates
    common::region shape_region;   // absolute, meaningful with flag_shape_region
    s32 op49_value = 0;
    // Where the group's text cursor was last put on this window: the given
    // position plus the window's.
    vec2 text_cursor_pos;
    s32 pointer_capture_priority = 0;
    u32 max_pointer_buffer_size = 0;
    u64 next_update_us = 0;
    u64 frame_window_start_us = 0;
    u64 frames = 0;
    bool visibility_report_pending = false;
    u64 visibility_report_id = 0;
    // Window coordinates, kept while a redraw is between its begin and end.
    rect redraw_rect;
    std::vector<graphic_context *> attached_contexts;
    std::vector<dsa *> active_dsas;
    std::vector<canvas_observer *> observers;
    // Commands the kinds keep for the next composition.
    std::unique_ptr<drivers::graphics_command_builder> cmd_list;
    // Drawing recorded since the last composition.
    std::unique_ptr<gdi_store_command_segment> pending_segment;
    // The clipping in force, replayed at the start of the next pending segment.
    gdi_store_command last_clip_command;
    window_surface_attachment background_attachment;
    window_surface_attachment overlay_attachment;
    // Update requests from the contexts, counted.
    u32 update_requests = 0;

    canvas_base(window_server_client *client, screen *scr, window *parent, window_type type, epoc::display_mode dmode,
                u32 client_handle);
    ~canvas_base() override;

    bool execute_command(service::ipc_context &ctx, ws_cmd &cmd) override;
    void snapshot_state(kernel::state_archive &archive) override;
    void queue_event(const epoc::event &evt) override;
    int redraw_priority(int *level) override;
    vec2 absolute_position() const override { return abs_rect.top; }

    // Composition into the screen bitmap; true when something was drawn.
    virtual bool draw(drivers::graphics_command_builder &builder);
    virtual void on_activate() {}
    virtual void requeue_pending_redraw() {}
    virtual void handle_extent_changed(const vec2 &new_size, const vec2 &new_pos);
    // Takes the record's owned data (dynamic data, keep-alives, pixels):
    // the caller's record keeps its type and payload only.
    virtual void add_draw_command(gdi_store_command &cmd);

    // A run of records of the plain kinds (rectangles, lines and outlines
    // whose points sit in the record: they own nothing and name no object),
    // written by a graphics context in place, as add_draw_command would
    // have kept them one by one.
    struct draw_run {
        gdi_store_command_segment *segment = nullptr; // open while set
        std::size_t first = 0;                        // the run's first record in it
        u64 room = 0;                                 // records that may still be added
        // Where the run is copied when it ends (a redraw store's segment).
        gdi_store_command_segment *mirror = nullptr;
        bool made_segment = false;
        // Held while the run is open, by windows whose store is read under it.
        std::unique_lock<std::mutex> screen_lock;
    };
    // Opens a run about to get its first record; false when records are to
    // go one by one (no room for one, or nothing kept). Nothing else may
    // record into the window until the run ends.
    virtual bool begin_draw_run(draw_run &run);
    // The records from run.first on are complete.
    virtual void end_draw_run(draw_run &run);
    virtual void prepare_for_draw() {}
    // The same for a command of the guest's, which lets the kernel lock go
    // (when its system call holds it) while the driver makes what the
    // window needs.
    virtual void prepare_for_draw_releasing(std::mutex &kernel_lock) { prepare_for_draw(); }
    virtual void on_snapshot_restored() {}
    virtual bool scroll(const rect &clip, const vec2 &offset, const rect &source);
    virtual void try_update(kernel::thread *requester);

    vec2 size() const { return abs_rect.size; }
    rect bounding_rect() const { return rect(vec2(0, 0), abs_rect.size); }
    rect absolute_rect() const { return abs_rect; }
    epoc::display_mode display_mode() const;
    window_group *get_group();
    // Activated and visible, with every client canvas above.
    bool is_visible() const;
    bool can_be_physically_seen() const { return is_visible() && !visible_region.rects_.empty(); }
    bool is_translucent() const;
    bool is_in_redraw() const { return (flags & flag_redraw_in_progress) != 0; }
    vec2 size_for_egl_surface() const;
    common::region descendants_visible_region() const;
    common::region surface_visible_region() const;
    // What a composition limited to the screen's damage draws of `shown`:
    // all of it unless the redraw is limited.
    common::region drawing_area(const common::region &shown) const;
    // The pending segment's commands (an empty segment is made when there
    // is none; the const form answers an empty list instead).
    std::vector<gdi_store_command> &pending_commands();
    const std::vector<gdi_store_command> &pending_commands() const;
    // The bytes the window's recorded drawing takes now.
    virtual u64 stored_bytes() const;
    // What the window holds on its client's account for that drawing: a
    // little more than it keeps, taken ahead so that the account is asked
    // once per eighth of growth.
    u64 store_charge() const { return store_charge_.bytes(); }
    // After a load replaced the store: gives back what it no longer keeps;
    // with `grow`, takes what it keeps more, and drops the drawing (asking
    // the guest again) when the account has no room for it.
    void settle_restored_store(bool grow);

    void set_visible(bool visible);
    // The screen recomputes visible regions and redraws in full.
    void mark_screen_dirty();
    void set_extent(const vec2 &new_pos, const vec2 &new_size);
    void recalculate_absolute_position(const vec2 &delta);
    void report_visiblity_change(bool force);
    // Makes the canvas and every client canvas below requeue their redraws.
    void on_shown();
    // Paces the guest to the screen's refresh; the wait in microseconds.
    u64 schedule_update(kernel::thread *requester, bool mark_dirty);

    // Surfaces; the caller holds the screen's mutex.
    void attach_surface(const std::shared_ptr<window_surface> &s, const surface_configuration &conf, bool overlay);
    void detach_surface(const std::shared_ptr<window_surface> &s);
    void configure_surface(const std::shared_ptr<window_surface> &s, const surface_configuration &conf);
    void surface_damage();
    bool surface_changed() const;
    // Either attached surface is being streamed into.
    bool surface_streaming() const;
    bool draw_surface(drivers::graphics_command_builder &builder, window_surface_attachment &attachment);

    bool is_dsa_active() const { return !active_dsas.empty(); }
    void add_dsa_active(dsa *d);
    void remove_dsa_active(dsa *d);
    void add_canvas_observer(canvas_observer *obs);
    void remove_canvas_observer(canvas_observer *obs);

    void attach_context(graphic_context *ctx);
    void detach_context(graphic_context *ctx);

protected:
    // The canvas table: none when the opcode is not in it, else whether the
    // command destroyed the window.
    std::optional<bool> execute_canvas_command(service::ipc_context &ctx, ws_cmd &cmd);
    // Into the pending segment; without `take` the caller's record stays
    // whole (with its bitmap snapshots) and a copy is stored.
    void record_pending(gdi_store_command &cmd, bool take);
    // True when `copies` of the command would take the window past
    // max_stored_bytes, or its client's account has no room for them: it is
    // not to be stored (one log line until the window has room again).
    bool store_full(const gdi_store_command &cmd, u64 copies = 1);
    // After the store shrank: the account gets back what it no longer keeps.
    void settle_store_charge() {
        if (store_charge_.bytes() > store_charge_for(stored_bytes())) {
            give_back_store_charge();
        }
    }
    // Forgets every recorded drawing; a redraw window asks for it again.
    virtual void drop_stored_drawing();
    // How many more plain records fit, `copies` of each; the first one at
    // least when `first_fits` (it was let in before the segment it opens).
    u64 draw_run_room(u64 copies, bool first_fits = false);
    // The pending segment, made (with the clipping in force) when there is none.
    gdi_store_command_segment &open_pending_segment();
    // The run's records go to the end of the pending segment, as many as
    // fit `copies` of each.
    void start_draw_run(draw_run &run, u64 copies);

private:
    bool store_full_logged_ = false;
    common::host_memory_charge store_charge_;

    // The texture of each bitmap snapshot a record of the window keeps is
    // charged once, however many records draw it; a new texture is made
    // whenever the guest changed the bitmap since it was last drawn.
    std::unordered_map<u64, std::weak_ptr<common::host_memory_charge>> snapshot_texture_charges_;
    std::size_t snapshot_charges_swept_at_ = 0;

    static u64 store_charge_for(u64 bytes);
    // The charge a snapshot of `texture` keeps; null past the budget.
    std::shared_ptr<common::host_memory_charge> snapshot_texture_charge(u64 texture, u64 bytes);
    [[gnu::noinline]] bool charge_store(u64 need);
    [[gnu::noinline]] void give_back_store_charge();

    // record_pending's first record of a segment, clipping and bitmaps.
    [[gnu::noinline]] void record_pending_rare(gdi_store_command &cmd, bool take);
    [[gnu::cold, gnu::noinline]] void log_store_full(u64 now, bool budget);

    void change_visibility(bool visible, bool schedule_redraw);
    // Pins a bitmap command's bitmaps as they are now; false when its
    // source fails the server's check and the command must go.
    bool snapshot_bitmaps(gdi_store_command &cmd);
    void scroll_command(service::ipc_context &ctx, ws_cmd &cmd);
    void set_shape(service::ipc_context &ctx, ws_cmd &cmd);
    void inquire_offset(service::ipc_context &ctx, ws_cmd &cmd);
    void set_surface_configuration(service::ipc_context &ctx, ws_cmd &cmd);
    void get_surface_configuration(service::ipc_context &ctx, ws_cmd &cmd);
};

} // namespace tavrin::epoc
