#pragma once

// The global out-of-memory monitor: requests for free memory are noted and
// granted, as the host has memory to spare.
//
// Threads: the OS thread under the kernel lock.

#include <services/framework.h>

namespace tavrin {

class goom_monitor_session : public service::typical_session {
public:
    using service::typical_session::typical_session;
    void fetch(service::ipc_context *ctx) override;
    void request_free_memory(service::ipc_context *ctx);
};

class goom_monitor_server : public service::typical_server {
public:
    // As the kernel makes it: kern->create<goom_monitor_server>(sys).
    goom_monitor_server(kernel_system *kern, system *sys);
    void connect(service::ipc_context &ctx) override;
};

} // namespace tavrin
