#pragma once

// Window groups: an application's top-level window under the screen's root,
// with its top canvas, name, focus flag, messages and a copy of its
// application's settings that the screen applies while the group has focus.
//
// Threads: the OS thread under the kernel lock (commands, creation and
// destruction); the UID-change callback runs under the kernel lock on the
// thread changing the process's UIDs. Notifier sets are guarded by the
// client's notifier_lock.

#include <services/window/classes/winuser.h>
#include <services/window/classes/wsobj.h>

#include <common/types.h>
#include <config/app_settings.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::epoc {

struct ws_cmd;


// A group's own full-screen window, parent of the application's canvases:
// it anchors their coordinates at the screen's origin and their redraw
// priorities at the group's place. It has no commands of its own.
struct top_canvas : public canvas_interface {
    top_canvas(window_server_client *client, screen *scr, window *group);
    int redraw_priority(int *level) override;
    vec2 absolute_position() const override { return vec2(0, 0); }
};

struct window_group : public window {
    std::u16string name;
    std::unique_ptr<top_canvas> top;
    std::deque<std::vector<u8>> messages;
    tavrin::config::app_setting setting;
    std::size_t uid_change_callback_id = 0;
    u64 owner_process_uid = 0;
    u32 screen_change_notifier_id = 0;
    u32 screen_device_handle = 0;

    // Without a client (a screen's own group) only the node is built.
    window_group(window_server_client *client, screen *scr, window *parent, u32 client_handle);
    ~window_group() override;

    bool can_receive_focus() const { return (flags & flag_focus_receiveable) != 0; }
    bool has_focus() const;

    // Takes the application's setting when there is one, applied at once
    // while the group has focus.
    void on_owner_process_uid_type_change(u32 uid);

    void lost_focus();
    void gain_focus();

    void queue_message_data(const u8 *data, std::size_t len);
    // Oldest message cut to len (the rest is dropped); len 0 when none.
    void get_message_data(u8 *dst, std::size_t &len);

    void set_name(const std::u16string &new_name);

    // True only when the command destroyed the group.
    bool execute_command(service::ipc_context &ctx, ws_cmd &cmd) override;
    void destroy(service::ipc_context &ctx, ws_cmd &cmd);
    void snapshot_state(kernel::state_archive &archive) override;

private:
    bool destroying_ = false;

    void capture_key(service::ipc_context &ctx, ws_cmd &cmd, u32 type);
    void set_text_cursor(service::ipc_context &ctx, ws_cmd &cmd);
    void set_name_command(service::ipc_context &ctx, ws_cmd &cmd);
};

} // namespace tavrin::epoc
