/*
 * Drives the port mapper with a scripted fake in place of the network, then compares the calls the
 * fake recorded and the lines logged with what each scenario should give. A test sets up a fake,
 * keeps its shared record and hands the fake itself to the mapper. TryPortmapping leaves its work
 * to a worker, while StopPortmapping returns only after its own job has run, so checks follow a
 * stop. The backend, the discovery result and the renewal interval outlive a single test, and the
 * fixture resets them. The last test runs the real library in a child process cut off from the
 * network.
 */
#include <common/log.h>
#include <common/upnp.h>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include <spdlog/sinks/ostream_sink.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

using namespace tavrin;
using namespace std::chrono_literals;

namespace {

using test::log_capture;

// A record the port mapper logged with exactly this message.
bool logged(const log_capture &cap, const std::string &level, const std::string &message) {
    // The path stops at the colon, before the line number, so edits that move code in the port
    // mapper do not break the match.
    return cap.has(level, message, "Common", "src/emu/common/src/upnp.cpp:");
}


// What the fake saw; shared with the test after the worker owns the fake.
struct record {
    // Guards calls only; the counters are atomic so that a test can poll them while the worker
    // runs.
    std::mutex lock;
    std::vector<std::string> calls;
    std::atomic<int> inside{0};
    // The highest value inside has reached. It stays at 1 as long as no two delayed backend calls
    // overlap.
    std::atomic<int> most_inside{0};
    std::atomic<int> discovers{0};
    std::atomic<int> adds{0};
    std::atomic<int> deletes{0};

    void log(std::string text) {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back(std::move(text));
    }
    // Returns a copy made under the lock, so the caller can walk it while the worker keeps
    // appending.
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> g(lock);
        return calls;
    }
};

class fake_backend : public UPnP::backend {
public:
    std::shared_ptr<record> rec = std::make_shared<record>();
    std::vector<device> devices;
    int discover_error = 0;
    std::map<std::string, std::pair<bool, int>> fetch_results; // url -> (data, status)
    int add_result = 0;
    std::chrono::milliseconds delay{0};
    bool print_deletes = false;

    // Marks a backend call as in progress for the lifetime of the object. The delay is spent
    // inside the constructor, after the call has been counted, which widens the window in which an
    // overlapping call would be noticed.
    struct enter {
        record &r;
        explicit enter(record &r, std::chrono::milliseconds delay)
            : r(r) {
            const int now = ++r.inside;
            int prev = r.most_inside.load();
            // Raises the maximum without a lock. A failed exchange reloads prev, so the loop ends
            // either when now is stored or when another thread has already stored something at
            // least as high.
            while (now > prev && !r.most_inside.compare_exchange_weak(prev, now)) {
            }
            std::this_thread::sleep_for(delay);
        }
        ~enter() {
            --r.inside;
        }
    };

    std::vector<device> discover(int timeout_ms, int &error) override {
        enter e(*rec, delay);
        rec->discovers++;
        rec->log("discover " + std::to_string(timeout_ms));
        error = discover_error;
        return devices;
    }
    // Answers from fetch_results; a URL that is not listed fails with status 0. The body carries
    // the URL, so the later gateway entry in the record shows which description was passed on.
    bool fetch_description(const std::string &url, std::string &body, std::string &lan, int &status) override {
        rec->log("fetch " + url);
        auto it = fetch_results.find(url);
        lan = "192.168.7.9";
        status = it == fetch_results.end() ? 0 : it->second.second;
        body = "<root/> " + url;
        return it != fetch_results.end() && it->second.first;
    }
    void use_gateway(const std::string &body, const std::string &desc_url) override {
        rec->log("gateway " + body + " " + desc_url);
    }
    int add_port_mapping(const std::string &ext, const std::string &in, const std::string &client,
        const std::string &desc, const char *proto, const char *lease) override {
        enter e(*rec, delay);
        rec->adds++;
        rec->log("add " + ext + " " + in + " " + client + " [" + desc + "] " + proto + " " + lease);
        return add_result;
    }
    int delete_port_mapping(const std::string &ext, const char *proto) override {
        enter e(*rec, delay);
        rec->deletes++;
        rec->log("delete " + ext + " " + proto);
        if (print_deletes) {
            // Goes to stderr because that is the stream a death test matches, and the child's
            // record cannot be seen by the parent.
            std::fprintf(stderr, "deleted %s %s\n", ext.c_str(), proto);
        }
        return 0;
    }
    std::string error_text(int code) override {
        return "error " + std::to_string(code);
    }
};

// A gateway found on the second of three devices.
std::unique_ptr<fake_backend> gateway_backend() {
    // The first device is not a gateway by type, the second returns data but with status 404, and
    // the third answers 200. Only the third passes every check, so the mapper has to go through
    // the whole list.
    auto fake = std::make_unique<fake_backend>();
    fake->devices = {{"http://a/desc", "urn:schemas-upnp-org:device:MediaServer:1"},
        {"http://b/desc", "urn:schemas-upnp-org:device:InternetGatewayDevice:1"},
        {"http://c/desc", "urn:schemas-upnp-org:device:InternetGatewayDevice:1"}};
    fake->fetch_results["http://b/desc"] = {true, 404};
    fake->fetch_results["http://c/desc"] = {true, 200};
    return fake;
}

class upnp_test : public ::testing::Test {
protected:
    // Drops the discovery result and the fake, and sets the interval back to half the lease, so
    // that a short interval chosen by one test does not make the next one renew constantly.
    void TearDown() override {
        UPnP::detail::reset_discovery();
        UPnP::detail::set_backend(nullptr);
        UPnP::detail::set_renewal_interval(std::chrono::seconds(UPnP::detail::lease_seconds / 2));
    }

    // Discovery is reset first because its result is remembered, and a gateway found through an
    // earlier fake would otherwise be used with the new one.
    std::shared_ptr<record> install(std::unique_ptr<fake_backend> fake) {
        UPnP::detail::reset_discovery();
        // Taken before the move below, after which fake is null.
        auto rec = fake->rec;
        UPnP::detail::set_backend(std::move(fake));
        return rec;
    }

    // Waits until the worker has taken and finished every job so far.
    static void settle() {
        // Port 1 is mapped by no test, so this stop takes no mapping away. It queues behind the
        // earlier jobs, and its return means they are done.
        UPnP::StopPortmapping(1, false);
    }
};

} // namespace

TEST_F(upnp_test, no_devices_discovers_once) {
    log_capture cap;
    auto rec = install(std::make_unique<fake_backend>());
    UPnP::TryPortmapping(1234, true);
    UPnP::TryPortmapping(1235, false);
    settle();
    // Two mapping requests and the stop share one search: a search that found nothing is
    // remembered as well.
    EXPECT_EQ(rec->discovers.load(), 1);
    EXPECT_EQ(rec->seen(), std::vector<std::string>{"discover 2000"});
    EXPECT_TRUE(logged(cap, "warning", "No UPnP devices could be found.")) << cap.text();
    // The address after "to" is blank because no description was fetched, and that is where the
    // local address comes from.
    EXPECT_TRUE(logged(cap, "warning", "Failed to map port 1234 to .")) << cap.text();
    EXPECT_TRUE(logged(cap, "warning", "Failed to map port 1235 to .")) << cap.text();
    EXPECT_EQ(cap.text().find("An error occurred"), std::string::npos);
}

TEST_F(upnp_test, discovery_error_is_named) {
    log_capture cap;
    auto fake = std::make_unique<fake_backend>();
    fake->discover_error = -101;
    install(std::move(fake));
    UPnP::TryPortmapping(80, false);
    settle();
    // The fake's error_text turns -101 into "error -101", so this line also shows that the code
    // was passed through the backend for its text.
    EXPECT_TRUE(logged(cap, "warning", "An error occurred trying to discover UPnP devices: error -101")) << cap.text();
    EXPECT_TRUE(logged(cap, "warning", "Failed to map port 80 to .")) << cap.text();
}

TEST_F(upnp_test, gateway_is_found_and_used) {
    log_capture cap;
    auto rec = install(gateway_backend());
    UPnP::TryPortmapping(35689, true);
    UPnP::TryPortmapping(15001, false);
    UPnP::StopPortmapping(35689, true);
    const std::vector<std::string> want{
        "discover 2000",
        "fetch http://b/desc",
        "fetch http://c/desc",
        "gateway <root/> http://c/desc http://c/desc",
        "add 35689 35689 192.168.7.9 [tavrin-emu pf on 192.168.7.9] UDP 3600",
        "add 15001 15001 192.168.7.9 [tavrin-emu pf on 192.168.7.9] TCP 3600",
        "delete 35689 UDP",
    };
    EXPECT_EQ(rec->seen(), want);
    EXPECT_TRUE(logged(cap, "warning", "Error getting info from IGD at http://b/desc.")) << cap.text();
    EXPECT_TRUE(logged(cap, "info", "Successfully mapped port 35689 to 192.168.7.9.")) << cap.text();
    EXPECT_TRUE(logged(cap, "info", "Successfully mapped port 15001 to 192.168.7.9.")) << cap.text();
}

TEST_F(upnp_test, refused_mapping_and_no_valid_gateway) {
    {
        log_capture cap;
        auto fake = gateway_backend();
        // A nonzero result counts as a refusal. The gateway itself was found, so the message below
        // does include the local address.
        fake->add_result = 718;
        install(std::move(fake));
        UPnP::TryPortmapping(9, true);
        settle();
        EXPECT_TRUE(logged(cap, "warning", "Failed to map port 9 to 192.168.7.9.")) << cap.text();
    }
    {
        log_capture cap;
        auto fake = gateway_backend();
        // With no entries left, both gateway fetches fail and none of the devices is usable.
        fake->fetch_results.clear();
        auto rec = install(std::move(fake));
        UPnP::TryPortmapping(10, true);
        UPnP::TryPortmapping(11, true);
        UPnP::StopPortmapping(10, true);
        EXPECT_TRUE(logged(cap, "warning", "Could not find a valid IGD in the discovered UPnP devices.")) << cap.text();
        EXPECT_TRUE(logged(cap, "warning", "Failed to map port 11 to .")) << cap.text();
        EXPECT_EQ(rec->discovers.load(), 1);
        EXPECT_EQ(rec->adds.load(), 0);
        EXPECT_EQ(rec->deletes.load(), 0); // no gateway, nothing to delete
    }
}

TEST_F(upnp_test, jobs_run_one_at_a_time_and_stop_waits) {
    auto fake = gateway_backend();
    fake->delay = 20ms;
    auto rec = install(std::move(fake));
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([t] {
            for (int i = 0; i < 3; ++i) {
                // Ports are 2000 to 2002, 2010 to 2012 and so on, so the 4 callers ask for 12
                // different ports.
                UPnP::TryPortmapping(static_cast<std::uint16_t>(2000 + t * 10 + i), true);
            }
        });
    }
    // Joined before the stop so that all 12 requests are in the queue ahead of it; otherwise the
    // delete might not be the last call.
    for (auto &c : callers) {
        c.join();
    }
    UPnP::StopPortmapping(2000, true);
    // Stop returned only after its delete ran.
    EXPECT_EQ(rec->deletes.load(), 1);
    EXPECT_EQ(rec->seen().back(), "delete 2000 UDP");
    EXPECT_EQ(rec->adds.load(), 12);
    EXPECT_EQ(rec->most_inside.load(), 1);
}

TEST_F(upnp_test, held_mappings_are_renewed_and_given_back) {
    auto rec = install(gateway_backend());
    UPnP::detail::set_renewal_interval(10ms);
    UPnP::TryPortmapping(4000, true);
    UPnP::TryPortmapping(4001, false);
    // Two adds are the first mappings, so reaching six means at least four renewals. The loop
    // gives up after about 2000 * 5 ms, or 10 seconds, instead of hanging.
    for (int i = 0; i < 2000 && rec->adds.load() < 6; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_GE(rec->adds.load(), 6);

    UPnP::StopPortmapping(4000, true);
    // Gives back what is still held. The record is read only after this, when its last entry can
    // be checked.
    UPnP::detail::shut_down();
    const auto seen = rec->seen();
    // After the stop, only 4001 is still held and comes back at shutdown.
    const auto stop = std::find(seen.begin(), seen.end(), "delete 4000 UDP");
    // Must stop the test here: counting from the end of the list would find 0 adds and prove
    // nothing.
    ASSERT_NE(stop, seen.end());
    EXPECT_EQ(seen.back(), "delete 4001 TCP");
    EXPECT_EQ(std::count(stop, seen.end(), "add 4000 4000 192.168.7.9 [tavrin-emu pf on 192.168.7.9] UDP 3600"), 0);
    // One delete comes from the stop for 4000 and one from the shutdown for 4001.
    EXPECT_EQ(rec->deletes.load(), 2);
}

TEST_F(upnp_test, exit_with_a_job_running_ends_cleanly) {
    // This style starts the test binary afresh for the child instead of only forking, since worker
    // threads left by earlier tests would not exist in a forked copy.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process. Its fake takes 200 ms per call, so std::exit comes
    // while mapping work is still going on. Exit code 3 shows the process ended by its own exit
    // and not by a crash or abort, and the two stderr lines show that both ports were given back,
    // in order, on the way out.
    EXPECT_EXIT(
        {
            auto fake = gateway_backend();
            fake->delay = 200ms;
            fake->print_deletes = true;
            UPnP::detail::set_backend(std::move(fake));
            UPnP::TryPortmapping(7000, true);
            UPnP::TryPortmapping(7001, true); // waits for the first
            std::exit(3);                     // while the second runs
        },
        ::testing::ExitedWithCode(3), "deleted 7000 UDP\ndeleted 7001 UDP");
}

TEST_F(upnp_test, real_library_without_a_network) {
    // In a network namespace of its own the process has only a loopback
    // device that is down, so nothing leaves the machine.
    const pid_t probe = fork();
    if (probe == 0) {
        // Tried in a child because a successful unshare would cut the test runner itself off.
        // _exit skips the exit handlers and stream buffers copied from the parent.
        _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(probe, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        GTEST_SKIP() << "cannot make a network namespace here";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child makes its own namespace before the first mapping call, so that threads started
    // later inherit it. Exit code 2 would mean this failed. The pattern accepts either an empty
    // device list or a discovery error, as the library may report a missing network either way,
    // but the failed mapping must follow.
    EXPECT_EXIT(
        {
            if (unshare(CLONE_NEWNET) != 0) {
                std::exit(2);
            }
            auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr);
            sink->set_pattern("%l|%v");
            log::spd_logger = std::make_shared<spdlog::logger>("test", sink);
            log::filterings = std::make_unique<log_filterings>();
            UPnP::detail::set_backend(UPnP::detail::make_miniupnpc_backend());
            UPnP::TryPortmapping(35689, true);
            UPnP::StopPortmapping(35689, true);
            log::spd_logger->flush();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "warning\\|src/emu/common/src/upnp.cpp:[0-9]+ \\[Common\\]: (No UPnP devices could be found\\.|An error "
        "occurred trying to discover UPnP devices: .*)\n.*Failed to map port 35689 to \\.");
}
