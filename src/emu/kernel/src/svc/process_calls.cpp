/*
 * Carries out the guest's calls on processes: exit state, names, types, flags, priority, command
 * line, logon, kill and start parameters. Handlers that take a process handle resolve it through
 * one lookup and stop early when it gives null. Descriptors and records are read from and written
 * to the calling process's memory, even when the handle names another process. Start parameters
 * travel through the argument slots of a process: the setters fill those of the process named by a
 * handle, and the getters look only at those of the current process. The closing functions enter
 * the process and thread handlers in the handler map under their own names.
 */
#include <kernel/svc/call_support.h>
#include <kernel/svc/handlers.h>
#include <kernel/svc/library_calls.h>
#include <kernel/svc/process_calls.h>

#include <bridge/bridge.h>
#include <bridge/guest_copy.h>

#include <common/cvt.h>
#include <common/log.h>
#include <kernel/codeseg.h>
#include <kernel/kernel.h>
#include <kernel/svc_registration.h>
#include <kernel/process.h>
#include <kernel/thread.h>

#include <cstring>
#include <vector>

namespace tavrin::epoc {

namespace svc::process_detail {

// Stores the value on the process first, then has its threads refresh their own priority, and asks
// for one reschedule after the loop instead of one for each thread. It is also reached from
// thread_set_process_priority_zuv1, which finds the process through a thread.
void set_process_priority(kernel::process *pr, kernel::process_priority priority) {
    pr->priority = priority;
    for (kernel::thread *thr : pr->threads) {
        thr->update_priority();
    }
    pr->get_kernel()->prepare_reschedule();
}

} // namespace svc::process_detail

namespace {

// Gives null when the handle does not resolve to a process, so callers test the result before
// using it.
kernel::process *get_process(kernel_system *kern, u32 handle) { return svc::object_of<kernel::process>(kern, handle); }

} // namespace

namespace {

// Slots 0 to 15 pass; -1 and 16 fail. The test is made on the signed value, before handlers index
// args with it or narrow it to u8, where 256 would turn into slot 0.
bool slot_in_range(s32 slot) { return slot >= 0 && slot < 16; }

} // namespace

// A bad handle gives 0 and a log line, not an error code.
int process_exit_type(kernel_system *kern, u32 handle) {
    kernel::process *pr = get_process(kern, handle);
    if (!pr) {
        LOG_ERROR(kernel, "process_exit_type: Invalid process");
        return 0;
    }
    return static_cast<int>(pr->exit_type);
}

int process_exit_reason(kernel_system *kern, u32 handle) {
    kernel::process *pr = get_process(kern, handle);
    if (!pr) {
        LOG_ERROR(kernel, "process_exit_reason: Invalid process");
        return 0;
    }
    return pr->exit_reason;
}

void process_exit_category(kernel_system *kern, u32 handle, ptr<des<char>> category) {
    kernel::process *pr = get_process(kern, handle);
    if (!pr) {
        LOG_ERROR(kernel, "Invalid handle passed to get process's exit category");
        return;
    }
    kernel::process *caller = kern->crr_process();
    // The address is probed in the caller's space, and over its first four bytes only, before the
    // text is converted and assigned.
    if (!hle::get_raw_pointer(caller, category.ptr_address, 4)) {
        LOG_ERROR(kernel, "Invalid descriptor pointer passed to get process's exit category");
        return;
    }
    // The category is kept as 16-bit text, so it is converted to UTF-8 for the 8-bit descriptor.
    svc::assign_des(caller, category.ptr_address, common::ucs2_to_utf8(pr->exit_category));
}

// The id is narrowed to its low 32 bits before it becomes the signed return value, so an id above
// 0x7FFFFFFF reaches the guest as a negative int with the same bits.
int process_get_id(kernel_system *kern, u32 handle) {
    kernel::process *pr = get_process(kern, handle);
    if (!pr) {
        LOG_ERROR(kernel, "process_get_id: Invalid process");
        return error::bad_handle;
    }
    return static_cast<int>(static_cast<u32>(pr->unique_id()));
}

// Gives the same result as process_get_id, but a bad handle is not logged.
int process_id(kernel_system *kern, u32 handle) {
    kernel::process *pr = get_process(kern, handle);
    if (!pr) {
        return error::bad_handle;
    }
    return static_cast<int>(static_cast<u32>(pr->unique_id()));
}

// The return value carries either the new handle or an error code. An unknown id is reported as
// not_found, while a process that was found but got no handle gives general.
int process_open_by_id(kernel_system *kern, u32 id, kernel::owner_type owner) {
    auto *pr = kern->get_by_id<kernel::process>(kernel::object_type::process, id);
    if (!pr) {
        LOG_ERROR(kernel, "Unable to find process with ID: {}", id);
        return error::not_found;
    }
    // The guest may not place handles in the kernel's table.
    const u32 h = kern->open_handle_guest(pr, owner);
    if (!svc::handle_opened(h)) {
        return error::general;
    }
    return static_cast<int>(h);
}

void process_filename(kernel_system *kern, s32 handle, ptr<des<char>> name) {
    kernel::process *pr = get_process(kern, static_cast<u32>(handle));
    if (!pr) {
        LOG_ERROR(kernel, "Svcprocess_filename: Invalid process");
        return;
    }
    // The path comes from the process's own exe_path and is converted to UTF-8, while
    // process_filename_zuv1 takes it from the code segment and writes 16-bit text.
    svc::assign_des(kern->crr_process(), name.ptr_address, common::ucs2_to_utf8(pr->exe_path));
}

// Needs a code segment as well as a process. Without either one the guest's descriptor is left as
// it was, with no log line.
void process_filename_zuv1(kernel_system *kern, ptr<des<char16_t>> name, u32 handle) {
    kernel::process *pr = get_process(kern, handle);
    if (!pr || !pr->get_codeseg()) {
        return;
    }
    svc::assign_des(kern->crr_process(), name.ptr_address, pr->get_codeseg()->get_full_path().text());
}

int process_rename(kernel_system *kern, u32 handle, ptr<des<char>> name) {
    kernel::process *pr = get_process(kern, handle);
    if (!pr) {
        return error::bad_handle;
    }
    // The name is read from the caller's memory, since the address means nothing in the space of
    // the process being renamed. An unreadable descriptor leaves the old name in place.
    const auto new_name = svc::read_des<char>(kern->crr_process(), name.ptr_address);
    if (!new_name) {
        return error::argument;
    }
    pr->rename(*new_name);
    return 0;
}

namespace {

// Shared body of process_type and process_type_zuv1, which differ only in the order of their
// arguments. On a bad handle the guest's record is not written.
void write_uid_type(kernel_system *kern, u32 handle, ptr<uid_type> uids) {
    kernel::process *pr = get_process(kern, handle);
    if (!pr) {
        LOG_ERROR(kernel, "Svcprocess_type: Invalid process");
        return;
    }
    const auto [uid1, uid2, uid3] = pr->get_uid_type();
    hle::write_guest_value(kern->crr_process(), uids.ptr_address, uid_type{uid1, uid2, uid3});
}

} // namespace

void process_type(kernel_system *kern, u32 handle, ptr<uid_type> uids) { write_uid_type(kern, handle, uids); }

void process_type_zuv1(kernel_system *kern, ptr<uid_type> uids, u32 handle) { write_uid_type(kern, handle, uids); }

// The setter takes a plain host pointer, so null is tested here before the handle is looked up.
void process_set_type_zuv1(kernel_system *kern, uid_type *uids, u32 handle) {
    if (!uids) {
        return;
    }
    kernel::process *pr = get_process(kern, handle);
    if (!pr) {
        LOG_ERROR(kernel, "ProcessSetType passed invalid handle!");
        return;
    }
    uid_type value;
    // Copying into a local avoids reading the record in place, which would need it to be aligned
    // for its type.
    std::memcpy(&value, uids, sizeof(value));
    pr->set_uid_type({value.uid1, value.uid2, value.uid3});
}

// The figures describe the target's code segment as seen from that process, but the record goes to
// the caller's memory. A process without a code segment gives general, and a record that can't be
// written gives argument.
int process_get_memory_info(kernel_system *kern, u32 handle, ptr<kernel::memory_info> info) {
    kernel::process *pr = get_process(kern, handle);
    if (!pr) {
        return error::bad_handle;
    }
    kernel::codeseg *cs = pr->get_codeseg();
    if (!cs) {
        return error::general;
    }
    if (!hle::write_guest_value(kern->crr_process(), info.ptr_address, codeseg_memory_info(cs, pr))) {
        return error::argument;
    }
    return 0;
}

// A bad handle reads as 0, the same as a process with no flags set.
u32 process_flags(kernel_system *kern, u32 handle) {
    kernel::process *pr = get_process(kern, handle);
    return pr ? pr->flags : 0;
}

void process_set_flags(kernel_system *kern, u32 handle, u32 clear_mask, u32 set_mask) {
    if (kernel::process *pr = get_process(kern, handle)) {
        // Bits are cleared first and set second, so a bit in both masks ends up set: flags 0110
        // with clear 0010 and set 0011 gives 0100, then 0111.
        pr->flags = (pr->flags & ~clear_mask) | set_mask;
    }
}

// Only the argument order differs: the masks come first and the handle last.
void process_set_flags_zuv1(kernel_system *kern, u32 clear_mask, u32 set_mask, u32 handle) {
    process_set_flags(kern, handle, clear_mask, set_mask);
}

// The priority and the error code share one return value.
int process_priority(kernel_system *kern, u32 handle) {
    kernel::process *pr = get_process(kern, handle);
    return pr ? pr->priority : error::bad_handle;
}

// The new priority reaches the threads of the process too, by way of set_process_priority.
int process_set_priority(kernel_system *kern, u32 handle, s32 priority) {
    kernel::process *pr = get_process(kern, handle);
    if (!pr) {
        return error::bad_handle;
    }
    svc::process_detail::set_process_priority(pr, priority);
    return 0;
}

int process_set_priority_zuv1(kernel_system *kern, s32 priority, u32 handle) {
    return process_set_priority(kern, handle, priority);
}

// The length is in 16-bit units, not bytes. A line of 10 units needs 20 bytes when it is fetched
// through process_command_line.
int process_command_line_length(kernel_system *kern, u32 handle) {
    kernel::process *pr = get_process(kern, handle);
    return pr ? static_cast<int>(pr->cmd_args.size()) : error::bad_handle;
}

void process_command_line(kernel_system *kern, u32 handle, ptr<des<char>> data) {
    kernel::process *pr = get_process(kern, handle);
    if (!pr) {
        LOG_WARN(kernel, "Process not found with handle: 0x{:x}", handle);
        return;
    }
    // The units go over as raw little-endian bytes; a buffer too small gets nothing.
    std::string bytes(pr->cmd_args.size() * 2, '\0');
    for (std::size_t i = 0; i < pr->cmd_args.size(); ++i) {
        // The low byte goes first: unit 0x20AC becomes AC then 20, and a plain 0x0041 becomes 41
        // then 00. Shifting by hand keeps this order whatever the host's own byte order is.
        bytes[i * 2] = static_cast<char>(pr->cmd_args[i] & 0xFF);
        bytes[i * 2 + 1] = static_cast<char>(pr->cmd_args[i] >> 8);
    }
    svc::assign_des(kern->crr_process(), data.ptr_address, bytes);
}

// Hands the units over as they are, since the descriptor is 16-bit here and needs no split into
// bytes.
void process_command_line_zuv1(kernel_system *kern, ptr<des<char16_t>> data, u32 handle) {
    kernel::process *pr = get_process(kern, handle);
    if (!pr) {
        LOG_WARN(kernel, "Process not found with handle: 0x{:x}", handle);
        return;
    }
    svc::assign_des(kern->crr_process(), data.ptr_address, pr->cmd_args);
}

void process_resume(kernel_system *kern, u32 handle) {
    if (kernel::process *pr = get_process(kern, handle)) {
        pr->run();
    }
}

// Acts on the current process only; there is no handle by which the guest could name another.
void process_rendezvous(kernel_system *kern, s32 reason) {
    if (kernel::process *pr = kern->crr_process()) {
        pr->rendezvous(reason);
    }
}

// The status is passed on as a guest address and is not read here. A bad handle is ignored, so no
// logon is recorded and the guest gets no error back.
void process_logon(kernel_system *kern, u32 handle, status_ptr status, bool rendezvous) {
    if (kernel::process *pr = get_process(kern, handle)) {
        pr->logon(status.ptr_address, rendezvous);
    }
}

// The address and the rendezvous flag are handed on as in process_logon. When the process reports
// that it cancelled nothing, the guest gets general.
int process_logon_cancel(kernel_system *kern, u32 handle, status_ptr status, bool rendezvous) {
    kernel::process *pr = get_process(kern, handle);
    if (!pr) {
        return error::bad_handle;
    }
    return pr->logon_cancel(status.ptr_address, rendezvous) ? 0 : error::general;
}

void process_kill(kernel_system *kern, u32 handle, kernel::entity_exit_type type, s32 reason,
                  ptr<desc<char16_t>> category) {
    kernel::process *pr = get_process(kern, handle);
    if (!pr) {
        return;
    }
    kernel::process *caller = kern->crr_process();
    // A process may end itself freely. Ending another one needs the power management capability,
    // and with no current process to check, the kill is refused.
    if (pr != caller && (!caller || !caller->satisfy(epoc::power_mgmt_policy))) {
        LOG_ERROR(kernel, "Process kill failed, process {} doesn't have enough capability to kill process {}",
                  caller ? caller->name() : std::string{}, pr->name());
        return;
    }
    // A null address gives the category "None". An address that can't be read as a descriptor
    // gives an empty category, and the kill still goes ahead.
    const std::u16string cat =
        category.ptr_address ? svc::read_des<char16_t>(caller, category.ptr_address).value_or(std::u16string{}) : std::u16string{u"None"};
    pr->kill(type, cat, reason);
}

void process_security_info(kernel_system *kern, u32 handle, ptr<security_info> info) {
    if (kernel::process *pr = get_process(kern, handle)) {
        hle::write_guest_value(kern->crr_process(), info.ptr_address, pr->get_sec_info());
    }
}

// Reports on the parent of the current process, not on the process itself. A process without a
// parent still gets a record written, the default one.
void creator_security_info(kernel_system *kern, security_info *info) {
    if (!info) {
        return;
    }
    kernel::process *pr = kern->crr_process();
    security_info creator;
    if (pr && pr->parent) {
        creator = pr->parent->get_sec_info();
    } else {
        LOG_TRACE(kernel, "Process is a wild child, has no parents. Creator info is empty.");
    }
    // The guest record need not be 8-byte aligned.
    std::memcpy(static_cast<void *>(info), &creator, sizeof(creator));
}

// Checks run from process to slot to the handle being passed, and nothing is stored until all of
// them succeed. A slot already in use is refused rather than replaced.
int process_set_handle_parameter(kernel_system *kern, u32 process_handle, s32 slot, u32 handle) {
    kernel::process *pr = get_process(kern, process_handle);
    if (!pr) {
        return error::bad_handle;
    }
    if (!slot_in_range(slot)) {
        LOG_ERROR(kernel, "Invalid slot (slot: {} >= 16 or < 0)", slot);
        return error::argument;
    }
    if (pr->args[slot].used) {
        LOG_ERROR(kernel, "Parameter slot used, slot number: {}", slot);
        return error::in_use;
    }
    // A handle that names nothing is not stored.
    if (!svc::any_object_of(kern, handle)) {
        return error::bad_handle;
    }
    // The slot keeps raw bytes, so the handle is stored as its four bytes. The last argument is
    // true here and false for plain data, which tells the two kinds of parameter apart.
    u8 bytes[4];
    std::memcpy(bytes, &handle, 4);
    return pr->set_arg_slot(static_cast<u8>(slot), bytes, 4, true) ? 0 : error::bad_handle;
}

// The bytes are copied out of the caller, who sets the parameter, and stored with the target
// process.
int process_set_data_parameter(kernel_system *kern, u32 process_handle, s32 slot, ptr<u8> data, s32 length) {
    kernel::process *pr = get_process(kern, process_handle);
    if (!pr) {
        return error::bad_handle;
    }
    if (!slot_in_range(slot)) {
        LOG_ERROR(kernel, "Invalid parameter slot: {}, slot number must be in range of 0-15", slot);
        return error::argument;
    }
    if (pr->args[slot].used) {
        LOG_ERROR(kernel, "Can't set parameter of an used slot: {}", slot);
        return error::in_use;
    }
    // A negative length has to be turned away before the casts below: -1 as a u64 would be an
    // enormous size.
    if (length < 0) {
        return error::argument;
    }
    // The range is checked before any host memory is taken for it: a guest
    // length costs no more than the pages the guest really has.
    kernel::process *caller = kern->crr_process();
    // A zero length skips this test, so an empty parameter is not refused here for its address.
    if (length > 0 && !svc::range_mapped(caller, data.ptr_address, static_cast<u64>(length))) {
        return error::argument;
    }
    const auto bytes = svc::read_bytes(caller, data.ptr_address, static_cast<u64>(length));
    if (!bytes) {
        return error::argument;
    }
    return pr->set_arg_slot(static_cast<u8>(slot), bytes->data(), bytes->size(), false) ? error::none
                                                                                      : error::in_use;
}

// Looks in the current process's own slots. Handles and error codes share the u32 result, so the
// errors are cast.
u32 process_get_handle_parameter(kernel_system *kern, s32 slot, kernel::object_type type, kernel::owner_type owner) {
    if (!slot_in_range(slot)) {
        LOG_ERROR(kernel, "Invalid slot (slot: {} >= 16 or < 0)", slot);
        return static_cast<u32>(error::argument);
    }
    kernel::process *pr = kern->crr_process();
    if (!pr) {
        return static_cast<u32>(error::not_found);
    }
    const auto h = pr->get_handle_from_arg_slot_guest(static_cast<u8>(slot), type, owner);
    return h ? *h : static_cast<u32>(error::not_found);
}

// Reading takes the parameter out of its slot. The steps are ordered so that a failure before the
// end leaves the slot as it was.
int process_get_data_parameter(kernel_system *kern, s32 slot, ptr<u8> buffer, s32 length) {
    if (!slot_in_range(slot)) {
        LOG_ERROR(kernel, "Invalid slot (slot: {} >= 16 or < 0)", slot);
        return error::argument;
    }
    kernel::process *pr = kern->crr_process();
    if (!pr || !pr->args[slot].used) {
        LOG_ERROR(kernel, "Parameter slot unused, error: {}", -1);
        return error::not_found;
    }
    kernel::pass_arg &arg = pr->args[slot];
    // The sign is tested first because the cast would turn -1 into 4294967295 and let it pass as a
    // huge buffer. An 8-byte parameter read with length 4 gives no_memory and stays in its slot,
    // so the guest can ask again with more room.
    if (length < 0 || arg.data.size() > static_cast<u32>(length)) {
        LOG_ERROR(kernel, "Given length is not large enough to slot length ({} vs {})", length, arg.data.size());
        return error::no_memory;
    }
    if (!hle::write_guest(pr, buffer.ptr_address, arg.data.data(), arg.data.size())) {
        return error::argument;
    }
    // The size is saved now because the reset below drops the data it is taken from.
    const int copied = static_cast<int>(arg.data.size());
    // The slot's access count on its object has to be given back while the pointer is still there;
    // after the reset it would be lost.
    if (arg.obj) {
        arg.obj->decrease_access_count();
    }
    arg = kernel::pass_arg{};
    return copied;
}

// Leaves the slot untouched, so a guest can ask for the size, make a buffer, and then call
// process_get_data_parameter.
int process_data_parameter_length(kernel_system *kern, s32 slot) {
    if (!slot_in_range(slot)) {
        LOG_ERROR(kernel, "Invalid slot (slot: {} >= 16 or < 0)", slot);
        return error::argument;
    }
    kernel::process *pr = kern->crr_process();
    if (!pr || !pr->args[slot].used) {
        LOG_ERROR(kernel, "Getting descriptor length of unused slot: {}", slot);
        return error::not_found;
    }
    return static_cast<int>(pr->args[slot].data.size());
}

} // namespace tavrin::epoc

namespace tavrin::epoc::svc {

// One name supplies both the function and its text key, so the two can't drift apart. The epoc::
// prefix picks the handler from the enclosing namespace.
#define TAVRIN_ADD_HANDLER(name) add_handler<&epoc::name>(handlers, #name)

// A process handler left out of this list is not entered in the map by this function, even though
// it still builds.
void add_process_handlers(handler_map &handlers) {
    TAVRIN_ADD_HANDLER(process_exit_type);
    TAVRIN_ADD_HANDLER(process_exit_reason);
    TAVRIN_ADD_HANDLER(process_exit_category);
    TAVRIN_ADD_HANDLER(process_get_id);
    TAVRIN_ADD_HANDLER(process_id);
    TAVRIN_ADD_HANDLER(process_open_by_id);
    TAVRIN_ADD_HANDLER(process_filename);
    TAVRIN_ADD_HANDLER(process_filename_zuv1);
    TAVRIN_ADD_HANDLER(process_rename);
    TAVRIN_ADD_HANDLER(process_type);
    TAVRIN_ADD_HANDLER(process_type_zuv1);
    TAVRIN_ADD_HANDLER(process_set_type_zuv1);
    TAVRIN_ADD_HANDLER(process_get_memory_info);
    TAVRIN_ADD_HANDLER(process_flags);
    TAVRIN_ADD_HANDLER(process_set_flags);
    TAVRIN_ADD_HANDLER(process_set_flags_zuv1);
    TAVRIN_ADD_HANDLER(process_priority);
    TAVRIN_ADD_HANDLER(process_set_priority);
    TAVRIN_ADD_HANDLER(process_set_priority_zuv1);
    TAVRIN_ADD_HANDLER(process_command_line_length);
    TAVRIN_ADD_HANDLER(process_command_line);
    TAVRIN_ADD_HANDLER(process_command_line_zuv1);
    TAVRIN_ADD_HANDLER(process_resume);
    TAVRIN_ADD_HANDLER(process_rendezvous);
    TAVRIN_ADD_HANDLER(process_logon);
    TAVRIN_ADD_HANDLER(process_logon_cancel);
    TAVRIN_ADD_HANDLER(process_kill);
    TAVRIN_ADD_HANDLER(process_security_info);
    TAVRIN_ADD_HANDLER(creator_security_info);
    TAVRIN_ADD_HANDLER(process_set_handle_parameter);
    TAVRIN_ADD_HANDLER(process_set_data_parameter);
    TAVRIN_ADD_HANDLER(process_get_handle_parameter);
    TAVRIN_ADD_HANDLER(process_get_data_parameter);
    TAVRIN_ADD_HANDLER(process_data_parameter_length);
}

// Registers the handlers for threads alongside those for processes, as the macro is undefined
// right after this function.
void add_thread_handlers(handler_map &handlers) {
    TAVRIN_ADD_HANDLER(thread_create);
    TAVRIN_ADD_HANDLER(thread_id);
    TAVRIN_ADD_HANDLER(thread_open_by_id);
    TAVRIN_ADD_HANDLER(thread_process);
    TAVRIN_ADD_HANDLER(last_thread_handle);
    TAVRIN_ADD_HANDLER(thread_rename);
    TAVRIN_ADD_HANDLER(thread_security_info);
    TAVRIN_ADD_HANDLER(thread_priority);
    TAVRIN_ADD_HANDLER(thread_set_priority);
    TAVRIN_ADD_HANDLER(thread_set_priority_zuv1);
    TAVRIN_ADD_HANDLER(thread_set_process_priority_zuv1);
    TAVRIN_ADD_HANDLER(thread_resume);
    TAVRIN_ADD_HANDLER(thread_suspend);
    TAVRIN_ADD_HANDLER(thread_flags);
    TAVRIN_ADD_HANDLER(thread_set_flags);
    TAVRIN_ADD_HANDLER(thread_set_flags_zuv1);
    TAVRIN_ADD_HANDLER(thread_request_signal);
    TAVRIN_ADD_HANDLER(thread_request_count);
    TAVRIN_ADD_HANDLER(thread_request_complete_zuv1);
    TAVRIN_ADD_HANDLER(thread_logon);
    TAVRIN_ADD_HANDLER(thread_logon_cancel);
    TAVRIN_ADD_HANDLER(thread_rendezvous);
    TAVRIN_ADD_HANDLER(thread_kill);
    TAVRIN_ADD_HANDLER(thread_exit_type);
    TAVRIN_ADD_HANDLER(thread_exit_reason);
    TAVRIN_ADD_HANDLER(thread_user_exiting);
    TAVRIN_ADD_HANDLER(thread_get_cpu_time);
    TAVRIN_ADD_HANDLER(thread_stack_info);
}

#undef TAVRIN_ADD_HANDLER

} // namespace tavrin::epoc::svc
