/*
 * Exercises a kernel message queue made for messages of 8 bytes and a depth of 2. Sends and
 * receives move fixed-size messages, while threads can ask to be notified when data arrives or
 * space is freed. Those requests complete through a status word in harness memory, which the
 * fixture sets to pending first so that a completion shows as a changed value.
 */
#include "support/harness.h"

#include <kernel/msg_queue.h>

#include <gtest/gtest.h>

using namespace tavrin;
using namespace tavrin::kernel;
using tavrin::kernel::test::kernel_harness;

namespace {
constexpr address status_a = 0x10100;
constexpr address status_b = 0x10110;

// Members are initialised in declaration order, and each one uses those above it, so h has to stay
// first.
struct msg_queue_fixture : public ::testing::Test {
    kernel_harness h;
    process *pr = h.make_process("P");
    thread *thr = h.make_thread(pr, "Main");
    thread *other = h.make_thread(pr, "Other");
    msg_queue *q = h.kern->create<msg_queue>("q", 8, 2);

    msg_queue_fixture() { h.run_as(thr); }

    notify_info request(thread *t, address sts) {
        h.mem.set_word(sts, 0x80000001u);
        notify_info n;
        n.sts = sts;
        n.requester = t;
        return n;
    }
    s32 status(address sts) { return static_cast<s32>(h.mem.word(sts)); }
};
} // namespace

TEST_F(msg_queue_fixture, short_message_is_padded_with_zeros) {
    const u8 in[3] = {1, 2, 3};
    ASSERT_TRUE(q->send(in, 3));
    u8 out[8];
    std::memset(out, 0xAA, sizeof(out));
    // The buffer must hold a full 8-byte message, even though only 3 bytes were sent. The refused
    // receive leaves the message queued.
    EXPECT_FALSE(q->receive(out, 4));
    EXPECT_EQ(q->count(), 1u);
    ASSERT_TRUE(q->receive(out, 8));
    const u8 expected[8] = {1, 2, 3, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(out, expected, 8), 0);
    EXPECT_FALSE(q->receive(out, 8));
}

TEST_F(msg_queue_fixture, oversized_send_fails) {
    const u8 in[9] = {};
    EXPECT_FALSE(q->send(in, 9));
    EXPECT_EQ(q->count(), 0u);
}

TEST_F(msg_queue_fixture, full_queue_refuses_until_space_is_made) {
    const u8 in[8] = {};
    u8 out[8];
    ASSERT_TRUE(q->send(in, 8));
    ASSERT_TRUE(q->send(in, 8));
    EXPECT_FALSE(q->send(in, 8));
    notify_info a = request(thr, status_a);
    notify_info b = request(other, status_b);
    EXPECT_TRUE(q->notify_free(a));
    EXPECT_TRUE(q->notify_free(b));
    EXPECT_EQ(status(status_a), static_cast<s32>(0x80000001));
    // One receive frees one place, yet it completes the requests of both threads.
    ASSERT_TRUE(q->receive(out, 8));
    EXPECT_EQ(status(status_a), 0);
    EXPECT_EQ(status(status_b), 0);
    EXPECT_TRUE(q->send(in, 8));
}

TEST_F(msg_queue_fixture, data_available_requests) {
    const u8 in[8] = {};
    notify_info a = request(thr, status_a);
    EXPECT_TRUE(q->notify_available(a));
    notify_info again = request(thr, status_b);
    // A thread may have one data request outstanding; another status address does not make it a
    // different request.
    EXPECT_FALSE(q->notify_available(again));
    EXPECT_EQ(status(status_a), static_cast<s32>(0x80000001));
    ASSERT_TRUE(q->send(in, 8));
    EXPECT_EQ(status(status_a), 0);
    notify_info now = request(thr, status_a);
    // A message is already waiting, so the request completes inside the call.
    EXPECT_TRUE(q->notify_available(now));
    EXPECT_EQ(status(status_a), 0);
}

TEST_F(msg_queue_fixture, cancel_data_available_completes_with_minus_3) {
    notify_info a = request(other, status_a);
    ASSERT_TRUE(q->notify_available(a));
    // Cancelling goes by the requesting thread, so this call leaves the request of the other
    // thread pending.
    q->cancel_data_available(thr);
    EXPECT_EQ(status(status_a), static_cast<s32>(0x80000001));
    q->cancel_data_available(other);
    EXPECT_EQ(status(status_a), -3);
    notify_info b = request(other, status_b);
    EXPECT_TRUE(q->notify_available(b));
}

TEST_F(msg_queue_fixture, available_callback_runs_for_the_first_message_only) {
    int calls = 0;
    q->set_available_callback([](void *d) { ++*static_cast<int *>(d); }, &calls);
    EXPECT_EQ(calls, 0);
    const u8 in[8] = {};
    u8 out[8];
    q->send(in, 8);
    q->send(in, 8);
    EXPECT_EQ(calls, 1);
    q->receive(out, 8);
    q->receive(out, 8);
    q->send(in, 8);
    EXPECT_EQ(calls, 2);
    q->set_available_callback([](void *d) { *static_cast<int *>(d) += 10; }, &calls);
    // A message is waiting, so setting the callback runs it at once: 2 + 10 = 12.
    EXPECT_EQ(calls, 12);
    q->clear_available_callback();
    q->receive(out, 8);
    q->send(in, 8);
    EXPECT_EQ(calls, 12);
}
