/*
 * Redraws screens when their updates fall due, driven by two timer events. Scheduling notes one
 * update per screen and asks for a single scan; the scan compares the noted updates with the clock
 * and either arms a due timer or draws at once, and the due timer ends in the same drawing
 * routine. Timer callbacks take the kernel lock, then the lifetime lock, then the scheduler's own
 * lock. That last one is let go while a screen is drawn.
 */
#include <services/window/scheduler.h>
#include <services/window/screen.h>

#include <kernel/kernel.h>
#include <kernel/ntimer.h>

#include <algorithm>

namespace tavrin::epoc {

animation_scheduler::animation_scheduler(kernel_system *kern, ntimer *timing, int screen_count)
    : kern_(kern),
      timing_(timing),
      screen_count_(screen_count > 0 ? screen_count : 0),
      updates_(static_cast<std::size_t>(screen_count_)),
      due_(static_cast<std::size_t>(screen_count_)),
      drivers_(static_cast<std::size_t>(screen_count_), nullptr) {
    life_ = std::make_shared<lifetime>();
    life_->owner = this;
    if (!timing_) {
        return;
    }
    // The callbacks hold only a weak pointer, so the timer does not keep the record alive. One
    // that runs late finds either no record or a null owner, and returns.
    const std::weak_ptr<lifetime> weak = life_;
    kernel_system *k = kern_;
    due_event_ = timing_->register_event("anim_sched_anim_due_evt", [weak, k](u64 userdata, s32) {
        const std::shared_ptr<lifetime> life = weak.lock();
        if (!life) {
            return;
        }
        // Both callbacks take the kernel lock before the lifetime lock; reversing the two in one
        // of them could deadlock.
        const std::lock_guard<std::mutex> kernel_guard(k->kern_lock);
        const std::lock_guard<std::mutex> guard(life->lock);
        if (life->owner) {
            life->owner->on_due_event(static_cast<int>(userdata));
        }
    });
    scan_event_ = timing_->register_event("anim_sched_callback_evt", [weak, k](u64, s32) {
        const std::shared_ptr<lifetime> life = weak.lock();
        if (!life) {
            return;
        }
        const std::lock_guard<std::mutex> kernel_guard(k->kern_lock);
        const std::lock_guard<std::mutex> guard(life->lock);
        if (life->owner) {
            life->owner->on_scan_event();
        }
    });
}

animation_scheduler::~animation_scheduler() {
    {
        // Waits for a callback in progress.
        const std::lock_guard<std::mutex> guard(life_->lock);
        life_->owner = nullptr;
    }
    // The owner is already null here, so a tick that was taken off the timer but has not run yet
    // can no longer enter the scheduler.
    cancel_all();
}

void animation_scheduler::on_due_event(int index) {
    drivers::graphics_driver *driver = nullptr;
    {
        const std::lock_guard<std::mutex> guard(lock_);
        if (index < 0 || index >= screen_count_) {
            return;
        }
        driver = drivers_[index];
    }
    // Called with lock_ released, because invoke_due_animation takes that non-recursive mutex
    // itself.
    invoke_due_animation(driver, index);
}

void animation_scheduler::on_scan_event() {
    std::unique_lock<std::mutex> held(lock_);
    scan(held);
}

void animation_scheduler::schedule(drivers::graphics_driver *driver, screen *scr, u64 due_us) {
    const std::lock_guard<std::mutex> guard(lock_);
    if (!scr || scr->number < 0 || scr->number >= screen_count_) {
        return;
    }
    // Each screen has one slot, so a later call replaces the earlier due time: 500 followed by 300
    // leaves 300.
    scheduled_update &u = updates_[scr->number];
    u.scr = scr;
    u.scheduled = true;
    u.due_us = due_us;
    schedule_scans(driver);
}

void animation_scheduler::unschedule(int screen_index) {
    const std::lock_guard<std::mutex> guard(lock_);
    if (screen_index >= 0 && screen_index < screen_count_) {
        updates_[screen_index].scheduled = false;
    }
}

// Expects lock_ to be held. One scan serves all screens, so calls made while it is pending add
// nothing, and the driver of the first call stays.
void animation_scheduler::schedule_scans(drivers::graphics_driver *driver) {
    if (scan_pending_ || !timing_ || scan_event_ < 0) {
        return;
    }
    scan_driver_ = driver;
    timing_->schedule_event(static_cast<s64>(scan_delay_us), scan_event_, 0);
    scan_pending_ = true;
}

void animation_scheduler::idle_callback(drivers::graphics_driver *driver) {
    std::unique_lock<std::mutex> held(lock_);
    scan_driver_ = driver;
    scan(held);
}

animation_scheduler::scheduled_update *animation_scheduler::get_scheduled_screen_update(int screen_index) {
    if (screen_index < 0 || screen_index >= screen_count_ || !updates_[screen_index].scheduled) {
        return nullptr;
    }
    return &updates_[screen_index];
}

u64 animation_scheduler::get_due_delta(bool immediate, u64 due_us) {
    if (immediate || !timing_) {
        return 0;
    }
    const u64 now = timing_->microseconds();
    // The comparison keeps the unsigned difference from wrapping: due 1500 at time 1000 gives 500,
    // while due 900 gives 0.
    return due_us > now ? due_us - now : 0;
}

// A scan already pending is left alone; unless something is scheduled in the meantime, it finds no
// update and draws nothing.
void animation_scheduler::forget_due_times() {
    const std::lock_guard<std::mutex> guard(lock_);
    for (int i = 0; i < screen_count_; ++i) {
        if (due_[i].state == due_armed && timing_ && due_event_ >= 0) {
            timing_->unschedule_event(due_event_, static_cast<u64>(i));
        }
        due_[i].state = due_idle;
        updates_[i].scheduled = false;
    }
}

bool animation_scheduler::cancel_all() {
    const std::lock_guard<std::mutex> guard(lock_);
    if (!timing_ || due_event_ < 0) {
        return false;
    }
    timing_->unschedule_event(scan_event_, 0);
    for (int i = 0; i < screen_count_; ++i) {
        if (due_[i].state == due_armed) {
            timing_->unschedule_event(due_event_, static_cast<u64>(i));
            due_[i].state = due_idle;
        }
    }
    timing_->remove_event(scan_event_);
    timing_->remove_event(due_event_);
    // The negative identifiers make schedule_scans refuse further work and a second cancel_all
    // return false.
    scan_event_ = due_event_ = -1;
    scan_pending_ = false;
    return true;
}

void animation_scheduler::scan(std::unique_lock<std::mutex> &held) {
    // Cleared before the loop, since lock_ is released during a redraw and a schedule call made
    // then must be able to ask for a new scan. The driver is copied for the same reason.
    scan_pending_ = false;
    drivers::graphics_driver *driver = scan_driver_;
    for (int i = 0; i < screen_count_; ++i) {
        scan_for_redraw(held, driver, i, false);
    }
}

// Entered and left with held locked, but the lock may be released in between, so callers cannot
// rely on earlier reads of shared state.
void animation_scheduler::scan_for_redraw(std::unique_lock<std::mutex> &held, drivers::graphics_driver *driver,
                                          int index, bool immediate) {
    if (!driver || index < 0 || index >= screen_count_ || !updates_[index].scheduled || !timing_) {
        return;
    }
    const u64 now = timing_->microseconds();
    const u64 due = updates_[index].due_us;
    const u64 delay = immediate || due <= now ? 0 : due - now;
    due_state &d = due_[index];
    // An armed timer is replaced only by an earlier one. At time 1000 with the timer set for 5000,
    // an update due at 6000 keeps it and is drawn at 5000; one due at 3000 rearms it with a delay
    // of 2000.
    if (d.state == due_armed) {
        const u64 armed_in = d.time_us > now ? d.time_us - now : 0;
        if (delay >= armed_in) {
            return;
        }
        timing_->unschedule_event(due_event_, static_cast<u64>(index));
        d.state = due_idle;
    }
    drivers_[index] = driver;
    if (delay > 0) {
        d.state = due_armed;
        d.time_us = now + delay;
        timing_->schedule_event(static_cast<s64>(delay), due_event_, static_cast<u64>(index));
        return;
    }
    d.time_us = now;
    held.unlock();
    invoke_due_animation(driver, index);
    held.lock();
}

void animation_scheduler::invoke_due_animation(drivers::graphics_driver *driver, int index) {
    if (!driver) {
        return;
    }
    screen *scr = nullptr;
    {
        const std::lock_guard<std::mutex> guard(lock_);
        if (index < 0 || index >= screen_count_) {
            return;
        }
        if (updates_[index].scheduled) {
            scr = updates_[index].scr;
        }
        // Cleared before drawing, so an update scheduled during the redraw is kept and not wiped
        // afterwards.
        updates_[index].scheduled = false;
    }
    if (scr) {
        u32 noted = 0;
        {
            const std::lock_guard<std::mutex> screen_guard(scr->screen_mutex);
            // Read before the redraw, because the test below asks about the state the screen had
            // going in.
            noted = scr->flags;
            scr->redraw(driver);
        }
        // The full redraw cleared what the guest drew straight into its buffer.
        if (((noted & screen::flag_dirty) || scr->redrew_in_full()) && (scr->dsa_usage > 0 || scr->direct_mapped)) {
            const std::lock_guard<std::mutex> screen_guard(scr->screen_mutex);
            std::fill(scr->observer.dirty_rows.begin(), scr->observer.dirty_rows.end(), true);
            const vec2 size = scr->current_mode().size;
            const rect whole(vec2(0, 0), size); // left, top, right, bottom
            const bool direct = scr->dsa_usage > 0;
            // The caller holds the kernel lock and then the scheduler's
            // lifetime lock: neither may be released, so the buffer's bitmap
            // comes from the redraw tick.
            scr->present_framebuffer(driver, kern_, direct ? &whole : nullptr, direct ? 1 : 0, false);
        }
    }
    const std::lock_guard<std::mutex> guard(lock_);
    due_[index].state = due_idle;
}

} // namespace tavrin::epoc
