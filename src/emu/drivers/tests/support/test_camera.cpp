// The test cameras: one thread per camera runs every callback.
//
// Threads: the test's threads call in; the camera's thread calls out with
// the control's mutex released, marking the callback in flight under it.
#include "support/test_camera.h"

#include <chrono>

namespace tavrin::drivers::test {

namespace {

// Forwards to the control, which outlives it.
class test_camera : public camera::instance {
    std::shared_ptr<camera_control> control_;

public:
    explicit test_camera(std::shared_ptr<camera_control> control)
        : control_(std::move(control)) {
        ++control_->instances_alive;
    }
    ~test_camera() override {
        // Detaching first means that, when this runs on another thread than the camera's, no
        // callback of this instance is still running once instances_alive drops.
        control_->detach();
        --control_->instances_alive;
    }

    bool set_parameter(u32 id, u32 value) override { return control_->set_parameter(id, value); }
    bool get_parameter(u32, u32 &) override { return false; }
    std::vector<camera::frame_format> supported_frame_formats() override { return control_->frame_formats; }
    std::vector<vec2> supported_still_image_sizes(camera::frame_format format) override {
        ++control_->size_queries;
        // A lookup with find leaves the map as the test filled it; a format without an entry gives
        // an empty list.
        const auto it = control_->still_sizes.find(format);
        return it == control_->still_sizes.end() ? std::vector<vec2>{} : it->second;
    }
    bool reserve() override {
        ++control_->reserves;
        return control_->reservable;
    }
    void release() override { ++control_->releases; }
    camera::info get_info() override { return control_->description; }
    void take_image(int, camera::frame_format, camera::frame_callback done) override {
        control_->take_image(std::move(done));
    }
    bool start_feed(const vec2 &size, camera::frame_format format, camera::want_frame_predicate want,
        camera::frame_callback frame) override {
        return control_->start_feed(size, format, std::move(want), std::move(frame));
    }
    void stop_feed() override { control_->stop_feed(); }
};

} // namespace

// The thread starts running at once, so thread_ is declared last in the class: the mutex, the
// condition variables and the flags exist before run() touches them.
camera_control::camera_control()
    : thread_([this] { run(); }) {}

camera_control::~camera_control() {
    {
        const std::lock_guard guard(lock_);
        // Set under the mutex so that the thread cannot check it, miss the change and then sleep
        // through the notification. Frames still queued at that point are not delivered.
        quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void camera_control::push_frame(test_frame frame) {
    std::unique_lock guard(lock_);
    queue_.push_back(std::move(frame));
    // The queue is first in, first out, so this number works as a ticket: the fifth frame pushed
    // gets 5 and its caller returns once handled_ reaches 5. A callback on the camera's thread
    // must not call this, as it would wait for itself.
    const u64 mine = ++pushed_;
    wake_.notify_all();
    idle_.wait(guard, [&] { return handled_ >= mine || quit_; });
}

void camera_control::release_still() {
    {
        const std::lock_guard guard(lock_);
        still_released_ = true;
    }
    wake_.notify_all();
}

void camera_control::settle() {
    std::unique_lock guard(lock_);
    wait_idle(guard);
}

void camera_control::wait_idle(std::unique_lock<std::mutex> &guard) {
    // A still that is held and not yet released counts as idle, since the thread can do nothing
    // with it until release_still; waiting for it here would block the test for good.
    idle_.wait(guard, [&] {
        return quit_ || (queue_.empty() && !in_callback_ && (!still_done_ || (hold_stills && !still_released_)));
    });
}

vec2 camera_control::feed_size() const {
    const std::lock_guard guard(lock_);
    return feed_size_;
}

camera::frame_format camera_control::feed_format() const {
    const std::lock_guard guard(lock_);
    return feed_format_;
}

std::vector<std::pair<u32, u32>> camera_control::parameters() const {
    const std::lock_guard guard(lock_);
    return parameters_;
}

bool camera_control::feed_running() const {
    const std::lock_guard guard(lock_);
    return static_cast<bool>(feed_frame_);
}

bool camera_control::set_parameter(u32 id, u32 value) {
    const std::lock_guard guard(lock_);
    // Recorded even when the call is about to report failure, so a test can see refused requests
    // too.
    parameters_.emplace_back(id, value);
    return parameters_supported;
}

void camera_control::take_image(camera::frame_callback done) {
    ++images_taken;
    {
        const std::lock_guard guard(lock_);
        still_done_ = std::move(done);
        // Clears an earlier release, so that with hold_stills set each new image waits for a
        // release_still that comes after its request.
        still_released_ = false;
    }
    wake_.notify_all();
}

bool camera_control::start_feed(const vec2 &size, camera::frame_format format, camera::want_frame_predicate want,
    camera::frame_callback frame) {
    ++feeds_started;
    // A refused start is still counted, but leaves the stored callbacks, size and format
    // untouched.
    if (refuse_feed.load()) {
        return false;
    }
    {
        const std::lock_guard guard(lock_);
        feed_size_ = size;
        feed_format_ = format;
        feed_want_ = std::move(want);
        feed_frame_ = std::move(frame);
    }
    wake_.notify_all();
    return true;
}

void camera_control::stop_feed() {
    ++feeds_stopped;
    std::unique_lock guard(lock_);
    // Once this is null the thread drops frames instead of sending them. A callback already under
    // way runs on its own copy, which is why the wait below is needed as well.
    feed_frame_ = nullptr;
    feed_want_ = nullptr;
    feed_size_ = {};
    feed_format_ = 0;
    // A frame callback may stop its own feed. On the camera's thread the wait would be for the
    // very callback that is calling, so it is skipped.
    if (std::this_thread::get_id() != thread_.get_id()) {
        idle_.wait(guard, [&] { return !in_callback_ || quit_; });
    }
}

// Works like stop_feed, but also forgets a still that has not been delivered. Pushed frames left
// in the queue are then counted as dropped.
void camera_control::detach() {
    std::unique_lock guard(lock_);
    feed_frame_ = nullptr;
    feed_want_ = nullptr;
    still_done_ = nullptr;
    if (std::this_thread::get_id() != thread_.get_id()) {
        idle_.wait(guard, [&] { return !in_callback_ || quit_; });
    }
}

// The mutex is held throughout, except while waiting and inside call_out. Stills go first, then
// pushed frames, then the automatic frame; each branch returns to the top because a callback may
// have changed any of this state while the mutex was free.
void camera_control::run() {
    std::unique_lock guard(lock_);
    // Runs one callback with the mutex released; the copies keep what the
    // callback captured alive until it returns.
    const auto call_out = [&](auto &&body) {
        // Set before unlocking, so that stop_feed and detach cannot get the mutex and find no
        // callback in flight while one is about to begin.
        in_callback_ = true;
        guard.unlock();
        body();
        guard.lock();
        in_callback_ = false;
        idle_.notify_all();
    };
    const auto feed = [&](const test_frame &f) {
        if (!feed_frame_) {
            ++frames_dropped;
            return false;
        }
        auto want = feed_want_;
        auto frame = feed_frame_;
        bool sent = false;
        call_out([&] {
            // A feed without a predicate takes every frame. The predicate runs outside the mutex
            // too, so it counts as a callback in flight.
            if (!want || want()) {
                frame(f.bytes.data(), f.bytes.size(), f.status);
                sent = true;
            }
        });
        ++(sent ? frames_sent : frames_dropped);
        return sent;
    };
    while (!quit_) {
        if (still_done_ && (!hold_stills || still_released_)) {
            auto done = std::move(still_done_);
            // A moved-from function has no guaranteed value, so it is emptied explicitly. Doing so
            // before the call lets the callback ask for another image without that request being
            // wiped afterwards.
            still_done_ = nullptr;
            still_released_ = false;
            const test_frame f = still;
            call_out([&] { done(f.bytes.data(), f.bytes.size(), f.status); });
            continue;
        }
        if (!queue_.empty()) {
            const test_frame f = std::move(queue_.front());
            queue_.pop_front();
            feed(f);
            // Counts dropped frames as well, otherwise push_frame would never return when no feed
            // runs.
            ++handled_;
            idle_.notify_all();
            continue;
        }
        if (feed_frame_ && !auto_frame.bytes.empty()) {
            const test_frame f = auto_frame;
            if (!feed(f)) {
                // An unwanted frame is tried again after at most 100 microseconds. The pause keeps
                // the loop from spinning and gives up the mutex, so other threads can change the
                // feed.
                wake_.wait_for(guard, std::chrono::microseconds(100));
            }
            continue;
        }
        // No predicate is needed, as the loop checks everything again after a spurious wake-up.
        wake_.wait(guard);
    }
}

test_camera_collection::test_camera_collection(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        cameras.push_back(std::make_shared<camera_control>());
    }
}

std::unique_ptr<camera::instance> test_camera_collection::make_camera(int index) {
    // With two cameras, indexes 0 and 1 are accepted while -1 and 2 give null. Instances made for
    // the same index share one control, and so its counters and its feed.
    if (refuse_make || index < 0 || static_cast<std::size_t>(index) >= cameras.size()) {
        return nullptr;
    }
    return std::make_unique<test_camera>(cameras[static_cast<std::size_t>(index)]);
}

} // namespace tavrin::drivers::test
