#pragma once

// The domain manager: members join a domain, which gets its state property;
// transitions never happen on the emulated phone.
//
// Threads: the OS thread under the kernel lock.

#include <services/framework.h>

namespace tavrin {

class dm_domain_session : public service::typical_session {
public:
    using service::typical_session::typical_session;
    void fetch(service::ipc_context *ctx) override;
    void join(service::ipc_context *ctx);
};

class dm_domain_server : public service::typical_server {
public:
    // As the kernel makes it: kern->create<dm_domain_server>(sys).
    dm_domain_server(kernel_system *kern, system *sys);
    void connect(service::ipc_context &ctx) override;
};

} // namespace tavrin
