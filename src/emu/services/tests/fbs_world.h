#pragma once

// A kernel over a real memory model (the server's chunks need one), one
// client thread with a chunk for its request arguments, the font and bitmap
// server and one kernel session to it. Messages go as the executive call
// sends them (see framework_world.h for the argument helpers).

#include "framework_world.h"

#include <services/fbs/fbs.h>

#include <config/config.h>
#include <kernel/chunk.h>
#include <kernel/kernel.h>
#include <kernel/ntimer.h>
#include <kernel/scheduler.h>
#include <mem/memory_system.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace tavrin::fbs_test {

using framework_test::arg_flags;
using framework_test::pending;
using framework_test::type_value;

struct fbs_world {
    test::log_capture log;
    config::state settings;
    ntimer timing{484000000};
    mem::settings mem_conf;
    std::unique_ptr<mem::memory_system_impl> mem;
    std::unique_ptr<kernel_system> kern;
    kernel::process *pr = nullptr;
    kernel::thread *thr = nullptr;
    kernel::chunk *data = nullptr;
    u8 *host = nullptr;
    address base = 0;
    fbs_server *svr = nullptr;
    service::session *ss = nullptr;

    explicit fbs_world(int version = 12) {
        settings.cpu_load_save = false;
        timing.clock()->stop();
        timing.clock()->set_frozen_microseconds(0);
        mem = std::make_unique<mem::memory_system_impl>(nullptr, &mem_conf, mem::mem_model_type_multiple,
            version <= 6);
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
        data = kern->create<kernel::chunk>(mem.get(), pr, "Data", 0, 0x1000, 0x1000, prot::read_write,
            kernel::chunk_type::normal, kernel::chunk_access::local, kernel::chunk_attrib::none);
        host = data ? static_cast<u8 *>(data->host_base()) : nullptr;
        base = data ? data->base(pr) : 0;
        svr = kern->create<fbs_server>(nullptr);
        ss = kern->create<service::session>(svr, 0);
        ss->increase_access_count();
        ss->set_handle(0x4321);
    }
    ~fbs_world() {
        timing.stop();
        kern.reset();
    }
    fbs_world(const fbs_world &) = delete;
    fbs_world &operator=(const fbs_world &) = delete;

    void put(u32 at, u32 v) { std::memcpy(host + at, &v, 4); }
    u32 word(u32 at) const {
        u32 v = 0;
        std::memcpy(&v, host + at, 4);
        return v;
    }
    s32 call(int function, const ipc_arg &args) { return call_on(ss, function, args); }
    // The same over another kernel session of the client.
    s32 call_on(service::session *session, int function, const ipc_arg &args) {
        EXPECT_TRUE(host) << "no argument chunk";
        put(0, pending);
        put(4, 0);
        EXPECT_EQ(session->send_receive(function, args, base), 0);
        svr->process_accepted_msg();
        return static_cast<s32>(word(0));
    }
    // Connects with client version 1.0 and that build (a record in argument
    // 1 before epoc7). Builds below 95 get guest addresses in font records
    // before epoc95.
    s32 connect(u32 build = 100) {
        const u32 version_word = 1 | (0 << 8) | (build << 16);
        put(0x100, framework_test::des_info(0, 4));
        put(0x104, version_word);
        return call(-1, ipc_arg(static_cast<s32>(version_word), static_cast<s32>(base + 0x100),
            arg_flags(0, type_value) | arg_flags(1, framework_test::type_des8)));
    }
    fbscli *session() { return svr->session<fbscli>(ss->unique_id()); }

    // Descriptors in the argument chunk: a constant buffer (kind 0, data at
    // +4) and a modifiable one (kind 3, maximum at +4, data at +8).
    void put_bytes(u32 at, const void *bytes, u32 size) { std::memcpy(host + at, bytes, size); }
    void put_buf_c(u32 at, const void *bytes, u32 size) {
        put(at, framework_test::des_info(0, size));
        put_bytes(at + 4, bytes, size);
    }
    void put_buf(u32 at, const void *bytes, u32 size, u32 max) {
        put(at, framework_test::des_info(3, size));
        put(at + 4, max);
        if (size) {
            put_bytes(at + 8, bytes, size);
        }
    }
    address at(u32 offset) const { return base + offset; }
};

// A bitmap record as the server builds one: the record in the shared heap,
// the data where the server's rule puts it. Null when the heaps refuse.
inline fbsbitmap *make_test_bitmap(fbs_server &svr, u32 width, u32 height, u32 bpp, u32 data_size,
    u32 reserve_rows = 0) {
    const std::lock_guard<std::recursive_mutex> guard(svr.heap_lock);
    auto *record = static_cast<epoc::bitwise_bitmap *>(svr.allocate_general_data_impl(sizeof(epoc::bitwise_bitmap)));
    if (!record) {
        return nullptr;
    }
    const loader::sbm_header h = loader::sbm_header::of_pixels(width, height, bpp, data_size);
    const u32 reserve = reserve_rows * static_cast<u32>(epoc::get_byte_width(static_cast<int>(width),
        static_cast<int>(bpp)));
    const bool large = svr.is_large_bitmap(data_size);
    u8 *block = static_cast<u8 *>(large ? svr.allocate_bitmap_pixels(data_size + reserve)
                                        : svr.allocate_general_data_impl(data_size + reserve));
    if (!block) {
        return nullptr;
    }
    const void *base = large ? static_cast<const void *>(svr.large_base()) : record;
    record->construct(h, epoc::get_display_mode_from_bpp(static_cast<int>(bpp), true), block + reserve, base,
        true, false, 0);
    // The data offset counts from the block start, before the reserve rows.
    record->data_offset = static_cast<s32>((block + reserve - static_cast<const u8 *>(base)) -
        (large ? svr.large_data_offset() : 0));
    record->in_shared_heap = large ? 0 : 1;
    record->post_construct(svr.legacy_level());
    return svr.object_container().make_new<fbsbitmap>(&svr, svr.locate_shared(record), false, false, reserve_rows);
}

} // namespace tavrin::fbs_test
