// The synchronisation and trap calls as guest threads see them on the
// Dynarmic backend: results arrive in R0 after the SVC, also when a wait
// ends later (timed out, or its object destroyed).
#include "support/harness.h"
#include "support/jit_world.h"

#include <kernel/libmanager.h>
#include <kernel/svc/handlers.h>
#include <kernel/sync.h>

#include <cpu/arm_factory.h>

#include "harness/flat_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::kernel;

namespace {

// Runs small hand-assembled ARM programs as guest threads and compares what each found in R0 after
// its calls. A prog collects instruction words, guest_world gives the real handlers call numbers,
// spawn copies a program into guest memory, and run alternates between processor and scheduler
// until no thread is current. Handles and call numbers are baked into the programs as literals, so
// objects must be opened and the world built before a prog is written. Time moves only through
// advance_clock, and another run is needed before a woken thread can log its result.
constexpr u32 code_base = 0x10000;
// The tests count on a, at 400, being scheduled ahead of b, at 300: a has to own the mutex before
// b first asks about it.
constexpr thread_priority pri_15 = 400;
constexpr thread_priority pri_10 = 300;

// Test-only calls beside the real handlers.
constexpr u32 svc_log_r0 = 0x100;
// Both numbers must stay above those handed out to the real handlers, which count up from 1, or
// they would replace one of them in the table.
constexpr u32 svc_exit = 0x101;

struct prog {
    std::vector<u32> words;

    // LDR rd, [pc]; B over the literal; the literal.
    prog &ld(u32 rd, u32 value) {
        // In ARM state pc reads as the instruction's address plus 8. Placed at 0x10000, the load
        // fetches the literal at 0x10008 and the branch at 0x10004 goes to 0x1000C, just past it.
        // For rd = 1 the first word is 0xE59F1000.
        words.insert(words.end(), {0xE59F0000 | (rd << 12), 0xEA000000, value});
        return *this;
    }
    prog &svc(u32 n) {
        words.push_back(0xEF000000 | n);
        return *this;
    }
    // Loads the arguments into r0, r1 and so on in order, then makes the call. Two arguments take
    // 3 words each plus one for the SVC, 7 words in all.
    prog &call(u32 n, std::initializer_list<u32> args = {}) {
        u32 r = 0;
        for (u32 v : args) {
            ld(r++, v);
        }
        return svc(n);
    }
    // Has to follow the call it reports on directly, since the next call's first argument
    // overwrites R0.
    prog &log() { return svc(svc_log_r0); }
    prog &exit() {
        svc(svc_exit);
        // A branch to itself, so that execution carrying on after the SVC cannot run into the
        // bytes behind the program.
        words.push_back(0xEAFFFFFE);
        return *this;
    }
};

struct guest_world : test::jit_world {
    u32 next_code = code_base;
    std::map<std::string, u32> numbers;
    std::map<thread *, std::vector<s32>> logged;
    std::vector<thread *> threads;

    explicit guest_world(int ver)
        : jit_world(ver, code_base, 0x40000) {
        // Without a backend the setup stops here, and each test's ASSERT_NE on cpu reports it
        // before using the world.
        if (!cpu) {
            return;
        }
        // The program numbers the calls itself; the version's table goes.
        auto &table = kern->get_lib_manager()->get_svc_table();
        table.clear();
        epoc::svc::handler_map handlers;
        epoc::svc::add_sync_handlers(handlers);
        epoc::svc::add_exception_handlers(handlers);
        u32 n = 1;
        // Numbers follow the map's order and hold for this world only, so programs look them up by
        // name through num, where an unknown name throws.
        for (auto &[name, entry] : handlers) {
            numbers[name] = n;
            table[n++] = entry;
        }
        table[svc_log_r0] = hle::epoc_import_func{
            [this](kernel_system *k, process *, arm::core *c) {
                logged[k->crr_thread()].push_back(static_cast<s32>(c->get_reg(0)));
            },
            "log"};
        table[svc_exit] = hle::epoc_import_func{
            [](kernel_system *k, process *, arm::core *) {
                k->crr_thread()->kill(entity_exit_type::terminate, u"Done", 0);
            },
            "exit"};
        pr->priority = 450;
    }

    u32 num(const char *name) { return numbers.at(name); }

    thread *spawn(const std::string &name, thread_priority pri, const prog &p) {
        const u32 entry = next_code;
        std::memcpy(memory.host(entry, static_cast<u32>(p.words.size() * 4)), p.words.data(), p.words.size() * 4);
        // Rounds up to the next 256-byte boundary: a program of 0x1C4 bytes at 0x10000 puts the
        // next one at 0x10200.
        next_code = (next_code + static_cast<u32>(p.words.size() * 4) + 0xFF) & ~0xFFu;
        auto *t = kern->create<thread>(&kmem, &timing, pr, access_type::local_access, name, entry, 0x1000, 0, 0,
                                       false, 0, 0, pri);
        t->ctx.cpu_registers[15] = entry;
        // Every thread starts with the same stack pointer, which works because prog emits nothing
        // that touches the stack.
        t->ctx.cpu_registers[13] = code_base + 0x30000;
        // User mode with the Thumb bit clear, as the words prog emits are ARM instructions.
        t->ctx.cpsr = 0x10;
        // The tests still read the thread's state after it has exited, so a count is held on it.
        t->increase_access_count();
        threads.push_back(t);
        t->resume();
        return t;
    }

    // Runs until no thread is ready.
    void run(int max_steps = 400) {
        // The kernel lock is held for scheduling and let go only while guest code runs. It must be
        // taken again before the loop ends, as the guard releases it on the way out.
        const std::lock_guard<std::mutex> guard(kern->kern_lock);
        kern->get_thread_scheduler()->reschedule();
        // The step limit makes a program that never blocks end in a failed expectation instead of
        // a hang.
        for (int step = 0; step < max_steps && kern->crr_thread(); ++step) {
            thread *t = kern->crr_thread();
            const s32 budget = t->timeslice_remaining ? t->timeslice_remaining : t->time_slice;
            kern->kern_lock.unlock();
            cpu->run(static_cast<u32>(std::min<s32>(budget, 100000)));
            kern->kern_lock.lock();
            // Ticks are charged to t, fetched before the run, because a call made by the guest may
            // have changed the current thread. This comes before reschedule so that it sees the
            // time used.
            t->add_ticks(static_cast<int>(cpu->get_num_instruction_executed()));
            kern->get_thread_scheduler()->reschedule();
        }
    }

    // Sets the frozen clock to us, then lets the timing code handle whatever has fallen due. Woken
    // threads do not execute here.
    void advance_clock(u64 us) {
        timing.clock()->stop();
        timing.clock()->set_frozen_microseconds(us);
        timing.advance();
    }

    // No thread is current yet, so straight into the process table.
    u32 open(kernel_obj *obj) { return pr->process_handles.add_object(obj); }
};

class svc_sync_guest : public ::testing::TestWithParam<int> {};

TEST_P(svc_sync_guest, ping_pong_timeout_destroy_and_leave) {
    guest_world w(GetParam());
    ASSERT_NE(w.cpu, nullptr) << "the Dynarmic backend could not be made";
    auto *ping = w.kern->create<semaphore>(w.pr, "", 0, access_type::local_access);
    auto *pong = w.kern->create<semaphore>(w.pr, "", 0, access_type::local_access);
    auto *idle = w.kern->create<semaphore>(w.pr, "", 0, access_type::local_access);
    auto *doomed = w.kern->create<semaphore>(w.pr, "", 0, access_type::local_access);
    auto *mut = w.kern->create<kernel::mutex>(&w.timing, w.pr, "", false, access_type::local_access);
    const u32 s1 = w.open(ping), s2 = w.open(pong), s3 = w.open(idle), s4 = w.open(doomed), m = w.open(mut);
    // With time held at 0, a's wait of 1000 cannot run out during the first run.
    w.advance_clock(0);

    prog pa;
    pa.call(w.num("mutex_wait"), {m}).log();
    for (int i = 0; i < 3; ++i) {
        // a signals s1 and waits on s2 while b does the reverse, so each round needs both threads
        // and logs one 0 on either side.
        pa.call(w.num("semaphore_signal"), {s1}).call(w.num("semaphore_wait"), {s2, 0}).log();
    }
    pa.call(w.num("set_trap_handler"), {0x1230}).call(w.num("leave_start"), {static_cast<u32>(-4)}).log();
    pa.call(w.num("semaphore_wait"), {s3, 1000}).log().exit();

    prog pb;
    for (int i = 0; i < 3; ++i) {
        pb.call(w.num("semaphore_wait"), {s1, 0}).log().call(w.num("semaphore_signal"), {s2});
    }
    // Logs 0 although the mutex is held, by a: the call asks about the calling thread.
    pb.call(w.num("mutex_is_held"), {m}).log();
    pb.call(w.num("semaphore_wait"), {s4, 0}).log().exit();

    thread *a = w.spawn("a", pri_15, pa);
    thread *b = w.spawn("b", pri_10, pb);
    w.run();
    ASSERT_EQ(a->state, thread_state::wait_fast_sema) << "waiting on the idle semaphore";
    ASSERT_EQ(b->state, thread_state::wait_fast_sema) << "waiting on the doomed semaphore";
    EXPECT_EQ(w.logged[a], (std::vector<s32>{0, 0, 0, 0, 0x1230}));
    EXPECT_EQ(w.logged[b], (std::vector<s32>{0, 0, 0, 0}));

    w.advance_clock(1000);
    {
        // The guard gets its own scope because run locks the same non-recursive mutex and would
        // deadlock if it were still held.
        const std::lock_guard<std::mutex> guard(w.kern->kern_lock);
        // Its only handle goes, and with it the semaphore.
        EXPECT_EQ(w.pr->close_handle(s4), 1) << "destroyed";
    }
    w.run();
    EXPECT_EQ(w.logged[a].back(), -33) << "the timed wait ran out";
    EXPECT_EQ(w.logged[b].back(), -2) << "the semaphore went away";
    EXPECT_EQ(a->state, thread_state::stop);
    EXPECT_EQ(b->state, thread_state::stop);
    EXPECT_TRUE(std::none_of(w.kern->list(object_type::sema).begin(), w.kern->list(object_type::sema).end(),
                             [&](const auto &o) { return o.get() == static_cast<kernel_obj *>(doomed); }));
}

INSTANTIATE_TEST_SUITE_P(versions, svc_sync_guest, ::testing::Values(12, 13));

// The later kernel's mutex wait with timeouts and the condition variable.
TEST(svc_sync_guest_v95, mutex_timeouts_and_condvar) {
    guest_world w(13);
    ASSERT_NE(w.cpu, nullptr) << "the Dynarmic backend could not be made";
    auto *gate = w.kern->create<semaphore>(w.pr, "", 0, access_type::local_access);
    auto *mut = w.kern->create<kernel::mutex>(&w.timing, w.pr, "", false, access_type::local_access);
    auto *cond = w.kern->create<condvar>(&w.timing, w.pr, "", access_type::local_access);
    const u32 s = w.open(gate), m = w.open(mut), cv = w.open(cond);
    // Held as a handle would be, so it outlives the process's table.
    mut->increase_access_count();
    w.advance_clock(0);
    // As timeouts, -1 tries once and gives -33 if the mutex is taken, -2 is refused with -6, and 0
    // waits without limit.
    const u32 try_only = static_cast<u32>(-1), bad = static_cast<u32>(-2);

    prog pa;
    pa.call(w.num("mutex_wait_ver2"), {m, try_only}).log();
    pa.call(w.num("semaphore_wait"), {s, 0}).log();
    // The wait gives up the mutex, which lets b's untimed wait succeed, and owns it again on
    // return, so the next call logs 1.
    pa.call(w.num("condvar_wait"), {cv, m, 0}).log();
    pa.call(w.num("mutex_is_held"), {m}).log();
    pa.call(w.num("mutex_signal"), {m}).exit();

    prog pb;
    pb.call(w.num("mutex_wait_ver2"), {m, try_only}).log();
    pb.call(w.num("mutex_wait_ver2"), {m, bad}).log();
    pb.call(w.num("mutex_wait_ver2"), {m, 500}).log();
    pb.call(w.num("semaphore_signal"), {s});
    pb.call(w.num("mutex_wait_ver2"), {m, 0}).log();
    // b still owns the mutex at this point, so a can finish its condvar_wait only after the
    // mutex_signal that follows.
    pb.call(w.num("condvar_signal"), {cv});
    pb.call(w.num("mutex_signal"), {m});
    pb.call(w.num("mutex_is_held"), {m}).log().exit();

    thread *a = w.spawn("a", pri_15, pa);
    thread *b = w.spawn("b", pri_10, pb);
    w.run();
    // The first run stops with both threads blocked: a on the gate while owning the mutex, b in
    // its wait of 500. At 500 b gets -33 and signals the gate, which sets the rest going.
    ASSERT_EQ(b->state, thread_state::wait_mutex) << "in its timed wait";
    w.advance_clock(500);
    w.run();
    EXPECT_EQ(w.logged[a], (std::vector<s32>{0, 0, 0, 1}));
    EXPECT_EQ(w.logged[b], (std::vector<s32>{-33, -6, -33, 0, 0}));
    EXPECT_EQ(a->state, thread_state::stop);
    EXPECT_EQ(b->state, thread_state::stop);
    // Both threads released the mutex before exiting, and the count taken earlier keeps the object
    // readable here.
    EXPECT_EQ(mut->holder(), nullptr);
}

} // namespace
