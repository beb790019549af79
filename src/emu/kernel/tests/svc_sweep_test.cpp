// Random executive calls against every installed table: numbers from the
// table, registers random, hostile, a live handle of each object type or a
// pseudo handle. Nothing may crash, touch host memory beside the guest's
// pages, or put a handle into the kernel's table.
//
// Calls per table: 10^5 by default; TAVRIN_SVC_SWEEP_CALLS overrides.
#include "support/harness.h"
#include "support/sentinel_memory.h"

#include <kernel/change_notifier.h>
#include <kernel/chunk.h>
#include <kernel/legacy/sync_object.h>
#include <kernel/libmanager.h>
#include <kernel/library.h>
#include <kernel/msg_queue.h>
#include <kernel/object_ix.h>
#include <kernel/property.h>
#include <kernel/server.h>
#include <kernel/session.h>
#include <kernel/svc_registration.h>
#include <kernel/sync.h>
#include <kernel/timer.h>
#include <kernel/undertaker.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace tavrin::kernel {
namespace {

using test::kernel_harness;

using test::sentinel_memory;

constexpr address unmapped = 0x30000;
constexpr address stack_top = 0x1E000;

// Values a guest would use to break a handler: null, unmapped, straddling a
// page end into nothing, descriptors with lying lengths, negative lengths and
// indices, owner value 2 and the top of the address space.
constexpr std::array<u32, 22> hostile = {0,          unmapped,   0x1FFFE,    0x1FFF8,    0x1FFFC,    0x18000,
                                         0x18100,    0x10FFE,    0xFFFFFFFF, 0xFFFFFFFE, 0x80000000, 0x7FFFFFFF,
                                         2,          1,          3,          4,          0x10,       0xFFFFFFFC,
                                         0xFFFFFFF8, 0xFFFFF000, 0xFFFFFFFD, 0x0FFFFFFF};

// Guest descriptors the hostile addresses point at; put back before each call.
void seed_guest_records(sentinel_memory &mem) {
    // Buffer descriptor whose characters run off the mapped pages.
    mem.set_word(0x1FFF8, (3u << 28) | 0x10);
    mem.set_word(0x1FFFC, 0x7FFFFFFF);
    // Constant descriptor claiming a huge length.
    mem.set_word(0x18000, 0x0FFFFFF);
    // Buffer descriptor, length over its maximum.
    mem.set_word(0x18100, (3u << 28) | 0x0FFFFFFF);
    mem.set_word(0x18104, 0x40);
    // Pointer descriptor (kind 2) pointing at the top page.
    mem.set_word(0x10FFC, (2u << 28) | 0x100);
    // At the top: a descriptor whose body wraps to address 0.
    mem.set_word(0xFFFFFFF8, (3u << 28) | 0x20);
    mem.set_word(0xFFFFFFFC, 0x1000);
}

// The current process and thread as the guest names them.
constexpr u32 current_process_handle = 0xFFFF8000;
constexpr u32 current_thread_handle = 0xFFFF8001;

struct sweep_world {
    kernel_harness h;
    sentinel_memory mem;
    process *pr = nullptr;
    thread *main = nullptr;
    int rebuilds = 0;
    // Handles that pass the handle check: one live object of each type in
    // the caller's tables, and the two pseudo handles.
    std::vector<u32> live;

    explicit sweep_world(int epocver)
        : h(epocver) {
        // The library manager and every process see the sentinel memory.
        h.kern->install_memory(&mem);
        h.kern->set_epoc_version(epocver);
        rebuild();
    }

    // A caller that ended, waits or lost the CPU is replaced by a fresh one.
    void rebuild() {
        pr = h.kern->create<process>(&mem, "sweep" + std::to_string(rebuilds), u"", u"");
        pr->priority = 350;
        main = h.kern->create<thread>(&mem, &h.timing, pr, access_type::local_access, "main", 0x10000, 0x1000,
                                      0x1000, 0x100000, false, 0, 0, 0);
        h.run_as(main);
        rebuilds++;
        seed_live_handles();
    }

    // The objects are made once and held, so a call that closes their last
    // handle cannot free them; each new caller gets its own handles to them.
    std::vector<kernel_obj *> objects;

    void seed_live_handles() {
        kernel_system *k = h.kern.get();
        if (objects.empty()) {
            thread *other = k->create<thread>(&mem, &h.timing, pr, access_type::local_access, "other", 0x10000,
                                              0x1000, 0x1000, 0x100000, false, 0, 0, 0);
            auto *prop = k->create<service::property>();
            auto *svr = k->create<service::server>(nullptr, main, "SweepServer", false, false,
                                                   service::share_mode::share_global);
            objects = {
                other,
                k->create<chunk>(&mem, pr, "sweepchunk", 0, 0x1000, 0x10000, prot::read_write, chunk_type::normal,
                                 chunk_access::local, chunk_attrib::none),
                k->create<library>(nullptr),
                k->create<semaphore>(pr, "sem", 1, access_type::local_access),
                k->create<mutex>(&h.timing, pr, "mut", false, access_type::local_access),
                k->create<legacy::semaphore>("lsem", 1, access_type::local_access),
                k->create<legacy::mutex>("lmut", access_type::local_access),
                k->create<condvar>(&h.timing, pr, "cv", access_type::local_access),
                k->create<timer>(&h.timing, "tmr", access_type::local_access),
                svr,
                k->create<service::session>(svr, 0),
                k->create<change_notifier>(),
                k->create<undertaker>(),
                k->create<msg_queue>("queue", 4, 4),
                k->create<service::property_reference>(prop),
            };
            for (kernel_obj *obj : objects) {
                obj->increase_access_count();
            }
        }
        live = {current_process_handle, current_thread_handle, k->open_handle(pr, owner_type::process)};
        for (kernel_obj *obj : objects) {
            live.push_back(k->open_handle(obj, owner_type::process));
        }
    }

    bool caller_usable() {
        return h.kern->crr_thread() == main && main->exit_type == entity_exit_type::pending &&
               pr->exit_type == entity_exit_type::pending &&
               (main->state == thread_state::run || main->state == thread_state::ready);
    }

    hle::lib_manager &lm() { return *h.kern->get_lib_manager(); }
};

u32 draw(std::mt19937 &rng, const std::vector<u32> &live) {
    switch (rng() % 3) {
    case 0:
        return hostile[rng() % hostile.size()];
    case 1:
        return live[rng() % live.size()];
    default:
        return static_cast<u32>(rng());
    }
}

std::size_t calls_per_table() {
    if (const char *env = std::getenv("TAVRIN_SVC_SWEEP_CALLS")) {
        return std::strtoull(env, nullptr, 10);
    }
    return 100000;
}

struct sweep_result {
    std::size_t calls = 0;
    std::vector<std::string> kernel_handle_makers;
    bool sentinels_intact = true;
};

sweep_result run_sweep(sweep_world &w, u32 seed, std::size_t count) {
    sweep_result out;
    std::vector<u32> numbers;
    for (const auto &[n, entry] : w.lm().get_svc_table()) {
        numbers.push_back(n);
    }
    std::sort(numbers.begin(), numbers.end()); // the map's order is not fixed
    if (numbers.empty()) {
        return out;
    }
    std::mt19937 rng(seed);
    object_ix *kernel_table = w.h.kern->kernel_handles();
    for (std::size_t i = 0; i < count; ++i) {
        const u32 n = numbers[rng() % numbers.size()];
        seed_guest_records(w.mem);
        for (std::size_t r = 0; r < 4; ++r) {
            w.h.core.set_reg(r, draw(rng, w.live));
        }
        // Stack arguments 5 and up.
        for (u32 s = 0; s < 4; ++s) {
            w.mem.set_word(stack_top + s * 4, draw(rng, w.live));
        }
        w.h.core.set_sp(stack_top);
        w.h.core.set_pc(0x10100);
        w.h.core.set_lr(0x10200);
        const u64 before = kernel_table ? kernel_table->object_count() : 0;
        w.lm().call_svc(n);
        out.calls++;
        if (kernel_table && kernel_table->object_count() > before) {
            out.kernel_handle_makers.push_back(w.lm().get_svc_table().at(n).name);
        }
        if (!w.caller_usable()) {
            w.rebuild();
        }
    }
    out.sentinels_intact = w.mem.sentinels_intact();
    return out;
}

struct table_case {
    const char *name;
    int epocver;
    bool belle_fp2;
};

class svc_sweep : public ::testing::TestWithParam<table_case> {};

TEST_P(svc_sweep, random_calls_leave_host_and_kernel_table_alone) {
    const table_case &c = GetParam();
    sweep_world w(c.epocver);
    if (c.belle_fp2) {
        epoc::register_epocv10_belle_fp2(w.lm());
    }
    ASSERT_FALSE(w.lm().get_svc_table().empty());
    // The seeded handles pass the handle check.
    for (u32 handle : w.live) {
        EXPECT_NE(w.h.kern->get_kernel_obj_raw(handle, w.main), nullptr) << std::hex << handle;
    }
    const sweep_result r = run_sweep(w, 0x5EED0000u + static_cast<u32>(c.epocver) + (c.belle_fp2 ? 0x100 : 0), calls_per_table());
    EXPECT_EQ(r.calls, calls_per_table());
    EXPECT_TRUE(r.sentinels_intact);
    for (const auto &name : r.kernel_handle_makers) {
        ADD_FAILURE() << name << " put a handle into the kernel's table";
    }
}

INSTANTIATE_TEST_SUITE_P(tables, svc_sweep,
                         ::testing::Values(table_case{"v6", 2, false}, table_case{"v80", 4, false},
                                           table_case{"v81a", 6, false}, table_case{"v91", 9, false},
                                           table_case{"v94", 12, false}, table_case{"v10", 13, false},
                                           table_case{"belle_fp2", 13, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Found by the sweep: session_share read the guest's handle word through an
// unaligned host pointer. The word is copied now, so any address works.
TEST(svc_sweep_regression, session_share_takes_an_unaligned_handle_address) {
    sweep_world w(12);
    u32 number = 0;
    for (const auto &[n, entry] : w.lm().get_svc_table()) {
        if (entry.name == "session_share") {
            number = n;
        }
    }
    ASSERT_NE(number, 0u);
    for (address at : {0x10FFEu, 0x10FFDu, 0x1FFFCu}) {
        SCOPED_TRACE(at);
        w.mem.set_word(at, 0x12345);
        w.h.core.set_reg(0, at);
        w.h.core.set_reg(1, 1);
        w.lm().call_svc(number);
        EXPECT_EQ(static_cast<s32>(w.h.core.get_reg(0)), -8); // not a session
    }
    EXPECT_TRUE(w.mem.sentinels_intact());
}

// Found by the sweep: message_construct filled the guest's record through an
// unaligned host pointer.
TEST(svc_sweep_regression, message_construct_takes_an_unaligned_buffer) {
    sweep_world w(9); // only the 9.1-9.3 tables have this call
    ASSERT_NE(w.h.kern->get_msg(1), nullptr);
    u32 number = 0;
    for (const auto &[n, entry] : w.lm().get_svc_table()) {
        if (entry.name == "message_construct") {
            number = n;
        }
    }
    ASSERT_NE(number, 0u);
    w.h.core.set_reg(0, 1);
    w.h.core.set_reg(1, 0x10FFE);
    w.lm().call_svc(number);
    u32 first = 0;
    ASSERT_TRUE(w.mem.read(0x10FFE, &first, 4));
    EXPECT_EQ(first, 1u); // the message handle
    EXPECT_TRUE(w.mem.sentinels_intact());
}

// The sentinel check itself: a write that runs past the last mapped page is seen.
TEST(svc_sweep_memory, sentinel_catches_a_run_past_the_mapping) {
    sentinel_memory mem;
    EXPECT_TRUE(mem.sentinels_intact());
    EXPECT_EQ(mem.get_real_pointer(0x20000, 0), nullptr);
    EXPECT_EQ(mem.get_real_pointer(unmapped, 0), nullptr);
    EXPECT_FALSE(mem.write(0x1FFFE, "abcd", 4)); // the page after is unmapped: nothing copied
    EXPECT_TRUE(mem.sentinels_intact());
    auto *last = static_cast<u8 *>(mem.get_real_pointer(0x1FFFF, 0));
    last[1] = 0; // what an unchecked copy would do
    EXPECT_FALSE(mem.sentinels_intact());
}

} // namespace
} // namespace tavrin::kernel
