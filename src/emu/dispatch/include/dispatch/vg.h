#pragma once

#include <dispatch/table.h>

namespace tavrin::dispatch {

// The OpenVG 1.1 and VGU entry functions (0x1400 to 0x145d but 0x1439,
// which stays unbound, and 0x1459, which is EGL's).
void register_vg_functions(table_builder &rows);

} // namespace tavrin::dispatch
