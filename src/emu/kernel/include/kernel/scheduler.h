/*
 * Declares the scheduler's state: one ring of ready threads for each of 64 priorities, a bit mask
 * over those priorities, and the current thread and process. Threads enter and leave the rings
 * through the queue and dequeue calls, and a timer event type and an idle event are kept beside
 * them.
 */
#pragma once

#include <common/sync.h>
#include <kernel/state_archive.h>
#include <kernel/types.h>

#include <array>

namespace tavrin::arm {
class core;
}

namespace tavrin::kernel {

class thread;
class process;

class thread_scheduler {
    std::array<thread *, 64> readys_{};
    std::array<u32, 2> ready_mask_{};
    // Null at construction, as is the process below, so callers of current_thread() and
    // current_process() must allow for null.
    thread *crr_thread_ = nullptr;
    process *crr_process_ = nullptr;
    ntimer *timing_;
    kernel_system *kern_;
    arm::core *run_core_;
    int wakeup_evt_ = -1;
    common::event idle_event_;

    void link_ready(thread *thr);
    void unlink_ready(thread *thr);
    // Whether the thread's links agree with the ring it records, in constant time.
    bool on_recorded_ring(const thread *thr) const;
    bool idling_enabled() const;
    void wake_idler();

public:
    thread_scheduler(kernel_system *kern, ntimer *timing, arm::core *cpu);
    ~thread_scheduler();

    void stop_idling();
    void queue_thread_ready(thread *thr);
    void dequeue_thread_from_ready(thread *thr);
    bool schedule(thread *thr);
    bool wait(thread *thr);
    bool dewait(thread *thr);
    bool sleep(thread *thr, u32 us, bool block = true);
    void unschedule_wakeup();
    void unschedule(thread *thr);
    bool stop(thread *thr);
    thread *next_ready_thread();
    void reschedule();
    void switch_context(thread *old_thr, thread *new_thr);
    void save_current_context();
    // The MMU follows the current process's address space.
    void make_space_current();
    void reload_current_context();
    // Drops every ring and the current thread and process without touching them (wipe-out).
    void forget_all();
    void snapshot_state(state_archive &archive);

    thread *current_thread() const { return crr_thread_; }
    process *current_process() const { return crr_process_; }
    int wakeup_event_type() const { return wakeup_evt_; }
    // Each mask word covers 32 priorities: priority 40 is bit 8 of word 1. The priority must lie
    // in 0 to 63, since neither this nor ready_head() checks it.
    bool is_ready_bit_set(int pri) const { return ready_mask_[pri / 32] & (1u << (pri % 32)); }
    thread *ready_head(int pri) const { return readys_[pri]; }
};

} // namespace tavrin::kernel
