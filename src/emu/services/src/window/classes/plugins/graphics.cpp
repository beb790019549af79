// Graphic drawers. Threads: see graphics.h.

#include <services/window/classes/plugins/graphics.h>

#include <services/window/client.h>

#include <common/log.h>
#include <kernel/svc/call_support.h>
#include <services/context.h>

#include <array>

namespace tavrin::epoc {

namespace {

// Answers the commands of a guest's graphic drawer object without drawing anything. A request for
// the graphic's id gets a fixed reply, and unknown opcodes are logged and completed with success.
enum graphics_piece_opcode : u16 {
    graphics_piece_free = 0,
    graphics_piece_get_graphic_id = 2,
};

} // namespace

graphics_piece::graphics_piece(window_server_client *client, screen *scr)
    : window_client_obj(client, scr) {}

bool graphics_piece::execute_command(service::ipc_context &ctx, ws_cmd &cmd) {
    switch (cmd.type) {
    case graphics_piece_free:
        // Completion comes before the delete, since no member may be used after it.
        ctx.complete(error::none);
        client->delete_object(cmd.obj_handle);
        return true;
    case graphics_piece_get_graphic_id: {
        LOG_TRACE(service_window, "Graphics drawer get graphic id stubbed");
        // The id (1), then a zero word; a short reply gets what fits.
        const std::array<u32, 2> id{1, 0};
        // The eight bytes are written before the request completes below, so the guest finds them
        // in argument 1 once it sees the result.
        ctx.write_data_to_descriptor_argument(1, reinterpret_cast<const u8 *>(id.data()), sizeof(id), nullptr,
                                              true);
        break;
    }
    default:
        LOG_TRACE(service_window, "Unimplemented graphic drawer opcode: 0x{:x}", cmd.type);
        break;
    }
    ctx.complete(error::none);
    return false;
}

} // namespace tavrin::epoc
