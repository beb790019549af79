// The key-click plug-in. Threads: see clickdll.h.

#include <services/window/classes/plugins/clickdll.h>

#include <services/window/classes/plugins/animdll.h>
#include <services/window/client.h>

#include <common/cvt.h>
#include <common/log.h>
#include <kernel/state_archive.h>
#include <kernel/svc/call_support.h>
#include <services/context.h>

namespace tavrin::epoc {

namespace {

// Answers for a key-click plug-in without playing a sound. Known requests are accepted with
// success, except that the loaded query answers from `state`, the one field kept here. An opcode
// outside the list gets `not_supported`, and the free opcode is the one path that returns true,
// since it deletes the object.
enum click_dll_opcode : u16 {
    click_dll_free = 0,
    click_dll_is_loaded = 1,
    click_dll_unload = 2,
    click_dll_load = 3,
    click_dll_command_reply = 4,
    click_dll_set_key_click = 5,
    click_dll_set_pen_click = 6,
    click_dll_key_click_enabled = 7,
    click_dll_pen_click_enabled = 8,
};

} // namespace

click_dll::click_dll(window_server_client *client, screen *scr)
    : window_client_obj(client, scr) {}

bool click_dll::execute_command(service::ipc_context &ctx, ws_cmd &cmd) {
    switch (cmd.type) {
    case click_dll_free:
        ctx.complete(error::none);
        client->delete_object(cmd.obj_handle);
        return true;
    case click_dll_is_loaded:
        // The field reads inverted: 0 answers 1 for loaded, and another value answers 0.
        ctx.complete(state == 0 ? 1 : 0);
        return false;
    case click_dll_unload:
        // 0, not 1: the plug-in keeps reporting itself loaded.
        state = 0;
        break;
    case click_dll_load:
        // The counted text serves the log line alone; nothing is loaded from it.
        LOG_TRACE(service_window, "Stubbed EWsClickOpLoad (loading click DLL {})",
                  common::ucs2_to_utf8(ws_cmd_counted_text(cmd)));
        break;
    case click_dll_command_reply:
        LOG_TRACE(service_window, "ClickOpCommandReply stubbed with KErrNone");
        break;
    case click_dll_set_key_click:
    case click_dll_set_pen_click:
    case click_dll_key_click_enabled:
    case click_dll_pen_click_enabled:
        break;
    default:
        LOG_ERROR(service_window, "Unimplemented ClickDll opcode: 0x{:x}", cmd.type);
        ctx.complete(error::not_supported);
        return false;
    }
    // Cases that break are completed here; the others complete and return themselves, so a request
    // is completed once.
    ctx.complete(error::none);
    return false;
}

void click_dll::snapshot_state(kernel::state_archive &archive) { archive(state); }

} // namespace tavrin::epoc
