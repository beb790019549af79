#pragma once

// The ALF streamer server: most requests are answered at once with 0; one
// request per session is held until the client cancels or replaces it.
//
// Threads: the OS thread under the kernel lock.

#include <services/framework.h>

#include <memory>

namespace tavrin {

class alf_streamer_session : public service::typical_session {
    // Owns its message reference: its auto_release stays set.
    std::unique_ptr<service::ipc_context> pending;

    void drop_pending();
    void hold(service::ipc_context *ctx);
    void request_window_event(service::ipc_context *ctx);

public:
    alf_streamer_session(service::typical_server *svr, u64 client_ss_uid, epoc::version client_version);
    void fetch(service::ipc_context *ctx) override;
    bool holds_request() const { return pending != nullptr; }
};

class alf_streamer_server : public service::typical_server {
public:
    // As the kernel makes it: kern->create<alf_streamer_server>(sys).
    alf_streamer_server(kernel_system *kern, system *sys);
    void connect(service::ipc_context &ctx) override;
};

} // namespace tavrin
