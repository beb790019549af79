#pragma once

// The common base of an application-owned server, named after the owning
// application's UID pair. Its own service is the exit notification: a
// client's request waits until the server goes and then gets the
// application's exit reason.
//
// Threads: the OS thread under the kernel lock.

#include <services/framework.h>

#include <kernel/thread.h>

#include <string>

namespace tavrin {

// The reason of an application whose exit is not known yet.
inline constexpr s32 app_exit_reason_unknown = static_cast<s32>(0x80000001u);

class app_ui_based_session : public service::typical_session {
    kernel::notify_info exit_notify;
    s32 exit_reason = app_exit_reason_unknown;

public:
    app_ui_based_session(service::typical_server *svr, u64 client_ss_uid, epoc::version client_version);
    // Completes a stored notification with a known reason.
    ~app_ui_based_session() override;

    void fetch(service::ipc_context *ctx) override;
    // The exit notification and reason go with a saved state: a request
    // made since is forgotten unanswered.
    void snapshot_state(kernel::state_archive &archive) override;
    // Only a session whose reason is still unknown takes it.
    void complete_server_exit_notify(int reason);
    bool holds_exit_notify() const { return !exit_notify.empty(); }
    s32 get_exit_reason() const { return exit_reason; }
};

class app_ui_based_server : public service::typical_server {
    // Sessions whose reason is still unknown take 0 before they go.
    void retire_sessions();

public:
    // "{:x}_{:x}_AppServer" of the two numbers.
    app_ui_based_server(kernel_system *kern, system *sys, u32 first, u32 second);
    ~app_ui_based_server() override;

    void connect(service::ipc_context &ctx) override;
    void destroy() override;
    void notify_app_exit(int reason);
};

std::string app_ui_based_server_name(u32 first, u32 second);

} // namespace tavrin
