#pragma once

// Work sized by a hostile guest, run in a child process under an address
// space limit (as `ulimit -v` sets it) and an alarm: a fault shows as a
// child killed by the limit or the alarm instead of a test machine out of
// memory. The sanitizers reserve far more address space than any such
// limit, so under them the limit cannot apply.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace tavrin::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool address_space_limit_applies = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
inline constexpr bool address_space_limit_applies = false;
#else
inline constexpr bool address_space_limit_applies = true;
#endif
#else
inline constexpr bool address_space_limit_applies = true;
#endif

// This process's address space now, in bytes (0 when unknown): what the
// child starts from under its limit.
inline std::uint64_t address_space_in_use() {
    std::FILE *f = std::fopen("/proc/self/statm", "r");
    unsigned long long pages = 0;
    if (!f) {
        return 0;
    }
    if (std::fscanf(f, "%llu", &pages) != 1) {
        pages = 0;
    }
    std::fclose(f);
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

struct bounded_result {
    // The child's exit code, or -1 when a signal ended it (`signal` says which).
    int exit_code = -1;
    int signal = 0;
    double seconds = 0;
};

// `work` answers the child's exit code; 4 GiB of address space and 20
// seconds by default.
inline bounded_result run_bounded(const std::function<int()> &work, std::uint64_t address_space = 4194304ull * 1024,
                                  unsigned seconds = 20) {
    bounded_result out;
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        rlimit limit{};
        limit.rlim_cur = address_space;
        limit.rlim_max = address_space;
        if (setrlimit(RLIMIT_AS, &limit) != 0) {
            _exit(120);
        }
        alarm(seconds);
        _exit(work());
    }
    if (child < 0) {
        out.exit_code = 121;
        return out;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (WIFEXITED(status)) {
        out.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        out.signal = WTERMSIG(status);
    }
    return out;
}

// The usual check: the work answers 0 within the budget. Under a sanitizer
// it runs here, unbounded (only the fixed code may be run that way).
inline void expect_within_budget(const std::function<int()> &work) {
    if (!address_space_limit_applies) {
        EXPECT_EQ(work(), 0);
        return;
    }
    const bounded_result r = run_bounded(work);
    EXPECT_EQ(r.signal, 0) << "the child was ended by signal " << r.signal;
    EXPECT_EQ(r.exit_code, 0) << "with " << address_space_in_use() / (1024 * 1024)
                              << " MiB of address space in use before the child started";
    ::testing::Test::RecordProperty("seconds", std::to_string(r.seconds));
}

} // namespace tavrin::test
