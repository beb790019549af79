#pragma once

#include "support/harness.h"

#include <kernel/svc/handlers.h>
#include <kernel/svc/sync.h>

#include <common/log.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>

namespace tavrin::kernel::test {

// Thread priorities that give real priorities 20, 15 and 10 in a class-450 process.
constexpr thread_priority sync_pri_20 = 10;
constexpr thread_priority sync_pri_15 = 400;
constexpr thread_priority sync_pri_10 = 300;

// Keeps every line logged while it lives.
class sync_log_capture {
    std::ostringstream out_;

public:
    sync_log_capture() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink->set_pattern("%l|%v");
        log::spd_logger = std::make_shared<spdlog::logger>("capture", sink);
        log::spd_logger->set_level(spdlog::level::trace);
        log::filterings = std::make_unique<log_filterings>();
    }
    ~sync_log_capture() {
        log::spd_logger.reset();
        log::filterings.reset();
    }
    std::string text() const {
        log::spd_logger->flush();
        return out_.str();
    }
    bool contains(const std::string &needle) const { return text().find(needle) != std::string::npos; }
    // A line of that level whose Kernel message is exactly `message`.
    bool has(const std::string &level, const std::string &message) const {
        std::istringstream in(text());
        const std::string tail = " [Kernel]: " + message;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(level + "|", 0) == 0 && line.size() >= tail.size() &&
                line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
                return true;
            }
        }
        return false;
    }
};

// A kernel harness whose guest calls go through the bridged table entries,
// arguments in r0-r3 of the mock core as the guest would leave them.
struct sync_world {
    kernel_harness h;
    process *pr = nullptr;
    thread *a = nullptr;
    thread *b = nullptr;
    epoc::svc::handler_map handlers;

    explicit sync_world(int ver = 12) : h(ver) {
        epoc::svc::add_sync_handlers(handlers);
        epoc::svc::add_exception_handlers(handlers);
        pr = h.make_process("P", 450);
        a = h.keep(h.make_thread(pr, "a", sync_pri_15));
        b = h.keep(h.make_thread(pr, "b", sync_pri_10));
        h.run_as(a);
    }

    u32 call(const char *name, std::initializer_list<u32> args = {}) {
        u32 i = 0;
        for (u32 v : args) {
            h.core.set_reg(i++, v);
        }
        auto it = handlers.find(name);
        EXPECT_NE(it, handlers.end()) << name;
        if (it != handlers.end()) {
            it->second.func(h.kern.get(), h.kern->crr_process(), &h.core);
        }
        return h.core.get_reg(0);
    }
    s32 calli(const char *name, std::initializer_list<u32> args = {}) { return static_cast<s32>(call(name, args)); }

    // An 8-bit descriptor of kind 0 (length word, then the bytes).
    address put_des(address at, const std::string &text) {
        const u32 word0 = static_cast<u32>(text.size());
        h.mem.write(at, &word0, 4);
        if (!text.empty()) {
            h.mem.write(at + 4, text.data(), text.size());
        }
        return at;
    }

    // The saved R0 of a thread that is not on the core.
    static s32 saved_r0(thread *t) { return static_cast<s32>(t->ctx.cpu_registers[0]); }
};

} // namespace tavrin::kernel::test
