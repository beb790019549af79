/*
 * Exercises two allocators: one hands out power-of-two blocks of a byte buffer, the other hands
 * out runs of units kept as bits, where a set bit means free. Small examples fix exact addresses,
 * block lists and words. Random runs with fixed seeds then repeat operations on an allocator and
 * on a simple model, and compare the two as they go. One more test shares a block allocator
 * between four threads.
 */
#include <common/allocator.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace tavrin;
using namespace tavrin::common;

namespace {

// Grows into the rest of its own buffer, as a chunk would commit more.
class growing_allocator : public block_allocator {
public:
    // Largest size that expand accepts. The buffer must really be at least this long, because
    // growing neither moves nor allocates it.
    std::size_t capacity;
    // Sizes passed to expand in call order, refused ones included.
    std::vector<std::size_t> asked;
    growing_allocator(std::uint8_t *buffer, std::size_t size, std::size_t capacity)
        : block_allocator(buffer, size)
        , capacity(capacity) {
    }
    // Just answers yes or no, as the memory is already there. After a yes the allocator itself
    // takes over the new size.
    bool expand(std::size_t size) override {
        asked.push_back(size);
        return size <= capacity;
    }
};

using blk = block_allocator::block_info;

} // namespace

TEST(block_allocator, documented_example) {
    alignas(4) std::uint8_t buffer[64];
    block_allocator alloc(buffer, sizeof(buffer));
    // A block is the smallest power of two greater than the request, so 8 bytes take 16 and the
    // next block starts at 16.
    EXPECT_EQ(alloc.allocate(8), buffer + 0);
    EXPECT_EQ(alloc.allocate(8), buffer + 16);
    EXPECT_TRUE(alloc.freep(buffer + 0));
    EXPECT_FALSE(alloc.freep(buffer + 0));
    EXPECT_FALSE(alloc.freep(buffer + 4));
    // The freed 16-byte block is split: 4 bytes need a block of 8, and the 8 bytes behind it
    // become a free block.
    EXPECT_EQ(alloc.allocate(4), buffer + 0);
    // The fields are offset, size and whether the block is in use. The comparison covers the order
    // of the list too, which is not by address: the part just taken comes last.
    const std::vector<blk> want{{8, 8, false}, {16, 16, true}, {0, 8, true}};
    EXPECT_EQ(alloc.blocks(), want);
    // The split-off rest serves the next small request.
    EXPECT_EQ(alloc.allocate(7), buffer + 8);
}

TEST(block_allocator, block_sizes_and_full_buffer) {
    // The step lies at the power itself: 15 fits a block of 16, but 16 needs 32. A request of 0
    // still takes 2 bytes.
    const std::pair<std::size_t, u64> sizes[] = {{0, 2}, {1, 2}, {2, 4}, {15, 16}, {16, 32}, {17, 32}, {31, 32}};
    for (auto [request, size] : sizes) {
        alignas(4) std::uint8_t buffer[64];
        block_allocator alloc(buffer, sizeof(buffer));
        ASSERT_NE(alloc.allocate(request), nullptr);
        EXPECT_EQ(alloc.blocks().at(0).size, size) << request;
    }

    alignas(4) std::uint8_t buffer[64];
    block_allocator alloc(buffer, sizeof(buffer));
    EXPECT_EQ(alloc.allocate(64), nullptr); // a 128-byte block
    EXPECT_EQ(alloc.allocate(31), buffer);
    EXPECT_EQ(alloc.allocate(31), buffer + 32);
    EXPECT_EQ(alloc.allocate(1), nullptr);
    // Adding one to the largest size wraps to 0, so this must be refused and not be taken for a
    // tiny request.
    EXPECT_EQ(alloc.allocate(~std::size_t{0}), nullptr);

    block_allocator exact(buffer, sizeof(buffer));
    EXPECT_EQ(exact.allocate(63), buffer); // 64 bytes fit exactly
    EXPECT_EQ(exact.allocate(0), nullptr);
}

TEST(block_allocator, alignment_and_growth) {
    alignas(4) std::uint8_t buffer[256];
    block_allocator aligned(buffer + 1, 100);
    // The start is rounded up to a multiple of 4. That costs 3 of the 100 bytes here, leaving 97.
    EXPECT_EQ(aligned.base(), buffer + 4);
    EXPECT_EQ(aligned.size(), 97u);
    // Two bytes are fewer than the three lost to alignment, so construction throws. Three leave an
    // empty but valid allocator.
    EXPECT_THROW(block_allocator(buffer + 1, 2), std::runtime_error);
    EXPECT_NO_THROW(block_allocator(buffer + 1, 3));

    growing_allocator grow(buffer, 16, 40);
    EXPECT_EQ(grow.allocate(7), buffer);      // 8 of 16
    EXPECT_EQ(grow.allocate(7), buffer + 8);  // 16 of 16
    EXPECT_EQ(grow.allocate(3), buffer + 16); // grows to max(16 + 4, 32)
    EXPECT_EQ(grow.size(), 32u);
    // With 20 of 32 bytes used, a 16-byte block needs 36. The size is doubled to 64, above the
    // capacity of 40, and the refusal leaves the old size in place.
    EXPECT_EQ(grow.allocate(15), nullptr); // asks for 64, refused
    EXPECT_EQ(grow.asked, (std::vector<std::size_t>{32, 64}));
    EXPECT_EQ(grow.size(), 32u);
}

TEST(block_allocator, random_run_against_model) {
    std::vector<std::uint8_t> buffer(1 << 16);
    block_allocator alloc(buffer.data(), buffer.size());
    // A fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937 rng(1234);
    std::map<std::uint8_t *, std::size_t> live; // start -> block size
    std::vector<std::uint8_t *> freed;

    for (int step = 0; step < 4000; ++step) {
        if (live.empty() || rng() % 3 != 0) {
            const std::size_t n = rng() % 300;
            auto *p = static_cast<std::uint8_t *>(alloc.allocate(n));
            // Running out of room is a valid outcome of a random run, and the model has nothing to
            // record.
            if (!p) {
                continue;
            }
            // Repeats the size rule of the allocator: 15 gives 16, 16 gives 32, and 0 is the
            // special case with 2.
            const std::size_t size = n == 0 ? 2 : std::bit_ceil(n + 1);
            ASSERT_GE(p, buffer.data());
            ASSERT_LE(p + size, buffer.data() + buffer.size());
            // Live blocks are sorted and don't overlap, so checking the nearest neighbour on
            // either side is enough. A start that is already live turns up as next and fails the
            // first check.
            auto next = live.lower_bound(p);
            if (next != live.end()) {
                ASSERT_LE(p + size, next->first) << "overlaps the next live block";
            }
            if (next != live.begin()) {
                auto prev = std::prev(next);
                ASSERT_LE(prev->first + prev->second, p) << "overlaps the previous live block";
            }
            live[p] = size;
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            EXPECT_TRUE(alloc.freep(it->first));
            freed.push_back(it->first);
            live.erase(it);
            const auto *again = freed[rng() % freed.size()];
            // A freed address may have been handed out again since, and freeing it would then be
            // valid. Only addresses that are not live now count as double frees.
            if (!live.count(const_cast<std::uint8_t *>(again))) {
                EXPECT_FALSE(alloc.freep(again)) << "double free accepted";
            }
        }
    }
}

TEST(block_allocator, threads_share_it) {
    std::vector<std::uint8_t> buffer(1 << 20);
    block_allocator alloc(buffer.data(), buffer.size());
    // Each thread appends to its own vector, so the allocator is the one object they change
    // together.
    std::vector<std::vector<void *>> got(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // Each request takes a 64-byte block. 2000 of them need 128000 bytes of the 1 MiB
                // buffer, so none may fail.
                got[t].push_back(alloc.allocate(60));
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    std::vector<void *> all;
    for (auto &g : got) {
        all.insert(all.end(), g.begin(), g.end());
    }
    std::sort(all.begin(), all.end());
    // Sorting puts equal pointers side by side, so a block handed out twice shows up as an
    // adjacent pair.
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(std::count(all.begin(), all.end(), nullptr), 0);
}

TEST(bitmap_allocator, documented_examples) {
    // Ten units are rounded up to one whole word, which is why 32 units can be taken below.
    bitmap_allocator ten(10);
    EXPECT_EQ(ten.word_count(), 1u);
    int count = 32;
    EXPECT_EQ(ten.allocate_from(0, count, false), 0);
    EXPECT_EQ(count, 32);
    EXPECT_EQ(ten.get_word(0), 0u);
    count = 1;
    EXPECT_EQ(ten.allocate_from(0, count, false), -1);

    // Free runs of 5, 3 and 4 units.
    bitmap_allocator runs(32);
    // Filling with false marks the units as taken. The three calls below then free units 0-4, 6-8
    // and 10-13, with 5 and 9 left as separators.
    runs.force_fill(0, 32, false);
    runs.deallocate(0, 5);
    runs.deallocate(6, 3);
    runs.deallocate(10, 4);
    const u32 before = runs.get_word(0);
    count = 3;
    // Best fit takes the run of exactly 3 at unit 6, though the run of 5 at unit 0 comes first.
    // First fit takes unit 0 further down.
    EXPECT_EQ(runs.allocate_from(0, count, true), 6);
    EXPECT_EQ(runs.allocated_count(6, 8), 3);
    runs.deallocate(6, 3);
    count = 3;
    EXPECT_EQ(runs.allocate_from(0, count, false), 0);
    runs.deallocate(0, 3);
    EXPECT_EQ(runs.get_word(0), before);
    count = 6;
    // Twelve units are free but no run has six, so the call fails and must leave the word as it
    // was.
    EXPECT_EQ(runs.allocate_from(0, count, true), -1);
    EXPECT_EQ(runs.get_word(0), before);
    count = 4;
    EXPECT_EQ(runs.allocate_from(6, count, true), 10); // the walk starts at unit 6

    // A run across a word boundary.
    bitmap_allocator two(64);
    two.force_fill(0, 30, false);
    count = 4;
    EXPECT_EQ(two.allocate_from(0, count, false), 30);
    EXPECT_EQ(two.get_word(0), 0u);
    // Units count from the top bit of a word: taking units 32 and 33 clears the two highest bits
    // of word 1.
    EXPECT_EQ(two.get_word(1), 0x3FFFFFFFu);
    EXPECT_EQ(two.allocated_count(30, 33), 4);
}

TEST(bitmap_allocator, bounds_and_clamps) {
    bitmap_allocator bits(64);
    EXPECT_EQ(bits.allocated_count(5, 4), -1);
    EXPECT_EQ(bits.allocated_count(0, 63), 0);
    // Both ends of the range are included, so 63 is the last valid unit of 64. A reversed or
    // outside range gives -1.
    EXPECT_EQ(bits.allocated_count(0, 64), -1);
    EXPECT_EQ(bits.allocated_count(64, 64), -1);

    // The clamp is against the offset within its word: 64 - (40 % 32) = 56.
    EXPECT_EQ(bits.force_fill(40, 100, false), 56);
    EXPECT_EQ(bits.allocated_count(0, 63), 24);
    EXPECT_EQ(bits.force_fill(3, 5, false), 5);
    EXPECT_EQ(bits.allocated_count(0, 63), 29);
    EXPECT_EQ(bits.force_fill(200, 5, false), 5); // nothing there to fill
    EXPECT_EQ(bits.allocated_count(0, 63), 29);

    int count = 1;
    EXPECT_EQ(bits.allocate_from(64, count, false), -1);
    EXPECT_FALSE(bits.set_word(2, 1));
    EXPECT_EQ(bits.get_word(2), 0u);
    // One set bit leaves one free unit in the word, so 31 of its 32 units count as taken.
    EXPECT_TRUE(bits.set_word(1, 0x80000000u));
    EXPECT_EQ(bits.allocated_count(32, 63), 31);

    bits.set_maximum(100);
    // 100 units need four words, and the words added by growing start out entirely free.
    EXPECT_EQ(bits.word_count(), 4u);
    EXPECT_EQ(bits.get_word(3), 0xFFFFFFFFu);
    bits.set_maximum(32);
    EXPECT_EQ(bits.word_count(), 1u);
    EXPECT_EQ(bitmap_allocator(0).word_count(), 0u);
    count = 1;
    EXPECT_EQ(bitmap_allocator(0).allocate_from(0, count, true), -1);
}

TEST(bitmap_allocator, random_run_against_model) {
    constexpr int units = 320;
    bitmap_allocator bits(units);
    std::vector<bool> free_model(units, true);
    std::mt19937 rng(99);

    // Lists the free runs of the model from start onwards. A start inside a run gives just the
    // rest of that run, as the walk of the allocator does.
    auto runs_from = [&](int start) {
        std::vector<std::pair<int, int>> runs; // first, length
        for (int u = start; u < units;) {
            if (!free_model[u]) {
                u++;
                continue;
            }
            int e = u;
            while (e < units && free_model[e]) {
                e++;
            }
            runs.push_back({u, e - u});
            u = e;
        }
        return runs;
    };

    for (int step = 0; step < 3000; ++step) {
        const int start = static_cast<int>(rng() % units);
        int count = 1 + static_cast<int>(rng() % 12);
        if (rng() % 2) {
            const bool best = rng() % 2;
            int expected = -1;
            int best_len = 0;
            for (auto [first, len] : runs_from(start)) {
                if (len < count) {
                    continue;
                }
                if (!best) {
                    expected = first;
                    break;
                }
                // The strict comparison keeps the earliest of equally long runs, which the
                // allocator has to match.
                if (expected < 0 || len < best_len) {
                    expected = first;
                    best_len = len;
                }
            }
            const int requested = count;
            const int got = bits.allocate_from(static_cast<u32>(start), count, best);
            ASSERT_EQ(got, expected) << "step " << step << (best ? " best fit" : " first fit");
            EXPECT_EQ(count, requested);
            if (got >= 0) {
                for (int u = got; u < got + count; ++u) {
                    free_model[u] = false;
                }
            }
        } else {
            // The range may cover units that are already free or pass the end. From 318 with a
            // count of 12, just units 318 and 319 exist, so the model stops at the last unit.
            bits.deallocate(static_cast<u32>(start), count);
            for (int u = start; u < std::min(units, start + count); ++u) {
                free_model[u] = true;
            }
        }
        const int used = static_cast<int>(std::count(free_model.begin(), free_model.end(), false));
        ASSERT_EQ(bits.allocated_count(0, units - 1), used);
    }
}
