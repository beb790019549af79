/*
 * Answers two small kernel servers, one for shutdown notices and one that accepts a single
 * request. Each shutdown session holds at most one pending notice: a request is stored and left
 * uncompleted, and a cancel has to find it there. The server picks its name from the epoc version
 * when it is built.
 */
#include <services/shutdown/shutdown.h>

#include <common/epocver.h>
#include <common/log.h>
#include <kernel/kernel.h>
#include <kernel/svc/call_support.h>

namespace tavrin {

std::string get_shutdown_server_name_through_epocver(int epoc_version) {
    return above_epoc81a(epoc_version) ? "!ShutdownServer" : "ShutdownServer";
}

void shutdown_session::request_notify(service::ipc_context *ctx) {
    // A second request while one is pending gets in_use, so the stored notice is not overwritten
    // and its waiter not lost.
    if (!shutdown_notify.empty()) {
        ctx->complete(epoc::error::in_use);
        return;
    }
    shutdown_notify = kernel::notify_info(ctx->msg->request_sts, ctx->msg->own_thr);
}

void shutdown_session::cancel_notify(service::ipc_context *ctx) {
    if (shutdown_notify.empty()) {
        ctx->complete(epoc::error::not_ready);
        return;
    }
    shutdown_notify.complete(epoc::error::cancelled);
    // Emptied after completing, so that the next request_notify is accepted and a second cancel
    // gets not_ready.
    shutdown_notify = {};
    ctx->complete(epoc::error::none);
}

void shutdown_session::snapshot_state(kernel::state_archive &archive) {
    typical_session::snapshot_state(archive);
    archive(shutdown_notify);
}

void shutdown_session::fetch(service::ipc_context *ctx) {
    switch (ctx->msg->function) {
    case 0:
        request_notify(ctx);
        return;
    case 1:
        cancel_notify(ctx);
        return;
    default:
        LOG_ERROR(service_shutdown, "Unimplemented shutdown server opcode: {}", ctx->msg->function);
        ctx->complete(epoc::error::not_supported);
        return;
    }
}

shutdown_server::shutdown_server(kernel_system *kern, system *sys)
    : service::typical_server(kern, sys, get_shutdown_server_name_through_epocver(kern->get_epoc_version())) {}

void shutdown_server::connect(service::ipc_context &ctx) {
    service::connect_typical_session<shutdown_session>(*this, ctx);
}

sa_server::sa_server(kernel_system *kern, system *sys)
    : service::server(kern, sys, nullptr, "SAServer", true, false, service::share_mode::share_global) {
    register_ipc_func(1001, {[this](service::ipc_context &ctx) { unk_op1(ctx); }, "SaServer::UnkOp1"});
}

// Reports success without reading any argument.
void sa_server::unk_op1(service::ipc_context &ctx) { ctx.complete(epoc::error::none); }

} // namespace tavrin
