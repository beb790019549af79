#pragma once

#include <kernel/svc/executor.h>
#include <kernel/types.h>

namespace tavrin::epoc {

// First-generation executor functions for processes, threads by name or id,
// servers, timers, messages, undertakers, properties, message queues, change
// notifiers and DLL global data. Each completes the caller's request status
// (see executor_complete) and returns the code it completed with, unless
// noted.
#define TAVRIN_EXECUTOR_FUNCTION(name)                                                                               \
    int name(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,                      \
             kernel::thread *caller)

// Processes.
TAVRIN_EXECUTOR_FUNCTION(process_rename_zuv1);
int process_kill_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                      kernel::thread *caller, kernel::entity_exit_type type);
TAVRIN_EXECUTOR_FUNCTION(process_logon_zuv1);
TAVRIN_EXECUTOR_FUNCTION(process_logon_cancel_zuv1);
TAVRIN_EXECUTOR_FUNCTION(process_rendezvous_zuv1);
TAVRIN_EXECUTOR_FUNCTION(process_rendezvous_complete_zuv1);
TAVRIN_EXECUTOR_FUNCTION(process_open_by_id_zuv1);

// Threads.
TAVRIN_EXECUTOR_FUNCTION(thread_open_zuv1);
TAVRIN_EXECUTOR_FUNCTION(thread_open_by_id_zuv1);
TAVRIN_EXECUTOR_FUNCTION(thread_get_heap_zuv1);
TAVRIN_EXECUTOR_FUNCTION(thread_set_initial_parameter_zuv1);
TAVRIN_EXECUTOR_FUNCTION(thread_get_own_process_zuv1);
TAVRIN_EXECUTOR_FUNCTION(thread_rendezvous_zuv1);
TAVRIN_EXECUTOR_FUNCTION(thread_rendezvous_complete_zuv1);

// Servers, undertakers and messages.
TAVRIN_EXECUTOR_FUNCTION(server_create_zuv1);
TAVRIN_EXECUTOR_FUNCTION(undertaker_create_zuv1);
TAVRIN_EXECUTOR_FUNCTION(undertaker_logon_zuv1);
TAVRIN_EXECUTOR_FUNCTION(message2_kill_sender_zuv1);
TAVRIN_EXECUTOR_FUNCTION(message2_client_zuv1);

// Timers, change notifiers, properties, message queues, DLL global data.
TAVRIN_EXECUTOR_FUNCTION(timer_create_zuv1);
TAVRIN_EXECUTOR_FUNCTION(change_notifier_create_zuv1);
TAVRIN_EXECUTOR_FUNCTION(property_define_zuv1);
TAVRIN_EXECUTOR_FUNCTION(property_attach_zuv1);
TAVRIN_EXECUTOR_FUNCTION(msgqueue_create_zuv1);
TAVRIN_EXECUTOR_FUNCTION(msgqueue_send_zuv1);
TAVRIN_EXECUTOR_FUNCTION(msgqueue_receive_zuv1);
TAVRIN_EXECUTOR_FUNCTION(msgqueue_cancel_data_available_zuv1);
TAVRIN_EXECUTOR_FUNCTION(dll_global_data_alloc);

// Calls that only succeed.
TAVRIN_EXECUTOR_FUNCTION(debug_open_zuv1);
TAVRIN_EXECUTOR_FUNCTION(debug_close_zuv1);
TAVRIN_EXECUTOR_FUNCTION(compress_heap_zuv1);

#undef TAVRIN_EXECUTOR_FUNCTION

} // namespace tavrin::epoc
