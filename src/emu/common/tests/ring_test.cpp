/*
 * Checks a ring buffer of fixed capacity through push, pop and discard, first in one thread and
 * then with threads running at once. A push stores what fits and returns that count, and a pop
 * hands out what is there, so callers must go by the result and offer the rest again. The threaded
 * tests use one producer and one consumer, and one adds a third thread that calls discard.
 */
#include <common/ring.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

using tavrin::common::ring_buffer;

TEST(ring_buffer, wraps_around_the_end) {
    auto ring = std::make_unique<ring_buffer<int, 8>>();
    // Bring the counters to read 10, write 16.
    std::vector<int> first(10);
    std::iota(first.begin(), first.end(), 0);
    ASSERT_EQ(ring->push(first.data(), 8), 8u);
    ASSERT_EQ(ring->pop(8).size(), 8u);
    ASSERT_EQ(ring->push(first.data(), 2), 2u);
    ASSERT_EQ(ring->pop(2).size(), 2u);
    const std::vector<int> six{100, 101, 102, 103, 104, 105};
    // Read position 10 is slot 2 of 8, so these six fill the slots up to the end, and the next two
    // have to go to the start of the storage.
    ASSERT_EQ(ring->push(six), 6u);

    // Holding 6 of 8: two more fit, the rest is not stored.
    const std::vector<int> more{106, 107, 108};
    EXPECT_EQ(ring->push(more), 2u);

    EXPECT_EQ(ring->pop(5), (std::vector<int>{100, 101, 102, 103, 104}));
    // Asking for more than is held returns the three left, one from the last slot and two from the
    // start.
    EXPECT_EQ(ring->pop(100), (std::vector<int>{105, 106, 107}));
    EXPECT_TRUE(ring->pop(1).empty());
}

TEST(ring_buffer, layout_keeps_counters_apart) {
    using ring = ring_buffer<std::uint8_t, 16>;
    // A change to the members that shifts this layout fails at compile time.
    static_assert(alignof(ring) == 128);
    // Read counter block, write counter, elements, padded to the alignment.
    static_assert(sizeof(ring) == 256);
}

TEST(ring_buffer, one_producer_one_consumer_keep_order) {
    auto ring = std::make_unique<ring_buffer<std::uint32_t, 64>>();
    constexpr std::uint32_t total = 200000;

    // Chunks of 7 and reads of 13 do not divide 64, so the wrap falls at changing places within a
    // chunk.
    std::thread producer([&] {
        std::uint32_t next = 0;
        std::uint32_t chunk[7];
        while (next < total) {
            std::uint32_t n = 0;
            for (; n < 7 && next + n < total; ++n) {
                chunk[n] = next + n;
            }
            // Advances by what was stored; when the ring is full the rest is built again in the
            // next round.
            next += static_cast<std::uint32_t>(ring->push(chunk, n));
        }
    });

    std::uint32_t expected = 0;
    bool in_order = true;
    while (expected < total) {
        for (const auto v : ring->pop(13)) {
            // Once false the flag stays false, so a single misplaced value fails the test after
            // the loop.
            in_order = in_order && (v == expected);
            ++expected;
        }
    }
    producer.join();
    EXPECT_TRUE(in_order);
    EXPECT_TRUE(ring->pop(1).empty());
}

TEST(ring_buffer, pop_into_a_buffer_wraps_and_takes_what_is_there) {
    auto ring = std::make_unique<ring_buffer<int, 8>>();
    std::vector<int> seed(6, -1);
    ASSERT_EQ(ring->push(seed), 6u);
    int out[16] = {};
    ASSERT_EQ(ring->pop(out, 6), 6u);
    // Counters at 6: the next five cross the end of the storage.
    const std::vector<int> five{10, 11, 12, 13, 14};
    ASSERT_EQ(ring->push(five), 5u);
    // The filler shows how far a pop writes: the second one asks for 16, gets 2 and must leave
    // out[5] at 99.
    std::fill(std::begin(out), std::end(out), 99);
    EXPECT_EQ(ring->pop(out, 3), 3u);
    EXPECT_EQ(ring->pop(out + 3, 16), 2u);
    EXPECT_EQ((std::vector<int>(out, out + 6)), (std::vector<int>{10, 11, 12, 13, 14, 99}));
    EXPECT_EQ(ring->pop(out, 4), 0u);
    EXPECT_EQ(ring->size(), 0u);
}

TEST(ring_buffer, discard_drops_what_was_written_before_it_only) {
    auto ring = std::make_unique<ring_buffer<int, 8>>();
    const std::vector<int> old_data{1, 2, 3, 4, 5};
    ASSERT_EQ(ring->push(old_data), 5u);
    ring->discard();
    EXPECT_EQ(ring->size(), 0u);
    // The space counts as free at once, before the consumer has popped anything.
    EXPECT_EQ(ring->free_space(), 8u);
    // Written after the discard but before the consumer saw it: kept.
    const std::vector<int> fresh{7, 8};
    ASSERT_EQ(ring->push(fresh), 2u);
    EXPECT_EQ(ring->size(), 2u);
    int out[8] = {};
    EXPECT_EQ(ring->pop(out, 8), 2u);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[1], 8);
    // A second discard of an empty ring changes nothing.
    ring->discard();
    ASSERT_EQ(ring->push(fresh), 2u);
    EXPECT_EQ(ring->pop(4), fresh);
}

TEST(ring_buffer, discards_from_a_third_thread_never_reorder_the_stream) {
    auto ring = std::make_unique<ring_buffer<std::uint32_t, 64>>();
    constexpr std::uint32_t total = 200000;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        std::uint32_t next = 0;
        while (next < total) {
            std::uint32_t v = next;
            next += static_cast<std::uint32_t>(ring->push(&v, 1));
        }
        // Set after the last push, so a consumer that sees it knows that no more values follow.
        done = true;
    });
    std::thread stopper([&] {
        while (!done) {
            ring->discard();
            std::this_thread::yield();
        }
    });
    // Values only ever grow: a discard skips, it never brings back old data.
    std::uint32_t last = 0;
    bool increasing = true;
    bool first = true;
    std::uint32_t out[13];
    // After the producer is done the loop goes on until the ring is empty. Gaps are expected here,
    // so the loop cannot count values as the test with two threads does.
    while (!done || ring->size() > 0) {
        const std::size_t n = ring->pop(out, 13);
        for (std::size_t i = 0; i < n; ++i) {
            // The first value may be 0, which is not greater than the initial last; the flag lets
            // it through.
            increasing = increasing && (first || out[i] > last);
            last = out[i];
            first = false;
        }
    }
    producer.join();
    stopper.join();
    EXPECT_TRUE(increasing);
}
