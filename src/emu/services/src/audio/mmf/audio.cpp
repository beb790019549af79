// The MMF audio server: one DevSound session per client, opened at connect
// and handed over on request.
//
// Threads: the OS thread under the kernel lock.
#include <services/audio/mmf/audio.h>
#include <services/audio/mmf/dev.h>

#include <common/log.h>
#include <kernel/codeseg.h>
#include <kernel/ipc.h>
#include <kernel/kernel.h>
#include <kernel/libmanager.h>
#include <kernel/session.h>
#include <kernel/svc/call_support.h>
#include <kernel/thread.h>

namespace tavrin::service {

namespace {
// Major 1, minor 2, build 3.
constexpr u32 dev_connect_version = 0x00030201;
} // namespace

mmf_audio_server::mmf_audio_server(kernel_system *kern, system *sys)
    : typical_server(kern, sys, "!MMFAudioServer") {}

u32 mmf_audio_server::proxy_export_count() {
    hle::lib_manager *libs = kern ? kern->get_lib_manager() : nullptr;
    const auto path = guest_path::try_from_utf16(u"mmfaudioserverproxy.dll");
    kernel::codeseg *proxy = libs && path ? libs->load(*path) : nullptr;
    return proxy ? proxy->get_export_count() : 0;
}

void mmf_audio_server::init(kernel_system *) {
    if (proxy_export_count() >= 3) {
        flags_ |= flag_newer_numbering;
    }
    flags_ |= flag_initialised;
}

mmf_dev_server *mmf_audio_server::dev_server() const {
    return kern->get_by_name_and_type<mmf_dev_server>("!MMFDevServer", kernel::object_type::server);
}

void mmf_audio_server::connect(ipc_context &ctx) {
    if (!(flags_ & flag_initialised)) {
        init(kern);
    }
    const u64 id = ctx.client_session_id();
    const auto version = get_version(&ctx);
    ctx.complete(0);
    // Building the session sends a synchronous message for the same guest
    // thread: its message must be free first.
    if (ctx.msg) {
        ctx.msg->unref();
        ctx.msg = nullptr;
    }
    if (version) {
        create_session_impl<mmf_audio_server_session>(id, *version);
    }
}

mmf_audio_server_session::mmf_audio_server_session(typical_server *svr, u64 client_ss_uid,
    epoc::version client_version)
    : typical_session(svr, client_ss_uid, client_version) {
    kernel_system *kern = svr->get_kernel();
    mmf_dev_server *dev = static_cast<mmf_audio_server *>(svr)->dev_server();
    if (!dev) {
        LOG_ERROR(service_mmfaudio, "No DevSound server to open a session to");
        return;
    }
    dev_session_ = kern->create<service::session>(dev, 4);
    if (!dev_session_) {
        return;
    }
    dev_session_->send_receive_sync(-1, ipc_arg(static_cast<s32>(dev_connect_version), 1), 0);
    dev->process_accepted_msg();
}

mmf_audio_server_session::~mmf_audio_server_session() {
    kernel_system *kern = server ? server->get_kernel() : nullptr;
    if (dev_session_ && kern && !kern->is_wiping_out()) {
        kern->destroy(dev_session_);
    }
}

void mmf_audio_server_session::fetch(ipc_context *ctx) {
    if (!static_cast<mmf_audio_server *>(server)->newer_numbering()) {
        ctx->msg->function++;
    }
    switch (ctx->msg->function) {
    case 0:
        set_devsound_info(ctx);
        break;
    case 1:
        get_dev_session(ctx);
        break;
    default:
        LOG_ERROR(service_mmfaudio, "Unimplemented MMF audio server session opcode {}", ctx->msg->function);
        ctx->complete(epoc::error::not_supported);
        break;
    }
}

void mmf_audio_server_session::set_devsound_info(ipc_context *ctx) { ctx->complete(0); }

void mmf_audio_server_session::get_dev_session(ipc_context *ctx) {
    if (!dev_session_) {
        ctx->complete(epoc::error::not_supported);
        return;
    }
    const u32 handle =
        server->get_kernel()->open_handle_with_thread(ctx->msg->own_thr, dev_session_, kernel::owner_type::process);
    if (handle == kernel::invalid_handle) {
        ctx->complete(epoc::error::general);
        return;
    }
    dev_session_ = nullptr;
    ctx->complete(static_cast<s32>(handle));
}

} // namespace tavrin::service
