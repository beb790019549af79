#pragma once

// The view server: applications register their views, ask for view events
// and activate their own views; activating one deactivates whichever view
// was active in any session, and sessions may ask to hear once about the
// next activation or deactivation.
//
// Threads: every handler runs on the OS thread under the kernel lock. Each
// event queue has a mutex of its own over its listener, queue and current
// event; the rest of the server's and sessions' state has none.

#include <services/framework.h>

#include <kernel/thread.h>
#include <system/epoc/security.h>

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::ui::view {

struct view_id {
    u32 app_uid = 0;
    u32 view_uid = 0;

    bool operator==(const view_id &) const = default;
    // {0, 0} stands for no view (and for "any view" in a filter).
    bool empty() const { return app_uid == 0 && view_uid == 0; }
};
static_assert(sizeof(view_id) == 8);

enum view_event_type : u32 {
    view_event_activate = 0,
    view_event_deactivate = 1,
    view_event_deactivation_notification = 3,
    view_event_activation_notification = 4,
};

// The record written into the client's event buffer.
struct view_event {
    u32 event_type = view_event_activate;
    view_id first;
    view_id second;
    u32 custom_message_uid = 0;
    s32 custom_message_length = 0;
};
static_assert(sizeof(view_event) == 28);

struct custom_message {
    std::vector<u8> bytes;
    u32 uid = 0;
};

// The longest custom message kept for a client.
constexpr u32 max_custom_message_size = 64 * 1024;

struct view_event_and_data {
    view_event evt;
    custom_message message;
    // The request that waits for this event to be handled; empty when none.
    kernel::notify_info handled;
    // The process that asked for the switch; activate events only.
    std::optional<epoc::security_info> source;
};

// Where the client wants its next event: the descriptor's guest address and
// the room it had when asked. The process is the requester's; both are
// translated again, and the room checked again, when an event is written.
struct event_buffer {
    address header = 0;
    u32 size = 0;

    bool empty() const { return header == 0; }
};

// Writes an event into a client's event buffer; false (nothing written) when
// the process is gone or the buffer no longer holds the record.
bool write_view_event(kernel::process *pr, const event_buffer &buffer, const view_event &evt);

class event_queue {
    std::deque<view_event_and_data> pending;
    kernel::notify_info listener;
    event_buffer listener_buffer;
    kernel::notify_info handled;
    custom_message current_message;
    std::optional<epoc::security_info> current_source;
    mutable std::mutex lock;

    // Under the lock: completes the request with 0 (or -38 when its buffer
    // cannot take the record) and makes the event current.
    void hand_out(view_event_and_data &&item, kernel::notify_info &request, const event_buffer &buffer);

public:
    void queue_event(const view_event &evt, const custom_message &message, const kernel::notify_info &handled_by,
        const std::optional<epoc::security_info> &source);
    // False when a request is already registered.
    bool hear(const kernel::notify_info &request, const event_buffer &buffer);
    // Completes the registered request with -3 and forgets it.
    void cancel();

    // The queue, its listener and the current event go with a saved state:
    // a load brings back what waited then and forgets what came since.
    void snapshot_state(kernel::state_archive &archive);

    std::optional<epoc::security_info> current_switch_source() const;
    custom_message current_custom_message() const;
    bool listening() const;
    std::size_t queued() const;
};

} // namespace tavrin::ui::view

namespace tavrin {

std::string get_view_server_name_by_epocver(int epocver);

// The client opcode as this server's table numbers it on an OS version.
s32 renumber_view_opcode(int epocver, s32 opcode);

class view_server;

class view_session : public service::typical_session {
    // Stored, never completed here: the client panics itself when a server
    // completes it, which this one never asks for.
    kernel::notify_info panic_notification;
    bool wants_activation_notification = false;
    bool wants_deactivation_notification = false;
    ui::view::view_id activation_filter;
    ui::view::view_id deactivation_filter;
    ui::view::event_queue events;
    u32 app_uid = 0;
    std::vector<ui::view::view_id> views;
    s32 active_index = -1;

    view_server *owner() const;

    void add_view(service::ipc_context *ctx);
    void remove_view(service::ipc_context *ctx);
    void request_view_event(service::ipc_context *ctx);
    void request_view_event_cancel(service::ipc_context *ctx);
    void activate_view(service::ipc_context *ctx, bool wait);
    void get_custom_message(service::ipc_context *ctx);
    void deactivate_view(service::ipc_context *ctx);
    void notify_next_transition(service::ipc_context *ctx, bool activation);
    void check_source_of_view_switch(service::ipc_context *ctx);
    void async_message_for_client_to_panic_with(service::ipc_context *ctx);
    void get_priority(service::ipc_context *ctx);
    void get_current_active_view_id(service::ipc_context *ctx);

public:
    view_session(service::typical_server *svr, u64 client_ss_uid, epoc::version client_version);
    void fetch(service::ipc_context *ctx) override;
    // Views, notifications asked for and the waiting requests go with a
    // saved state; a request made since is forgotten unanswered.
    void snapshot_state(kernel::state_archive &archive) override;

    std::optional<ui::view::view_id> active_view() const;
    void set_active_view(const ui::view::view_id &id);
    void clear_active_view() { active_index = -1; }
    void on_view_activation(const ui::view::view_id &id);
    void on_view_deactivation(const ui::view::view_id &id);

    ui::view::event_queue &queue() { return events; }
    const std::vector<ui::view::view_id> &registered_views() const { return views; }
    u32 application_uid() const { return app_uid; }
    bool holds_panic_request() const { return !panic_notification.empty(); }
};

class view_server : public service::typical_server {
    s32 priority = 0;
    bool initialised = false;
    // The drives were searched once: a connect does not search them again.
    bool searched = false;

public:
    // As the kernel makes it: kern->create<view_server>(sys).
    view_server(kernel_system *kern, system *sys);
    void connect(service::ipc_context &ctx) override;

    // Reads the priority from the first drive (Z: down to A:) holding
    // "resource\apps\PrioritySet.rsc"; without it the priority stays 0.
    // The first connect calls it, and only the first: every connect
    // searching every drive again let each client's connect cost a path
    // look-up per drive.
    bool init(io_system *io);
    bool is_initialised() const { return initialised; }
    s32 get_priority() const { return priority; }

    std::optional<ui::view::view_id> active_view();
    view_session *active_view_session();
    void call_activation_listener(const ui::view::view_id &id);
    void call_deactivation_listener(const ui::view::view_id &id);
    void make_view_active(view_session *requester, const ui::view::view_id &id,
        const ui::view::custom_message &message, const epoc::security_info &source,
        const kernel::notify_info &handled_by);
    void deactivate_active_view();
};

} // namespace tavrin
