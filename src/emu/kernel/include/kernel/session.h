#pragma once

#include <kernel/server.h>

#include <utility>
#include <vector>

namespace tavrin::service {

constexpr s32 err_none = 0;
constexpr s32 err_no_memory_slot = -1;
constexpr s32 err_server_terminated = -15;
constexpr s32 err_session_closed = -45;
constexpr s32 err_permission_denied = -46;

class session : public kernel::kernel_obj {
    friend class server;

public:
    struct client_thread_handle_entry {
        u64 process_uid = 0;
        u64 thread_uid = 0;
        u32 handle = 0;
    };

private:
    server *svr;
    std::vector<std::pair<bool, ipc_msg *>> msgs;
    ipc_msg *disconnect_msg = nullptr;
    kernel::thread *disconnect_thr = nullptr;
    ipc_msg_list outstanding;
    u32 cookie_address = 0;
    u32 handle_ = 0;
    bool closing = false;
    share_mode shmode = share_mode::unshareable;
    std::vector<client_thread_handle_entry> client_handles;
    bool made_ = true;
    // Never handed to a client: the server never saw it, so no disconnect.
    bool abandoned_ = false;

    s32 send_prepared(ipc_msg *msg, int function, const ipc_arg &args, address status);

public:
    session(kernel_system *kern, server *svr, int slots);

    // False when the messages it needs could not be taken from the pool; the
    // creator must not use it then.
    bool made() const { return made_; }
    // The creator could not hand the session out (no handle): it is to be
    // destroyed without telling the server.
    void abandon() { abandoned_ = true; }

    s32 send_receive(int function, const ipc_arg &args, address status);
    s32 send_receive_sync(int function, const ipc_arg &args, address status);
    s32 send(ipc_msg *msg);
    void send_destruct();

    ipc_msg *get_free_msg();
    void set_slot_free(ipc_msg *msg);
    bool eligible_to_send(kernel::thread *thr) const;
    void set_share_mode(share_mode mode) { shmode = mode; }
    share_mode get_share_mode() const { return shmode; }

    void detatch(int code);
    u32 get_or_open_client_thread_handle(kernel::thread *server_thread, kernel::thread *client_thread);
    void close_client_thread_handles();

    server *get_server() { return svr; }
    void set_cookie(u32 cookie) { cookie_address = cookie; }
    u32 cookie() const { return cookie_address; }
    void set_handle(u32 h) { handle_ = h; }
    u32 handle() const { return handle_; }
    bool is_closing() const { return closing; }
    std::size_t outstanding_count() const { return outstanding.size(); }

    void destroy() override;
    void snapshot_state(kernel::state_archive &archive) override;
    void snapshot_shape(std::vector<u64> &shape) override;
};

} // namespace tavrin::service
