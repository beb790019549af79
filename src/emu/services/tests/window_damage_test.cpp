// Screens that collect damage: what an end redraw and a hidden window add,
// and a redraw limited to it, which clears and draws only there and leaves
// the rest of the picture alone; screens that do not collect go dirty.

#include "window_canvas_world.h"
#include "window_pixel_driver.h"
#include "window_world.h"

#include <services/window/classes/winuser.h>
#include <services/window/screen.h>
#include <services/window/surface.h>

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/commands.h>
#include <graphics/backend/ogl/graphics_ogl.h>
#include <support/ogl_driver_harness.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace tavrin;
using namespace window_test::canvas_ops;
using window_test::command_buffer;

namespace {

constexpr u32 padded = epoc::screen::flag_buffer_lines_padded;
constexpr u32 auto_clear = epoc::screen::flag_auto_clear;

epoc::gdi_store_command fill(const rect &r, const vec4 &colour) {
    epoc::gdi_store_command cmd;
    cmd.type = epoc::gdi_store_command_draw_rect;
    cmd.payload.draw_rect.color = colour;
    cmd.payload.draw_rect.rect_ = r;
    return cmd;
}

std::vector<u8> edges(const rect &r) {
    return command_buffer::words(r.top.x, r.top.y, r.top.x + r.size.x, r.top.y + r.size.y);
}

// What one composition recorded: the clipping rectangles and the clear masks.
struct composed {
    std::vector<rect> clips;
    std::vector<u64> clear_masks;
    bool drew = false;
};

struct damage_world : window_test::canvas_session {
    window_test::pixel_driver px;

    // A screen with padded lines (and automatic clearing off) collects damage.
    explicit damage_world(u32 screen_flags = padded) {
        drv = &px;
        epoc::screen *scr = screen();
        scr->flags = (scr->flags & ~(padded | auto_clear)) | screen_flags;
        const vec2 size = scr->current_mode().size;
        scr->use_bitmap(&px, drivers::create_bitmap(&px, size, 32, 24), size);
    }
    // The windows go while their driver is still there.
    ~damage_world() { client.reset(); }
    damage_world(const damage_world &) = delete;
    damage_world &operator=(const damage_world &) = delete;

    // A window at `area` whose redraw filled it with `colour`.
    u32 painted_window(u32 client_handle, const rect &area, const vec4 &colour) {
        const u32 win = make_window(client_handle);
        EXPECT_EQ(cmd(win, win_set_extent, command_buffer::words(area.top.x, area.top.y, area.size.x, area.size.y)),
                  0);
        EXPECT_EQ(cmd(win, win_activate), 0);
        redraw(win, rect(vec2(0, 0), area.size), colour);
        return win;
    }

    // Begin redraw of `part` (window coordinates), one fill of it, end redraw.
    void redraw(u32 win, const rect &part, const vec4 &colour) {
        EXPECT_EQ(cmd(win, win_begin_redraw, edges(part)), 0);
        epoc::gdi_store_command f = fill(part, colour);
        get(win)->add_draw_command(f);
        EXPECT_EQ(cmd(win, win_end_redraw), 0);
    }

    // Composes the screen as a redraw tick does and keeps what it recorded.
    composed compose() {
        drivers::graphics_command_builder builder;
        composed out;
        out.drew = screen()->redraw(builder, true);
        drivers::command_list list = builder.take_command_list();
        for (u64 i = 0; i < list.size_; ++i) {
            const drivers::command &c = list.commands_[i];
            const auto unpack = [](u64 w) { return vec2(static_cast<s32>(w & 0xFFFFFFFF), static_cast<s32>(w >> 32)); };
            if (c.opcode_ == drivers::graphics_driver_clip_bitmap_rect) {
                out.clips.emplace_back(unpack(c.data_[0]), unpack(c.data_[1]));
            } else if (c.opcode_ == drivers::graphics_driver_clear) {
                out.clear_masks.push_back(c.data_[3]);
            }
        }
        px.submit_command_list(list);
        return out;
    }

    // Red in the low byte: a fill of (255, 0, 0) reads 0xFF0000FF.
    u32 pixel(s32 x, s32 y) {
        const auto *b = px.get(screen()->screen_texture);
        return b->pixels[static_cast<std::size_t>(y) * b->size.x + x];
    }
    void set_pixel(s32 x, s32 y, u32 v) {
        auto *b = px.get(screen()->screen_texture);
        b->pixels[static_cast<std::size_t>(y) * b->size.x + x] = v;
    }

    // A background surface with one frame published, behind the window.
    void attach_background_surface(u32 win) {
        auto surface = std::make_shared<epoc::window_surface>();
        surface->handle = drivers::create_bitmap(&px, vec2(8, 8), 32, 24);
        surface->handle_is_bitmap = true;
        surface->handle_size = vec2(8, 8);
        surface->published_frame = ++surface->frame_counter;
        get(win)->attach_surface(surface, epoc::surface_configuration{}, false);
    }

    // The first, full picture: every window drawn, nothing left to compose.
    void settle() {
        screen()->flags |= epoc::screen::flag_dirty | epoc::screen::flag_update_pending;
        compose();
        ASSERT_TRUE(screen()->damage.rects_.empty());
    }
};

bool inside(const rect &inner, const rect &outer) {
    return inner.top.x >= outer.top.x && inner.top.y >= outer.top.y &&
           inner.top.x + inner.size.x <= outer.top.x + outer.size.x &&
           inner.top.y + inner.size.y <= outer.top.y + outer.size.y;
}

// An end redraw of part of a window adds that part, moved to the screen, to
// the damage without dirtying the screen; the next redraw clears and replays
// only there, and a window elsewhere keeps its pixels.
TEST(window_damage, an_end_redraw_adds_its_rectangle_and_the_next_redraw_draws_only_there) {
    damage_world w;
    epoc::screen *scr = w.screen();
    const u32 win = w.painted_window(0x51, rect(vec2(10, 20), vec2(60, 40)), vec4(255, 255, 255, 255));
    w.painted_window(0x52, rect(vec2(100, 100), vec2(30, 30)), vec4(0, 0, 255, 255));
    // A window composed through its layer, over a background surface.
    const u32 framed = w.painted_window(0x53, rect(vec2(150, 10), vec2(30, 30)), vec4(255, 0, 0, 255));
    w.attach_background_surface(framed);
    w.settle();
    const u32 elsewhere = w.pixel(110, 110);
    ASSERT_NE(elsewhere, 0u);
    w.set_pixel(12, 22, 0xFF123456u);  // in the window, outside the redraw
    w.set_pixel(160, 20, 0xFF123456u); // the layered window is not exposed

    w.redraw(win, rect(vec2(5, 5), vec2(20, 10)), vec4(0, 255, 0, 255));
    const rect moved(vec2(15, 25), vec2(20, 10));
    ASSERT_EQ(scr->damage.rects_.size(), 1u);
    EXPECT_EQ(scr->damage.rects_[0], moved);
    EXPECT_EQ(scr->flags & epoc::screen::flag_dirty, 0u) << "collected damage leaves the screen undirty";
    EXPECT_NE(scr->flags & epoc::screen::flag_update_pending, 0u);

    const composed c = w.compose();
    EXPECT_TRUE(c.drew);
    ASSERT_FALSE(c.clips.empty());
    for (const rect &clip : c.clips) {
        EXPECT_TRUE(inside(clip, moved)) << clip.top.x << "," << clip.top.y << " " << clip.size.x << "x" << clip.size.y;
    }
    EXPECT_EQ(c.clear_masks, std::vector<u64>{6}) << "colour is cleared inside the damage only";
    EXPECT_FALSE(scr->redrew_in_full());
    EXPECT_EQ(w.pixel(20, 30), 0xFF00FF00u) << "the new drawing";
    EXPECT_EQ(w.pixel(12, 22), 0xFF123456u) << "outside the damage the picture stays";
    EXPECT_EQ(w.pixel(110, 110), elsewhere);
    EXPECT_EQ(w.pixel(160, 20), 0xFF123456u);
    EXPECT_TRUE(scr->damage.rects_.empty());
    EXPECT_EQ(scr->damage_pending, 0);
}

// A window over a background surface that its child covers whole still
// paces the guest (the child shows on the surface), but with nothing of its
// own visible it leaves the screen undirty.
TEST(window_damage, pacing_a_window_its_child_covers_does_not_dirty_the_screen) {
    damage_world w;
    epoc::screen *scr = w.screen();
    const u32 parent = w.painted_window(0x51, rect(vec2(0, 0), vec2(60, 60)), vec4(255, 0, 0, 255));
    const u32 child = w.make_window(0x52, epoc::window_type_redraw, parent);
    ASSERT_EQ(w.cmd(child, win_set_extent, command_buffer::words(0, 0, 60, 60)), 0);
    ASSERT_EQ(w.cmd(child, win_activate), 0);
    w.attach_background_surface(parent);
    w.settle();
    epoc::canvas_base *p = w.get(parent);
    ASSERT_TRUE(p->visible_region.rects_.empty());
    ASSERT_FALSE(p->surface_visible_region().rects_.empty());

    scr->flags &= ~(epoc::screen::flag_dirty | epoc::screen::flag_update_pending);
    p->schedule_update(nullptr, true);
    EXPECT_EQ(scr->flags & epoc::screen::flag_dirty, 0u);
    EXPECT_NE(scr->flags & epoc::screen::flag_update_pending, 0u);
}

// Hiding a window adds what it showed; the window below it repaints only
// there, though neither the dirty nor the update-pending bit is set.
TEST(window_damage, hiding_a_window_repaints_the_window_below_only_where_it_was) {
    damage_world w;
    epoc::screen *scr = w.screen();
    w.painted_window(0x51, rect(vec2(0, 0), vec2(120, 120)), vec4(255, 0, 0, 255));
    const rect top_area(vec2(20, 30), vec2(40, 30));
    const u32 top = w.painted_window(0x52, top_area, vec4(0, 0, 255, 255));
    w.settle();
    ASSERT_EQ(w.pixel(25, 35), 0xFFFF0000u) << "the top window, blue";
    w.set_pixel(100, 100, 0xFF123456u); // the lower window, away from the top one

    EXPECT_EQ(w.cmd(top, win_set_visible, command_buffer::words(0)), 0);
    ASSERT_EQ(scr->damage.rects_.size(), 1u);
    EXPECT_EQ(scr->damage.rects_[0], top_area);
    EXPECT_EQ(scr->flags & (epoc::screen::flag_dirty | epoc::screen::flag_update_pending), 0u);

    const composed c = w.compose();
    EXPECT_TRUE(c.drew);
    ASSERT_FALSE(c.clips.empty());
    for (const rect &clip : c.clips) {
        EXPECT_TRUE(inside(clip, top_area)) << clip.top.x << "," << clip.top.y << " " << clip.size.x << "x" << clip.size.y;
    }
    EXPECT_FALSE(scr->redrew_in_full());
    EXPECT_EQ(w.pixel(25, 35), 0xFF0000FFu) << "the lower window shows where the top one was";
    EXPECT_EQ(w.pixel(100, 100), 0xFF123456u);
}

// Screens that collect no damage (automatic clearing, or lines not padded)
// go dirty instead and redraw in full.
TEST(window_damage, screens_without_damage_collection_go_dirty_and_redraw_in_full) {
    struct full_case {
        const char *name;
        u32 flags;
        bool hide; // else an end redraw
    };
    for (const full_case f : {full_case{"auto clear, end redraw", padded | auto_clear, false},
                              full_case{"auto clear, hide", padded | auto_clear, true},
                              full_case{"unpadded, end redraw", 0, false},
                              full_case{"unpadded, hide", 0, true}}) {
        SCOPED_TRACE(f.name);
        damage_world w(f.flags);
        epoc::screen *scr = w.screen();
        ASSERT_FALSE(scr->collects_damage());
        w.painted_window(0x51, rect(vec2(0, 0), vec2(120, 120)), vec4(255, 0, 0, 255));
        // Over the lower window's whole width: what shows of it is one rectangle.
        const u32 top = w.painted_window(0x52, rect(vec2(0, 0), vec2(120, 30)), vec4(0, 0, 255, 255));
        w.settle();
        w.set_pixel(100, 100, 0xFF123456u);
        if (f.hide) {
            EXPECT_EQ(w.cmd(top, win_set_visible, command_buffer::words(0)), 0);
        } else {
            w.redraw(top, rect(vec2(0, 0), vec2(10, 10)), vec4(0, 255, 0, 255));
        }
        EXPECT_TRUE(scr->damage.rects_.empty());
        EXPECT_NE(scr->flags & epoc::screen::flag_dirty, 0u);
        const composed c = w.compose();
        EXPECT_EQ(c.clear_masks, std::vector<u64>{7});
        EXPECT_TRUE(scr->redrew_in_full());
        EXPECT_EQ(w.pixel(100, 100), 0xFF0000FFu) << "drawn again in full";
    }
}

// Drawing outside a redraw that was not composed yet is new everywhere it
// lands: a redraw limited to another window's damage still shows it whole.
TEST(window_damage, drawing_not_composed_yet_is_shown_whole_in_a_redraw_limited_to_damage) {
    damage_world w;
    const u32 a = w.painted_window(0x51, rect(vec2(0, 0), vec2(50, 50)), vec4(255, 0, 0, 255));
    const u32 b = w.painted_window(0x52, rect(vec2(100, 0), vec2(50, 50)), vec4(0, 0, 255, 255));
    epoc::gdi_store_command f = fill(rect(vec2(0, 0), vec2(5, 5)), vec4(0, 0, 255, 255));
    w.get(b)->add_draw_command(f); // opens the window's segment of drawing outside redraws
    w.settle();

    w.redraw(a, rect(vec2(0, 0), vec2(10, 10)), vec4(0, 255, 0, 255));
    f = fill(rect(vec2(20, 20), vec2(10, 10)), vec4(255, 255, 0, 255));
    w.get(b)->add_draw_command(f);
    ASSERT_NE(w.get(b)->pending_segment, nullptr);
    ASSERT_EQ(w.screen()->flags & epoc::screen::flag_dirty, 0u);
    w.compose();
    EXPECT_EQ(w.pixel(5, 5), 0xFF00FF00u);
    EXPECT_EQ(w.pixel(125, 25), 0xFF00FFFFu) << "the other window's new drawing";
    EXPECT_EQ(w.get(b)->pending_segment, nullptr);
}

// The same on the OpenGL driver: two windows' redraws in one tick make a
// damage of two rectangles (a stencil clip), a hidden window leaves the
// background black; pixels outside the damage are kept.
TEST(window_damage, a_redraw_limited_to_damage_keeps_the_rest_on_the_gl_driver) {
    drivers::test::ogl_driver_harness gl;
    TAVRIN_REQUIRE_GL(gl.gl());
    ASSERT_TRUE(gl.ready());
    window_test::canvas_session w;
    w.drv = gl.driver();
    epoc::screen *scr = w.screen();
    scr->flags = (scr->flags & ~auto_clear) | padded;
    const vec2 size = scr->current_mode().size;
    scr->use_bitmap(gl.driver(), drivers::create_bitmap(gl.driver(), size, 32, 24), size);
    ASSERT_NE(scr->screen_texture, 0u);

    window_test::expected_picture picture(size, 0xFF000000u);
    const auto paint = [&](const rect &r, u32 colour) { picture.paint(r, colour); };
    const auto window = [&](u32 handle, const rect &area, const vec4 &colour) {
        const u32 win = w.make_window(handle);
        EXPECT_EQ(w.cmd(win, win_set_extent,
                        command_buffer::words(area.top.x, area.top.y, area.size.x, area.size.y)),
                  0);
        EXPECT_EQ(w.cmd(win, win_activate), 0);
        return win;
    };
    const auto redraw = [&](u32 win, const rect &part, const vec4 &colour) {
        EXPECT_EQ(w.cmd(win, win_begin_redraw, edges(part)), 0);
        epoc::gdi_store_command f = fill(part, colour);
        w.get(win)->add_draw_command(f);
        EXPECT_EQ(w.cmd(win, win_end_redraw), 0);
    };
    const rect a_area(vec2(10, 10), vec2(60, 60));
    const rect b_area(vec2(100, 10), vec2(60, 60));
    const rect h_area(vec2(10, 150), vec2(40, 40));
    const u32 a = window(0x51, a_area, vec4(255, 255, 255, 255));
    const u32 b = window(0x52, b_area, vec4(255, 255, 255, 255));
    const u32 hidden = window(0x53, h_area, vec4(255, 255, 255, 255));
    for (const u32 win : {a, b, hidden}) {
        redraw(win, rect(vec2(0, 0), vec2(60, 60)), vec4(255, 255, 255, 255));
    }
    paint(a_area, 0xFFFFFFFFu);
    paint(b_area, 0xFFFFFFFFu);
    paint(h_area, 0xFFFFFFFFu);
    const auto mismatches = [&] { return picture.mismatches(gl.driver(), scr->screen_texture); };
    scr->flags |= epoc::screen::flag_dirty | epoc::screen::flag_visible_regions_stale;
    scr->redraw(gl.driver());
    ASSERT_EQ(mismatches(), 0u);

    redraw(a, rect(vec2(5, 5), vec2(20, 10)), vec4(0, 255, 0, 255));
    redraw(b, rect(vec2(30, 40), vec2(10, 10)), vec4(255, 0, 255, 255));
    EXPECT_EQ(w.cmd(hidden, win_set_visible, command_buffer::words(0)), 0);
    EXPECT_EQ(scr->damage.rects_.size(), 3u);
    ASSERT_EQ(scr->flags & epoc::screen::flag_dirty, 0u);
    scr->redraw(gl.driver());
    EXPECT_FALSE(scr->redrew_in_full());
    paint(rect(vec2(15, 15), vec2(20, 10)), 0xFF00FF00u);
    paint(rect(vec2(130, 50), vec2(10, 10)), 0xFFFF00FFu);
    paint(h_area, 0xFF000000u);
    EXPECT_EQ(mismatches(), 0u);
}

} // namespace
