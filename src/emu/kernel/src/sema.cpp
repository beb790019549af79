/*
 * Blocks threads on a counter and wakes them by priority. The methods share avail_count_: above
 * zero it counts signals not yet taken, below zero the threads still blocked, whether they sit in
 * the heap or in suspended_. wait() lowers it and signal() raises it, while cancel_wait() gives
 * back what a wait took. Suspending a waiter moves it from one container to the other and leaves
 * the counter alone, which is how unsuspending can tell that a signal came meanwhile.
 */
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/scheduler.h>
#include <kernel/sync.h>
#include <kernel/thread.h>

#include <common/log.h>

namespace tavrin::kernel {

namespace {
// What a waiter sees when its object is destroyed under it.
constexpr s32 error_wait_object_gone = -2;

// The standard heap functions keep the greatest element at the front, so pop() yields the highest
// real_priority. Threads of equal priority come out in no set order.
bool priority_less(const thread *a, const thread *b) { return a->real_priority < b->real_priority; }
} // namespace

void cp_queue::push(thread *thr) {
    heap_.push_back(thr);
    std::push_heap(heap_.begin(), heap_.end(), priority_less);
}

thread *cp_queue::pop() {
    if (heap_.empty()) {
        return nullptr;
    }
    std::pop_heap(heap_.begin(), heap_.end(), priority_less);
    thread *t = heap_.back();
    heap_.pop_back();
    return t;
}

bool cp_queue::remove(thread *thr) {
    auto it = std::find(heap_.begin(), heap_.end(), thr);
    if (it == heap_.end()) {
        return false;
    }
    // Erasing from the middle shifts the later entries and breaks the heap order, so the heap is
    // rebuilt whole.
    heap_.erase(it);
    resort();
    return true;
}

void cp_queue::resort() { std::make_heap(heap_.begin(), heap_.end(), priority_less); }

semaphore::semaphore(kernel_system *kern, process *owner, const std::string &name, s32 init_count,
                     access_type access)
    : kernel_obj(kern, name, owner, access), avail_count_(init_count) {
    obj_type = object_type::sema;
}

void semaphore::wait(u64 timeout_us) {
    thread *thr = kern->crr_thread();
    if (!thr) {
        return;
    }
    // The old value decides: 1 becomes 0 and the thread runs on; 0 becomes -1 and it blocks.
    if (avail_count_-- > 0) {
        return;
    }
    waits_.push(thr);
    kern->get_thread_scheduler()->wait(thr);
    thr->state = thread_state::wait_fast_sema;
    thr->wait_obj = this;
    if (timeout_us) {
        thr->start_timeout(timeout_us);
    }
}

void semaphore::signal(s32 n) {
    signaling_ = true;
    for (s32 i = 0; i < n; ++i) {
        // Raising -1 to 0 owes one wake-up. When the sole waiter is suspended the heap is empty,
        // pop() gives null, and the raised count alone records the signal.
        if (avail_count_++ < 0) {
            if (thread *thr = waits_.pop()) {
                thr->end_timeout_early();
                kern->get_thread_scheduler()->dewait(thr);
                thr->wait_obj = nullptr;
            }
        }
    }
    signaling_ = false;
}

void semaphore::cancel_wait(thread *thr) {
    // If a signal came during the suspension the count went from -1 to 0 and now goes to 1, so
    // that signal is left for the next wait().
    if (thr->state == thread_state::wait_fast_sema_suspend) {
        std::erase(suspended_, thr);
        avail_count_++;
    } else if (waits_.remove(thr)) {
        avail_count_++;
    }
    thr->wait_obj = nullptr;
}

bool semaphore::suspend_waiting_thread(thread *thr) {
    if (thr->state != thread_state::wait_fast_sema) {
        LOG_ERROR(kernel, "Calling semaphore to suspend a thread that's not waiting");
        return false;
    }
    if (!waits_.remove(thr)) {
        LOG_ERROR(kernel, "Thread given is not found in waits");
        return false;
    }
    suspended_.insert(suspended_.begin(), thr);
    thr->state = thread_state::wait_fast_sema_suspend;
    return true;
}

bool semaphore::unsuspend_waiting_thread(thread *thr) {
    if (thr->state != thread_state::wait_fast_sema_suspend) {
        LOG_ERROR(kernel, "Calling semaphore to unsuspended a thread that's not suspended");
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
    // One suspended waiter and no signal: blocked is 1, the count is -1, and the thread queues
    // again. After a signal the count is 0, above -1, and it wakes.
    if (avail_count_ > -blocked) {
        thr->state = thread_state::wait;
        thr->wait_obj = nullptr;
        thr->end_timeout_early();
        kern->get_thread_scheduler()->dewait(thr);
        return true;
    }
    waits_.push(thr);
    thr->state = thread_state::wait_fast_sema;
    return true;
}

void semaphore::destroy() {
    // Their waits fail: the object is gone, not signalled.
    while (thread *thr = waits_.pop()) {
        thr->end_timeout_early();
        thr->wait_obj = nullptr;
        thr->ctx.cpu_registers[0] = static_cast<u32>(error_wait_object_gone);
        kern->get_thread_scheduler()->dewait(thr);
    }
    for (thread *thr : suspended_) {
        thr->end_timeout_early();
        thr->wait_obj = nullptr;
        thr->ctx.cpu_registers[0] = static_cast<u32>(error_wait_object_gone);
        thr->state = thread_state::wait;
    }
    suspended_.clear();
    kernel_obj::destroy();
}

void semaphore::snapshot_state(state_archive &archive) {
    kernel_obj::snapshot_state(archive);
    archive(avail_count_);
    // The heap array is stored as it lies, so it is still a valid heap when read back.
    archive.visit(waits_.raw());
    archive.visit(suspended_);
    archive(signaling_);
}

} // namespace tavrin::kernel
