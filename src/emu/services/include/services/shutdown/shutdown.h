#pragma once

// The shutdown server, whose notification the emulated phone never raises,
// and the SA server with its one known function.
//
// Threads: the OS thread under the kernel lock.

#include <services/framework.h>

#include <kernel/thread.h>

#include <string>

namespace tavrin {

// "ShutdownServer" up to 8.1a, "!ShutdownServer" after.
std::string get_shutdown_server_name_through_epocver(int epoc_version);

class shutdown_session : public service::typical_session {
    kernel::notify_info shutdown_notify;

public:
    using service::typical_session::typical_session;
    void fetch(service::ipc_context *ctx) override;
    // A load brings back the notification the state held, and only it.
    void snapshot_state(kernel::state_archive &archive) override;
    void request_notify(service::ipc_context *ctx);
    void cancel_notify(service::ipc_context *ctx);
};

class shutdown_server : public service::typical_server {
public:
    // As the kernel makes it: kern->create<shutdown_server>(sys); the name
    // follows the kernel's version.
    shutdown_server(kernel_system *kern, system *sys);
    void connect(service::ipc_context &ctx) override;
};

class sa_server : public service::server {
public:
    // As the kernel makes it: kern->create<sa_server>(sys).
    sa_server(kernel_system *kern, system *sys);
    void unk_op1(service::ipc_context &ctx);
};

} // namespace tavrin
