// The window server seen from the guest: the test kit's window-server
// client programs on the kit's devices, run by the whole system.
#include "applist_world.h"
#include "window_world.h"

#include <kernel/thread.h>
#include <support/log_capture.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

using namespace tavrin;
using applist_test::world;

namespace {

struct device_row {
    const char *preset;
    const char *suffix;  // of the kit's program names
    const char *folder;  // where the device keeps its programs
    u32 app_uid;
};

const device_row devices[] = {
    {"epoc94", "v94", "C:\\sys\\bin\\", 0xE0001060},
    {"epoc80", "v80", "C:\\system\\programs\\", 0x10001060},
};

// The preset with the named kit programs installed beside its own.
guestkit::device_spec with_programs(const device_row &d, const std::vector<std::string> &programs) {
    guestkit::device_spec plan = guestkit::device_preset(d.preset);
    u32 uid = d.app_uid;
    for (const auto &p : programs) {
        plan.programs.push_back({p + "_" + d.suffix + ".e32", "", p + ".exe", uid++});
    }
    return plan;
}

std::vector<std::string> program_files(const device_row &d, const std::vector<std::string> &programs) {
    std::vector<std::string> files;
    for (const auto &p : programs) {
        files.push_back(p + "_" + d.suffix + ".e32");
    }
    return files;
}

// Runs the named programs, all started at once, until each has ended or ten
// seconds have passed; their exit reasons by program name.
std::map<std::string, s32> run_programs(world &w, const device_row &d, const std::vector<std::string> &programs) {
    std::map<std::string, s32> endings;
    w.kern()->register_process_exit_callback(
        [&](kernel::process *pr) { endings.emplace(pr->name(), pr->exit_reason); });
    {
        const std::lock_guard<std::mutex> guard(w.kern()->kern_lock);
        for (const auto &p : programs) {
            const std::string path = std::string(d.folder) + p + ".exe";
            kernel::process *pr = w.kern()->spawn_new_process(guest_path::from_utf8(path), u"", 0, 0);
            EXPECT_NE(pr, nullptr) << path << " does not spawn";
            if (!pr) {
                return endings;
            }
            pr->run();
        }
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (endings.size() < programs.size() && std::chrono::steady_clock::now() < give_up) {
        w.sys->loop();
    }
    return endings;
}

TEST(window_guest_client, an_application_gets_focus_then_the_messages_another_program_sends_it) {
    const std::vector<std::string> programs = {"ws_app", "ws_sender"};
    for (const device_row &d : devices) {
        SCOPED_TRACE(d.preset);
        TAVRIN_REQUIRE_GUEST_PROGRAMS(TAVRIN_GUEST_DIR, program_files(d, programs));
        test::log_capture logs;
        world w(with_programs(d, programs));
        ASSERT_TRUE(w.ready);
        w.sys->initialize_user_parties();
        window_server *ws = w.start_screens();
        ASSERT_NE(ws, nullptr);
        EXPECT_EQ(ws->full_name(), d.suffix == std::string("v80") ? "Windowserver" : "!Windowserver");

        const auto endings = run_programs(w, d, programs);
        ASSERT_EQ(endings.size(), 2u) << logs.text();
        // 42: every step passed; otherwise 100 times the failing step plus the code.
        for (const auto &[name, reason] : endings) {
            EXPECT_EQ(reason, 42) << name << "\n" << logs.text();
        }
    }
}

// An old-style direct screen access client on epoc80: it gets its window's
// region, and when its other window moves over that one, the redraw's
// visible-region walk aborts the access and completes its status with -3.
TEST(window_guest_client, an_old_screen_access_client_gets_its_region_and_is_aborted_by_a_window_moving_over) {
    const device_row &d = devices[1];
    const std::vector<std::string> programs = {"ws_dsa"};
    TAVRIN_REQUIRE_GUEST_PROGRAMS(TAVRIN_GUEST_DIR, program_files(d, programs));
    test::log_capture logs;
    // The redraws that work out the visible regions need a driver with the
    // screen's bitmap; it outlives the world, whose timing thread uses it.
    window_test::recording_driver driver;
    world w(with_programs(d, programs));
    ASSERT_TRUE(w.ready);
    w.sys->initialize_user_parties();
    w.sys->set_graphics_driver(&driver);
    ASSERT_NE(w.start_screens(), nullptr);

    const auto endings = run_programs(w, d, programs);
    ASSERT_EQ(endings.size(), 1u) << logs.text();
    EXPECT_EQ(endings.begin()->second, 42) << logs.text();
}

} // namespace
