// Ready requests and their fetches, the notifications a session asks for
// and the server-wide input settings, from synthesized command buffers.

#include "window_world.h"

#include <services/context.h>
#include <services/window/classes/wingroup.h>
#include <services/window/classes/winuser.h>
#include <services/window/client.h>
#include <services/window/screen.h>
#include <services/window/window.h>

#include <kernel/ipc.h>
#include <kernel/process.h>
#include <kernel/thread.h>
#include <support/harness.h>
#include <support/log_capture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace tavrin;
using window_test::command_buffer;

namespace {

// Handle 0 addresses the session itself, so the commands sent with it are the server-wide ones and
// not those of a window or group.
constexpr u32 session_handle = 0;
constexpr address status_address = 0x10100;
// Kept apart from status_address so that a test can tell the command's completion from the
// completion of the request it made.
constexpr address named_status = 0x10140; // a ready request's own status word
constexpr address reply_address = 0x10200;
// Argument types take three bits each, counted from argument 0. The value 4 that marks argument 0
// as an 8-bit descriptor moves up three bits to describe argument 1.
constexpr u32 des8_arg1 = 4u << 3;
// Put in a status word before a request is made. Reading it back means nothing has completed that
// word; it differs from each result the tests expect, such as 0, -3 and -46.
constexpr u32 untouched = 0x7EADBEEF;

enum op : u16 {
    op_event_ready = 5,
    op_event_ready_cancel = 6,
    op_get_event = 7,
    op_redraw_ready = 9,
    op_redraw_ready_cancel = 10,
    op_get_redraw = 11,
    op_priority_key_ready = 12,
    op_set_repeat_rate = 17,
    op_get_repeat_rate = 18,
    op_double_click = 20,
    op_create_window_group = 21,
    op_create_window_base = 22,
    op_modifier_state = 51,
    op_max_num_colors = 63,
    op_color_mode_list = 64,
    op_set_pointer_area = 68,
    op_set_cursor_mode = 70,
    op_get_cursor_mode = 71,
    op_set_cursor_position = 74,
    op_focus_screen = 88,
    op_number_of_screens = 98,
};

// A session with its client and one message, which the calls of a test share. What reply_buffer
// puts in the message's arguments therefore stays in force until it is called again.
struct request_world : window_test::session_world {
    request_world()
        : session_world(12, {1, 0, 152}, status_address) {}

    // Runs a buffer holding this one command and returns what the flush was completed with, or
    // untouched if it is still open.
    s32 call(u16 opcode, const std::vector<u8> &data = {}) {
        return run(command_buffer().to(session_handle, opcode, data));
    }

    // A modifiable 8-bit buffer of max bytes as argument 1, it and the 16
    // bytes after it filled with 0xEE.
    void reply_buffer(u32 max) {
        // Type 3 goes in the top four bits and the length below it starts at 0, so a length read
        // later was written by the command. The maximum follows in the next word and the data
        // starts at byte 8.
        h.mem.set_word(reply_address, 3u << 28);
        h.mem.set_word(reply_address + 4, max);
        std::vector<u8> fill(max + 16, 0xEE);
        // The 16 bytes past max are mapped and filled too, so a write beyond the buffer's room
        // shows up as lost 0xEE bytes. ASSERT_TRUE returns from this helper alone, which is why
        // the helper returns void.
        ASSERT_TRUE(h.mem.write(reply_address + 8, fill.data(), max + 16));
        msg->args.flags = des8_arg1;
        msg->args.args[1] = static_cast<s32>(reply_address);
    }
    // The mask drops the descriptor type held in the top bits of the same word.
    u32 reply_length() { return h.mem.word(reply_address) & 0xFFFFFF; }
    u32 reply_word(u32 i) { return h.mem.word(reply_address + 8 + i * 4); }

    // client_handle is the number that events for the group carry; the call returns the server's
    // own handle, which get_object turns into the object. A new group takes the focus, and several
    // tests rely on that.
    epoc::window_group *make_group(u32 client_handle) {
        const s32 handle = call(op_create_window_group, command_buffer::words(client_handle, 1));
        EXPECT_GT(handle, 0);
        return dynamic_cast<epoc::window_group *>(client->get_object(static_cast<u32>(handle)));
    }

    // The head of the server's screen list, which is the only screen in this world.
    epoc::screen *screen() { return ws->get_screens(); }
};

// The type may be a number outside the named event codes. The tests use 0x1000 and up to tell
// their own events from those the server queues.
epoc::event app_event(u32 type) { return epoc::event(0x77, static_cast<epoc::event_code>(type)); }

TEST(window_ready_requests, without_an_address_the_flush_waits_for_the_next_event) {
    request_world w;
    // The batch answers nothing: the flush's own request stays open.
    EXPECT_EQ(w.call(op_event_ready), static_cast<s32>(untouched));
    EXPECT_TRUE(w.client->events.has_notify());
    w.client->events.queue_event(app_event(0x1000));
    EXPECT_EQ(w.h.mem.word(status_address), 0u);
    // A notification is good for one answer: the event completed it and it is gone, though the
    // event itself stays queued until it is fetched.
    EXPECT_FALSE(w.client->events.has_notify());

    // With an event already queued the flush is answered at once.
    EXPECT_EQ(w.call(op_event_ready), 0);
    EXPECT_FALSE(w.client->events.has_notify());
}

TEST(window_ready_requests, a_whole_flush_ending_in_event_ready_stays_open) {
    request_world w;
    // The buffer as the guest flushes it: a constant 8-bit descriptor in
    // argument 0, the one command after a no-operation.
    constexpr address buffer_address = 0x10800;
    const command_buffer flush = command_buffer().to(session_handle, 1).same(op_event_ready);
    // A constant descriptor is one word with the length in its low bits, type 0 above it, and the
    // data right after, hence the write at +4.
    w.h.mem.set_word(buffer_address, static_cast<u32>(flush.bytes.size()));
    ASSERT_TRUE(w.h.mem.write(buffer_address + 4, flush.bytes.data(), static_cast<u32>(flush.bytes.size())));
    w.msg->args.flags = 4u;
    w.msg->args.args[0] = static_cast<s32>(buffer_address);

    // Goes through parse_command_buffer, so the commands are read from guest memory as argument 0
    // describes. The status is reset first, so the value returned comes from this parse and not
    // from an earlier one.
    const auto parse = [&]() {
        w.h.mem.set_word(status_address, untouched);
        service::ipc_context ctx(nullptr, w.msg.get());
        ctx.auto_release = false;
        w.client->parse_command_buffer(ctx);
        return w.h.mem.word(status_address);
    };
    // The no-operation completed 0 and the ready request took the flush
    // over: the guest sees 0 now, and again when the event comes.
    EXPECT_EQ(parse(), 0u);
    ASSERT_TRUE(w.client->events.has_notify());
    // Reset again, since the word already holds the 0 of the no-operation and the event's answer
    // would otherwise look the same.
    w.h.mem.set_word(status_address, untouched);
    w.client->events.queue_event(app_event(0x1000));
    EXPECT_EQ(w.h.mem.word(status_address), 0u);

    // Alone in its flush, the request leaves the status untouched until then.
    const command_buffer alone = command_buffer().to(session_handle, op_event_ready);
    w.h.mem.set_word(buffer_address, static_cast<u32>(alone.bytes.size()));
    ASSERT_TRUE(w.h.mem.write(buffer_address + 4, alone.bytes.data(), static_cast<u32>(alone.bytes.size())));
    // Takes out the event queued above. With it still there, the request would be answered at once
    // instead of staying open.
    w.client->events.get_event();
    EXPECT_EQ(parse(), untouched);
    w.client->events.queue_event(app_event(0x1001));
    EXPECT_EQ(w.h.mem.word(status_address), 0u);
}

TEST(window_ready_requests, each_kept_flush_holds_its_own_reference) {
    request_world w;
    // Events asked twice and redraws once, all without an address: every
    // copy kept holds the message, and each lets go once it is answered.
    EXPECT_EQ(w.run(command_buffer().to(session_handle, op_event_ready).same(op_event_ready).same(op_redraw_ready)),
              static_cast<s32>(untouched));
    // Three requests leave two references: the second event request replaced the first, whose
    // reference was given back, and the redraw queue holds the other one.
    EXPECT_EQ(w.msg->ref_count.load(), 2);
    w.client->events.queue_event(app_event(0x1000));
    EXPECT_EQ(w.h.mem.word(status_address), 0u);
    EXPECT_EQ(w.msg->ref_count.load(), 1);
    // Answers the redraw request directly, with no redraw queued; true means there was a request
    // to answer. The count then falls to 0, so no reference is left behind.
    EXPECT_TRUE(w.client->redraws.complete_notify(0));
    EXPECT_EQ(w.msg->ref_count.load(), 0);
}

TEST(window_ready_requests, a_named_status_is_completed_at_once_or_when_an_event_comes) {
    request_world w;
    const std::vector<u8> named = command_buffer::words(named_status);
    w.h.mem.set_word(named_status, untouched);
    // With an address given, the command completes at once with 0 and only the named word waits
    // for the event.
    EXPECT_EQ(w.call(op_event_ready, named), 0);
    EXPECT_EQ(w.h.mem.word(named_status), untouched);

    // A second request replaces the first; cancel answers it with -3.
    constexpr address second = named_status + 4;
    // Another word than the first request's, so that the checks show which of the two was
    // answered.
    w.h.mem.set_word(second, untouched);
    EXPECT_EQ(w.call(op_event_ready, command_buffer::words(second)), 0);
    EXPECT_EQ(w.call(op_event_ready_cancel), 0);
    // The replaced request gets no answer at all, not even the cancel code.
    EXPECT_EQ(w.h.mem.word(named_status), untouched);
    EXPECT_EQ(static_cast<s32>(w.h.mem.word(second)), -3);
    // Nothing left to cancel: only the command completes.
    EXPECT_EQ(w.call(op_event_ready_cancel), 0);

    EXPECT_EQ(w.call(op_event_ready, named), 0);
    w.client->events.queue_event(app_event(0x1000));
    EXPECT_EQ(w.h.mem.word(named_status), 0u);

    // A zero address replaces the pending request with one that answers
    // nothing.
    while (w.client->events.size() != 0) {
        // The event that answered the last request is still queued. It has to go, or the next
        // request would complete immediately and there would be nothing pending to replace.
        w.client->events.get_event();
    }
    w.h.mem.set_word(named_status, untouched);
    EXPECT_EQ(w.call(op_event_ready, named), 0);
    EXPECT_EQ(w.call(op_event_ready, command_buffer::words(0)), 0);
    w.client->events.queue_event(app_event(0x1000));
    EXPECT_EQ(w.h.mem.word(named_status), untouched);

    // Non-empty queue: the named status completes with the command.
    w.h.mem.set_word(named_status, untouched);
    EXPECT_EQ(w.call(op_event_ready, named), 0);
    EXPECT_EQ(w.h.mem.word(named_status), 0u);
}

TEST(window_ready_requests, redraw_and_priority_key_requests) {
    request_world w;
    epoc::window_group *g = w.make_group(1);
    // The words are the parent group's handle, the client's own handle 0x51, the window type and a
    // last 0. 0x51 comes back below as the first word of the redraw event.
    const s32 win = w.call(op_create_window_base,
                           command_buffer::words(w.client->handle_of(g), 0x51, epoc::window_type_redraw, 0));
    ASSERT_GT(win, 0);
    epoc::window *canvas = dynamic_cast<epoc::window *>(w.client->get_object(static_cast<u32>(win)));
    // Drops redraws queued so far, since the first request below must find an empty queue to stay
    // pending.
    while (w.client->redraws.get_event()) {
    }

    const std::vector<u8> named = command_buffer::words(named_status);
    w.h.mem.set_word(named_status, untouched);
    EXPECT_EQ(w.call(op_redraw_ready, named), 0);
    EXPECT_EQ(w.h.mem.word(named_status), untouched);
    EXPECT_EQ(w.call(op_redraw_ready_cancel), 0);
    EXPECT_EQ(static_cast<s32>(w.h.mem.word(named_status)), -3);

    // Empty queue: 20 zero bytes.
    w.reply_buffer(32);
    EXPECT_EQ(w.call(op_get_redraw), 0);
    EXPECT_EQ(w.reply_length(), 20u);
    // The buffer was filled with 0xEE, so zeros here were really written by the command.
    for (u32 i = 0; i < 5; ++i) {
        EXPECT_EQ(w.reply_word(i), 0u);
    }
    // The rectangle is given as top and size but reported as two corners: (1, 2) with size 10 by
    // 20 arrives as 1, 2, 11, 22.
    w.client->queue_redraw(canvas, rect(vec2(1, 2), vec2(10, 20)), 0);
    w.h.mem.set_word(named_status, untouched);
    EXPECT_EQ(w.call(op_redraw_ready, named), 0);
    EXPECT_EQ(w.h.mem.word(named_status), 0u);
    w.reply_buffer(32);
    EXPECT_EQ(w.call(op_get_redraw), 0);
    EXPECT_EQ(w.reply_word(0), 0x51u);
    EXPECT_EQ(static_cast<s32>(w.reply_word(1)), 1);
    EXPECT_EQ(static_cast<s32>(w.reply_word(2)), 2);
    EXPECT_EQ(static_cast<s32>(w.reply_word(3)), 11);
    EXPECT_EQ(static_cast<s32>(w.reply_word(4)), 22);

    // Nothing adds priority keys: the flush waits.
    EXPECT_EQ(w.call(op_priority_key_ready), static_cast<s32>(untouched));
    EXPECT_TRUE(w.client->priority_keys.has_notify());
}

TEST(window_ready_requests, get_event_writes_the_oldest_cut_to_the_reply) {
    request_world w;
    epoc::event first = app_event(0x1000);
    // A payload pattern, to show that the event's data is copied along with its type and handle.
    std::memcpy(first.data, "abcdefgh", 8);
    w.client->events.queue_event(first);
    w.client->events.queue_event(app_event(0x1001));

    w.reply_buffer(64);
    EXPECT_EQ(w.call(op_get_event), 0);
    // The room was 64 bytes, so the length is that of the event and not of the buffer.
    EXPECT_EQ(w.reply_length(), 48u);
    epoc::event got;
    ASSERT_TRUE(w.h.mem.read(reply_address + 8, &got, sizeof(got)));
    EXPECT_EQ(got.type, 0x1000u);
    EXPECT_EQ(got.handle, 0x77u);
    EXPECT_EQ(std::memcmp(got.data, "abcdefgh", 8), 0);

    // Room for three words of the next event. The fetch still succeeds and removes the whole event
    // from the queue: the one after it finds nothing, so the part cut off cannot be fetched later.
    w.reply_buffer(12);
    EXPECT_EQ(w.call(op_get_event), 0);
    EXPECT_EQ(w.reply_length(), 12u);
    EXPECT_EQ(w.reply_word(0), 0x1001u);
    EXPECT_EQ(w.reply_word(3), 0xEEEEEEEEu); // nothing past the room

    // Empty: a null event, and no waiting.
    w.reply_buffer(64);
    EXPECT_EQ(w.call(op_get_event), 0);
    EXPECT_EQ(w.reply_word(0), 0u);
}

TEST(window_settings, repeat_rates_double_click_colours_and_screens) {
    request_world w;
    // One buffer serves both fetches of the rates: first the defaults, then the pair set in
    // between, written over them from the start.
    w.reply_buffer(16);
    EXPECT_EQ(w.call(op_get_repeat_rate), 0);
    EXPECT_EQ(w.reply_length(), 8u);
    EXPECT_EQ(w.reply_word(0), 300000u);
    EXPECT_EQ(w.reply_word(1), 100000u);
    EXPECT_EQ(w.call(op_set_repeat_rate, command_buffer::words(250000, 50000)), 0);
    EXPECT_EQ(w.call(op_get_repeat_rate), 0);
    EXPECT_EQ(w.reply_word(0), 250000u);
    EXPECT_EQ(w.reply_word(1), 50000u);

    w.reply_buffer(16);
    EXPECT_EQ(w.call(op_double_click), 0);
    EXPECT_EQ(w.reply_length(), 8u);
    EXPECT_EQ(w.reply_word(0), 500000u);
    EXPECT_EQ(w.reply_word(1), 20u);

    epoc::screen *scr = w.screen();
    ASSERT_NE(scr, nullptr);
    // Fixed here so that the colour answers below do not depend on the mode the screen starts in.
    scr->display_mode = epoc::display_mode_color16ma;
    EXPECT_EQ(w.call(op_color_mode_list, command_buffer::words(0)), 0x800);
    // There is no screen 7. The command logs an error and answers from the focus screen, hence the
    // same mask as for screen 0.
    EXPECT_EQ(w.call(op_color_mode_list, command_buffer::words(7)), 0x800);
    EXPECT_TRUE(w.logs.logged("error", "Can't find requested screen 7, use focus one"));

    w.reply_buffer(16);
    EXPECT_EQ(w.call(op_max_num_colors, command_buffer::words(-1)), 0);
    EXPECT_EQ(w.reply_length(), 12u);
    int colours = 0;
    int greys = 0;
    // The expected counts come from the screen itself, so this checks that the command passes them
    // on in the order colours, greys, mode.
    scr->get_max_num_colors(colours, greys);
    EXPECT_EQ(static_cast<int>(w.reply_word(0)), colours);
    EXPECT_EQ(static_cast<int>(w.reply_word(1)), greys);
    EXPECT_EQ(static_cast<s32>(w.reply_word(2)), epoc::display_mode_color16ma);

    EXPECT_EQ(w.call(op_focus_screen), scr->number);
    EXPECT_EQ(w.call(op_number_of_screens), 1);
    EXPECT_EQ(w.call(op_modifier_state), 0);
}

TEST(window_settings, pointer_settings) {
    request_world w;
    // The first word is the key the area is stored under, and the rest are two corners: 10, 20 to
    // 110, 70 becomes a rectangle at (10, 20) of size 100 by 50.
    EXPECT_EQ(w.call(op_set_pointer_area, command_buffer::words(2, 10, 20, 110, 70)), 0);
    epoc::screen *scr = w.screen();
    ASSERT_EQ(scr->pointer_areas.count(2), 1u);
    EXPECT_EQ(scr->pointer_areas[2], rect(vec2(10, 20), vec2(100, 50)));
    EXPECT_EQ(w.call(op_set_pointer_area, command_buffer::words(2, 0, 0, 5, 5)), 0);
    // Setting the same key again replaces the area; it is not merged with the old one.
    EXPECT_EQ(scr->pointer_areas[2], rect(vec2(0, 0), vec2(5, 5)));

    EXPECT_EQ(w.call(op_set_cursor_position, command_buffer::words(33, 44)), 0);
    EXPECT_EQ(scr->pointer_cursor_pos, vec2(33, 44));

    // The cursor mode is the focus group's session's to set.
    EXPECT_EQ(w.call(op_set_cursor_mode, command_buffer::words(3)), -46);
    EXPECT_EQ(w.call(op_get_cursor_mode), 1);
    // The new group takes the focus, which makes this session the one allowed to set the mode.
    w.make_group(1);
    EXPECT_EQ(w.call(op_set_cursor_mode, command_buffer::words(3)), 0);
    EXPECT_EQ(w.call(op_get_cursor_mode), 3);
    // A second session on the same server that owns no group. Its commands are split and executed
    // by hand because call() sends through the first client; they answer through the same message,
    // so the result lands in status_address.
    epoc::window_server_client stranger(w.ws, nullptr, w.thr, epoc::version{1, 0, 152});
    service::ipc_context ctx(nullptr, w.msg.get());
    ctx.auto_release = false;
    std::vector<u8> bytes = command_buffer().to(session_handle, op_set_cursor_mode, command_buffer::words(2)).bytes;
    std::vector<ws_cmd> cmds;
    ASSERT_TRUE(epoc::split_command_buffer(bytes.data(), bytes.size(), cmds));
    stranger.execute_commands(ctx, cmds);
    EXPECT_EQ(static_cast<s32>(w.h.mem.word(status_address)), -46);
    // The refused 2 changed nothing: the mode is held by the server and keeps the value of the
    // session with the focus.
    EXPECT_EQ(w.ws->pointer_cursor_mode, 3);
}

// Each notifier is a window, a mask and a condition. An event goes out if the change shares a bit
// with the mask and the condition holds, and it reports only the shared bits: a change of 0x500
// reaches mask 0x400 as 0x400 and mask 0x100 as 0x100.
TEST(window_notifications, modifier_changes_by_condition) {
    request_world w;
    epoc::window_group *focused = w.make_group(0xF1);
    epoc::window_group *other = w.make_group(0xF2);
    ASSERT_EQ(w.screen()->focus, other);
    while (w.client->events.size() != 0) {
        w.client->events.get_event();
    }
    w.client->mod_notifiers.insert({focused, 0x400, 0}); // always
    w.client->mod_notifiers.insert({other, 0x100, 1});   // only while focused
    // This window is not seen during the test, so it adds nothing to the lists expected below.
    w.client->mod_notifiers.insert({focused->top.get(), 0x400, 2}); // only while seen

    // Empties the queue, so each check sees only the events sent since the last one. Sorting keeps
    // the result independent of the order in which the notifiers are stored.
    const auto received = [&]() {
        std::vector<std::pair<u32, u32>> out; // (handle, masked change)
        while (w.client->events.size() != 0) {
            const epoc::event e = w.client->events.get_event();
            EXPECT_EQ(e.type, u32{epoc::event_code_modifiers_changed});
            out.emplace_back(e.handle, e.mod_evt.changed);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    w.client->send_modifier_changed_events(0x500, 0x500);
    EXPECT_EQ(received(), (std::vector<std::pair<u32, u32>>{{0xF1, 0x400}, {0xF2, 0x100}}));
    // A change outside every mask reaches no one.
    w.client->send_modifier_changed_events(0x2, 0x2);
    EXPECT_TRUE(received().empty());

    // Focus moves to `focused`: condition 1 of `other` stops.
    other->flags &= ~epoc::window::flag_focus_receiveable;
    // Clearing the flag does not move the focus by itself; update_focus makes the screen choose
    // again, and the other group is the one left that can take it.
    w.screen()->update_focus(w.ws, nullptr);
    ASSERT_EQ(w.screen()->focus, focused);
    // Drops what the focus change queued, because received() accepts modifier events only.
    while (w.client->events.size() != 0) {
        w.client->events.get_event();
    }
    // The second argument is 0 this time and the event still comes: the first one, the changed
    // bits, is what the masks are compared with.
    w.client->send_modifier_changed_events(0x500, 0);
    EXPECT_EQ(received(), (std::vector<std::pair<u32, u32>>{{0xF1, 0x400}}));

    w.client->remove_modifier_changed_events(focused);
    w.client->send_modifier_changed_events(0x500, 0);
    EXPECT_TRUE(received().empty());
}

TEST(window_notifications, screen_and_focus_group_changes_reach_the_registered) {
    request_world w;
    epoc::window_group *g = w.make_group(0xC1);
    while (w.client->events.size() != 0) {
        w.client->events.get_event();
    }
    // Both registrations name a group on the session's screen, and that is the screen a change
    // must concern to reach them.
    w.client->screen_change_notifiers.insert({g});
    w.client->focus_group_change_notifiers.insert({g});
    w.client->send_screen_change_events(w.screen());
    w.client->send_focus_group_change_events(w.screen());
    // Another screen's change is not theirs.
    epoc::screen elsewhere;
    w.client->send_screen_change_events(&elsewhere);
    // Three sends but two events: the one for the other screen added nothing. ASSERT, since the
    // two fetches below need both.
    ASSERT_EQ(w.client->events.size(), 2u);
    const epoc::event first = w.client->events.get_event();
    const epoc::event second = w.client->events.get_event();
    // Events come out in the order sent, so the screen change is first and the focus group change
    // second.
    EXPECT_EQ(first.type, 20u);
    EXPECT_EQ(first.handle, 0xC1u);
    EXPECT_EQ(first.time, 0u);
    EXPECT_EQ(second.type, 21u);
}

} // namespace
