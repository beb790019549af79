/*
 * Checks the kernel's semaphores, mutexes, condition variables and ready rings by posing as guest
 * threads: a test makes a thread current with run_as, calls the object directly, then reads thread
 * states and counts. Most cases are plain functions listed in a table and run by one parameterized
 * test, each on its own fresh world; the scheduler cases are separate tests that drive schedule,
 * unschedule and reschedule by hand. In the timed condvar case, time moves when the test sets the
 * clock and then runs the due events, in that order. The last test instead lets a timer wake a
 * sleeping thread.
 */
#include "support/harness.h"
#include "support/log_capture.h"

#include <kernel/legacy/sync_object.h>
#include <kernel/sync.h>
#include <kernel/timer.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace tavrin;
using namespace tavrin::kernel;
using tavrin::kernel::test::kernel_harness;

namespace {

// Thread priorities that give real priorities 20, 15 and 10 in a class-450 process.
constexpr thread_priority pri_20 = 10;
// These constants do not sort like the priorities they give: 10 yields 20, while 400 yields 15.
// Compare real_priority, not these values.
constexpr thread_priority pri_15 = 400;
constexpr thread_priority pri_10 = 300;

// A fresh kernel with one process in it. The harness is declared first because the constructor
// body needs it to make the process.
struct world {
    kernel_harness h;
    process *pr;
    std::vector<thread *> woken;

    explicit world(int ver = 12, bool load_save = false) : h(ver, load_save) { pr = h.make_process("P", 450); }

    // The new thread is on no ready ring yet; run_as, resume or schedule has to bring it into
    // play.
    thread *spawn(const std::string &name, thread_priority pri) {
        thread *t = h.make_thread(pr, name, pri);
        return t;
    }
    thread_scheduler *sched() { return h.kern->get_thread_scheduler(); }
};

using scenario_fn = void (*)(world &);

// The name ends up in the test's name, so it has to be unique and made of letters, digits and
// underscores, as GoogleTest requires.
struct scenario {
    const char *name;
    scenario_fn run;
};

// The threads queue in the order 10, 20, 15, which differs from both ascending and descending
// priority, so a queue that woke by arrival would give a, b, c and fail.
void wake_order_20_15_10(world &w) {
    auto *sem = w.h.kern->create<semaphore>(w.pr, "s", 0, access_type::local_access);
    thread *a = w.spawn("a", pri_10), *b = w.spawn("b", pri_20), *c = w.spawn("c", pri_15);
    EXPECT_EQ(a->real_priority, 10);
    EXPECT_EQ(b->real_priority, 20);
    EXPECT_EQ(c->real_priority, 15);
    for (thread *t : {a, b, c}) {
        // The semaphore's wait takes no thread argument and blocks the current one, so run_as has
        // to come first.
        w.h.run_as(t);
        sem->wait();
        EXPECT_EQ(t->state, thread_state::wait_fast_sema);
        EXPECT_FALSE(t->ready_linked);
    }
    // Each blocked wait took one from the count: 0 became -3, one for each waiter.
    EXPECT_EQ(sem->count(), -3);
    std::vector<thread *> order;
    for (int i = 0; i < 3; ++i) {
        sem->signal(1);
        for (thread *t : {a, b, c}) {
            // A woken thread stays ready through the later rounds, so the search keeps it from
            // being listed twice.
            if (t->state == thread_state::ready && std::find(order.begin(), order.end(), t) == order.end()) {
                order.push_back(t);
            }
        }
    }
    EXPECT_EQ(order, (std::vector<thread *>{b, c, a}));
    // The three signals above brought the count from -3 back to 0. With nobody waiting, two more
    // are stored, giving 2.
    sem->signal(2);
    EXPECT_EQ(sem->count(), 2);
}

// Two threads share ring 15. A reschedule leaves the current one running while it has budget left,
// and turns to the next when the budget is gone.
void round_robin_only_when_budget_spent(world &w) {
    thread *a = w.spawn("a", pri_15), *b = w.spawn("b", pri_15);
    a->resume();
    b->resume();
    w.sched()->reschedule();
    EXPECT_EQ(w.sched()->current_thread(), a);
    a->add_ticks(a->time_slice / 2);
    w.sched()->reschedule();
    EXPECT_EQ(w.sched()->current_thread(), a);
    // With half a slice already spent, a whole one overshoots the budget by half; the remainder
    // stops at 0 instead of going negative.
    a->add_ticks(a->time_slice);
    EXPECT_EQ(a->timeslice_remaining, 0);
    w.sched()->reschedule();
    EXPECT_EQ(w.sched()->current_thread(), b);
    EXPECT_EQ(a->state, thread_state::ready);
    // The spent thread gets its full slice back when it is rotated out, not when its next turn
    // starts.
    EXPECT_EQ(a->timeslice_remaining, a->time_slice);
    // Alone on the highest ring, a spent thread runs again.
    thread *hi = w.spawn("hi", pri_20);
    hi->resume();
    w.sched()->reschedule();
    EXPECT_EQ(w.sched()->current_thread(), hi);
    hi->add_ticks(hi->time_slice);
    w.sched()->reschedule();
    EXPECT_EQ(w.sched()->current_thread(), hi);
}

// A release hands the mutex straight to the best waiter, which is the holder before it has run.
// The same release moves the next waiter, w15, from wait_mutex to hold_mutex_pending, and that
// gives it the following turn.
void mutex_hand_over_to_pending(world &w) {
    auto *m = w.h.kern->create<mutex>(&w.h.timing, w.pr, "m", false, access_type::local_access);
    thread *holder = w.spawn("h", pri_10), *w20 = w.spawn("w20", pri_20), *w15 = w.spawn("w15", pri_15);
    w.h.run_as(holder);
    m->wait(holder);
    for (thread *t : {w20, w15}) {
        w.h.run_as(t);
        m->wait(t);
        EXPECT_EQ(t->state, thread_state::wait_mutex);
    }
    w.h.run_as(holder);
    EXPECT_TRUE(m->signal(holder));
    EXPECT_EQ(m->holder(), w20);
    EXPECT_EQ(w20->state, thread_state::ready);
    EXPECT_EQ(w15->state, thread_state::hold_mutex_pending);
    EXPECT_FALSE(w15->ready_linked);
    // A higher waiter arriving later does not overtake the pending thread.
    thread *late = w.spawn("late", pri_20);
    w.h.run_as(late);
    m->wait(late);
    w.h.run_as(w20);
    EXPECT_TRUE(m->signal(w20));
    EXPECT_EQ(m->holder(), w15);
    EXPECT_EQ(w15->state, thread_state::ready);
    // The previous signal gave the mutex to w15, so w20 is no longer the holder and its second
    // signal is refused.
    EXPECT_FALSE(m->signal(w20));
}

// The holder may take the mutex again without blocking, and each wait needs its own signal. Both
// waiters arrive while the count is 3, the lower priority first, so the final hand-over also shows
// that priority beats arrival.
void mutex_recursion(world &w) {
    auto *m = w.h.kern->create<mutex>(&w.h.timing, w.pr, "m", false, access_type::local_access);
    thread *owner = w.spawn("o", pri_10), *lo = w.spawn("lo", pri_10), *hi = w.spawn("hi", pri_20);
    w.h.run_as(owner);
    for (int i = 0; i < 3; ++i) {
        m->wait(owner);
    }
    EXPECT_EQ(m->hold_count(), 3);
    for (thread *t : {lo, hi}) {
        w.h.run_as(t);
        // The mutex is held by another thread, so try_wait reports failure where wait would block.
        EXPECT_FALSE(m->try_wait(t));
        m->wait(t);
    }
    // Two signals take the hold count from 3 to 1, which keeps the owner; the third takes it to 0
    // and passes the mutex on. The new holder starts with a count of 1.
    EXPECT_TRUE(m->signal(owner));
    EXPECT_TRUE(m->signal(owner));
    EXPECT_EQ(m->holder(), owner);
    EXPECT_TRUE(m->signal(owner));
    EXPECT_EQ(m->holder(), hi);
    EXPECT_EQ(m->hold_count(), 1);
}

// A timed wait gives up the mutex, and both ways out of it, timeout and signal, must take the
// mutex back and leave no extra reference on the thread.
void timed_condvar_wait_times_out(world &w) {
    auto *m = w.h.kern->create<mutex>(&w.h.timing, w.pr, "m", false, access_type::local_access);
    auto *cv = w.h.kern->create<condvar>(&w.h.timing, w.pr, "cv", access_type::local_access);
    thread *t = w.spawn("t", pri_15), *other = w.spawn("other", pri_10);
    w.h.set_clock(1000);
    w.h.run_as(t);
    m->wait(t);
    // Its own count plus the scheduler's while it is current.
    const s32 count_before = t->get_access_count() - 1;
    // Started at 1000 with a timeout of 500, this wait is due at 1500. The mutex has no holder as
    // soon as the call returns.
    EXPECT_TRUE(cv->wait(t, m, 500));
    EXPECT_EQ(m->holder(), nullptr);
    EXPECT_EQ(t->state, thread_state::wait_condvar);
    EXPECT_EQ(cv->timed_count(), 1u);
    w.h.run_as(other);
    EXPECT_FALSE(cv->wait(t, m, 0)); // not running
    auto *m2 = w.h.kern->create<mutex>(&w.h.timing, w.pr, "m2", false, access_type::local_access);
    EXPECT_FALSE(cv->wait(other, m2, 0)); // another mutex
    w.h.set_clock(1500);
    w.h.run_due_events();
    // The timeout result is delivered in the thread's register 0, where guest code finds a call's
    // return value.
    EXPECT_EQ(t->ctx.cpu_registers[0], static_cast<u32>(-33));
    EXPECT_EQ(m->holder(), t);
    EXPECT_EQ(cv->timed_count(), 0u);
    // Here t is not current, so the scheduler holds no count on it; a higher value would mean that
    // the timed wait had left its reference behind.
    EXPECT_EQ(t->get_access_count(), count_before);
    EXPECT_EQ(t->wait_obj, nullptr);

    // Signalled before the timeout: the count is dropped as well.
    w.h.run_as(t);
    EXPECT_TRUE(cv->wait(t, m, 500));
    w.h.run_as(other);
    cv->signal();
    EXPECT_EQ(t->get_access_count(), count_before);
    EXPECT_EQ(m->holder(), t);
    // The second wait began at 1500 and would have been due at 2000. The clock passes that point
    // after the signal has already ended the wait.
    w.h.set_clock(5000);
    w.h.run_due_events();
    EXPECT_NE(t->ctx.cpu_registers[0], 0u);
    // No thread waits any more, so this signal has nobody to wake, and the condvar is tied to no
    // mutex.
    cv->signal();
    EXPECT_EQ(cv->associated_mutex(), nullptr);
}

// The arrivals and priorities match the first scenario, but the legacy semaphore wakes by arrival:
// a, b, c instead of b, c, a.
void legacy_fifo_wake_up(world &w) {
    thread *a = w.spawn("a", pri_10), *b = w.spawn("b", pri_20), *c = w.spawn("c", pri_15);
    w.h.run_as(a);
    auto *sem = w.h.kern->create<legacy::semaphore>("ls", 0, access_type::local_access);
    for (thread *t : {a, b, c}) {
        w.h.run_as(t);
        sem->wait();
    }
    std::vector<thread *> order;
    for (int i = 0; i < 3; ++i) {
        sem->signal(1);
        for (thread *t : {a, b, c}) {
            if (t->state == thread_state::ready && std::find(order.begin(), order.end(), t) == order.end()) {
                order.push_back(t);
            }
        }
    }
    EXPECT_EQ(order, (std::vector<thread *>{a, b, c}));

    // A legacy mutex held twice needs two signals before a waiter runs.
    auto *lm = w.h.kern->create<legacy::mutex>("lm", access_type::local_access);
    w.h.run_as(a);
    lm->wait();
    lm->wait();
    w.h.run_as(b);
    lm->wait();
    EXPECT_EQ(b->state, thread_state::wait_mutex);
    w.h.run_as(a);
    lm->signal();
    EXPECT_EQ(b->state, thread_state::wait_mutex);
    lm->signal();
    EXPECT_EQ(b->state, thread_state::ready);
}

// Destroying the object has to ready its waiters and clear their wait_obj, or they would point at
// a dead semaphore. That includes b, which was suspended during its wait and still comes out
// ready.
void legacy_destruction_releases_waiters(world &w) {
    thread *a = w.spawn("a", pri_10), *b = w.spawn("b", pri_15), *runner = w.spawn("r", pri_20);
    w.h.run_as(a);
    auto *sem = w.h.kern->create<legacy::semaphore>("ls", 0, access_type::local_access);
    sem->wait();
    w.h.run_as(b);
    sem->wait();
    EXPECT_TRUE(b->suspend());
    EXPECT_EQ(b->state, thread_state::wait_fast_sema_suspend);
    w.h.run_as(runner);
    w.h.kern->destroy(sem);
    for (thread *t : {a, b}) {
        EXPECT_EQ(t->state, thread_state::ready);
        EXPECT_EQ(t->wait_obj, nullptr);
    }
}

// Parks one thread on each kind of object, then suspends and resumes all three. Suspension swaps
// the wait state for its suspended twin and keeps the place in the queue, so a thread that got no
// signal meanwhile goes back to waiting.
void suspend_and_resume_a_waiter(world &w) {
    auto *sem = w.h.kern->create<semaphore>(w.pr, "s", 0, access_type::local_access);
    auto *m = w.h.kern->create<mutex>(&w.h.timing, w.pr, "m", false, access_type::local_access);
    auto *cv = w.h.kern->create<condvar>(&w.h.timing, w.pr, "cv", access_type::local_access);
    thread *ts = w.spawn("ts", pri_10), *tm = w.spawn("tm", pri_10), *tc = w.spawn("tc", pri_10);
    thread *holder = w.spawn("holder", pri_15);
    w.h.run_as(holder);
    m->wait(holder);
    w.h.run_as(ts);
    sem->wait();
    w.h.run_as(tm);
    m->wait(tm);
    auto *mc = w.h.kern->create<mutex>(&w.h.timing, w.pr, "mc", false, access_type::local_access);
    w.h.run_as(tc);
    // A condvar wait needs a current thread that holds the mutex it passes, so tc takes the free
    // mc first.
    mc->wait(tc);
    EXPECT_FALSE(m->signal(tc)); // not the holder: refused
    cv->wait(tc, mc, 0);
    w.h.run_as(holder);

    struct row {
        thread *t;
        thread_state waiting;
        thread_state suspended;
    };
    for (const row &r : {row{ts, thread_state::wait_fast_sema, thread_state::wait_fast_sema_suspend},
                         row{tm, thread_state::wait_mutex, thread_state::wait_mutex_suspend},
                         row{tc, thread_state::wait_condvar, thread_state::wait_condvar_suspend}}) {
        ASSERT_EQ(r.t->state, r.waiting) << r.t->name();
        EXPECT_TRUE(r.t->suspend()) << r.t->name();
        EXPECT_EQ(r.t->state, r.suspended) << r.t->name();
        EXPECT_FALSE(r.t->ready_linked);
    }
    // A signal passes the suspended waiter by but is kept for it: on resume it
    // runs instead of waiting again.
    sem->signal(1);
    EXPECT_EQ(ts->state, thread_state::wait_fast_sema_suspend);
    // The signal moved the count from -1 to 0 although ts was not readied; its resume below
    // completes the wait.
    EXPECT_EQ(sem->count(), 0);
    EXPECT_TRUE(ts->resume());
    EXPECT_EQ(ts->state, thread_state::ready);
    EXPECT_EQ(ts->wait_obj, nullptr);
    for (const row &r : {row{tm, thread_state::wait_mutex, thread_state::wait_mutex_suspend},
                         row{tc, thread_state::wait_condvar, thread_state::wait_condvar_suspend}}) {
        EXPECT_TRUE(r.t->resume());
        EXPECT_EQ(r.t->state, r.waiting) << r.t->name();
        EXPECT_FALSE(r.t->ready_linked);
    }
    // tm is still queued on the mutex after its suspend and resume, so the release reaches it.
    EXPECT_TRUE(m->signal(holder));
    EXPECT_EQ(m->holder(), tm);
}

// How a process-critical thread ends decides what happens to its process: a plain kill leaves the
// process running, while a panic ends it with the same exit type and stops its other threads.
void critical_panic_ends_process(world &w) {
    w.h.keep(w.pr);
    thread *crit = w.h.keep(w.spawn("crit", pri_10)), *other = w.h.keep(w.spawn("other", pri_10));
    crit->flags = thread_flag_process_critical;
    w.h.run_as(other);
    EXPECT_TRUE(crit->kill(entity_exit_type::kill, u"Plain", 1));
    EXPECT_EQ(w.pr->exit_type, entity_exit_type::pending);
    thread *crit2 = w.h.keep(w.spawn("crit2", pri_10));
    crit2->flags = thread_flag_process_critical;
    EXPECT_TRUE(crit2->kill(entity_exit_type::panic, u"USER", 3));
    EXPECT_EQ(w.pr->exit_type, entity_exit_type::panic);
    EXPECT_EQ(other->state, thread_state::stop);
    // A thread that goes down with its process gets this category, not the "USER" of the panic
    // that caused it.
    EXPECT_EQ(other->exit_category, u"Domino");
    // The thread has already ended, so a second kill is refused.
    EXPECT_FALSE(crit2->kill(entity_exit_type::panic, u"USER", 3));
}

// A scenario runs only if it is listed here.
const scenario scenarios[] = {
    {"wake_order_20_15_10", wake_order_20_15_10},
    {"round_robin_only_when_budget_spent", round_robin_only_when_budget_spent},
    {"mutex_hand_over_to_pending", mutex_hand_over_to_pending},
    {"mutex_recursion", mutex_recursion},
    {"timed_condvar_wait_times_out", timed_condvar_wait_times_out},
    {"legacy_fifo_wake_up", legacy_fifo_wake_up},
    {"legacy_destruction_releases_waiters", legacy_destruction_releases_waiters},
    {"suspend_and_resume_a_waiter", suspend_and_resume_a_waiter},
    {"critical_panic_ends_process", critical_panic_ends_process},
};

class sync_scenarios : public ::testing::TestWithParam<scenario> {};

} // namespace

// The world is built inside the body, so no scenario sees threads or objects of another.
TEST_P(sync_scenarios, on_mock_core) {
    world w;
    GetParam().run(w);
}

// The scenario's name becomes the suffix, as in all/sync_scenarios.on_mock_core/mutex_recursion.
INSTANTIATE_TEST_SUITE_P(all, sync_scenarios, ::testing::ValuesIn(scenarios),
                         [](const ::testing::TestParamInfo<scenario> &info) { return info.param.name; });

// Both threads have priority 10, so spending a's slice is enough to move to b, which lives in
// another process and therefore needs another address space.
TEST(scheduler, context_switch_between_processes_sets_asid_and_flushes) {
    world w;
    auto *p2 = w.h.make_process("Q", 450);
    thread *a = w.spawn("a", pri_10);
    thread *b = w.h.make_thread(p2, "b", pri_10);
    a->resume();
    w.sched()->reschedule();
    // Counted after a has been switched in, so that a later increase comes from the switch to b.
    const auto flushes_before = w.h.core.tlb_calls.size();
    // The saved context and the core get different values, 55 and 77, so the check below can tell
    // that the switch stored the core's register over the stale one.
    a->ctx.cpu_registers[5] = 55;
    w.h.core.set_reg(5, 77);
    b->resume();
    a->add_ticks(a->time_slice);
    w.sched()->reschedule();
    EXPECT_EQ(w.sched()->current_thread(), b);
    EXPECT_EQ(a->ctx.cpu_registers[5], 77u); // saved from the core
    EXPECT_GT(w.h.core.tlb_calls.size(), flushes_before);
    EXPECT_EQ(w.h.core.asids.back(), static_cast<u32>(*p2->asid));
    EXPECT_EQ(w.sched()->current_process(), p2);
}

// Ring 10 is a circular list of a, b and c. Removal goes by the ring noted in ready_ring, not by
// the present priority, and the ready bit is cleared when the last thread leaves.
TEST(scheduler, threads_leave_the_ring_they_record) {
    world w;
    thread *a = w.spawn("a", pri_10);
    thread *b = w.spawn("b", pri_10);
    thread *c = w.spawn("c", pri_10);
    for (thread *t : {a, b, c}) {
        ASSERT_TRUE(w.sched()->schedule(t));
    }
    EXPECT_EQ(b->ready_ring, 10);
    // The priority moved before the thread left: the record still names its ring.
    b->real_priority = 20;
    w.sched()->unschedule(b);
    EXPECT_FALSE(b->ready_linked);
    EXPECT_EQ(b->ready_ring, -1);
    // With b gone, a and c point at each other. Removing a, the head, then makes c the head.
    EXPECT_EQ(a->ready_next, c);
    EXPECT_EQ(c->ready_next, a);
    EXPECT_FALSE(w.sched()->is_ready_bit_set(20));
    w.sched()->unschedule(a);
    EXPECT_EQ(w.sched()->ready_head(10), c);
    w.sched()->unschedule(c);
    EXPECT_FALSE(w.sched()->is_ready_bit_set(10));
    EXPECT_EQ(w.sched()->ready_head(10), nullptr);
}

// b is linked on ring 10, but its record is altered to say 20. unschedule must report the mismatch
// and mark b as unlinked without touching either ring.
TEST(scheduler, a_thread_missing_from_the_ring_it_records_is_logged) {
    world w;
    tavrin::test::log_capture logs;
    thread *a = w.spawn("a", pri_10);
    thread *b = w.spawn("b", pri_10);
    ASSERT_TRUE(w.sched()->schedule(a));
    ASSERT_TRUE(w.sched()->schedule(b));
    b->ready_ring = 20;
    w.sched()->unschedule(b);
    EXPECT_TRUE(logs.contains("Thread b is not on the ready ring 20 it records"));
    EXPECT_FALSE(b->ready_linked);
    // The ring it did not record is left as it was.
    EXPECT_EQ(w.sched()->ready_head(10), a);
    EXPECT_TRUE(w.sched()->is_ready_bit_set(10));
    EXPECT_FALSE(w.sched()->is_ready_bit_set(20));
    // a still links to b, which now counts as unlinked. Closing the ring on a alone restores a
    // consistent list before the world is torn down.
    a->ready_next = a->ready_prev = a;
}

// schedule refuses a thread that is already linked, and dewait one that is ready and not waiting.
TEST(scheduler, refusals_of_schedule_and_dewait) {
    world w;
    thread *a = w.spawn("a", pri_10);
    EXPECT_TRUE(w.sched()->schedule(a));
    EXPECT_FALSE(w.sched()->schedule(a));
    EXPECT_FALSE(w.sched()->dewait(a));
    EXPECT_TRUE(w.sched()->is_ready_bit_set(10));
    w.sched()->unschedule(a);
    EXPECT_FALSE(w.sched()->is_ready_bit_set(10));
    // A ready thread whose process has no address space is dropped.
    auto *bare = w.h.kern->create<process>(&w.h.mem, "bare", u"", u"", false);
    thread *c = w.h.make_thread(bare, "c", pri_10);
    // resume puts c on a ring, and the reschedule then takes it off instead of running it, which
    // leaves no current thread.
    c->resume();
    w.sched()->reschedule();
    EXPECT_EQ(w.sched()->current_thread(), nullptr);
    EXPECT_FALSE(c->ready_linked);
}

TEST(scheduler, idle_os_thread_is_woken_by_a_timer) {
    world w(12, true);
    w.h.timing.reset();
    thread *t = w.spawn("sleeper", pri_10);
    t->resume();
    w.h.kern->reschedule();
    ASSERT_EQ(w.sched()->current_thread(), t);
    {
        // sleep is called with the kernel lock held; the braces release it before the reschedule
        // that follows.
        const std::lock_guard<std::mutex> guard(w.h.kern->kern_lock);
        ASSERT_TRUE(t->sleep(2000));
    }
    w.h.kern->reschedule();
    // Nothing is ready: the OS thread parks on the idle event until the
    // wake-up readies the sleeper, as the system loop would.
    for (int i = 0; i < 10 && w.sched()->current_thread() != t; ++i) {
        w.h.kern->reschedule();
    }
    EXPECT_EQ(w.sched()->current_thread(), t);
    EXPECT_FALSE(t->sleeping);
    w.h.timing.stop();
}
