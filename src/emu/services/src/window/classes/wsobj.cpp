// The client-object base and the window tree. Threads: see wsobj.h.

#include <services/window/classes/wsobj.h>

#include <services/window/client.h>
#include <services/window/classes/winuser.h>
#include <services/window/screen.h>
#include <services/window/window.h>

#include <common/log.h>
#include <kernel/ntimer.h>
#include <kernel/state_archive.h>
#include <kernel/svc/call_support.h>
#include <services/context.h>

#include <cstring>
#include <typeinfo>

namespace tavrin::epoc {

// Gives the objects that a session's commands address a common base, and links windows into a tree
// whose first child is the frontmost. A command enters through execute_run, passes to
// execute_command and, for a window, to the general-node switch, which answers the request itself.
// Position and priority commands lead to move_window, which relinks the window by priority and,
// through on_order_changed, asks the screen for new visible regions. The walkers at the end are
// run by the tree walks, and the visible-region one gives right results only front to back. The
// links do not own: destroying a window leaves its children alive without a parent.
window_client_obj::window_client_obj(window_server_client *client, screen *scr)
    : client(client)
    , scr(scr) {
    // The counter belongs to the server, so ids differ between objects of different clients too.
    // Without a client or server the id keeps its default.
    if (window_server *ws = client ? client->get_ws() : nullptr) {
        id = ++ws->next_window_object_id;
    }
}

bool window_client_obj::execute_command(service::ipc_context &, ws_cmd &cmd) {
    LOG_ERROR(service_window, "Unimplemented command handler for object with handle: 0x{:x}", cmd.obj_handle);
    return false;
}

// Returns how many commands were consumed, which the batch loop adds to its index, so it must be
// at least 1. The command is copied because handlers rewrite its type in place, and the span has
// to stay as it was parsed.
std::size_t window_client_obj::execute_run(service::ipc_context &ctx, std::span<const ws_cmd> cmds,
                                           bool &destroyed) {
    ws_cmd cmd = cmds.front();
    destroyed = execute_command(ctx, cmd);
    return 1;
}

void window_client_obj::snapshot_shape(std::vector<u64> &shape) const {
    shape.push_back(id);
    shape.push_back(reinterpret_cast<std::uintptr_t>(this));
    // typeid on the dereferenced object gives the dynamic type, so another class at the same
    // address yields a different shape.
    shape.push_back(typeid(*this).hash_code());
}

window_server *window_client_obj::get_ws() const { return client ? client->get_ws() : nullptr; }

window::window(window_server_client *client, screen *scr, window *parent, window_kind kind)
    : window_client_obj(client, scr)
    , kind(kind) {
    set_parent(parent);
}

window::~window() {
    // The notifier lists hold raw pointers to this window, so its entries must go before the
    // memory does. Each key is built from the window alone, whatever mask or condition it was
    // registered with.
    if (client) {
        const std::lock_guard<std::mutex> guard(client->notifier_lock);
        client->mod_notifiers.erase(event_mod_notifier_user{this});
        client->focus_group_change_notifiers.erase(event_focus_group_change_user{this});
        client->screen_change_notifiers.erase(event_screen_change_user{this});
        client->error_msg_notifiers.erase(event_error_msg_user{this});
    }
    remove_from_sibling_list();
    // The children are owned elsewhere: they only lose the link.
    for (window *c = child; c;) {
        window *next = c->sibling;
        c->parent = nullptr;
        c->sibling = nullptr;
        c = next;
    }
    child = nullptr;
}

// Puts the window in front of its siblings without looking at priority, and does not unlink it
// from an earlier parent. It therefore suits only a window that is in no list yet; one already
// linked has to go through move_window.
void window::set_parent(window *p) {
    parent = p;
    if (p) {
        sibling = p->child;
        p->child = this;
    }
}

// Clears the sibling link but leaves the parent pointer in place; the callers then overwrite it or
// are destroying the window.
void window::remove_from_sibling_list() {
    if (!parent) {
        return;
    }
    // Walking the address of each link lets the first child be removed in the same way as a later
    // one, with no special case for the parent's child pointer.
    for (window **link = &parent->child; *link; link = &(*link)->sibling) {
        if (*link == this) {
            *link = sibling;
            break;
        }
    }
    sibling = nullptr;
}

window *window::root_window() {
    window *w = this;
    while (w->parent) {
        w = w->parent;
    }
    return w;
}

window *window::group_above() {
    window *w = this;
    while (w && w->kind != window_kind::group) {
        w = w->parent;
    }
    return w;
}

void window::queue_event(const epoc::event &evt) {
    if (client) {
        client->events.queue_event(evt);
    }
}

// Visits children before their parent and front siblings before those behind, and stops with true
// as soon as the walker returns non-zero. The end window itself is not visited, so
// only_descendants on a window without children visits nothing. The other style also starts below
// this window, but goes on through the siblings behind it and up the ancestors until the root.
bool window::walk_tree(window_tree_walker *walker, window_tree_walk_style style) {
    window *end = style == window_tree_walk_style::only_descendants ? this : root_window();
    const auto deepest = [](window *w) {
        while (w->child) {
            w = w->child;
        }
        return w;
    };
    window *cur = deepest(this);
    while (cur && cur != end) {
        // Both links are read before the walker runs, so the walk goes on correctly even if do_it
        // relinks the current window.
        window *up = cur->parent;
        window *next = cur->sibling;
        if (walker->do_it(cur)) {
            return true;
        }
        cur = next ? deepest(next) : up;
    }
    return false;
}

// Recursing into the sibling first reaches the rearmost one before the others, and a window comes
// before its own children. For a parent with children A and B, A in front, the order is parent, B,
// A. Siblings behind the starting window are visited as well.
bool window::walk_tree_back_to_front(window_tree_walker *walker) {
    for (window *w = this; w; w = w->child) {
        if (w->sibling && w->sibling->walk_tree_back_to_front(walker)) {
            return true;
        }
        if (walker->do_it(w)) {
            return true;
        }
    }
    return false;
}

// Counts the siblings in front: all of them when full, otherwise just those of equal priority.
// With priorities 5, 3, 3 and this window last, the result is 2 when full and 1 otherwise.
int window::ordinal_position(bool full) const {
    if (!parent) {
        return 0;
    }
    int pos = 0;
    for (const window *w = parent->child; w && w != this; w = w->sibling) {
        if (full || w->priority == priority) {
            ++pos;
        }
    }
    return pos;
}

// Requires a parent. With siblings of priority 5, 3, 3, 3 and this window third, position 0 gives
// index 1, position 1 gives index 2, where it already stands, and position -1 gives index 3, the
// end of its band.
std::size_t window::insertion_index(int pos) const {
    // As move_window would insert: past every sibling of higher priority,
    // then up to pos (compared unsigned) of equal priority; this window
    // itself is not counted.
    std::size_t index = 0;
    const window *w = parent->child;
    const auto skip_self = [this](const window *x) { return x == this ? x->sibling : x; };
    w = skip_self(w);
    while (w && w->priority > priority) {
        ++index;
        w = skip_self(w->sibling);
    }
    u32 left = static_cast<u32>(pos);
    while (left != 0 && w && w->priority == priority) {
        ++index;
        --left;
        w = skip_self(w->sibling);
    }
    return index;
}

bool window::check_order_change(int pos) const {
    if (!parent) {
        return false;
    }
    // The window stays exactly when it would be inserted where it stands.
    std::size_t current = 0;
    for (const window *w = parent->child; w && w != this; w = w->sibling) {
        ++current;
    }
    return insertion_index(pos) != current;
}

// Callers that change the priority must store it first, because both the check and the move read
// it to find the band. When the place stays the same, nothing is relinked and no regions are
// recalculated.
void window::set_position(int pos) {
    if (!check_order_change(pos)) {
        return;
    }
    move_window(parent, pos);
    window_server *ws = get_ws();
    // Reordering groups can change which one should have focus, so the screen decides again once
    // the new order is in place.
    if (kind == window_kind::group && scr && ws) {
        scr->update_focus(ws, nullptr);
    }
}

void window::move_window(window *new_parent, int pos) {
    if (!new_parent) {
        return;
    }
    window *old_parent = parent;
    // Unlinking comes first so that the window does not count itself while the insertion point is
    // sought, which also makes moving within the same parent work.
    remove_from_sibling_list();
    window **link = &new_parent->child;
    while (*link && (*link)->priority > priority) {
        link = &(*link)->sibling;
    }
    // Compared unsigned: a negative position passes the whole band.
    u32 left = static_cast<u32>(pos);
    while (left != 0 && *link && (*link)->priority == priority) {
        link = &(*link)->sibling;
        --left;
    }
    sibling = *link;
    *link = this;
    parent = new_parent;
    // Other kinds that merely change places under the same parent do not trigger a recalculation
    // of regions.
    const bool dirty = kind == window_kind::group || kind == window_kind::client || old_parent != new_parent;
    on_order_changed(dirty);
}

void window::on_order_changed(bool regions_dirty) {
    window_server *ws = get_ws();
    if (scr && regions_dirty) {
        scr->need_update_visible_regions(true);
        // The redraw is scheduled for the timer's current reading, so it is due at once.
        if (ws && ws->anim_scheduler) {
            ws->anim_scheduler->schedule(ws->get_graphics_driver(), scr, ws->get_ntimer()->microseconds());
        }
    }
}

// All three bytes must be present even if the maps go unused, and they are checked before any flag
// changes, so a short command leaves the fade state alone. A fade byte of 5 sets flag_faded and
// stores both maps, but leaves flag_fade_children clear.
void window::set_fade(service::ipc_context &ctx, ws_cmd &cmd) {
    const auto black = ws_cmd_read<u8>(cmd, 0);
    const auto white = ws_cmd_read<u8>(cmd, 1);
    const auto fade_word = ws_cmd_read<u8>(cmd, 2);
    if (!black || !white || !fade_word) {
        ctx.complete(epoc::error::argument);
        return;
    }
    const u8 fade = *fade_word;
    flags &= ~(flag_faded | flag_fade_children | flag_fade_maps_given);
    if (fade & 1) {
        flags |= flag_faded;
    }
    if (fade & 2) {
        flags |= flag_fade_children;
    }
    if (fade & 4) {
        flags |= flag_fade_maps_given;
        black_map = *black;
        white_map = *white;
    }
    ctx.complete(0);
}

void window::window_group_id(service::ipc_context &ctx, ws_cmd &) {
    window *group = group_above();
    ctx.complete(group ? static_cast<int>(group->id) : 0);
}

// The tests run in order on the number as shifted so far. With build 139 and ver 3, opcode 97
// becomes 98, which then passes the n > 97 test and becomes 99; opcode 105 goes through 106 and
// 107 to 109. Reordering the tests would change these results.
u16 window::renumber_window_opcode(u16 op, u64 protocol) {
    const u32 version = static_cast<u32>(protocol >> 32);
    if ((version & 0xFFFF) != 1) {
        return op;
    }
    const u32 build = version >> 16;
    const u32 ver = static_cast<u32>(protocol);
    u32 n = op;
    if (n >= 12 && (ver == 3 || build < 140 || ver == 4)) {
        ++n;
    }
    if (build <= 151 && ver < 13 && n > 97) {
        ++n;
    }
    if (n > 106 && ver == 3) {
        n += 2;
    }
    return static_cast<u16>(n);
}

// Returns true when the command was handled and answered, bad arguments included. The type is
// rewritten in place, so the caller sees the renumbered opcode after a false, and passing the same
// command through twice would shift it twice.
bool window::execute_command_for_general_node(service::ipc_context &ctx, ws_cmd &cmd) {
    if (client) {
        cmd.type = renumber_window_opcode(cmd.type, client->protocol());
    }
    switch (cmd.type) {
    case 3:
        ctx.complete(ordinal_position(false));
        return true;
    case 4:
        ctx.complete(ordinal_position(true));
        return true;
    case 5: {
        const auto position = ws_cmd_read<s32>(cmd, 0);
        if (!position) {
            ctx.complete(epoc::error::argument);
            return true;
        }
        set_position(*position);
        ctx.complete(0);
        return true;
    }
    case 6: {
        const auto position = ws_cmd_read<s32>(cmd, 0);
        const auto level = ws_cmd_read<s32>(cmd, 4);
        if (!position || !level) {
            ctx.complete(epoc::error::argument);
            return true;
        }
        // The priority has to be set before set_position, which searches for the place by it.
        priority = *level;
        set_position(*position);
        ctx.complete(0);
        return true;
    }
    case 7: {
        const auto level = ws_cmd_read<s32>(cmd, 0);
        if (!level) {
            ctx.complete(epoc::error::argument);
            return true;
        }
        priority = *level;
        // Position 0 is the front of the new priority's band, not the front of all siblings.
        set_position(0);
        ctx.complete(0);
        return true;
    }
    case 80: {
        const auto mask = ws_cmd_read<u32>(cmd, 0);
        const auto condition = ws_cmd_read<s32>(cmd, 4);
        if (!mask || !condition) {
            ctx.complete(epoc::error::argument);
            return true;
        }
        if (client) {
            const std::lock_guard<std::mutex> guard(client->notifier_lock);
            // The old entry is removed first so that a repeated request replaces the mask and
            // condition instead of meeting the earlier registration.
            client->mod_notifiers.erase(event_mod_notifier_user{this});
            client->mod_notifiers.insert(event_mod_notifier_user{this, *mask, *condition});
        }
        ctx.complete(0);
        return true;
    }
    case 81:
        if (client) {
            const std::lock_guard<std::mutex> guard(client->notifier_lock);
            client->mod_notifiers.erase(event_mod_notifier_user{this});
        }
        ctx.complete(0);
        return true;
    case 82:
        ctx.complete(0);
        return true;
    case 88:
        ctx.complete(static_cast<int>(id));
        return true;
    case 92:
        set_fade(ctx, cmd);
        return true;
    case 105:
        if (client && focus_group_notifier_id == 0) {
            const std::lock_guard<std::mutex> guard(client->notifier_lock);
            client->focus_group_change_notifiers.insert(event_focus_group_change_user{this});
            focus_group_notifier_id = static_cast<u32>(client->focus_group_change_notifiers.size());
        }
        ctx.complete(0);
        return true;
    case 120:
        window_group_id(ctx, cmd);
        return true;
    case 130:
        ctx.complete(static_cast<int>(client_handle));
        return true;
    default:
        return false;
    }
}

bool window::execute_command(service::ipc_context &ctx, ws_cmd &cmd) {
    // The two results differ in meaning: true above says handled, while the value returned here
    // says whether the object was destroyed. None of the general commands destroys the window,
    // hence false.
    if (execute_command_for_general_node(ctx, cmd)) {
        return false;
    }
    return window_client_obj::execute_command(ctx, cmd);
}

void window::snapshot_state(kernel::state_archive &archive) {
    // Links and the screen as addresses: the shape check pairs them up.
    auto scr_word = reinterpret_cast<std::uintptr_t>(scr);
    auto parent_word = reinterpret_cast<std::uintptr_t>(parent);
    auto sibling_word = reinterpret_cast<std::uintptr_t>(sibling);
    auto child_word = reinterpret_cast<std::uintptr_t>(child);
    // One call serves saving and loading, so the order of the fields is the stored format. On
    // loading, the address words are overwritten here and turned back into pointers below.
    archive(scr_word, parent_word, sibling_word, child_word, priority, client_handle, focus_group_notifier_id, flags,
            black_map, white_map);
    if (archive.is_loading()) {
        // The same objects live at the same addresses: a window moved in the
        // tree since the save goes back where it was.
        scr = reinterpret_cast<screen *>(scr_word);
        parent = reinterpret_cast<window *>(parent_word);
        sibling = reinterpret_cast<window *>(sibling_word);
        child = reinterpret_cast<window *>(child_word);
    }
}

std::uint32_t window_dsa_region_walker::do_it(window *win) {
    auto *canvas = win->kind == window_kind::client ? dynamic_cast<canvas_base *>(win) : nullptr;
    if (canvas && canvas->is_dsa_active()) {
        region.add_region(canvas->visible_region);
    }
    // Zero lets the tree walk continue; a non-zero value would end it at this window.
    return 0;
}

std::uint32_t surface_descendant_redraw_walker::do_it(window *win) {
    auto *canvas = win->kind == window_kind::client ? dynamic_cast<canvas_base *>(win) : nullptr;
    if (canvas && canvas->is_visible() && canvas->background_attachment.changed()) {
        common::region shown = canvas->descendants_visible_region();
        // Clipping keeps the parts of descendants that reach outside this canvas out of the redraw
        // region.
        shown.clip(canvas->abs_rect);
        region.add_region(shown);
    }
    return 0;
}

// Starts with the whole screen unclaimed; each opaque canvas then takes its share away from those
// visited later.
window_visible_region_calc_walker::window_visible_region_calc_walker(const rect &screen_rect, bool mark_dirty)
    : mark_dirty(mark_dirty) {
    remaining.add_rect(screen_rect);
}

std::uint32_t window_visible_region_calc_walker::do_it(window *win) {
    auto *canvas = win->kind == window_kind::client ? dynamic_cast<canvas_base *>(win) : nullptr;
    if (!canvas) {
        return 0;
    }
    // The old region is kept for the comparison below, and the new one starts empty, so a canvas
    // that is now hidden or fully covered counts as changed if it showed anything before.
    const common::region old = canvas->visible_region;
    canvas->visible_region = common::region{};
    // A blank window drawn off screen first leaves the screen to the ones behind.
    const bool offscreen_blank =
        canvas->win_type == window_type_blank && canvas->scr && canvas->scr->config.blt_offscreen_bitmap;
    if (!offscreen_blank && !remaining.rects_.empty() && canvas->is_visible()) {
        common::region mine;
        if (canvas->flags & window::flag_shape_region) {
            mine = canvas->shape_region;
        } else {
            mine.add_rect(canvas->absolute_rect());
        }
        // Behind an opaque 100x100 canvas, a 200x200 one at the same corner keeps 40000 - 10000 =
        // 30000 pixels. This holds only if the one in front was visited first.
        canvas->visible_region = mine.intersect(remaining);
        // What lies behind a translucent canvas shows through it.
        if (!canvas->is_translucent()) {
            remaining.eliminate(canvas->visible_region);
        }
    }
    if (!canvas->visible_region.identical(old)) {
        changed.push_back(canvas);
        if (mark_dirty && canvas->scr) {
            canvas->scr->flags |= screen::flag_dirty;
        }
    }
    return 0;
}

} // namespace tavrin::epoc
