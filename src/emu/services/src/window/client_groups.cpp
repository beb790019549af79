// The client opcodes that find other applications' window groups, read their
// properties, send them events and messages and inject input. Runs inside a
// command batch on the OS thread under the kernel lock; queueing into another
// session's event queue takes that queue's own lock.

#include <services/window/classes/canvases.h>
#include <services/window/classes/scrdvc.h>
#include <services/window/classes/wingroup.h>
#include <services/window/classes/winuser.h>
#include <services/window/client.h>
#include <services/window/common.h>
#include <services/window/screen.h>
#include <services/window/window.h>

#include <common/log.h>
#include <common/wildcard.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/svc/call_support.h>
#include <kernel/thread.h>
#include <services/context.h>
#include <system/epoc/des.h>
#include <system/epoc/security.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace tavrin {

namespace {

// A window group that belongs to a client (not a screen's own).
bool is_client_group(const epoc::window *w) { return w && w->kind == epoc::window_kind::group && w->client; }

// Counts and collects the groups of one screen's tree, children first.
class window_group_tree_moonwalker : public epoc::window_tree_walker {
public:
    // A priority of -1 takes groups of whatever priority. Either output may be null and is then
    // skipped; one that is given must have room for max entries, because do_it writes at the
    // running count without another check.
    window_group_tree_moonwalker(s32 priority, u32 max, u32 *ids, epoc::window_group_chain_info *chain)
        : priority_(priority), max_(max), ids_(ids), chain_(chain) {}

    // Answers 1 once max groups are taken and 0 otherwise. The test at the top comes before
    // anything is written, so a further call after the list is full can't run past the caller's
    // array.
    std::uint32_t do_it(epoc::window *win) override {
        if (count >= max_) {
            return 1;
        }
        if (win->kind != epoc::window_kind::group || !win->client) {
            return 0;
        }
        // Since -1 is the wildcard, the groups whose own priority is -1 can't be asked for alone:
        // that request lists the others too.
        if (priority_ != -1 && win->priority != priority_) {
            return 0;
        }
        if (ids_) {
            ids_[count] = win->id;
        }
        if (chain_) {
            // The parent id is 0 when the group hangs under something that is not a group. The
            // parent is not put through the filters above, so a list for priority 5 can name a
            // parent of priority 0 that has no entry of its own.
            const epoc::window *p = win->parent;
            chain_[count].id = static_cast<s32>(win->id);
            chain_[count].parent_id = p && p->kind == epoc::window_kind::group ? static_cast<s32>(p->id) : 0;
        }
        ++count;
        // With max 2, the second match raises count to 2 and answers 1 at once, without waiting
        // for a third window.
        return count >= max_ ? 1 : 0;
    }

    // Serves both as the result and as the next index to write, so entries 0 to count - 1 are the
    // filled ones.
    u32 count = 0;

private:
    s32 priority_;
    u32 max_;
    u32 *ids_;
    epoc::window_group_chain_info *chain_;
};

} // namespace

// Follows each screen's chain by sibling and does not go down into children. A group without a
// client is passed over even when its id matches, so callers may use the client of the result
// without testing it.
epoc::window *window_server::get_group_from_id(u32 id) {
    for (epoc::screen *scr = get_screens(); scr; scr = scr->next) {
        for (epoc::window *w = scr->get_group_chain(); w; w = w->sibling) {
            if (w->client && w->id == id) {
                return w;
            }
        }
    }
    return nullptr;
}

// Where a search begins when no previous group is given: the first group with a client, in screen
// order and then chain order. Null when no client has made a group yet.
epoc::window *window_server::get_starting_group() {
    for (epoc::screen *scr = get_screens(); scr; scr = scr->next) {
        for (epoc::window *w = scr->get_group_chain(); w; w = w->sibling) {
            if (w->client) {
                return w;
            }
        }
    }
    return nullptr;
}

namespace {

// The one walk behind the three methods below. Counting and listing share its filter, so a count
// taken first gives the right size for a list taken next, as long as the tree stays the same
// between them. An unknown screen, a screen without a root and a max of 0 all give 0, not an
// error.
u32 walk_groups(window_server &ws, s32 priority, int screen_number, u32 max, u32 *ids,
                epoc::window_group_chain_info *chain) {
    epoc::screen *scr = ws.get_screen(screen_number);
    if (!scr) {
        LOG_TRACE(service_window, "Screen number {} doesnt exist", screen_number);
        return 0;
    }
    if (!scr->root || max == 0) {
        return 0;
    }
    window_group_tree_moonwalker walker(priority, max, ids, chain);
    scr->root->walk_tree(&walker, epoc::window_tree_walk_style::only_descendants);
    return walker.count;
}

} // namespace

u32 window_server::get_total_window_groups(int priority, int screen) {
    // With both outputs null nothing is stored, so the largest u32 is just a limit that does not
    // get in the way of the count.
    return walk_groups(*this, priority, screen, std::numeric_limits<u32>::max(), nullptr, nullptr);
}

u32 window_server::get_window_group_list(u32 *ids, u32 max, int priority, int screen) {
    return walk_groups(*this, priority, screen, max, ids, nullptr);
}

u32 window_server::get_window_group_list_and_chain(epoc::window_group_chain_info *entries, u32 max, int priority,
                                                   int screen) {
    return walk_groups(*this, priority, screen, max, nullptr, entries);
}

// Works on a copy because the handle differs from one receiver to the next: a client knows its
// group by the handle it chose itself, not by the server's id. A handle already in evt is
// overwritten. A null group or one without a client is ignored.
void window_server::send_event_to_window_group(epoc::window_group *group, const epoc::event &evt) {
    if (!group || !group->client) {
        return;
    }
    epoc::event copy = evt;
    copy.handle = group->client_handle;
    group->client->events.queue_event(copy);
}

// With one_per_client the first group of each client on the chain gets the event and its later
// ones are passed over.
void window_server::send_event_to_window_groups(const epoc::event &evt, bool one_per_client) {
    // The base init has to come before first_screen, or there may be no screens to go through.
    do_base_init();
    for (epoc::screen *scr = first_screen(); scr; scr = scr->next) {
        // The list starts afresh for each screen, so a client with groups on two screens gets one
        // event for each of them.
        std::vector<const epoc::window_server_client *> reached;
        for (epoc::window *w = scr->get_group_chain(); w; w = w->sibling) {
            if (!is_client_group(w)) {
                continue;
            }
            if (one_per_client) {
                if (std::find(reached.begin(), reached.end(), w->client) != reached.end()) {
                    continue;
                }
                reached.push_back(w->client);
            }
            send_event_to_window_group(static_cast<epoc::window_group *>(w), evt);
        }
    }
}

} // namespace tavrin

namespace tavrin::epoc {

namespace {

// The numbers are what the guest puts in the command type, so they are fixed by its side of the
// protocol. Those ending in _all share a handler with their plain form, which then ignores the
// priority.
enum group_query_opcode : u16 {
    cl_get_number_of_window_groups = 31,
    cl_get_number_of_window_groups_all = 32,
    cl_get_window_group_list = 33,
    cl_get_window_group_list_all = 34,
    cl_set_window_group_ordinal_position = 35,
    cl_get_window_group_handle = 36,
    cl_get_window_group_ordinal_priority = 37,
    cl_get_window_group_client_thread_id = 38,
    cl_get_window_group_name_from_id = 39,
    cl_get_focus_window_group = 40,
    cl_get_default_owning_window = 41,
    cl_send_event_to_window_group = 42,
    cl_find_window_group_id = 43,
    cl_find_window_group_id_thread = 44,
    cl_add_raw_event = 57,
    cl_send_message_to_window_group = 61,
    cl_add_key_event = 65,
    cl_send_event_to_all_window_groups = 66,
    cl_fetch_message = 79,
    cl_send_event_to_one_group_per_client = 85,
    cl_get_window_group_list_and_chain = 89,
    cl_get_window_group_list_and_chain_all = 90,
    cl_clear_all_redraw_stores = 92,
};

// Event 16: a message waits for the group.
constexpr auto event_code_message_ready = static_cast<event_code>(16);

// The group id, 4 unused bytes, then the whole 48-byte event.
constexpr std::size_t event_command_size = 8 + sizeof(event);
// event_from_command copies sizeof(event) bytes straight out of the guest's command. If the struct
// grew or shrank, the copy would no longer fit the guest's layout of 8 + 48 bytes, so the build
// stops here instead.
static_assert(event_command_size == 56);

// Messages a group keeps unread: as for the event queue, a client that never
// fetches must not grow the server without end. The oldest go first.
constexpr std::size_t max_group_messages = 1024;
// 1,048,576 bytes, used twice: as the total a group may hold and as the largest single message.
// The second use makes sure that an emptied queue has room for the new message.
constexpr std::size_t max_group_message_bytes = 1 << 20;

// Completes the request when it answers true, so the caller must return at once and not complete
// it again. On false the request is untouched.
bool refuse_short(service::ipc_context &ctx, bool short_data) {
    if (short_data) {
        ctx.complete(error::argument);
    }
    return short_data;
}

// Built on the first call and shared from then on.
const security_policy &sw_event_policy() {
    static const security_policy policy({capability::sw_event});
    return policy;
}

// Decides the width of a thread id towards the guest, both in the reply of opcode 38 and in the
// command of opcode 44.
bool newer_than_epoc81a(window_server *ws) { return above_epoc81a(ws->get_kernel_system()->get_epoc_version()); }

// The events only the window server makes (keys, pointers, focus, the
// high-priority system events): another session's groups get them from
// someone else only with SwEvent.
bool is_server_made_event(u32 type) {
    // A type outside this list goes to other sessions without a capability check, so an event the
    // server starts to make itself has to be added here as well.
    switch (type) {
    case event_code_null:
    case event_code_key:
    case event_code_key_up:
    case event_code_key_down:
    case event_code_modifiers_changed:
    case event_code_touch:
    case event_code_touch_enter:
    case event_code_touch_exit:
    case event_code_drag_drop:
    case event_code_focus_lost:
    case event_code_focus_gained:
    case event_code_switch_on:
    case event_code_password:
    case event_code_case_opened:
        return true;
    default:
        return false;
    }
}

// The kind is what makes the static cast valid. Null passes through, so the result of
// get_group_from_id can be handed in directly.
window_group *as_group(window *w) {
    return w && w->kind == window_kind::group ? static_cast<window_group *>(w) : nullptr;
}

// Does not check the length: the caller must have made sure of event_command_size bytes. Copying
// bytewise also means that the event need not be aligned within the command.
event event_from_command(const ws_cmd &cmd) {
    event evt;
    std::memcpy(&evt, static_cast<const u8 *>(cmd.data_ptr) + 8, sizeof(event));
    return evt;
}

// Counting and listing (31 to 34, 89, 90).
void window_group_count(window_server_client &client, service::ipc_context &ctx, ws_cmd &cmd, bool all) {
    // The _all form does not read the command, so it may come empty; the plain form needs its
    // first word.
    const auto priority = all ? std::optional<u32>(static_cast<u32>(-1)) : ws_cmd_word(cmd, 0);
    if (refuse_short(ctx, !priority)) {
        return;
    }
    // The count is for screen 0; unlike the list, this command has no way to name another one.
    ctx.complete(static_cast<int>(client.get_ws()->get_total_window_groups(static_cast<s32>(*priority), 0)));
}

// The entries go into argument 1 and their number becomes the completion code. The chain form
// differs from the plain one just in the entry type: an id with its parent's id in place of the
// bare id.
void window_group_list(window_server_client &client, service::ipc_context &ctx, ws_cmd &cmd, bool all,
                       bool chain) {
    window_server *ws = client.get_ws();
    // Priority and count; a command of exactly those two words lists screen
    // 0, a longer one names the screen in its third word.
    const auto head = ws_cmd_words<2>(cmd);
    // A command of 10 bytes is refused: it is longer than two words, so the third is expected, and
    // that one would need bytes 8 to 11.
    const auto screen_word = cmd.cmd_len == 8 ? std::optional<u32>(0) : ws_cmd_word(cmd, 2);
    if (refuse_short(ctx, !head || !screen_word)) {
        return;
    }
    // The _all form ignores the priority word, but the word still has to be there, as the count
    // follows it.
    const s32 priority = all ? -1 : static_cast<s32>((*head)[0]);
    const s32 asked = static_cast<s32>((*head)[1]);
    const int screen_number = static_cast<s32>(*screen_word);
    if (asked < 0) {
        ctx.complete(error::argument);
        return;
    }
    // Asking for nothing succeeds before the reply descriptor is looked at, so such a request may
    // come without one.
    if (asked == 0) {
        ctx.complete(0);
        return;
    }
    const std::size_t entry_size = chain ? sizeof(window_group_chain_info) : sizeof(u32);
    if (!ctx.get_descriptor_argument_ptr(1)) {
        ctx.complete(error::argument);
        return;
    }
    // Never more than the reply holds nor than there are groups to list.
    const u64 room = ctx.get_argument_max_data_size(1) / entry_size;
    // An unknown screen counts 0 groups, so it ends below as an empty list and not as an error.
    const u64 groups = ws->get_total_window_groups(priority, screen_number);
    // Asked for 100 ids with a reply of 40 bytes and 6 groups on the screen: room is 40 / 4 = 10,
    // so max is the smallest of 100, 10 and 6, that is 6. Because the number of groups is part of
    // this, a huge count from the guest can't cause a huge allocation below.
    const u32 max = static_cast<u32>(std::min<u64>({static_cast<u64>(asked), room, groups}));
    if (max == 0) {
        ctx.complete(0);
        return;
    }
    u32 found = 0;
    // Filled on the server's side and written to the guest in one go. The whole of reply is sent;
    // found equals max here, because max is no more than the groups just counted and the second
    // walk uses the same filter.
    std::vector<u8> reply(std::size_t{max} * entry_size, 0);
    if (chain) {
        std::vector<window_group_chain_info> entries(max);
        found = ws->get_window_group_list_and_chain(entries.data(), max, priority, screen_number);
        std::memcpy(reply.data(), entries.data(), reply.size());
    } else {
        std::vector<u32> ids(max, 0);
        found = ws->get_window_group_list(ids.data(), max, priority, screen_number);
        std::memcpy(reply.data(), ids.data(), reply.size());
    }
    if (!ctx.write_data_to_descriptor_argument(1, reply.data(), static_cast<u32>(reply.size()))) {
        ctx.complete(error::argument);
        return;
    }
    ctx.complete(static_cast<int>(found));
}

// Group properties (35 to 39).
window_group *group_or_log(window_server *ws, u32 id) {
    window_group *g = as_group(ws->get_group_from_id(id));
    if (!g) {
        LOG_TRACE(service_window, "Can't find group with id {}", id);
    }
    return g;
}

// An id that names no group completes with the argument error here and in
// get_window_group_name_from_id, while the thread id, handle and priority queries answer
// not_found. The guest can tell these apart, so keep them as they are.
void set_window_group_ordinal_position(window_server_client &client, service::ipc_context &ctx, ws_cmd &cmd) {
    const auto words = ws_cmd_words<2>(cmd);
    if (refuse_short(ctx, !words)) {
        return;
    }
    window_group *g = as_group(client.get_ws()->get_group_from_id((*words)[0]));
    if (!g) {
        ctx.complete(error::argument);
        return;
    }
    g->set_position(static_cast<s32>((*words)[1]));
    ctx.complete(0);
}

void get_window_group_client_thread_id(window_server_client &client, service::ipc_context &ctx, ws_cmd &cmd) {
    window_server *ws = client.get_ws();
    const auto group_id = ws_cmd_word(cmd, 0);
    if (refuse_short(ctx, !group_id)) {
        return;
    }
    window_group *g = group_or_log(ws, *group_id);
    if (!g) {
        ctx.complete(error::not_found);
        return;
    }
    // The client needs no test, as get_group_from_id passes over groups without one. Its thread
    // may be missing, and the guest then reads an id of 0.
    const kernel::thread *thr = g->client->client_thread;
    const u64 id = thr ? thr->unique_id() : 0;
    // The older form sends the first 4 bytes of the 64-bit value, which on a little-endian host
    // are its low half: 0x100000005 goes out as 5.
    const u32 size = newer_than_epoc81a(ws) ? 8 : 4;
    ctx.write_data_to_descriptor_argument(1, reinterpret_cast<const u8 *>(&id), size, nullptr, true);
    ctx.complete(0);
}

void get_window_group_name_from_id(window_server_client &client, service::ipc_context &ctx, ws_cmd &cmd) {
    const auto words = ws_cmd_words<2>(cmd);
    if (refuse_short(ctx, !words)) {
        return;
    }
    window_group *g = as_group(client.get_ws()->get_group_from_id((*words)[0]));
    if (!g) {
        ctx.complete(error::argument);
        return;
    }
    // A group without a name is reported as not_ready, not as an empty string.
    if (g->name.empty()) {
        ctx.complete(error::not_ready);
        return;
    }
    // Compared unsigned: a negative maximum gives the whole name.
    const u32 max = (*words)[1];
    // The maximum counts UTF-16 units, not bytes: 4 turns "WindowGroup1F" into "Wind". A maximum
    // of -1 reads as 0xFFFFFFFF, so the length of the name decides.
    const std::size_t units = std::min<std::size_t>(max, g->name.size());
    ctx.write_arg(1, g->name.substr(0, units));
    ctx.complete(0);
}

// Focus and owning window (40, 41).
void get_focus_window_group(window_server_client &client, service::ipc_context &ctx, ws_cmd &cmd) {
    window_server *ws = client.get_ws();
    screen *scr = nullptr;
    // Without data the focus screen's group; with data the first word names
    // the screen.
    const auto word = ws_cmd_word(cmd, 0);
    // An empty command is valid, but 1 to 3 bytes are a screen word cut short and are refused.
    if (refuse_short(ctx, cmd.cmd_len != 0 && !word)) {
        return;
    }
    if (word) {
        scr = ws->get_screen(static_cast<s32>(*word));
        if (!scr) {
            LOG_ERROR(service_window, "Invalid screen number {}", static_cast<s32>(*word));
            ctx.complete(error::argument);
            return;
        }
    } else {
        // focus_screen is read directly on the next line, so the base init has to run first.
        ws->do_base_init();
        scr = ws->focus_screen;
    }
    // 0 tells the guest that no group has the focus; it is not an error.
    ctx.complete(scr && scr->focus ? static_cast<int>(scr->focus->id) : 0);
}

void get_default_owning_window(window_server_client &client, service::ipc_context &ctx, ws_cmd &cmd) {
    window_server *ws = client.get_ws();
    ws->do_base_init();
    // A session with a primary device asks about that device's screen, one without about the focus
    // screen. A screen named in the command replaces either.
    screen *scr = client.primary_device ? client.primary_device->scr : ws->focus_screen;
    // Fewer than 4 bytes, or a negative word, keep the session's own screen.
    if (const auto word = ws_cmd_word(cmd, 0); word && static_cast<s32>(*word) >= 0) {
        scr = ws->get_screen(static_cast<s32>(*word));
        if (!scr) {
            LOG_ERROR(service_window, "Invalid screen number {}", static_cast<s32>(*word));
            ctx.complete(error::argument);
            return;
        }
    }
    // As with the focus query, 0 stands for a screen that has no such group.
    ctx.complete(scr && scr->default_owning_group ? static_cast<int>(scr->default_owning_group->id) : 0);
}

// Events to other groups (42, 66, 85).
bool may_send_to(service::ipc_context &ctx, const window_server_client &sender, const window *target,
                 const event &evt) {
    // The capability is asked for just when both hold: the group belongs to another session and
    // the type is one the server makes. A session may send itself what it likes, and a null target
    // passes because there is no one to protect.
    if (!target || target->client == &sender || !is_server_made_event(evt.type)) {
        return true;
    }
    return ctx.satisfy(sw_event_policy());
}

void send_event_to_window_group(window_server_client &client, service::ipc_context &ctx, ws_cmd &cmd) {
    if (cmd.cmd_len < event_command_size) {
        ctx.complete(error::argument);
        return;
    }
    window_server *ws = client.get_ws();
    // The optional is read without a test because the length check above has already made sure of
    // 56 bytes.
    window_group *g = as_group(ws->get_group_from_id(*ws_cmd_word(cmd, 0)));
    if (!g) {
        ctx.complete(error::not_found);
        return;
    }
    const event evt = event_from_command(cmd);
    // Has to follow the lookup, since the answer depends on whose group it is. An unknown id
    // therefore gives not_found whatever the sender's capabilities are.
    if (!may_send_to(ctx, client, g, evt)) {
        ctx.complete(error::permission_denied);
        return;
    }
    // The server puts in the receiver's own handle, so the handle inside the guest's event has no
    // effect.
    ws->send_event_to_window_group(g, evt);
    ctx.complete(0);
}

// Makes two passes over the same chains: the first asks for permission, the second sends. The
// kernel lock keeps the groups from changing in between.
void send_event_to_all_window_groups(window_server_client &client, service::ipc_context &ctx, ws_cmd &cmd,
                                     bool one_per_client) {
    if (cmd.cmd_len < event_command_size) {
        ctx.complete(error::argument);
        return;
    }
    window_server *ws = client.get_ws();
    ws->do_base_init();
    const event evt = event_from_command(cmd);
    // Refused whole, before anything is queued, when one receiver is another
    // session's and the sender may not speak for the server.
    for (screen *scr = ws->first_screen(); scr; scr = scr->next) {
        // Looks at each client group even with one_per_client set, although fewer of them will
        // then get the event. If the groups on the chain all belong to the sender, no capability
        // is needed.
        for (window *w = scr->get_group_chain(); w; w = w->sibling) {
            if (is_client_group(w) && !may_send_to(ctx, client, w, evt)) {
                ctx.complete(error::permission_denied);
                return;
            }
        }
    }
    ws->send_event_to_window_groups(evt, one_per_client);
    ctx.complete(0);
}

// Finding groups (43, 44). The start: the first group with a client, or the
// one after the previous id's group; null with previous_found false when
// that id names nothing.
window *search_start(window_server *ws, u32 previous, bool &previous_found) {
    // Null alone would be ambiguous: it also comes back when the previous group was the last on
    // its chain. The flag keeps "unknown id" apart from "nothing further".
    previous_found = true;
    if (previous == 0) {
        return ws->get_starting_group();
    }
    window *prev = ws->get_group_from_id(previous);
    if (!prev) {
        LOG_ERROR(service_window, "Previous group sibling not found with id {}", previous);
        previous_found = false;
        return nullptr;
    }
    // The next sibling may be a group without a client, so callers test each window themselves.
    // They go on by sibling too, which keeps a search on the chain of the screen where it started.
    return prev->sibling;
}

// Turns each UTF-16 unit into one wide character without joining surrogate pairs. The name and the
// pattern both go through here, so they still compare unit for unit.
std::wstring widen(const std::u16string &text) { return std::wstring(text.begin(), text.end()); }

// The command holds the previous id, an offset into the name and the pattern's length in UTF-16
// units, then the pattern itself from byte 12. The guest goes through all matches by passing each
// id it gets as the next previous id.
void find_window_group_id(window_server_client &client, service::ipc_context &ctx, ws_cmd &cmd) {
    const auto head = ws_cmd_words<3>(cmd);
    if (refuse_short(ctx, !head)) {
        return;
    }
    const u32 previous = (*head)[0];
    const auto offset = static_cast<s32>((*head)[1]);
    const auto length = static_cast<s32>((*head)[2]);
    // The pattern must lie wholly inside the command.
    if (length < 0 || 12 + u64{static_cast<u32>(length)} * 2 > cmd.cmd_len) {
        // A pattern of 5 units needs 12 + 10 = 22 bytes. The sum is taken in 64 bits because in 32
        // a length of 0x7FFFFFFF would wrap round to 10 and pass.
        ctx.complete(error::argument);
        return;
    }
    // Allocated after the check, so its size is bounded by the command that was really sent. A
    // length of 0 gives an empty pattern.
    std::u16string pattern(static_cast<std::size_t>(length), u'\0');
    std::memcpy(pattern.data(), static_cast<const u8 *>(cmd.data_ptr) + 12, pattern.size() * 2);
    const std::wstring wide_pattern = widen(pattern);

    bool previous_found = true;
    window *w = search_start(client.get_ws(), previous, previous_found);
    if (!previous_found) {
        ctx.complete(error::not_found);
        return;
    }
    for (; w; w = w->sibling) {
        window_group *g = is_client_group(w) ? static_cast<window_group *>(w) : nullptr;
        // An offset past the name leaves nothing to match.
        if (!g || offset < 0 || static_cast<std::size_t>(offset) > g->name.size()) {
            // An offset equal to the length is still tried, against an empty string: for a name of
            // 3 units, 3 is compared and 4 is skipped. A negative offset skips each group, so the
            // search ends in not_found.
            continue;
        }
        if (common::full_wildcard_match(widen(g->name.substr(static_cast<std::size_t>(offset))), wide_pattern,
                                        true)) {
            ctx.complete(static_cast<int>(g->id));
            return;
        }
    }
    ctx.complete(error::not_found);
}

void find_window_group_id_thread(window_server_client &client, service::ipc_context &ctx, ws_cmd &cmd) {
    window_server *ws = client.get_ws();
    const auto previous = ws_cmd_word(cmd, 0);
    // The 64-bit thread id sits at byte 8 after epoc81a, a 32-bit one at 4
    // before.
    std::optional<u64> thread_id;
    // Both widths end up in one 64-bit value, so the comparison with unique_id below is the same
    // for either system.
    if (newer_than_epoc81a(ws)) {
        thread_id = ws_cmd_read<u64>(cmd, 8);
    } else if (const auto low = ws_cmd_read<u32>(cmd, 4)) {
        thread_id = *low;
    }
    if (refuse_short(ctx, !previous || !thread_id)) {
        return;
    }
    bool previous_found = true;
    // The flag is not looked at here: an unknown previous id gives a null start, the loop does not
    // run and the answer is not_found all the same.
    for (window *w = search_start(ws, *previous, previous_found); w; w = w->sibling) {
        if (!is_client_group(w)) {
            continue;
        }
        const kernel::thread *thr = w->client->client_thread;
        // A client without a thread can't match, not even when the guest asks for thread id 0.
        if (thr && thr->unique_id() == *thread_id) {
            ctx.complete(static_cast<int>(w->id));
            return;
        }
    }
    ctx.complete(error::not_found);
}

// Messages (61, 79).
void send_message_to_window_group(window_server_client &client, service::ipc_context &ctx, ws_cmd &cmd) {
    window_server *ws = client.get_ws();
    // In order: the group's id, a uid, the length in bytes and the guest address of the descriptor
    // with the data.
    const auto words = ws_cmd_words<4>(cmd);
    if (refuse_short(ctx, !words)) {
        return;
    }
    const u32 id = (*words)[0];
    const u32 uid = (*words)[1];
    const auto length = static_cast<s32>((*words)[2]);
    const address des_address = (*words)[3];
    // The descriptor's address means something just in the sender's address space, so it is
    // resolved through the sender's process and not the receiver's.
    kernel::process *pr = ctx.client_process();
    const desc<u8> data_des(des_address);
    const auto *data = static_cast<const u8 *>(data_des.get_pointer_raw(pr));
    // The length must lie within what the descriptor holds.
    if (!data || length < 0 || static_cast<u32>(length) > data_des.get_length(pr) ||
        static_cast<std::size_t>(length) > max_group_message_bytes) {
        ctx.complete(error::argument);
        return;
    }
    window_group *g = as_group(ws->get_group_from_id(id));
    if (!g) {
        ctx.complete(error::not_found);
        return;
    }
    // The total is added up anew for each message, so there is no stored sum that queueing and
    // fetching would have to keep in step.
    std::size_t held = 0;
    for (const auto &m : g->messages) {
        held += m.size();
    }
    // With 1,000,000 bytes waiting and 100,000 to add, the sum of 1,100,000 is over the limit, so
    // messages go from the front until it fits. At 1024 waiting messages one is dropped to leave
    // 1023 and the new one. The loop ends because a single message is no larger than the byte
    // limit, and it runs before the new message is queued so that this one is not among those
    // dropped.
    while (!g->messages.empty() &&
           (g->messages.size() >= max_group_messages || held + static_cast<std::size_t>(length) > max_group_message_bytes)) {
        held -= g->messages.front().size();
        g->messages.pop_front();
    }
    // The data goes in before the event below, so that a client woken by the event finds its
    // message waiting.
    g->queue_message_data(data, static_cast<std::size_t>(length));

    event evt(g->client_handle, event_code_message_ready);
    evt.time = ws->get_kernel_system()->home_time();
    // The event carries the server's id of the group besides the client's handle in its header.
    // The uid travels just here, as the queue is given the data alone, and the length lets the
    // receiver choose a buffer before it fetches.
    const u32 fields[3] = {id, uid, static_cast<u32>(length)};
    std::memcpy(evt.data, fields, sizeof(fields));
    g->client->events.queue_event(evt);
    ctx.complete(0);
}

void fetch_message(window_server_client &client, service::ipc_context &ctx, ws_cmd &cmd) {
    kernel::process *pr = ctx.client_process();
    // Argument 1 is read as a raw address because the kind of descriptor has to be known, not just
    // where its data lies.
    const address header = ctx.msg ? static_cast<address>(ctx.msg->args.args[1]) : 0;
    const auto h = detail::read_header(pr, header);
    // These are the kinds a server may write into; a constant descriptor is refused. This comes
    // before the group's queue is touched, so a bad reply buffer does not cost the client a
    // message.
    const bool writable =
        h && (h->kind == des_type::ptr || h->kind == des_type::buf || h->kind == des_type::ptr_to_buf);
    u8 *out = writable ? ctx.get_descriptor_argument_ptr(1, hle::guest_access::write) : nullptr;
    if (!out) {
        ctx.complete(error::argument);
        return;
    }
    const auto id = ws_cmd_word(cmd, 0);
    if (refuse_short(ctx, !id)) {
        return;
    }
    window_group *g = as_group(client.get_ws()->get_group_from_id(*id));
    if (!g) {
        ctx.complete(error::not_found);
        return;
    }
    // Starts as the room in the reply, and its value after the call is what the descriptor's
    // length is set to.
    std::size_t len = ctx.get_argument_max_data_size(1);
    g->get_message_data(out, len);
    ctx.set_descriptor_argument_length(1, static_cast<u32>(len));
    ctx.complete(0);
}

// Injected input (57, 65).
void add_raw_event(window_server_client &client, service::ipc_context &ctx, ws_cmd &cmd) {
    // Asked before the length is checked, so a sender without the capability gets
    // permission_denied even for a malformed command. add_key_event checks in the opposite order.
    if (!ctx.satisfy(sw_event_policy())) {
        ctx.complete(error::permission_denied);
        return;
    }
    // The 16-byte older form has the type and the scan code where the
    // 32-byte one has them.
    if (cmd.cmd_len < 16) {
        ctx.complete(error::argument);
        return;
    }
    // The type is just the first byte, so the three bytes after it are not looked at. The scan
    // code is the third word, at byte 8, which the length check above covers.
    const u8 raw_type = static_cast<const u8 *>(cmd.data_ptr)[0];
    const u32 scan_code = *ws_cmd_word(cmd, 2);
    // Type 3 is a key going down and 4 a key coming up. Other types are accepted with 0 and have
    // no effect.
    if (raw_type != 3 && raw_type != 4) {
        LOG_TRACE(service_window, "Add raw event stubbed, event type {}", raw_type);
        ctx.complete(0);
        return;
    }
    window_server *ws = client.get_ws();
    event evt(0, raw_type == 3 ? event_code_key_down : event_code_key_up);
    evt.time = ws->get_kernel_system()->universal_time();
    // Just the scan code is known at this level, so the key code and the modifiers stay 0, and the
    // event names no receiver either.
    evt.key_evt = key_event{0, scan_code, 0, 0};
    // Without a shipper the event is dropped, and the guest still gets 0.
    if (ws->key_shipper) {
        ws->key_shipper->ship(evt);
    }
    ctx.complete(0);
}

// Unlike the raw event, this one already carries a key code, so it does not go through the key
// shipper: it is queued straight to a single group, the one that captures the key or else the one
// with the focus.
void add_key_event(window_server_client &client, service::ipc_context &ctx, ws_cmd &cmd) {
    if (cmd.cmd_len < 16) {
        ctx.complete(error::argument);
        return;
    }
    if (!ctx.satisfy(sw_event_policy())) {
        ctx.complete(error::permission_denied);
        return;
    }
    window_server *ws = client.get_ws();
    // The length check for 16 bytes covers the 12 that these three words take.
    const auto [code, scan_code, modifiers] = *ws_cmd_words<3>(cmd);
    ws->do_base_init();
    // The receiver if no capture applies. It stays null when there is no focus screen or no group
    // has the focus.
    window_group *target = ws->focus_screen ? ws->focus_screen->focus : nullptr;
    // The captures are stored by key code, so just those for this very key are compared.
    if (const auto it = ws->key_capture_notifiers.find(code); it != ws->key_capture_notifiers.end()) {
        const event_capture_key_notifier *best = nullptr;
        for (const auto &n : it->second.raw()) {
            // Modifiers outside the mask don't matter: with mask 0x3 and wanted value 0x1, pressed
            // modifiers of 0x5 match, since 0x5 & 0x3 is 0x1, while 0x2 does not.
            if (n.type != 0 || (modifiers & n.modifier_mask) != n.modifiers) {
                continue;
            }
            // The earliest stored wins a tie.
            if (!best || n.priority > best->priority) {
                best = &n;
            }
        }
        // A capture replaces the focus group altogether. If its group can't take the event, the
        // key is not handed back to the group with the focus.
        if (best) {
            target = best->group;
        }
    }
    // A key with no receiver is dropped without an error.
    if (target && target->client) {
        event evt(target->client_handle, event_code_key);
        evt.time = ws->get_kernel_system()->universal_time();
        evt.key_evt = key_event{code, scan_code, modifiers, 0};
        target->client->events.queue_event(evt);
    }
    ctx.complete(0);
}

// Clearing redraw stores (92).
class window_clear_store_walker : public window_tree_walker {
public:
    // Answers 0 for each window, so the walk is not cut short. Groups and client windows are
    // treated differently: the first wake their session, the second are cleared.
    std::uint32_t do_it(window *win) override {
        if (win->kind == window_kind::group && win->client) {
            // A session with nothing waiting to be redrawn is left alone; otherwise its redraw
            // notification would complete with nothing to fetch.
            if (win->client->redraws.size() != 0) {
                win->client->redraws.complete_notify(0);
            }
        } else if (win->kind == window_kind::client) {
            // The store of every redraw window stays: the screen is composed
            // from it again at any time, without asking its guest.
            if (auto *canvas = dynamic_cast<redraw_msg_canvas *>(win)) {
                canvas->clear_redraw_store();
            }
        }
        return 0;
    }
};

// Covers each screen and the windows of other sessions too. The calling client serves just to
// reach the window server.
void clear_all_redraw_stores(window_server_client &client, service::ipc_context &ctx) {
    window_server *ws = client.get_ws();
    for (screen *scr = ws->get_screens(); scr; scr = scr->next) {
        if (scr->root) {
            window_clear_store_walker walker;
            scr->root->walk_tree(&walker, window_tree_walk_style::up_to_root);
        }
    }
    ctx.complete(0);
}

} // namespace

// True means that the opcode belongs here and that its request has been dealt with, errors
// included. False means that the request is untouched, and execute_client_opcode relies on this to
// offer it to the request opcodes next.
bool execute_group_opcode(window_server_client &client, service::ipc_context &ctx, ws_cmd &cmd) {
    window_server *ws = client.get_ws();
    if (!ws) {
        return false;
    }
    switch (cmd.type) {
    case cl_get_number_of_window_groups:
    case cl_get_number_of_window_groups_all:
        window_group_count(client, ctx, cmd, cmd.type == cl_get_number_of_window_groups_all);
        return true;
    case cl_get_window_group_list:
    case cl_get_window_group_list_all:
        window_group_list(client, ctx, cmd, cmd.type == cl_get_window_group_list_all, false);
        return true;
    case cl_get_window_group_list_and_chain:
    case cl_get_window_group_list_and_chain_all:
        window_group_list(client, ctx, cmd, cmd.type == cl_get_window_group_list_and_chain_all, true);
        return true;
    case cl_set_window_group_ordinal_position:
        set_window_group_ordinal_position(client, ctx, cmd);
        return true;
    case cl_get_window_group_handle:
    // Both opcodes need the same lookup and differ in the one field they return: the handle the
    // owner gave the group, or its priority.
    case cl_get_window_group_ordinal_priority: {
        const auto id = ws_cmd_word(cmd, 0);
        if (refuse_short(ctx, !id)) {
            // Still true: refuse_short has completed the request, and false would let another
            // handler complete it again.
            return true;
        }
        window_group *g = group_or_log(ws, *id);
        if (!g) {
            ctx.complete(error::not_found);
        } else {
            ctx.complete(cmd.type == cl_get_window_group_handle ? static_cast<int>(g->client_handle) : g->priority);
        }
        return true;
    }
    case cl_get_window_group_client_thread_id:
        get_window_group_client_thread_id(client, ctx, cmd);
        return true;
    case cl_get_window_group_name_from_id:
        get_window_group_name_from_id(client, ctx, cmd);
        return true;
    case cl_get_focus_window_group:
        get_focus_window_group(client, ctx, cmd);
        return true;
    case cl_get_default_owning_window:
        get_default_owning_window(client, ctx, cmd);
        return true;
    case cl_send_event_to_window_group:
        send_event_to_window_group(client, ctx, cmd);
        return true;
    case cl_find_window_group_id:
        find_window_group_id(client, ctx, cmd);
        return true;
    case cl_find_window_group_id_thread:
        find_window_group_id_thread(client, ctx, cmd);
        return true;
    case cl_add_raw_event:
        add_raw_event(client, ctx, cmd);
        return true;
    case cl_send_message_to_window_group:
        send_message_to_window_group(client, ctx, cmd);
        return true;
    case cl_add_key_event:
        add_key_event(client, ctx, cmd);
        return true;
    case cl_send_event_to_all_window_groups:
    case cl_send_event_to_one_group_per_client:
        send_event_to_all_window_groups(client, ctx, cmd, cmd.type == cl_send_event_to_one_group_per_client);
        return true;
    case cl_fetch_message:
        fetch_message(client, ctx, cmd);
        return true;
    case cl_clear_all_redraw_stores:
        clear_all_redraw_stores(client, ctx);
        return true;
    default:
        return false;
    }
}

} // namespace tavrin::epoc
