#pragma once

#include <common/types.h>

#include <array>
#include <atomic>

namespace tavrin {

namespace kernel {
class thread;
}
namespace service {
class session;
}

struct ipc_arg {
    std::array<s32, 4> args{};
    u32 flags = 0;

    ipc_arg() = default;
    ipc_arg(s32 a0, u32 f) : args{a0, 0, 0, 0}, flags(f) {}
    ipc_arg(s32 a0, s32 a1, u32 f) : args{a0, a1, 0, 0}, flags(f) {}
    ipc_arg(s32 a0, s32 a1, s32 a2, u32 f) : args{a0, a1, a2, 0}, flags(f) {}
    ipc_arg(s32 a0, s32 a1, s32 a2, s32 a3, u32 f) : args{a0, a1, a2, a3}, flags(f) {}

    int get_arg_type(int index) const { return static_cast<int>((flags >> (3 * index)) & 7); }
};

enum class ipc_message_status : s32 { none = 0, delivered = 1, accepted = 2, completed = 3 };

enum class ipc_message_type : s32 { disconnect = 0, sync = 1, session_slot = 2, pool = 3 };

// Intrusive list membership; the links belong to the session and server code.
struct ipc_msg;
struct ipc_queue_link {
    ipc_queue_link *previous = nullptr;
    ipc_queue_link *next = nullptr;
    ipc_msg *msg = nullptr;
};

// One IPC request, pooled by the kernel and returned to where it came from
// when its last reference goes.
struct ipc_msg {
    kernel::thread *own_thr = nullptr;
    s32 function = 0;
    ipc_arg args;
    service::session *msg_session = nullptr;
    s32 session_ptr_cookie = 0;
    address request_sts = 0;
    ipc_message_status msg_status = ipc_message_status::none;
    u32 id = 0;
    u32 thread_handle_low = 0;
    std::atomic<u16> ref_count{0};
    ipc_message_type type = ipc_message_type::pool;
    ipc_queue_link session_link;
    ipc_queue_link server_link;
    // The server thread that accepted it: the only guest thread that may
    // serve it.
    kernel::thread *receiver = nullptr;

    explicit ipc_msg(kernel::thread *own) : own_thr(own) {
        session_link.msg = this;
        server_link.msg = this;
    }
    ~ipc_msg();

    ipc_msg(const ipc_msg &) = delete;
    ipc_msg &operator=(const ipc_msg &) = delete;

    void ref();
    void unref();
};

// Takes a link out of whatever list holds it; nothing when unlinked.
void ipc_unlink(ipc_queue_link &link);

} // namespace tavrin
