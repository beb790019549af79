// The window server's start-up over a kit device: the base initialisation
// waits for its first use, and what it makes follows the screens it read.
#include "applist_world.h"

#include <services/window/scheduler.h>
#include <support/log_capture.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tavrin;
using applist_test::world;

namespace {

std::vector<u8> text_bytes(const std::string &text) { return std::vector<u8>(text.begin(), text.end()); }

TEST(window_startup, the_scheduler_is_made_by_the_base_initialisation_with_a_slot_for_every_screen) {
    REQUIRE_KIT("epoc94");
    guestkit::device_spec plan = guestkit::device_preset("epoc94");
    plan.rom_files.emplace_back("\\system\\data\\wsini.ini",
        text_bytes("[SCREEN0]\r\nNUMSCREENMODES 1\r\nSCR_WIDTH1 240\r\nSCR_HEIGHT1 320\r\n"
                   "[SCREEN1]\r\nNUMSCREENMODES 1\r\nSCR_WIDTH1 176\r\nSCR_HEIGHT1 208\r\n"));
    test::log_capture logs;
    world w(plan);
    ASSERT_TRUE(w.ready);
    w.sys->initialize_user_parties();
    auto *ws = dynamic_cast<window_server *>(w.sys->get_window_server());
    ASSERT_NE(ws, nullptr);
    // Nothing has asked for a screen yet.
    EXPECT_FALSE(ws->loaded.load());
    EXPECT_EQ(ws->anim_scheduler, nullptr);

    ASSERT_NE(w.start_screens(), nullptr);
    EXPECT_TRUE(ws->loaded.load());
    epoc::screen *second = ws->get_screen(1);
    ASSERT_NE(second, nullptr) << logs.text();
    ASSERT_NE(ws->anim_scheduler, nullptr);
    {
        const std::lock_guard<std::mutex> guard(w.kern()->kern_lock);
        ws->anim_scheduler->schedule(nullptr, second, 1000);
    }
    epoc::animation_scheduler::scheduled_update *u = ws->anim_scheduler->get_scheduled_screen_update(1);
    ASSERT_NE(u, nullptr) << "the second screen has no slot";
    EXPECT_EQ(u->scr, second);
    EXPECT_EQ(u->due_us, 1000u);
    // Past the screens: no slot.
    EXPECT_EQ(ws->anim_scheduler->get_scheduled_screen_update(2), nullptr);
}

} // namespace
