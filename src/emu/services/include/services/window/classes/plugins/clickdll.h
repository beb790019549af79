#pragma once

// The key-click plug-in: it answers every command and plays no sound.
//
// Threads: the OS thread, inside a client's command buffer, under the kernel
// lock.

#include <services/window/classes/wsobj.h>

#include <common/types.h>

namespace tavrin::epoc {

class click_dll : public window_client_obj {
public:
    // Written only by unload and by a restored snapshot.
    u8 state = 0;

    click_dll(window_server_client *client, screen *scr);

    bool execute_command(service::ipc_context &ctx, ws_cmd &cmd) override;
    void snapshot_state(kernel::state_archive &archive) override;
};

} // namespace tavrin::epoc
