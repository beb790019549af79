#pragma once

// The system agent: system states are the integer properties of one
// category, read and set by UID; a client waits for one state, any state or
// a set of conditions on several states.
//
// Threads: the OS thread under the kernel lock; the listener list has a lock
// of its own as well.

#include <services/framework.h>

#include <kernel/thread.h>

#include <mutex>
#include <vector>

namespace tavrin {

constexpr u32 system_agent_category = 0x101F75B6;

struct system_agent_condition {
    u32 uid;
    s32 value;
    s32 kind;
};
static_assert(sizeof(system_agent_condition) == 12);

struct system_agent_notify_info {
    // The requester record: status word, thread and process ids.
    kernel::notify_info request;
    address uid_target = 0;
    address state_target = 0;
    s32 uid_filter = -1;
    kernel_system *kern = nullptr;
    std::vector<system_agent_condition> conditions;
    bool condition_request = false;

    bool conditions_met() const;
};

class system_agent_event_queue {
    std::vector<system_agent_notify_info *> listeners;
    bool buffering = false;
    u32 buffering_duration = 0;
    std::mutex lock;

public:
    void listen(system_agent_notify_info &info);
    void notify(u32 uid, u32 state);
    void deque(system_agent_notify_info &info);
    void set_event_buffering(bool enable, u32 duration);
    std::size_t listener_count();
};

class system_agent_session : public service::typical_session {
    system_agent_notify_info info;

    system_agent_event_queue &queue();
    void get_state(service::ipc_context *ctx);
    void get_multiple_states(service::ipc_context *ctx);
    void notify_event(service::ipc_context *ctx, bool any_state);
    void notify_condition(service::ipc_context *ctx);
    void notify_event_cancel(service::ipc_context *ctx);
    void set_conditions(service::ipc_context *ctx);
    void set_state(service::ipc_context *ctx);
    void set_event_buffering(service::ipc_context *ctx);

public:
    using service::typical_session::typical_session;
    ~system_agent_session() override;
    void fetch(service::ipc_context *ctx) override;
    void snapshot_state(kernel::state_archive &archive) override;
};

class system_agent_server : public service::typical_server {
    system_agent_event_queue event_queue;

public:
    // As the kernel makes it: kern->create<system_agent_server>(sys).
    system_agent_server(kernel_system *kern, system *sys);
    ~system_agent_server() override;

    void connect(service::ipc_context &ctx) override;
    void listen(system_agent_notify_info &info) { event_queue.listen(info); }
    void notify(u32 uid, u32 state) { event_queue.notify(uid, state); }
    void deque(system_agent_notify_info &info) { event_queue.deque(info); }
    void set_event_buffering(bool enable, u32 duration) { event_queue.set_event_buffering(enable, duration); }
    system_agent_event_queue &queue() { return event_queue; }
};

} // namespace tavrin
