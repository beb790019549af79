#include <common/container.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using tavrin::common::identity_container;

namespace {
struct tracked {
    int *alive;
    explicit tracked(int *counter)
        : alive(counter) {
        ++*alive;
    }
    ~tracked() { --*alive; }
};
} // namespace

TEST(identity_container, ids_are_one_based_and_freed_slots_are_reused) {
    int alive = 0;
    {
        identity_container<std::unique_ptr<tracked>> box;
        auto a = std::make_unique<tracked>(&alive);
        auto b = std::make_unique<tracked>(&alive);
        auto c = std::make_unique<tracked>(&alive);
        tracked *const c_raw = c.get();

        EXPECT_EQ(box.add(a), 1u);
        EXPECT_EQ(box.add(b), 2u);
        EXPECT_FALSE(a); // moved in
        EXPECT_EQ(alive, 3);

        EXPECT_TRUE(box.remove(1));
        EXPECT_EQ(alive, 2); // the free function destroyed the object
        ASSERT_NE(box.get(1), nullptr);
        EXPECT_FALSE(*box.get(1)); // the slot stays, empty

        EXPECT_EQ(box.add(c), 1u);
        EXPECT_EQ(box.get(1)->get(), c_raw);
        EXPECT_EQ(box.size(), 2u);

        EXPECT_FALSE(box.remove(0));
        EXPECT_FALSE(box.remove(3));
        EXPECT_EQ(box.get(0), nullptr);
        EXPECT_EQ(box.get(3), nullptr);
    }
    EXPECT_EQ(alive, 0); // the destructor destroys every slot
}

TEST(identity_container, callables_and_custom_free_rules) {
    identity_container<std::function<int()>> callbacks;
    std::function<int()> f = [] { return 7; };
    const auto id = callbacks.add(f);
    EXPECT_EQ((*callbacks.get(id))(), 7);
    callbacks.remove(id);
    EXPECT_FALSE(*callbacks.get(id));

    // Zero marks a free slot here.
    identity_container<int> ints([](int &v) { return v == 0; }, [](int &v) { v = 0; });
    int x = 5, y = 6, z = 9;
    EXPECT_EQ(ints.add(x), 1u);
    EXPECT_EQ(ints.add(y), 2u);
    ints.remove(1);
    EXPECT_EQ(ints.add(z), 1u);
    EXPECT_EQ(*ints.get(1), 9);
    EXPECT_EQ(*ints.get(2), 6);
}

// Freed ids come back lowest first; put fills a slot without add taking it
// later, and a slot filled through get() is passed over.
TEST(identity_container, freed_ids_return_lowest_first_and_refilled_slots_are_kept) {
    identity_container<std::unique_ptr<int>> box;
    for (int i = 0; i < 6; ++i) {
        auto v = std::make_unique<int>(i);
        box.add(v);
    }
    for (const std::size_t id : {5u, 2u, 4u}) {
        box.remove(id);
    }
    EXPECT_EQ(box.occupied(), 3u);
    auto put_back = std::make_unique<int>(40);
    EXPECT_TRUE(box.put(4, put_back));
    EXPECT_FALSE(box.put(9, put_back));
    *box.get(2) = std::make_unique<int>(20); // refilled behind the container's back
    auto next = std::make_unique<int>(50);
    EXPECT_EQ(box.add(next), 5u);
    auto last = std::make_unique<int>(60);
    EXPECT_EQ(box.add(last), 7u);
    EXPECT_EQ(**box.get(2), 20);
    EXPECT_EQ(**box.get(4), 40);
    EXPECT_EQ(**box.get(5), 50);
}

// Each add costs the same however many ids are taken: 65,536 ids, with a
// low one freed before every pair of adds. Add looks at a slot only when
// remove freed it, so the free checks it makes count the work: a scan for
// the lowest free slot would make one per slot in use.
TEST(identity_container, adds_stay_fast_with_many_ids_in_use) {
    std::size_t checks = 0;
    identity_container<std::unique_ptr<int>> box([&checks](std::unique_ptr<int> &slot) {
        ++checks;
        return !slot;
    });
    constexpr std::size_t count = 1u << 16;
    for (std::size_t i = 0; i < count; ++i) {
        auto v = std::make_unique<int>(0);
        ASSERT_EQ(box.add(v), i + 1);
    }
    for (std::size_t i = 0; i < count / 4; ++i) {
        box.remove(1 + i % 64);
        auto a = std::make_unique<int>(1);
        auto b = std::make_unique<int>(2);
        ASSERT_EQ(box.add(a), 1 + i % 64);
        ASSERT_EQ(box.add(b), count + i + 1);
    }
    EXPECT_LE(checks, count / 4) << "at most one look per freed slot";
}
