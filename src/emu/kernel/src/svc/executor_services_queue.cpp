/*
 * Runs guest executor requests on timers, change notifiers, properties, message queues and DLL
 * global data. A handler unpacks the record's words and passes them to a call that does the work.
 * Plain result codes then go to executor_complete, and new handles go through return_made or
 * return_new_object into the guest's descriptor. The creation calls do not agree on the value that
 * means no handle, so each handler using return_made names the one its call gives.
 */
#include <kernel/svc/call_support.h>
#include "executor_detail.h"

#include <kernel/svc/executor.h>
#include <kernel/svc/executor_services.h>
#include <kernel/svc/library_calls.h>
#include <kernel/svc/property_calls.h>
#include <kernel/svc/queue_calls.h>
#include <kernel/svc/timer_calls.h>

#include <kernel/kernel.h>
#include <kernel/property.h>
#include <kernel/timer.h>

#include <optional>
#include <string>

namespace tavrin::epoc {

using namespace svc::executor_detail;

namespace {

// The owner bit as the guest's owner value of the shared creation calls.
s32 owner_value(u32 function) { return static_cast<s32>(executor_owner(function)); }

// A shared creation call's answer: a handle, an error code, or `no_handle`
// when no handle could be opened (the executor reports that as -2).
int return_made(kernel_system *kern, request_status *status, kernel::thread *caller, address desc, int result,
                int no_handle) {
    // Only the value named by no_handle is translated. The change notifier passes -1, so its -1
    // reaches the guest as -2, while any other negative result is passed on as it is.
    if (result < 0) {
        return executor_complete(kern, status, caller, result == no_handle ? -2 : result);
    }
    return executor_return_handle(kern, status, caller, desc, static_cast<u32>(result));
}

// Three guest values map to two kinds: 0 is an integer, 1 and 2 are both binary data. Other values
// give nothing, which the caller must turn into an error.
std::optional<service::property_type> property_type_of(u32 value) {
    switch (value) {
    case 0:
        return service::property_type::int_data;
    case 1:
    case 2:
        return service::property_type::bin_data;
    default:
        return std::nullopt;
    }
}

} // namespace

int timer_create_zuv1(kernel_system *kern, u32, zuv1_executor *record, request_status *status,
                      kernel::thread *caller) {
    // Always the calling process's table, whatever the owner bit says.
    return return_new_object(kern, status, caller, words_of(record).word0, make_timer(kern),
                             kernel::owner_type::process);
}

int change_notifier_create_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                                kernel::thread *caller) {
    return return_made(kern, status, caller, words_of(record).word0, make_change_notifier(kern, owner_value(function)),
                       -1);
}

// word0 and word1 go on as signed values, word2 selects the type and word3 is passed on unchanged.
// The type is checked first, so define_property sees known types only.
int property_define_zuv1(kernel_system *kern, u32, zuv1_executor *record, request_status *status,
                         kernel::thread *caller) {
    const zuv1_executor w = words_of(record);
    const auto type = property_type_of(w.word2);
    if (!type) {
        return executor_complete(kern, status, caller, error::argument);
    }
    const int code = svc::define_property(kern, process_of(caller), static_cast<s32>(w.word0),
                                          static_cast<s32>(w.word1), *type, w.word3);
    // No handle is made here: the code from define_property is the whole answer.
    return executor_complete(kern, status, caller, code);
}

int property_attach_zuv1(kernel_system *kern, u32, zuv1_executor *record, request_status *status,
                         kernel::thread *caller) {
    const zuv1_executor w = words_of(record);
    // The owner is a full word of the record, not the bit in the function word, so a value that
    // names no table has to be refused before the attach.
    const auto owner = guest_owner(w.word3);
    if (!owner) {
        return executor_complete(kern, status, caller, error::argument);
    }
    const int result = svc::attach_property(kern, static_cast<s32>(w.word1), static_cast<s32>(w.word2), *owner);
    // attach_property's value for no handle is given as -2, which is already the executor's own,
    // so return_made passes it on unchanged.
    return return_made(kern, status, caller, w.word0, result, -2);
}

int msgqueue_create_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                         kernel::thread *caller) {
    const zuv1_executor w = words_of(record);
    // The default applies only when no name can be read. A readable but empty descriptor gives an
    // empty name, not "Anonymous".
    const std::string name = executor_name(caller, w.word1).value_or("Anonymous");
    const int result = make_message_queue(kern, name, static_cast<s32>(w.word2), static_cast<s32>(w.word3),
                                          owner_value(function));
    // The queue call has its own constant for no handle. The wrong one here would send the guest
    // the raw value instead of -2.
    return return_made(kern, status, caller, w.word0, result, queue_no_handle);
}

int msgqueue_send_zuv1(kernel_system *kern, u32, zuv1_executor *record, request_status *status,
                       kernel::thread *caller) {
    const zuv1_executor w = words_of(record);
    // The send runs first and its result becomes the completion code. The handler itself returns 0
    // even when the send fails, so the error is seen only through the request.
    executor_complete(kern, status, caller, send_to_message_queue(kern, w.word0, w.word1, static_cast<s32>(w.word2)));
    return 0;
}

int msgqueue_receive_zuv1(kernel_system *kern, u32, zuv1_executor *record, request_status *status,
                          kernel::thread *caller) {
    const zuv1_executor w = words_of(record);
    // As with the send, the outcome travels in the completion code and the return value stays 0.
    executor_complete(kern, status, caller,
                      receive_from_message_queue(kern, w.word0, w.word1, static_cast<s32>(w.word2)));
    return 0;
}

int msgqueue_cancel_data_available_zuv1(kernel_system *kern, u32, zuv1_executor *record, request_status *status,
                                        kernel::thread *caller) {
    // word0 is the queue handle. The cancel's result goes into this call's own completion code.
    executor_complete(kern, status, caller, cancel_message_queue_data_available(kern, words_of(record).word0));
    return 0;
}

int dll_global_data_alloc(kernel_system *kern, u32, zuv1_executor *record, request_status *status,
                          kernel::thread *caller) {
    const zuv1_executor w = words_of(record);
    // Here the result of the reservation is both the completion code and the return value, unlike
    // in the queue calls above.
    return executor_complete(kern, status, caller, dll_global_data_reserve(kern, w.word0, w.word1));
}

} // namespace tavrin::epoc

namespace tavrin::epoc::svc {

void add_executor_queue_functions(executor_map &functions) {
// Keys are the function names as strings, so dll_global_data_alloc is registered without the
// suffix the others carry.
#define TAVRIN_ADD_EXECUTOR(name) functions.insert_or_assign(#name, executor_func{&epoc::name})
    TAVRIN_ADD_EXECUTOR(timer_create_zuv1);
    TAVRIN_ADD_EXECUTOR(change_notifier_create_zuv1);
    TAVRIN_ADD_EXECUTOR(property_define_zuv1);
    TAVRIN_ADD_EXECUTOR(property_attach_zuv1);
    TAVRIN_ADD_EXECUTOR(msgqueue_create_zuv1);
    TAVRIN_ADD_EXECUTOR(msgqueue_send_zuv1);
    TAVRIN_ADD_EXECUTOR(msgqueue_receive_zuv1);
    TAVRIN_ADD_EXECUTOR(msgqueue_cancel_data_available_zuv1);
    TAVRIN_ADD_EXECUTOR(dll_global_data_alloc);
#undef TAVRIN_ADD_EXECUTOR
}

} // namespace tavrin::epoc::svc
