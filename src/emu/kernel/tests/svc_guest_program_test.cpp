// A guest program built against the real numbering tables (its executive
// calls come from the numbering file), run through the library manager's
// installed table: threads, semaphores, mutexes, condition variables, a timed
// wait and a leave, on both memory models and on the JIT and the
// interpreters. Every backend must make the same executive calls in the same
// order.
#include "libmanager_world.h"
#include "support/echo_server.h"

#include <kernel/scheduler.h>
#include <kernel/thread.h>


#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

using namespace tavrin;
using namespace tavrin::kernel;
using tavrin::kernel::test::lm_world;

namespace {

std::vector<u8> read_guest_program(const std::string &name) {
    std::ifstream in(std::string(TAVRIN_GUEST_DIR) + "/" + name + ".e32", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct program_world : lm_world {
    program_world(int version, arm_emulator_type backend, mem::mem_model_type model)
        : lm_world(version, backend, model) {
        settings.log_svc = true;
        timing.clock()->stop();
        timing.clock()->set_frozen_microseconds(0);
    }

    // The system loop with a clock that jumps to the next timer event when
    // every thread waits.
    void run(int max_steps = 2000) {
        const std::lock_guard<std::mutex> guard(kern->kern_lock);
        kern->get_thread_scheduler()->reschedule();
        u64 now = 0;
        for (int step = 0; step < max_steps; ++step) {
            thread *t = kern->crr_thread();
            if (!t) {
                kern->kern_lock.unlock();
                const auto [next, pending] = timing.advance();
                if (pending) {
                    now += next;
                    timing.clock()->set_frozen_microseconds(now);
                    timing.advance();
                }
                kern->kern_lock.lock();
                if (!pending) {
                    break;
                }
                kern->get_thread_scheduler()->reschedule();
                continue;
            }
            kern->kern_lock.unlock();
            cpu->run(20000);
            kern->kern_lock.lock();
            t->add_ticks(static_cast<int>(cpu->get_num_instruction_executed()));
            kern->get_thread_scheduler()->reschedule();
        }
    }
};

struct outcome {
    bool ran = false;
    entity_exit_type type = entity_exit_type::pending;
    s32 reason = 0;
    std::u16string category;
    std::vector<std::string> calls;
};

outcome run_program(const std::string &name, int version, arm_emulator_type backend, mem::mem_model_type model,
                    const std::function<void(program_world &)> &setup = {}) {
    outcome out;
    const auto image = read_guest_program(name);
    if (image.empty()) {
        return out;
    }
    tavrin::test::log_capture log;
    program_world w(version, backend, model);
    if (!w.has_cpu()) {
        return out;
    }
    w.put_c("sys/bin/" + name + ".exe", image);
    w.restart();
    if (setup) {
        setup(w);
    }
    process *pr = w.kern->spawn_new_process(guest_path::from_utf8("C:\\sys\\bin\\" + name + ".exe"), u"", 0, 0);
    if (!pr) {
        return out;
    }
    pr->increase_access_count();
    pr->run();
    w.run();
    out.ran = true;
    out.type = pr->exit_type;
    out.reason = pr->exit_reason;
    out.category = pr->exit_category;
    std::istringstream lines(log.text());
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find("Calling SVC ");
        if (at != std::string::npos) {
            out.calls.push_back(line.substr(at));
        }
    }
    return out;
}

const char *backend_name(arm_emulator_type t) {
    switch (t) {
    case arm_emulator_dynarmic:
        return "dynarmic";
    case arm_emulator_dyncom:
        return "dyncom";
    case arm_emulator_corvane:
        return "corvane";
    default:
        return "other";
    }
}

using params = std::tuple<int, mem::mem_model_type>;

// Runs the program on every backend that exists here: each must end with a
// panic of reason 42 (every step saw what it expected; otherwise the reason
// is the failing step) and the category given, making the JIT's executive
// calls in the JIT's order.
void expect_same_run_everywhere(const std::string &name, int version, mem::mem_model_type model,
                                const std::u16string &category,
                                const std::function<void(program_world &)> &setup = {}) {
    if (read_guest_program(name).empty()) {
        GTEST_SKIP() << "guest program " << name << " was not built";
    }
    std::map<arm_emulator_type, outcome> results;
    for (arm_emulator_type backend : {arm_emulator_dynarmic, arm_emulator_dyncom, arm_emulator_corvane}) {
        SCOPED_TRACE(backend_name(backend));
        outcome o = run_program(name, version, backend, model, setup);
        if (!o.ran) {
            continue;
        }
        EXPECT_EQ(o.type, entity_exit_type::panic);
        EXPECT_EQ(o.reason, 42);
        EXPECT_EQ(o.category, category);
        EXPECT_FALSE(o.calls.empty());
        results.emplace(backend, std::move(o));
    }
    if (!results.contains(arm_emulator_dynarmic)) {
        GTEST_SKIP() << "no Dynarmic backend";
    }
    const auto &reference = results.at(arm_emulator_dynarmic).calls;
    for (const auto &[backend, o] : results) {
        SCOPED_TRACE(backend_name(backend));
        EXPECT_EQ(o.calls, reference);
    }
}

class svc_guest_program : public ::testing::TestWithParam<params> {};

TEST_P(svc_guest_program, threads_and_synchronisation_end_with_the_asked_panic) {
    const auto [version, model] = GetParam();
    expect_same_run_everywhere(version == 12 ? "sync_threads_v94" : "sync_threads_v95", version, model, u"SyncTest");
}

TEST_P(svc_guest_program, client_talks_to_the_host_echo_server_and_to_its_server_thread) {
    const auto [version, model] = GetParam();
    if (version != 12) {
        GTEST_SKIP() << "built for the 9.4 table";
    }
    expect_same_run_everywhere("ipc_threads_v94", version, model, u"IpcTest", [](program_world &w) {
        w.kern->create<tavrin::kernel::test::echo_server>();
    });
}

INSTANTIATE_TEST_SUITE_P(versions_and_models, svc_guest_program,
                         ::testing::Combine(::testing::Values(12, 13),
                                            ::testing::Values(mem::mem_model_type_multiple,
                                                              mem::mem_model_type_flexible)),
                         [](const ::testing::TestParamInfo<params> &info) {
                             return std::string(std::get<0>(info.param) == 12 ? "epoc94" : "epoc95") +
                                    (std::get<1>(info.param) == mem::mem_model_type_multiple ? "_multiple"
                                                                                             : "_flexible");
                         });

} // namespace
