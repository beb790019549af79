// The HAL groups and attributes as the kernel's calls reach them, driven
// from the host through the kernel's hooks on the real world: records
// against the window server's screen and the device, the descriptor checks,
// the log lines, and the answers without a window server.

#include "ldd_world.h"

#include <support/log_capture.h>

#include <kernel/ntimer.h>
#include <loader/rom.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace tavrin;
using tavrin::ldd_test::ldd_options;
using tavrin::ldd_test::ldd_world;

namespace {

// A field the call never writes still reads as this pattern, so it can be told apart from a field
// written as 0. A half-written word shows too: 0xABAB0808 means that just its low two bytes were
// set.
constexpr u32 untouched = 0xABABABAB;
// The kind sits in the top four bits of a descriptor's first word and the length in the bits
// below, so a buffer of length 24 starts with 0x30000018.
constexpr u32 buf_kind = 0x30000000;
constexpr u32 ptr_kind = 0x20000000;
constexpr u32 const_kind = 0x00000000;

// A descriptor at the start of the scratch page: header words, then its data
// filled with the untouched pattern.
struct scratch_des {
    address header;
    address data;
};

// The data starts at +4 for a constant descriptor (length word alone), at +8 for a buffer (length
// and max), and at +0x100 for a pointer descriptor, whose third word holds that address. Every
// descriptor is built at scratch_base, so a new one overwrites the last: read the results before
// making another.
scratch_des make_buf(ldd_world &w, u32 max, u32 length = 0, u32 kind = buf_kind) {
    const address header = w.scratch_base;
    address data = header + 8;
    if (kind == ptr_kind) {
        data = header + 0x100;
        w.put_words(header, {kind | length, max, data});
    } else if (kind == const_kind) {
        data = header + 4;
        w.put_words(header, {kind | length});
    } else {
        w.put_words(header, {kind | length, max});
    }
    // Fills 512 bytes whatever max says, so a write past max is visible too. The fill ends below
    // +0x400, which leaves the words that tests keep at +0x400 and +0x800 intact.
    for (u32 i = 0; i < 128; ++i) {
        w.put(data + 4 * i, untouched);
    }
    return {header, data};
}

std::vector<u32> words_at(ldd_world &w, address at, std::size_t count) {
    std::vector<u32> out;
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(w.word(at + static_cast<address>(4 * i)));
    }
    return out;
}

struct hal_world : ldd_world {
    explicit hal_world(bool with_winserv = true)
        : ldd_world(ldd_options{.winserv = with_winserv, .programs = {{"hal_v94.e32", "hal94.exe"}}}) {
        // No caller is made in a world that failed to boot, so tests must assert caller_ok before
        // they use the process or the scratch page.
        caller_ok = ready && make_caller(u"C:\\sys\\bin\\hal94.exe");
    }
    bool caller_ok = false;

    // The address of screen 0's buffer as mapped in the calling process, which is what the records
    // must report. It dereferences the window server's screen, so it needs a world built with one.
    u32 buffer_base() {
        epoc::screen *scr = winserv()->get_screen(0);
        return scr->screen_buffer_chunk->base(pr);
    }
    u32 rom_size() { return sys->get_rom_info()->header.rom_size; }
};

} // namespace

// Each record as the guest reads it, field by field; `untouched` marks a
// field the record leaves as it was.
TEST(hal_groups, records_into_a_modifiable_descriptor) {
    REQUIRE_GUEST_PROGRAMS();
    hal_world w;
    ASSERT_TRUE(w.caller_ok);
    const u32 base = w.buffer_base();
    const u32 rom = w.rom_size();
    const u32 mhz = w.sys->get_ntimer()->get_clock_frequency_mhz();
    const u32 rom_version = w.sys->get_rom_info()->header.version;
    struct row {
        const char *what;
        u32 category, function;
        u32 max;
        std::vector<u32> expected;
    };
    // max is in bytes and expected in words. The 3d digitiser row lists eleven words for a 40-byte
    // buffer: the eleventh starts at byte 40, past the end, and must stay untouched. In the mode
    // record, 960 is 240 pixels at 4 bytes each.
    const std::vector<row> rows = {
        {"memory info", 0, 0, 24, {0x8000000, rom, 0x8000000, 0x8000000, rom, 0}},
        {"variant info", 1, 0, 24, {rom_version, 0x70000001, 0, untouched, mhz, untouched}},
        {"screen info", 4, 0, 24, {0, untouched, 1, base, 240, 320}},
        {"current mode info", 4, 23, 52, {240, 320, 240 * 9, 320 * 9, 0, 0, 32, base, 32, 960, 1, 0, 0}},
        {"keyboard info", 9, 2, 12, {18, 4, 0}},
        {"digitiser 3d info", 5, 10, 40, {0, 0, 240, 320, untouched, untouched, untouched, untouched, untouched,
                                          0xABAB0808, untouched}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        const scratch_des d = make_buf(w, r.max);
        EXPECT_EQ(w.hal(r.category, r.function, d.header), 0);
        EXPECT_EQ(words_at(w, d.data, r.expected.size()), r.expected);
    }
    // Only the memory record sets the length.
    const scratch_des d = make_buf(w, 40);
    ASSERT_EQ(w.hal(0, 0, d.header), 0);
    // The buffer has room for 40 bytes, so a length of 24 must come from the record's size and not
    // from max.
    EXPECT_EQ(w.word(d.header), buf_kind | 24);
    // The screen record marks the buffer as mapped by the guest.
    EXPECT_TRUE(w.winserv()->get_screen(0)->direct_mapped);
}

TEST(hal_groups, a_record_goes_only_where_it_fits) {
    REQUIRE_GUEST_PROGRAMS();
    hal_world w;
    ASSERT_TRUE(w.caller_ok);
    struct row {
        const char *what;
        u32 kind, max, length;
        int result;
    };
    // The memory record takes 24 bytes. Max decides whether it fits, not the current length: the
    // pointer descriptor passes with a length of 3. The constant one is refused although its
    // length of 30 would be enough, because it cannot be modified.
    const row rows[] = {
        {"a buffer that holds it", buf_kind, 24, 0, 0},
        {"a pointer descriptor", ptr_kind, 24, 3, 0},
        {"a buffer one byte short", buf_kind, 23, 0, -9},
        {"a constant descriptor", const_kind, 0, 30, -9},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        const scratch_des d = make_buf(w, r.max, r.length, r.kind);
        EXPECT_EQ(w.hal(0, 0, d.header), r.result);
        // The first data word tells whether anything was written: a refusal must come before the
        // first store, not after a partial copy.
        EXPECT_EQ(w.word(d.data), r.result == 0 ? 0x8000000u : untouched);
    }
    // Null, and a descriptor outside every mapping.
    EXPECT_EQ(w.hal(0, 0, 0), -6);
    EXPECT_EQ(w.hal(0, 0, 0x7FFF0000), -6);
    EXPECT_EQ(w.hal(9, 2, 0), -6);
}

TEST(hal_groups, words_modes_and_screens) {
    REQUIRE_GUEST_PROGRAMS();
    test::log_capture logs;
    hal_world w;
    ASSERT_TRUE(w.caller_ok);
    const address out = w.scratch_base + 0x400;
    struct row {
        u32 category, function;
        int result;
        u32 value;
    };
    // The low half of the category picks the group and the high half the device, so 0x10004 is
    // group 4 on screen 1.
    const row rows[] = {
        {0, 7, 0, 0x1000},       // page size
        {0, 8, 0, 15625},        // tick period
        {0, 12, 0, 2},           // hardware floating point
        {4, 11, 0, 0},           // backlight
        {4, 17, 0, 12},          // display mode: 16M colours with alpha
        {4, 22, 0, 16777216},    // colours
        {0x10004, 17, -1, untouched}, // screen 1 does not exist
        {0, 99, -1, untouched},  // no such function
        {77, 0, -1, untouched},  // no such group
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.category << "/" << std::dec << r.function);
        // Reset for each row, or a failing call would appear to have written the value of the row
        // before.
        w.put(out, untouched);
        EXPECT_EQ(w.hal(r.category, r.function, out), r.result);
        EXPECT_EQ(w.word(out), r.value);
    }
    EXPECT_TRUE(logs.has("trace", "Backlight on stubbed to false", "System"));
    EXPECT_TRUE(logs.has("warning", "Unimplemented HAL function, cagetory: 0x10004, function: 0x11", "System"));
    EXPECT_TRUE(logs.has("warning", "Unimplemented HAL function, cagetory: 0x0, function: 0x63", "System"));
    EXPECT_TRUE(logs.has("trace", "HAL cagetory not found or unimplemented: 0x4d (for function: 0x0)", "System"));
    // An unknown group gets the trace line alone. The warning is for a known group that could not
    // answer, be it for the function or for the device.
    EXPECT_FALSE(logs.has("warning", "Unimplemented HAL function, cagetory: 0x4d, function: 0x0", "System"));
}

TEST(hal_groups, video_info_for_another_mode_and_another_screen) {
    REQUIRE_GUEST_PROGRAMS();
    test::log_capture logs;
    hal_world w;
    ASSERT_TRUE(w.caller_ok);
    const address mode = w.scratch_base + 0x800;
    w.put(mode, 6); // 256 colours
    // The mode word at +0x800 is written first and survives, since the descriptor's fill stops at
    // +0x208.
    const scratch_des d = make_buf(w, 52);
    ASSERT_EQ(w.hal(4, 24, mode, d.header), 0);
    // Size and buffer from the screen, the depth fields from the mode asked.
    EXPECT_EQ(words_at(w, d.data, 13), (std::vector<u32>{240, 320, 2160, 2880, 0, 1, 8, w.buffer_base(), 32, 960, 0,
                                                          0, 0}));
    EXPECT_TRUE(logs.has("warning", "Trying to get video info with a different display mode 6", "System"));
    // Device 1 of the display group: there is no second screen.
    EXPECT_EQ(w.hal(0x00010004, 23, make_buf(w, 52).header), -1);
}

TEST(hal_groups, the_digitiser_wants_a_sixteen_byte_record) {
    REQUIRE_GUEST_PROGRAMS();
    hal_world w;
    ASSERT_TRUE(w.caller_ok);
    // Unlike the memory record, this one checks the current length: max is 16 here, yet a length
    // of 12 is refused with -2 and nothing is written.
    scratch_des d = make_buf(w, 16, 12);
    EXPECT_EQ(w.hal(5, 4, d.header), -2);
    EXPECT_EQ(words_at(w, d.data, 4), (std::vector<u32>{untouched, untouched, untouched, untouched}));
    d = make_buf(w, 16, 16);
    EXPECT_EQ(w.hal(5, 4, d.header), 0);
    EXPECT_EQ(words_at(w, d.data, 4), (std::vector<u32>{0, 0, 240, 320}));
    EXPECT_EQ(w.hal(5, 10, 0), -6);
}

TEST(hal_attributes, answers_by_key) {
    REQUIRE_GUEST_PROGRAMS();
    test::log_capture logs;
    hal_world w;
    ASSERT_TRUE(w.caller_ok);
    const address out = w.scratch_base + 0x400;
    struct row {
        u32 key;
        int result;
        u32 value;
    };
    // Keys 8, 10 and 38 give the same values as the group calls 0/7, 0/8 and 4/22. A key without a
    // handler returns -1 and leaves the output word alone.
    const row rows[] = {
        {0xFFFFFFFF, 0, 1}, {2, -1, untouched}, {8, 0, 0x1000}, {10, 0, 15625},
        {38, 0, 16777216},  {0xC00002, 0, 16777216},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.key);
        w.put(out, untouched);
        EXPECT_EQ(w.hal_attribute(r.key, out), r.result);
        EXPECT_EQ(w.word(out), r.value);
    }
    EXPECT_TRUE(logs.has("error", "Unimplemented HAL function handler for key 2", "System"));
    w.put(out, untouched);
    EXPECT_EQ(w.hal_attribute(78, out), 0);
    EXPECT_EQ(w.word(out), w.buffer_base());
    EXPECT_EQ(w.hal_attribute(8, 0), -6);
}

TEST(hal_attributes, records_by_key) {
    REQUIRE_GUEST_PROGRAMS();
    hal_world w;
    ASSERT_TRUE(w.caller_ok);
    const u32 base = w.buffer_base();
    struct row {
        u32 key;
        u32 max;
        std::vector<u32> expected;
    };
    // Keys 1, 0xC00000 and 0xC00001 must match the records of group calls 0/0, 4/0 and 4/23. Key 0
    // has a record of its own, 20 words or 80 bytes.
    const std::vector<row> rows = {
        {1, 24, {0x8000000, w.rom_size(), 0x8000000, 0x8000000, w.rom_size(), 0}},
        {0xC00000, 24, {0, untouched, 1, base, 240, 320}},
        {0xC00001, 52, {240, 320, 2160, 2880, 0, 0, 32, base, 32, 960, 1, 0, 0}},
        {0, 80, {1, 1, 1, 1, 240, 320, 240, 320, 2160, 2880, 0, 0, 0, 0, 0, 0, untouched, 0, 1, 16777216}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.key);
        const scratch_des d = make_buf(w, r.max);
        EXPECT_EQ(w.hal_attribute(r.key, d.header), 0);
        EXPECT_EQ(words_at(w, d.data, r.expected.size()), r.expected);
    }
    // One byte short of the 80 that key 0 needs.
    EXPECT_EQ(w.hal_attribute(0, make_buf(w, 79).header), -9);
}

TEST(hal_groups, without_a_window_server_the_screens_answer_not_found) {
    REQUIRE_GUEST_PROGRAMS();
    hal_world w(false);
    ASSERT_TRUE(w.caller_ok);
    ASSERT_EQ(w.sys->get_window_server(), nullptr);
    // Max 80 and length 16 satisfy the size checks of the calls below, so -1 can come from nothing
    // but the absent screen. The calls that return a single word use the data address directly.
    const scratch_des d = make_buf(w, 80, 16);
    EXPECT_EQ(w.hal(4, 0, d.header), -1);
    EXPECT_EQ(w.hal(4, 17, d.data), -1);
    EXPECT_EQ(w.hal(5, 4, d.header), -1);
    EXPECT_EQ(w.hal(5, 10, d.header), -1);
    EXPECT_EQ(w.hal_attribute(0, d.header), -1);
    EXPECT_EQ(w.hal_attribute(78, d.data), -1);
    EXPECT_EQ(w.hal_attribute(0xC00001, d.header), -1);
    // One check covers all the calls above, since they share this descriptor and none may write to
    // it.
    EXPECT_EQ(w.word(d.data), untouched);
    // What needs no screen still answers.
    EXPECT_EQ(w.hal(0, 0, make_buf(w, 24).header), 0);
}

TEST(hal_groups, a_reset_without_the_hal_leaves_the_calls_unsupported) {
    REQUIRE_GUEST_PROGRAMS();
    hal_world w;
    ASSERT_TRUE(w.caller_ok);
    // The hooks are cleared before the reset because the kernel is checked for them afterwards.
    // With init_hal gone as well, no HAL group is registered, so get_hal(0) finds nothing.
    w.neighbours.init_hal = nullptr;
    w.neighbours.do_hal = nullptr;
    w.neighbours.do_hal_by_data_num = nullptr;
    ASSERT_TRUE(w.sys->reset());
    EXPECT_FALSE(w.kern()->neighbours().do_hal);
    EXPECT_FALSE(w.kern()->neighbours().do_hal_by_data_num);
    EXPECT_EQ(w.sys->get_hal(0), nullptr);
}
