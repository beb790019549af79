// The guest screen buffer: which depth the guest writes in, which rows it
// changed, their upload into the buffer's driver bitmap and its drawing into
// the composed screen, the copy of the composed screen back into the buffer,
// and the composition of the windows themselves.

#include <common/sanitizers.h>
#if defined(TAVRIN_ASAN)
#include <sanitizer/lsan_interface.h>
#endif
#include <services/window/screen.h>

#include <services/window/bitmap_cache.h>
#include <services/window/classes/wingroup.h>
#include <services/window/classes/winuser.h>
#include <services/window/classes/wsobj.h>
#include <services/window/util.h>
#include <services/window/window.h>

#include <common/log.h>
#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/commands.h>
#include <drivers/graphics/graphics.h>
#include <kernel/chunk.h>
#include <kernel/kernel.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#if defined(TAVRIN_TSAN)
extern "C" void AnnotateIgnoreReadsBegin(const char *file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char *file, int line);
extern "C" void AnnotateIgnoreWritesBegin(const char *file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char *file, int line);
#endif

namespace tavrin::epoc {

namespace {

// The guest keeps running while its screen buffer is compared and copied
// out, as the phone's display reads it while the CPU draws: a torn frame is
// what the hardware shows too, so these reads are not ordered with the
// guest's writes.
struct guest_buffer_reads {
#if defined(TAVRIN_TSAN)
    guest_buffer_reads() { AnnotateIgnoreReadsBegin(__FILE__, __LINE__); }
    ~guest_buffer_reads() { AnnotateIgnoreReadsEnd(__FILE__, __LINE__); }
#endif
};

// The copy-back of the composed screen: the guest may draw meanwhile, and
// then its pixels or ours win the row, as on the phone.
struct guest_buffer_writes {
#if defined(TAVRIN_TSAN)
    guest_buffer_writes() { AnnotateIgnoreWritesBegin(__FILE__, __LINE__); }
    ~guest_buffer_writes() { AnnotateIgnoreWritesEnd(__FILE__, __LINE__); }
#endif
};

// Rows of `width` bytes that lie wholly inside the committed pixel bytes.
u64 whole_rows(u64 committed, u64 width, u64 rows) { return width ? std::min(rows, committed / width) : 0; }

void rebuild_observer(screen &scr) {
    framebuffer_observer &ob = scr.observer;
    const u64 width = static_cast<u64>(std::max(scr.screen_buffer_byte_width(scr.fb_mode), 0));
    const u64 rows = whole_rows(scr.screen_buffer_committed(), width,
                                static_cast<u64>(std::max(scr.current_mode().size.y, 0)));
    const u8 *pixels = scr.screen_buffer_ptr();
    [[maybe_unused]] const guest_buffer_reads unordered;
    ob.width = static_cast<int>(width);
    ob.dirty_rows.assign(pixels ? rows : 0, false);
    ob.copy.assign(pixels ? pixels : nullptr, pixels ? pixels + width * rows : nullptr);
}

// The byte range that exists only at the display mode's depth, cut to what
// the chunk has committed; empty when the default depth is not smaller.
std::pair<u64, u64> deeper_area(const screen &scr) {
    const u64 start = scr.screen_buffer_size(scr.fb_default_mode);
    const u64 end = std::min(scr.screen_buffer_size(scr.display_mode), scr.screen_buffer_committed());
    return {start, std::max(start, end)};
}

// The smallest piece of a row told apart as copied back or the guest's:
// one pixel, or one byte of pixels below 8 bits.
struct pixel_unit {
    u64 bytes = 1;
    u64 pixels = 1;
};

pixel_unit unit_of(int bpp) {
    if (bpp < 8) {
        return {1, static_cast<u64>(8 / std::max(bpp, 1))};
    }
    return {static_cast<u64>(bpp == 12 ? 2 : bpp / 8), 1};
}

// Rows of the current mode that lie whole in the committed part at fb_mode.
u64 tracked_rows(const screen &scr, u64 stride) {
    return whole_rows(scr.screen_buffer_committed(), stride, static_cast<u64>(std::max(scr.current_mode().size.y, 0)));
}

// Makes the copy-back state fit the buffer's shape at fb_mode; a new shape
// starts with nothing copied and the buffer as it is counted as shown.
void fit_copy_state(screen &scr) {
    framebuffer_observer &ob = scr.observer;
    const u64 stride = static_cast<u64>(std::max(scr.screen_buffer_byte_width(scr.fb_mode), 0));
    const u64 rows = tracked_rows(scr, stride);
    const pixel_unit unit = unit_of(get_bpp_from_display_mode(scr.fb_mode));
    const u64 width = static_cast<u64>(std::max(scr.current_mode().size.x, 0));
    const u64 units = std::min((width + unit.pixels - 1) / unit.pixels, stride / unit.bytes);
    if (static_cast<u64>(ob.copied_width) == stride && ob.copied_rows.size() == rows && ob.units_per_row == units &&
        ob.shown.size() == stride * rows) {
        return;
    }
    const u8 *pixels = scr.screen_buffer_ptr();
    ob.copied_width = static_cast<int>(stride);
    ob.units_per_row = units;
    ob.copied_rows.assign(rows, false);
    ob.copied_units.assign(rows * units, false);
    [[maybe_unused]] const guest_buffer_reads unordered;
    ob.shown.assign(pixels ? pixels : nullptr, pixels ? pixels + stride * rows : nullptr);
}

// Units of row y the guest changed since they were copied back become its
// own again.
void refresh_copied_row(screen &scr, u64 y, u64 unit_bytes) {
    framebuffer_observer &ob = scr.observer;
    if (y >= ob.copied_rows.size() || !ob.copied_rows[y]) {
        return;
    }
    const u64 stride = static_cast<u64>(ob.copied_width);
    const u8 *row = scr.screen_buffer_ptr() + y * stride;
    const u8 *seen = ob.shown.data() + y * stride;
    const u64 used = ob.units_per_row * unit_bytes;
    [[maybe_unused]] const guest_buffer_reads unordered;
    if (std::memcmp(row, seen, used) == 0) {
        return;
    }
    bool any = false;
    for (u64 i = 0; i < ob.units_per_row; ++i) {
        const std::size_t at = static_cast<std::size_t>(y * ob.units_per_row + i);
        if (ob.copied_units[at] && std::memcmp(row + i * unit_bytes, seen + i * unit_bytes, unit_bytes) != 0) {
            ob.copied_units[at] = false;
        }
        any = any || ob.copied_units[at];
    }
    ob.copied_rows[y] = any;
}

// Calls `piece` with the parts of `area` (buffer pixels) that hold no
// copied-back pixels, rows of the same shape joined; the copy state fits.
template <typename F>
void guest_parts(screen &scr, const rect &area, int bpp, F piece) {
    framebuffer_observer &ob = scr.observer;
    const pixel_unit unit = unit_of(bpp);
    const s32 x0 = std::max(area.top.x, 0);
    const s32 x1 = area.top.x + area.size.x;
    if (x1 <= x0 || area.size.y <= 0) {
        return;
    }
    std::vector<std::pair<s32, s32>> open, now;
    s32 open_from = area.top.y;
    auto flush = [&](s32 to) {
        for (const auto &[a, b] : open) {
            piece(rect(vec2(a, open_from), vec2(b - a, to - open_from)));
        }
    };
    for (s32 y = std::max(area.top.y, 0); y < area.top.y + area.size.y; ++y) {
        const u64 row = static_cast<u64>(y);
        refresh_copied_row(scr, row, unit.bytes);
        now.clear();
        if (row >= ob.copied_rows.size() || !ob.copied_rows[row]) {
            now.emplace_back(x0, x1);
        } else {
            s32 start = -1;
            for (u64 i = static_cast<u64>(x0) / unit.pixels; i * unit.pixels < static_cast<u64>(x1); ++i) {
                const bool copied = i < ob.units_per_row && ob.copied_units[row * ob.units_per_row + i];
                const s32 px = static_cast<s32>(i * unit.pixels);
                if (!copied && start < 0) {
                    start = std::max(px, x0);
                } else if (copied && start >= 0) {
                    now.emplace_back(start, px);
                    start = -1;
                }
            }
            if (start >= 0) {
                now.emplace_back(start, x1);
            }
        }
        if (now != open) {
            flush(y);
            open.swap(now);
            open_from = y;
        }
    }
    flush(area.top.y + area.size.y);
}

// The screen shows the buffer's bytes of `r` now.
void note_shown(screen &scr, const rect &r, int bpp) {
    framebuffer_observer &ob = scr.observer;
    const pixel_unit unit = unit_of(bpp);
    const u64 stride = static_cast<u64>(ob.copied_width);
    const u64 from = std::min(static_cast<u64>(std::max(r.top.x, 0)) / unit.pixels * unit.bytes, stride);
    const u64 to = std::min((static_cast<u64>(std::max(r.top.x + r.size.x, 0)) + unit.pixels - 1) / unit.pixels *
                                unit.bytes,
                            stride);
    const u8 *pixels = scr.screen_buffer_ptr();
    [[maybe_unused]] const guest_buffer_reads unordered;
    for (s32 y = std::max(r.top.y, 0); to > from && y < r.top.y + r.size.y; ++y) {
        if (static_cast<u64>(y) >= ob.copied_rows.size()) {
            break;
        }
        const u64 at = static_cast<u64>(y) * stride + from;
        std::memcpy(ob.shown.data() + at, pixels + at, to - from);
    }
}

bool rows_waiting(const screen &scr) {
    const auto &rows = scr.observer.dirty_rows;
    return std::find(rows.begin(), rows.end(), true) != rows.end();
}

rect scaled(const rect &r, float scale) {
    auto s = [scale](s32 v) { return float_to_int(static_cast<float>(v) * scale); };
    return rect(vec2(s(r.top.x), s(r.top.y)), vec2(s(r.size.x), s(r.size.y)));
}

bool is_true_colour(display_mode m) {
    return m == display_mode_color16m || m == display_mode_color16mu || m == display_mode_color16ma;
}

// Every visible client window draws itself, back to front.
class window_drawer_walker : public window_tree_walker {
public:
    explicit window_drawer_walker(drivers::graphics_command_builder &builder) : builder_(builder) {}

    std::uint32_t do_it(window *win) override {
        auto *canvas = win->kind == window_kind::client ? dynamic_cast<canvas_base *>(win) : nullptr;
        if (!canvas || !canvas->is_visible()) {
            return 0;
        }
        if (!server) {
            server = canvas->get_ws();
        }
        if (canvas->surface_streaming() && !canvas->surface_visible_region().rects_.empty()) {
            streaming = canvas;
        }
        if (canvas->draw(builder_)) {
            ++drew;
        }
        return 0;
    }

    int drew = 0;
    window_server *server = nullptr;
    // The last visible canvas showing a streamed surface.
    canvas_base *streaming = nullptr;

private:
    drivers::graphics_command_builder &builder_;
};

} // namespace

u64 screen::screen_buffer_size(epoc::display_mode m) const {
    return static_cast<u64>(std::max(screen_buffer_byte_width(m), 0)) *
           static_cast<u64>(std::max(current_mode().size.y, 0));
}

u64 screen::screen_buffer_committed() const {
    // A chunk whose committed part does not start at its base has no header
    // where the guest looks for it.
    if (!screen_buffer_chunk || screen_buffer_chunk->bottom_offset() != 0 ||
        screen_buffer_chunk->top_offset() <= screen_buffer_header_size) {
        return 0;
    }
    return screen_buffer_chunk->top_offset() - screen_buffer_header_size;
}

void screen::reset_framebuffer_tracking() {
    fb_mode = fb_default_mode;
    const u8 *pixels = screen_buffer_ptr();
    if (!pixels) {
        return;
    }
    const auto [start, end] = deeper_area(*this);
    {
        [[maybe_unused]] const guest_buffer_reads unordered;
        depth_tracker.copy.assign(pixels + start, pixels + end);
    }
    depth_tracker.touched[0] = depth_tracker.touched[1] = 0;
    if (direct_mapped) {
        rebuild_observer(*this);
    }
    fit_copy_state(*this);
}

void screen::mark_direct_framebuffer_mapped() {
    if (direct_mapped || !screen_buffer_chunk) {
        return;
    }
    direct_mapped = true;
    rebuild_observer(*this);
    // Rows copied back before the guest had the buffer are its own now: it
    // may have drawn over them before this was seen.
    observer.copied_rows.clear();
}

bool screen::update_direct_framebuffer(framebuffer_update_source source) {
    const u8 *pixels = screen_buffer_ptr();
    if (!pixels) {
        return false;
    }
    const epoc::display_mode old = fb_mode;
    const int src = source == framebuffer_update_source_lcd ? 0 : 1;
    [[maybe_unused]] const guest_buffer_reads unordered;
    if (fb_default_mode != display_mode) {
        const auto [start, end] = deeper_area(*this);
        const u64 length = end - start;
        if (depth_tracker.copy.size() != length) {
            // The area moved with the mode: start over from what is there.
            depth_tracker.copy.assign(pixels + start, pixels + end);
        } else if (length && std::memcmp(depth_tracker.copy.data(), pixels + start, length) != 0) {
            depth_tracker.touched[src] = 1;
            std::memcpy(depth_tracker.copy.data(), pixels + start, length);
        }
        fb_mode = depth_tracker.touched[src] ? display_mode : fb_default_mode;
    }
    if (!direct_mapped) {
        return false;
    }
    const u64 width = static_cast<u64>(std::max(screen_buffer_byte_width(fb_mode), 0));
    const u64 rows = whole_rows(screen_buffer_committed(), width, static_cast<u64>(std::max(current_mode().size.y, 0)));
    bool changed = false;
    if (static_cast<u64>(observer.width) == width && observer.dirty_rows.size() == rows) {
        for (u64 y = 0; y < rows; ++y) {
            u8 *seen = observer.copy.data() + y * width;
            const u8 *now = pixels + y * width;
            if (std::memcmp(seen, now, width) != 0) {
                std::memcpy(seen, now, width);
                observer.dirty_rows[y] = true;
                changed = true;
            }
        }
    } else {
        rebuild_observer(*this);
    }
    if (fb_mode != old) {
        std::fill(observer.dirty_rows.begin(), observer.dirty_rows.end(), true);
    }
    return changed || fb_mode != old;
}

bool screen::is_framebuffer_upside_down() const {
    if (flags & flag_buffer_lines_padded) {
        return false;
    }
    const int r = current_mode().rotation;
    return r == 90 || r == 180;
}

common::region screen::explicit_framebuffer_update_region(const rect *rects, u32 count, const common::region &allowed,
                                                          bool whole_allowed) {
    if (whole_allowed) {
        return allowed;
    }
    const rect bound = allowed.bounding_rect();
    if (!rects || count == 0 || bound.size.x <= 0 || bound.size.y <= 0) {
        return common::region();
    }
    // Cut to what may be shown first: the union's pieces then cover at most
    // its pixels, each once.
    const s64 left = bound.top.x;
    const s64 top = bound.top.y;
    const s64 right = left + bound.size.x;
    const s64 bottom = top + bound.size.y;
    std::vector<rect> cut;
    cut.reserve(std::min<std::size_t>(count, max_update_rects));
    for (u32 i = 0; i < count && cut.size() < max_update_rects; ++i) {
        // Stored as left, top, right, bottom.
        const rect &r = rects[i];
        cut.emplace_back(vec2(static_cast<s32>(std::clamp<s64>(r.top.x, left, right)),
                              static_cast<s32>(std::clamp<s64>(r.top.y, top, bottom))),
                         vec2(static_cast<s32>(std::clamp<s64>(r.size.x, left, right)),
                              static_cast<s32>(std::clamp<s64>(r.size.y, top, bottom))));
    }
    const u64 pixels = static_cast<u64>(bound.size.x) * static_cast<u64>(bound.size.y);
    const std::optional<common::region> given = union_of_corners(cut.data(), cut.size(), pixels);
    return given ? given->intersect(allowed) : common::region();
}

std::vector<rect> screen::update_corners(const rect *rects, std::size_t count) {
    std::vector<rect> out;
    out.reserve(std::min(count, max_update_rects));
    for (std::size_t i = 0; rects && i < count && i < max_update_rects; ++i) {
        const rect &r = rects[i];
        const auto edge = [](s32 start, s32 length) {
            return static_cast<s32>(std::clamp<s64>(s64{start} + length, INT32_MIN, INT32_MAX));
        };
        out.emplace_back(r.top, vec2(edge(r.top.x, r.size.x), edge(r.top.y, r.size.y)));
    }
    return out;
}

void screen::present_framebuffer(drivers::graphics_driver *driver, kernel_system *kern, const rect *rects, u32 count,
                                 bool may_unlock) {
    if (present_now(driver, kern, rects, count, may_unlock)) {
        fire_screen_redraw_callbacks(true);
    }
}

bool screen::present_now(drivers::graphics_driver *driver, kernel_system *kern, const rect *rects, u32 count,
                         bool may_unlock) {
    if (!driver) {
        return false;
    }
    if (fb_mode != dsa_bitmap_mode && dsa_bitmap) {
        discard_dsa_texture(driver);
    }
    if (!dsa_bitmap) {
        const epoc::display_mode made_for = fb_mode;
        const vec2 mode_size = current_mode().size;
        const vec2 side(std::max(mode_size.x, mode_size.y), std::max(mode_size.x, mode_size.y));
        const int bpp = get_bpp_from_display_mode(made_for);
        if (!may_unlock || side.x <= 0 || bpp <= 0) {
            // Made before the caller took its locks, at the next tick.
            return false;
        }
        // Making a bitmap waits for the driver's thread.
        screen_mutex.unlock();
        if (kern) {
            kern->kern_lock.unlock();
        }
        const u64 made = drivers::create_bitmap(driver, side, static_cast<u32>(bpp), 24);
        if (kern) {
            kern->kern_lock.lock();
        }
        screen_mutex.lock();
        if (!made) {
            return false;
        }
        if (!adopt_dsa_bitmap(made, made_for, side)) {
            // The screen changed meanwhile: the next present makes the right one.
            drivers::graphics_command_builder gone;
            gone.destroy_bitmap(made);
            drivers::command_list list = gone.take_command_list();
            driver->submit_command_list(list);
            return false;
        }
    }
    if (!screen_texture || texture_driver != driver) {
        // The redraw tick makes the composed bitmap; the rows stay dirty.
        return false;
    }
    drivers::graphics_command_builder builder;
    if (!record_framebuffer(builder, kern, rects, count)) {
        return false;
    }
    drivers::command_list list = builder.take_command_list();
    driver->submit_command_list(list);

    if (!(flags & flag_content_scaling_disabled) && sync_screen_buffer && focus) {
        // A guest that reads its own screen back needs it at the mode's size:
        // the front end's shader does the upscaling instead.
        focus->setting.screen_upscale_method = 1;
        refresh_rate = static_cast<u8>(std::min<u32>(focus->setting.fps, 255));
        flags |= flag_content_scaling_disabled;
        try_change_display_rescale(driver, 1.0f);
        upscale = focus->setting.screen_upscale;
        driver->set_upscale_shader(focus->setting.filter_shader_path);
    }
    return true;
}

bool screen::wants_dsa_bitmap(vec2 &size, u32 &bpp) const {
    if (!screen_buffer_chunk || (!direct_mapped && dsa_usage < 1)) {
        return false;
    }
    if (dsa_bitmap && dsa_bitmap_mode == fb_mode) {
        return false;
    }
    const vec2 mode_size = current_mode().size;
    const s32 side = std::max(mode_size.x, mode_size.y);
    const int depth = get_bpp_from_display_mode(fb_mode);
    if (side <= 0 || depth <= 0) {
        return false;
    }
    size = vec2(side, side);
    bpp = static_cast<u32>(depth);
    return true;
}

bool screen::adopt_dsa_bitmap(u64 handle, epoc::display_mode mode, vec2 size) {
    const vec2 now_size = current_mode().size;
    if (!handle || dsa_bitmap || fb_mode != mode || std::max(now_size.x, now_size.y) > size.x) {
        return false;
    }
    dsa_bitmap = handle;
    dsa_bitmap_mode = mode;
    return true;
}

bool screen::buffer_opened_by_guest() const {
    return screen_buffer_chunk && buffer_server_refs > 0 && screen_buffer_chunk->get_access_count() > buffer_server_refs;
}

bool screen::record_framebuffer(drivers::graphics_command_builder &builder, kernel_system *kern, const rect *rects,
                                u32 count) {
    // Read again: a caller may have released the locks.
    const vec2 size = current_mode().size;
    const int bpp = get_bpp_from_display_mode(fb_mode);
    const u64 stride = static_cast<u64>(std::max(screen_buffer_byte_width(fb_mode), 0));
    // The row's own bytes, without the alignment that get_byte_width adds;
    // a 4K pixel fills 16 bits, as the driver's upload reads it.
    const u64 stored_bpp = static_cast<u64>(bpp == 12 ? 16 : std::max(bpp, 0));
    const u64 tight = (static_cast<u64>(std::max(size.x, 0)) * stored_bpp + 7) / 8;
    const u8 *pixels = screen_buffer_ptr();
    const u64 rows = whole_rows(screen_buffer_committed(), stride, static_cast<u64>(std::max(size.y, 0)));
    if (!dsa_bitmap || !screen_texture || !pixels || rows == 0 || size.x <= 0 || bpp <= 0) {
        return false;
    }
    const vec2 upload_size(size.x, static_cast<s32>(rows));
    const std::size_t per_line = stride != tight ? static_cast<std::size_t>(stride * 8 / stored_bpp) : 0;

    {
        [[maybe_unused]] const guest_buffer_reads unordered;
        builder.update_bitmap(dsa_bitmap, reinterpret_cast<const char *>(pixels), stride * rows, vec2(0, 0),
                              upload_size, per_line, true);
    }
    if (is_true_colour(fb_mode)) {
        // The guest's alpha byte means nothing on the screen.
        builder.set_swizzle(dsa_bitmap, drivers::channel_swizzle::red, drivers::channel_swizzle::green,
                            drivers::channel_swizzle::blue, drivers::channel_swizzle::one);
    }
    const bool upside = is_framebuffer_upside_down();
    const float angle = upside ? 180.0f : 0.0f;
    builder.bind_bitmap(screen_texture);
    builder.set_feature(drivers::graphics_feature::clipping, false);
    const auto filter = configured_filter(kern ? kern->get_settings() : nullptr);
    builder.set_texture_filter(dsa_bitmap, true, filter);
    builder.set_texture_filter(dsa_bitmap, false, filter);

    const float scale = display_scale_factor;
    auto draw = [&](const rect &source, vec2 at) {
        builder.draw_bitmap(dsa_bitmap, 0, scaled(rect(at, source.size), scale), source, vec2(0, 0), angle, 0);
    };
    // Pixels copied back hold an older composition: the screen already has
    // a newer one there, so only the guest's own pixels go over it.
    fit_copy_state(*this);
    const auto show = [&](const rect &area) {
        guest_parts(*this, area, bpp, [&](const rect &piece) {
            draw(piece, upside ? vec2(size.x - piece.top.x, size.y - piece.top.y) : piece.top);
            note_shown(*this, piece, bpp);
        });
    };
    const s32 visible_rows = static_cast<s32>(rows);
    if (direct_mapped && (!rects || count == 0)) {
        const s32 n = std::min<s32>(visible_rows, static_cast<s32>(observer.dirty_rows.size()));
        for (s32 y = 0; y < n;) {
            if (!observer.dirty_rows[y]) {
                ++y;
                continue;
            }
            s32 end = y;
            while (end < n && observer.dirty_rows[end]) {
                observer.dirty_rows[end++] = false;
            }
            show(rect(vec2(0, y), vec2(size.x, end - y)));
            y = end;
        }
    } else if (rects && count) {
        common::region whole;
        whole.add_rect(rect(vec2(0, 0), upload_size));
        common::region allowed = whole;
        if (dsa_usage >= 1) {
            window_dsa_region_walker walker;
            if (root) {
                root->walk_tree(&walker, window_tree_walk_style::only_descendants);
            }
            allowed = walker.region.intersect(whole);
        }
        const common::region area =
            explicit_framebuffer_update_region(rects, count, allowed, direct_mapped && dsa_usage > 0);
        for (const rect &r : area.rects_) {
            show(r);
        }
    } else {
        show(rect(vec2(0, 0), upload_size));
    }
    builder.bind_bitmap(0);
    return true;
}

// A read of the composed screen that the driver answers on its own thread,
// into pixels and status.
struct screen_bitmap_request {
    int status = drivers::graphics_status_pending;
    u64 handle = 0; // written by the driver before the status
    drivers::graphics_driver *driver = nullptr;
    vec2 size;
};

struct screen_readback {
    int status = drivers::graphics_status_pending;
    std::vector<u8> pixels; // the composed screen, RGBA bytes
    // The buffer's rows when the read was asked for, tight.
    std::vector<u8> before;
    // Rows the guest drew that the screen did not show yet when it was read.
    std::vector<bool> unshown;
    drivers::graphics_driver *driver = nullptr;
    u64 bitmap = 0;
    vec2 size;
    epoc::display_mode mode = display_mode_none;
    // Asked for while the guest had not mapped the buffer.
    bool unmapped = false;
};

namespace {

// The driver may still write into a read it has not answered when its
// screen goes or stops asking: such reads stay for the life of the process.
// There is at most one per screen and driver.
// Leak checkers are told they are meant to stay, as an unloaded core's
// statics no longer point at them.
template <typename T>
void keep_unanswered(std::shared_ptr<T> read) {
    static std::mutex lock;
    static auto *kept = new std::vector<std::shared_ptr<T>>();
    const std::lock_guard<std::mutex> guard(lock);
    kept->push_back(std::move(read));
#if defined(TAVRIN_ASAN)
    __lsan_ignore_object(kept);
    __lsan_ignore_object(kept->data());
#endif
}

} // namespace

void screen::write_back(std::vector<u8> &image, const screen_readback *read) {
    u8 *pixels = screen_buffer_ptr();
    const vec2 size = current_mode().size;
    const int bpp = get_bpp_from_display_mode(fb_mode);
    if (!pixels || size.x <= 0 || size.y <= 0 || bpp <= 0) {
        return;
    }
    const u64 tight = static_cast<u64>(std::max(get_byte_width(size.x, bpp), 0));
    const u64 stride = static_cast<u64>(std::max(screen_buffer_byte_width(fb_mode), 0));
    const u64 height = static_cast<u64>(size.y);
    const u64 committed = screen_buffer_committed();
    if (tight == 0 || stride < tight || image.size() < tight * height) {
        return;
    }
    // Rows that fit whole in the committed part; the last needs only its
    // tight bytes.
    const u64 rows = committed < tight ? 0 : std::min(height, (committed - tight) / stride + 1);
    const bool flip = !(flags & flag_buffer_lines_padded) && (current_mode().rotation == 90 ||
                                                              current_mode().rotation == 180);
    if (flip) {
        std::vector<u8> line(tight);
        for (u64 i = 0; i < height / 2; ++i) {
            u8 *a = image.data() + i * tight;
            u8 *b = image.data() + (height - 1 - i) * tight;
            std::memcpy(line.data(), a, tight);
            std::memcpy(a, b, tight);
            std::memcpy(b, line.data(), tight);
        }
    }
    const bool observed = static_cast<u64>(observer.width) == stride && !observer.dirty_rows.empty();
    fit_copy_state(*this);
    const pixel_unit unit = unit_of(bpp);
    const u64 units = observer.units_per_row;
    // The windows with direct screen access show the guest's own drawing:
    // their part of the buffer is the guest's, whatever the screen held.
    common::region guest_area;
    if (dsa_usage > 0 && root) {
        window_dsa_region_walker walker;
        root->walk_tree(&walker, window_tree_walk_style::only_descendants);
        common::region whole;
        whole.add_rect(rect(vec2(0, 0), size));
        guest_area = walker.region.intersect(whole);
    }
    const std::vector<u8> *before = read ? &read->before : nullptr;
    std::vector<bool> keep(units);
    [[maybe_unused]] const guest_buffer_writes unordered_writes;
    [[maybe_unused]] const guest_buffer_reads unordered_reads;
    for (u64 y = 0; y < rows; ++y) {
        u8 *row = pixels + y * stride;
        // A row the guest drew into since the screen was read, or that the
        // screen did not show yet then, keeps its drawing for the next frame.
        const bool unshown = read && y < read->unshown.size() && read->unshown[y];
        const bool redrawn =
            before && (before->size() < (y + 1) * tight || std::memcmp(row, before->data() + y * tight, tight) != 0);
        if (unshown || redrawn) {
            continue;
        }
        std::fill(keep.begin(), keep.end(), false);
        bool any_kept = false;
        for (const rect &r : guest_area.rects_) {
            if (static_cast<s64>(y) < r.top.y || static_cast<s64>(y) >= static_cast<s64>(r.top.y) + r.size.y) {
                continue;
            }
            const u64 from = static_cast<u64>(std::max(r.top.x, 0)) / unit.pixels;
            const u64 to = (static_cast<u64>(std::max(r.top.x + r.size.x, 0)) + unit.pixels - 1) / unit.pixels;
            for (u64 i = from; i < std::min(to, units); ++i) {
                keep[i] = true;
                any_kept = true;
            }
        }
        const bool tracked = y < observer.copied_rows.size();
        const u8 *composed = image.data() + y * tight;
        const u8 *was = before ? before->data() + y * tight : nullptr;
        bool any_copied = false;
        // The guest runs on meanwhile: a pixel it drew since the row was
        // compared stays its own, only pixels that change are written, and
        // what is noted as copied is the composed screen, never a re-read of
        // the buffer, so that drawing after the copy is seen as the guest's.
        for (u64 i = 0; i < units; ++i) {
            const u64 at = i * unit.bytes;
            if (keep[i]) {
                any_copied = any_copied || (tracked && observer.copied_units[y * units + i]);
                continue;
            }
            if (was && std::memcmp(row + at, was + at, unit.bytes) != 0) {
                continue;
            }
            if (std::memcmp(row + at, composed + at, unit.bytes) != 0) {
                std::memcpy(row + at, composed + at, unit.bytes);
            }
            if (observed && observer.copy.size() >= y * stride + at + unit.bytes) {
                std::memcpy(observer.copy.data() + y * stride + at, composed + at, unit.bytes);
            }
            if (tracked) {
                observer.copied_units[y * units + i] = true;
                std::memcpy(observer.shown.data() + y * stride + at, composed + at, unit.bytes);
                any_copied = true;
            }
        }
        if (tracked) {
            observer.copied_rows[y] = any_copied;
        }
        // Bytes past the row's last pixel are no guest drawing.
        const u64 used = std::min(units * unit.bytes, tight);
        if (!any_kept && used < tight) {
            std::memcpy(row + used, composed + used, tight - used);
            if (observed && observer.copy.size() >= y * stride + tight) {
                std::memcpy(observer.copy.data() + y * stride + used, composed + used, tight - used);
            }
        }
    }
}

void screen::sync_screen_buffer_data(drivers::graphics_driver *driver) {
    const vec2 size = current_mode().size;
    const int bpp = get_bpp_from_display_mode(fb_mode);
    if (!driver || !screen_texture || !screen_buffer_ptr() || size.x <= 0 || size.y <= 0 || bpp <= 0) {
        return;
    }
    if (!has_rgba_layout(fb_mode)) {
        return;
    }
    // Read as RGBA bytes, the one layout every depth converts from.
    std::vector<u8> rgba(static_cast<u64>(size.x) * static_cast<u64>(size.y) * 4, 0);
    std::vector<u8> image;
    if (drivers::read_bitmap(driver, screen_texture, vec2(0, 0), size, 32, rgba.data()) &&
        rgba_to_display_mode_layout(rgba, size.x, size.y, fb_mode, image)) {
        write_back(image);
    }
}

void screen::request_copy_back(drivers::graphics_driver *driver) {
    const vec2 size = current_mode().size;
    const int bpp = get_bpp_from_display_mode(fb_mode);
    if (!driver || copy_back || !sync_screen_buffer || display_scale_factor != 1.0f || !screen_texture ||
        texture_driver != driver || !screen_buffer_ptr() || size.x <= 0 || size.y <= 0 || bpp <= 0 ||
        !has_rgba_layout(fb_mode)) {
        return;
    }
    const u64 tight = static_cast<u64>(std::max(get_byte_width(size.x, bpp), 0));
    if (tight == 0) {
        return;
    }
    auto read = std::make_shared<screen_readback>();
    read->pixels.assign(static_cast<u64>(size.x) * static_cast<u64>(size.y) * 4, 0);
    read->driver = driver;
    read->bitmap = screen_texture;
    read->size = size;
    read->mode = fb_mode;
    read->unmapped = !direct_mapped;
    {
        // The buffer as this frame saw it: the tracked copy when the guest
        // maps it, so that drawing the frame has not shown yet counts as
        // the guest's too.
        const u64 stride = static_cast<u64>(std::max(screen_buffer_byte_width(fb_mode), 0));
        const bool observed = static_cast<u64>(observer.width) == stride && !observer.dirty_rows.empty();
        const u8 *buffer = observed ? observer.copy.data() : screen_buffer_ptr();
        const u64 available = observed ? observer.copy.size() : screen_buffer_committed();
        const u64 rows = available < tight || stride < tight
                             ? 0
                             : std::min<u64>(static_cast<u64>(size.y), (available - tight) / stride + 1);
        read->before.resize(rows * tight);
        // A present that could not run yet leaves the guest's rows out of
        // the composed screen: they must not be overwritten with it.
        if (observed) {
            read->unshown = observer.dirty_rows;
        }
        [[maybe_unused]] const guest_buffer_reads unordered;
        for (u64 y = 0; y < rows; ++y) {
            std::memcpy(read->before.data() + y * tight, buffer + y * stride, tight);
        }
        // Unmapped, the guest shows what it drew when it asks: a row that
        // differs from what was last shown waits for that.
        fit_copy_state(*this);
        if (!observed && static_cast<u64>(observer.copied_width) == stride) {
            const u64 shown_rows = std::min<u64>(rows, observer.copied_rows.size());
            const u64 used = std::min<u64>(tight, observer.units_per_row * unit_of(bpp).bytes);
            read->unshown.assign(shown_rows, false);
            for (u64 y = 0; y < shown_rows; ++y) {
                read->unshown[y] =
                    std::memcmp(read->before.data() + y * tight, observer.shown.data() + y * stride, used) != 0;
            }
        }
    }
    copy_back = read;
    drivers::graphics_command_builder builder;
    builder.read_bitmap(screen_texture, vec2(0, 0), size, 32, read->pixels.data(), &read->status);
    drivers::command_list list = builder.take_command_list();
    driver->submit_command_list(list);
}

void screen::collect_copy_back(drivers::graphics_driver *driver) {
    if (!copy_back) {
        return;
    }
    if (copy_back->driver != driver) {
        // The old driver may be gone: it is not asked again.
        keep_unanswered(std::move(copy_back));
        copy_back.reset();
        return;
    }
    const int status = driver->status_now(&copy_back->status);
    if (status == drivers::graphics_status_pending) {
        return;
    }
    const std::shared_ptr<screen_readback> read = std::move(copy_back);
    copy_back.reset();
    // A screen that moved on since it was asked has pixels of another shape.
    if (status != 1 || read->bitmap != screen_texture || read->size != current_mode().size ||
        read->mode != fb_mode || display_scale_factor != 1.0f || !sync_screen_buffer) {
        return;
    }
    // A guest that mapped the buffer since may have drawn the very bytes the
    // read saw there, which no comparison tells from the old buffer.
    if (read->unmapped && direct_mapped) {
        return;
    }
    std::vector<u8> image;
    if (rgba_to_display_mode_layout(read->pixels, read->size.x, read->size.y, read->mode, image)) {
        write_back(image, read.get());
    }
}

void screen::request_screen_bitmap(drivers::graphics_driver *driver) {
    const vec2 size = bitmap_size();
    if (!driver || bitmap_request || (screen_texture && texture_driver == driver) || size.x <= 0 || size.y <= 0) {
        return;
    }
    auto request = std::make_shared<screen_bitmap_request>();
    request->driver = driver;
    request->size = size;
    drivers::command cmd{};
    cmd.opcode_ = drivers::graphics_driver_create_bitmap;
    cmd.data_[0] = static_cast<u64>(static_cast<u32>(size.x)) | (static_cast<u64>(static_cast<u32>(size.y)) << 32);
    cmd.data_[1] = 32;
    cmd.data_[2] = reinterpret_cast<u64>(&request->handle);
    cmd.data_[3] = 24;
    cmd.status_ = &request->status;
    drivers::command *one = drivers::allocate_commands(1);
    one[0] = cmd;
    drivers::command_list list(one, 1, 1, 1, 32);
    bitmap_request = request;
    driver->submit_command_list(list);
}

void screen::collect_screen_bitmap(drivers::graphics_driver *driver) {
    if (!bitmap_request) {
        return;
    }
    if (bitmap_request->driver != driver) {
        // The old driver may be gone: it is not asked again.
        abandon_bitmap_request();
        return;
    }
    const int status = driver->status_now(&bitmap_request->status);
    if (status == drivers::graphics_status_pending) {
        return;
    }
    const std::shared_ptr<screen_bitmap_request> made = std::move(bitmap_request);
    bitmap_request.reset();
    if (status != 0 || !made->handle) {
        return;
    }
    if (screen_texture && texture_driver == driver) {
        drivers::graphics_command_builder gone;
        gone.destroy_bitmap(made->handle);
        drivers::command_list list = gone.take_command_list();
        driver->submit_command_list(list);
        return;
    }
    use_bitmap(driver, made->handle, made->size);
    // A mode or scale changed meanwhile is followed by the next composition.
    flags |= flag_dirty;
}

void screen::abandon_bitmap_request() {
    if (bitmap_request) {
        keep_unanswered(std::move(bitmap_request));
        bitmap_request.reset();
    }
}

void screen::abandon_copy_back() {
    if (copy_back) {
        keep_unanswered(std::move(copy_back));
        copy_back.reset();
    }
}

bool screen::redraw(drivers::graphics_command_builder &builder, bool bind) {
    if (flags & flag_visible_regions_stale) {
        recalculate_visible_regions(true);
    }
    if (bind) {
        builder.bind_bitmap(screen_texture);
    }
    for (const auto f : {drivers::graphics_feature::cull, drivers::graphics_feature::depth_test,
                         drivers::graphics_feature::blend, drivers::graphics_feature::clipping,
                         drivers::graphics_feature::stencil_test}) {
        builder.set_feature(f, false);
    }
    if (flags & flag_dirty) {
        damage_pending = 0;
    } else if (collects_damage() && root) {
        // A new surface frame shows through the child windows over it: they
        // are drawn again.
        surface_descendant_redraw_walker walker;
        root->walk_tree(&walker, window_tree_walk_style::only_descendants);
        damage.add_region(walker.region);
        if (!damage.rects_.empty()) {
            // Over a guest buffer on show the whole picture is made again,
            // so that the buffer is shown over all of it again.
            damage_pending = (direct_mapped || dsa_usage > 0) ? 0 : 1;
            flags |= flag_dirty;
        }
    }
    // An undirty screen keeps its picture: only depth and stencil are cleared.
    // A redraw limited to the damage clears the colour there alone; glClear
    // passes the stencil a clip of several rectangles uses, so it is a fill.
    last_redraw_full = (flags & flag_dirty) && !damage_pending;
    if (damage_pending) {
        common::region area = damage;
        area.clip(rect(vec2(0, 0), current_mode().size));
        if (!area.rects_.empty()) {
            builder.set_feature(drivers::graphics_feature::clipping, true);
            builder.clip_bitmap_region(area, display_scale_factor);
            builder.set_brush_color_detail(vec4(0, 0, 0, 0));
            builder.draw_rectangle(rect(vec2(0, 0), bitmap_size()));
            builder.set_feature(drivers::graphics_feature::clipping, false);
            builder.set_feature(drivers::graphics_feature::stencil_test, false);
        }
    }
    const u8 mask = last_redraw_full ? 7 : 6;
    builder.clear({0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f}, mask);
    builder.blend_formula(drivers::blend_equation::add, drivers::blend_equation::add,
                          drivers::blend_factor::src_alpha, drivers::blend_factor::one_minus_src_alpha,
                          drivers::blend_factor::one, drivers::blend_factor::one);
    window_drawer_walker walker(builder);
    if (root) {
        root->walk_tree_back_to_front(&walker);
    }
    if (walker.server) {
        if (bitmap_cache *cache = walker.server->get_bitmap_cache()) {
            cache->flush_retired(builder);
        }
    }
    builder.bind_bitmap(0);
    flags &= ~(flag_dirty | flag_update_pending);
    damage = common::region();
    damage_pending = 0;
    if (walker.streaming) {
        // A stream's frames come without the guest asking: the next
        // composition is asked for here.
        walker.streaming->try_update(nullptr);
    }
    return walker.drew > 0;
}

void screen::follow_bitmap_size(drivers::graphics_command_builder &builder) {
    const vec2 target = bitmap_size();
    if (!screen_texture || target == texture_size || target.x <= 0 || target.y <= 0) {
        return;
    }
    builder.bind_bitmap(screen_texture);
    builder.resize_bitmap(screen_texture, target);
    builder.bind_bitmap(0);
    texture_size = target;
    flags |= flag_dirty;
}

bool screen::compose_now(drivers::graphics_driver *driver, bool *drew) {
    last_redraw_full = false;
    if (!driver || !screen_texture || driver != texture_driver) {
        return false;
    }
    drivers::graphics_command_builder builder;
    follow_bitmap_size(builder);
    *drew = redraw(builder, true);
    drivers::command_list list = builder.take_command_list();
    driver->submit_command_list(list);
    return true;
}

void screen::redraw(drivers::graphics_driver *driver) {
    collect_copy_back(driver);
    if (driver && (!screen_texture || texture_driver != driver)) {
        // The callers' locks must not wait on the driver's thread: the
        // bitmap is asked for, and taken here or at a later redraw.
        collect_screen_bitmap(driver);
        request_screen_bitmap(driver);
        collect_screen_bitmap(driver);
    }
    bool drew = false;
    if (!compose_now(driver, &drew)) {
        return;
    }
    // The buffer may go over the windows after this; the copy-back leaves
    // the rows it has not shown and the direct-access windows to the guest.
    if (drew) {
        request_copy_back(driver);
    }
    fire_screen_redraw_callbacks(false);
}

void screen::compose_frame(drivers::graphics_driver *driver, kernel_system *kern) {
    if (!direct_mapped && buffer_opened_by_guest()) {
        mark_direct_framebuffer_mapped();
        // What the guest drew before it is on the screen too.
        std::fill(observer.dirty_rows.begin(), observer.dirty_rows.end(), true);
    }
    // The composed screen asked for at an earlier frame, before the guest's
    // own drawing since is looked at.
    collect_copy_back(driver);
    bool full = (flags & flag_dirty) != 0;
    const bool shown = direct_mapped || dsa_usage > 0;
    // What the guest drew since the last frame, before anything is copied back.
    if (direct_mapped) {
        update_direct_framebuffer(framebuffer_update_source_refresh);
    }
    bool drew = false;
    if (!compose_now(driver, &drew)) {
        return;
    }
    full = full || last_redraw_full;
    const bool wanted = shown && (full || (direct_mapped && rows_waiting(*this)));
    bool shown_now = !wanted;
    if (wanted) {
        // A full redraw cleared what the buffer had put there.
        if (full) {
            std::fill(observer.dirty_rows.begin(), observer.dirty_rows.end(), true);
        }
        const vec2 size = current_mode().size;
        const rect whole(vec2(0, 0), size); // left, top, right, bottom
        const bool direct = dsa_usage > 0;
        shown_now = present_now(driver, kern, direct ? &whole : nullptr, direct ? 1 : 0, false);
    }
    (void)shown_now;
    // The pixels copied back are kept out of later presents, and rows the
    // guest draws meanwhile keep its drawing.
    if (drew) {
        request_copy_back(driver);
    }
    fire_screen_redraw_callbacks(true);
}

void screen::resize(drivers::graphics_driver *driver) {
    if (!driver) {
        return;
    }
    const vec2 target = bitmap_size();
    if (target.x <= 0 || target.y <= 0) {
        return;
    }
    drivers::graphics_command_builder builder;
    bool made = false;
    if (screen_texture && texture_driver == driver) {
        builder.bind_bitmap(screen_texture);
        builder.resize_bitmap(screen_texture, target);
        texture_size = target;
    } else {
        const u64 handle = drivers::create_bitmap(driver, target, 32, 24);
        if (!handle) {
            return;
        }
        use_bitmap(driver, handle, target);
        flags |= flag_dirty;
        made = true;
    }
    const bool drew = redraw(builder, made);
    drivers::command_list list = builder.take_command_list();
    driver->submit_command_list(list);
    // Only a bitmap at the mode's own size can be copied back pixel for pixel.
    if (drew && sync_screen_buffer && display_scale_factor == 1.0f) {
        sync_screen_buffer_data(driver);
    }
}

void screen::deinit(drivers::graphics_driver *driver) {
    if (!driver) {
        return;
    }
    // Bitmaps another driver made are that driver's: their handles may name
    // live bitmaps of this one.
    if (texture_driver == driver) {
        drivers::graphics_command_builder builder;
        if (dsa_bitmap) {
            builder.destroy_bitmap(dsa_bitmap);
        }
        if (screen_texture) {
            builder.destroy_bitmap(screen_texture);
        }
        drivers::command_list list = builder.take_command_list();
        driver->submit_command_list(list);
    }
    dsa_bitmap = 0;
    dsa_bitmap_mode = display_mode_none;
    use_bitmap(nullptr, 0, vec2());
    // An answered read is done with; only one still pending must be kept.
    if (copy_back && copy_back->driver == driver &&
        driver->status_now(&copy_back->status) != drivers::graphics_status_pending) {
        copy_back.reset();
    }
    abandon_copy_back();
    if (bitmap_request && bitmap_request->driver == driver &&
        driver->status_now(&bitmap_request->status) == 0 && bitmap_request->handle) {
        drivers::graphics_command_builder builder;
        builder.destroy_bitmap(bitmap_request->handle);
        drivers::command_list list = builder.take_command_list();
        driver->submit_command_list(list);
        bitmap_request.reset();
    }
    abandon_bitmap_request();
}

void screen::ref_dsa_usage() {
    if (dsa_usage == 0) {
        reset_framebuffer_tracking();
    }
    ++dsa_usage;
    if (flags & flag_visible_regions_stale) {
        recalculate_visible_regions(false);
    }
}

void screen::discard_dsa_texture(drivers::graphics_driver *driver) {
    if (!dsa_bitmap) {
        return;
    }
    if (driver) {
        drivers::graphics_command_builder builder;
        builder.destroy_bitmap(dsa_bitmap);
        drivers::command_list list = builder.take_command_list();
        driver->submit_command_list(list);
    }
    dsa_bitmap = 0;
    dsa_bitmap_mode = display_mode_none;
}

} // namespace tavrin::epoc
