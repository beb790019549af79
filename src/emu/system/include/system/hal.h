#pragma once

// The HAL's entry points. The groups live with the logical device drivers in
// src/emu/ldd, which is built after the system because they read the
// system's components; the front end hands these functions to the system in
// its neighbours, and the reset passes them on to the kernel's calls.

#include <common/types.h>

namespace tavrin {
class system;
namespace kernel {
class process;
}
} // namespace tavrin

namespace tavrin::epoc {

// Files the device's HAL groups with the system; called at every reset,
// after the servers exist.
void init_hal(system *sys);

// A group's function: the group is the category's low 16 bits, the device
// number its high 16. The arguments are guest addresses in the calling
// process, 0 when the guest's pointer is null or unmapped.
int do_hal(system *sys, u32 category, u32 function, kernel::process *pr, address a1, address a2);

// One HAL attribute, answered into the guest word or descriptor at out.
int do_hal_by_data_num(system *sys, u32 key, kernel::process *pr, address out);

} // namespace tavrin::epoc
