#pragma once

#include "svc_sync_support.h"

#include <kernel/svc/queue_calls.h>
#include <kernel/svc/timer_calls.h>
#include <kernel/timer.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace tavrin::kernel::test {

constexpr u32 pending_code = 0x80000001;

// Sets the host time zone while it lives, so a new kernel takes that offset.
class scoped_time_zone {
    std::optional<std::string> old_;

public:
    explicit scoped_time_zone(const char *tz) {
        if (const char *cur = std::getenv("TZ")) {
            old_ = cur;
        }
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~scoped_time_zone() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
};

// The sync world with the timer and queue calls installed, a clock frozen at
// 0 and universal time starting at 0 AD.
struct timer_world : sync_world {
    explicit timer_world(int ver = 12) : sync_world(ver) {
        epoc::svc::add_timer_handlers(handlers);
        epoc::svc::add_queue_handlers(handlers);
        h.set_clock(0);
        h.kern->set_base_time(0);
    }

    // A status word as the guest leaves it before a request: pending, flags 0.
    address status(address at) {
        h.mem.set_word(at, pending_code);
        h.mem.set_word(at + 4, 0);
        return at;
    }
    s32 code(address at) { return static_cast<s32>(h.mem.word(at)); }

    // When the next event for the object fires; nothing when none is queued.
    std::optional<u64> due_of(u64 uid) {
        std::optional<u64> best;
        for (const auto &e : h.timing.snapshot_events()) {
            if (e.event_user_data == uid && (!best || e.event_time < *best)) {
                best = e.event_time;
            }
        }
        return best;
    }

    void fire_at(u64 us) {
        h.set_clock(us);
        h.run_due_events();
    }

    template <typename T>
    T *object(u32 handle) {
        return dynamic_cast<T *>(h.kern->get_kernel_obj_raw(handle, h.kern->crr_thread()));
    }
};

} // namespace tavrin::kernel::test
