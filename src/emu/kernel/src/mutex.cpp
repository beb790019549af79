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
} // namespace

mutex::mutex(kernel_system *kern, ntimer *timing, process *owner, const std::string &name, bool init_locked,
             access_type access)
    : kernel_obj(kern, name, owner, access), timing_(timing) {
    obj_type = object_type::mutex;
    if (init_locked) {
        if (thread *thr = kern->crr_thread()) {
            wait(thr);
        }
    }
}

void mutex::wait(thread *thr) {
    if (!holding_) {
        if (thr->state == thread_state::hold_mutex_pending) {
            std::erase(pendings_, thr);
            thr->state = thread_state::ready;
        }
        holding_ = thr;
        lock_count_++;
        return;
    }
    if (holding_ == thr) {
        lock_count_++;
        return;
    }
    waits_.push(thr);
    // A thread just readied by a condition variable is on its ring in state 3,
    // which the scheduler's wait refuses; it still has to leave the ring.
    if (!kern->get_thread_scheduler()->wait(thr)) {
        kern->get_thread_scheduler()->dequeue_thread_from_ready(thr);
    }
    thr->state = thread_state::wait_mutex;
    thr->wait_obj = this;
}

bool mutex::try_wait(thread *thr) {
    if (holding_ && holding_ != thr) {
        return false;
    }
    wait(thr);
    return true;
}

void mutex::wait_for(u64 timeout_us) {
    thread *thr = kern->crr_thread();
    if (!thr) {
        return;
    }
    wait(thr);
    if (thr->state == thread_state::wait_mutex && timeout_us) {
        thr->start_timeout(timeout_us);
    }
}

void mutex::wake_next_thread() {
    thread *next = waits_.pop();
    if (!next) {
        return;
    }
    pendings_.insert(pendings_.begin(), next);
    next->end_timeout_early();
    kern->get_thread_scheduler()->dewait(next);
    next->state = thread_state::hold_mutex_pending;
}

bool mutex::signal(thread *thr) {
    if (!holding_) {
        LOG_ERROR(kernel, "Signal a mutex that's not held by any thread");
        return false;
    }
    if (holding_ != thr) {
        LOG_ERROR(kernel, "Calling signal with the caller not being the holder");
        return false;
    }
    if (--lock_count_ > 0) {
        return true;
    }
    auto *sched = kern->get_thread_scheduler();
    if (!pendings_.empty()) {
        thread *next = pendings_.back();
        pendings_.pop_back();
        // A thread woken early is already on its ring; one chosen as next is not.
        if (next->ready_linked) {
            next->state = thread_state::ready;
        } else {
            next->state = thread_state::wait;
            sched->dewait(next);
        }
        next->wait_obj = nullptr;
        holding_ = next;
        lock_count_ = 1;
        if (!pendings_.empty()) {
            return true;
        }
    } else {
        thread *next = waits_.pop();
        if (!next) {
            holding_ = nullptr;
            return true;
        }
        next->end_timeout_early();
        sched->dewait(next);
        next->state = thread_state::ready;
        next->wait_obj = nullptr;
        holding_ = next;
        lock_count_ = 1;
        if (waits_.empty()) {
            return true;
        }
    }
    if (thread *pending = waits_.pop()) {
        pendings_.insert(pendings_.begin(), pending);
        pending->end_timeout_early();
        pending->state = thread_state::hold_mutex_pending;
    }
    return true;
}

void mutex::cancel_wait(thread *thr) {
    auto pit = std::find(pendings_.begin(), pendings_.end(), thr);
    if (pit != pendings_.end()) {
        pendings_.erase(pit);
        if (thr->state == thread_state::hold_mutex_pending) {
            thr->state = thread_state::ready;
        }
        if (!holding_ && pendings_.empty() && !waits_.empty()) {
            wake_next_thread();
        }
    } else {
        auto sit = std::find(suspended_.begin(), suspended_.end(), thr);
        if (sit != suspended_.end()) {
            suspended_.erase(sit);
            suspend_count_--;
        } else {
            waits_.remove(thr);
        }
    }
    thr->wait_obj = nullptr;
}

void mutex::priority_change(thread *thr) {
    if (thr->state == thread_state::wait_mutex) {
        waits_.resort();
        if (thr->real_priority > thr->last_priority) {
            waits_.remove(thr);
            pendings_.insert(pendings_.begin(), thr);
            thr->end_timeout_early();
            kern->get_thread_scheduler()->dewait(thr);
            thr->state = thread_state::hold_mutex_pending;
        }
    } else if (thr->state == thread_state::hold_mutex_pending) {
        thread *top = waits_.top();
        if (top && top->real_priority > thr->real_priority) {
            std::erase(pendings_, thr);
            waits_.push(thr);
            kern->get_thread_scheduler()->dequeue_thread_from_ready(thr);
            thr->state = thread_state::wait_mutex;
        }
    } else {
        LOG_ERROR(kernel, "Unknown thread state");
    }
}

void mutex::transfer_suspend_from_condvar(thread *thr) {
    suspend_count_++;
    thr->wait_obj = this;
    suspended_.insert(suspended_.begin(), thr);
    thr->state = thread_state::wait_mutex_suspend;
}

bool mutex::suspend_thread(thread *thr) {
    if (thr->state == thread_state::hold_mutex_pending) {
        wake_next_thread();
        return false;
    }
    if (thr->state == thread_state::wait_mutex) {
        if (!waits_.remove(thr)) {
            LOG_ERROR(kernel, "Thread given is not found in waits");
            return false;
        }
        suspended_.insert(suspended_.begin(), thr);
        suspend_count_++;
        thr->state = thread_state::wait_mutex_suspend;
        return true;
    }
    LOG_ERROR(kernel, "Unknown thread state");
    return false;
}

bool mutex::unsuspend_thread(thread *thr) {
    if (thr->state != thread_state::wait_mutex_suspend) {
        LOG_ERROR(kernel, "Calling mutex to unsuspended a thread that's not suspended");
        return false;
    }
    auto it = std::find(suspended_.begin(), suspended_.end(), thr);
    if (it == suspended_.end()) {
        LOG_ERROR(kernel, "Thread given is not found in suspended");
        return false;
    }
    suspended_.erase(it);
    waits_.push(thr);
    suspend_count_--;
    thr->state = thread_state::wait_mutex;
    return true;
}

void mutex::destroy() {
    auto *sched = kern->get_thread_scheduler();
    // Their waits fail: the object is gone, not handed over.
    for (thread *thr : pendings_) {
        thr->wait_obj = nullptr;
        if (thr->state == thread_state::hold_mutex_pending) {
            thr->ctx.cpu_registers[0] = static_cast<u32>(error_wait_object_gone);
            thr->state = thread_state::ready;
        }
        if (!thr->ready_linked) {
            sched->dewait(thr);
        }
    }
    pendings_.clear();
    for (thread *thr : suspended_) {
        thr->end_timeout_early();
        thr->wait_obj = nullptr;
        thr->ctx.cpu_registers[0] = static_cast<u32>(error_wait_object_gone);
        thr->state = thread_state::wait;
        sched->dewait(thr);
    }
    suspended_.clear();
    suspend_count_ = 0;
    while (thread *thr = waits_.pop()) {
        thr->end_timeout_early();
        thr->wait_obj = nullptr;
        thr->ctx.cpu_registers[0] = static_cast<u32>(error_wait_object_gone);
        sched->dewait(thr);
    }
    kernel_obj::destroy();
}

void mutex::snapshot_state(state_archive &archive) {
    kernel_obj::snapshot_state(archive);
    archive(lock_count_, holding_);
    archive.visit(waits_.raw());
    archive.visit(pendings_);
    archive.visit(suspended_);
    archive(suspend_count_);
}

} // namespace tavrin::kernel
