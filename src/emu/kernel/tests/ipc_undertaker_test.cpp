/*
 * Drives the change notifier and the undertaker through logon, completion and cancel, and checks
 * the guest words they write. The fixture makes one thread current and fills the status word with
 * a marker, so an untouched status can be told from a completed one. A second logon is refused
 * while one is pending; completing or cancelling it frees the object for another.
 */
#include "support/harness.h"

#include <kernel/change_notifier.h>
#include <kernel/undertaker.h>

#include <common/log.h>

#include <gtest/gtest.h>

using namespace tavrin;
using namespace tavrin::kernel;
using tavrin::kernel::test::kernel_harness;

namespace {
constexpr address status_a = 0x10100;
constexpr address handle_at = 0x10200;

struct notifier_fixture : public ::testing::Test {
    kernel_harness h{9};
    process *pr = h.make_process("P");
    thread *thr = h.make_thread(pr, "Main");

    notifier_fixture() {
        h.run_as(thr);
        h.mem.set_word(status_a, 0x12345678u);
    }
    s32 status() { return static_cast<s32>(h.mem.word(status_a)); }
};
} // namespace

TEST_F(notifier_fixture, change_notifier_first_logon_completes_with_every_change) {
    auto *cn = h.kern->create<change_notifier>();
    EXPECT_EQ(cn->name().rfind("changenotifier", 0), 0u);
    ASSERT_TRUE(cn->logon(status_a));
    // The first logon completes at once, so the second is accepted and stays pending at
    // 0x80000001, which makes the third fail.
    EXPECT_EQ(status(), 0x7F);
    ASSERT_TRUE(cn->logon(status_a));
    EXPECT_EQ(status(), static_cast<s32>(0x80000001));
    EXPECT_FALSE(cn->logon(status_a));
    EXPECT_TRUE(cn->logon_cancel());
    EXPECT_EQ(status(), -3);
    EXPECT_FALSE(cn->logon_cancel());
    ASSERT_TRUE(cn->logon(status_a));
    cn->notify_change_requester();
    EXPECT_EQ(status(), 0);
}

TEST(change_notifier_version_test, later_versions_start_with_0x17f) {
    kernel_harness h{13};
    auto *pr = h.make_process("P");
    auto *thr = h.make_thread(pr, "Main");
    h.run_as(thr);
    auto *cn = h.kern->create<change_notifier>();
    ASSERT_TRUE(cn->logon(status_a));
    // 0x17F is the earlier 0x7F with bit 0x100 added.
    EXPECT_EQ(h.mem.word(status_a), 0x17Fu);
}

TEST_F(notifier_fixture, undertaker_delivers_a_handle_to_the_dead_thread) {
    auto *ut = h.kern->create<undertaker>();
    EXPECT_EQ(ut->name().rfind("Undertaker", 0), 0u);
    thread *dead = h.keep(h.make_thread(pr, "Dead"));
    ut->complete(dead);
    // Nobody has logged on yet, so the completion must leave the marker in place.
    EXPECT_EQ(h.mem.word(status_a), 0x12345678u);
    ASSERT_TRUE(ut->logon(thr, status_a, handle_at));
    EXPECT_FALSE(ut->logon(thr, status_a, handle_at));
    ut->complete(dead);
    EXPECT_EQ(status(), -13);
    const u32 handle = h.mem.word(handle_at);
    // The handle is looked up in the table of the thread that logged on, not the dead thread's.
    EXPECT_EQ(thr->thread_handles.get_object(handle), dead);
}

TEST_F(notifier_fixture, undertaker_with_a_bad_handle_address_still_completes) {
    auto *ut = h.kern->create<undertaker>();
    thread *dead = h.keep(h.make_thread(pr, "Dead"));
    ASSERT_TRUE(ut->logon(thr, status_a, 0x900000));
    ut->complete(dead);
    EXPECT_EQ(status(), -13);
    // The completion used up the logon although no handle could be stored, so nothing is left to
    // cancel.
    EXPECT_FALSE(ut->logon_cancel());
    ASSERT_TRUE(ut->logon(thr, status_a, handle_at));
    EXPECT_TRUE(ut->logon_cancel());
    EXPECT_EQ(status(), -3);
}

TEST_F(notifier_fixture, kernel_gives_every_undertaker_the_dead_thread) {
    auto *ut = h.kern->create<undertaker>();
    thread *dead = h.keep(h.make_thread(pr, "Dead"));
    ASSERT_TRUE(ut->logon(thr, status_a, handle_at));
    h.kern->complete_undertakers(dead);
    EXPECT_EQ(status(), -13);
    EXPECT_EQ(thr->thread_handles.get_object(h.mem.word(handle_at)), dead);
}
