// The application-UI server and its forwarding sessions.
//
// Threads: the OS thread under the kernel lock.
#include <services/ui/eikappui/eikappui.h>

#include <services/ui/cap/oom_app.h>

#include <common/epocver.h>
#include <common/log.h>
#include <kernel/ipc.h>
#include <kernel/kernel.h>
#include <kernel/svc/call_support.h>

namespace tavrin {

namespace {

// From here on the request belongs to the companion, 46 numbers higher.
constexpr int forward_from = 13;
constexpr int forward_offset = 46;
// Up to OS version value 7 (epoc81a and before) the local opcodes from 9 on
// are numbered 4 higher.
constexpr int old_local_last_version = 7;
constexpr int old_local_from = 9;
constexpr int old_local_offset = 4;

enum eikappui_opcode : int {
    blank_screen_op = 5,
    unblank_screen_op = 6,
    get_debug_preferences_op = 10,
};

} // namespace

std::string get_eikappui_server_name_by_epocver(int epocver) {
    return above_epoc81a(epocver) ? "!EikAppUiServer" : "EikAppUiServer";
}

eikappui_server::eikappui_server(kernel_system *kern, system *sys)
    : service::typical_server(kern, sys, get_eikappui_server_name_by_epocver(kern->get_epoc_version())) {}

oom_ui_app_server *eikappui_server::get_oom_server() const {
    const auto alive = oom.lock();
    return alive ? *alive : nullptr;
}

void eikappui_server::connect(service::ipc_context &ctx) {
    if (!get_oom_server()) {
        if (auto *found = kern->get_by_name_and_type<oom_ui_app_server>(oom_ui_app_server_name,
                kernel::object_type::server)) {
            oom = found->liveness();
        }
    }
    if (const auto version = get_version(&ctx)) {
        create_session_impl<eikappui_session>(ctx.client_session_id(), *version);
    }
    server::connect(ctx);
}

void eikappui_server::disconnect(service::ipc_context &ctx) {
    remove_session(ctx.client_session_id());
    service::typical_server::disconnect(ctx);
}

void eikappui_server::get_debug_preferences(service::ipc_context &ctx) {
    LOG_TRACE(service_ui, "GetDebugPreferences stubbed");
    const std::array<u8, 3> record = debug_preferences{}.to_buf();
    const auto size = ctx.get_argument_value<u32>(0);
    if (size && *size != 0 && *size < record.size()) {
        ctx.complete(static_cast<int>(record.size()));
        return;
    }
    int error = epoc::error::none;
    if (!ctx.write_data_to_descriptor_argument(1, record.data(), static_cast<u32>(record.size()), &error)) {
        ctx.complete(error != epoc::error::none ? error : epoc::error::bad_descriptor);
        return;
    }
    ctx.complete(epoc::error::none);
}

eikappui_session::eikappui_session(service::typical_server *svr, u64 client_ss_uid, epoc::version client_version)
    : service::typical_session(svr, client_ss_uid, client_version) {
    oom_ui_app_server *oom_server = static_cast<eikappui_server *>(svr)->get_oom_server();
    if (oom_server) {
        oom = oom_server->liveness();
        oom_server->create_session_impl<oom_ui_app_session>(client_ss_uid, client_version, true);
    }
}

eikappui_session::~eikappui_session() {
    if (const auto alive = oom.lock(); alive && *alive) {
        (*alive)->remove_session(client_ss_uid);
    }
}

oom_ui_app_session *eikappui_session::companion() const {
    const auto alive = oom.lock();
    return alive && *alive ? (*alive)->session<oom_ui_app_session>(client_ss_uid) : nullptr;
}

void eikappui_session::fetch(service::ipc_context *ctx) {
    int op = ctx->msg->function;
    oom_ui_app_session *other = companion();
    if (op >= forward_from) {
        if (!other) {
            LOG_ERROR(service_ui, "No UI capability session to take app ui opcode 0x{:X}", op);
            ctx->complete(epoc::error::not_supported);
            return;
        }
        ctx->msg->function = op + forward_offset;
        other->fetch(ctx);
        return;
    }
    if (ctx->kernel()->get_epoc_version() <= old_local_last_version && op >= old_local_from) {
        op -= old_local_offset;
        ctx->msg->function = op;
    }
    switch (op) {
    case blank_screen_op:
    case unblank_screen_op:
        if (!other) {
            LOG_ERROR(service_ui, "No UI capability session to take app ui opcode 0x{:X}", op);
            ctx->complete(epoc::error::not_supported);
            return;
        }
        if (op == blank_screen_op) {
            other->blank_screen(ctx);
        } else {
            other->unblank_screen(ctx);
        }
        break;
    case get_debug_preferences_op:
        static_cast<eikappui_server *>(server)->get_debug_preferences(*ctx);
        break;
    default:
        LOG_WARN(service_ui, "Unimplemented app ui session opcode 0x{:X}", op);
        ctx->complete(epoc::error::none);
        break;
    }
}

} // namespace tavrin
