/*
 * Checks what becomes of a guest thread when the core reports an exception. Most tests set
 * registers and an instruction on a mock core over flat memory and call cpu_exception_handler
 * directly; the later ones build a kernel over a device-like memory model, where Dynarmic can run
 * real guest code that faults by itself and reports values through SVC 1. The handler returns true
 * when the thread may go on and false once it has ended the thread with KERN-EXEC 3. Log captures
 * are declared before the kernel, so they outlive it and also hold what it logs while it is
 * destroyed.
 */
#include "support/harness.h"

#include <kernel/chunk.h>
#include <kernel/libmanager.h>

#include <common/log.h>
#include <cpu/arm_factory.h>
#include <mem/memory_system.h>
#include <mem/mmu.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstring>
#include <sstream>

using namespace tavrin;
using namespace tavrin::kernel;
using tavrin::kernel::test::kernel_harness;
using tavrin::kernel::test::mock_core;

namespace {

// Every message of every class, text only.
struct log_capture {
    // The sink keeps a reference to this stream, so the destructor drops the logger before the
    // members go.
    std::ostringstream out;

    // The logger is global, so captures must not overlap: a second one would take over the
    // messages, and the first to end would remove the logger for both.
    log_capture() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
        sink->set_pattern("%v");
        log::spd_logger = std::make_shared<spdlog::logger>("test", sink);
        log::spd_logger->set_level(spdlog::level::trace);
        log::filterings = std::make_unique<log_filterings>();
        log::filterings->reset_all(spdlog::level::trace);
    }
    ~log_capture() {
        log::spd_logger.reset();
        log::filterings.reset();
    }
    bool has(const std::string &text) const { return out.str().find(text) != std::string::npos; }
};

// Start of the flat mapped memory, which runs up to 0x20000.
constexpr u32 code = 0x10000;

// A current thread over the flat memory and the mock core.
struct fault_bench {
    kernel_harness h;
    process *pr;
    thread *thr;

    // Makes worker the current thread, because the handler acts on whichever thread the kernel is
    // running. A status value of 0x10 is user mode in ARM state; with 0x20 added it is Thumb
    // state.
    explicit fault_bench(int ver = 12)
        : h(ver) {
        pr = h.keep(h.make_process("faulty"));
        thr = h.keep(h.make_thread(pr, "worker"));
        h.run_as(thr);
        h.core.set_cpsr(0x10);
    }
    void put16(address at, u16 v) { h.mem.write(at, &v, 2); }
    // Stands in for the core: the exception is reported directly, without running any guest code.
    bool raise(arm::exception_type type, u32 value) { return h.kern->cpu_exception_handler(&h.core, type, value); }
    // All three parts have to match, so a thread that ended for another reason does not count.
    bool ended() const {
        return thr->exit_type == entity_exit_type::terminate && thr->exit_category == u"KERN-EXEC" &&
               thr->exit_reason == 3;
    }
};

} // namespace

TEST(cpu_exception, fatal_kinds_end_the_thread_with_their_message) {
    struct row {
        arm::exception_type type;
        const char *message;
    };
    // The value 42 names no kind of its own and has to get the same treatment as unknown.
    const row rows[] = {
        {arm::exception_type::undefined_inst, "Undefined instruction encountered in thread worker"},
        {arm::exception_type::unimplemented_behaviour, "Unimplemented instruction behaviour in thread worker"},
        {arm::exception_type::unknown, "Unknown exception encountered in thread worker"},
        {static_cast<arm::exception_type>(42), "Unknown exception encountered in thread worker"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.message);
        log_capture log;
        fault_bench b;
        b.h.core.set_pc(code);
        // A marker, to be found again in the saved context once the thread has ended.
        b.h.core.set_reg(7, 0x77);
        EXPECT_FALSE(b.raise(r.type, code));
        EXPECT_TRUE(log.has(r.message));
        EXPECT_TRUE(b.ended());
        EXPECT_GT(b.h.core.stops.load(), 0);
        // The registers at the fault are kept in the dead thread's context.
        EXPECT_EQ(b.thr->ctx.cpu_registers[7], 0x77u);
    }
}

TEST(cpu_exception, undefined_instruction_logs_the_code_at_pc_and_lr) {
    log_capture log;
    fault_bench b;
    b.h.mem.set_word(code, 0xE1A00001);   // mov r0, r1 (ARM)
    b.put16(code + 0x100, 0x4608);        // mov r0, r1 (Thumb)
    // The core has already stepped past it, as Dynarmic does.
    b.h.core.set_pc(code + 4);
    // The set low bit marks Thumb code, so 0x10101 means the halfword at 0x10100, not a word.
    b.h.core.set_lr(code + 0x100 + 1);
    EXPECT_FALSE(b.raise(arm::exception_type::undefined_inst, code));
    EXPECT_TRUE(b.ended());
    // The saved PC is the faulting address 0x10000 that came with the exception, although the core
    // itself already reads 0x10004.
    EXPECT_EQ(b.thr->ctx.cpu_registers[15], code);
    EXPECT_TRUE(log.has("Last instruction: mov r0, r1 (0xe1a00001)")) << log.out.str();
    EXPECT_TRUE(log.has("LR instruction: mov r0, r1 (0x4608)")) << log.out.str();
}

TEST(cpu_exception, unmapped_pc_and_lr_log_no_instruction) {
    log_capture log;
    fault_bench b;
    b.h.core.set_lr(0xFFFFFFFF);
    // Half of the word lies past the mapped pages.
    b.h.core.set_pc(0x10000 + 0x10000 - 2);
    // Code that cannot be fetched for the log must not keep the thread from being ended.
    EXPECT_FALSE(b.raise(arm::exception_type::undefined_inst, 0));
    EXPECT_TRUE(b.ended());
    EXPECT_FALSE(log.has("Last instruction"));
    EXPECT_FALSE(log.has("LR instruction"));
}

TEST(cpu_exception, breakpoint_goes_to_every_callback_in_order) {
    fault_bench b;
    // With no callback registered, a breakpoint still counts as handled and the thread lives on.
    EXPECT_TRUE(b.raise(arm::exception_type::breakpoint, 0x1234));
    EXPECT_EQ(b.thr->exit_type, entity_exit_type::pending);

    std::vector<std::tuple<int, arm::core *, thread *, u32>> calls;
    b.h.kern->register_breakpoint_hit_callback(
        [&](arm::core *c, thread *t, u32 a) { calls.emplace_back(1, c, t, a); });
    b.h.kern->register_breakpoint_hit_callback(
        [&](arm::core *c, thread *t, u32 a) { calls.emplace_back(2, c, t, a); });
    EXPECT_TRUE(b.raise(arm::exception_type::breakpoint, 0x10040));
    // Stops the test here on a wrong count, since the lines below index both entries.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], std::make_tuple(1, static_cast<arm::core *>(&b.h.core), b.thr, 0x10040u));
    EXPECT_EQ(std::get<0>(calls[1]), 2);
    EXPECT_EQ(b.thr->exit_type, entity_exit_type::pending);
}

TEST(cpu_exception, unpredictable_mov_copies_the_register_and_steps_over) {
    fault_bench b;
    b.h.mem.set_word(code, 0xE1A00001);       // mov r0, r1
    b.h.mem.set_word(code + 0x40, 0xE1A00001); // the same word elsewhere
    // Visits one address, then the same word at another, then the first again. Anything kept from
    // an earlier visit must not bring back its register value or its PC.
    for (u32 at : {code, code + 0x40, code}) {
        // A different value at each address, 0x1ABC0 at the first and 0x1AC00 at the second, so a
        // stale result cannot pass.
        b.h.core.set_reg(1, 0xABC0 + at);
        b.h.core.set_reg(0, 0);
        b.h.core.set_pc(at);
        EXPECT_TRUE(b.raise(arm::exception_type::unpredictable, at));
        EXPECT_EQ(b.h.core.get_reg(0), 0xABC0 + at);
        EXPECT_EQ(b.h.core.get_pc(), at + 4);
    }
    EXPECT_EQ(b.thr->exit_type, entity_exit_type::pending);
}

// A register value written to PC selects the state by its low bit: 0x20001 gives PC 0x20000 with
// the Thumb bit set. The usual step of 4 must not be added, or the thread would resume one
// instruction too far.
TEST(cpu_exception, unpredictable_mov_into_pc_interworks_without_advance) {
    fault_bench b;
    b.h.mem.set_word(code, 0xE1A0F002); // mov pc, r2
    for (int round = 0; round < 2; ++round) {
        // The round before left the Thumb bit set; clearing it makes the check below prove
        // something each time.
        b.h.core.set_cpsr(0x10);
        b.h.core.set_reg(2, 0x20001);
        b.h.core.set_pc(code);
        EXPECT_TRUE(b.raise(arm::exception_type::unpredictable, code));
        EXPECT_EQ(b.h.core.get_pc(), 0x20000u);
        EXPECT_TRUE(b.h.core.get_cpsr() & 0x20);
    }
    // An even value leaves ARM state.
    b.h.core.set_cpsr(0x30);
    b.h.core.set_reg(2, 0x30000);
    b.h.core.set_pc(code);
    // The exception address is even although the Thumb bit is set, and the word is still taken as
    // the ARM instruction mov pc, r2. The even target then has to clear the bit.
    EXPECT_TRUE(b.raise(arm::exception_type::unpredictable, code));
    EXPECT_EQ(b.h.core.get_pc(), 0x30000u);
    EXPECT_FALSE(b.h.core.get_cpsr() & 0x20);
}

namespace {
// The core's word reads, as the memory model serves them.
void wire_reads(fault_bench &b, std::vector<u32> *seen = nullptr, u32 failing = 0) {
    // The function stays in the core and holds references to the bench and the list, so seen has
    // to live as long as reads can happen.
    b.h.core.read_32bit = [&b, seen, failing](u32 addr, u32 *out) {
        if (seen) {
            // Recorded before the read can be refused, so failed addresses appear in the list too.
            seen->push_back(addr);
        }
        // The default for failing is 0, which is unmapped in the flat memory anyway and so adds no
        // failure of its own.
        if (addr == failing || !b.h.mem.get_real_pointer(addr, 0)) {
            return false;
        }
        *out = b.h.mem.word(addr);
        return true;
    };
}
} // namespace

TEST(cpu_exception, unpredictable_pop_loads_in_register_order) {
    fault_bench b;
    wire_reads(b);
    constexpr u32 s = 0x18000;
    // The low half is the register list: 0x0030 sets bits 4 and 5. The lowest register takes the
    // lowest address, so R4 comes from s and R5 from s + 4.
    b.h.mem.set_word(code, 0xE8BD0030); // pop {r4, r5}
    b.h.mem.set_word(s, 0x44);
    b.h.mem.set_word(s + 4, 0x55);
    // The second round clears the registers and repeats the raise, so it shows that the same
    // instruction can be handled again.
    for (int round = 0; round < 2; ++round) {
        b.h.core.set_reg(4, 0);
        b.h.core.set_reg(5, 0);
        b.h.core.set_sp(s);
        b.h.core.set_pc(code);
        EXPECT_TRUE(b.raise(arm::exception_type::unpredictable, code));
        EXPECT_EQ(b.h.core.get_reg(4), 0x44u);
        EXPECT_EQ(b.h.core.get_reg(5), 0x55u);
        EXPECT_EQ(b.h.core.get_sp(), s + 8);
        EXPECT_EQ(b.h.core.get_pc(), code + 4);
    }
}

TEST(cpu_exception, pop_with_a_failed_read_keeps_that_register_and_moves_sp) {
    log_capture log;
    fault_bench b;
    constexpr u32 s = 0x18000;
    std::vector<u32> seen;
    wire_reads(b, &seen, s + 4);
    b.h.mem.set_word(code, 0xE8BD0070); // pop {r4, r5, r6}
    b.h.mem.set_word(s, 0x44);
    b.h.mem.set_word(s + 8, 0x66);
    // A marker for the register whose read fails; it must come through unchanged.
    b.h.core.set_reg(5, 0x5555);
    b.h.core.set_sp(s);
    b.h.core.set_pc(code);
    EXPECT_TRUE(b.raise(arm::exception_type::unpredictable, code));
    // The failure at 0x18004 does not end the loop: the third word is still read, and R6 gets its
    // value.
    EXPECT_EQ(seen, (std::vector<u32>{s, s + 4, s + 8}));
    EXPECT_EQ(b.h.core.get_reg(4), 0x44u);
    EXPECT_EQ(b.h.core.get_reg(5), 0x5555u);
    EXPECT_EQ(b.h.core.get_reg(6), 0x66u);
    // SP moves by the whole list, 3 * 4 = 12 bytes, so the stack stays balanced in spite of the
    // failed read.
    EXPECT_EQ(b.h.core.get_sp(), s + 12);
    EXPECT_TRUE(log.has("Failed to read DWORD for POP at address 0x18004"));
}

TEST(cpu_exception, pop_into_pc_goes_there) {
    fault_bench b;
    wire_reads(b);
    constexpr u32 s = 0x18000;
    b.h.mem.set_word(code, 0xE8BD8010); // pop {r4, pc}
    b.h.mem.set_word(s, 0x44);
    // An odd value, so the jump goes to 0x12344 in Thumb state. PC is not stepped past the pop
    // afterwards.
    b.h.mem.set_word(s + 4, 0x12345);
    b.h.core.set_sp(s);
    b.h.core.set_pc(code);
    EXPECT_TRUE(b.raise(arm::exception_type::unpredictable, code));
    EXPECT_EQ(b.h.core.get_reg(4), 0x44u);
    EXPECT_EQ(b.h.core.get_pc(), 0x12344u);
    EXPECT_TRUE(b.h.core.get_cpsr() & 0x20);
    EXPECT_EQ(b.h.core.get_sp(), s + 8);
}

TEST(cpu_exception, thumb_handlers_are_told_apart_by_their_own_halfword) {
    fault_bench b;
    wire_reads(b);
    constexpr u32 s = 0x18000;
    // Both are followed by the same halfword.
    b.put16(code, 0x4608);     // mov r0, r1
    b.put16(code + 2, 0xBF00); // nop
    b.put16(code + 8, 0xBC10); // pop {r4}
    b.put16(code + 10, 0xBF00);
    b.h.mem.set_word(s, 0x44);
    // Sets the Thumb bit, to agree with the low bit set in the exception addresses below.
    b.h.core.set_cpsr(0x30);
    // Read as 32-bit words, the two places hold 0xBF004608 and 0xBF00BC10, alike in their upper
    // halves. Alternating between them would expose a handler chosen by anything but the low
    // halfword.
    for (int round = 0; round < 2; ++round) {
        b.h.core.set_reg(0, 0);
        b.h.core.set_reg(1, 0x11);
        b.h.core.set_pc(code);
        EXPECT_TRUE(b.raise(arm::exception_type::unpredictable, code | 1));
        EXPECT_EQ(b.h.core.get_reg(0), 0x11u);
        // A Thumb instruction here is two bytes long, so the step is 2 and not 4.
        EXPECT_EQ(b.h.core.get_pc(), code + 2);

        b.h.core.set_reg(4, 0);
        b.h.core.set_sp(s);
        b.h.core.set_pc(code + 8);
        EXPECT_TRUE(b.raise(arm::exception_type::unpredictable, (code + 8) | 1));
        EXPECT_EQ(b.h.core.get_reg(4), 0x44u);
        EXPECT_EQ(b.h.core.get_sp(), s + 4);
        EXPECT_EQ(b.h.core.get_pc(), code + 10);
    }
}

TEST(cpu_exception, other_unpredictable_instructions_end_the_thread_quietly) {
    struct row {
        u32 pc;
        u32 word;
    };
    const row rows[] = {
        {code, 0xE0810002},       // add r0, r1, r2
        {code, 0xE3A00001},       // mov r0, #1: not a register move
        {0x900000, 0},            // nothing mapped there
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.word);
        log_capture log;
        fault_bench b;
        // The last row's address is unmapped, so there is no place to write its word.
        if (r.pc == code) {
            b.h.mem.set_word(code, r.word);
        }
        b.h.core.set_pc(r.pc);
        EXPECT_FALSE(b.raise(arm::exception_type::unpredictable, r.pc));
        EXPECT_TRUE(b.ended());
        // All the messages for fatal kinds contain this word, so its absence shows that none of
        // them was logged.
        EXPECT_FALSE(log.has("encountered"));
    }
}

namespace {

// A kernel over the memory model a device of the version would use, on the
// mock core or on Dynarmic.
struct model_world {
    config::state settings;
    ntimer timing{484000000};
    // The core and the memory system both take this pointer, so it is declared before them and
    // destroyed after them. It stays null with the mock core.
    std::unique_ptr<arm::exclusive_monitor> monitor;
    std::unique_ptr<arm::core> cpu;
    // Passed by address to the memory system and therefore declared before it.
    mem::settings conf;
    std::unique_ptr<mem::memory_system_impl> mem;
    std::unique_ptr<kernel_system> kern;
    process *pr = nullptr;
    chunk *code_chunk = nullptr;
    // R0 at each SVC 1, in order; this is how guest code reports its results to a test.
    std::vector<u32> logged;

    model_world(int ver, bool dynarmic) {
        if (dynarmic) {
            monitor = arm::create_exclusive_monitor(arm_emulator_dynarmic, 1);
            cpu = arm::create_core(monitor.get(), arm_emulator_dynarmic);
            // Leaves kern and pr null, so tests on Dynarmic have to check cpu before they use
            // anything else.
            if (!cpu) {
                return;
            }
        } else {
            cpu = std::make_unique<mock_core>();
        }
        mem = std::make_unique<mem::memory_system_impl>(monitor.get(), &conf, mem::model_type_for_epocver(ver),
                                                        mem::old_layout_for_epocver(ver));
        mem->get_mmu(cpu.get());
        kern = std::make_unique<kernel_system>(&timing, cpu.get(), &settings);
        kern->install_memory(mem.get());
        kern->set_epoc_version(ver);
        // 1: log R0, 2: exit.
        kern->get_lib_manager()->get_svc_table()[1] = hle::epoc_import_func{
            // Captures this, so the object has to stay where it was built.
            [this](kernel_system *, process *, arm::core *c) { logged.push_back(c->get_reg(0)); }, "log"};
        kern->get_lib_manager()->get_svc_table()[2] = hle::epoc_import_func{
            [](kernel_system *k, process *, arm::core *) {
                k->crr_thread()->kill(entity_exit_type::terminate, u"Done", 0);
            },
            "exit"};
        pr = kern->create<process>(mem.get(), "world", u"", u"");
        pr->increase_access_count();
        code_chunk = kern->create<chunk>(mem.get(), pr, "code", 0, 0x1000, 0x1000, prot::read_write_exec,
                                         chunk_type::normal, chunk_access::local, chunk_attrib::none);
    }
    ~model_world() {
        // The timing is stopped first, so that it no longer runs while the kernel is taken down.
        // The kernel goes next, while the core and the memory it points to still exist.
        timing.stop();
        kern.reset();
    }

    // Each SVC is preceded by "add lr, pc, #0": first-generation kernels
    // return from an executive call to LR.
    u32 put_code(std::initializer_list<u32> words, u32 offset = 0) {
        auto *host = static_cast<u8 *>(code_chunk->host_base());
        u32 at = offset;
        for (u32 w : words) {
            // In ARM state PC reads as the instruction's own address plus 8. An add at A therefore
            // loads LR with A + 8, the word after the SVC at A + 4. Each SVC thus takes 8 bytes,
            // which callers must count in their own offsets.
            if ((w & 0xFF000000) == 0xEF000000) {
                const u32 lr = 0xE28FE000;
                std::memcpy(host + at, &lr, 4);
                at += 4;
            }
            std::memcpy(host + at, &w, 4);
            at += 4;
        }
        // The core may hold translations of what was there before, which would run in place of the
        // new words.
        cpu->clear_instruction_cache();
        return code_chunk->base(pr) + offset;
    }

    thread *start(u32 entry) {
        auto *t = kern->create<thread>(mem.get(), &timing, pr, access_type::local_access, "guest", entry, 0x1000, 0,
                                       0x1000, false, 0, 0, 0);
        // Set by hand so that the first instruction executed is the one at entry, in ARM state and
        // user mode.
        t->ctx.cpu_registers[15] = entry;
        t->ctx.cpsr = 0x10;
        t->increase_access_count();
        t->resume();
        return t;
    }

    void run(int max_steps = 50) {
        const std::lock_guard<std::mutex> guard(kern->kern_lock);
        kern->get_thread_scheduler()->reschedule();
        // Bounds the run at 50 slices of 10000 instructions by default, so guest code that never
        // exits fails its checks instead of hanging the test.
        for (int step = 0; step < max_steps; ++step) {
            thread *t = kern->crr_thread();
            if (!t) {
                break;
            }
            // Guest code runs without the kernel lock. It has to be taken again before the loop
            // goes on, because the guard unlocks it once more at the end.
            kern->kern_lock.unlock();
            cpu->run(10000);
            kern->kern_lock.lock();
            // Charged to the thread picked before the run, as the current one may have changed or
            // ended meanwhile.
            t->add_ticks(static_cast<int>(cpu->get_num_instruction_executed()));
            kern->get_thread_scheduler()->reschedule();
        }
    }
};

} // namespace

TEST(cpu_exception, stub_io_rule_by_version_and_address) {
    struct row {
        int ver;
        arm::exception_type type;
        u32 addr;
        bool handled;
        const char *message;
    };
    // The rule covers versions 5 and 6 here but not 8 or 12, and addresses from 0x58000000 to
    // 0x60000000 inclusive. A stub takes one megabyte: at 0x5FF00000 it ends exactly at 0x60000000
    // and fits, while one starting at 0x60000000 does not and the thread ends.
    const row rows[] = {
        {6, arm::exception_type::access_violation_read, 0x58001000, true, nullptr},
        {6, arm::exception_type::access_violation_write, 0x58000000, true, nullptr},
        {5, arm::exception_type::access_violation_read, 0x5FF00000, true, nullptr},
        // Qualifies, but a megabyte there passes the I/O region's end.
        {6, arm::exception_type::access_violation_read, 0x60000000, false,
         "Stub I/O mapping at 0x60000000 could not be made for thread main"},
        {6, arm::exception_type::access_violation_read, 0x60000004, false,
         "Access violation reading address 0x60000004 in thread main"},
        {6, arm::exception_type::access_violation_write, 0x57FFFFFC, false,
         "Access violation writing address 0x57FFFFFC in thread main"},
        {8, arm::exception_type::access_violation_read, 0x58001000, false,
         "Access violation reading address 0x58001000 in thread main"},
        {12, arm::exception_type::access_violation_write, 0x1234, false,
         "Access violation writing address 0x1234 in thread main"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.addr);
        log_capture log;
        model_world w(r.ver, false);
        thread *t = w.kern->create<thread>(w.mem.get(), &w.timing, w.pr, access_type::local_access, "main", 0,
                                           0x1000, 0, 0x1000, false, 0, 0, 0);
        t->increase_access_count();
        t->resume();
        // Makes the new thread the current one, which the handler needs in order to know whose
        // fault it is.
        w.kern->get_thread_scheduler()->reschedule();
        ASSERT_EQ(w.kern->crr_thread(), t);

        EXPECT_EQ(w.kern->cpu_exception_handler(w.cpu.get(), r.type, r.addr), r.handled);
        auto *stub = w.kern->get_by_name_and_type<chunk>("StubIOMapping", object_type::chunk);
        if (r.handled) {
            ASSERT_NE(stub, nullptr);
            EXPECT_EQ(stub->get_chunk_access(), chunk_access::io_mapping);
            EXPECT_EQ(stub->max_size(), 0x100000u);
            EXPECT_EQ(stub->owner_process(), nullptr);
            // The faulting address now resolves in the process's own address space, so the access
            // can be retried.
            EXPECT_NE(w.mem->get_real_pointer(r.addr, *w.pr->asid), nullptr);
            EXPECT_EQ(t->exit_type, entity_exit_type::pending);
        } else {
            EXPECT_EQ(stub, nullptr);
            EXPECT_TRUE(log.has(r.message)) << log.out.str();
            EXPECT_EQ(t->exit_category, u"KERN-EXEC");
            EXPECT_EQ(t->exit_reason, 3);
        }
    }
}

TEST(cpu_exception, exception_return_routine_is_made_once) {
    model_world w(6, false);
    const u32 guard = w.kern->get_exception_handler_guard();
    ASSERT_NE(guard, 0u);
    EXPECT_EQ(w.kern->get_exception_handler_guard(), guard);
    int made = 0;
    chunk *routine = nullptr;
    // Counts through the whole list, since a lookup by name would return one chunk and hide a
    // second.
    for (auto &obj : w.kern->list(object_type::chunk)) {
        if (obj->name() == "Custom advance code") {
            ++made;
            routine = static_cast<chunk *>(obj.get());
        }
    }
    ASSERT_EQ(made, 1);
    EXPECT_EQ(routine->base(nullptr), guard);
    EXPECT_EQ(routine->get_chunk_access(), chunk_access::kernel_mapping);
    // The handler is called through R1. At offset 8, mov lr, pc loads offset 16, the add after the
    // SVC, where the executive call returns. The add undoes the sub, and the pop then takes seven
    // words, the last of them into PC, which resumes the interrupted code.
    const u32 expected[] = {
        0xE24DD004, // sub sp, sp, #4
        0xE12FFF31, // blx r1
        0xE1A0E00F, // mov lr, pc
        0xEFC20000, // svc #0xc20000
        0xE28DD004, // add sp, sp, #4
        0xE8BDD00F, // pop {r0, r1, r2, r3, r12, lr, pc}
    };
    for (u32 i = 0; i < 6; ++i) {
        u32 word = 0;
        ASSERT_TRUE(w.mem->read(guard + 4 * i, &word, 4));
        EXPECT_EQ(word, expected[i]) << i;
    }
}

TEST(cpu_exception, guest_read_in_io_region_retries_into_the_stub_chunk) {
    model_world w(6, true);
    ASSERT_NE(w.cpu, nullptr) << "the Dynarmic backend could not be made";
    // ldr r3, =0x58001000; ldr r0, [r3]; log r0; mov r2, #0x5A; str r2, [r3];
    // ldr r0, [r3]; log r0; exit; the literal at entry + 0x30.
    const u32 entry = w.put_code({0xE59F3028, 0xE5930000, 0xEF000001, 0xE3A0205A, 0xE5832000, 0xE5930000,
                                  0xEF000001, 0xEF000002, 0xEAFFFFFE, 0x58001000});
    // Ten words plus the three loads of LR that put_code inserts make thirteen, so the literal
    // sits at 12 * 4 = 0x30. The first instruction reaches it as PC, entry + 8, plus 0x28.
    thread *t = w.start(entry);
    w.run();
    // The first load faults, gets its stub chunk and reads 0 on the retry. The second finds the
    // 0x5A stored in between, so the chunk behaves as ordinary memory.
    EXPECT_EQ(w.logged, (std::vector<u32>{0, 0x5A}));
    EXPECT_EQ(t->exit_category, u"Done");
    EXPECT_NE(w.kern->get_by_name_and_type<chunk>("StubIOMapping", object_type::chunk), nullptr);
}

TEST(cpu_exception, guest_undefined_instruction_ends_the_thread) {
    for (int ver : {6, 12}) {
        SCOPED_TRACE(ver);
        log_capture log;
        model_world w(ver, true);
        ASSERT_NE(w.cpu, nullptr) << "the Dynarmic backend could not be made";
        // mov r0, #7; log r0; udf #0; log r0 (never reached).
        const u32 entry = w.put_code({0xE3A00007, 0xEF000001, 0xE7F000F0, 0xEF000001, 0xEAFFFFFE});
        thread *t = w.start(entry);
        w.run();
        // A single 7 shows that the code before the udf ran and the log call after it did not.
        EXPECT_EQ(w.logged, (std::vector<u32>{7}));
        EXPECT_EQ(t->exit_type, entity_exit_type::terminate);
        EXPECT_EQ(t->exit_category, u"KERN-EXEC");
        EXPECT_EQ(t->exit_reason, 3);
        EXPECT_TRUE(log.has("Undefined instruction encountered in thread guest"));
        // The word shown is the udf itself, even if the core has moved on by the time it reports.
        EXPECT_TRUE(log.has("Last instruction: udf #0 (0xe7f000f0)")) << log.out.str();
    }
}

TEST(cpu_exception, guest_exception_handler_is_called_and_left_through_the_routine) {
    model_world w(6, true);
    ASSERT_NE(w.cpu, nullptr) << "the Dynarmic backend could not be made";
    // The thread's own state from before the exception is put back by the
    // executive call; here there is nothing to put back.
    int restores = 0;
    // The same number as in the routine's svc #0xc20000; counting the calls shows that the routine
    // came through there.
    w.kern->get_lib_manager()->get_svc_table()[0xC20000] =
        hle::epoc_import_func{[&](kernel_system *, process *, arm::core *) { ++restores; }, "restore"};
    // Handler: mov r6, lr; log r0; bx r6.
    const u32 handler = w.put_code({0xE1A0600E, 0xEF000001, 0xE12FFF16}, 0x100);
    // Interrupted code: log r0; mov r0, r3; log r0; exit.
    const u32 resume = w.put_code({0xEF000001, 0xE1A00003, 0xEF000001, 0xEF000002, 0xEAFFFFFE}, 0x200);
    const u32 guard = w.kern->get_exception_handler_guard();
    ASSERT_NE(guard, 0u);

    thread *t = w.start(guard);
    // What the raise pushed: R0-R3, R12, LR and PC of the interrupted code.
    const u32 sp = t->ctx.cpu_registers[13] - 28;
    // In the order in which the routine pops them, lowest address first. The resume address comes
    // last and lands in PC; seven words make the 28 bytes taken off SP above.
    const u32 pushed[7] = {0x100, 0x101, 0x102, 0x103, 0x10C, 0x1E, resume};
    for (u32 i = 0; i < 7; ++i) {
        ASSERT_TRUE(w.pr->write_u32(sp + 4 * i, pushed[i]));
    }
    t->ctx.cpu_registers[13] = sp;
    t->ctx.cpu_registers[0] = 0x55;
    // The routine calls this with blx r1. The handler saves LR in R6 first, because the inserted
    // load before its log call overwrites LR, and returns with bx r6.
    t->ctx.cpu_registers[1] = handler;
    w.run();
    // 0x55 is the handler's own argument. 0x100 and 0x103 are R0 and R3 as popped, which shows
    // that the interrupted code got its registers back.
    EXPECT_EQ(w.logged, (std::vector<u32>{0x55, 0x100, 0x103}));
    EXPECT_EQ(restores, 1);
    EXPECT_EQ(t->exit_category, u"Done");
}
