// Redraw windows that carry a surface, on screens with padded buffer lines:
// their own drawing goes into a layer of their size at the screen scale, and
// composition puts the background surface under the layer. Checked through
// a driver that really draws.

#include "window_pixel_driver.h"
#include "window_world.h"

#include <services/window/classes/canvases.h>
#include <services/window/screen.h>
#include <services/window/surface.h>
#include <services/window/window.h>

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>

#include <gtest/gtest.h>

#include <memory>

using namespace tavrin;
using window_test::command_buffer;

namespace {

constexpr u32 session_handle = 0;
constexpr u32 surface_colour = 0xFF00C000;
const rect window_area(vec2(10, 20), vec2(40, 30));

enum op : u16 {
    op_create_window_group = 21,
    op_create_window_base = 22,
    win_set_extent = 1,
    win_activate = 14,
};

struct layer_world {
    window_test::pixel_driver px; // outlives the world, whose teardown still draws
    window_test::session_world w;
    epoc::redraw_msg_canvas *canvas = nullptr;
    std::shared_ptr<epoc::window_surface> surface = std::make_shared<epoc::window_surface>();

    explicit layer_world(float scale, bool padded = true) {
        w.drv = &px;
        const s32 group = w.run(command_buffer().to(session_handle, op_create_window_group, command_buffer::words(7, 1)));
        const s32 win = w.run(command_buffer().to(session_handle, op_create_window_base,
                                                  command_buffer::words(group, 0x51, epoc::window_type_redraw, 0)));
        EXPECT_GT(win, 0);
        const auto handle = static_cast<u32>(win);
        EXPECT_EQ(w.run(command_buffer().to(handle, win_set_extent,
                                            command_buffer::words(window_area.top.x, window_area.top.y,
                                                                  window_area.size.x, window_area.size.y))),
                  0);
        EXPECT_EQ(w.run(command_buffer().to(handle, win_activate)), 0);
        canvas = dynamic_cast<epoc::redraw_msg_canvas *>(w.client->get_object(handle));
        epoc::screen &scr = screen();
        if (padded) {
            scr.flags |= epoc::screen::flag_buffer_lines_padded;
        }
        scr.display_scale_factor = scale;
        scr.recalculate_visible_regions(false);
        const vec2 size = scr.bitmap_size();
        scr.use_bitmap(&px, drivers::create_bitmap(&px, size, 32, 24), size);

        // An opaque surface of the window's size as the background.
        const u64 source = drivers::create_bitmap(&px, window_area.size, 32, 24);
        px.get(source)->pixels.assign(static_cast<std::size_t>(window_area.size.x) * window_area.size.y,
                                      surface_colour);
        EXPECT_TRUE(surface->publish_bitmap(&px, source, window_area.size));
        canvas->attach_surface(surface, epoc::surface_configuration{}, false);
    }

    epoc::screen &screen() { return *w.ws->get_screens(); }

    // Guest drawing outside a redraw: the store and the pending segment.
    void draw_rect(const rect &r, const vec4 &colour) {
        epoc::gdi_store_command cmd;
        cmd.type = epoc::gdi_store_command_draw_rect;
        cmd.payload.draw_rect.color = colour;
        cmd.payload.draw_rect.rect_ = r;
        canvas->add_draw_command(cmd);
    }

    // One composition of the window into the screen bitmap.
    bool compose(bool dirty) {
        epoc::screen &scr = screen();
        scr.flags = (scr.flags & ~epoc::screen::flag_dirty) | (dirty ? epoc::screen::flag_dirty : 0u) |
                    epoc::screen::flag_update_pending;
        drivers::graphics_command_builder builder;
        builder.bind_bitmap(scr.screen_texture);
        const bool drew = canvas->draw(builder);
        drivers::command_list list = builder.take_command_list();
        px.submit_command_list(list);
        return drew;
    }

    u32 screen_pixel(s32 x, s32 y) {
        const auto *b = px.get(screen().screen_texture);
        return b->pixels[static_cast<std::size_t>(y) * b->size.x + x];
    }
    u32 layer_pixel(s32 x, s32 y) {
        const auto *b = px.get(canvas->layer);
        return b->pixels[static_cast<std::size_t>(y) * b->size.x + x];
    }
};

TEST(window_surface_layer, drawing_goes_through_a_layer_over_the_background_surface) {
    for (const float scale : {1.0f, 2.0f}) {
        SCOPED_TRACE(scale);
        layer_world l(scale);
        ASSERT_NE(l.canvas, nullptr);
        const auto at = [scale](s32 v) { return static_cast<s32>(static_cast<float>(v) * scale); };
        l.draw_rect(rect(vec2(5, 5), vec2(10, 8)), vec4(200, 0, 0, 255));
        ASSERT_TRUE(l.compose(true));

        ASSERT_NE(l.canvas->layer, 0u);
        EXPECT_EQ(l.canvas->layer_size, vec2(at(40), at(30)));
        EXPECT_EQ(l.px.get(l.canvas->layer)->size, l.canvas->layer_size);
        EXPECT_EQ(l.canvas->pending_segment, nullptr);
        // Drawn in the layer, transparent elsewhere.
        const u32 drawn = l.layer_pixel(at(6), at(6));
        EXPECT_EQ(drawn >> 24, 0xFFu);
        EXPECT_EQ(l.layer_pixel(at(30), at(25)), 0u);
        // On screen: the drawing over the surface, the surface around it,
        // nothing outside the window.
        EXPECT_EQ(l.screen_pixel(at(10 + 6), at(20 + 6)), drawn);
        EXPECT_EQ(l.screen_pixel(at(10 + 30), at(20 + 25)), surface_colour);
        EXPECT_EQ(l.screen_pixel(at(5), at(5)), 0u);

        // Nothing new: nothing drawn, the same layer.
        const u64 layer = l.canvas->layer;
        EXPECT_FALSE(l.compose(false));
        EXPECT_EQ(l.canvas->layer, layer);

        // New drawing joins the old in the same layer.
        l.draw_rect(rect(vec2(25, 2), vec2(4, 4)), vec4(0, 0, 200, 255));
        ASSERT_TRUE(l.compose(false));
        EXPECT_EQ(l.canvas->layer, layer);
        EXPECT_EQ(l.layer_pixel(at(6), at(6)), drawn);
        EXPECT_NE(l.layer_pixel(at(26), at(3)), 0u);
        EXPECT_EQ(l.screen_pixel(at(10 + 26), at(20 + 3)), l.layer_pixel(at(26), at(3)));
        EXPECT_EQ(l.screen_pixel(at(10 + 30), at(20 + 25)), surface_colour);

        // After a restore the layer is made again from the store alone.
        l.canvas->on_snapshot_restored();
        EXPECT_EQ(l.px.get(layer), nullptr);
        ASSERT_EQ(l.canvas->pending_segment, nullptr);
        ASSERT_TRUE(l.compose(true));
        ASSERT_NE(l.canvas->layer, 0u);
        EXPECT_EQ(l.layer_pixel(at(6), at(6)), drawn);
        EXPECT_NE(l.layer_pixel(at(26), at(3)), 0u);
        EXPECT_EQ(l.layer_pixel(at(30), at(25)), 0u);
        EXPECT_TRUE(l.px.errors.empty()) << l.px.errors.front();
    }
}

TEST(window_surface_layer, screens_without_padded_lines_compose_without_a_layer) {
    layer_world l(1.0f, false);
    l.draw_rect(rect(vec2(5, 5), vec2(10, 8)), vec4(200, 0, 0, 255));
    l.compose(true);
    EXPECT_EQ(l.canvas->layer, 0u);
}

// A streamed surface (a video's frames) gets no drawing commands to ask for
// compositions: each composition that shows it asks for the next one.
TEST(window_surface_layer, a_streamed_surface_asks_for_the_next_composition) {
    struct row {
        const char *name;
        bool streaming;
        bool shown;
        u32 requests;
    };
    const row rows[] = {
        {"still surface", false, true, 0},
        {"streamed surface", true, true, 1},
        {"streamed surface of a hidden window", true, false, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        layer_world l(1.0f);
        l.surface->streaming = r.streaming;
        if (!r.shown) {
            l.canvas->set_visible(false);
        }
        epoc::screen &scr = l.screen();
        const u32 before = l.canvas->update_requests;
        drivers::graphics_command_builder builder;
        scr.redraw(builder, true);
        drivers::command_list list = builder.take_command_list();
        l.px.submit_command_list(list);
        EXPECT_EQ(l.canvas->update_requests - before, r.requests);
        // The request comes after the composition cleared its flags.
        EXPECT_EQ((scr.flags & epoc::screen::flag_update_pending) != 0, r.requests > 0);
    }
}

} // namespace
