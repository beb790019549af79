// Scheduling and synchronisation as guest threads on the Dynarmic backend:
// each scenario is a few ARM words per thread calling a test SVC table, run by
// the system's loop (run a slice, charge it, reschedule).
#include "support/harness.h"
#include "support/jit_world.h"

#include <kernel/legacy/sync_object.h>
#include <kernel/libmanager.h>

#include <cpu/arm_factory.h>

#include "harness/flat_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

using namespace tavrin;
using namespace tavrin::kernel;

namespace {

constexpr u32 code_base = 0x10000;

// Thread priorities that give real priorities 20, 15, 10 and 0 in a class-450 process.
constexpr thread_priority pri_20 = 10;
constexpr thread_priority pri_15 = 400;
constexpr thread_priority pri_10 = 300;
constexpr thread_priority pri_0 = -30;

// The test SVC table; r0 and r1 carry the arguments.
enum test_svc : u32 {
    svc_wait = 1,          // semaphore objs[r0]
    svc_signal,            // semaphore objs[r0]
    svc_log,               // log the caller
    svc_exit,              // the caller terminates
    svc_mutex_wait,        // mutex objs[r0], either generation
    svc_mutex_signal,      // mutex objs[r0], either generation
    svc_cv_wait,           // the condition variable, timeout r0 us
    svc_log_r0,            // record r0
    svc_log_hold,          // log the caller and the hold count of mutex objs[r0]
    svc_suspend,           // threads[r0]
    svc_resume,            // threads[r0]
    svc_log_state,         // record the state of threads[r0]
    svc_destroy,           // destroy objs[r0]
    svc_resume_then_wait,  // resume threads[r0], then wait on semaphore objs[r1]
    svc_panic,             // the caller panics with reason r0
    svc_sleep,             // the caller sleeps r0 us
    svc_poke,              // ask for a reschedule (the run ends early)
    svc_count
};

// ARM words.
constexpr u32 b_self = 0xEAFFFFFE;
constexpr u32 svc_word(u32 n) { return 0xEF000000 | n; }

// MOV rd, #value with the rotated 8-bit immediate the value needs.
u32 mov_imm(u32 rd, u32 value) {
    for (u32 rot = 0; rot < 16; ++rot) {
        const u32 v = rot ? (value << (2 * rot)) | (value >> (32 - 2 * rot)) : value;
        if (v < 256) {
            return 0xE3A00000 | (rd << 12) | (rot << 8) | v;
        }
    }
    ADD_FAILURE() << "no immediate for " << value;
    return 0;
}

// One guest instruction sequence, built call by call.
struct prog {
    std::vector<u32> words;

    prog &call(test_svc n) {
        words.push_back(svc_word(n));
        return *this;
    }
    prog &call(test_svc n, u32 r0) {
        words.push_back(mov_imm(0, r0));
        return call(n);
    }
    prog &call(test_svc n, u32 r0, u32 r1) {
        words.push_back(mov_imm(1, r1));
        return call(n, r0);
    }
    prog &raw(u32 w) {
        words.push_back(w);
        return *this;
    }
    // The end of every program: exit, and a branch to itself should it return.
    prog &exit() { return call(svc_exit).raw(b_self); }
};

struct slice {
    thread *thr;
    u32 executed;
    s32 remaining;
};

struct guest_world : test::jit_world {
    u32 next_code = code_base;

    std::vector<kernel_obj *> objs;
    std::vector<thread *> threads;
    kernel::mutex *mut = nullptr;
    kernel::condvar *cv = nullptr;

    std::vector<thread *> log;
    std::vector<u32> values;
    std::vector<slice> slices;
    int empty_passes = 0;

    explicit guest_world(int ver, bool cpu_load_save = false)
        : jit_world(ver, code_base, 0x40000, cpu_load_save) {
        if (!cpu) {
            return;
        }
        for (u32 n = 1; n < svc_count; ++n) {
            kern->get_lib_manager()->get_svc_table()[n] = hle::epoc_import_func{
                [this, n](kernel_system *k, process *, arm::core *) { call(k, n); }, "test"};
        }
        pr->priority = 450;
    }

    bool first_generation() const { return kern->is_first_generation(); }

    void set_clock(u64 us) {
        timing.clock()->stop();
        timing.clock()->set_frozen_microseconds(us);
    }

    // A semaphore of the kernel generation running.
    u32 make_sema(const std::string &name, s32 count) {
        if (first_generation()) {
            objs.push_back(kern->create<legacy::semaphore>(name, count, access_type::local_access));
        } else {
            objs.push_back(kern->create<semaphore>(pr, name, count, access_type::local_access));
        }
        return static_cast<u32>(objs.size() - 1);
    }

    u32 make_mutex(const std::string &name) {
        if (first_generation()) {
            objs.push_back(kern->create<legacy::mutex>(name, access_type::local_access));
        } else {
            objs.push_back(kern->create<kernel::mutex>(&timing, pr, name, false, access_type::local_access));
        }
        return static_cast<u32>(objs.size() - 1);
    }

    s32 hold_count(kernel_obj *m) const {
        if (auto *lm = dynamic_cast<legacy::mutex *>(m)) {
            return lm->hold_count();
        }
        return static_cast<kernel::mutex *>(m)->hold_count();
    }

    void call(kernel_system *k, u32 n) {
        thread *me = k->crr_thread();
        const u32 r0 = cpu->get_reg(0);
        const u32 r1 = cpu->get_reg(1);
        const auto sema_wait = [&](kernel_obj *o) {
            if (auto *s = dynamic_cast<semaphore *>(o)) {
                s->wait();
            } else {
                static_cast<legacy::semaphore *>(o)->wait();
            }
        };
        switch (n) {
        case svc_wait:
            sema_wait(objs.at(r0));
            break;
        case svc_signal:
            if (auto *s = dynamic_cast<semaphore *>(objs.at(r0))) {
                s->signal(1);
            } else {
                static_cast<legacy::semaphore *>(objs.at(r0))->signal(1);
            }
            break;
        case svc_log:
            log.push_back(me);
            break;
        case svc_exit:
            me->kill(entity_exit_type::terminate, u"Done", 0);
            break;
        case svc_mutex_wait:
            if (auto *lm = dynamic_cast<legacy::mutex *>(objs.at(r0))) {
                lm->wait();
            } else {
                static_cast<kernel::mutex *>(objs.at(r0))->wait(me);
            }
            break;
        case svc_mutex_signal:
            if (auto *lm = dynamic_cast<legacy::mutex *>(objs.at(r0))) {
                lm->signal();
            } else {
                static_cast<kernel::mutex *>(objs.at(r0))->signal(me);
            }
            break;
        case svc_cv_wait:
            cv->wait(me, mut, static_cast<s32>(r0));
            break;
        case svc_log_r0:
            values.push_back(r0);
            break;
        case svc_log_hold:
            log.push_back(me);
            values.push_back(static_cast<u32>(hold_count(objs.at(r0))));
            break;
        case svc_suspend:
            threads.at(r0)->suspend();
            break;
        case svc_resume:
            threads.at(r0)->resume();
            break;
        case svc_log_state:
            values.push_back(static_cast<u32>(threads.at(r0)->state));
            break;
        case svc_destroy:
            k->destroy(objs.at(r0));
            objs[r0] = nullptr;
            break;
        case svc_resume_then_wait:
            threads.at(r0)->resume();
            sema_wait(objs.at(r1));
            break;
        case svc_panic:
            me->kill(entity_exit_type::panic, u"TEST", static_cast<s32>(r0));
            break;
        case svc_sleep:
            me->sleep(r0);
            break;
        case svc_poke:
            k->prepare_reschedule();
            break;
        default:
            break;
        }
    }

    // Each SVC is preceded by "add lr, pc, #0": first-generation kernels
    // return from an executive call to LR.
    u32 put(const prog &p) {
        const u32 at = next_code;
        auto emit = [&](u32 w) {
            std::memcpy(memory.host(next_code, 4), &w, 4);
            next_code += 4;
        };
        for (u32 w : p.words) {
            if ((w & 0xFF000000) == 0xEF000000) {
                emit(0xE28FE000);
            }
            emit(w);
        }
        next_code = (next_code + 0xFF) & ~0xFFu;
        return at;
    }

    thread *spawn(const std::string &name, thread_priority pri, const prog &p, bool start = true) {
        const u32 entry = put(p);
        auto *t = kern->create<thread>(&kmem, &timing, pr, access_type::local_access, name, entry, 0x1000, 0, 0,
                                       false, 0, 0, pri);
        t->ctx.cpu_registers[15] = entry;
        t->ctx.cpu_registers[13] = code_base + 0x30000;
        t->ctx.cpsr = 0x10;
        t->increase_access_count();
        threads.push_back(t);
        if (start) {
            t->resume();
        }
        return t;
    }

    // The system loop; with no thread to run it reschedules again, which
    // idles the OS thread when cpu-load-save is on.
    void run(int max_steps = 400) {
        const std::lock_guard<std::mutex> guard(kern->kern_lock);
        kern->get_thread_scheduler()->reschedule();
        for (int step = 0; step < max_steps; ++step) {
            thread *t = kern->crr_thread();
            if (!t) {
                if (!settings.cpu_load_save || !alive()) {
                    break;
                }
                ++empty_passes;
                kern->get_thread_scheduler()->reschedule();
                continue;
            }
            const s32 budget = t->timeslice_remaining ? t->timeslice_remaining : t->time_slice;
            kern->kern_lock.unlock();
            cpu->run(static_cast<u32>(std::min<s32>(budget, 100000)));
            kern->kern_lock.lock();
            const u32 executed = cpu->get_num_instruction_executed();
            t->add_ticks(static_cast<int>(executed));
            slices.push_back({t, executed, t->timeslice_remaining});
            if (!alive()) {
                // Nothing is left to wake an idling OS thread.
                break;
            }
            kern->get_thread_scheduler()->reschedule();
        }
    }

    bool alive() const {
        return std::any_of(threads.begin(), threads.end(), [](thread *t) { return t->state != thread_state::stop; });
    }
};

using scenario_fn = void (*)(guest_world &);

struct scenario {
    const char *name;
    scenario_fn run;
    bool second_generation_only = false;
};

// Waiters arrive lowest priority first, each readying the next as it blocks:
// a first-generation semaphore wakes them as they came, a second-generation
// one by priority.
void wake_order(guest_world &w) {
    const u32 s = w.make_sema("s", 0);
    // threads: 0 lo, 1 mid, 2 hi, 3 signaller.
    thread *lo = w.spawn("lo", pri_10, prog().call(svc_resume_then_wait, 1, s).call(svc_log).exit());
    thread *mid = w.spawn("mid", pri_15, prog().call(svc_resume_then_wait, 2, s).call(svc_log).exit(), false);
    thread *hi = w.spawn("hi", pri_20, prog().call(svc_resume_then_wait, 3, s).call(svc_log).exit(), false);
    thread *sig = w.spawn("sig", pri_0,
                          prog().call(svc_signal, s).call(svc_signal, s).call(svc_signal, s).exit(), false);
    w.run();
    if (w.first_generation()) {
        EXPECT_EQ(w.log, (std::vector<thread *>{lo, mid, hi}));
    } else {
        EXPECT_EQ(w.log, (std::vector<thread *>{hi, mid, lo}));
    }
    EXPECT_EQ(sig->state, thread_state::stop);
    EXPECT_EQ(w.pr->exit_type, entity_exit_type::terminate);
}

// Two threads share a priority: one spins through its budget, the other keeps
// asking for a reschedule; the ring turns only when the running thread's
// budget is spent.
void round_robin_only_when_budget_spent(guest_world &w) {
    thread *poker = w.spawn("poker", pri_15, prog().call(svc_poke).raw(0xEAFFFFFC), false);
    thread *spinner = w.spawn("spinner", pri_15, prog().raw(b_self), false);
    for (thread *t : {poker, spinner}) {
        // Small budgets, so that the poker's short slices spend one soon.
        t->time_slice = t->timeslice_remaining = 240;
        t->resume();
    }
    w.run(1500);
    ASSERT_GT(w.slices.size(), 10u);
    int turns = 0;
    bool kept_after_short_slice = false;
    for (std::size_t i = 0; i + 1 < w.slices.size(); ++i) {
        const slice &a = w.slices[i];
        const slice &b = w.slices[i + 1];
        if (a.thr != b.thr) {
            ++turns;
            EXPECT_EQ(a.remaining, 0) << "slice " << i << " gave up the CPU with budget left";
        } else if (a.remaining > 0) {
            kept_after_short_slice = true;
        }
        if (a.thr == spinner) {
            EXPECT_GE(a.executed, 240u) << "slice " << i;
        }
    }
    EXPECT_GE(turns, 4);
    EXPECT_TRUE(kept_after_short_slice);
}

// The low thread takes the mutex and waits at a gate; the higher ones queue on
// the mutex; let through, the low one releases it to them by priority.
void mutex_hand_over(guest_world &w) {
    const u32 m = w.make_mutex("m");
    const u32 gate = w.make_sema("gate", 0);
    thread *low = w.spawn(
        "low", pri_20, prog().call(svc_mutex_wait, m).call(svc_wait, gate).call(svc_mutex_signal, m).exit());
    thread *h15 = w.spawn("h15", pri_15, prog().call(svc_mutex_wait, m).call(svc_log).call(svc_mutex_signal, m).exit());
    thread *h10 = w.spawn("h10", pri_10, prog().call(svc_mutex_wait, m).call(svc_log).call(svc_mutex_signal, m).exit());
    w.spawn("opener", pri_0, prog().call(svc_signal, gate).exit());
    w.run();
    EXPECT_EQ(w.log, (std::vector<thread *>{h15, h10}));
    EXPECT_EQ(low->state, thread_state::stop);
    EXPECT_EQ(static_cast<kernel::mutex *>(w.objs[m])->holder(), nullptr);
}

// Taken three times, the mutex needs three releases; the third lets the first
// waiter in.
void mutex_recursion(guest_world &w) {
    const u32 m = w.make_mutex("m");
    const u32 gate = w.make_sema("gate", 0);
    prog owner_code;
    owner_code.call(svc_mutex_wait, m).call(svc_mutex_wait, m).call(svc_mutex_wait, m).call(svc_wait, gate);
    for (int i = 0; i < 3; ++i) {
        owner_code.call(svc_log_hold, m).call(svc_mutex_signal, m);
    }
    thread *owner = w.spawn("owner", pri_20, owner_code.exit());
    thread *hi = w.spawn("hi", pri_15, prog().call(svc_mutex_wait, m).call(svc_log).call(svc_mutex_signal, m).exit());
    thread *lo = w.spawn("lo", pri_10, prog().call(svc_mutex_wait, m).call(svc_log).call(svc_mutex_signal, m).exit());
    w.spawn("opener", pri_0, prog().call(svc_signal, gate).exit());
    w.run();
    EXPECT_EQ(w.log, (std::vector<thread *>{owner, owner, owner, hi, lo}));
    EXPECT_EQ(w.values, (std::vector<u32>{3, 2, 1}));
    EXPECT_EQ(w.hold_count(w.objs[m]), 0);
}

void timed_condvar_wait_times_out(guest_world &w) {
    w.mut = w.kern->create<kernel::mutex>(&w.timing, w.pr, "m", false, access_type::local_access);
    w.cv = w.kern->create<condvar>(&w.timing, w.pr, "cv", access_type::local_access);
    w.objs.push_back(w.mut);
    w.set_clock(1000);
    thread *t = w.spawn("t", pri_10,
                        prog().call(svc_mutex_wait, 0).call(svc_cv_wait, 500).call(svc_log_r0).call(svc_mutex_signal, 0).exit());
    w.run();
    ASSERT_EQ(t->state, thread_state::wait_condvar);
    EXPECT_EQ(w.cv->timed_count(), 1u);
    const s32 count_waiting = t->get_access_count();
    w.set_clock(1500);
    w.timing.advance();
    EXPECT_EQ(t->get_access_count(), count_waiting - 1);
    EXPECT_EQ(w.mut->holder(), t);
    w.run();
    EXPECT_EQ(w.values, (std::vector<u32>{static_cast<u32>(error_timed_out)}));
    EXPECT_EQ(w.mut->holder(), nullptr);
    EXPECT_EQ(t->state, thread_state::stop);
}

// Destroying the semaphore frees its waiters: the plain one at once, the
// suspended one when it is resumed (a first-generation one at once too).
void destruction_releases_waiters(guest_world &w) {
    const u32 s = w.make_sema("s", 0);
    // threads: 0 a, 1 b, 2 ctl.
    thread *a = w.spawn("a", pri_15, prog().call(svc_wait, s).call(svc_log).exit());
    thread *b = w.spawn("b", pri_10, prog().call(svc_wait, s).call(svc_log).exit());
    w.spawn("ctl", pri_0,
            prog().call(svc_suspend, 1).call(svc_log_state, 1).call(svc_destroy, s).call(svc_resume, 1).exit());
    w.run();
    EXPECT_EQ(w.values, (std::vector<u32>{static_cast<u32>(thread_state::wait_fast_sema_suspend)}));
    EXPECT_EQ(w.log, (std::vector<thread *>{a, b}));
    EXPECT_EQ(a->wait_obj, nullptr);
    EXPECT_EQ(b->wait_obj, nullptr);
    EXPECT_EQ(b->state, thread_state::stop);
}

// A suspended waiter stays off the CPU although it outranks the thread that
// suspended it; resumed, it waits again until it is signalled.
void suspend_and_resume_a_waiter(guest_world &w) {
    const u32 s = w.make_sema("s", 0);
    // threads: 0 waiter, 1 ctl.
    thread *waiter = w.spawn("waiter", pri_15, prog().call(svc_wait, s).call(svc_log).exit());
    thread *ctl = w.spawn("ctl", pri_10,
                          prog()
                              .call(svc_suspend, 0)
                              .call(svc_log)
                              .call(svc_log_state, 0)
                              .call(svc_resume, 0)
                              .call(svc_log)
                              .call(svc_log_state, 0)
                              .call(svc_signal, s)
                              .call(svc_log)
                              .exit());
    w.run();
    EXPECT_EQ(w.log, (std::vector<thread *>{ctl, ctl, waiter, ctl}));
    EXPECT_EQ(w.values, (std::vector<u32>{static_cast<u32>(thread_state::wait_fast_sema_suspend),
                                          static_cast<u32>(thread_state::wait_fast_sema)}));
    EXPECT_EQ(waiter->state, thread_state::stop);
}

// A signal that comes while the waiter is suspended is kept for it.
void signal_while_suspended_is_kept(guest_world &w) {
    const u32 s = w.make_sema("s", 0);
    thread *waiter = w.spawn("waiter", pri_15, prog().call(svc_wait, s).call(svc_log).exit());
    thread *ctl = w.spawn(
        "ctl", pri_10,
        prog().call(svc_suspend, 0).call(svc_signal, s).call(svc_log).call(svc_resume, 0).call(svc_log).exit());
    w.run();
    EXPECT_EQ(w.log, (std::vector<thread *>{ctl, waiter, ctl}));
}

// A panic ends the process only when the thread is process-critical.
void critical_panic_ends_process(guest_world &w) {
    // threads: 0 crit, 1 other.
    thread *crit = w.spawn("crit", pri_20, prog().call(svc_panic, 3).raw(b_self));
    thread *other = w.spawn("other", pri_10, prog().call(svc_log).exit());
    crit->flags = thread_flag_process_critical;
    w.run();
    EXPECT_TRUE(w.log.empty());
    EXPECT_EQ(crit->exit_type, entity_exit_type::panic);
    EXPECT_EQ(w.pr->exit_type, entity_exit_type::panic);
    EXPECT_EQ(w.pr->exit_reason, 3);
    EXPECT_EQ(other->state, thread_state::stop);
    EXPECT_EQ(other->exit_category, u"Domino");
}

void plain_panic_keeps_process(guest_world &w) {
    thread *plain = w.spawn("plain", pri_20, prog().call(svc_panic, 3).raw(b_self));
    thread *other = w.spawn("other", pri_10, prog().call(svc_log).exit());
    w.run();
    EXPECT_EQ(plain->exit_type, entity_exit_type::panic);
    EXPECT_EQ(w.log, (std::vector<thread *>{other}));
    EXPECT_EQ(other->exit_type, entity_exit_type::terminate);
    EXPECT_EQ(w.pr->exit_type, entity_exit_type::terminate);
}

const scenario scenarios[] = {
    {"wake_order", wake_order},
    {"round_robin_only_when_budget_spent", round_robin_only_when_budget_spent},
    {"mutex_hand_over", mutex_hand_over, true},
    {"mutex_recursion", mutex_recursion},
    {"timed_condvar_wait_times_out", timed_condvar_wait_times_out, true},
    {"destruction_releases_waiters", destruction_releases_waiters},
    {"suspend_and_resume_a_waiter", suspend_and_resume_a_waiter},
    {"signal_while_suspended_is_kept", signal_while_suspended_is_kept},
    {"critical_panic_ends_process", critical_panic_ends_process},
    {"plain_panic_keeps_process", plain_panic_keeps_process},
};

// Every scenario on every version that has its objects: the mutex and the
// condition variable here are second-generation ones.
std::vector<std::tuple<int, scenario>> scenario_cases() {
    std::vector<std::tuple<int, scenario>> out;
    for (int version : {6, 9, 12, 13}) {
        const bool first_generation = version <= 6;
        for (const scenario &s : scenarios) {
            if (!(first_generation && s.second_generation_only)) {
                out.emplace_back(version, s);
            }
        }
    }
    return out;
}

class guest_sync : public ::testing::TestWithParam<std::tuple<int, scenario>> {};

} // namespace

TEST_P(guest_sync, on_dynarmic) {
    guest_world w(std::get<0>(GetParam()));
    ASSERT_NE(w.cpu, nullptr) << "the Dynarmic backend could not be made";
    std::get<1>(GetParam()).run(w);
}

INSTANTIATE_TEST_SUITE_P(all, guest_sync, ::testing::ValuesIn(scenario_cases()),
                         [](const ::testing::TestParamInfo<std::tuple<int, scenario>> &info) {
                             return std::string(std::get<1>(info.param).name) + "_v" +
                                    std::to_string(std::get<0>(info.param));
                         });

// With cpu-load-save on, an OS thread with nothing to run parks until the
// Timing thread's wake-up readies the sleeper.
class guest_idle : public ::testing::TestWithParam<int> {};

TEST_P(guest_idle, idle_os_thread_is_woken_by_a_timer) {
    guest_world w(GetParam(), true);
    ASSERT_NE(w.cpu, nullptr) << "the Dynarmic backend could not be made";
    w.timing.reset();
    thread *t = w.spawn("sleeper", pri_10, prog().call(svc_sleep, 2000).call(svc_log).exit());
    // Should the wake-up never come, the OS thread is let go after a while.
    std::mutex m;
    std::condition_variable done_cv;
    bool done = false;
    std::atomic<bool> forced{false};
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(m);
        if (!done_cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) {
            forced = true;
            w.kern->stop_cores_idling();
        }
    });
    w.run();
    const u64 now = w.timing.microseconds();
    {
        const std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    done_cv.notify_one();
    watchdog.join();
    EXPECT_FALSE(forced);
    EXPECT_EQ(w.log, (std::vector<thread *>{t}));
    EXPECT_EQ(t->state, thread_state::stop);
    EXPECT_FALSE(t->sleeping);
    EXPECT_GE(now, 2000u);
    // Parked, not spinning: one pass with nothing to run, two when the idle
    // event was still set from the sleeper's own readying.
    EXPECT_GE(w.empty_passes, 1);
    EXPECT_LE(w.empty_passes, 2);
}

INSTANTIATE_TEST_SUITE_P(versions, guest_idle, ::testing::Values(6, 9, 12, 13));
