#pragma once

// The alarm server: an alarm list that is always empty. Clients can list and
// fetch it and wait for changes that never come.
//
// Threads: the OS thread under the kernel lock.

#include <services/framework.h>

#include <kernel/thread.h>

#include <vector>

namespace tavrin {

class alarm_server;

class alarm_session : public service::typical_session {
    std::vector<u8> transfer_buf;
    std::vector<u32> alarm_ids;
    kernel::notify_info change_notify;

    void stream_alarm_id_list(service::ipc_context *ctx);
    void notify_change(service::ipc_context *ctx);
    void notify_change_cancel(service::ipc_context *ctx);
    void fetch_transfer_buffer(service::ipc_context *ctx);

public:
    alarm_session(service::typical_server *svr, u64 client_ss_uid, epoc::version client_version);
    void fetch(service::ipc_context *ctx) override;
};

class alarm_server : public service::typical_server {
public:
    // As the kernel makes it: kern->create<alarm_server>(sys).
    alarm_server(kernel_system *kern, system *sys);
    void connect(service::ipc_context &ctx) override;
};

} // namespace tavrin
