/*
 * Answers requests to the server named GOomMonitorServer with success while freeing nothing: fetch
 * sends opcode 0 to request_free_memory, which logs the size asked for, and logs other opcodes as
 * unimplemented.
 */
#include <services/goommonitor/goommonitor.h>

#include <common/log.h>
#include <kernel/svc/call_support.h>

namespace tavrin {

void goom_monitor_session::request_free_memory(service::ipc_context *ctx) {
    if (const auto bytes = ctx->get_argument_value<s32>(0)) {
        LOG_TRACE(service_goommonitor, "Application requested to have {}B of free memory!", *bytes);
    }
    // Completed even when the argument is missing: that skips the log line alone, and the client
    // still gets its answer.
    ctx->complete(epoc::error::none);
}

void goom_monitor_session::fetch(service::ipc_context *ctx) {
    if (ctx->msg->function == 0) {
        request_free_memory(ctx);
        return;
    }
    // Clients treat a failure here as fatal; nothing is lost by agreeing.
    LOG_ERROR(service_goommonitor, "Unimplemented opcode for Global OOM Monitor server 0x{:X}", ctx->msg->function);
    ctx->complete(epoc::error::none);
}

goom_monitor_server::goom_monitor_server(kernel_system *kern, system *sys)
    : service::typical_server(kern, sys, "GOomMonitorServer") {}

void goom_monitor_server::connect(service::ipc_context &ctx) {
    service::connect_typical_session<goom_monitor_session>(*this, ctx);
}

} // namespace tavrin
