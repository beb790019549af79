// The ready requests and their fetches, the notifications a session asked
// for, and the client opcodes that read or change the server-wide input
// settings. Commands run on the OS thread under the kernel lock; the queues
// are also filled from the input and timing threads, so a ready request is
// stored or answered under its queue's lock.

#include <services/window/classes/wingroup.h>
#include <services/window/classes/winuser.h>
#include <services/window/client.h>
#include <services/window/common.h>
#include <services/window/screen.h>
#include <services/window/window.h>

#include <common/log.h>
#include <kernel/ipc.h>
#include <kernel/kernel.h>
#include <kernel/svc/call_support.h>
#include <kernel/thread.h>
#include <services/context.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace tavrin::epoc {

namespace {

// execute_request_opcode compares these values with the command's type. Each number listed here
// has a case there, and a type outside the list is reported back as not handled.
enum request_opcode : u16 {
    cl_event_ready = 5,
    cl_event_ready_cancel = 6,
    cl_get_event = 7,
    cl_redraw_ready = 9,
    cl_redraw_ready_cancel = 10,
    cl_get_redraw = 11,
    cl_priority_key_ready = 12,
    cl_set_keyboard_repeat_rate = 17,
    cl_get_keyboard_repeat_rate = 18,
    cl_get_double_click_settings = 20,
    cl_get_modifier_state = 51,
    cl_get_def_mode_max_num_colors = 63,
    cl_get_color_mode_list = 64,
    cl_set_pointer_area = 68,
    cl_set_pointer_cursor_mode = 70,
    cl_get_pointer_cursor_mode = 71,
    cl_set_pointer_cursor_position = 74,
    cl_get_focus_screen = 88,
    cl_get_number_of_screen = 98,
};

constexpr auto event_code_screen_change = static_cast<event_code>(20);
constexpr auto event_code_focus_group_changed = static_cast<event_code>(21);

struct double_click_settings {
    u32 max_interval_us = 500000;
    u32 max_distance = 20;
};
// The struct is written byte for byte into the client's descriptor, so its two 32-bit words are
// the reply format and padding or a new field would change what the client reads.
static_assert(sizeof(double_click_settings) == 8);

// Stores the request as the queue's pending one while the queue is empty,
// else answers it at once. With a status address the command itself
// completes 0; with fewer than 4 bytes of data the flush's own message is
// the request and stays open until something is queued.
template <typename Queue>
void get_ready(window_server_client &client, service::ipc_context &ctx, ws_cmd &cmd, Queue &queue) {
    if (const auto status = ws_cmd_word(cmd, 0)) {
        kernel::thread *requester = ctx.msg ? ctx.msg->own_thr : nullptr;
        // A request without a status word completes to nothing, but still
        // replaces the one before it.
        kernel::notify_info info = *status ? kernel::notify_info(*status, requester) : kernel::notify_info{};
        if (!queue.set_notify_when_empty(info)) {
            info.complete(0);
        }
        // Ends the command, not the request: the request's own status is completed by the queue
        // later, or just above when something was already queued.
        ctx.complete(0);
        return;
    }
    // The kept copy holds a reference of its own, so that one flush asking
    // twice, or for events and redraws both, leaves no copy pointing at a
    // released message.
    if (ctx.msg) {
        ctx.msg->ref();
    }
    service::ipc_context kept = ctx;
    kept.auto_release = true; // what the queue stores is a copy of this
    const bool stored = queue.set_notify_when_empty(kept);
    // Switched off again on the local object, so that the flag, and with it the extra reference
    // taken above, belongs to the stored copy alone.
    kept.auto_release = false;
    if (!stored) {
        // Nothing was stored, so the reference taken for the kept copy is given back before the
        // message is answered in the ordinary way.
        if (ctx.msg) {
            ctx.msg->unref();
        }
        ctx.complete(0);
        return;
    }
    // The one path on which ctx is not completed: the client is told that the message of this
    // batch stays open, and the queue's stored copy answers it later.
    client.keep_batch_pending();
}

// The second half of the ready protocol: after the ready request has been answered, the client
// fetches one event per call into message argument 1.
void get_event(window_server_client &client, service::ipc_context &ctx) {
    const event evt = client.events.get_event();
    ctx.write_data_to_descriptor_argument(1, evt, nullptr, true);
    ctx.complete(0);
}

void get_redraw(window_server_client &client, service::ipc_context &ctx) {
    // An empty redraw queue is no error here: the client gets a value-initialised record and
    // completion code 0.
    const redraw_event evt = client.redraws.get_event().value_or(redraw_event{});
    ctx.write_data_to_descriptor_argument(1, evt, nullptr, true);
    ctx.complete(0);
}

// The screen a colour query names: -1 the first one, an unknown number the
// focus screen.
screen *colour_query_screen(window_server *ws, s32 number, bool log_unknown) {
    screen *scr = ws->get_screen(number);
    if (!scr) {
        if (log_unknown) {
            LOG_ERROR(service_window, "Can't find requested screen {}, use focus one", number);
        }
        // There may be no focus screen either, so the result can be null and both callers test it.
        scr = ws->focus_screen;
    }
    return scr;
}

void get_def_mode_max_num_colors(window_server_client &client, service::ipc_context &ctx, ws_cmd &cmd) {
    const auto number = ws_cmd_word(cmd, 0);
    // A missing word and a number that leads to no screen both end as a null pointer, so one check
    // below answers the two cases with the argument error.
    screen *scr = number ? colour_query_screen(client.get_ws(), static_cast<s32>(*number), false) : nullptr;
    if (!scr) {
        ctx.complete(error::argument);
        return;
    }
    s32 reply[3] = {};
    // The reply is three 32-bit words in a fixed order: the two counts filled in by this call,
    // then the screen's current display mode.
    scr->get_max_num_colors(reply[0], reply[1]);
    reply[2] = static_cast<s32>(scr->display_mode);
    ctx.write_data_to_descriptor_argument(1, reinterpret_cast<const u8 *>(reply), sizeof(reply), nullptr, true);
    ctx.complete(0);
}

void get_color_mode_list(window_server_client &client, service::ipc_context &ctx, ws_cmd &cmd) {
    const auto number = ws_cmd_word(cmd, 0);
    if (!number) {
        ctx.complete(error::argument);
        return;
    }
    screen *scr = colour_query_screen(client.get_ws(), static_cast<s32>(*number), true);
    const s32 mode = scr ? static_cast<s32>(scr->display_mode) : 0;
    // The list is a bit mask holding just the current mode, with mode n at bit n - 1: mode 7 gives
    // 1 << 6, which is 64. The range check keeps mode 0 from shifting by -1 and mode 32 from
    // setting the sign bit, so the reply is never negative. Without a screen the mode is 0 and so
    // is the answer.
    ctx.complete(mode >= 1 && mode <= 31 ? static_cast<int>(1u << (mode - 1)) : 0);
}

void set_pointer_area(window_server_client &client, service::ipc_context &ctx, ws_cmd &cmd) {
    const auto mode = ws_cmd_word(cmd, 0);
    const auto left = ws_cmd_word(cmd, 1);
    const auto top = ws_cmd_word(cmd, 2);
    const auto right = ws_cmd_word(cmd, 3);
    const auto bottom = ws_cmd_word(cmd, 4);
    if (!mode || !left || !top || !right || !bottom) {
        ctx.complete(error::argument);
        return;
    }
    // The area applies to screen 0. If that screen does not exist the rectangle is dropped and the
    // command still completes with 0.
    if (screen *scr = client.get_ws()->get_screen(0)) {
        const auto l = static_cast<s32>(*left);
        const auto t = static_cast<s32>(*top);
        // In 64 bits, then cut: the guest's rectangle is its own business.
        const auto width = static_cast<s32>(static_cast<s64>(static_cast<s32>(*right)) - l);
        // Widening the first operand makes the whole subtraction 64-bit. A top of -2147483648 and
        // a bottom of 2147483647 give 4294967295, which is cut to -1, where a 32-bit signed
        // subtraction would overflow.
        const auto height = static_cast<s32>(static_cast<s64>(static_cast<s32>(*bottom)) - t);
        // The guest sends edges, but the rectangle is kept as corner and size: 10, 20, 110, 220
        // becomes position (10, 20) with size (100, 200). A later command with the same mode
        // replaces it.
        scr->pointer_areas[static_cast<s32>(*mode)] = rect(vec2(l, t), vec2(width, height));
    }
    ctx.complete(0);
}

void set_pointer_cursor_mode(window_server_client &client, service::ipc_context &ctx, ws_cmd &cmd) {
    const auto mode = ws_cmd_word(cmd, 0);
    if (!mode) {
        ctx.complete(error::argument);
        return;
    }
    window_server *ws = client.get_ws();
    // Has to come before the focus screen is read and the mode is written, so that neither is
    // touched ahead of the base setup.
    ws->do_base_init();
    const window_group *focus = ws->focus_screen ? ws->focus_screen->focus : nullptr;
    // The mode is shared by the whole server, so a change is accepted from the client that owns
    // the focused window group. Having no focus screen or no focused group also means denial.
    if (!focus || focus->client != &client) {
        ctx.complete(error::permission_denied);
        return;
    }
    ws->pointer_cursor_mode = static_cast<s32>(*mode);
    ctx.complete(0);
}

int number_of_screens(window_server *ws) {
    int count = 0;
    for (screen *scr = ws->get_screens(); scr; scr = scr->next) {
        const vec2 size = scr->size();
        // A size of -1 in either direction marks a screen that does not count: three linked
        // screens, one of them sized (-1, -1), give 2.
        if (size.x != -1 && size.y != -1) {
            ++count;
        }
    }
    return count;
}

// Condition 2 of a modifier notifier: the window itself, or for a group its
// children front to back, must be a drawable window that can be seen.
bool notifier_window_seen(window *win) {
    window *t = win->kind == window_kind::group ? win->child : win;
    for (; t; t = t->sibling) {
        const auto *canvas = dynamic_cast<const canvas_base *>(t);
        if (canvas && canvas->can_be_physically_seen()) {
            return true;
        }
        // For anything but a group the window itself is the sole candidate; without this exit the
        // loop would go on to its siblings and could report one of those as seen.
        if (win->kind != window_kind::group) {
            return false;
        }
    }
    return false;
}

} // namespace

// Queues one event on this client for each registration that asked for at least one of the changed
// bits and whose condition holds. The changed argument has the bits that flipped, while modifiers
// is the full state after the change.
void window_server_client::send_modifier_changed_events(u32 changed, u32 modifiers) {
    window_server *ws = get_ws();
    std::vector<event_mod_notifier_user> entries;
    {
        // The lock covers just the copy, so the visibility and focus checks and the queueing below
        // run without holding it.
        const std::lock_guard<std::mutex> guard(notifier_lock);
        entries.assign(mod_notifiers.begin(), mod_notifiers.end());
    }
    for (const event_mod_notifier_user &entry : entries) {
        // The window is told about the bits it asked for and no others: changed 0x6 with notify
        // 0x2 reports 0x2, and with notify 0x1 nothing is left and the entry is skipped.
        const u32 masked = changed & entry.notify;
        if (masked == 0 || !entry.user) {
            continue;
        }
        // The condition decides who hears of it: 2 needs a window that can be seen, 1 needs the
        // window's group to be the focused one on the focus screen, and any other value passes
        // without a test.
        if (entry.when == 2) {
            if (!notifier_window_seen(entry.user)) {
                continue;
            }
        } else if (entry.when == 1) {
            const window *group = entry.user->group_above();
            const window_group *focus = ws && ws->focus_screen ? ws->focus_screen->focus : nullptr;
            if (!group || group != focus) {
                continue;
            }
        }
        event evt(entry.user->client_handle, event_code_modifiers_changed);
        // Replaces the time set by the event's constructor with the kernel's clock; without a
        // server the constructor's time stands.
        if (ws) {
            evt.time = ws->get_kernel_system()->universal_time();
        }
        evt.mod_evt = modifiers_changed_event{masked, modifiers};
        events.queue_event(evt);
    }
}

void window_server_client::remove_modifier_changed_events(window *win) {
    const std::lock_guard<std::mutex> guard(notifier_lock);
    mod_notifiers.erase(event_mod_notifier_user{win, 0, 0});
}

namespace {

// Gathers the targets under the lock and returns them, so the callers queue events after it is
// released. Entries without a window or client are left out because queue_bare_event dereferences
// both.
template <typename Set>
std::vector<window *> registered_on(window_server_client &client, Set &set, screen *scr) {
    std::vector<window *> targets;
    const std::lock_guard<std::mutex> guard(client.notifier_lock);
    for (const auto &entry : set) {
        if (entry.user && entry.user->scr == scr && entry.user->client) {
            targets.push_back(entry.user);
        }
    }
    return targets;
}

void queue_bare_event(window *win, event_code code) {
    event evt(win->client_handle, code);
    // Overwrites the current time that the constructor puts in, so these events carry a handle and
    // a code but no time.
    evt.time = 0;
    win->client->events.queue_event(evt);
}

} // namespace

// There is one event per registration, so a client with two windows registered on this screen
// receives two, told apart by their handles.
void window_server_client::send_screen_change_events(screen *scr) {
    for (window *win : registered_on(*this, screen_change_notifiers, scr)) {
        queue_bare_event(win, event_code_screen_change);
    }
}

void window_server_client::send_focus_group_change_events(screen *scr) {
    for (window *win : registered_on(*this, focus_group_change_notifiers, scr)) {
        queue_bare_event(win, event_code_focus_group_changed);
    }
}

// Returning true means the command was dealt with: ctx has been completed, or a ready request has
// been kept open. False, for a missing server or an unlisted type, leaves ctx untouched, so
// answering it is still up to the caller.
bool execute_request_opcode(window_server_client &client, service::ipc_context &ctx, ws_cmd &cmd) {
    window_server *ws = client.get_ws();
    if (!ws) {
        return false;
    }
    switch (cmd.type) {
    case cl_event_ready:
        get_ready(client, ctx, cmd, client.events);
        return true;
    case cl_redraw_ready:
        get_ready(client, ctx, cmd, client.redraws);
        return true;
    case cl_priority_key_ready:
        // Nothing queues priority keys: the request waits for the session's end.
        get_ready(client, ctx, cmd, client.priority_keys);
        return true;
    case cl_event_ready_cancel:
        // Two separate answers: the waiting request ends with the cancelled code, then the cancel
        // command itself ends with 0.
        client.events.complete_notify(error::cancelled);
        ctx.complete(0);
        return true;
    case cl_redraw_ready_cancel:
        client.redraws.complete_notify(error::cancelled);
        ctx.complete(0);
        return true;
    case cl_get_event:
        get_event(client, ctx);
        return true;
    case cl_get_redraw:
        get_redraw(client, ctx);
        return true;
    case cl_set_keyboard_repeat_rate: {
        const auto rate = ws_cmd_words<2>(cmd);
        if (!rate) {
            ctx.complete(error::argument);
            return true;
        }
        // After the base initialisation, which sets the defaults.
        ws->do_base_init();
        ws->set_keyboard_repeat_rate((*rate)[0], (*rate)[1]);
        ctx.complete(0);
        return true;
    }
    case cl_get_keyboard_repeat_rate: {
        ws->do_base_init();
        u64 initial = 0;
        u64 interval = 0;
        ws->get_keyboard_repeat_rate(initial, interval);
        // The server keeps both times in 64 bits, while the client reads two 32-bit words, the
        // initial delay first, so the upper halves are cut off.
        const u32 reply[2] = {static_cast<u32>(initial), static_cast<u32>(interval)};
        ctx.write_data_to_descriptor_argument(1, reinterpret_cast<const u8 *>(reply), sizeof(reply), nullptr, true);
        ctx.complete(0);
        return true;
    }
    case cl_get_double_click_settings:
        // The reply comes from the struct's default values, 500000 microseconds and a distance of
        // 20, and not from any server state.
        ctx.write_data_to_descriptor_argument(1, double_click_settings{}, nullptr, true);
        ctx.complete(0);
        return true;
    case cl_get_modifier_state:
        ctx.complete(ws->key_shipper ? static_cast<int>(ws->key_shipper->translator.modifiers) : 0);
        return true;
    case cl_get_def_mode_max_num_colors:
        get_def_mode_max_num_colors(client, ctx, cmd);
        return true;
    case cl_get_color_mode_list:
        get_color_mode_list(client, ctx, cmd);
        return true;
    case cl_set_pointer_area:
        set_pointer_area(client, ctx, cmd);
        return true;
    case cl_set_pointer_cursor_mode:
        set_pointer_cursor_mode(client, ctx, cmd);
        return true;
    case cl_get_pointer_cursor_mode:
        ctx.complete(ws->pointer_cursor_mode);
        return true;
    case cl_set_pointer_cursor_position: {
        const auto x = ws_cmd_word(cmd, 0);
        const auto y = ws_cmd_word(cmd, 1);
        if (!x || !y) {
            ctx.complete(error::argument);
            return true;
        }
        if (screen *scr = ws->get_screen(0)) {
            // The words are read as signed, so 0xFFFFFFFF places the cursor at -1.
            scr->pointer_cursor_pos = vec2(static_cast<s32>(*x), static_cast<s32>(*y));
        }
        ctx.complete(0);
        return true;
    }
    case cl_get_focus_screen:
        ws->do_base_init();
        // A server without a focus screen answers 0.
        ctx.complete(ws->focus_screen ? ws->focus_screen->number : 0);
        return true;
    case cl_get_number_of_screen:
        ctx.complete(number_of_screens(ws));
        return true;
    default:
        return false;
    }
}

} // namespace tavrin::epoc
