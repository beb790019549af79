// Window groups. Threads: see wingroup.h.

#include <services/window/classes/wingroup.h>

#include <services/window/classes/winuser.h>
#include <services/window/client.h>
#include <services/window/common.h>
#include <services/window/screen.h>
#include <services/window/window.h>

#include <common/log.h>
#include <common/time.h>
#include <config/app_settings.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/state_archive.h>
#include <kernel/thread.h>
#include <services/context.h>
#include <system/epoc/des.h>
#include <system/epoc/security.h>
#include <system/system.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>

namespace tavrin::epoc {

namespace {

// These are looked at only after execute_command_for_general_node has declined a command. A number
// not listed is logged and completed with 0, so the client sees success.
enum group_opcode : u16 {
    group_destroy = 0,
    group_enable_receive_focus = 37,
    group_capture_key = 40,
    group_capture_key_up_and_downs = 42,
    group_add_priority_key = 44,
    group_set_text_cursor = 46,
    group_name = 61,
    group_set_name = 62,
    group_default_owning_window = 64,
    group_enable_screen_change_events = 95,
    group_get_priority = 102,
};

// The list only picks which message is logged: the default case completes these commands with 0
// like other unknown ones.
bool is_lock_event_opcode(u16 op) {
    static constexpr u16 ops[] = {66, 67, 69, 83, 89, 96, 106, 107, 108};
    return std::find(std::begin(ops), std::end(ops), op) != std::end(ops);
}

std::string utf8_name(const std::u16string &name) {
    // Names are ASCII in practice; others show as '?'.
    std::string out;
    out.reserve(name.size());
    // Works on UTF-16 units, so a character stored as a surrogate pair becomes two question marks
    // and the length in units is kept.
    for (char16_t c : name) {
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

// The front end's per-application settings, through the system the server
// was made for; none without one.
tavrin::config::app_settings *settings_of(window_server *ws) {
    tavrin::system *sys = ws ? ws->get_system() : nullptr;
    return sys ? sys->get_app_settings() : nullptr;
}

} // namespace

// The group is built in stages that may stop early. Without a client it has no top canvas,
// settings or callback; without a setting process or a server it has the canvas but watches
// nothing. The destructor tests for the same cases before undoing each stage.
window_group::window_group(window_server_client *client, screen *scr, window *parent, u32 handle)
    : window(client, scr, parent, window_kind::group) {
    flags = flag_visible;
    client_handle = handle;
    if (!client) {
        return;
    }
    set_position(0);
    top = std::make_unique<top_canvas>(client, scr, this);

    kernel::thread *thr = client->client_thread;
    kernel::process *owner = thr ? thr->owning_process() : nullptr;
    kernel::process *setting_process = owner ? owner->get_final_setting_process() : nullptr;
    window_server *ws = get_ws();
    if (!setting_process || !ws) {
        return;
    }
    // The settings are looked up once for the uid the process has now, because the callback below
    // only reports later changes.
    on_owner_process_uid_type_change(std::get<2>(setting_process->get_uid_type()));
    owner_process_uid = setting_process->unique_id();
    const u64 watched = owner_process_uid;
    // The callback receives a process with each change, so it compares unique ids to react to its
    // own alone. It holds a raw pointer to this group, which is why the destructor must unregister
    // it.
    uid_change_callback_id = ws->get_kernel_system()->register_uid_process_change_callback(
        [this, watched](kernel::process *pr, std::tuple<u32, u32, u32>) {
            if (pr && pr->unique_id() == watched) {
                on_owner_process_uid_type_change(std::get<2>(pr->get_uid_type()));
            }
        });
}

window_group::~window_group() {
    window_server *ws = get_ws();
    if (client && ws && uid_change_callback_id != 0) {
        ws->get_kernel_system()->unregister_uid_of_process_change_callback(uid_change_callback_id);
    }
    if (client && ws) {
        // The server's captures name this group: none may outlive it.
        const std::lock_guard<std::mutex> guard(client->notifier_lock);
        // The step is made inside the body because erasing invalidates the iterator: erase returns
        // the next entry, and an entry with captures left is passed with std::next. Lists that
        // become empty are dropped from the map.
        for (auto it = ws->key_capture_notifiers.begin(); it != ws->key_capture_notifiers.end();) {
            it->second.remove_if([this](const event_capture_key_notifier &n) { return n.group == this; });
            it = it->second.empty() ? ws->key_capture_notifiers.erase(it) : std::next(it);
        }
    }
    remove_from_sibling_list();
    if (client && scr) {
        if (scr->focus == this) {
            // The flag is cleared before the screen chooses its focus again, so this group no
            // longer counts as able to receive it.
            flags &= ~flag_focus_receiveable;
            // Out of the tree already: it gets no focus-lost event.
            scr->update_focus(ws, this);
        }
        if (scr->default_owning_group == this) {
            scr->default_owning_group = nullptr;
        }
        // Regions worked out while this group was in the tree no longer hold.
        scr->flags |= screen::flag_visible_regions_stale;
    }
    // The canvas has this group as its parent, so it is released while the group is still whole,
    // not left to member destruction.
    top.reset();
}

// True implies a non-null screen, and callers rely on that to use scr without a test of their own.
bool window_group::has_focus() const { return scr && scr->focus == this; }

// A uid without an entry leaves the previous setting in place. Otherwise the entry is copied into
// the group, and only the focused group applies it to the screen at once.
void window_group::on_owner_process_uid_type_change(u32 uid) {
    tavrin::config::app_settings *settings = settings_of(get_ws());
    const tavrin::config::app_setting *found = settings ? settings->get_setting(uid) : nullptr;
    if (!found) {
        return;
    }
    setting = *found;
    if (has_focus()) {
        window_server *ws = get_ws();
        scr->restore_from_config(ws ? ws->get_graphics_driver() : nullptr, setting, ws);
    }
}

void window_group::lost_focus() { queue_event(event(client_handle, event_code_focus_lost)); }

void window_group::gain_focus() { queue_event(event(client_handle, event_code_focus_gained)); }

// The bytes are copied, so the caller may reuse its buffer. Messages are handed out in the order
// they were queued.
void window_group::queue_message_data(const u8 *data, std::size_t len) {
    messages.emplace_back(data, data + len);
}

// On entry len is the room at dst, on return the number of bytes copied, or 0 with an empty queue.
// The message leaves the queue even when it does not fit: 10 bytes read with a len of 4 give the
// first 4, and the next call starts on the next message.
void window_group::get_message_data(u8 *dst, std::size_t &len) {
    if (messages.empty()) {
        len = 0;
        return;
    }
    const std::vector<u8> oldest = std::move(messages.front());
    messages.pop_front();
    len = std::min(len, oldest.size());
    if (len != 0) {
        std::memcpy(dst, oldest.data(), len);
    }
}

// The name is stored before the callbacks run, so they find the new one. A group without focus
// changes its name silently.
void window_group::set_name(const std::u16string &new_name) {
    name = new_name;
    if (has_focus()) {
        scr->fire_focus_change_callbacks(focus_change_name);
    }
}

void window_group::destroy(service::ipc_context &ctx, ws_cmd &cmd) {
    // This and the completion must precede the deletion, which ends the object they work with.
    on_command_batch_done(ctx);
    ctx.complete(0);
    // Destroys this object: nothing may touch it afterwards.
    client->delete_object(cmd.obj_handle);
}

// The capability is checked before the payload is read, so a client without it gets -46 whatever
// it sent. Type is 0 for the plain key capture and 1 for ups and downs. On success the request
// completes with the id of the new capture.
void window_group::capture_key(service::ipc_context &ctx, ws_cmd &cmd, u32 type) {
    static const security_policy key_capture_policy({capability::sw_event});
    if (!ctx.satisfy(key_capture_policy)) {
        ctx.complete(-46);
        return;
    }
    const auto words = ws_cmd_words<4>(cmd);
    if (!words) {
        ctx.complete(-6);
        return;
    }
    event_capture_key_notifier notifier;
    notifier.group = this;
    notifier.type = type;
    notifier.modifiers = (*words)[0];
    notifier.modifier_mask = (*words)[1];
    notifier.keycode = (*words)[2];
    notifier.priority = (*words)[3];
    u32 id = 0;
    {
        // The destructor removes captures under the same lock. Only the registration needs it, so
        // the notifier is filled in before and the request completed after it is released.
        const std::lock_guard<std::mutex> guard(client->notifier_lock);
        id = client->add_capture_key_notifier_to_server(notifier);
    }
    ctx.complete(static_cast<int>(id));
}

// The stored position is the cursor's plus the window's own: a cursor at 5, 7 in a window at 10,
// 20 is kept as 15, 27. The command names the target window by handle, and the group itself is not
// changed.
void window_group::set_text_cursor(service::ipc_context &ctx, ws_cmd &cmd) {
    LOG_WARN(service_window, "Set cursor text is mostly a stubbed now");
    // The window handle and the cursor's x and y.
    const auto words = ws_cmd_words<3>(cmd);
    if (!words) {
        ctx.complete(-6);
        return;
    }
    auto *target = dynamic_cast<canvas_base *>(client->get_object((*words)[0]));
    // The cast gives null for an object that is not a canvas, so a wrong type ends like a canvas
    // of another kind, with -1.
    if (!target || target->kind != window_kind::client) {
        LOG_ERROR(service_window, "Window not found or not client kind to set text cursor");
        ctx.complete(-1);
        return;
    }
    // Kept for the window; no cursor is drawn yet.
    target->text_cursor_pos = wrap_add(vec2(static_cast<s32>((*words)[1]), static_cast<s32>((*words)[2])), target->pos);
    ctx.complete(0);
}

void window_group::set_name_command(service::ipc_context &ctx, ws_cmd &cmd) {
    std::optional<std::u16string> new_name;
    // Fewer than 5 bytes: the name comes as the message's third argument;
    // otherwise data word 1 is the guest address of the name's descriptor.
    if (cmd.cmd_len < 5) {
        new_name = ctx.get_argument_value<std::u16string>(2);
    } else if (const auto header = ws_cmd_word(cmd, 1)) {
        kernel::process *pr = ctx.client_process();
        if (pr && *header != 0) {
            new_name = desc<char16_t>(*header).to_std_string(pr);
        }
    }
    // No name was obtained, for instance because the descriptor's address was 0 or the client has
    // no process. An empty string is still a name and passes this test.
    if (!new_name) {
        ctx.complete(-6);
        return;
    }
    set_name(*new_name);
    ctx.complete(0);
}

// Returns true only after group_destroy, when this object is gone and the caller must not use it.
bool window_group::execute_command(service::ipc_context &ctx, ws_cmd &cmd) {
    if (execute_command_for_general_node(ctx, cmd)) {
        return false;
    }
    switch (cmd.type) {
    case group_destroy:
        destroy(ctx, cmd);
        return true;
    case group_enable_receive_focus: {
        const auto word = ws_cmd_word(cmd, 0);
        if (!word) {
            ctx.complete(-6);
            break;
        }
        // Any nonzero word enables focus. The flag is settled before update_focus is called below,
        // so the screen chooses with the new state, and it chooses again after a disable too.
        const bool enable = *word != 0;
        flags &= ~flag_focus_receiveable;
        if (enable) {
            flags |= flag_focus_receiveable;
        }
        LOG_TRACE(service_window, "Request group {} to {} keyboard focus", utf8_name(name),
                  enable ? "enable" : "disable");
        if (scr) {
            scr->update_focus(get_ws(), nullptr);
        }
        ctx.complete(0);
        break;
    }
    case group_capture_key:
        capture_key(ctx, cmd, 0);
        break;
    case group_capture_key_up_and_downs:
        capture_key(ctx, cmd, 1);
        break;
    case group_add_priority_key:
        LOG_TRACE(service_window, "Add priortiy key stubbed");
        ctx.complete(0);
        break;
    case group_set_text_cursor:
        set_text_cursor(ctx, cmd);
        break;
    case group_name:
        ctx.write_arg(1, name);
        ctx.complete(0);
        break;
    case group_set_name:
        set_name_command(ctx, cmd);
        break;
    case group_default_owning_window:
        if (scr) {
            scr->default_owning_group = this;
        }
        ctx.complete(0);
        break;
    case group_enable_screen_change_events:
        // Only the first request registers the group. The id is the size of the set after the
        // insertion, hence at least 1, so a nonzero id means already registered.
        if (screen_change_notifier_id == 0) {
            const std::lock_guard<std::mutex> guard(client->notifier_lock);
            client->screen_change_notifiers.insert(event_screen_change_user{this});
            screen_change_notifier_id = static_cast<u32>(client->screen_change_notifiers.size());
        }
        ctx.complete(0);
        break;
    case group_get_priority:
        ctx.complete(priority);
        break;
    default:
        if (is_lock_event_opcode(cmd.type)) {
            LOG_TRACE(service_window, "Currently not support lock/unlock event for window server");
        } else {
            LOG_ERROR(service_window, "Unimplemented window group opcode 0x{:X}!", cmd.type);
        }
        ctx.complete(0);
        break;
    }
    return false;
}

// The archive sees the base window first, then the group's own fields, then the top canvas, which
// is absent in a group made without a client.
void window_group::snapshot_state(kernel::state_archive &archive) {
    window::snapshot_state(archive);
    archive(name, messages, screen_change_notifier_id, screen_device_handle);
    if (top) {
        top->snapshot_state(archive);
    }
}

} // namespace tavrin::epoc
