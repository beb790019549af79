/*
 * Turns a requested CPU backend type into a core and a matching exclusive monitor. Unicorn and
 * vesko requests fall back to dyncom with a logged reason, while values outside the known types
 * end in a null result. The monitor has to be created first, because the core factory takes its
 * pointer, and both calls should be given the same requested type.
 */
#include <cpu/arm_factory.h>
#include <cpu/arm_utils.h>
#include <cpu/corvane/corvane.h>
#include <cpu/dyncom/dyncom_core.h>

#include <common/log.h>

#include "arm_dynarmic.h"

namespace tavrin::arm {

bool host_can_jit() { return true; }

// A non-null reason is written on each call, with null when the type is kept, so callers can tell
// a downgrade apart without clearing it first.
arm_emulator_type resolve_emulator_type(arm_emulator_type type, const char **reason) {
    const char *why = nullptr;
    arm_emulator_type resolved = type;
    if (type == arm_emulator_unicorn) {
        why = "the unicorn backend is no longer supported";
        resolved = arm_emulator_dyncom;
    } else if (type == arm_emulator_vesko) {
        why = "the eskov recompiler needs a 32-bit ARM host";
        resolved = arm_emulator_dyncom;
    }
    if (reason) {
        *reason = why;
    }
    return resolved;
}

std::unique_ptr<core> create_core(exclusive_monitor *monitor, arm_emulator_type type) {
    const char *reason = nullptr;
    const arm_emulator_type resolved = resolve_emulator_type(type, &reason);
    if (resolved != type) {
        LOG_WARN(cpu, "CPU backend request {} downgraded to {} ({})", static_cast<u32>(type),
            static_cast<u32>(resolved), reason);
    }
    switch (resolved) {
    case arm_emulator_dynarmic:
        // The cast also fails for a null pointer, so a missing monitor and one of another kind
        // both give a null core.
        if (!dynamic_cast<dynarmic_exclusive_monitor *>(monitor)) {
            LOG_ERROR(cpu, "The Dynarmic backend needs the Dynarmic exclusive monitor");
            return nullptr;
        }
        return std::make_unique<dynarmic_core>(monitor);
    case arm_emulator_corvane:
        return make_corvane_interpreter(monitor);
    case arm_emulator_dyncom:
        return std::make_unique<dyncom_core>(monitor, 12);
    default:
        return nullptr;
    }
}

std::unique_ptr<exclusive_monitor> create_exclusive_monitor(arm_emulator_type type, std::size_t processor_count) {
    switch (type) {
    case arm_emulator_dynarmic:
        return std::make_unique<dynarmic_exclusive_monitor>(processor_count);
    // The two downgraded types share a case with dyncom, so an unresolved type still gets the
    // monitor its final core needs.
    case arm_emulator_unicorn:
    case arm_emulator_vesko:
    case arm_emulator_dyncom:
    case arm_emulator_corvane:
        return std::make_unique<vesko::exclusive_monitor>(processor_count);
    default:
        return nullptr;
    }
}

} // namespace tavrin::arm
