/*
 * Runs guest executor requests on processes, threads, servers, undertakers and received messages.
 * A handler copies the argument words out of the guest record, finds or creates the kernel object
 * and answers through executor_complete, or through executor_return_handle when the guest expects
 * a new handle in a descriptor. Either one ends the request, so a path through a handler uses one
 * of them once. The registration function at the end enters the handlers in a map under their own
 * names, adds three exit variants of the process kill, and then calls the registration of the
 * queue and property handlers.
 */
#include <kernel/svc/call_support.h>
#include "executor_detail.h"

#include <kernel/svc/executor.h>
#include <kernel/svc/executor_services.h>
#include <kernel/svc/handlers.h>
#include <kernel/svc/ipc.h>
#include <kernel/svc/process_calls.h>

#include <bridge/guest_copy.h>
#include <common/cvt.h>
#include <common/log.h>
#include <kernel/ipc.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/server.h>
#include <kernel/thread.h>
#include <kernel/undertaker.h>

#include <string>

namespace tavrin::epoc {

using namespace svc::executor_detail;

namespace {

// May give null, so callers test the result and answer with an error before they touch the object.
kernel::process *process_by_handle(kernel_system *kern, u32 handle) {
    return svc::object_of<kernel::process>(kern, handle);
}

kernel::thread *thread_by_handle(kernel_system *kern, u32 handle) {
    return svc::object_of<kernel::thread>(kern, handle);
}

// The second-generation open-by-id calls give a handle, -1 (not found, with
// its log line) or -2 (no handle); handles never have bit 31 set.
int return_opened(kernel_system *kern, request_status *status, kernel::thread *caller, address desc, int result) {
    // A negative result is itself the code for the guest, and the descriptor at desc is left
    // unwritten: -1 completes the request with -1.
    if (result < 0) {
        return executor_complete(kern, status, caller, result);
    }
    // Negative results have left above, so the cast to unsigned keeps the handle's value.
    return executor_return_handle(kern, status, caller, desc, static_cast<u32>(result));
}

} // namespace

// Processes.

int process_rename_zuv1(kernel_system *kern, u32, zuv1_executor *record, request_status *status,
                        kernel::thread *caller) {
    return rename_request<kernel::process>(kern, record, status, caller);
}

// The exit type is no part of the record: it is bound when the handler is registered. word0 is the
// process handle, word1 the exit reason, and word2 the descriptor of the category text, which is
// read for a panic only.
int process_kill_zuv1(kernel_system *kern, u32, zuv1_executor *record, request_status *status,
                      kernel::thread *caller, kernel::entity_exit_type type) {
    const zuv1_executor w = words_of(record);
    kernel::process *pr = process_by_handle(kern, w.word0);
    if (!pr) {
        return executor_complete(kern, status, caller, error::bad_handle);
    }
    // Kill and terminate keep this category, so their word2 may hold anything.
    std::u16string category = u"None";
    if (type == kernel::entity_exit_type::panic) {
        const auto text = svc::read_des<char16_t>(process_of(caller), w.word2);
        // An unreadable category refuses the whole panic: the process keeps running and the guest
        // gets the argument error.
        if (!text) {
            return executor_complete(kern, status, caller, error::argument);
        }
        category = *text;
    }
    // Completed first: the kill may end the calling thread itself.
    executor_complete(kern, status, caller, 0);
    // The reason is passed as signed: a word1 of 0xFFFFFFFF reaches the kill as -1.
    pr->kill(type, category, static_cast<s32>(w.word1));
    return 0;
}

// Logon, logon cancel and rendezvous share one template and differ only in the kind passed to it.
// The template gets the record, status and caller, and its return value is the handler's.
int process_logon_zuv1(kernel_system *kern, u32, zuv1_executor *record, request_status *status,
                       kernel::thread *caller) {
    return logon_request<kernel::process>(kern, record, status, caller,
                                          logon_kind::logon);
}

int process_logon_cancel_zuv1(kernel_system *kern, u32, zuv1_executor *record, request_status *status,
                              kernel::thread *caller) {
    return logon_request<kernel::process>(kern, record, status, caller,
                                          logon_kind::cancel);
}

int process_rendezvous_zuv1(kernel_system *kern, u32, zuv1_executor *record, request_status *status,
                            kernel::thread *caller) {
    return logon_request<kernel::process>(kern, record, status, caller,
                                          logon_kind::rendezvous);
}

int process_rendezvous_complete_zuv1(kernel_system *kern, u32, zuv1_executor *record, request_status *status,
                                     kernel::thread *caller) {
    // The reason is word0 taken as signed. No process handle is read from the record and the
    // call's outcome is not looked at, so the guest gets 0 in every case.
    process_rendezvous(kern, static_cast<s32>(words_of(record).word0));
    return executor_complete(kern, status, caller, 0);
}

// word0 is the descriptor that receives the handle and word1 the id. The table for the new handle
// is not in the record: it comes from the function word, through executor_owner.
int process_open_by_id_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                            kernel::thread *caller) {
    const zuv1_executor w = words_of(record);
    return return_opened(kern, status, caller, w.word0, process_open_by_id(kern, w.word1, executor_owner(function)));
}

// Threads.

int thread_open_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                     kernel::thread *caller) {
    const zuv1_executor w = words_of(record);
    // A name that can't be read becomes empty and then goes on as a bare name, so the lookup runs
    // on the process prefix alone.
    std::string name = executor_name(caller, w.word1).value_or(std::string{});
    // A bare name is a thread of the caller's own process.
    if (name.find("::") == std::string::npos) {
        // With a process whose full name is "app", the name "Main" becomes "app::Main", while
        // "other::Main" already holds the separator and is looked up as given. Without a process
        // the prefix is empty and the name starts with "::".
        kernel::process *pr = process_of(caller);
        name = (pr ? pr->full_name() : std::string{}) + "::" + name;
    }
    kernel::kernel_obj *thr = kern->get_by_name_and_type_raw(name, kernel::object_type::thread, false);
    if (!thr) {
        return executor_complete(kern, status, caller, error::not_found);
    }
    const u32 handle = kern->open_handle_with_thread(caller, thr, executor_owner(function));
    // A thread that exists but for which no handle can be opened is reported just like one that
    // was not found.
    if (!handle_opened(handle)) {
        return executor_complete(kern, status, caller, error::not_found);
    }
    return executor_return_handle(kern, status, caller, w.word0, handle);
}

int thread_open_by_id_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                           kernel::thread *caller) {
    const zuv1_executor w = words_of(record);
    return return_opened(kern, status, caller, w.word0, thread_open_by_id(kern, w.word1, executor_owner(function)));
}

// word0 is the thread handle and word1 a plain guest address, not a descriptor, that receives the
// thread's heap value.
int thread_get_heap_zuv1(kernel_system *kern, u32, zuv1_executor *record, request_status *status,
                         kernel::thread *caller) {
    const zuv1_executor w = words_of(record);
    kernel::thread *thr = thread_by_handle(kern, w.word0);
    if (!thr) {
        return executor_complete(kern, status, caller, error::not_found);
    }
    // The address comes from the guest, so the write goes through the checked copy into the
    // caller's process. A failed write gives the argument error instead of a success with nothing
    // stored.
    if (!hle::write_guest_value<u32>(process_of(caller), w.word1, thr->local_data.heap)) {
        return executor_complete(kern, status, caller, error::argument);
    }
    return executor_complete(kern, status, caller, 0);
}

int thread_set_initial_parameter_zuv1(kernel_system *kern, u32, zuv1_executor *record, request_status *status,
                                      kernel::thread *caller) {
    const zuv1_executor w = words_of(record);
    kernel::thread *thr = thread_by_handle(kern, w.word0);
    if (!thr) {
        return executor_complete(kern, status, caller, error::not_found);
    }
    // The thread may refuse the new value. A false from set_initial_userdata is reported as
    // in_use, so the guest can tell it from a bad handle.
    return executor_complete(kern, status, caller, thr->set_initial_userdata(w.word1) ? 0 : error::in_use);
}

// The word order differs from the heap and initial parameter calls above: word0 is the descriptor
// for the new handle and word1 the thread handle.
int thread_get_own_process_zuv1(kernel_system *kern, u32, zuv1_executor *record, request_status *status,
                                kernel::thread *caller) {
    const zuv1_executor w = words_of(record);
    kernel::thread *thr = thread_by_handle(kern, w.word1);
    // A thread without an owning process gets the same answer as a bad handle. The test also keeps
    // a null object from reaching the handle opening below.
    if (!thr || !thr->owning_process()) {
        return executor_complete(kern, status, caller, error::not_found);
    }
    // Always the calling process's table, whatever the owner bit says.
    const u32 handle = kern->open_handle_with_thread(caller, thr->owning_process(), kernel::owner_type::process);
    if (!handle_opened(handle)) {
        return executor_complete(kern, status, caller, error::general);
    }
    return executor_return_handle(kern, status, caller, w.word0, handle);
}

int thread_rendezvous_zuv1(kernel_system *kern, u32, zuv1_executor *record, request_status *status,
                           kernel::thread *caller) {
    return logon_request<kernel::thread>(kern, record, status, caller,
                                          logon_kind::rendezvous);
}

int thread_rendezvous_complete_zuv1(kernel_system *kern, u32, zuv1_executor *record, request_status *status,
                                    kernel::thread *caller) {
    // The thread form of process_rendezvous_complete_zuv1: word0 is the signed reason and the
    // guest gets 0 whatever the call did.
    thread_rendezvous(kern, static_cast<s32>(words_of(record).word0));
    return executor_complete(kern, status, caller, 0);
}

// Servers, undertakers and messages.

int server_create_zuv1(kernel_system *kern, u32, zuv1_executor *record, request_status *status,
                       kernel::thread *caller) {
    const zuv1_executor w = words_of(record);
    // No value and an empty name are different cases: an unreadable descriptor is refused here,
    // while an empty text goes on and makes an anonymous server.
    const auto name = executor_name(caller, w.word1);
    if (!name) {
        return executor_complete(kern, status, caller, error::argument);
    }
    auto *svr = kern->create<service::server>(kern->get_system(), kern->crr_thread(), *name, false, false,
                                              service::share_mode::share_local);
    // A named server belongs to the creating thread, an anonymous one to its
    // process, whatever the owner bit says.
    const kernel::owner_type owner = name->empty() ? kernel::owner_type::process : kernel::owner_type::thread;
    const u32 handle = kern->open_handle_with_thread(caller, svr, owner);
    if (!handle_opened(handle)) {
        // Without a handle the guest could neither use nor close the server, so it is destroyed
        // before the error is reported.
        kern->destroy(svr);
        return executor_complete(kern, status, caller, error::general);
    }
    LOG_TRACE(kernel, "Server {} created", *name);
    return executor_return_handle(kern, status, caller, w.word0, handle);
}

int undertaker_create_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                           kernel::thread *caller) {
    auto *taker = kern->create<kernel::undertaker>();
    // return_new_object takes over the fresh object and gives the answer, so this handler has no
    // failure path of its own. word0 is the descriptor for the handle.
    return return_new_object(kern, status, caller, words_of(record).word0, taker, executor_owner(function));
}

int undertaker_logon_zuv1(kernel_system *kern, u32, zuv1_executor *record, request_status *status,
                          kernel::thread *caller) {
    const zuv1_executor w = words_of(record);
    auto *taker = svc::object_of<kernel::undertaker>(kern, w.word0);
    if (!taker) {
        return executor_complete(kern, status, caller, error::bad_handle);
    }
    // The logon is made for the kernel's current thread, with word1 and word2 passed on unchanged.
    // A refusal is reported as in_use, apart from the bad_handle given for a word0 that names no
    // undertaker.
    if (!taker->logon(kern->crr_thread(), w.word1, w.word2)) {
        return executor_complete(kern, status, caller, error::in_use);
    }
    return executor_complete(kern, status, caller, 0);
}

// word0 is the message handle, word1 the exit type, word2 the reason and word3 the category
// descriptor. The thread that dies is the message's sender, not the caller.
int message2_kill_sender_zuv1(kernel_system *kern, u32, zuv1_executor *record, request_status *status,
                              kernel::thread *caller) {
    const zuv1_executor w = words_of(record);
    // Only the server thread that received the message may act on it.
    ipc_msg *msg = served_message(kern, static_cast<int>(w.word0));
    if (!msg) {
        LOG_ERROR(kernel, "Fail to kill sender thread");
        return executor_complete(kern, status, caller, error::bad_handle);
    }
    std::u16string category = u"None";
    // Unlike in process_kill_zuv1, the category is read for every exit type, and an unreadable one
    // is no error: "None" stays and the kill goes ahead.
    if (const auto text = svc::read_des<char16_t>(process_of(caller), w.word3)) {
        category = *text;
    }
    // Taken from the message before the request is completed, so the kill below does not need the
    // message any more. The completion comes first for the same reason as in process_kill_zuv1.
    kernel::thread *sender = msg->own_thr;
    executor_complete(kern, status, caller, 0);
    sender->kill(static_cast<kernel::entity_exit_type>(w.word1), category, static_cast<s32>(w.word2));
    return 0;
}

int message2_client_zuv1(kernel_system *kern, u32, zuv1_executor *record, request_status *status,
                         kernel::thread *caller) {
    const zuv1_executor w = words_of(record);
    // The owner is a full word of the record here, not the bit in the function word, so it can
    // hold a value that names no table. It is checked before the message, so a bad owner wins over
    // a bad message handle.
    const auto owner = guest_owner(w.word1);
    if (!owner) {
        return executor_complete(kern, status, caller, error::argument);
    }
    ipc_msg *msg = served_message(kern, static_cast<int>(w.word2));
    if (!msg) {
        return executor_complete(kern, status, caller, error::bad_handle);
    }
    // The new handle refers to the sender's thread but is opened for the caller, which is the
    // thread serving the message.
    const u32 handle = kern->open_handle_with_thread(caller, msg->own_thr, *owner);
    if (!handle_opened(handle)) {
        return executor_complete(kern, status, caller, error::general);
    }
    return executor_return_handle(kern, status, caller, w.word0, handle);
}

// Calls that only succeed.

int debug_open_zuv1(kernel_system *kern, u32, zuv1_executor *, request_status *status, kernel::thread *caller) {
    // The record is ignored, but the request must still be completed, or a guest that waits for it
    // would not wake.
    return executor_complete(kern, status, caller, 0);
}

int debug_close_zuv1(kernel_system *kern, u32, zuv1_executor *, request_status *status, kernel::thread *caller) {
    return executor_complete(kern, status, caller, 0);
}

int compress_heap_zuv1(kernel_system *kern, u32, zuv1_executor *, request_status *status, kernel::thread *caller) {
    return executor_complete(kern, status, caller, 0);
}

} // namespace tavrin::epoc

namespace tavrin::epoc::svc {

// Defined beside the queue and property handlers. Declared here so that the registration below can
// call it.
void add_executor_queue_functions(executor_map &functions);

void add_executor_service_functions(executor_map &functions) {
// The key is the function's name turned into a string, so renaming a handler also changes the name
// it is found under. An entry that already has the same key is replaced.
#define TAVRIN_ADD_EXECUTOR(name) functions.insert_or_assign(#name, executor_func{&epoc::name})
    TAVRIN_ADD_EXECUTOR(process_rename_zuv1);
    TAVRIN_ADD_EXECUTOR(process_logon_zuv1);
    TAVRIN_ADD_EXECUTOR(process_logon_cancel_zuv1);
    TAVRIN_ADD_EXECUTOR(process_rendezvous_zuv1);
    TAVRIN_ADD_EXECUTOR(process_rendezvous_complete_zuv1);
    TAVRIN_ADD_EXECUTOR(process_open_by_id_zuv1);
    TAVRIN_ADD_EXECUTOR(thread_open_zuv1);
    TAVRIN_ADD_EXECUTOR(thread_open_by_id_zuv1);
    TAVRIN_ADD_EXECUTOR(thread_get_heap_zuv1);
    TAVRIN_ADD_EXECUTOR(thread_set_initial_parameter_zuv1);
    TAVRIN_ADD_EXECUTOR(thread_get_own_process_zuv1);
    TAVRIN_ADD_EXECUTOR(thread_rendezvous_zuv1);
    TAVRIN_ADD_EXECUTOR(thread_rendezvous_complete_zuv1);
    TAVRIN_ADD_EXECUTOR(server_create_zuv1);
    TAVRIN_ADD_EXECUTOR(undertaker_create_zuv1);
    TAVRIN_ADD_EXECUTOR(undertaker_logon_zuv1);
    TAVRIN_ADD_EXECUTOR(message2_kill_sender_zuv1);
    TAVRIN_ADD_EXECUTOR(message2_client_zuv1);
    TAVRIN_ADD_EXECUTOR(debug_open_zuv1);
    TAVRIN_ADD_EXECUTOR(debug_close_zuv1);
    TAVRIN_ADD_EXECUTOR(compress_heap_zuv1);
#undef TAVRIN_ADD_EXECUTOR

    // The order matters, because the index becomes part of the key: "process_kill_zuv1:exit0"
    // kills, exit1 terminates and exit2 panics. A new type belongs at the end, with the loop bound
    // raised to match.
    const kernel::entity_exit_type exits[] = {kernel::entity_exit_type::kill, kernel::entity_exit_type::terminate,
                                              kernel::entity_exit_type::panic};
    for (int i = 0; i < 3; ++i) {
        const kernel::entity_exit_type type = exits[i];
        // process_kill_zuv1 takes one argument more than the map's functions, so a lambda supplies
        // it. The type is captured by value because the lambda outlives the loop variable.
        functions.insert_or_assign("process_kill_zuv1:exit" + std::to_string(i),
                                   [type](kernel_system *kern, u32 function, zuv1_executor *record,
                                          request_status *status, kernel::thread *caller) {
                                       return epoc::process_kill_zuv1(kern, function, record, status, caller, type);
                                   });
    }
    add_executor_queue_functions(functions);
}

} // namespace tavrin::epoc::svc
