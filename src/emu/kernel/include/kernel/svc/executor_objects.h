/*
 * Gives the object executor's handlers one common signature, so that calling code can treat them
 * alike: kernel, function number, zuv1_executor record, request status and calling thread.
 * Arguments particular to one operation are not parameters, so they have to come from the record.
 * The outcome goes two ways, into the status and back as the int. The two DLL functions at the end
 * follow the same storage rules as the calls in library_calls.h.
 */
#pragma once

#include <kernel/svc/executor.h>

namespace tavrin::epoc {

// First-generation executor functions for chunks, mutexes, semaphores,
// threads, sessions, handles and DLL thread-local storage. Each completes the
// request status and returns the code it completed with.

int chunk_create_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                      kernel::thread *caller);
int chunk_adjust_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                      kernel::thread *caller);
// The function itself fixes the kind of adjustment here, where chunk_adjust takes it as a type
// number: 0 adjusts with one value, 1 adjusts the double-ended way with two.
int chunk_adjust_double_ended_zuv1(kernel_system *kern, u32 function, zuv1_executor *record,
                                   request_status *status, kernel::thread *caller);
int mutex_create_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                      kernel::thread *caller);
int sema_create_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                     kernel::thread *caller);
int sema_open_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                   kernel::thread *caller);
int thread_create_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                       kernel::thread *caller);
int thread_rename_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                       kernel::thread *caller);
int thread_kill_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                     kernel::thread *caller);
// Kill and panic are two functions because the common signature has no place for an exit type;
// process_kill_zuv1 carries it as a sixth parameter instead.
int thread_panic_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                      kernel::thread *caller);
int thread_logon_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                      kernel::thread *caller);
int thread_logon_cancel_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                             kernel::thread *caller);
int session_create_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                        kernel::thread *caller);
int session_share_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                       kernel::thread *caller);
int open_object_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                     kernel::thread *caller);
int open_object_through_find_handle_zuv1(kernel_system *kern, u32 function, zuv1_executor *record,
                                         request_status *status, kernel::thread *caller);
int duplicate_handle_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                          kernel::thread *caller);
int close_handle_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                      kernel::thread *caller);
// Follows dll_tls_store: setting a handle that already has an entry replaces its UID and value, so
// a full table gives -4 only for a new handle.
int dll_set_tls_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                     kernel::thread *caller);
// Follows dll_tls_remove: a handle without an entry leaves the table as it was.
int dll_free_tls_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                      kernel::thread *caller);

} // namespace tavrin::epoc
