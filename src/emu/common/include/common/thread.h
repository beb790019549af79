#pragma once

namespace tavrin::common {

enum class thread_priority {
    low = 0,
    normal = 1,
    high = 2,
    very_high = 3
};

// Both act on the calling thread only, so a thread calls them on itself.

// Names longer than the host allows (15 bytes on Linux) are cut, at a
// character boundary.
void set_thread_name(const char *name);

// Maps onto the thread's nice value; a host that refuses the change (an
// unprivileged process asking for more priority) leaves it as it was.
void set_thread_priority(thread_priority priority);

} // namespace tavrin::common
