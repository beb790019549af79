#include <common/thread.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace tavrin::common;

namespace {

// Runs f on a thread of its own, so that names and priorities set there do
// not leak into the test runner.
template <typename F>
void on_fresh_thread(F f) {
    std::thread t(f);
    t.join();
}

std::string own_name() {
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

int own_nice() {
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

} // namespace

TEST(set_thread_name, names_the_calling_thread_within_the_host_limit) {
    struct case_t {
        const char *given;
        const char *expected;
    };
    const case_t cases[] = {
        {"Timer", "Timer"},
        {"exactly15bytes!", "exactly15bytes!"},
        {"Network loop thread", "Network loop th"},
        // A two-byte character across the limit goes whole.
        {"Bluetooth disc\xC3\xA9", "Bluetooth disc"},
        {"", ""},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.given);
        on_fresh_thread([&] {
            set_thread_name(c.given);
            EXPECT_EQ(own_name(), c.expected);
        });
    }

    // Only the calling thread is renamed.
    const std::string runner = own_name();
    on_fresh_thread([] { set_thread_name("Other"); });
    EXPECT_EQ(own_name(), runner);
}

TEST(set_thread_priority, maps_onto_the_thread_nice_value) {
    const int runner = own_nice();
    on_fresh_thread([] {
        const int start = own_nice();
        if (start > 10) {
            GTEST_SKIP() << "runner already below the lowest level";
        }

        set_thread_priority(thread_priority::low);
        EXPECT_EQ(own_nice(), 10);

        // Raising it back needs the privilege to; without it the host refuses
        // and the value stays.
        set_thread_priority(thread_priority::very_high);
        const int raised = own_nice();
        EXPECT_TRUE(raised == -10 || raised == 10) << raised;
        if (raised == -10) {
            set_thread_priority(thread_priority::high);
            EXPECT_EQ(own_nice(), -5);
            set_thread_priority(thread_priority::normal);
            EXPECT_EQ(own_nice(), 0);
            set_thread_priority(static_cast<thread_priority>(42));
            EXPECT_EQ(own_nice(), 0);
        }
    });

    // The runner's own thread is untouched (it may start niced past the
    // lowest level, as under `nice -n 19`).
    EXPECT_EQ(own_nice(), runner);
}
