#pragma once

#include <kernel/svc/call_support.h>
#include <kernel/kernel.h>
#include <kernel/object_ix.h>
#include <kernel/process.h>
#include <kernel/svc/executor.h>
#include <kernel/thread.h>

#include <system/epoc/des.h>

#include <optional>
#include <string>

namespace tavrin::epoc::svc::executor_detail {

// The record as the function reads it; a missing record reads as zeros.
inline zuv1_executor words_of(const zuv1_executor *record) { return record ? *record : zuv1_executor{}; }

inline kernel::process *process_of(kernel::thread *caller) { return caller ? caller->owning_process() : nullptr; }

using svc::guest_owner;
using svc::handle_opened;

// Returns a handle just opened through the descriptor of desc, or completes
// with fail when none could be opened.
inline int return_opened_handle(kernel_system *kern, request_status *status, kernel::thread *caller, address desc,
                                u32 handle, int fail) {
    if (!handle_opened(handle)) {
        return executor_complete(kern, status, caller, fail);
    }
    return executor_return_handle(kern, status, caller, desc, handle);
}

// Opens a handle to a newly made object and hands it back through word 0;
// an object nobody could get a handle to is destroyed again.
inline int return_new_object(kernel_system *kern, request_status *status, kernel::thread *caller, address desc,
                             kernel::kernel_obj *obj, kernel::owner_type owner) {
    const u32 handle = kern->open_handle_with_thread(caller, obj, owner);
    if (!handle_opened(handle)) {
        kern->destroy(obj);
        return executor_complete(kern, status, caller, error::general);
    }
    return executor_return_handle(kern, status, caller, desc, handle);
}

// Renames the thread or process of word0 to the name of word1; -8 for a handle
// of another kind, -6 for an unreadable name.
template <typename T>
int rename_request(kernel_system *kern, const zuv1_executor *record, request_status *status, kernel::thread *caller) {
    const zuv1_executor w = words_of(record);
    T *target = svc::object_of<T>(kern, w.word0);
    if (!target) {
        return executor_complete(kern, status, caller, error::bad_handle);
    }
    const auto name = executor_name(caller, w.word1);
    if (!name) {
        return executor_complete(kern, status, caller, error::argument);
    }
    target->rename(*name);
    return executor_complete(kern, status, caller, 0);
}

enum class logon_kind { logon, cancel, rendezvous };

// A logon, its cancel or a rendezvous logon on the thread or process of
// word0, with the request status of word1; -8 for a handle of another kind.
template <typename T>
int logon_request(kernel_system *kern, const zuv1_executor *record, request_status *status, kernel::thread *caller,
                  logon_kind kind) {
    const zuv1_executor w = words_of(record);
    T *target = svc::object_of<T>(kern, w.word0);
    if (!target) {
        return executor_complete(kern, status, caller, error::bad_handle);
    }
    if (kind == logon_kind::cancel) {
        target->logon_cancel(w.word1, false);
    } else {
        target->logon(w.word1, kind == logon_kind::rendezvous);
    }
    return executor_complete(kern, status, caller, 0);
}

} // namespace tavrin::epoc::svc::executor_detail
