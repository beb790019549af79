#pragma once

// Graphic drawers, the client side of the window server's graphic
// plug-ins: none is served, a drawer only answers its graphic id.
//
// Threads: the OS thread, inside a client's command buffer, under the kernel
// lock.

#include <services/window/classes/wsobj.h>

namespace tavrin::epoc {

class graphics_piece : public window_client_obj {
public:
    graphics_piece(window_server_client *client, screen *scr);

    bool execute_command(service::ipc_context &ctx, ws_cmd &cmd) override;
};

} // namespace tavrin::epoc
