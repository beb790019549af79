/*
 * Answers the requests of backup clients without doing any backup: most functions complete at once
 * with a fixed result or zeroed data. Two kinds of request can stay pending instead, each in its
 * own slot: event_notify waits for backup_operation_done, and change_notify waits for
 * stop_notify_changes. A change request is held while change_notify_enabled is set, so a client
 * has to send enable_file_change_notify first.
 */
#include <services/backup/backup.h>

#include <common/log.h>
#include <kernel/ipc.h>
#include <kernel/svc/call_support.h>

#include <array>

namespace tavrin {

namespace {

// The first and last names repeat the lowest and highest function numbers for the range check in
// fetch; a new function outside 20 to 35 is refused until they move too.
enum backup_function : s32 {
    first_function = 20,
    notify_backup_operation = 20,
    get_file_lock_state = 21,
    release_all_files = 28,
    stop_notify_changes = 30,
    get_backup_operation_state = 31,
    notify_file_changes = 32,
    get_backup_operation_event = 33,
    enable_file_change_notify = 34,
    backup_operation_done = 35,
    last_function = 35,
};

// Keeps the status and thread of a request, which is what completing it after fetch has returned
// needs.
kernel::notify_info request_of(service::ipc_context *ctx) {
    return kernel::notify_info(ctx->msg->request_sts, ctx->msg->own_thr);
}

} // namespace

backup_old_session::backup_old_session(service::typical_server *svr, u64 client_ss_uid,
    epoc::version client_version)
    : service::typical_session(svr, client_ss_uid, client_version) {}

void backup_old_session::fetch(service::ipc_context *ctx) {
    const s32 function = ctx->msg->function;
    if (function < first_function || function > last_function) {
        LOG_ERROR(service_backup, "Unimplemented opcode for Old Backup server 0x{:X}", function);
        ctx->complete(epoc::error::not_supported);
        return;
    }
    switch (function) {
    case notify_backup_operation:
        // A request already held is replaced without an answer.
        event_notify = request_of(ctx);
        return;
    case get_file_lock_state:
        ctx->complete(epoc::error::not_found);
        return;
    case release_all_files:
        ctx->complete(epoc::error::not_supported);
        return;
    case stop_notify_changes:
        change_notify_enabled = false;
        change_notify.complete(epoc::error::cancelled);
        ctx->complete(epoc::error::none);
        return;
    case get_backup_operation_state: {
        const std::array<u8, 4> zeros{};
        ctx->write_data_to_descriptor_argument(0, zeros.data(), static_cast<u32>(zeros.size()));
        ctx->complete(epoc::error::none);
        return;
    }
    // With notification off the client gets its answer at once instead of a wait.
    case notify_file_changes:
        if (change_notify_enabled) {
            change_notify = request_of(ctx);
            return;
        }
        ctx->complete(epoc::error::none);
        return;
    case get_backup_operation_event: {
        const std::array<u8, 8> zeros{};
        ctx->write_data_to_descriptor_argument(0, zeros.data(), static_cast<u32>(zeros.size()));
        ctx->complete(epoc::error::none);
        return;
    }
    case enable_file_change_notify:
        // A missing argument counts as 0 and so turns notification off.
        change_notify_enabled = ctx->get_argument_value<s32>(0).value_or(0) != 0;
        ctx->complete(epoc::error::none);
        return;
    case backup_operation_done:
        // The held request is answered before the one that reports the end.
        event_notify.complete(epoc::error::none);
        ctx->complete(epoc::error::none);
        return;
    default:
        // 22 to 27 and 29 need nothing done.
        ctx->complete(epoc::error::none);
        return;
    }
}

backup_old_server::backup_old_server(kernel_system *kern, system *sys)
    : service::typical_server(kern, sys, "BackupServer") {}

void backup_old_server::connect(service::ipc_context &ctx) {
    service::connect_typical_session<backup_old_session>(*this, ctx);
}

} // namespace tavrin
