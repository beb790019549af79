/*
 * Routes a guest's executor call to the function that carries it out. Two row tables map call
 * numbers to function names, one for each numbering, and binding them against the registered
 * functions gives a dispatch table per numbering. At run time the_executor_zuv1 picks the table
 * from the kernel's epoc version and indexes it with the low byte of the function word. It then
 * copies the guest's record and runs the bound function with that copy, a request status and the
 * calling thread. The dispatch tables are built once and shared by later calls, so functions have
 * to be registered before the first call.
 */
#include <kernel/svc/call_support.h>
#include <kernel/svc/executor.h>
#include <kernel/svc/handlers.h>

#include <bridge/bridge.h>
#include <bridge/guest_copy.h>
#include <common/epocver.h>
#include <iterator>
#include <common/log.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <config/config.h>
#include <kernel/thread.h>

namespace tavrin::epoc::svc {

namespace {

// The numbering list's exec_v6 rows.
constexpr executor_row first_rows[] = {
    {0x00, "chunk_create_zuv1", "local", false},
    {0x01, "chunk_create_zuv1", "global", false},
    {0x02, "open_object_zuv1", "chunk", false},
    {0x03, "chunk_adjust_zuv1", "", false},
    {0x04, "debug_open_zuv1", "", false},
    {0x05, "add_logical_device_zuv1", "", false},
    {0x06, "free_logical_device_zuv1", "", false},
    {0x08, "physical_device_add_zuv1", "", true},
    {0x0A, "create_logical_channel_zuv1", "", false},
    {0x0E, "open_object_through_find_handle_zuv1", "", false},
    {0x0F, "duplicate_handle_zuv1", "", false},
    {0x10, "close_handle_zuv1", "", false},
    {0x15, "server_create_zuv1", "", false},
    {0x16, "session_create_zuv1", "", false},
    {0x17, "mutex_create_zuv1", "", false},
    {0x18, "open_object_zuv1", "mutex", false},
    {0x19, "sema_create_zuv1", "", false},
    {0x1A, "sema_open_zuv1", "", false},
    {0x1B, "timer_create_zuv1", "", false},
    {0x1F, "process_open_by_id_zuv1", "", false},
    {0x20, "process_rename_zuv1", "", false},
    {0x21, "process_kill_zuv1", "exit0", false},
    {0x22, "process_kill_zuv1", "exit1", false},
    {0x23, "process_kill_zuv1", "exit2", false},
    {0x25, "process_logon_zuv1", "", false},
    {0x26, "process_logon_cancel_zuv1", "", false},
    {0x27, "thread_create_zuv1", "", false},
    {0x28, "thread_set_initial_parameter_zuv1", "", false},
    {0x29, "thread_open_zuv1", "", false},
    {0x2A, "thread_open_by_id_zuv1", "", false},
    {0x2B, "thread_get_own_process_zuv1", "", false},
    {0x2C, "thread_rename_zuv1", "", false},
    {0x2D, "thread_kill_zuv1", "", false},
    {0x2F, "thread_panic_zuv1", "", false},
    {0x30, "thread_logon_zuv1", "", false},
    {0x31, "thread_logon_cancel_zuv1", "", false},
    {0x32, "thread_get_heap_zuv1", "", false},
    {0x34, "dll_set_tls_zuv1", "", false},
    {0x35, "dll_free_tls_zuv1", "", true},
    {0x37, "dll_global_data_alloc", "", false},
    {0x3F, "debug_close_zuv1", "", false},
    {0x40, "compress_heap_zuv1", "", false},
    {0x44, "undertaker_create_zuv1", "", false},
    {0x45, "undertaker_logon_zuv1", "", false},
    {0x4C, "chunk_create_zuv1", "double_local", false},
    {0x4D, "chunk_create_zuv1", "double_global", false},
    {0x4E, "chunk_adjust_double_ended_zuv1", "", false},
    {0x54, "session_share_zuv1", "", false},
};

// The numbering list's exec_v80 rows.
constexpr executor_row second_rows[] = {
    {0x00, "chunk_create_zuv1", "local", false},
    {0x01, "chunk_create_zuv1", "global", false},
    {0x02, "open_object_zuv1", "chunk", false},
    {0x03, "chunk_adjust_zuv1", "", false},
    {0x04, "debug_open_zuv1", "", false},
    {0x05, "add_logical_device_zuv1", "", false},
    {0x06, "free_logical_device_zuv1", "", false},
    {0x08, "physical_device_add_zuv1", "", true},
    {0x0A, "create_logical_channel_zuv1", "", false},
    {0x0E, "open_object_through_find_handle_zuv1", "", false},
    {0x0F, "duplicate_handle_zuv1", "", false},
    {0x10, "close_handle_zuv1", "", false},
    {0x15, "server_create_zuv1", "", false},
    {0x16, "session_create_zuv1", "", false},
    {0x17, "mutex_create_zuv1", "", false},
    {0x18, "open_object_zuv1", "mutex", false},
    {0x19, "sema_create_zuv1", "", false},
    {0x1A, "sema_open_zuv1", "", false},
    {0x1B, "timer_create_zuv1", "", false},
    {0x1F, "process_open_by_id_zuv1", "", false},
    {0x20, "process_rename_zuv1", "", false},
    {0x21, "process_kill_zuv1", "exit0", false},
    {0x22, "process_kill_zuv1", "exit1", false},
    {0x23, "process_kill_zuv1", "exit2", false},
    {0x25, "process_logon_zuv1", "", false},
    {0x26, "process_logon_cancel_zuv1", "", false},
    {0x27, "process_rendezvous_zuv1", "", false},
    {0x29, "process_rendezvous_complete_zuv1", "", true},
    {0x2A, "thread_create_zuv1", "", false},
    {0x2B, "thread_set_initial_parameter_zuv1", "", false},
    {0x2C, "thread_open_zuv1", "", false},
    {0x2D, "thread_open_by_id_zuv1", "", false},
    {0x2E, "thread_get_own_process_zuv1", "", false},
    {0x2F, "thread_rename_zuv1", "", false},
    {0x30, "thread_kill_zuv1", "", false},
    {0x32, "thread_panic_zuv1", "", false},
    {0x33, "thread_logon_zuv1", "", false},
    {0x34, "thread_logon_cancel_zuv1", "", false},
    {0x35, "thread_rendezvous_zuv1", "", false},
    {0x37, "thread_rendezvous_complete_zuv1", "", true},
    {0x38, "thread_get_heap_zuv1", "", false},
    // The call answers the code it completed with: only the receiving server
    // thread may end its client.
    {0x3A, "message2_kill_sender_zuv1", "", false},
    {0x3B, "message2_client_zuv1", "", false},
    {0x3C, "dll_set_tls_zuv1", "", false},
    {0x3D, "dll_free_tls_zuv1", "", true},
    {0x3E, "change_notifier_create_zuv1", "", false},
    {0x3F, "dll_global_data_alloc", "", false},
    {0x47, "debug_close_zuv1", "", false},
    {0x48, "compress_heap_zuv1", "", false},
    {0x4C, "undertaker_create_zuv1", "", false},
    {0x4D, "undertaker_logon_zuv1", "", false},
    {0x54, "chunk_create_zuv1", "double_local", false},
    {0x55, "chunk_create_zuv1", "double_global", false},
    {0x5C, "session_share_zuv1", "", false},
    {0x65, "property_define_zuv1", "", false},
    {0x67, "property_attach_zuv1", "", false},
    {0x6C, "msgqueue_create_zuv1", "", false},
    {0x6E, "msgqueue_send_zuv1", "", true},
    {0x6F, "msgqueue_receive_zuv1", "", true},
    {0x71, "msgqueue_cancel_data_available_zuv1", "", true},
};

// These counts make a row added or dropped by accident fail the build; change them together with
// the tables.
static_assert(std::size(first_rows) == 48);
static_assert(std::size(second_rows) == 60);

} // namespace

// The span views a constant array with static lifetime, so callers may keep it. A value other than
// first gets the second table.
std::span<const executor_row> executor_rows(executor_numbering numbering) {
    if (numbering == executor_numbering::first) {
        return first_rows;
    }
    return second_rows;
}

// Versions not named here give nullopt, and the_executor_zuv1 then refuses the call instead of
// guessing a numbering. The choice matters because the same number means different things: 0x27 is
// thread_create_zuv1 in the first table and process_rendezvous_zuv1 in the second.
std::optional<executor_numbering> executor_numbering_of(int epocver) {
    switch (static_cast<tavrin::epocver>(epocver)) {
    case tavrin::epocver::epoc6:
    case tavrin::epocver::epoc70:
        return executor_numbering::first;
    case tavrin::epocver::epoc7:
    case tavrin::epocver::epoc80:
    case tavrin::epocver::epoc81a:
        return executor_numbering::second;
    default:
        return std::nullopt;
    }
}

// Resolves each row by name, trying the variant first. Row 0x00 looks for
// "chunk_create_zuv1:local" and, if that key is absent, for plain "chunk_create_zuv1", so one
// function can serve several rows or a single variant can be given its own.
executor_table bind_executor_table(executor_numbering numbering, const executor_map &functions) {
    executor_table table{};
    for (const executor_row &row : executor_rows(numbering)) {
        // Starting at end() lets a row without a variant fall straight through to the plain lookup
        // below.
        auto it = functions.end();
        if (!row.variant.empty()) {
            it = functions.find(std::string(row.function) + ":" + std::string(row.variant));
        }
        if (it == functions.end()) {
            it = functions.find(std::string(row.function));
        }
        // A name that is absent, or registered with an empty function, leaves the
        // value-initialised entry in place; the_executor_zuv1 recognises it by its empty func.
        if (it != functions.end() && it->second) {
            table[row.number] = executor_entry{it->second, row.result_zero};
        }
    }
    return table;
}

// Both tables are built on the first call, whichever numbering is asked for, and are not rebuilt.
// A function registered after that is not seen. The language makes the initialisation of these
// statics thread-safe.
const executor_table &executor_dispatch_table(executor_numbering numbering) {
    static const executor_table first = bind_executor_table(executor_numbering::first, all_executor_functions());
    static const executor_table second = bind_executor_table(executor_numbering::second, all_executor_functions());
    return numbering == executor_numbering::first ? first : second;
}

// insert_or_assign replaces a handler already stored under this name.
void add_executor_handlers(handler_map &handlers) {
    handlers.insert_or_assign("the_executor_zuv1",
                              hle::epoc_import_func{hle::bridge(&epoc::the_executor_zuv1), "the_executor_zuv1"});
}

} // namespace tavrin::epoc::svc

namespace tavrin::epoc {

// Failures found before the request status is set up return error::general and leave the guest's
// status unwritten. From the record read onwards, errors are completed through that status.
int the_executor_zuv1(kernel_system *kern, u32 function, ptr<zuv1_executor> record, ptr<u32> status) {
    // Only the low byte selects the entry, so 0x12A and 0x2A reach the same row. It also keeps the
    // index within 0 to 255.
    const u32 number = function & 0xFF;
    const config::state *settings = kern->get_settings();
    if (settings && settings->log_svc) {
        LOG_TRACE(kernel, "Calling executor function 0x{:X}", number);
    }
    const auto numbering = svc::executor_numbering_of(kern->get_epoc_version());
    if (!numbering) {
        LOG_ERROR(kernel, "Unsupported epoc version for the executor!");
        return error::general;
    }
    const svc::executor_entry &entry = svc::executor_dispatch_table(*numbering)[number];
    if (!entry.func) {
        LOG_ERROR(kernel, "Unimplemented object executor for function 0x{:X}", number);
        return error::general;
    }
    // The record is read from the memory of the calling thread's process, so without a thread or
    // an owning process there is nothing to read from.
    kernel::thread *caller = kern->crr_thread();
    kernel::process *pr = caller ? caller->owning_process() : nullptr;
    if (!pr) {
        return error::general;
    }
    request_status sts{status.ptr_address};
    // The record is copied once, so a guest cannot change it under the
    // function, nor make it read past what is mapped.
    const auto words = hle::read_guest_value<zuv1_executor>(pr, record.ptr_address);
    if (!words) {
        LOG_ERROR(kernel, "Executor record at 0x{:X} is not readable", record.ptr_address);
        return executor_complete(kern, &sts, caller, error::argument);
    }
    // The function gets a pointer to this local copy; anything it writes there does not reach the
    // guest's record.
    zuv1_executor copy = *words;
    // The full function word is passed, not the masked number, because functions derive the
    // handle's owner from it and tell their variants apart by its low bits.
    const int result = entry.func(kern, function, &copy, &sts, caller);
    // Rows flagged result_zero, such as 0x35 in the first table, return 0 whatever the function
    // returned, errors included.
    return entry.result_zero ? 0 : result;
}

} // namespace tavrin::epoc
