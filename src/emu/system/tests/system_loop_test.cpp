// The loop over real guest code on the test kit's epoc94 device, pause and
// unpause, and the debugger's hold on the loop.
#include "system_world.h"

#include <cpu/arm.h>
#include <drivers/audio/audio.h>
#include <support/log_capture.h>
#include <kernel/ntimer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <cstring>
#include <chrono>
#include <optional>
#include <thread>

using namespace tavrin;
using tavrin::system_test::world;

namespace {

using clock_type = std::chrono::steady_clock;

constexpr const char16_t *screen_program = u"C:\\sys\\bin\\screen.exe";

u64 micros_between(clock_type::time_point a, clock_type::time_point b) {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::microseconds>(b - a).count());
}

// The epoc94 device reset, its drives mounted as the front end mounts them
// and the user parties up; records how guest processes end.
struct running_world : world {
    struct ending {
        std::string name;
        s32 reason = 0;
    };
    std::vector<ending> endings;

    // prepare writes what the data directory is to hold when the system is
    // made (settings, lists, programs).
    explicit running_world(tavrin::system_test::world_options opts = {},
                           const std::function<void(world &)> &prepare = {})
        : world(opts) {
        if (prepare) {
            prepare(*this);
            make_system();
        }
        sys->startup();
        ready = sys->set_device(0);
        if (!ready) {
            return;
        }
        sys->mount_device_drives();
        mount_rom_drive();
        sys->initialize_user_parties();
        kern()->register_process_exit_callback(
            [this](kernel::process *pr) { endings.push_back({pr->name(), pr->exit_reason}); });
    }

    // Loop steps until a process ended, for at most a few seconds.
    bool run_until_an_exit() {
        const auto give_up = clock_type::now() + std::chrono::seconds(10);
        while (endings.empty() && clock_type::now() < give_up) {
            sys->loop();
        }
        return !endings.empty();
    }

    bool ready = false;
};

} // namespace

TEST(system_loop, runs_a_guest_program_to_its_exit) {
    REQUIRE_GUEST_PROGRAMS();
    test::log_capture logs;
    running_world w;
    ASSERT_TRUE(w.ready);
    ASSERT_NE(w.screen_buffer, nullptr);
    ASSERT_TRUE(w.sys->load(screen_program, u"")) << logs.text();
    // It waits half a second on a guest timer before it exits.
    ASSERT_TRUE(w.run_until_an_exit()) << logs.text();
    EXPECT_EQ(w.endings.front().reason, 0);
    const u8 *pixels = static_cast<const u8 *>(w.screen_buffer->host_base()) + 32;
    u32 first = 0, last = 0;
    std::memcpy(&first, pixels, 4);
    std::memcpy(&last, pixels + (240 * 320 - 1) * 4, 4);
    EXPECT_EQ(first, 0xFF00FF00u);
    EXPECT_EQ(last, 0xFF00FF00u);
    // Nothing left to run: a step only reschedules and returns.
    EXPECT_TRUE(w.sys->loop());
    EXPECT_EQ(w.kern()->crr_thread(), nullptr);
}

TEST(system_loop, a_program_that_does_not_exist_is_not_loaded) {
    REQUIRE_GUEST_PROGRAMS();
    running_world w;
    ASSERT_TRUE(w.ready);
    EXPECT_FALSE(w.sys->load(u"C:\\sys\\bin\\absent.exe", u""));
    EXPECT_TRUE(w.sys->loop());
    EXPECT_EQ(w.kern()->crr_thread(), nullptr);
}

TEST(system_loop, a_paused_system_runs_no_guest_code) {
    REQUIRE_GUEST_PROGRAMS();
    running_world w;
    ASSERT_TRUE(w.ready);
    ASSERT_TRUE(w.sys->load(screen_program, u""));
    w.sys->pause();
    EXPECT_TRUE(w.sys->get_ntimer()->is_paused());
    for (int i = 0; i < 200; ++i) {
        EXPECT_TRUE(w.sys->loop());
    }
    EXPECT_TRUE(w.endings.empty());
    EXPECT_EQ(w.kern()->crr_thread(), nullptr); // not even rescheduled
    w.sys->unpause();
    ASSERT_TRUE(w.run_until_an_exit());
    EXPECT_EQ(w.endings.front().reason, 0);
}

TEST(system_loop, two_pauses_and_one_unpause_leave_it_running) {
    REQUIRE_GUEST_PROGRAMS();
    running_world w;
    ASSERT_TRUE(w.ready);
    w.sys->pause();
    w.sys->pause();
    EXPECT_TRUE(w.sys->is_paused());
    w.sys->unpause();
    EXPECT_FALSE(w.sys->is_paused());
    EXPECT_FALSE(w.sys->get_ntimer()->is_paused());
    EXPECT_EQ(w.sys->get_pause_count(), 2);
    ASSERT_TRUE(w.sys->load(screen_program, u""));
    EXPECT_TRUE(w.run_until_an_exit());
}

// Guest universal time goes on over the pause; the timer's own events do not
// see it. The pause is short: its length comes from the host clock.
TEST(system_loop, a_pause_moves_guest_time_but_not_timer_events) {
    REQUIRE_GUEST_PROGRAMS();
    running_world w;
    ASSERT_TRUE(w.ready);
    ntimer *timing = w.sys->get_ntimer();
    constexpr u64 pause_us = 200000;
    constexpr u64 due_after_us = 100000; // after the pause began

    std::atomic<bool> fired{false};
    std::optional<clock_type::time_point> fired_at;
    std::mutex fired_lock;
    const int type = timing->register_event("probe", [&](u64, s32) {
        const std::lock_guard<std::mutex> guard(fired_lock);
        fired_at = clock_type::now();
        fired = true;
    });

    const auto before_pause = clock_type::now();
    w.sys->pause();
    const auto paused_at = clock_type::now();
    const u64 frozen = timing->microseconds();
    const u64 guest_before = w.kern()->universal_time();
    timing->schedule_event(static_cast<s64>(due_after_us), type, 0);

    std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    EXPECT_EQ(timing->microseconds(), frozen);
    EXPECT_FALSE(fired);

    const auto unpausing = clock_type::now();
    w.sys->unpause();
    const u64 guest_after = w.kern()->universal_time();
    const auto unpaused = clock_type::now();

    // The guest clock moved by the length of the pause.
    // Both clocks count whole microseconds; allow for the truncation.
    constexpr u64 grain = 5;
    EXPECT_GE(guest_after - guest_before + grain, micros_between(paused_at, unpausing));
    EXPECT_LE(guest_after - guest_before, micros_between(before_pause, unpaused) + grain);
    // The timer resumed from where it stopped: it moved no more than the host
    // clock since the unpause began, not by the pause.
    const u64 moved = timing->microseconds() - frozen;
    EXPECT_LE(moved, micros_between(unpausing, clock_type::now()) + grain);

    // Ten seconds at most: only a lost event stays unfired.
    for (int i = 0; i < 10000 && !fired; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(fired);
    const std::lock_guard<std::mutex> guard(fired_lock);
    EXPECT_GE(micros_between(unpausing, *fired_at), due_after_us);
    timing->remove_event(type);
}

TEST(system_loop, a_change_on_another_thread_waits_for_the_running_step) {
    REQUIRE_GUEST_PROGRAMS();
    running_world w;
    ASSERT_TRUE(w.ready);
    ASSERT_TRUE(w.sys->load(screen_program, u""));
    std::atomic<bool> stop{false};
    std::thread os([&] {
        while (!stop) {
            w.sys->loop();
        }
    });
    for (int i = 0; i < 20; ++i) {
        w.sys->pause();
        EXPECT_TRUE(w.sys->is_paused());
        w.sys->unpause();
    }
    ASSERT_TRUE(w.sys->reset());
    stop = true;
    os.join();
    EXPECT_EQ(w.sys->get_pause_count(), 20);
    EXPECT_FALSE(w.sys->is_paused());
}

TEST(system_loop, a_halted_debugger_holds_the_loop_and_its_step_flag_runs_one_instruction) {
    REQUIRE_GUEST_PROGRAMS();
    world w;
    w.conf.enable_gdb_stub = true;
    w.sys->startup();
    ASSERT_TRUE(w.sys->set_device(0));
    ASSERT_TRUE(w.gdb->enabled);
    w.sys->mount_device_drives();
    w.gdb->halted = true;
    ASSERT_TRUE(w.sys->load(screen_program, u""));

    for (int i = 0; i < 10; ++i) {
        w.sys->loop();
    }
    EXPECT_EQ(w.log.count("gdb_packet"), 10);
    EXPECT_EQ(w.kern()->crr_thread(), nullptr); // no reschedule either

    w.gdb->stepping = true;
    w.sys->loop(); // nothing current yet: only the reschedule
    kernel::thread *thr = w.kern()->crr_thread();
    ASSERT_NE(thr, nullptr);
    const u32 pc = w.sys->get_cpu()->get_pc();
    const s32 slice = thr->timeslice_remaining;
    w.sys->loop();
    EXPECT_EQ(w.sys->get_cpu()->get_num_instruction_executed(), 1u);
    EXPECT_NE(w.sys->get_cpu()->get_pc(), pc);
    EXPECT_EQ(thr->timeslice_remaining, std::max(slice - 1, 0));

    w.gdb->halted = false;
    int ended = 0;
    w.kern()->register_process_exit_callback([&](kernel::process *) { ++ended; });
    const auto give_up = clock_type::now() + std::chrono::seconds(10);
    while (!ended && clock_type::now() < give_up) {
        w.sys->loop();
    }
    EXPECT_EQ(ended, 1);
}

TEST(system_loop, an_exit_request_ends_the_slice_and_a_reset_clears_it) {
    REQUIRE_GUEST_PROGRAMS();
    running_world w;
    ASSERT_TRUE(w.ready);
    EXPECT_FALSE(w.sys->should_exit());
    w.sys->request_exit();
    EXPECT_TRUE(w.sys->should_exit());
    ASSERT_TRUE(w.sys->reset());
    EXPECT_FALSE(w.sys->should_exit());
}

TEST(system_loop, a_breakpoint_stops_the_cpu_there_only_while_a_debugger_is_connected) {
    REQUIRE_GUEST_PROGRAMS();
    world w;
    w.conf.enable_gdb_stub = true;
    w.sys->startup();
    ASSERT_TRUE(w.sys->set_device(0));
    ASSERT_TRUE(w.sys->reset()); // the first reset's callback goes
    w.sys->mount_device_drives();
    ASSERT_TRUE(w.sys->load(screen_program, u""));
    w.sys->loop(); // the program's thread becomes current and runs a slice
    kernel::thread *thr = w.kern()->crr_thread();
    ASSERT_NE(thr, nullptr);
    arm::core *cpu = w.sys->get_cpu();

    w.kern()->call_breakpoint_hit_callbacks(cpu, thr, 0x12340);
    EXPECT_FALSE(w.log.has("gdb_trap 5"));
    EXPECT_NE(cpu->get_pc(), 0x12340u);

    w.gdb->connected = true;
    w.kern()->call_breakpoint_hit_callbacks(cpu, thr, 0x12340);
    EXPECT_EQ(w.log.count("gdb_break_exec"), 1);
    EXPECT_EQ(w.log.count("gdb_trap 5"), 1);
    EXPECT_EQ(cpu->get_pc(), 0x12340u);
    EXPECT_EQ(thr->ctx.cpu_registers[15], 0x12340u);
}

TEST(system_loop, a_pause_silences_the_audio_driver_until_the_unpause) {
    struct silent_driver : drivers::audio_driver {
        silent_driver()
            : drivers::audio_driver(100, drivers::player_type_tsf) {}
        std::unique_ptr<drivers::audio_output_stream> new_output_stream(u32, u8, drivers::audio_data_callback) override {
            return nullptr;
        }
        std::unique_ptr<drivers::audio_input_stream> new_input_stream(u32, u8, drivers::audio_data_callback) override {
            return nullptr;
        }
        u32 native_sample_rate() override { return 0; }
    } driver;
    world w;
    w.sys->startup();
    w.sys->set_audio_driver(&driver);
    driver.suspend_reasons = 1; // someone else's reason stays
    w.sys->pause();
    EXPECT_EQ(driver.suspend_reasons.load(), 3u);
    w.sys->unpause();
    EXPECT_EQ(driver.suspend_reasons.load(), 1u);
    w.sys->set_audio_driver(nullptr);
}

// The data directory speaks to the kernel of the programs it runs: a
// program's settings file slows its clock (two readings in a row lie at
// least two ticks apart on the guest's clock), a listed panic leaves its
// thread running, and the panic's description goes into the log.
TEST(system_loop, the_data_directory_tells_the_kernel_of_delays_ignored_panics_and_descriptions) {
    REQUIRE_GUEST_PROGRAMS();
    TAVRIN_REQUIRE_GUEST_PROGRAMS(TAVRIN_GUEST_DIR, {"clock_delay_v80.e32", "panic_kept_v80.e32"});
    test::log_capture logs;
    running_world w(tavrin::system_test::world_options{{"epoc80"}}, [](tavrin::system_test::world &d) {
        d.write(d.dir.file("compat/100010E0.yml"), "time-delay: 40000\n");
        d.write(d.dir.file("compat/panicBlackList.json"),
                R"({"panic_kept": {"Main": {"category": "KERN-EXEC", "code": 3}}})");
        d.write(d.dir.file("panic.json"), R"({"Panic": {"KERN-EXEC": {"3": "Access violation"}}})");
        for (const char *name : {"clock_delay", "panic_kept"}) {
            std::filesystem::copy_file(std::string(TAVRIN_GUEST_DIR) + "/" + name + "_v80.e32",
                                       d.dir.file(std::string("drives/c/system/programs/") + name + ".exe"));
        }
    });
    ASSERT_TRUE(w.ready) << logs.text();

    ASSERT_TRUE(w.sys->load(u"C:\\system\\programs\\clock_delay.exe", u"")) << logs.text();
    ASSERT_TRUE(w.run_until_an_exit()) << logs.text();
    EXPECT_GE(w.endings.front().reason, 2) << "ticks between the readings";

    w.endings.clear();
    ASSERT_TRUE(w.sys->load(u"C:\\system\\programs\\panic_kept.exe", u"")) << logs.text();
    ASSERT_TRUE(w.run_until_an_exit()) << logs.text();
    EXPECT_EQ(w.endings.front().reason, 7) << "the thread went on after its panic";
    EXPECT_TRUE(logs.contains("panicked with category: KERN-EXEC and exit code: 3 (Access violation)")) << logs.text();

    // The kernel's hook for the active scheduler's panics reads through the
    // process: nothing to read, nothing dumped.
    ASSERT_TRUE(w.kern()->neighbours().dump_active_scheduler);
    w.kern()->neighbours().dump_active_scheduler(nullptr, 0x90000000);
    EXPECT_FALSE(logs.contains("Active scheduler dump"));
}
