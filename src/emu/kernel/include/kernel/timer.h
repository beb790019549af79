/*
 * Declares a kernel object for timed requests: each of its request calls takes a thread, a status
 * address and a time in its own unit. One info_ and one outstanding_ flag serve them all, so a
 * timer has room for a single request.
 */
#pragma once

#include <kernel/kernel_obj.h>
#include <kernel/thread.h>

#include <optional>

namespace tavrin::kernel {

// There are 64 ticks in a second, as 64 * 15625 is 1,000,000; 3 ticks last 46,875 microseconds.
constexpr u64 tick_us = 15625;

struct signal_info {
    notify_info info;
    class timer *own_timer = nullptr;
};

class timer : public kernel_obj {
    ntimer *timing_;
    int callback_type_ = -1;
    signal_info info_;
    bool outstanding_ = false;
    s32 deferral_ = 0;
    std::optional<u64> last_lock_tick_;
    bool lock_completion_ = false;
    bool missed_ = false;

    bool request(thread *thr, address status, u64 due_time, bool is_lock);

public:
    timer(kernel_system *kern, ntimer *timing, const std::string &name, access_type access);

    void destroy() override;
    void snapshot_state(state_archive &archive) override;

    bool after(thread *thr, address status, u64 us);
    bool after_tick_queue(thread *thr, address status, s64 amount);
    bool after_high_res(thread *thr, address status, u32 us);
    bool after_ticks(thread *thr, address status, u32 ticks);
    bool lock(thread *thr, address status, s32 point);
    bool cancel_request();
    void fire();

    bool is_outstanding() const { return outstanding_; }
    bool is_missed() const { return missed_; }
};

} // namespace tavrin::kernel
