/*
 * Names the selectable CPU backends and declares the functions that settle on one and build its
 * core and exclusive monitor.
 */
#pragma once

#include <cpu/arm.h>
#include <cpu/exclusive_monitor.h>

#include <cstddef>
#include <memory>
#include <string>

// Unknown is 4 and sits before corvane at 5, so a test for values below unknown would miss a
// backend.
enum arm_emulator_type : tavrin::u32 {
    arm_emulator_unicorn = 0,
    arm_emulator_dynarmic = 1,
    arm_emulator_vesko = 2,
    arm_emulator_dyncom = 3,
    arm_emulator_unknown = 4,
    arm_emulator_corvane = 5,
};

namespace tavrin::arm {

bool host_can_jit();
arm_emulator_type resolve_emulator_type(arm_emulator_type type, const char **reason);
std::unique_ptr<core> create_core(exclusive_monitor *monitor, arm_emulator_type type);
std::unique_ptr<exclusive_monitor> create_exclusive_monitor(arm_emulator_type type, std::size_t processor_count);

} // namespace tavrin::arm
