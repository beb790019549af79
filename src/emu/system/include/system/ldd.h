#pragma once

// The provider of logical device factories, defined with the drivers in
// src/emu/ldd and handed to the system in its neighbours (see hal.h).

#include <kernel/kernel.h>

namespace tavrin::ldd {

// The creation function of the driver of that exact name (the kernel passes
// it lower-cased); null when no such driver is emulated.
ldd_factory_function get_factory_func(const char *name);

} // namespace tavrin::ldd
