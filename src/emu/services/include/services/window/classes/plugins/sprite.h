#pragma once

// Sprites and pointer cursors: placeholders whose handles are valid and can
// be freed. Sprite members and drawing are not served.
//
// Threads: the OS thread, inside a client's command buffer, under the kernel
// lock.

#include <services/window/classes/wsobj.h>

#include <common/types.h>
#include <common/vecx.h>

namespace tavrin::epoc {

class sprite : public window_client_obj {
public:
    window *attached_window = nullptr; // null for a pointer cursor
    vec2 position;

    // The screen is the window's.
    sprite(window_server_client *client, screen *scr, window *attached_window, vec2 position);

    bool execute_command(service::ipc_context &ctx, ws_cmd &cmd) override;
    void snapshot_state(kernel::state_archive &archive) override;
};

} // namespace tavrin::epoc
