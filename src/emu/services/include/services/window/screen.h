#pragma once

// One emulated display: its modes from the window-server settings, the
// composed bitmap the front end draws, the guest screen buffer, the refresh
// pacing and scale factors, and the callbacks through which the front end
// and other servers learn of redraws, focus and mode changes.
//
// Threads: changed on the OS thread under the kernel lock and redrawn on the
// timing thread under the kernel lock and then the screen mutex; the front
// end's redraw callback sets the scale factors with both held. Each callback
// list has its own mutex, held while its callbacks run: a callback must not
// add to or remove from its own list.

#include <services/window/common.h>
#include <services/window/config.h>

#include <common/container.h>
#include <common/region.h>
#include <common/types.h>
#include <common/vecx.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavrin {
class window_server;
class kernel_system;
namespace drivers {
class graphics_driver;
class graphics_command_builder;
} // namespace drivers
namespace kernel {
class chunk;
class state_archive;
} // namespace kernel
namespace config {
struct app_setting;
}
} // namespace tavrin

namespace tavrin::epoc {

class window;
struct window_group;
struct screen;
struct screen_readback;
struct screen_bitmap_request;

// The front end and the tests name a mode record this way.
using screen_mode = config::screen_mode;

enum focus_change_property : s32 {
    focus_change_target = 0,
    focus_change_name = 1,
};

// Run after every redraw of the screen, on the redrawing thread, with the
// kernel lock and the screen mutex held. The bool tells whether the redraw
// counts as a frame.
using screen_redraw_callback = std::function<void(void *userdata, screen *scr, bool count_frame)>;
// Who looks at the guest screen buffer: the LCD driver channel or the
// window server's periodic refresh. Each keeps its own depth decision.
enum framebuffer_update_source : u8 {
    framebuffer_update_source_lcd = 0,
    framebuffer_update_source_refresh = 1,
};

// The bytes that exist only at the deeper of the two buffer depths: a write
// there means the guest draws at the display mode's depth.
struct framebuffer_depth_tracker {
    std::vector<u8> copy;
    u8 touched[2] = {0, 0};
};

// The buffer as last seen, and which rows changed since the last present.
struct framebuffer_observer {
    std::vector<u8> copy;
    std::vector<bool> dirty_rows;
    int width = 0; // bytes per row of the copy
    // Rows that hold a composed screen copied back, not guest drawing, and
    // the row width they were copied at. A later composition must not be
    // covered by them: they show an older frame.
    std::vector<bool> copied_rows;
    int copied_width = 0;
    // Within those rows, the pixels (bytes of pixels below 8 bits) that
    // still hold what was copied back, units_per_row to a row; a guest
    // write that changes one makes it the guest's again.
    std::vector<bool> copied_units;
    u64 units_per_row = 0;
    // What the screen shows of the buffer, copied_width bytes a row: the
    // bytes copied back, or the guest's as last presented. A guest row that
    // differs from it has not been shown yet.
    std::vector<u8> shown;
};

using focus_change_callback = std::function<void(void *userdata, window_group *focus, focus_change_property prop)>;
using screen_mode_change_callback = std::function<void(void *userdata, screen *scr, int previous_mode)>;

struct screen {
    static constexpr u32 flag_visible_regions_stale = 0x1;
    static constexpr u32 flag_orientation_locked = 0x2;
    static constexpr u32 flag_auto_clear = 0x4;
    static constexpr u32 flag_dirty = 0x8;
    static constexpr u32 flag_update_pending = 0x10;
    // Upscaled by the front end's shader: the display scale stays at 1.
    static constexpr u32 flag_content_scaling_disabled = 0x20;
    // 32-bit screen-buffer lines padded to 64 bytes (epoc95 and later).
    static constexpr u32 flag_buffer_lines_padded = 0x40;
    // The guest screen buffer's pixels follow a header of this size.
    static constexpr u32 screen_buffer_header_size = 32;

    int number = 0;
    int rotation = 0;          // degrees of the current mode: 0, 90, 180 or 270
    int software_rotation = 0; // applied to the arrow keys while the orientation is locked
    u8 refresh_rate = 60;
    float display_scale_factor = 1.0f; // the composed bitmap is the mode times this
    float native_scale_x = 1.0f;       // the front end's factors
    float native_scale_y = 1.0f;
    float upscale = -1.0f; // handed to the front end's upscale shader
    u64 screen_texture = 0; // driver bitmap of the composed screen
    u64 dsa_bitmap = 0;     // driver bitmap of the guest screen buffer
    u32 flags = 0;
    vec2 absolute_pos; // where the front end put the screen in its frame

    epoc::display_mode display_mode = display_mode_color16ma;
    epoc::display_mode fb_mode = display_mode_color16ma;
    epoc::display_mode fb_default_mode = display_mode_color16ma;
    epoc::display_mode dsa_bitmap_mode = display_mode_none;

    struct vsync_state {
        u64 last_tick_us = 0;
        u8 rate = 0;
    } vsync;
    struct fps_state {
        u64 window_start_us = 0;
        u32 frames = 0;
        u32 last_second = 0;
    } fps;

    config::screen config;
    u8 crr_mode = 0;
    u8 physical_mode = 0; // the first valid mode with rotation 0

    std::unique_ptr<window> root;                // the tree's top, no client
    std::unique_ptr<window_group> builtin_group; // focusable, no client; only when asked
    window_group *focus = nullptr;
    window_group *default_owning_group = nullptr;
    screen *next = nullptr;

    kernel::chunk *screen_buffer_chunk = nullptr; // pixels start 32 bytes in
    bool direct_mapped = false;                   // a client asked for the buffer's address
    bool sync_screen_buffer = false;
    u32 min_buffer_width = 0; // pixels
    s32 dsa_usage = 0;
    common::region damage; // what the next redraw must draw again
    u8 damage_pending = 0;
    // Screens with padded lines and no automatic clearing redraw what new
    // surface frames show through instead of the whole screen.
    bool collects_damage() const { return (flags & flag_buffer_lines_padded) && !(flags & flag_auto_clear); }
    std::map<int, rect> pointer_areas; // by mode index
    vec2 pointer_cursor_pos;

    std::mutex screen_mutex;

    screen();
    // Makes the root window, and the built-in group when asked.
    screen(int number, const config::screen &conf, bool make_builtin_group = false);
    ~screen();
    screen(const screen &) = delete;
    screen &operator=(const screen &) = delete;

    // The current mode; a screen without modes answers an empty one.
    const screen_mode &current_mode() const;
    const screen_mode *mode_info(int index) const;
    int total_screen_mode() const { return static_cast<int>(config.modes.size()); }
    // Size of the physical mode.
    vec2 size() const;
    // The front-most group: the root's first child.
    window *get_group_chain() const;
    // Colours for colour modes, else grey levels; the other is 0.
    void get_max_num_colors(int &colours, int &greys) const;

    // Bytes per buffer line at mode m: the current mode's width, at least
    // min_buffer_width, padded for 32-bit lines when the screen says so.
    int screen_buffer_byte_width(epoc::display_mode m) const;
    int screen_buffer_byte_width() const { return screen_buffer_byte_width(display_mode); }
    // Line width times the current mode's height.
    u64 screen_buffer_size(epoc::display_mode m) const;
    // Pixel bytes the chunk has committed after its header; 0 without one.
    u64 screen_buffer_committed() const;
    // Host address of the first pixel; null without a buffer.
    u8 *screen_buffer_ptr();
    // Size of the composed screen bitmap: the current mode at the display scale.
    vec2 bitmap_size() const;

    // Stores the factors; the display scale becomes the smaller one (at
    // least 1), or 1 while the shader upscales. Call it with the screen
    // mutex held, as the redraw callbacks are.
    void set_native_scale_factor(drivers::graphics_driver *driver, float scale_x, float scale_y);
    // Resizes the composed bitmap to the current mode at `factor` and marks
    // the screen dirty.
    void try_change_display_rescale(drivers::graphics_driver *driver, float factor);

    // Nothing for an index outside the list or of an invalid mode.
    void set_screen_mode(window_server *server, drivers::graphics_driver *driver, int index);
    // Locked orientation: only the arrow keys turn. Otherwise the first valid
    // mode of that rotation becomes current, if there is one.
    void set_rotation(window_server *server, drivers::graphics_driver *driver, int degrees);
    void set_orientation_lock(drivers::graphics_driver *driver, bool lock);

    // Focus goes to the front-most focusable group that has a client; on the
    // focus screen, to another screen's when this one has none. `destroying`
    // gets no focus-lost event. Answers the group given focus.
    window_group *update_focus(window_server *server, window_group *destroying);

    void restore_from_config(drivers::graphics_driver *driver, const tavrin::config::app_setting &setting,
                             window_server *server);
    void store_to_config(drivers::graphics_driver *driver, tavrin::config::app_setting &setting);

    // Microseconds to wait for the next refresh tick; 0 right after a change
    // of rate and when a tick has passed.
    u64 vsync_delay_us();
    // The same at a given steady-clock time.
    u64 vsync_delay_us(u64 now_us);

    // Ids start at 1; a freed slot is reused. Removing 0 or an id never
    // given out answers false.
    std::size_t add_screen_redraw_callback(void *userdata, screen_redraw_callback cb);
    bool remove_screen_redraw_callback(std::size_t id);
    void fire_screen_redraw_callbacks(bool count_frame);
    std::size_t add_focus_change_callback(void *userdata, focus_change_callback cb);
    bool remove_focus_change_callback(std::size_t id);
    void fire_focus_change_callbacks(focus_change_property prop);
    std::size_t add_screen_mode_change_callback(void *userdata, screen_mode_change_callback cb);
    bool remove_screen_mode_change_callback(std::size_t id);
    void fire_screen_mode_change_callbacks(int previous_mode);

    // Direct screen access on this screen.
    // The first access starts the buffer's tracking afresh.
    void ref_dsa_usage();
    void deref_dsa_usage() { dsa_usage = dsa_usage > 0 ? dsa_usage - 1 : 0; }
    // Marks the visible regions stale (true) or current (false). While a
    // direct access runs they are recomputed at once, without a full
    // redraw: the access must not draw over a window now in front.
    void need_update_visible_regions(bool stale);
    // Recomputes every client window's visible region, front to back, and
    // tells the direct accesses of the windows whose region changed.
    void recalculate_visible_regions(bool mark_dirty);
    // Aborts every direct access on the screen with that reason.
    void abort_all_dsas(int reason);

    // Frames counted in the last full second of redraws.
    u32 last_second_frames() const { return fps.last_second; }

    framebuffer_depth_tracker depth_tracker;
    framebuffer_observer observer;

    void reset_framebuffer_tracking();
    void mark_direct_framebuffer_mapped();
    // Finds the depth the guest writes in and the rows it changed; true when
    // either changed.
    bool update_direct_framebuffer(framebuffer_update_source source);
    bool is_framebuffer_upside_down() const;
    // Rectangles as left, top, right, bottom; only the first
    // max_update_rects count, and their union is built once, cut to the
    // allowed area.
    static common::region explicit_framebuffer_update_region(const rect *rects, u32 count,
                                                             const common::region &allowed, bool whole_allowed);
    // What one update of the guest screen buffer names at most.
    static constexpr std::size_t max_update_rects = 1u << 16;
    // The guest's rectangles (x, y, width, height) as the updates take them,
    // left, top, right, bottom with the far edges held to an int; the first
    // max_update_rects only.
    static std::vector<rect> update_corners(const rect *rects, std::size_t count);
    // Uploads the guest buffer into dsa_bitmap and draws the dirty rows, the
    // given rectangles or the whole buffer into the composed bitmap. The
    // caller holds the screen mutex, and the kernel lock when `kern` is
    // given: both are released while the driver makes the bitmap, unless
    // `may_unlock` is false (a caller holding a lock taken after the kernel
    // lock): then a missing bitmap leaves the rows dirty for later.
    void present_framebuffer(drivers::graphics_driver *driver, kernel_system *kern, const rect *rects, u32 count,
                             bool may_unlock = true);
    // Copies the composed screen back into the guest buffer; waits for the
    // driver, so only for callers that may.
    void sync_screen_buffer_data(drivers::graphics_driver *driver);
    // The same for the redraw tick, which may not wait under the kernel
    // lock: asks the driver for the composed screen, and a later tick copies
    // it in once it has arrived, unless the screen moved on meanwhile. One
    // read at a time.
    void request_copy_back(drivers::graphics_driver *driver);
    void collect_copy_back(drivers::graphics_driver *driver);
    bool copy_back_pending() const { return copy_back != nullptr; }

    // Saved states: modes, focus, tracking, the flags that say what must be
    // recomputed, then the root's and the built-in group's state.
    void snapshot_state(kernel::state_archive &archive);
    // After a restore that changed the mode: the direct-access bitmap goes,
    // the composed bitmap follows the mode, the mode-change callbacks run.
    void apply_restored_mode(drivers::graphics_driver *driver, int previous_mode);

    // Composes the visible windows back to front into the bound (or, with
    // bind, the screen's) bitmap; true when a window drew.
    bool redraw(drivers::graphics_command_builder &builder, bool bind);
    // Whether the last composition cleared the screen: it was dirty, or
    // collected damage made it so.
    bool redrew_in_full() const { return last_redraw_full; }
    // Follows the current mode at the display scale and composes again.
    void resize(drivers::graphics_driver *driver);
    void deinit(drivers::graphics_driver *driver);
    void discard_dsa_texture(drivers::graphics_driver *driver);

    // Composes the screen into its bitmap (made by the caller beforehand),
    // then runs the redraw callbacks; the caller holds the kernel lock and
    // the screen mutex. Only resize copies the screen back into the buffer.
    void redraw(drivers::graphics_driver *driver);
    // The periodic frame: composes, shows the guest buffer over the windows
    // where it changed (all of it after a full redraw) when a client maps it
    // or has direct access, and runs the redraw callbacks once. Locks as
    // redraw; none is released.
    void compose_frame(drivers::graphics_driver *driver, kernel_system *kern);
    // The driver bitmap the guest buffer needs before it can be presented:
    // false when there is one of the right depth or no one looks at the
    // buffer; else its side and depth.
    bool wants_dsa_bitmap(vec2 &size, u32 &bpp) const;
    // Takes a buffer bitmap made for `mode`; false (the caller destroys it)
    // when one exists already or the screen moved on meanwhile.
    bool adopt_dsa_bitmap(u64 handle, epoc::display_mode mode, vec2 size);
    // A guest that opened the buffer chunk itself draws into it: counts as
    // mapping it. `server_refs` is what the window server holds on it.
    s32 buffer_server_refs = 0;
    bool buffer_opened_by_guest() const;
    // Takes a composed bitmap of `size` made by `driver` (0 forgets it).
    void use_bitmap(drivers::graphics_driver *driver, u64 handle, vec2 size);
    // Asks the driver for the composed bitmap without waiting for it, for
    // callers whose locks may not wait on the driver's thread; a later
    // collect takes it. One request at a time.
    void request_screen_bitmap(drivers::graphics_driver *driver);
    // Takes the requested bitmap once the driver made it (or destroys it
    // when the screen has one of that driver already).
    void collect_screen_bitmap(drivers::graphics_driver *driver);
    bool screen_bitmap_requested() const { return bitmap_request != nullptr; }
    drivers::graphics_driver *bitmap_driver() const { return texture_driver; }

private:
    friend class tavrin::window_server;

    template <typename F>
    struct callback_list {
        struct slot {
            void *userdata = nullptr;
            F cb;
        };
        std::mutex lock;
        common::identity_container<slot> slots{[](slot &s) { return !s.cb; }, [](slot &s) { s = slot{}; }};

        std::size_t add(void *userdata, F cb);
        bool remove(std::size_t id);
        template <typename... Args>
        void fire(Args &&...args);
    };
    callback_list<screen_redraw_callback> redraw_callbacks;
    callback_list<focus_change_callback> focus_callbacks;
    callback_list<screen_mode_change_callback> mode_callbacks;

    // The driver that made screen_texture, and the size the bitmap has now.
    drivers::graphics_driver *texture_driver = nullptr;
    vec2 texture_size;
    // The read of the composed screen the driver has not answered yet.
    std::shared_ptr<screen_readback> copy_back;
    // The composed bitmap asked for and not taken yet.
    std::shared_ptr<screen_bitmap_request> bitmap_request;
    void abandon_bitmap_request();
    bool last_redraw_full = false;

    // Writes a composed image of tight rows at fb_mode into the buffer,
    // leaving out the windows with direct screen access; with a read, only
    // the rows that still hold what they held when it was asked for and
    // that the screen showed then. What it writes is kept out of presents
    // until the guest changes it.
    void write_back(std::vector<u8> &image, const screen_readback *read = nullptr);
    // Forgets the read without asking the driver again.
    void abandon_copy_back();

    // Records a resize of screen_texture when the mode or the display scale
    // moved since it was made.
    void follow_bitmap_size(drivers::graphics_command_builder &builder);
    // redraw and present_framebuffer without their callbacks.
    bool compose_now(drivers::graphics_driver *driver, bool *drew);
    bool present_now(drivers::graphics_driver *driver, kernel_system *kern, const rect *rects, u32 count,
                     bool may_unlock);
    // Records the buffer's upload and its drawing into the composed bitmap;
    // false when there is nothing to draw.
    bool record_framebuffer(drivers::graphics_command_builder &builder, kernel_system *kern, const rect *rects,
                            u32 count);
    void count_frame();
};

} // namespace tavrin::epoc
