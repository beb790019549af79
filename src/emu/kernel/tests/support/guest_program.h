#pragma once

// Running the test kit's guest programs on every CPU backend: the image from
// the build, a world that traces every executive call and runs its clock
// from timer event to timer event, and the trace the backends must share.

#include "libmanager_world.h"

#include <guestkit/built_programs.h>
#include <kernel/process.h>

#include <kernel/scheduler.h>
#include <kernel/thread.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace tavrin::kernel::test {

// A guest program's E32 image; empty when it cannot be read.
inline std::vector<u8> read_guest_program(const std::string &name) {
    std::ifstream in(std::string(TAVRIN_GUEST_DIR) + "/" + name + ".e32", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The JIT first: the others are compared with it. All three are part of
// every build, so one that cannot be made is a fault, not a reason to skip.
constexpr arm_emulator_type program_backends[] = {arm_emulator_dynarmic, arm_emulator_dyncom,
                                                  arm_emulator_corvane};

inline const char *backend_name(arm_emulator_type t) {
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

// The log's lines from one of the keys on, in order.
inline std::vector<std::string> traced_calls(const std::string &log_text,
                                             std::initializer_list<const char *> keys = {"Calling SVC "}) {
    std::vector<std::string> calls;
    std::istringstream lines(log_text);
    for (std::string line; std::getline(lines, line);) {
        for (const char *key : keys) {
            const auto at = line.find(key);
            if (at != std::string::npos) {
                calls.push_back(line.substr(at));
                break;
            }
        }
    }
    return calls;
}

struct program_world : lm_world {
    program_world(int version, arm_emulator_type backend, mem::mem_model_type model,
                  config::app_settings *app_settings = nullptr)
        : lm_world(version, backend, model, app_settings) {
        settings.log_svc = true;
        timing.clock()->stop();
        timing.clock()->set_frozen_microseconds(0);
    }

    // The system loop; when every thread waits, the clock jumps to the next
    // timer event, and the run ends when none is pending.
    void run(int max_steps = 2000) {
        const std::lock_guard<std::mutex> guard(kern->kern_lock);
        kern->get_thread_scheduler()->reschedule();
        for (int step = 0; step < max_steps; ++step) {
            thread *t = kern->crr_thread();
            if (!t) {
                kern->kern_lock.unlock();
                const auto [next, pending] = timing.advance();
                if (pending) {
                    now_ += next;
                    timing.clock()->set_frozen_microseconds(now_);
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

private:
    u64 now_ = 0;
};

struct program_outcome {
    bool ran = false;
    entity_exit_type type = entity_exit_type::pending;
    s32 reason = 0;
    std::u16string category;
    std::vector<std::string> calls;
};

// Spawns the program from C: and runs it to its end. setup runs once the
// drives are in place; before_run once the process exists. A world that
// cannot be built or a program that does not spawn fails the test; ran
// stays false then. The kernel reads the per-application settings given.
inline program_outcome run_program(const std::string &name, int version, arm_emulator_type backend,
                                   mem::mem_model_type model, const std::function<void(program_world &)> &setup = {},
                                   const std::function<void(process *)> &before_run = {},
                                   config::app_settings *app_settings = nullptr) {
    program_outcome out;
    const auto image = read_guest_program(name);
    if (image.empty()) {
        ADD_FAILURE() << "cannot read the image of guest program " << name;
        return out;
    }
    tavrin::test::log_capture log;
    program_world w(version, backend, model, app_settings);
    if (!w.has_cpu()) {
        ADD_FAILURE() << "the " << backend_name(backend) << " backend could not be made";
        return out;
    }
    w.put_c("sys/bin/" + name + ".exe", image);
    w.restart();
    if (setup) {
        setup(w);
        if (::testing::Test::HasFatalFailure()) {
            return out;
        }
    }
    process *pr = w.kern->spawn_new_process(guest_path::from_utf8("C:\\sys\\bin\\" + name + ".exe"), u"", 0, 0);
    if (!pr) {
        ADD_FAILURE() << "guest program " << name << " did not spawn; log:\n" << log.text();
        return out;
    }
    pr->increase_access_count();
    if (before_run) {
        before_run(pr);
    }
    pr->run();
    w.run();
    out.ran = true;
    out.type = pr->exit_type;
    out.reason = pr->exit_reason;
    out.category = pr->exit_category;
    out.calls = traced_calls(log.text());
    return out;
}

// Runs the program on every backend that exists here: each must end with a
// panic of the reason and category given (a program's way of saying every
// step saw what it expected), making the JIT's executive calls in the JIT's
// order.
inline void expect_same_run_everywhere(const std::string &name, int version, mem::mem_model_type model,
                                       const std::u16string &category, s32 reason = 42,
                                       const std::function<void(program_world &)> &setup = {},
                                       const std::function<void(process *)> &before_run = {}) {
    TAVRIN_REQUIRE_GUEST_PROGRAMS(TAVRIN_GUEST_DIR, {name + ".e32"});
    std::map<arm_emulator_type, program_outcome> results;
    for (arm_emulator_type backend : program_backends) {
        SCOPED_TRACE(backend_name(backend));
        program_outcome o = run_program(name, version, backend, model, setup, before_run);
        if (!o.ran) {
            continue; // the failure is reported
        }
        EXPECT_EQ(o.type, entity_exit_type::panic);
        EXPECT_EQ(o.reason, reason);
        EXPECT_EQ(o.category, category);
        EXPECT_FALSE(o.calls.empty());
        results.emplace(backend, std::move(o));
    }
    if (!results.contains(arm_emulator_dynarmic)) {
        return;
    }
    const auto &reference = results.at(arm_emulator_dynarmic).calls;
    for (const auto &[backend, o] : results) {
        SCOPED_TRACE(backend_name(backend));
        EXPECT_EQ(o.calls, reference);
    }
}

} // namespace tavrin::kernel::test
