// Sprites and pointer cursors. Threads: see sprite.h.

#include <services/window/classes/plugins/sprite.h>

#include <services/window/client.h>

#include <common/log.h>
#include <kernel/state_archive.h>
#include <kernel/svc/call_support.h>
#include <services/context.h>

namespace tavrin::epoc {

namespace {

// Holds the window and position of a guest's sprite and carries both through snapshots. Freeing is
// the one command that acts; the others are logged and answered with success.
enum sprite_opcode : u16 {
    sprite_free = 0,
};

} // namespace

sprite::sprite(window_server_client *client, screen *scr, window *attached_window, vec2 position)
    : window_client_obj(client, scr)
    , attached_window(attached_window)
    , position(position) {}

bool sprite::execute_command(service::ipc_context &ctx, ws_cmd &cmd) {
    if (cmd.type == sprite_free) {
        ctx.complete(error::none);
        // The delete comes last because the object may be gone after it, which the true result
        // reports.
        client->delete_object(cmd.obj_handle);
        return true;
    }
    // Members, appearance and position changes are accepted and dropped.
    LOG_ERROR(service_window, "Unimplemented SpriteDLL opcode: 0x{:x}", cmd.type);
    ctx.complete(error::none);
    return false;
}

// The order of the two fields is their layout in the archive.
void sprite::snapshot_state(kernel::state_archive &archive) { archive(attached_window, position); }

} // namespace tavrin::epoc
