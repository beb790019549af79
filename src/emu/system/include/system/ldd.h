#pragma once

#include <kernel/kernel.h>

namespace tavrin::ldd {

// The system's provider of logical device factories, asked by the kernel
// with a lower-cased driver name; null when no driver of that name exists.
// No driver is emulated yet.
ldd_factory_function get_factory_func(const char *name);

} // namespace tavrin::ldd
