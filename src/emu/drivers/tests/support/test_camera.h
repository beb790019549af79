#pragma once

// A camera collection for tests: each camera has a thread of its own that
// delivers still images and viewfinder frames to the callbacks, as a host
// camera does. Frames are pushed by the test, or made continuously while a
// feed wants them. stop_feed waits for a callback in flight, so a caller
// that holds a lock the callback takes deadlocks, as with a real camera.
//
// Threads: the test's threads and the camera's own; every field of a
// camera_control is under its mutex, the counters are atomic.

#include <drivers/camera/camera.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin::drivers::test {

struct test_frame {
    std::vector<u8> bytes;
    s32 status = 0;
};

// The state and thread of one test camera; the instances made for it
// forward here, and it outlives them.
class camera_control {
public:
    camera_control();
    ~camera_control();
    camera_control(const camera_control &) = delete;
    camera_control &operator=(const camera_control &) = delete;

    // What the camera reports; set before the camera is made.
    camera::info description{};
    std::vector<camera::frame_format> frame_formats{camera::frame_format_bitmap_4k, camera::frame_format_bitmap_16m};
    std::map<camera::frame_format, std::vector<vec2>> still_sizes;
    bool reservable = true;
    // Whether set_parameter reports success.
    bool parameters_supported = true;
    // The still image handed to each take_image; with hold_stills set it
    // waits for release_still.
    test_frame still;
    bool hold_stills = false;
    // start_feed refuses, without a frame, while this is set.
    std::atomic<bool> refuse_feed{false};
    // While a feed runs and wants frames, this frame is sent again and
    // again (empty: only pushed frames go).
    test_frame auto_frame;

    // A frame for the running feed; dropped when none runs or it does not
    // want it. Returns once the camera's thread has handled it.
    void push_frame(test_frame frame);
    // Sends a held still image.
    void release_still();
    // Waits until the thread is idle: nothing queued, no callback running.
    void settle();

    // Counters and what the camera was last asked.
    std::atomic<int> reserves{0};
    std::atomic<int> releases{0};
    std::atomic<int> feeds_started{0};
    std::atomic<int> feeds_stopped{0};
    std::atomic<int> images_taken{0};
    std::atomic<int> frames_sent{0};
    std::atomic<int> frames_dropped{0};
    std::atomic<int> size_queries{0};
    std::atomic<int> instances_alive{0};
    vec2 feed_size() const;
    camera::frame_format feed_format() const;
    std::vector<std::pair<u32, u32>> parameters() const;
    bool feed_running() const;

    // What the forwarding instance calls.
    bool set_parameter(u32 id, u32 value);
    void take_image(camera::frame_callback done);
    bool start_feed(const vec2 &size, camera::frame_format format, camera::want_frame_predicate want,
        camera::frame_callback frame);
    void stop_feed();
    // An instance goes away: its feed stops and its callbacks are dropped.
    void detach();

private:
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<test_frame> queue_;
    camera::frame_callback feed_frame_;
    camera::want_frame_predicate feed_want_;
    camera::frame_callback still_done_;
    bool still_released_ = false;
    bool in_callback_ = false;
    bool quit_ = false;
    u64 pushed_ = 0;
    u64 handled_ = 0;
    vec2 feed_size_{};
    camera::frame_format feed_format_ = 0;
    std::vector<std::pair<u32, u32>> parameters_;
    std::thread thread_;

    void run();
    void wait_idle(std::unique_lock<std::mutex> &guard);
};

class test_camera_collection : public camera::collection {
public:
    std::vector<std::shared_ptr<camera_control>> cameras;
    // make_camera gives null while set.
    bool refuse_make = false;

    explicit test_camera_collection(std::size_t count = 1);
    u32 count() override { return static_cast<u32>(cameras.size()); }
    std::unique_ptr<camera::instance> make_camera(int index) override;
};

// Installs the collection for the scope of a test.
class installed_cameras {
public:
    explicit installed_cameras(camera::collection *cams) { camera::install_collection(cams); }
    ~installed_cameras() { camera::install_collection(nullptr); }
    installed_cameras(const installed_cameras &) = delete;
    installed_cameras &operator=(const installed_cameras &) = delete;
};

} // namespace tavrin::drivers::test
