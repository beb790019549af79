#pragma once

#include <bridge/ptr.h>
#include <common/types.h>
#include <kernel/types.h>
#include <system/epoc/des.h>
#include <system/epoc/security.h>

#include <cstddef>

namespace tavrin {
class kernel_system;
namespace service {
class server;

// The buffer a server thread receives a message into, second-generation
// layout: handle, function, four arguments, a spare word, cookie, flags.
struct message2 {
    u32 words[9];
};
static_assert(sizeof(message2) == 36);
} // namespace service
} // namespace tavrin

namespace tavrin::epoc {

constexpr u32 ipc_copy_write = 1u << 28;
constexpr u32 ipc_copy_16bit = 1u << 31;
constexpr u32 ipc_copy_host_ptr = 1u;

// A copy between a client descriptor and the server: the guest's record is
// the first three words; the host pointer is ours.
struct ipc_copy_info {
    u32 target_ptr = 0;
    s32 target_length = 0;
    u32 flags = 0;
    u32 reserved = 0;
    void *target_host_ptr = nullptr;
};
static_assert(offsetof(ipc_copy_info, target_host_ptr) == 16);

// The guest's part of ipc_copy_info.
struct ipc_copy_record {
    u32 target_ptr;
    s32 target_length;
    u32 flags;
};
static_assert(sizeof(ipc_copy_record) == 12);

// Request statuses travel as the guest address of their first word.
using request_status_ptr = ptr<u32>;

// Servers.
int server_create(kernel_system *kern, ptr<desc<char>> name, int mode);
void server_receive(kernel_system *kern, u32 handle, request_status_ptr status, ptr<void> data);
void server_cancel(kernel_system *kern, u32 handle);

// Sessions.
int session_create(kernel_system *kern, ptr<desc<char>> server_name, int msg_slots, ptr<void> sec, int mode);
int session_create_from_handle(kernel_system *kern, u32 server_handle, int msg_slots, ptr<void> sec, int mode);
int do_create_session_from_server(kernel_system *kern, service::server *svr, int msg_slots, ptr<void> sec, int mode);
int session_share(kernel_system *kern, unsigned int *handle, int mode);
int session_security_info(kernel_system *kern, int handle, security_info *info);
void set_session_ptr(kernel_system *kern, int msg_handle, u32 cookie);

// Sending. The argument block arrives as a guest address: five words are
// read from it (four on the first generation), all of them checked.
int session_send(kernel_system *kern, u32 handle, int function, ptr<u32> args, request_status_ptr status);
int session_send_sync(kernel_system *kern, u32 handle, int function, ptr<u32> args, request_status_ptr status);
int session_send_zuv1(kernel_system *kern, u32 handle, int function, ptr<u32> args, request_status_ptr status);
int session_send_sync_zuv1(kernel_system *kern, u32 handle, int function, ptr<u32> args, request_status_ptr status);
int session_send_general(kernel_system *kern, u32 handle, int function, ptr<u32> args, request_status_ptr status,
                         bool first_gen, bool sync);

// Messages, on the server side.
void message_complete(kernel_system *kern, int msg_handle, int code);
int message_complete_zuv1(kernel_system *kern, int msg_handle, int code);
void message_complete_handle(kernel_system *kern, int msg_handle, int handle);
void message_kill(kernel_system *kern, u32 msg_handle, kernel::entity_exit_type type, int reason,
                  ptr<desc<char>> category);
void message_construct(kernel_system *kern, int msg_handle, service::message2 *buffer);
int message_client(kernel_system *kern, u32 msg_handle, kernel::owner_type owner);
int message_open_handle(kernel_system *kern, u32 msg_handle, kernel::object_type type, int index,
                        kernel::owner_type owner);
void message_security_info(kernel_system *kern, int msg_handle, ptr<security_info> info);

// Client descriptor data, by message.
int message_get_des_length(kernel_system *kern, u32 msg_handle, int index);
int message_get_des_max_length(kernel_system *kern, u32 msg_handle, int index);
int message_ipc_copy(kernel_system *kern, u32 msg_handle, int index, ptr<ipc_copy_record> info, int offset);
int message_ipc_copy_zuv1(kernel_system *kern, u32 msg_handle, int index, ptr<ipc_copy_record> info, int offset);
int do_ipc_manipulation(kernel_system *kern, kernel::thread *client, des<char> client_des, const ipc_copy_info &info,
                        int offset);

// Client descriptor data, by client thread handle (first generation). The
// server descriptor is a guest address in the calling process.
int thread_read_ipc_to_des8(kernel_system *kern, u32 client_des, ptr<des<char>> server_des, int offset,
                            u32 thread_handle);
int thread_read_ipc_to_des16(kernel_system *kern, u32 client_des, ptr<des<char>> server_des, int offset,
                             u32 thread_handle);
int thread_write_ipc_to_des8(kernel_system *kern, u32 client_des, ptr<des<char>> server_des, int offset,
                             u32 thread_handle);
int thread_write_ipc_to_des16(kernel_system *kern, u32 client_des, ptr<des<char>> server_des, int offset,
                              u32 thread_handle);
int thread_ipc_to_des_zuv1(kernel_system *kern, u32 client_des, ptr<des<char>> server_des, int offset,
                           u32 thread_handle, u32 flags);
int thread_get_des_length(kernel_system *kern, ptr<des<char>> client_des, u32 thread_handle);
int thread_get_des_max_length(kernel_system *kern, ptr<des<char>> client_des, u32 thread_handle);

// The message that the calling thread received and has not completed yet;
// null for any other message or handle.
ipc_msg *served_message(kernel_system *kern, int msg_handle);

} // namespace tavrin::epoc
