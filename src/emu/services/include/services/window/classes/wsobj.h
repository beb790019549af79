#pragma once

// The base of every object a window-server client addresses, and the window
// tree node: one tree per screen, the root window at the top, window groups
// as its children, each group's top canvas below it and the client's
// canvases below that.
//
// Threads: the OS thread under the kernel lock (commands), the timing and
// input threads under the kernel lock (composition, input delivery). The
// object-id counter is the server's atomic; the client's notifier sets are
// guarded by its notifier_lock.

#include <common/host_memory_ledger.h>
#include <common/region.h>
#include <common/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavrin {
class window_server;
namespace kernel {
class state_archive;
}
namespace service {
class ipc_context;
}
} // namespace tavrin

namespace tavrin::epoc {

struct screen;
struct event;
struct ws_cmd;
class window_server_client;

class window_client_obj {
public:
    // From the server's counter (first object 1); 0 for objects made without
    // a client, such as a screen's root window.
    u32 id = 0;
    window_server_client *client = nullptr;
    screen *scr = nullptr;
    // The object's own entry on its session's account, taken as it is
    // added: 65,535 objects a session, and sessions without end, would grow
    // the host without bound however little each object draws.
    static constexpr u64 entry_host_bytes = 2 * 1024;
    common::host_memory_charge entry_memory;

    window_client_obj(window_server_client *client, screen *scr);
    window_client_obj(const window_client_obj &) = delete;
    window_client_obj &operator=(const window_client_obj &) = delete;
    virtual ~window_client_obj() = default;

    // True when the command destroyed the object. The default logs and
    // answers nothing: only objects without commands of their own reach it.
    virtual bool execute_command(service::ipc_context &ctx, ws_cmd &cmd);
    // Runs commands from the front of `cmds` (each on a copy), all naming
    // the first one's handle, and answers how many ran: at least one. Sets
    // `destroyed` when the last of them destroyed the object. By default
    // one command; an object that does a run of its commands better
    // together takes more.
    virtual std::size_t execute_run(service::ipc_context &ctx, std::span<const ws_cmd> cmds, bool &destroyed);
    virtual void on_command_batch_done(service::ipc_context &) {}
    virtual void snapshot_state(kernel::state_archive &) {}
    // Id, address and the hash of the dynamic type.
    virtual void snapshot_shape(std::vector<u64> &shape) const;

    window_server *get_ws() const;
};

enum class window_kind : u32 {
    root = 0,
    group = 1,
    top_canvas = 2, // a group's own full-screen child
    client = 3,     // a drawable window of the client
};

class window_tree_walker {
public:
    virtual ~window_tree_walker() = default;
    // Nonzero stops the walk.
    virtual std::uint32_t do_it(class window *win) = 0;
};

enum class window_tree_walk_style {
    // The strict descendants of the starting window.
    only_descendants = 1,
    // From the starting window's deepest descendant up to, not including,
    // the screen's root.
    up_to_root = 2,
};

class window : public window_client_obj {
public:
    static constexpr u32 flag_visible = 0x4;
    static constexpr u32 flag_pointer_grab = 0x8;
    static constexpr u32 flag_faded = 0x40;
    static constexpr u32 flag_fade_maps_given = 0x80;
    static constexpr u32 flag_fade_children = 0x100;
    static constexpr u32 flag_focus_receiveable = 0x1000;
    static constexpr u32 flag_shape_region = 0x20000;
    static constexpr u32 flag_pointer_capture = 0x80000;
    static constexpr u32 flag_pointer_capture_drag_drop = 0x100000;
    static constexpr u32 flag_pointer_capture_all_groups = 0x200000;

    window *parent = nullptr;
    window *sibling = nullptr; // the window behind this one
    window *child = nullptr;   // the front-most child
    s32 priority = 0;          // siblings in descending order
    u32 client_handle = 0;     // the guest's own handle, copied into its events
    u32 focus_group_notifier_id = 0;
    window_kind kind = window_kind::root;
    u32 flags = flag_visible;
    u8 black_map = 128;
    u8 white_map = 255;

    // Links the window at the front of parent's children; set_position
    // fixes the order afterwards.
    window(window_server_client *client, screen *scr, window *parent, window_kind kind);
    ~window() override;

    // The commands every window answers, then the default.
    bool execute_command(service::ipc_context &ctx, ws_cmd &cmd) override;
    void snapshot_state(kernel::state_archive &archive) override;

    // Into the owning client's event queue.
    virtual void queue_event(const epoc::event &evt);

    void set_parent(window *p);
    // Unlinks from the parent's children; the parent link stays.
    void remove_from_sibling_list();
    // The top of this window's tree.
    window *root_window();
    // The group above (the window itself for a group); null for the root.
    window *group_above();

    // Post-order, children before their parent, siblings front to back.
    bool walk_tree(window_tree_walker *walker, window_tree_walk_style style);
    // Painter's order: windows behind first, parents before children.
    bool walk_tree_back_to_front(window_tree_walker *walker);

    // Siblings in front (full), or in front with the same priority.
    int ordinal_position(bool full) const;
    void set_position(int pos);
    void move_window(window *new_parent, int pos);
    // True when set_position(pos) would move the window.
    bool check_order_change(int pos) const;

    void set_fade(service::ipc_context &ctx, ws_cmd &cmd);
    void window_group_id(service::ipc_context &ctx, ws_cmd &cmd);
    // The commands common to all windows, renumbered first for old clients
    // (the new number is written back into cmd); false when not one of them.
    bool execute_command_for_general_node(service::ipc_context &ctx, ws_cmd &cmd);

    // The renumbering of window opcodes for a client's protocol word.
    static u16 renumber_window_opcode(u16 op, u64 protocol);

protected:
    // After a move: visible regions are marked for recomputation and the
    // screen redrawn now when asked.
    virtual void on_order_changed(bool regions_dirty);

private:
    // Where move_window(parent, pos) puts the window among its siblings.
    std::size_t insertion_index(int pos) const;
};

// Adds the visible region of every client window with active direct screen
// access.
class window_dsa_region_walker : public window_tree_walker {
public:
    common::region region;
    std::uint32_t do_it(window *win) override;
};

// Adds, for every visible client window whose background surface has a new
// frame, what its child windows show of it: their visible regions, cut to
// the window's rectangle.
class surface_descendant_redraw_walker : public window_tree_walker {
public:
    common::region region;
    std::uint32_t do_it(window *win) override;
};

// Recomputes the visible region of each client window, front to back (walk
// with only_descendants from the root): a window takes what is left of the
// screen and, being opaque, takes it from the windows behind. A changed
// region marks the screen dirty when asked.
class window_visible_region_calc_walker : public window_tree_walker {
public:
    common::region remaining;
    bool mark_dirty = false;
    // Windows whose region changed, front to back.
    std::vector<window *> changed;

    window_visible_region_calc_walker(const rect &screen_rect, bool mark_dirty);
    std::uint32_t do_it(window *win) override;
};

} // namespace tavrin::epoc
