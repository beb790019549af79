// Window groups and the session's object-creating opcodes from synthesized
// command buffers: creation forms, names, focus order, key captures,
// messages, drawable-window parents and the ws-bitmap address check.

#include "window_world.h"

#include <services/context.h>
#include <services/window/classes/wingroup.h>
#include <services/window/classes/winuser.h>
#include <services/window/client.h>
#include <services/window/screen.h>
#include <services/window/window.h>

#include <config/app_settings.h>
#include <config/config.h>
#include <kernel/ipc.h>
#include <kernel/process.h>
#include <kernel/thread.h>
#include <support/harness.h>
#include <support/log_capture.h>
#include <system/system.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tavrin;
using window_test::command_buffer;

namespace {

// The fixed guest addresses sit below first_unmapped_page. The names test also puts a second
// descriptor at name_in + 0x40, so the gap between name_in and name_out has to stay free.
constexpr address status_address = 0x10100;
constexpr address name_in = 0x10200;  // a constant 16-bit descriptor
constexpr address name_out = 0x10400; // a modifiable 16-bit buffer
constexpr u32 session_handle = 0;     // a client made without a session
// Serves as an argument that cannot be read, and with 40 taken off as an address close to the end
// of what can.
constexpr u32 first_unmapped_page = 0x20000;

// Two separate number spaces share this enum. The op_ values go to session_handle and the group_
// values to a group's handle; the handle in the command decides which table an opcode is looked up
// in, so the same number may mean different things in each.
enum op : u16 {
    op_create_window_group = 21,
    op_create_window_base = 22,
    op_create_graphic_context = 23,
    op_create_wsbmp = 30,
    op_add_key_event = 65,
    group_destroy = 0,
    group_enable_focus = 37,
    group_capture_key = 40,
    group_capture_key_up_downs = 42,
    group_set_text_cursor = 46,
    group_name = 61,
    group_set_name = 62,
    group_default_owning = 64,
    group_lock_event = 66,
    group_screen_change_events = 95,
    group_priority = 102,
    group_unknown = 200,
};

// The default os of 12 matters to the display mode checks: there the screen's mode wins, while a
// world built with 8 keeps the mode named in the command.
struct group_world : window_test::session_world {
    explicit group_world(int os = 12)
        : session_world(os, {1, 0, 152}, status_address) {}

    // Runs one command as a batch of its own and hands back its result: a positive handle for a
    // creation that worked, a negative code for a refusal. Leaving out data sends the opcode with
    // an empty payload.
    s32 session(u16 opcode, const std::vector<u8> &data = {}) {
        return run(command_buffer().to(session_handle, opcode, data));
    }

    // A group from the short form: client handle and focus word.
    u32 make_group(u32 client_handle, bool focus) {
        // Two words, 8 bytes in all, select the short form. It has no parent word, so the group
        // goes under the root without the warning that a long form with parent 0 logs.
        const s32 handle = session(op_create_window_group, command_buffer::words(client_handle, focus ? 1 : 0));
        // ASSERT_GT returns void and cannot be used in a function with a result, so a failed
        // creation is reported here but the test runs on with the negative code cast to a handle.
        EXPECT_GT(handle, 0);
        return static_cast<u32>(handle);
    }

    // Null both for a handle that names nothing and for one that names another kind of object, so
    // callers assert on the result before reading through it.
    epoc::window_group *group(u32 handle) { return dynamic_cast<epoc::window_group *>(client->get_object(handle)); }
    epoc::screen *screen() { return ws->get_screens(); }

    // The events queued so far, as (type, client handle).
    std::vector<std::pair<u32, u32>> drain_events() {
        // Empties the queue as it copies, so a later call sees just what was queued in between.
        // Tests also call it for that effect alone, to drop the events of their setup.
        std::vector<std::pair<u32, u32>> seen;
        while (client->events.size() != 0) {
            const epoc::event evt = client->events.get_event();
            seen.emplace_back(evt.type, evt.handle);
        }
        return seen;
    }

    // Writes a length in characters, then the text right behind it at +4. "Clock" gives a length
    // word of 5 and 10 bytes of text. The top bits of the word stay zero, which marks the constant
    // form with its text inline.
    void put_des16(address at, const std::u16string &text) {
        h.mem.set_word(at, static_cast<u32>(text.size()));
        ASSERT_TRUE(h.mem.write(at + 4, text.data(), static_cast<u32>(text.size() * 2)));
    }
};

TEST(window_groups, short_form_makes_a_named_focusable_group_under_the_focus_root) {
    group_world w;
    const u32 handle = w.make_group(0x1A, true);
    // The low half is the slot and the high half a stamp that must match as well: slot 1, stamp 1
    // for the first object of a new client.
    EXPECT_EQ(handle, 0x10001u);
    epoc::window_group *g = w.group(handle);
    ASSERT_NE(g, nullptr);
    // The name is built from the client handle in upper-case hex, here 0x1A.
    EXPECT_EQ(g->name, u"WindowGroup1A");
    EXPECT_EQ(g->kind, epoc::window_kind::group);
    EXPECT_EQ(g->parent, w.screen()->root.get());
    EXPECT_EQ(w.screen()->root->child, g);
    // A group owns a top canvas from the start. Client windows are hung under that canvas and not
    // under the group itself.
    ASSERT_NE(g->top, nullptr);
    EXPECT_EQ(g->child, g->top.get());
    EXPECT_EQ(g->top->kind, epoc::window_kind::top_canvas);
    EXPECT_TRUE(g->can_receive_focus());
    EXPECT_EQ(w.screen()->focus, g);
    EXPECT_EQ(w.drain_events(), (std::vector<std::pair<u32, u32>>{{epoc::event_code_focus_gained, 0x1A}}));
    EXPECT_TRUE(w.logs.messages("warning").empty());
}

// The long form names a parent and a screen device; one cut short of its
// four words is refused and makes no group.
TEST(window_groups, long_forms_hold_all_four_words) {
    // A row's made flag stands for two results: that a handle comes back, and that the lookup of
    // parent 0 was reached and logged its warning.
    struct row {
        const char *name;
        std::vector<u8> data;
        bool made;
    };
    const row rows[] = {
        {"16 bytes, parent 0", command_buffer::words(7, 0, 0, 0), true},
        {"16 bytes, device -1", command_buffer::words(7, 0, 0, 0xFFFFFFFF), true},
        {"12 bytes, no device word", command_buffer::words(7, 0, 0), false},
        {"10 bytes, half a parent word", {7, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        group_world w;
        const s32 handle = w.session(op_create_window_group, r.data);
        // The length has to be checked before the parent is looked up. A short command must not
        // log the warning, not even the 10-byte one, whose parent word is half there.
        EXPECT_EQ(w.logs.logged("warning", "Unable to find parent for new group with ID = 0x0. Use root"), r.made);
        if (!r.made) {
            EXPECT_EQ(handle, -6);
            std::size_t groups = 0;
            for (epoc::window *c = w.screen()->root->child; c; c = c->sibling) {
                // Counts just those children of the root that belong to a client, so a window the
                // server made for itself would not be taken for a leftover group.
                groups += c->client != nullptr ? 1 : 0;
            }
            EXPECT_EQ(groups, 0u);
            continue;
        }
        ASSERT_GT(handle, 0);
        epoc::window_group *g = w.group(static_cast<u32>(handle));
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->parent, w.screen()->root.get());
        // The accepted rows carry 0 in the focus word, so the long form must read that word just
        // as the short form does.
        EXPECT_FALSE(g->can_receive_focus());
    }
}

TEST(window_groups, a_group_may_hang_under_a_named_parent) {
    group_world w;
    const u32 a = w.make_group(1, false);
    // The third word is the handle of the parent, here a's, and it is resolved within the same
    // client.
    const s32 b = w.session(op_create_window_group, command_buffer::words(2, 0, a, 0));
    ASSERT_GT(b, 0);
    EXPECT_EQ(w.group(static_cast<u32>(b))->parent, w.group(a));
}

TEST(window_groups, focus_goes_to_the_front_most_focusable_group) {
    group_world w;
    const u32 a = w.make_group(0xA, true);
    const u32 b = w.make_group(0xB, true);
    EXPECT_EQ(w.screen()->focus, w.group(b));
    const u32 c = w.make_group(0xC, false); // in front, but not focusable
    // New groups are put in front, so the children of the root now run c, b, a. The search for
    // focus starts at c, skips it and stops at b.
    EXPECT_EQ(w.screen()->root->child, w.group(c));
    EXPECT_EQ(w.screen()->focus, w.group(b));

    // Refusing focus hands it on; taking it back takes it again.
    EXPECT_EQ(w.run(command_buffer().to(b, group_enable_focus, command_buffer::words(0))), 0);
    EXPECT_EQ(w.screen()->focus, w.group(a));
    EXPECT_EQ(w.run(command_buffer().to(b, group_enable_focus, command_buffer::words(1))), 0);
    EXPECT_EQ(w.screen()->focus, w.group(b));

    // Destroying the focus group: it gets no focus-lost, the next one gains.
    EXPECT_EQ(w.run(command_buffer().to(b, group_destroy)), 0);
    EXPECT_EQ(w.client->get_object(b), nullptr);
    EXPECT_EQ(w.screen()->focus, w.group(a));

    // In order: a is made (gain A); b is made (lose A, gain B); c changes nothing; b refuses focus
    // (lose B, gain A); b accepts again (lose A, gain B); b is destroyed (gain A). A loss comes
    // before the matching gain.
    const std::vector<std::pair<u32, u32>> expected = {
        {epoc::event_code_focus_gained, 0xA}, {epoc::event_code_focus_lost, 0xA},
        {epoc::event_code_focus_gained, 0xB}, {epoc::event_code_focus_lost, 0xB},
        {epoc::event_code_focus_gained, 0xA}, {epoc::event_code_focus_lost, 0xA},
        {epoc::event_code_focus_gained, 0xB}, {epoc::event_code_focus_gained, 0xA},
    };
    EXPECT_EQ(w.drain_events(), expected);
}

TEST(window_groups, names_are_set_from_either_argument_and_read_back) {
    group_world w;
    const u32 g = w.make_group(1, true);
    std::vector<std::pair<int, epoc::focus_change_property>> fired;
    // Registered after the group is made, so the focus change from its creation is not recorded.
    // The callback runs for the focus group, which is why g is made focusable.
    w.screen()->add_focus_change_callback(nullptr, [&](void *, epoc::window_group *focus,
                                                       epoc::focus_change_property prop) {
        fired.emplace_back(focus == w.group(g) ? 1 : 0, prop);
    });

    // Arguments 1 and 2 are 16-bit descriptors.
    w.msg->args.flags = (5u << 3) | (5u << 6);
    // Short data: the name is IPC argument 2.
    w.put_des16(name_in, u"Clock");
    w.msg->args.args[2] = static_cast<s32>(name_in);
    EXPECT_EQ(w.run(command_buffer().to(g, group_set_name)), 0);
    EXPECT_EQ(w.group(g)->name, u"Clock");

    // Long data: the descriptor at the address in word 1.
    w.put_des16(name_in + 0x40, u"Menu");
    // Argument 2 still points at "Clock", so ending up with "Menu" proves that the address in the
    // command wins over the argument.
    EXPECT_EQ(w.run(command_buffer().to(g, group_set_name, command_buffer::words(0, name_in + 0x40))), 0);
    EXPECT_EQ(w.group(g)->name, u"Menu");
    EXPECT_EQ(fired, (std::vector<std::pair<int, epoc::focus_change_property>>{{1, epoc::focus_change_name},
                                                                                 {1, epoc::focus_change_name}}));

    // Op 61 writes it into argument 1.
    w.h.mem.set_word(name_out, 3u << 28);
    w.h.mem.set_word(name_out + 4, 16);
    w.msg->args.args[1] = static_cast<s32>(name_out);
    EXPECT_EQ(w.run(command_buffer().to(g, group_name)), 0);
    // The mask drops the type bits that share the word with the length, leaving the 4 characters
    // of "Menu", which are the 8 bytes read next.
    EXPECT_EQ(w.h.mem.word(name_out) & 0xFFFFFF, 4u);
    std::u16string back(4, u'\0');
    ASSERT_TRUE(w.h.mem.read(name_out + 8, back.data(), 8));
    EXPECT_EQ(back, u"Menu");

    // No argument to read: -6 and the name stays.
    w.msg->args.args[2] = static_cast<s32>(first_unmapped_page);
    EXPECT_EQ(w.run(command_buffer().to(g, group_set_name)), -6);
    EXPECT_EQ(w.group(g)->name, u"Menu");
}

TEST(window_groups, key_captures_need_sw_event) {
    group_world w;
    const u32 g = w.make_group(1, true);
    // The four words are the same for both opcodes except for the keycode passed in. The values
    // 0x10 and 0x30 differ so that a swap of modifiers and mask would show in the checks below.
    const auto capture = [&](u16 opcode, u32 keycode) {
        return w.run(command_buffer().to(g, opcode, command_buffer::words(0x10, 0x30, keycode, 0)));
    };
    w.pr->sec_info.caps = 0;
    EXPECT_EQ(capture(group_capture_key, 'A'), -46);
    EXPECT_EQ(capture(group_capture_key_up_downs, 'A'), -46);
    // Indexing creates an empty queue for the key if there was none. That does no harm here, as
    // the captures below fill the same queue.
    EXPECT_TRUE(w.ws->key_capture_notifiers['A'].empty());

    // The capability set is a bit mask indexed by the enum value; the shift is done in 64 bits so
    // that a high index would not overflow an int.
    w.pr->sec_info.caps = u64{1} << static_cast<int>(epoc::capability::sw_event);
    const s32 first = capture(group_capture_key, 'A');
    const s32 second = capture(group_capture_key_up_downs, 'A');
    EXPECT_GT(first, 0);
    // Both opcodes draw their ids from one counter, so an id names one capture whichever opcode
    // made it.
    EXPECT_EQ(second, first + 1);
    const auto &queue = w.ws->key_capture_notifiers['A'];
    ASSERT_EQ(queue.size(), 2u);
    // The two commands differ in nothing but the opcode, so the data gives no reason to rank one
    // higher; the order of arrival decides. Type 1 identifies the up-and-down capture.
    const epoc::event_capture_key_notifier *top = queue.top();
    EXPECT_EQ(top->group, w.group(g));
    EXPECT_EQ(top->type, 1u); // the later one was ranked above the first
    EXPECT_EQ(top->modifiers, 0x10u);
    EXPECT_EQ(top->modifier_mask, 0x30u);
    EXPECT_EQ(top->keycode, u32{'A'});
}

// A group that dies takes its key captures with it: the next key finds
// none of them and goes to the focus group.
TEST(window_groups, a_destroyed_group_leaves_no_key_capture_behind) {
    group_world w;
    w.pr->sec_info.caps = u64{1} << static_cast<int>(epoc::capability::sw_event);
    const u32 focus = w.make_group(1, true);
    // Not focusable, so focus stays with the first group although this one is in front. The key
    // event at the end therefore has a receiver that does not change when this group dies.
    const u32 gone = w.make_group(2, false);
    const auto capture = [&](u32 g, u16 opcode, u32 keycode) {
        return w.run(command_buffer().to(g, opcode, command_buffer::words(0, 0, keycode, 0)));
    };
    ASSERT_GT(capture(gone, group_capture_key, 'A'), 0);
    ASSERT_GT(capture(gone, group_capture_key_up_downs, 'A'), 0);
    ASSERT_GT(capture(focus, group_capture_key, 'B'), 0);
    ASSERT_GT(capture(gone, group_capture_key, 'B'), 0);

    EXPECT_EQ(w.run(command_buffer().to(gone, group_destroy)), 0);
    // Asked through count and not by indexing, which would insert an empty queue and make the
    // check fail. A key whose last capture goes must lose its entry too, while 'B' keeps the one
    // made by the surviving group.
    EXPECT_EQ(w.ws->key_capture_notifiers.count('A'), 0u);
    ASSERT_EQ(w.ws->key_capture_notifiers.count('B'), 1u);
    ASSERT_EQ(w.ws->key_capture_notifiers['B'].size(), 1u);
    EXPECT_EQ(w.ws->key_capture_notifiers['B'].top()->group, w.group(focus));

    // Clears the focus events from the setup, so that the key must be the one event left.
    w.drain_events();
    EXPECT_EQ(w.session(op_add_key_event, command_buffer::words('A', 0x41, 0, 0)), 0);
    const auto seen = w.drain_events();
    ASSERT_EQ(seen.size(), 1u);
    // The second value is the client handle given to the focus group, which shows that the key was
    // routed to it.
    EXPECT_EQ(seen[0], std::make_pair(static_cast<u32>(epoc::event_code_key), 1u));
}

TEST(window_groups, messages_come_out_oldest_first_cut_to_the_buffer) {
    group_world w;
    epoc::window_group *g = w.group(w.make_group(1, false));
    const u8 ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    g->queue_message_data(ten, sizeof(ten));
    g->queue_message_data(ten, 3);
    u8 out[8] = {};
    // The length works both ways: the room in the buffer going in, the bytes copied coming out. It
    // has to be set again before each call, or the 3 left by the second message would become the
    // limit of the next.
    std::size_t len = sizeof(out);
    g->get_message_data(out, len);
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(std::vector<u8>(out, out + 8), std::vector<u8>(ten, ten + 8));
    len = sizeof(out);
    g->get_message_data(out, len);
    // The first message was 10 bytes and 8 of them fitted. Bytes 9 and 10 are gone and do not lead
    // the next read, which returns the whole second message.
    EXPECT_EQ(len, 3u);
    len = sizeof(out);
    g->get_message_data(out, len);
    // An empty queue reports length 0 and does not leave the caller's 8 standing.
    EXPECT_EQ(len, 0u);
}

TEST(window_groups, group_odds_and_ends) {
    group_world w;
    const u32 g = w.make_group(1, false);
    EXPECT_EQ(w.run(command_buffer().to(g, group_default_owning)), 0);
    EXPECT_EQ(w.screen()->default_owning_group, w.group(g));
    EXPECT_EQ(w.run(command_buffer().to(g, group_unknown)), 0);
    // An unknown opcode is logged but still answers 0, so the log is the one place where it shows.
    // 200 is 0xC8.
    EXPECT_TRUE(w.logs.logged("error", "Unimplemented window group opcode 0xC8!"));
    const s32 win = w.session(op_create_window_base, command_buffer::words(g, 1, epoc::window_type_redraw, 0));
    ASSERT_GT(win, 0);
    auto *canvas = dynamic_cast<epoc::canvas_base *>(w.client->get_object(static_cast<u32>(win)));
    ASSERT_NE(canvas, nullptr);
    // The cursor is kept at the given position plus the window's.
    ASSERT_EQ(w.run(command_buffer().to(static_cast<u32>(win), 1, command_buffer::words(10, 20, 50, 50))), 0);
    EXPECT_EQ(w.run(command_buffer().to(g, group_set_text_cursor, command_buffer::words(win, 3, 4))), 0);
    EXPECT_EQ(canvas->text_cursor_pos, vec2(13, 24));
    // A position past an int wraps, as the guest's own sum does.
    EXPECT_EQ(w.run(command_buffer().to(g, group_set_text_cursor, command_buffer::words(win, INT32_MAX, INT32_MAX))),
              0);
    // 10 + INT32_MAX is one more than INT32_MIN + 8 after wrapping, so x becomes INT32_MIN + 9,
    // and y with 20 becomes INT32_MIN + 19. The sum has to be done unsigned, as signed overflow is
    // undefined in C++.
    EXPECT_EQ(canvas->text_cursor_pos, vec2(INT32_MIN + 9, INT32_MIN + 19));
    // Puts the cursor back to (13, 24) so that the refused call below can be seen to leave it
    // alone.
    EXPECT_EQ(w.run(command_buffer().to(g, group_set_text_cursor, command_buffer::words(win, 3, 4))), 0);
    // The handle is valid but names the group itself, which is no client window and has no cursor.
    EXPECT_EQ(w.run(command_buffer().to(g, group_set_text_cursor, command_buffer::words(g, 3, 4))), -1);
    EXPECT_EQ(canvas->text_cursor_pos, vec2(13, 24));
    EXPECT_TRUE(w.logs.logged("error", "Window not found or not client kind to set text cursor"));
    EXPECT_EQ(w.run(command_buffer().to(g, group_lock_event)), 0);
    // 66 is 0x42: the lock opcode must have a case of its own, since the result 0 alone would not
    // tell it from an unknown one.
    EXPECT_FALSE(w.logs.logged("error", "Unimplemented window group opcode 0x42!"));
    EXPECT_EQ(w.run(command_buffer().to(g, group_priority)), 0);

    // Screen-change events are asked for once per group.
    const u32 other = w.make_group(2, false);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(w.run(command_buffer().to(g, group_screen_change_events)), 0);
    }
    EXPECT_EQ(w.run(command_buffer().to(other, group_screen_change_events)), 0);
    // The repeated request for g neither adds a notifier nor uses up an id, so the other group
    // gets 2 and not 3.
    EXPECT_EQ(w.group(g)->screen_change_notifier_id, 1u);
    EXPECT_EQ(w.group(other)->screen_change_notifier_id, 2u);
    EXPECT_EQ(w.client->screen_change_notifiers.size(), 2u);
    EXPECT_EQ(w.run(command_buffer().to(other, group_destroy)), 0);
    EXPECT_EQ(w.client->screen_change_notifiers.size(), 1u);
    EXPECT_EQ(w.run(command_buffer().to(g, group_destroy)), 0);
    // The screen holds a plain pointer to its default owner, so destroying that group has to clear
    // it or it would dangle.
    EXPECT_EQ(w.screen()->default_owning_group, nullptr);
    EXPECT_EQ(w.screen()->root->child, nullptr);
}

TEST(client_opcodes, drawable_windows_hang_under_a_group_top_or_a_window) {
    group_world w;
    const u32 g = w.make_group(1, true);
    const s32 gc = w.session(op_create_graphic_context);
    ASSERT_GT(gc, 0);
    // A child group of g comes first among g's children.
    const s32 child_group = w.session(op_create_window_group, command_buffer::words(2, 0, g, 0));
    ASSERT_GT(child_group, 0);
    ASSERT_EQ(w.group(static_cast<u32>(child_group))->parent, w.group(g));
    // With a child group in front, the first child of g is no longer its top canvas. Code that
    // took g's first child as the place for windows would fail here, so it must go through top.
    ASSERT_EQ(w.group(g)->child, w.group(static_cast<u32>(child_group)));

    const s32 under_group =
        w.session(op_create_window_base, command_buffer::words(g, 0x51, epoc::window_type_redraw, 7));
    ASSERT_GT(under_group, 0);
    auto *top_child = dynamic_cast<epoc::canvas_base *>(w.client->get_object(static_cast<u32>(under_group)));
    ASSERT_NE(top_child, nullptr);
    EXPECT_EQ(top_child->parent, w.group(g)->top.get());
    EXPECT_EQ(top_child->client_handle, 0x51u);
    // epoc94 takes the screen's mode, whatever the command says.
    EXPECT_EQ(top_child->dmode, w.screen()->display_mode);

    const s32 nested = w.session(op_create_window_base,
                                 command_buffer::words(under_group, 0x52, epoc::window_type_blank, 0));
    ASSERT_GT(nested, 0);
    EXPECT_EQ(w.client->get_object(static_cast<u32>(nested))->client, w.client.get());
    // A window made under another window becomes its direct child; the step to the top canvas
    // applies to group parents.
    EXPECT_EQ(dynamic_cast<epoc::window *>(w.client->get_object(static_cast<u32>(nested)))->parent, top_child);

    // A creation that must fail, with its code: -5 for a type that is not known, -6 for a parent
    // that cannot be used.
    struct row {
        const char *name;
        u32 parent, type;
        s32 code;
    };
    // The free slot has the right stamp but an index not handed out yet. The stale handle is
    // 0x70001: slot 1 is in use by g, but the stamp 7 does not match, so checking the slot alone
    // would wrongly accept it.
    const row refused[] = {
        {"type 3", g, 3, -5},
        {"a context as parent", static_cast<u32>(gc), 0, -6},
        {"a free slot", 0x10009, 0, -6},
        {"a stale handle", (0x7u << 16) | g, 0, -6},
    };
    const std::size_t objects = w.client->objects.size();
    for (const auto &r : refused) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(w.session(op_create_window_base, command_buffer::words(r.parent, 1, r.type, 0)), r.code);
        // A refused window must not stay behind in the table, where it would use up a slot with no
        // handle known to the client.
        EXPECT_EQ(w.client->objects.size(), objects);
    }
    EXPECT_TRUE(w.logs.logged("error", "Unimplemented window type 3!"));
    EXPECT_TRUE(w.logs.logged("error", "The parent of window user must be a group or another user!"));
}

TEST(client_opcodes, older_systems_keep_the_commanded_display_mode) {
    group_world w(8);
    const u32 g = w.make_group(1, true);
    const s32 win = w.session(op_create_window_base, command_buffer::words(g, 1, epoc::window_type_redraw, 7));
    ASSERT_GT(win, 0);
    // The mode word 7 selects color64k here. The same word has no effect in the os 12 world.
    EXPECT_EQ(dynamic_cast<epoc::canvas_base *>(w.client->get_object(static_cast<u32>(win)))->dmode,
              epoc::display_mode_color64k);
    // A mode word of 0 names no mode, so even the older system falls back to the screen's.
    const s32 dflt = w.session(op_create_window_base, command_buffer::words(g, 1, epoc::window_type_redraw, 0));
    EXPECT_EQ(dynamic_cast<epoc::canvas_base *>(w.client->get_object(static_cast<u32>(dflt)))->dmode,
              w.screen()->display_mode);
}

TEST(client_opcodes, ws_bitmap_lookups_find_nothing_to_name) {
    group_world w;
    // The first value leaves 40 bytes before the unmapped page, so a longer read from it would run
    // off the end. The others are a mapped address, null and one beyond the mapped range, and none
    // may be followed as an object.
    const u32 values[] = {first_unmapped_page - 40, 0x10000, 0, 0x40001};
    for (u32 v : values) {
        EXPECT_EQ(w.session(op_create_wsbmp, command_buffer::words(v)), -8) << std::hex << v;
    }
    EXPECT_EQ(w.session(op_create_wsbmp), -6) << "no data: too short for its handle";
    // This world makes no group first, so an empty table means that no lookup left an object
    // behind.
    EXPECT_TRUE(w.client->objects.empty());
}

} // namespace

namespace {

TEST(client_opcodes, a_full_table_refuses_a_group_and_leaves_no_trace) {
    group_world w;
    const u32 g = w.make_group(1, true);
    while (w.client->objects.size() < epoc::window_server_client::max_objects) {
        std::unique_ptr<epoc::window_client_obj> filler =
            std::make_unique<epoc::window_client_obj>(w.client.get(), nullptr);
        // Zero is the failure result. Without the assert, a table that refused early would never
        // reach max_objects and the loop would not end.
        ASSERT_NE(w.client->add_object(filler), 0u);
    }
    // Drops the focus gained at g's creation, so the empty queue checked below speaks for the
    // refused group alone.
    w.drain_events();
    // Asks for focus on purpose: a group linked in before the table refused it would have taken
    // focus from g, become the root's first child and queued events. All of that must be absent
    // after -4.
    EXPECT_EQ(w.session(op_create_window_group, command_buffer::words(2, 1)), -4);
    EXPECT_EQ(w.screen()->focus, w.group(g));
    EXPECT_EQ(w.screen()->root->child, w.group(g));
    EXPECT_EQ(w.group(g)->sibling, nullptr);
    EXPECT_TRUE(w.drain_events().empty());
    EXPECT_EQ(w.session(op_create_window_base, command_buffer::words(g, 1, 0, 0)), -4);
    // The same holds for a window: the refusal must leave nothing linked under the top canvas.
    EXPECT_EQ(w.group(g)->top->child, nullptr);
}

} // namespace

namespace {

// A device reset with window sessions still open: the server's clients die
// while their groups hand focus on and tell the other sessions of it.
TEST(window_groups, a_reset_with_sessions_open_frees_each_client_once) {
    for (const int sessions : {2, 3}) {
        SCOPED_TRACE(sessions);
        group_world w;
        // The fixture's own client is no session of the server's.
        w.client.reset();
        for (int i = 0; i < sessions; ++i) {
            // Built by hand with no session, then given its commands through run_batch, which
            // takes the client by reference. The move into the server's map has to come last, as c
            // is null after it.
            auto c = std::make_unique<epoc::window_server_client>(w.ws, nullptr, w.thr, epoc::version{1, 0, 152});
            const s32 group = window_test::run_batch(
                w.h, *c, *w.msg, command_buffer().to(session_handle, op_create_window_group,
                                                     command_buffer::words(0x10 + i, 1)).bytes);
            ASSERT_GT(group, 0);
            // Told of every focus change on its screen.
            EXPECT_EQ(window_test::run_batch(w.h, *c, *w.msg,
                                             command_buffer().to(static_cast<u32>(group), 105).bytes),
                      0);
            w.ws->clients.emplace(static_cast<u64>(100 + i), std::move(c));
        }
        // Each client dies once and reads no other freed one (the
        // sanitizers watch this).
        const std::string name = w.ws->name();
        // Held over the reset and the lookup. The guard is declared after w, so it unlocks before
        // the fixture is torn down.
        const std::lock_guard<std::mutex> guard(w.h.kern->kern_lock);
        w.h.kern->reset();
        EXPECT_EQ(w.h.kern->get_by_name_and_type<window_server>(name, kernel::object_type::server), nullptr);
    }
}

} // namespace

namespace {

// The front end's per-application settings reach the group of the process
// whose third UID names them: at creation, and at a later UID change, which
// the screen takes at once while the group has focus.
TEST(window_groups, a_group_takes_its_applications_settings_from_the_system) {
    constexpr u32 fast_uid = 0x2000AAAA;
    constexpr u32 plain_uid = 0x2000BBBB;
    // One order of events: the UID when the group is made, an optional later one, and the fps and
    // screen rate that must result.
    struct row {
        const char *name;
        u32 uid_at_creation;
        u32 uid_later; // 0: none
        bool focus;
        u32 group_fps;
        int screen_rate;
    };
    const row rows[] = {
        {"a setting at creation, with focus", fast_uid, 0, true, 50, 50},
        {"no setting keeps the defaults", plain_uid, 0, true, 60, 60},
        {"a later UID with a setting, with focus", plain_uid, fast_uid, true, 50, 50},
        {"a later UID without focus leaves the screen", plain_uid, fast_uid, false, 50, 60},
        {"a later UID without a setting keeps the first", fast_uid, plain_uid, true, 50, 50},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The settings hold a pointer to conf, and the system is given pointers to both, so they
        // are declared first and outlive it.
        config::state conf;
        config::app_settings apps(&conf);
        config::app_setting fast;
        fast.fps = 50;
        apps.settings[fast_uid] = fast;
        system_create_components comps;
        comps.conf = &conf;
        comps.app_settings = &apps;
        tavrin::system sys(comps);
        {
            // The world uses sys through a pointer, so it lives in an inner block and is gone
            // before sys is destroyed.
            window_test::session_world w(12, {1, 0, 152}, status_address, &sys);
            // Must come before the group is made, because the creation looks up the settings by
            // the third UID.
            w.pr->set_uid_type({0x1000007A, 0x100039CE, r.uid_at_creation});
            // A known starting rate, so that 50 afterwards can only come from the setting and 60
            // means that the screen was left alone.
            w.ws->get_screens()->refresh_rate = 60;
            const s32 handle =
                w.run(command_buffer().to(session_handle, op_create_window_group, command_buffer::words(1, r.focus)));
            ASSERT_GT(handle, 0);
            auto *g = dynamic_cast<epoc::window_group *>(w.client->get_object(static_cast<u32>(handle)));
            ASSERT_NE(g, nullptr);
            if (r.uid_later) {
                w.pr->set_uid_type({0x1000007A, 0x100039CE, r.uid_later});
            }
            // The group stores its setting with or without focus, and the screen follows just with
            // it: a later fast_uid on an unfocused group gives 50 here and 60 on the screen. A UID
            // without a setting does not reset the 50 already stored.
            EXPECT_EQ(g->setting.fps, r.group_fps);
            EXPECT_EQ(w.ws->get_screens()->refresh_rate, r.screen_rate);
        }
    }
}

} // namespace
