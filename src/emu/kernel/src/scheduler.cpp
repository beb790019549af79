/*
 * Picks the thread that runs next and moves the core over to it. Ready threads sit in circular
 * lists, one per priority, with a bit mask that marks the lists in use. schedule() and dewait()
 * link a thread and ask the kernel for a reschedule; reschedule() then takes the head of the
 * highest list and switch_context() swaps registers and address space. A running thread stays
 * linked in its list, and leaves it when it waits, blocks in sleep() or stops. Switching expects
 * kern_lock to be held, as idling releases it.
 */
#include <kernel/kernel.h>
#include <kernel/ntimer.h>
#include <kernel/process.h>
#include <kernel/scheduler.h>
#include <kernel/thread.h>

#include <common/log.h>

#include <mem/mem.h>
#include <mem/mmu.h>

#include <bit>

namespace tavrin::kernel {

thread_scheduler::thread_scheduler(kernel_system *kern, ntimer *timing, arm::core *cpu)
    : timing_(timing), kern_(kern), run_core_(cpu) {
    idle_event_.reset();
    if (timing_) {
        wakeup_evt_ = timing_->get_register_event("SchedulerWakeUpThread");
        if (wakeup_evt_ < 0) {
            wakeup_evt_ = timing_->register_event(
                "SchedulerWakeUpThread",
                [kern](u64 uid, s32) {
                    const std::lock_guard<std::mutex> guard(kern->kern_lock);
                    auto *thr = kern->get_by_id<thread>(object_type::thread, uid);
                    if (thr && thr->exit_type == entity_exit_type::pending) {
                        thr->notify_sleep(0);
                    }
                },
                true);
        }
    }
}

thread_scheduler::~thread_scheduler() {
    stop_idling();
    // The wake-up callback reaches this scheduler's kernel, which may go next.
    if (timing_ && wakeup_evt_ >= 0) {
        timing_->remove_event(wakeup_evt_);
    }
}

bool thread_scheduler::idling_enabled() const { return kern_->should_core_idle_when_inactive(); }

void thread_scheduler::wake_idler() {
    if (idling_enabled() && !crr_thread_) {
        idle_event_.set();
    }
}

void thread_scheduler::stop_idling() {
    if (idling_enabled()) {
        idle_event_.set();
    }
}

// Appends at the tail, which is head->ready_prev, so threads of equal priority keep their order of
// arrival. The priority must be from 0 to 63, as next_ready_thread() scans two mask words.
// Priority 37 sets bit 5 of word 1.
void thread_scheduler::link_ready(thread *thr) {
    const int pri = thr->real_priority;
    thread *&head = readys_[pri];
    if (!head) {
        head = thr;
        thr->ready_next = thr->ready_prev = thr;
        ready_mask_[pri / 32] |= 1u << (pri % 32);
    } else {
        thread *tail = head->ready_prev;
        tail->ready_next = thr;
        thr->ready_prev = tail;
        thr->ready_next = head;
        head->ready_prev = thr;
    }
    thr->ready_linked = true;
    thr->ready_ring = pri;
}

// A lone thread links to itself and must be the head. In a longer ring it may sit anywhere, so
// both neighbours have to point back at it.
bool thread_scheduler::on_recorded_ring(const thread *thr) const {
    const int pri = thr->ready_ring;
    if (pri < 0 || pri >= static_cast<int>(readys_.size()) || !readys_[pri] || !thr->ready_next ||
        !thr->ready_prev) {
        return false;
    }
    if (thr->ready_next == thr) {
        return readys_[pri] == thr;
    }
    return thr->ready_next->ready_prev == thr && thr->ready_prev->ready_next == thr;
}

void thread_scheduler::unlink_ready(thread *thr) {
    if (!thr->ready_linked) {
        return;
    }
    // The thread names its ring, so a priority change since it was queued
    // does not lose it.
    const int pri = thr->ready_ring;
    if (!on_recorded_ring(thr)) {
        LOG_ERROR(kernel, "Thread {} is not on the ready ring {} it records", thr->name(), pri);
    } else if (thr->ready_next == thr) {
        readys_[pri] = nullptr;
        ready_mask_[pri / 32] &= ~(1u << (pri % 32));
    } else {
        thr->ready_prev->ready_next = thr->ready_next;
        thr->ready_next->ready_prev = thr->ready_prev;
        if (readys_[pri] == thr) {
            readys_[pri] = thr->ready_next;
        }
    }
    thr->ready_prev = thr->ready_next = nullptr;
    thr->ready_linked = false;
    thr->ready_ring = -1;
}

// Neither sets the state nor asks for a reschedule, unlike schedule(); both are left to the
// caller.
void thread_scheduler::queue_thread_ready(thread *thr) {
    link_ready(thr);
    wake_idler();
}

void thread_scheduler::dequeue_thread_from_ready(thread *thr) { unlink_ready(thr); }

bool thread_scheduler::schedule(thread *thr) {
    if (thr->state == thread_state::run || thr->state == thread_state::ready ||
        thr->state == thread_state::hold_mutex_pending) {
        return false;
    }
    thr->state = thread_state::ready;
    link_ready(thr);
    wake_idler();
    kern_->prepare_reschedule();
    return true;
}

// Takes the thread off its ring without writing its state. The caller has to set the waiting state
// after this call, since one set before makes it return false, and before the next switch, which
// turns run into ready.
bool thread_scheduler::wait(thread *thr) {
    // A ready thread is taken off its ring too, or suspending one that is not
    // running would do nothing.
    switch (thr->state) {
    case thread_state::wait:
    case thread_state::wait_fast_sema:
    case thread_state::wait_mutex:
        return false;
    default:
        break;
    }
    unlink_ready(thr);
    kern_->prepare_reschedule();
    return true;
}

bool thread_scheduler::dewait(thread *thr) {
    if (thr->ready_linked || thr->state == thread_state::run || thr->state == thread_state::ready ||
        thr->state == thread_state::stop) {
        return false;
    }
    thr->state = thread_state::ready;
    thr->timeslice_remaining = thr->time_slice;
    link_ready(thr);
    wake_idler();
    kern_->prepare_reschedule();
    return true;
}

bool thread_scheduler::sleep(thread *thr, u32 us, bool block) {
    if (thr != crr_thread_) {
        return false;
    }
    // Without block the thread keeps its state and its place on the ring, and only the timer is
    // started.
    if (block) {
        if (thr->state == thread_state::wait || thr->state == thread_state::ready) {
            return false;
        }
        thr->state = thread_state::wait;
        unlink_ready(thr);
        kern_->prepare_reschedule();
    }
    if (timing_) {
        timing_->schedule_event(us, wakeup_evt_, thr->unique_id());
    }
    return true;
}

void thread_scheduler::unschedule_wakeup() {
    if (crr_thread_ && timing_) {
        timing_->unschedule_event(wakeup_evt_, crr_thread_->unique_id());
    }
}

void thread_scheduler::unschedule(thread *thr) { unlink_ready(thr); }

bool thread_scheduler::stop(thread *thr) {
    if (timing_) {
        // Withdrawn first, so no timer is left to wake a stopped thread.
        timing_->unschedule_event(wakeup_evt_, thr->unique_id());
    }
    unlink_ready(thr);
    thr->state = thread_state::stop;
    if (thr == crr_thread_) {
        kern_->prepare_reschedule();
    }
    return true;
}

thread *thread_scheduler::next_ready_thread() {
    for (int w = 1; w >= 0; --w) {
        if (ready_mask_[w]) {
            // The highest set bit is the highest ready priority. With 5 and 37 ready, word 1 holds
            // only bit 5, countl_zero gives 26, and 32 + 31 - 26 is 37. The thread stays on its
            // ring.
            return readys_[w * 32 + 31 - std::countl_zero(ready_mask_[w])];
        }
    }
    return nullptr;
}

void thread_scheduler::reschedule() {
    thread *cand = next_ready_thread();
    // A head with no slice left gives way only if its ring has another thread. With A, B, C and A
    // used up, the head moves to B, and A, its slice refilled, becomes the tail without relinking.
    // A lone thread just goes on.
    if (cand && cand->timeslice_remaining == 0 && cand->ready_next != cand) {
        cand->timeslice_remaining = cand->time_slice;
        readys_[cand->ready_ring] = cand->ready_next;
        cand = cand->ready_next;
    }
    // Such threads have to leave the ring, or next_ready_thread() would return the same one
    // forever.
    while (cand && (!cand->own_process || !cand->own_process->has_address_space())) {
        unlink_ready(cand);
        cand = next_ready_thread();
    }
    switch_context(crr_thread_, cand);
}

void thread_scheduler::switch_context(thread *old_thr, thread *new_thr) {
    if (old_thr) {
        old_thr->real_time_active_end();
        if (run_core_) {
            run_core_->save_context(old_thr->ctx);
        }
        // A state set by sleep() or stop() is kept. A thread that was merely preempted becomes
        // ready and needs no linking, as it is still on its ring.
        if (old_thr->state == thread_state::run) {
            old_thr->state = thread_state::ready;
        }
        crr_thread_ = nullptr;
        old_thr->decrease_access_count();
    }
    if (!new_thr) {
        crr_thread_ = nullptr;
        if (idling_enabled()) {
            // The lock is released while waiting, since the wake-up callback takes it before it
            // wakes a thread. On return no thread is current, so another reschedule() has to pick
            // one.
            kern_->kern_lock.unlock();
            idle_event_.wait();
            kern_->kern_lock.lock();
        }
        return;
    }
    crr_thread_ = new_thr;
    new_thr->state = thread_state::run;
    new_thr->increase_access_count();
    new_thr->real_time_active_begin();
    // crr_process_ survives idling, so going back to a thread of the same process skips the
    // address space switch.
    if (new_thr->own_process != crr_process_) {
        process *old_p = crr_process_;
        kern_->call_process_switch_callbacks(run_core_, old_p, new_thr->own_process);
        crr_process_ = new_thr->own_process;
        crr_process_->increase_access_count();
        if (old_p) {
            old_p->decrease_access_count();
        }
        if (run_core_) {
            make_space_current();
            run_core_->flush_tlb();
            run_core_->set_asid(static_cast<u32>(crr_process_->asid.value_or(0)));
        }
    }
    if (run_core_) {
        run_core_->load_context(new_thr->ctx);
    }
}

void thread_scheduler::make_space_current() {
    memory_system *mem = kern_->get_memory_system();
    if (!mem || !crr_process_ || !crr_process_->address_space()) {
        return;
    }
    if (mem::mmu_base *mmu = mem->get_mmu(run_core_)) {
        mmu->set_current_addr_space(*crr_process_->asid);
    }
}

void thread_scheduler::save_current_context() {
    if (crr_thread_ && run_core_) {
        run_core_->save_context(crr_thread_->ctx);
    }
}

void thread_scheduler::reload_current_context() {
    if (run_core_) {
        if (crr_process_ && crr_process_->has_address_space()) {
            make_space_current();
            run_core_->set_asid(static_cast<u32>(*crr_process_->asid));
        }
        run_core_->flush_tlb();
        run_core_->clear_instruction_cache();
        if (crr_thread_) {
            run_core_->load_context(crr_thread_->ctx);
        }
    }
    // Releases a switch_context() that is blocked in its idle wait.
    stop_idling();
}

// Follows none of the pointers, so the threads and processes may already be gone. Their ring
// fields and access counts are left as they were.
void thread_scheduler::forget_all() {
    readys_.fill(nullptr);
    ready_mask_.fill(0);
    crr_thread_ = nullptr;
    crr_process_ = nullptr;
}

void thread_scheduler::snapshot_state(state_archive &archive) {
    // Only the ring heads are here; the links between threads are fields of the threads
    // themselves.
    archive(readys_, ready_mask_, crr_thread_, crr_process_);
}

} // namespace tavrin::kernel
