#pragma once

// What the dyncom fuzz targets share: words taken from the input, and one
// interpreter over a flat memory whose faults end the step.
#include <cpu/arm_factory.h>
#include <cpu/dyncom/dyncom_core.h>

#include "harness/flat_memory.h"

#include <cstring>
#include <memory>
#include <optional>

namespace tavrin::fuzz {

// The next word of the input, zero-padded at its end.
inline u32 take(const u8 *&p, std::size_t &n) {
    u32 v = 0;
    const std::size_t k = n < 4 ? n : 4;
    std::memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
}

struct dyncom_machine {
    std::unique_ptr<arm::exclusive_monitor> monitor = arm::create_exclusive_monitor(arm_emulator_dyncom, 1);
    arm::dyncom_core cpu{monitor.get(), 12};
    arm::test::flat_memory mem{0x10000, 0x10000};
    dyncom_machine() {
        mem.protect(0x10000, 0x1000, arm::prot_read_exec);
        mem.attach(cpu);
        mem.attach(*monitor);
        mem.eabi = false;
        mem.on_exception = [](arm::core &, arm::exception_type, u32) { return std::optional<bool>(false); };
    }
};

} // namespace tavrin::fuzz
