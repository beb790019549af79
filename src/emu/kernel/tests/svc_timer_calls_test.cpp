// Timer, clock and change-notifier calls through their bridged table entries,
// under a frozen event-timer clock that the tests move by hand.
#include "svc_timer_support.h"

#include <kernel/change_notifier.h>
#include <kernel/sync.h>

#include <functional>

using namespace tavrin;
using namespace tavrin::kernel;
using namespace tavrin::kernel::test;

namespace {

// Guest addresses used by the tests. A status takes two words, the code and then the flags at
// offset 4, so the two statuses, 16 bytes apart, do not overlap, and the 8-byte time lies clear of
// both. The unmapped address stands for a bad guest pointer.
constexpr address st = 0x13000;
constexpr address st2 = 0x13010;
constexpr address time_at = 0x13100;
constexpr u32 unmapped = 0x90000000;

// Gives each test its own world and one timer made through the guest call. The handle is what
// guest calls take, while tm is the kernel object behind it, used to look up due times by its
// unique id. The assertions in SetUp keep a test body from running without a timer.
struct timer_calls : ::testing::Test {
    timer_world w;
    u32 handle = 0;
    timer *tm = nullptr;

    void SetUp() override {
        const s32 got = w.calli("timer_create");
        ASSERT_GT(got, 0);
        handle = static_cast<u32>(got);
        tm = w.object<timer>(handle);
        ASSERT_NE(tm, nullptr);
    }

    void put_time(u64 t) { w.h.mem.write(time_at, &t, 8); }
};

TEST_F(timer_calls, create_names_a_local_timer_in_the_process_table) {
    EXPECT_EQ(tm->name().rfind("timer", 0), 0u);
    EXPECT_GT(tm->name().size(), 5u);
    EXPECT_EQ(tm->get_access_type(), access_type::local_access);
    // Bit 30 of a handle separates the owners: clear for the process, set for the thread. The
    // change-notifier test below checks both sides.
    EXPECT_EQ(handle & (1u << 30), 0u) << "process-owned";
    const s32 other = w.calli("timer_create");
    ASSERT_GT(other, 0);
    EXPECT_NE(w.object<timer>(other)->name(), tm->name());
}

TEST_F(timer_calls, due_time_of_every_relative_request) {
    struct row {
        const char *what;
        u64 now;
        const char *handler;
        bool handle_first; // second-generation order: handle, status, amount
        s32 amount;
        u64 due;
    };
    // A tick is 15625 us. Plain amounts are added to now and rounded up to a later boundary: 1000
    // + 20000 = 21000 gives 31250. Negative amounts count ticks from the next boundary, or from
    // now if it is on one: 15626 rounds up to tick 2, and two more make tick 4, 62500.
    // High-resolution requests round up to a millisecond and add one: 2501 becomes 3000, then
    // 4000. Zero ticks count as one.
    const row rows[] = {
        {"tick queue 0 us", 1000, "timer_after", true, 0, 15625},
        {"tick queue 0 us on a boundary", 15625, "timer_after", true, 0, 31250},
        {"tick queue 20000 us", 1000, "timer_after", true, 20000, 31250},
        {"tick queue -2 on a boundary", 15625, "timer_after", true, -2, 46875},
        {"tick queue -2 off a boundary", 15626, "timer_after", true, -2, 62500},
        {"tick queue -1, first generation", 1000, "timer_after_zuv1", false, -1, 31250},
        {"high res 1 us", 2500, "timer_after_high_res", true, 1, 4000},
        {"high res 1500 us", 2500, "timer_after_high_res", true, 1500, 5000},
        {"after ticks 0", 31250, "timer_after_ticks_zuv1", false, 0, 46875},
        {"after ticks 2 on a boundary", 31250, "timer_after_ticks_zuv1", false, 2, 62500},
        {"after ticks 2 off a boundary", 31251, "timer_after_ticks_zuv1", false, 2, 78125},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        w.h.set_clock(r.now);
        w.status(st);
        // The two call generations pass the same three values in a different order, and mixing
        // them up would hand a status address over as a handle.
        if (r.handle_first) {
            w.call(r.handler, {handle, st, static_cast<u32>(r.amount)});
        } else {
            w.call(r.handler, {st, static_cast<u32>(r.amount), handle});
        }
        EXPECT_EQ(w.due_of(tm->unique_id()), r.due);
        EXPECT_EQ(w.code(st), static_cast<s32>(pending_code));
        // The cancel completes the status with -3 and frees the timer. Without it the next row
        // would be refused, as the timer takes one request at a time.
        w.call("timer_cancel", {handle});
        EXPECT_EQ(w.code(st), -3);
        EXPECT_FALSE(w.due_of(tm->unique_id()));
    }
}

TEST_F(timer_calls, a_request_completes_when_its_time_comes) {
    w.h.set_clock(1000);
    w.status(st);
    const s32 before = w.a->request_count();
    // 1000 + 1500 = 2500 rounds up to 3000, and the extra millisecond makes 4000. One microsecond
    // earlier the status must still be pending, and completion signals the thread exactly once.
    w.call("timer_after_high_res", {handle, st, 1500});
    w.fire_at(3999);
    EXPECT_EQ(w.code(st), static_cast<s32>(pending_code));
    w.fire_at(4000);
    EXPECT_EQ(w.code(st), 0);
    EXPECT_EQ(w.a->request_count(), before + 1);
    // Free for the next one.
    w.status(st);
    w.call("timer_after", {handle, st, 100});
    EXPECT_TRUE(w.due_of(tm->unique_id()));
}

// A request that cannot be armed is answered at once, so the guest never
// waits for ever.
TEST_F(timer_calls, refused_requests_complete_at_once) {
    // A semaphore gives a handle that is valid but of the wrong type, which is a different path
    // from a handle that opens nothing. All three bad handles must end in -8.
    auto *sema = w.h.kern->create<semaphore>(w.pr, "s", 0, access_type::local_access);
    const u32 sema_handle = w.h.kern->open_handle(sema, owner_type::process);
    // Every call that can arm a timer, brought to one signature so that the loop can ignore the
    // argument order. The absolute forms write a time well after the clock's 1000, so that a
    // refusal can only come from the handle or the outstanding request and not from a past time.
    const std::function<void(u32, address)> calls[] = {
        [&](u32 h, address s) { w.call("timer_after", {h, s, 100}); },
        [&](u32 h, address s) { w.call("timer_after_zuv1", {s, 100, h}); },
        [&](u32 h, address s) { w.call("timer_after_high_res", {h, s, 100}); },
        [&](u32 h, address s) { w.call("timer_after_ticks_zuv1", {s, 1, h}); },
        [&](u32 h, address s) { w.call("timer_lock", {h, s, 3}); },
        [&](u32 h, address s) { w.call("timer_lock_zuv1", {s, 3, h}); },
        [&](u32 h, address s) {
            put_time(5000000);
            w.call("timer_at_utc", {h, s, time_at});
        },
        [&](u32 h, address s) {
            put_time(5000000);
            w.call("timer_at_zuv1", {s, time_at, h});
        },
    };
    w.h.set_clock(1000);
    w.status(st);
    // This request stays outstanding on st through the whole loop, while refused requests use st2.
    // It can then be checked that a refusal touches neither the first status nor its due time.
    w.call("timer_after", {handle, st, 50000});
    const auto first_due = w.due_of(tm->unique_id());
    ASSERT_TRUE(first_due);
    int i = 0;
    for (const auto &call : calls) {
        SCOPED_TRACE(i++);
        for (const u32 bad : {sema_handle, 0u, 0xFFFFFFFFu}) {
            w.status(st2);
            const s32 before = w.a->request_count();
            call(bad, st2);
            EXPECT_EQ(w.code(st2), -8);
            EXPECT_EQ(w.a->request_count(), before + 1);
        }
        w.status(st2);
        const s32 before = w.a->request_count();
        call(handle, st2);
        EXPECT_EQ(w.code(st2), -14) << "a request is outstanding";
        EXPECT_EQ(w.a->request_count(), before + 1);
        EXPECT_EQ(w.due_of(tm->unique_id()), first_due) << "the first request stays";
        EXPECT_EQ(w.code(st), static_cast<s32>(pending_code));
    }
    // No status to write: nothing is signalled.
    const s32 before = w.a->request_count();
    // With a bad handle and no writable status there is nowhere to put the error. The request
    // count must not move either, or the thread would be signalled for a completion it cannot
    // find.
    w.call("timer_after", {sema_handle, unmapped, 100});
    w.call("timer_after", {sema_handle, 0, 100});
    EXPECT_EQ(w.a->request_count(), before);
}

// Lock points of universal time: the first lock resynchronises at the next
// second, later ones land on their tick of the second.
TEST_F(timer_calls, lock_values_and_resynchronisation) {
    struct step {
        const char *what;
        bool second_gen;
        u32 lock;
        u64 due;
        s32 code;
    };
    // The steps build on each other, because every lock starts from the moment the previous one
    // fired. The expected ticks follow twelfths of a 64-tick second, rounded to the nearest: lock
    // 0 is 5.33, so 5; lock 1 is 10.67, so 11; lock 10 is 58.67, so 59; lock 11 is 64, the full
    // second. Lock 1 is due at tick 11, already past when lock 10 has fired at tick 59, so it
    // falls in the following second.
    const step steps[] = {
        {"first lock resynchronises", true, 0, 2000000, -2},
        {"lock 0 five ticks in", true, 0, 2000000 + 5 * 15625, 0},
        {"lock 200 as lock 11", false, 200, 3000000, 0},
        {"lock 10 stays 10", true, 10, 3000000 + 59 * 15625, 0},
        {"lock 1 of the next second", false, 1, 4000000 + 11 * 15625, 0},
    };
    w.h.set_clock(1000100);
    for (const step &s : steps) {
        SCOPED_TRACE(s.what);
        w.status(st);
        if (s.second_gen) {
            w.call("timer_lock", {handle, st, s.lock});
        } else {
            w.call("timer_lock_zuv1", {st, s.lock, handle});
        }
        const auto due = w.due_of(tm->unique_id());
        ASSERT_TRUE(due);
        EXPECT_EQ(*due, s.due);
        w.fire_at(*due);
        EXPECT_EQ(w.code(st), s.code);
    }

    // Anything else in between, or a cancel, loses the lock.
    for (const char *between : {"timer_after", "timer_cancel"}) {
        SCOPED_TRACE(between);
        // The time is read before the intervening call. A timer_after of 1 us moves the clock on
        // to the next tick only, here from 4171875 to 4187500, so the expected next full second
        // stays 5000000.
        const u64 now = w.h.timing.microseconds();
        w.status(st2);
        if (std::string(between) == "timer_after") {
            w.call(between, {handle, st2, 1});
            w.fire_at(*w.due_of(tm->unique_id()));
        } else {
            // No request is outstanding at this point, so the cancel has nothing to complete, yet
            // it must still drop the lock.
            w.call(between, {handle});
        }
        w.status(st);
        w.call("timer_lock", {handle, st, 0});
        EXPECT_EQ(w.due_of(tm->unique_id()), (now / 1000000 + 1) * 1000000);
        w.fire_at(*w.due_of(tm->unique_id()));
        EXPECT_EQ(w.code(st), -2);
        // Locked again for the next round.
        w.status(st);
        w.call("timer_lock", {handle, st, 0});
        w.fire_at(*w.due_of(tm->unique_id()));
        EXPECT_EQ(w.code(st), 0);
    }
}

// Covers a time one microsecond before, equal to and after the clock. The past one completes
// inside the call with -10 and leaves nothing armed, so no later event may signal the thread a
// second time.
TEST_F(timer_calls, at_utc_in_the_past_underflows_at_once) {
    w.h.set_clock(5000000);
    w.status(st);
    w.h.mem.set_word(st + 4, 2); // the pending flag the guest sets
    put_time(4999999);
    const s32 before = w.a->request_count();
    w.call("timer_at_utc", {handle, st, time_at});
    EXPECT_EQ(w.code(st), -10);
    EXPECT_EQ(w.h.mem.word(st + 4) & 2, 0u) << "pending flag cleared";
    EXPECT_EQ(w.a->request_count(), before + 1);
    EXPECT_FALSE(w.due_of(tm->unique_id())) << "not armed";

    // The present moment is not past: armed at the least interval.
    put_time(5000000);
    w.status(st);
    w.call("timer_at_utc", {handle, st, time_at});
    // The least interval is 30 us, so a time equal to now is due at 5000030. Later times are taken
    // exactly, without rounding to ticks: 7000000 stays 7000000.
    EXPECT_EQ(w.due_of(tm->unique_id()), 5000030u);
    w.call("timer_cancel", {handle});

    put_time(7000000);
    w.status(st);
    w.call("timer_at_utc", {handle, st, time_at});
    EXPECT_EQ(w.due_of(tm->unique_id()), 7000000u);
    w.fire_at(7000000);
    EXPECT_EQ(w.code(st), 0);

    // A time that does not map is no request.
    w.status(st);
    w.call("timer_at_utc", {handle, st, unmapped});
    EXPECT_EQ(w.code(st), static_cast<s32>(pending_code));
    EXPECT_FALSE(w.due_of(tm->unique_id()));
}

// The first-generation call takes local time, so the offset is subtracted before the comparison
// with the clock. With one hour east, a local time of 1000000 + 3600000000 + 500000 becomes
// 1500000. The zone is declared before the world so that it is in force when the world is built
// and outlasts it.
TEST(svc_timer_at_local, first_generation_converts_local_time_by_the_offset) {
    scoped_time_zone zone("UTC-1"); // one hour east of UTC
    timer_world w(5);               // epoc80
    ASSERT_EQ(w.h.kern->utc_offset(), 3600);
    const s32 handle = w.calli("timer_create");
    ASSERT_GT(handle, 0);
    auto *tm = w.object<timer>(handle);
    constexpr u64 hour = 3600000000ULL;
    struct row {
        const char *what;
        u64 local;
        std::optional<u64> due;
        s32 code;
    };
    const row rows[] = {
        {"half a second ahead", 1000000 + hour + 500000, 1500000, static_cast<s32>(pending_code)},
        {"now exactly", 1000000 + hour, 1000030, static_cast<s32>(pending_code)},
        {"one microsecond past", 1000000 + hour - 1, std::nullopt, -10},
        {"half a second past", 1000000 + hour - 500000, std::nullopt, -10},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        w.h.set_clock(1000000);
        w.status(st);
        w.h.mem.write(time_at, &r.local, 8);
        w.call("timer_at_zuv1", {st, time_at, static_cast<u32>(handle)});
        EXPECT_EQ(w.due_of(tm->unique_id()), r.due);
        EXPECT_EQ(w.code(st), r.code);
        // Frees the timer for the next row. For the refused rows it finds nothing outstanding, and
        // the status has already been checked by then.
        w.call("timer_cancel", {static_cast<u32>(handle)});
    }
}

TEST(svc_timer_after, wakes_the_thread_with_its_status) {
    timer_world w;
    w.h.set_clock(1000);
    w.status(st);
    const s32 before = w.a->request_count();
    // This call needs no timer handle and is not rounded to a tick: 1000 + 500 is due at exactly
    // 1500. It only registers the request, so the calling thread stays in the run state.
    w.call("after", {500, st});
    EXPECT_EQ(w.a->state, thread_state::run) << "keeps running until it waits";
    w.fire_at(1499);
    EXPECT_EQ(w.code(st), static_cast<s32>(pending_code));
    w.fire_at(1500);
    EXPECT_EQ(w.code(st), 0);
    EXPECT_EQ(w.a->request_count(), before + 1);
}

TEST(svc_timer_counters, polled_counters_and_mask) {
    timer_world w;
    struct row {
        u64 now;
        const char *handler;
        u32 value;
    };
    // The three counters divide the same clock by different steps and round down: 30 us for the
    // fast counter, 1000 us for ntick and 15625 us for the tick. At 3000 us that gives 100, 3 and
    // 0.
    const row rows[] = {
        {3000, "fast_counter", 100}, {3000, "ntick_count", 3},     {3000, "tick_count", 0},
        {1000000, "tick_count", 64}, {1000000, "fast_counter", 33333}, {1000000, "ntick_count", 1000},
    };
    for (const row &r : rows) {
        w.h.set_clock(r.now);
        EXPECT_EQ(w.call(r.handler), r.value) << r.handler << " at " << r.now;
    }
    // The process mask is applied to each tick reading. With bit 0 cleared the count moves in
    // steps of two: ticks 60 and 61 both read as 60, and tick 62 reads as 62.
    w.pr->tick_count_mask = 0xFFFFFFFE;
    for (u64 tick = 60; tick < 70; tick++) {
        w.h.set_clock(tick * 15625);
        EXPECT_EQ(w.call("tick_count"), static_cast<u32>(tick & ~1ULL));
    }
}

// A guest loop waiting for the tick to change yields the CPU instead of
// spinning: the 257th identical reading sleeps to the next tick.
TEST(svc_timer_counters, busy_tick_polling_sleeps_to_the_next_tick) {
    timer_world w;
    w.h.set_clock(20000); // inside tick 1
    // Assertions are used in the loop so that a thread put to sleep too early stops the test at
    // that reading. The first 256 readings must return the current tick and leave the thread
    // running.
    for (int i = 1; i <= 256; i++) {
        ASSERT_EQ(w.call("tick_count"), 1u) << "reading " << i;
        ASSERT_EQ(w.a->state, thread_state::run) << "reading " << i;
    }
    // The result is already the value of the tick the thread will wake in. The register is filled
    // before the sleep, and returning 1 would show the guest a stale tick once it runs again.
    EXPECT_EQ(w.call("tick_count"), 2u);
    EXPECT_EQ(w.a->state, thread_state::wait);
    EXPECT_EQ(w.due_of(w.a->unique_id()), 31250u) << "woken at the start of tick 2";
}

TEST(svc_timer_clock, time_now_and_setting_universal_time) {
    timer_world w;
    w.h.set_clock(2000000);
    // Odd addresses: the guest may pass any.
    constexpr address at = 0x13101;
    constexpr address off = 0x13203;
    EXPECT_EQ(w.calli("time_now", {at, off}), 0);
    u64 t = 0;
    s32 o = 0;
    w.h.mem.read(at, &t, 8);
    w.h.mem.read(off, &o, 4);
    EXPECT_EQ(t, 2000000u);
    EXPECT_EQ(o, w.h.kern->utc_offset());
    EXPECT_EQ(w.calli("utc_offset"), w.h.kern->utc_offset());
    EXPECT_EQ(w.calli("time_now", {unmapped, off}), -6);

    const u64 wanted = 63800000000000000ULL;
    w.h.mem.write(time_at, &wanted, 8);
    // The arguments are the address of the time, the offset, the mode and a last value that is
    // zero here. Without the capability the call is refused, and the clock must read as before.
    EXPECT_EQ(w.calli("set_utc_time_and_offset", {time_at, 0, 1, 0}), -46) << "needs WriteDeviceData";
    EXPECT_EQ(w.h.kern->universal_time(), 2000000u);

    w.pr->sec_info.caps |= u64{1} << static_cast<int>(epoc::capability::write_device_data);
    EXPECT_EQ(w.calli("set_utc_time_and_offset", {time_at, 7200, 0, 0}), 0);
    EXPECT_EQ(w.h.kern->universal_time(), 2000000u) << "mode 0 changes nothing";
    // The same arguments with mode 1 do set the time. The 7200 passed as offset has no effect,
    // which the offset comparison further down confirms.
    EXPECT_EQ(w.calli("set_utc_time_and_offset", {time_at, 7200, 1, 0}), 0);
    w.calli("time_now", {at, off});
    w.h.mem.read(at, &t, 8);
    EXPECT_EQ(t, wanted);
    w.h.set_clock(2000010);
    w.calli("time_now", {at, off});
    w.h.mem.read(at, &t, 8);
    // The set time is not a fixed value: it runs on with the event clock, so 10 us later it reads
    // 10 more.
    EXPECT_EQ(t, wanted + 10);
    w.h.mem.read(off, &o, 4);
    EXPECT_EQ(o, w.h.kern->utc_offset()) << "the offset never changes";
    EXPECT_EQ(w.calli("set_utc_time_and_offset", {unmapped, 0, 1, 0}), -6);
}

TEST(svc_timer_clock, first_generation_time_delay_sleeps_the_caller) {
    timer_world w(5);
    w.pr->set_time_delay(5000);
    // The clock is put 7 us after tick 10 to separate two rules. The reported time is rounded down
    // to 156250, while the delay counts from the real clock: 156257 + 5000 = 161257.
    w.h.set_clock(15625 * 10 + 7);
    EXPECT_EQ(w.calli("time_now", {time_at, time_at + 8}), 0);
    u64 t = 0;
    w.h.mem.read(time_at, &t, 8);
    EXPECT_EQ(t, 15625u * 10) << "whole ticks on the first generation";
    EXPECT_EQ(w.a->state, thread_state::wait);
    EXPECT_EQ(w.due_of(w.a->unique_id()), 15625u * 10 + 7 + 5000);
}

TEST(svc_timer_clock, inactivity_time) {
    timer_world w;
    w.h.set_clock(1000000);
    w.call("clear_inactivity_time");
    EXPECT_EQ(w.call("get_inactivity_time"), 0u);
    w.h.set_clock(3500000);
    // 3500000 - 1000000 is 2.5 seconds, and the call reports whole seconds, rounded down to 2.
    EXPECT_EQ(w.call("get_inactivity_time"), 2u);
}

// The first logon finds all changes unreported and completes at once with the full set, whose
// value depends on the OS version. That uses them up, so the second logon waits.
TEST(svc_change_notifier, first_logon_reports_every_change) {
    for (const auto &[ver, changes] : {std::pair{12, 127}, std::pair{13, 383}}) {
        SCOPED_TRACE(ver);
        timer_world w(ver);
        const s32 handle = w.calli("change_notifier_create", {0});
        ASSERT_GT(handle, 0);
        w.status(st);
        const s32 before = w.a->request_count();
        EXPECT_EQ(w.calli("change_notifier_logon", {static_cast<u32>(handle), st}), 0);
        EXPECT_EQ(w.code(st), changes);
        EXPECT_EQ(w.a->request_count(), before + 1);

        // The first-generation form takes its arguments the other way round but works on the same
        // object. Its waiting request is the one that the following logon runs into and that the
        // logoff completes.
        w.status(st);
        EXPECT_EQ(w.calli("change_notifier_logon_zuv1", {st, static_cast<u32>(handle)}), 0);
        EXPECT_EQ(w.code(st), static_cast<s32>(pending_code)) << "nothing has changed since";
        w.status(st2);
        // A notifier holds one waiting logon at a time. The refusal is reported only through the
        // return value: the new status stays pending and is not signalled.
        EXPECT_EQ(w.calli("change_notifier_logon", {static_cast<u32>(handle), st2}), -2);
        EXPECT_EQ(w.code(st2), static_cast<s32>(pending_code));

        EXPECT_EQ(w.calli("change_notifier_logoff", {static_cast<u32>(handle)}), 0);
        // Logoff completes the waiting request with -3. With nothing left waiting, a second logoff
        // returns -2.
        EXPECT_EQ(w.code(st), -3);
        EXPECT_EQ(w.calli("change_notifier_logoff", {static_cast<u32>(handle)}), -2);
    }
}

TEST(svc_change_notifier, owners_and_bad_handles) {
    timer_world w;
    const s32 in_process = w.calli("change_notifier_create", {0});
    const s32 in_thread = w.calli("change_notifier_create", {1});
    ASSERT_GT(in_process, 0);
    ASSERT_GT(in_thread, 0);
    EXPECT_EQ(static_cast<u32>(in_process) & (1u << 30), 0u);
    EXPECT_NE(static_cast<u32>(in_thread) & (1u << 30), 0u);
    const std::size_t count = w.h.kern->list(object_type::change_notifier).size();
    // Only 0 for the process and 1 for the thread are valid owners. The object count is compared
    // afterwards because a refusal that came after creation would leave a notifier that no handle
    // reaches.
    for (const u32 owner : {2u, 3u, 0xFFFFFFFFu}) {
        EXPECT_EQ(w.calli("change_notifier_create", {owner}), -6) << owner;
    }
    EXPECT_EQ(w.h.kern->list(object_type::change_notifier).size(), count) << "nothing made";

    const s32 timer_handle = w.calli("timer_create");
    // Null, a real handle to another type of object, and a handle that opens nothing all give the
    // same answer in all three calls.
    for (const u32 bad : {0u, static_cast<u32>(timer_handle), 0xFFFFFFFFu}) {
        EXPECT_EQ(w.calli("change_notifier_logon", {bad, st}), -8);
        EXPECT_EQ(w.calli("change_notifier_logon_zuv1", {st, bad}), -8);
        EXPECT_EQ(w.calli("change_notifier_logoff", {bad}), -8);
    }
}

// The shared creation function of the executor's forms keeps the same rules.
TEST(svc_change_notifier, shared_creation) {
    timer_world w;
    EXPECT_GT(epoc::make_change_notifier(w.h.kern.get(), 1), 0);
    EXPECT_EQ(epoc::make_change_notifier(w.h.kern.get(), 2), -6);
    timer *tm = epoc::make_timer(w.h.kern.get());
    ASSERT_NE(tm, nullptr);
    EXPECT_EQ(tm->name().rfind("timer", 0), 0u);
}

} // namespace

namespace {

// A thread that ends and goes while its request waits gets nothing written
// through its stale record, and the object is free for others.
TEST(svc_timer_gone, requests_of_a_thread_that_has_gone) {
    timer_world w;
    const u32 tmr = static_cast<u32>(w.calli("timer_create"));
    const u32 notifier = static_cast<u32>(w.calli("change_notifier_create", {0}));
    w.status(st);
    // The first logon uses up the initial changes. Without it the logon of thread b would complete
    // at once, and no request would be waiting when b is destroyed.
    ASSERT_EQ(w.calli("change_notifier_logon", {notifier, st}), 0) << "takes the initial changes";

    w.h.run_as(w.b);
    w.status(st2);
    w.call("timer_after", {tmr, st2, 1000});
    ASSERT_EQ(w.calli("change_notifier_logon", {notifier, st2}), 0);
    // Thread a is put back on the core before b is destroyed, so the thread being removed is not
    // the current one.
    w.h.run_as(w.a);
    w.h.kern->destroy(w.b);

    w.fire_at(20000);
    w.status(st);
    // If the timer still counted b's request as outstanding, this would complete at once with -14.
    // A pending status shows that it was armed, and the cancel then completes it with -3.
    w.call("timer_after", {tmr, st, 1000});
    EXPECT_EQ(w.code(st), static_cast<s32>(pending_code)) << "armed again, not refused";
    w.call("timer_cancel", {tmr});
    EXPECT_EQ(w.code(st), -3);

    w.status(st);
    // A leftover logon from b would make this return -2. The 0 together with the -3 after logoff
    // shows that the waiting request now belongs to thread a.
    EXPECT_EQ(w.calli("change_notifier_logon", {notifier, st}), 0) << "the stale logon is gone";
    EXPECT_EQ(w.calli("change_notifier_logoff", {notifier}), 0);
    EXPECT_EQ(w.code(st), -3);
}

} // namespace
