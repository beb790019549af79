/*
 * Parks guest threads on a condition variable and hands each one back to the mutex it gave up when
 * it is signalled or its time runs out. A waiting thread sits in waits_, or in suspended_ while it
 * is suspended, with wait_obj pointing here and its state telling which of the two holds it. Timed
 * waiters are also in timed_, where an entry is paired with one access count on the thread.
 * holder_ is the mutex that woken threads must queue for again.
 */
#include <kernel/kernel.h>
#include <kernel/ntimer.h>
#include <kernel/process.h>
#include <kernel/scheduler.h>
#include <kernel/sync.h>
#include <kernel/thread.h>

#include <common/log.h>

#include <fmt/format.h>

namespace tavrin::kernel {

condvar::condvar(kernel_system *kern, ntimer *timing, process *owner, const std::string &name, access_type access)
    : kernel_obj(kern, name, owner, access), timing_(timing) {
    obj_type = object_type::condvar;
    if (timing_) {
        // The unique id in the name gives each condvar its own event; the waiters on it are told
        // apart by the thread id passed as event data.
        timeout_evt_ = timing_->register_event(fmt::format("CondVar{}TimeoutEvt", unique_id()),
                                               [this](u64 uid, s32) { on_timeout(uid); }, true);
    }
}

condvar::~condvar() {
    auto *sched = kern->get_thread_scheduler();
    while (thread *thr = waits_.pop()) {
        thr->wait_obj = nullptr;
        if (sched) {
            sched->dewait(thr);
        }
    }
    for (thread *thr : suspended_) {
        thr->wait_obj = nullptr;
        thr->state = thread_state::wait;
        if (sched) {
            sched->dewait(thr);
        }
    }
    suspended_.clear();
    // Counts are dropped only after both loops above, which still write to these threads.
    for (thread *thr : timed_) {
        thr->decrease_access_count();
    }
    timed_.clear();
    if (timing_ && timeout_evt_ >= 0) {
        timing_->remove_event(timeout_evt_);
    }
}

bool condvar::wait(thread *thr, mutex *mut, s32 timeout_us) {
    if (thr->state != thread_state::run) {
        LOG_ERROR(kernel, "Calling condvar wait in an abnormal state (not running!");
        return false;
    }
    // One mutex serves the waiters at a time, since holder_ has room for one; signal ends the
    // pairing when it finds nobody waiting.
    if (holder_ && holder_ != mut) {
        LOG_ERROR(kernel, "Calling wait on an already waited condvar with different mutex!");
        return false;
    }
    holder_ = mut;
    if (mut->holder()) {
        mut->signal(mut->holder());
    }
    kern->get_thread_scheduler()->wait(thr);
    thr->state = thread_state::wait_condvar;
    thr->wait_obj = this;
    if (timeout_us > 0) {
        timed_.insert(thr);
        thr->increase_access_count();
        if (timing_) {
            timing_->schedule_event(timeout_us, timeout_evt_, thr->unique_id());
        }
    }
    waits_.push(thr);
    return true;
}

void condvar::signal() {
    thread *chosen = waits_.pop();
    if (!chosen) {
        if (suspended_.empty()) {
            holder_ = nullptr;
            return;
        }
        // suspend_thread inserts at the front, so the back is the one suspended longest: A then B
        // gives [B, A], and A is taken.
        chosen = suspended_.back();
        suspended_.pop_back();
    }
    chosen->wait_obj = nullptr;
    if (timing_) {
        timing_->unschedule_event(timeout_evt_, chosen->unique_id());
    }
    // The timed wait is over, so its access count goes too.
    if (timed_.erase(chosen)) {
        chosen->decrease_access_count();
    }
    if (chosen->state == thread_state::wait_condvar_suspend) {
        holder_->transfer_suspend_from_condvar(chosen);
        return;
    }
    kern->get_thread_scheduler()->dewait(chosen);
    holder_->wait(chosen);
}

void condvar::broadcast() {
    while (!waits_.empty()) {
        signal();
    }
}

void condvar::cancel_wait(thread *thr) {
    if (thr->state == thread_state::wait_condvar_suspend) {
        std::erase(suspended_, thr);
    } else {
        waits_.remove(thr);
    }
    thr->wait_obj = nullptr;
    if (timed_.erase(thr)) {
        if (timing_) {
            timing_->unschedule_event(timeout_evt_, thr->unique_id());
        }
        thr->decrease_access_count();
    }
}

void condvar::on_timeout(u64 thread_uid) {
    const std::lock_guard<std::mutex> guard(kern->kern_lock);
    auto *thr = kern->get_by_id<thread>(object_type::thread, thread_uid);
    if (!thr) {
        LOG_ERROR(kernel, "Thread with id {} hit timeout on condvar, but disappear magically!", thread_uid);
        return;
    }
    // A timeout can arrive after the thread was woken; wait_obj no longer points here then, and
    // the wait it belonged to is over.
    if (thr->wait_obj != this) {
        return;
    }
    const bool suspended = thr->state == thread_state::wait_condvar_suspend;
    if (suspended) {
        std::erase(suspended_, thr);
    } else {
        waits_.remove(thr);
    }
    // Goes into the saved register 0 before the thread is released, so the guest finds the timeout
    // code as its result.
    thr->ctx.cpu_registers[0] = static_cast<u32>(error_timed_out);
    thr->wait_obj = nullptr;
    if (timing_) {
        timing_->unschedule_event(timeout_evt_, thr->unique_id());
    }
    if (suspended) {
        holder_->transfer_suspend_from_condvar(thr);
    } else {
        kern->get_thread_scheduler()->dewait(thr);
        holder_->wait(thr);
    }
    // Last, because thr is used up to here and this count may be what keeps it alive.
    if (timed_.erase(thr)) {
        thr->decrease_access_count();
    }
}

bool condvar::suspend_thread(thread *thr) {
    // wait_obj and timed_ stay as they are, so a timeout still ends the wait of a suspended
    // thread.
    waits_.remove(thr);
    suspended_.insert(suspended_.begin(), thr);
    thr->state = thread_state::wait_condvar_suspend;
    return true;
}

bool condvar::unsuspend_thread(thread *thr) {
    std::erase(suspended_, thr);
    waits_.push(thr);
    thr->state = thread_state::wait_condvar;
    return true;
}

void condvar::snapshot_state(state_archive &archive) {
    kernel_obj::snapshot_state(archive);
    archive.visit(waits_.raw());
    archive.visit(suspended_);
    archive(holder_);
    archive.visit(timed_);
}

} // namespace tavrin::kernel
