// The device and debug calls with hostile registers, from a trusted caller so
// that the debug memory commands run their whole way, with devices, a HAL
// and a dispatcher installed. Guest pages are separate host blocks: a run
// past a checked page is caught by the address sanitizer.
#include "svc_device_support.h"

#include <kernel/svc/debug_calls.h>

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::kernel;

namespace {

struct svc_debug_hostile : test::device_world {
    svc_debug_hostile()
        : device_world(5) {
        epoc::svc::add_debug_handlers(calls);
        pr->flags |= 1;
        auto &n = h.kern->neighbours();
        n.do_hal = [](u32, u32, process *, address, address) { return 0; };
        n.do_hal_by_data_num = [](u32, process *, address) { return 0; };
        n.dispatcher_do_resolve = [](u32) {};
        n.dispatcher_do_event_add = [](const u8 *, std::size_t) {};
        // Descriptors whose lengths lie: one that claims the whole 24 bits
        // and ends on the last mapped page, one whose room runs to 4 GiB.
        h.mem.set_word(0x1FFF8, (3u << 28) | 0xFFFFFF);
        h.mem.set_word(0x1FFFC, 0xFFFFFF);
        h.mem.set_word(0x11000, (3u << 28) | 0x100);
        h.mem.set_word(0x11004, 0xFFFFFFFF);
        h.mem.set_word(0x11800, (2u << 28) | 0x40);
        h.mem.set_word(0x11804, 0x40);
        h.mem.set_word(0x11808, 0x1FFF0); // data straddles the end of the mapping
        // Command headers: read, write and print, on the main thread.
        const u32 id = static_cast<u32>(main_thr->unique_id());
        for (u32 i = 0; i < 3; ++i) {
            h.mem.set_word(0x12000 + 8 * i, std::array<u32, 3>{8, 9, 14}[i]);
            h.mem.set_word(0x12004 + 8 * i, id);
        }
        put_name8("ecomm", 0x13000);
        h.mem.set_word(0x13100, version_word(1, 0, 0));
    }
};

TEST_F(svc_debug_hostile, random_calls_stay_in_bounds) {
    h.mem.set_word(0x13200, 5);
    h.mem.write(0x13204, "ecomm", 5);
    const u32 chn = call("logical_channel_create", 0x13200, 0x13100, 0);
    ASSERT_GT(static_cast<s32>(chn), 0);

    const std::vector<u32> values = {0,          0x900000,   0x1FFFE,    0x1FFFC,    0x1FFF8, 0x1FFF0, 0x10FFE,
                                     0x11000,    0x11800,    0x12000,    0x12008,    0x12010, 0x13000, 0x13100,
                                     chn,        4,          8,          2,          0xFFFFFFFF,
                                     0xFFFFFFFE, 0xFFFFFFFC, 0x80000000, 0x7FFFFFFF, 0x1000,
                                     static_cast<u32>(main_thr->unique_id()), 0xFFFF8000, 0xFFFF8001};
    std::vector<std::string> names;
    for (const auto &[name, entry] : calls) {
        names.push_back(name);
    }
    std::mt19937 gen(1234);
    std::uniform_int_distribution<std::size_t> pick(0, values.size() - 1);
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        for (int i = 0; i < 3000; ++i) {
            h.core.set_pc(values[pick(gen)]);
            call(name, values[pick(gen)], values[pick(gen)], values[pick(gen)], values[pick(gen)]);
        }
    }
    // The descriptor over the last mapped page still holds its header.
    EXPECT_EQ(h.mem.word(0x1FFF8), (3u << 28) | 0xFFFFFF);
}

TEST_F(svc_debug_hostile, debug_memory_at_the_edges) {
    // A read of 0x20 bytes at 0x1FFF0 stops at the end of the mapping: -6,
    // and the descriptor is left as it was.
    h.mem.set_word(0x11008, 0x5A5A5A5A);
    EXPECT_EQ(static_cast<s32>(call("debug_command_execute", 0x12000, 0x1FFF0, 0x11000, 0x20)), -6);
    EXPECT_EQ(h.mem.word(0x11008), 0x5A5A5A5Au);
    // The same count ending exactly at the last byte works, in both directions.
    EXPECT_EQ(call("debug_command_execute", 0x12000, 0x1FFE0, 0x11000, 0x20), 0u);
    EXPECT_EQ(call("debug_command_execute", 0x12008, 0x1FFE0, 0x11000, 0x20), 0u);
    // A descriptor whose data straddles the end of the mapping.
    EXPECT_EQ(static_cast<s32>(call("debug_command_execute", 0x12000, 0x10000, 0x11800, 0x20)), -6);
    EXPECT_EQ(static_cast<s32>(call("debug_command_execute", 0x12008, 0x10000, 0x11800, 0x20)), -6);
    // The 16 MiB claim of the print reads nothing.
    EXPECT_EQ(call("debug_command_execute", 0x12010, 0x1FFF8), 0u);
    // Overlapping source and destination in one process copy intact.
    for (u32 i = 0; i < 0x40; ++i) {
        h.mem.write(0x14000 + i, &i, 1);
    }
    h.mem.set_word(0x11800 + 8, 0x14010);
    EXPECT_EQ(call("debug_command_execute", 0x12000, 0x14000, 0x11800, 0x30), 0u);
    for (u32 i = 0; i < 0x30; ++i) {
        u8 b = 0;
        h.mem.read(0x14010 + i, &b, 1);
        ASSERT_EQ(b, i) << i;
    }
}

} // namespace
