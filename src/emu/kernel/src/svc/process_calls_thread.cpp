/*
 * Carries out the guest's calls on threads: creation, handles, priority, suspend and resume,
 * request signals, logon, kill, and time or stack queries. Handlers that take a handle resolve it
 * to a thread and return early when there is none. Creation is the longest path: it reads the name
 * and record from the caller, makes the thread, checks its stack and opens a handle, and undoes
 * the thread if either of the last two steps fails. Descriptors are read from the calling process,
 * while completing a request writes into the target thread's process.
 */
#include <kernel/svc/call_support.h>
#include <kernel/svc/process_calls.h>

#include <bridge/guest_copy.h>

#include <common/cvt.h>
#include <common/log.h>
#include <kernel/chunk.h>
#include <kernel/kernel.h>
#include <kernel/svc_registration.h>
#include <kernel/ntimer.h>
#include <kernel/process.h>
#include <kernel/scheduler.h>
#include <kernel/thread.h>

#include <cstring>

namespace tavrin::epoc {

namespace {

// Both 0xFFFFFFFE and 0xFFFFFFFF count as failed handles, which is why callers compare with >=
// instead of ==.
constexpr u32 handle_failed = 0xFFFFFFFE;

} // namespace

namespace svc::process_detail {

// A thread over a memory model whose stack did not come into being.
bool stack_missing(kernel::thread *thr) {
    // Without a memory system or its control there is no stack to expect, so the thread is
    // accepted as it is.
    memory_system *mem = thr->mem;
    if (!mem || !mem->get_control()) {
        return false;
    }
    kernel::chunk *stack = thr->get_stack_chunk();
    // A chunk alone is not enough. The size must hold the stack metadata, and the chunk must have
    // the full size committed: 0x1000 committed for a stack of 0x2000 counts as missing.
    return !stack || thr->stack_size < kernel::stack_metadata_size || stack->committed() < thr->stack_size;
}

// Undoes a thread creation that failed after the thread existed.
void discard_thread(kernel_system *kern, kernel::thread *thr) {
    // The owner is fetched before the destroy, as the thread can't be asked for it afterwards.
    kernel::process *pr = thr->owning_process();
    kern->destroy(thr);
    // The failed thread must not stay in the count, since thread_user_exiting compares it with 1.
    // The test for zero keeps the count from dropping below it.
    if (pr && pr->thread_count > 0) {
        pr->thread_count--;
    }
}

} // namespace svc::process_detail

using svc::process_detail::discard_thread;
using svc::process_detail::stack_missing;

// Everything that can be refused from the arguments is checked before the thread exists, so those
// early returns have nothing to undo.
int thread_create(kernel_system *kern, ptr<desc<char>> name, kernel::owner_type owner,
                  ptr<thread_create_info_expand> info) {
    // The guest may not place handles in the kernel's table.
    if (!svc::guest_owner(owner)) {
        return error::argument;
    }
    kernel::process *pr = kern->crr_process();
    if (!pr) {
        return error::general;
    }
    const auto raw_name = svc::read_des<char>(pr, name.ptr_address);
    const auto record = hle::read_guest_value<thread_create_info_expand>(pr, info.ptr_address);
    if (!raw_name || !record) {
        return error::argument;
    }
    // The name ends at its first NUL. With no NUL, find gives npos and substr keeps the whole
    // text; a name that starts with a NUL becomes empty and gets the default below.
    std::string thread_name = raw_name->substr(0, raw_name->find('\0'));
    if (thread_name.empty()) {
        thread_name = "AnonymousThread";
    }
    // Sizes are sign-extended and then narrowed as the kernel keeps them.
    const auto size = [](s32 v) { return static_cast<u32>(static_cast<s64>(v)); };
    auto *thr = kern->create<kernel::thread>(kern->get_memory_system(), kern->get_ntimer(), pr,
                                             kernel::access_type::local_access, thread_name, record->entry_point,
                                             size(record->stack_size), size(record->heap_min_size),
                                             size(record->heap_max_size), false, record->user_data,
                                             record->allocator, 0);
    // The stack is checked before a handle is opened, so a thread that can't run is dropped
    // without the guest having held a handle to it.
    if (stack_missing(thr)) {
        LOG_ERROR(kernel, "Unable to make the stack of thread {} (size 0x{:x})", thread_name, record->stack_size);
        discard_thread(kern, thr);
        return error::no_memory;
    }
    const u32 h = kern->open_handle_guest(thr, owner);
    // With no handle the guest could not reach the new thread, so it is taken back instead of
    // being left behind.
    if (h >= handle_failed) {
        discard_thread(kern, thr);
        return error::general;
    }
    LOG_TRACE(kernel, "Thread {} created with start pc = 0x{:x}, stack size = 0x{:x}", thread_name,
              record->entry_point, record->stack_size);
    return static_cast<int>(h);
}

int thread_id(kernel_system *kern, u32 handle) {
    kernel::thread *thr = svc::object_of<kernel::thread>(kern, handle);
    return thr ? static_cast<int>(static_cast<u32>(thr->unique_id())) : error::bad_handle;
}

// An unknown id gives not_found; a thread that exists but gets no handle gives general. The thread
// was there before the call, so nothing is undone on failure.
int thread_open_by_id(kernel_system *kern, u32 id, kernel::owner_type owner) {
    auto *thr = kern->get_by_id<kernel::thread>(kernel::object_type::thread, id);
    if (!thr) {
        LOG_ERROR(kernel, "Unable to find thread with ID: {}", id);
        return error::not_found;
    }
    const u32 h = kern->open_handle_guest(thr, owner);
    if (h >= handle_failed) {
        return error::general;
    }
    return static_cast<int>(h);
}

int thread_process(kernel_system *kern, u32 handle) {
    kernel::thread *thr = svc::object_of<kernel::thread>(kern, handle);
    if (!thr || !thr->owning_process()) {
        return error::bad_handle;
    }
    // The new handle is always opened with the thread owner type, as this call takes no owner from
    // the guest.
    const u32 h = kern->mirror(thr->owning_process(), kernel::owner_type::thread);
    if (h >= handle_failed) {
        return error::general;
    }
    return static_cast<int>(h);
}

// The answer comes from the current thread's own handle table; with no current thread it is 0.
int last_thread_handle(kernel_system *kern) {
    kernel::thread *thr = kern->crr_thread();
    return thr ? static_cast<int>(thr->thread_handles.last_handle()) : 0;
}

int thread_rename(kernel_system *kern, u32 handle, ptr<desc<char>> name) {
    kernel::thread *thr = svc::object_of<kernel::thread>(kern, handle);
    if (!thr) {
        return error::bad_handle;
    }
    const auto new_name = svc::read_des<char>(kern->crr_process(), name.ptr_address);
    if (!new_name) {
        return error::argument;
    }
    // Logged before the rename, while the old name can still be read.
    LOG_TRACE(kernel, "Thread with last name: {} renamed to {}", thr->name(), *new_name);
    thr->rename(*new_name);
    return 0;
}

void thread_security_info(kernel_system *kern, u32 handle, ptr<security_info> info) {
    kernel::thread *thr = svc::object_of<kernel::thread>(kern, handle);
    if (!thr || !thr->owning_process()) {
        LOG_ERROR(kernel, "Thread handle invalid 0x{:x}", handle);
        return;
    }
    // A thread has no security record of its own here; the answer is that of the process it
    // belongs to.
    hle::write_guest_value(kern->crr_process(), info.ptr_address, thr->owning_process()->get_sec_info());
}

int thread_priority(kernel_system *kern, u32 handle) {
    kernel::thread *thr = svc::object_of<kernel::thread>(kern, handle);
    return thr ? thr->priority : error::bad_handle;
}

// A bad handle is ignored without a log line, and the call returns nothing that would tell the
// guest.
void thread_set_priority(kernel_system *kern, u32 handle, s32 priority) {
    if (kernel::thread *thr = svc::object_of<kernel::thread>(kern, handle)) {
        thr->set_priority(priority);
    }
}

void thread_set_priority_zuv1(kernel_system *kern, s32 priority, u32 handle) {
    thread_set_priority(kern, handle, priority);
}

// The handle names a thread, but the priority is set on its whole process and so touches the other
// threads there as well.
void thread_set_process_priority_zuv1(kernel_system *kern, s32 priority, u32 handle) {
    kernel::thread *thr = svc::object_of<kernel::thread>(kern, handle);
    if (thr && thr->owning_process()) {
        svc::process_detail::set_process_priority(thr->owning_process(), priority);
    }
}

void thread_resume(kernel_system *kern, u32 handle) {
    kernel::thread *thr = svc::object_of<kernel::thread>(kern, handle);
    if (!thr) {
        LOG_ERROR(kernel, "invalid thread handle 0x{:x}", handle);
        return;
    }
    // A thread still in its create state has not been scheduled yet, so its first resume hands it
    // to the scheduler. Later ones go through the thread's own resume.
    if (thr->state == kernel::thread_state::create) {
        kern->get_thread_scheduler()->schedule(thr);
    } else {
        thr->resume();
    }
}

void thread_suspend(kernel_system *kern, u32 handle) {
    kernel::thread *thr = svc::object_of<kernel::thread>(kern, handle);
    if (!thr) {
        LOG_ERROR(kernel, "invalid thread handle 0x{:x}", handle);
        return;
    }
    // A thread that has not been started is left alone, so a suspend sent before the first resume
    // does not hold it back.
    if (thr->state != kernel::thread_state::create) {
        thr->suspend();
    }
}

u32 thread_flags(kernel_system *kern, u32 handle) {
    kernel::thread *thr = svc::object_of<kernel::thread>(kern, handle);
    if (!thr) {
        LOG_ERROR(kernel, "invalid thread handle 0x{:x}", handle);
        return 0;
    }
    return thr->flags;
}

void thread_set_flags(kernel_system *kern, u32 handle, u32 clear_mask, u32 set_mask) {
    kernel::thread *thr = svc::object_of<kernel::thread>(kern, handle);
    if (!thr) {
        LOG_ERROR(kernel, "invalid thread handle 0x{:x}", handle);
        return;
    }
    // Set wins over clear for a bit in both masks: flags 1100 with clear 0100 and set 0101 gives
    // 1000, then 1101.
    thr->flags = (thr->flags & ~clear_mask) | set_mask;
}

void thread_set_flags_zuv1(kernel_system *kern, u32 clear_mask, u32 set_mask, u32 handle) {
    thread_set_flags(kern, handle, clear_mask, set_mask);
}

void thread_request_signal(kernel_system *kern, u32 handle) {
    kernel::thread *thr = svc::object_of<kernel::thread>(kern, handle);
    if (!thr) {
        LOG_ERROR(kernel, "Thread not found with handle {}", handle);
        return;
    }
    // Adds a single request signal without writing a status word, unlike
    // thread_request_complete_zuv1.
    thr->signal_request(1);
}

int thread_request_count(kernel_system *kern, u32 handle) {
    kernel::thread *thr = svc::object_of<kernel::thread>(kern, handle);
    if (!thr) {
        LOG_ERROR(kernel, "Thread with handle 0x{:X} not found, returning 0", handle);
        return 0;
    }
    return thr->request_count();
}

// Completes a request of the thread: status_var points to a word holding the address of the
// status. The code is written to that address, the word is set to zero, and the thread is
// signalled.
void thread_request_complete_zuv1(kernel_system *kern, u32 *status_var, s32 code, u32 handle) {
    kernel::thread *thr = svc::object_of<kernel::thread>(kern, handle);
    if (!thr) {
        return;
    }
    // Starting from 0 lets a null pointer and a word that holds zero fail by the same test, so the
    // write back to status_var below is never reached with null.
    u32 status = 0;
    if (status_var) {
        std::memcpy(&status, status_var, 4);
    }
    // The status lives in the target's address space, not the caller's.
    if (status == 0 || !hle::write_guest_value(thr->owning_process(), status, code)) {
        LOG_ERROR(kernel, "Status for request complete is null!");
        return;
    }
    const u32 zero = 0;
    std::memcpy(status_var, &zero, 4);
    // The signal comes last, so the code is already in the status word when the thread wakes to
    // look at it. A failed write returns earlier and sends no signal.
    thr->signal_request(1);
}

void thread_logon(kernel_system *kern, u32 handle, status_ptr status, bool rendezvous) {
    if (kernel::thread *thr = svc::object_of<kernel::thread>(kern, handle)) {
        thr->logon(status.ptr_address, rendezvous);
    }
}

// The handle is checked first; a thread that finds no logon to cancel gives general.
int thread_logon_cancel(kernel_system *kern, u32 handle, status_ptr status, bool rendezvous) {
    kernel::thread *thr = svc::object_of<kernel::thread>(kern, handle);
    if (!thr) {
        return error::bad_handle;
    }
    return thr->logon_cancel(status.ptr_address, rendezvous) ? 0 : error::general;
}

void thread_rendezvous(kernel_system *kern, s32 reason) {
    if (kernel::thread *thr = kern->crr_thread()) {
        thr->rendezvous(reason);
    }
}

int thread_kill(kernel_system *kern, u32 handle, kernel::entity_exit_type type, s32 reason,
                ptr<desc<char>> category) {
    kernel::thread *thr = svc::object_of<kernel::thread>(kern, handle);
    if (!thr) {
        return error::bad_handle;
    }
    kernel::process *caller = kern->crr_process();
    kernel::process *target = thr->owning_process();
    // Ending another process's thread needs the same right as ending the process.
    if (target != caller && (!caller || !caller->satisfy(epoc::power_mgmt_policy))) {
        LOG_ERROR(kernel, "Thread kill failed, process {} doesn't have enough capability to kill thread {}",
                  caller ? caller->name() : std::string{}, thr->name());
        return error::permission_denied;
    }
    // "None" is kept both for a null address and for a descriptor that can't be read, so neither
    // one stops the kill. In process_kill an unreadable descriptor gives an empty category
    // instead.
    std::u16string cat = u"None";
    if (category.ptr_address != 0) {
        if (const auto bytes = svc::read_des<char>(caller, category.ptr_address)) {
            cat = common::utf8_to_ucs2(*bytes);
        }
    }
    thr->kill(type, cat, reason);
    return 0;
}

// The exit type and the error code share the return value; a bad handle gives not_found here,
// where most handlers give bad_handle.
int thread_exit_type(kernel_system *kern, u32 handle) {
    kernel::thread *thr = svc::object_of<kernel::thread>(kern, handle);
    return thr ? static_cast<int>(thr->exit_type) : error::not_found;
}

int thread_exit_reason(kernel_system *kern, u32 handle) {
    kernel::thread *thr = svc::object_of<kernel::thread>(kern, handle);
    return thr ? thr->exit_reason : error::not_found;
}

// Answers 1 when the current process is down to a single thread, so the caller would be the last
// to leave, and 0 otherwise or with no process. The reason does not affect the answer.
int thread_user_exiting(kernel_system *kern, s32 reason) {
    static_cast<void>(reason);
    kernel::process *pr = kern->crr_process();
    return (pr && pr->thread_count == 1) ? 1 : 0;
}

int thread_get_cpu_time(kernel_system *kern, u32 handle, u64 *time) {
    kernel::thread *thr = svc::object_of<kernel::thread>(kern, handle);
    if (!thr) {
        LOG_ERROR(kernel, "Thread with handle 0x{:X} not found!", handle);
        return error::bad_handle;
    }
    if (!time) {
        return error::argument;
    }
    // The stored time leaves out the stretch now running, so that is added for the current thread.
    // With 500 stored, a start at 1000 and a clock of 1200, the answer is 700.
    u64 total = thr->active_time;
    if (thr == kern->crr_thread() && kern->get_ntimer()) {
        const u64 now = kern->get_ntimer()->microseconds();
        // The values are unsigned, so a clock behind the start would wrap to a huge time if
        // subtracted; the stored total is given instead.
        if (now > thr->active_begin) {
            total += now - thr->active_begin;
        }
    }
    // The guest word need not be 8-byte aligned.
    std::memcpy(static_cast<void *>(time), &total, sizeof(total));
    return 0;
}

// The handle is checked before the pointer, so a call with both wrong reports the bad handle.
int thread_stack_info(kernel_system *kern, u32 handle, kernel::guest_stack_info *info) {
    kernel::thread *thr = svc::object_of<kernel::thread>(kern, handle);
    if (!thr) {
        LOG_ERROR(kernel, "Thread with handle 0x{:X} not found!", handle);
        return error::bad_handle;
    }
    if (!info) {
        return error::argument;
    }
    const kernel::stack_info stack = thr->get_stack_info();
    const kernel::guest_stack_info out{stack.metadata, stack.base, stack.base};
    // The record is built whole in a local and copied as bytes, so the guest's address need not be
    // aligned for its type.
    std::memcpy(static_cast<void *>(info), &out, sizeof(out));
    return 0;
}

} // namespace tavrin::epoc
