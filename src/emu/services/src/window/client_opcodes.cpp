// The opcodes a client addresses to its session that create its objects;
// the session answers the plain ones itself. Runs inside a command batch on the OS thread under the
// kernel lock.

#include <services/fbs/bitmap.h>
#include <services/fbs/fbs.h>
#include <services/window/classes/bitmap.h>
#include <services/window/classes/canvases.h>
#include <services/window/classes/dsa.h>
#include <services/window/classes/gctx.h>
#include <services/window/classes/plugins/animdll.h>
#include <services/window/classes/plugins/clickdll.h>
#include <services/window/classes/plugins/graphics.h>
#include <services/window/classes/plugins/sprite.h>
#include <services/window/classes/scrdvc.h>
#include <services/window/classes/wingroup.h>
#include <services/window/classes/winuser.h>
#include <services/window/client.h>
#include <services/window/screen.h>
#include <services/window/window.h>

#include <common/cvt.h>
#include <common/log.h>
#include <kernel/kernel.h>
#include <kernel/svc/call_support.h>
#include <services/context.h>

#include <fmt/format.h>

#include <memory>
#include <string>

namespace tavrin::epoc {

namespace {

// Looked at before the opcodes of the group file, so a number added here must not be one of
// theirs, or the group handler would no longer be reached.
enum client_opcode : u16 {
    cl_create_window_group = 21,
    cl_create_window_base = 22,
    cl_create_graphic_context = 23,
    cl_create_anim_dll = 24,
    cl_create_screen_device = 25,
    cl_create_sprite = 26,
    cl_create_pointer_cursor = 27,
    cl_create_wsbmp = 30,
    cl_create_dsa = 81,
    cl_create_click_dll = 84,
    cl_create_graphic = 93,
};

// The device a group's screen-device word names: a positive word is a
// handle, anything else (or a handle of no device) the primary device.
screen_device *device_of_word(window_server_client &client, s32 word) {
    // A handle that names an object of another class ends up as null too, so it falls back like an
    // unknown one. The primary device may itself be null when the session has made none, so
    // callers test the result.
    auto *dev = word > 0 ? dynamic_cast<screen_device *>(client.get_object(static_cast<u32>(word))) : nullptr;
    return dev ? dev : client.primary_device;
}

// Takes the client handle, a focus flag and, in the longer form, the parent's handle and the
// device's handle. The screen is settled first, since the default parent is that screen's root.
void create_window_group(window_server_client &client, service::ipc_context &ctx, ws_cmd &cmd) {
    window_server *ws = client.get_ws();
    // The screens (and the focus screen) exist once the base init has run.
    screen *first = ws ? ws->get_screens() : nullptr;
    // The focus screen if there is one, else the first; a device named in the command replaces it
    // below.
    screen *scr = ws && ws->focus_screen ? ws->focus_screen : first;
    window *parent = nullptr;
    screen_device *device = nullptr;

    // The client handle and focus word alone (8 bytes) make a group under
    // the focus screen's root; a longer command also names the parent and
    // the screen device, and must hold both.
    const auto head = ws_cmd_words<2>(cmd);
    // The longer form needs four words, so 8 bytes and 16 bytes are accepted while 12 are refused.
    const auto tail = cmd.cmd_len > 8 ? ws_cmd_words<4>(cmd) : std::nullopt;
    if (!head || (cmd.cmd_len > 8 && !tail)) {
        ctx.complete(error::argument);
        return;
    }
    if (tail) {
        device = device_of_word(client, static_cast<s32>((*tail)[3]));
        if (device && device->scr) {
            scr = device->scr;
        }
        const u32 parent_word = (*tail)[2];
        // An unknown handle, or one of an object that is not a window, is not an error here: the
        // group goes under the root.
        parent = dynamic_cast<window *>(client.get_object(parent_word));
        if (!parent) {
            LOG_WARN(service_window, "Unable to find parent for new group with ID = 0x{:x}. Use root", parent_word);
        }
    }
    if (!scr) {
        LOG_ERROR(service_window, "No screen to create a window group on");
        ctx.complete(error::argument);
        return;
    }
    // Has to come after the device has had its say on scr, or the group would hang under the root
    // of a different screen.
    if (!parent) {
        parent = scr->root.get();
    }
    const u32 client_handle = (*head)[0];
    auto group = std::make_unique<window_group>(&client, scr, parent, client_handle);
    // Reached with no device just when the command was short or the session has no primary one. It
    // supplies the handle recorded below and does not change the screen already chosen.
    if (!device) {
        device = client.primary_device;
    }
    if (device) {
        group->screen_device_handle = device->creation_word;
    }
    if ((*head)[1] != 0) {
        group->flags |= window::flag_focus_receiveable;
    } else {
        // Cleared explicitly, so the result depends on the command alone and not on the flags a
        // new group starts with.
        group->flags &= ~window::flag_focus_receiveable;
    }
    // Ownership passes to the session below, so the plain pointer is taken first.
    window_group *made = group.get();
    // Handle 0x1F gives "WindowGroup1F". With this a name query on a new group has something to
    // return instead of not_ready. The text is plain ASCII, so copying it character by character
    // gives valid UTF-16.
    const std::string name = fmt::format("WindowGroup{:X}", client_handle);
    made->name.assign(name.begin(), name.end());
    // On 0 the group was not taken on, so made must not be used any more and the focus stays as it
    // was.
    if (client.add_object_and_complete(ctx, std::move(group)) == 0) {
        return;
    }
    // The new group may be the one that should now have the focus, and this can be decided just
    // when it is in place.
    scr->update_focus(ws, nullptr);
}

// Whatever is neither redraw nor backed up becomes a blank canvas. The caller has already refused
// numbers above window_type_blank.
std::unique_ptr<canvas_base> make_canvas(window_server_client &client, screen *scr, window *parent, window_type type,
                                         display_mode mode, u32 client_handle) {
    switch (type) {
    case window_type_redraw:
        return std::make_unique<redraw_msg_canvas>(&client, scr, parent, mode, client_handle);
    case window_type_backed_up:
        return std::make_unique<bitmap_backed_canvas>(&client, scr, parent, mode, client_handle);
    default:
        return std::make_unique<blank_canvas>(&client, scr, parent, mode, client_handle);
    }
}

// The words are the parent's handle, the client handle, the window type and the display mode.
// Unlike a group, a window without a valid parent is refused.
void create_window_base(window_server_client &client, service::ipc_context &ctx, ws_cmd &cmd) {
    const auto words = ws_cmd_words<4>(cmd);
    if (!words) {
        ctx.complete(error::argument);
        return;
    }
    const u32 parent_word = (*words)[0];
    window_client_obj *obj = client.get_object(parent_word);
    // The cast accepts null, so the missing object and the object of the wrong class can be told
    // apart afterwards.
    auto *parent = dynamic_cast<window *>(obj);
    if (!obj) {
        LOG_WARN(service_window, "Unable to find parent for new window with ID = 0x{:x}. Use root", parent_word);
        ctx.complete(error::argument);
        return;
    }
    if (!parent || (parent->kind != window_kind::group && parent->kind != window_kind::client)) {
        LOG_ERROR(service_window, "The parent of window user must be a group or another user!");
        ctx.complete(error::argument);
        return;
    }
    const u32 client_handle = (*words)[1];
    const u32 type = (*words)[2];
    auto mode = static_cast<display_mode>((*words)[3]);
    window_server *ws = client.get_ws();
    const bool newer_os = ws && ws->get_kernel_system()->get_epoc_version() >= static_cast<int>(epocver::epoc94);
    // From epoc94 on the screen's mode replaces whatever the guest asked for; on older systems it
    // does so just when the guest asked for none.
    if ((mode == display_mode_none || newer_os) && parent->scr) {
        mode = parent->scr->display_mode;
    }
    // The type is unsigned, so a negative number from the guest counts as a very large one and is
    // refused here as well.
    if (type > window_type_blank) {
        LOG_ERROR(service_window, "Unimplemented window type {}!", type);
        ctx.complete(error::not_supported);
        return;
    }
    // A client's window never hangs directly under its group, but under the
    // group's top canvas, whatever child groups the group has before it.
    auto *group = parent->kind == window_kind::group ? dynamic_cast<window_group *>(parent) : nullptr;
    // A child of another window hangs under that window itself. For a group without a top canvas
    // this is null, and the request is refused below.
    window *hang_under = parent->kind == window_kind::group ? (group ? group->top.get() : nullptr) : parent;
    if (!hang_under) {
        ctx.complete(error::argument);
        return;
    }
    // Completes the request as well, so nothing may be completed after it.
    client.add_object_and_complete(ctx, make_canvas(client, parent->scr, hang_under, static_cast<window_type>(type),
                                                    mode, client_handle));
}

// A name that no factory answers to is not an error: the object is made with a null factory and
// the guest gets its handle.
void create_anim_dll(window_server_client &client, service::ipc_context &ctx, ws_cmd &cmd) {
    const std::u16string name = ws_cmd_counted_text(cmd);
    window_server *ws = client.get_ws();
    anim_executor_factory *factory = ws ? find_anim_executor_factory(ws->anim_executor_factories, name) : nullptr;
    if (!factory) {
        LOG_TRACE(service_window, "Create ANIMDLL for {}, stubbed object", common::ucs2_to_utf8(name));
    }
    client.add_object_and_complete(ctx, std::make_unique<anim_dll>(&client, nullptr, factory));
}

void create_screen_device(window_server_client &client, service::ipc_context &ctx, ws_cmd &cmd) {
    LOG_INFO(service_window, "Create screen device.");
    // Empty data means screen 0, and a command shorter than 8 bytes gives
    // the device client value 0; a screen word cut short is refused.
    const auto number_word = cmd.cmd_len == 0 ? std::optional<u32>(0) : ws_cmd_word(cmd, 0);
    if (!number_word) {
        ctx.complete(error::argument);
        return;
    }
    const auto number = static_cast<s32>(*number_word);
    window_server *ws = client.get_ws();
    screen *scr = ws ? ws->get_screen(number) : nullptr;
    if (!scr) {
        LOG_ERROR(service_window, "Can't find screen object with number {}", number);
        ctx.complete(error::not_found);
        return;
    }
    // With 8 bytes or more the second word is there, so the optional can be read without a test.
    auto device = std::make_unique<screen_device>(&client, scr, cmd.cmd_len >= 8 ? *ws_cmd_word(cmd, 1) : 0);
    screen_device *made = device.get();
    // The first device a session makes becomes its primary one and later ones don't replace it. It
    // is set after the object has been taken on, so that a failed creation leaves no pointer to a
    // destroyed device. device_of_word and the default owning window query fall back on it.
    if (client.add_object_and_complete(ctx, std::move(device)) != 0 && !client.primary_device) {
        client.primary_device = made;
    }
}

// The handle is looked up among the caller's own objects, and the sprite takes its screen from
// that window. The position is signed, so it may lie left of or above the origin.
void create_sprite(window_server_client &client, service::ipc_context &ctx, ws_cmd &cmd) {
    const auto words = ws_cmd_words<3>(cmd);
    if (!words) {
        ctx.complete(error::argument);
        return;
    }
    auto *win = dynamic_cast<window *>(client.get_object((*words)[0]));
    if (!win) {
        LOG_WARN(service_window, "Window handle is invalid! Abort");
        ctx.complete(error::argument);
        return;
    }
    const vec2 position(static_cast<s32>((*words)[1]), static_cast<s32>((*words)[2]));
    client.add_object_and_complete(ctx, std::make_unique<sprite>(&client, win->scr, win, position));
}

void create_wsbmp(window_server_client &client, service::ipc_context &ctx, ws_cmd &cmd) {
    // A bitmap handle of the font and bitmap server, else the guest address
    // of a bitmap record in the ROM: the server's bitmap for it is kept and
    // followed, as for a handle.
    const std::optional<u32> value = ws_cmd_word(cmd, 0);
    window_server *ws = client.get_ws();
    if (!value) {
        ctx.complete(error::argument);
        return;
    }
    // 0 is turned away before either lookup, so it is not mistaken for a handle or an address.
    if (!*value) {
        ctx.complete(error::bad_handle);
        return;
    }
    // The handle is tried first, so a number that could be both counts as a handle.
    if (fbsbitmap *bmp = find_fbs_bitmap(ws, *value)) {
        client.add_object_and_complete(ctx, std::make_unique<wsbitmap>(&client, bmp->location.rom_address, bmp));
        return;
    }
    if (!is_bitmap_object_address(ws, *value)) {
        ctx.complete(error::bad_handle);
        return;
    }
    // No bitmap of the font and bitmap server goes with the address, so null is passed in its
    // place.
    client.add_object_and_complete(ctx, std::make_unique<wsbitmap>(&client, *value, nullptr));
}

} // namespace

// True means that some handler has taken the request. The group opcodes are offered what this
// switch does not know, and the request opcodes what both leave, so each command reaches one
// handler at most.
bool execute_client_opcode(window_server_client &client, service::ipc_context &ctx, ws_cmd &cmd) {
    switch (cmd.type) {
    case cl_create_window_group:
        create_window_group(client, ctx, cmd);
        return true;
    case cl_create_window_base:
        create_window_base(client, ctx, cmd);
        return true;
    case cl_create_graphic_context:
        client.add_object_and_complete(ctx, std::make_unique<graphic_context>(&client));
        return true;
    case cl_create_anim_dll:
        create_anim_dll(client, ctx, cmd);
        return true;
    case cl_create_screen_device:
        create_screen_device(client, ctx, cmd);
        return true;
    case cl_create_dsa:
        client.add_object_and_complete(ctx, std::make_unique<dsa>(&client));
        return true;
    case cl_create_sprite:
        create_sprite(client, ctx, cmd);
        return true;
    case cl_create_pointer_cursor:
        // Uses the sprite class without a screen or a window, as the command names neither.
        client.add_object_and_complete(ctx, std::make_unique<sprite>(&client, nullptr, nullptr, vec2(0, 0)));
        return true;
    case cl_create_wsbmp:
        create_wsbmp(client, ctx, cmd);
        return true;
    case cl_create_click_dll:
        LOG_TRACE(service_window, "Create CLICKDLL (button click sound plugin), stubbed object");
        client.add_object_and_complete(ctx, std::make_unique<click_dll>(&client, nullptr));
        return true;
    case cl_create_graphic:
        LOG_TRACE(service_window, "Create graphic drawer stubbed!");
        client.add_object_and_complete(ctx, std::make_unique<graphics_piece>(&client, nullptr));
        return true;
    default:
        return execute_group_opcode(client, ctx, cmd) || execute_request_opcode(client, ctx, cmd);
    }
}

} // namespace tavrin::epoc
