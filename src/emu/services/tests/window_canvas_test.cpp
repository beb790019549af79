// Drawable windows from synthesized command buffers: geometry, visibility,
// pacing, surface attachment and configuration, redraw windows' invalid
// regions and redraw brackets, blank windows' colour and the group's top
// canvas.

#include "window_canvas_world.h"
#include "window_world.h"

#include <services/context.h>
#include <services/window/classes/canvases.h>
#include <services/window/classes/wingroup.h>
#include <services/window/classes/winuser.h>
#include <services/window/client.h>
#include <services/window/screen.h>
#include <services/window/window.h>

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/commands.h>
#include <kernel/ipc.h>
#include <kernel/process.h>
#include <kernel/thread.h>
#include <graphics/backend/ogl/graphics_ogl.h>
#include <support/harness.h>
#include <support/ogl_driver_harness.h>
#include <support/log_capture.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace tavrin;
using window_test::command_buffer;

namespace {

constexpr address status_address = 0x10100;
constexpr address reply_address = 0x10400;
// The reply descriptor has 8 bytes of header before its 0x200 bytes of data, so it ends at
// 0x10608, short of the region argument at 0x10800. A capacity above 0x3F8 would let the two
// overlap.
constexpr u32 reply_capacity = 0x200;
constexpr address region_address = 0x10800;
constexpr u32 session_handle = window_test::canvas_session::session_handle;
// Argument types are packed three bits each, argument n starting at bit 3n. Type 4 for argument 1
// alone gives 0x20; with argument 2 as well it gives 0x120.
constexpr u32 des8_arg1 = 4u << 3;
constexpr u32 des8_arg1_and_arg2 = (4u << 3) | (4u << 6);

using namespace window_test::canvas_ops;

// Adds the two argument shapes that a plain command lacks: a reply buffer in argument 1 and a list
// of rectangles in argument 2. Both are set on the session's one message and stay there for later
// commands, so a test may send several commands against one buffer or region.
struct canvas_world : window_test::canvas_session {
    explicit canvas_world(int os = 12) : canvas_session(os, status_address) {}

    // Argument 1 as a modifiable 8-bit buffer filled with 0xEE.
    void reply_buffer(u32 flags = des8_arg1) {
        // The top four bits of the first word are the descriptor kind. Kind 3 keeps its maximum
        // length in the second word and its data right behind that. The length starts at 0, so a
        // length read later was written by the handler.
        h.mem.set_word(reply_address, 3u << 28);
        h.mem.set_word(reply_address + 4, reply_capacity);
        // The filler marks what a reply did not reach: an untouched word reads back as 0xEEEEEEEE,
        // which the invalid region test uses to show that nothing was written past the count asked
        // for.
        std::vector<u8> fill(reply_capacity, 0xEE);
        // ASSERT_TRUE returns from the function it stands in, so this helper has to stay void. A
        // failed write is recorded as a failure, but the calling test runs on.
        ASSERT_TRUE(h.mem.write(reply_address + 8, fill.data(), reply_capacity));
        msg->args.flags = flags;
        msg->args.args[1] = static_cast<s32>(reply_address);
    }
    // The mask drops the descriptor kind: after a reply of 8 bytes the word is 0x30000008 and this
    // returns 8.
    u32 reply_length() { return h.mem.word(reply_address) & 0xFFFFFF; }
    // Word i lies behind the length and maximum words, so word 4 is read at reply_address + 24.
    s32 reply_word(u32 i) { return static_cast<s32>(h.mem.word(reply_address + 8 + i * 4)); }

    // Argument 2 as a region's rectangles, left, top, right, bottom each.
    void region_argument(const std::vector<rect> &rects) {
        std::vector<s32> edges;
        for (const rect &r : rects) {
            // Right and bottom are exclusive, position plus size: a rectangle at (2, 3) of size 10
            // by 20 is sent as 2, 3, 12, 23.
            edges.insert(edges.end(), {r.top.x, r.top.y, r.top.x + r.size.x, r.top.y + r.size.y});
        }
        // Sixteen bytes a rectangle. The descriptor tells only this length; the number of
        // rectangles travels in the command, so a test can make the two disagree.
        const u32 bytes = static_cast<u32>(edges.size() * 4);
        h.mem.set_word(region_address, bytes); // a constant 8-bit descriptor (kind 0)
        ASSERT_TRUE(h.mem.write(region_address + 4, edges.data(), bytes));
        msg->args.flags = des8_arg1_and_arg2;
        msg->args.args[2] = static_cast<s32>(region_address);
    }

    // Taking an event removes it from the queue, so a second call with nothing queued in between
    // returns an empty list. Tests also call this just to discard what earlier commands queued.
    std::vector<epoc::redraw_event> drain_redraws() {
        std::vector<epoc::redraw_event> out;
        while (auto evt = client->redraws.get_event()) {
            out.push_back(*evt);
        }
        return out;
    }
};

// Takes edges, not a position and size as win_set_extent does: edges(2, 2, 3, 3) is the single
// pixel at (2, 2).
std::vector<u8> edges(s32 l, s32 t, s32 r, s32 b) { return command_buffer::words(l, t, r, b); }

// A surface configuration record of `size` bytes (with room for 60) and a
// trailing redraw word when asked.
std::vector<u8> surface_record(u32 size, const epoc::surface_id &id, u32 orientation, u32 flip,
                               std::optional<u32> redraw, const rect &extent = rect()) {
    // Fifteen words, 60 bytes: the size, four words of surface id, the orientation, four edges of
    // the extent, four zero edges of the source area, and the flip. The first word announces the
    // size asked for, whatever length the record is then given.
    std::vector<u8> data = command_buffer::words(size, id[0], id[1], id[2], id[3], orientation, extent.top.x,
                                                 extent.top.y, extent.top.x + extent.size.x,
                                                 extent.top.y + extent.size.y, 0, 0, 0, 0, flip);
    data.resize(std::max<u32>(size, 60), 0);
    // Cuts or extends the record to the size under test: 56 drops the flip word, 57 and 59 end
    // inside it, and 64 keeps the four zero bytes after it.
    data.resize(size);
    // The redraw word follows the record directly, so its offset is the record's size: 56 for a
    // short record, 60 for a full one. Left out, it makes the command too short.
    if (redraw) {
        const auto tail = command_buffer::words(*redraw);
        data.insert(data.end(), tail.begin(), tail.end());
    }
    return data;
}

TEST(window_canvas, windows_take_their_parents_area_and_move_their_children) {
    canvas_world w;
    const u32 outer = w.make_window(1);
    epoc::canvas_base *o = w.get(outer);
    ASSERT_NE(o, nullptr);
    EXPECT_NE(w.get<epoc::redraw_msg_canvas>(outer), nullptr);
    // A window made without a parent hangs from its group's top canvas, and with no extent of its
    // own it covers the whole screen.
    EXPECT_EQ(o->parent->kind, epoc::window_kind::top_canvas);
    EXPECT_EQ(o->size(), w.screen()->size());
    EXPECT_EQ(o->flags & epoc::canvas_base::flag_display_mode_fixed, epoc::canvas_base::flag_display_mode_fixed);

    EXPECT_EQ(w.cmd(outer, win_set_extent, command_buffer::words(10, 20, 100, 80)), 0);
    // Made after the outer window got its extent, so before any extent of its own it starts out
    // with the outer one's area, 100 by 80 at (10, 20).
    const u32 inner = w.make_window(2, epoc::window_type_redraw, outer);
    epoc::canvas_base *i = w.get(inner);
    EXPECT_EQ(i->absolute_rect(), rect(vec2(10, 20), vec2(100, 80)));
    EXPECT_EQ(w.cmd(inner, win_set_extent, command_buffer::words(5, 6, 30, 40)), 0);
    // An extent is relative to the parent: (10, 20) + (5, 6) gives (15, 26) on the screen.
    EXPECT_EQ(i->absolute_rect(), rect(vec2(15, 26), vec2(30, 40)));

    // Moving the outer window carries the inner one; resizing does not move.
    EXPECT_EQ(w.cmd(outer, win_set_pos, command_buffer::words(50, 60)), 0);
    // The child keeps its offset (5, 6) inside the parent, so moving the parent to (50, 60) puts
    // it at (55, 66).
    EXPECT_EQ(i->absolute_position(), vec2(55, 66));
    EXPECT_EQ(w.cmd(outer, win_set_size, command_buffer::words(70, 70)), 0);
    EXPECT_EQ(i->absolute_position(), vec2(55, 66));
    EXPECT_EQ(o->size(), vec2(70, 70));

    // The three queries share a reply of two words, 8 bytes. Only the expected pair differs: the
    // position inside the parent, the position on the screen, or the size.
    struct reply_case {
        u16 op;
        vec2 expected;
    };
    for (const reply_case &c : {reply_case{win_position, vec2(5, 6)}, reply_case{win_abs_position, vec2(55, 66)},
                                reply_case{win_size, vec2(30, 40)}}) {
        // A fresh buffer for each query, so neither its length nor its words can be left over from
        // the query before.
        w.reply_buffer();
        EXPECT_EQ(w.cmd(inner, c.op), 0) << c.op;
        ASSERT_EQ(w.reply_length(), 8u) << c.op;
        EXPECT_EQ(vec2(w.reply_word(0), w.reply_word(1)), c.expected) << c.op;
    }

    // Offsets against another window, and against a group (its top canvas).
    w.reply_buffer();
    EXPECT_EQ(w.cmd(inner, win_inquire_offset, command_buffer::words(outer)), 0);
    // The inner window's screen position less the outer one's: (55, 66) - (50, 60) = (5, 6).
    EXPECT_EQ(vec2(w.reply_word(0), w.reply_word(1)), vec2(5, 6));
    EXPECT_EQ(w.cmd(inner, win_inquire_offset, command_buffer::words(w.group)), 0);
    // The group's top canvas sits at (0, 0), so the offset against it equals the screen position.
    // This reply replaces the former one in the same buffer.
    EXPECT_EQ(vec2(w.reply_word(0), w.reply_word(1)), vec2(55, 66));
    // A handle that names no object gives -1, unlike a malformed command, which gives -6.
    EXPECT_EQ(w.cmd(inner, win_inquire_offset, command_buffer::words(0x7777)), -1);
    // Too short a command is refused, not read past.
    EXPECT_EQ(w.cmd(inner, win_set_extent, command_buffer::words(1, 2, 3)), -6);
}

TEST(window_canvas, shape_regions_follow_the_window_and_bad_regions_are_refused) {
    canvas_world w;
    const u32 win = w.make_window(1);
    EXPECT_EQ(w.cmd(win, win_set_extent, command_buffer::words(10, 10, 50, 50)), 0);
    w.region_argument({rect(vec2(0, 0), vec2(20, 20))});
    EXPECT_EQ(w.cmd(win, win_set_shape, command_buffer::words(1)), 0);
    epoc::canvas_base *c = w.get(win);
    // The size has to be an ASSERT, since indexing an empty vector on the next line would be
    // undefined.
    ASSERT_EQ(c->shape_region.rects_.size(), 1u);
    // The rectangle is given relative to the window and kept in screen coordinates: (0, 0) in a
    // window at (10, 10) becomes (10, 10), its size unchanged.
    EXPECT_EQ(c->shape_region.rects_[0], rect(vec2(10, 10), vec2(20, 20)));
    // Two rectangles announced, one given.
    EXPECT_EQ(w.cmd(win, win_set_shape, command_buffer::words(2)), -6);
}

TEST(window_canvas, visibility_needs_activation_and_hiding_drops_queued_events) {
    canvas_world w;
    // Two handles are in play here: 0x51 is the client's own, which events carry, while win is the
    // server's, which commands are sent to. Events must be matched on the first and commands
    // addressed by the second.
    const u32 win = w.make_window(0x51);
    epoc::canvas_base *c = w.get(win);
    EXPECT_FALSE(c->is_visible());
    while (w.client->events.size() != 0) {
        w.client->events.get_event(); // the group's focus events
    }
    epoc::event early(0x51, epoc::event_code_key);
    c->queue_event(early);
    EXPECT_EQ(w.client->events.size(), 0u); // not activated: dropped

    EXPECT_EQ(w.cmd(win, win_activate), 0);
    EXPECT_TRUE(c->is_visible());
    c->queue_event(early);
    // An event for another handle stands beside the window's own, so that hiding the window can be
    // seen to drop one and keep the other.
    w.client->events.queue_event(epoc::event(0x99, epoc::event_code_key));
    EXPECT_EQ(w.client->events.size(), 2u);

    // Showing a shown window changes nothing on the screen.
    w.screen()->flags = 0;
    EXPECT_EQ(w.cmd(win, win_set_visible, command_buffer::words(1)), 0);
    // The flags were zeroed just before the command, so even one bit set here would come from
    // showing a window that was already shown.
    EXPECT_EQ(w.screen()->flags, 0u);

    EXPECT_EQ(w.cmd(win, win_set_visible, command_buffer::words(0)), 0);
    EXPECT_FALSE(c->is_visible());
    // Hiding changes what the screen must show, so it marks the screen dirty for the next
    // composition.
    EXPECT_EQ(w.screen()->flags & epoc::screen::flag_dirty, epoc::screen::flag_dirty);
    // Of the two queued events, the one for 0x51 went with the window and the one for 0x99 stays.
    ASSERT_EQ(w.client->events.size(), 1u);
    EXPECT_EQ(w.client->events.get_event().handle, 0x99u);

    // A hidden parent hides its children too.
    EXPECT_EQ(w.cmd(win, win_set_visible, command_buffer::words(1)), 0);
    const u32 child = w.make_window(0x52, epoc::window_type_redraw, win);
    // The child needs its own activation; having a visible parent is not enough to make it
    // visible.
    EXPECT_EQ(w.cmd(child, win_activate), 0);
    EXPECT_TRUE(w.get(child)->is_visible());
    EXPECT_EQ(w.cmd(win, win_set_visible, command_buffer::words(0)), 0);
    // The child received no command of its own. Its visibility is worked out through its parent,
    // so it turns hidden together with it.
    EXPECT_FALSE(w.get(child)->is_visible());
}

TEST(window_canvas, activation_asks_for_a_redraw_and_showing_again_requeues_it) {
    canvas_world w;
    const u32 win = w.make_window(0x51);
    // The size is set before activation, so the redraw event that activation queues carries these
    // edges and not those of the screen.
    EXPECT_EQ(w.cmd(win, win_set_size, command_buffer::words(40, 30)), 0);
    EXPECT_EQ(w.cmd(win, win_activate), 0);
    auto redraws = w.drain_redraws();
    ASSERT_EQ(redraws.size(), 1u);
    EXPECT_EQ(redraws[0].handle, 0x51u);
    EXPECT_EQ(redraws[0].right, 40);
    EXPECT_EQ(redraws[0].bottom, 30);

    // Draining took the event from the queue but did not validate the region. A begin and end of
    // redraw would do that, and none was sent here, so showing the window again has something to
    // ask for.
    EXPECT_EQ(w.cmd(win, win_set_visible, command_buffer::words(0)), 0);
    EXPECT_EQ(w.cmd(win, win_set_visible, command_buffer::words(1)), 0);
    EXPECT_EQ(w.drain_redraws().size(), 1u); // the region is still invalid
}

TEST(window_canvas, redraw_brackets_invalid_regions_and_their_replies) {
    canvas_world w;
    const u32 win = w.make_window(0x51);
    EXPECT_EQ(w.cmd(win, win_set_size, command_buffer::words(5, 5)), 0);
    EXPECT_EQ(w.cmd(win, win_activate), 0);
    EXPECT_EQ(w.cmd(win, win_begin_redraw_full), 0);
    // Brackets do not nest. The second begin is refused with -14 and leaves the first one open, so
    // the single end below still succeeds.
    EXPECT_EQ(w.cmd(win, win_begin_redraw_full), -14);
    EXPECT_EQ(w.cmd(win, win_end_redraw), 0);
    w.drain_redraws();
    auto *c = w.get<epoc::redraw_msg_canvas>(win);
    EXPECT_TRUE(c->invalid_region.rects_.empty());

    // Outside the window: ignored; exactly the window: queued.
    EXPECT_EQ(w.cmd(win, win_invalidate, edges(0, 0, 10, 10)), 0);
    // A rectangle that reaches past the 5 by 5 window is not cut down to it: no part of it becomes
    // invalid, though the command still returns 0.
    EXPECT_TRUE(w.drain_redraws().empty());
    EXPECT_TRUE(c->invalid_region.rects_.empty());
    EXPECT_EQ(w.cmd(win, win_invalidate, edges(0, 0, 5, 5)), 0);
    EXPECT_EQ(w.drain_redraws().size(), 1u);

    // Three rectangles; n = 2 writes two of them, 32 bytes.
    EXPECT_EQ(w.cmd(win, win_begin_redraw_full), 0);
    EXPECT_EQ(w.cmd(win, win_end_redraw), 0);
    // Three single pixels on the diagonal with a gap between each pair, so the region holds them
    // as three separate rectangles.
    for (const auto &r : {edges(0, 0, 1, 1), edges(2, 2, 3, 3), edges(4, 4, 5, 5)}) {
        EXPECT_EQ(w.cmd(win, win_invalidate, r), 0);
    }
    EXPECT_EQ(w.cmd(win, win_get_invalid_region_count), 3);
    w.reply_buffer();
    EXPECT_EQ(w.cmd(win, win_get_invalid_region, command_buffer::words(2)), 0);
    // Two rectangles of four words each: 2 x 16 = 32 bytes.
    EXPECT_EQ(w.reply_length(), 32u);
    // Words 4 to 7 are the second rectangle, 2, 2, 3, 3. Word 8 would start the third and still
    // holds the filler, so exactly two were written.
    EXPECT_EQ(w.reply_word(4), 2);
    EXPECT_EQ(w.reply_word(7), 3);
    EXPECT_EQ(static_cast<u32>(w.reply_word(8)), 0xEEEEEEEEu);
    w.reply_buffer();
    EXPECT_EQ(w.cmd(win, win_get_invalid_region, command_buffer::words(9)), 0);
    // Nine were asked for and the region has three, so 3 x 16 = 48 bytes come back.
    EXPECT_EQ(w.reply_length(), 48u); // cut to the region
    // A negative count must be refused as such; taken as unsigned it would look like a huge one.
    EXPECT_EQ(w.cmd(win, win_get_invalid_region, command_buffer::words(-1)), -6);

    // A partial redraw leaves what it did not cover queued again at its end.
    w.drain_redraws();
    // The redrawn part, up to (3, 3), covers the first two pixels but not the one at (4, 4). While
    // the bracket is open nothing is queued; its end asks again for what is left, whose left edge
    // is 4.
    EXPECT_EQ(w.cmd(win, win_begin_redraw, edges(0, 0, 3, 3)), 0);
    EXPECT_TRUE(w.drain_redraws().empty());
    EXPECT_EQ(w.cmd(win, win_end_redraw), 0);
    const auto again = w.drain_redraws();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].left, 4);
}

TEST(window_canvas, drawing_in_a_redraw_leaves_only_older_pending_drawing) {
    canvas_world w;
    const u32 win = w.make_window(0x51);
    EXPECT_EQ(w.cmd(win, win_activate), 0);
    auto *c = w.get<epoc::redraw_msg_canvas>(win);
    epoc::gdi_store_command fill;
    fill.type = epoc::gdi_store_command_draw_rect;
    fill.payload.draw_rect.rect_ = rect(vec2(1, 1), vec2(2, 2));
    c->add_draw_command(fill); // outside a redraw: a non-redraw segment
    // A command drawn outside a redraw is kept twice: in the store, for later repaints, and in the
    // pending segment, for the next composition. Hence one segment here and one pending command.
    ASSERT_EQ(c->redraw_store.segments.size(), 1u);
    EXPECT_EQ(c->pending_commands().size(), 1u);

    EXPECT_EQ(w.cmd(win, win_begin_redraw_full), 0);
    c->add_draw_command(fill);
    c->add_draw_command(fill);
    // Inside the bracket the pending list still holds the older command, so 1 + 2 = 3.
    EXPECT_EQ(c->pending_commands().size(), 3u);
    EXPECT_EQ(w.cmd(win, win_end_redraw), 0);
    // The redraw's commands live in the store; it hid the older segment.
    EXPECT_EQ(c->pending_commands().size(), 1u);
    ASSERT_EQ(c->redraw_store.segments.size(), 1u);
    EXPECT_EQ(c->redraw_store.segments[0]->type, epoc::gdi_store_command_segment_redraw);
    // The full redraw covers the whole window, so the older segment beneath it is gone from the
    // store and only the redraw with its two fills is left.
    EXPECT_EQ(c->redraw_store.segments[0]->commands.size(), 2u);
    EXPECT_FALSE(c->is_in_redraw());
}

TEST(window_canvas, a_clip_in_force_opens_the_next_pending_segment) {
    canvas_world w;
    const u32 win = w.make_window(0x51);
    epoc::canvas_base *c = w.get(win);
    epoc::gdi_store_command clip;
    clip.type = epoc::gdi_store_command_set_clip_rect_single;
    clip.payload.clip_single.clip_rect = rect(vec2(0, 0), vec2(4, 4));
    epoc::gdi_store_command fill;
    fill.type = epoc::gdi_store_command_draw_rect;
    c->add_draw_command(clip);
    c->add_draw_command(fill);
    // Composition leaves the pending segment empty like this, so the next command has to open a
    // new one.
    c->pending_segment.reset(); // composed
    c->add_draw_command(fill);
    // One fill was added but two commands are present: the new segment starts with the clip set
    // earlier. Without it the segment would hold no trace of that clip, and the fill would be
    // replayed unclipped.
    ASSERT_EQ(c->pending_commands().size(), 2u);
    EXPECT_EQ(c->pending_commands()[0].type, epoc::gdi_store_command_set_clip_rect_single);
}

TEST(window_canvas, scrolling_invalidates_source_and_destination) {
    canvas_world w;
    const u32 win = w.make_window(0x51);
    EXPECT_EQ(w.cmd(win, win_set_size, command_buffer::words(40, 40)), 0);
    EXPECT_EQ(w.cmd(win, win_activate), 0);
    // The empty bracket validates what activation had made invalid, so the region checked at the
    // end comes from the scroll alone.
    EXPECT_EQ(w.cmd(win, win_begin_redraw_full), 0);
    EXPECT_EQ(w.cmd(win, win_end_redraw), 0);
    auto *c = w.get<epoc::redraw_msg_canvas>(win);
    // Op 33: the whole window moved by (0, 10).
    EXPECT_EQ(w.cmd(win, win_scroll, command_buffer::words(0, 0, 0, 0, 0, 10, 0, 0, 0, 0)), 0);
    // The source is the whole window. The destination, moved down to rows 10 to 50, counts only as
    // far as the window's 40 rows, so the two together are bounded by the window itself.
    EXPECT_EQ(c->invalid_region.bounding_rect(), rect(vec2(0, 0), vec2(40, 40)));
}

TEST(window_canvas, window_settings_table) {
    // Each row runs in a world of its own, built for the row's os, so no setting carries over to
    // the next row.
    struct setting_case {
        int os;
        u16 op;
        std::vector<u8> data;
        s32 status;
    };
    const epoc::display_mode color16m = epoc::display_mode_color16m;
    for (const setting_case &c : {
             // The accepted sizes lie between the refused 0 and 100; 99 is the largest one shown
             // to pass.
             setting_case{12, win_alloc_pointer_buffer, command_buffer::words(100), -6},
             setting_case{12, win_alloc_pointer_buffer, command_buffer::words(99), 0},
             setting_case{12, win_alloc_pointer_buffer, command_buffer::words(0), -6},
             setting_case{12, win_unknown, {}, 0},
             setting_case{12, win_fix_native_orientation, {}, 0},
         }) {
        canvas_world w(c.os);
        const u32 win = w.make_window(1);
        EXPECT_EQ(w.cmd(win, c.op, c.data), c.status) << c.op;
    }

    // Background colours: bytes 0 and 2 exchanged above epoc81a.
    for (const auto &[os, stored] : {std::pair{12, 0x00332211u}, std::pair{2, 0x00112233u}}) {
        canvas_world w(os);
        const u32 win = w.make_window(1);
        // With os 12 the 0x11 and 0x33 change places and the value is kept as 0x00332211; with os
        // 2 it is kept as sent.
        EXPECT_EQ(w.cmd(win, win_set_background_color, command_buffer::words(0x00112233)), 0);
        EXPECT_EQ(w.get(win)->clear_color, stored) << os;
        EXPECT_EQ(w.cmd(win, win_background_color_or_none), 0);
        EXPECT_FALSE(w.get(win)->clear_color_enable);
    }

    // A mode with more colours than the screen's falls back to the screen's
    // where the mode can change at all.
    canvas_world old(5);
    const u32 win = old.make_window(1);
    // The screen's mode is lowered before asking for more colours. The command's return value is
    // the mode granted, not a status, so the test compares it with a display mode.
    old.screen()->display_mode = epoc::display_mode_color64k;
    EXPECT_EQ(old.cmd(win, win_required_display_mode, command_buffer::words(color16m)),
              static_cast<s32>(epoc::display_mode_color64k));

    // Fixing the orientation after activation changes nothing.
    canvas_world late;
    const u32 a = late.make_window(1);
    EXPECT_EQ(late.cmd(a, win_activate), 0);
    // The command returns 0 even when it comes too late, so only the flag on the canvas tells
    // whether it took effect.
    EXPECT_EQ(late.cmd(a, win_fix_native_orientation), 0);
    EXPECT_EQ(late.get(a)->flags & epoc::canvas_base::flag_fixed_native_orientation, 0u);
}

TEST(window_canvas, pacing_waits_for_the_next_refresh_tick) {
    struct pacing_case {
        u64 now;
        u64 due;
    };
    // At 30 refreshes a second a tick is 1,000,000 / 30 = 33,333 microseconds, rounded down. The
    // due time is the first multiple after now: 40,000 waits for 66,666, and standing exactly on
    // 33,333 also waits for 66,666 rather than for no time.
    for (const pacing_case &p : {pacing_case{33'333, 66'666}, pacing_case{0, 33'333}, pacing_case{40'000, 66'666}}) {
        canvas_world w;
        const u32 win = w.make_window(1);
        EXPECT_EQ(w.cmd(win, win_activate), 0);
        epoc::canvas_base *c = w.get(win);
        w.screen()->refresh_rate = 30;
        w.h.set_clock(p.now);
        // Assigned and not or-ed, so any update already pending is cleared and the bit checked
        // below was set by this call.
        w.screen()->flags = epoc::screen::flag_visible_regions_stale;
        // The call returns the time left to wait, while the canvas keeps the absolute time: now at
        // 40,000 and due at 66,666 gives 26,666.
        EXPECT_EQ(c->schedule_update(nullptr, true), p.due - p.now) << p.now;
        EXPECT_EQ(c->next_update_us, p.due);
        EXPECT_EQ(w.screen()->flags & epoc::screen::flag_update_pending, epoc::screen::flag_update_pending);
    }

    // A window nobody can see is not paced.
    canvas_world w;
    // Never activated, so it is not visible: the wait is 0 even though the call is the same as
    // above.
    const u32 win = w.make_window(1);
    EXPECT_EQ(w.get(win)->schedule_update(nullptr, true), 0u);
}

TEST(window_canvas, visibility_reports_tell_full_partial_and_none) {
    canvas_world w;
    const u32 win = w.make_window(0x51);
    EXPECT_EQ(w.cmd(win, win_set_extent, command_buffer::words(0, 0, 50, 50)), 0);
    EXPECT_EQ(w.cmd(win, win_activate), 0);
    epoc::canvas_base *c = w.get(win);
    // Sets the visible region by hand instead of walking the screen's windows, asks for a report
    // and empties the queue. It returns the state of the last visibility event for 0x51, or 0 when
    // there was none, which matches none of the three states expected below.
    const auto state_after = [&](const common::region &visible) {
        c->visible_region = visible;
        c->report_visiblity_change(true);
        u32 state = 0;
        while (w.client->events.size() != 0) {
            const epoc::event evt = w.client->events.get_event();
            // Type 25 is the visibility event; its state is the first four bytes of the event's
            // raw data, hence the memcpy.
            if (evt.type == 25 && evt.handle == 0x51) {
                std::memcpy(&state, evt.data, 4);
            }
        }
        return state;
    };
    EXPECT_EQ(w.cmd(win, win_enable_visibility_events), 0);
    common::region full;
    full.add_rect(rect(vec2(0, 0), vec2(50, 50)));
    common::region part = full;
    // One corner pixel is taken out: 2,499 of the 2,500 pixels are still visible, and that already
    // counts as partial.
    part.eliminate(rect(vec2(49, 49), vec2(1, 1)));
    EXPECT_EQ(state_after(full), 5u);
    EXPECT_EQ(state_after(part), 1u);
    EXPECT_EQ(state_after(common::region()), 2u);
}

// Op 117 schedules one delayed report; a window destroyed first leaves no
// report behind to reach it.
TEST(window_canvas, visibility_events_report_after_the_delay_once) {
    canvas_world w;
    const u32 win = w.make_window(0x51);
    EXPECT_EQ(w.cmd(win, win_set_extent, command_buffer::words(0, 0, 50, 50)), 0);
    EXPECT_EQ(w.cmd(win, win_activate), 0);
    const auto drain_reports = [&] {
        int reports = 0;
        while (w.client->events.size() != 0) {
            reports += w.client->events.get_event().type == 25 ? 1 : 0;
        }
        return reports;
    };
    // Clears whatever creating and activating the window queued, so the counts below cover only
    // the reports under test.
    drain_reports();
    EXPECT_EQ(w.cmd(win, win_enable_visibility_events), 0);
    // Asking a second time while a report is still scheduled adds no second one, as the single
    // entry below shows.
    EXPECT_EQ(w.cmd(win, win_enable_visibility_events), 0);
    ASSERT_EQ(w.ws->visibility_reports.size(), 1u);
    EXPECT_EQ(drain_reports(), 0);
    // Delivers the scheduled report directly instead of waiting for its delay. Delivery also
    // removes the entry, which is why the map is empty afterwards.
    w.ws->deliver_visibility_report(w.ws->visibility_reports.begin()->first);
    EXPECT_EQ(drain_reports(), 1);
    EXPECT_TRUE(w.ws->visibility_reports.empty());

    const u32 other = w.make_window(0x52);
    EXPECT_EQ(w.cmd(other, win_activate), 0);
    EXPECT_EQ(w.cmd(other, win_enable_visibility_events), 0);
    ASSERT_EQ(w.ws->visibility_reports.size(), 1u);
    // The report is still scheduled when the window goes. Destroying the window must drop it, or a
    // later delivery would be aimed at a window that no longer exists.
    EXPECT_EQ(w.cmd(other, win_destroy), 0);
    EXPECT_TRUE(w.ws->visibility_reports.empty());
}

// A translucent canvas leaves the window behind it its region (and the
// direct screen access that follows it); an opaque one takes it. Each later
// change of a region is reported when the regions are walked again.
TEST(window_canvas, a_translucent_canvas_over_a_window_leaves_it_visible_and_changes_are_reported) {
    for (const bool translucent : {true, false}) {
        SCOPED_TRACE(translucent ? "translucent" : "opaque");
        canvas_world w;
        const u32 back = w.make_window(0x51);
        EXPECT_EQ(w.cmd(back, win_set_extent, command_buffer::words(0, 0, 50, 50)), 0);
        EXPECT_EQ(w.cmd(back, win_activate), 0);
        EXPECT_EQ(w.cmd(back, win_enable_visibility_events), 0);
        // The first report, due from enabling the events, is delivered and drained here, so the
        // states collected at the end come only from the front window's arrival.
        w.ws->deliver_visibility_report(w.ws->visibility_reports.begin()->first);
        while (w.client->events.size() != 0) {
            w.client->events.get_event();
        }

        // A window made later goes in front of its siblings, and this one gets the same extent, so
        // it covers the back window completely.
        const u32 front = w.make_window(0x52);
        EXPECT_EQ(w.cmd(front, win_set_extent, command_buffer::words(0, 0, 50, 50)), 0);
        if (translucent) {
            // Has to be set before the regions are walked, because the walk decides by it whether
            // this window takes its area from those behind.
            w.get(front)->flags |= epoc::canvas_base::flag_transparent;
        }
        EXPECT_EQ(w.cmd(front, win_activate), 0);
        w.screen()->recalculate_visible_regions(false);
        EXPECT_EQ(w.get(front)->visible_region.bounding_rect(), rect(vec2(0, 0), vec2(50, 50)));
        if (translucent) {
            EXPECT_EQ(w.get(back)->visible_region.bounding_rect(), rect(vec2(0, 0), vec2(50, 50)));
        } else {
            EXPECT_TRUE(w.get(back)->visible_region.rects_.empty());
        }

        // The opaque front hides it: one report, not visible, without waiting.
        std::vector<u32> states;
        while (w.client->events.size() != 0) {
            const epoc::event evt = w.client->events.get_event();
            if (evt.type == 25 && evt.handle == 0x51) {
                u32 state = 0;
                std::memcpy(&state, evt.data, 4);
                states.push_back(state);
            }
        }
        // With a translucent front the back window's region never changed, so nothing is reported.
        // With an opaque one it went from fully visible to hidden, which is exactly one event with
        // state 2.
        EXPECT_EQ(states, translucent ? std::vector<u32>{} : std::vector<u32>{2u});
    }
}

TEST(window_canvas, surfaces_attach_configure_and_detach_through_commands) {
    canvas_world w;
    const u32 win = w.make_window(0x51);
    EXPECT_EQ(w.cmd(win, win_set_extent, command_buffer::words(0, 0, 64, 48)), 0);
    EXPECT_EQ(w.cmd(win, win_activate), 0);
    epoc::canvas_base *c = w.get(win);
    auto surface = std::make_shared<epoc::window_surface>();
    surface->handle_size = vec2(32, 16);
    // The server's surface table gives out the id that commands use to name the surface. The test
    // keeps its own shared pointer, so the attachment can be compared by identity.
    const epoc::surface_id id = w.ws->surfaces.add(surface);
    const auto id_bytes = command_buffer::words(id[0], id[1], id[2], id[3]);

    // Three of the id's four words are too short a command, -6. Four words naming no known surface
    // are well formed but find nothing, -1.
    EXPECT_EQ(w.cmd(win, win_set_background_surface, command_buffer::words(id[0], id[1], id[2])), -6);
    EXPECT_EQ(w.cmd(win, win_set_background_surface, command_buffer::words(9, 9, 9, 9)), -1);
    w.reply_buffer();
    // Nothing has been attached yet, so there is no configuration to read. The reply buffer is
    // valid, which leaves the missing surface as the reason for -1.
    EXPECT_EQ(w.cmd(win, win_get_surface_configuration, command_buffer::words(60)), -1);
    EXPECT_EQ(w.cmd(win, win_set_background_surface, id_bytes), 0);
    EXPECT_EQ(c->background_attachment.surface, surface);
    EXPECT_EQ(c->flags & epoc::canvas_base::flag_content_changed, 0u); // paced at once

    struct config_case {
        u32 size;
        u32 orientation;
        u32 flip;
        std::optional<u32> redraw;
        s32 status;
    };
    // Sizes 57 and 59 end inside a word and are refused, while 56, 60 and 64 pass, so the flip
    // word may be absent and extra bytes may follow. Orientation 4 is out of range, a flip is
    // answered with -5, and the last row lacks the redraw word.
    for (const config_case &k : {config_case{57, 0, 0, 1, -6}, config_case{59, 0, 0, 1, -6},
                                 config_case{56, 0, 0, 1, 0}, config_case{60, 0, 0, 1, 0},
                                 config_case{64, 0, 0, 1, 0}, config_case{60, 4, 0, 1, -6},
                                 config_case{60, 0, 1, 1, -5}, config_case{60, 0, 0, std::nullopt, -6}}) {
        EXPECT_EQ(w.cmd(win, win_set_surface_configuration,
                        surface_record(k.size, id, k.orientation, k.flip, k.redraw)),
                  k.status)
            << k.size << " " << k.orientation << " " << k.flip;
    }

    // Orientation 1 is 270 degrees and reads back as 1; the extent is kept.
    EXPECT_EQ(w.cmd(win, win_set_surface_configuration,
                    surface_record(60, id, 1, 0, 0, rect(vec2(2, 3), vec2(10, 20)))),
              0);
    EXPECT_EQ(c->background_attachment.config.rotation, 270);
    w.reply_buffer();
    EXPECT_EQ(w.cmd(win, win_get_surface_configuration, command_buffer::words(60)), 0);
    ASSERT_EQ(w.reply_length(), 60u);
    EXPECT_EQ(w.reply_word(0), 60);
    EXPECT_EQ(static_cast<u32>(w.reply_word(1)), id[0]);
    EXPECT_EQ(w.reply_word(5), 1);
    // The extent was given as a position and size but reads back as edges: (2, 3) with 10 by 20
    // becomes 2, 3, 12, 23.
    EXPECT_EQ(std::vector<s32>({w.reply_word(6), w.reply_word(7), w.reply_word(8), w.reply_word(9)}),
              std::vector<s32>({2, 3, 12, 23}));
    // No source area: the whole surface.
    EXPECT_EQ(std::vector<s32>({w.reply_word(10), w.reply_word(11), w.reply_word(12), w.reply_word(13)}),
              std::vector<s32>({0, 0, 32, 16}));
    w.reply_buffer();
    EXPECT_EQ(w.cmd(win, win_get_surface_configuration, command_buffer::words(24)), 0);
    // The caller's size decides how much is written: 24 bytes are the first six words, up to and
    // including the orientation.
    EXPECT_EQ(w.reply_length(), 24u);

    // Removal needs its redraw word too. The refused command leaves the surface attached, so the
    // one after it still has something to remove.
    EXPECT_EQ(w.cmd(win, win_remove_background_surface), -6);
    EXPECT_EQ(w.cmd(win, win_remove_background_surface, command_buffer::words(1)), 0);
    EXPECT_EQ(c->background_attachment.surface, nullptr);
}

// The colour words a blank window's composition records.
struct blank_draw {
    bool drew = false;
    std::vector<vec4> brushes;
    int rectangles = 0;
    int bitmaps = 0;
};

// Lets the canvas record into a builder of its own and then reads the command list back, so no
// driver is needed to see what was drawn. The result of draw is kept apart from the counts,
// because a canvas can report drawing without having filled anything.
blank_draw compose(epoc::canvas_base *c) {
    drivers::graphics_command_builder builder;
    blank_draw out;
    out.drew = c->draw(builder);
    drivers::command_list list = builder.take_command_list();
    for (u64 i = 0; i < list.size_; ++i) {
        const drivers::command &cmd = list.commands_[i];
        if (cmd.opcode_ == drivers::graphics_driver_set_brush_color) {
            // A brush colour is packed as two 32-bit values in each 64-bit word, the low half
            // first: red 0x10 and green 0x20 arrive as 0x0000002000000010, with blue and alpha in
            // the second word.
            const auto lo = [](u64 v) { return static_cast<s32>(v & 0xFFFFFFFF); };
            const auto hi = [](u64 v) { return static_cast<s32>(v >> 32); };
            out.brushes.emplace_back(lo(cmd.data_[0]), hi(cmd.data_[0]), lo(cmd.data_[1]), hi(cmd.data_[1]));
        } else if (cmd.opcode_ == drivers::graphics_driver_draw_rectangle) {
            ++out.rectangles;
        } else if (cmd.opcode_ == drivers::graphics_driver_draw_bitmap) {
            ++out.bitmaps;
        }
    }
    return out;
}

TEST(window_canvas, blank_windows_fill_their_background_colour_on_dirty_screens) {
    canvas_world w;
    const u32 win = w.make_window(0x51, epoc::window_type_blank);
    auto *c = w.get<epoc::blank_canvas>(win);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(w.cmd(win, win_set_extent, command_buffer::words(10, 10, 20, 20)), 0);
    EXPECT_EQ(w.cmd(win, win_set_background_color, command_buffer::words(0x80102030)), 0);
    EXPECT_EQ(w.cmd(win, win_activate), 0);
    EXPECT_FALSE(compose(c).drew); // no visible region yet
    w.screen()->recalculate_visible_regions(false);
    ASSERT_FALSE(c->visible_region.rects_.empty());

    // The same colour is composed in two screen modes. Without alpha in the mode the fill is
    // opaque, 255; with it, the colour's own top byte, 0x80, is used.
    for (const auto &[mode, alpha] :
         {std::pair{epoc::display_mode_color16m, 255}, std::pair{epoc::display_mode_color16ma, 0x80}}) {
        w.screen()->display_mode = mode;
        w.screen()->flags |= epoc::screen::flag_dirty;
        const blank_draw d = compose(c);
        EXPECT_TRUE(d.drew);
        ASSERT_EQ(d.brushes.size(), 1u);
        // Guest 0xAARRGGBB: red 0x10, green 0x20, blue 0x30.
        EXPECT_EQ(d.brushes[0], vec4(0x10, 0x20, 0x30, alpha));
        EXPECT_EQ(d.rectangles, 1);
    }

    // A clean screen with unchanged surfaces: nothing.
    w.screen()->flags &= ~epoc::screen::flag_dirty;
    // The same window and colour as before, with the dirty bit taken away: a blank window has no
    // reason of its own to fill again.
    EXPECT_FALSE(compose(c).drew);

    // No clear colour: nothing filled, yet it reports drawing.
    EXPECT_EQ(w.cmd(win, win_background_color_or_none), 0);
    w.screen()->flags |= epoc::screen::flag_dirty;
    const blank_draw none = compose(c);
    EXPECT_TRUE(none.drew);
    EXPECT_EQ(none.rectangles, 0);

    // On a clean screen a new surface frame alone brings a fill and the frame.
    EXPECT_EQ(w.cmd(win, win_set_background_color, command_buffer::words(0x80102030)), 0);
    // A frame already in the surface's own bitmap (as EGL leaves it).
    auto surface = std::make_shared<epoc::window_surface>();
    surface->handle = 77;
    surface->handle_is_bitmap = true;
    surface->handle_size = vec2(8, 8);
    // Counts one frame and publishes it in one step, so the surface has a frame that this window
    // has not shown yet.
    surface->published_frame = ++surface->frame_counter;
    c->attach_surface(surface, epoc::surface_configuration{}, false);
    // Cleared after attaching the surface, so the new frame is the only thing left that can make
    // the window draw.
    w.screen()->flags &= ~epoc::screen::flag_dirty;
    const blank_draw framed = compose(c);
    EXPECT_TRUE(framed.drew);
    // The background is filled even on a clean screen, as the frame is drawn together with it: one
    // rectangle and one bitmap.
    EXPECT_EQ(framed.rectangles, 1);
    EXPECT_EQ(framed.bitmaps, 1);
    EXPECT_FALSE(compose(c).drew); // that frame was seen

        // Drawing into a blank window keeps nothing.
    epoc::gdi_store_command fill;
    fill.type = epoc::gdi_store_command_draw_rect;
    c->add_draw_command(fill);
    EXPECT_EQ(c->pending_segment, nullptr);
}

TEST(window_canvas, composition_replays_finished_segments_and_the_pending_drawing_once) {
    canvas_world w;
    const u32 win = w.make_window(0x51);
    EXPECT_EQ(w.cmd(win, win_set_extent, command_buffer::words(0, 0, 20, 20)), 0);
    EXPECT_EQ(w.cmd(win, win_activate), 0);
    auto *c = w.get<epoc::redraw_msg_canvas>(win);
    // Without this walk the window would have no visible region to compose into.
    w.screen()->recalculate_visible_regions(false);
    epoc::gdi_store_command fill;
    fill.type = epoc::gdi_store_command_draw_rect;
    fill.payload.draw_rect.color = vec4(1, 2, 3, 255);
    fill.payload.draw_rect.rect_ = rect(vec2(1, 1), vec2(4, 4));

    EXPECT_EQ(w.cmd(win, win_begin_redraw_full), 0);
    c->add_draw_command(fill);
    EXPECT_EQ(w.cmd(win, win_end_redraw), 0);
    EXPECT_EQ(c->pending_segment, nullptr); // the redraw lives in the store
    // The store now has two segments, the finished redraw and this fill, and the fill is held a
    // second time as pending.
    c->add_draw_command(fill);              // outside a redraw: store and pending

    const auto rectangles = [&](u32 screen_flags) {
        // Replaces the flags completely, so each count depends only on the flags passed in and not
        // on what an earlier composition left.
        w.screen()->flags = screen_flags;
        drivers::graphics_command_builder builder;
        EXPECT_TRUE(c->draw(builder));
        drivers::command_list list = builder.take_command_list();
        int n = 0;
        for (u64 i = 0; i < list.size_; ++i) {
            n += list.commands_[i].opcode_ == drivers::graphics_driver_draw_rectangle;
        }
        return n;
    };
    // Dirty: both store segments; pending too: its drawing once more, then gone.
    EXPECT_EQ(rectangles(epoc::screen::flag_dirty | epoc::screen::flag_update_pending), 3);
    EXPECT_EQ(c->pending_segment, nullptr);
    // With only an update pending the store is not replayed, and the pending drawing was used up
    // by the composition before. Draw still returns true, which the lambda checks.
    EXPECT_EQ(rectangles(epoc::screen::flag_update_pending), 0);
    // The store is not used up by replaying it: both segments are drawn again, and the pending
    // copy no longer adds a third.
    EXPECT_EQ(rectangles(epoc::screen::flag_dirty), 2);

    // Hidden windows are not composed.
    EXPECT_EQ(w.cmd(win, win_set_visible, command_buffer::words(0)), 0);
    drivers::graphics_command_builder builder;
    EXPECT_FALSE(c->draw(builder));
}

// Growing a redraw window: the part it exposes, and whether composing fills
// it with the background, by the screen's padded scanlines (epoc95 and
// later), AUTOCLEAR, FLICKERFREEREDRAW and BLTOFFSCREENBITMAP.
TEST(window_canvas, exposed_parts_and_their_fill_follow_the_screen_settings) {
    struct row {
        const char *name;
        bool padded, auto_clear, flicker_free, blt_offscreen;
        bool exposed; // the whole new size (else nothing)
        bool filled;
    };
    // In the padded rows the new size is exposed and AUTOCLEAR decides the fill. In the plain rows
    // AUTOCLEAR does not decide: two fill without it, and the one that has it fills nothing
    // because the off-screen copy is on.
    const row rows[] = {
        {"padded with AUTOCLEAR", true, true, false, true, true, true},
        {"padded without AUTOCLEAR", true, false, false, true, true, false},
        {"padded, flicker-free", true, true, true, false, true, true},
        {"plain, both off", false, false, false, false, true, true},
        {"plain, off-screen copy", false, true, false, true, false, false},
        {"plain, flicker-free", false, false, true, false, true, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        canvas_world w;
        epoc::screen *scr = w.screen();
        // Takes out just the two bits under test, so the screen's other flags keep the values they
        // started with.
        const u32 kept = scr->flags & ~(epoc::screen::flag_buffer_lines_padded | epoc::screen::flag_auto_clear);
        scr->flags = kept | (r.padded ? epoc::screen::flag_buffer_lines_padded : 0u) |
                     (r.auto_clear ? epoc::screen::flag_auto_clear : 0u);
        scr->config.flicker_free_redraw = r.flicker_free;
        scr->config.blt_offscreen_bitmap = r.blt_offscreen;
        const u32 win = w.make_window(0x51);
        EXPECT_EQ(w.cmd(win, win_set_extent, command_buffer::words(0, 0, 20, 20)), 0);
        EXPECT_EQ(w.cmd(win, win_activate), 0);
        EXPECT_EQ(w.cmd(win, win_begin_redraw_full), 0);
        EXPECT_EQ(w.cmd(win, win_end_redraw), 0);
        auto *c = w.get<epoc::redraw_msg_canvas>(win);
        // Drops whatever creating and activating the window exposed, so the region checked next
        // comes from the growth alone.
        c->exposed_region = common::region();

        EXPECT_EQ(w.cmd(win, win_set_extent, command_buffer::words(0, 0, 40, 30)), 0);
        if (r.exposed) {
            // From 20 by 20 to 40 by 30 the whole new area counts as exposed, not just the strips
            // that were added.
            EXPECT_EQ(c->exposed_region.bounding_rect(), rect(vec2(0, 0), vec2(40, 30)));
        } else {
            EXPECT_TRUE(c->exposed_region.rects_.empty());
        }
        // A bracket without any drawing: no client rectangle reaches the command list, so each
        // rectangle counted below is a background fill.
        EXPECT_EQ(w.cmd(win, win_begin_redraw_full), 0);
        EXPECT_EQ(w.cmd(win, win_end_redraw), 0);
        scr->recalculate_visible_regions(false);
        scr->flags |= epoc::screen::flag_dirty;
        drivers::graphics_command_builder builder;
        ASSERT_TRUE(c->draw(builder));
        drivers::command_list list = builder.take_command_list();
        int fills = 0;
        for (u64 i = 0; i < list.size_; ++i) {
            fills += list.commands_[i].opcode_ == drivers::graphics_driver_draw_rectangle;
        }
        EXPECT_EQ(fills, r.filled ? 1 : 0);
        // Composing uses up the exposed region whether or not it was filled, so the next
        // composition does not fill it over fresh drawing.
        EXPECT_TRUE(c->exposed_region.rects_.empty());
    }
}

TEST(window_canvas, old_drawing_is_pruned_and_repainted_or_flattened_without_stored_redraws) {
    for (const bool no_storing : {false, true}) {
        canvas_world w;
        // Set before the window is made and drawn into, so the whole test runs under one way of
        // storing.
        if (no_storing) {
            w.ws->flags |= window_server::flag_no_redraw_storing;
        }
        const u32 win = w.make_window(0x51);
        EXPECT_EQ(w.cmd(win, win_set_extent, command_buffer::words(0, 0, 20, 20)), 0);
        EXPECT_EQ(w.cmd(win, win_activate), 0);
        auto *c = w.get<epoc::redraw_msg_canvas>(win);
        epoc::gdi_store_command fill;
        fill.type = epoc::gdi_store_command_draw_rect;
        fill.payload.draw_rect.rect_ = rect(vec2(2, 2), vec2(4, 4));
        // Each small redraw ends a non-redraw segment without hiding it.
        for (int i = 0; i < 21; ++i) {
            // The fill covers (2, 2) to (6, 6) and the redraw only the pixel at (0, 0), so the
            // redraw closes the segment but cannot replace it. After 21 rounds the store is full
            // of old segments.
            c->add_draw_command(fill);
            EXPECT_EQ(w.cmd(win, win_begin_redraw, edges(0, 0, 1, 1)), 0);
            EXPECT_EQ(w.cmd(win, win_end_redraw), 0);
        }
        w.drain_redraws();
        // Taken right before the fill that triggers the pruning, after the queue was drained, so a
        // new texture or redraw event can be put down to that one command.
        const std::size_t textures_before = w.driver.bitmaps.size();
        c->add_draw_command(fill);
        if (no_storing) {
            // Without stored redraws the old segments are flattened into one new texture, and a
            // redraw segment at the front of the store draws it. The picture is kept, so the
            // client is not asked for anything.
            const auto &front = c->redraw_store.segments.front();
            EXPECT_EQ(front->type, epoc::gdi_store_command_segment_redraw);
            ASSERT_EQ(front->commands.size(), 1u);
            EXPECT_EQ(front->commands[0].type, epoc::gdi_store_command_draw_raw_texture);
            EXPECT_EQ(w.driver.bitmaps.size(), textures_before + 1);
            EXPECT_TRUE(w.drain_redraws().empty());
        } else {
            EXPECT_EQ(w.driver.bitmaps.size(), textures_before);
            // Otherwise the old drawing is dropped and the client is asked to repaint the whole 20
            // by 20 window; no texture is made.
            const auto asked = w.drain_redraws();
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0].right, 20);
            EXPECT_EQ(asked[0].bottom, 20);
        }
    }
}

TEST(window_canvas, backed_up_windows_replay_into_their_texture_once_per_update) {
    canvas_world w;
    const u32 win = w.make_window(0x51, epoc::window_type_backed_up);
    auto *c = w.get<epoc::bitmap_backed_canvas>(win);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(w.cmd(win, win_set_extent, command_buffer::words(0, 0, 30, 20)), 0);
    EXPECT_EQ(w.cmd(win, win_activate), 0);
    // The backing texture takes the window's size, so the extent has to be set before this call.
    c->prepare_for_draw();
    ASSERT_NE(c->backing_texture, 0u);
    EXPECT_EQ(w.driver.bitmaps.at(c->backing_texture).size, vec2(30, 20));
    EXPECT_EQ(w.cmd(win, 56), -4); // no server bitmap can be made yet
    EXPECT_EQ(w.cmd(win, 57), 0);

    // A batch without drawing submits nothing.
    const int lists = w.driver.lists;
    c->try_update(nullptr);
    // The number of lists submitted stands for work sent to the driver: an update with nothing
    // pending must leave it unchanged.
    EXPECT_EQ(w.driver.lists, lists);
    epoc::gdi_store_command fill;
    fill.type = epoc::gdi_store_command_draw_rect;
    fill.payload.draw_rect.rect_ = rect(vec2(1, 1), vec2(4, 4));
    c->add_draw_command(fill);
    c->try_update(nullptr);
    // One fill, one list. Clearing the pending segment and the changed flag afterwards keeps the
    // next update from replaying the same drawing into the texture.
    EXPECT_EQ(w.driver.lists, lists + 1);
    EXPECT_EQ(c->pending_segment, nullptr);
    EXPECT_EQ(c->flags & epoc::canvas_base::flag_content_changed, 0u);

    // Scrolling by nothing, or from outside the clip, moves nothing.
    EXPECT_FALSE(c->scroll(rect(vec2(0, 0), vec2(30, 20)), vec2(0, 0), rect(vec2(0, 0), vec2(30, 20))));
    // The arguments are the clip, the offset and the source. The source covers x from 20 to 25,
    // and moving it down by 2 leaves it clear of a clip that ends at 10.
    EXPECT_FALSE(c->scroll(rect(vec2(0, 0), vec2(10, 10)), vec2(0, 2), rect(vec2(20, 12), vec2(5, 5))));
    EXPECT_EQ(c->scroll_scratch, 0u);
    // Eighteen rows moved down by 2 end at row 20, just inside the texture. This is the first
    // scroll that moves pixels, so it is also the first to need the scratch texture.
    EXPECT_TRUE(c->scroll(rect(vec2(0, 0), vec2(30, 20)), vec2(0, 2), rect(vec2(0, 0), vec2(30, 18))));
    EXPECT_NE(c->scroll_scratch, 0u);

    // A resize drops the scratch and resizes the texture at the next drawing.
    EXPECT_EQ(w.cmd(win, win_set_size, command_buffer::words(40, 40)), 0);
    // The scratch goes as soon as the size changes, but the backing texture keeps its old size
    // until the next prepare_for_draw.
    EXPECT_EQ(c->scroll_scratch, 0u);
    c->prepare_for_draw();
    EXPECT_EQ(w.driver.bitmaps.at(c->backing_texture).size, vec2(40, 40));

    w.screen()->recalculate_visible_regions(false);
    drivers::graphics_command_builder builder;
    EXPECT_TRUE(c->draw(builder));
    EXPECT_EQ(w.cmd(win, win_set_visible, command_buffer::words(0)), 0);
    EXPECT_FALSE(c->draw(builder));
}

TEST(window_canvas, top_canvases_anchor_positions_and_redraw_priorities) {
    canvas_world w;
    // The session looks objects up by handle and returns their base type. The cast gives null for
    // anything that is not a group, so the check below covers a wrong handle as well as a missing
    // one.
    auto *g = dynamic_cast<epoc::window_group *>(w.client->get_object(w.group));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->top->absolute_position(), vec2(0, 0));
    // Starts at -1 so that the 0 read back is known to have been written by the call.
    int level = -1;
    EXPECT_EQ(g->top->redraw_priority(&level), 0);
    EXPECT_EQ(level, 0);
    // Windows: their place among siblings in the next nibble.
    const u32 a = w.make_window(1);
    const u32 b = w.make_window(2);
    // The later window is in front and has place 0, which pushes the earlier one to 1. The level
    // is optional, so null may be passed when it is not wanted.
    EXPECT_EQ(w.get(b)->redraw_priority(nullptr), 0); // front-most
    EXPECT_EQ(w.get(a)->redraw_priority(nullptr), 1);
}

// A redraw window and a blank window composed on the OpenGL driver (llvmpipe
// on a headless EGL context) and read back: the blank window's background,
// the redraw window's fills over its own, black elsewhere; a frame with
// nothing dirty keeps those pixels.
TEST(window_canvas, a_redraw_and_a_blank_window_compose_on_the_gl_driver) {
    drivers::test::ogl_driver_harness gl;
    TAVRIN_REQUIRE_GL(gl.gl());
    ASSERT_TRUE(gl.ready());
    // Declared after the harness and so destroyed before it: the windows go while the driver they
    // drew with still exists.
    canvas_world w;
    // Replaces the recording driver with the real one, so composition makes pixels that can be
    // read back.
    w.drv = gl.driver();
    epoc::screen *scr = w.screen();
    const vec2 size = scr->current_mode().size;
    // Gives the screen a target texture of its mode's size; composition draws into it and the
    // comparison reads from it.
    scr->use_bitmap(gl.driver(), drivers::create_bitmap(gl.driver(), size, 32, 24), size);
    ASSERT_NE(scr->screen_texture, 0u);

    // Spans (100, 120) to (160, 170), well clear of the redraw window's (10, 20) to (50, 50), so
    // each window's pixels can be checked without one covering the other.
    const u32 blank = w.make_window(0x52, epoc::window_type_blank);
    EXPECT_EQ(w.cmd(blank, win_set_extent, command_buffer::words(100, 120, 60, 50)), 0);
    EXPECT_EQ(w.cmd(blank, win_set_background_color, command_buffer::words(0xFF808080u)), 0);
    EXPECT_EQ(w.cmd(blank, win_activate), 0);
    const u32 win = w.make_window(0x51);
    EXPECT_EQ(w.cmd(win, win_set_extent, command_buffer::words(10, 20, 40, 30)), 0);
    EXPECT_EQ(w.cmd(win, win_activate), 0);
    auto *c = w.get<epoc::redraw_msg_canvas>(win);
    ASSERT_NE(c, nullptr);
    const auto fill = [](rect r, vec4 colour) {
        epoc::gdi_store_command cmd;
        cmd.type = epoc::gdi_store_command_draw_rect;
        cmd.payload.draw_rect.color = colour;
        cmd.payload.draw_rect.rect_ = r;
        return cmd;
    };
    EXPECT_EQ(w.cmd(win, win_begin_redraw_full), 0);
    auto white = fill(rect(vec2(0, 0), vec2(40, 30)), vec4(255, 255, 255, 255));
    auto green = fill(rect(vec2(5, 5), vec2(10, 8)), vec4(0, 255, 0, 255));
    c->add_draw_command(white);
    // Must come after the white fill, which covers the whole window and would otherwise hide it.
    c->add_draw_command(green);
    EXPECT_EQ(w.cmd(win, win_end_redraw), 0);

    // The expected picture is painted by hand on opaque black in screen coordinates: the green
    // fill at (5, 5) in a window at (10, 20) belongs at (15, 25).
    window_test::expected_picture picture(size, 0xFF000000u);
    const auto paint = [&](const rect &r, u32 colour) { picture.paint(r, colour); };
    paint(rect(vec2(100, 120), vec2(60, 50)), 0xFF808080u);
    paint(rect(vec2(10, 20), vec2(40, 30)), 0xFFFFFFFFu);
    paint(rect(vec2(15, 25), vec2(10, 8)), 0xFF00FF00u);
    const auto mismatches = [&] { return picture.mismatches(gl.driver(), scr->screen_texture); };

    // The regions were never walked in this test, so they are marked stale along with the dirty
    // bit for redraw to work them out before composing.
    scr->flags |= epoc::screen::flag_dirty | epoc::screen::flag_visible_regions_stale;
    scr->redraw(gl.driver());
    EXPECT_EQ(mismatches(), 0u);
    // Nothing dirty: only depth and stencil are cleared, and no window draws again.
    scr->redraw(gl.driver());
    // The first redraw used up the dirty state, so this one composes no window. Clearing the
    // colour here would turn the picture black and show up as mismatches.
    EXPECT_EQ(mismatches(), 0u);
}

// A record drawn outside a redraw lands in both the store and the pending
// segment; the second takes the caller's record, so each copy must still own
// the points it replays after the caller's record is gone.
TEST(window_canvas, both_stores_keep_a_whole_record_after_the_callers_goes) {
    for (const bool no_storing : {false, true}) {
        SCOPED_TRACE(no_storing ? "without stored redraws" : "stored redraws");
        canvas_world w;
        if (no_storing) {
            w.ws->flags |= window_server::flag_no_redraw_storing;
        }
        const u32 win = w.make_window(0x51);
        EXPECT_EQ(w.cmd(win, win_set_extent, command_buffer::words(0, 0, 20, 20)), 0);
        EXPECT_EQ(w.cmd(win, win_activate), 0);
        auto *c = w.get<epoc::redraw_msg_canvas>(win);
        const vec2 corners[3] = {vec2(1, 2), vec2(9, 3), vec2(4, 8)};
        {
            // The record lives only in this inner block, so the storage it owns is gone before the
            // stored copies are looked at.
            epoc::gdi_store_command outline;
            // The points live in a block that belongs to the record, and the payload merely points
            // into it. Copying the payload alone would leave a pointer to the caller's storage.
            auto *points = reinterpret_cast<vec2 *>(outline.allocate_dynamic_data(sizeof(corners)));
            std::memcpy(points, corners, sizeof(corners));
            outline.type = epoc::gdi_store_command_draw_polygon;
            outline.payload.draw_polygon.color = vec4(1, 2, 3, 255);
            outline.payload.draw_polygon.points = points;
            outline.payload.draw_polygon.count = 3;
            c->add_draw_command(outline);
        }
        // Another record cut from the same block must not land on them.
        epoc::gdi_store_command other;
        // Asks for a block of the same size and overwrites it. Had the outline's storage been
        // released while a stored copy still used it, these bytes could land there and the
        // comparison below would fail.
        std::memset(other.allocate_dynamic_data(sizeof(corners)), 0x5A, sizeof(corners));
        ASSERT_NE(c->redraw_store.current_segment, nullptr);
        // The store's open segment and the pending segment should each hold one copy, and both go
        // through the same checks.
        const std::vector<epoc::gdi_store_command> *lists[2] = {&c->redraw_store.current_segment->commands,
                                                               &c->pending_commands()};
        for (const auto *list : lists) {
            ASSERT_EQ(list->size(), 1u);
            const epoc::gdi_store_command &kept = list->back();
            EXPECT_EQ(kept.type, epoc::gdi_store_command_draw_polygon);
            ASSERT_NE(kept.dynamic_data(), nullptr);
            EXPECT_EQ(kept.dynamic_size(), sizeof(corners));
            // The payload must point at the copy's own block. Equal contents would not prove that,
            // as a stale pointer may still happen to read the right bytes.
            ASSERT_EQ(kept.payload.draw_polygon.points, reinterpret_cast<vec2 *>(kept.dynamic_data()));
            EXPECT_EQ(std::memcmp(kept.payload.draw_polygon.points, corners, sizeof(corners)), 0);
        }
        // Dropping one store leaves the other's points whole.
        c->pending_segment.reset();
        // Read again from the store after the pending segment is gone, so the points cannot depend
        // on anything that segment released.
        const epoc::gdi_store_command &stored = c->redraw_store.current_segment->commands.back();
        EXPECT_EQ(std::memcmp(stored.payload.draw_polygon.points, corners, sizeof(corners)), 0);
    }
}

} // namespace
