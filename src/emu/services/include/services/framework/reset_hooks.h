#pragma once

// Kernel callbacks that a reset registers and the next reset replaces: the
// kernel keeps its callbacks across resets, so without this each reset would
// add another POSIX or host-launch callback.
//
// The ids are kept in the kernel itself, so they go with it and a kernel
// made later at the same address inherits none.
//
// Threads: the OS thread (device reset), under the system mutex.

#include <cstddef>

namespace tavrin {
class kernel_system;
}

namespace tavrin::service {

enum class reset_hook : int { codeseg_loaded = 0, process_exit = 1, host_launch = 2 };

// Unregisters the callback the last reset of this kernel kept as `hook`. Call
// it before registering the new one: a slot id freed here is handed out
// again.
void drop_reset_hook(kernel_system *kern, reset_hook hook);
void keep_reset_hook(kernel_system *kern, reset_hook hook, std::size_t id);

} // namespace tavrin::service
