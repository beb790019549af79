#pragma once

// The sensor and location servers over the IPC world of the audio tests
// (guard bytes after every descriptor, a frozen event timer), with a system
// that is never started: it only lends the servers its host drivers.

#include "audio_world.h"
#include "support/test_sensor.h"

#include <config/config.h>
#include <kernel/ipc.h>
#include <kernel/scheduler.h>
#include <kernel/state_archive.h>
#include <kernel/thread.h>
#include <system/system.h>

#include <memory>
#include <mutex>

namespace tavrin::sensor_test {

using audio_test::arg_flags;
using audio_test::audio_world;
using audio_test::type_des8;
using audio_test::type_value;
using framework_test::pending;

struct device_world : audio_world {
    config::state conf;
    system_create_components comps;
    std::unique_ptr<tavrin::system> sys;

    explicit device_world(int version = 12)
        : audio_world(version) {
        comps.conf = &conf;
        sys = std::make_unique<tavrin::system>(comps);
    }
    ~device_world() {
        // Sessions and their kept requests go before the system they read.
        timing.stop();
        kern.reset();
    }

    // Another guest thread of the client process, made current while it sends.
    kernel::thread *make_thread(const char *name) {
        auto *t = kern->create<kernel::thread>(mem.get(), &timing, pr, kernel::access_type::local_access, name,
            0x10000, 0x1000, 0x1000, 0x100000, false, 0, 0, 0);
        t->increase_access_count();
        return t;
    }
    void run_as(kernel::thread *t) {
        auto *sched = kern->get_thread_scheduler();
        if (!t->ready_linked) {
            t->state = kernel::thread_state::wait;
            sched->dewait(t);
        }
        sched->switch_context(sched->current_thread(), t);
    }
    s32 call_as(kernel::thread *t, service::session *ss, int function, const ipc_arg &args, u32 slot) {
        run_as(t);
        const s32 code = call(ss, function, args, slot);
        run_as(thr);
        return code;
    }
    void kill(kernel::thread *t) {
        const std::lock_guard<std::mutex> guard(kern->kern_lock);
        t->kill(kernel::entity_exit_type::kill, u"Test", 0);
    }
};

} // namespace tavrin::sensor_test
