// The screen device and direct screen access from synthesized command
// buffers: screen-mode queries and switches, the access protocol of new and
// old clients, and the aborts when the window's region changes or the
// window goes.

#include "window_world.h"

#include <services/context.h>
#include <services/window/classes/dsa.h>
#include <services/window/classes/scrdvc.h>
#include <services/window/classes/wingroup.h>
#include <services/window/classes/winuser.h>
#include <services/window/client.h>
#include <services/window/screen.h>
#include <services/window/window.h>

#include <kernel/ipc.h>
#include <kernel/msg_queue.h>
#include <kernel/process.h>
#include <kernel/thread.h>
#include <support/harness.h>
#include <support/log_capture.h>

#include <kernel/state_archive.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

using namespace tavrin;
using window_test::command_buffer;

namespace {

constexpr address status_address = 0x10100;
constexpr address reply_address = 0x10200; // a modifiable 8-bit buffer
constexpr address abort_status = 0x10800;  // an old client's own request status
constexpr u32 session_handle = 0;

enum op : u16 {
    op_create_window_group = 21,
    op_create_window_base = 22,
    op_create_screen_device = 25,
    op_create_dsa = 81,
    win_destroy = 0,
    win_set_extent = 1,
    win_activate = 14,
};

struct dsa_world : window_test::session_world {
    u64 now = 0;

    explicit dsa_world(int os = 12, epoc::version version = {1, 0, 152})
        : session_world(os, version, status_address) {
        // Argument 1 is a modifiable 8-bit descriptor.
        msg->args.flags = 4u << 3;
        msg->args.args[1] = static_cast<s32>(reply_address);
    }


    s32 session(u16 opcode, const std::vector<u8> &data = {}) {
        return run(command_buffer().to(session_handle, opcode, data));
    }
    s32 to(u32 handle, u16 opcode, const std::vector<u8> &data = {}) {
        return run(command_buffer().to(handle, opcode, data));
    }

    // An empty reply buffer of `max` bytes; its length word is 0xEE until written.
    void reply_buffer(u32 max) {
        h.mem.set_word(reply_address, (3u << 28) | 0xEE);
        h.mem.set_word(reply_address + 4, max);
        for (u32 i = 0; i < max; i += 4) {
            h.mem.set_word(reply_address + 8 + i, 0xCCCCCCCC);
        }
    }
    u32 reply_length() { return h.mem.word(reply_address) & 0xFFFFFF; }
    std::vector<s32> reply_words(u32 count) {
        std::vector<s32> out;
        for (u32 i = 0; i < count; ++i) {
            out.push_back(static_cast<s32>(h.mem.word(reply_address + 8 + i * 4)));
        }
        return out;
    }

    epoc::screen *screen() { return ws->get_screens(); }

    u32 make_group() {
        const s32 g = session(op_create_window_group, command_buffer::words(0x61, 1));
        EXPECT_GT(g, 0);
        return static_cast<u32>(g);
    }
    // An activated redraw window at (x, y) of w x h; the activate opcode is
    // the client's own numbering.
    u32 make_window(u32 group, s32 x, s32 y, s32 w, s32 hgt, u16 activate = win_activate) {
        const s32 win = session(op_create_window_base, command_buffer::words(group, 0x77, 0, 0));
        EXPECT_GT(win, 0);
        const auto handle = static_cast<u32>(win);
        EXPECT_EQ(to(handle, win_set_extent, command_buffer::words(x, y, w, hgt)), 0);
        EXPECT_EQ(to(handle, activate), 0);
        return handle;
    }
    epoc::canvas_base *canvas(u32 handle) { return dynamic_cast<epoc::canvas_base *>(client->get_object(handle)); }
    // A new access granted on a window whose region is one rectangle; when
    // running, the region is handed out too.
    u32 grant_access(u32 window, bool running) {
        const auto d = static_cast<u32>(session(op_create_dsa));
        EXPECT_EQ(to(d, 1, command_buffer::words(window)), 1);
        if (running) {
            reply_buffer(16);
            EXPECT_EQ(to(d, 3, command_buffer::words(1)), 0x7FFFFFFF);
        }
        return d;
    }
    epoc::dsa *access(u32 handle) { return dynamic_cast<epoc::dsa *>(client->get_object(handle)); }

    // What the next redraw on the timing thread does first.
    void next_redraw() {
        now += window_server::redraw_interval_us;
        h.set_clock(now);
        h.run_due_events();
    }

    std::vector<s32> abort_messages(epoc::dsa *d) {
        std::vector<s32> out;
        s32 v = 0;
        while (d->abort_queue->receive(&v, sizeof(v))) {
            out.push_back(v);
        }
        return out;
    }
};

// Two usable modes: 176 x 208 upright and 208 x 176 turned by 90 degrees.
void two_modes(epoc::screen &scr) {
    epoc::screen_mode upright;
    upright.size = vec2(176, 208);
    upright.valid = true;
    upright.display_mode = epoc::display_mode_color16ma;
    upright.fb_display_mode = epoc::display_mode_color64k;
    epoc::screen_mode turned = upright;
    turned.mode_number = 2;
    turned.size = vec2(208, 176);
    turned.rotation = 90;
    turned.display_mode = epoc::display_mode_color16mu;
    scr.config.modes = {upright, turned};
    scr.crr_mode = 0;
    scr.display_mode = upright.display_mode;
}

TEST(window_screen_device, answers_queries_about_the_screen_modes) {
    dsa_world w;
    two_modes(*w.screen());
    const s32 dev = w.session(op_create_screen_device, command_buffer::words(0, 0xC0DE));
    ASSERT_GT(dev, 0);
    const auto d = static_cast<u32>(dev);
    const int mul = epoc::get_approximate_pixel_to_twips_mul(epocver::epoc94);

    struct row {
        const char *name;
        u16 op;
        std::vector<u8> data;
        s32 completion;
        std::vector<s32> reply; // empty: nothing written
    };
    const row rows[] = {
        {"rotation list", 25, {}, 3, {}},
        {"mode list", 40, {}, 2, {0, 1}},
        {"number of modes", 18, {}, 2, {}},
        {"screen number", 39, {}, 0, {}},
        {"current mode", 29, {}, 0, {}},
        {"display mode", 9, {}, static_cast<s32>(epoc::display_mode_color16ma), {}},
        {"colours of the buffer mode", 26, {}, 65536, {}},
        {"display mode of mode 1", 41, command_buffer::words(1), static_cast<s32>(epoc::display_mode_color16mu), {}},
        {"display mode of mode 2", 41, command_buffer::words(2), -6, {}},
        {"pixel size of the app mode", 3, {}, 0, {176, 208}},
        {"twips size of the app mode", 2, {}, 0, {176 * mul, 208 * mul}},
        {"size and rotation of mode 1", 21, command_buffer::words(1), 0, {208, 176, 1}},
        {"with twips", 20, command_buffer::words(1), 0, {208, 176, 208 * mul, 176 * mul, 1}},
        {"of no mode", 21, command_buffer::words(2), -6, {}},
        {"of the current mode", 17, {}, 0, {176, 208, 0}},
        {"with twips, current", 16, {}, 0, {176, 208, 176 * mul, 208 * mul, 0}},
        {"origin", 30, {}, 0, {0, 0}},
        {"scale", 33, {}, 0, {1, 1}},
        {"attributes", 38, {}, 0,
         {0, 0, 0, 176, 208, 176 * mul, 208 * mul, 3, 0, 0, 176, 208, 1, 1,
          static_cast<s32>(epoc::display_mode_color16ma)}},
        {"dynamic, app mode", 54, command_buffer::words(-1), 0, {}},
        {"dynamic, no mode", 54, command_buffer::words(5), -1, {}},
        {"extension", 43, {}, 0, {}},
        {"unknown", 99, {}, -5, {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        w.reply_buffer(64);
        EXPECT_EQ(w.to(d, r.op, r.data), r.completion);
        if (r.reply.empty()) {
            EXPECT_EQ(w.reply_length(), 0xEEu);
        } else {
            EXPECT_EQ(w.reply_length(), r.reply.size() * 4);
            EXPECT_EQ(w.reply_words(static_cast<u32>(r.reply.size())), r.reply);
        }
    }
    EXPECT_TRUE(w.logs.logged("warning", "Unimplemented IPC call for screen driver: 0x63"));

    // A reply longer than the buffer is not written at all.
    w.reply_buffer(8);
    EXPECT_EQ(w.to(d, 17), 0);
    EXPECT_EQ(w.reply_length(), 0xEEu);
}

TEST(window_screen_device, picks_the_app_mode_and_switches_the_screen) {
    dsa_world w;
    epoc::screen &scr = *w.screen();
    two_modes(scr);
    const auto d = static_cast<u32>(w.session(op_create_screen_device, command_buffer::words(0, 0xC0DE)));
    auto *device = dynamic_cast<epoc::screen_device *>(w.client->get_object(d));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->creation_word, 0xC0DEu);
    EXPECT_EQ(w.client->primary_device, device);

    // Size and orientation pick the app mode; the screen stays.
    EXPECT_EQ(w.to(d, 14, command_buffer::words(208, 176, 0, 0, 1)), 0);
    EXPECT_EQ(device->app_mode, 1);
    EXPECT_EQ(scr.crr_mode, 0);
    w.reply_buffer(16);
    EXPECT_EQ(w.to(d, 3), 0);
    EXPECT_EQ(w.reply_words(2), (std::vector<s32>{208, 176}));
    EXPECT_EQ(w.to(d, 15, command_buffer::words(176, 208, 0)), 0);
    EXPECT_EQ(device->app_mode, 0);
    // The orientation must match too.
    EXPECT_EQ(w.to(d, 15, command_buffer::words(176, 208, 1)), -5);
    EXPECT_TRUE(w.logs.logged("error", "Unable to set size and orientation: mode not found!"));
    EXPECT_EQ(device->app_mode, 0);
    EXPECT_EQ(w.to(d, 34, command_buffer::words(1)), 0);
    EXPECT_EQ(device->app_mode, 1);
    EXPECT_EQ(w.to(d, 34, command_buffer::words(2)), -6);

    // A switch to no mode leaves the screen; a real one changes it.
    EXPECT_EQ(w.to(d, 19, command_buffer::words(2)), -6);
    EXPECT_EQ(scr.crr_mode, 0);
    EXPECT_EQ(w.to(d, 19, command_buffer::words(1)), 0);
    EXPECT_EQ(scr.crr_mode, 1);
    EXPECT_EQ(scr.rotation, 90);
    EXPECT_EQ(w.to(d, 29), 1);

    // A screen that does not exist; screen -1 is the first one.
    EXPECT_EQ(w.session(op_create_screen_device, command_buffer::words(7)), -1);
    EXPECT_TRUE(w.logs.logged("error", "Can't find screen object with number 7"));
    EXPECT_GT(w.session(op_create_screen_device, command_buffer::words(-1)), 0);
    EXPECT_EQ(w.client->primary_device, device);

    // Free completes first, then the object and the primary device go.
    EXPECT_EQ(w.to(d, 4), 0);
    EXPECT_EQ(w.client->get_object(d), nullptr);
    EXPECT_EQ(w.client->primary_device, nullptr);
}

TEST(window_screen_device, groups_take_the_client_value_of_their_device) {
    dsa_world w;
    // Without any device the group has no value.
    const s32 bare = w.session(op_create_window_group, command_buffer::words(1, 1, 0, 0));
    ASSERT_GT(bare, 0);
    auto group_of = [&](s32 h) { return dynamic_cast<epoc::window_group *>(w.client->get_object(static_cast<u32>(h))); };
    EXPECT_EQ(group_of(bare)->screen_device_handle, 0u);

    const s32 first = w.session(op_create_screen_device, command_buffer::words(0, 0xAAAA));
    const s32 second = w.session(op_create_screen_device, command_buffer::words(0, 0xBBBB));
    ASSERT_GT(second, 0);
    struct row {
        const char *name;
        std::vector<u8> data;
        u32 value;
    };
    const row rows[] = {
        {"short form: the primary device", command_buffer::words(2, 1), 0xAAAA},
        {"device word 0: the primary device", command_buffer::words(2, 1, 0, 0), 0xAAAA},
        {"a named device", command_buffer::words(2, 1, 0, second), 0xBBBB},
        {"a handle of no device", command_buffer::words(2, 1, 0, bare), 0xAAAA},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const s32 g = w.session(op_create_window_group, r.data);
        ASSERT_GT(g, 0);
        EXPECT_EQ(group_of(g)->screen_device_handle, r.value);
    }
    EXPECT_GT(first, 0);
}

TEST(window_dsa, a_new_client_gets_its_region_and_is_aborted_when_it_changes) {
    dsa_world w;
    const u32 g = w.make_group();
    const u32 a = w.make_window(g, 10, 20, 100, 50);
    w.screen()->recalculate_visible_regions(false);
    const s32 made = w.session(op_create_dsa);
    ASSERT_GT(made, 0);
    const auto d = static_cast<u32>(made);
    epoc::dsa *access = w.access(d);
    ASSERT_NE(access, nullptr);
    EXPECT_TRUE(access->is_new_client());
    EXPECT_FALSE(access->has_sync_thread());

    // No such window, then the real one: one rectangle.
    EXPECT_EQ(w.to(d, 1, command_buffer::words(g)), -6);
    EXPECT_TRUE(w.logs.logged("error", fmt::format("Invalid window handle given 0x{:X}", g)));
    EXPECT_EQ(w.to(d, 1, command_buffer::words(a)), 1);
    EXPECT_EQ(access->state_, epoc::dsa::state::prepare);
    EXPECT_EQ(access->husband, w.canvas(a));
    EXPECT_EQ(w.screen()->dsa_usage, 1);

    // The wrong count is answered with the count; a buffer of the wrong size is refused.
    w.reply_buffer(32);
    EXPECT_EQ(w.to(d, 3, command_buffer::words(2)), 1);
    EXPECT_EQ(access->state_, epoc::dsa::state::prepare);
    EXPECT_EQ(w.to(d, 3, command_buffer::words(1)), -6);
    EXPECT_TRUE(w.logs.logged("error", "The length of region rects buffer is contradicting! (expected 16, got 32)"));
    w.reply_buffer(16);
    EXPECT_EQ(w.to(d, 3, command_buffer::words(1)), 0x7FFFFFFF);
    EXPECT_EQ(w.reply_length(), 16u);
    EXPECT_EQ(w.reply_words(4), (std::vector<s32>{10, 20, 110, 70}));
    EXPECT_EQ(access->state_, epoc::dsa::state::running);
    EXPECT_EQ(w.to(d, 1, command_buffer::words(a)), -6);
    EXPECT_TRUE(w.logs.logged("error", "Requesting access on a DSA in progress"));

    // Its own queue handles and no sync thread to tell of.
    EXPECT_GT(w.to(d, 5), 0);
    EXPECT_GT(w.to(d, 6), 0);
    w.reply_buffer(8);
    EXPECT_EQ(w.to(d, 7), 0);
    EXPECT_EQ(w.reply_words(2), (std::vector<s32>{0, 0}));

    // A window in front takes part of the region: abort with reason 1.
    w.make_window(g, 0, 0, 50, 40);
    w.screen()->recalculate_visible_regions(false);
    EXPECT_EQ(w.abort_messages(access), (std::vector<s32>{1}));
    EXPECT_EQ(access->state_, epoc::dsa::state::completed);
    EXPECT_EQ(access->husband, nullptr);
    EXPECT_FALSE(w.canvas(a)->is_dsa_active());
    EXPECT_EQ(w.screen()->dsa_usage, 0);
    // A second abort does nothing.
    access->abort(2);
    EXPECT_TRUE(w.abort_messages(access).empty());

    // After the abort a new request works, with the region as it is now.
    EXPECT_EQ(w.to(d, 1, command_buffer::words(a)), static_cast<s32>(w.canvas(a)->visible_region.rects_.size()));
    EXPECT_EQ(w.to(d, 4), 0);
    EXPECT_EQ(access->state_, epoc::dsa::state::completed);
    EXPECT_TRUE(w.abort_messages(access).empty());
    EXPECT_EQ(w.to(d, 2), -5);
    EXPECT_TRUE(w.logs.logged("error", "Unimplemented DSA opcode 2"));
    EXPECT_EQ(w.to(d, 0), 0);
    EXPECT_EQ(w.client->get_object(d), nullptr);
}

// A saved state brings an access back as it was: running on its window,
// so a later change of the region aborts it.
TEST(window_dsa, a_restored_access_runs_on_its_window_again) {
    dsa_world w;
    const u32 g = w.make_group();
    const u32 a = w.make_window(g, 10, 20, 100, 50);
    w.screen()->recalculate_visible_regions(false);
    const u32 d = w.grant_access(a, true);
    epoc::dsa *access = w.access(d);
    ASSERT_NE(access, nullptr);
    ASSERT_EQ(access->state_, epoc::dsa::state::running);

    // The server (its screens) and the session (its objects), as a saved
    // state holds them.
    kernel::state_archive server_state;
    kernel::state_archive session_state;
    w.ws->snapshot_state(server_state);
    w.client->snapshot_state(session_state);
    ASSERT_EQ(w.to(d, 4), 0); // cancelled after the save
    ASSERT_EQ(access->husband, nullptr);

    for (kernel::state_archive *a : {&server_state, &session_state}) {
        a->set_loading(true);
        a->rewind();
    }
    w.ws->snapshot_state(server_state);
    w.client->snapshot_state(session_state);
    w.ws->on_snapshot_restored();
    w.client->on_snapshot_restored();
    EXPECT_EQ(access->state_, epoc::dsa::state::running);
    EXPECT_EQ(access->husband, w.canvas(a));
    EXPECT_TRUE(w.canvas(a)->is_dsa_active());
    EXPECT_EQ(w.screen()->dsa_usage, 1);

    w.make_window(g, 0, 0, 50, 40);
    w.screen()->recalculate_visible_regions(false);
    EXPECT_EQ(w.abort_messages(access), (std::vector<s32>{1}));
    EXPECT_EQ(access->husband, nullptr);
    EXPECT_EQ(w.screen()->dsa_usage, 0);
}

TEST(window_dsa, a_change_while_only_granted_updates_the_region) {
    dsa_world w;
    const u32 g = w.make_group();
    const u32 a = w.make_window(g, 0, 0, 100, 100);
    w.screen()->recalculate_visible_regions(false);
    const u32 d = w.grant_access(a, false);
    epoc::dsa *access = w.access(d);
    w.make_window(g, 0, 0, 100, 50);
    w.screen()->recalculate_visible_regions(false);
    EXPECT_EQ(access->state_, epoc::dsa::state::prepare);
    EXPECT_TRUE(w.abort_messages(access).empty());
    EXPECT_TRUE(access->visible_region.identical(w.canvas(a)->visible_region));
    w.reply_buffer(16);
    EXPECT_EQ(w.to(d, 3, command_buffer::words(1)), 0x7FFFFFFF);
    EXPECT_EQ(w.reply_words(4), (std::vector<s32>{0, 50, 100, 100}));
}

// While an access runs, a window that comes over it aborts it at once: the
// guest must stop drawing there before the next redraw tick.
TEST(window_dsa, a_window_coming_over_a_running_access_aborts_it_at_once) {
    struct row {
        const char *name;
        bool new_window; // else the other window moves over
    };
    for (const row &r : {row{"a new window in front", true}, row{"a window moved over", false}}) {
        SCOPED_TRACE(r.name);
        dsa_world w;
        const u32 g = w.make_group();
        const u32 a = w.make_window(g, 20, 20, 80, 80);
        const u32 b = w.make_window(g, 150, 150, 40, 40);
        w.screen()->recalculate_visible_regions(false);
        const u32 d = w.grant_access(a, true);
        epoc::dsa *access = w.access(d);
        ASSERT_EQ(access->state_, epoc::dsa::state::running);
        if (r.new_window) {
            w.make_window(g, 0, 0, 50, 40);
        } else {
            EXPECT_EQ(w.to(b, win_set_extent, command_buffer::words(60, 60, 40, 40)), 0);
        }
        // No redraw ran in between.
        EXPECT_EQ(w.abort_messages(access), (std::vector<s32>{1}));
        EXPECT_EQ(access->state_, epoc::dsa::state::completed);
        EXPECT_EQ(w.screen()->flags & epoc::screen::flag_visible_regions_stale, 0u);
    }
}

// Without a running access, stale regions wait for the redraw.
TEST(window_dsa, without_an_access_stale_regions_wait_for_the_redraw) {
    dsa_world w;
    const u32 g = w.make_group();
    const u32 a = w.make_window(g, 20, 20, 80, 80);
    w.screen()->recalculate_visible_regions(false);
    const common::region before = w.canvas(a)->visible_region;
    w.make_window(g, 0, 0, 50, 40);
    EXPECT_NE(w.screen()->flags & epoc::screen::flag_visible_regions_stale, 0u);
    EXPECT_TRUE(w.canvas(a)->visible_region.identical(before));
    w.screen()->need_update_visible_regions(false);
    EXPECT_EQ(w.screen()->flags & epoc::screen::flag_visible_regions_stale, 0u);
}

TEST(window_dsa, a_window_destroyed_under_an_access_aborts_it_first) {
    dsa_world w;
    const u32 g = w.make_group();
    const u32 a = w.make_window(g, 0, 0, 60, 60);
    w.screen()->recalculate_visible_regions(false);
    const u32 d = w.grant_access(a, true);
    epoc::dsa *access = w.access(d);
    EXPECT_EQ(w.to(a, win_destroy), 0);
    EXPECT_EQ(w.client->get_object(a), nullptr);
    EXPECT_EQ(w.abort_messages(access), (std::vector<s32>{1}));
    EXPECT_EQ(access->husband, nullptr);
    EXPECT_EQ(w.screen()->dsa_usage, 0);
    // Nothing of the window is reached afterwards.
    w.screen()->recalculate_visible_regions(false);
    EXPECT_EQ(w.to(d, 0), 0);
}

// Those told of a new mode find an access to another depth already aborted,
// and one to another size still there: it is aborted after them. The
// windows' regions are those of the new mode when the switch returns.
TEST(window_dsa, a_screen_mode_switch_aborts_with_its_reason) {
    struct row {
        const char *name;
        bool new_depth;
        s32 reason;
        bool before_told;
        bool running;
    };
    for (const row &r : {row{"display mode", true, 2, true, false}, row{"size only", false, 3, false, false},
                         row{"size only, running", false, 3, false, true}}) {
        SCOPED_TRACE(r.name);
        dsa_world w;
        epoc::screen &scr = *w.screen();
        two_modes(scr);
        if (!r.new_depth) {
            scr.config.modes[1].display_mode = scr.config.modes[0].display_mode;
        }
        const u32 g = w.make_group();
        const u32 a = w.make_window(g, 0, 0, 200, 200);
        scr.recalculate_visible_regions(false);
        const u32 d = w.grant_access(a, r.running);
        struct told_t {
            dsa_world *w;
            epoc::dsa *access;
            std::vector<s32> aborts;
            int times = 0;
        } told{&w, w.access(d), {}};
        scr.add_screen_mode_change_callback(&told, [](void *u, epoc::screen *, int) {
            auto *t = static_cast<told_t *>(u);
            t->aborts = t->w->abort_messages(t->access);
            ++t->times;
        });
        scr.set_screen_mode(w.ws, nullptr, 1);
        const std::vector<s32> aborted{r.reason};
        EXPECT_EQ(told.times, 1);
        EXPECT_EQ(told.aborts, r.before_told ? aborted : std::vector<s32>{});
        EXPECT_EQ(w.abort_messages(told.access), r.before_told ? std::vector<s32>{} : aborted);
        EXPECT_EQ(scr.flags & epoc::screen::flag_visible_regions_stale, 0u);
        EXPECT_EQ(w.canvas(a)->visible_region.rects_, std::vector<rect>{rect(vec2(0, 0), vec2(200, 176))});
    }
}

// An old-style client on epoc80 (build 139, whose numbering puts the DSA
// creation at 79 and activation at 13): its abort completes its own status.
TEST(window_dsa, an_old_client_has_its_status_completed_when_a_window_moves_over) {
    dsa_world w(5, epoc::version{1, 0, 139});
    const u32 g = w.make_group();
    const u32 a = w.make_window(g, 20, 20, 80, 80, 13);
    const u32 b = w.make_window(g, 150, 150, 40, 40, 13);
    w.screen()->recalculate_visible_regions(false);
    const s32 made = w.session(79);
    ASSERT_GT(made, 0);
    const auto d = static_cast<u32>(made);
    epoc::dsa *access = w.access(d);
    ASSERT_NE(access, nullptr);
    EXPECT_FALSE(access->is_new_client());
    EXPECT_TRUE(access->has_sync_thread());
    // No euser.dll here: no thread started, and the sync information is zero.
    EXPECT_TRUE(access->sync_thread.empty());
    w.reply_buffer(8);
    EXPECT_EQ(w.to(d, 1), 0);
    EXPECT_EQ(w.reply_words(2), (std::vector<s32>{0, 0}));

    // Request access: its status, then the window.
    w.h.mem.set_word(abort_status, 0x80000001);
    EXPECT_EQ(w.to(d, 2, command_buffer::words(abort_status, a)), 1);
    w.reply_buffer(16);
    EXPECT_EQ(w.to(d, 4, command_buffer::words(1)), 0);
    EXPECT_EQ(w.reply_words(4), (std::vector<s32>{20, 20, 100, 100}));
    EXPECT_EQ(w.h.mem.word(abort_status), 0x80000001u);

    // The other window moves over it; the next redraw finds the change.
    EXPECT_EQ(w.to(b, win_set_extent, command_buffer::words(60, 60, 40, 40)), 0);
    w.next_redraw();
    EXPECT_EQ(static_cast<s32>(w.h.mem.word(abort_status)), -3);
    EXPECT_EQ(access->state_, epoc::dsa::state::completed);
    EXPECT_EQ(w.abort_messages(access), (std::vector<s32>{1}));

    // Cancel of an old client completes a pending status with -3 too.
    w.h.mem.set_word(abort_status, 0x80000001);
    EXPECT_GT(w.to(d, 2, command_buffer::words(abort_status, a)), 0);
    EXPECT_EQ(w.to(d, 5), 0);
    EXPECT_EQ(static_cast<s32>(w.h.mem.word(abort_status)), -3);
    EXPECT_TRUE(w.abort_messages(access).empty());
}

} // namespace

namespace {

// Visibility reports wait 400 ms on the event timer; one cancelled before
// then reports nothing.
TEST(window_visibility_reports, a_report_comes_once_after_400_ms_unless_cancelled) {
    constexpr u32 visibility_changed = 25;
    constexpr u32 fully_visible = 5;
    dsa_world w;
    const u32 g = w.make_group();
    const u32 a = w.make_window(g, 0, 0, 40, 40);
    epoc::canvas_base *canvas = w.canvas(a);
    canvas->flags |= epoc::canvas_base::flag_visibility_events;
    while (w.client->events.size() != 0) {
        w.client->events.get_event();
    }
    const auto reports = [&] {
        std::vector<u32> states;
        while (w.client->events.size() != 0) {
            const epoc::event evt = w.client->events.get_event();
            if (evt.type == visibility_changed) {
                u32 state = 0;
                std::memcpy(&state, evt.data, sizeof(state));
                states.push_back(state);
            }
        }
        return states;
    };
    const auto advance = [&](u64 us) {
        w.now += us;
        w.h.set_clock(w.now);
        w.h.run_due_events();
    };

    // As the request for visibility events leaves it: one report pending,
    // which holds back the walks' reports until it runs.
    const u64 first = w.ws->schedule_visibility_report(canvas);
    canvas->visibility_report_id = first;
    canvas->visibility_report_pending = true;
    const u64 second = w.ws->schedule_visibility_report(canvas);
    EXPECT_EQ(second, first + 1);
    w.ws->cancel_visibility_report(second);
    w.ws->cancel_visibility_report(second); // twice is harmless
    advance(399'999);
    EXPECT_TRUE(reports().empty());
    advance(1);
    // The stale regions are made current first: the window is fully visible.
    EXPECT_EQ(reports(), (std::vector<u32>{fully_visible}));
    EXPECT_TRUE(w.ws->visibility_reports.empty());
    advance(1'000'000);
    EXPECT_TRUE(reports().empty());
}

} // namespace
