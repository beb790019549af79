#include <common/random.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

using namespace tavrin;

TEST(random, draws_stay_in_the_range) {
    EXPECT_EQ(random_range(7, 7), 7u);
    EXPECT_EQ(random_range(0xFFFFFFFF, 0xFFFFFFFF), 0xFFFFFFFFu);
    std::set<u32> seen;
    for (int i = 0; i < 400; i++) {
        const u32 v = random_range(10, 13);
        EXPECT_GE(v, 10u);
        EXPECT_LE(v, 13u);
        seen.insert(v);
    }
    // 400 draws from four values miss one with odds far below 1e-40.
    EXPECT_EQ(seen.size(), 4u);
}

TEST(random, reversed_range_is_the_same_range) {
    for (int i = 0; i < 50; i++) {
        const u32 v = random_range(5, 3);
        EXPECT_GE(v, 3u);
        EXPECT_LE(v, 5u);
    }
}

TEST(random, full_range_varies) {
    std::set<u32> seen;
    for (int i = 0; i < 20; i++) {
        seen.insert(tavrin::random());
    }
    EXPECT_GT(seen.size(), 1u);
}

TEST(random, threads_draw_sequences_of_their_own) {
    // Each thread's engine is seeded apart: two threads do not repeat one
    // sequence (eight equal full-range draws: odds far below 1e-70).
    const auto draws = [] {
        std::vector<u32> out;
        for (int i = 0; i < 8; i++) {
            out.push_back(tavrin::random());
        }
        return out;
    };
    std::vector<u32> first;
    std::vector<u32> second;
    std::thread a([&] { first = draws(); });
    std::thread b([&] { second = draws(); });
    a.join();
    b.join();
    EXPECT_NE(first, second);
    EXPECT_NE(first, draws());
}
