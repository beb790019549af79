/*
 * Hands out a session's alarm ids in two steps and holds one change notification for it. A list
 * request serialises the ids into the session's transfer buffer and returns only the byte size; a
 * later fetch call copies the bytes out, so the client can size its descriptor in between. The
 * buffer keeps the last list until another list request rebuilds it, so the fetch has to follow
 * the list call it belongs to.
 */
#include <services/alarm/alarm.h>

#include <common/chunkyseri.h>
#include <common/log.h>
#include <kernel/ipc.h>
#include <kernel/svc/call_support.h>

namespace tavrin {

namespace {

enum alarm_function : s32 {
    get_alarm_id_list_for_category = 9,
    get_alarm_id_list = 11,
    get_alarm_id_list_by_state = 12,
    notify_change_function = 19,
    notify_change_cancel_function = 20,
    fetch_transfer_buffer_function = 21,
};

} // namespace

alarm_session::alarm_session(service::typical_server *svr, u64 client_ss_uid, epoc::version client_version)
    : service::typical_session(svr, client_ss_uid, client_version) {
    // This reserves capacity only; the size stays as it was until a list is streamed.
    transfer_buf.reserve(100);
}

void alarm_session::fetch(service::ipc_context *ctx) {
    switch (ctx->msg->function) {
    case get_alarm_id_list_for_category:
    case get_alarm_id_list:
    case get_alarm_id_list_by_state:
        stream_alarm_id_list(ctx);
        break;
    case notify_change_function:
        notify_change(ctx);
        break;
    case notify_change_cancel_function:
        notify_change_cancel(ctx);
        break;
    case fetch_transfer_buffer_function:
        fetch_transfer_buffer(ctx);
        break;
    default:
        LOG_ERROR(service_alarm, "Unimplemented opcode for Alarm server 0x{:X}", ctx->msg->function);
        // Answered rather than left pending, so the client does not hang.
        ctx->complete(epoc::error::not_supported);
        break;
    }
}

// The three list functions share this path and get the same full list, as neither category nor
// state is looked at. The measuring pass gives the exact size for the writing pass, so alarm_ids
// must not change between the two.
void alarm_session::stream_alarm_id_list(service::ipc_context *ctx) {
    common::chunkyseri measure(nullptr, 0, common::seri_mode::measure);
    measure.absorb_container(alarm_ids);
    transfer_buf.resize(static_cast<std::size_t>(measure.size()));
    common::chunkyseri writer(transfer_buf.data(), transfer_buf.size(), common::seri_mode::write);
    writer.absorb_container(alarm_ids);
    const u32 size = static_cast<u32>(transfer_buf.size());
    ctx->write_data_to_descriptor_argument<u32>(1, size);
    ctx->complete(epoc::error::none);
}

// The request is not completed here: it stays open until the held notification is answered, as the
// cancel call does.
void alarm_session::notify_change(service::ipc_context *ctx) {
    // A request already held is replaced without an answer.
    change_notify = kernel::notify_info(ctx->msg->request_sts, ctx->msg->own_thr);
}

void alarm_session::notify_change_cancel(service::ipc_context *ctx) {
    change_notify.complete(epoc::error::cancelled);
    ctx->complete(epoc::error::none);
}

void alarm_session::fetch_transfer_buffer(service::ipc_context *ctx) {
    ctx->write_data_to_descriptor_argument(0, transfer_buf.data(), static_cast<u32>(transfer_buf.size()));
    ctx->complete(epoc::error::none);
}

alarm_server::alarm_server(kernel_system *kern, system *sys)
    : service::typical_server(kern, sys, "!AlarmServer") {}

void alarm_server::connect(service::ipc_context &ctx) { service::connect_typical_session<alarm_session>(*this, ctx); }

} // namespace tavrin
