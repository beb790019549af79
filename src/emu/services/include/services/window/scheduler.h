#pragma once

// Turns "redraw this screen by then" requests into screen redraws on the
// timing thread: requests are collected per screen, scanned 500 us after the
// first one, and each screen is redrawn once at its latest due time however
// many windows asked.
//
// Threads: schedule runs on the OS and input threads under the kernel lock;
// scans and due events run on the timing thread, which takes the kernel lock
// first. The scheduler's mutex is never held while the kernel lock is taken:
// it is released before a redraw takes the screen's mutex, and taken again
// only after that is released.

#include <common/types.h>

#include <memory>
#include <mutex>
#include <vector>

namespace tavrin {
class kernel_system;
class ntimer;
namespace drivers {
class graphics_driver;
}
} // namespace tavrin

namespace tavrin::epoc {

struct screen;

class animation_scheduler {
public:
    static constexpr u64 scan_delay_us = 500;

    struct scheduled_update {
        screen *scr = nullptr;
        bool scheduled = false;
        u64 due_us = 0;
    };

    animation_scheduler(kernel_system *kern, ntimer *timing, int screen_count);
    ~animation_scheduler();
    animation_scheduler(const animation_scheduler &) = delete;
    animation_scheduler &operator=(const animation_scheduler &) = delete;

    // A later request replaces the due time of one still waiting; screens
    // numbered at or past the count are ignored.
    void schedule(drivers::graphics_driver *driver, screen *scr, u64 due_us);
    void unschedule(int screen_index);
    // Arms the scan unless one is pending. Takes no lock: the caller holds
    // the scheduler's mutex or runs alone.
    void schedule_scans(drivers::graphics_driver *driver);
    // The scan, now; the caller holds the kernel lock.
    void idle_callback(drivers::graphics_driver *driver);
    // Null when the slot is not scheduled.
    scheduled_update *get_scheduled_screen_update(int screen_index);
    u64 get_due_delta(bool immediate, u64 due_us);
    // After a saved state is restored: nothing armed, nothing scheduled.
    void forget_due_times();
    // Removes the event types (kernel teardown); false when they were gone already.
    bool cancel_all();

private:
    enum : u8 {
        due_idle = 0,
        due_armed = 2,
    };
    struct due_state {
        u8 state = due_idle;
        u64 time_us = 0;
    };

    // What the timer's callbacks reach the scheduler through: cleared under
    // its lock when the scheduler goes, so a callback already running finds
    // nothing to do.
    struct lifetime {
        std::mutex lock;
        animation_scheduler *owner = nullptr;
    };

    kernel_system *kern_;
    std::shared_ptr<lifetime> life_;
    ntimer *timing_;
    int screen_count_;
    std::vector<scheduled_update> updates_;
    std::vector<due_state> due_;
    std::vector<drivers::graphics_driver *> drivers_;
    drivers::graphics_driver *scan_driver_ = nullptr;
    int due_event_ = -1;
    int scan_event_ = -1;
    bool scan_pending_ = false;
    std::mutex lock_;

    void scan(std::unique_lock<std::mutex> &held);
    void scan_for_redraw(std::unique_lock<std::mutex> &held, drivers::graphics_driver *driver, int index,
                         bool immediate);
    // The kernel lock is held.
    void invoke_due_animation(drivers::graphics_driver *driver, int index);
    void on_due_event(int index);
    void on_scan_event();
};

} // namespace tavrin::epoc
