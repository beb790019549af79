/*
 * Answers control calls at once and parks one request per session until something releases it. The
 * parked request is a copy of its context, and a new hold, a cancel call or a control call with
 * the release word completes it as cancelled. Both function numberings are folded into one before
 * the dispatch.
 */
#include <services/alf/alf.h>

#include <kernel/ipc.h>
#include <kernel/svc/call_support.h>

namespace tavrin {

namespace {

// Newer clients number the same functions from 20000.
constexpr s32 function_base = 20000;
constexpr s32 function_base_last = 20005;

enum alf_function : s32 {
    control_function = 2,
    hold_function = 3,
    cancel_function = 4,
};

// The control word that releases the held request.
constexpr u32 release_held_request = 35;

} // namespace

alf_streamer_session::alf_streamer_session(service::typical_server *svr, u64 client_ss_uid,
    epoc::version client_version)
    : service::typical_session(svr, client_ss_uid, client_version) {}

void alf_streamer_session::drop_pending() {
    if (pending) {
        pending->complete(epoc::error::cancelled);
        pending.reset();
    }
}

// The earlier request is answered before its place is taken. The copy is made before auto_release
// is cleared, so only the original context has the flag turned off.
void alf_streamer_session::hold(service::ipc_context *ctx) {
    drop_pending();
    pending = std::make_unique<service::ipc_context>(*ctx);
    ctx->auto_release = false;
}

void alf_streamer_session::request_window_event(service::ipc_context *ctx) {
    // A shorter descriptor fills the low bytes of a zeroed word.
    const auto control = ctx->get_argument_data_from_descriptor<u32>(1, true);
    if (control && *control == release_held_request) {
        drop_pending();
    }
    ctx->write_data_to_descriptor_argument<u32>(2, 0);
    ctx->complete(epoc::error::none);
}

void alf_streamer_session::fetch(service::ipc_context *ctx) {
    s32 function = ctx->msg->function;
    // For example, 20003 becomes 3 and holds the request, while 20006 is outside the range, stays
    // as it is and reaches the default case.
    if (function >= function_base && function <= function_base_last) {
        function -= function_base;
    }
    switch (function) {
    case control_function:
        request_window_event(ctx);
        break;
    case hold_function:
        hold(ctx);
        break;
    case cancel_function:
        drop_pending();
        ctx->complete(epoc::error::none);
        break;
    default:
        ctx->complete(epoc::error::none);
        break;
    }
}

alf_streamer_server::alf_streamer_server(kernel_system *kern, system *sys)
    : service::typical_server(kern, sys, "alfstreamerserver") {}

void alf_streamer_server::connect(service::ipc_context &ctx) {
    service::connect_typical_session<alf_streamer_session>(*this, ctx);
}

} // namespace tavrin
