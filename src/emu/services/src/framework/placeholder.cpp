/*
 * Stands in for a server without any behaviour: clients can connect, and each opcode that reaches
 * a session is logged and completed with not_supported, so the client gets an error and is not
 * left waiting.
 */
#include <services/framework/placeholder.h>

#include <common/log.h>
#include <kernel/ipc.h>
#include <kernel/svc/call_support.h>

namespace tavrin::service {

void placeholder_session::fetch(ipc_context *ctx) {
    LOG_ERROR(service_track, "Unimplemented IPC call: 0x{:x} for server: {}", ctx->msg->function, server->name());
    ctx->complete(epoc::error::not_supported);
}

placeholder_server::placeholder_server(kernel_system *kern, system *sys, const std::string &name)
    : typical_server(kern, sys, name) {}

void placeholder_server::connect(ipc_context &ctx) { connect_typical_session<placeholder_session>(*this, ctx); }

} // namespace tavrin::service
