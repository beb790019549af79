/*
 * Serves guest calls on semaphores, mutexes and condition variables, and on the request count of
 * the calling thread. The create calls share one path: read the name, create the object, open a
 * handle, and destroy the object again if no handle could be opened. The other calls resolve a
 * handle to the expected type and forward to the object. Calls ending in zuv1 work on the separate
 * legacy types, with their own wait, signal and count handlers. Handlers without a return value
 * mostly ignore a bad handle, though the condition variable ones log it.
 */
#include <kernel/svc/call_support.h>
#include <kernel/svc/handlers.h>
#include <kernel/svc/sync.h>

#include <bridge/bridge.h>
#include <bridge/guest_copy.h>

#include <kernel/kernel.h>
#include <kernel/legacy/sync_object.h>
#include <kernel/object_ix.h>
#include <kernel/process.h>
#include <kernel/sync.h>
#include <kernel/thread.h>

#include <common/algorithm.h>
#include <common/log.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

namespace tavrin::epoc {

namespace {

// A count given to a signal is capped so that a hostile value cannot stall
// the OS thread; no guest has this many waiters.
constexpr int max_signal_count = 0x10000;

// A negative count becomes 0 and a large one is cut: -5 gives 0, 3 stays 3, and 70000 gives 65536.
int clamp_signal_count(int count) { return std::clamp(count, 0, max_signal_count); }

// The defaults describe an anonymous local object, which read_object_name returns unchanged when
// there is no name to read.
struct object_name {
    std::string name;
    kernel::access_type access = kernel::access_type::local_access;
};

// A name address that maps to nothing makes an anonymous local object; a
// readable descriptor a global one, even when empty. A descriptor whose data
// does not map is refused.
std::optional<object_name> read_object_name(kernel_system *kern, ptr<desc<char>> name) {
    kernel::process *pr = kern->crr_process();
    if (!hle::get_raw_pointer(pr, name.ptr_address)) {
        return object_name{};
    }
    // The test above covers only the address of the descriptor; this read can still fail on the
    // text it refers to, and the create calls report that as bad_descriptor.
    auto text = svc::read_des<char>(pr, name.ptr_address);
    if (!text) {
        return std::nullopt;
    }
    return object_name{std::move(*text), kernel::access_type::global_access};
}

// No value is refused: 0 means the process, and anything else, negative numbers included, means
// the thread.
kernel::owner_type handle_owner(s32 owner) {
    return owner == 0 ? kernel::owner_type::process : kernel::owner_type::thread;
}

// An object nobody can reach is not left behind in the kernel's list.
int handle_or_error(kernel_system *kern, kernel::kernel_obj *obj, s32 owner) {
    // From here on the object belongs to this function. On failure it is destroyed, so callers
    // must not use their pointer after the call.
    const u32 handle = kern->open_handle(obj, handle_owner(owner));
    if (!svc::handle_opened(handle)) {
        kern->destroy(obj);
        return error::general;
    }
    return static_cast<int>(handle);
}

} // namespace

int semaphore_create(kernel_system *kern, ptr<desc<char>> name, int init_count, s32 owner) {
    const auto obj_name = read_object_name(kern, name);
    if (!obj_name) {
        return error::bad_descriptor;
    }
    // Objects without a name are left out of the search; otherwise a second anonymous semaphore
    // could be taken for a duplicate of the first.
    if (!obj_name->name.empty()) {
        for (const auto &existing : kern->list(kernel::object_type::sema)) {
            // Case does not count: if a semaphore with the full name Lock exists, asking for LOCK
            // gives already_exists.
            if (common::equal_ignore_case(existing->full_name(), obj_name->name)) {
                return error::already_exists;
            }
        }
    }
    auto *sema =
        kern->create<kernel::semaphore>(kern->crr_process(), obj_name->name, init_count, obj_name->access);
    return handle_or_error(kern, sema, owner);
}

int mutex_create(kernel_system *kern, ptr<desc<char>> name, s32 owner) {
    const auto obj_name = read_object_name(kern, name);
    if (!obj_name) {
        return error::bad_descriptor;
    }
    auto *mut = kern->create<kernel::mutex>(kern->get_ntimer(), kern->crr_process(), obj_name->name, false,
                                            obj_name->access);
    return handle_or_error(kern, mut, owner);
}

// As with the other create calls, an unmapped name address is no error and gives a local object,
// while a descriptor with unreadable text stops the call before anything is created.
int condvar_create(kernel_system *kern, ptr<desc<char>> name, s32 owner) {
    const auto obj_name = read_object_name(kern, name);
    if (!obj_name) {
        return error::bad_descriptor;
    }
    auto *cv =
        kern->create<kernel::condvar>(kern->get_ntimer(), kern->crr_process(), obj_name->name, obj_name->access);
    return handle_or_error(kern, cv, owner);
}

int semaphore_wait(kernel_system *kern, u32 handle, int timeout) {
    auto *sema = svc::object_of<kernel::semaphore>(kern, handle);
    if (!sema) {
        return error::bad_handle;
    }
    // Any value but 0 is a limit in unsigned microseconds.
    sema->wait(static_cast<u32>(timeout));
    // wait() hands nothing back to this function, so 0 says only that the handle was good, not how
    // the wait ended.
    return 0;
}

void semaphore_signal(kernel_system *kern, u32 handle) {
    if (auto *sema = svc::object_of<kernel::semaphore>(kern, handle)) {
        sema->signal(1);
    }
}

void semaphore_signal_n(kernel_system *kern, u32 handle, int count) {
    if (auto *sema = svc::object_of<kernel::semaphore>(kern, handle)) {
        // The cap matters here because the count comes straight from the guest. A count of 0 or
        // less reaches the semaphore as 0.
        sema->signal(clamp_signal_count(count));
    }
}

// Looks the handle up as a legacy semaphore and, unlike semaphore_wait, takes no time limit.
int semaphore_wait_zuv1(kernel_system *kern, u32 handle) {
    auto *sema = svc::object_of<kernel::legacy::semaphore>(kern, handle);
    if (!sema) {
        return error::bad_handle;
    }
    sema->wait();
    return 0;
}

void semaphore_signal_zuv1(kernel_system *kern, u32 handle) {
    if (auto *sema = svc::object_of<kernel::legacy::semaphore>(kern, handle)) {
        sema->signal(1);
    }
}

// Takes the count first and the handle second, the reverse of semaphore_signal_n. Handlers receive
// their arguments in the order declared, so the two must not be swapped to match.
void semaphore_signal_n_zuv1(kernel_system *kern, int count, u32 handle) {
    if (auto *sema = svc::object_of<kernel::legacy::semaphore>(kern, handle)) {
        sema->signal(clamp_signal_count(count));
    }
}

int semaphore_count_zuv1(kernel_system *kern, u32 handle) {
    auto *sema = svc::object_of<kernel::legacy::semaphore>(kern, handle);
    return sema ? sema->count() : error::bad_handle;
}

int mutex_wait(kernel_system *kern, u32 handle) {
    auto *mut = svc::object_of<kernel::mutex>(kern, handle);
    kernel::thread *thr = kern->crr_thread();
    // A missing current thread gives the same error as a bad handle, because the mutex needs a
    // thread to wait for it.
    if (!mut || !thr) {
        return error::bad_handle;
    }
    mut->wait(thr);
    return 0;
}

// The timeout picks one of four paths: -1 tries once and returns error_timed_out if the mutex is
// taken, anything lower is an argument error, 0 waits without a limit, and a positive value such
// as 500 waits for at most that long.
int mutex_wait_ver2(kernel_system *kern, u32 handle, int timeout) {
    auto *mut = svc::object_of<kernel::mutex>(kern, handle);
    kernel::thread *thr = kern->crr_thread();
    if (!mut || !thr) {
        return error::bad_handle;
    }
    if (timeout == -1) {
        return mut->try_wait(thr) ? 0 : kernel::error_timed_out;
    }
    if (timeout < -1) {
        return error::argument;
    }
    if (timeout == 0) {
        mut->wait(thr);
        return 0;
    }
    // Only positive values get this far, so the cast to u64 cannot turn a negative timeout into an
    // enormous one.
    mut->wait_for(static_cast<u64>(timeout));
    return 0;
}

void mutex_signal(kernel_system *kern, u32 handle) {
    auto *mut = svc::object_of<kernel::mutex>(kern, handle);
    if (kernel::thread *thr = kern->crr_thread(); mut && thr) {
        mut->signal(thr);
    }
}

int mutex_is_held(kernel_system *kern, u32 handle) {
    auto *mut = svc::object_of<kernel::mutex>(kern, handle);
    if (!mut) {
        return error::not_found;
    }
    // The first test is needed because a free mutex has a null holder, which would equal a null
    // current thread and wrongly count as held.
    return mut->holder() && mut->holder() == kern->crr_thread() ? 1 : 0;
}

int mutex_wait_zuv1(kernel_system *kern, u32 handle) {
    auto *mut = svc::object_of<kernel::legacy::mutex>(kern, handle);
    if (!mut) {
        return error::bad_handle;
    }
    mut->wait();
    return 0;
}

void mutex_signal_zuv1(kernel_system *kern, u32 handle) {
    if (auto *mut = svc::object_of<kernel::legacy::mutex>(kern, handle)) {
        mut->signal();
    }
}

// A bad handle gives not_found here, while semaphore_count_zuv1 gives bad_handle for the same
// case.
int mutex_count_zuv1(kernel_system *kern, u32 handle) {
    auto *mut = svc::object_of<kernel::legacy::mutex>(kern, handle);
    return mut ? mut->count() : error::not_found;
}

int condvar_wait(kernel_system *kern, u32 condvar_handle, u32 mutex_handle, int timeout) {
    auto *cv = svc::object_of<kernel::condvar>(kern, condvar_handle);
    auto *mut = svc::object_of<kernel::mutex>(kern, mutex_handle);
    kernel::thread *thr = kern->crr_thread();
    // Both objects and the thread are checked before the wait begins, so a bad mutex handle cannot
    // leave the thread waiting on the condition variable.
    if (!cv || !mut || !thr) {
        return error::bad_handle;
    }
    return cv->wait(thr, mut, timeout) ? 0 : error::general;
}

void condvar_signal(kernel_system *kern, u32 handle) {
    auto *cv = svc::object_of<kernel::condvar>(kern, handle);
    // The guest gets no result from this call, so the log line is the only trace of a bad handle.
    if (!cv) {
        LOG_ERROR(kernel, "Condition variable is null (handle={})", handle);
        return;
    }
    cv->signal();
}

void condvar_broadcast(kernel_system *kern, u32 handle) {
    auto *cv = svc::object_of<kernel::condvar>(kern, handle);
    if (!cv) {
        LOG_ERROR(kernel, "Condition variable is null (handle={})", handle);
        return;
    }
    cv->broadcast();
}

// Takes no handle: the wait is on the calling thread's own requests, which request_signal counts
// up.
void wait_for_any_request(kernel_system *kern) {
    if (kernel::thread *thr = kern->crr_thread()) {
        thr->wait_for_any_request();
    }
}

void request_signal(kernel_system *kern, int count) {
    if (kernel::thread *thr = kern->crr_thread()) {
        // Uses the same cap as the semaphore signals, so a negative count adds nothing.
        thr->signal_request(clamp_signal_count(count));
    }
}

} // namespace tavrin::epoc

namespace tavrin::epoc::svc {

// Legacy and current handlers are entered under different names, so both sets can be in the map at
// once.
void add_sync_handlers(handler_map &handlers) {
    add_handler<&epoc::semaphore_create>(handlers, "semaphore_create");
    add_handler<&epoc::mutex_create>(handlers, "mutex_create");
    add_handler<&epoc::condvar_create>(handlers, "condvar_create");
    add_handler<&epoc::semaphore_wait>(handlers, "semaphore_wait");
    add_handler<&epoc::semaphore_signal>(handlers, "semaphore_signal");
    add_handler<&epoc::semaphore_signal_n>(handlers, "semaphore_signal_n");
    add_handler<&epoc::semaphore_wait_zuv1>(handlers, "semaphore_wait_zuv1");
    add_handler<&epoc::semaphore_signal_zuv1>(handlers, "semaphore_signal_zuv1");
    add_handler<&epoc::semaphore_signal_n_zuv1>(handlers, "semaphore_signal_n_zuv1");
    add_handler<&epoc::semaphore_count_zuv1>(handlers, "semaphore_count_zuv1");
    add_handler<&epoc::mutex_wait>(handlers, "mutex_wait");
    add_handler<&epoc::mutex_wait_ver2>(handlers, "mutex_wait_ver2");
    add_handler<&epoc::mutex_signal>(handlers, "mutex_signal");
    add_handler<&epoc::mutex_is_held>(handlers, "mutex_is_held");
    add_handler<&epoc::mutex_wait_zuv1>(handlers, "mutex_wait_zuv1");
    add_handler<&epoc::mutex_signal_zuv1>(handlers, "mutex_signal_zuv1");
    add_handler<&epoc::mutex_count_zuv1>(handlers, "mutex_count_zuv1");
    add_handler<&epoc::condvar_wait>(handlers, "condvar_wait");
    add_handler<&epoc::condvar_signal>(handlers, "condvar_signal");
    add_handler<&epoc::condvar_broadcast>(handlers, "condvar_broadcast");
    add_handler<&epoc::wait_for_any_request>(handlers, "wait_for_any_request");
    add_handler<&epoc::request_signal>(handlers, "request_signal");
}

} // namespace tavrin::epoc::svc
