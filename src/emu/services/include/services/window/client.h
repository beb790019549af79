#pragma once

// One window-server session on the host side: it splits the command
// buffers the guest flushes, sends each command to its object and keeps the
// session's table of objects with their handles.
//
// Threads: batches run on the OS thread under the kernel lock. Objects are
// destroyed with every screen mutex held, because the timing thread composes
// the screens from the same tree. The queues have their own locks;
// notifier_lock guards the four notifier sets.

#include <services/window/classes/wsobj.h>
#include <services/window/fifo.h>
#include <services/window/util.h>

#include <common/host_memory_ledger.h>
#include <common/region.h>
#include <common/types.h>
#include <common/vecx.h>
#include <kernel/ldd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace tavrin {
class window_server;
namespace kernel {
class thread;
}
namespace service {
class session;
class ipc_context;
} // namespace service
} // namespace tavrin

namespace tavrin::epoc {

struct window_group;
class screen_device;

// Command header: opcode in bits 0-14, bit 15 set when a handle word
// follows, data length in bits 16-31.
constexpr u32 ws_cmd_handle_follows = 0x8000;

struct ws_cmd {
    u16 type = 0;    // opcode, bit 15 cleared
    u16 cmd_len = 0; // data bytes
    u32 obj_handle = 0;
    void *data_ptr = nullptr; // inside the host copy of the buffer, live for the batch
};

// The one reader of a command's data: the value at byte `offset`, none when
// the data is shorter. A handler answers a command whose data is shorter
// than what it reads with -6 (bad argument).
template <typename T>
std::optional<T> ws_cmd_read(const ws_cmd &cmd, u64 offset) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (!cmd.data_ptr || offset > cmd.cmd_len || sizeof(T) > cmd.cmd_len - offset) {
        return std::nullopt;
    }
    T value;
    std::memcpy(&value, static_cast<const u8 *>(cmd.data_ptr) + offset, sizeof(T));
    return value;
}

// The 32-bit word `index` of the data (at byte index x 4).
inline std::optional<u32> ws_cmd_word(const ws_cmd &cmd, std::size_t index) {
    return ws_cmd_read<u32>(cmd, static_cast<u64>(index) * 4);
}

// The first N words of the data, none when the data is shorter.
template <std::size_t N>
std::optional<std::array<u32, N>> ws_cmd_words(const ws_cmd &cmd) {
    return ws_cmd_read<std::array<u32, N>>(cmd, 0);
}

// Splits a host copy of a command buffer. A command without its own handle
// goes to the previous command's handle (0 before the first). False when a
// command (header, handle or data) runs past the end: that command and the
// rest are not in out.
bool split_command_buffer(u8 *data, std::size_t size, std::vector<ws_cmd> &out);

// The window server's numbering for an opcode addressed to the session.
u16 renumber_client_opcode(u16 op, u64 protocol);

int number_to_orientation(int degrees);

// A max-heap by T's operator< kept in a vector, so that entries can be
// visited and removed.
template <typename T>
class cp_queue {
    std::vector<T> heap_;

public:
    void push(const T &v) {
        heap_.push_back(v);
        std::push_heap(heap_.begin(), heap_.end());
    }
    const T *top() const { return heap_.empty() ? nullptr : &heap_.front(); }
    template <typename Pred>
    std::size_t remove_if(Pred pred) {
        const auto it = std::remove_if(heap_.begin(), heap_.end(), pred);
        const auto removed = static_cast<std::size_t>(heap_.end() - it);
        heap_.erase(it, heap_.end());
        std::make_heap(heap_.begin(), heap_.end());
        return removed;
    }
    bool empty() const { return heap_.empty(); }
    std::size_t size() const { return heap_.size(); }
    const std::vector<T> &raw() const { return heap_; }
};

struct event_capture_key_notifier {
    window_group *group = nullptr;
    u32 type = 0; // 0 key events, 1 key-up and key-down events
    u32 keycode = 0;
    u32 modifier_mask = 0;
    u32 modifiers = 0;
    u32 priority = 0;
    u32 id = 0; // server-wide, from 1

    bool operator<(const event_capture_key_notifier &other) const { return priority < other.priority; }
};

struct event_mod_notifier_user {
    window *user = nullptr;
    u32 notify = 0; // modifier mask
    s32 when = 0;   // condition

    bool operator==(const event_mod_notifier_user &other) const { return user == other.user; }
};

struct event_screen_change_user {
    window *user = nullptr;
    bool operator==(const event_screen_change_user &other) const { return user == other.user; }
};

struct event_error_msg_user {
    window *user = nullptr;
    bool operator==(const event_error_msg_user &other) const { return user == other.user; }
};

struct event_focus_group_change_user {
    window *user = nullptr;
    bool operator==(const event_focus_group_change_user &other) const { return user == other.user; }
};

struct notifier_user_hash {
    template <typename T>
    std::size_t operator()(const T &n) const {
        return std::hash<const void *>()(n.user);
    }
};

// What the filled shapes of all the commands of one buffer may make
// together, spans recorded and edges looked at on each row scanned: a buffer
// of cheap-looking shapes must not hold the kernel lock for seconds. Each
// command has a smaller share of its own besides.
struct batch_fill_ledger {
    static constexpr u64 max_spans = u64(1) << 20;
    static constexpr u64 max_edge_rows = u64(1) << 25;
    u64 spans = max_spans;
    u64 edge_rows = max_edge_rows;
    bool cut = false;
};

class window_server_client {
public:
    // A table never holds more: slot 65,536 would not fit a handle.
    static constexpr std::size_t max_objects = 0xFFFF;

    service::session *session = nullptr;
    std::atomic<u32> next_instance{0};
    std::vector<std::unique_ptr<window_client_obj>> objects; // null: a free slot
    screen_device *primary_device = nullptr;
    kernel::thread *client_thread = nullptr;
    window_client_obj *last_obj = nullptr;
    batch_fill_ledger fill_ledger; // of the buffer being run
    epoc::version version{};
    redraw_fifo redraws;
    event_fifo events;
    event_fifo priority_keys;
    std::mutex notifier_lock;
    std::unordered_set<event_mod_notifier_user, notifier_user_hash> mod_notifiers;
    std::unordered_set<event_screen_change_user, notifier_user_hash> screen_change_notifiers;
    std::unordered_set<event_error_msg_user, notifier_user_hash> error_msg_notifiers;
    std::unordered_set<event_focus_group_change_user, notifier_user_hash> focus_group_change_notifiers;

    window_server_client(window_server *ws, service::session *session, kernel::thread *client_thread,
                         epoc::version version);
    window_server_client(const window_server_client &) = delete;
    window_server_client &operator=(const window_server_client &) = delete;
    // Destroys the objects in reverse slot order, the screens locked.
    ~window_server_client();

    window_server *get_ws() const { return ws_; }
    // The session's unique id; the session's own handle is its low 32 bits.
    u64 unique_id() const { return session_id_; }
    // Where what the session's windows keep of host memory is charged: the
    // connecting process's account, taken at connect (the thread may go
    // first); null without a kernel or a thread.
    const std::shared_ptr<common::host_memory_account> &memory_account() const { return memory_account_; }

    void parse_command_buffer(service::ipc_context &ctx);
    // Each command runs on a copy: the caller's commands stay as split.
    void execute_commands(service::ipc_context &ctx, std::span<const ws_cmd> cmds);
    // A command addressed to the session itself.
    void execute_command(service::ipc_context &ctx, ws_cmd cmd);

    // Null for a free slot, a stale handle or an invalid one (logged).
    window_client_obj *get_object(u32 handle);
    // Takes ownership and answers the new handle; 0 when the table is full
    // (obj stays with the caller).
    u32 add_object(std::unique_ptr<window_client_obj> &obj);
    // Stores obj and completes with its handle, or with -4 when the table is
    // full; the handle, or 0.
    u32 add_object_and_complete(service::ipc_context &ctx, std::unique_ptr<window_client_obj> obj);
    bool delete_object(u32 handle);
    // The handle the object in this table answers to; 0 when it is not here.
    u32 handle_of(const window_client_obj *obj) const;

    // A redraw request for a window of this session, the priority cut to
    // 16 bits.
    void queue_redraw(window *win, const rect &r, u32 priority);

    // The client version word in the high half, the kernel's OS version in
    // the low half.
    u64 protocol() const;

    u32 add_capture_key_notifier_to_server(event_capture_key_notifier &notifier);

    // Event 4 to each window registered for modifier changes, by its
    // condition; the key shipper calls it whenever the state changes.
    void send_modifier_changed_events(u32 changed, u32 modifiers);
    void remove_modifier_changed_events(window *win);
    // This session's share of the server's notifications of the same names.
    void send_screen_change_events(screen *scr);
    void send_focus_group_change_events(screen *scr);

    std::optional<common::region> get_region_from_context(service::ipc_context &ctx, ws_cmd &cmd);

    // Saved states: the notifier sets, the queues and every object in slot
    // order; the shape is the client's address, then each occupied slot's
    // index and the object's own shape. After a restore the canvases redo
    // what the archive cannot hold (driver bitmaps).
    void snapshot_state(kernel::state_archive &archive);
    void snapshot_shape(std::vector<u64> &shape) const;
    void on_snapshot_restored();
    // The windows' charges follow the loaded stores: given back, and with
    // `grow` taken where a store grew.
    void settle_restored_stores(bool grow);

    // A handler that keeps the flush's own message to answer later (a
    // ready request without a status address) says so here, so that the end
    // of the batch does not answer it.
    void keep_batch_pending() { batch_kept_ = true; }

private:
    window_server *ws_ = nullptr;
    u64 session_id_ = 0;
    std::shared_ptr<common::host_memory_account> memory_account_;
    std::vector<u16> instances_; // the instance number each slot's handle carries
    bool batch_kept_ = false;

    void complete_unimplemented(service::ipc_context &ctx, const ws_cmd &cmd);
    void destroy_objects();
};

// The client opcodes that create objects and query groups, events and
// settings live in client_opcodes.cpp; this runs one opcode (already
// renumbered) and answers false when it has no handler, so that the caller
// logs it and completes -5. Null until that file hooks in.
using client_opcode_handler = bool (*)(window_server_client &client, service::ipc_context &ctx, ws_cmd &cmd);
extern client_opcode_handler client_opcode_hook;
// The handlers of client_opcodes.cpp, which the hook starts as.
bool execute_client_opcode(window_server_client &client, service::ipc_context &ctx, ws_cmd &cmd);
// Group queries, events and messages (client_groups.cpp), and ready
// requests and input settings (client_requests.cpp); false when the opcode
// is not one of theirs.
bool execute_group_opcode(window_server_client &client, service::ipc_context &ctx, ws_cmd &cmd);
bool execute_request_opcode(window_server_client &client, service::ipc_context &ctx, ws_cmd &cmd);

// An entry of the group list with chain (opcodes 89 and 90).
struct window_group_chain_info {
    s32 id = 0;
    s32 parent_id = 0; // 0 when the parent is not a window group
};
static_assert(sizeof(window_group_chain_info) == 8);

} // namespace tavrin::epoc

namespace tavrin {
using epoc::ws_cmd;
}
