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
