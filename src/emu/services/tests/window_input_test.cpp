// Host input replayed into the window server with the event timer moved by
// hand: key bindings and device scan codes, pointer coordinates, clamping and
// rotation, the duplicate-move filter, key repeat, shift and soft keys, and
// pointer delivery with grab, capture and filters; focus changes carry each
// group's screen settings.

#include "window_world.h"

#include <services/context.h>
#include <services/window/classes/wingroup.h>
#include <services/window/classes/winuser.h>
#include <services/window/client.h>
#include <services/window/input.h>
#include <services/window/screen.h>
#include <services/window/window.h>

#include <kernel/ipc.h>
#include <kernel/process.h>
#include <kernel/thread.h>
#include <support/harness.h>
#include <support/log_capture.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace tavrin;
using window_test::command_buffer;

namespace {

// Builds host key, button and touch events, hands them to a window server on a test kernel, and
// compares the guest events that land in one client's queue. Nothing waits on real time: input is
// handled inside the call that queues it, and key repeat advances when a test moves the frozen
// clock. Window groups are made through the guest's command buffers, while canvases are
// constructed directly so that a test can choose their rectangle and flags. Set-up queues events
// too, so tests drain the client before the input they measure. Some tests also check or alter the
// server's own binding maps, repeat sets and pointer grabs.
constexpr address status_address = 0x10100;
// Opcode 21 is sent to object 0, while the three group opcodes below are sent to the handle of a
// particular group.
constexpr u16 op_create_window_group = 21;
constexpr u16 group_enable_focus = 37;
// Matches on the key code, such as 'a', whereas opcode 42 below matches on the scan code, such as
// std_key_a. The two are separate captures, and a group that wants key events as well as ups and
// downs asks for both.
constexpr u16 group_capture_key = 40;
constexpr u16 group_capture_key_up_downs = 42;

// A raw phone key carries the scan code itself, so no key binding is needed for it to reach the
// guest. The state is 0 for a press and 1 for a release.
drivers::input_event phone_key(u32 scan, bool released) {
    drivers::input_event e;
    e.type = drivers::input_event_type::key_raw;
    e.key_.code = scan;
    e.key_.state = released ? 1 : 0;
    return e;
}

// Positions are in host window coordinates, before the screen's origin and scale are taken off.
// The default button 0 is the one a "mouse" binding with keycode 0 answers to, and it makes a
// repeat arrive as a drag.
drivers::input_event touch(s32 x, s32 y, s32 action, s32 button = 0, u8 pointer = 0, bool raw = false) {
    drivers::input_event e;
    e.type = drivers::input_event_type::touch;
    e.mouse_.pos_x = x;
    e.mouse_.pos_y = y;
    e.mouse_.button = button;
    e.mouse_.action = action;
    e.mouse_.mouse_id = pointer;
    e.mouse_.raw = raw;
    return e;
}

// A kernel, window server, client process and client session for one test, with the clock frozen
// at one second. Member order matters: the harness comes before the members built on its kernel,
// and the log capture comes first so that it outlives the rest.
struct input_world {
    test::log_capture logs;
    kernel::test::kernel_harness h;
    window_test::settings_io screens{h.kern.get(), 12};
    window_test::recording_driver driver;
    // The server asks for the driver through a lambda that reads this pointer at each call, so the
    // destructor can take the driver away by setting it to null.
    drivers::graphics_driver *drv = &driver;
    window_server *ws = nullptr;
    kernel::process *pr = nullptr;
    kernel::thread *thr = nullptr;
    std::unique_ptr<ipc_msg> msg;
    std::unique_ptr<epoc::window_server_client> client;
    epoc::screen *scr = nullptr;

    // The device kind decides which scan codes the guest receives, so a test that compares devices
    // builds a fresh world for each one.
    explicit input_world(int uiq_kind = 0, bool s80 = false, std::vector<config::keybind> binds = {})
        : h(12) {
        // The bindings must be in the settings before the server is created, since tests find them
        // in its input maps without making any further call.
        h.settings.keybinds.keybinds = std::move(binds);
        h.set_clock(1000000);
        ws = h.kern->create<window_server>(nullptr, [this]() { return drv; });
        ws->set_device_kind(uiq_kind, s80);
        pr = h.make_process("Client");
        thr = h.keep(h.make_thread(pr, "Main"));
        h.run_as(thr);
        msg = std::make_unique<ipc_msg>(thr);
        msg->request_sts = status_address;
        client = std::make_unique<epoc::window_server_client>(ws, nullptr, thr, epoc::version{1, 0, 152});
        scr = ws->get_screens();
        window_test::compose_directly(ws);
    }

    // The session goes first because it was built on the server. The driver pointer is cleared
    // next, so that the server gets null if it asks for a driver while the kernel is torn down.
    ~input_world() {
        client.reset();
        drv = nullptr;
        // Before the file system it was given goes.
        h.timing.stop();
        // Done here and not left to the members, because the lambda the server holds reads this
        // object's fields, which are still alive inside the destructor body.
        h.kern.reset();
    }

    s32 run(const command_buffer &buffer) { return window_test::run_batch(h, *client, *msg, buffer.bytes); }

    // Creates the group as a guest would, then looks it up by the server handle that the command
    // returns. The client handle is a different number, chosen by the test, and is what events
    // carry in their handle field. A result of zero or below fails the test, and the lookup still
    // runs.
    epoc::window_group *make_group(u32 client_handle, bool focus) {
        const s32 handle =
            run(command_buffer().to(0, op_create_window_group, command_buffer::words(client_handle, focus ? 1 : 0)));
        EXPECT_GT(handle, 0);
        return dynamic_cast<epoc::window_group *>(client->get_object(static_cast<u32>(handle)));
    }

    // An active window at an absolute rectangle, no pointer filter.
    epoc::canvas_base *make_canvas(epoc::window *parent, u32 client_handle, const rect &r, u32 extra_flags = 0) {
        auto c = std::make_unique<epoc::canvas_base>(client.get(), scr, parent, epoc::window_type_redraw,
                                                     epoc::display_mode_color16ma, client_handle);
        epoc::canvas_base *raw = c.get();
        // Read before the extent is set, this is the parent's origin. Subtracting it turns the
        // absolute rectangle into a position relative to the parent: a child at (20,20) in a
        // parent at (10,10) is placed at (10,10).
        const vec2 base = raw->absolute_position();
        raw->set_extent(r.top - base, r.size);
        raw->flags |= epoc::canvas_base::flag_activated | extra_flags;
        raw->filter = 0;
        std::unique_ptr<epoc::window_client_obj> obj = std::move(c);
        // The client takes ownership here, so the pointer returned to the test is borrowed and is
        // dead once the object is deleted or the world ends.
        EXPECT_NE(client->add_object(obj), 0u);
        return raw;
    }

    void input(const drivers::input_event &e) { ws->queue_input_from_driver(e); }

    // Empties the queue as it reads, so two calls in a row split the events into those before and
    // those after. Draining between inputs also keeps the queue from folding successive moves into
    // one.
    std::vector<epoc::event> drain() {
        std::vector<epoc::event> out;
        while (client->events.size() != 0) {
            out.push_back(client->events.get_event());
        }
        return out;
    }

    // Moves the frozen clock on and runs what fell due.
    void advance_ms(u64 ms) {
        // The clock counts microseconds, so 300 ms adds 300000. The clock has to move before the
        // due events are run, or a repeat set for this moment would not be found due.
        now_us += ms * 1000;
        h.set_clock(now_us);
        h.run_due_events();
    }
    // Must equal the time the constructor gives the harness, or the first advance would jump the
    // clock by the difference.
    u64 now_us = 1000000;
};

// The events of one type.
std::vector<epoc::event> of_type(const std::vector<epoc::event> &all, u32 type) {
    std::vector<epoc::event> out;
    for (const auto &e : all) {
        if (e.type == type) {
            out.push_back(e);
        }
    }
    return out;
}

// The same physical key reaches the guest under a code that depends on the device: left arrow, 14,
// becomes 170 on UIQ 3 and 178 on UIQ 2, and stays 14 on S60 and S80. Press and release must be
// translated alike, or the guest would see a key go down and a different one come up.
TEST(window_input, phone_keys_take_the_device_scan_codes) {
    struct row {
        const char *name;
        int uiq;
        bool s80;
        u32 scan;
        u32 expected;
    };
    const row rows[] = {
        {"UIQ 3 left arrow", 3, false, 14, 170}, {"UIQ 3 up arrow", 3, false, 16, 168},
        {"UIQ 2 left arrow", 2, false, 14, 178}, {"UIQ 2 key 167", 2, false, 167, 172},
        {"S60 left arrow", 0, false, 14, 14},    {"S80 key 53", 0, true, 53, 5},
        {"S80 key 167", 0, true, 167, 3},        {"S80 left arrow", 0, true, 14, 14},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        input_world w(r.uiq, r.s80);
        epoc::window_group *g = w.make_group(7, true);
        ASSERT_NE(g, nullptr);
        w.drain();
        w.input(phone_key(r.scan, false));
        w.input(phone_key(r.scan, true));
        const auto events = w.drain();
        const auto downs = of_type(events, epoc::event_code_key_down);
        const auto ups = of_type(events, epoc::event_code_key_up);
        ASSERT_EQ(downs.size(), 1u);
        ASSERT_EQ(ups.size(), 1u);
        EXPECT_EQ(downs[0].key_evt.scancode, r.expected);
        EXPECT_EQ(ups[0].key_evt.scancode, r.expected);
        EXPECT_EQ(downs[0].handle, 7u);
    }
}

// Input that has no binding must not count as user activity. The clock is frozen, so the idle time
// can be compared for equality: it stays as it was after key 999 and falls to zero after key 1000.
TEST(window_input, host_keys_go_through_their_bindings_and_unbound_ones_leave_no_trace) {
    config::keybind bind;
    bind.type = "key";
    bind.keycode = 1000;
    bind.target = 65;
    input_world w(0, false, {bind});
    w.make_group(7, true);
    w.drain();
    w.h.kern->inactivity_time(); // starts the count
    w.advance_ms(5000);
    const u64 idle = w.h.kern->inactivity_time();
    ASSERT_GT(idle, 0u);

    drivers::input_event unbound;
    unbound.type = drivers::input_event_type::key;
    unbound.key_.code = 999;
    w.input(unbound);
    EXPECT_TRUE(w.drain().empty());
    EXPECT_EQ(w.h.kern->inactivity_time(), idle);

    drivers::input_event bound = unbound;
    bound.key_.code = 1000;
    // A release with no press before it still passes through, and gives one key up and nothing
    // else.
    bound.key_.state = 1;
    w.input(bound);
    const auto events = w.drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, epoc::event_code_key_up);
    EXPECT_EQ(events[0].key_evt.scancode, 65u);
    EXPECT_EQ(w.h.kern->inactivity_time(), 0u);
}

// Checks how bindings are sorted into the two maps, how a button's code is translated for the
// device, and how a mapping is deleted by its target.
TEST(window_input, controller_buttons_take_only_the_uiq_scan_codes_and_bindings_can_go) {
    const auto bind = [](const char *type, u32 code, s32 button, u32 target) {
        config::keybind b;
        b.type = type;
        if (std::string(type) == "controller") {
            b.controller_id = static_cast<s32>(code);
        } else {
            b.keycode = code;
        }
        b.button_id = button;
        b.target = target;
        return b;
    };
    // Button 6 is bound twice, to 99 and then to 14, and the map ends up with 14. The joystick
    // binding adds an entry to neither map.
    input_world w(3, false,
                  {bind("controller", 0, 5, 53), bind("controller", 0, 6, 99), bind("controller", 0, 6, 14),
                   bind("key", 40, 0, 14), bind("joystick", 1, 1, 15)});
    EXPECT_EQ(w.ws->key_input_map, (std::map<u32, u32>{{40, 14}}));
    EXPECT_EQ(w.ws->button_input_map, (std::map<std::pair<int, int>, u32>{{{0, 5}, 53}, {{0, 6}, 14}}));
    w.make_group(7, true);
    w.drain();

    drivers::input_event button;
    button.type = drivers::input_event_type::button;
    button.button_.button = 6;
    w.input(button);
    button.button_.button = 5;
    w.input(button);
    auto downs = of_type(w.drain(), epoc::event_code_key_down);
    ASSERT_EQ(downs.size(), 2u);
    // Button 6 gives 14, which then goes through the same UIQ 3 translation as a phone key and
    // arrives as 170. Button 5 gives 53, which that translation leaves alone.
    EXPECT_EQ(downs[0].key_evt.scancode, 170u);
    EXPECT_EQ(downs[1].key_evt.scancode, 53u);

    // The key binding of 14 goes first, then the button's.
    w.ws->delete_key_mapping(14);
    EXPECT_TRUE(w.ws->key_input_map.empty());
    EXPECT_EQ(w.ws->button_input_map.size(), 2u);
    w.ws->delete_key_mapping(14);
    EXPECT_EQ(w.ws->button_input_map.size(), 1u);
    button.button_.button = 6;
    w.input(button);
    EXPECT_TRUE(w.drain().empty());

    drivers::input_event odd;
    // A type outside the enumeration must be logged and dropped rather than handled as some other
    // kind of input.
    odd.type = static_cast<drivers::input_event_type>(9);
    w.input(odd);
    EXPECT_TRUE(w.logs.logged("error", "Unknown driver event type 9"));
}

// The canvas covers the area being touched, so without the binding it would receive these touches.
// With it, the press becomes a key down and a key event, the repeat adds nothing, and the release
// becomes a key up.
TEST(window_input, a_mouse_binding_turns_touches_into_keys) {
    config::keybind bind;
    bind.type = "mouse";
    bind.keycode = 0;
    bind.target = 167;
    input_world w(0, false, {bind});
    epoc::window_group *g = w.make_group(7, true);
    w.make_canvas(g->top.get(), 0x51, rect(vec2(0, 0), vec2(240, 320)));
    w.drain();
    w.input(touch(10, 10, drivers::mouse_action_press));
    w.input(touch(12, 10, drivers::mouse_action_repeat));
    w.input(touch(12, 10, drivers::mouse_action_release));
    const auto events = w.drain();
    std::vector<u32> types;
    for (const auto &e : events) {
        types.push_back(e.type);
        EXPECT_NE(e.type, epoc::event_code_touch);
    }
    EXPECT_EQ(types, (std::vector<u32>{epoc::event_code_key_down, epoc::event_code_key, epoc::event_code_key_up}));
    EXPECT_EQ(events[0].key_evt.scancode, 167u);
}

// Guest position is the host position less the frame's origin, divided by the scale and rounded
// down. With origin (100,50) and scale 2, the press at (121,91) gives 21/2 and 41/2, so (10,20).
TEST(window_input, pointers_are_scaled_from_the_frame_and_released_onto_its_edge) {
    input_world w;
    epoc::window_group *g = w.make_group(7, true);
    epoc::canvas_base *c = w.make_canvas(g->top.get(), 0x51, rect(vec2(0, 0), vec2(240, 320)));
    w.scr->absolute_pos = vec2(100, 50);
    w.scr->native_scale_x = 2.0f;
    w.scr->native_scale_y = 2.0f;
    const s32 right = 100 + 480; // ox + W
    w.drain();

    w.input(touch(100 + 21, 50 + 41, drivers::mouse_action_press));
    auto events = w.drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].handle, c->client_handle);
    EXPECT_EQ(events[0].adv_pointer_evt.evtype, epoc::pointer_button1_down);
    EXPECT_EQ(events[0].adv_pointer_evt.pos_x, 10);
    EXPECT_EQ(events[0].adv_pointer_evt.pos_y, 20);
    EXPECT_EQ(events[0].adv_pointer_evt.modifier & 0x10000000u, 0x10000000u);

    // One pixel past the right edge, and then one above the top: a press outside the frame is
    // dropped, not moved onto it.
    w.input(touch(right + 1, 50, drivers::mouse_action_press));
    EXPECT_TRUE(w.drain().empty());
    w.input(touch(right, 49, drivers::mouse_action_press));
    EXPECT_TRUE(w.drain().empty());

    // A release outside is pulled back to the edge instead, so that a press begun inside still
    // gets its up. 581 becomes 580, and (580 - 100) / 2 is 240. That is one past the last pixel
    // column, and it still hits the window because window edges count as inside.
    w.input(touch(right + 1, 50, drivers::mouse_action_release));
    events = w.drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].adv_pointer_evt.evtype, epoc::pointer_button1_up);
    EXPECT_EQ(events[0].adv_pointer_evt.pos_x, 240); // on the window's right edge
    EXPECT_EQ(events[0].adv_pointer_evt.pos_y, 0);
}

TEST(window_input, software_rotation_turns_pointer_positions) {
    struct row {
        int rotation;
        vec2 expected;
    };
    // For a touch at (10,20) on a 240 by 320 area, 90 degrees gives (y, 319 - x) = (20,309), 180
    // gives (239 - x, 319 - y) = (229,299), and 270 gives (239 - y, x) = (219,10).
    const row rows[] = {{0, vec2(10, 20)}, {90, vec2(20, 309)}, {180, vec2(229, 299)}, {270, vec2(219, 10)}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.rotation);
        input_world w;
        epoc::window_group *g = w.make_group(7, true);
        w.make_canvas(g->top.get(), 0x51, rect(vec2(0, 0), vec2(240, 320)));
        w.scr->software_rotation = r.rotation;
        w.drain();
        w.input(touch(10, 20, drivers::mouse_action_press, 0, 0, true));
        const auto events = w.drain();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].adv_pointer_evt.pos_x, r.expected.x);
        EXPECT_EQ(events[0].adv_pointer_evt.pos_y, r.expected.y);
    }
}

// The last position is remembered for pointers 0 to 7, so 7 tests the end of that range and 9 lies
// beyond it. A pointer outside the range must still be delivered, just without the filter.
TEST(window_input, repeated_moves_are_dropped_only_for_the_first_eight_pointers) {
    for (const u8 pointer : {u8{0}, u8{7}, u8{9}}) {
        SCOPED_TRACE(static_cast<int>(pointer));
        input_world w;
        epoc::window_group *g = w.make_group(7, true);
        w.make_canvas(g->top.get(), 0x51, rect(vec2(0, 0), vec2(240, 320)));
        w.drain();
        std::size_t delivered = 0;
        for (int i = 0; i < 2; ++i) {
            w.input(touch(30, 40, drivers::mouse_action_repeat, -1, pointer));
            // Draining inside the loop matters: left together in the queue, the two moves would be
            // folded into one, and pointer 9 would look filtered as well.
            delivered += w.drain().size();
        }
        EXPECT_EQ(delivered, pointer < 8 ? 1u : 2u);
        // A move elsewhere, then back, is news again.
        w.input(touch(31, 40, drivers::mouse_action_repeat, -1, pointer));
        w.input(touch(30, 40, drivers::mouse_action_repeat, -1, pointer));
        EXPECT_EQ(w.drain().size(), 1u); // the queue folds the two moves
    }
}

// A press gives a key down and a first key event with a repeat count of 0. Later key events come
// from the timer at 300, 400, 500 and 600 ms, and each is checked from both sides: silence one
// millisecond before, one event on time.
TEST(window_input, a_held_letter_repeats_after_300_ms_then_every_100_ms) {
    input_world w;
    w.make_group(7, true);
    w.drain();
    w.input(phone_key(epoc::std_key_a, false));
    auto events = w.drain();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, epoc::event_code_key_down);
    EXPECT_EQ(events[1].type, epoc::event_code_key);
    EXPECT_EQ(events[1].key_evt.code, u32{'a'});
    EXPECT_EQ(events[1].key_evt.modifiers & epoc::modifier_auto_repeatable, 1u);
    EXPECT_EQ(events[1].key_evt.repeats, 0);

    w.advance_ms(299);
    EXPECT_TRUE(w.drain().empty());
    w.advance_ms(1);
    events = w.drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, epoc::event_code_key);
    EXPECT_EQ(events[0].key_evt.code, u32{'a'});
    EXPECT_EQ(events[0].key_evt.scancode, u32{epoc::std_key_a});
    EXPECT_EQ(events[0].key_evt.repeats, 1);
    EXPECT_EQ(events[0].handle, 7u);
    for (int i = 0; i < 3; ++i) {
        w.advance_ms(99);
        EXPECT_TRUE(w.drain().empty());
        w.advance_ms(1);
        EXPECT_EQ(w.drain().size(), 1u);
    }

    w.input(phone_key(epoc::std_key_a, true));
    EXPECT_EQ(of_type(w.drain(), epoc::event_code_key_up).size(), 1u);
    // Long enough for ten more repeats, so silence shows that the release cancelled the pending
    // tick.
    w.advance_ms(1000);
    EXPECT_TRUE(w.drain().empty());

    // Pressed again, it repeats again.
    w.input(phone_key(epoc::std_key_a, false));
    w.drain();
    w.advance_ms(300);
    EXPECT_EQ(w.drain().size(), 1u);
}

// Covers the race in which a key up comes too late to take the tick off the timer. The test sets
// up that state by hand, because a single thread with a frozen clock cannot be made to hit it.
TEST(window_input, a_key_released_while_its_tick_is_under_way_stops_after_that_tick) {
    input_world w;
    w.make_group(7, true);
    w.input(phone_key(epoc::std_key_a, false));
    w.drain();
    // As if the tick had left the timer before the key up took the lock.
    const u64 key = (u64{'A'} << 32) | epoc::std_key_a;
    ASSERT_TRUE(w.h.timing.unschedule_event(w.ws->repeatable_key_event, key));
    w.h.timing.schedule_event(0, w.ws->repeatable_key_event, key);
    // The mark tells the tick not to schedule another. The tick removes it once used, which
    // matters because the next hold of this key would carry the same value.
    w.ws->cancelled_repeats.insert(key);
    w.ws->repeating_keys.erase(epoc::std_key_a);
    w.advance_ms(1);
    EXPECT_EQ(w.drain().size(), 1u);
    EXPECT_TRUE(w.ws->cancelled_repeats.empty());
    w.advance_ms(1000);
    EXPECT_TRUE(w.drain().empty());
}

// Both soft keys send one key event without the repeatable bit. As no tick is pending for them,
// their release must not leave a cancellation mark that nothing would come to remove.
TEST(window_input, soft_keys_never_repeat) {
    for (const u32 scan : {u32{epoc::std_key_device_0}, u32{epoc::std_key_device_1}}) {
        SCOPED_TRACE(scan);
        input_world w;
        w.make_group(7, true);
        w.drain();
        w.input(phone_key(scan, false));
        const auto keys = of_type(w.drain(), epoc::event_code_key);
        ASSERT_EQ(keys.size(), 1u);
        EXPECT_EQ(keys[0].key_evt.modifiers & epoc::modifier_auto_repeatable, 0u);
        w.advance_ms(2000);
        EXPECT_TRUE(w.drain().empty());
        w.input(phone_key(scan, true));
        EXPECT_TRUE(w.ws->cancelled_repeats.empty());
    }
}

// The shift presses add no key events of their own, so the two that are found belong to the two
// letter presses. The 1 in the expected modifiers is the auto-repeatable bit, which a letter
// carries whether or not shift is held.
TEST(window_input, shift_makes_letters_upper_case_and_tells_modifier_watchers) {
    input_world w;
    w.make_group(7, true);
    w.drain();
    w.input(phone_key(epoc::std_key_left_shift, false));
    w.input(phone_key(epoc::std_key_a, false));
    w.input(phone_key(epoc::std_key_a, true));
    w.input(phone_key(epoc::std_key_left_shift, true));
    w.input(phone_key(epoc::std_key_a, false));
    w.input(phone_key(epoc::std_key_a, true));
    const auto keys = of_type(w.drain(), epoc::event_code_key);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].key_evt.code, u32{'A'});
    EXPECT_EQ(keys[0].key_evt.modifiers, epoc::modifier_left_shift | epoc::modifier_shift | 1u);
    EXPECT_EQ(keys[1].key_evt.code, u32{'a'});
    EXPECT_EQ(keys[1].key_evt.modifiers, 1u);
    // If the release of shift did not clear its bits here, later letters would go on arriving as
    // upper case.
    EXPECT_EQ(w.ws->key_shipper->translator.modifiers, 0u);
}

// On a turned screen the arrow keys turn with the picture, so the guest receives the direction the
// user sees.
TEST(window_input, left_arrow_arrives_as_down_arrow_at_rotation_90) {
    input_world w;
    w.make_group(7, true);
    w.scr->software_rotation = 90;
    w.drain();
    w.input(phone_key(epoc::std_key_left_arrow, false));
    const auto downs = of_type(w.drain(), epoc::event_code_key_down);
    ASSERT_EQ(downs.size(), 1u);
    EXPECT_EQ(downs[0].key_evt.scancode, u32{epoc::std_key_down_arrow});
}

// The rotation turns between press and release: the release still ends the
// repeat its press started.
TEST(window_input, a_key_pressed_at_one_rotation_and_released_at_another_stops_repeating) {
    struct row {
        int pressed_at;
        int released_at;
    };
    const row rows[] = {{0, 90}, {90, 0}, {0, 270}, {180, 180}};
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.pressed_at) + " to " + std::to_string(r.released_at));
        input_world w;
        w.make_group(7, true);
        w.drain();
        w.scr->software_rotation = r.pressed_at;
        w.input(phone_key(epoc::std_key_left_arrow, false));
        w.advance_ms(300);
        // One key event from the press and one from the first repeat, which shows that the repeat
        // was running before the rotation changed.
        ASSERT_EQ(of_type(w.drain(), epoc::event_code_key).size(), 2u);
        w.scr->software_rotation = r.released_at;
        w.input(phone_key(epoc::std_key_left_arrow, true));
        EXPECT_EQ(of_type(w.drain(), epoc::event_code_key_up).size(), 1u);
        w.advance_ms(1000);
        EXPECT_TRUE(w.drain().empty());
        EXPECT_TRUE(w.ws->repeating_keys.empty());
    }
}

// The second of waiting matters as well: a press with no receiver must not start a repeat that
// shows up later.
TEST(window_input, without_a_focus_group_keys_go_nowhere) {
    input_world w;
    w.make_group(7, false);
    w.drain();
    w.input(phone_key(epoc::std_key_a, false));
    w.advance_ms(1000);
    EXPECT_TRUE(w.drain().empty());
}

TEST(window_input, captures_get_key_events_by_key_code_and_up_downs_by_scan_code) {
    input_world w;
    // Symbian requires the SwEvent capability for key captures, so the client process gets it
    // before it asks for any.
    w.pr->sec_info.caps = u64{1} << static_cast<int>(epoc::capability::sw_event);
    epoc::window_group *other = w.make_group(2, false);
    epoc::window_group *focus = w.make_group(1, true);
    // Both capture commands take their code in the third word, so one helper serves for a key code
    // and for a scan code. A positive result means the capture was accepted.
    const auto capture = [&](epoc::window_group *g, u16 op, u32 code) {
        return w.run(command_buffer().to(w.client->handle_of(g), op, command_buffer::words(0, 0, code, 0)));
    };
    ASSERT_GT(capture(other, group_capture_key, 'a'), 0);
    ASSERT_GT(capture(other, group_capture_key_up_downs, epoc::std_key_a), 0);
    w.drain();

    const auto seen = [&]() {
        std::vector<std::pair<u32, u32>> out;
        for (const auto &e : w.drain()) {
            out.emplace_back(e.handle, e.type);
        }
        return out;
    };
    w.input(phone_key(epoc::std_key_a, false));
    w.input(phone_key(epoc::std_key_a, true));
    using p = std::pair<u32, u32>;
    // Captured events are delivered in addition to those of the focus group, and for each press or
    // release the focus group is served first.
    EXPECT_EQ(seen(), (std::vector<p>{{1, epoc::event_code_key_down},
                                      {1, epoc::event_code_key},
                                      {2, epoc::event_code_key_down},
                                      {2, epoc::event_code_key},
                                      {1, epoc::event_code_key_up},
                                      {2, epoc::event_code_key_up}}));

    // A later capture by the focus group itself hides the earlier one.
    ASSERT_GT(capture(focus, group_capture_key, 'a'), 0);
    w.drain();
    w.input(phone_key(epoc::std_key_a, false));
    EXPECT_EQ(seen(), (std::vector<p>{{1, epoc::event_code_key_down},
                                      {1, epoc::event_code_key},
                                      {2, epoc::event_code_key_down}}));
}

// B lies under the pointer during the drag and the release, yet A receives both because it took
// the press. Positions stay relative to A and may lie outside it, as 150 does for a window 100
// wide.
TEST(window_input, a_grab_keeps_the_pointer_until_release) {
    input_world w;
    epoc::window_group *g = w.make_group(7, true);
    epoc::canvas_base *a =
        w.make_canvas(g->top.get(), 0xA, rect(vec2(0, 0), vec2(100, 100)), epoc::window::flag_pointer_grab);
    epoc::canvas_base *b = w.make_canvas(g->top.get(), 0xB, rect(vec2(120, 0), vec2(100, 100)));
    w.drain();

    w.input(touch(50, 50, drivers::mouse_action_press));
    w.input(touch(150, 60, drivers::mouse_action_repeat));
    w.input(touch(150, 60, drivers::mouse_action_release));
    auto events = w.drain();
    ASSERT_EQ(events.size(), 3u);
    for (const auto &e : events) {
        EXPECT_EQ(e.handle, a->client_handle);
    }
    EXPECT_EQ(events[1].adv_pointer_evt.evtype, epoc::pointer_drag);
    EXPECT_EQ(events[2].adv_pointer_evt.pos_x, 150); // relative to A
    EXPECT_TRUE(w.ws->pointer_walker.grabs.empty());

    w.input(touch(150, 60, drivers::mouse_action_press));
    events = w.drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].handle, b->client_handle);
    // With the grab gone the window under the pointer is chosen again, and 150 less B's left edge
    // of 120 is 30.
    EXPECT_EQ(events[0].adv_pointer_evt.pos_x, 30);

    // A grab held by a window that goes away goes with it.
    w.input(touch(50, 50, drivers::mouse_action_press));
    ASSERT_EQ(w.ws->pointer_walker.grabs.size(), 1u);
    // Deleting the window before its release must clear the grab, or the entry would refer to a
    // window that no longer exists.
    w.client->delete_object(w.client->handle_of(a));
    EXPECT_TRUE(w.ws->pointer_walker.grabs.empty());
}

// A capturing window takes a press that hits nothing, but a hit in another group goes to the
// window that was hit unless the all-groups flag is set. One event is expected in each row, so a
// captured press is not delivered to D as well.
TEST(window_input, capture_takes_presses_outside_and_from_other_groups_only_when_asked) {
    struct row {
        const char *name;
        vec2 at;
        bool all_groups;
        u32 expected;
    };
    // F (front, focus) holds the capturing window C at (0,0,50,50); G behind
    // holds D at (100,100,50,50).
    const row rows[] = {
        {"nothing hit", vec2(200, 300), false, 0xC},
        {"hit in another group", vec2(120, 120), false, 0xD},
        {"hit in another group, all groups", vec2(120, 120), true, 0xC},
        {"hit on the capturer", vec2(10, 10), false, 0xC},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        input_world w;
        epoc::window_group *gg = w.make_group(2, false);
        epoc::window_group *f = w.make_group(1, true);
        ASSERT_EQ(w.scr->focus, f);
        // The group made last is in front, so the order of creation above matters.
        ASSERT_EQ(w.scr->root->child, f);
        u32 flags = epoc::window::flag_pointer_capture;
        if (r.all_groups) {
            flags |= epoc::window::flag_pointer_capture_all_groups;
        }
        w.make_canvas(f->top.get(), 0xC, rect(vec2(0, 0), vec2(50, 50)), flags);
        w.make_canvas(gg->top.get(), 0xD, rect(vec2(100, 100), vec2(50, 50)));
        w.drain();
        w.input(touch(r.at.x, r.at.y, drivers::mouse_action_press));
        const auto events = w.drain();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].handle, r.expected);
    }
}

// Bit 0x1 stops enter and exit, 0x2 stops moves and 0x4 stops drags; presses pass whatever is set.
// The filter of 0x6 on an enter event shows that the other two bits do not affect it.
TEST(window_input, filters_drop_moves_drags_and_enter_exit) {
    struct row {
        const char *name;
        u32 filter;
        u32 type;
        u32 pointer_type;
        bool delivered;
    };
    const row rows[] = {
        {"move, no filter", 0, epoc::event_code_touch, epoc::pointer_move, true},
        {"move, move filter", 0x2, epoc::event_code_touch, epoc::pointer_move, false},
        {"drag, move filter", 0x2, epoc::event_code_touch, epoc::pointer_drag, true},
        {"drag, drag filter", 0x4, epoc::event_code_touch, epoc::pointer_drag, false},
        {"enter, enter filter", 0x1, epoc::event_code_touch_enter, 0, false},
        {"enter, no filter", 0x6, epoc::event_code_touch_enter, 0, true},
        {"press, all filters", 0x7, epoc::event_code_touch, epoc::pointer_button1_down, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        input_world w;
        epoc::window_group *g = w.make_group(7, true);
        epoc::canvas_base *c = w.make_canvas(g->top.get(), 0x51, rect(vec2(20, 20), vec2(100, 100)));
        c->filter = r.filter;
        w.drain();
        epoc::event ev;
        ev.type = r.type;
        ev.adv_pointer_evt.evtype = r.pointer_type;
        ev.adv_pointer_evt.pos_x = 50;
        ev.adv_pointer_evt.pos_y = 60;
        // The event goes straight to the delivery step, so each row can choose its exact type.
        // Positions are passed in screen coordinates and made relative on the way: 50 and 60 less
        // the window's corner of 20 give 30 and 40.
        w.ws->pointer_walker.deliver(w.h.kern.get(), w.scr->get_group_chain(), w.scr->focus, ev);
        const auto events = w.drain();
        ASSERT_EQ(events.size(), r.delivered ? 1u : 0u);
        if (r.delivered) {
            EXPECT_EQ(events[0].adv_pointer_evt.pos_x, 30);
            EXPECT_EQ(events[0].adv_pointer_evt.pos_y, 40);
            EXPECT_EQ(events[0].adv_pointer_evt.parent_pos_x, 50); // a top-level window's parent is the screen
        }
    }
}

// The right and bottom edges belong to a window, so inner covers 20 to 50 inclusive and outer 10
// to 110. The point (50,50) lies in both and goes to the child; (60,60) has left inner and falls
// to outer.
TEST(window_input, the_deepest_window_containing_the_point_wins_and_edges_count) {
    input_world w;
    epoc::window_group *g = w.make_group(7, true);
    epoc::canvas_base *outer = w.make_canvas(g->top.get(), 0x1, rect(vec2(10, 10), vec2(100, 100)));
    epoc::canvas_base *inner = w.make_canvas(outer, 0x2, rect(vec2(20, 20), vec2(30, 30)));
    ASSERT_EQ(inner->absolute_position(), vec2(20, 20));
    w.drain();
    w.input(touch(50, 50, drivers::mouse_action_press)); // inner's bottom-right corner
    w.input(touch(60, 60, drivers::mouse_action_press));
    w.input(touch(110, 110, drivers::mouse_action_press)); // outer's corner
    const auto events = w.drain();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].handle, 0x2u);
    EXPECT_EQ(events[0].adv_pointer_evt.parent_pos_x, 40); // relative to outer
    EXPECT_EQ(events[1].handle, 0x1u);
    EXPECT_EQ(events[2].handle, 0x1u);
}

// A window the guest made wider than an int can reach past: its right edge
// is found in 64 bits, so a press inside it lands there and not behind.
TEST(window_input, a_window_whose_right_edge_passes_an_int_still_takes_its_presses) {
    input_world w;
    epoc::window_group *g = w.make_group(7, true);
    w.make_canvas(g->top.get(), 0xB, rect(vec2(0, 0), vec2(200, 100)));
    w.make_canvas(g->top.get(), 0xA, rect(vec2(100, 0), vec2(INT32_MAX, 100)));
    w.drain();
    w.input(touch(150, 50, drivers::mouse_action_press));
    w.input(touch(50, 50, drivers::mouse_action_press));
    const auto events = w.drain();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].handle, 0xAu);
    EXPECT_EQ(events[0].adv_pointer_evt.pos_x, 50);
    EXPECT_EQ(events[1].handle, 0xBu);
}

TEST(window_input, focus_moving_from_a_to_b_stores_a_settings_and_applies_b_settings) {
    input_world w;
    // B's settings will ask for screen mode 1, so another mode is added first, a copy of the
    // existing one with its own number.
    epoc::screen_mode second = w.scr->config.modes.at(0);
    second.mode_number = 2;
    w.scr->config.modes.push_back(second);

    epoc::window_group *a = w.make_group(0xA, true);
    // Set after A has gained focus and on the screen, not on A, so finding 30 in A's settings
    // later proves it was copied there when focus left.
    w.scr->refresh_rate = 30;
    // B is made without focus so that its settings can be filled in before the command below lets
    // it take focus and has them applied.
    epoc::window_group *b = w.make_group(0xB, false);
    b->setting.fps = 50;
    b->setting.screen_mode = 1;
    ASSERT_EQ(w.scr->focus, a);
    ASSERT_EQ(w.run(command_buffer().to(w.client->handle_of(b), group_enable_focus, command_buffer::words(1))), 0);
    ASSERT_EQ(w.scr->focus, b);
    EXPECT_EQ(a->setting.fps, 30u);
    EXPECT_EQ(a->setting.screen_mode, 0);
    EXPECT_EQ(w.scr->refresh_rate, 50);
    EXPECT_EQ(w.scr->crr_mode, 1);
}

} // namespace
