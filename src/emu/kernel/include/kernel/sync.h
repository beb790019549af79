/*
 * Keeps track of the threads blocked on semaphores, mutexes and condition variables. Each object
 * has a priority-ordered queue and a separate list for suspended threads, and a condition variable
 * also points to a mutex. Threads are held as raw pointers, so one must be taken out of these
 * containers before it is destroyed. The order rests on priorities stored in the threads
 * themselves, so a change there has to be passed on through priority_change.
 */
#pragma once

#include <kernel/kernel_obj.h>

#include <algorithm>
#include <set>
#include <vector>

namespace tavrin::kernel {

class thread;
class process;

// Waiters by real priority: a max-heap in a vector.
class cp_queue {
    std::vector<thread *> heap_;

public:
    void push(thread *thr);
    // Null on an empty queue. The front is the highest waiter only while heap order holds: with
    // waiters at 20 and 12, raising the second to 30 leaves the first in front until resort runs.
    thread *top() const { return heap_.empty() ? nullptr : heap_.front(); }
    thread *pop();
    bool remove(thread *thr);
    bool contains(thread *thr) const { return std::find(heap_.begin(), heap_.end(), thr) != heap_.end(); }
    void resort();
    bool empty() const { return heap_.empty(); }
    std::size_t size() const { return heap_.size(); }
    // Hands out the vector itself, so a caller that adds, removes or reorders entries must restore
    // the heap order before top or pop is used again.
    std::vector<thread *> &raw() { return heap_; }
};

class semaphore : public kernel_obj {
    s32 avail_count_;
    cp_queue waits_;
    std::vector<thread *> suspended_; // newest at the front
    bool signaling_ = false;

public:
    semaphore(kernel_system *kern, process *owner, const std::string &name, s32 init_count, access_type access);

    void destroy() override;
    void snapshot_state(state_archive &archive) override;

    void wait(u64 timeout_us = 0);
    void signal(s32 n = 1);
    void cancel_wait(thread *thr);
    bool suspend_waiting_thread(thread *thr);
    bool unsuspend_waiting_thread(thread *thr);
    void priority_change() { waits_.resort(); }
    s32 count() const { return avail_count_; }
};

class mutex : public kernel_obj {
    s32 lock_count_ = 0;
    thread *holding_ = nullptr;
    cp_queue waits_;
    std::vector<thread *> pendings_;  // newest at the front
    std::vector<thread *> suspended_; // newest at the front
    u32 suspend_count_ = 0;
    ntimer *timing_;

public:
    mutex(kernel_system *kern, ntimer *timing, process *owner, const std::string &name, bool init_locked,
          access_type access);

    void destroy() override;
    void snapshot_state(state_archive &archive) override;

    void wait(thread *thr);
    bool try_wait(thread *thr);
    void wait_for(u64 timeout_us);
    bool signal(thread *thr);
    void wake_next_thread();
    void cancel_wait(thread *thr);
    void priority_change(thread *thr);
    void transfer_suspend_from_condvar(thread *thr);
    bool suspend_thread(thread *thr);
    bool unsuspend_thread(thread *thr);
    // Threads in pendings_ are not added in: a suspend_count_ of 1 with three queued waiters gives
    // 4, however many are pending.
    u32 count() const { return suspend_count_ + static_cast<u32>(waits_.size()); }
    thread *holder() const { return holding_; }
    s32 hold_count() const { return lock_count_; }
    bool is_pending(thread *thr) const {
        return std::find(pendings_.begin(), pendings_.end(), thr) != pendings_.end();
    }
};

class condvar : public kernel_obj {
    cp_queue waits_;
    std::vector<thread *> suspended_; // newest at the front
    // Points to a mutex, whereas holding_ in mutex points to a thread; null until one is set.
    mutex *holder_ = nullptr;
    ntimer *timing_;
    int timeout_evt_ = -1;
    std::set<thread *> timed_;

    // Takes an id rather than a pointer, so a late event carries no address of a thread that may
    // be gone.
    void on_timeout(u64 thread_uid);

public:
    condvar(kernel_system *kern, ntimer *timing, process *owner, const std::string &name, access_type access);
    ~condvar() override;

    void snapshot_state(state_archive &archive) override;

    bool wait(thread *thr, mutex *mut, s32 timeout_us);
    void signal();
    void broadcast();
    void cancel_wait(thread *thr);
    bool suspend_thread(thread *thr);
    bool unsuspend_thread(thread *thr);
    void priority_change() { waits_.resort(); }
    mutex *associated_mutex() const { return holder_; }
    std::size_t timed_count() const { return timed_.size(); }
};

} // namespace tavrin::kernel
