/*
 * Serves memory manager requests by keeping at most one low-memory notification per session and
 * acknowledging a few other opcodes without further work. A notification request is stored in the
 * session and left unanswered. Cancelling it or destroying the session completes it as cancelled,
 * and a saved state carries it along.
 */
#include <services/memorymanager/memorymanager.h>

#include <common/log.h>
#include <kernel/svc/call_support.h>

namespace tavrin {

// Completes a waiting request before its record disappears with the session.
memory_manager_session::~memory_manager_session() { cancel_low_ram_notification(); }

void memory_manager_session::cancel_low_ram_notification() {
    // complete() skips a requester that is gone and empties the record.
    if (!low_ram_notify.empty()) {
        low_ram_notify.complete(epoc::error::cancelled);
    }
    low_ram_notify = {};
}

void memory_manager_session::snapshot_state(kernel::state_archive &archive) {
    typical_session::snapshot_state(archive);
    archive(low_ram_notify);
}

void memory_manager_session::fetch(service::ipc_context *ctx) {
    switch (ctx->msg->function) {
    case 3:
        // A second request must not overwrite the first, whose client would then never be
        // answered.
        if (!low_ram_notify.empty()) {
            ctx->complete(epoc::error::in_use);
            return;
        }
        // Returns without completing the message: the stored status and thread are what answer it
        // later.
        low_ram_notify = kernel::notify_info(ctx->msg->request_sts, ctx->msg->own_thr);
        return;
    case 4:
        cancel_low_ram_notification();
        ctx->complete(epoc::error::none);
        return;
    case 1:
    case 2:
    case 5:
        ctx->complete(epoc::error::none);
        return;
    default:
        LOG_ERROR(service_ui, "Unimplemented memory manager opcode: {}", ctx->msg->function);
        ctx->complete(epoc::error::not_supported);
        return;
    }
}

memory_manager_server::memory_manager_server(kernel_system *kern, system *sys)
    : service::typical_server(kern, sys, "MemoryManagerServer") {}

void memory_manager_server::connect(service::ipc_context &ctx) {
    service::connect_typical_session<memory_manager_session>(*this, ctx);
}

} // namespace tavrin
