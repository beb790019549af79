#pragma once

// A session's event and redraw queues. Producers: the OS thread (IPC), the
// input thread (under the kernel lock) and the timing thread; consumers: the
// OS thread. Each queue's mutex guards its elements and its pending request;
// the event queue completes that request with its mutex held.

#include <services/context.h>
#include <services/window/common.h>

#include <common/types.h>
#include <kernel/thread.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace tavrin::epoc {

// Elements carry their 1-based position at the time they were added and, for
// redraws, a priority; nominal_capacity is where the event queue purges.
template <typename T, std::size_t N>
class base_fifo {
public:
    static constexpr std::size_t nominal_capacity = N;

    struct element {
        u32 id = 0;
        u16 priority = 0;
        T evt;
    };

    // Appends without any check; the new size.
    u32 queue_event_dont_care(const T &payload, u16 priority = 0) {
        elements_.push_back(element{static_cast<u32>(elements_.size() + 1), priority, payload});
        return static_cast<u32>(elements_.size());
    }

    std::size_t size() const { return elements_.size(); }
    bool empty() const { return elements_.empty(); }

protected:
    std::deque<element> elements_;
};

// A queue's one pending ready request: a guest status with its requester
// record, or a kept IPC message (a flush left open on purpose). A new one
// replaces the old without completing it; a requester gone by the
// completion is skipped. Guarded by the owning queue's mutex.
class pending_request {
public:
    void set(kernel::notify_info info);
    void set(service::ipc_context msg);
    bool empty() const { return info_.empty() && !msg_; }
    // Completes and clears; false when there was nothing to complete.
    bool complete(int code);
    // A saved state holds the kept message by address: its reference count
    // is restored with the message, so neither side releases it here.
    void snapshot_state(kernel::state_archive &archive);

private:
    kernel::notify_info info_;
    std::optional<service::ipc_context> msg_;
};

class event_fifo : public base_fifo<event, 32> {
public:
    // Past this many elements after a purge the oldest is dropped, so a
    // client that never reads cannot grow the server without end.
    static constexpr std::size_t max_elements = 1024;

    // Monotonic microseconds; tests freeze it.
    using clock_fn = std::function<s64()>;

    event_fifo();

    // Purges when the nominal capacity is reached, folds a pointer move or
    // drag into the last one of the same pointer, else appends and completes
    // the pending request with 0. The new size.
    u32 queue_event(const event &evt);
    // The oldest event; a null event (time now) on an empty queue.
    event get_event();
    std::size_t size();
    // Drops every queued event for that window handle.
    void remove_events_of(u32 handle);

    void set_notify(kernel::notify_info info);
    void set_notify(service::ipc_context msg);
    // A ready request: stored while the queue is empty (true), else left for
    // the caller to answer at once (false).
    bool set_notify_when_empty(const kernel::notify_info &info);
    bool set_notify_when_empty(const service::ipc_context &msg);
    bool has_notify();
    bool complete_notify(int code);

    static bool is_my_priority_really_high(event_code code);

    void set_clock(clock_fn now_us);
    // The elements and the pending request, under the queue's lock.
    void snapshot_state(kernel::state_archive &archive);

private:
    std::mutex lock_;
    pending_request notify_;
    clock_fn now_us_;
    std::optional<s64> last_purge_log_us_;

    void purge();
};

// The guest's redraw request.
struct redraw_event {
    u32 handle = 0;
    s32 left = 0;
    s32 top = 0;
    s32 right = 0;
    s32 bottom = 0;
};
static_assert(sizeof(redraw_event) == 20);

struct redraw_event_full {
    redraw_event evt;
    void *window = nullptr; // the removal key
};

class redraw_fifo : public base_fifo<redraw_event_full, 32> {
public:
    // Drops the queued requests of the same handle lying inside the new one,
    // appends it and keeps the queue stably sorted by ascending priority.
    u32 queue_event(void *window, const redraw_event &evt, u16 priority);
    void remove_events(void *window);
    // The front request; none on an empty queue.
    std::optional<redraw_event> get_event();
    std::size_t size();

    // Completed by the windows that want a redraw, not by queueing.
    void set_notify(kernel::notify_info info);
    void set_notify(service::ipc_context msg);
    // A ready request: stored while the queue is empty (true), else left for
    // the caller to answer at once (false).
    bool set_notify_when_empty(const kernel::notify_info &info);
    bool set_notify_when_empty(const service::ipc_context &msg);
    bool has_notify();
    bool complete_notify(int code);
    // The elements and the pending request, under the queue's lock.
    void snapshot_state(kernel::state_archive &archive);

private:
    std::mutex lock_;
    pending_request notify_;
};

} // namespace tavrin::epoc
