// The hardware resource manager's server and sessions.
//
// Threads: the OS thread, under the kernel lock.
#include <services/hwrm/hwrm.h>
#include <services/hwrm/light/light.h>
#include <services/hwrm/power/power.h>
#include <services/hwrm/vibration/vibration.h>

#include <common/log.h>
#include <kernel/ipc.h>
#include <kernel/kernel.h>
#include <kernel/svc/call_support.h>

namespace tavrin::service {

hwrm_server::hwrm_server(kernel_system *kern, system *sys)
    : typical_server(kern, sys, "!HWRMServer")
    , power_data_(std::make_unique<epoc::hwrm::power::resource_data>(kern)) {}

// The sessions' resources go before the data they were opened beside.
hwrm_server::~hwrm_server() { sessions.clear(); }

void hwrm_server::init() {
    light_data_ = std::make_unique<epoc::hwrm::light::resource_data>(kern);
    vibration_data_ = std::make_unique<epoc::hwrm::vibration::resource_data>(kern);
}

void hwrm_server::connect(ipc_context &ctx) {
    if (!light_data_ || !vibration_data_) {
        init();
    }
    connect_typical_session<hwrm_session>(*this, ctx);
}

hwrm_session::hwrm_session(typical_server *svr, u64 client_ss_uid, epoc::version client_version)
    : typical_session(svr, client_ss_uid, client_version) {}

hwrm_session::~hwrm_session() = default;

void hwrm_session::fetch(ipc_context *ctx) {
    const int function = ctx->msg->function;
    kernel_system *kern = server->get_kernel();
    if (function == 0) {
        resource_ = std::make_unique<epoc::vibration_resource>(kern);
        ctx->complete(0);
        return;
    }
    if (function == 1) {
        resource_ = std::make_unique<epoc::light_resource>(kern);
        ctx->complete(0);
        return;
    }
    if (function < 1000) {
        // Answered, not left waiting: a client would wait on it for ever.
        LOG_ERROR(service_hwrm, "Unimplemented opcode for HWMR session 0x{:X}", function);
        ctx->complete(epoc::error::not_supported);
        return;
    }
    if (!resource_) {
        LOG_ERROR(service_hwrm, "Command 0x{:X} on a session that opened no resource", function);
        ctx->complete(epoc::error::not_supported);
        return;
    }
    resource_->execute_command(*ctx);
}

} // namespace tavrin::service
