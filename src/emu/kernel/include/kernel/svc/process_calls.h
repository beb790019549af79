/*
 * Lets the guest create, inspect, control and end processes and threads, and defines the records
 * exchanged with it on the way. Calls name their target by handle; those without one, such as the
 * rendezvous calls, have only the caller to act for. The _zuv1 variants take the handle as the
 * last parameter, the others take it first. A process can be given handles and data in numbered
 * slots, which it later reads back itself.
 */
#pragma once

#include <bridge/ptr.h>

#include <common/types.h>
#include <kernel/types.h>

#include <system/epoc/des.h>
#include <system/epoc/security.h>
#include <system/epoc/uid.h>

#include <optional>
#include <string>

namespace tavrin::kernel {

// Where a code segment lies in a process, as the guest reads it.
struct memory_info {
    // The record is four pairs of base and size, not base and end: a code_base of 0x8000 with a
    // code_size of 0x200 covers 0x8000 up to, but not including, 0x8200. codeseg_memory_info
    // produces this record for both the process and the library query.
    u32 code_base = 0;
    u32 code_size = 0;
    u32 const_data_base = 0;
    u32 const_data_size = 0;
    u32 initialised_data_base = 0;
    u32 initialised_data_size = 0;
    u32 uninitialised_data_base = 0;
    u32 uninitialised_data_size = 0;
};

// Eight words of four bytes. The guest reads the fields by position, so a new or moved field would
// shift what it sees, and a mere swap would pass this check.
static_assert(sizeof(memory_info) == 32);

// A thread's stack bounds as the guest reads them (the kernel's own
// `stack_info` keeps the metadata block and the base).
struct guest_stack_info {
    u32 top_address = 0;
    u32 bottom_address = 0;
    u32 growth_limit_address = 0;
};

// Three addresses and no size word; the guest's buffer has room for just these 12 bytes.
static_assert(sizeof(guest_stack_info) == 12);

} // namespace tavrin::kernel

namespace tavrin::epoc {

// The guest's description of a thread to create; the kernel also writes it,
// filled in, at the top of every new stack.
struct thread_create_info_expand {
    // The reserved fields are named after their byte offsets (0, 4, 16, 20 and 60), which helps
    // when checking the layout: entry_point lies at 8 and stack_record_address at 24.
    u32 reserved0 = 0;
    u32 reserved4 = 0;
    u32 entry_point = 0;
    u32 user_data = 0;
    u32 reserved16 = 0;
    u32 reserved20 = 0;
    u32 stack_record_address = 0;
    // Signed, like the heap sizes below, so a negative value from the guest can still be
    // recognised; converted to u32 first, -1 would turn into 4294967295.
    s32 stack_size = 0;
    s32 priority = 0;
    // The name is given as a length and a guest address, not as a descriptor pointer like the name
    // argument of thread_create.
    u32 name_length = 0;
    u32 name_address = 0;
    u32 record_size = 0;
    u32 allocator = 0;
    s32 heap_min_size = 0;
    s32 heap_max_size = 0;
    u32 reserved60 = 0;
};

// The same layout serves for reading the guest's request and for writing the copy on the new
// stack, so a change of size affects both.
static_assert(sizeof(thread_create_info_expand) == 64);

// A guest request status word.
using status_ptr = ptr<s32>;

// Process calls.
int process_exit_type(kernel_system *kern, u32 handle);
int process_exit_reason(kernel_system *kern, u32 handle);
void process_exit_category(kernel_system *kern, u32 handle, ptr<des<char>> category);
int process_get_id(kernel_system *kern, u32 handle);
int process_id(kernel_system *kern, u32 handle);
// The owner selects whether the new handle goes into the process's table or the thread's.
int process_open_by_id(kernel_system *kern, u32 id, kernel::owner_type owner);
void process_filename(kernel_system *kern, s32 handle, ptr<des<char>> name);
void process_filename_zuv1(kernel_system *kern, ptr<des<char16_t>> name, u32 handle);
int process_rename(kernel_system *kern, u32 handle, ptr<des<char>> name);
void process_type(kernel_system *kern, u32 handle, ptr<uid_type> uids);
void process_type_zuv1(kernel_system *kern, ptr<uid_type> uids, u32 handle);
// Takes a host pointer, unlike process_type_zuv1, which gets a guest address and has to resolve
// it.
void process_set_type_zuv1(kernel_system *kern, uid_type *uids, u32 handle);
int process_get_memory_info(kernel_system *kern, u32 handle, ptr<kernel::memory_info> info);
u32 process_flags(kernel_system *kern, u32 handle);
// Two masks change some bits without the caller knowing the others: with flags 0b0101, a clear
// mask of 0b0001 and a set mask of 0b0010 ask for 0b0110.
void process_set_flags(kernel_system *kern, u32 handle, u32 clear_mask, u32 set_mask);
void process_set_flags_zuv1(kernel_system *kern, u32 clear_mask, u32 set_mask, u32 handle);
int process_priority(kernel_system *kern, u32 handle);
int process_set_priority(kernel_system *kern, u32 handle, s32 priority);
// Priority and handle are swapped against process_set_priority. Both are integers that convert
// silently, so the compiler does not report a call with the wrong order.
int process_set_priority_zuv1(kernel_system *kern, s32 priority, u32 handle);
// Lets the guest size its descriptor before it asks for the text with process_command_line.
int process_command_line_length(kernel_system *kern, u32 handle);
void process_command_line(kernel_system *kern, u32 handle, ptr<des<char>> data);
void process_command_line_zuv1(kernel_system *kern, ptr<des<char16_t>> data, u32 handle);
void process_resume(kernel_system *kern, u32 handle);
void process_rendezvous(kernel_system *kern, s32 reason);
void process_logon(kernel_system *kern, u32 handle, status_ptr status, bool rendezvous);
// Besides the process, only the status address and the rendezvous flag identify the request, so
// both must match those given to process_logon.
int process_logon_cancel(kernel_system *kern, u32 handle, status_ptr status, bool rendezvous);
// The category is 16-bit text here, while thread_kill takes an 8-bit one and process_exit_category
// hands back an 8-bit one.
void process_kill(kernel_system *kern, u32 handle, kernel::entity_exit_type type, s32 reason,
                  ptr<desc<char16_t>> category);
void process_security_info(kernel_system *kern, u32 handle, ptr<security_info> info);
void creator_security_info(kernel_system *kern, security_info *info);
// The setters name the receiving process by handle. The getters below have no such parameter and
// read the calling process's own slots, so a slot has to be filled before its process asks for it.
int process_set_handle_parameter(kernel_system *kern, u32 process_handle, s32 slot, u32 handle);
int process_set_data_parameter(kernel_system *kern, u32 process_handle, s32 slot, ptr<u8> data, s32 length);
u32 process_get_handle_parameter(kernel_system *kern, s32 slot, kernel::object_type type, kernel::owner_type owner);
int process_get_data_parameter(kernel_system *kern, s32 slot, ptr<u8> buffer, s32 length);
// Tells the reader how large a buffer process_get_data_parameter needs for the slot.
int process_data_parameter_length(kernel_system *kern, s32 slot);

// Thread calls.
int thread_create(kernel_system *kern, ptr<desc<char>> name, kernel::owner_type owner,
                  ptr<thread_create_info_expand> info);
int thread_id(kernel_system *kern, u32 handle);
int thread_open_by_id(kernel_system *kern, u32 id, kernel::owner_type owner);
int thread_process(kernel_system *kern, u32 handle);
int last_thread_handle(kernel_system *kern);
int thread_rename(kernel_system *kern, u32 handle, ptr<desc<char>> name);
void thread_security_info(kernel_system *kern, u32 handle, ptr<security_info> info);
int thread_priority(kernel_system *kern, u32 handle);
void thread_set_priority(kernel_system *kern, u32 handle, s32 priority);
void thread_set_priority_zuv1(kernel_system *kern, s32 priority, u32 handle);
void thread_set_process_priority_zuv1(kernel_system *kern, s32 priority, u32 handle);
void thread_resume(kernel_system *kern, u32 handle);
void thread_suspend(kernel_system *kern, u32 handle);
u32 thread_flags(kernel_system *kern, u32 handle);
void thread_set_flags(kernel_system *kern, u32 handle, u32 clear_mask, u32 set_mask);
void thread_set_flags_zuv1(kernel_system *kern, u32 clear_mask, u32 set_mask, u32 handle);
void thread_request_signal(kernel_system *kern, u32 handle);
int thread_request_count(kernel_system *kern, u32 handle);
// The status is a host pointer to an unsigned word here, not the guest address that status_ptr
// carries in the logon calls.
void thread_request_complete_zuv1(kernel_system *kern, u32 *status_var, s32 code, u32 handle);
void thread_logon(kernel_system *kern, u32 handle, status_ptr status, bool rendezvous);
int thread_logon_cancel(kernel_system *kern, u32 handle, status_ptr status, bool rendezvous);
void thread_rendezvous(kernel_system *kern, s32 reason);
int thread_kill(kernel_system *kern, u32 handle, kernel::entity_exit_type type, s32 reason,
                ptr<desc<char>> category);
int thread_exit_type(kernel_system *kern, u32 handle);
int thread_exit_reason(kernel_system *kern, u32 handle);
int thread_user_exiting(kernel_system *kern, s32 reason);
// The time is 64 bits wide and does not fit the int result, so it goes out through the pointer.
int thread_get_cpu_time(kernel_system *kern, u32 handle, u64 *time);
int thread_stack_info(kernel_system *kern, u32 handle, kernel::guest_stack_info *info);

namespace svc::process_detail {

// Works on the process object and a typed priority, so the caller must first resolve the guest's
// handle and turn its number into a process_priority.
void set_process_priority(kernel::process *pr, kernel::process_priority priority);
// A thread over a memory model whose stack did not come into being.
bool stack_missing(kernel::thread *thr);
// Undoes a thread creation that failed after the thread existed.
void discard_thread(kernel_system *kern, kernel::thread *thr);

} // namespace svc::process_detail

} // namespace tavrin::epoc
