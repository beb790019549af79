/*
 * Carries request messages from client sessions to a server's receiving thread and reports results
 * through a status word in guest memory. A guest server posts a receive with receive_async_lle();
 * deliver() fills it through accept() or queues the message until a receive can take it, and
 * complete_guest_msg() finishes it later. Host servers work through two installed handler
 * functions instead. receiving_thread, request_status and request_data describe the one pending
 * receive and are set together, with an access count held on the thread meanwhile.
 */
#include <kernel/process.h>
#include <kernel/server.h>
#include <kernel/session.h>

#include <bridge/guest_copy.h>
#include <common/log.h>
#include <common/sync.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace tavrin::service {

namespace {

// A word the guest may be polling: moved whole when aligned.
u32 load_word(const u8 *at) {
    u32 v = 0;
    if (!common::load_shared_word(at, v)) {
        std::memcpy(&v, at, 4);
    }
    return v;
}

void store_word(u8 *at, u32 v) {
    if (!common::store_shared_word(at, v)) {
        std::memcpy(at, &v, 4);
    }
}

// Just the bit of value 2 changes: flags 1 become 3 for code 0x80000001, and flags 3 become 1 for
// code 0.
u32 status_flags(s32 code, u32 flags) {
    return code == static_cast<s32>(0x80000001) ? (flags | 2) : (flags & ~2u);
}

} // namespace

bool write_request_status(kernel_system *kern, kernel::process *pr, address sts, s32 code) {
    if (!pr || sts == 0) {
        return false;
    }
    // The status and its flags word nearly always lie in one run of host
    // memory: one look-up for both, else word by word as below.
    if (!kern->is_first_generation()) {
        // This path needs all 8 bytes writable in one piece; a null pointer falls through to the
        // separate word writes.
        if (u8 *both = static_cast<u8 *>(hle::get_raw_pointer(pr, sts, 8, hle::guest_access::write))) {
            store_word(both, static_cast<u32>(code));
            store_word(both + 4, status_flags(code, load_word(both + 4)));
            return true;
        }
    }
    if (!pr->write_u32(sts, static_cast<u32>(code))) {
        // A status in memory the guest may only read (its code, the ROM)
        // or that is gone: the completion still signals its thread.
        static std::atomic<bool> logged{false};
        if (!logged.exchange(true)) {
            LOG_WARN(kernel, "A request status at 0x{:X} in {} cannot be written; it is left as it was", sts,
                     pr->name());
        }
        return false;
    }
    if (!kern->is_first_generation()) {
        u32 flags = 0;
        // The result speaks for the status word alone: a flags word that cannot be read or written
        // still leaves it true.
        if (pr->read_u32(sts + 4, flags)) {
            pr->write_u32(sts + 4, status_flags(code, flags));
        }
    }
    return true;
}

bool complete_guest_msg(kernel_system *kern, kernel::thread *caller, ipc_msg *msg, s32 code) {
    // Completion moves the status on from accepted, so a repeated call is refused, as is one from
    // a thread other than the receiver.
    if (!msg || !caller || msg->receiver != caller || msg->msg_status != ipc_message_status::accepted) {
        return false;
    }
    kernel::thread *client = msg->own_thr;
    if (client && client->own_process) {
        // The code is stored before the signal, so the client finds it when it wakes.
        write_request_status(kern, client->own_process, msg->request_sts, code);
    }
    if (client && msg->request_sts) {
        client->signal_request(1);
    }
    // accept() opened this handle for a message without a session. Zeroing the field keeps it from
    // being closed a second time.
    if (msg->thread_handle_low && caller->own_process) {
        caller->own_process->close_handle(msg->thread_handle_low);
        msg->thread_handle_low = 0;
    }
    msg->msg_status = ipc_message_status::completed;
    // The callbacks are given the message, so its reference is dropped after them.
    kern->call_ipc_complete_callbacks(msg, code);
    msg->unref();
    return true;
}

namespace {
// Code, not state: the framework stores the same two functions at every reset
// (from the thread that resets), the OS thread reads them.
std::atomic<void (*)(server &)> process_handler{nullptr};
std::atomic<void (*)(ipc_context &, s32)> complete_handler{nullptr};

// The acquire load pairs with the release store in install_host_server_handlers(). Until a handler
// is installed the call does nothing.
void complete_with(ipc_context &ctx, s32 code) {
    if (auto *complete = complete_handler.load(std::memory_order_acquire)) {
        complete(ctx, code);
    }
}
} // namespace

void install_host_server_handlers(const host_server_handlers &handlers) {
    process_handler.store(handlers.process_accepted, std::memory_order_release);
    complete_handler.store(handlers.complete, std::memory_order_release);
}

void server::connect(ipc_context &ctx) { complete_with(ctx, 0); }

void server::disconnect(ipc_context &ctx) { complete_with(ctx, 0); }

void server::process_accepted_msg() {
    if (auto *process = process_handler.load(std::memory_order_acquire)) {
        process(*this);
    }
}

server::server(kernel_system *kern, system *sys, kernel::thread *owner, const std::string &name, bool host_server,
               bool unhandled_opcode_flag, share_mode mode)
    : kernel::kernel_obj(kern, name, nullptr, kernel::access_type::global_access), sys(sys), owning_thread(owner),
      host_server(host_server), unhandled_opcode_flag(unhandled_opcode_flag), mode(mode) {
    obj_type = kernel::object_type::server;
    // destroy() gives this count back.
    if (owning_thread) {
        owning_thread->increase_access_count();
    }
    register_ipc_func(-1, {[this](ipc_context &ctx) { connect(ctx); }, "Server::Connect"});
    // -2 is also the function number a session puts in its disconnect message.
    register_ipc_func(-2, {[this](ipc_context &ctx) { disconnect(ctx); }, "Server::Disconnect"});
}

// emplace() leaves an existing entry in place, so the first function registered for a number
// stays.
void server::register_ipc_func(int function, ipc_func func) { ipc_funcs.emplace(function, std::move(func)); }

const ipc_func *server::find_ipc_func(int function) const {
    auto it = ipc_funcs.find(function);
    return it == ipc_funcs.end() ? nullptr : &it->second;
}

void server::attach(session *ss) { sessions.push_back(ss); }

void server::detach(session *ss) {
    auto it = std::find(sessions.begin(), sessions.end(), ss);
    if (it != sessions.end()) {
        sessions.erase(it);
    }
}

void server::deliver(ipc_msg *msg) {
    if (ready() && accept(msg, true)) {
        return;
    }
    msg->msg_status = ipc_message_status::delivered;
    // A message that is already linked is not linked twice. New ones go in at the front and
    // receive() takes from the back, so the oldest is served first.
    if (msg->server_link.previous == nullptr) {
        delivered_msgs.push_front(msg->server_link);
    }
}

bool server::receive(ipc_msg *&out) {
    out = delivered_msgs.back();
    if (out) {
        ipc_unlink(out->server_link);
    }
    return out != nullptr;
}

// Hands one message to the pending receive. On false neither the message nor the receive has
// changed, so the caller can queue the message; on true the receive is used up and the next
// message needs a new one.
bool server::accept(ipc_msg *msg, bool notify) {
    kernel::thread *recv = receiving_thread;
    kernel::process *pr = recv ? recv->own_process : nullptr;
    const int ver = kern->get_epoc_version();
    address buf = request_data;
    bool second_layout = ver >= 7;
    // In these versions the low bit of the buffer address selects the layout: 0x1001 means nine
    // words (36 bytes) at 0x1000, while an even address gets eight words (32 bytes).
    if (ver >= 4 && ver <= 6 && (buf & 1)) {
        second_layout = true;
        buf &= ~1u;
    }
    const u32 words = second_layout ? 9 : 8;
    // Nothing goes through a buffer or status the receiver may not write:
    // the message waits in the queue for a receive that can take it.
    const bool resolves = pr && hle::copy_range(pr, buf, words * 4, hle::guest_access::write).mapped() &&
                          hle::copy_range(pr, request_status, 4, hle::guest_access::write).mapped();
    if (!resolves) {
        return false;
    }

    msg->msg_status = ipc_message_status::accepted;
    msg->receiver = recv;
    const auto &a = msg->args.args;
    if (second_layout) {
        msg->thread_handle_low = 0;
        const u32 vals[] = {msg->id, static_cast<u32>(msg->function), static_cast<u32>(a[0]), static_cast<u32>(a[1]),
                            static_cast<u32>(a[2]), static_cast<u32>(a[3])};
        for (u32 i = 0; i < 6; ++i) {
            pr->write_u32(buf + i * 4, vals[i]);
        }
        // Word 6 of this layout is left as the guest had it.
        pr->write_u32(buf + 7 * 4, static_cast<u32>(msg->session_ptr_cookie));
        pr->write_u32(buf + 8 * 4, msg->args.flags);
    } else {
        u32 client = 0;
        if (msg->function != -2) {
            // A session keeps the handle for later messages and closes it itself. Without a
            // session the handle belongs to this one message, and complete_guest_msg() closes it.
            if (msg->msg_session) {
                client = msg->msg_session->get_or_open_client_thread_handle(recv, msg->own_thr);
            } else {
                client = kern->open_handle_with_thread(recv, msg->own_thr, kernel::owner_type::process);
                if (client == kernel::invalid_handle) {
                    client = 0;
                }
                msg->thread_handle_low = client;
            }
        }
        const u32 vals[] = {static_cast<u32>(msg->function), static_cast<u32>(a[0]), static_cast<u32>(a[1]),
                            static_cast<u32>(a[2]), static_cast<u32>(a[3]), client,
                            static_cast<u32>(msg->session_ptr_cookie), msg->id};
        for (u32 i = 0; i < 8; ++i) {
            pr->write_u32(buf + i * 4, vals[i]);
        }
    }
    // The message words are in place before the status changes, since the guest may be polling the
    // status.
    write_request_status(kern, pr, request_status, 0);
    if (notify) {
        recv->signal_request(1);
    }
    // The receive is cleared before its count is given back, and recv is not used after that.
    receiving_thread = nullptr;
    request_status = 0;
    request_data = 0;
    recv->decrease_access_count();
    return true;
}

void server::receive_async_lle(address status, address buffer) {
    ipc_msg *msg = nullptr;
    receive(msg);
    kernel::thread *crr = kern->crr_thread();
    if (crr) {
        // Raised before the old receiver's count is dropped, so a thread that posts again does not
        // pass through zero.
        crr->increase_access_count();
    }
    if (receiving_thread) {
        receiving_thread->decrease_access_count();
    }
    request_status = status;
    request_data = buffer;
    receiving_thread = crr;
    if (msg && !accept(msg, true)) {
        msg->msg_status = ipc_message_status::delivered;
        // Goes back to the end that receive() takes from, so it keeps its turn ahead of newer
        // messages.
        delivered_msgs.push_back(msg->server_link);
    }
}

void server::cancel_async_lle() {
    if (!receiving_thread) {
        return;
    }
    kernel::thread *recv = receiving_thread;
    if (request_status == 0) {
        recv->signal_request(1);
        return;
    }
    // The thread wakes to find -3 in its status. With the receive cleared below, a later message
    // is queued and not written to the old buffer.
    write_request_status(kern, recv->own_process, request_status, -3);
    recv->signal_request(1);
    receiving_thread = nullptr;
    request_status = 0;
    request_data = 0;
    recv->decrease_access_count();
}

void server::destroy() {
    if (owning_thread) {
        owning_thread->decrease_access_count();
    }
    if (receiving_thread) {
        receiving_thread->decrease_access_count();
        receiving_thread = nullptr;
    }
    for (session *ss : sessions) {
        // Must come before svr is cleared: detatch() returns at once when svr is null, and the
        // outstanding requests would stay unanswered.
        ss->detatch(err_server_terminated);
        // Cleared for host servers too: the session must not reach this
        // server once it is gone.
        ss->svr = nullptr;
    }
    sessions.clear();
}

void server::snapshot_state(kernel::state_archive &archive) {
    kernel_obj::snapshot_state(archive);
    archive(sessions, delivered_msgs.head, request_status, request_data, owning_thread, receiving_thread);
}

} // namespace tavrin::service
