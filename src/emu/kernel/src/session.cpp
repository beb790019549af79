/*
 * Sends a client's requests to a server and settles them when either side goes away. Messages come
 * from a fixed set of slots, from the pool or from the thread's own sync_msg, then pass through
 * send(), which links them into outstanding and calls server::deliver(). In return the server asks
 * for a handle to the client thread, which is cached per process and thread. destroy() depends on
 * its order: settle what is outstanding, send the disconnect message made in the constructor, then
 * give back the messages, the server link and the owner.
 */
#include <kernel/process.h>
#include <kernel/session.h>

#include <common/log.h>

#include <algorithm>

namespace tavrin::service {

session::session(kernel_system *kern, server *svr, int slots)
    : kernel::kernel_obj(kern, "", nullptr, kernel::access_type::global_access), svr(svr) {
    obj_type = kernel::object_type::session;
    if (svr) {
        svr->attach(this);
        shmode = svr->get_share_mode();
    }
    for (int i = 0; i < slots; ++i) {
        ipc_msg *m = kern->create_msg(kernel::owner_type::kernel);
        if (!m) {
            made_ = false;
            break;
        }
        m->type = ipc_message_type::session_slot;
        msgs.emplace_back(true, m);
    }
    // Made up front, so closing a session needs no new message. When a slot could not be made it
    // stays null, and the cleanup below runs.
    if (made_) {
        disconnect_msg = kern->create_msg(kernel::owner_type::kernel);
    }
    if (!disconnect_msg) {
        // Gives back what it took; the creator refuses the session.
        made_ = false;
        for (auto &[free, m] : msgs) {
            m->msg_session = nullptr;
            kern->free_msg(m);
        }
        msgs.clear();
    } else {
        disconnect_msg->type = ipc_message_type::disconnect;
        disconnect_msg->function = -2;
        disconnect_msg->request_sts = 0;
        disconnect_msg->own_thr = kern->crr_thread();
        // The count is held on the creator, whoever sends the message later.
        disconnect_thr = disconnect_msg->own_thr;
        if (disconnect_thr) {
            disconnect_thr->increase_access_count();
        }
    }
    kernel::thread *crr = kern->crr_thread();
    // The owner limits who may send: a thread for unshareable, a process for share_local, and none
    // for share_global, which is also what a session without a server gets.
    const share_mode m = svr ? svr->get_share_mode() : share_mode::share_global;
    if (m == share_mode::unshareable) {
        owner = crr;
    } else if (m == share_mode::share_local) {
        owner = crr ? crr->own_process : nullptr;
    }
    if (owner) {
        owner->increase_access_count();
    }
}

ipc_msg *session::get_free_msg() {
    // A session without slots creates a message for each request. One with slots is bound by their
    // number, and null then means that all are in use.
    if (msgs.empty()) {
        ipc_msg *m = kern->create_msg(kernel::owner_type::kernel);
        if (m) {
            m->type = ipc_message_type::pool;
        }
        return m;
    }
    for (auto &[free, m] : msgs) {
        if (free) {
            free = false;
            return m;
        }
    }
    return nullptr;
}

void session::set_slot_free(ipc_msg *msg) {
    for (auto &[free, m] : msgs) {
        if (m == msg) {
            free = true;
            return;
        }
    }
}

// Once there is an owner, a null thread is refused in both branches.
bool session::eligible_to_send(kernel::thread *thr) const {
    if (!owner) {
        return true;
    }
    if (owner->get_object_type() == kernel::object_type::thread) {
        return owner == thr;
    }
    return thr && thr->own_process == owner;
}

s32 session::send_prepared(ipc_msg *msg, int function, const ipc_arg &args, address status) {
    msg->function = function;
    msg->args = args;
    msg->request_sts = status;
    msg->own_thr = kern->crr_thread();
    // The reference is taken here, so send() finds a count above zero and takes no second one; a
    // refusal gives it back.
    msg->ref();
    if (!eligible_to_send(kern->crr_thread())) {
        msg->unref();
        return err_permission_denied;
    }
    return send(msg);
}

s32 session::send_receive(int function, const ipc_arg &args, address status) {
    ipc_msg *msg = get_free_msg();
    if (!msg) {
        return err_no_memory_slot;
    }
    return send_prepared(msg, function, args, status);
}

s32 session::send_receive_sync(int function, const ipc_arg &args, address status) {
    kernel::thread *crr = kern->crr_thread();
    if (!crr || !crr->sync_msg) {
        return err_no_memory_slot;
    }
    // Uses the thread's own message and no slot, so a session whose slots are all busy can still
    // send this way.
    return send_prepared(crr->sync_msg, function, args, status);
}

s32 session::send(ipc_msg *msg) {
    if (msg->ref_count == 0) {
        msg->own_thr = kern->crr_thread();
        msg->ref();
    }
    if (!eligible_to_send(kern->crr_thread())) {
        msg->unref();
        return err_permission_denied;
    }
    if (!svr) {
        // Its guest server is gone: the message goes nowhere.
        msg->unref();
        return err_server_terminated;
    }
    // A closing session is about to go, so the message must not point to it; the cookie still
    // travels along.
    msg->msg_session = closing ? nullptr : this;
    msg->session_ptr_cookie = static_cast<s32>(cookie_address);
    // A message sent without a session is not tied to its lifetime.
    if (msg->msg_session) {
        outstanding.push_front(msg->session_link);
    }
    // The fields above must be set by now: deliver() may accept at once, and accept() reads
    // msg_session and the cookie. err_none says that the message was handed over, not that it was
    // answered.
    svr->deliver(msg);
    return err_none;
}

void session::send_destruct() {
    if (!svr || !disconnect_msg) {
        return;
    }
    // A guest server may handle the disconnect after this session is gone, so send() has to leave
    // msg_session null.
    if (!svr->is_hle()) {
        closing = true;
    }
    disconnect_msg->function = -2;
    disconnect_msg->args = ipc_arg();
    disconnect_msg->request_sts = 0;
    disconnect_msg->own_thr = kern->crr_thread();
    disconnect_msg->ref();
    if (!eligible_to_send(kern->crr_thread())) {
        disconnect_msg->unref();
        return;
    }
    send(disconnect_msg);
}

void session::detatch(int code) {
    if (!svr) {
        return;
    }
    // The list is emptied first, because the second loop signals threads and drops references and
    // should not walk links that may change under it.
    std::vector<ipc_msg *> taken;
    while (!outstanding.empty()) {
        ipc_msg *m = outstanding.front();
        ipc_unlink(m->session_link);
        taken.push_back(m);
    }
    for (ipc_msg *m : taken) {
        // A request already finished, or one whose thread has stopped, gets no status, but its
        // reference is dropped all the same.
        const bool live = m->msg_status == ipc_message_status::delivered ||
                          m->msg_status == ipc_message_status::accepted;
        kernel::thread *t = m->own_thr;
        // A status the client may not write is left as it was; its thread
        // is still signalled, as every completion does.
        if (live && !kern->is_wiping_out() && t && t->state != kernel::thread_state::stop && t->own_process &&
            m->request_sts != 0) {
            write_request_status(kern, t->own_process, m->request_sts, code);
            m->msg_status = ipc_message_status::completed;
            t->signal_request(1);
        }
        m->unref();
    }
    close_client_thread_handles();
}

u32 session::get_or_open_client_thread_handle(kernel::thread *server_thread, kernel::thread *client_thread) {
    if (!server_thread || !client_thread || !server_thread->own_process) {
        return 0;
    }
    kernel::process *pr = server_thread->own_process;
    auto open_new = [&]() -> u32 {
        const u32 h = kern->open_handle_with_thread(server_thread, client_thread, kernel::owner_type::process);
        return h == kernel::invalid_handle ? 0 : h;
    };
    for (auto &e : client_handles) {
        if (e.process_uid == pr->unique_id() && e.thread_uid == client_thread->unique_id()) {
            // The guest may have closed the handle, and its number may now stand for another
            // object, so it is checked before reuse.
            if (pr->get_object(e.handle) == client_thread) {
                // The cache keeps the bare handle and the caller gets it with the bit added: 0x12
                // is returned as 0x8012.
                return e.handle | 0x8000;
            }
            const u32 h = open_new();
            if (!h) {
                return 0;
            }
            e.handle = h;
            return h | 0x8000;
        }
    }
    const u32 h = open_new();
    if (!h) {
        return 0;
    }
    client_handles.push_back({pr->unique_id(), client_thread->unique_id(), h});
    return h | 0x8000;
}

void session::close_client_thread_handles() {
    if (!kern->is_wiping_out()) {
        for (auto &e : client_handles) {
            // The process is looked up by id because it may have ended. Comparing the thread's id
            // below spares a handle number that has since been given to another object.
            auto *pr = kern->get_by_id<kernel::process>(kernel::object_type::process, e.process_uid);
            if (!pr) {
                continue;
            }
            kernel::kernel_obj *obj = pr->get_object(e.handle);
            if (obj && obj->unique_id() == e.thread_uid) {
                pr->close_handle(e.handle);
            }
        }
    }
    client_handles.clear();
}

void session::destroy() {
    detatch(err_session_closed);
    // Without a server detatch() returns early and leaves the handles open, so they are closed
    // here too; otherwise this finds an empty list.
    close_client_thread_handles();
    // A wipe-out completes no requests, so no disconnect goes out then.
    if (svr && disconnect_msg && !abandoned_ && !kern->is_wiping_out() && (svr->is_hle() || kern->crr_thread())) {
        send_destruct();
        if (svr->is_hle()) {
            // Runs at once, while the session that the message points to still exists.
            svr->process_accepted_msg();
        }
    } else if (disconnect_msg) {
        // Never sent: it goes back to the pool, or no later request could take it.
        disconnect_msg->own_thr = nullptr;
        kern->free_msg(disconnect_msg);
    }
    if (disconnect_thr) {
        disconnect_thr->decrease_access_count();
        disconnect_thr = nullptr;
    }
    for (auto &[free, m] : msgs) {
        m->msg_session = nullptr;
        kern->free_msg(m);
    }
    // Whatever a host server still holds must not point into this session.
    while (!outstanding.empty()) {
        ipc_msg *m = outstanding.front();
        ipc_unlink(m->session_link);
        m->msg_session = nullptr;
    }
    if (svr) {
        svr->detach(this);
        if (!svr->is_hle()) {
            svr = nullptr;
        }
    }
    if (owner) {
        owner->decrease_access_count();
        owner = nullptr;
    }
}

void session::snapshot_state(kernel::state_archive &archive) {
    kernel_obj::snapshot_state(archive);
    archive(msgs, disconnect_msg, outstanding.head, cookie_address, handle_, closing, shmode, client_handles);
}

// svr is not in the archive. Recording whether there is one makes a restore refuse when the
// session has lost its server since the capture.
void session::snapshot_shape(std::vector<u64> &shape) { shape.push_back(svr ? 1 : 0); }

} // namespace tavrin::service
