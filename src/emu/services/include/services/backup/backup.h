#pragma once

// The backup server of the first kernel generation: it holds the client's
// notification requests, answers two queries with zero-filled data and the
// other functions with fixed codes.
//
// Threads: the OS thread under the kernel lock.

#include <services/framework.h>

#include <kernel/thread.h>

namespace tavrin {

class backup_old_session : public service::typical_session {
    kernel::notify_info event_notify;
    kernel::notify_info change_notify;
    bool change_notify_enabled = false;

public:
    backup_old_session(service::typical_server *svr, u64 client_ss_uid, epoc::version client_version);
    void fetch(service::ipc_context *ctx) override;
};

class backup_old_server : public service::typical_server {
public:
    // As the kernel makes it: kern->create<backup_old_server>(sys).
    backup_old_server(kernel_system *kern, system *sys);
    void connect(service::ipc_context &ctx) override;
};

} // namespace tavrin
