// The canvas base: geometry, visibility, the pending segment, surfaces,
// pacing and the window commands every drawable window shares. Threads as
// in winuser.h.

#include <services/window/classes/winuser.h>

#include "canvas_util.h"

#include <services/fbs/bitmap.h>
#include <services/window/bitmap_cache.h>
#include <services/window/classes/dsa.h>
#include <services/window/classes/gctx.h>
#include <services/window/classes/store.h>
#include <services/window/classes/wingroup.h>
#include <services/window/client.h>
#include <services/window/screen.h>
#include <services/window/window.h>

#include <services/context.h>

#include <common/epocver.h>
#include <common/log.h>
#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>
#include <kernel/kernel.h>
#include <kernel/ntimer.h>
#include <kernel/state_archive.h>
#include <kernel/svc/call_support.h>
#include <kernel/thread.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>

namespace tavrin::epoc {

using canvas_detail::read_edges;

namespace {

// The values are matched against cmd.type in execute_canvas_command, so they are part of the
// client's protocol and must not be renumbered. They are not in numeric order. A number without a
// case there falls to its default branch, and execute_command then answers not_supported.
enum canvas_opcode : u16 {
    canvas_destroy = 0,
    canvas_set_extent = 1,
    canvas_set_extent_err = 2,
    canvas_set_pos = 8,
    canvas_set_size = 9,
    canvas_set_size_err = 10,
    canvas_position = 11,
    canvas_abs_position = 12,
    canvas_size = 13,
    canvas_activate = 14,
    canvas_inquire_offset = 25,
    canvas_pointer_filter = 26,
    canvas_set_pointer_capture = 27,
    canvas_set_pointer_grab = 28,
    canvas_set_background_color = 30,
    canvas_set_visible = 32,
    canvas_scroll = 33,
    canvas_scroll_clip = 34,
    canvas_scroll_rect = 35,
    canvas_scroll_clip_rect = 36,
    canvas_store_value = 49,
    canvas_set_op50 = 50,
    canvas_set_color = 53,
    canvas_set_corner_type = 54,
    canvas_set_shape = 55,
    canvas_set_background_color_or_none = 39,
    canvas_set_required_display_mode = 65,
    canvas_alloc_pointer_buffer = 74,
    canvas_set_fade = 92,
    canvas_set_non_fading = 93,
    canvas_get_display_mode = 99,
    canvas_is_faded = 100,
    canvas_enable_visibility_events = 117,
    canvas_enable_alpha = 119,
    canvas_window_group_above = 120,
    canvas_set_capture_priority = 121,
    canvas_get_capture_priority = 122,
    canvas_set_background_surface = 131,
    canvas_set_surface_configuration = 138,
    canvas_remove_background_surface = 140,
    canvas_get_surface_configuration = 142,
    canvas_set_surface_transparency = 147,
    canvas_nop_149 = 149,
    canvas_fix_native_orientation = 153,
};

// Sent as the event's code by report_visiblity_change; one of the three states below goes into the
// first four bytes of the event's data.
constexpr u32 event_window_visibility_changed = 25;
constexpr u32 visibility_partially_visible = 1;
constexpr u32 visibility_not_visible = 2;
constexpr u32 visibility_fully_visible = 5;

// The guest's surface-configuration record.
constexpr u32 surface_config_min_size = 56;
// Layout as read and written by the two configuration methods: the record's size at 0, the surface
// id at 4, the orientation at 20, two rectangles of four edges each at 24 and 40, and in the
// 60-byte form a flip word at 56.
constexpr u32 surface_config_full_size = 60;

// Accepts null, which lets callers test a parent or child pointer directly and lets the walk in
// is_visible end at a missing parent.
bool is_client_canvas(const window *w) { return w && w->kind == window_kind::client; }

// Walks depth first and calls fn for a window before the windows under it. The sibling link is
// read after fn returns, so fn must not unlink or delete the window it is given.
void for_each_canvas_below(window *win, const std::function<void(canvas_base *)> &fn) {
    for (window *c = win->child; c; c = c->sibling) {
        if (auto *canvas = is_client_canvas(c) ? dynamic_cast<canvas_base *>(c) : nullptr) {
            fn(canvas);
        }
        // Done for every child, a client canvas or not, so canvases under another kind of window
        // are reached too.
        for_each_canvas_below(c, fn);
    }
}

// Gives 0 without a server or timer. schedule_update still works with that: its due time is then
// one refresh period, or 0 when the screen has no refresh rate.
u64 now_us(window_server *ws) {
    ntimer *timer = ws ? ws->get_ntimer() : nullptr;
    return timer ? timer->microseconds() : 0;
}

// The version sits in the low 32 bits of the client's protocol value. The cast keeps it comparable
// with the epocver constants.
int os_version(const window_server_client *client) {
    return client ? static_cast<int>(client->protocol() & 0xFFFFFFFF) : 0;
}

} // namespace

// A new window starts at its parent's absolute position and takes its parent's size, or the whole
// screen's size directly under the top canvas. It carries flag_visible but not flag_activated, so
// is_visible stays false until the client sends canvas_activate.
canvas_base::canvas_base(window_server_client *client, screen *scr, window *parent, window_type type,
                         epoc::display_mode mode, u32 handle)
    : canvas_interface(client, scr, parent, window_kind::client)
    , dmode(mode)
    , win_type(type) {
    client_handle = handle;
    flags = flag_visible;
    if (parent) {
        set_position(0);
    }
    if (auto *above = dynamic_cast<canvas_interface *>(parent)) {
        abs_rect.top = above->absolute_position();
    }
    if (auto *above = is_client_canvas(parent) ? dynamic_cast<canvas_base *>(parent) : nullptr) {
        abs_rect.size = above->size();
    } else if (parent && parent->kind == window_kind::top_canvas && scr) {
        abs_rect.size = scr->size();
    } else {
        LOG_ERROR(service_window, "Parent is not a window client type!");
    }
    // With this flag set, canvas_set_required_display_mode leaves dmode alone and only reports it.
    if (os_version(client) >= static_cast<int>(epocver::epoc94)) {
        flags |= flag_display_mode_fixed;
    }
    if (scr) {
        scr->flags |= screen::flag_visible_regions_stale;
    }
}

canvas_base::~canvas_base() {
    // A direct access must not reach the window once it is gone.
    const std::vector<dsa *> accesses = active_dsas;
    // The loop runs over a copy, so it stays valid if an abort takes its entry out of active_dsas
    // through remove_dsa_active.
    for (dsa *d : accesses) {
        d->abort(dsa::abort_region_changed);
    }
    // Contexts stop drawing into a window that goes away under them.
    for (graphic_context *ctx : attached_contexts) {
        ctx->detach_from_window();
    }
    attached_contexts.clear();
    // Each observer is popped before it is called, and the loop asks the list again every time. An
    // observer that removes itself or another one inside the call therefore breaks no iterator.
    while (!observers.empty()) {
        canvas_observer *obs = observers.back();
        observers.pop_back();
        obs->on_window_destroyed(this);
    }
    // A report still scheduled would reach a window that is gone.
    if (visibility_report_pending) {
        if (window_server *ws = get_ws()) {
            ws->cancel_visibility_report(visibility_report_id);
        }
    }
    visibility_report_pending = false;
    // No redraw is scheduled from here: the server may be going down, its
    // timers stopped; the dirty screen is redrawn at its next tick.
    change_visibility(false, false);
    remove_from_sibling_list();
    // Needed besides change_visibility, which returns at once for a window that is already hidden
    // and then marks nothing.
    if (scr) {
        scr->flags |= screen::flag_visible_regions_stale;
    }
    // The redraw queue refers to windows by pointer, so its entries for this one have to go before
    // the memory does.
    if (client) {
        client->redraws.remove_events(this);
    }
    // A pointer grab must not outlive its window.
    if (window_server *ws = get_ws()) {
        ws->pointer_walker.release_grab(this);
    }
}

// The same calls serve saving and loading, so their order is the layout of the state: a field
// moved, added or dropped here changes what an existing state means.
void canvas_base::snapshot_state(kernel::state_archive &archive) {
    window::snapshot_state(archive);
    // Remembered because a load overwrites abs_rect. When saving, the size cannot differ and the
    // block at the end is skipped.
    const vec2 old_size = abs_rect.size;
    archive(dmode, win_type, pos, abs_rect, clear_color_enable, surface_translucent, attached_contexts, clear_color,
            filter);
    archive(visible_region, shape_region, op49_value, text_cursor_pos, pointer_capture_priority,
            max_pointer_buffer_size);
    // The observers are not the guest's: each adds and removes itself (a
    // video player or an EGL surface outside the state, an animation with
    // the window), so the list stays the live one across a load.
    archive(next_update_us, frame_window_start_us, frames, active_dsas, redraw_rect, update_requests);
    archive(last_clip_command);
    archive.visit(background_attachment);
    archive.visit(overlay_attachment);
    gdi_store_command_segment::snapshot_state(archive, pending_segment);
    // Runs after every field is in place, so an observer that looks at the window from its
    // callback sees the loaded state and not a mixture.
    if (!(old_size == abs_rect.size)) {
        resize_on_restore = true;
        for (canvas_observer *obs : observers) {
            obs->on_window_size_changed(this);
        }
    }
}

// The screen's mode wins over the window's own. The commands canvas_get_display_mode and
// canvas_set_required_display_mode answer with dmode instead, so the two can differ.
epoc::display_mode canvas_base::display_mode() const { return scr ? scr->display_mode : dmode; }

window_group *canvas_base::get_group() {
    window *group = group_above();
    return group && group->kind == window_kind::group ? static_cast<window_group *>(group) : nullptr;
}

// The window and each client window above it must be both activated and visible; the walk stops at
// the first parent of another kind. An activated, visible child under a hidden parent is therefore
// not visible.
bool canvas_base::is_visible() const {
    for (const window *w = this; is_client_canvas(w); w = w->parent) {
        if ((w->flags & (flag_activated | flag_visible)) != (flag_activated | flag_visible)) {
            return false;
        }
    }
    return true;
}

// surface_translucent counts only while a background surface is attached. Attaching or detaching
// one can thus change the answer, which is why those methods ask for new visible regions.
bool canvas_base::is_translucent() const {
    return (flags & flag_transparent) || (surface_translucent && background_attachment.surface);
}

// A window with fixed native orientation that is exactly as large as the current screen mode gets
// the screen's own size() instead. One of another size keeps its extent, as does a window without
// the flag.
vec2 canvas_base::size_for_egl_surface() const {
    if ((flags & flag_fixed_native_orientation) && scr && abs_rect.size == scr->current_mode().size) {
        return scr->size();
    }
    return abs_rect.size;
}

// Joins the visible regions of the client windows below, at any depth, without this window's own.
// A child of another kind is skipped together with what lies under it.
common::region canvas_base::descendants_visible_region() const {
    common::region result;
    for (const window *c = child; c; c = c->sibling) {
        if (const auto *canvas = is_client_canvas(c) ? dynamic_cast<const canvas_base *>(c) : nullptr) {
            result.add_region(canvas->visible_region);
            result.add_region(canvas->descendants_visible_region());
        }
    }
    return result;
}

// On a screen that collects damage the background surface shows through the
// child windows too, which are drawn over it.
common::region canvas_base::surface_visible_region() const {
    if (!background_attachment.surface || !scr || !scr->collects_damage()) {
        return visible_region;
    }
    common::region shown = visible_region;
    common::region below = descendants_visible_region();
    // Children may reach beyond this window, but the surface is looked for only inside its
    // rectangle.
    below.clip(abs_rect);
    shown.add_region(below);
    return shown;
}

// Limits drawing to the screen's damaged part while damage is pending. Otherwise all of the given
// region has to be drawn.
common::region canvas_base::drawing_area(const common::region &shown) const {
    if (!scr || !scr->damage_pending) {
        return shown;
    }
    return shown.intersect(scr->damage);
}

// Creates the segment when there is none and leaves it empty. open_pending_segment is the way in
// that also puts the last clip command first.
std::vector<gdi_store_command> &canvas_base::pending_commands() {
    if (!pending_segment) {
        pending_segment = std::make_unique<gdi_store_command_segment>();
    }
    return pending_segment->commands;
}

// Readers get one shared empty list when nothing is pending, so looking at the commands never
// creates a segment.
const std::vector<gdi_store_command> &canvas_base::pending_commands() const {
    static const std::vector<gdi_store_command> none;
    return pending_segment ? pending_segment->commands : none;
}

// An event for a window that cannot be seen is dropped, not kept until it is shown again.
void canvas_base::queue_event(const epoc::event &evt) {
    if (!is_visible()) {
        LOG_TRACE(service_window, "The client window 0x{:X} is not visible, and can't receive any events",
                  client_handle);
        return;
    }
    window::queue_event(evt);
}

// Builds the priority from the parent's, with four bits for each level of nesting. If the parent
// reports level 3, this window uses level 2, a shift of 8, and ordinal position 2 adds 0x200 to
// the parent's value. Positions above 15 count as 15, and so do negative ones, which the unsigned
// cast makes huge. Once level 0 is reached, deeper windows all add to the lowest four bits.
int canvas_base::redraw_priority(int *level) {
    const int p = ordinal_position(false);
    int l = 0;
    auto *above = dynamic_cast<canvas_interface *>(parent);
    const int q = above ? above->redraw_priority(&l) : 0;
    if (l > 0) {
        --l;
    }
    if (level) {
        *level = l;
    }
    return q + (std::min(static_cast<unsigned>(p), 15u) << (4 * l));
}

// The base has no picture of its own to draw and reports that nothing was drawn.
bool canvas_base::draw(drivers::graphics_command_builder &) { return false; }

void canvas_base::handle_extent_changed(const vec2 &, const vec2 &) {}

// True tells scroll_command to ask for an update, so by default a scroll leads to a redraw without
// any drawing being moved here.
bool canvas_base::scroll(const rect &, const vec2 &, const rect &) { return true; }

// The request is counted even when the window cannot be seen and nothing gets scheduled. The
// requesting thread may be put to sleep until the frame is due.
void canvas_base::try_update(kernel::thread *requester) {
    ++update_requests;
    schedule_update(requester, true);
}

u64 canvas_base::stored_bytes() const { return pending_segment ? pending_segment->stored_bytes() : 0; }

// True means the record must be dropped. False means it fits and that the client's account covers
// it, so a check can raise or lower the charge. With 10 steps held, a need of 4 steps passes
// without asking the account, as 5 is not more than 4 + 1; a need of 3 steps goes to charge_store,
// which lowers the charge.
bool canvas_base::store_full(const gdi_store_command &cmd, u64 copies) {
    const u64 now = stored_bytes();
    const u64 need = now + copies * stored_bytes_of(cmd);
    // What is held never passes max_stored_bytes; the account is asked only
    // when the store outgrows it or has shrunk far below it.
    const u64 held = store_charge_.bytes();
    if ((need <= held && held / 2 <= need + store_charge_step) || (need <= max_stored_bytes && charge_store(need)))
        [[likely]] {
        store_full_logged_ = false;
        return false;
    }
    // One warning for each spell of fullness: the flag is cleared by the next record that fits.
    if (!store_full_logged_) {
        log_store_full(now, need <= max_stored_bytes);
    }
    return true;
}

// Charges ahead so that small records do not each go to the account: an eighth is added and the
// sum rounded up to whole steps. 16 steps of drawing are charged as 18, and a single byte as one
// step. The headroom stops at max_stored_bytes, but the result never falls below the bytes asked
// for.
u64 canvas_base::store_charge_for(u64 bytes) {
    if (bytes == 0) {
        return 0;
    }
    const u64 ahead = (bytes + bytes / 8 + store_charge_step - 1) / store_charge_step * store_charge_step;
    return std::max(bytes, std::min(ahead, max_stored_bytes));
}

// hold takes the total wanted and not the difference, so the same call serves growing and
// shrinking.
bool canvas_base::charge_store(u64 need) {
    // Refused in steps: what a refused step leaves stays for the client's
    // other, smaller needs.
    return store_charge_.hold(client ? client->memory_account() : nullptr, store_charge_for(need));
}

// Sets the charge to what the present drawing needs, headroom included. With nothing stored that
// is zero.
void canvas_base::give_back_store_charge() {
    store_charge_.hold(client ? client->memory_account() : nullptr, store_charge_for(stored_bytes()));
}

// A load replaces the drawing without passing store_full, so the charge has to be fitted
// afterwards. A charge that is too large is lowered whatever grow says. One that is too small is
// raised only with grow set; if the account refuses, the whole stored drawing goes, not a part of
// it.
void canvas_base::settle_restored_store(bool grow) {
    const u64 want = store_charge_for(stored_bytes());
    if (want <= store_charge_.bytes()) {
        give_back_store_charge();
        return;
    }
    if (grow && !store_charge_.hold(client ? client->memory_account() : nullptr, want)) {
        LOG_WARN(service_window, "Window {}: the loaded state's {} bytes of drawing do not fit its client's budget",
                 client_handle, stored_bytes());
        drop_stored_drawing();
        give_back_store_charge();
    }
}

void canvas_base::drop_stored_drawing() { pending_segment.reset(); }

void canvas_base::log_store_full(u64 now, bool budget) {
    if (budget) {
        LOG_WARN(service_window, "Window {} keeps {} bytes of drawing and its client's budget has no room: more is "
                 "dropped until it has", client_handle, now);
    } else {
        LOG_WARN(service_window, "Window {} keeps {} bytes of drawing: more is dropped until it has room",
                 client_handle, now);
    }
    store_full_logged_ = true;
}

// With take set, cmd is moved from and must not be used again by the caller; otherwise it is
// copied. The limit is not checked here: callers ask store_full first, as add_draw_command does.
void canvas_base::record_pending(gdi_store_command &cmd, bool take) {
    if (win_type == window_type_blank) {
        return;
    }
    // Most records are shapes into a segment already begun: nothing to
    // remember, nothing to pin.
    const bool clip = cmd.type >= gdi_store_command_set_clip_rect_single && cmd.type <= gdi_store_command_disable_clip;
    if (pending_segment && !clip && cmd.type != gdi_store_command_draw_bitmap) [[likely]] {
        if (take) {
            pending_segment->add_command(std::move(cmd));
        } else {
            pending_segment->add_command(cmd);
        }
        return;
    }
    record_pending_rare(cmd, take);
}

// A record that does not fit is dropped without telling the caller, and cmd is then left as it
// was.
void canvas_base::add_draw_command(gdi_store_command &cmd) {
    if (!store_full(cmd)) {
        record_pending(cmd, true);
    }
}

// A new segment knows nothing of the ones before it, so the clip still in force becomes its first
// record. Without that, the shapes that follow would be replayed without the clip they were drawn
// under.
gdi_store_command_segment &canvas_base::open_pending_segment() {
    if (!pending_segment) {
        pending_segment = std::make_unique<gdi_store_command_segment>();
        if (last_clip_command.type != gdi_store_command_none) {
            pending_segment->add_command(last_clip_command);
        }
    }
    return *pending_segment;
}

// Where a run of records grows the window's drawing: one check of the limit
// for the whole run, as store_full makes it for each record.
u64 canvas_base::draw_run_room(u64 copies, bool first_fits) {
    const u64 now = stored_bytes();
    // Counts the bare records only, so a run is meant for commands that own no further memory.
    const u64 each = copies * sizeof(gdi_store_command);
    // Whole records only: with 1000 bytes left and 300 bytes for each record, the room is 3.
    u64 room = now < max_stored_bytes ? (max_stored_bytes - now) / each : 0;
    // A run takes its room from the client's account in steps, as single
    // records do: a run that ends early leaves the rest to others.
    room = std::min(room, run_charge_records);
    if (room != 0 && now + room * each > store_charge_.bytes() && !charge_store(now + room * each)) {
        // The account refused the full run, but what is already charged can still be used. With
        // 1000 bytes held, 400 stored and 200 for each record, 3 records remain.
        const u64 held = store_charge_.bytes();
        room = held > now ? (held - now) / each : 0;
    }
    // With first_fits the caller has already had the first record accepted, so the run gets at
    // least that one even when the sum leaves no room.
    const u64 granted = first_fits ? std::max<u64>(room, 1) : room;
    if (granted != 0) {
        store_full_logged_ = false;
    }
    return granted;
}

// Room is checked before the segment is opened, so a refused run leaves no new segment behind.
// After true, end_draw_run has to follow to return unused room.
bool canvas_base::begin_draw_run(draw_run &run) {
    if (win_type == window_type_blank || draw_run_room(1) == 0) {
        return false;
    }
    start_draw_run(run, 1);
    return true;
}

// The segment is opened before the room is worked out, because the clip record it may begin with
// takes room too. The run keeps a plain pointer to the segment, so the pending segment must not be
// replaced or dropped before end_draw_run.
void canvas_base::start_draw_run(draw_run &run, u64 copies) {
    gdi_store_command_segment &seg = open_pending_segment();
    run.segment = &seg;
    // An index and not a pointer, since the command list may move its records as the run appends
    // to it.
    run.first = seg.commands.size();
    run.room = draw_run_room(copies, true);
}

void canvas_base::end_draw_run(draw_run &run) {
    run.segment = nullptr;
    run.room = 0;
    // What the run took room for and did not use goes back.
    settle_store_charge();
}

// Handles the first record of a segment, clip changes and bitmaps. The segment is opened before
// last_clip_command is replaced: the other way round, a clip command that begins a segment would
// be recorded twice, once as the remembered clip and once as itself.
void canvas_base::record_pending_rare(gdi_store_command &cmd, bool take) {
    open_pending_segment();
    // The range test relies on the clip record types standing next to each other in their enum. A
    // type placed between these two would be taken for a clip.
    if (cmd.type >= gdi_store_command_set_clip_rect_single && cmd.type <= gdi_store_command_disable_clip) {
        last_clip_command = cmd;
    }
    // Both pictures must be captured, or the command is left out. The segment opened above stays.
    if (cmd.type == gdi_store_command_draw_bitmap && !snapshot_bitmaps(cmd)) {
        return;
    }
    if (take) {
        pending_segment->add_command(std::move(cmd));
    } else {
        pending_segment->add_command(cmd);
    }
}

namespace {

// What a stored bitmap command draws: the record as it was when drawn, and
// the cache's hold on the texture made from its pixels then.
struct bitmap_snapshot {
    // The command points at object, so the snapshot has to live as long as the command; keep_alive
    // sees to that. texture_charge is shared by the snapshots in this window that use the same
    // texture.
    bitwise_bitmap object{};
    std::shared_ptr<u64> retained;
    std::shared_ptr<common::host_memory_charge> texture_charge;
};

// The record's fields up to the in-shared-heap flag.
constexpr std::size_t snapshot_record_bytes = 73;

} // namespace

// Turns the command's bitmap pointers into pointers to private copies, with textures made from the
// pixels as they are now, so that later changes to the bitmaps do not alter drawing already
// stored. False tells the caller to drop the command. Without a cache or driver, the command is
// kept with its pointers unchanged.
bool canvas_base::snapshot_bitmaps(gdi_store_command &cmd) {
    window_server *ws = get_ws();
    bitmap_cache *cache = ws ? ws->get_bitmap_cache() : nullptr;
    drivers::graphics_driver *driver = ws ? ws->get_graphics_driver() : nullptr;
    if (!cache || !driver) {
        return true;
    }
    gdi_store_command_draw_bitmap_data &d = cmd.payload.draw_bitmap;
    std::vector<gdi_store_command> uploads;
    const auto snapshot = [&](void *&pointer, u64 &texture, u32 bitwise_flag) {
        // Nothing to do for an absent bitmap, or for one already captured. In the second case the
        // pointer leads to a bitwise_bitmap, and the cast to fbsbitmap below would be wrong.
        if (!pointer || (d.flags & bitwise_flag)) {
            return true;
        }
        fbsbitmap *bmp = static_cast<fbsbitmap *>(pointer)->final_clean();
        // The cache's check is the server's accessor: a record outside the
        // chunks is dropped there with its log line.
        const std::optional<bitmap_memory> mem = cache->check(bmp);
        if (!mem) {
            return false;
        }
        auto snap = std::make_shared<bitmap_snapshot>();
        // Only the leading part of the record is copied; the rest of object keeps the zeros it was
        // created with.
        std::memcpy(static_cast<void *>(&snap->object), &mem->fields, snapshot_record_bytes);
        gdi_store_command upload;
        // The cache may fill in an upload command when the texture's pixels have yet to be sent.
        // It is collected here and submitted once both bitmaps have been handled.
        texture = cache->add_or_get(driver, *mem, nullptr, &upload, &snap->retained);
        if (upload.type == gdi_store_command_update_texture) {
            uploads.push_back(std::move(upload));
        }
        // Counted at four bytes a pixel whatever the bitmap's own depth: 320 by 240 gives 307200
        // bytes. The widening to 64 bits comes before the multiplication, so large sizes do not
        // wrap at 32 bits.
        const u64 texture_bytes = u64(mem->fields.header.width) * mem->fields.header.height * 4;
        if (texture && !(snap->texture_charge = snapshot_texture_charge(texture, texture_bytes))) {
            return false;
        }
        // The pointer and its flag change together: the flag tells later readers which type the
        // pointer has.
        pointer = &snap->object;
        d.flags |= bitwise_flag;
        cmd.keep_alive(snap);
        return true;
    };
    // Without its mask the source would paint what the mask hides: a
    // command whose either bitmap fails goes whole.
    const bool kept = snapshot(d.source, d.source_texture, gdi_store_bitmap_source_bitwise) &&
        snapshot(d.mask, d.mask_texture, gdi_store_bitmap_mask_bitwise);
    // The cache took the pixels as uploaded: they go up even when the
    // command does not stay.
    if (!uploads.empty()) {
        // The uploads are replayed through a segment of their own and submitted at once, without
        // waiting for the window's next redraw. The segment holds nothing but texture updates, so
        // the offset, scale and empty clip passed to the builder place no drawing.
        gdi_store_command_segment temp;
        temp.commands = std::move(uploads);
        drivers::graphics_command_builder builder;
        gdi_command_builder replay(driver, builder, *cache, drivers::filter_option::linear, vec2(0, 0), 1.0f,
                                   common::region(), false);
        replay.build_segment(temp);
        drivers::command_list list = builder.take_command_list();
        driver->submit_command_list(list);
    }
    return kept;
}

// Each texture is charged once for this window, however many stored commands draw it. The table
// holds weak pointers, so the charge is released with the last snapshot that shares it.
std::shared_ptr<common::host_memory_charge> canvas_base::snapshot_texture_charge(u64 texture, u64 bytes) {
    // Records of textures long gone are swept when the list has doubled.
    if (snapshot_texture_charges_.size() >= 2 * snapshot_charges_swept_at_ + 16) {
        std::erase_if(snapshot_texture_charges_, [](const auto &entry) { return entry.second.expired(); });
        // The number of survivors sets the next sweep: with 20 left, it comes when the table
        // reaches 56 entries, and with none left, at 16.
        snapshot_charges_swept_at_ = snapshot_texture_charges_.size();
    }
    std::weak_ptr<common::host_memory_charge> &known = snapshot_texture_charges_[texture];
    if (std::shared_ptr<common::host_memory_charge> held = known.lock()) {
        return held;
    }
    auto made = std::make_shared<common::host_memory_charge>();
    if (!made->hold(client ? client->memory_account() : nullptr, bytes)) {
        // The lookup above has already created an empty entry for this texture, which is taken out
        // again. That ends the life of the reference known, so it must not be used after this.
        snapshot_texture_charges_.erase(texture);
        LOG_WARN(service_window, "Window {}: its client's budget has no room for a bitmap of {} bytes: the drawing "
                 "is dropped", client_handle, bytes);
        return nullptr;
    }
    known = made;
    return made;
}

void canvas_base::set_visible(bool visible) { change_visibility(visible, true); }

// Does nothing when the state is already the wanted one. The destructor passes false for
// schedule_redraw, which leaves marks for a later redraw but starts no timer and recomputes no
// regions.
void canvas_base::change_visibility(bool visible, bool schedule_redraw) {
    if (((flags & flag_visible) != 0) == visible) {
        return;
    }
    if (visible) {
        flags |= flag_visible;
        requeue_pending_redraw();
        for_each_canvas_below(this, [](canvas_base *c) { c->requeue_pending_redraw(); });
    } else {
        flags &= ~flag_visible;
        if (client) {
            // Takes out what was queued before the window was hidden; queue_event refuses what
            // comes later. Only events of this window's own handle go, not those of its children.
            client->events.remove_events_of(client_handle);
        }
    }
    if (!scr) {
        return;
    }
    if (scr->collects_damage()) {
        // What the window and its children showed, and show now, is drawn
        // again; the rest of the screen keeps its picture.
        const auto shown = [this] {
            common::region r = visible_region;
            r.add_region(descendants_visible_region());
            return r;
        };
        // Damage is added on both sides of the recomputation. This first call catches the area
        // shown before the change, which matters when hiding; the one after it catches the area
        // shown now, which matters when showing.
        scr->damage.add_region(shown());
        // Regions already stale for other changes, or a window going away,
        // are left to the redraw, which makes it a full one.
        if (schedule_redraw && !(scr->flags & screen::flag_visible_regions_stale)) {
            scr->recalculate_visible_regions(false);
            scr->damage.add_region(shown());
        }
    } else {
        // Without damage tracking there is no smaller unit to mark, so the whole screen is drawn
        // again.
        scr->flags |= screen::flag_dirty;
    }
    if (schedule_redraw) {
        scr->need_update_visible_regions(true);
    } else {
        // A window going away: the redraw recomputes.
        scr->flags |= screen::flag_visible_regions_stale;
    }
    window_server *ws = get_ws();
    if (schedule_redraw && ws && ws->anim_scheduler) {
        ws->anim_scheduler->schedule(ws->get_graphics_driver(), scr, now_us(ws));
    }
}

void canvas_base::mark_screen_dirty() {
    if (scr) {
        scr->flags |= screen::flag_dirty;
        scr->need_update_visible_regions(true);
    }
}

// Activating a child under a parent that is not yet activated stops here. When the parent is
// activated later, the same method runs for it and reaches the children through the walk below.
void canvas_base::on_shown() {
    if (!is_visible()) {
        return;
    }
    if (scr) {
        scr->need_update_visible_regions(true);
    }
    requeue_pending_redraw();
    for_each_canvas_below(this, [](canvas_base *c) { c->requeue_pending_redraw(); });
}

// The position is relative to the parent, while abs_rect is on the screen, so the move is applied
// as a difference. A window at (10, 10) with its absolute origin at (110, 60), moved to (15, 10),
// gets a delta of (5, 0) and the origin (115, 60), and every canvas below shifts by the same (5,
// 0).
void canvas_base::set_extent(const vec2 &new_pos, const vec2 &new_size) {
    // Called before anything changes, so an override can still compare the new extent with the old
    // one. Note the order of the arguments: size first, then position.
    handle_extent_changed(new_size, new_pos);
    const vec2 delta = wrap_sub(new_pos, pos);
    const bool resized = !(new_size == abs_rect.size);
    abs_rect.top = wrap_add(abs_rect.top, delta);
    abs_rect.size = new_size;
    if (resized) {
        // Observers see the new rectangle in abs_rect, but pos still has its old value at this
        // point.
        for (canvas_observer *obs : observers) {
            obs->on_window_size_changed(this);
        }
    }
    pos = new_pos;
    const bool moved = !(delta == vec2());
    if (moved) {
        for_each_canvas_below(this, [&delta](canvas_base *c) { c->recalculate_absolute_position(delta); });
    }
    if ((resized || moved) && is_visible() && scr) {
        scr->need_update_visible_regions(true);
    }
}

// Only the absolute origin moves: pos is relative to the parent and stays right. The shape region
// is held in screen coordinates, so it has to follow.
void canvas_base::recalculate_absolute_position(const vec2 &delta) {
    if (delta == vec2()) {
        return;
    }
    abs_rect.top = wrap_add(abs_rect.top, delta);
    if (flags & flag_shape_region) {
        shape_region.advance(delta);
    }
}

// While a first report is pending, ordinary calls are swallowed. A call with force set ends that
// wait and reports. Both the client's request for these events and activation are required.
void canvas_base::report_visiblity_change(bool force) {
    if (force) {
        visibility_report_pending = false;
    } else if (visibility_report_pending) {
        return;
    }
    if ((flags & (flag_visibility_events | flag_activated)) != (flag_visibility_events | flag_activated)) {
        return;
    }
    // Partial is what remains when neither test below holds. A 100 by 100 window of which one 100
    // by 60 rectangle shows is reported as 1. A shaped window is measured against its shape, since
    // its full rectangle is never expected to show.
    u32 state = visibility_partially_visible;
    if (visible_region.rects_.empty()) {
        state = visibility_not_visible;
    } else if (flags & flag_shape_region) {
        if (visible_region.identical(shape_region)) {
            state = visibility_fully_visible;
        }
    } else if (visible_region.rects_.size() == 1 && visible_region.rects_[0] == abs_rect) {
        state = visibility_fully_visible;
    }
    epoc::event evt(client_handle, static_cast<event_code>(event_window_visibility_changed));
    window_server *ws = get_ws();
    if (ws && ws->get_kernel_system()) {
        evt.time = ws->get_kernel_system()->home_time();
    }
    std::memcpy(evt.data, &state, sizeof(state));
    queue_event(evt);
}

// Returns the microseconds until the frame is due, or 0 when there is nothing to show. The early
// returns leave flag_content_changed set; it is cleared only once an update has been scheduled.
u64 canvas_base::schedule_update(kernel::thread *requester, bool mark_dirty) {
    if (!scr) {
        return 0;
    }
    // The tests below read visible_region, so stale regions are made current first.
    if (scr->flags & screen::flag_visible_regions_stale) {
        scr->recalculate_visible_regions(false);
    }
    if (!is_visible() || surface_visible_region().rects_.empty()) {
        return 0;
    }
    window_server *ws = get_ws();
    const u64 now = now_us(ws);
    const u64 period = scr->refresh_rate ? 1'000'000 / scr->refresh_rate : 0;
    // Rounds up to the next multiple of the refresh period. At 60 Hz the period is 16666: a
    // request at 40000 is due at 49998, a wait of 9998. A request exactly on a multiple waits a
    // full period, so with a refresh rate the wait is never 0.
    const u64 due = period ? (now + period) / period * period : now;
    next_update_us = due;
    // frames counts the updates scheduled within one second of the first; after that a new second
    // begins with this update as its first.
    if (now - frame_window_start_us < 1'000'000) {
        ++frames;
    } else {
        frame_window_start_us = now;
        frames = 1;
    }
    // What the window would show with nothing in front of it, cut to the screen. A visible region
    // that differs means it is partly covered, and the screen is then marked dirty.
    common::region covered;
    if (flags & flag_shape_region) {
        covered = shape_region;
    } else {
        covered.add_rect(abs_rect);
    }
    covered.clip(rect(vec2(0, 0), scr->current_mode().size));
    // Nothing of its own on the screen (only a surface its children show
    // on): nothing of it to redraw in full.
    if (mark_dirty && !visible_region.rects_.empty() && !visible_region.identical(covered)) {
        scr->flags |= screen::flag_dirty;
    }
    scr->flags |= screen::flag_update_pending;
    if (ws && ws->anim_scheduler) {
        ws->anim_scheduler->schedule(ws->get_graphics_driver(), scr, due);
    }
    const u64 wait = due - now;
    // This paces the client: its thread resumes at about the time its frame is due, so it cannot
    // draw far ahead of the screen.
    if (requester && wait) {
        requester->sleep(static_cast<u32>(wait));
    }
    flags &= ~flag_content_changed;
    return wait;
}

// Does not take the screen mutex itself. canvas_set_background_surface calls it with that mutex
// held, and a caller that shares the screen with the drawing side has to do the same. Only the
// background surface affects translucency, so an overlay needs no new regions.
void canvas_base::attach_surface(const std::shared_ptr<window_surface> &s, const surface_configuration &conf,
                                 bool overlay) {
    (overlay ? overlay_attachment : background_attachment).attach(s, conf);
    if (!overlay && surface_translucent && scr) {
        scr->need_update_visible_regions(true);
    }
    surface_damage();
}

// The same surface may be attached in both places, so both detaches are made before the results
// are looked at; joining the calls with || would skip the second.
void canvas_base::detach_surface(const std::shared_ptr<window_surface> &s) {
    const bool background = background_attachment.detach(s);
    const bool overlay = overlay_attachment.detach(s);
    if (!background && !overlay) {
        return;
    }
    if (background && surface_translucent && scr) {
        scr->need_update_visible_regions(true);
    }
    surface_damage();
}

// The background is looked at first, and the first attachment that holds the surface is the one
// that gets the configuration. A surface that is not attached here changes nothing.
void canvas_base::configure_surface(const std::shared_ptr<window_surface> &s, const surface_configuration &conf) {
    for (window_surface_attachment *a : {&background_attachment, &overlay_attachment}) {
        if (a->surface && a->surface == s) {
            a->config = conf;
            surface_damage();
            return;
        }
    }
}

// The content flag is set before scheduling, since schedule_update clears it on success. For a
// window that cannot be seen now it stays set.
void canvas_base::surface_damage() {
    if (scr) {
        scr->flags |= screen::flag_dirty;
    }
    flags |= flag_content_changed;
    schedule_update(nullptr, true);
}

bool canvas_base::surface_changed() const { return background_attachment.changed() || overlay_attachment.changed(); }

bool canvas_base::surface_streaming() const {
    for (const window_surface_attachment *a : {&background_attachment, &overlay_attachment}) {
        if (a->surface && a->surface->streaming.load()) {
            return true;
        }
    }
    return false;
}

// Returns true only when the surface was actually drawn. The attachment must be one of this
// window's two members and not a copy, because the background is recognised by its address.
bool canvas_base::draw_surface(drivers::graphics_command_builder &builder, window_surface_attachment &attachment) {
    if (!attachment.surface || !is_visible() || !scr) {
        return false;
    }
    window_server *ws = get_ws();
    drivers::graphics_driver *driver = ws ? ws->get_graphics_driver() : nullptr;
    const u64 texture = attachment.surface->prepare(driver, builder);
    if (!texture) {
        return false;
    }
    // Noted before the area is checked, so a frame that turns out to be wholly covered also counts
    // as seen.
    attachment.last_seen_frame = attachment.surface->published_frame;
    // Turns the surface against the screen's rotation: at 90 degrees it is drawn with 270. The
    // remainder makes an unrotated screen give 0 instead of 360.
    const int rotation = (flags & flag_fixed_native_orientation) ? (360 - scr->current_mode().rotation) % 360 : 0;
    const float scale = scr->display_scale_factor;
    const surface_placement place =
        place_surface(attachment.config, abs_rect, attachment.surface->handle_size, scale, rotation);
    common::region area;
    area.add_rect(place.clip);
    const bool background = &attachment == &background_attachment;
    // The background may also show through the child windows, so it gets the wider region; an
    // overlay is held to what the window itself shows.
    area = area.intersect(background ? surface_visible_region() : visible_region);
    if (area.rects_.empty() || !canvas_detail::has_area(place.destination) || !canvas_detail::has_area(place.source)) {
        return false;
    }
    const bool blend = background && surface_translucent;
    if (blend) {
        // The colour is taken as already multiplied by its alpha, so it is added unscaled. A
        // source of 0.25 with alpha 0.5 over a white background gives 0.25 + 1.0 * 0.5 = 0.75.
        builder.set_feature(drivers::graphics_feature::blend, true);
        builder.blend_formula(drivers::blend_equation::add, drivers::blend_equation::add, drivers::blend_factor::one,
                              drivers::blend_factor::one_minus_src_alpha, drivers::blend_factor::one,
                              drivers::blend_factor::one_minus_src_alpha);
    }
    builder.set_feature(drivers::graphics_feature::depth_test, false);
    builder.set_feature(drivers::graphics_feature::clipping, true);
    builder.clip_bitmap_region(area, scale);
    builder.set_texture_filter(texture, true, drivers::filter_option::linear);
    builder.set_texture_filter(texture, false, drivers::filter_option::linear);
    builder.draw_bitmap(texture, 0, place.destination, place.source, vec2(0, 0), static_cast<float>(place.rotation),
                        0);
    // Only blending is switched back here; depth testing stays off and clipping on for what the
    // builder draws next.
    builder.set_feature(drivers::graphics_feature::blend, false);
    return true;
}

void canvas_base::add_dsa_active(dsa *d) {
    if (std::find(active_dsas.begin(), active_dsas.end(), d) == active_dsas.end()) {
        active_dsas.push_back(d);
    }
}

void canvas_base::remove_dsa_active(dsa *d) { std::erase(active_dsas, d); }

void canvas_base::add_canvas_observer(canvas_observer *obs) {
    if (std::find(observers.begin(), observers.end(), obs) == observers.end()) {
        observers.push_back(obs);
    }
}

void canvas_base::remove_canvas_observer(canvas_observer *obs) { std::erase(observers, obs); }

// A newly attached context goes to the front, so the list runs from newest to oldest. Attaching
// one that is already there leaves its place unchanged.
void canvas_base::attach_context(graphic_context *ctx) {
    if (std::find(attached_contexts.begin(), attached_contexts.end(), ctx) == attached_contexts.end()) {
        attached_contexts.insert(attached_contexts.begin(), ctx);
    }
}

void canvas_base::detach_context(graphic_context *ctx) { std::erase(attached_contexts, ctx); }

// Commands common to all nodes are tried first, then the canvas commands. True means the window
// was destroyed, so the caller must not touch it again.
bool canvas_base::execute_command(service::ipc_context &ctx, ws_cmd &cmd) {
    if (execute_command_for_general_node(ctx, cmd)) {
        return false;
    }
    if (const std::optional<bool> destroyed = execute_canvas_command(ctx, cmd)) {
        return *destroyed;
    }
    LOG_WARN(service_window, "Unimplemented window opcode {} for the drawable window", cmd.type);
    ctx.complete(epoc::error::not_supported);
    return false;
}

// An empty result means the opcode is not known here and ctx has not been answered, which lets a
// caller try something else or reply itself. A value means the reply is settled, and says whether
// the window is gone.
std::optional<bool> canvas_base::execute_canvas_command(service::ipc_context &ctx, ws_cmd &cmd) {
    const auto done = [&](int code) -> std::optional<bool> {
        ctx.complete(code);
        return false;
    };
    const auto reply_vec2 = [&](const vec2 &v) {
        ctx.write_data_to_descriptor_argument(1, v);
        return done(epoc::error::none);
    };
    const auto word = [&](u64 offset) { return ws_cmd_read<u32>(cmd, offset); };
    switch (cmd.type) {
    case canvas_destroy:
        // The batch is closed while the window still exists, and the reply is given before the
        // deletion. After delete_object no member may be used, as this object may be gone.
        on_command_batch_done(ctx);
        ctx.complete(epoc::error::none);
        client->delete_object(cmd.obj_handle);
        return true;
    case canvas_set_extent:
    case canvas_set_extent_err: {
        const auto p = ws_cmd_read<vec2>(cmd, 0);
        const auto s = ws_cmd_read<vec2>(cmd, 8);
        // Both values must be present before either is applied, so a short command leaves the
        // extent unchanged.
        if (!p || !s) {
            return done(epoc::error::argument);
        }
        set_extent(*p, *s);
        return done(epoc::error::none);
    }
    case canvas_set_pos: {
        const auto p = ws_cmd_read<vec2>(cmd, 0);
        if (!p) {
            return done(epoc::error::argument);
        }
        set_extent(*p, size());
        return done(epoc::error::none);
    }
    case canvas_set_size:
    case canvas_set_size_err: {
        const auto s = ws_cmd_read<vec2>(cmd, 0);
        if (!s) {
            return done(epoc::error::argument);
        }
        set_extent(pos, *s);
        return done(epoc::error::none);
    }
    case canvas_position:
        return reply_vec2(pos);
    case canvas_abs_position:
        return reply_vec2(absolute_position());
    case canvas_size:
        return reply_vec2(size());
    case canvas_activate:
        // The flag has to be set before on_shown, which checks is_visible and would otherwise do
        // nothing.
        flags |= flag_activated;
        on_activate();
        on_shown();
        return done(epoc::error::none);
    case canvas_inquire_offset:
        inquire_offset(ctx, cmd);
        return false;
    case canvas_pointer_filter: {
        const auto mask = word(0);
        const auto bits = word(4);
        if (!mask || !bits) {
            return done(epoc::error::argument);
        }
        // Clears the bits in the mask, then sets the given ones. A filter of 0110 with mask 0011
        // and bits 0001 becomes 0101. The new bits are not limited to the mask.
        filter = (filter & ~*mask) | *bits;
        return done(epoc::error::none);
    }
    case canvas_set_pointer_capture: {
        const auto c = word(0);
        if (!c) {
            return done(epoc::error::argument);
        }
        // Every call replaces the whole setting. The bits 2 and 4 count only together with bit 1:
        // a value of 5 captures across all groups, while 6 just turns capturing off.
        flags &= ~(flag_pointer_capture | flag_pointer_capture_drag_drop | flag_pointer_capture_all_groups);
        if (*c & 1) {
            flags |= flag_pointer_capture;
            if (*c & 2) {
                flags |= flag_pointer_capture_drag_drop;
            }
            if (*c & 4) {
                flags |= flag_pointer_capture_all_groups;
            }
        }
        return done(epoc::error::none);
    }
    case canvas_set_pointer_grab: {
        const auto v = ws_cmd_read<u8>(cmd, 0);
        if (!v) {
            return done(epoc::error::argument);
        }
        flags = *v ? (flags | flag_pointer_grab) : (flags & ~flag_pointer_grab);
        return done(epoc::error::none);
    }
    case canvas_set_background_color:
    case canvas_set_background_color_or_none: {
        const auto c = word(0);
        // The two opcodes differ only here: a missing colour is an error for the first, while for
        // the other it means the window is not cleared at all.
        if (!c) {
            if (cmd.type == canvas_set_background_color) {
                return done(epoc::error::argument);
            }
            clear_color_enable = false;
            LOG_TRACE(service_window, "Set no clear for {}", client_handle);
            return done(epoc::error::none);
        }
        const bool swap = above_epoc81a(os_version(client));
        // For these versions the red and blue bytes change places while the other two stay:
        // 0xFF112233 becomes 0xFF332211.
        clear_color = swap ? ((*c & 0xFF00FF00u) | ((*c & 0xFF) << 16) | ((*c >> 16) & 0xFF)) : *c;
        clear_color_enable = true;
        return done(epoc::error::none);
    }
    case canvas_set_visible: {
        const auto v = word(0);
        if (!v) {
            return done(epoc::error::argument);
        }
        set_visible(*v != 0);
        return done(epoc::error::none);
    }
    case canvas_scroll:
    case canvas_scroll_clip:
    case canvas_scroll_rect:
    case canvas_scroll_clip_rect:
        scroll_command(ctx, cmd);
        return false;
    case canvas_store_value: {
        const auto v = ws_cmd_read<s32>(cmd, 0);
        if (!v) {
            return done(epoc::error::argument);
        }
        op49_value = *v;
        return done(epoc::error::none);
    }
    case canvas_set_op50: {
        const auto v = ws_cmd_read<u8>(cmd, 0);
        if (!v) {
            return done(epoc::error::argument);
        }
        flags = *v ? (flags | flag_op50) : (flags & ~flag_op50);
        return done(epoc::error::none);
    }
    case canvas_set_color:
        LOG_WARN(service_window, "SetColor stubbed");
        return done(epoc::error::none);
    case canvas_set_corner_type:
        LOG_WARN(service_window, "SetCornerType stubbed");
        return done(epoc::error::none);
    case canvas_set_shape:
        set_shape(ctx, cmd);
        return false;
    case canvas_set_required_display_mode: {
        const auto m = word(0);
        if (!m) {
            return done(epoc::error::argument);
        }
        // A window cannot get more colours than its screen has: a richer request is lowered to the
        // screen's mode. The reply is the resulting mode's number, not an error code, so the
        // client learns what it got.
        if (!(flags & flag_display_mode_fixed)) {
            dmode = static_cast<epoc::display_mode>(*m);
            if (scr && get_num_colors_from_display_mode(scr->display_mode) < get_num_colors_from_display_mode(dmode)) {
                dmode = scr->display_mode;
            }
        }
        return done(static_cast<int>(dmode));
    }
    case canvas_alloc_pointer_buffer: {
        const auto n = ws_cmd_read<s32>(cmd, 0);
        if (!n) {
            return done(epoc::error::argument);
        }
        // Accepts 1 to 99 points. Anything else is refused and the earlier size stays.
        if (*n <= 0 || *n >= 100) {
            LOG_ERROR(service_window, "Suspicious alloc pointer buffer max points detected ({})", *n);
            return done(epoc::error::argument);
        }
        max_pointer_buffer_size = static_cast<u32>(*n);
        return done(epoc::error::none);
    }
    case canvas_set_fade:
        set_fade(ctx, cmd);
        return false;
    case canvas_set_non_fading: {
        const auto v = word(0);
        if (!v) {
            return done(epoc::error::argument);
        }
        flags = *v ? (flags | flag_non_fading) : (flags & ~flag_non_fading);
        return done(epoc::error::none);
    }
    case canvas_get_display_mode:
        return done(static_cast<int>(dmode));
    case canvas_is_faded:
        return done((flags & flag_faded) ? 1 : 0);
    case canvas_enable_visibility_events:
        flags |= flag_visibility_events;
        // The first report waits for the window to settle; while one is
        // pending, stale regions are made current at once instead.
        if (window_server *ws = get_ws(); ws && !visibility_report_pending) {
            visibility_report_id = ws->schedule_visibility_report(this);
            visibility_report_pending = true;
        } else if (scr && (scr->flags & screen::flag_visible_regions_stale)) {
            scr->recalculate_visible_regions(false);
        }
        return done(epoc::error::none);
    case canvas_enable_alpha:
        flags |= flag_transparent;
        if (scr) {
            scr->need_update_visible_regions(true);
        }
        surface_damage();
        LOG_TRACE(service_window, "Enable alpha for window {}", client_handle);
        return done(epoc::error::none);
    case canvas_window_group_above: {
        window_group *g = get_group();
        // The group's id is the reply itself, and 0 stands for no group.
        return done(g ? static_cast<int>(g->id) : 0);
    }
    case canvas_set_capture_priority: {
        const auto v = ws_cmd_read<s32>(cmd, 0);
        if (!v) {
            return done(epoc::error::argument);
        }
        pointer_capture_priority = *v;
        return done(epoc::error::none);
    }
    case canvas_get_capture_priority:
        return done(pointer_capture_priority);
    case canvas_set_background_surface: {
        // The id is copied as raw bytes below, so the command must be at least that long.
        if (cmd.cmd_len < sizeof(surface_id)) {
            return done(epoc::error::argument);
        }
        surface_id sid;
        std::memcpy(sid.data(), cmd.data_ptr, sizeof(sid));
        window_server *ws = get_ws();
        std::shared_ptr<window_surface> s = ws ? ws->surfaces.find(sid) : nullptr;
        if (!s) {
            return done(epoc::error::not_found);
        }
        if (scr) {
            // Held for the whole attach, scheduling included. Without a screen there is no mutex
            // to take, and the surface is attached directly.
            const std::lock_guard<std::mutex> guard(scr->screen_mutex);
            attach_surface(s, surface_configuration{}, false);
        } else {
            attach_surface(s, surface_configuration{}, false);
        }
        return done(epoc::error::none);
    }
    case canvas_set_surface_configuration:
        set_surface_configuration(ctx, cmd);
        return false;
    case canvas_remove_background_surface: {
        const auto redraw = word(0);
        if (!redraw) {
            return done(epoc::error::argument);
        }
        // Declared empty so that the lock can be taken only when there is a screen and still last
        // to the end of the case.
        std::unique_lock<std::mutex> guard;
        if (scr) {
            guard = std::unique_lock<std::mutex>(scr->screen_mutex);
        }
        if (background_attachment.surface) {
            background_attachment.detach(background_attachment.surface);
            if (surface_translucent && scr) {
                scr->need_update_visible_regions(true);
            }
            // The surface is detached either way; the client's word decides only whether a redraw
            // is asked for now.
            if (*redraw) {
                surface_damage();
            }
        }
        return done(epoc::error::none);
    }
    case canvas_get_surface_configuration:
        get_surface_configuration(ctx, cmd);
        return false;
    case canvas_set_surface_transparency: {
        const auto v = word(0);
        if (!v) {
            return done(epoc::error::argument);
        }
        surface_translucent = *v != 0;
        if (scr) {
            scr->need_update_visible_regions(true);
        }
        surface_damage();
        return done(epoc::error::none);
    }
    case canvas_nop_149:
        return done(epoc::error::none);
    case canvas_fix_native_orientation:
        // The orientation can be fixed only before activation and only once. Calls that come too
        // late or twice are ignored, yet still answered with success.
        if (flags & flag_activated) {
            LOG_TRACE(service_window, "The window has already been activated, fix native orientation is illegal!");
        } else if (flags & flag_fixed_native_orientation) {
            LOG_TRACE(service_window, "Fix native orientation has already been called before, no need to recall!");
        } else {
            flags |= flag_fixed_native_orientation;
        }
        return done(epoc::error::none);
    default:
        return std::nullopt;
    }
}

// The payload has a fixed form: clip edges at 0, the offset at 16 and source edges at 24. All
// three must be there even for the opcodes that ignore the rectangles.
void canvas_base::scroll_command(service::ipc_context &ctx, ws_cmd &cmd) {
    const auto clip_rec = read_edges(cmd, 0);
    const auto offset = ws_cmd_read<vec2>(cmd, 16);
    const auto source_rec = read_edges(cmd, 24);
    if (!clip_rec || !offset || !source_rec) {
        ctx.complete(epoc::error::argument);
        return;
    }
    const rect whole(vec2(0, 0), size());
    // The default source is the window's rectangle moved back by the offset, so that after the
    // scroll it lands on the window. An offset of (0, -10) gives a source that starts at (0, 10).
    const rect shifted(vec2(0, 0) - *offset, size());
    const bool own_clip = cmd.type == canvas_scroll_clip || cmd.type == canvas_scroll_clip_rect;
    const bool own_source = cmd.type == canvas_scroll_rect || cmd.type == canvas_scroll_clip_rect;
    if (scroll(own_clip ? *clip_rec : whole, *offset, own_source ? *source_rec : shifted)) {
        try_update(ctx.msg ? ctx.msg->own_thr : nullptr);
    }
    ctx.complete(epoc::error::none);
}

void canvas_base::set_shape(service::ipc_context &ctx, ws_cmd &cmd) {
    std::optional<common::region> r = client ? client->get_region_from_context(ctx, cmd) : std::nullopt;
    if (!r) {
        ctx.complete(epoc::error::argument);
        return;
    }
    flags |= flag_shape_region;
    // The client gives the shape relative to the window. It is stored in screen coordinates, as
    // visible_region is, so that the two can be compared directly.
    r->advance(absolute_position());
    shape_region = std::move(*r);
    if (scr) {
        scr->recalculate_visible_regions(false);
    }
    ctx.complete(epoc::error::none);
}

// Replies with this window's absolute position minus the other's: (50, 80) against (20, 30) gives
// (30, 50). For a window group, its top canvas stands in.
void canvas_base::inquire_offset(service::ipc_context &ctx, ws_cmd &cmd) {
    const auto handle = ws_cmd_read<u32>(cmd, 0);
    window_client_obj *obj = handle && client ? client->get_object(*handle) : nullptr;
    auto *other = dynamic_cast<window *>(obj);
    if (!other) {
        ctx.complete(epoc::error::not_found);
        return;
    }
    if (other->kind == window_kind::group) {
        other = other->child;
        if (!other || other->kind != window_kind::top_canvas) {
            LOG_ERROR(service_window, "Inquire offset with a corrupted window group!");
            ctx.complete(epoc::error::general);
            return;
        }
    }
    auto *other_canvas = dynamic_cast<canvas_interface *>(other);
    // A window that is no canvas has no absolute position, so the origin is used and the reply is
    // this window's own position.
    const vec2 other_pos = other_canvas ? other_canvas->absolute_position() : vec2();
    ctx.write_data_to_descriptor_argument(1, absolute_position() - other_pos);
    ctx.complete(epoc::error::none);
}

void canvas_base::set_surface_configuration(service::ipc_context &ctx, ws_cmd &cmd) {
    const auto record_size = ws_cmd_read<u32>(cmd, 0);
    // A record is either exactly 56 bytes or at least 60; sizes between are refused. Fields past
    // 60 are not read, so only that much must be present at this point. A longer record is still
    // needed in full for the redraw word that follows it.
    if (cmd.cmd_len <= 3 || !record_size ||
        (*record_size != surface_config_min_size && *record_size < surface_config_full_size) ||
        cmd.cmd_len < std::min(*record_size, surface_config_full_size)) {
        ctx.complete(epoc::error::argument);
        return;
    }
    surface_id sid;
    std::memcpy(sid.data(), static_cast<const u8 *>(cmd.data_ptr) + 4, sizeof(sid));
    window_server *ws = get_ws();
    std::shared_ptr<window_surface> s = ws ? ws->surfaces.find(sid) : nullptr;
    if (!s) {
        ctx.complete(epoc::error::not_found);
        return;
    }
    // The checks above leave at least 56 bytes, and 60 when the record has
    // its flip word.
    const u32 orientation = *ws_cmd_read<u32>(cmd, 20);
    const u32 flip = *record_size >= surface_config_full_size ? *ws_cmd_read<u32>(cmd, 56) : 0;
    // Only the four quarter turns are valid. The surface, orientation, flip and redraw word are
    // all checked before the attachment changes, so a refused command leaves the old configuration
    // in force.
    if (orientation >= 4) {
        ctx.complete(epoc::error::argument);
        return;
    }
    if (flip) {
        ctx.complete(epoc::error::not_supported);
        return;
    }
    // The redraw word comes right after the record, so a 56-byte record needs a command of at
    // least 60 bytes. The sum is made in 64 bits because a record size near the 32-bit limit would
    // otherwise wrap to a small number and pass.
    const auto redraw = static_cast<u64>(*record_size) + 4 <= cmd.cmd_len ? ws_cmd_read<u32>(cmd, *record_size)
                                                                          : std::nullopt;
    if (!redraw) {
        ctx.complete(epoc::error::argument);
        return;
    }
    surface_configuration conf;
    const rect first = *read_edges(cmd, 24);
    const rect second = *read_edges(cmd, 40);
    // A rectangle of zero size means the client gave none. The field stays empty, and
    // get_surface_configuration reports the whole window or the whole surface for it.
    if (!(first.size == vec2())) {
        conf.extent = first;
    }
    if (!(second.size == vec2())) {
        conf.source_area = second;
    }
    // The quarter turns run the other way here: orientation 1 becomes 270 degrees, 2 becomes 180
    // and 3 becomes 90.
    conf.rotation = orientation ? static_cast<s32>((4 - orientation) * 90) : 0;
    std::unique_lock<std::mutex> guard;
    if (scr) {
        guard = std::unique_lock<std::mutex>(scr->screen_mutex);
    }
    // Attached directly and not through attach_surface, which always asks for a redraw; here the
    // client decides that.
    background_attachment.attach(s, conf);
    if (surface_translucent && scr) {
        scr->need_update_visible_regions(true);
    }
    if (*redraw) {
        surface_damage();
    }
    ctx.complete(epoc::error::none);
}

// The client's first word says how many bytes it wants. The reply is cut to that or to 60,
// whichever is less, and a shorter request gets the leading part of the record.
void canvas_base::get_surface_configuration(service::ipc_context &ctx, ws_cmd &cmd) {
    const auto requested = ws_cmd_read<u32>(cmd, 0);
    if (!requested) {
        ctx.complete(epoc::error::argument);
        return;
    }
    std::unique_lock<std::mutex> guard;
    if (scr) {
        guard = std::unique_lock<std::mutex>(scr->screen_mutex);
    }
    if (!background_attachment.surface) {
        ctx.complete(epoc::error::not_found);
        return;
    }
    const u32 len = std::min(*requested, surface_config_full_size);
    // Starts as zeros, so the flip word, which is not filled in below, reads as 0.
    u8 record[surface_config_full_size] = {};
    const auto put = [&record](u32 offset, u32 value) { std::memcpy(record + offset, &value, 4); };
    // Written as left, top, right and bottom, not as a position and size: a rectangle at (10, 20)
    // of 30 by 40 goes out as 10, 20, 40, 60.
    const auto put_edges = [&put](u32 offset, const rect &r) {
        put(offset, static_cast<u32>(r.top.x));
        put(offset + 4, static_cast<u32>(r.top.y));
        put(offset + 8, static_cast<u32>(r.top.x + r.size.x));
        put(offset + 12, static_cast<u32>(r.top.y + r.size.y));
    };
    window_server *ws = get_ws();
    const surface_id sid = ws ? ws->surfaces.add(background_attachment.surface) : surface_id{};
    const surface_configuration &conf = background_attachment.config;
    // The record's own size field holds the length actually written, not the full 60, when the
    // client asked for less.
    put(0, len);
    std::memcpy(record + 4, sid.data(), sizeof(sid));
    // The reverse of the conversion in set_surface_configuration: 270 degrees is three quarter
    // turns, and -3 & 3 gives orientation 1 again.
    put(20, static_cast<u32>(-(conf.rotation / 90)) & 3);
    put_edges(24, conf.extent.value_or(rect(vec2(0, 0), size())));
    put_edges(40, conf.source_area.value_or(rect(vec2(0, 0), background_attachment.surface->handle_size)));
    ctx.write_data_to_descriptor_argument(1, record, len);
    ctx.complete(epoc::error::none);
}

} // namespace tavrin::epoc
