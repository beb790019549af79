/*
 * Runs guest timer requests on the kernel's event timing, one request per timer at a time. The
 * after family and lock each turn their own kind of delay into an absolute due time and pass it to
 * request, which records who to notify and schedules an event. That event comes back by object id
 * to fire, which completes the request, drops it or puts it off briefly. outstanding_ ties the two
 * halves together: the entry points refuse while it is set, and fire and cancel_request clear it.
 */
#include <kernel/kernel.h>
#include <kernel/ntimer.h>
#include <kernel/process.h>
#include <kernel/sync.h>
#include <kernel/timer.h>

#include <algorithm>

namespace tavrin::kernel {

namespace {
// A start part way through a tick costs one more tick, so the wait is never shorter than n whole
// ticks unless the cap cuts it. With T for tick_us, now = 2.5T and n = 3 give (2 + 4)T = 6T, while
// now = 2T gives 5T.
u64 ticks_with_carry(u64 now, u64 n) {
    const u64 c = (now % tick_us) ? 1 : 0;
    return (now / tick_us + std::min<u64>(n + c, 2147483647ULL)) * tick_us;
}
} // namespace

timer::timer(kernel_system *kern, ntimer *timing, const std::string &name, access_type access)
    : kernel_obj(kern, name, nullptr, access), timing_(timing) {
    obj_type = object_type::timer;
    info_.own_timer = this;
    // The event type is registered under its name by the first timer and shared by later ones; a
    // negative answer means it does not exist yet.
    callback_type_ = timing_->get_register_event("TimerCallback");
    if (callback_type_ < 0) {
        callback_type_ = timing_->register_event(
            "TimerCallback",
            [kern](u64 uid, s32) {
                // The callback carries an id rather than a pointer, so an event that outlives its
                // timer finds nothing and does nothing. The lookup and fire run under the kernel
                // lock.
                const std::lock_guard<std::mutex> guard(kern->kern_lock);
                if (auto *t = kern->get_by_id<timer>(object_type::timer, uid)) {
                    t->fire();
                }
            },
            true);
    }
}

// Does not look at outstanding_ itself: callers must have refused a second request first, or info_
// of the pending one would be overwritten.
bool timer::request(thread *thr, address status, u64 due_time, bool is_lock) {
    info_.info = notify_info{status, thr, 0};
    outstanding_ = true;
    deferral_ = 0;
    if (!is_lock) {
        lock_completion_ = false;
        // An ordinary wait breaks the chain of locks, so the next lock counts as missed and starts
        // again at a second boundary.
        last_lock_tick_.reset();
    }
    timing_->schedule_event_at(due_time, callback_type_, unique_id());
    return true;
}

bool timer::after(thread *thr, address status, u64 us) {
    if (outstanding_) {
        return false;
    }
    return request(thr, status, timing_->microseconds() + std::max<u64>(us, 30), false);
}

bool timer::after_tick_queue(thread *thr, address status, s64 amount) {
    if (outstanding_) {
        return false;
    }
    const u64 now = timing_->microseconds();
    u64 due;
    if (amount >= 0) {
        // A delay of 0 counts as 1, so a call made exactly on a tick boundary still waits for the
        // next one: now = 2T gives a target of 2T + 1, rounded up to 3T.
        const u64 target = now + std::max<u64>(static_cast<u64>(amount), 1);
        due = ((target + tick_us - 1) / tick_us) * tick_us;
    } else {
        // A negative amount counts whole ticks instead of microseconds: -3 waits three ticks, plus
        // the carry.
        due = ticks_with_carry(now, static_cast<u64>(-amount));
    }
    return request(thr, status, due, false);
}

bool timer::after_high_res(thread *thr, address status, u32 us) {
    if (outstanding_) {
        return false;
    }
    const u64 now = timing_->microseconds();
    // Both parts are in whole milliseconds, the delay rounded up and now rounded down; the extra
    // 1000 makes up for what now lost. For now = 5900 and us = 1000 the due time is 7000, where
    // without it 6000 would leave a wait of only 100.
    const u64 due = ((static_cast<u64>(us) + 999) / 1000 + now / 1000) * 1000 + 1000;
    return request(thr, status, due, false);
}

bool timer::after_ticks(thread *thr, address status, u32 ticks) {
    if (outstanding_) {
        return false;
    }
    const u64 now = timing_->microseconds();
    // Zero needs its own case: on a tick boundary ticks_with_carry(now, 0) would return now itself
    // rather than the next tick.
    const u64 due = ticks == 0 ? (now / tick_us + 1) * tick_us : ticks_with_carry(now, ticks);
    return request(thr, status, due, false);
}

bool timer::lock(thread *thr, address status, s32 point) {
    if (outstanding_) {
        return false;
    }
    point = std::clamp(point, 0, 11);
    const u64 universal = kern->universal_time();
    const u64 now = timing_->microseconds();
    const u64 current_tick = universal / tick_us;
    const u64 second_start = (universal / 1000000) * 64;
    u64 lock_tick = 0;
    bool missed = true;
    if (last_lock_tick_) {
        // Twelfths of a second become ticks, 64 to the second: point 0 gives 70 / 12 = 5, point 5
        // gives 390 / 12 = 32 and point 11 gives 774 / 12 = 64. A point already passed moves on to
        // the next second.
        lock_tick = second_start + (64 * static_cast<u64>(point) + 70) / 12;
        if (lock_tick <= current_tick) {
            lock_tick += 64;
        }
        // In step means at most 64 ticks after the last lock completed. Otherwise, or with no
        // earlier lock, the request runs to the next second and fire completes it with -2.
        if (lock_tick <= *last_lock_tick_ + 64) {
            missed = false;
        }
    }
    if (missed) {
        lock_tick = second_start + 64;
    }
    // The lock tick is counted in universal time but events are scheduled on the timing clock, so
    // the distance to it is added to that clock's now.
    const s64 due = static_cast<s64>(lock_tick * tick_us) - static_cast<s64>(universal) + static_cast<s64>(now);
    lock_completion_ = true;
    missed_ = missed;
    return request(thr, status, static_cast<u64>(std::max<s64>(due, 0)), true);
}

bool timer::cancel_request() {
    // Done even with nothing pending, so a cancel between two locks also makes the next one count
    // as missed.
    last_lock_tick_.reset();
    if (!outstanding_) {
        return false;
    }
    info_.info.complete(-3);
    timing_->unschedule_event(callback_type_, unique_id());
    outstanding_ = false;
    return true;
}

void timer::fire() {
    if (!outstanding_) {
        return;
    }
    // The requester may have ended and gone while the timer ran.
    thread *thr = info_.info.requester.resolve();
    if (!thr) {
        info_.info = notify_info{};
        deferral_ = 0;
        outstanding_ = false;
        return;
    }
    process *pr = info_.info.requester.resolve_process();
    // At most eight deferrals, as deferral_ goes from 0 to 7. outstanding_ stays set meanwhile, so
    // the request can still be cancelled and a new one is refused.
    if (!kern->is_first_generation() && deferral_ <= 7 && pr) {
        u32 flags = 0;
        if (pr->read_u32(info_.info.sts + 4, flags) && (flags & 2) && !(flags & 1) && thr->request_count() >= 0) {
            // The thread has not waited for the request yet; give it a moment.
            deferral_++;
            timing_->schedule_event(100, callback_type_, unique_id());
            return;
        }
    }
    deferral_ = 0;
    outstanding_ = false;
    if (lock_completion_) {
        // The tick of actual completion, not the planned one, is what the next lock measures from.
        last_lock_tick_ = kern->universal_time() / tick_us;
        info_.info.complete(missed_ ? -2 : 0);
    } else {
        info_.info.complete(0);
    }
}

void timer::destroy() { timing_->unschedule_event(callback_type_, unique_id()); }

void timer::snapshot_state(state_archive &archive) {
    kernel_obj::snapshot_state(archive);
    archive(info_, outstanding_, deferral_, last_lock_tick_, lock_completion_, missed_);
}

} // namespace tavrin::kernel
