/*
 * Implements the older semaphore and mutex on one shared counter. A positive count is the number
 * of waits that pass at once; a negative one tells how many waits are still unanswered. Blocked
 * threads sit in one of two lists, waiting or suspended, and a signal wakes only from the first.
 * The mutex adds a holder and a nesting depth on top of the counter.
 */
#include <kernel/kernel.h>
#include <kernel/legacy/sync_object.h>
#include <kernel/process.h>
#include <kernel/scheduler.h>
#include <kernel/thread.h>

#include <common/log.h>

#include <algorithm>

namespace tavrin::kernel::legacy {

// The current process becomes the owner, so the object holds an access count on it until
// destroyed.
sync_object_base::sync_object_base(kernel_system *kern, const std::string &name, s32 count, access_type access)
    : kernel_obj(kern, name, kern->crr_process(), access), count_(count) {}

void sync_object_base::wait_impl(thread_state state) {
    thread *thr = kern->crr_thread();
    if (!thr) {
        return;
    }
    // From a count of 1, the first wait passes and leaves 0; the second leaves -1 and blocks.
    if (count_-- > 0) {
        return;
    }
    // New waiters go in at the front and signals take from the back, so the longest waiting thread
    // runs first.
    waits_.insert(waits_.begin(), thr);
    kern->get_thread_scheduler()->wait(thr);
    // Set after the scheduler's wait call, so that the specific wait state is the one that stays;
    // suspending the thread later depends on it.
    thr->state = state;
    thr->wait_obj = this;
}

void sync_object_base::signal_impl(s32 n) {
    for (s32 i = 0; i < n; ++i) {
        // The count goes up even if all blocked threads are suspended. No thread is woken then,
        // and unsuspend_waiting_thread_impl finds the spare signal from the count.
        if (count_++ < 0 && !waits_.empty()) {
            thread *thr = waits_.back();
            waits_.pop_back();
            kern->get_thread_scheduler()->dewait(thr);
            thr->wait_obj = nullptr;
        }
    }
}

// Moves the thread out of reach of signals. The count and the thread's wait_obj stay as they are,
// since its wait is still unanswered.
bool sync_object_base::suspend_waiting_thread_impl(thread *thr, thread_state state) {
    if (thr->state != thread_state::wait_fast_sema && thr->state != thread_state::wait_mutex) {
        LOG_ERROR(kernel, "Calling sync object to suspend a thread that's not waiting");
        return false;
    }
    std::erase(waits_, thr);
    suspended_.insert(suspended_.begin(), thr);
    thr->state = state;
    return true;
}

bool sync_object_base::unsuspend_waiting_thread_impl(thread *thr, thread_state state) {
    if (thr->state != thread_state::wait_mutex_suspend && thr->state != thread_state::wait_fast_sema_suspend) {
        LOG_ERROR(kernel, "Calling sync object to unsuspended a thread that's not suspended");
        return false;
    }
    auto it = std::find(suspended_.begin(), suspended_.end(), thr);
    if (it == suspended_.end()) {
        LOG_ERROR(kernel, "Thread given is not found in suspended");
        return false;
    }
    suspended_.erase(it);
    // A signal that came while it was suspended is its own: it runs now.
    const s32 blocked = static_cast<s32>(waits_.size() + suspended_.size()) + 1;
    // The thread itself is the 1 in blocked. If it is the only one, blocked is 1: a count still at
    // -1 means no signal came and it must wait on, while 0 means one did and it runs.
    if (count_ > -blocked) {
        thr->state = thread_state::wait;
        thr->wait_obj = nullptr;
        kern->get_thread_scheduler()->dewait(thr);
        return true;
    }
    // It rejoins as the newest waiter and does not get its former place back.
    waits_.insert(waits_.begin(), thr);
    thr->state = state;
    return true;
}

void sync_object_base::snapshot_state(state_archive &archive) {
    kernel_obj::snapshot_state(archive);
    archive.visit(waits_);
    archive.visit(suspended_);
    archive(count_);
}

namespace {
// What a waiter sees when its object is destroyed under it.
constexpr s32 error_wait_object_gone = -2;

// Waiters and suspended waiters are made ready with their wait object
// cleared and their wait failed, as the second-generation objects do.
void release_all(kernel_system *kern, std::vector<thread *> &waits, std::vector<thread *> &suspended) {
    // Each thread is taken off its list before it is made ready. The error goes into the saved R0,
    // where the thread finds it as the result of its wait.
    auto *sched = kern->get_thread_scheduler();
    while (!waits.empty()) {
        thread *thr = waits.back();
        waits.pop_back();
        thr->wait_obj = nullptr;
        thr->ctx.cpu_registers[0] = static_cast<u32>(error_wait_object_gone);
        sched->dewait(thr);
    }
    while (!suspended.empty()) {
        thread *thr = suspended.back();
        suspended.pop_back();
        thr->wait_obj = nullptr;
        thr->ctx.cpu_registers[0] = static_cast<u32>(error_wait_object_gone);
        thr->state = thread_state::wait;
        sched->dewait(thr);
    }
}
} // namespace

semaphore::semaphore(kernel_system *kern, const std::string &name, s32 init_count, access_type access)
    : sync_object_base(kern, name, init_count, access) {
    obj_type = object_type::sema;
}

void semaphore::destroy() {
    // Must come first: blocked threads still point to this object through wait_obj.
    release_all(kern, waits_, suspended_);
    kernel_obj::destroy();
}

mutex::mutex(kernel_system *kern, const std::string &name, access_type access)
    : sync_object_base(kern, name, 1, access) {
    obj_type = object_type::mutex;
}

void mutex::destroy() {
    release_all(kern, waits_, suspended_);
    kernel_obj::destroy();
}

// The holder can wait again without blocking, which only raises the depth. The shared counter
// changes just for the first wait of the holder and for waits by other threads.
void mutex::wait() {
    thread *thr = kern->crr_thread();
    if (!holder_) {
        holder_ = thr;
        hold_count_++;
        wait_impl(thread_state::wait_mutex);
        return;
    }
    if (holder_ == thr) {
        hold_count_++;
        return;
    }
    wait_impl(thread_state::wait_mutex);
}

void mutex::signal() {
    thread *thr = kern->crr_thread();
    if (holder_ == thr) {
        // Inner signals of a nested hold end here. After two waits by the same thread, the first
        // signal takes the depth from 2 to 1 and the second goes on to release.
        if (hold_count_-- != 1) {
            return;
        }
        holder_ = nullptr;
    }
    // The waiter this signal wakes owns the mutex from now on; left without a
    // holder it would block on itself at its next wait.
    thread *next = (count_ < 0 && !waits_.empty()) ? waits_.back() : nullptr;
    // This takes the thread off waits_, which is why next had to be read before. The test for it
    // matches the one signal_impl makes.
    signal_impl(1);
    if (next) {
        holder_ = next;
        hold_count_ = 1;
    }
}

void mutex::snapshot_state(state_archive &archive) {
    sync_object_base::snapshot_state(archive);
    archive(holder_, hold_count_);
}

} // namespace tavrin::kernel::legacy
