#include <common/host_memory_ledger.h>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace tavrin::common {
namespace {

constexpr u64 per_process = 1000;
constexpr u64 total = 1500;

struct ledger_fixture : ::testing::Test {
    host_memory_ledger ledger{{per_process, total}};
    std::shared_ptr<host_memory_account> first = ledger.open_account();
    std::shared_ptr<host_memory_account> second = ledger.open_account();
};

TEST_F(ledger_fixture, one_account_is_refused_past_its_budget_and_keeps_what_it_held) {
    host_memory_charge a;
    host_memory_charge b;
    ASSERT_TRUE(a.hold(first, 600));
    EXPECT_FALSE(b.hold(first, 401));
    EXPECT_EQ(b.bytes(), 0u);
    EXPECT_TRUE(b.hold(first, 400));
    EXPECT_EQ(first->held(), per_process);
    // A growth past the budget leaves the charge as it was; a shrink is free.
    EXPECT_FALSE(a.hold(first, 601));
    EXPECT_EQ(a.bytes(), 600u);
    EXPECT_TRUE(a.hold(first, 100));
    EXPECT_EQ(first->held(), 500u);
    EXPECT_EQ(ledger.held(), 500u);
}

TEST_F(ledger_fixture, the_total_bounds_every_account_together) {
    host_memory_charge a;
    host_memory_charge b;
    ASSERT_TRUE(a.hold(first, 900));
    EXPECT_FALSE(b.hold(second, 601));
    EXPECT_TRUE(b.hold(second, 600));
    EXPECT_EQ(ledger.held(), total);
    a.release();
    EXPECT_EQ(ledger.held(), 600u);
    EXPECT_TRUE(a.hold(first, 900));
}

TEST_F(ledger_fixture, a_charge_gives_back_when_it_goes_or_moves) {
    {
        host_memory_charge a;
        ASSERT_TRUE(a.hold(first, 300));
        host_memory_charge moved = std::move(a);
        EXPECT_EQ(a.bytes(), 0u);
        EXPECT_EQ(first->held(), 300u);
        host_memory_charge assigned;
        ASSERT_TRUE(assigned.hold(first, 50));
        assigned = std::move(moved);
        EXPECT_EQ(first->held(), 300u);
    }
    EXPECT_EQ(first->held(), 0u);
    EXPECT_EQ(ledger.held(), 0u);
}

TEST_F(ledger_fixture, a_charge_held_again_for_another_account_moves_there) {
    host_memory_charge a;
    ASSERT_TRUE(a.hold(first, 700));
    host_memory_charge filler;
    ASSERT_TRUE(filler.hold(second, 500));
    // The second account has room for 500 only: the charge stays on the first.
    EXPECT_FALSE(a.hold(second, 700));
    EXPECT_EQ(first->held(), 700u);
    EXPECT_EQ(second->held(), 500u);
    EXPECT_TRUE(a.hold(second, 300));
    EXPECT_EQ(first->held(), 0u);
    EXPECT_EQ(second->held(), 800u);
}

TEST_F(ledger_fixture, closing_an_account_gives_back_what_its_objects_still_hold) {
    std::vector<host_memory_charge> held(3);
    for (auto &charge : held) {
        ASSERT_TRUE(charge.hold(first, 300));
    }
    host_memory_charge other;
    ASSERT_TRUE(other.hold(second, 100));
    first->close();
    EXPECT_EQ(first->held(), 0u);
    EXPECT_EQ(ledger.held(), 100u);
    // The objects outlive the process: their give-back changes nothing more,
    // and the closed account takes no new charge.
    held.clear();
    EXPECT_EQ(ledger.held(), 100u);
    host_memory_charge late;
    EXPECT_FALSE(late.hold(first, 1));
    EXPECT_TRUE(late.hold(second, 900));
}

TEST_F(ledger_fixture, no_account_holds_nothing_and_new_limits_apply_to_later_charges) {
    host_memory_charge a;
    EXPECT_TRUE(a.hold(nullptr, 1u << 30));
    EXPECT_EQ(a.bytes(), 0u);
    ASSERT_TRUE(a.hold(first, 800));
    ledger.set_limits({500, total});
    host_memory_charge b;
    EXPECT_FALSE(b.hold(first, 1));
    EXPECT_TRUE(a.hold(first, 400));
    EXPECT_TRUE(b.hold(first, 100));
}

TEST_F(ledger_fixture, a_restored_charge_takes_what_it_held_at_the_save_whatever_the_budgets) {
    host_memory_charge kept;
    ASSERT_TRUE(kept.hold(first, 600));
    const host_memory_hold saved = kept.held();
    ASSERT_TRUE(kept.hold(first, 100));
    host_memory_charge later;
    ASSERT_TRUE(later.hold(first, 800));
    // Back to the saved size on the saved account, past the budget: growth
    // is refused until the objects shrink below it again.
    kept.restore(saved);
    EXPECT_EQ(kept.bytes(), 600u);
    EXPECT_EQ(first->held(), 1400u);
    host_memory_charge more;
    EXPECT_FALSE(more.hold(first, 1));
    later.release();
    EXPECT_TRUE(more.hold(first, 1));

    // An object made again at a load holds nothing until restored; one moved
    // to another account leaves it.
    host_memory_charge remade;
    remade.restore(saved);
    EXPECT_EQ(first->held(), 1201u);
    host_memory_charge moved;
    ASSERT_TRUE(moved.hold(second, 50));
    moved.restore(saved);
    EXPECT_EQ(second->held(), 0u);
    EXPECT_EQ(ledger.held(), 1801u);

    // A closed account takes nothing back; the charge holds nothing there.
    host_memory_charge gone;
    first->close();
    gone.restore(saved);
    EXPECT_EQ(gone.bytes(), 0u);
    EXPECT_EQ(ledger.held(), 0u);
}

} // namespace
} // namespace tavrin::common
