#pragma once

// "CameraServer": first-generation phones turn the camera on and off, set a
// night and a low-quality mode and capture one frame into a font and bitmap
// server bitmap. Each session drives its own host camera; a capture request
// completes when the camera's feed delivers the next frame.
//
// Threads: requests on the OS thread under the kernel lock, which is
// released around the host camera's make_camera, start_feed and stop_feed.
// Frame callbacks run on the camera's thread: they read the feed's atomic
// flags without a lock and touch the capture, the thread list and the guest
// bitmap only under the kernel lock.

#include <services/framework.h>

#include <common/types.h>
#include <common/vecx.h>
#include <drivers/camera/camera.h>
#include <kernel/thread.h>

#include <atomic>
#include <cstddef>
#include <memory>

namespace tavrin::service {

class camera_server : public typical_server {
public:
    camera_server(kernel_system *kern, system *sys);
    void connect(ipc_context &ctx) override;
    // After a whole state is back: the restored captures are armed or answered.
    void on_snapshot_restored() override;
};

class camera_session : public typical_session {
public:
    // What a capture asks for, as a saved state holds it.
    struct capture_request {
        kernel::notify_info request;
        // The bitmap is found again by its handle at each use.
        u32 bitmap_handle = 0;
        bool created_bitmap = false;
        vec2 frame_size{};
        vec2 bitmap_size{};
        s32 display_mode = 0;
        drivers::camera::frame_format frame_format = 0;
        u32 frame_row_bytes = 0;
        u32 bitmap_row_bytes = 0;
        s32 bytes_per_pixel = 0;
    };

    // One capture request; shared between the session and the feed.
    struct capture_state : capture_request {
        kernel_system *kern = nullptr;
        std::atomic<bool> cancelled{false};
        // Exchanged: exactly one of turn-off and frame delivery completes.
        std::atomic<bool> completed{false};
    };

    struct feed_state {
        kernel_system *kern = nullptr;
        // The capture the next frame serves; under the kernel lock.
        std::shared_ptr<capture_state> capture;
        std::atomic<bool> armed{false};
        std::atomic<bool> stopping{false};
        std::atomic<bool> failed{false};
    };

    camera_session(typical_server *svr, u64 client_ss_uid, epoc::version client_version);
    ~camera_session() override;

    void fetch(ipc_context *ctx) override;
    // A load brings back the capture pending at the save and forgets one
    // asked after it: that request is the restored guest's for something
    // else. Once the whole state is back (on_state_loaded) the running
    // feed's next frame serves it; it is answered -3 when the camera or its
    // feed went since.
    void snapshot_state(kernel::state_archive &archive) override;
    void on_state_loaded();

    // 0, or -5 without a camera, -2 when it cannot be made, -14 in use.
    int turn_on();
    void turn_off();

    bool low_quality() const { return low_quality_; }
    bool night_mode() const { return night_mode_; }
    bool camera_on() const { return static_cast<bool>(camera_); }
    vec2 feed_size() const { return feed_size_; }
    drivers::camera::frame_format feed_format() const { return feed_format_; }

    // The camera's thread, under the kernel lock: copies the frame into the
    // capture's bitmap and completes it, at most once.
    static void deliver_frame(const std::shared_ptr<capture_state> &capture, const u8 *data, std::size_t size,
        s32 status);

private:
    bool low_quality_ = false;
    bool night_mode_ = false;
    std::unique_ptr<drivers::camera::instance> camera_;
    std::shared_ptr<capture_state> capture_;
    // Brought back by a load, until the state is whole.
    std::shared_ptr<capture_state> restored_capture_;
    std::shared_ptr<feed_state> feed_;
    vec2 feed_size_{};
    drivers::camera::frame_format feed_format_ = 0;

    kernel_system *kernel() const;
    void set_night_mode(ipc_context *ctx);
    void set_low_quality(ipc_context *ctx);
    void capture(ipc_context *ctx);
    bool start_feed(const vec2 &size, drivers::camera::frame_format format,
        const std::shared_ptr<capture_state> &capture);
    void stop_feed();
};

} // namespace tavrin::service
