#pragma once

#include "support/harness.h"

#include <kernel/libmanager.h>

#include <cpu/arm_factory.h>

#include "harness/flat_memory.h"

#include <memory>

namespace tavrin::kernel::test {

// A kernel on the Dynarmic backend: the CPU sees flat memory at
// [base, base + size), readable, writable and executable; the kernel reads
// guest memory through kmem (map what it must see); one process "G", held.
// Without Dynarmic here, cpu and kern stay null.
struct jit_world {
    config::state settings;
    ntimer timing{484000000};
    flat_guest_memory kmem;
    std::unique_ptr<arm::exclusive_monitor> monitor;
    std::unique_ptr<arm::core> cpu;
    arm::test::flat_memory memory;
    std::unique_ptr<kernel_system> kern;
    process *pr = nullptr;

    jit_world(int ver, address base, u32 size, bool cpu_load_save = false)
        : memory{base, size} {
        settings.cpu_load_save = cpu_load_save;
        monitor = arm::create_exclusive_monitor(arm_emulator_dynarmic, 1);
        cpu = arm::create_core(monitor.get(), arm_emulator_dynarmic);
        if (!cpu) {
            return;
        }
        memory.attach(*cpu);
        memory.attach(*monitor);
        memory.protect(base, size, arm::prot_read_write_exec);
        kern = std::make_unique<kernel_system>(&timing, cpu.get(), &settings);
        kern->install_memory(&kmem);
        kern->set_epoc_version(ver);
        pr = kern->create<process>(&kmem, "G", u"", u"");
        // Counts as handles would, so a test can look at it after it ends.
        pr->increase_access_count();
    }

    ~jit_world() {
        // No timer callback may reach the kernel once it goes.
        timing.stop();
        kern.reset();
    }

    jit_world(const jit_world &) = delete;
    jit_world &operator=(const jit_world &) = delete;
};

} // namespace tavrin::kernel::test
