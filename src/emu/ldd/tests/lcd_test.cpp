// The LCD driver's channel on the real window server, driven from the host
// with a spawned process's scratch page as the guest's memory: the buffer
// address, the update queue's open and flush, and the answers without a
// window server. (The kit's epoc94 kernel has no channel-request call, so a
// guest program cannot reach these controls there.)

#include "ldd_world.h"

#include <ldd/simple.h>
#include <system/ldd.h>
#include <support/log_capture.h>

#include <bridge/guest_copy.h>
#include <common/virtualmem.h>
#include <kernel/chunk.h>
#include <kernel/thread.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

using namespace tavrin;
using tavrin::ldd_test::ldd_options;
using tavrin::ldd_test::ldd_world;

namespace {

// Control numbers handed to do_control. Results the tests expect: 0 for success, -5 for an unknown
// number or another display mode, -6 for an address that cannot be used, -11 for a second open,
// -18 without a window server.
constexpr u32 buffer_address = 0x1001;
constexpr u32 open_queue = 0x2001;
constexpr u32 flush_queue = 0x2003;
constexpr u32 rotation = 0x2008;
// The display mode the driver accepts for this screen. The tests pass 6 as a mode it refuses.
constexpr u32 mode_ours = 12;

// Adds to ldd_world a caller process, a way to get a channel, and access to the update queue
// through host pointers. The tests check caller_ok before anything else, since every helper here
// needs pr and its scratch page.
struct lcd_world : ldd_world {
    bool caller_ok = false;

    explicit lcd_world(bool with_winserv = true)
        : ldd_world(ldd_options{.winserv = with_winserv, .programs = {{"hal_v94.e32", "hal94.exe"}}}) {
        // The short circuit matters: without a selected device there is no point in spawning a
        // process, and caller_ok stays false.
        caller_ok = ready && make_caller(u"C:\\sys\\bin\\hal94.exe");
    }

    // A channel as the kernel files one for the caller.
    ldd::channel *open_channel() {
        // Each call makes a new factory, so two calls give two unrelated channels, not two from
        // one factory.
        const ldd_factory_function make = ldd::get_factory_func("lcd");
        std::unique_ptr<ldd::factory> f = make ? make(sys.get()) : nullptr;
        if (!f) {
            return nullptr;
        }
        f->install();
        std::unique_ptr<ldd::channel> c = f->make_channel(epoc::version{1, 0, 0});
        // The channel is made before this line because the move leaves f empty. The kernel owns
        // both objects afterwards, and the tests only borrow the returned pointer.
        kern()->adopt(std::move(f));
        return c ? kern()->adopt(std::move(c)) : nullptr;
    }

    kernel::thread *caller() { return pr->primary_thread; }
    int control(ldd::channel *c, u32 number, address a1 = 0, address a2 = 0) {
        return c->do_control(caller(), number, a1, a2);
    }

    // Opens the queue with the record and wanted mode in the scratch page.
    int open(ldd::channel *c, u32 mode = mode_ours) {
        // The mode goes in by address, not by value. The record takes eight words, 32 bytes from
        // scratch_base, so the mode word at 0x100 does not overlap it.
        put(scratch_base + 0x100, mode);
        return control(c, open_queue, scratch_base, scratch_base + 0x100);
    }
    // The queue as the guest sees it, through the address the record gave.
    u8 *queue_bytes(address record = 0) {
        // Word 0 of the record holds the queue's guest address, so this needs a successful open
        // first. A record passed here must lie in the scratch chunk, because word() reads through
        // that chunk's host memory.
        const address at = word(record ? record : scratch_base);
        return static_cast<u8 *>(hle::get_raw_pointer(pr, at, ldd::lcd_driver_channel::queue_size));
    }
    // Lays out the queue as the driver reads it: 416 entries of four words (416 * 16 = 6656
    // bytes), then the count. The count is separate from entries.size() so that a row can claim
    // 417 entries without writing them. Entries from earlier rows stay in place beyond the new
    // ones.
    void put_entries(u8 *queue, const std::vector<std::array<u32, 4>> &entries, u32 count) {
        // An empty vector may give a null data(), which memcpy must not get even for zero bytes.
        if (!entries.empty()) {
            std::memcpy(queue, entries.data(), entries.size() * 16);
        }
        std::memcpy(queue + 6656, &count, 4);
    }
    u32 queued(u8 *queue) {
        u32 v = 0;
        std::memcpy(&v, queue + 6656, 4);
        return v;
    }
    // Counts by name over all the kernel's chunks, so queues of every channel are included.
    int queues() {
        int n = 0;
        for (const auto &obj : kern()->list(kernel::object_type::chunk)) {
            n += obj->name() == "LCDUpdateQueue";
        }
        return n;
    }
};

} // namespace

TEST(lcd_driver, hands_out_the_screen_buffer_and_its_facts) {
    REQUIRE_GUEST_PROGRAMS();
    lcd_world w;
    ASSERT_TRUE(w.caller_ok);
    ldd::channel *c = w.open_channel();
    ASSERT_NE(c, nullptr);
    const address out = w.scratch_base + 0x200;
    ASSERT_EQ(w.control(c, buffer_address, out), 0);
    // The address is the caller's own view of the screen chunk, 32 bytes past its start.
    EXPECT_EQ(w.word(out), w.winserv()->get_screen(0)->screen_buffer_chunk->base(w.pr) + 32);
    EXPECT_TRUE(w.winserv()->get_screen(0)->direct_mapped);
    struct row {
        u32 control;
        address a1;
        int result;
        u32 value;
    };
    // The last three rows fail and must leave the output word alone. Number 0x3000 gets -5
    // although its address is good.
    const row rows[] = {
        {rotation, out, 0, 0},
        {0x200B, out, 0, 1},
        {rotation, 0x7FFF0000, -6, 0xEEEEEEEE},
        {buffer_address, 0, -6, 0xEEEEEEEE},
        {0x3000, out, -5, 0xEEEEEEEE},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.control);
        // Refilled for every row, so a value left by the row before cannot pass for a fresh
        // answer.
        w.put(out, 0xEEEEEEEE);
        EXPECT_EQ(w.control(c, r.control, r.a1), r.result);
        EXPECT_EQ(w.word(out), r.value);
    }
}

TEST(lcd_driver, opens_one_queue_per_channel) {
    REQUIRE_GUEST_PROGRAMS();
    lcd_world w;
    ASSERT_TRUE(w.caller_ok);
    ldd::channel *c = w.open_channel();
    ASSERT_NE(c, nullptr);
    // Another display mode than the screen's: nothing is made.
    EXPECT_EQ(w.open(c, 6), -5);
    EXPECT_EQ(w.queues(), 0);
    // The mode word still holds 6 from the refused open, yet a null record answers -6 and not -5:
    // the addresses are judged before the mode.
    EXPECT_EQ(w.control(c, open_queue, 0, w.scratch_base + 0x100), -6);
    EXPECT_EQ(w.control(c, open_queue, w.scratch_base, 0x7FFF0000), -6);
    EXPECT_EQ(w.queues(), 0);

    // Filled with a pattern so that the zeros expected in words 2 and 3 must have been written by
    // the driver.
    w.put_words(w.scratch_base, std::vector<u32>(8, 0xEEEEEEEE));
    ASSERT_EQ(w.open(c), 0);
    // Kept now, because the second channel's open writes its record over this one.
    const u32 queue_at = w.word(w.scratch_base);
    EXPECT_NE(w.queue_bytes(), nullptr);
    // 240 and 320 pixels of 32 bits.
    for (int i = 1; i < 8; ++i) {
        // Index 0 is a placeholder, as the loop starts at 1. The line widths are 240 * 4 = 960 and
        // 320 * 4 = 1280 bytes.
        const u32 expected[] = {0, mode_ours, 0, 0, 960, 1280, 960, 1280};
        EXPECT_EQ(w.word(w.scratch_base + 4 * i), expected[i]) << "word " << i;
    }
    EXPECT_EQ(w.open(c), -11);
    EXPECT_EQ(w.queues(), 1);

    ldd::channel *other = w.open_channel();
    ASSERT_EQ(w.open(other), 0);
    EXPECT_NE(w.word(w.scratch_base), queue_at);
    EXPECT_EQ(w.queues(), 2);

    // A closed channel gives its queue up.
    w.kern()->destroy(other);
    EXPECT_EQ(w.queues(), 1);
}

// The record the queue's address goes into must take a write: a read-only
// one opens no queue (the guest would never learn where it lies).
TEST(lcd_driver, a_record_the_guest_cannot_write_opens_no_queue) {
    REQUIRE_GUEST_PROGRAMS();
    lcd_world w;
    ASSERT_TRUE(w.caller_ok);
    ldd::channel *c = w.open_channel();
    ASSERT_NE(c, nullptr);
    // A page the guest may only read, over host memory of the test's own.
    void *memory = common::map_memory(0x1000);
    // The host side is writable, so only the chunk's prot::read can make the driver refuse.
    ASSERT_TRUE(memory && common::commit(memory, 0x1000, prot::read_write));
    kernel::chunk *ro = w.kern()->create<kernel::chunk>(w.kern()->get_memory_system(), w.pr, "ro", 0, 0x1000,
        0x1000, prot::read, kernel::chunk_type::normal, kernel::chunk_access::local, kernel::chunk_attrib::none, 0,
        false, 0, memory);
    ASSERT_TRUE(ro && ro->base(w.pr));
    // A good mode, so that the -6 below can come only from the record.
    w.put(w.scratch_base + 0x100, mode_ours);
    EXPECT_EQ(w.control(c, open_queue, ro->base(w.pr), w.scratch_base + 0x100), -6);
    EXPECT_EQ(w.queues(), 0);
    // The refusal must leave no queue behind in the channel, or this open would answer -11.
    EXPECT_EQ(w.open(c), 0);
    EXPECT_EQ(w.queues(), 1);
    // The chunk lies over the test's memory and has to go before that memory is unmapped.
    w.kern()->destroy(ro);
    common::unmap_memory(memory, 0x1000);
}

TEST(lcd_driver, a_sideways_mode_swaps_the_line_widths) {
    REQUIRE_GUEST_PROGRAMS();
    lcd_world w;
    ASSERT_TRUE(w.caller_ok);
    // Turned before the open, since the record is filled in then. Words 4 to 6 become 1280, 960,
    // 1280 instead of 960, 1280, 960.
    w.winserv()->get_screen(0)->config.modes[0].rotation = 90;
    ldd::channel *c = w.open_channel();
    ASSERT_EQ(w.open(c), 0);
    EXPECT_EQ(w.word(w.scratch_base + 16), 1280u);
    EXPECT_EQ(w.word(w.scratch_base + 20), 960u);
    EXPECT_EQ(w.word(w.scratch_base + 24), 1280u);
    const address out = w.scratch_base + 0x200;
    ASSERT_EQ(w.control(c, rotation, out), 0);
    EXPECT_EQ(w.word(out), 1u);
}

TEST(lcd_driver, flushes_present_only_what_lies_on_the_screen) {
    REQUIRE_GUEST_PROGRAMS();
    lcd_world w;
    ASSERT_TRUE(w.caller_ok);
    ldd::channel *c = w.open_channel();
    EXPECT_EQ(w.control(c, flush_queue), -5); // no queue yet
    ASSERT_EQ(w.open(c), 0);
    u8 *queue = w.queue_bytes();
    ASSERT_NE(queue, nullptr);

    struct row {
        const char *what;
        std::vector<std::array<u32, 4>> entries; // left, width, top, height
        u32 count;
        int result;
        // The one present's rectangles (position and size); none: no present.
        std::vector<rect> shown;
        // The count word after the flush: 0 once the entries are taken, even if none was visible,
        // but unchanged when the flush is refused.
        u32 left_queued;
    };
    const rect pixel(vec2(1, 1), vec2(1, 1));
    // Rectangles are clipped to 240 by 320: {200, 100, 300, 100} keeps 240 - 200 = 40 by 320 - 300
    // = 20. In 32 bits 0xFFFFFFF0 + 0x20 wraps to 0x10 and 16 + 0xFFFFFFF8 wraps to 8; both
    // entries must be dropped. The 416 equal entries are neither merged nor cut short.
    const std::vector<row> rows = {
        {"one past the last entry", {}, 417, -20, {}, 417},
        {"nothing queued", {}, 0, 0, {}, 0},
        {"two changed corners", {{0, 10, 0, 10}, {230, 20, 310, 20}}, 2, 0,
         {rect(vec2(0, 0), vec2(10, 10)), rect(vec2(230, 310), vec2(10, 10))}, 0},
        {"every entry", std::vector<std::array<u32, 4>>(416, {1, 1, 1, 1}), 416, 0, std::vector<rect>(416, pixel), 0},
        {"an edge past 2^31", {{0xFFFFFFF0, 0x20, 0, 1}}, 1, 0, {}, 0},
        {"a width that wraps in 32 bits", {{16, 0xFFFFFFF8, 0, 1}}, 1, 0, {}, 0},
        {"left of the screen's right edge", {{240, 10, 0, 10}}, 1, 0, {}, 0},
        {"nothing wide", {{5, 0, 5, 5}}, 1, 0, {}, 0},
        {"partly off the screen", {{200, 100, 300, 100}}, 1, 0, {rect(vec2(200, 300), vec2(40, 20))}, 0},
    };
    ASSERT_NE(w.screen_host(), nullptr);
    auto &presents = w.screen_host()->presents;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        w.put_entries(queue, r.entries, r.count);
        // The recorder gathers presents for the whole test, so each row starts from an empty list.
        presents.clear();
        EXPECT_EQ(w.control(c, flush_queue), r.result);
        if (r.shown.empty()) {
            EXPECT_TRUE(presents.empty()) << presents.size() << " presents";
        } else {
            // One flush makes one present with all its rectangles in queue order, not one present
            // per entry.
            ASSERT_EQ(presents.size(), 1u);
            EXPECT_EQ(presents[0].screen, -1) << "the first screen";
            EXPECT_EQ(presents[0].rects, r.shown);
        }
        EXPECT_EQ(w.queued(queue), r.left_queued);
    }
}

TEST(lcd_driver, requests_complete_not_supported) {
    REQUIRE_GUEST_PROGRAMS();
    lcd_world w;
    ASSERT_TRUE(w.caller_ok);
    ldd::channel *c = w.open_channel();
    const address status = w.scratch_base + 0x300;
    w.put(status, 0x80000001);
    // The call itself returns 0; the error reaches the guest through the status word.
    EXPECT_EQ(c->do_request(kernel::notify_info(status, w.caller()), 1, 0, 0, false), 0);
    EXPECT_EQ(static_cast<s32>(w.word(status)), -5);
}

TEST(lcd_driver, without_a_window_server_nothing_is_ready) {
    REQUIRE_GUEST_PROGRAMS();
    lcd_world w(false);
    ASSERT_TRUE(w.caller_ok);
    ldd::channel *c = w.open_channel();
    ASSERT_NE(c, nullptr);
    for (const u32 control : {buffer_address, open_queue, flush_queue, rotation, 0x3000u}) {
        // Even the unknown number 0x3000 answers -18 here, where it gets -5 with a window server,
        // so that check comes first.
        EXPECT_EQ(w.control(c, control, w.scratch_base, w.scratch_base + 0x100), -18) << std::hex << control;
    }
    EXPECT_EQ(w.queues(), 0);
}
