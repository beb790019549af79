/*
 * Provides a counting semaphore and a mutex over one base, which keeps the count and two lists of
 * threads, the waiting and the suspended. The semaphore hands its calls straight to the base with
 * its own thread states. The mutex also tracks a holder and a hold count, so it has its own wait
 * and signal.
 */
#pragma once

#include <kernel/kernel_obj.h>

#include <vector>

namespace tavrin::kernel {
class thread;
}

namespace tavrin::kernel::legacy {

// First-generation objects: waiters woken in arrival order, no timeouts.
class sync_object_base : public kernel_obj {
protected:
    // Threads A, B and C arriving in turn stand as C, B, A, so the next one to wake is at the
    // back.
    std::vector<thread *> waits_;     // newest at the front
    std::vector<thread *> suspended_; // newest at the front
    s32 count_;

    void wait_impl(thread_state state);
    void signal_impl(s32 n);
    bool suspend_waiting_thread_impl(thread *thr, thread_state state);
    bool unsuspend_waiting_thread_impl(thread *thr, thread_state state);

public:
    sync_object_base(kernel_system *kern, const std::string &name, s32 count, access_type access);
    void snapshot_state(state_archive &archive) override;
    s32 count() const { return count_; }
    // Suspended waiters are left out: two threads in waits_ and one in suspended_ give 2.
    std::size_t waiter_count() const { return waits_.size(); }
};

class semaphore : public sync_object_base {
public:
    semaphore(kernel_system *kern, const std::string &name, s32 init_count, access_type access);
    void destroy() override;
    void wait() { wait_impl(thread_state::wait_fast_sema); }
    void signal(s32 n = 1) { signal_impl(n); }
    bool suspend_waiting_thread(thread *thr) {
        return suspend_waiting_thread_impl(thr, thread_state::wait_fast_sema_suspend);
    }
    bool unsuspend_waiting_thread(thread *thr) {
        return unsuspend_waiting_thread_impl(thr, thread_state::wait_fast_sema);
    }
};

class mutex : public sync_object_base {
    thread *holder_ = nullptr;
    s32 hold_count_ = 0;

public:
    mutex(kernel_system *kern, const std::string &name, access_type access);
    void destroy() override;
    // The base knows nothing of the holder and hold count, so its snapshot alone cannot cover
    // them.
    void snapshot_state(state_archive &archive) override;
    void wait();
    void signal();
    bool suspend_waiting_thread(thread *thr) {
        return suspend_waiting_thread_impl(thr, thread_state::wait_mutex_suspend);
    }
    bool unsuspend_waiting_thread(thread *thr) {
        return unsuspend_waiting_thread_impl(thr, thread_state::wait_mutex);
    }
    thread *holder() const { return holder_; }
    s32 hold_count() const { return hold_count_; }
};

} // namespace tavrin::kernel::legacy
