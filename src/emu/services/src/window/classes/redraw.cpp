// Redraw windows: invalid regions, redraw requests, begin and end redraw, the
// redraw store and its composition; windows that carry a surface on screens
// with padded buffer lines compose through a layer of their own drawing.

#include <services/window/classes/canvases.h>

#include "canvas_util.h"

#include <services/window/bitmap_cache.h>
#include <services/window/classes/gctx.h>
#include <services/window/client.h>
#include <services/window/screen.h>
#include <services/window/window.h>

#include <services/context.h>

#include <common/log.h>
#include <common/time.h>
#include <config/config.h>
#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>
#include <kernel/kernel.h>
#include <kernel/state_archive.h>
#include <kernel/svc/call_support.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace tavrin::epoc {

using canvas_detail::has_area;
using canvas_detail::intersect_rects;
using canvas_detail::read_edges;

namespace {

// Keeps what a guest draws into a redraw window and composes it onto the screen. Areas that need
// painting collect in `invalid_region` and go to the client as redraw events, which the guest
// answers with begin redraw, drawing and end redraw. Drawing commands go both to `redraw_store`,
// which `draw` replays when the screen is dirty, and to `pending_segment`, which holds what is not
// composed yet. Surface windows on padded screens paint pending drawing into `layer` and blend
// that bitmap instead.
enum redraw_opcode : u16 {
    redraw_invalidate = 15,
    redraw_invalidate_full = 16,
    redraw_begin = 17,
    redraw_begin_full = 18,
    redraw_end = 19,
    redraw_get_invalid_region = 51,
    redraw_get_invalid_region_count = 52,
    redraw_store_draw_command = 111,
    redraw_clear_redraw_store = 144,
};

// The sums are made in 64 bits because a guest's left edge near the top of the int range plus a
// width would overflow. The far edge may touch the border: in a window 100 wide, left 60 with
// width 40 passes and width 41 fails.
bool inside(const rect &r, const vec2 &size) {
    return r.top.x >= 0 && r.top.y >= 0 && static_cast<s64>(r.top.x) + r.size.x <= size.x &&
           static_cast<s64>(r.top.y) + r.size.y <= size.y;
}

// The screen's mutex, when the canvas has a screen.
std::unique_lock<std::mutex> lock_screen(screen *scr) {
    // Without a screen the lock owns no mutex, so callers can hold the result either way.
    return scr ? std::unique_lock<std::mutex>(scr->screen_mutex) : std::unique_lock<std::mutex>();
}

void destroy_layer(window_server *ws, u64 &layer) {
    drivers::graphics_driver *driver = ws ? ws->get_graphics_driver() : nullptr;
    if (layer && driver) {
        drivers::graphics_command_builder builder;
        builder.destroy_bitmap(layer);
        drivers::command_list list = builder.take_command_list();
        driver->submit_command_list(list);
    }
    // The caller's handle is cleared through the reference, so a second call submits nothing.
    layer = 0;
}

// Sizes and positions are the guest's; at a scale they may pass an int.
vec2 scaled_size(const vec2 &size, float scale) {
    // A 176 x 208 window at scale 1.5 becomes 264 x 312.
    return vec2(float_to_int(static_cast<float>(size.x) * scale), float_to_int(static_cast<float>(size.y) * scale));
}

} // namespace

redraw_msg_canvas::redraw_msg_canvas(window_server_client *client, screen *scr, window *parent,
                                     epoc::display_mode mode, u32 handle)
    : canvas_base(client, scr, parent, window_type_redraw, mode, handle) {}

redraw_msg_canvas::~redraw_msg_canvas() { destroy_layer(get_ws(), layer); }

void redraw_msg_canvas::snapshot_state(kernel::state_archive &archive) {
    canvas_base::snapshot_state(archive);
    archive(invalid_region, exposed_region, redraw_rect, pending_count);
    redraw_store.snapshot_state(archive);
}

// The layer still shows drawing from before the restore. With its handle at zero, the next surface
// composition makes a new one and replays the restored store into it.
void redraw_msg_canvas::on_snapshot_restored() { destroy_layer(get_ws(), layer); }

// A hidden window queues nothing but keeps its `invalid_region`, so `requeue_pending_redraw` can
// send the same rectangles once it is visible.
void redraw_msg_canvas::queue_invalid_region() {
    if (!client || !is_visible()) {
        return;
    }
    const int priority = redraw_priority(nullptr);
    for (const rect &r : invalid_region.rects_) {
        client->queue_redraw(this, r, static_cast<u32>(priority));
    }
    // The queue belongs to the client, so events of its other windows count here too.
    if (client->redraws.size() != 0) {
        client->redraws.complete_notify(epoc::error::none);
    }
}

void redraw_msg_canvas::invalidate(const rect &r) {
    if (!has_area(r) || win_type != window_type_redraw) {
        return;
    }
    // The region is extended before the visibility test; otherwise damage to a hidden window would
    // be forgotten. Only the new rectangle is queued below, not the whole region.
    invalid_region.add_rect(r);
    if (!client || !is_visible()) {
        return;
    }
    client->queue_redraw(this, r, static_cast<u32>(redraw_priority(nullptr)));
    if (client->redraws.size() != 0) {
        client->redraws.complete_notify(epoc::error::none);
    }
}

void redraw_msg_canvas::on_activate() {
    if (size().x != 0 || size().y != 0) {
        invalidate(bounding_rect());
    }
}

void redraw_msg_canvas::requeue_pending_redraw() { queue_invalid_region(); }

// Has to run before the new size is stored, because `size()` is read as the old one. The position
// argument is ignored.
void redraw_msg_canvas::handle_extent_changed(const vec2 &new_size, const vec2 &) {
    const vec2 old_size = size();
    if (new_size == old_size) {
        return;
    }
    resize_on_restore = true;
    const bool flicker_free = scr && scr->config.flicker_free_redraw;
    const bool blt_offscreen = scr && scr->config.blt_offscreen_bitmap;
    // Padded scanlines (epoc95 and later) compose without an off-screen copy.
    const bool padded = scr && (scr->flags & screen::flag_buffer_lines_padded);
    const rect whole(vec2(0, 0), new_size);
    // Growth in one direction is enough for this branch, even if the other direction shrinks.
    if (new_size.x > old_size.x || new_size.y > old_size.y) {
        if (padded || (!flicker_free && !blt_offscreen)) {
            common::region uncovered;
            uncovered.add_rect(whole);
            // Only the newly gained part stays: growing from 100 x 100 to 150 x 100 leaves the
            // strip from x = 100, 50 wide and 100 high.
            uncovered.eliminate(rect(vec2(0, 0), old_size));
            exposed_region.add_region(uncovered);
        }
        // The earlier rectangles are replaced by the whole window, so the guest is asked to
        // repaint everything and not just the gained part.
        invalid_region = common::region();
        if (has_area(whole) && win_type == window_type_redraw) {
            invalid_region.add_rect(whole);
            queue_invalid_region();
        }
    } else {
        // Shrinking uncovers nothing new in this window, so its damage is only cut to the new
        // size. If nothing is left, the queued events would ask for painting outside the window
        // and are withdrawn.
        invalid_region.clip(whole);
        if (invalid_region.rects_.empty() && client) {
            client->redraws.remove_events(this);
        }
    }
    // Replaces whatever the growth branch added: in these modes the whole window gets its
    // background again, after shrinking too.
    if (padded || (flicker_free && !blt_offscreen)) {
        exposed_region = common::region();
        exposed_region.add_rect(whole);
    }
}

// Sees to it that a segment is ready for commands drawn outside a redraw, and returns true only if
// it opened one. During a redraw there is nothing to prepare, since `begin_redraw` has already
// added the segment that takes the commands.
bool redraw_msg_canvas::prepare_store_for_drawing(bool no_storing) {
    if (is_in_redraw()) {
        return false;
    }
    // Without stored redraws old drawing is flattened into one texture;
    // otherwise it is pruned and the guest repaints it.
    const gdi_store_segment_merger merger =
        no_storing ? gdi_store_segment_merger([this](const std::unique_ptr<gdi_store_command_segment> *first,
                                                     std::size_t count) { return flatten_segments(first, count); })
                   : gdi_store_segment_merger();
    if (redraw_store.clean_old_nonredraw_segments(merger) && !no_storing && has_area(bounding_rect()) &&
        win_type == window_type_redraw) {
        invalid_region.add_rect(bounding_rect());
        queue_invalid_region();
    }
    // Commands outside a redraw share one segment until a segment of another type follows it.
    if (!redraw_store.current_segment ||
        redraw_store.current_segment->type != gdi_store_command_segment_non_redraw) {
        redraw_store.add_new_segment(bounding_rect(), gdi_store_command_segment_non_redraw);
        return true;
    }
    return false;
}

void redraw_msg_canvas::add_draw_command(gdi_store_command &cmd) {
    window_server *ws = get_ws();
    const bool no_storing = ws && (ws->flags & window_server::flag_no_redraw_storing);
    bool made_segment = false;
    {
        auto guard = lock_screen(scr);
        // Kept twice: in the store and for the next composition.
        if (store_full(cmd, 2)) {
            return;
        }
        made_segment = prepare_store_for_drawing(no_storing);
        // Clip commands change no pixels and so do not mark the content as changed. The test
        // relies on their types lying next to each other in the enumeration, from the single clip
        // rectangle to the clip disable.
        if (cmd.type < gdi_store_command_set_clip_rect_single || cmd.type > gdi_store_command_disable_clip) {
            flags |= flag_content_changed;
        }
        // One copy: the second store takes the record.
        if (no_storing) {
            // The store keeps the record with its bitmap snapshots.
            record_pending(cmd, !redraw_store.current_segment);
            if (redraw_store.current_segment) {
                redraw_store.current_segment->add_command(std::move(cmd));
            }
        } else {
            if (redraw_store.current_segment) {
                redraw_store.current_segment->add_command(cmd);
            }
            record_pending(cmd, true);
        }
    }
    // A dirty screen makes `draw` replay the store from its start and not just the pending
    // commands. A transparent window asks for this with each command; others do so only if stored
    // redraws are in use and a new segment was opened.
    if (scr && ((flags & flag_transparent) || (!no_storing && made_segment))) {
        scr->flags |= screen::flag_dirty;
    }
}

// The store is made ready once for the run, reading its clock once; the
// records are the plain kinds, which both stores keep alike.
bool redraw_msg_canvas::begin_draw_run(draw_run &run) {
    // On false no lock is held and no run has started. On true the screen's mutex stays locked in
    // `run` until `end_draw_run`, so `add_draw_command` must not be called on the same thread in
    // between: it locks the same mutex, and a `std::mutex` cannot be locked twice.
    if (win_type == window_type_blank) {
        return false;
    }
    run.screen_lock = lock_screen(scr);
    // The factor 2 stands for the two copies kept of each record, as in `add_draw_command`.
    if (draw_run_room(2) == 0) {
        run.screen_lock = {};
        return false;
    }
    window_server *ws = get_ws();
    run.made_segment = prepare_store_for_drawing(ws && (ws->flags & window_server::flag_no_redraw_storing));
    run.mirror = redraw_store.current_segment;
    start_draw_run(run, 2);
    return true;
}

// The run's records were written to one segment, and here the store's segment gets its copy. Only
// the part from `run.first` on belongs to the run: with `first` 3 and 8 commands in the segment,
// indices 3 to 7 are copied.
void redraw_msg_canvas::end_draw_run(draw_run &run) {
    const std::vector<gdi_store_command> &written = run.segment->commands;
    if (run.mirror) {
        run.mirror->append_plain_copies(written.data() + run.first, written.data() + written.size());
    }
    flags |= flag_content_changed;
    // Saved before the run is reset, because the test for a dirty screen comes after the unlock.
    const bool made_segment = run.made_segment;
    canvas_base::end_draw_run(run);
    run.mirror = nullptr;
    run.made_segment = false;
    run.screen_lock = {};
    window_server *ws = get_ws();
    const bool no_storing = ws && (ws->flags & window_server::flag_no_redraw_storing);
    if (scr && ((flags & flag_transparent) || (!no_storing && made_segment))) {
        scr->flags |= screen::flag_dirty;
    }
}

u64 redraw_msg_canvas::stored_bytes() const { return canvas_base::stored_bytes() + redraw_store.stored_bytes(); }

// No pixels are moved. The source and its shifted copy are both invalidated inside the clip, and
// the guest repaints them: a source 50 x 20 at (0, 0) moved by (0, 10) invalidates rows 0 to 19
// and rows 10 to 29.
bool redraw_msg_canvas::scroll(const rect &clip, const vec2 &offset, const rect &source) {
    if (!has_area(source) || offset == vec2()) {
        return true;
    }
    const rect moved(source.top + offset, source.size);
    for (const rect &r : {intersect_rects(clip, source), intersect_rects(clip, moved)}) {
        invalidate(r);
    }
    return true;
}

void redraw_msg_canvas::invalidate_command(service::ipc_context &ctx, const rect &r) {
    // A rectangle that is empty or reaches outside the window is ignored, yet the request still
    // succeeds.
    if (has_area(r) && inside(r, size())) {
        invalidate(r);
        if (scr && scr->config.flicker_free_redraw) {
            exposed_region.add_rect(r);
        }
    }
    ctx.complete(epoc::error::none);
}

void redraw_msg_canvas::begin_redraw(service::ipc_context &ctx, ws_cmd &cmd) {
    if (is_in_redraw()) {
        ctx.complete(epoc::error::in_use);
        return;
    }
    // Without data the whole window is redrawn; data is its rectangle.
    const std::optional<rect> given = cmd.cmd_len ? read_edges(cmd, 0) : std::optional<rect>(bounding_rect());
    if (!given) {
        ctx.complete(epoc::error::argument);
        return;
    }
    redraw_rect = *given;
    // The guest is about to paint this area, so it no longer counts as invalid.
    invalid_region.eliminate(redraw_rect);
    if (client) {
        // This drops the window's events for areas outside the redraw as well. Those areas stay in
        // `invalid_region`, and `end_redraw` queues them again.
        client->redraws.remove_events(this);
    }
    {
        auto guard = lock_screen(scr);
        // Marks how many pending commands are older than the redraw, so that `end_redraw` can cut
        // off the ones added since.
        pending_count = pending_segment ? pending_segment->commands.size() : 0;
        // The segment's type keeps the unfinished redraw out of the store replay in `draw` until
        // `end_redraw` promotes it.
        redraw_store.add_new_segment(redraw_rect, gdi_store_command_segment_pending_redraw);
    }
    if (layer) {
        // The layer keeps old drawing: clear the redraw's part of it.
        gdi_store_command clip;
        clip.type = gdi_store_command_set_clip_rect_single;
        clip.payload.clip_single.clip_rect = redraw_rect;
        // Calling the base class's version keeps the clip and the clear out of `redraw_store`;
        // they concern old drawing in the layer, which a replay into a new layer does not have.
        canvas_base::add_draw_command(clip);
        gdi_store_command clear;
        clear.type = gdi_store_command_draw_rect;
        clear.payload.draw_rect.color = vec4(0, 0, 0, 0);
        clear.payload.draw_rect.rect_ = redraw_rect;
        canvas_base::add_draw_command(clear);
        flags |= flag_content_changed;
    }
    flags |= flag_redraw_in_progress;
    // A context that is already recording sent its clip before this redraw's segment existed.
    // Sending it again puts the clip in front of the drawing that follows.
    for (graphic_context *gc : attached_contexts) {
        if (gc->recording) {
            gc->do_submit_clipping();
        }
    }
    ctx.complete(epoc::error::none);
}

void redraw_msg_canvas::end_redraw(service::ipc_context &ctx) {
    // Copied because the member is reset at once while the damage below still needs the rectangle.
    const rect done = redraw_rect;
    redraw_rect = rect();
    redraw_store.promote_last_segment();
    // With a layer the pending commands must stay, since they are what the next composition paints
    // into it.
    if (!layer && pending_segment) {
        auto guard = lock_screen(scr);
        // Fewer commands than the mark means that the segment was dropped and begun anew during
        // the redraw, as `drop_stored_drawing` can cause. Nothing in it is older than the redraw
        // then, so it goes entirely. Otherwise, with a mark of 3 and 10 commands, the first 3 are
        // kept.
        if (pending_count == 0 || pending_segment->commands.size() < pending_count) {
            pending_segment.reset();
        } else {
            // The redraw's commands live in the store now.
            pending_segment->truncate(pending_count);
            // The cut may have removed the newest clip command, so it is added again for the
            // commands that will be recorded next.
            if (last_clip_command.type != gdi_store_command_none) {
                pending_segment->add_command(last_clip_command);
            }
        }
    }
    // What the finished redraw hid is gone.
    settle_store_charge();
    if (flags & flag_content_changed) {
        const bool collects = scr && scr->collects_damage();
        if (collects) {
            // Damage is in screen coordinates: a redraw at (10, 10) in a window at (100, 50)
            // starts at (110, 60).
            scr->damage.add_rect(rect(done.top + absolute_position(), done.size));
        } else if (scr) {
            scr->flags |= screen::flag_dirty;
        }
        schedule_update(ctx.msg ? ctx.msg->own_thr : nullptr, !collects);
    }
    flags &= ~(flag_content_changed | flag_redraw_in_progress);
    // Asks again for the areas this redraw did not cover, whose events `begin_redraw` removed.
    queue_invalid_region();
    ctx.complete(epoc::error::none);
}

void redraw_msg_canvas::invalid_rects(service::ipc_context &ctx, ws_cmd &cmd) {
    const auto n = ws_cmd_read<s32>(cmd, 0);
    if (!n || *n < 0) {
        ctx.complete(epoc::error::argument);
        return;
    }
    // A guest that asks for 5 rectangles when 2 are invalid gets 2.
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(*n), invalid_region.rects_.size());
    std::vector<s32> edges;
    edges.reserve(count * 4);
    for (std::size_t i = 0; i < count; ++i) {
        const rect &r = invalid_region.rects_[i];
        // The guest gets edges and not sizes: a rectangle at (10, 20) of 30 x 40 is written as 10,
        // 20, 40, 60.
        edges.insert(edges.end(), {r.top.x, r.top.y, r.top.x + r.size.x, r.top.y + r.size.y});
    }
    ctx.write_data_to_descriptor_argument(1, reinterpret_cast<const u8 *>(edges.data()),
                                          static_cast<u32>(edges.size() * sizeof(s32)));
    ctx.complete(epoc::error::none);
}

// Store, pending commands and layer go together under one lock, since drawing left in one of them
// would still be composed. The guest then has to supply everything anew, hence the whole window is
// invalidated.
void redraw_msg_canvas::drop_stored_drawing() {
    {
        auto guard = lock_screen(scr);
        redraw_store = gdi_store_command_collection();
        pending_segment.reset();
        destroy_layer(get_ws(), layer);
    }
    if (has_area(bounding_rect()) && win_type == window_type_redraw) {
        invalid_region.add_rect(bounding_rect());
        queue_invalid_region();
    }
}

void redraw_msg_canvas::clear_store(service::ipc_context &ctx) {
    drop_stored_drawing();
    // Follows the drop, so that the charge is settled on the emptied store.
    settle_store_charge();
    surface_damage();
    ctx.complete(epoc::error::none);
}

// Draws the segments in order into one texture and returns a segment whose single command draws
// that texture. The result is null without a driver, a cache, an area or a texture. It is reached
// through `prepare_store_for_drawing`, whose callers hold the screen's mutex, so it must not lock
// it again.
std::unique_ptr<gdi_store_command_segment> redraw_msg_canvas::flatten_segments(
    const std::unique_ptr<gdi_store_command_segment> *first, std::size_t count) {
    window_server *ws = get_ws();
    drivers::graphics_driver *driver = ws ? ws->get_graphics_driver() : nullptr;
    bitmap_cache *cache = ws ? ws->get_bitmap_cache() : nullptr;
    const float scale = scr ? scr->display_scale_factor : 1.0f;
    const vec2 scaled = scaled_size(size(), scale);
    if (!driver || !cache || scaled.x <= 0 || scaled.y <= 0) {
        return nullptr;
    }
    const u64 texture = drivers::create_bitmap(driver, scaled, 32, 24);
    if (!texture) {
        return nullptr;
    }
    drivers::graphics_command_builder builder;
    builder.bind_bitmap(texture);
    for (const auto feature : {drivers::graphics_feature::cull, drivers::graphics_feature::depth_test,
                               drivers::graphics_feature::clipping, drivers::graphics_feature::stencil_test,
                               drivers::graphics_feature::blend}) {
        builder.set_feature(feature, false);
    }
    vecx<float, 6> clear_values;
    clear_values[4] = 1.0f;
    builder.clear(clear_values, drivers::clear_bit_color_buffer | drivers::clear_bit_depth_buffer);
    auto merged = std::make_unique<gdi_store_command_segment>();
    // Typed as a redraw, so `prepare_store_for_drawing` opens a new segment after it and does not
    // append to it.
    merged->type = gdi_store_command_segment_redraw;
    merged->creation_time = common::get_current_utc_time_in_microseconds_since_epoch();
    for (std::size_t i = 0; i < count; ++i) {
        gdi_store_command_segment &seg = *first[i];
        merged->region.add_region(seg.region);
        builder.set_feature(drivers::graphics_feature::clipping, true);
        // Each segment is confined to its own region, as in a replay of the store. Coordinates
        // start at the window's corner because the texture holds this window alone.
        builder.clip_bitmap_region(seg.region, scale);
        gdi_command_builder gdi(driver, builder, *cache, drivers::filter_option::linear, vec2(0, 0), scale,
                                seg.region, true);
        gdi.build_segment(seg);
    }
    builder.bind_bitmap(0);
    drivers::command_list list = builder.take_command_list();
    driver->submit_command_list(list);

    gdi_store_command raw;
    raw.type = gdi_store_command_draw_raw_texture;
    raw.payload.draw_raw_texture.texture = texture;
    // The target is the unscaled window rectangle although the texture has scaled pixels; the
    // replay applies the screen's scale.
    raw.payload.draw_raw_texture.dest_rect = bounding_rect();
    raw.payload.draw_raw_texture.draw_flags = 0;
    // The texture goes with the last command that draws it.
    raw.keep_alive(cache->retain_texture(texture));
    merged->add_command(raw);
    return merged;
}

// Fills the exposed area with the window's background before the store is replayed. The screen
// must exist, which `draw` has checked.
void redraw_msg_canvas::paint_exposed_region(drivers::graphics_command_builder &builder) {
    const bool padded = scr->flags & screen::flag_buffer_lines_padded;
    const bool nothing_to_paint =
        padded ? !(scr->flags & screen::flag_auto_clear) : scr->config.blt_offscreen_bitmap;
    if (nothing_to_paint) {
        exposed_region = common::region();
        return;
    }
    if (clear_color_enable && !exposed_region.rects_.empty()) {
        common::region area = exposed_region;
        // The exposed region is kept in window coordinates, so it is moved to the screen before it
        // is cut to the visible part.
        area.advance(absolute_position());
        area = area.intersect(visible_region);
        const float scale = scr->display_scale_factor;
        builder.set_feature(drivers::graphics_feature::clipping, true);
        builder.clip_bitmap_region(area, scale);
        builder.set_brush_color_detail(canvas_detail::background_colour(clear_color, scr->display_mode));
        builder.draw_rectangle(rect(vec2(float_to_int(static_cast<float>(abs_rect.top.x) * scale),
                                         float_to_int(static_cast<float>(abs_rect.top.y) * scale)),
                                    vec2(0, 0)));
        exposed_region = common::region();
        return;
    }
    // Reached without a clear colour or with nothing exposed: nothing is filled, and only the
    // brush and the clipping are reset. The replay turns clipping on again for its segments.
    builder.set_brush_color_detail(vec4(255, 255, 255, 255));
    builder.set_feature(drivers::graphics_feature::clipping, false);
}

namespace {

drivers::filter_option filter_of(window_server *ws) {
    return epoc::configured_filter(ws && ws->get_kernel_system() ? ws->get_kernel_system()->get_settings() : nullptr);
}

} // namespace

// Brings the layer up to date and leaves the screen's texture bound for the caller. On false the
// pending commands are kept, so a later composition can still paint them.
bool redraw_msg_canvas::update_surface_ui(drivers::graphics_command_builder &builder) {
    window_server *ws = get_ws();
    bitmap_cache *cache = ws ? ws->get_bitmap_cache() : nullptr;
    drivers::graphics_driver *driver = ws ? ws->get_graphics_driver() : nullptr;
    if (!scr || !cache || !driver) {
        return false;
    }
    const float scale = scr->display_scale_factor;
    const vec2 wanted = scaled_size(size(), scale);
    bool fresh = false;
    if (layer && layer_size == wanted) {
        builder.bind_bitmap(layer);
    } else {
        const u64 made = drivers::create_bitmap(driver, wanted, 32, 24);
        if (!made) {
            LOG_ERROR(service_window, "No layer of {} x {} for the surface window {}", wanted.x, wanted.y,
                      client_handle);
            return false;
        }
        builder.bind_bitmap(made);
        for (const auto feature : {drivers::graphics_feature::clipping, drivers::graphics_feature::stencil_test,
                                   drivers::graphics_feature::blend}) {
            builder.set_feature(feature, false);
        }
        vecx<float, 6> clear_values;
        clear_values[4] = 1.0f;
        builder.clear(clear_values, drivers::clear_bit_color_buffer);
        if (layer) {
            // The old drawing carries over, scaled to the new screen scale.
            const float ratio = scale / layer_scale;
            builder.draw_bitmap(layer, 0,
                                rect(vec2(0, 0), vec2(float_to_int(ratio * static_cast<float>(layer_size.x)),
                                                      float_to_int(ratio * static_cast<float>(layer_size.y)))),
                                rect(vec2(0, 0), layer_size), vec2(0, 0), 0.0f, 0);
            // Recorded after the copy, which still reads the old bitmap.
            builder.destroy_bitmap(layer);
        } else {
            fresh = true;
        }
        layer = made;
        layer_size = wanted;
        layer_scale = scale;
    }
    common::region whole;
    whole.add_rect(bounding_rect());
    builder.set_feature(drivers::graphics_feature::blend, false);
    builder.set_feature(drivers::graphics_feature::clipping, true);
    builder.clip_bitmap_region(whole, scale);
    const drivers::filter_option filter = filter_of(ws);
    // A layer without a predecessor is filled from the whole store, which already holds the
    // pending drawing, so the pending segment contributes just its texture updates. A kept or
    // carried-over layer needs only the pending commands.
    if (fresh) {
        if (pending_segment) {
            gdi_command_builder(driver, builder, *cache, filter, vec2(0, 0), scale, whole, true)
                .build_texture_updates(*pending_segment);
        }
        for (auto &seg : redraw_store.segments) {
            const common::region area = seg->region.intersect(whole);
            if (area.rects_.empty()) {
                continue;
            }
            builder.set_feature(drivers::graphics_feature::clipping, true);
            builder.clip_bitmap_region(area, scale);
            gdi_command_builder(driver, builder, *cache, filter, vec2(0, 0), scale, area, true).build_segment(*seg);
        }
    } else if (pending_segment) {
        gdi_command_builder(driver, builder, *cache, filter, vec2(0, 0), scale, whole, true)
            .build_segment(*pending_segment);
    }
    // The commands are in the layer now; keeping them would paint them a second time.
    pending_segment.reset();
    settle_store_charge();
    builder.bind_bitmap(scr->screen_texture);
    return true;
}

bool redraw_msg_canvas::draw_surface_window(drivers::graphics_command_builder &builder) {
    if (size().x <= 0 || size().y <= 0) {
        return false;
    }
    // A dirty screen matters here only if the area to be drawn reaches this window.
    const bool exposed = (scr->flags & screen::flag_dirty) && !drawing_area(surface_visible_region()).rects_.empty();
    // With no surface change, no pending drawing, no exposure and a layer at hand, the picture on
    // the screen still holds and composing is skipped.
    if (!background_attachment.changed() && !overlay_attachment.changed() && !pending_segment && !exposed && layer) {
        return false;
    }
    if (!update_surface_ui(builder)) {
        return false;
    }
    const float scale = scr->display_scale_factor;
    builder.set_feature(drivers::graphics_feature::blend, false);
    builder.set_feature(drivers::graphics_feature::clipping, true);
    builder.clip_bitmap_region(visible_region, scale);
    const rect target(vec2(float_to_int(static_cast<float>(abs_rect.top.x) * scale),
                           float_to_int(static_cast<float>(abs_rect.top.y) * scale)),
                      scaled_size(size(), scale));
    // A translucent window with a background surface gets no clear colour behind it.
    const bool over_surface = surface_translucent && background_attachment.surface;
    if (clear_color_enable && !visible_region.rects_.empty() && !over_surface) {
        builder.set_brush_color_detail(canvas_detail::background_colour(clear_color, scr->display_mode));
        builder.draw_rectangle(target);
    }
    exposed_region = common::region();
    // The order sets the stacking: clear colour, background surface, the window's own drawing,
    // then the overlay surface.
    draw_surface(builder, background_attachment);
    if (!visible_region.rects_.empty()) {
        // The layer holds premultiplied drawing over transparent black.
        builder.set_feature(drivers::graphics_feature::clipping, true);
        builder.clip_bitmap_region(visible_region, scale);
        builder.set_feature(drivers::graphics_feature::blend, true);
        // The source is added as it stands, because its colour is already multiplied by its alpha.
        // Half-transparent red (0.5, 0, 0, 0.5) over white gives 0.5 + 1 x 0.5 = 1 for red and 0 +
        // 1 x 0.5 = 0.5 for green and blue.
        builder.blend_formula(drivers::blend_equation::add, drivers::blend_equation::add, drivers::blend_factor::one,
                              drivers::blend_factor::one_minus_src_alpha, drivers::blend_factor::one,
                              drivers::blend_factor::one_minus_src_alpha);
        builder.draw_bitmap(layer, 0, target, rect(vec2(0, 0), layer_size), vec2(0, 0), 0.0f, 0);
        builder.set_feature(drivers::graphics_feature::blend, false);
    }
    if (overlay_attachment.surface) {
        draw_surface(builder, overlay_attachment);
    }
    return true;
}

// The composition of the store, or of the layer for a window with a surface
// on a screen with padded buffer lines.
bool redraw_msg_canvas::draw(drivers::graphics_command_builder &builder) {
    if (!scr || !is_visible() || surface_visible_region().rects_.empty()) {
        return false;
    }
    // A window that has a layer stays on this path even after its background surface is gone.
    if ((scr->flags & screen::flag_buffer_lines_padded) && (background_attachment.surface || layer)) {
        return draw_surface_window(builder);
    }
    if (size().x == 0 || size().y == 0) {
        return false;
    }
    window_server *ws = get_ws();
    bitmap_cache *cache = ws ? ws->get_bitmap_cache() : nullptr;
    drivers::graphics_driver *driver = ws ? ws->get_graphics_driver() : nullptr;
    if (!cache) {
        return false;
    }
    // A redraw limited to the screen's damage leaves the rest as it is.
    const common::region area = drawing_area(visible_region);
    const float scale = scr->display_scale_factor;
    const auto filter = filter_of(ws);
    builder.set_feature(drivers::graphics_feature::blend, false);
    // Store regions are turned into screen coordinates before this call, and the window's position
    // is handed on so that the commands land there as well.
    const auto replay = [&](gdi_store_command_segment &seg, const common::region &clip) {
        builder.set_feature(drivers::graphics_feature::clipping, true);
        builder.clip_bitmap_region(clip, scale);
        gdi_command_builder gdi(driver, builder, *cache, filter, absolute_position(), scale, clip, false);
        gdi.build_segment(seg);
    };
    if (scr->flags & screen::flag_dirty) {
        const bool has_finished = std::any_of(redraw_store.segments.begin(), redraw_store.segments.end(),
            [](const auto &seg) { return seg->type != gdi_store_command_segment_pending_redraw; });
        // Until one segment other than an unfinished redraw exists, the exposed area is left
        // unpainted.
        if (has_finished) {
            paint_exposed_region(builder);
        }
        draw_surface(builder, background_attachment);
        for (auto &seg : redraw_store.segments) {
            // An unfinished redraw stays off the screen, so no half-painted window is shown.
            if (seg->type == gdi_store_command_segment_pending_redraw || area.rects_.empty()) {
                continue;
            }
            common::region clip = seg->region;
            clip.advance(absolute_position());
            clip = clip.intersect(area);
            if (!clip.rects_.empty()) {
                replay(*seg, clip);
            }
        }
    }
    if (scr->flags & screen::flag_update_pending) {
        // The dirty branch above has already drawn the background surface, so it is drawn here
        // only if that branch did not run.
        if (!(scr->flags & screen::flag_dirty) && background_attachment.changed()) {
            draw_surface(builder, background_attachment);
        }
        // During a redraw the pending segment also holds commands of the unfinished redraw, so it
        // waits for `end_redraw`.
        if (pending_segment && !is_in_redraw()) {
            // Drawing not composed yet is new wherever it lands, damage or not.
            replay(*pending_segment, visible_region);
            pending_segment.reset();
            settle_store_charge();
        }
    }
    // Drawn last, so the overlay lies above the window's own drawing.
    if (overlay_attachment.surface) {
        draw_surface(builder, overlay_attachment);
    }
    return true;
}

bool redraw_msg_canvas::execute_command(service::ipc_context &ctx, ws_cmd &cmd) {
    // The handlers shared with other windows come first, and the opcodes below are looked at only
    // if neither took the command. The result tells whether the window was destroyed; only the
    // canvas handler can report true.
    if (execute_command_for_general_node(ctx, cmd)) {
        return false;
    }
    if (const std::optional<bool> destroyed = execute_canvas_command(ctx, cmd)) {
        return *destroyed;
    }
    switch (cmd.type) {
    case redraw_invalidate: {
        const std::optional<rect> r = read_edges(cmd, 0);
        if (!r) {
            ctx.complete(epoc::error::argument);
            return false;
        }
        invalidate_command(ctx, *r);
        return false;
    }
    case redraw_invalidate_full:
        invalidate_command(ctx, bounding_rect());
        return false;
    case redraw_begin:
    // Both opcodes share one path, because `begin_redraw` tells them apart by the presence of data
    // and not by the opcode.
    case redraw_begin_full:
        begin_redraw(ctx, cmd);
        return false;
    case redraw_end:
        end_redraw(ctx);
        return false;
    case redraw_get_invalid_region:
        invalid_rects(ctx, cmd);
        return false;
    case redraw_get_invalid_region_count:
        // The count travels as the completion code. A guest can size its buffer from it:
        // `invalid_rects` writes four 32-bit edges for each rectangle, so 2 rectangles take 32
        // bytes.
        ctx.complete(static_cast<int>(invalid_region.rects_.size()));
        return false;
    case redraw_store_draw_command:
        LOG_TRACE(service_window, "Store draw command stubbed");
        ctx.complete(epoc::error::none);
        return false;
    case redraw_clear_redraw_store:
        clear_store(ctx);
        return false;
    default:
        LOG_WARN(service_window, "Unimplemented redraw canvas opcode 0x{:X}!", cmd.type);
        ctx.complete(epoc::error::none);
        return false;
    }
}

} // namespace tavrin::epoc
