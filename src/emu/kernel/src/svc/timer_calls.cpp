/*
 * Serves the guest calls for time, clock counters, timers and change notifiers. A timer call finds
 * its timer by handle and arms it with the address of a guest status word; a refusal is reported
 * by completing that status at once, since these calls return nothing. The counters share one
 * polling helper that turns microseconds into units. Creating a timer or a notifier makes the
 * kernel object first and then opens a handle, and the object is destroyed if no handle can be
 * had. The _zuv1 forms take the same arguments in another order and forward them, apart from the
 * tick and local time variants, which do work of their own.
 */
#include <kernel/svc/call_support.h>
#include <kernel/svc/handlers.h>
#include <kernel/svc/timer_calls.h>

#include <bridge/bridge.h>
#include <bridge/guest_copy.h>

#include <kernel/change_notifier.h>
#include <kernel/kernel.h>
#include <kernel/ntimer.h>
#include <kernel/process.h>
#include <kernel/thread.h>
#include <kernel/timer.h>

#include <common/random.h>
#include <system/epoc/security.h>

#include <algorithm>
#include <string>

namespace tavrin::epoc {

namespace {

// The _us constants give the length of one count in microseconds; poll takes them as its divisor,
// so they must not be 0.
constexpr u64 fast_counter_us = 30;
constexpr u64 ntick_us = 1000;
constexpr u32 last_lock_point = 11;

// The kind tells the thread's poll_clock which of the three counters is being read.
enum poll_kind : u32 { poll_fast_counter = 1, poll_ntick = 2, poll_tick = 3 };

// A request that cannot be armed is answered now rather than left pending
// for ever. A status that does not map in the caller is no request at all.
void complete_now(kernel_system *kern, ptr<u32> status, int code) {
    // The status belongs to the calling thread, so without a thread there is nobody to complete it
    // for.
    kernel::thread *thr = kern->crr_thread();
    if (!thr || !hle::get_raw_pointer(thr->own_process, status.ptr_address, sizeof(u32))) {
        return;
    }
    kernel::notify_info info{status.ptr_address, thr, 0};
    info.complete(code);
}

// Runs one arming operation of the timer the handle names; the refusals
// complete at once.
template <typename Arm>
void arm_timer(kernel_system *kern, u32 handle, ptr<u32> status, Arm arm) {
    // The callable gets a valid timer and thread and returns false when the timer will not take
    // the request, which the guest sees as in_use.
    auto *tmr = svc::object_of<kernel::timer>(kern, handle);
    kernel::thread *thr = kern->crr_thread();
    if (!tmr || !thr) {
        complete_now(kern, status, error::bad_handle);
        return;
    }
    if (!arm(tmr, thr)) {
        complete_now(kern, status, error::in_use);
    }
}

// Reads the timing source and turns it into counts of the given unit. With a current thread the
// value comes from its poll_clock; otherwise it is a plain division, so 3000 microseconds at 30
// per count give 100. Without a timing source the time counts as 0.
u64 poll(kernel_system *kern, u32 kind, u64 unit) {
    ntimer *timing = kern->get_ntimer();
    const u64 now = timing ? timing->microseconds() : 0;
    if (kernel::thread *thr = kern->crr_thread()) {
        return thr->poll_clock(kind, now, unit);
    }
    return now / unit;
}

// Arms the timer for an absolute UTC time; a time already past underflows.
void timer_at(kernel_system *kern, u32 handle, ptr<u32> status, ptr<u64> time, s64 to_utc) {
    kernel::process *pr = kern->crr_process();
    // The timer is looked up here as well as in arm_timer, so that a bad handle is reported before
    // the guest's time is read.
    auto *tmr = svc::object_of<kernel::timer>(kern, handle);
    if (!tmr) {
        complete_now(kern, status, error::bad_handle);
        return;
    }
    const auto wanted = hle::read_guest_value<u64>(pr, time.ptr_address);
    if (!wanted || !hle::get_raw_pointer(pr, status.ptr_address, sizeof(u32))) {
        return;
    }
    // The subtraction is unsigned, yet a negative offset still works: it wraps, and the result is
    // the wanted time plus the size of the offset.
    const u64 utc = *wanted - static_cast<u64>(to_utc);
    const u64 now = kern->universal_time();
    // This test must come before utc - now, which is unsigned and would turn a time just past into
    // an enormous wait. A time equal to now passes and arms with a delay of 0.
    if (utc < now) {
        complete_now(kern, status, error::underflow);
        return;
    }
    arm_timer(kern, handle, status, [&](kernel::timer *t, kernel::thread *thr) {
        return t->after(thr, status.ptr_address, utc - now);
    });
}

// The policy is built once and shared by later calls; it asks for the one capability
// write_device_data.
const security_policy &write_device_data_policy() {
    static const security_policy policy{std::vector<capability>{capability::write_device_data}};
    return policy;
}

} // namespace

// The random number in the name helps tell timers apart. The new object has no handle yet, so the
// caller must open one or destroy it.
kernel::timer *make_timer(kernel_system *kern) {
    const std::string name = "timer" + std::to_string(tavrin::random());
    return kern->create<kernel::timer>(kern->get_ntimer(), name, kernel::access_type::local_access);
}

int make_change_notifier(kernel_system *kern, s32 guest_owner) {
    // The owner value comes from the guest and is checked first, so a bad one leaves no object
    // behind.
    const auto owner = svc::guest_owner(guest_owner);
    if (!owner) {
        return error::argument;
    }
    auto *notifier = kern->create<kernel::change_notifier>();
    const u32 handle = kern->open_handle(notifier, *owner);
    if (handle == kernel::invalid_handle) {
        // Nobody could reach it; do not let a guest fill the list with them.
        kern->destroy(notifier);
        return error::not_found;
    }
    return static_cast<int>(handle);
}

void after(kernel_system *kern, int us, ptr<u32> status) {
    kernel::thread *thr = kern->crr_thread();
    // Without a status there is nothing for the wake-up to complete.
    if (!thr || !status) {
        return;
    }
    // The guest address of the status goes along with the sleep, for the wake-up to complete.
    thr->sleep_nof(status.ptr_address, static_cast<u32>(us));
}

int time_now(kernel_system *kern, ptr<u64> time, ptr<s32> offset) {
    kernel::process *pr = kern->crr_process();
    // The offset is written after the time has been stored; if the first write fails the second is
    // not tried, and the call returns error::argument.
    const bool stored = hle::write_guest_value<u64>(pr, time.ptr_address, kern->universal_time()) &&
                        hle::write_guest_value<s32>(pr, offset.ptr_address, kern->utc_offset());
    // On first-generation systems a process may carry a delay, and the calling thread then sleeps
    // for that long on reading the time. A delay of 0 means no sleep.
    if (kern->is_first_generation() && pr) {
        if (const u32 delay = pr->get_time_delay()) {
            if (kernel::thread *thr = kern->crr_thread()) {
                thr->sleep(delay);
            }
        }
    }
    return stored ? 0 : error::argument;
}

int utc_offset(kernel_system *kern) { return kern->utc_offset(); }

int set_utc_time_and_offset(kernel_system *kern, ptr<u64> time, int offset, u32 mode, u32 changes) {
    (void)offset;
    (void)changes;
    kernel::process *pr = kern->crr_process();
    // The capability is checked before the arguments, so a process without it gets
    // permission_denied whatever it passes.
    if (!pr || !pr->satisfy(write_device_data_policy())) {
        return error::permission_denied;
    }
    // Bit 0 of the mode asks for the time to be set; without it the call succeeds and the guest's
    // time is not read.
    if (!(mode & 1)) {
        return 0;
    }
    const auto wanted = hle::read_guest_value<u64>(pr, time.ptr_address);
    if (!wanted) {
        return error::argument;
    }
    ntimer *timing = kern->get_ntimer();
    // The base is the wanted time less what the timer has already counted. If 10,000,000 is wanted
    // and the timer stands at 4,000,000, the base is 6,000,000, and adding the running count gives
    // the wanted time again.
    kern->set_base_time(*wanted - (timing ? timing->microseconds() : 0));
    return 0;
}

// The count is cut to 32 bits, so at 30 microseconds per count it wraps after about 35.8 hours.
u32 fast_counter(kernel_system *kern) { return static_cast<u32>(poll(kern, poll_fast_counter, fast_counter_us)); }

// At one count per millisecond the 32-bit result wraps after about 49.7 days.
u32 ntick_count(kernel_system *kern) { return static_cast<u32>(poll(kern, poll_ntick, ntick_us)); }

// The process may see fewer bits of the counter: with a mask of 0xFFFF, a count of 0x12345 reads
// as 0x2345. Without a process the count is returned unmasked.
u32 tick_count(kernel_system *kern) {
    const u32 count = static_cast<u32>(poll(kern, poll_tick, kernel::tick_us));
    kernel::process *pr = kern->crr_process();
    return pr ? (count & pr->tick_count_mask) : count;
}

u32 get_inactivity_time(kernel_system *kern) { return static_cast<u32>(kern->inactivity_time()); }

void clear_inactivity_time(kernel_system *kern) { kern->reset_inactivity_time(); }

int timer_create(kernel_system *kern) {
    kernel::timer *tmr = make_timer(kern);
    // The handle is owned by the process, not by the calling thread.
    const u32 handle = kern->open_handle(tmr, kernel::owner_type::process);
    if (handle == kernel::invalid_handle) {
        // With no handle the guest could not reach the timer, so it is removed again.
        kern->destroy(tmr);
        return error::not_found;
    }
    return static_cast<int>(handle);
}

// Arms through the timer's tick queue, unlike timer_after_high_res, which takes the
// high-resolution path. Neither returns a result; failure shows in the status.
void timer_after(kernel_system *kern, u32 handle, ptr<u32> status, int us) {
    arm_timer(kern, handle, status, [&](kernel::timer *t, kernel::thread *thr) {
        return t->after_tick_queue(thr, status.ptr_address, us);
    });
}

void timer_after_zuv1(kernel_system *kern, ptr<u32> status, int us, u32 handle) {
    timer_after(kern, handle, status, us);
}

void timer_after_high_res(kernel_system *kern, u32 handle, ptr<u32> status, int us) {
    arm_timer(kern, handle, status, [&](kernel::timer *t, kernel::thread *thr) {
        return t->after_high_res(thr, status.ptr_address, static_cast<u32>(us));
    });
}

// The delay is passed on as a number of ticks, with no conversion to microseconds here.
void timer_after_ticks_zuv1(kernel_system *kern, ptr<u32> status, int ticks, u32 handle) {
    arm_timer(kern, handle, status, [&](kernel::timer *t, kernel::thread *thr) {
        return t->after_ticks(thr, status.ptr_address, static_cast<u32>(ticks));
    });
}

void timer_lock(kernel_system *kern, u32 handle, ptr<u32> status, u32 lock) {
    // Clamping while the value is still unsigned keeps the result within 0 to 11. A value of
    // 0xFFFFFFFF becomes 11; cast first, it would have been -1 and slipped under the limit.
    const s32 point = static_cast<s32>(std::min(lock, last_lock_point));
    arm_timer(kern, handle, status, [&](kernel::timer *t, kernel::thread *thr) {
        return t->lock(thr, status.ptr_address, point);
    });
}

void timer_lock_zuv1(kernel_system *kern, ptr<u32> status, u32 lock, u32 handle) {
    timer_lock(kern, handle, status, lock);
}

// The guest's time is already in UTC, so nothing is subtracted.
void timer_at_utc(kernel_system *kern, u32 handle, ptr<u32> status, ptr<u64> time) {
    timer_at(kern, handle, status, time, 0);
}

void timer_at_zuv1(kernel_system *kern, ptr<u32> status, ptr<u64> time, u32 handle) {
    // The offset is in seconds and must become microseconds. It is widened first because 7200
    // seconds give 7,200,000,000, which does not fit in 32 bits.
    timer_at(kern, handle, status, time, static_cast<s64>(kern->utc_offset()) * 1000000);
}

// A handle that names no timer is ignored, as the call has no result to report it with.
void timer_cancel(kernel_system *kern, u32 handle) {
    if (auto *tmr = svc::object_of<kernel::timer>(kern, handle)) {
        tmr->cancel_request();
    }
}

int change_notifier_create(kernel_system *kern, s32 owner) { return make_change_notifier(kern, owner); }

int change_notifier_logon(kernel_system *kern, u32 handle, ptr<u32> status) {
    auto *notifier = svc::object_of<kernel::change_notifier>(kern, handle);
    if (!notifier) {
        return error::bad_handle;
    }
    // The notifier keeps to one yes or no answer: a refused logon gives error::general, which the
    // guest can tell from the bad_handle above.
    return notifier->logon(status.ptr_address) ? 0 : error::general;
}

int change_notifier_logon_zuv1(kernel_system *kern, ptr<u32> status, u32 handle) {
    return change_notifier_logon(kern, handle, status);
}

// Withdraws the logon; when the notifier reports that the cancel did not succeed, the guest gets
// error::general.
int change_notifier_logoff(kernel_system *kern, u32 handle) {
    auto *notifier = svc::object_of<kernel::change_notifier>(kern, handle);
    if (!notifier) {
        return error::bad_handle;
    }
    return notifier->logon_cancel() ? 0 : error::general;
}

} // namespace tavrin::epoc

namespace tavrin::epoc::svc {

// Both argument orders are registered under their own names, so a numbering row picks the order
// its guest uses.
void add_timer_handlers(handler_map &handlers) {
    add_handler<&epoc::after>(handlers, "after");
    add_handler<&epoc::time_now>(handlers, "time_now");
    add_handler<&epoc::utc_offset>(handlers, "utc_offset");
    add_handler<&epoc::set_utc_time_and_offset>(handlers, "set_utc_time_and_offset");
    add_handler<&epoc::fast_counter>(handlers, "fast_counter");
    add_handler<&epoc::ntick_count>(handlers, "ntick_count");
    add_handler<&epoc::tick_count>(handlers, "tick_count");
    add_handler<&epoc::get_inactivity_time>(handlers, "get_inactivity_time");
    add_handler<&epoc::clear_inactivity_time>(handlers, "clear_inactivity_time");
    add_handler<&epoc::timer_create>(handlers, "timer_create");
    add_handler<&epoc::timer_after>(handlers, "timer_after");
    add_handler<&epoc::timer_after_zuv1>(handlers, "timer_after_zuv1");
    add_handler<&epoc::timer_after_high_res>(handlers, "timer_after_high_res");
    add_handler<&epoc::timer_after_ticks_zuv1>(handlers, "timer_after_ticks_zuv1");
    add_handler<&epoc::timer_lock>(handlers, "timer_lock");
    add_handler<&epoc::timer_lock_zuv1>(handlers, "timer_lock_zuv1");
    add_handler<&epoc::timer_at_utc>(handlers, "timer_at_utc");
    add_handler<&epoc::timer_at_zuv1>(handlers, "timer_at_zuv1");
    add_handler<&epoc::timer_cancel>(handlers, "timer_cancel");
    add_handler<&epoc::change_notifier_create>(handlers, "change_notifier_create");
    add_handler<&epoc::change_notifier_logon>(handlers, "change_notifier_logon");
    add_handler<&epoc::change_notifier_logon_zuv1>(handlers, "change_notifier_logon_zuv1");
    add_handler<&epoc::change_notifier_logoff>(handlers, "change_notifier_logoff");
}

} // namespace tavrin::epoc::svc
