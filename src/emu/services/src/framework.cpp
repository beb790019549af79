/*
 * Routes messages to the servers implemented on the host. A plain server tries its opcode table
 * and then its own fallback, while a typical server tries the table and then the session stored
 * under the client's session id. A message that finds no taker is completed with not_supported.
 * Sessions stay in the server's map until a disconnect or the server's end, and snapshots walk
 * them in id order.
 */
#include <services/framework.h>

#include <common/log.h>
#include <config/config.h>
#include <kernel/kernel.h>
#include <kernel/session.h>
#include <kernel/svc/call_support.h>
#include <system/system.h>

#include <algorithm>

namespace tavrin::service {

namespace {

// A missing kernel or missing settings counts as logging switched off.
bool log_ipc_on(const server &svr) {
    const kernel_system *kern = svr.get_kernel();
    const config::state *settings = kern ? kern->get_settings() : nullptr;
    return settings && settings->log_ipc;
}

// A plain server: its opcode table, else its own handler when it asked for
// unknown opcodes, else the unknown-opcode answer.
void process_plain_msg(server &svr) {
    ipc_msg *msg = nullptr;
    if (!svr.receive(msg)) {
        return;
    }
    ipc_context ctx(svr.get_system(), msg);
    if (const ipc_func *func = svr.find_ipc_func(msg->function)) {
        if (log_ipc_on(svr)) {
            LOG_INFO(service_track, "Calling IPC: {}, id: {}", func->name, msg->function);
        }
        // The wrapper has to complete the message itself, because nothing is done with the context
        // after it returns.
        func->wrapper(ctx);
        return;
    }
    if (svr.takes_unhandled_opcodes()) {
        svr.on_unhandled_opcode(ctx);
        return;
    }
    LOG_ERROR(service_track, "Unimplemented IPC call: 0x{:x} for server: {}", msg->function, svr.name());
    ctx.complete(epoc::error::not_supported);
}

void complete_context(ipc_context &ctx, s32 code) { ctx.complete(code); }

} // namespace

// Each typical_server constructor calls this, passing the same two handlers every time.
void install_framework() { install_host_server_handlers({&process_plain_msg, &complete_context}); }

std::optional<epoc::version> get_server_version(kernel_system *kern, ipc_context *ctx) {
    if (!kern || !ctx) {
        return std::nullopt;
    }
    // Above version 3, argument 0 is the version itself, packed in one word, and the bit cast
    // requires the structure to be 32 bits. Older systems pass a descriptor to the structure in
    // argument 1. Either way an unreadable argument gives no version.
    if (kern->get_epoc_version() > 3) {
        const auto word = ctx->get_argument_value<u32>(0);
        if (!word) {
            return std::nullopt;
        }
        return std::bit_cast<epoc::version>(*word);
    }
    return ctx->get_argument_data_from_descriptor<epoc::version>(1);
}

typical_session::typical_session(typical_server *svr, u64 client_ss_uid, epoc::version client_version)
    : server(svr)
    , client_ss_uid(client_ss_uid)
    , client_version(client_version) {}

void typical_session::snapshot_state(kernel::state_archive &archive) {
    obj_table.snapshot_state(archive);
    archive(client_version);
}

typical_server::typical_server(system *sys, const std::string &name)
    : typical_server(sys->get_kernel_system(), sys, name) {}

typical_server::typical_server(kernel_system *kern, system *sys, const std::string &name)
    : server(kern, sys, nullptr, name, true, false, share_mode::share_global) {
    install_framework();
}

// Sessions are destroyed in the destructor's body, while the server's other members still exist
// for their teardown to use.
typical_server::~typical_server() { sessions.clear(); }

// Returns false when the id has no session, so removing the same session twice is harmless.
bool typical_server::remove_session(u64 client_session_id) { return sessions.erase(client_session_id) != 0; }

// Completes with success even when there was no session to remove.
void typical_server::disconnect(ipc_context &ctx) {
    if (ctx.msg && ctx.msg->msg_session) {
        remove_session(ctx.msg->msg_session->unique_id());
    }
    ctx.complete(0);
}

void typical_server::disconnect_impl(service::session *ss) {
    if (ss) {
        remove_session(ss->unique_id());
    }
}

std::optional<epoc::version> typical_server::get_version(ipc_context *ctx) { return get_server_version(kern, ctx); }

void typical_server::destroy() {
    sessions.clear();
    server::destroy();
}

// The server's own table wins over the session, so an opcode registered there never reaches a
// session's fetch.
void typical_server::process_accepted_msg() {
    ipc_msg *msg = nullptr;
    if (!receive(msg)) {
        return;
    }
    ipc_context ctx(sys, msg);
    if (const ipc_func *func = find_ipc_func(msg->function)) {
        func->wrapper(ctx);
        return;
    }
    const u64 id = ctx.client_session_id();
    auto it = sessions.find(id);
    if (it != sessions.end()) {
        if (log_ipc_on(*this)) {
            LOG_INFO(service_track, "Calling service: {}, id: {}", name(), msg->function);
        }
        it->second->fetch(&ctx);
        return;
    }
    // Answered rather than left pending: a client waiting on it would hang.
    LOG_TRACE(service_track, "Can't find responsible server-side session to client session with ID {}", id);
    ctx.complete(epoc::error::not_supported);
}

void typical_server::snapshot_state(kernel::state_archive &archive) {
    server::snapshot_state(archive);
    obj_con.snapshot_state(archive);
    // The ids are sorted so that saving and loading visit the sessions in one fixed order,
    // whatever order the map has. Loading fills the sessions that exist at that moment and creates
    // none, so the set must match the saved one.
    std::vector<u64> ids;
    ids.reserve(sessions.size());
    for (const auto &[id, ss] : sessions) {
        ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    for (const u64 id : ids) {
        sessions.at(id)->snapshot_state(archive);
    }
}

// Appends the session ids and sorts only that new tail, leaving earlier entries in place: a shape
// of 9 with sessions 5 and 2 becomes 9, 2, 5.
void typical_server::snapshot_shape(std::vector<u64> &shape) {
    const auto start = shape.size();
    for (const auto &[id, ss] : sessions) {
        shape.push_back(id);
    }
    std::sort(shape.begin() + static_cast<std::ptrdiff_t>(start), shape.end());
}

} // namespace tavrin::service
