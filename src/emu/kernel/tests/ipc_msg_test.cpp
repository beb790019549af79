/*
 * Covers the life of IPC messages: reference counting, the hold on the sending thread, reuse from
 * the pool and unlinking from queues. Messages come from the kernel or are built on the stack
 * around a thread, and the tests watch the thread's access count and the message type as
 * references come and go.
 */
#include "support/harness.h"

#include <kernel/ipc.h>

#include <gtest/gtest.h>

using namespace tavrin;
using namespace tavrin::kernel;
using tavrin::kernel::test::kernel_harness;

namespace {
struct ipc_msg_fixture : public ::testing::Test {
    kernel_harness h;
    process *pr = h.make_process("P");
    thread *thr = h.make_thread(pr, "Main");

    ipc_msg_fixture() { h.run_as(thr); }
};
} // namespace

TEST(ipc_arg_test, argument_types_come_from_three_bit_fields) {
    // The flags combine to 0x0E1D. Bits 0 to 2 give 5, bits 3 to 5 give 3 and bits 9 to 11 give 7.
    const ipc_arg a(0, 0x0E00 | 0x1C | 0x5);
    EXPECT_EQ(a.get_arg_type(0), 5);
    EXPECT_EQ(a.get_arg_type(1), 3);
    EXPECT_EQ(a.get_arg_type(3), 7);
}

TEST_F(ipc_msg_fixture, ref_holds_the_sender_and_last_unref_releases_it) {
    ipc_msg *msg = h.kern->create_msg(owner_type::kernel);
    ASSERT_NE(msg, nullptr);
    const s32 before = thr->get_access_count();
    msg->ref();
    msg->ref();
    // The first reference takes one access count on the thread; further references add none, and
    // the last unref gives it back.
    EXPECT_EQ(thr->get_access_count(), before + 1);
    msg->unref();
    EXPECT_EQ(thr->get_access_count(), before + 1);
    msg->unref();
    EXPECT_EQ(thr->get_access_count(), before);
    EXPECT_EQ(msg->ref_count, 0);
}

TEST_F(ipc_msg_fixture, pool_message_is_reused_until_referenced) {
    ipc_msg *a = h.kern->create_msg(owner_type::kernel);
    ipc_msg *b = h.kern->create_msg(owner_type::kernel);
    ASSERT_NE(a, nullptr);
    // Creating a message takes no reference, so an unreferenced one is handed out again. Callers
    // must call ref before the next create.
    EXPECT_EQ(a, b);
    EXPECT_EQ(h.kern->get_msg(static_cast<int>(a->id)), a);
    a->ref();
    ipc_msg *c = h.kern->create_msg(owner_type::kernel);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, a);
    EXPECT_NE(c->id, a->id);
    a->unref();
    EXPECT_EQ(h.kern->create_msg(owner_type::kernel), a);
}

TEST_F(ipc_msg_fixture, extra_unref_warns_and_changes_nothing) {
    ipc_msg *msg = h.kern->create_msg(owner_type::kernel);
    // The message is linked to a neighbour by hand, so an unref at count zero that still unlinked
    // or retyped it would show.
    ipc_queue_link head;
    head.next = &msg->server_link;
    msg->server_link.previous = &head;
    msg->type = ipc_message_type::disconnect;
    msg->unref();
    EXPECT_EQ(msg->type, ipc_message_type::disconnect);
    EXPECT_EQ(msg->server_link.previous, &head);
    EXPECT_EQ(head.next, &msg->server_link);
}

TEST_F(ipc_msg_fixture, last_unref_unlinks_and_returns_by_type) {
    struct row {
        ipc_message_type type;
        bool thread_dead;
        ipc_message_type expected;
        bool keeps_thread;
    };
    // A sync message stays with its thread while that thread lives. Once the thread is stopped,
    // the message drops it and goes to the pool.
    const row rows[] = {
        {ipc_message_type::disconnect, false, ipc_message_type::pool, true},
        {ipc_message_type::pool, false, ipc_message_type::pool, true},
        {ipc_message_type::session_slot, false, ipc_message_type::pool, true},
        {ipc_message_type::sync, false, ipc_message_type::sync, true},
        {ipc_message_type::sync, true, ipc_message_type::pool, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(static_cast<int>(r.type));
        thread *t = h.keep(h.make_thread(pr, "T"));
        t->state = r.thread_dead ? thread_state::stop : thread_state::wait;
        ipc_msg msg(t);
        msg.type = r.type;
        msg.ref();
        ipc_queue_link head, tail;
        head.next = &msg.session_link;
        msg.session_link.previous = &head;
        msg.session_link.next = &tail;
        tail.previous = &msg.session_link;
        // The last unref must join head and tail to each other and clear the message's own link.
        msg.unref();
        EXPECT_EQ(msg.type, r.expected);
        EXPECT_EQ(msg.own_thr != nullptr, r.keeps_thread);
        EXPECT_EQ(head.next, &tail);
        EXPECT_EQ(tail.previous, &head);
        EXPECT_EQ(msg.session_link.previous, nullptr);
        EXPECT_EQ(msg.msg_session, nullptr);
    }
}

TEST_F(ipc_msg_fixture, destroying_a_referenced_message_releases_its_thread) {
    thread *t = h.keep(h.make_thread(pr, "T"));
    const s32 before = t->get_access_count();
    {
        ipc_msg msg(t);
        // Two references hold the thread once, so destruction must release it exactly once.
        msg.ref();
        msg.ref();
        EXPECT_EQ(t->get_access_count(), before + 1);
    }
    EXPECT_EQ(t->get_access_count(), before);
}
