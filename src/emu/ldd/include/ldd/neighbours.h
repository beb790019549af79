#pragma once

#include <system/neighbours.h>

namespace tavrin::ldd {

// Hands the system the HAL's entry points and the driver table.
void add_to_neighbours(system_neighbours &n);

} // namespace tavrin::ldd
