/*
 * Gives kernel-call tests a ready process with a running thread, helpers that lay out guest
 * descriptors in memory, and a way to call a bridged handler by name. SetUp installs the capturing
 * logger before it makes the process and thread, so log output from that point is readable through
 * log_text. The descriptor writers return the address they were given, which lets a test pass them
 * straight into a call.
 */
#pragma once

#include "support/harness.h"

#include <common/log.h>
#include <kernel/svc/handlers.h>
#include <kernel/svc/process_calls.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <array>
#include <cstring>
#include <sstream>
#include <string>

namespace tavrin::kernel::test {

// A process with one running thread over flat memory (0x10000-0x1FFFF
// mapped), a log capture and guest descriptor writers.
class svc_process_fixture : public ::testing::Test {
protected:
    kernel_harness h;
    process *pr = nullptr;
    thread *main = nullptr;
    std::ostringstream log_out;

    static constexpr address scratch = 0x18000;
    static constexpr address unmapped = 0x30000;

    explicit svc_process_fixture(int epocver = 12)
        : h(epocver) {}

    void SetUp() override {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_out);
        // Message text alone, without time or level, so tests can search for exact wording.
        sink->set_pattern("%v");
        log::spd_logger = std::make_shared<spdlog::logger>("test", sink);
        log::spd_logger->set_level(spdlog::level::trace);
        log::filterings = std::make_unique<log_filterings>();
        pr = h.make_process("app");
        main = h.make_thread(pr, "main");
        h.run_as(main);
    }
    void TearDown() override {
        // The sink writes into log_out, a member of this fixture, so the global logger must let go
        // of it before the fixture is destroyed.
        log::spd_logger.reset();
        log::filterings.reset();
    }

    std::string log_text() {
        log::spd_logger->flush();
        return log_out.str();
    }

    u32 handle_of(kernel_obj *obj) { return h.kern->open_handle(obj, owner_type::process); }

    void put(address at, u32 v) { h.mem.set_word(at, v); }
    u32 word(address at) { return h.mem.word(at); }
    // A failed write ends this helper, not the test that called it, because ASSERT returns from
    // the function it stands in.
    void put_bytes(address at, const void *data, u32 size) { ASSERT_TRUE(h.mem.write(at, data, size)); }
    std::string bytes_at(address at, u32 size) {
        std::string s(size, '\0');
        h.mem.read(at, s.data(), size);
        return s;
    }

    // A modifiable buffer descriptor (kind 3): characters at at + 8.
    address make_buf(address at, u32 max_length, u32 length = 0) {
        put(at, (3u << 28) | length);
        put(at + 4, max_length);
        return at;
    }
    // A constant buffer descriptor (kind 0) holding bytes.
    address make_const8(address at, const std::string &text) {
        put(at, static_cast<u32>(text.size()));
        if (!text.empty()) {
            put_bytes(at + 4, text.data(), static_cast<u32>(text.size()));
        }
        return at;
    }
    address make_const16(address at, const std::u16string &text) {
        put(at, static_cast<u32>(text.size()));
        if (!text.empty()) {
            // The length word counts characters while the copy counts bytes, two for each UTF-16
            // unit.
            put_bytes(at + 4, text.data(), static_cast<u32>(text.size() * 2));
        }
        return at;
    }
};

// Runs a bridged entry of the map with R0-R3 as given; answers R0 after it.
inline u32 call_entry(kernel_harness &h, const epoc::svc::handler_map &map, process *pr, const std::string &name,
                      const std::array<u32, 4> &regs) {
    for (std::size_t i = 0; i < 4; ++i) {
        h.core.set_reg(i, regs[i]);
    }
    auto it = map.find(name);
    EXPECT_NE(it, map.end()) << name;
    // EXPECT does not stop the function, so a missing name needs this guard; the caller then gets
    // back regs[0].
    if (it != map.end()) {
        it->second.func(h.kern.get(), pr, &h.core);
    }
    return h.core.get_reg(0);
}

} // namespace tavrin::kernel::test
