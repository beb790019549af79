// Screen posting and refresh waits. The dispatch functions run on the OS
// thread under the kernel lock; complete_notify on the timing thread (see
// the header for the lock order).

#include <dispatch/dispatcher.h>
#include <dispatch/screen_post.h>
#include <dispatch/table.h>

#include <common/log.h>
#include <config/config.h>
#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>
#include <kernel/kernel.h>
#include <kernel/ntimer.h>
#include <kernel/process.h>
#include <kernel/svc/call_support.h>
#include <services/window/screen.h>
#include <services/window/window.h>
#include <system/system.h>

#include <algorithm>
#include <climits>
#include <optional>

namespace tavrin::dispatch {

namespace {

// How a guest frame format is uploaded: the driver's format and data type, and what is needed to
// work out the length of a row in guest memory.
struct posting_layout {
    drivers::texture_format texture;
    drivers::texture_data_type type;
    u32 bytes_per_pixel;
    bool rows_padded_to_four;
};

// The 2 and 3 byte formats pad their rows to four bytes; the 4 byte format is a multiple of four
// at any width. An unknown format gives nothing, and the caller refuses the frame.
std::optional<posting_layout> layout_of(s32 format) {
    switch (format) {
    case posting_format_rgb565:
        return posting_layout{drivers::texture_format::rgb, drivers::texture_data_type::ushort_565, 2, true};
    case posting_format_rgb888:
        return posting_layout{drivers::texture_format::rgb, drivers::texture_data_type::ubyte, 3, true};
    case posting_format_xrgb8888:
        return posting_layout{drivers::texture_format::rgba, drivers::texture_data_type::ubyte, 4, false};
    default:
        return std::nullopt;
    }
}

// Five rgb888 pixels take 15 bytes and give a row of 16; three rgb565 pixels take 6 and give 8.
u64 row_bytes_of(const posting_layout &layout, u64 width) {
    const u64 bytes = width * layout.bytes_per_pixel;
    return layout.rows_padded_to_four ? (bytes + 3) & ~u64{3} : bytes;
}

bool fits_int(s64 v) { return v >= INT32_MIN && v <= INT32_MAX; }

// Left, top, right, bottom to left, top, width, height; none when a size
// does not fit an int.
std::optional<rect> to_rect(const s32 (&ltrb)[4]) {
    // Widened before subtracting, since right - left of two ints can pass 32 bits. A right edge
    // left of the left edge is let through as a negative width.
    const s64 width = s64{ltrb[2]} - ltrb[0];
    const s64 height = s64{ltrb[3]} - ltrb[1];
    if (!fits_int(width) || !fits_int(height)) {
        return std::nullopt;
    }
    return rect(vec2(ltrb[0], ltrb[1]), vec2(static_cast<s32>(width), static_cast<s32>(height)));
}

// A guest position or size at the display scale, as an int; none when the
// product does not fit one.
std::optional<s32> scaled(s64 v, float scale) {
    const float f = static_cast<float>(v) * scale;
    // The upper bound is exclusive because the largest int has no exact float: it would round up
    // to 2147483648, which the cast cannot hold. The negated form also refuses NaN. The cast then
    // drops the fraction towards zero.
    if (!(f >= -2147483648.0f && f < 2147483648.0f)) {
        return std::nullopt;
    }
    return static_cast<s32>(f);
}

// a * b + c, none when it passes 64 bits.
std::optional<s64> mul_add(s64 a, s64 b, s64 c) {
    s64 product = 0;
    s64 sum = 0;
    if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum)) {
        return std::nullopt;
    }
    return sum;
}

// Null as well when there is no dispatcher or no window server, so callers need a single test.
epoc::screen *find_screen(system *sys, u32 number) {
    host_dispatcher *disp = get_host_dispatcher(sys);
    window_server *winserv = disp ? disp->get_window_server() : nullptr;
    return winserv ? winserv->get_screen(static_cast<int>(number)) : nullptr;
}

// `size` bytes at `offset` into the guest buffer at `base` as a checked
// copy side, or nothing when the range starts before the buffer, leaves the
// address space or touches a page not mapped for the access (a destination
// is checked for writing). 64-bit throughout: the values come from the guest.
std::optional<hle::copy_range> checked_range(kernel::process *pr, u32 base, std::optional<s64> offset,
                                             std::optional<s64> size,
                                             hle::guest_access access = hle::guest_access::read) {
    // Bounding offset and size first keeps the sums below far from the 64-bit limit. An offset or
    // size that overflowed in mul_add arrives here empty and is refused in the same place.
    if (base == 0 || !offset || !size || *offset < 0 || *size < 0 || *offset >= s64{1} << 32 ||
        *size > s64{1} << 32) {
        return std::nullopt;
    }
    const s64 at = s64{base} + *offset;
    // A range may end exactly at the top of the address space: 0x1000 bytes at 0xFFFFF000 pass,
    // one byte more does not.
    if (at + *size > s64{1} << 32) {
        return std::nullopt;
    }
    hle::copy_range range(pr, static_cast<address>(at), static_cast<std::size_t>(*size), access);
    if (!range.mapped()) {
        return std::nullopt;
    }
    return range;
}

} // namespace

// Only the first call has an effect until destroy clears timing_, so wait_vsync can call it for
// every request. Both callbacks capture this, so destroy has to remove them before the object goes
// away.
void screen_post_transferer::construct(ntimer *timing, kernel_system *kern) {
    if (timing_) {
        return;
    }
    timing_ = timing;
    vsync_event_ = timing->register_event(
        "VSyncNotifyEvent", [this](u64 id, s32) { complete_notify(id); }, true);
    if (kern) {
        kern_ = kern;
        exit_callback_ =
            kern->register_process_exit_callback([this](kernel::process *pr) { cancel_process_waits(pr->unique_id()); });
    }
}

// With no delay or no timer there is nothing to wait for, and the request completes at once.
// Otherwise the wait is stored and its event scheduled under one hold of lock_, so complete_notify
// cannot look for the id before it is in the table.
void screen_post_transferer::wait_vsync(u64 delay_us, kernel::notify_info info) {
    if (delay_us == 0 || !timing_) {
        info.complete(epoc::error::none);
        return;
    }
    const std::lock_guard<std::mutex> guard(lock_);
    // The event carries this id and not a pointer: if it fires after its wait was removed, the
    // lookup just finds nothing.
    const u64 id = next_wait_id_++;
    waits_.emplace(id, info);
    timing_->schedule_event(static_cast<s64>(delay_us), vsync_event_, id);
}

// A wait is recognised by its status address and requester together. Only the first match, the one
// with the lowest id, is cancelled; with no match nothing is completed.
void screen_post_transferer::cancel_wait_vsync(const kernel::notify_info &info) {
    const std::lock_guard<std::mutex> guard(lock_);
    for (auto it = waits_.begin(); it != waits_.end(); ++it) {
        if (it->second.sts == info.sts && it->second.requester == info.requester) {
            // The wait leaves the table under the same lock, so even if the event is already
            // firing, complete_notify finds no entry and the request is not completed twice.
            timing_->unschedule_event(vsync_event_, it->first);
            it->second.complete(epoc::error::cancelled);
            waits_.erase(it);
            return;
        }
    }
}

// Runs when a process exits. Its waits are dropped without completing them, unlike in
// cancel_wait_vsync, since the process that would read the status is going away.
void screen_post_transferer::cancel_process_waits(u64 process_id) {
    const std::lock_guard<std::mutex> guard(lock_);
    for (auto it = waits_.begin(); it != waits_.end();) {
        if (it->second.requester.process_id == process_id) {
            timing_->unschedule_event(vsync_event_, it->first);
            // erase returns the next entry; stepping the old iterator after the erase would be
            // invalid.
            it = waits_.erase(it);
        } else {
            ++it;
        }
    }
}

// The wait is copied out and erased under lock_, which is released before the kernel lock is
// taken. The dispatch functions already hold the kernel lock when they take lock_, so holding both
// here in the opposite order could deadlock.
void screen_post_transferer::complete_notify(u64 id) {
    kernel::notify_info info;
    {
        const std::lock_guard<std::mutex> guard(lock_);
        const auto it = waits_.find(id);
        // Cancelled, or dropped with its process, before the event got here.
        if (it == waits_.end()) {
            return;
        }
        info = it->second;
        waits_.erase(it);
    }
    kernel_system *kern = info.requester.kern;
    if (!kern) {
        return;
    }
    // The requester is looked up by its id under the lock: a thread that
    // exited meanwhile is skipped, never completed.
    const std::lock_guard<std::mutex> kernel_guard(kern->kern_lock);
    info.complete(epoc::error::none);
}

// Returns a copy, so the caller can walk it without holding lock_.
std::map<u64, kernel::notify_info> screen_post_transferer::vsync_notifies() {
    const std::lock_guard<std::mutex> guard(lock_);
    return waits_;
}

// Replaces the table alone; no timer event is scheduled or removed for the entries.
void screen_post_transferer::vsync_notifies(std::map<u64, kernel::notify_info> waits) {
    const std::lock_guard<std::mutex> guard(lock_);
    waits_ = std::move(waits);
}

// Uploads a guest frame into the texture kept for the slot and returns that texture, or 0 when the
// frame is refused. The driver work is only recorded in builder, so the caller has to submit its
// command list for the upload to happen.
u64 screen_post_transferer::transfer_data_to_texture(drivers::graphics_driver *driver,
                                                     drivers::graphics_command_builder &builder, int slot,
                                                     hle::guest_view<> frame, vec2 size, s32 format) {
    if (!driver || slot < 0 || slot > max_slot) {
        return 0;
    }
    // Grown on demand; the max_slot test above bounds how far.
    if (sources_.size() < static_cast<std::size_t>(slot) + 1) {
        sources_.resize(static_cast<std::size_t>(slot) + 1);
    }
    const std::optional<posting_layout> layout = layout_of(format);
    if (!layout) {
        LOG_ERROR(hle_dispatcher, "Unhandled format 0x{:X}!", format);
        return 0;
    }
    // A frame larger than the driver can hold is cut to what it can.
    const int largest = driver->max_texture_size();
    const s32 width = std::min(size.x, largest);
    const s32 height = std::min(size.y, largest);
    if (width <= 0 || height <= 0) {
        return 0;
    }
    const u64 row_bytes = row_bytes_of(*layout, static_cast<u64>(width));
    const u64 frame_bytes = row_bytes * static_cast<u64>(height);
    // Checked before the vector is made, so a size the guest has no memory behind does not cost a
    // host allocation of that size.
    if (!frame.mapped(frame_bytes)) {
        return 0;
    }
    std::vector<char> pixels(frame_bytes);
    if (!frame.read_bytes(0, pixels.data(), frame_bytes)) {
        return 0;
    }

    screen_post_source_info &source = sources_[static_cast<std::size_t>(slot)];
    // A texture is reused while the format matches and the frame fits in both directions. After a
    // 360x640 frame, a 320x240 one goes into the corner of the same texture, but a 640x360 one
    // needs a new texture because 640 exceeds the width. The stored size is the texture's, not
    // that of the last frame.
    if (!source.texture || source.width < width || source.height < height || source.format != format) {
        if (source.texture) {
            builder.destroy(source.texture);
        }
        source.texture = drivers::create_texture(driver, 2, 0, layout->texture, layout->texture, layout->type, nullptr,
                                                 0, vec3(width, height, 0), 0, 4);
        source.width = width;
        source.height = height;
        source.format = format;
        // The zero handle stays in the slot, so the next post tries to create the texture again.
        if (!source.texture) {
            return 0;
        }
        builder.set_texture_filter(source.texture, false, drivers::filter_option::linear);
    }
    builder.update_texture(source.texture, pixels.data(), pixels.size(), 0, layout->texture, layout->type,
                           vec3(0, 0, 0), vec3(width, height, 0), 0, 4);
    if (format == posting_format_xrgb8888) {
        // The pixels are uploaded as rgba although blue comes first in guest memory, so red and
        // blue trade places on sampling. The fourth byte carries no alpha and is read as one,
        // which keeps the frame opaque.
        builder.set_swizzle(source.texture, drivers::channel_swizzle::blue, drivers::channel_swizzle::green,
                            drivers::channel_swizzle::red, drivers::channel_swizzle::one);
    }
    return source.texture;
}

// Pending waits are unscheduled and dropped without completion, then the event type and the exit
// callback, which both point at this object, are removed. Textures are released only when a driver
// is given.
void screen_post_transferer::destroy(drivers::graphics_driver *driver) {
    {
        const std::lock_guard<std::mutex> guard(lock_);
        if (timing_) {
            for (const auto &[id, info] : waits_) {
                timing_->unschedule_event(vsync_event_, id);
            }
        }
        waits_.clear();
    }
    // lock_ is already released here; the block above holds it only for the table.
    if (timing_ && vsync_event_ >= 0) {
        timing_->remove_event(vsync_event_);
    }
    if (kern_ && exit_callback_) {
        kern_->unregister_process_exit_callback(exit_callback_);
    }
    kern_ = nullptr;
    exit_callback_ = 0;
    vsync_event_ = -1;
    // A null timing_ marks the object as not constructed, so construct may set it up again.
    timing_ = nullptr;
    if (!driver) {
        return;
    }
    drivers::graphics_command_builder builder;
    for (const screen_post_source_info &source : sources_) {
        if (source.texture) {
            builder.destroy(source.texture);
        }
    }
    if (builder.size() > 0) {
        drivers::command_list list = builder.take_command_list();
        driver->submit_command_list(list);
    }
}

namespace {

// Shows the guest screen buffer within the rectangles, given as the guest
// gives them (x, y, width, height).
void show_screen_rects(epoc::screen *scr, drivers::graphics_driver *driver, kernel_system *kern, u64 delay_us,
                       const rect *rects, std::size_t count, int source) {
    // Paces the guest: the calling thread sleeps for the refresh delay, while the update itself
    // goes on at once. Without a current guest thread there is nobody to delay.
    if (delay_us != 0 && kern) {
        if (kernel::thread *caller = kern->crr_thread()) {
            caller->sleep(static_cast<u32>(delay_us));
        }
    }
    const std::vector<rect> corners = epoc::screen::update_corners(rects, count);
    // Held over both calls, so no other holder of the mutex can change the screen between choosing
    // the framebuffer source and presenting it.
    const std::lock_guard<std::mutex> guard(scr->screen_mutex);
    scr->update_direct_framebuffer(static_cast<epoc::framebuffer_update_source>(source));
    scr->present_framebuffer(driver, kern, corners.data(), static_cast<u32>(corners.size()));
}

} // namespace

void update_screen_now(epoc::screen *scr, drivers::graphics_driver *driver, kernel_system *kern, u64 delay_us,
                       hle::guest_view<rect> rects, u32 count, int source) {
    if (!scr) {
        return;
    }
    // The rectangles are copied out: nothing keeps a pointer into the guest,
    // and no more are read than an update takes.
    const u32 taken = static_cast<u32>(std::min<std::size_t>(count, epoc::screen::max_update_rects));
    std::vector<rect> copied;
    // When the guest's array is not mapped, the list stays empty and the update still goes ahead
    // with no rectangles.
    if (taken != 0 && rects.mapped(taken)) {
        copied.resize(taken);
        rects.read_bytes(0, copied.data(), u64{taken} * sizeof(rect));
    }
    show_screen_rects(scr, driver, kern, delay_us, copied.data(), copied.size(), source);
}

// Common path of update_screen and update_raw_screen, which differ only in the framebuffer source
// they pass, 0 or 1. An unknown screen number is ignored.
void update_screen_from_source(system *sys, u32 screen_number, u32 count, hle::guest_view<rect> rects, int source) {
    epoc::screen *scr = find_screen(sys, screen_number);
    if (!scr) {
        return;
    }
    update_screen_now(scr, sys->get_graphics_driver(), sys->get_kernel_system(), scr->vsync_delay_us(), rects, count,
                      source);
}

void update_screen(system *sys, u32, u32 screen_number, u32 count, hle::guest_view<rect> rects) {
    update_screen_from_source(sys, screen_number, count, rects, 0);
}

void update_raw_screen(system *sys, u32 screen_number, u32 count, hle::guest_view<rect> rects) {
    update_screen_from_source(sys, screen_number, count, rects, 1);
}

// Each screen in the list is refreshed with its own delay, so on a guest thread a sleep is
// requested per screen.
void refresh_whole_screens(epoc::screen *screens, drivers::graphics_driver *driver, kernel_system *kern) {
    for (epoc::screen *scr = screens; scr; scr = scr->next) {
        // The whole screen, so that a direct-mapped buffer shows every row.
        const rect whole(vec2(0, 0), scr->size());
        show_screen_rects(scr, driver, kern, scr->vsync_delay_us(), &whole, 1, epoc::framebuffer_update_source_refresh);
    }
}

void update_all_raw_screens(system *sys) {
    host_dispatcher *disp = get_host_dispatcher(sys);
    window_server *winserv = disp ? disp->get_window_server() : nullptr;
    if (winserv) {
        refresh_whole_screens(winserv->get_screens(), sys->get_graphics_driver(), sys->get_kernel_system());
    }
}

// Uploads the frame and draws it into the texture of the screen with the given number. All three
// guest rectangles have to convert before anything is recorded, so a bad one leaves the screen and
// the slot's texture as they were.
void flexible_post_to(screen_post_transferer &transfer, drivers::graphics_driver *driver, epoc::screen *screens,
                      bool nearest_filter, s32 screen_number, hle::guest_view<> frame, s32 width, s32 height,
                      s32 format, hle::guest_view<posting_info> info) {
    const std::optional<posting_info> post = info.get();
    if (!post || !driver) {
        return;
    }
    const std::optional<rect> displayed = to_rect(post->displayed);
    const std::optional<rect> area = to_rect(post->area);
    const std::optional<rect> source = to_rect(post->source);
    if (!displayed || !area || !source) {
        return;
    }
    const auto filter = nearest_filter ? drivers::filter_option::nearest : drivers::filter_option::linear;

    drivers::graphics_command_builder builder;
    for (epoc::screen *scr = screens; scr; scr = scr->next) {
        if (scr->number != screen_number) {
            continue;
        }
        const u64 texture =
            transfer.transfer_data_to_texture(driver, builder, scr->number, frame, vec2(width, height), format);
        // The filter is set for both directions on every post, which replaces the linear default
        // given to a new texture.
        builder.set_texture_filter(texture, true, filter);
        builder.set_texture_filter(texture, false, filter);

        // The guest's rectangles may lie anywhere: what does not fit an int
        // at the display scale is not drawn.
        const float scale = scr->display_scale_factor;
        // The area is relative to the displayed rectangle, and the sum is made in 64 bits before
        // scaling. With displayed at (10, 20), area from (5, 5) to (105, 55) and a scale of 2, the
        // frame lands at (30, 50) with size 200 by 100. The source rectangle stays in frame pixels
        // and is not scaled.
        const auto x = scaled(s64{displayed->top.x} + area->top.x, scale);
        const auto y = scaled(s64{displayed->top.y} + area->top.y, scale);
        const auto w = scaled(area->size.x, scale);
        const auto h = scaled(area->size.y, scale);
        if (x && y && w && h) {
            builder.bind_bitmap(scr->screen_texture);
            builder.set_feature(drivers::graphics_feature::clipping, false);
            builder.draw_bitmap(texture, 0, rect(vec2(*x, *y), vec2(*w, *h)), *source, vec2(0, 0), 0.0f, 0);
            builder.bind_bitmap(0);
        }

        // Submitted even when the drawing was skipped, because the list also holds the texture's
        // creation settings and upload, which the slot's record already counts on.
        drivers::command_list list = builder.take_command_list();
        driver->submit_command_list(list);
        scr->fire_screen_redraw_callbacks(true);
    }
}

// Copies a rectangle of pixels between two guest buffers, as one block when whole rows match and
// row by row otherwise. The block is read once into blit and worked on from there, so later guest
// writes to it do not change the checks.
void fast_blit(system *, u32, hle::guest_view<fast_blit_info> info) {
    std::optional<fast_blit_info> blit = info.get();
    if (!blit) {
        return;
    }
    // The guest reads the width and height back in place of its right and
    // bottom: a size that does not fit an int is refused.
    const s64 width = s64{blit->right} - blit->left;
    const s64 height = s64{blit->bottom} - blit->top;
    if (!fits_int(width) || !fits_int(height)) {
        return;
    }
    blit->right = static_cast<s32>(width);
    blit->bottom = static_cast<s32>(height);
    // Written back before the empty-size test below, so the guest gets its width and height even
    // when nothing is copied. From here on, right and bottom hold sizes, not edges.
    info.set(*blit);

    kernel::process *pr = info.process();
    const s64 src_stride = blit->source_stride;
    const s64 dst_stride = blit->destination_stride;
    if (height < 1 || width < 0) {
        return;
    }

    // One block when whole rows line up.
    if (blit->source_width == width && src_stride == dst_stride && blit->left == 0 && blit->destination_x == 0) {
        auto from = checked_range(pr, blit->source, mul_add(blit->top, src_stride, 0), mul_add(height, src_stride, 0));
        auto to = checked_range(pr, blit->destination, mul_add(blit->destination_y, dst_stride, 0),
                                mul_add(height, dst_stride, 0), hle::guest_access::write);
        if (from && to) {
            hle::copy_ranges(*to, *from);
        }
        return;
    }

    // Offsets in checked 64-bit arithmetic: strides, positions and the
    // depth they give are all the guest's.
    const s64 bpp = blit->source_width > 0 ? src_stride / blit->source_width : 0;
    const std::optional<s64> row = mul_add(bpp, width, 0);
    const std::optional<s64> source_x = mul_add(blit->left, bpp, 0);
    const std::optional<s64> destination_x = mul_add(blit->destination_x, bpp, 0);
    // Nothing to move (a source stride or width of 0 makes no depth): no
    // row is looked at, however many the guest names.
    if (!row || !source_x || !destination_x || *row == 0) {
        return;
    }
    // Byte offset of row i from the start of its buffer. Strides are signed: with a negative one
    // the offsets fall as i grows, and checked_range refuses a row that would start before the
    // buffer.
    const auto source_row = [&](s64 i) { return mul_add(s64{blit->top} + i, src_stride, *source_x); };
    const auto destination_row = [&](s64 i) { return mul_add(s64{blit->destination_y} + i, dst_stride, *destination_x); };
    // Every row of both sides is checked before a byte moves: none may start
    // before its buffer or touch an unmapped page.
    for (s64 i = 0; i < height; ++i) {
        // Returning from this first pass leaves the destination untouched, so a blit is either
        // done whole or not begun.
        if (!checked_range(pr, blit->source, source_row(i), row) ||
            !checked_range(pr, blit->destination, destination_row(i), row, hle::guest_access::write)) {
            return;
        }
    }
    for (s64 i = 0; i < height; ++i) {
        auto from = checked_range(pr, blit->source, source_row(i), row);
        auto to = checked_range(pr, blit->destination, destination_row(i), row, hle::guest_access::write);
        // The optionals are read without a test because the first loop has already accepted these
        // same ranges.
        hle::copy_ranges(*to, *from);
    }
}

// An unknown screen gives a width of 0.
s32 get_screen_buffer_byte_width(system *sys, u32, u32 screen_number, s32 display_mode) {
    const epoc::screen *scr = find_screen(sys, screen_number);
    return scr ? scr->screen_buffer_byte_width(static_cast<epoc::display_mode>(display_mode)) : 0;
}

// The return value only says the request was taken; the guest learns of the refresh through the
// status word, completed later by complete_notify.
s32 wait_vsync(system *sys, u32, s32 screen_number, ptr<void> status) {
    host_dispatcher *disp = get_host_dispatcher(sys);
    kernel_system *kern = sys->get_kernel_system();
    kernel::notify_info info(status.ptr_address, kern->crr_thread());
    epoc::screen *scr = find_screen(sys, static_cast<u32>(screen_number));
    if (!disp || !scr) {
        // No screen to wait for: the request must not hang forever.
        info.complete(epoc::error::none);
        return epoc::error::none;
    }
    // Made on first use when the dispatcher has not made it yet.
    disp->screen_post.construct(disp->get_ntimer(), kern);
    disp->screen_post.wait_vsync(scr->vsync_delay_us(), info);
    return epoc::error::none;
}

void cancel_wait_vsync(system *sys, u32, s32, ptr<void> status) {
    host_dispatcher *disp = get_host_dispatcher(sys);
    if (!disp || !disp->screen_post.constructed()) {
        return;
    }
    // The request is rebuilt from the status address and the current thread, which is what the
    // stored wait is compared with.
    disp->screen_post.cancel_wait_vsync(
        kernel::notify_info(status.ptr_address, sys->get_kernel_system()->crr_thread()));
}

void flexible_post(system *sys, u32, s32 screen_number, hle::guest_view<> frame, s32 width, s32 height, s32 format,
                   hle::guest_view<posting_info> info) {
    host_dispatcher *disp = get_host_dispatcher(sys);
    window_server *winserv = disp ? disp->get_window_server() : nullptr;
    if (!winserv) {
        return;
    }
    const config::state *conf = sys->get_config();
    // Without a configuration, the nearest filter is used.
    flexible_post_to(disp->screen_post, sys->get_graphics_driver(), winserv->get_screens(),
                     conf ? conf->enable_nearest_neighbor_filter : true, screen_number, frame, width, height, format,
                     info);
}

// Each number is the key of its row, so changing one changes which function answers it. The raw
// screen updates are not registered here.
void register_screen_post_functions(table_builder &rows) {
    rows.add(0x0001, &update_screen);
    rows.add(0x0002, &fast_blit);
    rows.add(0x0003, &wait_vsync);
    rows.add(0x0004, &cancel_wait_vsync);
    rows.add(0x0005, &flexible_post);
    rows.add(0x0006, &get_screen_buffer_byte_width);
}

} // namespace tavrin::dispatch
