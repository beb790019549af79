// Application-owned servers and their exit notifications.
//
// Threads: the OS thread under the kernel lock.
#include <services/ui/appserver/appserver.h>

#include <common/log.h>
#include <kernel/ipc.h>
#include <kernel/state_archive.h>
#include <kernel/svc/call_support.h>

#include <fmt/format.h>

namespace tavrin {

namespace {

// Lets clients wait for an application server to end and learn the reason. A session parks one
// exit request in fetch and leaves it pending. The server's notify_app_exit and retire_sessions
// only record a reason in each session; the client is answered later, when the session is
// destroyed with both a reason and a parked request. The first recorded reason stays.
enum app_ui_based_opcode : int {
    notify_exit_op = 1,
    cancel_notify_exit_op = 2,
};

} // namespace

// Both numbers print as lowercase hex without padding: 0x10 and 0xAB give "10_ab_AppServer".
std::string app_ui_based_server_name(u32 first, u32 second) { return fmt::format("{:x}_{:x}_AppServer", first, second); }

app_ui_based_session::app_ui_based_session(service::typical_server *svr, u64 client_ss_uid,
    epoc::version client_version)
    : service::typical_session(svr, client_ss_uid, client_version) {}

app_ui_based_session::~app_ui_based_session() {
    // Without a recorded reason the parked request is not completed here.
    if (exit_reason != app_exit_reason_unknown && !exit_notify.empty()) {
        exit_notify.complete(exit_reason);
    }
}

void app_ui_based_session::snapshot_state(kernel::state_archive &archive) {
    typical_session::snapshot_state(archive);
    archive(exit_notify, exit_reason);
}

void app_ui_based_session::complete_server_exit_notify(int reason) {
    // The first reason wins, so the 0 from retire_sessions cannot replace one set earlier by
    // notify_app_exit.
    if (exit_reason == app_exit_reason_unknown) {
        exit_reason = reason;
    }
}

void app_ui_based_session::fetch(service::ipc_context *ctx) {
    switch (ctx->msg->function) {
    case notify_exit_op:
        if (!exit_notify.empty()) {
            ctx->complete(epoc::error::in_use);
            return;
        }
        // The message is not completed on this path; the client's request status stays pending
        // until cancel or session destruction.
        exit_notify = kernel::notify_info(ctx->msg->request_sts, ctx->msg->own_thr);
        break;
    case cancel_notify_exit_op:
        if (!exit_notify.empty()) {
            exit_notify.complete(epoc::error::cancelled);
        }
        ctx->complete(epoc::error::none);
        break;
    default:
        LOG_ERROR(service_ui, "Unhandled app ui based session opcode {}", ctx->msg->function);
        ctx->complete(epoc::error::not_supported);
        break;
    }
}

app_ui_based_server::app_ui_based_server(kernel_system *kern, system *sys, u32 first, u32 second)
    : service::typical_server(kern, sys, app_ui_based_server_name(first, second)) {}

// Runs before the base class is torn down, while the sessions can still be walked.
app_ui_based_server::~app_ui_based_server() { retire_sessions(); }

void app_ui_based_server::retire_sessions() {
    for (auto &[id, session] : sessions) {
        if (auto *app = dynamic_cast<app_ui_based_session *>(session.get())) {
            app->complete_server_exit_notify(0);
        }
    }
}

void app_ui_based_server::connect(service::ipc_context &ctx) {
    // Without a version no session object is made, yet the base connect still runs.
    if (const auto version = get_version(&ctx)) {
        create_session_impl<app_ui_based_session>(ctx.client_session_id(), *version);
    }
    server::connect(ctx);
}

void app_ui_based_server::destroy() {
    // Must precede the base destroy, so that sessions ending there already hold a reason.
    retire_sessions();
    service::typical_server::destroy();
}

void app_ui_based_server::notify_app_exit(int reason) {
    for (auto &[id, session] : sessions) {
        if (auto *app = dynamic_cast<app_ui_based_session *>(session.get())) {
            app->complete_server_exit_notify(reason);
        }
    }
}

} // namespace tavrin
