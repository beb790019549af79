#pragma once

#include <common/types.h>

namespace tavrin::kernel {
enum class snapshot_error : int { none = 0, not_paused = 1, busy = 2, stale = 3, objects_changed = 4, unsupported = 5 };

// An in-memory save state of the whole guest kernel.
struct snapshot {};
} // namespace tavrin::kernel
