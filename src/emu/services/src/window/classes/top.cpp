// The group's top canvas and the guest's blank windows.

#include <services/window/classes/canvases.h>
#include <services/window/classes/wingroup.h>

#include "canvas_util.h"

#include <services/window/screen.h>

#include <services/context.h>

#include <drivers/graphics/cmd_builder.h>
#include <kernel/svc/call_support.h>

#include <algorithm>

namespace tavrin::epoc {

using canvas_detail::background_colour;
using canvas_detail::scaled_rect;

// A group with a client makes this canvas in its constructor, passing itself as the parent, and
// releases it in its destructor. It is visible from the start.
top_canvas::top_canvas(window_server_client *client, screen *scr, window *group)
    : canvas_interface(client, scr, group, window_kind::top_canvas) {
    flags = flag_visible;
}

// The result lies between 0 and 15. The cast to unsigned turns a negative position into a huge
// number, so -1 gives 15, as 40 does, while 3 stays 3. The level is optional and set to 0.
int top_canvas::redraw_priority(int *level) {
    if (level) {
        *level = 0;
    }
    return static_cast<int>(std::min(static_cast<unsigned>(ordinal_position(false)), 15u));
}

blank_canvas::blank_canvas(window_server_client *client, screen *scr, window *parent, epoc::display_mode mode,
                           u32 handle)
    : canvas_base(client, scr, parent, window_type_blank, mode, handle) {}

bool blank_canvas::execute_command(service::ipc_context &ctx, ws_cmd &cmd) {
    if (execute_command_for_general_node(ctx, cmd)) {
        return false;
    }
    // An empty optional means the command was not a canvas command. One holding false means it was
    // handled and the canvas still exists, so it must not be completed again below.
    if (const std::optional<bool> destroyed = execute_canvas_command(ctx, cmd)) {
        return *destroyed;
    }
    ctx.complete(epoc::error::none);
    return false;
}

bool blank_canvas::draw(drivers::graphics_command_builder &builder) {
    if (!scr || !is_visible() || visible_region.rects_.empty()) {
        return false;
    }
    // Such screens keep blank windows out of the visible regions too.
    if (scr->config.blt_offscreen_bitmap) {
        return false;
    }
    if (!(scr->flags & screen::flag_dirty) && !surface_changed()) {
        return false;
    }
    if (cmd_list) {
        cmd_list = std::make_unique<drivers::graphics_command_builder>();
    }
    const float scale = scr->display_scale_factor;
    builder.set_feature(drivers::graphics_feature::blend, false);
    builder.set_feature(drivers::graphics_feature::clipping, true);
    builder.clip_bitmap_region(visible_region, scale);
    // The clip set above keeps this fill of the whole rectangle inside the visible region. The
    // background surface then goes over the colour, and the overlay last.
    if (clear_color_enable) {
        builder.set_brush_color_detail(background_colour(clear_color, scr->display_mode));
        builder.draw_rectangle(scaled_rect(abs_rect, scale));
    }
    draw_surface(builder, background_attachment);
    draw_surface(builder, overlay_attachment);
    return true;
}

} // namespace tavrin::epoc
