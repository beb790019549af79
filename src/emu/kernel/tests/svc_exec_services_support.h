/*
 * Supplies the common ground for tests of the executor functions: a small kernel with one running
 * thread, fixed guest addresses, a captured log and helpers for descriptors and handles. A test
 * writes its input into guest memory, runs a function through call(), and reads back the status,
 * the return value and the number of signals. Handles come back through a descriptor at
 * handle_des, which has to be reset before a call if the test wants to tell a new handle from an
 * old one.
 */
#pragma once

#include "support/harness.h"

#include <common/log.h>
#include <kernel/svc/executor.h>
#include <kernel/svc/executor_services.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <string>

namespace tavrin::kernel::test {

// A first-generation (epoc80) process "app" with its running thread "Main"
// over flat memory (0x10000-0x1FFFF), a log capture and callers of the
// executor functions by their registered names.
class exec_services_fixture : public ::testing::Test {
protected:
    kernel_harness h;
    process *pr = nullptr;
    thread *main = nullptr;
    std::ostringstream log_out;

    // The addresses lie 0x100 apart inside the mapped range, so larger test data at scratch runs
    // into other_status after 0x100 bytes. The address called unmapped is beyond the last mapped
    // byte, 0x1FFFF.
    static constexpr address status_at = 0x10100;
    static constexpr address handle_des = 0x10200;
    static constexpr address name_des = 0x10300;
    static constexpr address scratch = 0x10400;
    static constexpr address other_status = 0x10500;
    static constexpr address unmapped = 0x30000;
    static constexpr u32 pending = 0x80000001u;
    static constexpr u32 untouched = 0xDEADBEEFu;
    static constexpr u32 to_thread = epoc::executor_owner_bit;

    explicit exec_services_fixture(int epocver = 5)
        : h(epocver) {}

    void SetUp() override {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_out);
        // Only the message text is kept, without time or level, so tests can search for the exact
        // line.
        sink->set_pattern("%v");
        log::spd_logger = std::make_shared<spdlog::logger>("test", sink);
        log::spd_logger->set_level(spdlog::level::trace);
        log::filterings = std::make_unique<log_filterings>();
        pr = h.keep(h.make_process("app"));
        main = h.keep(h.make_thread(pr, "Main"));
        h.run_as(main);
        reset_handle_des();
    }
    void TearDown() override {
        // The logger is global and its sink writes into log_out, a member of this fixture; it has
        // to go before the stream does.
        log::spd_logger.reset();
        log::filterings.reset();
    }

    std::string log_text() {
        log::spd_logger->flush();
        return log_out.str();
    }

    struct outcome {
        int result = 0;
        s32 status = 0;
        s32 signals = 0;
    };

    // Runs the registered function as the executor would, from the current
    // thread, with the status at `status`.
    outcome call(const std::string &name, epoc::zuv1_executor record, u32 function = 0,
                 address status = status_at) {
        // Taken before the call, because the function may kill this thread or its process and the
        // signals still have to be counted on it.
        thread *caller = h.kern->crr_thread();
        h.mem.set_word(status, pending);
        const s32 before = caller->request_count();
        epoc::request_status st{status};
        outcome out;
        out.result = epoc::svc::all_executor_functions().at(name)(h.kern.get(), function, &record, &st, caller);
        out.status = static_cast<s32>(h.mem.word(status));
        // A difference, since earlier calls have already raised the count. It includes other
        // requests of the caller that the function completes.
        out.signals = caller->request_count() - before;
        return out;
    }

    u32 word(address at) { return h.mem.word(at); }
    s32 sword(address at) { return static_cast<s32>(h.mem.word(at)); }
    void put(address at, u32 v) { h.mem.set_word(at, v); }

    // The descriptor that receives handles: a 4-byte buffer (kind 3) whose
    // characters start at +8.
    void reset_handle_des() {
        // The kind sits in the top four bits and the current length, 0, below it; the next word is
        // the maximum of 4 bytes.
        put(handle_des, 3u << 28);
        put(handle_des + 4, 4);
        put(handle_des + 8, untouched);
    }
    u32 returned_handle() { return word(handle_des + 8); }

    // A constant 16-bit descriptor (kind 0).
    address put_name16(address at, const std::u16string &text) {
        // With kind 0 the first word is simply the number of characters, and the text follows at
        // +4 with two bytes each.
        put(at, static_cast<u32>(text.size()));
        if (!text.empty()) {
            h.mem.write(at + 4, text.data(), text.size() * 2);
        }
        return at;
    }

    u32 handle_of(kernel_obj *obj, owner_type owner = owner_type::process) {
        return h.kern->open_handle(obj, owner);
    }
    kernel_obj *object_in_process(u32 handle) { return pr->process_handles.get_object(handle); }
    kernel_obj *object_in_thread(u32 handle, thread *thr = nullptr) {
        // Without a thread the search is in Main's table, even when a test has switched to another
        // thread.
        return (thr ? thr : main)->thread_handles.get_object(handle);
    }
};

} // namespace tavrin::kernel::test
