// The screen device: queries about a screen's modes and sizes, and the mode
// switches a client asks for. OS thread, kernel lock held (see the header).

#include <services/window/classes/scrdvc.h>

#include <services/window/client.h>
#include <services/window/common.h>
#include <services/window/screen.h>
#include <services/window/window.h>

#include <services/context.h>

#include <common/log.h>
#include <kernel/kernel.h>
#include <kernel/state_archive.h>
#include <kernel/svc/call_support.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

namespace tavrin::epoc {

namespace {

// execute_command switches on these numbers, so each value has to match what the client sends. The
// size and rotation queries come in pairs with different layouts: 16 and 20 reply five words
// including twips, 17 and 21 reply three without them. A number missing here reaches the default
// case, which logs it and completes with not_supported.
enum screen_device_opcode : u16 {
    scrdvc_get_scanline = 0,
    scrdvc_twips_size = 2,
    scrdvc_pixel_size = 3,
    scrdvc_free = 4,
    scrdvc_display_mode = 9,
    scrdvc_copy_screen_to_bitmap = 12,
    scrdvc_copy_screen_to_bitmap2 = 13,
    scrdvc_set_screen_size_and_rotation = 14,
    scrdvc_set_screen_size_and_rotation2 = 15,
    scrdvc_get_default_screen_size_and_rotation = 16,
    scrdvc_get_default_screen_size_and_rotation2 = 17,
    scrdvc_get_num_screen_modes = 18,
    scrdvc_set_screen_mode = 19,
    scrdvc_get_screen_size_mode_and_rotation = 20,
    scrdvc_get_screen_size_mode_and_rotation2 = 21,
    scrdvc_get_rotation_list = 25,
    scrdvc_num_colors = 26,
    scrdvc_get_screen_mode = 29,
    scrdvc_get_default_screen_mode_origin = 30,
    scrdvc_get_screen_mode_scale = 32,
    scrdvc_get_current_screen_mode_scale = 33,
    scrdvc_set_app_screen_mode = 34,
    scrdvc_get_current_screen_mode_attributes = 38,
    scrdvc_get_screen_number = 39,
    scrdvc_get_screen_size_mode_list = 40,
    scrdvc_get_screen_mode_display_mode = 41,
    scrdvc_extension = 43,
    scrdvc_is_screen_mode_dynamic = 54,
};


// Orientation numbers the guest uses; other rotations count as 0.
int orientation_of(int degrees) {
    // The result counts quarter turns, so 270 gives 3. rotation_set shifts by it, which is why it
    // must stay small and never negative.
    switch (degrees) {
    case 0:
        return 0;
    case 90:
        return 1;
    case 180:
        return 2;
    case 270:
        return 3;
    // A mode with a rotation such as 45 is matched and listed as if its rotation were 0.
    default:
        LOG_ERROR(service_window, "Cannot translate rotation {} to an orientation, returns default", degrees);
        return 0;
    }
}

// Copies N words as raw bytes into the client's descriptor argument 1, then completes the request,
// so the data is in place before the client sees the result. N fixes the length at compile time: 5
// words make 20 bytes. A list with fewer than N values would be padded with zeros, and a longer
// one would not compile.
template <std::size_t N>
void reply_words(service::ipc_context &ctx, const std::array<s32, N> &words, int code) {
    ctx.write_data_to_descriptor_argument(1, reinterpret_cast<const u8 *>(words.data()),
                                          static_cast<u32>(N * sizeof(s32)));
    ctx.complete(code);
}

} // namespace

// app_mode starts as the screen's current mode and can then part from it, because the app mode
// commands change only this field. A null screen gives mode 0, and execute_command then refuses
// every command.
screen_device::screen_device(window_server_client *client, screen *scr, u32 creation_word)
    : window_client_obj(client, scr)
    , app_mode(scr ? scr->crr_mode : 0)
    , creation_word(creation_word) {
}

// The client's pointer is cleared only when it names this object, so deleting another device
// leaves the primary one in place.
screen_device::~screen_device() {
    // Groups made later fall back to no device rather than to a freed one.
    if (client && client->primary_device == this) {
        client->primary_device = nullptr;
    }
}

// The factor depends on the kernel's epoc version. With no server or kernel it is 1, and twips
// replies then equal the pixel sizes.
int screen_device::twips_mul() const {
    window_server *ws = get_ws();
    kernel_system *kern = ws ? ws->get_kernel_system() : nullptr;
    return kern ? get_approximate_pixel_to_twips_mul(static_cast<epocver>(kern->get_epoc_version())) : 1;
}

// Builds a mask with bit n set when some valid mode has orientation n. Valid modes at 0 and 270
// degrees give 1 | 8 = 9, and modes sharing a rotation set the same bit. Without a screen the loop
// makes no pass and the mask is 0.
int screen_device::rotation_set() const {
    int set = 0;
    for (int i = 0; scr && i < scr->total_screen_mode(); ++i) {
        const screen_mode *m = scr->mode_info(i);
        if (m && m->valid) {
            set |= 1 << orientation_of(m->rotation);
        }
    }
    return set;
}

// Makes the first valid mode with exactly this size and orientation the app mode; the screen
// itself is not switched. If two modes fit, the lower index wins, and an orientation outside 0 to
// 3 matches nothing. Both outcomes complete the request, so callers must not complete it again.
void screen_device::match_size_and_rotation(service::ipc_context &ctx, const vec2 &size, int orientation) {
    for (int i = 0; scr && i < scr->total_screen_mode(); ++i) {
        const screen_mode *m = scr->mode_info(i);
        if (m && m->valid && m->size == size && orientation_of(m->rotation) == orientation) {
            app_mode = i;
            ctx.complete(error::none);
            return;
        }
    }
    LOG_ERROR(service_window, "Unable to set size and orientation: mode not found!");
    ctx.complete(error::not_supported);
}

// The payload has the layout of the five-word reply: width at byte 0, height at 4, orientation at
// 16. Bytes 8 to 15, where that reply carries the twips size, are not read.
void screen_device::set_screen_mode_and_rotation(service::ipc_context &ctx, ws_cmd &cmd) {
    const auto w = ws_cmd_read<s32>(cmd, 0);
    const auto h = ws_cmd_read<s32>(cmd, 4);
    const auto o = ws_cmd_read<s32>(cmd, 16);
    // This asks whether each word could be read, not whether it is zero: a width of 0 goes on to
    // the search. It has to come before the values are dereferenced.
    if (!w || !h || !o) {
        ctx.complete(error::argument);
        return;
    }
    match_size_and_rotation(ctx, vec2(*w, *h), *o);
}

// Takes the three-word layout, with the orientation at byte 8 straight after the size, and
// otherwise works as the five-word form does.
void screen_device::set_screen_mode_and_rotation2(service::ipc_context &ctx, ws_cmd &cmd) {
    const auto w = ws_cmd_read<s32>(cmd, 0);
    const auto h = ws_cmd_read<s32>(cmd, 4);
    const auto o = ws_cmd_read<s32>(cmd, 8);
    if (!w || !h || !o) {
        ctx.complete(error::argument);
        return;
    }
    match_size_and_rotation(ctx, vec2(*w, *h), *o);
}

// Switches the screen itself, where set_app_screen_mode only changes what this device reports.
// app_mode is not assigned here.
void screen_device::set_screen_mode(service::ipc_context &ctx, ws_cmd &cmd) {
    const auto index = ws_cmd_read<s32>(cmd, 0);
    // The client's index is passed on as it came, so turning away an index that has no mode rests
    // on mode_info returning null.
    const screen_mode *m = scr && index ? scr->mode_info(*index) : nullptr;
    if (!m || !m->valid) {
        ctx.complete(error::argument);
        return;
    }
    window_server *ws = get_ws();
    scr->set_screen_mode(ws, ws ? ws->get_graphics_driver() : nullptr, *index);
    ctx.complete(error::none);
}

// Any mode that mode_info returns is described, even one not marked valid, whereas the commands
// that choose a mode insist on a valid one.
void screen_device::get_screen_size_mode_and_rotation(service::ipc_context &ctx, ws_cmd &cmd, bool twips) {
    const auto index = ws_cmd_read<s32>(cmd, 0);
    const screen_mode *m = scr && index ? scr->mode_info(*index) : nullptr;
    if (!m) {
        ctx.complete(error::argument);
        return;
    }
    const int mul = twips_mul();
    if (twips) {
        // For a 240 by 320 mode at rotation 90 and a factor of, say, 15, the words are 240, 320,
        // 3600, 4800, 1. The short form below sends 240, 320, 1.
        reply_words<5>(ctx, {m->size.x, m->size.y, m->size.x * mul, m->size.y * mul, orientation_of(m->rotation)},
                       error::none);
    } else {
        reply_words<3>(ctx, {m->size.x, m->size.y, orientation_of(m->rotation)}, error::none);
    }
}

// Answers for the screen's current mode, not for app_mode. scr is used without a test, so this may
// only be reached through execute_command, which turns a null screen away first.
void screen_device::get_default_screen_size_and_rotation(service::ipc_context &ctx, ws_cmd &, bool twips) {
    const screen_mode &m = scr->current_mode();
    const int mul = twips_mul();
    if (twips) {
        reply_words<5>(ctx, {m.size.x, m.size.y, m.size.x * mul, m.size.y * mul, orientation_of(m.rotation)},
                       error::none);
    } else {
        reply_words<3>(ctx, {m.size.x, m.size.y, orientation_of(m.rotation)}, error::none);
    }
}

void screen_device::get_rotation_list(service::ipc_context &ctx, ws_cmd &) { ctx.complete(rotation_set()); }

void screen_device::get_default_screen_mode_origin(service::ipc_context &ctx, ws_cmd &) {
    reply_words<2>(ctx, {0, 0}, error::none);
}

// Serves both scale commands. The payload is not read, so a mode index sent with it makes no
// difference to the 1 by 1 reply.
void screen_device::get_current_screen_mode_scale(service::ipc_context &ctx, ws_cmd &) {
    reply_words<2>(ctx, {1, 1}, error::none);
}

// Chooses the mode whose size the twips and pixel size commands report for this device. A refused
// index leaves the earlier choice standing.
void screen_device::set_app_screen_mode(service::ipc_context &ctx, ws_cmd &cmd) {
    const auto index = ws_cmd_read<s32>(cmd, 0);
    const screen_mode *m = scr && index ? scr->mode_info(*index) : nullptr;
    if (!m || !m->valid) {
        ctx.complete(error::argument);
        return;
    }
    app_mode = *index;
    ctx.complete(error::none);
}

// Sends the indices of the valid modes and completes with their count. If mode 1 of three is not
// valid, the client gets 0 and 2 with the result 2, while the mode count command still answers 3.
// Indices can therefore have gaps and must not be taken as 0 to count - 1.
void screen_device::get_screen_size_mode_list(service::ipc_context &ctx, ws_cmd &) {
    std::vector<s32> indices;
    for (int i = 0; scr && i < scr->total_screen_mode(); ++i) {
        const screen_mode *m = scr->mode_info(i);
        if (m && m->valid) {
            indices.push_back(i);
        }
    }
    ctx.write_data_to_descriptor_argument(1, reinterpret_cast<const u8 *>(indices.data()),
                                          static_cast<u32>(indices.size() * sizeof(s32)));
    ctx.complete(static_cast<int>(indices.size()));
}

void screen_device::is_screen_mode_dynamic(service::ipc_context &ctx, ws_cmd &cmd) {
    const auto word = ws_cmd_read<s32>(cmd, 0);
    if (!word) {
        ctx.complete(error::argument);
        return;
    }
    s32 index = *word;
    // Any negative index stands for this device's app mode.
    if (index < 0) {
        index = app_mode;
    }
    const screen_mode *m = scr ? scr->mode_info(index) : nullptr;
    if (!m) {
        ctx.complete(error::not_found);
        return;
    }
    // A size of -1 by -1 is what marks a mode as dynamic. The answer is 1 or 0, and an index
    // without a mode has already ended with not_found.
    ctx.complete(m->size == vec2(-1, -1) ? 1 : 0);
}

// Returns true only after scrdvc_free, to tell the caller that this object has been deleted. Each
// command completes its request once, either here or in its handler, so a new case must do the
// same. The screen test at the top is what lets the cases and handlers use scr directly.
bool screen_device::execute_command(service::ipc_context &ctx, ws_cmd &cmd) {
    if (!scr) {
        ctx.complete(error::general);
        return false;
    }
    // May be null; the two size commands that use it test it first.
    const screen_mode *app = scr->mode_info(app_mode);
    switch (cmd.type) {
    case scrdvc_get_scanline:
        LOG_TRACE(service_window, "Get scanline stubbed");
        ctx.complete(error::none);
        break;
    case scrdvc_twips_size:
        if (!app) {
            ctx.complete(error::general);
            break;
        }
        reply_words<2>(ctx, {app->size.x * twips_mul(), app->size.y * twips_mul()}, error::none);
        break;
    case scrdvc_pixel_size:
        if (!app) {
            ctx.complete(error::general);
            break;
        }
        reply_words<2>(ctx, {app->size.x, app->size.y}, error::none);
        break;
    case scrdvc_free:
        // Completion comes before the deletion because no member may be touched once delete_object
        // has run.
        ctx.complete(error::none);
        client->delete_object(cmd.obj_handle);
        return true;
    case scrdvc_display_mode:
        ctx.complete(static_cast<int>(scr->display_mode));
        break;
    case scrdvc_copy_screen_to_bitmap:
    case scrdvc_copy_screen_to_bitmap2:
        LOG_TRACE(service_window, "Copy screen to bitmap stubbed");
        ctx.complete(error::none);
        break;
    case scrdvc_set_screen_size_and_rotation:
        set_screen_mode_and_rotation(ctx, cmd);
        break;
    case scrdvc_set_screen_size_and_rotation2:
        set_screen_mode_and_rotation2(ctx, cmd);
        break;
    case scrdvc_get_default_screen_size_and_rotation:
        get_default_screen_size_and_rotation(ctx, cmd, true);
        break;
    case scrdvc_get_default_screen_size_and_rotation2:
        get_default_screen_size_and_rotation(ctx, cmd, false);
        break;
    case scrdvc_get_num_screen_modes:
        ctx.complete(scr->total_screen_mode());
        break;
    case scrdvc_set_screen_mode:
        set_screen_mode(ctx, cmd);
        break;
    case scrdvc_get_screen_size_mode_and_rotation:
        get_screen_size_mode_and_rotation(ctx, cmd, true);
        break;
    case scrdvc_get_screen_size_mode_and_rotation2:
        get_screen_size_mode_and_rotation(ctx, cmd, false);
        break;
    case scrdvc_get_rotation_list:
        get_rotation_list(ctx, cmd);
        break;
    case scrdvc_num_colors:
        // Uses the current mode's fb_display_mode, a different field from the screen's
        // display_mode that scrdvc_display_mode reports.
        ctx.complete(get_num_colors_from_display_mode(scr->current_mode().fb_display_mode));
        break;
    case scrdvc_get_screen_mode:
        ctx.complete(scr->crr_mode);
        break;
    case scrdvc_get_default_screen_mode_origin:
        get_default_screen_mode_origin(ctx, cmd);
        break;
    case scrdvc_get_screen_mode_scale:
    case scrdvc_get_current_screen_mode_scale:
        get_current_screen_mode_scale(ctx, cmd);
        break;
    case scrdvc_set_app_screen_mode:
        set_app_screen_mode(ctx, cmd);
        break;
    case scrdvc_get_current_screen_mode_attributes: {
        const screen_mode &m = scr->current_mode();
        const int mul = twips_mul();
        // The client reads these words by position, so their order and the zeros must stay.
        // Counting from 0, the orientation is word 0, the pixel size words 3 and 4, the twips size
        // 5 and 6, the rotation mask 7, the pixel size again 10 and 11, the scale 12 and 13, and
        // the display mode 14.
        reply_words<15>(ctx,
                        {orientation_of(m.rotation), 0, 0, m.size.x, m.size.y, m.size.x * mul, m.size.y * mul,
                         rotation_set(), 0, 0, m.size.x, m.size.y, 1, 1, static_cast<s32>(scr->display_mode)},
                        error::none);
        break;
    }
    case scrdvc_get_screen_number:
        ctx.complete(scr->number);
        break;
    case scrdvc_get_screen_size_mode_list:
        get_screen_size_mode_list(ctx, cmd);
        break;
    case scrdvc_get_screen_mode_display_mode: {
        const auto index = ws_cmd_read<s32>(cmd, 0);
        // A missing word and an index without a mode both end in the argument error.
        const screen_mode *m = index ? scr->mode_info(*index) : nullptr;
        ctx.complete(m ? static_cast<int>(m->display_mode) : error::argument);
        break;
    }
    case scrdvc_extension:
        ctx.complete(error::none);
        break;
    case scrdvc_is_screen_mode_dynamic:
        is_screen_mode_dynamic(ctx, cmd);
        break;
    default:
        LOG_WARN(service_window, "Unimplemented IPC call for screen driver: 0x{:x}", cmd.type);
        ctx.complete(error::not_supported);
        break;
    }
    return false;
}

// The screen is archived as the integer value of its pointer, held in a local, so nothing the
// archive does to that word can change scr.
void screen_device::snapshot_state(kernel::state_archive &archive) {
    auto scr_word = reinterpret_cast<std::uintptr_t>(scr);
    archive(scr_word, app_mode, creation_word);
}

} // namespace tavrin::epoc
