// The camera server: sessions, their host cameras and the frame feed that
// serves capture requests.
//
// Threads: requests on the OS thread under the kernel lock, released around
// the host camera calls that may call back or wait for a callback. Frame
// callbacks on the camera's thread: the feed's flags are atomic; the capture
// record, the thread list and the guest bitmap are touched only under the
// kernel lock (and the bitmap's pixels under the font and bitmap server's
// heap lock, a leaf).
#include <services/camera/camera.h>

#include <services/fbs/fbs.h>
#include <services/window/common.h>

#include <common/log.h>
#include <kernel/call_lock.h>
#include <kernel/ipc.h>
#include <kernel/kernel.h>
#include <kernel/state_archive.h>
#include <kernel/svc/call_support.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace tavrin::service {

namespace {

// Ties a guest display mode to the host frame format that fills it. row_bits goes into the row
// width calculation, while bytes_per_pixel is the step between stored pixels and the lower bound
// of a row: 160 * 2 = 320 bytes in low quality, 640 * 3 = 1920 in normal.
struct capture_mode {
    vec2 size;
    epoc::display_mode mode;
    drivers::camera::frame_format format;
    int row_bits;
    s32 bytes_per_pixel;
};

constexpr capture_mode low_quality_mode{{160, 120}, epoc::display_mode_color4k,
    drivers::camera::frame_format_bitmap_4k, 12, 2};
constexpr capture_mode normal_mode{{640, 480}, epoc::display_mode_color16m,
    drivers::camera::frame_format_bitmap_16m, 24, 3};

// Runs a host camera call that may call back and take the kernel lock.
template <typename F>
void without_kernel_lock(kernel_system *kern, F &&call) {
    kernel::run_unlocked(kern ? &kern->kern_lock : nullptr, std::forward<F>(call));
}

// The camera's thread: takes the kernel lock unless the feed stops or the
// kernel wipes out meanwhile, so that a stop waiting for this callback while
// it holds the lock never deadlocks.
bool lock_kernel_for(const camera_session::feed_state &feed) {
    kernel_system *kern = feed.kern;
    for (;;) {
        if (feed.stopping.load() || kern->is_wiping_out()) {
            return false;
        }
        // On true the caller owns the lock and has to release it; the frame callback does so by
        // adopting it into a guard.
        if (kern->kern_lock.try_lock()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

// Under the kernel lock: the bitmap behind a handle, or null.
fbsbitmap *bitmap_of(fbs_server *fbs, u32 handle) {
    return fbs ? fbs->object_container().get<fbsbitmap>(handle) : nullptr;
}

// A bitmap the server made for a capture goes again once nobody holds it.
void forget_created_bitmap(fbs_server *fbs, const camera_session::capture_state &capture) {
    // A bitmap the guest passed in itself is left alone, whatever became of the capture.
    if (!capture.created_bitmap) {
        return;
    }
    fbsbitmap *bmp = bitmap_of(fbs, capture.bitmap_handle);
    if (bmp && bmp->count <= 0) {
        fbs->object_container().remove(bmp);
    }
}

// Copies a frame into bitmap memory: at once when the layouts agree, else
// pixel by pixel with nearest-neighbour scaling.
void copy_frame(const camera_session::capture_state &cap, const u8 *frame, u8 *bitmap) {
    const u64 height = static_cast<u64>(cap.bitmap_size.y);
    const u64 stride = cap.bitmap_row_bytes;
    // capture() gives frame and bitmap the same size and row width, so the records it builds take
    // this path.
    if (cap.frame_size == cap.bitmap_size && cap.frame_row_bytes == cap.bitmap_row_bytes) {
        std::memcpy(bitmap, frame, height * stride);
        return;
    }
    // Clears the padding at the row ends too, which the pixel loops don't reach.
    std::memset(bitmap, 0, height * stride);
    const u64 bpp = static_cast<u64>(cap.bytes_per_pixel);
    const u64 fw = static_cast<u64>(cap.frame_size.x);
    const u64 fh = static_cast<u64>(cap.frame_size.y);
    const u64 bw = static_cast<u64>(cap.bitmap_size.x);
    // The source byte of each bitmap column, worked out once per frame.
    std::vector<u32> columns(bw);
    for (u64 x = 0; x < bw; ++x) {
        // With a 640 pixel frame, a 320 pixel bitmap and 3 bytes per pixel, column 100 reads from
        // pixel 200, byte 600.
        columns[x] = static_cast<u32>((x * fw / bw) * bpp);
    }
    // The pixel size travels as a type, so that each memcpy has a length known at compile time.
    const auto scale_rows = [&](auto pixel_bytes) {
        constexpr std::size_t n = decltype(pixel_bytes)::value;
        for (u64 y = 0; y < height; ++y) {
            const u8 *src_row = frame + (y * fh / height) * cap.frame_row_bytes;
            u8 *dst = bitmap + y * stride;
            for (u64 x = 0; x < bw; ++x, dst += n) {
                std::memcpy(dst, src_row + columns[x], n);
            }
        }
    };
    switch (bpp) {
    case 2:
        scale_rows(std::integral_constant<std::size_t, 2>{});
        break;
    case 3:
        scale_rows(std::integral_constant<std::size_t, 3>{});
        break;
    default:
        for (u64 y = 0; y < height; ++y) {
            const u8 *src_row = frame + (y * fh / height) * cap.frame_row_bytes;
            for (u64 x = 0; x < bw; ++x) {
                std::memcpy(bitmap + y * stride + x * bpp, src_row + columns[x], bpp);
            }
        }
        break;
    }
}

} // namespace

camera_server::camera_server(kernel_system *kern, system *sys)
    : typical_server(kern, sys, "CameraServer") {}

void camera_server::connect(ipc_context &ctx) { connect_typical_session<camera_session>(*this, ctx); }

// Second step of a restore: snapshot_state has only parked a pending capture, and this attaches or
// cancels it. The cast holds because connect creates no other session type.
void camera_server::on_snapshot_restored() {
    for (auto &[id, ss] : sessions) {
        static_cast<camera_session *>(ss.get())->on_state_loaded();
    }
}

camera_session::camera_session(typical_server *svr, u64 client_ss_uid, epoc::version client_version)
    : typical_session(svr, client_ss_uid, client_version) {}

camera_session::~camera_session() {
    // Whether the kernel lock is held here is the caller's: the feed's frame
    // callbacks give up on the lock once the feed stops, so stopping with it
    // held is safe too.
    if (feed_) {
        // Set before the camera is told to stop, so that a callback waiting for the kernel lock
        // gives up and the stop can't wait on it forever.
        feed_->stopping = true;
        feed_->armed = false;
        if (camera_) {
            camera_->stop_feed();
        }
        feed_.reset();
    }
    // With feed_ already gone, this skips the feed, answers a capture still pending and releases
    // the camera.
    turn_off();
}

kernel_system *camera_session::kernel() const { return server ? server->get_kernel() : nullptr; }

void camera_session::fetch(ipc_context *ctx) {
    switch (ctx->msg->function) {
    case 0:
        ctx->complete(turn_on());
        break;
    case 1:
        turn_off();
        ctx->complete(epoc::error::none);
        break;
    case 2:
        set_night_mode(ctx);
        break;
    case 3:
        set_low_quality(ctx);
        break;
    case 4:
        // Once accepted, the request stays open after fetch returns, until a frame, a failure or a
        // turn-off answers it.
        capture(ctx);
        break;
    default:
        LOG_ERROR(hle_camera, "Unimplemented camera server opcode: {}", ctx->msg->function);
        ctx->complete(epoc::error::not_supported);
        break;
    }
}

// Turning on twice is harmless: the second call finds camera_ set and reports success. camera_ is
// assigned last, so a non-null camera_ means a camera that was reserved successfully.
int camera_session::turn_on() {
    if (camera_) {
        return epoc::error::none;
    }
    drivers::camera::collection *cams = drivers::camera::get_collection();
    if (!cams || cams->count() == 0) {
        return epoc::error::not_supported;
    }
    std::unique_ptr<drivers::camera::instance> made;
    without_kernel_lock(kernel(), [&] { made = cams->make_camera(0); });
    if (!made) {
        return epoc::error::general;
    }
    if (!made->reserve()) {
        return epoc::error::in_use;
    }
    // Night mode may have been chosen while the camera was off; the stored value is applied here.
    made->set_parameter(drivers::camera::parameter_night_mode, night_mode_ ? 1 : 0);
    camera_ = std::move(made);
    return epoc::error::none;
}

namespace {

// The status and the requesting thread together identify a request.
bool same_request(const kernel::notify_info &a, const kernel::notify_info &b) {
    return a.sts == b.sts && a.requester == b.requester;
}

} // namespace

// Serves saving and loading alike. When saving, held is filled from a capture that still waits for
// its frame and stays empty otherwise; when loading, the visit fills it from the archive.
void camera_session::snapshot_state(kernel::state_archive &archive) {
    typical_session::snapshot_state(archive);
    std::optional<capture_request> held;
    if (!archive.is_loading() && capture_ && !capture_->completed.load()) {
        // Copies just the capture_request part; the kernel pointer is set anew on loading, and a
        // fresh record starts with its own flags.
        held = static_cast<const capture_request &>(*capture_);
    }
    archive.visit(held);
    if (!archive.is_loading()) {
        return;
    }
    restored_capture_.reset();
    // The live session is still waiting on the very request that was saved, so its record and feed
    // carry on untouched.
    if (capture_ && held && !capture_->completed.load() && same_request(capture_->request, held->request)) {
        return;
    }
    if (capture_) {
        // The old capture isn't answered, since its request belongs to the state being replaced.
        // The flag makes deliver_frame drop a frame that still arrives for it.
        capture_->cancelled = true;
        capture_.reset();
    }
    if (!held) {
        return;
    }
    auto cap = std::make_shared<capture_state>();
    static_cast<capture_request &>(*cap) = *held;
    cap->kern = kernel();
    restored_capture_ = std::move(cap);
}

void camera_session::on_state_loaded() {
    std::shared_ptr<capture_state> cap = std::move(restored_capture_);
    restored_capture_.reset();
    if (!cap) {
        return;
    }
    // The restored capture can only join a running feed that has its frame size and format; no
    // feed is started here.
    if (!camera_ || !feed_ || feed_->failed.load() || feed_size_ != cap->frame_size ||
        feed_format_ != cap->frame_format) {
        // The camera was turned off or its feed changed since: as turn-off
        // answers a pending capture.
        cap->request.complete(epoc::error::cancelled);
        return;
    }
    capture_ = cap;
    feed_->capture = cap;
    // Arming makes both feed callbacks accept a frame again.
    feed_->armed = true;
}

// The feed stops first, while camera_ still exists to be told so, and the camera is released last.
void camera_session::turn_off() {
    stop_feed();
    if (capture_) {
        capture_->cancelled = true;
        kernel_system *kern = kernel();
        // Whoever flips completed first, this or deliver_frame, gives the answer, so the request
        // can't be completed twice. During a wipeout the flag is set but nothing is answered.
        if (!capture_->completed.exchange(true) && kern && !kern->is_wiping_out()) {
            forget_created_bitmap(find_fbs_server(kern), *capture_);
            capture_->request.complete(epoc::error::cancelled);
        }
        capture_.reset();
    }
    if (camera_) {
        camera_->release();
        camera_.reset();
    }
}

void camera_session::set_night_mode(ipc_context *ctx) {
    const auto value = ctx->get_argument_value<s32>(0);
    if (!value || (*value != 0 && *value != 1)) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // Kept even with the camera off, for turn_on to apply.
    night_mode_ = *value == 1;
    LOG_TRACE(hle_camera, "Camera night mode set to {}", night_mode_);
    if (camera_) {
        camera_->set_parameter(drivers::camera::parameter_night_mode, night_mode_ ? 1 : 0);
    }
    ctx->complete(epoc::error::none);
}

void camera_session::set_low_quality(ipc_context *ctx) {
    const auto value = ctx->get_argument_value<s32>(0);
    if (!value || (*value != 0 && *value != 1)) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // Takes effect at the next capture, which picks its mode from this and replaces a feed of
    // another size or format.
    low_quality_ = *value == 1;
    LOG_TRACE(hle_camera, "Camera low quality mode set to {}", low_quality_);
    ctx->complete(epoc::error::none);
}

void camera_session::capture(ipc_context *ctx) {
    if (!camera_) {
        ctx->complete(epoc::error::not_ready);
        return;
    }
    // One capture at a time: the feed has room for a single record.
    if (capture_ && !capture_->completed.load()) {
        ctx->complete(epoc::error::in_use);
        return;
    }
    capture_.reset();
    kernel_system *kern = kernel();
    fbs_server *fbs = find_fbs_server(kern);
    if (!fbs) {
        ctx->complete(epoc::error::not_ready);
        return;
    }
    const auto handle = ctx->get_argument_value<u32>(0);
    const auto second = ctx->get_argument_value<s32>(1);
    // A handle that names a bitmap is drawn into. Otherwise a new bitmap is made and its id
    // written back through argument 0.
    fbsbitmap *bmp = handle ? bitmap_of(fbs, *handle) : nullptr;
    const bool create = !bmp;
    if (create) {
        // A zero handle with a negative second argument hands that value back as the result: 0 and
        // -4 complete with -4.
        if (handle && *handle == 0 && second && *second < 0) {
            ctx->complete(*second);
            return;
        }
        // The id to be written back is a u32, so the descriptor must have room for 4 bytes. This
        // is checked before a bitmap is made.
        if (ctx->get_argument_max_data_size(0) <= 3) {
            ctx->complete(epoc::error::bad_descriptor);
            return;
        }
    }
    const capture_mode &mode = low_quality_ ? low_quality_mode : normal_mode;
    const auto formats = camera_->supported_frame_formats();
    if (std::find(formats.begin(), formats.end(), mode.format) == formats.end()) {
        ctx->complete(epoc::error::not_supported);
        return;
    }
    if (create) {
        bool current_mode = true;
        bool clean = true;
        epoc::query_fbs_feature_support(fbs, current_mode, clean);
        epoc::fbs_bitmap_data_info info(mode.size);
        info.dpm = mode.mode;
        bmp = fbs->create_bitmap(info, true, current_mode, clean);
        if (!bmp) {
            ctx->complete(epoc::error::no_memory);
            return;
        }
        const u32 id = bmp->id;
        // Without the id the client couldn't reach the new bitmap, so a failed write removes it
        // again.
        if (!ctx->write_data_to_descriptor_argument(0, id)) {
            fbs->object_container().remove(bmp);
            ctx->complete(epoc::error::bad_descriptor);
            return;
        }
    }
    // From here on errors leave through this, so that a bitmap made above doesn't stay behind.
    const auto refuse = [&](int code) {
        if (create) {
            fbs->object_container().remove(bmp);
        }
        ctx->complete(code);
    };
    const auto mem = fbs->bitmap_memory(*bmp);
    // A ROM record is shared by every process: no frame goes into it.
    if (!mem || mem->in_rom || mem->fields.current_display_mode() != mode.mode ||
        static_cast<s32>(mem->fields.header.width) != mode.size.x ||
        static_cast<s32>(mem->fields.header.height) != mode.size.y) {
        refuse(epoc::error::argument);
        return;
    }
    // The rows are as wide as the mode makes them: the record's byte width,
    // which the guest can write, must say the same, and is never used.
    const u32 frame_row = static_cast<u32>(epoc::get_byte_width(mode.size.x, mode.row_bits));
    const u32 stride = frame_row;
    // Widened to 64 bits before multiplying, so the product can't wrap.
    if (!mem->data || mem->fields.byte_width != stride ||
        mem->data_size < static_cast<u64>(stride) * static_cast<u64>(mode.size.y)) {
        refuse(epoc::error::underflow);
        return;
    }

    // Holds what the frame callback needs later, when the request context is gone. The session and
    // the feed share it.
    auto cap = std::make_shared<capture_state>();
    cap->kern = kern;
    cap->request = kernel::notify_info(ctx->msg->request_sts, ctx->msg->own_thr);
    cap->bitmap_handle = bmp->id;
    cap->created_bitmap = create;
    cap->frame_size = mode.size;
    cap->bitmap_size = mode.size;
    cap->display_mode = mode.mode;
    cap->frame_format = mode.format;
    cap->frame_row_bytes = frame_row;
    cap->bitmap_row_bytes = stride;
    cap->bytes_per_pixel = mode.bytes_per_pixel;
    // Set before the feed is stopped or started, as both release the kernel lock; a second capture
    // arriving meanwhile then sees this one and gets in_use.
    capture_ = cap;

    // A feed that still fits is reused. Going from low quality to normal changes 160x120 to
    // 640x480 and forces a restart.
    if (feed_ && (feed_->failed.load() || feed_size_ != mode.size || feed_format_ != mode.format)) {
        stop_feed();
    }
    if (feed_) {
        feed_->capture = cap;
        feed_->armed = true;
    } else {
        // The result can be ignored, because a failed start also answers the capture.
        start_feed(mode.size, mode.format, cap);
    }
}

bool camera_session::start_feed(const vec2 &size, drivers::camera::frame_format format,
    const std::shared_ptr<capture_state> &capture) {
    auto feed = std::make_shared<feed_state>();
    feed->kern = kernel();
    feed->capture = capture;
    feed->armed = true;
    // Published before the kernel lock is released below, so that a turn-off in between can find
    // and stop it. The callbacks hold their own reference, which keeps the state alive after the
    // session lets go.
    feed_ = feed;
    feed_size_ = size;
    feed_format_ = format;

    // Runs without the kernel lock and so reads nothing but the atomic flags.
    auto want = [feed] { return feed->armed.load() && !feed->stopping.load(); };
    auto frame = [feed](const u8 *data, std::size_t bytes, s32 status) {
        // Drops unwanted frames before going for the lock.
        if (feed->stopping.load() || !feed->armed.load()) {
            return;
        }
        if (!lock_kernel_for(*feed)) {
            return;
        }
        const std::lock_guard<std::mutex> guard(feed->kern->kern_lock, std::adopt_lock);
        // A stop can slip in between the last test and taking the lock, so it is tested again.
        if (feed->stopping.load() || feed->kern->is_wiping_out()) {
            return;
        }
        if (status < 0) {
            // Makes the next capture replace this feed instead of arming it.
            feed->failed = true;
        }
        // One frame serves one capture: the record is taken out and the feed disarmed, and later
        // frames are dropped until another capture arms it.
        std::shared_ptr<capture_state> cap = std::move(feed->capture);
        feed->capture.reset();
        feed->armed = false;
        if (cap) {
            deliver_frame(cap, data, bytes, status);
        }
    };
    drivers::camera::instance *cam = camera_.get();
    bool started = false;
    without_kernel_lock(kernel(), [&] { started = cam->start_feed(size, format, want, frame); });
    if (!started || feed->failed.load()) {
        LOG_ERROR(hle_camera, "Unable to start the camera frame feed!");
        // The lock was released during the start, so feed_ may have been cleared or replaced; only
        // this call's own feed is stopped.
        if (feed_ == feed) {
            stop_feed();
        }
        // A feed that never started sends no frame: its capture fails now
        // rather than keeping the session busy.
        if (!started && capture) {
            deliver_frame(capture, nullptr, 0, epoc::error::general);
        }
        return false;
    }
    LOG_TRACE(hle_camera, "Camera frame feed started at {}x{}, format 0x{:X}", size.x, size.y, format);
    return true;
}

void camera_session::stop_feed() {
    if (!feed_) {
        return;
    }
    // Detached while the lock is still held, so that a request running during the unlocked stop
    // finds no feed. The pending capture isn't answered here; that is left to the caller.
    std::shared_ptr<feed_state> feed = std::move(feed_);
    feed_.reset();
    feed->stopping = true;
    feed->armed = false;
    feed->capture.reset();
    feed_size_ = {};
    feed_format_ = 0;
    if (camera_) {
        drivers::camera::instance *cam = camera_.get();
        // The camera may wait for a running callback, and that callback may want the kernel lock.
        without_kernel_lock(kernel(), [&] { cam->stop_feed(); });
    }
    LOG_TRACE(hle_camera, "Camera frame feed stopped");
}

// Call with the kernel lock held. Checks the target again, copies the frame and answers the
// request, or answers with an error when data is null or status is negative.
void camera_session::deliver_frame(const std::shared_ptr<capture_state> &capture, const u8 *data,
    std::size_t size, s32 status) {
    capture_state &cap = *capture;
    if (cap.cancelled.load() || cap.completed.exchange(true)) {
        return;
    }
    fbs_server *fbs = find_fbs_server(cap.kern);
    // The requesting thread is gone, so there is nobody to answer; what remains is to drop the
    // bitmap made for it.
    if (!cap.request.requester.resolve()) {
        forget_created_bitmap(fbs, cap);
        cap.request = {};
        return;
    }
    int code = epoc::error::none;
    // Looked up again by handle, since the guest may have closed the bitmap while the frame was on
    // its way.
    fbsbitmap *bmp = bitmap_of(fbs, cap.bitmap_handle);
    if (!data || status < 0) {
        code = epoc::error::general;
    } else if (!bmp) {
        code = epoc::error::bad_handle;
    } else {
        // Held over both the checks and the copy, so that the bitmap memory stays as checked until
        // the last pixel is written.
        const std::lock_guard<std::recursive_mutex> heap(fbs->heap_lock);
        const auto mem = fbs->bitmap_memory(*bmp);
        const u64 frame_bytes = static_cast<u64>(cap.frame_size.y) * cap.frame_row_bytes;
        const u64 bitmap_bytes = static_cast<u64>(cap.bitmap_size.y) * cap.bitmap_row_bytes;
        // What capture() verified may have changed since, as the guest can write the record.
        // copy_frame has no bounds checks of its own and relies on these: whole frame present,
        // bitmap large enough, and rows wide enough for their pixels.
        if (!mem || !mem->data || static_cast<s32>(mem->fields.header.width) != cap.bitmap_size.x ||
            static_cast<s32>(mem->fields.header.height) != cap.bitmap_size.y ||
            mem->fields.current_display_mode() != cap.display_mode || mem->fields.byte_width != cap.bitmap_row_bytes ||
            mem->data_size < bitmap_bytes || size < frame_bytes ||
            cap.frame_row_bytes < static_cast<u64>(cap.frame_size.x) * static_cast<u64>(cap.bytes_per_pixel) ||
            cap.bitmap_row_bytes < static_cast<u64>(cap.bitmap_size.x) * static_cast<u64>(cap.bytes_per_pixel)) {
            code = epoc::error::underflow;
        } else {
            copy_frame(cap, data, mem->data);
        }
    }
    if (code != epoc::error::none) {
        forget_created_bitmap(fbs, cap);
    }
    // Comes after the copy, so the client finds the pixels in place when it wakes.
    cap.request.complete(code);
}

} // namespace tavrin::service
