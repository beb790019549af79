/*
 * Implements the client-server calls of the guest: a server is created and asks for messages, a
 * client opens a session to it and sends, and the server then answers through the message handle.
 * Both ways of opening a session end in do_create_session_from_server, and the four send calls end
 * in session_send_general. Calls that act on a received message go through served_message, except
 * set_session_ptr and message_construct, which look the message up directly. Handles are turned
 * into objects anew on each call, and add_ipc_handlers enters the functions into the handler map.
 */
#include <kernel/svc/call_support.h>
#include <kernel/svc/handlers.h>
#include <kernel/svc/ipc.h>

#include <bridge/bridge.h>
#include <bridge/guest_copy.h>
#include <common/algorithm.h>
#include <common/cvt.h>
#include <common/log.h>
#include <kernel/kernel.h>
#include <kernel/svc_registration.h>
#include <kernel/object_ix.h>
#include <kernel/process.h>
#include <kernel/server.h>
#include <kernel/session.h>
#include <kernel/thread.h>

#include <cstring>
#include <string>

namespace tavrin::epoc {

namespace {

// The "log-ipc" setting: every client-server call traced.
bool log_ipc(kernel_system *kern) { return kern->get_settings() && kern->get_settings()->log_ipc; }

service::session *session_of(kernel_system *kern, u32 handle) {
    return svc::object_of<service::session>(kern, handle);
}

service::server *server_of(kernel_system *kern, u32 handle) {
    return svc::object_of<service::server>(kern, handle);
}

std::string thread_name(kernel::thread *thr) { return thr ? thr->name() : std::string{}; }

// Called once the requested mode has been found to exceed the server's, to choose which error the
// guest sees.
int share_refusal(service::share_mode server_mode) {
    return server_mode == service::share_mode::unshareable ? error::access_denied : error::permission_denied;
}

} // namespace

// Gives the message only to the thread that received it, while it is accepted and its sending
// thread is set; otherwise null. Callers may therefore use own_thr unchecked, but
// own_thr->own_process is not covered. Once message_complete_handle has marked a message
// completed, a second try with it gets null here.
ipc_msg *served_message(kernel_system *kern, int msg_handle) {
    ipc_msg *msg = kern->get_msg(msg_handle);
    kernel::thread *caller = kern->crr_thread();
    if (!msg || !caller || msg->receiver != caller || msg->msg_status != ipc_message_status::accepted ||
        !msg->own_thr) {
        return nullptr;
    }
    return msg;
}

// A name that cannot be read counts as empty, so the server is then made as a nameless one, with a
// handle owned by the process and not by the thread.
int server_create(kernel_system *kern, ptr<desc<char>> name_ptr, int mode) {
    kernel::process *pr = kern->crr_process();
    const std::string name = svc::read_des<char>(pr, name_ptr.ptr_address).value_or(std::string{});
    // A leading '!' marks a protected name, which needs prot_serv_policy. The test comes before
    // the server is made, so a refusal leaves nothing to undo; a missing current process is
    // refused too.
    if (!name.empty() && name[0] == '!' && (!pr || !pr->satisfy(epoc::prot_serv_policy))) {
        LOG_ERROR(kernel,
                  "Process {} try to create a server with exclamination point at the beginning of name ({}), but "
                  "doesn't have ProtServ",
                  pr ? pr->name() : std::string{}, name);
        return error::permission_denied;
    }
    auto *svr = kern->create<service::server>(kern->get_system(), kern->crr_thread(), name, false, false,
                                              static_cast<service::share_mode>(mode));
    const u32 handle =
        kern->open_handle(svr, name.empty() ? kernel::owner_type::process : kernel::owner_type::thread);
    if (handle == kernel::invalid_handle) {
        // Nobody can reach it: it must not hold a count on its thread.
        kern->destroy(svr);
    } else {
        LOG_TRACE(kernel, "Server {} created", name);
    }
    // When no handle could be opened, the guest gets invalid_handle itself here, not one of the
    // error codes.
    return static_cast<int>(handle);
}

// The status and data addresses are handed to the server as they are, with nothing read or written
// here. The call has no result, so a handle that names no server simply ends it.
void server_receive(kernel_system *kern, u32 handle, request_status_ptr status, ptr<void> data) {
    service::server *svr = server_of(kern, handle);
    if (!svr) {
        return;
    }
    if (log_ipc(kern)) {
        LOG_TRACE(kernel, "Receive requested from {}", svr->name());
    }
    svr->receive_async_lle(status.ptr_address, data.ptr_address);
}

void server_cancel(kernel_system *kern, u32 handle) {
    if (service::server *svr = server_of(kern, handle)) {
        svr->cancel_async_lle();
    }
}

// Shared end of session_create and session_create_from_handle. The session only reaches the guest
// if the mode is allowed, its message slots could be had and a handle could be opened; each
// failure after creation destroys it again.
int do_create_session_from_server(kernel_system *kern, service::server *svr, int msg_slots, ptr<void>, int mode) {
    if (!svr) {
        return error::not_found;
    }
    const service::share_mode server_mode = svr->get_share_mode();
    // Modes are compared as numbers and the server's is the upper limit: a server at 1 takes
    // sessions of mode 0 or 1 and refuses 2.
    if (static_cast<int>(server_mode) < mode) {
        LOG_ERROR(kernel, "Share mode of session is not eligible to be on the server!");
        return share_refusal(server_mode);
    }
    auto *ss = kern->create<service::session>(svr, msg_slots);
    if (!ss->made()) {
        // The pool had not enough messages for its slots.
        kern->destroy(ss);
        return error::not_found;
    }
    // Mode 0 ties the handle to the thread, any other mode to the process. session_share keeps to
    // the same rule when the mode changes later.
    const u32 handle = kern->open_handle(ss, mode == 0 ? kernel::owner_type::thread : kernel::owner_type::process);
    if (handle == kernel::invalid_handle) {
        // This session was fully made, so it is abandoned before it is destroyed; the branch
        // above, where making it failed, only destroys.
        ss->abandon();
        kern->destroy(ss);
        return error::general;
    }
    if (log_ipc(kern)) {
        LOG_TRACE(kernel, "New session connected to {} with handle {}", svr->name(), handle);
    }
    // Recorded only after the last possible refusal. session_share reads this mode back to decide
    // whether the handle has to change owner.
    ss->set_handle(handle);
    ss->set_share_mode(static_cast<service::share_mode>(mode));
    return static_cast<int>(handle);
}

// Walks the server objects and takes the first whose full name matches, ignoring case. An
// unreadable name is searched for as an empty one.
int session_create(kernel_system *kern, ptr<desc<char>> server_name, int msg_slots, ptr<void> sec, int mode) {
    const std::string name = svc::read_des<char>(kern->crr_process(), server_name.ptr_address).value_or(std::string{});
    service::server *found = nullptr;
    for (const auto &obj : kern->list(kernel::object_type::server)) {
        if (common::compare_ignore_case(obj->full_name().c_str(), name.c_str()) == 0) {
            found = static_cast<service::server *>(obj.get());
            break;
        }
    }
    if (!found) {
        LOG_TRACE(kernel, "Create session to unexist server: {}", name);
        return error::not_found;
    }
    return do_create_session_from_server(kern, found, msg_slots, sec, mode);
}

// The server is found by handle alone, so its name plays no part and a nameless server can be
// connected to as well.
int session_create_from_handle(kernel_system *kern, u32 server_handle, int msg_slots, ptr<void> sec, int mode) {
    service::server *svr = server_of(kern, server_handle);
    if (!svr) {
        LOG_TRACE(kernel, "Create session to unexist server handle: {}", server_handle);
        return error::not_found;
    }
    return do_create_session_from_server(kern, svr, msg_slots, sec, mode);
}

// Changes the share mode of a session; the handle is both input and output. It is rewritten only
// when the session moves between thread and process ownership, otherwise the guest's value stays
// as it was.
int session_share(kernel_system *kern, unsigned int *handle, int mode) {
    if (!handle) {
        return error::bad_handle;
    }
    // The guest may pass an unaligned address: copy, never dereference.
    u32 old_handle = 0;
    std::memcpy(&old_handle, handle, sizeof(old_handle));
    service::session *ss = session_of(kern, old_handle);
    if (!ss) {
        return error::bad_handle;
    }
    service::server *svr = ss->get_server();
    if (!svr) {
        return error::server_terminated;
    }
    const service::share_mode server_mode = svr->get_share_mode();
    if (static_cast<int>(server_mode) < mode) {
        LOG_ERROR(kernel, "Share mode to set is not eligible to be on the server!");
        return share_refusal(server_mode);
    }
    // Read before the new mode overwrites it, since the test below compares the two. Going from 0
    // to 2 or from 1 to 0 changes the owner and so the handle; going from 1 to 2 keeps it.
    const int old_mode = static_cast<int>(ss->get_share_mode());
    ss->set_share_mode(static_cast<service::share_mode>(mode));
    const bool moves = (old_mode == 0 && mode >= 1) || (old_mode >= 1 && mode == 0);
    if (!moves) {
        return 0;
    }
    // The new handle is opened before the old one is closed, so the session is never without one,
    // and if no slot is free the guest still holds its old handle.
    const u32 new_handle = kern->mirror(ss, mode == 0 ? kernel::owner_type::thread : kernel::owner_type::process);
    if (new_handle == kernel::invalid_handle) {
        LOG_ERROR(kernel, "Handle slots exhausted");
        return error::general;
    }
    kern->close(old_handle);
    std::memcpy(handle, &new_handle, sizeof(new_handle));
    return 0;
}

int session_security_info(kernel_system *kern, int handle, security_info *info) {
    service::session *ss = session_of(kern, static_cast<u32>(handle));
    if (!ss || !info) {
        return error::bad_handle;
    }
    service::server *svr = ss->get_server();
    if (!svr) {
        return error::server_terminated;
    }
    kernel::thread *owner = svr->get_owning_thread();
    // While the owning thread still has a process, that process answers. Otherwise the record is
    // built from the two uids the server keeps, with every bit of the 64-bit third argument set.
    const security_info record = owner && owner->own_process
                                     ? owner->own_process->get_sec_info()
                                     : security_info(svr->get_owner_secure_uid(), svr->get_owner_vendor_uid(), ~u64{0});
    // The guest's record may sit at any alignment: copied as bytes into the
    // range the bridge checked.
    std::memcpy(static_cast<void *>(info), &record, sizeof(record));
    return 0;
}

// Does not ask for the receiving thread or the accepted state, so only a live reference and a
// session are required.
void set_session_ptr(kernel_system *kern, int msg_handle, u32 cookie) {
    ipc_msg *msg = kern->get_msg(msg_handle);
    // A released message may still name a session that has since gone.
    if (!msg || msg->ref_count == 0 || !msg->msg_session) {
        return;
    }
    // The cookie goes to the session, not to the message: message_construct hands out the
    // message's own session_ptr_cookie, which is a separate field.
    msg->msg_session->set_cookie(cookie);
}

// Common path of all sends: copy the argument block, resolve session and server, tell the
// callbacks, then send. The arguments are read before the handle is checked, but a bad block is no
// error: the send goes on with a default ipc_arg.
int session_send_general(kernel_system *kern, u32 handle, int function, ptr<u32> args, request_status_ptr status,
                         bool first_gen, bool sync) {
    ipc_arg arg;
    if (args.ptr_address) {
        u32 words[5] = {};
        // A first_gen block is four argument words, 16 bytes; the other form adds a fifth word
        // with the flags, 20 bytes. Reading five words from the short form could touch memory past
        // the guest's block.
        const std::size_t count = first_gen ? 4 : 5;
        // A block that is not all mapped counts as none, as an unmapped
        // pointer would.
        if (hle::read_guest(kern->crr_process(), args.ptr_address, words, count * sizeof(u32))) {
            for (int i = 0; i < 4; ++i) {
                arg.args[i] = static_cast<s32>(words[i]);
            }
            // The short form has no flags word, so all bits are set. Otherwise only the low 16
            // bits count: a fifth word of 0x00120034 gives 0x0034.
            arg.flags = first_gen ? 0xFFFFFFFFu : (words[4] & 0xFFFFu);
        }
    }
    service::session *ss = session_of(kern, handle);
    if (!ss) {
        return error::bad_handle;
    }
    service::server *svr = ss->get_server();
    if (!svr) {
        return error::server_terminated;
    }
    if (status.ptr_address == 0) {
        LOG_TRACE(kernel, "Sending a blind sync message");
    }
    if (log_ipc(kern)) {
        LOG_TRACE(kernel, "Sending {} sync to {}", function, svr->name());
    }
    // The callbacks run ahead of the send, so they see the request before a server that is_hle can
    // work on it below.
    kern->call_ipc_send_callbacks(svr->name(), function, arg, status.ptr_address, kern->crr_thread());
    const s32 result = sync ? ss->send_receive_sync(function, arg, status.ptr_address)
                            : ss->send_receive(function, arg, status.ptr_address);
    // For such a server the accepted message is processed here, within the sender's own call. The
    // result was taken before this, so the guest gets the outcome of the send, not of the
    // processing.
    if (svr->is_hle()) {
        svr->process_accepted_msg();
    }
    return result;
}

// This call and the three after it differ only in the last two arguments: first_gen chooses the
// four-word block, sync chooses send_receive_sync.
int session_send(kernel_system *kern, u32 handle, int function, ptr<u32> args, request_status_ptr status) {
    return session_send_general(kern, handle, function, args, status, false, false);
}

int session_send_sync(kernel_system *kern, u32 handle, int function, ptr<u32> args, request_status_ptr status) {
    return session_send_general(kern, handle, function, args, status, false, true);
}

int session_send_zuv1(kernel_system *kern, u32 handle, int function, ptr<u32> args, request_status_ptr status) {
    return session_send_general(kern, handle, function, args, status, true, false);
}

int session_send_sync_zuv1(kernel_system *kern, u32 handle, int function, ptr<u32> args,
                           request_status_ptr status) {
    return session_send_general(kern, handle, function, args, status, true, true);
}

void message_complete(kernel_system *kern, int msg_handle, int code) {
    ipc_msg *msg = served_message(kern, msg_handle);
    if (!msg) {
        return;
    }
    // The name is copied while the message is known to be held, for after the completion neither
    // msg nor its thread is read again.
    const std::string client = thread_name(msg->own_thr);
    if (service::complete_guest_msg(kern, kern->crr_thread(), msg, code) && log_ipc(kern)) {
        LOG_TRACE(kernel, "Message completed with code: {}, thread to signal: {}", code, client);
    }
}

// The same completion with a result: the guest gets 0 even if served_message turned the handle
// down.
int message_complete_zuv1(kernel_system *kern, int msg_handle, int code) {
    message_complete(kern, msg_handle, code);
    return 0;
}

// Completes a message with a handle in place of a code: the server's handle is mirrored for the
// client thread, and the number of the new handle is what the client finds in its request status.
void message_complete_handle(kernel_system *kern, int msg_handle, int handle) {
    ipc_msg *msg = served_message(kern, msg_handle);
    if (!msg) {
        return;
    }
    kernel::thread *client = msg->own_thr;
    s32 code = static_cast<s32>(kern->mirror(client, static_cast<u32>(handle), kernel::owner_type::thread));
    if (code == static_cast<s32>(kernel::invalid_handle)) {
        LOG_ERROR(kernel, "Fail to duplicate handle to client thread for message completion!");
        // The client is still completed when mirroring fails, with -1 as its code, so it is not
        // left waiting.
        code = -1;
    }
    // A message sent without a request status has nowhere to put the code and nobody to signal,
    // but it is still completed and released below.
    if (msg->request_sts) {
        service::write_request_status(kern, client->own_process, msg->request_sts, code);
        client->signal_request(1);
    }
    if (log_ipc(kern)) {
        LOG_TRACE(kernel, "Message completed with handle: {}, thread to signal: {}", code, client->name());
    }
    // The order matters: the callbacks are given msg after it is marked completed, and the
    // reference goes last because dropping it may release the message.
    msg->msg_status = ipc_message_status::completed;
    kern->call_ipc_complete_callbacks(msg, code);
    msg->unref();
}

// Ends the thread that sent the message, with the given type, reason and category. The message
// itself is not completed here.
void message_kill(kernel_system *kern, u32 msg_handle, kernel::entity_exit_type type, int reason,
                  ptr<desc<char>> category) {
    ipc_msg *msg = served_message(kern, static_cast<int>(msg_handle));
    if (!msg) {
        return;
    }
    std::u16string cat = u"None";
    if (category.ptr_address) {
        // A category that does not read keeps the default.
        if (const auto text = svc::read_des<char>(kern->crr_process(), category.ptr_address)) {
            cat = common::utf8_to_ucs2(*text);
        }
    }
    msg->own_thr->kill(type, cat, reason);
}

void message_construct(kernel_system *kern, int msg_handle, service::message2 *buffer) {
    ipc_msg *msg = kern->get_msg(msg_handle);
    if (!msg || !buffer) {
        return;
    }
    // Filled here and copied out: the guest's buffer may be unaligned.
    service::message2 out;
    // The guest's own contents are loaded first, so whatever is not set below goes back unchanged;
    // word 6 is such a one. The handle and function take words 0 and 1, the four arguments words 2
    // to 5.
    std::memcpy(&out, buffer, sizeof(out));
    out.words[0] = static_cast<u32>(msg_handle);
    out.words[1] = static_cast<u32>(msg->function);
    for (int i = 0; i < 4; ++i) {
        out.words[2 + i] = static_cast<u32>(msg->args.args[i]);
    }
    out.words[7] = static_cast<u32>(msg->session_ptr_cookie);
    out.words[8] = msg->args.flags;
    std::memcpy(buffer, &out, sizeof(out));
}

// Opens a handle to the sending thread for the server. An owner the guest may not name is refused
// before the message is looked up, so that error comes first.
int message_client(kernel_system *kern, u32 msg_handle, kernel::owner_type owner) {
    if (!svc::guest_owner(owner)) {
        return error::argument;
    }
    ipc_msg *msg = served_message(kern, static_cast<int>(msg_handle));
    if (!msg) {
        return error::bad_handle;
    }
    return static_cast<int>(kern->open_handle(msg->own_thr, owner));
}

// Lets the server open an object that the client passed by handle in one of the four arguments, of
// which index picks one from 0 to 3.
int message_open_handle(kernel_system *kern, u32 msg_handle, kernel::object_type type, int index,
                        kernel::owner_type owner) {
    if (index < 0 || index > 3 || !svc::guest_owner(owner)) {
        return error::argument;
    }
    ipc_msg *msg = served_message(kern, static_cast<int>(msg_handle));
    if (!msg) {
        return error::bad_handle;
    }
    // The argument is a number from the client's side, so it is resolved with the client thread;
    // for the server the same number could name another object or none.
    kernel::kernel_obj *obj = kern->get_kernel_obj_raw(static_cast<u32>(msg->args.args[index]), msg->own_thr);
    if (!obj) {
        return error::bad_handle;
    }
    // The server states the type it expects. Without this test it would get a handle to an object
    // of another kind and learn of it only in later calls.
    if (obj->get_object_type() != type) {
        LOG_ERROR(kernel, "Mismatch object type expected!");
        return error::bad_handle;
    }
    return static_cast<int>(kern->open_handle(obj, owner));
}

void message_security_info(kernel_system *kern, int msg_handle, ptr<security_info> info) {
    ipc_msg *msg = served_message(kern, msg_handle);
    // served_message vouches for the sending thread but not for its process, which is needed here.
    // On refusal the guest's record is left unwritten.
    if (!msg || !msg->own_thr->own_process) {
        LOG_ERROR(kernel, "Thread handle invalid 0x{:x}", static_cast<u32>(msg_handle));
        return;
    }
    hle::write_guest_value(kern->crr_process(), info.ptr_address, msg->own_thr->own_process->get_sec_info());
}

} // namespace tavrin::epoc

namespace tavrin::epoc::svc {

// Defined in ipc_calls_data.cpp, beside the calls that measure and copy descriptors; it adds them
// to the same map.
void add_ipc_data_handlers(handler_map &handlers);

// A call defined above can be found through the map only once it is entered here, the _zuv1 forms
// under names of their own.
void add_ipc_handlers(handler_map &handlers) {
    add_handler<&epoc::server_create>(handlers, "server_create");
    add_handler<&epoc::server_receive>(handlers, "server_receive");
    add_handler<&epoc::server_cancel>(handlers, "server_cancel");
    add_handler<&epoc::session_create>(handlers, "session_create");
    add_handler<&epoc::session_create_from_handle>(handlers, "session_create_from_handle");
    add_handler<&epoc::session_share>(handlers, "session_share");
    add_handler<&epoc::session_security_info>(handlers, "session_security_info");
    add_handler<&epoc::set_session_ptr>(handlers, "set_session_ptr");
    add_handler<&epoc::session_send>(handlers, "session_send");
    add_handler<&epoc::session_send_sync>(handlers, "session_send_sync");
    add_handler<&epoc::session_send_zuv1>(handlers, "session_send_zuv1");
    add_handler<&epoc::session_send_sync_zuv1>(handlers, "session_send_sync_zuv1");
    add_handler<&epoc::message_complete>(handlers, "message_complete");
    add_handler<&epoc::message_complete_zuv1>(handlers, "message_complete_zuv1");
    add_handler<&epoc::message_complete_handle>(handlers, "message_complete_handle");
    add_handler<&epoc::message_kill>(handlers, "message_kill");
    add_handler<&epoc::message_construct>(handlers, "message_construct");
    add_handler<&epoc::message_client>(handlers, "message_client");
    add_handler<&epoc::message_open_handle>(handlers, "message_open_handle");
    add_handler<&epoc::message_security_info>(handlers, "message_security_info");
    add_ipc_data_handlers(handlers);
}

} // namespace tavrin::epoc::svc
