// Saved states of the window server: two sessions with groups, windows,
// queues, notifiers and regions are saved, changed and read back; states
// that are cut short, of something else or of other objects are refused
// with nothing changed.

#include "window_world.h"

#include <services/window/classes/canvases.h>
#include <services/window/classes/wingroup.h>
#include <services/window/client.h>
#include <services/window/screen.h>
#include <services/window/window.h>

#include <kernel/ipc.h>
#include <kernel/kernel.h>
#include <kernel/snapshot.h>
#include <kernel/state_archive.h>
#include <kernel/thread.h>
#include <support/harness.h>
#include <support/log_capture.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace tavrin;
using window_test::command_buffer;

namespace {

constexpr u32 session_handle = 0;

enum op : u16 {
    win_destroy = 0,
    op_create_window_group = 21,
    op_create_window_base = 22,
    win_set_extent = 1,
    win_set_ordinal_position = 5,
    win_activate = 14,
    win_invalidate = 15,
};

// One guest session: its own thread and message, and its client in the
// server's table under `id`.
struct session {
    kernel::thread *thr = nullptr;
    std::unique_ptr<ipc_msg> msg;
    epoc::window_server_client *client = nullptr;
    u32 group = 0;
};

struct snapshot_world {
    test::log_capture logs;
    kernel::test::kernel_harness h;
    window_test::settings_io screens{h.kern.get(), 12};
    window_test::recording_driver driver;
    drivers::graphics_driver *drv = &driver;
    window_server *ws = nullptr;
    std::vector<session> sessions;

    explicit snapshot_world(int session_count = 2) {
        ws = h.kern->create<window_server>(nullptr, [this]() { return drv; });
        EXPECT_NE(ws->get_screens(), nullptr);
        window_test::compose_directly(ws);
        kernel::process *pr = h.make_process("Client");
        for (int i = 0; i < session_count; ++i) {
            session s;
            s.thr = h.keep(h.make_thread(pr, "Main" + std::to_string(i)));
            s.msg = std::make_unique<ipc_msg>(s.thr);
            s.msg->request_sts = 0x10100 + static_cast<address>(i) * 0x10;
            // Ids out of creation order: the state follows the ids.
            const u64 id = 9 - static_cast<u64>(i) * 4;
            auto client = std::make_unique<epoc::window_server_client>(ws, nullptr, s.thr, epoc::version{1, 0, 152});
            s.client = client.get();
            ws->clients.emplace(id, std::move(client));
            sessions.push_back(std::move(s));
        }
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            sessions[i].group = static_cast<u32>(
                run(i, command_buffer().to(session_handle, op_create_window_group, command_buffer::words(0x60 + i, 1))));
            EXPECT_GT(sessions[i].group, 0u);
        }
    }

    // The clients go while the driver is still here, and the server finds
    // none after.
    ~snapshot_world() {
        ws->clients.clear();
        drv = nullptr;
        // Before the file system it was given goes.
        h.timing.stop();
        h.kern.reset();
    }
    snapshot_world(const snapshot_world &) = delete;
    snapshot_world &operator=(const snapshot_world &) = delete;

    // Focus and other events of the set-up are not what a test looks at.
    void drain_events() {
        for (session &s : sessions) {
            while (s.client->events.size() != 0) {
                s.client->events.get_event();
            }
        }
    }

    s32 run(std::size_t i, const command_buffer &buffer) {
        h.run_as(sessions[i].thr);
        return window_test::run_batch(h, *sessions[i].client, *sessions[i].msg, buffer.bytes);
    }
    s32 cmd(std::size_t i, u32 handle, u16 opcode, const std::vector<u8> &data = {}) {
        return run(i, command_buffer().to(handle, opcode, data));
    }
    // An activated redraw window of the session's group at (x, y, w, h).
    u32 make_window(std::size_t i, u32 client_handle, s32 x, s32 y, s32 w, s32 hgt) {
        const s32 handle = cmd(i, session_handle, op_create_window_base,
                               command_buffer::words(sessions[i].group, client_handle, epoc::window_type_redraw, 0));
        EXPECT_GT(handle, 0);
        EXPECT_EQ(cmd(i, static_cast<u32>(handle), win_set_extent, command_buffer::words(x, y, w, hgt)), 0);
        EXPECT_EQ(cmd(i, static_cast<u32>(handle), win_activate), 0);
        return static_cast<u32>(handle);
    }
    epoc::redraw_msg_canvas *canvas(std::size_t i, u32 handle) {
        return dynamic_cast<epoc::redraw_msg_canvas *>(sessions[i].client->get_object(handle));
    }
    epoc::screen &screen() { return *ws->get_screens(); }

    void save(kernel::state_archive &archive) {
        archive.set_loading(false);
        ws->snapshot_state(archive);
    }
    // The state itself, without the repairs that follow it.
    void read_back(kernel::state_archive &archive) {
        archive.set_loading(true);
        archive.rewind();
        ws->snapshot_state(archive);
        archive.set_loading(false);
    }
    void restore(kernel::state_archive &archive) {
        read_back(archive);
        ws->on_snapshot_restored();
    }
};

std::vector<u32> event_types(epoc::event_fifo &events) {
    std::vector<u32> out;
    while (events.size() != 0) {
        out.push_back(events.get_event().type);
    }
    return out;
}

std::vector<rect> redraw_rects(epoc::redraw_fifo &redraws) {
    std::vector<rect> out;
    while (auto evt = redraws.get_event()) {
        out.push_back(rect(vec2(evt->left, evt->top), vec2(evt->right - evt->left, evt->bottom - evt->top)));
    }
    return out;
}

// The group handles of the screen's tree, front to back.
std::vector<u32> group_order(epoc::screen &scr) {
    std::vector<u32> out;
    for (epoc::window *w = scr.root ? scr.root->child : nullptr; w; w = w->sibling) {
        out.push_back(w->client_handle);
    }
    return out;
}

TEST(window_snapshot, a_restore_brings_back_queues_notifiers_and_regions_and_repaints_everything) {
    snapshot_world w(1);
    epoc::window_server_client &c = *w.sessions[0].client;
    const u32 win = w.make_window(0, 0x51, 0, 0, 100, 80);
    ASSERT_NE(w.canvas(0, win), nullptr);
    // A part of the window to redraw: the invalid region and a queued request.
    c.redraws.get_event();
    w.canvas(0, win)->invalid_region = common::region();
    ASSERT_EQ(w.cmd(0, win, win_invalidate, command_buffer::words(10, 10, 30, 20)), 0);
    const std::vector<rect> saved_invalid = w.canvas(0, win)->invalid_region.rects_;
    ASSERT_EQ(saved_invalid.size(), 1u);
    w.drain_events();
    for (const u32 type : {epoc::event_code_key_down, epoc::event_code_key, epoc::event_code_key_up}) {
        c.events.queue_event(epoc::event(w.sessions[0].group, static_cast<epoc::event_code>(type)));
    }
    c.priority_keys.queue_event(epoc::event(w.sessions[0].group, epoc::event_code_key));
    c.events.set_notify(kernel::notify_info(0x10180, w.sessions[0].thr));
    epoc::window *win_obj = w.canvas(0, win);
    c.mod_notifiers.insert({win_obj, 0x3, 1});
    c.focus_group_change_notifiers.insert({win_obj});
    w.ws->key_block_mode = false;
    w.screen().recalculate_visible_regions(false);
    w.screen().flags &= ~(epoc::screen::flag_dirty | epoc::screen::flag_visible_regions_stale);
    const std::vector<rect> saved_visible = w.canvas(0, win)->visible_region.rects_;
    ASSERT_FALSE(saved_visible.empty());
    w.screen().damage.add_rect(rect(vec2(5, 6), vec2(7, 8)));
    w.screen().damage_pending = 1;
    const std::vector<rect> saved_damage = w.screen().damage.rects_;

    kernel::state_archive archive;
    w.save(archive);

    // Everything moves on after the save.
    EXPECT_EQ(event_types(c.events).size(), 3u);
    c.priority_keys.get_event();
    c.events.complete_notify(0);
    ASSERT_FALSE(c.events.has_notify());
    redraw_rects(c.redraws);
    c.mod_notifiers.clear();
    c.focus_group_change_notifiers.clear();
    ASSERT_EQ(w.cmd(0, win, win_invalidate, command_buffer::words(50, 40, 60, 70)), 0);
    w.canvas(0, win)->visible_region = common::region();
    w.ws->key_block_mode = true;
    w.screen().damage = common::region();
    w.screen().damage.add_rect(rect(vec2(100, 100), vec2(20, 20)));

    w.read_back(archive);
    EXPECT_EQ(w.screen().damage.rects_, saved_damage) << "the damage travels with the screen";
    w.ws->on_snapshot_restored();
    EXPECT_FALSE(w.logs.contains("refused")) << w.logs.text();
    // Nothing is left to draw in parts: the whole screen is drawn again.
    EXPECT_TRUE(w.screen().damage.rects_.empty());
    EXPECT_EQ(w.screen().damage_pending, 0);
    EXPECT_EQ(w.canvas(0, win)->invalid_region.rects_, saved_invalid);
    EXPECT_EQ(w.canvas(0, win)->visible_region.rects_, saved_visible);
    EXPECT_TRUE(c.events.has_notify());
    EXPECT_EQ(event_types(c.events), (std::vector<u32>{epoc::event_code_key_down, epoc::event_code_key,
                                                        epoc::event_code_key_up}));
    EXPECT_EQ(c.priority_keys.size(), 1u);
    EXPECT_EQ(redraw_rects(c.redraws), saved_invalid);
    ASSERT_EQ(c.mod_notifiers.size(), 1u);
    EXPECT_EQ(c.mod_notifiers.begin()->user, win_obj);
    EXPECT_EQ(c.mod_notifiers.begin()->notify, 0x3u);
    EXPECT_EQ(c.focus_group_change_notifiers.size(), 1u);
    EXPECT_FALSE(w.ws->key_block_mode);
    // The whole screen is composed again, at once.
    EXPECT_EQ(w.screen().flags & (epoc::screen::flag_dirty | epoc::screen::flag_visible_regions_stale),
              epoc::screen::flag_dirty | epoc::screen::flag_visible_regions_stale);
    ASSERT_NE(w.ws->anim_scheduler, nullptr);
    const auto *update = w.ws->anim_scheduler->get_scheduled_screen_update(0);
    ASSERT_NE(update, nullptr);
    EXPECT_TRUE(update->scheduled);
}

TEST(window_snapshot, two_sessions_come_back_with_their_windows_tree_order_and_handles) {
    snapshot_world w;
    const u32 a = w.make_window(0, 0xA1, 0, 0, 120, 100);
    const u32 b = w.make_window(1, 0xB1, 20, 30, 60, 40);
    // The group made last is in front.
    const std::vector<u32> saved_order = group_order(w.screen());
    ASSERT_EQ(saved_order.size(), 2u);
    EXPECT_EQ(saved_order[0], 0x61u);
    ASSERT_EQ(w.ws->sorted_clients().size(), 2u);
    EXPECT_EQ(w.ws->sorted_clients()[0], w.sessions[1].client);
    w.drain_events();
    w.sessions[0].client->events.queue_event(epoc::event(w.sessions[0].group, epoc::event_code_key));

    kernel::state_archive archive;
    w.save(archive);

    // Session 0's group to the front, session 1's window elsewhere, session 0's
    // event taken.
    ASSERT_EQ(w.cmd(0, w.sessions[0].group, win_set_ordinal_position, command_buffer::words(0)), 0);
    ASSERT_EQ(group_order(w.screen())[0], 0x60u);
    ASSERT_EQ(w.cmd(1, b, win_set_extent, command_buffer::words(5, 5, 10, 10)), 0);
    w.sessions[0].client->events.get_event();

    w.restore(archive);
    EXPECT_EQ(group_order(w.screen()), saved_order);
    EXPECT_EQ(w.canvas(1, b)->absolute_rect(), rect(vec2(20, 30), vec2(60, 40)));
    EXPECT_EQ(w.canvas(0, a)->absolute_rect(), rect(vec2(0, 0), vec2(120, 100)));
    EXPECT_EQ(w.sessions[0].client->events.size(), 1u);
    EXPECT_EQ(w.sessions[1].client->events.size(), 0u);
}

TEST(window_snapshot, a_restore_in_another_mode_tells_the_mode_listeners_once) {
    snapshot_world w(1);
    epoc::screen &scr = w.screen();
    epoc::config::screen_mode wide = scr.config.modes.at(0);
    wide.mode_number = 2;
    wide.size = vec2(320, 240);
    wide.rotation = 90;
    scr.config.modes.push_back(wide);
    kernel::state_archive archive;
    w.save(archive);

    scr.set_screen_mode(w.ws, w.drv, 1);
    ASSERT_EQ(scr.crr_mode, 1);
    std::vector<int> previous;
    scr.add_screen_mode_change_callback(nullptr, [&](void *, epoc::screen *, int mode) { previous.push_back(mode); });
    w.restore(archive);
    EXPECT_EQ(scr.crr_mode, 0);
    EXPECT_EQ(scr.rotation, 0);
    EXPECT_EQ(previous, std::vector<int>{1});
    EXPECT_EQ(scr.bitmap_size(), vec2(240, 320));
}

TEST(window_snapshot, without_a_driver_no_redraw_is_scheduled) {
    snapshot_world w(1);
    kernel::state_archive archive;
    w.save(archive);
    w.drv = nullptr;
    w.restore(archive);
    EXPECT_NE(w.screen().flags & epoc::screen::flag_dirty, 0u);
    const auto *update = w.ws->anim_scheduler->get_scheduled_screen_update(0);
    EXPECT_TRUE(update == nullptr || !update->scheduled);
}

// States that cannot be read back change nothing and crash nothing.
TEST(window_snapshot, states_cut_short_foreign_or_of_other_objects_are_refused) {
    struct refusal {
        const char *name;
        // Fills the archive to read back; may change the world after.
        std::function<void(snapshot_world &, kernel::state_archive &)> make;
        const char *log;
    };
    const std::vector<refusal> cases = {
        {"an empty archive", [](snapshot_world &, kernel::state_archive &) {}, "missing or cut short"},
        // The base part keeps only fields and strings: no value stands where
        // the window server's own should.
        {"the base server part alone",
         [](snapshot_world &w, kernel::state_archive &ar) { w.ws->service::server::snapshot_state(ar); },
         "missing or cut short"},
        {"plain garbage",
         [](snapshot_world &, kernel::state_archive &ar) {
             u64 junk[4] = {0xDEADBEEF, 1, 2, 3};
             std::map<u32, std::string> table{{1, "not a state"}};
             ar(junk);
             ar.visit(table);
         },
         "not a window server's"},
        {"a state of fewer windows",
         [](snapshot_world &w, kernel::state_archive &ar) {
             w.save(ar);
             w.make_window(0, 0x77, 0, 0, 5, 5);
         },
         "differ from the saved ones"},
        {"another server's state",
         [](snapshot_world &w, kernel::state_archive &ar) {
             auto *other = w.h.kern->create<window_server>(nullptr, [] { return nullptr; });
             other->get_screens();
             other->snapshot_state(ar);
         },
         "differ from the saved ones"},
    };
    for (const refusal &c : cases) {
        snapshot_world w;
        const u32 win = w.make_window(0, 0x51, 0, 0, 50, 50);
        kernel::state_archive archive;
        c.make(w, archive);
        w.drain_events();
        w.sessions[1].client->events.queue_event(epoc::event(w.sessions[1].group, epoc::event_code_key));
        w.ws->pointer_cursor_mode = 5;
        const std::vector<u32> order = group_order(w.screen());
        const rect extent = w.canvas(0, win)->absolute_rect();

        archive.set_loading(true);
        archive.rewind();
        w.ws->snapshot_state(archive);
        EXPECT_TRUE(w.logs.contains(c.log)) << c.name << ": " << w.logs.text();
        EXPECT_EQ(w.ws->pointer_cursor_mode, 5) << c.name;
        EXPECT_EQ(w.sessions[1].client->events.size(), 1u) << c.name;
        EXPECT_EQ(group_order(w.screen()), order) << c.name;
        EXPECT_EQ(w.canvas(0, win)->absolute_rect(), extent) << c.name;
        // Repairs after a refused read still leave a sound server.
        w.ws->on_snapshot_restored();
        EXPECT_TRUE(w.ws->restore_screen_states.empty()) << c.name;
    }
}

// Observers of a window that live outside the state (video players, EGL
// surfaces): a load keeps the list they made, so one that left since is never
// called again and one that came since is told when the window goes.
TEST(window_snapshot, a_window_keeps_its_live_observers_across_a_load) {
    struct counting_observer : epoc::canvas_observer {
        int resized = 0;
        int destroyed = 0;
        void on_window_size_changed(epoc::canvas_interface *) override { ++resized; }
        void on_window_destroyed(epoc::canvas_interface *) override { ++destroyed; }
    };
    snapshot_world w(1);
    const u32 win = w.make_window(0, 0x51, 0, 0, 100, 80);
    epoc::canvas_base *canvas = w.canvas(0, win);
    counting_observer left, came;
    canvas->add_canvas_observer(&left);
    kernel::state_archive archive;
    w.save(archive);
    canvas->remove_canvas_observer(&left);
    canvas->add_canvas_observer(&came);
    // A size that differs from the saved one: the load tells the observers.
    ASSERT_EQ(w.cmd(0, win, win_set_extent, command_buffer::words(0, 0, 50, 40)), 0);
    came.resized = 0;

    w.restore(archive);
    EXPECT_FALSE(w.logs.contains("refused")) << w.logs.text();
    EXPECT_EQ(canvas->observers, std::vector<epoc::canvas_observer *>{&came});
    EXPECT_EQ(came.resized, 1);
    ASSERT_EQ(w.cmd(0, win, win_destroy), 0);
    EXPECT_EQ(came.destroyed, 1);
    EXPECT_EQ(left.resized + left.destroyed, 0);
}

} // namespace

namespace {

// The same through the kernel's own snapshots, beside every other object.
TEST(window_snapshot, a_kernel_snapshot_carries_the_window_server) {
    snapshot_world w;
    const u32 b = w.make_window(1, 0xB1, 20, 30, 60, 40);
    w.drain_events();
    w.sessions[0].client->events.queue_event(epoc::event(w.sessions[0].group, epoc::event_code_key));
    w.h.timing.set_paused(true);
    kernel::snapshot_error err = kernel::snapshot_error::unsupported;
    const auto snap = w.h.kern->capture_snapshot(err);
    ASSERT_EQ(err, kernel::snapshot_error::none);
    ASSERT_TRUE(snap);

    ASSERT_EQ(w.cmd(1, b, win_set_extent, command_buffer::words(1, 2, 3, 4)), 0);
    w.sessions[0].client->events.get_event();
    w.screen().flags &= ~epoc::screen::flag_dirty;

    ASSERT_EQ(w.h.kern->restore_snapshot(*snap), kernel::snapshot_error::none);
    EXPECT_FALSE(w.logs.contains("Window server state")) << w.logs.text();
    EXPECT_EQ(w.canvas(1, b)->absolute_rect(), rect(vec2(20, 30), vec2(60, 40)));
    EXPECT_EQ(w.sessions[0].client->events.size(), 1u);
    EXPECT_NE(w.screen().flags & epoc::screen::flag_dirty, 0u);

    // A window made since: the kernel refuses the snapshot before the server reads it.
    w.make_window(0, 0xA9, 0, 0, 4, 4);
    EXPECT_EQ(w.h.kern->restore_snapshot(*snap), kernel::snapshot_error::objects_changed);
}

// A load that replaces a window's drawing charges the client's account for
// what the loaded store keeps: more when it brings drawing back, less when
// it brings an emptier store; a store that no longer fits the budget is
// dropped and the whole window asked for again.
TEST(window_snapshot, a_load_charges_what_the_loaded_drawing_keeps) {
    snapshot_world w(1);
    const u32 win = w.make_window(0, 0x51, 0, 0, 100, 80);
    epoc::redraw_msg_canvas *c = w.canvas(0, win);
    ASSERT_NE(c, nullptr);
    const std::shared_ptr<common::host_memory_account> account =
        w.h.kern->host_memory_account(w.sessions[0].thr->owning_process());
    const u64 held_before = account->held();
    const auto draw = [&](int count) {
        for (int i = 0; i < count; ++i) {
            epoc::gdi_store_command rec;
            rec.type = epoc::gdi_store_command_draw_rect;
            rec.payload.draw_rect.rect_ = rect(vec2(i % 90, i % 70), vec2(5, 5));
            c->add_draw_command(rec);
        }
    };
    const auto charged_for_what_is_kept = [&] {
        return account->held() == held_before + c->store_charge() && c->store_charge() >= c->stored_bytes() &&
               c->store_charge() <= c->stored_bytes() + c->stored_bytes() / 8 + 4096;
    };
    w.h.timing.set_paused(true);
    kernel::snapshot_error err = kernel::snapshot_error::unsupported;
    draw(3000);
    const u64 kept = c->stored_bytes();
    ASSERT_GT(kept, 3000 * sizeof(epoc::gdi_store_command));
    const auto full = w.h.kern->capture_snapshot(err);
    ASSERT_TRUE(full);
    ASSERT_EQ(w.cmd(0, win, 144), 0); // clear the store
    ASSERT_EQ(account->held(), held_before);
    const auto empty = w.h.kern->capture_snapshot(err);
    ASSERT_TRUE(empty);
    // The copy of the drawing counts in what the snapshot holds.
    EXPECT_GE(full->memory_size(), empty->memory_size() + kept);

    ASSERT_EQ(w.h.kern->restore_snapshot(*full), kernel::snapshot_error::none);
    EXPECT_EQ(c->stored_bytes(), kept);
    EXPECT_TRUE(charged_for_what_is_kept()) << account->held() - held_before << " for " << kept;

    draw(1000);
    ASSERT_EQ(w.h.kern->restore_snapshot(*empty), kernel::snapshot_error::none);
    EXPECT_EQ(c->stored_bytes(), 0u);
    EXPECT_EQ(account->held(), held_before);

    // The budget lowered below the saved drawing: the load runs on without it.
    const auto limits = w.h.kern->host_memory().limits();
    w.h.kern->host_memory().set_limits({held_before + kept / 2, limits.total});
    c->invalid_region = common::region();
    while (w.sessions[0].client->redraws.get_event()) {
    }
    ASSERT_EQ(w.h.kern->restore_snapshot(*full), kernel::snapshot_error::none);
    EXPECT_EQ(c->stored_bytes(), 0u);
    EXPECT_EQ(account->held(), held_before);
    EXPECT_TRUE(w.logs.contains("do not fit its client's budget"));
    EXPECT_EQ(c->invalid_region.rects_, std::vector<rect>{rect(vec2(0, 0), vec2(100, 80))});
    EXPECT_EQ(redraw_rects(w.sessions[0].client->redraws), std::vector<rect>{rect(vec2(0, 0), vec2(100, 80))});
    w.h.kern->host_memory().set_limits(limits);
}

} // namespace
