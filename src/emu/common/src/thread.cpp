#include <common/thread.h>

#include <cstring>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace tavrin::common {

namespace {

// Linux refuses a thread name longer than this (the 16th byte is the NUL).
constexpr std::size_t max_thread_name_length = 15;

} // namespace

void set_thread_name(const char *name) {
    if (!name) {
        return;
    }

    std::size_t length = std::strlen(name);
    if (length > max_thread_name_length) {
        length = max_thread_name_length;
        // Do not cut a UTF-8 sequence in two.
        while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) {
            length--;
        }
    }

    char buffer[max_thread_name_length + 1] = {};
    std::memcpy(buffer, name, length);
    pthread_setname_np(pthread_self(), buffer);
}

void set_thread_priority(thread_priority priority) {
    int nice_value = 0;
    switch (priority) {
    case thread_priority::low:
        nice_value = 10;
        break;
    case thread_priority::high:
        nice_value = -5;
        break;
    case thread_priority::very_high:
        nice_value = -10;
        break;
    case thread_priority::normal:
    default:
        nice_value = 0;
        break;
    }

    // On Linux the nice value of a thread id is that thread's alone.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice_value);
}

} // namespace tavrin::common
