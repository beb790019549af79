// Semaphore, mutex, condition-variable and request-semaphore calls through
// their bridged table entries.
#include "svc_sync_support.h"

#include <kernel/legacy/sync_object.h>
#include <kernel/sync.h>

#include <cctype>

using namespace tavrin;
using namespace tavrin::kernel;
using namespace tavrin::kernel::test;

namespace {

// Each test writes its own text or header here before the call that reads it, so what lies at this
// address is only good for the calls up to the next write.
constexpr u32 name_at = 0x11000;
// As the descriptor's own address this still yields an object, just an unnamed local one; as the
// data pointer inside a readable header it makes creation fail with -38.
constexpr u32 unmapped = 0x90000000;
constexpr s32 timed_out = -33;

template <typename T>
T *object(sync_world &w, u32 handle) {
    // The lookup is relative to the thread that is current at that moment, so make the right
    // thread current before resolving a handle. A handle of another type gives null through the
    // cast. The pointer does not keep the object alive.
    return dynamic_cast<T *>(w.h.kern->get_kernel_obj_raw(handle, w.h.kern->crr_thread()));
}

// How the name argument decides name, access and duplicates.
TEST(svc_sync_create, names_access_and_duplicates) {
    // A negative expect is compared exactly, while a positive one only says that some handle must
    // come back. The name stays null in a refused row because that row leaves the loop before it
    // is read.
    struct row {
        const char *what;
        u32 name_addr;     // 0: the address itself is the argument
        const char *text;  // written at name_addr when not null
        s32 expect;        // >0: a handle is expected
        const char *name;
        access_type access;
    };
    // All rows share one world, so their order matters: "Lock" has to exist before "lOCK" can be
    // refused, which shows that the comparison ignores case. Two empty names do not collide. A
    // readable descriptor gives global access even when it is empty; only an address that cannot
    // be read gives local access.
    const row rows[] = {
        {"null address", 0, nullptr, 1, "", access_type::local_access},
        {"unmapped address", unmapped, nullptr, 1, "", access_type::local_access},
        {"empty descriptor", name_at, "", 1, "", access_type::global_access},
        {"second empty descriptor", name_at, "", 1, "", access_type::global_access},
        {"named", name_at, "Lock", 1, "Lock", access_type::global_access},
        {"same name in other case", name_at, "lOCK", -11, nullptr, access_type::global_access},
        // A local semaphore's full name carries its owner, so its bare name is free.
        {"bare name of a local one", name_at, "inner", 1, "inner", access_type::global_access},
    };
    sync_world w;
    // Made before the rows run, so that the last row would collide with it if bare names were
    // compared.
    auto *inner = w.h.kern->create<semaphore>(w.pr, "inner", 0, access_type::local_access);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.text) {
            w.put_des(r.name_addr, r.text);
        }
        // Counted afresh for each row, because the accepted rows before it have added semaphores
        // of their own.
        const std::size_t before = w.h.kern->list(object_type::sema).size();
        const s32 got = w.calli("semaphore_create", {r.name_addr, 3, 0});
        if (r.expect < 0) {
            EXPECT_EQ(got, r.expect);
            EXPECT_EQ(w.h.kern->list(object_type::sema).size(), before) << "nothing created";
            continue;
        }
        // A fatal check, since the lines below use the object behind the handle.
        ASSERT_GT(got, 0);
        auto *s = object<semaphore>(w, static_cast<u32>(got));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->name(), r.name);
        EXPECT_EQ(s->get_access_type(), r.access);
        EXPECT_EQ(s->count(), 3);
        EXPECT_EQ(s->get_owner(), w.pr);
    }

    std::string full = inner->full_name();
    // The last row left a global semaphore called "inner". If the full name were the same text,
    // that one would cause the -11 below and the local semaphore would prove nothing.
    ASSERT_NE(full, "inner");
    for (char &ch : full) {
        // toupper is undefined for negative values other than EOF, and a plain char may be
        // negative, hence the cast through unsigned char.
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    w.put_des(name_at, full);
    EXPECT_EQ(w.calli("semaphore_create", {name_at, 0, 0}), -11) << "the full name of a local one is taken";

    // Mutexes and condition variables keep no duplicate test, even against semaphores.
    w.put_des(name_at, "LOCK");
    // "LOCK" would be refused for a semaphore, as "Lock" already exists. The mutex gets it, and so
    // does a second mutex with the very same name a few lines down.
    const s32 m = w.calli("mutex_create", {name_at, 0});
    ASSERT_GT(m, 0);
    EXPECT_EQ(object<kernel::mutex>(w, m)->name(), "LOCK");
    EXPECT_EQ(object<kernel::mutex>(w, m)->holder(), nullptr) << "made free";
    EXPECT_GT(w.calli("mutex_create", {name_at, 0}), 0);
    const s32 cv = w.calli("condvar_create", {0, 0});
    ASSERT_GT(cv, 0);
    EXPECT_EQ(object<condvar>(w, cv)->get_access_type(), access_type::local_access);
    EXPECT_EQ(object<condvar>(w, cv)->associated_mutex(), nullptr);
}

// Only owner value 0 selects the process table; 1, 2 and 0xFFFFFFFF all land in the calling
// thread's table. Looking each handle up in both tables also shows that it is not found in the
// other one.
TEST(svc_sync_create, owner_type_picks_the_table_and_names_must_map) {
    sync_world w;
    for (u32 owner : {0u, 1u, 2u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(owner);
        const u32 h = w.call("semaphore_create", {0, 0, owner});
        const bool in_thread = w.a->thread_handles.get_object(h) != nullptr;
        const bool in_process = w.pr->process_handles.get_object(h) != nullptr;
        EXPECT_EQ(in_process, owner == 0);
        EXPECT_EQ(in_thread, owner != 0);
    }
    // A header that maps with data that does not: refused, nothing read or made.
    const u32 header[2] = {(1u << 28) | 16, unmapped};
    // The first word is 0x10000010: kind 1 in the top four bits and length 16 below. The second
    // word is the data address. The header itself reads well, so the failure can only come from
    // following that address.
    w.h.mem.write(name_at, header, sizeof(header));
    const std::size_t semas = w.h.kern->list(object_type::sema).size();
    EXPECT_EQ(w.calli("semaphore_create", {name_at, 0, 0}), -38);
    EXPECT_EQ(w.calli("mutex_create", {name_at, 0}), -38);
    EXPECT_EQ(w.h.kern->list(object_type::sema).size(), semas);
    // A descriptor straddling into an unmapped page.
    const u32 tail = 0x20000 - 4;
    // The kind bits are 0, so the characters follow the length word directly. With the word at
    // 0x1FFFC they would start at 0x20000, beyond the mapped page.
    const u32 len = 8;
    w.h.mem.write(tail, &len, 4);
    EXPECT_EQ(w.calli("semaphore_create", {tail, 0, 0}), -38);
}

// With no handle to be had, the new object is not kept.
TEST(svc_sync_create, full_handle_table_leaves_no_object) {
    sync_world w;
    auto *filler = w.h.kern->create<semaphore>(w.pr, "", 0, access_type::local_access);
    // The same object is added again and again until the table has no slot left. The filler is
    // itself a semaphore, so the baseline count has to be taken after it exists.
    while (w.a->thread_handles.add_object(filler) != invalid_handle) {
    }
    // The create call is an argument of this lambda and is therefore finished before the body
    // runs. The size returned is the one after the failed attempt, and the caller compares it with
    // the size taken before.
    const auto refused = [&](object_type type, s32 result) {
        EXPECT_EQ(result, -2);
        return w.h.kern->list(type).size();
    };
    const std::size_t semas = w.h.kern->list(object_type::sema).size();
    EXPECT_EQ(refused(object_type::sema, w.calli("semaphore_create", {0, 1, 1})), semas);
    const std::size_t mutexes = w.h.kern->list(object_type::mutex).size();
    EXPECT_EQ(refused(object_type::mutex, w.calli("mutex_create", {0, 1})), mutexes);
    const std::size_t condvars = w.h.kern->list(object_type::condvar).size();
    EXPECT_EQ(refused(object_type::condvar, w.calli("condvar_create", {0, 1})), condvars);
    // Same thread, but owner value 0, so the full thread table does not matter.
    EXPECT_GT(w.calli("semaphore_create", {0, 1, 0}), 0) << "the process table still has room";
}

TEST(svc_sync_semaphore, wait_blocks_times_out_and_signals) {
    sync_world w;
    const u32 s = w.call("semaphore_create", {0, 1, 0});
    auto *sem = object<semaphore>(w, s);
    ASSERT_NE(sem, nullptr);

    EXPECT_EQ(w.calli("semaphore_wait", {s, 0}), 0);
    EXPECT_EQ(w.a->state, thread_state::run) << "count 1: no block";
    EXPECT_EQ(sem->count(), 0);

    w.h.set_clock(0);
    // A blocking call returns 0 at once even though the thread now waits. The real outcome is
    // written later into the waiter's saved r0, which is why the test switches to b before it runs
    // the events and looks at a.
    EXPECT_EQ(w.calli("semaphore_wait", {s, 1000}), 0) << "the call's own result";
    EXPECT_EQ(w.a->state, thread_state::wait_fast_sema);
    w.h.run_as(w.b);
    w.h.set_clock(990);
    w.h.run_due_events();
    EXPECT_EQ(w.a->state, thread_state::wait_fast_sema);
    w.h.set_clock(1000);
    w.h.run_due_events();
    EXPECT_EQ(sync_world::saved_r0(w.a), timed_out);
    // The wait took the count from 0 to -1. Without giving it back on a time-out, a later signal
    // would be spent on a waiter that is no longer there.
    EXPECT_EQ(sem->count(), 0) << "the timed-out wait gives its count back";

    // -1 is about 71.6 minutes, not "no wait" and not "forever".
    w.h.run_as(w.a);
    // The limit is taken as unsigned: 4294967295 microseconds. The wait starts at clock 1000, so
    // it ends at 4294968295, which no longer fits in 32 bits. The first check below is 1000 before
    // that point and must still find the thread waiting.
    EXPECT_EQ(w.calli("semaphore_wait", {s, 0xFFFFFFFFu}), 0);
    w.h.run_as(w.b);
    w.h.set_clock(1000 + 4294967295ull - 1000);
    w.h.run_due_events();
    EXPECT_EQ(w.a->state, thread_state::wait_fast_sema);
    w.h.set_clock(1000 + 4294967295ull);
    w.h.run_due_events();
    EXPECT_EQ(sync_world::saved_r0(w.a), timed_out);

    // Signalled before the limit: the wait ends with the 0 the call wrote.
    w.h.run_as(w.a);
    EXPECT_EQ(w.calli("semaphore_wait", {s, 500}), 0);
    w.h.run_as(w.b);
    w.call("semaphore_signal", {s});
    EXPECT_EQ(w.a->state, thread_state::ready);
    // The limit of 500 would have ended at 4294968795, and this clock is well past it. If the
    // signal left the timer running, -33 would replace the 0 here.
    w.h.set_clock(1000 + 4294967295ull + 10000);
    w.h.run_due_events();
    EXPECT_EQ(sync_world::saved_r0(w.a), 0);
}

TEST(svc_sync_semaphore, signal_n_counts_and_bad_values) {
    sync_world w;
    const u32 s = w.call("semaphore_create", {0, 0, 0});
    auto *sem = object<semaphore>(w, s);
    // A third thread has to do the signalling, because a and b are both blocked by then.
    thread *c = w.h.keep(w.h.make_thread(w.pr, "c", sync_pri_20));
    for (thread *t : {w.a, w.b}) {
        w.h.run_as(t);
        EXPECT_EQ(w.calli("semaphore_wait", {s, 0}), 0);
    }
    w.h.run_as(c);
    // A negative count is the number of waiters: 0 minus two waits.
    EXPECT_EQ(sem->count(), -2);
    w.call("semaphore_signal_n", {s, 0});
    EXPECT_EQ(sem->count(), -2) << "0 does nothing";
    w.call("semaphore_signal_n", {s, static_cast<u32>(-5)});
    EXPECT_EQ(sem->count(), -2) << "a negative count does nothing";
    // -2 + 3 = 1: two of the signals wake a and b, and the third stays for a later wait.
    w.call("semaphore_signal_n", {s, 3});
    EXPECT_EQ(w.a->state, thread_state::ready);
    EXPECT_EQ(w.b->state, thread_state::ready);
    EXPECT_EQ(sem->count(), 1);
    // A huge count ends (capped) instead of stalling the OS thread.
    w.call("semaphore_signal_n", {s, 0x7FFFFFFF});
    EXPECT_GT(sem->count(), 1);
}

TEST(svc_sync_semaphore, handles_of_another_type) {
    sync_world w;
    const u32 m = w.call("mutex_create", {0, 0});
    // A live handle of the wrong type and a number that names no object give the same error.
    EXPECT_EQ(w.calli("semaphore_wait", {m, 0}), -8);
    EXPECT_EQ(w.calli("semaphore_wait", {0x1234, 0}), -8);
    w.h.core.set_reg(0, m);
    w.call("semaphore_signal", {m});
    w.call("semaphore_signal_n", {m, 2});
    EXPECT_EQ(object<kernel::mutex>(w, m)->holder(), nullptr) << "signals of a bad handle change nothing";
}

// The timeout has four ranges: -1 tries without blocking, anything below -1 is refused with -6, 0
// waits without limit and a positive value is a time limit. The two holds a takes at the start
// stay in place through the middle of the test, so every wait by b meets a held mutex.
TEST(svc_sync_mutex, wait_ver2_timeouts) {
    sync_world w(13);
    const u32 m = w.call("mutex_create", {0, 0});
    auto *mut = object<kernel::mutex>(w, m);

    EXPECT_EQ(w.calli("mutex_wait_ver2", {m, static_cast<u32>(-1)}), 0) << "free: taken";
    EXPECT_EQ(mut->holder(), w.a);
    EXPECT_EQ(w.calli("mutex_is_held", {m}), 1);
    EXPECT_EQ(w.calli("mutex_wait_ver2", {m, static_cast<u32>(-1)}), 0) << "held by the caller: recursion";
    EXPECT_EQ(mut->hold_count(), 2);

    w.h.run_as(w.b);
    EXPECT_EQ(w.calli("mutex_is_held", {m}), 0);
    EXPECT_EQ(w.calli("mutex_wait_ver2", {m, static_cast<u32>(-1)}), timed_out) << "held elsewhere: no block";
    EXPECT_EQ(w.b->state, thread_state::run);
    // Refused before anything blocks, so b must still be running after both calls.
    EXPECT_EQ(w.calli("mutex_wait_ver2", {m, static_cast<u32>(-2)}), -6);
    EXPECT_EQ(w.calli("mutex_wait_ver2", {m, static_cast<u32>(-1000)}), -6);
    EXPECT_EQ(w.b->state, thread_state::run);
    EXPECT_EQ(w.calli("mutex_wait_ver2", {0x777, 0}), -8);

    // A timed wait that runs out.
    w.h.set_clock(0);
    EXPECT_EQ(w.calli("mutex_wait_ver2", {m, 2000}), 0);
    EXPECT_EQ(w.b->state, thread_state::wait_mutex);
    w.h.run_as(w.a);
    w.h.set_clock(2000);
    w.h.run_due_events();
    EXPECT_EQ(sync_world::saved_r0(w.b), timed_out);
    // The time-out only removes b from the wait; the holder and its two holds are untouched.
    EXPECT_EQ(mut->holder(), w.a);

    // Timeout 0 waits without a limit and gets the mutex on the last signal.
    w.h.run_as(w.b);
    EXPECT_EQ(w.calli("mutex_wait_ver2", {m, 0}), 0);
    EXPECT_EQ(w.b->state, thread_state::wait_mutex);
    w.h.run_as(w.a);
    w.h.set_clock(1000000000);
    w.h.run_due_events();
    EXPECT_EQ(w.b->state, thread_state::wait_mutex);
    // The hold count goes from 2 to 1 here and the mutex stays with a. The next signal brings it
    // to 0 and passes the mutex straight to b, which becomes holder while a is still the running
    // thread.
    w.call("mutex_signal", {m});
    EXPECT_EQ(mut->holder(), w.a) << "one recursion left";
    w.call("mutex_signal", {m});
    EXPECT_EQ(mut->holder(), w.b);
    EXPECT_EQ(sync_world::saved_r0(w.b), 0);
}

// Two waits by the same thread need two signals before the mutex is free.
TEST(svc_sync_mutex, plain_wait_recursion_and_bad_handles) {
    sync_world w(12);
    const u32 m = w.call("mutex_create", {0, 0});
    auto *mut = object<kernel::mutex>(w, m);
    const u32 s = w.call("semaphore_create", {0, 0, 0});
    EXPECT_EQ(w.calli("mutex_wait", {m}), 0);
    EXPECT_EQ(w.calli("mutex_wait", {m}), 0);
    w.call("mutex_signal", {m});
    EXPECT_EQ(mut->holder(), w.a);
    w.call("mutex_signal", {m});
    EXPECT_EQ(mut->holder(), nullptr);

    EXPECT_EQ(w.calli("mutex_wait", {s}), -8);
    // For a handle that is no mutex this call answers -1, where the wait answers -8.
    EXPECT_EQ(w.calli("mutex_is_held", {s}), -1);
    w.call("mutex_signal", {s});
    // A non-holder's signal leaves the holder alone.
    EXPECT_EQ(w.calli("mutex_wait", {m}), 0);
    w.h.run_as(w.b);
    w.call("mutex_signal", {m});
    EXPECT_EQ(mut->holder(), w.a);
}

// The condition variable remembers the mutex of its first wait. That binding outlives the waiter
// and ends only when a signal finds nobody waiting.
TEST(svc_sync_condvar, wait_signal_and_binding) {
    sync_world w(13);
    const u32 cv = w.call("condvar_create", {0, 0});
    const u32 m1 = w.call("mutex_create", {0, 0});
    const u32 m2 = w.call("mutex_create", {0, 0});
    const u32 s = w.call("semaphore_create", {0, 0, 0});
    auto *mut1 = object<kernel::mutex>(w, m1);
    auto *cond = object<condvar>(w, cv);

    EXPECT_EQ(w.calli("condvar_wait", {cv, s, 0}), -8) << "a semaphore is no mutex";
    EXPECT_EQ(w.calli("condvar_wait", {m1, m1, 0}), -8) << "a mutex is no condition variable";

    // The caller takes the mutex first, and the wait then gives it up, so the mutex is free for
    // others while a sleeps.
    EXPECT_EQ(w.calli("mutex_wait", {m1}), 0);
    EXPECT_EQ(w.calli("condvar_wait", {cv, m1, 0}), 0);
    EXPECT_EQ(w.a->state, thread_state::wait_condvar);
    EXPECT_EQ(mut1->holder(), nullptr) << "the wait releases the mutex";
    EXPECT_EQ(cond->associated_mutex(), mut1);

    w.h.run_as(w.b);
    // Has to exist before the calls whose messages are checked, here and at the end of the test.
    sync_log_capture log;
    EXPECT_EQ(w.calli("condvar_wait", {cv, m2, 0}), -2) << "bound to the other mutex";
    EXPECT_TRUE(log.contains("Calling wait on an already waited condvar with different mutex!"));
    EXPECT_EQ(w.b->state, thread_state::run);

    // Nobody holds the mutex at this point, so a gets it back at once. The condition variable has
    // no waiter left now but is still bound.
    w.call("condvar_signal", {cv});
    EXPECT_EQ(mut1->holder(), w.a) << "the signalled waiter takes the mutex back";
    EXPECT_EQ(cond->associated_mutex(), mut1);
    w.call("condvar_signal", {cv});
    EXPECT_EQ(cond->associated_mutex(), nullptr) << "a signal that finds nobody unbinds";
    EXPECT_EQ(w.calli("mutex_wait", {m2}), 0);
    EXPECT_EQ(w.calli("condvar_wait", {cv, m2, 0}), 0) << "now another mutex is accepted";

    // The message prints the handle in decimal: 0x4242 is 16962. A semaphore's handle is reported
    // in the same way as one that names nothing.
    w.call("condvar_signal", {0x4242});
    w.call("condvar_broadcast", {s});
    EXPECT_TRUE(log.contains("Condition variable is null (handle=16962)")) << log.text();
    EXPECT_TRUE(log.contains("Condition variable is null (handle=" + std::to_string(s) + ")"));
}

TEST(svc_sync_condvar, timed_wait_and_broadcast) {
    sync_world w(13);
    const u32 cv = w.call("condvar_create", {0, 0});
    const u32 m = w.call("mutex_create", {0, 0});
    auto *mut = object<kernel::mutex>(w, m);
    thread *c = w.h.keep(w.h.make_thread(w.pr, "c", sync_pri_20));

    w.h.set_clock(0);
    EXPECT_EQ(w.calli("mutex_wait", {m}), 0);
    EXPECT_EQ(w.calli("condvar_wait", {cv, m, 300}), 0);
    w.h.run_as(w.b);
    // Succeeds without blocking only because a's wait has released the mutex. b's own wait
    // releases it again, so it is free when a's limit runs out.
    EXPECT_EQ(w.calli("mutex_wait", {m}), 0);
    EXPECT_EQ(w.calli("condvar_wait", {cv, m, static_cast<u32>(-5)}), 0) << "negative: no limit";
    w.h.run_as(c);
    w.h.set_clock(300);
    w.h.run_due_events();
    // A timed-out waiter also takes the mutex back before it goes on: a has both the -33 and the
    // mutex.
    EXPECT_EQ(sync_world::saved_r0(w.a), timed_out);
    EXPECT_EQ(mut->holder(), w.a);
    EXPECT_EQ(w.b->state, thread_state::wait_condvar);

    // a holds the mutex since its time-out, so b cannot take it on waking and moves from one wait
    // to the other.
    w.call("condvar_broadcast", {cv});
    EXPECT_EQ(w.b->state, thread_state::wait_mutex) << "woken, then queued on the held mutex";
}

TEST(svc_sync_request, signal_then_wait_for_any_request) {
    sync_world w;
    w.call("request_signal", {2});
    w.call("wait_for_any_request");
    w.call("wait_for_any_request");
    EXPECT_EQ(w.a->state, thread_state::run) << "two signals, two waits, no block";
    w.call("request_signal", {static_cast<u32>(-3)});
    // The count is 2 - 2 = 0 after the waits, and it must still be 0 here, or the next wait would
    // not block as expected.
    EXPECT_EQ(w.a->request_count(), 0) << "a negative count does nothing";
    w.call("wait_for_any_request");
    EXPECT_EQ(w.a->state, thread_state::wait_fast_sema);
}

TEST(svc_sync_legacy, first_generation_calls) {
    sync_world w(5);
    // These objects are made directly in the kernel and then given handles in the process table,
    // rather than through a create call.
    auto *sem = w.h.kern->create<legacy::semaphore>("ls", 1, access_type::local_access);
    auto *mut = w.h.kern->create<legacy::mutex>("lm", access_type::local_access);
    const u32 s = w.h.kern->open_handle(sem, owner_type::process);
    const u32 m = w.h.kern->open_handle(mut, owner_type::process);

    EXPECT_EQ(w.calli("semaphore_count_zuv1", {s}), 1);
    EXPECT_EQ(w.calli("semaphore_wait_zuv1", {s}), 0);
    EXPECT_EQ(w.calli("semaphore_count_zuv1", {s}), 0);
    EXPECT_EQ(w.calli("semaphore_wait_zuv1", {s}), 0);
    EXPECT_EQ(w.a->state, thread_state::wait_fast_sema);
    w.h.run_as(w.b);
    // Count first, handle second.
    w.call("semaphore_signal_n_zuv1", {3, s});
    EXPECT_EQ(w.a->state, thread_state::ready);
    // The count was 0, a's blocked wait made it -1, and three signals bring it to 2.
    EXPECT_EQ(w.calli("semaphore_count_zuv1", {s}), 2);
    w.call("semaphore_signal_zuv1", {s});
    EXPECT_EQ(w.calli("semaphore_count_zuv1", {s}), 3);

    // For a mutex the count is 1 when free and 0 when held, so it reads like a semaphore that
    // allows one holder.
    EXPECT_EQ(w.calli("mutex_count_zuv1", {m}), 1) << "free";
    EXPECT_EQ(w.calli("mutex_wait_zuv1", {m}), 0);
    EXPECT_EQ(w.calli("mutex_count_zuv1", {m}), 0);
    EXPECT_EQ(mut->holder(), w.b);
    w.call("mutex_signal_zuv1", {m});
    EXPECT_EQ(w.calli("mutex_count_zuv1", {m}), 1);

    // Bad handles: the two counts differ.
    EXPECT_EQ(w.calli("semaphore_count_zuv1", {m}), -8);
    EXPECT_EQ(w.calli("mutex_count_zuv1", {s}), -1);
    EXPECT_EQ(w.calli("semaphore_wait_zuv1", {m}), -8);
    EXPECT_EQ(w.calli("mutex_wait_zuv1", {s}), -8);
    w.call("semaphore_signal_n_zuv1", {static_cast<u32>(-4), s});
    EXPECT_EQ(sem->count(), 3);
}

// A wait that ends because its object went away fails with -2.
TEST(svc_sync_destroy, waiters_of_a_destroyed_object_see_general_error) {
    // The version picks the call table that has the wait to be tested, and the legacy flag picks
    // how the object is made and which wait name is used.
    struct row {
        const char *what;
        int ver;
        bool legacy;
        bool is_mutex;
    };
    for (const row &r : {row{"semaphore", 12, false, false}, row{"mutex", 12, false, true},
                         row{"first-generation semaphore", 5, true, false},
                         row{"first-generation mutex", 5, true, true}}) {
        SCOPED_TRACE(r.what);
        sync_world w(r.ver);
        thread *c = w.h.keep(w.h.make_thread(w.pr, "c", sync_pri_20));
        kernel_obj *obj = nullptr;
        const char *wait = nullptr;
        u32 h = 0;
        if (r.legacy) {
            // The two branches have different pointer types. Casting one of them to the base gives
            // the conditional a common type.
            obj = r.is_mutex ? static_cast<kernel_obj *>(
                                   w.h.kern->create<legacy::mutex>("o", access_type::local_access))
                             : w.h.kern->create<legacy::semaphore>("o", 0, access_type::local_access);
            h = w.h.kern->open_handle(obj, owner_type::process);
            wait = r.is_mutex ? "mutex_wait_zuv1" : "semaphore_wait_zuv1";
        } else {
            h = r.is_mutex ? w.call("mutex_create", {0, 0}) : w.call("semaphore_create", {0, 0, 0});
            obj = object<kernel_obj>(w, h);
            wait = r.is_mutex ? "mutex_wait" : "semaphore_wait";
        }
        ASSERT_NE(obj, nullptr);
        // A semaphore made with count 0 blocks the first waiter anyway. A free mutex would simply
        // be taken by a, so c has to hold it first.
        if (r.is_mutex) {
            w.h.run_as(c);
            EXPECT_EQ(w.calli(wait, {h, 0}), 0) << "c holds it";
        }
        for (thread *t : {w.a, w.b}) {
            w.h.run_as(t);
            // b's wait is timed where the object takes a timeout.
            EXPECT_EQ(w.calli(wait, {h, t == w.b ? 1000u : 0u}), 0);
        }
        w.h.run_as(c);
        // Makes sure that a really waits, since a thread that never blocked could not show the
        // effect of the destruction.
        ASSERT_NE(w.a->state, thread_state::ready);
        // Its only handle goes, and with it the object.
        EXPECT_EQ(w.pr->close_handle(h), 1);
        // From here on obj points at a destroyed object, so only the threads are looked at. Their
        // wait_obj must be null, or they would keep pointing at it too.
        for (thread *t : {w.a, w.b}) {
            EXPECT_EQ(t->wait_obj, nullptr);
            EXPECT_EQ(t->state, thread_state::ready);
            EXPECT_EQ(sync_world::saved_r0(t), -2);
        }
        // The timed wait was cancelled: no -33 later.
        w.h.set_clock(5000);
        // Clock 5000 is past b's limit of 1000. A timer left behind would fire now and replace the
        // -2.
        w.h.run_due_events();
        EXPECT_EQ(sync_world::saved_r0(w.b), -2);
    }
}

// A suspended waiter of a destroyed semaphore sees -2 once it runs again.
TEST(svc_sync_destroy, suspended_waiter_sees_general_error) {
    sync_world w;
    const u32 s = w.call("semaphore_create", {0, 0, 0});
    EXPECT_EQ(w.calli("semaphore_wait", {s, 0}), 0);
    w.h.run_as(w.b);
    EXPECT_TRUE(w.a->suspend());
    EXPECT_EQ(w.pr->close_handle(s), 1);
    // Nothing in this test resumes a, so the result must already be in its saved registers while
    // it is suspended.
    EXPECT_EQ(sync_world::saved_r0(w.a), -2);
}

} // namespace
