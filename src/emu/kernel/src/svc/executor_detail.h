#pragma once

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

// The object a handle names for the current thread, when of that type.
template <typename T>
T *object_of(kernel_system *kern, u32 handle, kernel::object_type type) {
    kernel::kernel_obj *obj = kern->get_kernel_obj_raw(handle, kern->crr_thread());
    if (!obj || obj->get_object_type() != type) {
        return nullptr;
    }
    return static_cast<T *>(obj);
}

inline bool handle_opened(u32 handle) { return handle < 0xFFFFFFFEu; }

// Returns a handle just opened through the descriptor of desc, or completes
// with fail when none could be opened.
inline int return_opened_handle(kernel_system *kern, request_status *status, kernel::thread *caller, address desc,
                                u32 handle, int fail) {
    if (!handle_opened(handle)) {
        return executor_complete(kern, status, caller, fail);
    }
    return executor_return_handle(kern, status, caller, desc, handle);
}

// The guest's owner words: 0 the process's table, 1 the thread's.
inline std::optional<kernel::owner_type> guest_owner(u32 value) {
    if (value > 1) {
        return std::nullopt;
    }
    return static_cast<kernel::owner_type>(value);
}

// A 16-bit descriptor's content; nothing when its header does not read.
inline std::optional<std::u16string> read_des16(kernel::process *pr, address header) {
    const desc<char16_t> d{header};
    if (!pr || header == 0 || !d.get_descriptor_type(pr)) {
        return std::nullopt;
    }
    return d.to_std_string(pr);
}

// Opens a handle to a newly made object and hands it back through word 0;
// an object nobody could get a handle to is destroyed again.
inline int return_new_object(kernel_system *kern, request_status *status, kernel::thread *caller, address desc,
                             kernel::kernel_obj *obj, kernel::owner_type owner) {
    const u32 handle = kern->open_handle_with_thread(caller, obj, owner);
    if (!handle_opened(handle)) {
        kern->destroy(obj);
        return executor_complete(kern, status, caller, -2);
    }
    return executor_return_handle(kern, status, caller, desc, handle);
}

// Renames the thread or process of word0 to the name of word1; -8 for a handle
// of another kind, -6 for an unreadable name.
template <typename T>
int rename_request(kernel_system *kern, const zuv1_executor *record, request_status *status, kernel::thread *caller,
                   kernel::object_type type) {
    const zuv1_executor w = words_of(record);
    T *target = object_of<T>(kern, w.word0, type);
    if (!target) {
        return executor_complete(kern, status, caller, -8);
    }
    const auto name = executor_name(caller, w.word1);
    if (!name) {
        return executor_complete(kern, status, caller, -6);
    }
    target->rename(*name);
    return executor_complete(kern, status, caller, 0);
}

enum class logon_kind { logon, cancel, rendezvous };

// A logon, its cancel or a rendezvous logon on the thread or process of
// word0, with the request status of word1; -8 for a handle of another kind.
template <typename T>
int logon_request(kernel_system *kern, const zuv1_executor *record, request_status *status, kernel::thread *caller,
                  kernel::object_type type, logon_kind kind) {
    const zuv1_executor w = words_of(record);
    T *target = object_of<T>(kern, w.word0, type);
    if (!target) {
        return executor_complete(kern, status, caller, -8);
    }
    if (kind == logon_kind::cancel) {
        target->logon_cancel(w.word1, false);
    } else {
        target->logon(w.word1, kind == logon_kind::rendezvous);
    }
    return executor_complete(kern, status, caller, 0);
}

} // namespace tavrin::epoc::svc::executor_detail
