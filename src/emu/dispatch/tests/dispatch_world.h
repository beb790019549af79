#pragma once

// A kernel on the Dynarmic backend over flat memory, with a host dispatcher
// whose kernel hooks are live: guest code that calls a trampoline reaches the
// dispatcher's table through the real executive call. The CPU and the kernel
// see the same bytes.

#include "support/harness.h"

#include <dispatch/dispatcher.h>

#include <kernel/libmanager.h>
#include <kernel/svc/handlers.h>

#include <cpu/arm_factory.h>

#include "harness/flat_memory.h"

#include <cstring>
#include <memory>
#include <vector>

namespace tavrin::dispatch::test {

constexpr u32 code_base = 0x10000;
constexpr u32 trampolines = 0x20000;
constexpr u32 data_base = 0x30000;
constexpr u32 stack_top = 0x40000;
constexpr u32 svc_exit = 0x101;

// The kernel's view of the CPU's flat memory: the same bytes, so what the
// guest stores on its stack is what the bridges read.
class shared_guest_memory : public memory_system {
    arm::test::flat_memory *cpu_side_;

public:
    explicit shared_guest_memory(arm::test::flat_memory *cpu_side)
        : cpu_side_(cpu_side) {}
    void *get_real_pointer(address addr, s32) override {
        const u64 end = u64{cpu_side_->base()} + 0x40000;
        return addr >= cpu_side_->base() && addr < end ? cpu_side_->host(addr) : nullptr;
    }
};

struct dispatch_world {
    config::state settings;
    ntimer timing{484000000};
    std::unique_ptr<arm::exclusive_monitor> monitor;
    std::unique_ptr<arm::core> cpu;
    arm::test::flat_memory memory{code_base, 0x40000};
    shared_guest_memory kmem{&memory};
    std::unique_ptr<kernel_system> kern;
    std::unique_ptr<host_dispatcher> disp;
    kernel::process *pr = nullptr;

    explicit dispatch_world(int ver = 12) {
        monitor = arm::create_exclusive_monitor(arm_emulator_dynarmic, 1);
        cpu = arm::create_core(monitor.get(), arm_emulator_dynarmic);
        if (!cpu) {
            return;
        }
        memory.attach(*cpu);
        memory.attach(*monitor);
        memory.protect(code_base, 0x40000, arm::prot_read_write_exec);
        kern = std::make_unique<kernel_system>(&timing, cpu.get(), &settings);
        kern->install_memory(&kmem);
        kern->set_epoc_version(ver);
        auto &table = kern->get_lib_manager()->get_svc_table();
        epoc::svc::handler_map handlers;
        epoc::svc::add_debug_handlers(handlers);
        table[0xC10000] = handlers.at("hle_dispatch");
        table[0xC10001] = handlers.at("hle_dispatch_2");
        table[svc_exit] = hle::epoc_import_func{
            [](kernel_system *k, kernel::process *, arm::core *) {
                k->crr_thread()->kill(kernel::entity_exit_type::terminate, u"Done", 0);
            },
            "exit"};
        disp = std::make_unique<host_dispatcher>(kern.get(), &timing);
        pr = kern->create<kernel::process>(&kmem, "G", u"", u"");
        pr->increase_access_count();
    }
    ~dispatch_world() {
        timing.stop();
        disp.reset();
        kern.reset();
    }

    void put(u32 at, const void *bytes, u32 size) {
        std::memcpy(memory.host(at, size), bytes, size);
    }
    void put(u32 at, const std::vector<u32> &words) { put(at, words.data(), static_cast<u32>(words.size() * 4)); }

    // A trampoline for the number at slot i of the trampoline area.
    u32 trampoline(u32 i, u32 number) {
        const u32 at = trampolines + 12 * i;
        put(at, {trampoline_svc, trampoline_return, number});
        return at;
    }

    // Runs the guest from code_base as one thread until it exits or has had
    // `steps` slices; `regs` holds what the thread starts with.
    void run(const std::vector<std::pair<int, u32>> &regs = {}, int steps = 50) {
        auto *t = kern->create<kernel::thread>(&kmem, &timing, pr, kernel::access_type::local_access, "main",
                                               code_base, 0x1000, 0, 0, false, 0, 0, 0);
        t->ctx.cpu_registers[15] = code_base;
        t->ctx.cpu_registers[13] = stack_top - 0x100;
        for (const auto &[r, v] : regs) {
            t->ctx.cpu_registers[r] = v;
        }
        t->ctx.cpsr = 0x10;
        t->increase_access_count();
        t->resume();
        const std::lock_guard<std::mutex> guard(kern->kern_lock);
        kern->get_thread_scheduler()->reschedule();
        for (int step = 0; step < steps && kern->crr_thread(); ++step) {
            kern->kern_lock.unlock();
            cpu->run(100000);
            kern->kern_lock.lock();
            kern->get_thread_scheduler()->reschedule();
        }
    }
};

// LDR rd, [pc]; B over the literal; the literal.
inline void load(std::vector<u32> &w, u32 rd, u32 value) {
    w.insert(w.end(), {0xE59F0000 | (rd << 12), 0xEA000000, value});
}

// BL from the next word of w (placed at code_base) to target.
inline void call(std::vector<u32> &w, u32 target) {
    const u32 here = code_base + static_cast<u32>(w.size() * 4);
    w.push_back(0xEB000000u | (((target - here - 8) >> 2) & 0xFFFFFF));
}

} // namespace tavrin::dispatch::test
