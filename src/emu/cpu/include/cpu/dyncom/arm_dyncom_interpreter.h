#pragma once

#include <cpu/dyncom/armstate.h>

namespace tavrin::arm {

// Runs until InstrBudget is used up or the run ends; returns the executed count.
unsigned InterpreterMainLoop(ARMul_State *cpu, unsigned &executed);

} // namespace tavrin::arm
