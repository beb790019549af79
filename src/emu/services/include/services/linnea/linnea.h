#pragma once

// "LinneaApplicationServer" (UIQ 3 phones): applications open plugin
// subsessions on it; the one plugin offered drives the vibration motor,
// which the server passes to the host vibrator.
//
// Threads: the OS thread, under the kernel lock.

#include <services/framework.h>

#include <memory>
#include <unordered_set>

namespace tavrin::drivers::hwrm {
class vibrator;
}

namespace tavrin::service {

constexpr u32 linnea_vibration_plugin = 0x1A87;

class linnea_server : public typical_server {
    std::unique_ptr<drivers::hwrm::vibrator> vibrator_;

public:
    linnea_server(kernel_system *kern, system *sys);
    ~linnea_server() override;

    void connect(ipc_context &ctx) override;
    drivers::hwrm::vibrator *vibrator() const { return vibrator_.get(); }
};

class linnea_session : public typical_session {
    std::unordered_set<u32> plugin_handles_;
    u32 next_handle_ = 1;

    linnea_server *ls() const { return static_cast<linnea_server *>(server); }

    void create_plugin_subsession(ipc_context *ctx);
    void close_plugin_subsession(ipc_context *ctx);
    void vibrator_request(ipc_context *ctx, bool start);

public:
    linnea_session(typical_server *svr, u64 client_ss_uid, epoc::version client_version);
    void fetch(ipc_context *ctx) override;

    const std::unordered_set<u32> &plugin_handles() const { return plugin_handles_; }
};

} // namespace tavrin::service
