/*
 * Exercises a kernel across its whole life: filling it with objects, wiping it, replacing it on a
 * shared timer, and reacting to supervisor calls, faults and the clock. populate leaves threads
 * blocked in several kinds of wait with timer events pending, which is the hard state to tear
 * down. The tests drive time by hand through set_clock followed by run_due_events, so a deadline
 * fires only when a test asks for it.
 */
#include "support/harness.h"

#include <kernel/libmanager.h>

#include <kernel/legacy/sync_object.h>
#include <kernel/sync.h>
#include <kernel/timer.h>

#include <gtest/gtest.h>

using namespace tavrin;
using namespace tavrin::kernel;
using tavrin::kernel::test::kernel_harness;

namespace {
// Leaves each of three threads in a different wait. The semaphore waits take no thread argument
// and act on the current one, so run_as has to come before them.
void populate(kernel_harness &h) {
    auto *pr = h.make_process("P");
    auto *t1 = h.make_thread(pr, "T1");
    auto *t2 = h.make_thread(pr, "T2");
    auto *t3 = h.make_thread(pr, "T3");
    pr->create_prim_thread(0x10000, 0x1000, 0x1000, 0x10000, 0);
    h.run_as(t1);
    auto *sem = h.kern->create<semaphore>(pr, "sem", 0, access_type::local_access);
    auto *m = h.kern->create<mutex>(&h.timing, pr, "mut", true, access_type::local_access);
    auto *cv = h.kern->create<condvar>(&h.timing, pr, "cv", access_type::local_access);
    auto *tm = h.kern->create<timer>(&h.timing, "tm", access_type::local_access);
    auto *ls = h.kern->create<legacy::semaphore>("ls", 0, access_type::local_access);
    h.kern->create<legacy::mutex>("lm", access_type::local_access);
    h.kern->open_handle(sem, owner_type::process);
    h.kern->open_handle(tm, owner_type::thread);
    h.kern->open_handle(cv, owner_type::kernel);
    t1->set_tls_slot(1, 1, 0x100);
    tm->after(t1, 0x10100, 1000);
    // A timed condvar wait, a timed semaphore wait and a legacy waiter.
    cv->wait(t1, m, 5000);
    h.run_as(t2);
    sem->wait(3000);
    h.run_as(t3);
    ls->wait();
    // The count is set by hand so that the message is in use when the reset comes.
    h.kern->create_msg(owner_type::kernel)->ref_count = 1;
}
} // namespace

TEST(lifecycle, reset_wipes_every_kind_three_times) {
    kernel_harness h;
    // Later rounds show that a reset kernel can be filled again, not just emptied once.
    for (int round = 0; round < 3; ++round) {
        populate(h);
        // Without pending events, the stale-event step at the end of the round would prove
        // nothing.
        EXPECT_GT(h.timing.pending_count(), 0u);
        h.kern->reset();
        for (int t = 0; t < object_type_count; ++t) {
            EXPECT_TRUE(h.kern->list(static_cast<object_type>(t)).empty()) << t;
        }
        EXPECT_EQ(h.kern->get_msg(1), nullptr);
        EXPECT_EQ(h.kern->crr_thread(), nullptr);
        EXPECT_EQ(h.kern->get_epoc_version(), 12);
        h.set_clock(1000000);
        h.run_due_events(); // stale events find nothing
    }
}

// The first kernel's timer events reach it; its successor on the same timer
// must get its own, or the callbacks run on a kernel that is gone.
TEST(lifecycle, a_second_kernel_on_the_same_timer_gets_its_own_events) {
    kernel_harness h;
    h.set_clock(0);
    populate(h);
    // This destroys the kernel object, unlike h.kern->reset(), which empties a living one. The
    // timer, core and memory stay and are handed to the successor.
    h.kern.reset();
    h.kern = std::make_unique<kernel_system>(&h.timing, &h.core, &h.settings);
    h.kern->install_memory(&h.mem);
    h.kern->set_epoc_version(12);

    auto *pr = h.make_process("P");
    auto *timed = h.make_thread(pr, "Timed");
    auto *waiter = h.make_thread(pr, "Waiter");
    auto *sleeper = h.make_thread(pr, "Sleeper");
    auto *tm = h.kern->create<timer>(&h.timing, "tm", access_type::local_access);
    auto *sem = h.kern->create<semaphore>(pr, "sem", 0, access_type::local_access);
    // Starts as a nonzero value, so the 0 expected later can only come from the timer completing
    // the request.
    h.mem.set_word(0x10100, 0x80000001u);
    h.mem.set_word(0x10104, 0);
    // The three deadlines, 100 for the timer, 300 for the semaphore and 200 for the sleep, take
    // separate callback paths. Setting the clock to 1000 makes them all due in one pass.
    ASSERT_TRUE(tm->after(timed, 0x10100, 100));
    h.run_as(waiter);
    sem->wait(300);
    h.run_as(sleeper);
    ASSERT_TRUE(sleeper->sleep(200));
    h.run_as(timed);

    h.set_clock(1000);
    h.run_due_events();
    EXPECT_EQ(h.mem.word(0x10100), 0u);
    EXPECT_EQ(timed->request_count(), 1);
    EXPECT_FALSE(sleeper->sleeping);
    EXPECT_EQ(sleeper->state, thread_state::ready);
    EXPECT_EQ(waiter->state, thread_state::ready);
    // The semaphore was never signalled, so the wait ends with -33, the Symbian timed-out error,
    // in the waiter's r0.
    EXPECT_EQ(static_cast<s32>(waiter->ctx.cpu_registers[0]), -33);
}

TEST(lifecycle, epoc_version_installs_svc_and_exception_callbacks) {
    for (int ver : {6, 9, 12, 13}) {
        kernel_harness h(ver);
        std::vector<u32> svcs;
        // The table belongs to the library manager, which the harness has already made for this
        // version. The handler captures svcs by reference, so the vector must outlive the calls.
        h.kern->get_lib_manager()->get_svc_table()[0x4D] =
            hle::epoc_import_func{[&](kernel_system *, process *, arm::core *) { svcs.push_back(0x4D); }, "test"};
        auto *pr = h.make_process("P");
        auto *t = h.make_thread(pr, "T");
        t->resume();
        // The fault below ends the current thread, so T has to be running first.
        h.kern->reschedule();
        h.core.set_pc(0x10008);
        h.core.set_lr(0x20001);
        h.core.system_call_handler(0x4D);
        EXPECT_EQ(svcs, (std::vector<u32>{0x4D}));
        // Up to version 6 the call itself returns to the link register: 0x20001 gives address
        // 0x20000, with bit 0 selecting Thumb. On later versions the program counter stays as it
        // was.
        if (ver <= 6) {
            EXPECT_EQ(h.core.get_pc(), 0x20000u) << ver;
            EXPECT_TRUE(h.core.is_thumb_mode());
        } else {
            EXPECT_EQ(h.core.get_pc(), 0x10008u) << ver;
        }
        // False means the fault was not handled, and the thread is ended with KERN-EXEC 3.
        EXPECT_FALSE(h.core.exception_handler(arm::exception_type::undefined_inst, 0x10008));
        EXPECT_EQ(t->exit_type, entity_exit_type::terminate);
        EXPECT_EQ(t->exit_category, u"KERN-EXEC");
        EXPECT_EQ(t->exit_reason, 3);
    }
}

TEST(lifecycle, time_base) {
    kernel_harness h(6);
    h.set_clock(123457);
    // 15625 microseconds is 1/64 second. The clock value 123457 is no multiple of it (7 * 15625 =
    // 109375), so the reported time has to be aligned to that step.
    EXPECT_EQ(h.kern->universal_time() % 15625, 0u);
    EXPECT_EQ(h.kern->inactivity_time(), 0u);
    h.set_clock(3123457);
    // Idle time is in whole seconds: 3123457 microseconds counts as 3.
    EXPECT_EQ(h.kern->inactivity_time(), 3u);
    h.kern->reset_inactivity_time();
    EXPECT_EQ(h.kern->inactivity_time(), 0u);
    h.kern->set_base_time(0);
    // The offset is in seconds and is widened before scaling, since two hours is already
    // 7200000000 microseconds, too much for 32 bits.
    EXPECT_EQ(h.kern->home_time(), h.kern->universal_time() + static_cast<s64>(h.kern->utc_offset()) * 1000000);
}
