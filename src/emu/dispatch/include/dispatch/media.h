#pragma once

// The least of the guest media the dispatcher itself handles: their owners
// (for process exit), their pending notifications (for completions deferred
// by audio threads and saved states) and their retirement. The media
// services derive their players, streams, video players and cameras from
// these and bring the rest.

#include <system/neighbours.h>

#include <common/host_memory_ledger.h>
#include <common/types.h>
#include <common/vecx.h>
#include <drivers/camera/camera.h>
#include <kernel/thread.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tavrin::drivers {
class audio_driver;
}

namespace tavrin::dispatch {

enum class dsp_medium_kind : u32 { raw_stream = 0, player = 1, tone_player = 2 };

class dsp_medium {
public:
    dsp_medium(dsp_medium_kind kind, u64 owner_id)
        : kind_(kind)
        , owner_id_(owner_id) {}
    virtual ~dsp_medium() = default;

    dsp_medium_kind kind() const { return kind_; }
    // Unique id of the process that made it.
    u64 owner_id() const { return owner_id_; }

    virtual void save_state(dsp_medium_state &state) { static_cast<void>(state); }
    virtual void restore_state(const dsp_medium_state &state, drivers::audio_driver *audio) {
        static_cast<void>(state);
        static_cast<void>(audio);
    }
    // Stops it for good: called once, on the OS thread, outside the kernel lock.
    virtual void retire() {}
    // A process is exiting: nothing of the medium may read its memory after.
    virtual void process_exiting(u64 process_id) { static_cast<void>(process_id); }
    // The OS thread's work at each system loop step.
    virtual void loop_step() {}

    // A player without a driver player has nothing to complete.
    virtual bool has_driver_player() const { return kind_ == dsp_medium_kind::player; }

    // 0 to max_volume().
    virtual u32 volume() const { return volume_; }
    virtual u32 max_volume() const { return 10; }
    virtual void volume(u32 v) { volume_ = v; }

    // A player's or a tone player's own entry on its maker's account, taken
    // before it is made: made without end, even empty ones would grow the
    // host without bound. A stream's fixed charge covers its entry.
    static constexpr u64 entry_host_bytes = 1024;
    common::host_memory_charge entry_memory;

    // Set when the medium hands its handle to the dispatcher for a deferred
    // completion: a medium that later takes the same handle has not asked.
    std::atomic<bool> notice_deferred{false};

    // The done notification of a player or the buffer notification of a
    // stream, under the medium's own lock.
    std::mutex notify_lock;
    kernel::notify_info notify;

    // Completes the pending notification, if any, with `code` and empties it;
    // a requester that is gone is skipped. Under the kernel lock.
    void complete_notify(s32 code) {
        std::lock_guard guard(notify_lock);
        if (notify.sts != 0) {
            notify.complete(code);
        }
        notify = kernel::notify_info{};
    }

protected:
    u32 volume_ = 10;

private:
    dsp_medium_kind kind_;
    u64 owner_id_;
};

// Objects behind 1-based handles; a removed one leaves a null slot that the
// next added object takes.
template <typename T>
class object_manager {
public:
    std::mutex lock;
    std::vector<std::shared_ptr<T>> objects;

    u32 add(std::shared_ptr<T> obj) {
        std::lock_guard guard(lock);
        for (std::size_t i = 0; i < objects.size(); ++i) {
            if (!objects[i]) {
                objects[i] = std::move(obj);
                return static_cast<u32>(i + 1);
            }
        }
        objects.push_back(std::move(obj));
        return static_cast<u32>(objects.size());
    }

    // Null for 0, a handle past the end or an empty slot.
    std::shared_ptr<T> get(u32 handle) {
        std::lock_guard guard(lock);
        return handle == 0 || handle > objects.size() ? nullptr : objects[handle - 1];
    }

    bool remove(u32 handle) {
        std::lock_guard guard(lock);
        if (handle == 0 || handle > objects.size() || !objects[handle - 1]) {
            return false;
        }
        objects[handle - 1].reset();
        return true;
    }

    void clear() {
        std::lock_guard guard(lock);
        objects.clear();
    }

    // The objects with their handles, taken under the lock, so that the
    // caller works on them without it.
    std::vector<std::pair<u32, std::shared_ptr<T>>> live() {
        std::lock_guard guard(lock);
        std::vector<std::pair<u32, std::shared_ptr<T>>> out;
        for (std::size_t i = 0; i < objects.size(); ++i) {
            if (objects[i]) {
                out.emplace_back(static_cast<u32>(i + 1), objects[i]);
            }
        }
        return out;
    }
};

// Count of guest audio objects rendering: players playing, streams started.
class dsp_epoc_audren_sema {
    std::atomic<s64> count_{0};

public:
    void acquire(void * = nullptr) { count_.fetch_add(1); }
    void release(void * = nullptr) { count_.fetch_sub(1); }
    // Whether nothing renders.
    bool destroy() const { return count_.load() == 0; }
    s64 count() const { return count_.load(); }
};

// The guest audio objects: players, raw streams and tone players.
class dsp_manager : public object_manager<dsp_medium> {
public:
    dsp_epoc_audren_sema renderers;

    // Retires the medium outside the table lock, then empties its slot; true
    // for any slot in range, empty or not.
    bool remove_object(u32 handle) {
        if (handle == 0) {
            return false;
        }
        std::shared_ptr<dsp_medium> medium;
        {
            std::lock_guard guard(lock);
            if (handle > objects.size()) {
                return false;
            }
            medium = objects[handle - 1];
        }
        if (medium) {
            medium->retire();
        }
        std::lock_guard guard(lock);
        if (handle > objects.size()) {
            return false;
        }
        // Another medium may have taken the slot meanwhile only if this one
        // was gone already; it stays.
        if (objects[handle - 1] == medium) {
            objects[handle - 1].reset();
        }
        return true;
    }
};

// A video player (video/video_player.h, with the one request the
// dispatcher saves).
class epoc_video_player;

// What a guest camera object and its host camera's callbacks share: the
// callbacks hold it, so it outlives the camera whichever goes first.
// Threads: the OS thread and the camera's; every field under `lock`, taken
// after the kernel lock.
struct epoc_camera_state {
    kernel_system *kern = nullptr;
    kernel::notify_info viewfinder_request;
    kernel::notify_info still_request;
    drivers::camera::info info{};
    std::array<std::vector<u8>, 5> frames;
    std::vector<u8> still;
    // Slot of the newest stored viewfinder frame, -1 for none.
    s32 frame_count = -1;
    bool still_consumed = true;
    // What the still request asked for, and whether the camera still owes
    // its image; whether a viewfinder feed runs.
    s32 still_size_index = 0;
    drivers::camera::frame_format still_format = 0;
    bool still_in_flight = false;
    bool feed_running = false;
    std::map<drivers::camera::frame_format, std::vector<vec2>> still_sizes;
    std::mutex lock;
    // Set before the camera goes: a callback then gives up on the kernel lock.
    std::atomic<bool> closing{false};
};

// A guest camera object: the host camera and the state its callbacks share.
class epoc_camera {
public:
    std::shared_ptr<epoc_camera_state> state;
    std::unique_ptr<drivers::camera::instance> camera;

    epoc_camera(kernel_system *kern, std::unique_ptr<drivers::camera::instance> cam)
        : state(std::make_shared<epoc_camera_state>())
        , camera(std::move(cam)) {
        state->kern = kern;
    }
    ~epoc_camera() {
        state->closing = true;
        if (camera) {
            camera->stop_feed();
        }
    }
    epoc_camera(const epoc_camera &) = delete;
    epoc_camera &operator=(const epoc_camera &) = delete;
};

} // namespace tavrin::dispatch
