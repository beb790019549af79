#pragma once

// A kernel over a real memory model (the servers' chunks need one), the
// deterministic test audio driver, and one client thread whose request
// arguments lie in a chunk of its process. Every descriptor the test hands
// out is followed by guard bytes, checked at the end: a server that writes
// past what a descriptor holds, or reads past it into a value that matters,
// shows up. Messages go as the executive call sends them.

#include "framework_world.h"
#include "support/test_audio.h"

#include <config/config.h>
#include <kernel/chunk.h>
#include <kernel/kernel.h>
#include <kernel/msg_queue.h>
#include <kernel/ntimer.h>
#include <kernel/scheduler.h>
#include <kernel/session.h>
#include <mem/memory_system.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace tavrin::audio_test {

using framework_test::arg_flags;
using framework_test::des_info;
using framework_test::pending;
using framework_test::type_des8;
using framework_test::type_value;

constexpr u8 guard_byte = 0xA5;
constexpr u32 guard_size = 16;
constexpr u32 arena_size = 0x40000;

struct audio_world {
    test::log_capture log;
    config::state settings;
    ntimer timing{484000000};
    mem::settings mem_conf;
    std::unique_ptr<mem::memory_system_impl> mem;
    drivers::test::test_audio_driver audio{44100};
    std::unique_ptr<kernel_system> kern;
    kernel::process *pr = nullptr;
    kernel::thread *thr = nullptr;
    kernel::chunk *data = nullptr;
    u8 *host = nullptr;
    address base = 0;
    // Next free byte of the arena; the first 0x100 bytes hold status words.
    u32 next = 0x100;
    std::vector<std::pair<u32, u32>> guards;
    u64 now = 0;

    explicit audio_world(int version = 12, bool report_underflow = false) {
        settings.cpu_load_save = false;
        settings.report_mmfdev_underflow = report_underflow;
        timing.clock()->stop();
        timing.clock()->set_frozen_microseconds(0);
        mem = std::make_unique<mem::memory_system_impl>(nullptr, &mem_conf, mem::mem_model_type_multiple, false);
        kern = std::make_unique<kernel_system>(&timing, nullptr, &settings);
        kern->install_memory(mem.get());
        kern->set_epoc_version(version);
        service::install_framework();
        pr = kern->create<kernel::process>(mem.get(), "Client", u"", u"");
        pr->increase_access_count();
        thr = kern->create<kernel::thread>(mem.get(), &timing, pr, kernel::access_type::local_access, "Main",
            0x10000, 0x1000, 0x1000, 0x100000, false, 0, 0, 0);
        thr->increase_access_count();
        auto *sched = kern->get_thread_scheduler();
        thr->state = kernel::thread_state::wait;
        sched->dewait(thr);
        sched->switch_context(sched->current_thread(), thr);
        data = kern->create<kernel::chunk>(mem.get(), pr, "Data", 0, arena_size, arena_size, prot::read_write,
            kernel::chunk_type::normal, kernel::chunk_access::local, kernel::chunk_attrib::none);
        host = data ? static_cast<u8 *>(data->host_base()) : nullptr;
        base = data ? data->base(pr) : 0;
    }
    ~audio_world() {
        audio.stop_pulling();
        timing.stop();
        kern.reset();
    }
    audio_world(const audio_world &) = delete;
    audio_world &operator=(const audio_world &) = delete;

    service::session *open(service::server *svr) {
        auto *ss = kern->create<service::session>(svr, 4);
        ss->increase_access_count();
        return ss;
    }

    void put(u32 at, u32 v) { std::memcpy(host + at, &v, 4); }
    u32 word(u32 at) const {
        u32 v = 0;
        std::memcpy(&v, host + at, 4);
        return v;
    }
    address at(u32 offset) const { return base + offset; }
    s32 status(u32 slot) const { return static_cast<s32>(word(slot * 8)); }

    // Sends as the executive call does with its status in slot `slot`
    // (0 to 31) and lets the server answer; the status afterwards.
    s32 call(service::session *ss, int function, const ipc_arg &args, u32 slot = 0) {
        EXPECT_TRUE(host) << "no argument chunk";
        put(slot * 8, pending);
        put(slot * 8 + 4, 0);
        // Requests run under the kernel lock, which the audio callbacks try.
        const std::lock_guard<std::mutex> guard(kern->kern_lock);
        EXPECT_EQ(ss->send_receive(function, args, at(slot * 8)), 0);
        ss->get_server()->process_accepted_msg();
        return status(slot);
    }
    s32 connect(service::session *ss) {
        return call(ss, -1, ipc_arg(static_cast<s32>(0x00030201), arg_flags(0, type_value)));
    }

    // Room of `size` bytes followed by guard bytes.
    u32 reserve(u32 size) {
        const u32 offset = next;
        next = (next + size + guard_size + 3) & ~3u;
        EXPECT_LE(next, arena_size) << "argument arena full";
        std::memset(host + offset + size, guard_byte, guard_size);
        guards.emplace_back(offset + size, guard_size);
        return offset;
    }
    // A modifiable buffer descriptor (kind 3: length, maximum, data) holding
    // `bytes` with room for `max`; its offset.
    u32 des_buf(const void *bytes, u32 size, u32 max) {
        const u32 offset = reserve(8 + max);
        put(offset, des_info(3, size));
        put(offset + 4, max);
        std::memset(host + offset + 8, 0, max);
        if (size) {
            std::memcpy(host + offset + 8, bytes, size);
        }
        return offset;
    }
    template <typename T>
    u32 des_record(const T &record, u32 max = sizeof(T)) {
        return des_buf(&record, std::min<u32>(sizeof(T), max), max);
    }
    // A constant buffer descriptor (kind 0: length, data).
    u32 des_const(const void *bytes, u32 size) {
        const u32 offset = reserve(4 + size);
        put(offset, des_info(0, size));
        std::memcpy(host + offset + 4, bytes, size);
        return offset;
    }
    template <typename T>
    T read_buf(u32 des) const {
        T value{};
        std::memcpy(&value, host + des + 8, sizeof(T));
        return value;
    }
    u32 buf_length(u32 des) const { return word(des) & 0xFFFFFF; }

    // A kernel snapshot brings the arena back as it was: the guards of the
    // descriptors made since (those from `first` on) are laid again.
    void lay_guards_from(std::size_t first) {
        for (std::size_t i = first; i < guards.size(); ++i) {
            std::memset(host + guards[i].first, guard_byte, guards[i].second);
        }
    }
    bool guards_intact() const {
        for (const auto &[offset, size] : guards) {
            for (u32 i = 0; i < size; ++i) {
                if (host[offset + i] != guard_byte) {
                    return false;
                }
            }
        }
        return true;
    }

    // A message queue of 40-byte items with a handle in the client thread.
    std::pair<kernel::msg_queue *, u32> make_queue(u32 count = 16) {
        auto *q = kern->create<kernel::msg_queue>("DevSoundEvents", 40, count);
        const u32 handle = kern->open_handle_with_thread(thr, q, kernel::owner_type::thread);
        return {q, handle};
    }

    void advance(u64 us) {
        now += us;
        timing.clock()->set_frozen_microseconds(now);
        timing.advance();
    }
};

} // namespace tavrin::audio_test
