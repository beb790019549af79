// A guest program on the Dynarmic backend over a real memory model: paused,
// captured, run further, restored and run again.
#include <kernel/chunk.h>
#include <kernel/kernel.h>
#include <kernel/libmanager.h>
#include <kernel/ntimer.h>
#include <kernel/process.h>
#include <kernel/scheduler.h>
#include <kernel/snapshot.h>
#include <kernel/sync.h>
#include <kernel/thread.h>
#include <kernel/timer.h>

#include <common/log.h>
#include <cpu/arm_factory.h>
#include <mem/chunk.h>
#include <mem/memory_system.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <array>
#include <cstring>
#include <sstream>

namespace tavrin::kernel {
namespace {

constexpr u32 page = 0x1000;
// Appears twice and must agree: in the low 24 bits of the program's svc instruction, and as the
// key under which guest_world registers phase_end.
constexpr u32 svc_phase_end = 0x7F0001;
// The timer's request status lies near the end of the fourth data page, inside the 0x4000 bytes
// committed at the start.
constexpr u32 status_offset = 0x3FF0;

// Each phase: 64 rounds of load, mix into r6, store, step r7 through four
// pages; then push r6 and end the phase with an executive call.
constexpr std::array<u32, 15> program = {
    0xE3A05040, // phase: mov r5, #64
    0xE7940007, // loop:  ldr r0, [r4, r7]
    0xE0800005, //        add r0, r0, r5
    0xE02663E0, //        eor r6, r6, r0, ror #7
    0xE2866001, //        add r6, r6, #1
    0xE7840007, //        str r0, [r4, r7]
    0xE2877F41, //        add r7, r7, #0x104
    0xE1A07907, //        lsl r7, r7, #18
    0xE1A07927, //        lsr r7, r7, #18
    0xE3C77003, //        bic r7, r7, #3
    0xE2555001, //        subs r5, r5, #1
    0x1AFFFFF4, //        bne loop
    0xE52D6004, //        push {r6}
    0xEF000000 | svc_phase_end,
    0xEAFFFFF0, //        b phase
};

// Owns the whole machine and drives it from the host side. Members are destroyed in reverse order,
// so the kernel goes before the memory, core, monitor and timer it was given. The registered
// executive call captures this object's address, so it must not be copied or moved.
struct guest_world {
    config::state settings;
    ntimer timing{484000000};
    mem::settings conf;
    std::unique_ptr<arm::exclusive_monitor> monitor;
    std::unique_ptr<arm::core> cpu;
    std::unique_ptr<mem::memory_system_impl> mem;
    std::unique_ptr<kernel_system> kern;
    // These belong to the kernel and dangle once it is reset or destroyed.
    process *pr = nullptr;
    chunk *code = nullptr;
    chunk *data = nullptr;
    thread *worker = nullptr;
    semaphore *gate = nullptr;
    semaphore *counter = nullptr;
    kernel::timer *tmr = nullptr;

    explicit guest_world(int ver) {
        monitor = arm::create_exclusive_monitor(arm_emulator_dynarmic, 1);
        cpu = arm::create_core(monitor.get(), arm_emulator_dynarmic);
        // Leaves memory, kernel and objects null. The test must look at cpu before it calls
        // anything else; the destructor copes with a null kernel.
        if (!cpu) {
            return;
        }
        mem = std::make_unique<mem::memory_system_impl>(monitor.get(), &conf, mem::model_type_for_epocver(ver),
                                                        mem::old_layout_for_epocver(ver));
        mem->get_mmu(cpu.get());
        kern = std::make_unique<kernel_system>(&timing, cpu.get(), &settings);
        kern->install_memory(mem.get());
        kern->set_epoc_version(ver);
        kern->get_lib_manager()->get_svc_table()[svc_phase_end] =
            hle::epoc_import_func{[this](kernel_system *k, process *, arm::core *) { phase_end(k); }, "phase_end"};

        pr = kern->create<process>(mem.get(), "G", u"", u"");
        // Stands in for an open handle, so that the process is kept although no guest handle
        // refers to it.
        pr->increase_access_count();
        code = kern->create<chunk>(mem.get(), pr, "code", 0, page, page, prot::read_write_exec, chunk_type::normal,
                                   chunk_access::local, chunk_attrib::none);
        data = kern->create<chunk>(mem.get(), pr, "data", 0, 0, 8 * page, prot::read_write,
                                   chunk_type::disconnected, chunk_access::local, chunk_attrib::none);
        // Pages 0 to 3 are the ones the guest loop walks. The rest of the eight stay absent, which
        // leaves page 6 for phase_end to commit.
        data->commit(0, 4 * page);
        std::memcpy(code->host_base(), program.data(), sizeof(program));

        // Starts at 0, so the worker blocks at the end of its first phase and again after each
        // signal it uses up.
        gate = kern->create<semaphore>(pr, "gate", 0, access_type::local_access);
        counter = kern->create<semaphore>(pr, "counter", 0, access_type::local_access);
        tmr = kern->create<kernel::timer>(&timing, "tmr", access_type::local_access);

        worker = kern->create<thread>(mem.get(), &timing, pr, access_type::local_access, "worker", code->base(pr),
                                      0x2000, 0, 0, false, 0, 0, 300);
        worker->increase_access_count();
        // The program expects the data base in r4, its running hash in r6 and the offset in r7.
        // From 0 the offset steps by 0x104 and reaches 0x3FFC in round 64, then wraps to 0x100, so
        // the second phase touches other words than the first.
        worker->ctx.cpu_registers[4] = data->base(pr);
        worker->ctx.cpu_registers[6] = 0;
        worker->ctx.cpu_registers[7] = 0;
        worker->ctx.cpu_registers[15] = code->base(pr);
        // ARM user mode with the Thumb bit clear, as the program is made of 32-bit ARM
        // instructions.
        worker->ctx.cpsr = 0x10;
        worker->resume();
        timing.reset();
    }

    ~guest_world() {
        // Stopped first, so that no event comes due for a kernel that is being torn down.
        timing.stop();
        kern.reset();
    }

    // Everything it does depends on kernel and guest state only, so that a
    // restored kernel repeats it.
    void phase_end(kernel_system *k) {
        thread *me = k->crr_thread();
        counter->signal(1);
        // Armed in one phase and cancelled in the next, so the timer's state differs between the
        // capture and the end of the first continuation.
        if (tmr->is_outstanding()) {
            tmr->cancel_request();
        } else {
            tmr->after(me, data->base(pr) + status_offset, 10'000'000);
        }
        // Done by whichever phase first finds page 6 absent; later phases just count in it.
        if (!data->model_chunk()->is_page_committed(6)) {
            data->commit(6 * page, page);
        }
        // Word 0x1800 of the chunk, the first of page 6: a count of phases kept in guest memory,
        // to be compared with the semaphore's count.
        static_cast<u32 *>(data->host_base())[6 * page / 4] += 1;
        auto *made = k->create<semaphore>(pr, "between", 0, access_type::local_access);
        // The handle lands in r0, which observe compares. A restored kernel must therefore give
        // out the same handle number again, not merely a working one.
        cpu->set_reg(0, k->open_handle_with_thread(me, made, owner_type::process));
        // The gate's count is 0 unless the test has signalled it, so this puts the worker to sleep
        // and lets run come to its end.
        gate->wait();
    }

    // The system's loop: a slice, its ticks, a reschedule; until none is ready.
    void run(int max_steps = 100) {
        const std::lock_guard<std::mutex> guard(kern->kern_lock);
        kern->get_thread_scheduler()->reschedule();
        for (int step = 0; step < max_steps; ++step) {
            thread *t = kern->crr_thread();
            if (!t) {
                break;
            }
            // A remaining slice of 0 means a fresh one is due, so the full slice is used instead.
            const s32 budget = t->timeslice_remaining ? t->timeslice_remaining : t->time_slice;
            // The guard still counts as owner of the mutex and will unlock it at the end of the
            // function. The lock must be taken again below before anything can leave the loop.
            kern->kern_lock.unlock();
            cpu->run(static_cast<u32>(std::min<s32>(budget, 100000)));
            kern->kern_lock.lock();
            // Time is charged by instructions executed and not by the host's clock, so that both
            // continuations are scheduled alike.
            t->add_ticks(static_cast<int>(cpu->get_num_instruction_executed()));
            kern->get_thread_scheduler()->reschedule();
        }
    }

    void open_gate_and_run() {
        {
            // The inner block releases the lock before run, which takes the same non-recursive
            // mutex and would otherwise deadlock.
            const std::lock_guard<std::mutex> guard(kern->kern_lock);
            gate->signal(1);
        }
        run();
    }

    std::shared_ptr<snapshot> capture(snapshot_error &err) {
        const std::lock_guard<std::mutex> guard(kern->kern_lock);
        return kern->capture_snapshot(err);
    }

    snapshot_error restore(snapshot &snap) {
        const std::lock_guard<std::mutex> guard(kern->kern_lock);
        return kern->restore_snapshot(snap);
    }

    // FNV-1a over every committed page the kernel's chunks hold.
    u64 memory_hash() {
        u64 h = 1469598103934665603ull;
        const auto mix = [&h](const void *p, std::size_t n) {
            const auto *b = static_cast<const u8 *>(p);
            for (std::size_t i = 0; i < n; ++i) {
                h = (h ^ b[i]) * 1099511628211ull;
            }
        };
        for (const auto &obj : kern->list(object_type::chunk)) {
            auto *c = static_cast<chunk *>(obj.get());
            if (!c->imageable()) {
                continue;
            }
            const u64 id = c->unique_id();
            // The chunk's id and the page's index go into the hash beside the bytes. Equal
            // contents in another chunk, or a zero page newly committed, therefore still change
            // the result.
            mix(&id, sizeof(id));
            for (u32 p = 0; p < c->max_size() / page; ++p) {
                // Absent pages must be skipped, not read, as there may be no accessible host
                // memory behind them.
                if (c->model_chunk()->is_page_committed(p)) {
                    mix(&p, sizeof(p));
                    mix(static_cast<u8 *>(c->host_base()) + u64{p} * page, page);
                }
            }
        }
        return h;
    }

    struct outcome {
        std::array<u32, 16> regs{};
        u32 cpsr = 0;
        u64 hash = 0;
        s32 counter = 0;
        bool timer_outstanding = false;
        std::size_t semaphores = 0;
        // Compares all members, so a field added here is taken into both equality checks without
        // further work.
        bool operator==(const outcome &) const = default;
    };

    // Reads the registers from the thread's saved context, not from the core, so the worker must
    // be waiting when this is called.
    outcome observe() {
        outcome o;
        std::copy(std::begin(worker->ctx.cpu_registers), std::end(worker->ctx.cpu_registers), o.regs.begin());
        o.cpsr = worker->ctx.cpsr;
        o.hash = memory_hash();
        o.counter = counter->count();
        o.timer_outstanding = tmr->is_outstanding();
        o.semaphores = kern->list(object_type::sema).size();
        return o;
    }
};

// Replaces the global logger, so one instance may live at a time. The sink refers to the stream,
// which is why the destructor drops the logger before the stream member goes.
struct log_capture {
    std::ostringstream out;
    log_capture() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
        // Message text alone, without time or level, so that a search for a line is not disturbed.
        sink->set_pattern("%v");
        log::spd_logger = std::make_shared<spdlog::logger>("snapshot", sink);
        log::spd_logger->set_level(spdlog::level::trace);
        log::filterings = std::make_unique<log_filterings>();
    }
    ~log_capture() {
        log::spd_logger.reset();
        log::filterings.reset();
    }
};

class snapshot_guest : public ::testing::TestWithParam<int> {};

TEST_P(snapshot_guest, restored_run_repeats_the_first_continuation) {
    log_capture logs;
    guest_world w(GetParam());
    ASSERT_NE(w.cpu, nullptr) << "the Dynarmic backend could not be made";
    w.run();
    // The worker has finished one phase and sleeps on the gate: the counter is 1 and the timer was
    // armed.
    ASSERT_EQ(w.worker->state, thread_state::wait_fast_sema);
    ASSERT_EQ(w.counter->count(), 1);
    ASSERT_TRUE(w.tmr->is_outstanding());

    w.timing.set_paused(true);
    // Seeded with a value other than the expected one, to show that the capture writes it.
    snapshot_error err = snapshot_error::unsupported;
    auto snap = w.capture(err);
    ASSERT_EQ(err, snapshot_error::none);
    ASSERT_TRUE(snap);
    const auto at_capture = w.observe();

    // First continuation: registers, memory (a page committed too), the
    // counter, the timer and a new semaphore change.
    w.timing.set_paused(false);
    w.open_gate_and_run();
    ASSERT_EQ(w.worker->state, thread_state::wait_fast_sema);
    const auto first = w.observe();
    EXPECT_NE(first.regs, at_capture.regs);
    EXPECT_NE(first.hash, at_capture.hash);
    EXPECT_EQ(first.counter, 2);
    EXPECT_FALSE(first.timer_outstanding);
    // The newest semaphore stands last in the list. Its id is kept rather than its pointer,
    // because the restore below destroys it.
    const u64 made_between = w.kern->list(object_type::sema).back()->unique_id();

    w.timing.set_paused(true);
    ASSERT_EQ(w.restore(*snap), snapshot_error::none);
    EXPECT_EQ(w.observe(), at_capture);
    EXPECT_EQ(w.kern->get_by_id_raw(object_type::sema, made_between), nullptr);

    // Second continuation from the restored state: the same outcome.
    w.timing.set_paused(false);
    w.open_gate_and_run();
    // Equality covers registers, flags, memory, counts and timer, so a piece of state the restore
    // had missed would show here.
    EXPECT_EQ(w.observe(), first);

    // An event timer left running refuses both ways.
    err = snapshot_error::none;
    EXPECT_EQ(w.capture(err), nullptr);
    EXPECT_EQ(err, snapshot_error::not_paused);
    EXPECT_EQ(w.restore(*snap), snapshot_error::not_paused);

    // A thread made since capture changes the objects.
    w.timing.set_paused(true);
    {
        const std::lock_guard<std::mutex> guard(w.kern->kern_lock);
        w.kern->create<thread>(w.mem.get(), &w.timing, w.pr, access_type::local_access, "intruder", w.code->base(w.pr),
                               0x1000, 0, 0, false, 0, 0, 300);
    }
    // The extra thread is the first difference between the saved and the present objects, and the
    // refusal logs its name.
    EXPECT_EQ(w.restore(*snap), snapshot_error::objects_changed);
    log::spd_logger->flush();
    EXPECT_NE(logs.out.str().find("Snapshot refused, objects differ from intruder (saved "), std::string::npos)
        << logs.out.str();

    // A reset makes every earlier snapshot stale.
    w.kern->reset();
    // After the reset the world's raw pointers are dead, so nothing but the kernel and the
    // snapshot is used from here.
    EXPECT_EQ(w.restore(*snap), snapshot_error::stale);
}

// The number is the version given to the kernel, and it also selects the memory model and layout.
INSTANTIATE_TEST_SUITE_P(versions, snapshot_guest, ::testing::Values(12, 13));

} // namespace
} // namespace tavrin::kernel
