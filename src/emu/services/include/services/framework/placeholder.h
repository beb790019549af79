#pragma once

// A server the guest finds under its real name before its subsystem exists:
// it accepts connect and disconnect, and logs and answers -5 to everything
// else, so that a client gets an error instead of waiting forever.
//
// Threads: the OS thread under the kernel lock.

#include <services/framework.h>

#include <string>

namespace tavrin::service {

class placeholder_session : public typical_session {
public:
    using typical_session::typical_session;
    void fetch(ipc_context *ctx) override;
};

class placeholder_server : public typical_server {
public:
    // As the kernel makes it: kern->create<placeholder_server>(sys, name).
    placeholder_server(kernel_system *kern, system *sys, const std::string &name);

    void connect(ipc_context &ctx) override;
};

} // namespace tavrin::service
