/*
 * Converts backend types to display names and back, and writes a core's saved registers to the
 * trace log. The two conversions are not exact inverses, since unknown types and unknown names
 * each have their own fallback.
 */
#include <cpu/arm_utils.h>

#include <common/log.h>

#include <algorithm>
#include <cctype>

namespace tavrin::arm {

const char *arm_emulator_type_to_string(arm_emulator_type type) {
    switch (type) {
    case arm_emulator_unicorn:
        return "Unicorn";
    case arm_emulator_dynarmic:
        return "Dynarmic";
    case arm_emulator_vesko:
        return "vesko";
    case arm_emulator_dyncom:
        return "Dyncom";
    case arm_emulator_corvane:
        return "corvane";
    default:
        return "Unknown";
    }
}

arm_emulator_type string_to_arm_emulator_type(const std::string &name) {
    std::string lower = name;
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char may hold.
    std::transform(lower.begin(), lower.end(), lower.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "unicorn") {
        return arm_emulator_unicorn;
    }
    if (lower == "vesko") {
        return arm_emulator_vesko;
    }
    if (lower == "dyncom") {
        return arm_emulator_dyncom;
    }
    if (lower == "corvane") {
        return arm_emulator_corvane;
    }
    // Unmatched text, the empty string included, selects Dynarmic, so a caller cannot detect a
    // misspelled name from the result.
    return arm_emulator_dynarmic;
}

void dump_context(const core::thread_context &context) {
    LOG_TRACE(cpu, "CPU context: ");
    LOG_TRACE(cpu, "pc: 0x{:x}", context.cpu_registers[15]);
    LOG_TRACE(cpu, "lr: 0x{:x}", context.cpu_registers[14]);
    LOG_TRACE(cpu, "sp: 0x{:x}", context.cpu_registers[13]);
    LOG_TRACE(cpu, "cpsr: 0x{:x}", context.cpsr);
    for (int i = 0; i < 16; i++) {
        LOG_TRACE(cpu, "r{}: 0x{:x}", i, context.cpu_registers[i]);
    }
}

} // namespace tavrin::arm
