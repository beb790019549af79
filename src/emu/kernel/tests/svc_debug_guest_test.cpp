// The trampoline dispatch as guest code on Dynarmic reaches it: a library
// call branches to a 12-byte trampoline (SVC 0xC10001, BX LR, number); the
// dispatcher sees the trampoline's number and the caller's registers, and the
// dispatch function's R0 is what the caller gets back.
#include "support/harness.h"

#include <kernel/libmanager.h>
#include <kernel/svc/handlers.h>

#include <cpu/arm_factory.h>

#include "harness/flat_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace tavrin;
using namespace tavrin::kernel;

namespace {

constexpr u32 code_base = 0x10000;
constexpr u32 trampoline = 0x10100;
constexpr u32 svc_log_r0 = 0x100;
constexpr u32 svc_exit = 0x101;

// Runs real ARM code against a kernel whose call table holds just three entries. The CPU and the
// kernel use separate memories, so code and data have to be present in both, and guest results
// come back through the logged and dispatched lists.
struct dispatch_guest {
    config::state settings;
    ntimer timing{484000000};
    test::flat_guest_memory kmem;
    std::unique_ptr<arm::exclusive_monitor> monitor;
    std::unique_ptr<arm::core> cpu;
    arm::test::flat_memory memory{code_base, 0x40000};
    std::unique_ptr<kernel_system> kern;
    process *pr = nullptr;
    std::vector<s32> logged;
    std::vector<std::pair<u32, u32>> dispatched; // number, R1 at the time

    explicit dispatch_guest(int ver) {
        monitor = arm::create_exclusive_monitor(arm_emulator_dynarmic, 1);
        cpu = arm::create_core(monitor.get(), arm_emulator_dynarmic);
        // Leaves kern and pr null when no core could be made, so a test has to check cpu before it
        // calls put or run.
        if (!cpu) {
            return;
        }
        memory.attach(*cpu);
        memory.attach(*monitor);
        memory.protect(code_base, 0x40000, arm::prot_read_write_exec);
        kmem.map(code_base, 0x40000);
        kern = std::make_unique<kernel_system>(&timing, cpu.get(), &settings);
        kern->install_memory(&kmem);
        kern->set_epoc_version(ver);
        auto &table = kern->get_lib_manager()->get_svc_table();
        // Emptied first, so the guest can reach only the dispatch, log and exit calls added below.
        table.clear();
        epoc::svc::handler_map handlers;
        epoc::svc::add_debug_handlers(handlers);
        table[0xC10001] = handlers.at("hle_dispatch_2");
        table[svc_log_r0] = hle::epoc_import_func{
            [this](kernel_system *, process *, arm::core *c) { logged.push_back(static_cast<s32>(c->get_reg(0))); },
            "log"};
        table[svc_exit] = hle::epoc_import_func{
            [](kernel_system *k, process *, arm::core *) {
                k->crr_thread()->kill(entity_exit_type::terminate, u"Done", 0);
            },
            "exit"};
        // Adds R1 to R0 as the result. What the guest logs afterwards thus proves that both
        // registers arrived intact and that the new R0 survived the return through the trampoline.
        kern->neighbours().dispatcher_do_resolve = [this](u32 number) {
            arm::core *c = kern->get_cpu();
            dispatched.emplace_back(number, c->get_reg(1));
            c->set_reg(0, c->get_reg(0) + c->get_reg(1)); // the dispatch function's result
        };
        pr = kern->create<process>(&kmem, "G", u"", u"");
        pr->increase_access_count();
    }
    ~dispatch_guest() {
        timing.stop();
        kern.reset();
    }

    // The same bytes where the CPU fetches and where the kernel reads.
    void put(u32 at, const std::vector<u32> &words) {
        std::memcpy(memory.host(at, static_cast<u32>(words.size() * 4)), words.data(), words.size() * 4);
        kmem.write(at, words.data(), static_cast<u32>(words.size() * 4));
    }

    void run() {
        auto *t = kern->create<thread>(&kmem, &timing, pr, access_type::local_access, "main", code_base, 0x1000, 0,
                                       0, false, 0, 0, 0);
        t->ctx.cpu_registers[15] = code_base;
        t->ctx.cpu_registers[13] = code_base + 0x30000;
        // User mode with the Thumb bit clear, so the words are executed as ARM instructions.
        t->ctx.cpsr = 0x10;
        t->increase_access_count();
        t->resume();
        // The lock is held for each reschedule and released while guest code runs.
        const std::lock_guard<std::mutex> guard(kern->kern_lock);
        kern->get_thread_scheduler()->reschedule();
        // Ends once the exit call has killed the thread and no current thread is left. The limit
        // of 50 rounds stops a guest that never gets there.
        for (int step = 0; step < 50 && kern->crr_thread(); ++step) {
            kern->kern_lock.unlock();
            cpu->run(10000);
            kern->kern_lock.lock();
            kern->get_thread_scheduler()->reschedule();
        }
    }
};

// LDR rd, [pc]; B over the literal; the literal.
void load(std::vector<u32> &w, u32 rd, u32 value) { w.insert(w.end(), {0xE59F0000 | (rd << 12), 0xEA000000, value}); }

class svc_debug_guest : public ::testing::TestWithParam<int> {};

TEST_P(svc_debug_guest, a_trampoline_dispatches_its_own_number_whatever_r0_holds) {
    dispatch_guest g(GetParam());
    ASSERT_NE(g.cpu, nullptr) << "the Dynarmic backend could not be made";
    g.put(trampoline, {0xEF000000u | 0xC10001u, 0xE12FFF1Eu, 0x1000});

    std::vector<u32> prog;
    for (u32 r0 : {0x1000u, 0xFFFFFFF0u, 0xC10001u}) {
        // Each load takes three words. The PC reads as 8 bytes ahead, so the LDR at offset 0
        // fetches the literal at 8, and the branch at offset 4 lands at 12, just past it.
        load(prog, 0, r0);
        load(prog, 1, 5);
        // BL trampoline
        const u32 here = code_base + static_cast<u32>(prog.size() * 4);
        // The offset is counted in words from 8 bytes past the branch. The first one sits at
        // 0x10018, so 0x10100 - 0x10018 - 8 is 0xE0, which gives 0x38.
        prog.push_back(0xEB000000u | (((trampoline - here - 8) >> 2) & 0xFFFFFF));
        prog.push_back(0xEF000000u | svc_log_r0);
    }
    prog.push_back(0xEF000000u | svc_exit);
    // A branch to itself, which keeps the CPU from running on into whatever follows the exit call.
    prog.push_back(0xEAFFFFFE);
    // The program takes 26 words, 0x68 bytes; at 0x100 it would run into the trampoline.
    ASSERT_LT(prog.size() * 4, trampoline - code_base);
    g.put(code_base, prog);
    g.run();

    const std::vector<std::pair<u32, u32>> expected = {{0x1000, 5}, {0x1000, 5}, {0x1000, 5}};
    EXPECT_EQ(g.dispatched, expected);
    // Each entry is the loaded R0 plus 5, for example 0x1000 + 5 = 0x1005, while the dispatched
    // number stays 0x1000 for all three.
    EXPECT_EQ(g.logged, (std::vector<s32>{0x1005, static_cast<s32>(0xFFFFFFF5u), 0xC10006}));
}

INSTANTIATE_TEST_SUITE_P(versions, svc_debug_guest, ::testing::Values(12, 13));

} // namespace
