// What the window server keeps of a client's drawing is charged to the
// client's process: redraw window after redraw window filled with drawing
// stops at the budget, in a child capped at 4 GiB of address space, while
// the host's memory stays near the budget; drawing past it is dropped and
// the system runs on, a small window of the same client still draws, and
// closing the windows, the session or the process gives the budget back.

#include "window_world.h"

#include <services/window/classes/canvases.h>
#include <services/window/classes/gctx.h>
#include <services/window/classes/store.h>
#include <services/window/client.h>
#include <services/window/window.h>

#include <common/host_memory_ledger.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <support/address_space_limit.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace tavrin;
using address_cap::resident_bytes;
using window_test::command_buffer;

namespace {

constexpr u64 mib = 1ull << 20;
// Not a multiple of what a window takes: room is left after the refusal.
constexpr u64 budget = 24 * mib + 320 * 1024;
// Beyond the budget: the vectors' spare room (the charge counts records,
// not capacity) and the world's own growth.
constexpr u64 resident_margin = 96 * mib;
// Each window is drawn up to about this much before the next one.
constexpr u64 per_window = 2 * mib;
constexpr int most_windows = 100;

enum op : u16 {
    win_destroy = 0,
    win_set_extent = 1,
    win_activate = 14,
    redraw_begin = 17,
    redraw_end = 19,
    session_create_group = 21,
    session_create_window = 22,
    gc_active = 1,
    gc_set_pen_style = 10,
    gc_set_brush_style = 13,
    gc_draw_rect = 59,
};

// The session world with a graphics context, a window group and the test
// budget.
struct budget_world : window_test::session_world {
    u32 group = 0;
    u32 gc = 0;

    budget_world() {
        h.kern->host_memory().set_limits({budget, 4 * budget});
        std::unique_ptr<epoc::window_client_obj> ctx = std::make_unique<epoc::graphic_context>(client.get());
        gc = client->add_object(ctx);
        group = static_cast<u32>(run(command_buffer().to(0, session_create_group, command_buffer::words(1, 1))));
    }

    std::shared_ptr<common::host_memory_account> account() { return h.kern->host_memory_account(pr); }
    u64 held() { return account()->held(); }

    // An activated window of 64 x 64 (or `side` square); 0 when one cannot
    // be made.
    u32 make_window(u32 type = epoc::window_type_redraw, s32 side = 64) {
        const s32 win =
            run(command_buffer().to(0, session_create_window, command_buffer::words(group, 0x51, type, 0)));
        if (win <= 0 ||
            run(command_buffer().to(static_cast<u32>(win), win_set_extent,
                                    command_buffer::words(0, 0, side, side))) != 0 ||
            run(command_buffer().to(static_cast<u32>(win), win_activate)) != 0) {
            return 0;
        }
        return static_cast<u32>(win);
    }
    epoc::canvas_base *canvas(u32 win) { return dynamic_cast<epoc::canvas_base *>(client->get_object(win)); }

    // One buffer of `count` solid rectangles drawn into `win`.
    s32 draw_rects(u32 win, int count) {
        command_buffer b;
        b.to(gc, gc_active, command_buffer::words(win))
            .to(gc, gc_set_brush_style, command_buffer::words(1))
            .to(gc, gc_set_pen_style, command_buffer::words(0));
        for (int i = 0; i < count; ++i) {
            b.to(gc, gc_draw_rect, command_buffer::words(i % 60, i % 50, i % 60 + 4, i % 50 + 3));
        }
        return run(b);
    }
    s32 redraw(u32 win, u16 which) { return run(command_buffer().to(win, which)); }
};

// Fills windows one after another until drawing is dropped; 0 when every
// check held, otherwise the check that failed (the parent reports it).
int fill_until_refused(budget_world &w) {
    const u64 held_before = w.held();
    const u64 resident_before = resident_bytes();
    std::vector<u32> windows;
    bool refused = false;
    while (!refused && windows.size() < most_windows) {
        const u32 win = w.make_window();
        if (!win) {
            return 2;
        }
        windows.push_back(win);
        epoc::canvas_base *c = w.canvas(win);
        if (!c || w.redraw(win, redraw_begin) != 0) {
            return 3;
        }
        while (!refused && c->stored_bytes() < per_window) {
            const u64 before = c->stored_bytes();
            if (w.draw_rects(win, 2000) != 0) {
                return 4; // the guest's call failed
            }
            // Every rectangle is kept in the store and for the next
            // composition: a buffer that adds less lost some.
            refused = c->stored_bytes() - before < 2000 * 2 * sizeof(epoc::gdi_store_command);
        }
        if (w.redraw(win, redraw_end) != 0) {
            return 5;
        }
    }
    if (!refused) {
        return 10; // never refused
    }
    const u64 held = w.held();
    if (held > budget) {
        return 11;
    }
    if (held < budget - budget / 8) {
        return 12; // refused long before the budget was spent
    }
    u64 stored = 0;
    for (const u32 win : windows) {
        stored += w.canvas(win)->stored_bytes();
    }
    if (stored > held - held_before) {
        return 13; // kept more than was charged
    }
    // A sanitizer's shadow and quarantine are no measure of what is kept.
    if (address_cap::address_space_limit_applies && resident_bytes() > resident_before + budget + resident_margin) {
        return 14;
    }
    if (!w.logs.contains("its client's budget has no room")) {
        return 15;
    }
    // The next small window of the same client draws.
    const u32 small = w.make_window();
    if (!small || w.redraw(small, redraw_begin) != 0 || w.draw_rects(small, 1) != 0 ||
        w.redraw(small, redraw_end) != 0 || w.canvas(small)->stored_bytes() == 0) {
        return 16;
    }
    windows.push_back(small);
    for (const u32 win : windows) {
        if (w.run(command_buffer().to(win, win_destroy)) != 0) {
            return 17;
        }
    }
    if (w.held() != held_before) {
        return 18; // not given back
    }
    // The budget given back takes as much again.
    const u32 again = w.make_window();
    if (!again || w.redraw(again, redraw_begin) != 0) {
        return 19;
    }
    while (w.canvas(again)->stored_bytes() < per_window) {
        const u64 before = w.canvas(again)->stored_bytes();
        if (w.draw_rects(again, 2000) != 0 ||
            w.canvas(again)->stored_bytes() - before < 2000 * 2 * sizeof(epoc::gdi_store_command)) {
            return 20;
        }
    }
    return 0;
}

TEST(window_store_budget, redraw_windows_filled_with_drawing_stop_at_the_budget_and_closing_gives_it_back) {
    const auto outcome = address_cap::run_with_address_space_limit(address_cap::four_gib, [] {
        budget_world w;
        if (!w.group || !w.gc) {
            return 1;
        }
        return fill_until_refused(w);
    });
    EXPECT_EQ(outcome.result, 0) << "1: no world, 2-5: a window or its drawing failed, 10: never refused, 11: held "
                                    "past the budget, 12: refused early, 13: kept more than charged, 14: resident "
                                    "past the budget, 15: not said, 16: no small window after, 17-20: not given "
                                    "back; -1: signal "
                                 << outcome.signal << ", -2: an exception left the server";
}

// What one window's drawing holds goes back when the session goes, and
// when the process exits though the session is still there; an exited
// process draws nothing more.
TEST(window_store_budget, a_session_close_and_a_process_exit_give_back_what_the_windows_held) {
    for (const bool by_exit : {false, true}) {
        SCOPED_TRACE(by_exit ? "process exit" : "session close");
        budget_world w;
        const std::shared_ptr<common::host_memory_account> account = w.account();
        const u64 held_before = account->held();
        const u32 win = w.make_window();
        ASSERT_NE(win, 0u);
        ASSERT_EQ(w.draw_rects(win, 1000), 0);
        epoc::canvas_base *c = w.canvas(win);
        ASSERT_GE(c->stored_bytes(), 1000u * sizeof(epoc::gdi_store_command) * 2);
        EXPECT_GE(c->store_charge(), c->stored_bytes());
        EXPECT_EQ(account->held(), held_before + epoc::window_client_obj::entry_host_bytes + c->store_charge());
        if (!by_exit) {
            // With the window group and every other object of the session.
            w.client.reset();
            EXPECT_EQ(account->held(), 0u);
            continue;
        }
        w.pr->kill(kernel::entity_exit_type::kill, u"test", 0);
        EXPECT_EQ(account->held(), 0u);
        const u64 stored = c->stored_bytes();
        ASSERT_EQ(w.draw_rects(win, 1000), 0) << "the server answers";
        EXPECT_LT(c->stored_bytes() - stored, 1000u * sizeof(epoc::gdi_store_command) * 2);
        EXPECT_EQ(w.h.kern->host_memory().held(), 0u);
    }
}

// Backed-up windows of 1024 x 1024 keep a texture of 4 MiB each on the
// client's account: at the budget the next one gets none and draws
// nothing, the driver's memory stays within the budget, a small one still
// gets its texture, and closing them gives the budget back.
TEST(window_store_budget, backed_up_textures_stop_at_the_budget) {
    budget_world w;
    const u64 held_before = w.held();
    constexpr u64 texture_bytes = 1024 * 1024 * 4;
    const auto driver_pixels = [&] {
        u64 bytes = 0;
        for (const auto &[handle, b] : w.driver.bitmaps) {
            bytes += b.pixels.size() * 4;
        }
        return bytes;
    };
    std::vector<u32> windows;
    u64 made = 0;
    for (int i = 0; i < 12; ++i) {
        const u32 win = w.make_window(epoc::window_type_backed_up, 1024);
        ASSERT_NE(win, 0u);
        windows.push_back(win);
        ASSERT_EQ(w.draw_rects(win, 1), 0);
        made += dynamic_cast<epoc::bitmap_backed_canvas *>(w.canvas(win))->backing_texture != 0;
    }
    EXPECT_EQ(made, (budget - held_before) / texture_bytes);
    EXPECT_LE(w.held(), budget);
    EXPECT_LE(driver_pixels(), budget);
    EXPECT_TRUE(w.logs.contains("its client's budget has no room for a texture of 1024 x 1024"));
    const u32 small = w.make_window(epoc::window_type_backed_up, 16);
    ASSERT_EQ(w.draw_rects(small, 1), 0);
    EXPECT_NE(dynamic_cast<epoc::bitmap_backed_canvas *>(w.canvas(small))->backing_texture, 0u);
    windows.push_back(small);
    for (const u32 win : windows) {
        ASSERT_EQ(w.run(command_buffer().to(win, win_destroy)), 0);
    }
    EXPECT_EQ(w.held(), held_before);
}

// A composition gives back the pending copies, an end of redraw what it hid
// and a cleared store everything: what is charged follows what is kept.
TEST(window_store_budget, the_charge_follows_the_store_as_it_shrinks) {
    budget_world w;
    const u32 win = w.make_window();
    ASSERT_NE(win, 0u);
    // The window's own entry stays with it.
    const u64 held_before = w.held();
    epoc::canvas_base *c = w.canvas(win);
    const auto charged_for_what_is_kept = [&] {
        const u64 held = w.held() - held_before;
        return held >= c->stored_bytes() && held <= c->stored_bytes() + c->stored_bytes() / 8 + 2 * 4096;
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(w.redraw(win, redraw_begin), 0);
        ASSERT_EQ(w.draw_rects(win, 2000 - round * 900), 0);
        EXPECT_TRUE(charged_for_what_is_kept()) << w.held() - held_before << " for " << c->stored_bytes();
        // The finished redraw hides the one before and its pending copies go.
        ASSERT_EQ(w.redraw(win, redraw_end), 0);
        // The rectangles and the clipping of the redraw's start.
        EXPECT_NEAR(static_cast<double>(c->stored_bytes()),
                    static_cast<double>((2000 - round * 900) * sizeof(epoc::gdi_store_command)),
                    2 * sizeof(epoc::gdi_store_command));
        EXPECT_TRUE(charged_for_what_is_kept()) << w.held() - held_before << " for " << c->stored_bytes();
    }
    ASSERT_EQ(w.run(command_buffer().to(win, 144)), 0); // clear the store
    EXPECT_EQ(c->stored_bytes(), 0u);
    EXPECT_EQ(w.held(), held_before);
}

} // namespace
