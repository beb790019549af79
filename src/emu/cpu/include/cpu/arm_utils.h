/*
 * Declares the conversion between backend types and their names, and a dump of a saved thread
 * context.
 */
#pragma once

#include <cpu/arm.h>
#include <cpu/arm_factory.h>

#include <string>

namespace tavrin::arm {

const char *arm_emulator_type_to_string(arm_emulator_type type);
arm_emulator_type string_to_arm_emulator_type(const std::string &name);
void dump_context(const core::thread_context &context);

} // namespace tavrin::arm
