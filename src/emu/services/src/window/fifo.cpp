/*
 * Queues events for window server clients and answers the request a client has waiting for them.
 * event_fifo merges pointer motion, thins itself out when it grows full and completes the request
 * as it adds an event. redraw_fifo drops redraws that a newer one covers and keeps the rest sorted
 * by priority; its request is answered through complete_notify. Each queue guards its elements and
 * its pending_request with its own lock_, which is not recursive, so the public methods must not
 * call each other.
 */
#include <services/window/fifo.h>

#include <common/log.h>

#include <utility>

namespace tavrin::epoc {

namespace {

// Counts from an arbitrary start, so only differences between two readings mean something. Changes
// to the wall clock don't affect it.
s64 steady_now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool is_focus_change(u32 type) { return type == event_code_focus_lost || type == event_code_focus_gained; }

bool is_pointer_motion(const event &evt) {
    return evt.type == event_code_touch &&
           (evt.adv_pointer_evt.evtype == pointer_drag || evt.adv_pointer_evt.evtype == pointer_move);
}

} // namespace

event_fifo::event_fifo() : now_us_(steady_now_us) {}

// purge calls the clock while lock_ is held, so the function given here must not call back into
// the queue.
void event_fifo::set_clock(clock_fn now_us) {
    const std::lock_guard<std::mutex> guard(lock_);
    now_us_ = std::move(now_us);
}

bool event_fifo::is_my_priority_really_high(event_code code) {
    return code == event_code_switch_on || code == event_code_password || code == event_code_case_opened;
}

// Expects the caller to hold lock_. In the switch, continue drops the element and break keeps it.
void event_fifo::purge() {
    // Compacts in place: nothing is copied until the first removal.
    std::size_t kept = 0;
    std::optional<u32> unhandled;
    for (std::size_t i = 0; i < elements_.size(); ++i) {
        const u32 type = elements_[i].evt.type;
        const bool has_next = i + 1 < elements_.size();
        const u32 next_type = has_next ? elements_[i + 1].evt.type : 0;
        switch (type) {
        case event_code_null:
        case event_code_key:
        case event_code_touch:
        case event_code_touch_enter:
        case event_code_touch_exit:
            continue;
        case event_code_focus_lost:
        case event_code_focus_gained:
            // Two focus changes in a row go together, so a run of three leaves only the last.
            // Neighbours are judged as queued: focus, key, focus loses the key now, and the pair
            // can go in the next purge.
            if (has_next && is_focus_change(next_type)) {
                ++i;
                continue;
            }
            break;
        case event_code_switch_on:
            // Of a run of switch-on events only the last one stays.
            if (has_next && next_type == event_code_switch_on) {
                continue;
            }
            break;
        case event_code_password:
            break;
        default:
            // An event of another type is kept; just the first such type is remembered for the
            // log.
            if (!unhandled) {
                unhandled = type;
            }
            break;
        }
        if (kept != i) {
            // kept never passes i, so the write can't reach an element that is still to be read.
            elements_[kept] = elements_[i];
        }
        ++kept;
    }
    elements_.resize(kept);

    // A client that never reads would otherwise log one line per event.
    if (unhandled) {
        const s64 now = now_us_();
        // An empty time lets the first message through; after that at least a second lies between
        // two.
        if (!last_purge_log_us_ || now - *last_purge_log_us_ >= 1'000'000) {
            last_purge_log_us_ = now;
            LOG_ERROR(service_window, "Unhandled purge of event type: {}", *unhandled);
        }
    }
}

u32 event_fifo::queue_event(const event &evt) {
    const std::lock_guard<std::mutex> guard(lock_);
    if (elements_.size() >= nominal_capacity) {
        purge();
        // What purge keeps may still fill the queue, so the oldest events go until there is room
        // for the new one.
        while (elements_.size() >= max_elements) {
            elements_.pop_front();
        }
    }
    // Only the newest element is compared, so motion never moves past a press or release. Unread
    // drags to x = 10, 12 and 15 end up as one event at 15; the count stays the same and notify_
    // is left alone.
    if (is_pointer_motion(evt) && !elements_.empty()) {
        event &last = elements_.back().evt;
        if (last.type == event_code_touch && last.handle == evt.handle &&
            last.adv_pointer_evt.evtype == evt.adv_pointer_evt.evtype &&
            last.adv_pointer_evt.pointer_number == evt.adv_pointer_evt.pointer_number) {
            last = evt;
            return static_cast<u32>(elements_.size());
        }
    }
    const u32 size = queue_event_dont_care(evt);
    // Completed after the event is in, so a client that wakes up finds it. Without a request this
    // does nothing.
    notify_.complete(0);
    return size;
}

event event_fifo::get_event() {
    const std::lock_guard<std::mutex> guard(lock_);
    if (elements_.empty()) {
        // An empty queue gives a null event with handle 0, not an error.
        return event(0, event_code_null);
    }
    const event oldest = elements_.front().evt;
    elements_.pop_front();
    return oldest;
}

std::size_t event_fifo::size() {
    const std::lock_guard<std::mutex> guard(lock_);
    return elements_.size();
}

void event_fifo::remove_events_of(u32 handle) {
    const std::lock_guard<std::mutex> guard(lock_);
    std::erase_if(elements_, [handle](const element &e) { return e.evt.handle == handle; });
}

// One request is held at a time: setting one kind empties the other, and the request it replaces
// is not completed here.
void pending_request::set(kernel::notify_info info) {
    msg_.reset();
    info_ = info;
}

void pending_request::set(service::ipc_context msg) {
    info_ = kernel::notify_info{};
    msg_.emplace(msg);
    // A context only copies: the stored one holds the message's reference
    // now, so the parameter must not release it as well.
    msg.auto_release = false;
}

bool pending_request::complete(int code) {
    if (msg_) {
        // The reference goes with the copy, released once it has answered.
        service::ipc_context msg = *msg_;
        // Only the local copy may release the reference, so the stored context gives up its claim
        // before reset destroys it.
        msg_->auto_release = false;
        msg_.reset();
        msg.complete(code);
        return true;
    }
    if (info_.empty()) {
        return false;
    }
    info_.complete(code);
    return true;
}

void event_fifo::set_notify(kernel::notify_info info) {
    const std::lock_guard<std::mutex> guard(lock_);
    notify_.set(info);
}

void event_fifo::set_notify(service::ipc_context msg) {
    const std::lock_guard<std::mutex> guard(lock_);
    notify_.set(std::move(msg));
}

// Test and store share one hold of the lock, so no event can slip in between. On false nothing is
// stored and the caller still has the request.
bool event_fifo::set_notify_when_empty(const kernel::notify_info &info) {
    const std::lock_guard<std::mutex> guard(lock_);
    if (!elements_.empty()) {
        return false;
    }
    notify_.set(info);
    return true;
}

bool event_fifo::set_notify_when_empty(const service::ipc_context &msg) {
    const std::lock_guard<std::mutex> guard(lock_);
    if (!elements_.empty()) {
        return false;
    }
    notify_.set(msg);
    return true;
}

bool event_fifo::has_notify() {
    const std::lock_guard<std::mutex> guard(lock_);
    return !notify_.empty();
}

bool event_fifo::complete_notify(int code) {
    const std::lock_guard<std::mutex> guard(lock_);
    return notify_.complete(code);
}

u32 redraw_fifo::queue_event(void *window, const redraw_event &evt, u16 priority) {
    const std::lock_guard<std::mutex> guard(lock_);
    // Drops this handle's queued rectangles that lie wholly inside the new one, shared edges
    // included. A new (0,0)-(100,50) removes (10,10)-(20,20) but keeps (90,0)-(120,50), which
    // reaches past 100.
    std::erase_if(elements_, [&](const element &e) {
        const redraw_event &q = e.evt.evt;
        return q.handle == evt.handle && q.left >= evt.left && q.top >= evt.top && q.right <= evt.right &&
               q.bottom <= evt.bottom;
    });
    queue_event_dont_care(redraw_event_full{evt, window}, priority);
    // Lower numbers are served first. The sort must be stable so that equal priorities keep their
    // order of arrival.
    std::stable_sort(elements_.begin(), elements_.end(),
                     [](const element &a, const element &b) { return a.priority < b.priority; });
    return static_cast<u32>(elements_.size());
}

void redraw_fifo::remove_events(void *window) {
    const std::lock_guard<std::mutex> guard(lock_);
    // The pointer is only compared, never followed.
    std::erase_if(elements_, [window](const element &e) { return e.evt.window == window; });
}

std::optional<redraw_event> redraw_fifo::get_event() {
    const std::lock_guard<std::mutex> guard(lock_);
    if (elements_.empty()) {
        return std::nullopt;
    }
    const redraw_event front = elements_.front().evt.evt;
    elements_.pop_front();
    return front;
}

std::size_t redraw_fifo::size() {
    const std::lock_guard<std::mutex> guard(lock_);
    return elements_.size();
}

void redraw_fifo::set_notify(kernel::notify_info info) {
    const std::lock_guard<std::mutex> guard(lock_);
    notify_.set(info);
}

void redraw_fifo::set_notify(service::ipc_context msg) {
    const std::lock_guard<std::mutex> guard(lock_);
    notify_.set(std::move(msg));
}

bool redraw_fifo::set_notify_when_empty(const kernel::notify_info &info) {
    const std::lock_guard<std::mutex> guard(lock_);
    if (!elements_.empty()) {
        return false;
    }
    notify_.set(info);
    return true;
}

bool redraw_fifo::set_notify_when_empty(const service::ipc_context &msg) {
    const std::lock_guard<std::mutex> guard(lock_);
    if (!elements_.empty()) {
        return false;
    }
    notify_.set(msg);
    return true;
}

bool redraw_fifo::has_notify() {
    const std::lock_guard<std::mutex> guard(lock_);
    return !notify_.empty();
}

bool redraw_fifo::complete_notify(int code) {
    const std::lock_guard<std::mutex> guard(lock_);
    return notify_.complete(code);
}

} // namespace tavrin::epoc
