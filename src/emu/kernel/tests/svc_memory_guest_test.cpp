// Code a guest rewrites in place, on the Dynarmic backend: the new code runs
// after an instruction-memory barrier over it, the old translation without.
#include "support/harness.h"

#include <kernel/libmanager.h>
#include <kernel/svc/handlers.h>
#include <kernel/svc/memory_calls.h>

#include <cpu/arm_factory.h>

#include "harness/flat_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tavrin;
using namespace tavrin::kernel;

namespace {

constexpr u32 code_base = 0x10000;
// The routine sits 0x2000 bytes past the start of the program, so a program has to stay shorter
// than that or start() would copy the routine over its tail. The longer program built here is 20
// words, 80 bytes.
constexpr u32 routine = code_base + 0x2000;
constexpr u32 svc_log_r0 = 0x100;
constexpr u32 svc_exit = 0x101;
constexpr u32 svc_imb_range = 0x102;

constexpr u32 mov_r0_1 = 0xE3A00001;
constexpr u32 mov_r0_2 = 0xE3A00002;
constexpr u32 bx_lr = 0xE12FFF1E;
constexpr u32 blx_r4 = 0xE12FFF34;
constexpr u32 str_r0_at_r4 = 0xE5840000;

struct prog {
    std::vector<u32> words;

    // LDR rd, [pc]; B over the literal; the literal.
    prog &ld(u32 rd, u32 value) {
        // The PC reads as the instruction's address plus 8. Placed at 0x10000, the LDR reads the
        // literal at 0x10008 and the B at 0x10004 with offset 0 lands on 0x1000C, just past it.
        words.insert(words.end(), {0xE59F0000 | (rd << 12), 0xEA000000, value});
        return *this;
    }
    prog &op(u32 word) {
        words.push_back(word);
        return *this;
    }
    prog &svc(u32 n) { return op(0xEF000000 | n); }
    // The branch to itself holds the core in place if it runs on after the exit call, instead of
    // letting it execute whatever follows the program.
    prog &exit() { return svc(svc_exit).op(0xEAFFFFFE); }
};

// The kernel sees the very bytes the core runs.
class core_memory : public memory_system {
    arm::test::flat_memory &m_;

public:
    explicit core_memory(arm::test::flat_memory &m)
        : m_(m) {}
    // The second argument is ignored, so every process would see the same flat memory.
    void *get_real_pointer(address addr, s32) override { return m_.host(addr, 1); }
};

// The monitor is declared before the core made from it, and the kernel after the timer, core and
// memory whose addresses it is given. Keep that order, since members are destroyed in reverse.
struct rewrite_world {
    config::state settings;
    ntimer timing{484000000};
    std::unique_ptr<arm::exclusive_monitor> monitor;
    std::unique_ptr<arm::core> cpu;
    arm::test::flat_memory memory{code_base, 0x40000};
    core_memory kmem{memory};
    std::unique_ptr<kernel_system> kern;
    process *pr = nullptr;
    std::vector<s32> logged;

    rewrite_world() {
        monitor = arm::create_exclusive_monitor(arm_emulator_dynarmic, 1);
        cpu = arm::create_core(monitor.get(), arm_emulator_dynarmic);
        // Without a backend the kernel and process stay null, so a test must check cpu before it
        // calls start() or run().
        if (!cpu) {
            return;
        }
        memory.attach(*cpu);
        memory.attach(*monitor);
        // The guest stores into the code it runs, so the mapping needs write and execute together.
        memory.protect(code_base, 0x40000, arm::prot_read_write_exec);
        kern = std::make_unique<kernel_system>(&timing, cpu.get(), &settings);
        kern->install_memory(&kmem);
        kern->set_epoc_version(12);
        auto &table = kern->get_lib_manager()->get_svc_table();
        table.clear();
        epoc::svc::handler_map handlers;
        epoc::svc::add_memory_handlers(handlers);
        table[svc_imb_range] = handlers.at("imb_range");
        table[svc_log_r0] = hle::epoc_import_func{
            [this](kernel_system *, process *, arm::core *c) { logged.push_back(static_cast<s32>(c->get_reg(0))); },
            "log"};
        table[svc_exit] = hle::epoc_import_func{
            [](kernel_system *k, process *, arm::core *) {
                k->crr_thread()->kill(entity_exit_type::terminate, u"Done", 0);
            },
            "exit"};
        pr = kern->create<process>(&kmem, "G", u"", u"");
        pr->priority = 450;
        pr->increase_access_count();
    }

    ~rewrite_world() {
        // The timer stops first, then the kernel goes while the objects it was given pointers to
        // still exist.
        timing.stop();
        kern.reset();
    }

    void start(const prog &p) {
        std::memcpy(memory.host(code_base, static_cast<u32>(p.words.size() * 4)), p.words.data(), p.words.size() * 4);
        const u32 old_routine[] = {mov_r0_1, bx_lr};
        std::memcpy(memory.host(routine, sizeof(old_routine)), old_routine, sizeof(old_routine));
        auto *t = kern->create<thread>(&kmem, &timing, pr, access_type::local_access, "main", code_base, 0x1000, 0,
                                       0, false, 0, 0, 400);
        // The entry state is set by hand: PC at the program, SP at 0x40000 inside the mapping, and
        // CPSR 0x10 for user mode in ARM state.
        t->ctx.cpu_registers[15] = code_base;
        t->ctx.cpu_registers[13] = code_base + 0x30000;
        t->ctx.cpsr = 0x10;
        t->increase_access_count();
        t->resume();
    }

    void run(int max_steps = 100) {
        // The kernel lock is dropped only while guest code runs and is taken again before ticks
        // are charged and the next thread is picked, so the guard finds it held at the end. The
        // thread is remembered before the slice because a call made during it can change the
        // current thread. The step limit ends a guest that never exits.
        const std::lock_guard<std::mutex> guard(kern->kern_lock);
        kern->get_thread_scheduler()->reschedule();
        for (int step = 0; step < max_steps && kern->crr_thread(); ++step) {
            thread *t = kern->crr_thread();
            kern->kern_lock.unlock();
            cpu->run(10000);
            kern->kern_lock.lock();
            t->add_ticks(static_cast<int>(cpu->get_num_instruction_executed()));
            kern->get_thread_scheduler()->reschedule();
        }
    }
};

// Calls the routine, overwrites its first instruction, optionally declares
// the range new, and calls it again.
prog rewriting_program(bool barrier) {
    prog p;
    // R4 keeps the routine's address throughout, serving both as call target and as store address.
    // The new instruction is loaded as plain data into R0 and stored over MOV r0, #1; the BX LR
    // after it stays. The barrier takes the address in R0 and the length in R1, here 8 for the two
    // instructions.
    p.ld(4, routine).op(blx_r4).svc(svc_log_r0);
    p.ld(0, mov_r0_2).op(str_r0_at_r4);
    if (barrier) {
        p.ld(0, routine).ld(1, 8).svc(svc_imb_range);
    }
    p.op(blx_r4).svc(svc_log_r0).exit();
    return p;
}

class svc_memory_guest : public ::testing::TestWithParam<bool> {};

// With the barrier the log must be 1, 2; without it 1, 1. The second case matters as much as the
// first: it shows that the barrier, and not the store alone, makes the core drop its old
// translation.
TEST_P(svc_memory_guest, rewritten_routine_runs_new_code_only_after_the_barrier) {
    const bool barrier = GetParam();
    rewrite_world w;
    ASSERT_NE(w.cpu, nullptr) << "the Dynarmic backend could not be made";
    // The process id and the suffix keep parallel runs and the two parameter values out of each
    // other's dump directory.
    const auto data_dir = std::filesystem::temp_directory_path() /
                          ("tavrin-imb-guest-" + std::to_string(::getpid()) + (barrier ? "-b" : "-n"));
    std::filesystem::remove_all(data_dir);
    w.settings.dump_imb_range_code = true;
    w.settings.data_storage = host_path(data_dir.string());

    w.start(rewriting_program(barrier));
    w.run();
    // Reading the word back separates a lost store from a stale translation. In the run without a
    // barrier memory already holds the new instruction while the call still returns 1.
    u32 now = 0;
    std::memcpy(&now, w.memory.host(routine, 4), 4);
    ASSERT_EQ(now, mov_r0_2) << "the guest's store reached memory";
    EXPECT_EQ(w.logged, (std::vector<s32>{1, barrier ? 2 : 1}));

    // The barrier's range, as the guest now has it, is the one dump.
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // Without a barrier the directory may not exist. The error_code overload then yields an end
    // iterator instead of throwing, and the list stays empty.
    for (std::filesystem::directory_iterator it(data_dir / "cache" / "imb-dumps", ec), end; !ec && it != end;
         it.increment(ec)) {
        files.push_back(it->path());
    }
    if (barrier) {
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(std::filesystem::file_size(files[0]), 8u);
    } else {
        EXPECT_TRUE(files.empty());
    }
    std::filesystem::remove_all(data_dir);
}

INSTANTIATE_TEST_SUITE_P(barrier, svc_memory_guest, ::testing::Bool(),
                         [](const auto &info) { return std::string(info.param ? "with_barrier" : "without_barrier"); });

} // namespace
