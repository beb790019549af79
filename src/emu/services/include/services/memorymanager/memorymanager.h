#pragma once

// The memory manager of the 7.0 phones: a low-RAM notification is held and
// never raised, since the emulated phone does not run short.
//
// Threads: the OS thread under the kernel lock.

#include <services/framework.h>

#include <kernel/thread.h>

namespace tavrin {

class memory_manager_session : public service::typical_session {
    // The requester record carries the thread's unique id.
    kernel::notify_info low_ram_notify;

public:
    using service::typical_session::typical_session;
    ~memory_manager_session() override;
    void fetch(service::ipc_context *ctx) override;
    // A load brings back the notification the state held, and only it.
    void snapshot_state(kernel::state_archive &archive) override;
    void cancel_low_ram_notification();
};

class memory_manager_server : public service::typical_server {
public:
    // As the kernel makes it: kern->create<memory_manager_server>(sys).
    memory_manager_server(kernel_system *kern, system *sys);
    void connect(service::ipc_context &ctx) override;
};

} // namespace tavrin
