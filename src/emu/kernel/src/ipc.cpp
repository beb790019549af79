/*
 * Counts the references on an IPC message and, when the last one goes, unlinks it from its queues
 * and returns it to its session slot, its thread or the shared pool.
 */
#include <kernel/ipc.h>
#include <kernel/session.h>
#include <kernel/thread.h>

#include <common/log.h>

namespace tavrin {

void ipc_unlink(ipc_queue_link &link) {
    if (link.previous) {
        link.previous->next = link.next;
    }
    if (link.next) {
        link.next->previous = link.previous;
    }
    link.previous = nullptr;
    link.next = nullptr;
}

ipc_msg::~ipc_msg() {
    // A count of 3 becomes 1, so the single unref below runs the full release.
    if (ref_count != 0) {
        ref_count = 1;
        unref();
    }
}

void ipc_msg::ref() {
    // Only the first reference takes an access count on the thread; unref gives it back with the
    // last.
    if (ref_count == 0 && own_thr) {
        own_thr->increase_access_count();
    }
    ++ref_count;
}

void ipc_msg::unref() {
    if (ref_count == 0) {
        LOG_WARN(kernel, "Unreferencing an already-released IPC message (id {}, function 0x{:X})", id,
                 static_cast<u32>(function));
        return;
    }
    // fetch_sub returns the old value: 2 means a reference is left, 1 means this was the last.
    if (ref_count.fetch_sub(1) > 1) {
        return;
    }

    ipc_unlink(session_link);
    ipc_unlink(server_link);

    bool thread_dead = false;
    if (own_thr) {
        thread_dead = own_thr->state == kernel::thread_state::stop;
        // A thread freed by this drop must not be left behind as the owner.
        if (own_thr->decrease_access_count() == 1) {
            thread_dead = true;
            own_thr = nullptr;
        }
    }

    switch (type) {
    case ipc_message_type::session_slot:
        if (msg_session) {
            msg_session->set_slot_free(this);
        } else {
            type = ipc_message_type::pool;
        }
        break;
    case ipc_message_type::sync:
        // While its thread lives, the message keeps its type, so create_msg will not give it to
        // others.
        if (thread_dead) {
            type = ipc_message_type::pool;
            own_thr = nullptr;
        }
        break;
    case ipc_message_type::disconnect:
        type = ipc_message_type::pool;
        break;
    case ipc_message_type::pool:
        break;
    }
    msg_session = nullptr;
    receiver = nullptr;
}

} // namespace tavrin
