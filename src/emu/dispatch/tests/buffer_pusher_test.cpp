// The vertex data pusher against a driver that records buffer creations and
// the bytes of every upload.

#include "libraries/gles_shared/buffer_pusher.h"

#include "recording_graphics.h"

#include <drivers/graphics/cmd_builder.h>

#include <support/counting_new.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <vector>

namespace tavrin::dispatch {
namespace {

using test::recording_graphics;

// Values count up from the seed and wrap after 255, so pattern(8, 0xFE) starts 0xFE, 0xFF, 0x00.
// The loops that seed with the low byte of a counter therefore give push 256 the same bytes as
// push 0.
std::vector<u8> pattern(std::size_t size, u8 seed) {
    std::vector<u8> bytes(size);
    std::iota(bytes.begin(), bytes.end(), seed);
    return bytes;
}

// Each test gets a fresh driver, pusher and builder. Members are destroyed in reverse order, so
// the driver outlives the pusher that made buffers on it.
class buffer_pusher_test : public ::testing::Test {
protected:
    recording_graphics driver;
    graphics_buffer_pusher pusher;
    drivers::graphics_command_builder builder;

    // Returns the driver buffer's handle, or nullopt when the push is refused; offset is written
    // only on success. Many callers pass a temporary vector that dies when the statement ends,
    // long before the flush, so the later byte comparisons also show that the pusher staged a
    // copy.
    std::optional<u64> push(const std::vector<u8> &bytes, u64 &offset) {
        return pusher.push_buffer(&driver, bytes.data(), bytes.size(), offset);
    }
    // The flush only records uploads into the builder's list; the driver sees them once that list
    // is submitted. Tests that look at driver.uploads must go through both steps.
    void flush_and_submit() {
        pusher.flush(builder);
        drivers::command_list list = builder.take_command_list();
        driver.submit_command_list(list);
    }
};

TEST_F(buffer_pusher_test, small_pushes_pack_at_four_byte_steps_and_upload_as_one_block) {
    pusher.initialize(64);
    const std::vector<u8> three = pattern(3, 1), five = pattern(5, 0x10);
    // Starts at a value no push here would return, so an offset left unwritten cannot pass for 0
    // or 4.
    u64 first = 99, second = 99;
    const auto a = push(three, first);
    const auto b = push(five, second);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(second, 4u);
    EXPECT_EQ(*a, *b);
    // Sizes round up to four: 3 takes 4 bytes and 5 takes 8, so 4 + 8 = 12.
    EXPECT_EQ(pusher.buffers()[0].used, 12u);
    ASSERT_EQ(driver.buffers_made.size(), 1u) << "one driver buffer for the slot";

    flush_and_submit();
    ASSERT_EQ(driver.uploads.size(), 1u);
    const auto &up = driver.uploads[0];
    EXPECT_EQ(up.buffer, *a);
    EXPECT_EQ(up.offset, 0u);
    ASSERT_EQ(up.bytes.size(), 12u);
    EXPECT_EQ(std::vector<u8>(up.bytes.begin(), up.bytes.begin() + 3), three);
    // Byte 3 is padding between the two pushes and its value is left unchecked.
    EXPECT_EQ(std::vector<u8>(up.bytes.begin() + 4, up.bytes.begin() + 9), five);
    EXPECT_EQ(pusher.buffers()[0].used, 0u);
    EXPECT_EQ(pusher.buffers()[0].data, nullptr) << "the block went to the driver";
}

TEST_F(buffer_pusher_test, a_push_that_overflows_the_slot_goes_to_a_new_buffer_at_offset_0) {
    pusher.initialize(16);
    u64 offset = 0;
    const auto a = push(pattern(12, 0), offset);
    const auto b = push(pattern(8, 0x40), offset);
    ASSERT_TRUE(a && b);
    // 12 + 8 = 20 does not fit in 16, so the second push moves on whole and is never split across
    // slots.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(pusher.current_buffer(), 1);
    EXPECT_EQ(driver.buffers_made.size(), 2u);
}

TEST_F(buffer_pusher_test, refused_pushes_write_nothing) {
    u64 offset = 7;
    EXPECT_FALSE(push(pattern(4, 0), offset)) << "not initialised";
    pusher.initialize(0);
    EXPECT_EQ(pusher.buffer_size(), 0u);
    EXPECT_FALSE(push(pattern(4, 0), offset)) << "initialize(0) leaves it uninitialised";
    // One more than the largest 32-bit value. The u64 operand matters, since shifting a 32-bit int
    // by 32 is undefined.
    pusher.initialize(u64{1} << 32);
    EXPECT_EQ(pusher.buffer_size(), 0u) << "an upload's length would not fit";

    pusher.initialize(16);
    ASSERT_TRUE(push(pattern(8, 0), offset));
    EXPECT_FALSE(push(pattern(17, 0), offset)) << "larger than the staging size";
    // The successful push wrote 0 here. Had the refused one stored the slot's next free position,
    // this would read 8.
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(pusher.current_buffer(), 0);
    EXPECT_EQ(pusher.buffers()[0].used, 8u);
    EXPECT_TRUE(push(pattern(8, 0), offset)) << "exactly what is left still fits";
    EXPECT_EQ(offset, 8u);
}

TEST_F(buffer_pusher_test, flushes_advance_and_done_frame_reuses_slot_0) {
    pusher.initialize(32);
    u64 offset = 0;
    const auto first = push(pattern(4, 0), offset);
    flush_and_submit();
    flush_and_submit(); // nothing pushed: no upload, still advances
    EXPECT_EQ(driver.uploads.size(), 1u);
    EXPECT_EQ(pusher.current_buffer(), 2);
    pusher.done_frame();
    EXPECT_EQ(pusher.current_buffer(), 0);
    const auto again = push(pattern(4, 9), offset);
    ASSERT_TRUE(first && again);
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(driver.buffers_made.size(), 1u) << "slot 0's buffer is reused, not re-made";
}

// A flush whose list cannot grow for the upload keeps the slot's bytes: the
// next flush uploads them, and nothing is left owned by no one.
TEST_F(buffer_pusher_test, a_flush_whose_list_cannot_grow_keeps_its_bytes_for_the_next) {
    namespace cn = tavrin::test::counting_new;
    pusher.initialize(64);
    u64 offset = 0;
    const std::vector<u8> bytes = pattern(40, 3);
    ASSERT_TRUE(push(bytes, offset));
    // A list long enough that its growth takes a new array (the pool keeps
    // only the small ones of the other tests), full to its capacity.
    for (int i = 0; i < 4096 || builder.size() < builder.capacity(); ++i) {
        // The command is mere filler. The loop ends only when size equals capacity, so the next
        // command recorded has to grow the array.
        builder.regenerate_mips(0);
    }
    const long long held = cn::live_bytes.load();
    // The threshold is the present array's size in bytes: a larger array reaches it, while small
    // allocations made on the way still succeed.
    cn::refuse_next_at_least = builder.capacity() * sizeof(drivers::command);
    EXPECT_THROW(pusher.flush(builder), std::bad_alloc);
    // Cleared at once, so that no later large allocation in the test is refused.
    cn::refuse_next_at_least = 0;
    EXPECT_EQ(cn::live_bytes.load(), held) << "the staging block still belongs to its slot";
    // Takes the filler commands away unsubmitted, which leaves the builder empty for the second
    // flush.
    drivers::command_list dropped = builder.take_command_list();
    flush_and_submit();
    ASSERT_EQ(driver.uploads.size(), 1u);
    EXPECT_EQ(driver.uploads[0].bytes, bytes);
}

// A flush moves to the next slot whether or not anything comes; a slot
// holds staging memory only while it stages bytes, or a program that
// flushes often without ending frames keeps every slot's worth of it.
TEST_F(buffer_pusher_test, slots_hold_staging_only_while_bytes_wait_in_them) {
    const u64 size = 1 << 20;
    pusher.initialize(size);
    u64 offset = 0;
    ASSERT_TRUE(push(pattern(8, 0), offset));
    // 300 flushes go past the 256 slots and wrap, so slots are revisited as well as entered for
    // the first time.
    for (int i = 0; i < 300; ++i) {
        flush_and_submit();
    }
    const auto holding = [&] {
        return std::count_if(pusher.buffers().begin(), pusher.buffers().end(),
                             [](const auto &slot) { return slot.data != nullptr; });
    };
    EXPECT_EQ(pusher.buffers().size(), 256u);
    EXPECT_EQ(holding(), 0) << "empty flushes staged nothing";
    ASSERT_TRUE(push(pattern(8, 3), offset));
    EXPECT_EQ(holding(), 1);
    flush_and_submit();
    EXPECT_EQ(driver.uploads.back().bytes, pattern(8, 3));
    EXPECT_EQ(holding(), 0);
}

TEST_F(buffer_pusher_test, a_failed_buffer_creation_still_stages_and_is_retried) {
    pusher.initialize(16);
    driver.refuse_buffers = true;
    u64 offset = 0;
    const auto a = push(pattern(4, 0), offset);
    ASSERT_TRUE(a);
    // The optional holds a value, so the push succeeded, but the handle in it is 0 because no
    // driver buffer exists yet. The next push lands in the same slot at offset 4 and gets a real
    // handle.
    EXPECT_EQ(*a, 0u);
    driver.refuse_buffers = false;
    const auto b = push(pattern(4, 0), offset);
    ASSERT_TRUE(b);
    EXPECT_NE(*b, 0u);
    EXPECT_EQ(offset, 4u);
}

// Every upload must carry exactly the bytes pushed since the previous flush:
// a slot reused while it still held unflushed data would mix batches.
TEST_F(buffer_pusher_test, three_hundred_flushes_in_a_frame_keep_every_batch_intact) {
    pusher.initialize(16);
    for (int i = 0; i < 300; ++i) {
        u64 offset = 1;
        ASSERT_TRUE(push(pattern(8, static_cast<u8>(i)), offset));
        ASSERT_EQ(offset, 0u) << "flush " << i;
        flush_and_submit();
    }
    ASSERT_EQ(driver.uploads.size(), 300u);
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(driver.uploads[i].bytes, pattern(8, static_cast<u8>(i))) << "batch " << i;
        // Slots are taken in turn and keep their buffers, so batch 256 goes to the buffer of batch
        // 0 and batch 299 to that of batch 43.
        EXPECT_EQ(driver.uploads[i].buffer, driver.buffers_made[i % 256]) << "batch " << i;
    }
    EXPECT_EQ(driver.buffers_made.size(), 256u);
    EXPECT_EQ(pusher.buffers().size(), 256u);
}

TEST_F(buffer_pusher_test, filling_every_slot_asks_for_a_flush_before_wrapping) {
    pusher.initialize(8);
    int requests = 0;
    // Runs from inside push_buffer, so the flush re-enters the pusher. Each push fills a slot: 256
    // fit, the next one triggers this request, and the final flush below uploads the remaining 44,
    // giving 300 uploads from one request.
    pusher.set_flush_request([&] {
        ++requests;
        flush_and_submit();
    });
    for (int i = 0; i < 300; ++i) {
        u64 offset = 1;
        ASSERT_TRUE(push(pattern(8, static_cast<u8>(i)), offset)) << "push " << i;
        ASSERT_EQ(offset, 0u);
    }
    flush_and_submit();
    EXPECT_EQ(requests, 1);
    ASSERT_EQ(driver.uploads.size(), 300u);
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(driver.uploads[i].bytes, pattern(8, static_cast<u8>(i))) << "push " << i;
    }
}

TEST_F(buffer_pusher_test, without_a_flush_the_push_past_the_last_slot_is_refused) {
    pusher.initialize(8);
    u64 offset = 0;
    for (int i = 0; i < 256; ++i) {
        ASSERT_TRUE(push(pattern(8, static_cast<u8>(i)), offset)) << "push " << i;
    }
    // With no flush request set, the 257th push has nowhere to go. Wrapping instead would
    // overwrite slot 0, whose bytes are still waiting.
    EXPECT_FALSE(push(pattern(8, 0xEE), offset));
    flush_and_submit();
    ASSERT_EQ(driver.uploads.size(), 256u);
    EXPECT_EQ(driver.uploads[0].bytes, pattern(8, 0)) << "slot 0 kept its data";
}

TEST_F(buffer_pusher_test, destroy_records_every_driver_buffer_and_drops_staging) {
    pusher.initialize(8);
    u64 offset = 0;
    ASSERT_TRUE(push(pattern(8, 0), offset));
    ASSERT_TRUE(push(pattern(8, 1), offset)); // second slot, still staged
    pusher.add_buffer();                       // a slot that never made a buffer
    pusher.destroy(builder);
    drivers::command_list list = builder.take_command_list();
    driver.submit_command_list(list);
    // Two buffers were made and three slots exist, so equality also shows that the slot without a
    // buffer recorded no destroy command.
    EXPECT_EQ(driver.words_of(drivers::graphics_driver_destroy_object), driver.buffers_made);
    for (const auto &slot : pusher.buffers()) {
        EXPECT_EQ(slot.data, nullptr);
    }
}

} // namespace
} // namespace tavrin::dispatch
