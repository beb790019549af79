// Backed-up windows: drawing replayed into a texture of the window's size at
// each update, the texture drawn at composition, and a guest bitmap that
// mirrors the texture both ways.

#include <services/window/classes/canvases.h>

#include "canvas_util.h"

#include <services/window/bitmap_cache.h>
#include <services/window/client.h>
#include <services/window/screen.h>
#include <services/window/window.h>

#include <services/context.h>
#include <services/fbs/fbs.h>

#include <common/log.h>
#include <config/config.h>
#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>
#include <kernel/call_lock.h>
#include <kernel/kernel.h>
#include <kernel/state_archive.h>
#include <kernel/svc/call_support.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace tavrin::epoc {

using canvas_detail::has_area;
using canvas_detail::intersect_rects;

namespace {

// Keeps a window's picture in backing_texture and, when the guest asks for it, a mirror in
// guest_bitmap. Drawing gathers in pending_segment; try_update replays it into the texture,
// submits it and copies the result to the bitmap, while sync_from_bitmap carries the guest's own
// changes the other way. The texture is made or resized by prepare_for_draw when resize_on_restore
// is set, and charged to the client's memory budget beforehand. Composition calls draw, which
// paints the texture through the visible region. Most paths give up quietly without a driver or
// texture.
enum backed_opcode : u16 {
    backed_bitmap_handle = 56,
    backed_update_screen = 57,
    backed_update_screen_region = 58,
    backed_nop_60 = 60,
    backed_nop_87 = 87,
};

// The list is taken in either case; without a driver its commands are simply dropped.
void submit(drivers::graphics_driver *driver, drivers::graphics_command_builder &builder) {
    drivers::command_list list = builder.take_command_list();
    if (driver) {
        driver->submit_command_list(list);
    }
}

fbs_server *backed_fbs(window_server *ws) {
    return ws ? dynamic_cast<fbs_server *>(ws->get_fbs_server()) : nullptr;
}

} // namespace

bitmap_backed_canvas::bitmap_backed_canvas(window_server_client *client, screen *scr, window *parent,
                                           epoc::display_mode mode, u32 handle)
    : canvas_base(client, scr, parent, window_type_backed_up, mode, handle) {
    // Set from the start so that the first drawing creates the texture; none is made here.
    resize_on_restore = true;
}

// Drops the reference taken in create_backed_bitmap and destroys both textures. A zero handle is
// skipped, and without a driver there is nothing to submit the destruction to.
bitmap_backed_canvas::~bitmap_backed_canvas() {
    if (guest_bitmap) {
        guest_bitmap->deref();
        guest_bitmap = nullptr;
    }
    drivers::graphics_driver *drv = driver();
    if (drv && (backing_texture || scroll_scratch)) {
        drivers::graphics_command_builder builder;
        for (const u64 h : {backing_texture, scroll_scratch}) {
            if (h) {
                builder.destroy_bitmap(h);
            }
        }
        submit(drv, builder);
    }
}

drivers::graphics_driver *bitmap_backed_canvas::driver() const {
    window_server *ws = get_ws();
    return ws ? ws->get_graphics_driver() : nullptr;
}

// Makes the bitmap in the window's size and display mode. On failure guest_bitmap stays null, so a
// later request tries again.
bool bitmap_backed_canvas::create_backed_bitmap() {
    window_server *ws = get_ws();
    fbs_server *fbs = backed_fbs(ws);
    fbsbitmap *bmp = nullptr;
    if (fbs && has_area(bounding_rect())) {
        bool current_mode = true;
        bool clean = true;
        query_fbs_feature_support(fbs, current_mode, clean);
        fbs_bitmap_data_info info(size());
        info.dpm = display_mode();
        bmp = fbs->create_bitmap(info, true, current_mode, clean);
    }
    if (!bmp) {
        LOG_ERROR(service_window, "Unable to create backed up FBS bitmap for window {}", client_handle);
        return false;
    }
    // This reference keeps the bitmap for the window's lifetime and is paired with the deref in
    // the destructor.
    bmp->ref();
    guest_bitmap = bmp;
    // The window may have been drawn before the guest asked for its bitmap, so the picture so far
    // is copied in. guest_bitmap has to be set first, because the copy writes through it.
    if (backing_texture) {
        read_back_into_bitmap(display_mode());
    }
    return true;
}

// Copies the texture into the guest bitmap, laid out for the given mode. The memory is resolved
// twice: once to size the read and again, under the heap lock, to write. If a step fails the
// bitmap is left as it was.
void bitmap_backed_canvas::read_back_into_bitmap(epoc::display_mode mode) {
    window_server *ws = get_ws();
    fbs_server *fbs = backed_fbs(ws);
    drivers::graphics_driver *drv = driver();
    const int bpp = get_bpp_from_display_mode(mode);
    if (!guest_bitmap || !fbs || !drv || !backing_texture || bpp <= 0) {
        return;
    }
    auto mem = fbs->bitmap_memory(*guest_bitmap);
    if (!mem || !mem->data) {
        return;
    }
    // After a resize the bitmap keeps its old size, so the copy covers only what window and bitmap
    // have in common.
    const vec2 area(std::min<s32>(static_cast<s32>(mem->fields.header.width), size().x),
                    std::min<s32>(static_cast<s32>(mem->fields.header.height), size().y));
    if (area.x <= 0 || area.y <= 0) {
        return;
    }
    // Read as RGBA bytes, as the screen's copy-back is, then put in the
    // bitmap's own layout: the driver's answer at other depths has other
    // sizes and channel orders.
    std::vector<u8> rgba(static_cast<std::size_t>(static_cast<u64>(area.x) * static_cast<u64>(area.y) * 4));
    std::vector<u8> image;
    if (!drivers::read_bitmap(drv, backing_texture, vec2(0, 0), area, 32, rgba.data()) ||
        !rgba_to_display_mode_layout(rgba, area.x, area.y, mode, image, &fbs->palette)) {
        return;
    }
    // Length of one converted row, which may include padding; the area's height is known to be
    // above zero here.
    const u64 tight = image.size() / static_cast<u64>(area.y);
    // The bytes the area's pixels take, a 4K pixel in 16 bits; the rest of
    // a bitmap row is kept.
    const u64 stored_bpp = bpp == 12 ? 16 : static_cast<u64>(bpp);
    // Rounded up to whole bytes: 5 pixels at 12 bits count as 16 bits each and take 10 bytes, and
    // 10 pixels at 1 bit take 2. The minimum keeps the copy inside a converted row.
    const u64 used = std::min<u64>(tight, (static_cast<u64>(area.x) * stored_bpp + 7) / 8);
    // Held from the second lookup to the last row, so the address found is the one written to.
    const std::lock_guard<std::recursive_mutex> guard(fbs->heap_lock);
    // The guest may have moved its record while the driver read.
    mem = fbs->bitmap_memory(*guest_bitmap);
    if (!mem || !mem->data) {
        return;
    }
    const u64 stride = mem->fields.byte_width;
    for (s32 y = 0; y < area.y; ++y) {
        const u64 at = static_cast<u64>(y) * stride;
        // Tested against the record as it is now, not as it was before the driver read. Later rows
        // lie further on, so the first that does not fit ends the copy.
        if (stride < used || at + used > mem->data_size) {
            break;
        }
        std::memcpy(mem->data + at, image.data() + static_cast<u64>(y) * tight, static_cast<std::size_t>(used));
    }
}

// Draws the guest bitmap over the texture, unscaled from the top left corner, limited to clip if
// one is given. Without a guest bitmap it does nothing.
void bitmap_backed_canvas::sync_from_bitmap(std::optional<common::region> clip) {
    if (!guest_bitmap) {
        return;
    }
    // May create the texture, so it has to precede the test for one below.
    prepare_for_draw();
    window_server *ws = get_ws();
    bitmap_cache *cache = ws ? ws->get_bitmap_cache() : nullptr;
    drivers::graphics_driver *drv = driver();
    if (!cache || !drv || !backing_texture) {
        return;
    }
    const std::optional<bitmap_memory> mem = cache->check(guest_bitmap);
    if (!mem) {
        return;
    }
    drivers::graphics_command_builder builder;
    // The upload, if the content changed, is recorded in this same builder and so runs ahead of
    // the draw that uses it.
    const u64 texture = cache->add_or_get(drv, *mem, &builder);
    if (!texture) {
        return;
    }
    const rect area(vec2(0, 0), vec2(std::min<s32>(static_cast<s32>(mem->fields.header.width), size().x),
                                     std::min<s32>(static_cast<s32>(mem->fields.header.height), size().y)));
    if (!has_area(area)) {
        return;
    }
    builder.bind_bitmap(backing_texture);
    // Clipping is turned off explicitly so that a call without a region covers the whole common
    // area.
    builder.set_feature(drivers::graphics_feature::clipping, false);
    if (clip) {
        // The texture is at the window's own size, whatever the screen scale.
        builder.set_feature(drivers::graphics_feature::clipping, true);
        builder.clip_bitmap_region(*clip, 1.0f);
    }
    builder.draw_bitmap(texture, 0, area, area, vec2(0, 0), 0.0f, 0);
    submit(drv, builder);
}

void bitmap_backed_canvas::snapshot_state(kernel::state_archive &archive) {
    canvas_base::snapshot_state(archive);
    // The textures are not archived here; after a restore their picture comes from the guest
    // bitmap.
    archive(guest_bitmap);
}

void bitmap_backed_canvas::on_snapshot_restored() {
    // Refills a texture the window already has. Without one, or without a guest bitmap, there is
    // nothing to copy.
    if (backing_texture) {
        sync_from_bitmap(std::nullopt);
    }
}

// Begins a new list that opens by binding the texture, so the drawing recorded after it lands
// there. Without a texture the list stays empty, which prepare_for_draw uses to tell that it needs
// restarting.
void bitmap_backed_canvas::restart_list() {
    cmd_list = std::make_unique<drivers::graphics_command_builder>();
    if (backing_texture) {
        cmd_list->bind_bitmap(backing_texture);
    }
}

void bitmap_backed_canvas::add_draw_command(gdi_store_command &cmd) {
    canvas_base::add_draw_command(cmd);
    // try_update returns at once unless this flag is set, so stored drawing would otherwise not
    // reach the texture.
    flags |= flag_content_changed;
}

void bitmap_backed_canvas::end_draw_run(draw_run &run) {
    canvas_base::end_draw_run(run);
    flags |= flag_content_changed;
}

// Takes ownership of a newly made texture and clears it to white before anything is drawn. The
// clear is submitted at once rather than added to cmd_list, so it precedes the replay. Clipping
// and the stencil test are switched off so that earlier state cannot limit it.
void bitmap_backed_canvas::adopt_backing_texture(drivers::graphics_driver *drv, u64 made) {
    backing_texture = made;
    drivers::graphics_command_builder builder;
    builder.bind_bitmap(backing_texture);
    builder.set_feature(drivers::graphics_feature::clipping, false);
    builder.set_feature(drivers::graphics_feature::stencil_test, false);
    vecx<float, 6> white;
    for (int i = 0; i < 5; ++i) {
        white[i] = 1.0f;
    }
    builder.clear(white, drivers::clear_bit_color_buffer | drivers::clear_bit_depth_buffer);
    submit(drv, builder);
    resize_on_restore = false;
}

// Asks the client's budget for the total the window needs, not for an addition to it: four bytes a
// pixel, doubled when a scroll scratch exists. A 320 x 240 window asks for 307200 bytes, or 614400
// with the scratch. Negative sides count as zero.
bool bitmap_backed_canvas::charge_textures(const vec2 &size, bool scratch) {
    const u64 one = static_cast<u64>(std::max(size.x, 0)) * static_cast<u64>(std::max(size.y, 0)) * 4;
    if (texture_charge_.hold(client ? client->memory_account() : nullptr, scratch ? 2 * one : one)) {
        texture_refusal_logged_ = false;
        return true;
    }
    // Drawing asks again each time, so a refusal is logged once and not again until a charge has
    // succeeded.
    if (!texture_refusal_logged_) {
        LOG_WARN(service_window, "Window {}: its client's budget has no room for a texture of {} x {}",
                 client_handle, size.x, size.y);
        texture_refusal_logged_ = true;
    }
    return false;
}

void bitmap_backed_canvas::prepare_for_draw() {
    drivers::graphics_driver *drv = driver();
    if (!drv) {
        return;
    }
    // Past the budget the texture keeps its size (or there is none) and
    // the next drawing asks again.
    if (resize_on_restore && has_area(bounding_rect()) && charge_textures(size(), scroll_scratch != 0)) {
        // An existing texture keeps its handle and is resized in place, so lists already bound to
        // it remain valid.
        if (backing_texture) {
            drivers::graphics_command_builder builder;
            builder.resize_bitmap(backing_texture, size());
            submit(drv, builder);
            resize_on_restore = false;
        } else if (const u64 made = drivers::create_bitmap(drv, size(), 32, 24)) {
            adopt_backing_texture(drv, made);
        } else {
            // No texture was made, so its charge is given back. resize_on_restore stays set and
            // the next drawing tries again.
            texture_charge_.release();
        }
    }
    // A list begun before the texture existed holds no bind command, so an empty one is started
    // over. A list with commands in it is kept.
    if (!cmd_list || cmd_list->size() == 0) {
        restart_list();
    }
}

// Does the first creation of the texture with the kernel lock released, so that other threads can
// run while the driver works. What remains, such as a resize or a second try after a failure, is
// left to prepare_for_draw under the lock.
void bitmap_backed_canvas::prepare_for_draw_releasing(std::mutex &kernel_lock) {
    drivers::graphics_driver *drv = driver();
    if (drv && resize_on_restore && !backing_texture && has_area(bounding_rect()) && charge_textures(size(), false)) {
        const vec2 wanted = size();
        u64 made = 0;
        // Only this thread changes windows, and the driver changes under the
        // system mutex it holds: the window and driver outlive the wait.
        kernel::run_without_call_lock(kernel_lock,
                                      [&] { made = drivers::create_bitmap(drv, wanted, 32, 24); });
        // The state is compared again once the lock is back: a texture made for another size or
        // driver, or one no longer needed, is destroyed instead of adopted.
        if (made && !backing_texture && resize_on_restore && size() == wanted && driver() == drv) {
            adopt_backing_texture(drv, made);
        } else if (made) {
            drivers::graphics_command_builder gone;
            gone.destroy_bitmap(made);
            submit(drv, gone);
        }
        // prepare_for_draw charges again before its own attempt, so the budget must not keep an
        // amount for a texture that does not exist.
        if (!backing_texture) {
            texture_charge_.release();
        }
    }
    prepare_for_draw();
}

// Brings the texture, then the guest bitmap, up to date with the stored drawing, and schedules a
// screen update. With the content flag clear it does nothing.
void bitmap_backed_canvas::try_update(kernel::thread *requester) {
    if (!(flags & flag_content_changed)) {
        return;
    }
    window_server *ws = get_ws();
    bitmap_cache *cache = ws ? ws->get_bitmap_cache() : nullptr;
    drivers::graphics_driver *drv = driver();
    if (!cmd_list) {
        restart_list();
    }
    // Without a texture (none could be had) the drawing has nowhere to go.
    if (pending_segment && cache && backing_texture) {
        common::region clip;
        clip.add_rect(bounding_rect());
        // Origin zero and scale 1 because the texture is in the window's own coordinates; position
        // and screen scale are applied in draw.
        gdi_command_builder replay(drv, *cmd_list, *cache, drivers::filter_option::linear, vec2(0, 0), 1.0f, clip,
                                   false);
        replay.build_segment(*pending_segment);
    }
    // Dropped even if it was not replayed, so drawing without a texture does not pile up. The
    // store charge is settled after the segment is gone.
    pending_segment.reset();
    settle_store_charge();
    // Has to come before the read-back below, which would otherwise copy the texture as it was
    // before this drawing.
    submit(drv, *cmd_list);
    restart_list();
    if (guest_bitmap) {
        fbs_server *fbs = backed_fbs(ws);
        const auto mem = fbs ? fbs->bitmap_memory(*guest_bitmap) : std::nullopt;
        // The read-back writes plain rows, which a compressed bitmap cannot take, so such a bitmap
        // is left alone.
        if (mem && mem->fields.compression_type() != 0) {
            LOG_ERROR(service_window,
                      "Try to sync data back to backed bitmap canvas but compression is required on the bitmap!");
        } else if (mem) {
            bool current_mode = true;
            bool clean = true;
            query_fbs_feature_support(fbs, current_mode, clean);
            // The layout follows the bitmap's current mode where the font and bitmap server
            // supports one, and its initial mode otherwise.
            const epoc::display_mode mode = current_mode ? mem->fields.current_display_mode()
                                                         : mem->fields.settings_.initial_display_mode();
            read_back_into_bitmap(mode);
        }
    }
    schedule_update(requester, true);
}

// Moves a part of the texture by offset and returns whether anything moved. The source is first
// cut to the clip and the window; an empty clip leaves nothing, so the call returns false.
bool bitmap_backed_canvas::scroll(const rect &clip, const vec2 &offset, const rect &source) {
    drivers::graphics_driver *drv = driver();
    if (offset == vec2() || !backing_texture || !drv) {
        return false;
    }
    const rect whole = bounding_rect();
    const rect k = clip.size == vec2() ? rect() : intersect_rects(clip, whole);
    const rect s = intersect_rects(source, k);
    if (!has_area(s)) {
        return false;
    }
    drivers::graphics_command_builder builder;
    if (has_area(k)) {
        builder.set_feature(drivers::graphics_feature::clipping, true);
        builder.clip_rect(k);
    }
    // The scratch texture is made at the first scroll and kept for later ones. It needs a budget
    // for two textures, which goes back to one if creation fails.
    if (!scroll_scratch) {
        if (!charge_textures(size(), true)) {
            return false;
        }
        scroll_scratch = drivers::create_bitmap(drv, size(), 32, 24);
        if (!scroll_scratch) {
            charge_textures(size(), false);
            return false;
        }
    }
    // Source and destination can overlap: moving 50 rows from y 10 up by 10 shares rows 10 to 39
    // of the target 0 to 49. The picture therefore goes to the scratch at its new place first and
    // then back, so the texture is not read while being drawn to.
    const rect dest(s.top + offset, s.size);
    builder.bind_bitmap(scroll_scratch);
    builder.draw_bitmap(backing_texture, 0, dest, s, vec2(0, 0), 0.0f, 0);
    builder.bind_bitmap(backing_texture);
    builder.draw_bitmap(scroll_scratch, 0, dest, dest, vec2(0, 0), 0.0f, 0);
    submit(drv, builder);
    // Lets the next try_update run even if nothing else is drawn, so the guest bitmap receives the
    // scrolled picture too.
    flags |= flag_content_changed;
    return true;
}

// Paints the texture at the window's place on screen, enlarged by the display scale and clipped to
// the visible region. Returns false when there is nothing to show.
bool bitmap_backed_canvas::draw(drivers::graphics_command_builder &builder) {
    if (!scr || !backing_texture || !is_visible() || visible_region.rects_.empty() || !has_area(bounding_rect())) {
        return false;
    }
    const float scale = scr->display_scale_factor;
    // Blending is off for the background rectangle, which replaces what is there, and on again for
    // the texture, whose transparent parts then show that background.
    builder.set_feature(drivers::graphics_feature::blend, false);
    builder.set_feature(drivers::graphics_feature::clipping, true);
    builder.clip_bitmap_region(visible_region, scale);
    const rect target = canvas_detail::scaled_rect(abs_rect, scale);
    // Drawn without an off-screen copy (or into padded scanlines), the
    // texture's transparent parts would show what lay there before.
    if (clear_color_enable &&
        ((scr->flags & screen::flag_buffer_lines_padded) || !scr->config.blt_offscreen_bitmap)) {
        builder.set_brush_color_detail(canvas_detail::background_colour(clear_color, scr->display_mode));
        builder.draw_rectangle(target);
    }
    builder.set_feature(drivers::graphics_feature::blend, true);
    window_server *ws = get_ws();
    const auto filter =
        configured_filter(ws && ws->get_kernel_system() ? ws->get_kernel_system()->get_settings() : nullptr);
    builder.set_texture_filter(backing_texture, true, filter);
    builder.set_texture_filter(backing_texture, false, filter);
    builder.draw_bitmap(backing_texture, 0, target, rect(), vec2(0, 0), 0.0f, 0);
    return true;
}

// Has to run while size() still gives the old size, which it compares with the new one. The guest
// bitmap is not resized; later copies in both directions cover the area both have in common.
void bitmap_backed_canvas::handle_extent_changed(const vec2 &new_size, const vec2 &) {
    if (new_size == size()) {
        return;
    }
    // The texture follows the window at the next drawing.
    resize_on_restore = true;
    drivers::graphics_driver *drv = driver();
    // The scratch has to match the window's size, so it is dropped here and made afresh by the
    // next scroll.
    if (scroll_scratch && drv) {
        drivers::graphics_command_builder builder;
        builder.destroy_bitmap(scroll_scratch);
        submit(drv, builder);
    }
    if (scroll_scratch) {
        // The texture keeps the old size until the next drawing.
        charge_textures(size(), false);
    }
    scroll_scratch = 0;
    if (guest_bitmap) {
        LOG_WARN(service_window, "Backed up window size changed but FBS bitmap resize not yet supported!");
    }
}

// Offers the command to the general window handling, then to the shared canvas handling, and
// treats only what both decline as one of the opcodes above. Those return false; a value from the
// canvas handling is passed on unchanged.
bool bitmap_backed_canvas::execute_command(service::ipc_context &ctx, ws_cmd &cmd) {
    if (execute_command_for_general_node(ctx, cmd)) {
        return false;
    }
    if (const std::optional<bool> destroyed = execute_canvas_command(ctx, cmd)) {
        return *destroyed;
    }
    switch (cmd.type) {
    case backed_bitmap_handle:
        // The bitmap is created at the first request; later ones get the id of the same bitmap.
        if (!guest_bitmap && !create_backed_bitmap()) {
            ctx.complete(epoc::error::no_memory);
            return false;
        }
        ctx.complete(static_cast<int>(guest_bitmap->id));
        return false;
    case backed_update_screen:
    case backed_update_screen_region: {
        // Without a guest bitmap there are no guest pixels to bring in, so the request succeeds
        // without scheduling an update.
        if (!guest_bitmap) {
            ctx.complete(epoc::error::none);
            return false;
        }
        // Stays empty for the plain update and when the region cannot be read; sync_from_bitmap
        // then copies the whole common area.
        std::optional<common::region> clip;
        if (cmd.type == backed_update_screen_region && client) {
            clip = client->get_region_from_context(ctx, cmd);
            if (!clip) {
                LOG_WARN(service_window,
                         "Update screen with region called but failed to retrieve region struct. Nothing is clipped");
            }
        }
        sync_from_bitmap(clip);
        ctx.complete(epoc::error::none);
        schedule_update(ctx.msg ? ctx.msg->own_thr : nullptr, true);
        return false;
    }
    case backed_nop_60:
    case backed_nop_87:
        ctx.complete(epoc::error::none);
        return false;
    default:
        // An unknown opcode is still completed, and with no error, so the request does not stay
        // pending.
        LOG_ERROR(service_window, "Unimplemented bitmap backed canavas opcode 0x{:X}!", cmd.type);
        ctx.complete(epoc::error::none);
        return false;
    }
}

} // namespace tavrin::epoc
