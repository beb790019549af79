/*
 * Stresses the timing thread against ordinary kernel calls while a third thread keeps pausing and
 * stopping. The main loop re-arms eight timers and an IPC event under the kernel lock, the pauser
 * works without that lock, and at the end a request on the guest thread has to complete. A
 * deadlock would show as a hang.
 */
#include "support/harness.h"

#include <kernel/timer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace tavrin;
using namespace tavrin::kernel;
using tavrin::kernel::test::kernel_harness;

// Timing-thread callbacks take the kernel lock while OS-thread kernel code
// schedules and unschedules events and a third thread pauses and stops.
TEST(concurrency, timing_callbacks_against_kernel_code_and_pausing) {
    kernel_harness h;
    h.timing.reset();
    process *pr;
    thread *t;
    std::vector<timer *> timers;
    int ipc_event;
    {
        const std::lock_guard<std::mutex> guard(h.kern->kern_lock);
        pr = h.make_process("P");
        t = h.make_thread(pr, "T");
        h.run_as(t);
        for (int i = 0; i < 8; ++i) {
            timers.push_back(h.kern->create<timer>(&h.timing, "t" + std::to_string(i), access_type::local_access));
        }
        ipc_event = h.timing.get_register_event("RealTimeIpc");
    }
    ASSERT_GE(ipc_event, 0);

    std::atomic<bool> done{false};
    std::thread pauser([&] {
        // Each turn sleeps 500 microseconds in all, so 200 turns last at least 100 ms unless the
        // main loop finishes first.
        for (int i = 0; i < 200 && !done; ++i) {
            h.timing.set_paused(true);
            h.core.stop();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            h.timing.set_paused(false);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });

    for (int round = 0; round < 1500; ++round) {
        const std::lock_guard<std::mutex> guard(h.kern->kern_lock);
        for (std::size_t i = 0; i < timers.size(); ++i) {
            timer *tm = timers[i];
            // Two rounds in three re-arm without cancelling, so after also meets requests that may
            // still be pending.
            if (round % 3 == 0) {
                tm->cancel_request();
            }
            // The addresses run from 0x10100 to 0x10138, the delays from 0 to 199.
            tm->after(t, 0x10100 + static_cast<u32>(i) * 8, (round * 7 + i * 13) % 200);
        }
        h.timing.schedule_event(round % 50, ipc_event, t->unique_id());
        if (round % 5 == 0) {
            h.timing.unschedule_event(ipc_event, t->unique_id());
        }
    }
    done = true;
    pauser.join();
    h.timing.set_paused(false);
    // The last round's timers are still due: up to ten seconds for a
    // completion, should none have come yet.
    bool completed = false;
    for (int i = 0; i < 10000 && !completed; ++i) {
        {
            // Dropped before each sleep, because the callbacks need this lock to complete a
            // request.
            const std::lock_guard<std::mutex> guard(h.kern->kern_lock);
            completed = t->request_count() > 0;
        }
        if (!completed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    h.timing.stop();
    EXPECT_TRUE(completed);
}
