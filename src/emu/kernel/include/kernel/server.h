#pragma once

#include <kernel/ipc.h>
#include <kernel/kernel.h>
#include <kernel/kernel_obj.h>
#include <kernel/thread.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavrin {
class system;
}

namespace tavrin::service {

class session;
class server;
class ipc_context;

enum class share_mode : s32 { unshareable = 0, share_local = 1, share_global = 2 };

struct ipc_func {
    std::function<void(ipc_context &)> wrapper;
    std::string name;
};

// A circular list head of messages; new ones go to the front.
struct ipc_msg_list {
    ipc_queue_link head;

    ipc_msg_list() { head.previous = head.next = &head; }
    ipc_msg_list(const ipc_msg_list &) = delete;
    ipc_msg_list &operator=(const ipc_msg_list &) = delete;

    bool empty() const { return head.next == &head; }
    void push_front(ipc_queue_link &link) {
        ipc_unlink(link);
        link.previous = &head;
        link.next = head.next;
        head.next->previous = &link;
        head.next = &link;
    }
    void push_back(ipc_queue_link &link) {
        ipc_unlink(link);
        link.next = &head;
        link.previous = head.previous;
        head.previous->next = &link;
        head.previous = &link;
    }
    ipc_msg *back() const { return empty() ? nullptr : head.previous->msg; }
    ipc_msg *front() const { return empty() ? nullptr : head.next->msg; }
    std::size_t size() const {
        std::size_t n = 0;
        for (auto *l = head.next; l != &head; l = l->next) {
            ++n;
        }
        return n;
    }
};

// Status code of a guest request, with the second-generation flags word.
bool write_request_status(kernel_system *kern, kernel::process *pr, address sts, s32 code);

// Completes a message for a guest server thread: only the thread that
// accepted it may. Writes the client's status, signals it, closes the client
// thread handle opened for it, runs the completion callbacks and releases it.
bool complete_guest_msg(kernel_system *kern, kernel::thread *caller, ipc_msg *msg, s32 code);

// How a host server reads and answers its messages belongs to the service
// framework, which builds on the kernel rather than the other way round: the
// framework installs these once, before it makes a server. Until then a host
// server's messages stay in its queue.
struct host_server_handlers {
    // Routes every accepted message of the server to its handlers.
    void (*process_accepted)(server &svr) = nullptr;
    // Answers the message of a context with a code.
    void (*complete)(ipc_context &ctx, s32 code) = nullptr;
};
void install_host_server_handlers(const host_server_handlers &handlers);

class server : public kernel::kernel_obj {
    friend class session;

protected:
    system *sys;
    std::vector<session *> sessions;
    ipc_msg_list delivered_msgs;
    std::unordered_map<int, ipc_func> ipc_funcs;
    address request_status = 0;
    address request_data = 0;
    kernel::thread *owning_thread;
    kernel::thread *receiving_thread = nullptr;
    bool host_server;
    bool unhandled_opcode_flag;
    share_mode mode;

public:
    server(kernel_system *kern, system *sys, kernel::thread *owner, const std::string &name, bool host_server,
           bool unhandled_opcode_flag, share_mode mode);

    void destroy() override;
    void snapshot_state(kernel::state_archive &archive) override;

    // Both complete the request with 0.
    virtual void connect(ipc_context &ctx);
    virtual void disconnect(ipc_context &ctx);
    virtual void on_unhandled_opcode(ipc_context &) {}
    virtual void on_snapshot_restored() {}
    // The framework's routing through the opcode table.
    virtual void process_accepted_msg();
    // The secure id a host server reports as its owner's.
    virtual u32 get_owner_secure_uid() { return 0xDEADC11E; }
    virtual u32 get_owner_vendor_uid() { return 0; }

    void register_ipc_func(int function, ipc_func func);
    const ipc_func *find_ipc_func(int function) const;
    void attach(session *ss);
    void detach(session *ss);

    bool ready() const { return request_status != 0 && request_data != 0; }
    void deliver(ipc_msg *msg);
    // False when the receive buffer or status does not resolve: nothing was
    // written and the message went back to the queue.
    bool accept(ipc_msg *msg, bool notify);
    bool receive(ipc_msg *&out);
    void receive_async_lle(address status, address buffer);
    void cancel_async_lle();

    system *get_system() const { return sys; }
    bool is_hle() const { return host_server; }
    bool takes_unhandled_opcodes() const { return unhandled_opcode_flag; }
    share_mode get_share_mode() const { return mode; }
    kernel::thread *get_owning_thread() const { return owning_thread; }
    kernel::thread *get_receiving_thread() const { return receiving_thread; }
    std::size_t delivered_count() const { return delivered_msgs.size(); }
    const std::vector<session *> &get_sessions() const { return sessions; }
};

} // namespace tavrin::service
