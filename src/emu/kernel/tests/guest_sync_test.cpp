#include "support/harness.h"

#include <kernel/libmanager.h>

#include <cpu/arm_factory.h>
#include <kernel/legacy/sync_object.h>

#include "harness/flat_memory.h"

#include <gtest/gtest.h>

using namespace tavrin;
using namespace tavrin::kernel;
using tavrin::kernel::test::kernel_harness;

namespace {

constexpr u32 code_base = 0x10000;
constexpr u32 svc(u32 n) { return 0xEF000000 | n; }

enum test_svc : u32 { svc_wait = 1, svc_signal = 2, svc_log = 3, svc_exit = 4, svc_mutex_wait = 5, svc_mutex_signal = 6,
                 svc_cv_wait = 7, svc_log_r0 = 8 };

// Guest threads on the Dynarmic backend calling a test SVC table; the loop
// is the system's: run a slice, charge it, reschedule.
struct guest_world {
    kernel_harness h;
    std::unique_ptr<arm::exclusive_monitor> monitor;
    std::unique_ptr<arm::core> cpu;
    arm::test::flat_memory memory{code_base, 0x40000};
    std::unique_ptr<kernel_system> kern;
    process *pr = nullptr;
    std::vector<thread *> log;
    kernel_obj *sem = nullptr;
    kernel::mutex *mut = nullptr;
    kernel::condvar *cv = nullptr;
    std::vector<u32> r0s;

    explicit guest_world(int ver) {
        monitor = arm::create_exclusive_monitor(arm_emulator_dynarmic, 1);
        cpu = arm::create_core(monitor.get(), arm_emulator_dynarmic);
        if (!cpu) {
            return;
        }
        memory.attach(*cpu);
        memory.attach(*monitor);
        memory.protect(code_base, 0x40000, arm::prot_read_write_exec);
        kern = std::make_unique<kernel_system>(&h.timing, cpu.get(), &h.settings);
        kern->install_memory(&h.mem);
        kern->set_epoc_version(ver);
        for (u32 n : {svc_wait, svc_signal, svc_log, svc_exit, svc_mutex_wait, svc_mutex_signal, svc_cv_wait,
                      svc_log_r0}) {
            kern->get_lib_manager()->get_svc_table()[n] = hle::epoc_import_func{
                [this, n](kernel_system *k, process *, arm::core *) { call(k, n); }, "test"};
        }
        pr = kern->create<process>(&h.mem, "G", u"", u"");
        pr->priority = 450;
        // Counts as handles would, so the test can look at them after they end.
        pr->increase_access_count();
    }

    ~guest_world() {
        if (kern) {
            kern.reset();
        }
    }

    void call(kernel_system *k, u32 n) {
        thread *me = k->crr_thread();
        switch (n) {
        case svc_wait:
            if (auto *s = dynamic_cast<semaphore *>(sem)) {
                s->wait();
            } else {
                static_cast<legacy::semaphore *>(sem)->wait();
            }
            break;
        case svc_signal:
            if (auto *s = dynamic_cast<semaphore *>(sem)) {
                s->signal(1);
            } else {
                static_cast<legacy::semaphore *>(sem)->signal(1);
            }
            break;
        case svc_log:
            log.push_back(me);
            break;
        case svc_exit:
            me->kill(entity_exit_type::terminate, u"Done", 0);
            break;
        case svc_mutex_wait:
            mut->wait(me);
            break;
        case svc_mutex_signal:
            mut->signal(me);
            break;
        case svc_cv_wait:
            cv->wait(me, mut, static_cast<s32>(cpu->get_reg(0)));
            break;
        case svc_log_r0:
            r0s.push_back(cpu->get_reg(0));
            break;
        default:
            break;
        }
    }

    // Each SVC is preceded by "add lr, pc, #0": first-generation kernels
    // return from an executive call to LR.
    void put_code(u32 at, std::initializer_list<u32> words) {
        auto put = [&](u32 w) {
            std::memcpy(memory.host(at, 4), &w, 4);
            at += 4;
        };
        for (u32 w : words) {
            if ((w & 0xFF000000) == 0xEF000000) {
                put(0xE28FE000);
            }
            put(w);
        }
    }

    thread *spawn(const std::string &name, thread_priority pri, u32 entry) {
        auto *t = kern->create<thread>(&h.mem, &h.timing, pr, access_type::local_access, name, entry, 0x1000, 0, 0,
                                       false, 0, 0, pri);
        t->ctx.cpu_registers[15] = entry;
        t->ctx.cpu_registers[13] = code_base + 0x30000;
        t->ctx.cpsr = 0x10;
        t->increase_access_count();
        t->resume();
        return t;
    }

    void run(int max_steps = 200) {
        const std::lock_guard<std::mutex> guard(kern->kern_lock);
        kern->get_thread_scheduler()->reschedule();
        for (int step = 0; step < max_steps; ++step) {
            thread *t = kern->crr_thread();
            if (!t) {
                break;
            }
            const s32 budget = t->timeslice_remaining ? t->timeslice_remaining : t->time_slice;
            kern->kern_lock.unlock();
            cpu->run(static_cast<u32>(std::min<s32>(budget, 100000)));
            kern->kern_lock.lock();
            t->add_ticks(static_cast<int>(cpu->get_num_instruction_executed()));
            kern->get_thread_scheduler()->reschedule();
        }
    }
};

class guest_sync : public ::testing::TestWithParam<int> {};

} // namespace

TEST_P(guest_sync, semaphore_wakes_by_priority_or_arrival) {
    guest_world w(GetParam());
    if (!w.cpu) {
        GTEST_SKIP() << "no Dynarmic backend";
    }
    if (w.kern->is_eka1()) {
        w.sem = w.kern->create<legacy::semaphore>("s", 0, access_type::local_access);
    } else {
        w.sem = w.kern->create<semaphore>(w.pr, "s", 0, access_type::local_access);
    }
    // Waiters: wait, log, exit. The signaller: three signals, exit.
    w.put_code(0x10000, {svc(svc_wait), svc(svc_log), svc(svc_exit), 0xEAFFFFFE});
    w.put_code(0x10100, {svc(svc_signal), svc(svc_signal), svc(svc_signal), svc(svc_exit), 0xEAFFFFFE});
    thread *a = w.spawn("a", 300, 0x10000); // real 10
    thread *b = w.spawn("b", 10, 0x10000);  // real 20
    thread *c = w.spawn("c", 400, 0x10000); // real 15
    thread *sig = w.spawn("sig", -30, 0x10100);
    w.run();
    // Waiters block in priority order (b, c, a); a first-generation semaphore
    // wakes them as they came, a second-generation one by priority.
    EXPECT_EQ(w.log, (std::vector<thread *>{b, c, a}));
    EXPECT_EQ(sig->state, thread_state::stop);
    EXPECT_EQ(w.pr->exit_type, entity_exit_type::terminate);
}

TEST_P(guest_sync, mutex_hands_over_between_guest_threads) {
    guest_world w(GetParam());
    if (!w.cpu || w.kern->is_eka1()) {
        GTEST_SKIP() << "second-generation mutex on Dynarmic";
    }
    w.mut = w.kern->create<kernel::mutex>(&w.h.timing, w.pr, "m", false, access_type::local_access);
    w.sem = w.kern->create<semaphore>(w.pr, "gate", 0, access_type::local_access);
    // The low thread takes the mutex and waits at the gate; the high ones
    // queue on the mutex; the low one is let through and releases it.
    w.put_code(0x10000, {svc(svc_mutex_wait), svc(svc_wait), svc(svc_mutex_signal), svc(svc_exit), 0xEAFFFFFE});
    w.put_code(0x10100, {svc(svc_mutex_wait), svc(svc_log), svc(svc_mutex_signal), svc(svc_exit), 0xEAFFFFFE});
    w.put_code(0x10200, {svc(svc_signal), svc(svc_exit), 0xEAFFFFFE});
    thread *low = w.spawn("low", 10, 0x10000);  // real 20, runs first
    thread *h15 = w.spawn("h15", 400, 0x10100); // real 15
    thread *h10 = w.spawn("h10", 300, 0x10100); // real 10
    w.spawn("opener", -30, 0x10200);
    w.run();
    EXPECT_EQ(w.log, (std::vector<thread *>{h15, h10}));
    EXPECT_EQ(low->state, thread_state::stop);
    EXPECT_EQ(w.mut->holder(), nullptr);
}

TEST_P(guest_sync, timed_condvar_wait_returns_timed_out) {
    guest_world w(GetParam());
    if (!w.cpu || w.kern->is_eka1()) {
        GTEST_SKIP() << "second-generation condition variable on Dynarmic";
    }
    w.mut = w.kern->create<kernel::mutex>(&w.h.timing, w.pr, "m", false, access_type::local_access);
    w.cv = w.kern->create<condvar>(&w.h.timing, w.pr, "cv", access_type::local_access);
    // mov r0, #500: the timeout in microseconds.
    w.put_code(0x10000, {svc(svc_mutex_wait), 0xE3A00F7D, svc(svc_cv_wait), svc(svc_log_r0), svc(svc_mutex_signal),
                         svc(svc_exit), 0xEAFFFFFE});
    w.h.set_clock(1000);
    thread *t = w.spawn("t", 300, 0x10000);
    w.run();
    ASSERT_EQ(t->state, thread_state::wait_condvar);
    EXPECT_EQ(w.cv->timed_count(), 1u);
    const s32 count_waiting = t->get_access_count();
    w.h.set_clock(1500);
    w.h.run_due_events();
    EXPECT_EQ(t->get_access_count(), count_waiting - 1);
    EXPECT_EQ(w.mut->holder(), t);
    w.run();
    EXPECT_EQ(w.r0s, (std::vector<u32>{static_cast<u32>(-33)}));
    EXPECT_EQ(w.mut->holder(), nullptr);
    EXPECT_EQ(t->state, thread_state::stop);
}

INSTANTIATE_TEST_SUITE_P(versions, guest_sync, ::testing::Values(6, 9, 12, 13));
