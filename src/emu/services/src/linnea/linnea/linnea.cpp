// The Linnea application server and its vibration plugin.
//
// Threads: the OS thread, under the kernel lock.
#include <services/linnea/linnea.h>

#include <common/log.h>
#include <drivers/hwrm/vibration.h>
#include <kernel/ipc.h>
#include <kernel/svc/call_support.h>

namespace tavrin::service {

namespace {

// One start request vibrates for this long, at the default intensity.
constexpr u32 vibration_ms = 100;

} // namespace

linnea_server::linnea_server(kernel_system *kern, system *sys)
    : typical_server(kern, sys, "LinneaApplicationServer")
    , vibrator_(drivers::hwrm::make_suitable_vibrator()) {}

linnea_server::~linnea_server() = default;

// Hands the new client to the shared helper, which builds a linnea_session for it, so plugin
// handles live in the session and not in the server.
void linnea_server::connect(ipc_context &ctx) { connect_typical_session<linnea_session>(*this, ctx); }

linnea_session::linnea_session(typical_server *svr, u64 client_ss_uid, epoc::version client_version)
    : typical_session(svr, client_ss_uid, client_version) {}

// Each branch completes the message exactly once, either here or in the helper it calls. Opcodes 4
// and 5 share one helper and differ only in the start flag.
void linnea_session::fetch(ipc_context *ctx) {
    switch (ctx->msg->function) {
    case 0:
    case 7:
        ctx->complete(0);
        return;
    case 2:
        create_plugin_subsession(ctx);
        return;
    case 3:
        close_plugin_subsession(ctx);
        return;
    case 4:
        vibrator_request(ctx, true);
        return;
    case 5:
        vibrator_request(ctx, false);
        return;
    default:
        LOG_ERROR(service_ui, "Unimplemented Linnea opcode: {}", ctx->msg->function);
        ctx->complete(epoc::error::not_supported);
        return;
    }
}

void linnea_session::create_plugin_subsession(ipc_context *ctx) {
    const auto plugin = ctx->get_argument_value<u32>(0);
    if (!plugin) {
        ctx->complete(epoc::error::argument);
        return;
    }
    if (*plugin != linnea_vibration_plugin) {
        LOG_WARN(service_ui, "Linnea plugin 0x{:X} is not available", *plugin);
        ctx->complete(epoc::error::not_supported);
        return;
    }
    // The number is used up even when it cannot be written back.
    const u32 handle = next_handle_++;
    // The handle joins plugin_handles_ only after the client has received it. If the write fails,
    // the set holds no entry the client could not close.
    if (!ctx->write_data_to_descriptor_argument(3, handle)) {
        ctx->complete(epoc::error::argument);
        return;
    }
    plugin_handles_.insert(handle);
    ctx->complete(0);
}

void linnea_session::close_plugin_subsession(ipc_context *ctx) {
    // Closing is lenient: a missing argument counts as handle 0, erasing a handle that is not in
    // the set does nothing, and the client gets success either way.
    plugin_handles_.erase(ctx->get_argument_value<u32>(3).value_or(0));
    ctx->complete(0);
}

void linnea_session::vibrator_request(ipc_context *ctx, bool start) {
    // Start and stop both need a handle from create_plugin_subsession that has not been closed
    // since. An unreadable argument is looked up as 0.
    if (!plugin_handles_.contains(ctx->get_argument_value<u32>(3).value_or(0))) {
        ctx->complete(epoc::error::bad_handle);
        return;
    }
    // A host without a vibrator gives null here. The request then does nothing and still succeeds,
    // so clients need no special case.
    if (drivers::hwrm::vibrator *v = ls()->vibrator()) {
        if (start) {
            v->vibrate(vibration_ms, 0);
        } else {
            v->stop_vibrate();
        }
    }
    ctx->complete(0);
}

} // namespace tavrin::service
