#pragma once

// The client object through which a guest asks about a screen: sizes in
// pixels and twips, screen modes and rotations, display mode and colours;
// it switches the screen's mode or picks the mode the client's own windows
// are laid out for. The modes themselves are the screen's.
//
// Threads: the OS thread, inside a command batch, under the kernel lock.

#include <services/window/classes/wsobj.h>

#include <common/types.h>

namespace tavrin::epoc {

class screen_device : public window_client_obj {
public:
    // The mode this device's own-mode queries report; the screen's current
    // mode at creation.
    int app_mode = 0;
    // The creating command's second word, kept and saved unchanged.
    u32 creation_word = 0;

    screen_device(window_server_client *client, screen *scr, u32 creation_word);
    ~screen_device() override;

    bool execute_command(service::ipc_context &ctx, ws_cmd &cmd) override;
    void snapshot_state(kernel::state_archive &archive) override;

    // Bit n set when some usable mode has orientation n.
    int rotation_set() const;

    void set_screen_mode_and_rotation(service::ipc_context &ctx, ws_cmd &cmd);
    void set_screen_mode_and_rotation2(service::ipc_context &ctx, ws_cmd &cmd);
    void set_screen_mode(service::ipc_context &ctx, ws_cmd &cmd);
    void get_screen_size_mode_and_rotation(service::ipc_context &ctx, ws_cmd &cmd, bool twips);
    void get_default_screen_size_and_rotation(service::ipc_context &ctx, ws_cmd &cmd, bool twips);
    void get_rotation_list(service::ipc_context &ctx, ws_cmd &cmd);
    void get_default_screen_mode_origin(service::ipc_context &ctx, ws_cmd &cmd);
    void get_current_screen_mode_scale(service::ipc_context &ctx, ws_cmd &cmd);
    void set_app_screen_mode(service::ipc_context &ctx, ws_cmd &cmd);
    void get_screen_size_mode_list(service::ipc_context &ctx, ws_cmd &cmd);
    void is_screen_mode_dynamic(service::ipc_context &ctx, ws_cmd &cmd);

private:
    int twips_mul() const;
    // The first usable mode of that size and orientation becomes the app mode.
    void match_size_and_rotation(service::ipc_context &ctx, const vec2 &size, int orientation);
};

} // namespace tavrin::epoc
