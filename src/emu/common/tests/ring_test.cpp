#include <common/ring.h>

#include <gtest/gtest.h>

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
    ASSERT_EQ(ring->push(six), 6u);

    // Holding 6 of 8: two more fit, the rest is not stored.
    const std::vector<int> more{106, 107, 108};
    EXPECT_EQ(ring->push(more), 2u);

    EXPECT_EQ(ring->pop(5), (std::vector<int>{100, 101, 102, 103, 104}));
    EXPECT_EQ(ring->pop(100), (std::vector<int>{105, 106, 107}));
    EXPECT_TRUE(ring->pop(1).empty());
}

TEST(ring_buffer, layout_keeps_counters_apart) {
    using ring = ring_buffer<std::uint8_t, 16>;
    static_assert(alignof(ring) == 128);
    // Read counter block, write counter, elements, padded to the alignment.
    static_assert(sizeof(ring) == 256);
}

TEST(ring_buffer, one_producer_one_consumer_keep_order) {
    auto ring = std::make_unique<ring_buffer<std::uint32_t, 64>>();
    constexpr std::uint32_t total = 200000;

    std::thread producer([&] {
        std::uint32_t next = 0;
        std::uint32_t chunk[7];
        while (next < total) {
            std::uint32_t n = 0;
            for (; n < 7 && next + n < total; ++n) {
                chunk[n] = next + n;
            }
            next += static_cast<std::uint32_t>(ring->push(chunk, n));
        }
    });

    std::uint32_t expected = 0;
    bool in_order = true;
    while (expected < total) {
        for (const auto v : ring->pop(13)) {
            in_order = in_order && (v == expected);
            ++expected;
        }
    }
    producer.join();
    EXPECT_TRUE(in_order);
    EXPECT_TRUE(ring->pop(1).empty());
}
