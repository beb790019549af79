// Runs a piece of a test in a child process whose address space is capped
// (as `ulimit -v` does), so that a reader that asks for more memory than its
// input justifies fails there instead of taking the test program down.
// Under AddressSanitizer and ThreadSanitizer the cap is not set: their shadow
// memory alone is larger than any cap; the child still runs and its result
// still counts.
#pragma once

#include <common/sanitizers.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>

namespace tavrin::address_cap {

#if defined(TAVRIN_ASAN) || defined(TAVRIN_TSAN)
inline constexpr bool address_space_limit_applies = false;
#else
inline constexpr bool address_space_limit_applies = true;
#endif

struct limited_outcome {
    // The value `body` returned; -1 when the child died (`signal` tells how)
    // and -2 when it threw.
    int result = -1;
    int signal = 0;
    double seconds = 0;
};

inline std::uint64_t address_space_in_use();

namespace detail {
inline bool cap_address_space(std::uint64_t bytes) {
    if (!address_space_limit_applies) {
        return true;
    }
    rlimit cap{};
    cap.rlim_cur = cap.rlim_max = bytes;
    return ::setrlimit(RLIMIT_AS, &cap) == 0;
}

inline limited_outcome run_in_child(const std::function<int()> &child_body) {
    limited_outcome outcome;
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        int result = -2;
        try {
            result = child_body();
        } catch (...) {
            result = -2;
        }
        ::_exit(result & 0xFF);
    }
    if (child < 0) {
        outcome.result = -4;
        return outcome;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return outcome;
        }
    }
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (WIFEXITED(status)) {
        outcome.result = static_cast<signed char>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
    return outcome;
}
} // namespace detail

inline constexpr unsigned hang_give_up_seconds = 300;

// `body` runs in the child with at most `bytes` of address space and at most
// `hang_seconds` of wall time (a hang is killed by SIGALRM). The time only
// gives up on a hang: a sanitizer build beside a full parallel run takes many
// times what a quiet machine does, so it is no measure of the work.
inline limited_outcome run_with_address_space_limit(std::uint64_t bytes, const std::function<int()> &body,
                                                    unsigned hang_seconds = hang_give_up_seconds) {
    return detail::run_in_child([&] {
        if (!detail::cap_address_space(bytes)) {
            return -3;
        }
        ::alarm(hang_seconds);
        return body();
    });
}

// For a world whose threads and mappings must be made in the child:
// `prepare` runs there first without a cap (false ends the child with -5),
// then `body` runs with `headroom` bytes of address space beyond what the
// child uses at that point. `seconds` still counts the whole child.
inline limited_outcome run_with_address_space_headroom(std::uint64_t headroom, const std::function<bool()> &prepare,
                                                       const std::function<int()> &body, unsigned hang_seconds = hang_give_up_seconds) {
    return detail::run_in_child([&] {
        ::alarm(hang_seconds);
        if (!prepare()) {
            return -5;
        }
        if (!detail::cap_address_space(address_space_in_use() + headroom)) {
            return -3;
        }
        return body();
    });
}

inline constexpr std::uint64_t four_gib = 4ull << 30;

// The address space this process uses now (the first field of
// /proc/self/statm), so that a cap can leave a little room above it.
inline std::uint64_t address_space_in_use() {
    std::FILE *f = std::fopen("/proc/self/statm", "r");
    unsigned long long pages = 0;
    if (f) {
        if (std::fscanf(f, "%llu", &pages) != 1) {
            pages = 0;
        }
        std::fclose(f);
    }
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The memory this process has resident now (the second field of
// /proc/self/statm), for a check that host memory stays near a budget.
inline std::uint64_t resident_bytes() {
    std::FILE *f = std::fopen("/proc/self/statm", "r");
    unsigned long long size = 0;
    unsigned long long resident = 0;
    if (f) {
        if (std::fscanf(f, "%llu %llu", &size, &resident) != 2) {
            resident = 0;
        }
        std::fclose(f);
    }
    return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

} // namespace tavrin::address_cap
