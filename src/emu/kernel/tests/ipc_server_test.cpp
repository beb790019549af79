/*
 * Runs client to server IPC end to end: a session sends a message, the server accepts it into a
 * receive buffer or a host handler, and completion writes the client's status word. The fixture
 * builds a client and a server process and switches the running thread between them, because sends
 * and receives act for whichever thread is running. Guest servers need a posted receive before a
 * message is delivered; until then messages queue. The tests also cover teardown from either side,
 * sharing rules, message supply and failed creation.
 */
#include "support/echo_server.h"
#include "support/harness.h"

#include <kernel/process.h>
#include <kernel/server.h>
#include <kernel/session.h>
#include <kernel/svc/ipc.h>
#include <kernel/sync.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace tavrin;
using namespace tavrin::kernel;
using tavrin::kernel::test::kernel_harness;
using service::share_mode;

namespace {
// Status words, receive buffer and descriptors sit 0x100 bytes apart, so writes to one do not
// reach the next.
constexpr address client_status = 0x10100;
constexpr address server_status = 0x10200;
constexpr address recv_buf = 0x10300;
constexpr address src_desc = 0x10400;
constexpr address dst_desc = 0x10500;
constexpr u32 pending = 0x80000001u;

// Host echo server: copies the length-prefixed buffer of argument 0 into the
// one of argument 1 and completes with its length.
using echo_server = tavrin::kernel::test::echo_server;

// Kept apart from the gtest base so that a test can also build it as a local variable with a
// chosen kernel version.
struct ipc_fixture {
    kernel_harness h;
    process *client_pr;
    thread *client;
    thread *client2;
    process *server_pr;
    thread *server_thr;
    thread *other_server_thr;

    explicit ipc_fixture(int ver = 9) : h(ver) {
        client_pr = h.make_process("Client");
        client = h.keep(h.make_thread(client_pr, "Main"));
        client2 = h.keep(h.make_thread(client_pr, "Second"));
        server_pr = h.make_process("Server");
        server_thr = h.keep(h.make_thread(server_pr, "ServerMain"));
        other_server_thr = h.keep(h.make_thread(server_pr, "Helper"));
        // The client runs by default, so sessions opened by a test belong to it.
        h.run_as(client);
        h.mem.set_word(client_status, pending);
    }

    service::server *guest_server(share_mode mode = share_mode::share_global) {
        return h.kern->create<service::server>(nullptr, server_thr, "GuestServer", false, false, mode);
    }
    // With slots above 0 the session gets that many messages of its own to send with.
    service::session *open(service::server *svr, int slots = 0) {
        return h.keep(h.kern->create<service::session>(svr, slots));
    }
    // The receive is posted as server_thr, which makes it the one thread allowed to complete the
    // message. The client is running again on return, so a send can follow directly.
    void post_receive(service::server *svr, address buf) {
        h.run_as(server_thr);
        h.mem.set_word(server_status, pending);
        svr->receive_async_lle(server_status, buf);
        h.run_as(client);
    }
    u32 recv_word(int i, address base = recv_buf) { return h.mem.word(base + 4 * i); }
    s32 status(address a) { return static_cast<s32>(h.mem.word(a)); }
};

struct ipc_server_test : public ::testing::Test, public ipc_fixture {};
} // namespace

TEST_F(ipc_server_test, host_echo_server_writes_the_reply_and_completes) {
    auto *echo = h.kern->create<echo_server>();
    auto *ss = open(echo);
    const char text[] = "hello";
    h.mem.set_word(src_desc, 5);
    h.mem.write(src_desc + 4, text, 5);
    const s32 signals = client->request_sema->count();
    // 0x24 puts type 4 in both three-bit fields, for argument 0 (bits 0 to 2) and argument 1 (bits
    // 3 to 5).
    ASSERT_EQ(ss->send_receive(1, ipc_arg(static_cast<s32>(src_desc), static_cast<s32>(dst_desc), 0x24),
                               client_status),
              0);
    // The host server handles the queued message only when this is called.
    echo->process_accepted_msg();
    EXPECT_EQ(status(client_status), 5);
    EXPECT_EQ(client->request_sema->count(), signals + 1);
    EXPECT_EQ(h.mem.word(dst_desc), 5u);
    char out[5];
    h.mem.read(dst_desc + 4, out, 5);
    EXPECT_EQ(std::string(out, 5), "hello");
    EXPECT_EQ(ss->outstanding_count(), 0u);

    // Closing the session sends the disconnect message to the host server.
    const int before = echo->handled;
    ss->decrease_access_count();
    // The disconnect is handled within the session's destruction, with no call to
    // process_accepted_msg.
    EXPECT_EQ(echo->handled, before + 1);
    EXPECT_TRUE(echo->get_sessions().empty());
}

TEST_F(ipc_server_test, second_layout_on_version_9) {
    auto *svr = guest_server();
    auto *ss = open(svr);
    ss->set_cookie(0xC00C1E);
    post_receive(svr, recv_buf);
    // In this layout word 0 is the message id, word 1 the function, words 2 to 5 the arguments,
    // word 7 the session cookie and word 8 the argument flags.
    ASSERT_EQ(ss->send_receive(7, ipc_arg(11, 22, 33, 44, 0x0E00), client_status), 0);
    EXPECT_EQ(status(server_status), 0);
    EXPECT_EQ(recv_word(1), 7u);
    EXPECT_EQ(recv_word(2), 11u);
    EXPECT_EQ(recv_word(5), 44u);
    EXPECT_EQ(recv_word(7), 0xC00C1Eu);
    EXPECT_EQ(recv_word(8), 0x0E00u);
    ipc_msg *msg = h.kern->get_msg(static_cast<int>(recv_word(0)));
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->msg_status, ipc_message_status::accepted);
    // Delivery used up the posted receive, so the server has to post another before it can take
    // more.
    EXPECT_FALSE(svr->ready());
}

TEST(ipc_layout_test, version_5_picks_the_layout_from_the_buffer_address) {
    for (const bool odd : {true, false}) {
        SCOPED_TRACE(odd);
        ipc_fixture f(5);
        auto *svr = f.guest_server();
        auto *ss = f.open(svr);
        ss->set_cookie(0x55);
        // Bit 0 of the address only selects the layout. It is not part of the address, so the
        // words still land at recv_buf.
        f.post_receive(svr, recv_buf | (odd ? 1u : 0u));
        ASSERT_EQ(ss->send_receive(3, ipc_arg(1, 2, 3, 4, 0x7), client_status), 0);
        if (odd) {
            EXPECT_EQ(f.recv_word(1), 3u);
            EXPECT_EQ(f.recv_word(2), 1u);
            EXPECT_EQ(f.recv_word(7), 0x55u);
            EXPECT_EQ(f.recv_word(8), 0x7u);
        } else {
            // With an even address the function comes first, the arguments fill words 1 to 4, and
            // the message id moves to word 7.
            EXPECT_EQ(f.recv_word(0), 3u);
            EXPECT_EQ(f.recv_word(1), 1u);
            EXPECT_EQ(f.recv_word(4), 4u);
            const u32 handle = f.recv_word(5);
            EXPECT_NE(handle & 0x8000, 0u);
            // Word 5 is a handle to the client thread with bit 15 set. The bit is masked off
            // before the lookup in the server's process table.
            EXPECT_EQ(f.server_pr->get_object(handle & ~0x8000u), f.client);
            EXPECT_EQ(f.recv_word(6), 0x55u);
            EXPECT_NE(f.h.kern->get_msg(static_cast<int>(f.recv_word(7))), nullptr);
        }
    }
}

TEST_F(ipc_server_test, queued_messages_are_accepted_oldest_first) {
    auto *svr = guest_server();
    auto *ss = open(svr);
    ASSERT_EQ(ss->send_receive(1, ipc_arg(), client_status), 0);
    ASSERT_EQ(ss->send_receive(2, ipc_arg(), client_status + 8), 0);
    // No receive is posted yet, so both messages wait on the server.
    EXPECT_EQ(svr->delivered_count(), 2u);
    post_receive(svr, recv_buf);
    EXPECT_EQ(recv_word(1), 1u);
    post_receive(svr, recv_buf);
    EXPECT_EQ(recv_word(1), 2u);
    EXPECT_EQ(svr->delivered_count(), 0u);
}

TEST_F(ipc_server_test, unresolved_receive_buffer_keeps_the_message_queued) {
    auto *svr = guest_server();
    auto *ss = open(svr);
    ASSERT_EQ(ss->send_receive(1, ipc_arg(), client_status), 0);
    // Nothing is mapped at this address, so delivery fails: the message stays queued and the
    // receive stays pending.
    post_receive(svr, 0x900000);
    EXPECT_EQ(svr->delivered_count(), 1u);
    EXPECT_EQ(h.mem.word(server_status), pending);
    // Cancelling completes the outstanding receive with -3 and leaves the message for the next
    // one.
    svr->cancel_async_lle();
    EXPECT_EQ(status(server_status), -3);
    post_receive(svr, recv_buf);
    EXPECT_EQ(recv_word(1), 1u);
    EXPECT_EQ(svr->delivered_count(), 0u);
}

TEST_F(ipc_server_test, only_the_receiving_thread_completes) {
    auto *svr = guest_server();
    auto *ss = open(svr);
    post_receive(svr, recv_buf);
    ASSERT_EQ(ss->send_receive(1, ipc_arg(), client_status), 0);
    ipc_msg *msg = h.kern->get_msg(static_cast<int>(recv_word(0)));
    ASSERT_NE(msg, nullptr);
    // Being in the same process as the receiver is not enough; the right to complete belongs to
    // the thread.
    EXPECT_FALSE(service::complete_guest_msg(h.kern.get(), other_server_thr, msg, 9));
    EXPECT_FALSE(service::complete_guest_msg(h.kern.get(), client, msg, 9));
    EXPECT_EQ(h.mem.word(client_status), pending);
    EXPECT_TRUE(service::complete_guest_msg(h.kern.get(), server_thr, msg, 9));
    EXPECT_EQ(status(client_status), 9);
    EXPECT_EQ(msg->ref_count, 0);
    // Completion dropped the last reference, so the same message cannot be completed twice.
    EXPECT_FALSE(service::complete_guest_msg(h.kern.get(), server_thr, msg, 9));
}

TEST_F(ipc_server_test, session_destruction_completes_with_minus_45) {
    auto *svr = guest_server();
    auto *ss = open(svr);
    post_receive(svr, recv_buf);
    ASSERT_EQ(ss->send_receive(1, ipc_arg(), client_status), 0);
    h.mem.set_word(client_status + 8, pending);
    // The first message is already accepted and this one is still queued; closing the session must
    // complete both.
    ASSERT_EQ(ss->send_receive(2, ipc_arg(), client_status + 8), 0);
    ss->decrease_access_count();
    EXPECT_EQ(status(client_status), -45);
    EXPECT_EQ(status(client_status + 8), -45);
    // The disconnect message reaches the guest server without a session.
    EXPECT_EQ(svr->delivered_count(), 1u);
    post_receive(svr, recv_buf);
    // Function -2 marks a disconnect.
    EXPECT_EQ(static_cast<s32>(recv_word(1)), -2);
}

TEST_F(ipc_server_test, server_destruction_completes_with_minus_15_and_later_sends_fail) {
    auto *svr = guest_server();
    // The server is kept with a count of its own, so the decrease below is the one that destroys
    // it.
    h.keep(svr);
    auto *ss = open(svr);
    post_receive(svr, recv_buf);
    ASSERT_EQ(ss->send_receive(1, ipc_arg(), client_status), 0);
    h.mem.set_word(client_status + 8, pending);
    ASSERT_EQ(ss->send_receive(2, ipc_arg(), client_status + 8), 0);
    svr->decrease_access_count();
    EXPECT_EQ(status(client_status), -15);
    EXPECT_EQ(status(client_status + 8), -15);
    EXPECT_EQ(ss->get_server(), nullptr);
    h.mem.set_word(client_status, pending);
    // A send to a vanished server fails through the return value, and the status word is left
    // alone.
    EXPECT_EQ(ss->send_receive(3, ipc_arg(), client_status), -15);
    EXPECT_EQ(h.mem.word(client_status), pending);
    ss->decrease_access_count();
}

TEST_F(ipc_server_test, share_modes_decide_who_may_send) {
    struct row {
        share_mode mode;
        thread *sender;
        s32 expected;
    };
    // Each session is opened by client. Unshareable admits that thread alone, share_local adds the
    // other threads of its process, and share_global admits other processes too.
    const row rows[] = {
        {share_mode::unshareable, client, 0},
        {share_mode::unshareable, client2, -46},
        {share_mode::share_local, client2, 0},
        {share_mode::share_local, server_thr, -46},
        {share_mode::share_global, server_thr, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(static_cast<int>(r.mode));
        // The previous row left its sender running, so the client is put back before it opens the
        // next session.
        h.run_as(client);
        auto *svr = guest_server(r.mode);
        auto *ss = open(svr);
        h.run_as(r.sender);
        EXPECT_EQ(ss->send_receive(1, ipc_arg(), client_status), r.expected);
        EXPECT_EQ(svr->delivered_count(), r.expected == 0 ? 1u : 0u);
    }
}

TEST_F(ipc_server_test, exhausted_slots_give_minus_1_until_one_is_freed) {
    auto *svr = guest_server();
    auto *ss = open(svr, 2);
    ASSERT_TRUE(ss->made());
    EXPECT_EQ(ss->send_receive(1, ipc_arg(), client_status), 0);
    EXPECT_EQ(ss->send_receive(2, ipc_arg(), client_status), 0);
    // Both slots are in use, one send each. The session does not fall back on the shared pool.
    EXPECT_EQ(ss->send_receive(3, ipc_arg(), client_status), -1);
    post_receive(svr, recv_buf);
    ipc_msg *msg = h.kern->get_msg(static_cast<int>(recv_word(0)));
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->type, ipc_message_type::session_slot);
    ASSERT_TRUE(service::complete_guest_msg(h.kern.get(), server_thr, msg, 0));
    // Completing the first message returned its slot, although the second is still queued.
    EXPECT_EQ(ss->send_receive(3, ipc_arg(), client_status), 0);
}

TEST_F(ipc_server_test, synchronous_send_uses_the_thread_message) {
    auto *svr = guest_server();
    auto *ss = open(svr);
    post_receive(svr, recv_buf);
    ASSERT_EQ(ss->send_receive_sync(4, ipc_arg(), client_status), 0);
    // A synchronous send uses the message that belongs to the sending thread instead of one from
    // the pool.
    EXPECT_EQ(h.kern->get_msg(static_cast<int>(recv_word(0))), client->sync_msg);
}

TEST_F(ipc_server_test, first_handler_of_a_function_stays) {
    auto *svr = guest_server();
    svr->register_ipc_func(5, {nullptr, "first"});
    svr->register_ipc_func(5, {nullptr, "second"});
    ASSERT_NE(svr->find_ipc_func(5), nullptr);
    EXPECT_EQ(svr->find_ipc_func(5)->name, "first");
    // Function -1 has a handler from the server itself, without any registration here.
    EXPECT_EQ(svr->find_ipc_func(-1)->name, "Server::Connect");
    svr->cancel_async_lle();
}

TEST_F(ipc_server_test, disconnect_message_outlives_its_session) {
    auto *svr = guest_server();
    auto *ss = open(svr);
    // Closing the session queues a disconnect message, which has to stay valid after the session
    // is gone.
    ss->decrease_access_count();
    ASSERT_EQ(svr->delivered_count(), 1u);
    post_receive(svr, recv_buf);
    ipc_msg *msg = h.kern->get_msg(static_cast<int>(recv_word(0)));
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->function, -2);
    EXPECT_EQ(msg->msg_session, nullptr);
    const s32 signals = client->request_sema->count();
    EXPECT_TRUE(service::complete_guest_msg(h.kern.get(), server_thr, msg, 0));
    // No client waits for a disconnect, so completing it signals nobody and just returns the
    // message to the pool.
    EXPECT_EQ(client->request_sema->count(), signals);
    EXPECT_EQ(msg->type, ipc_message_type::pool);
}

TEST_F(ipc_server_test, host_server_destruction_leaves_no_session_pointing_at_it) {
    auto *echo = h.kern->create<echo_server>();
    h.keep(echo);
    auto *ss = open(echo);
    // The message is never processed, so it is still queued when the server goes away and
    // completes with -15.
    ASSERT_EQ(ss->send_receive(2, ipc_arg(), client_status), 0);
    echo->decrease_access_count();
    EXPECT_EQ(status(client_status), -15);
    EXPECT_EQ(ss->get_server(), nullptr);
    ss->decrease_access_count();
}

// Messages taken from the pool and not yet back in it.
std::size_t held_messages(kernel_system *kern) {
    std::size_t held = 0;
    // Ids without a message are skipped. Anything not of pool type counts as held, which includes
    // session slots and sync messages.
    for (int id = 1; id <= 4096; ++id) {
        const ipc_msg *m = kern->get_msg(id);
        if (m && !(m->type == ipc_message_type::pool && m->ref_count == 0)) {
            ++held;
        }
    }
    return held;
}

TEST_F(ipc_server_test, objects_whose_handle_cannot_open_leave_nothing_behind) {
    constexpr address name_des = 0x10600;
    // Writes a name as its length in one word followed by the characters, the form that both
    // create calls below read.
    auto put_name = [&](const std::string &text) {
        h.mem.set_word(name_des, static_cast<u32>(text.size()));
        h.mem.write(name_des + 4, text.data(), text.size());
    };
    auto *svr = guest_server();
    // The client's thread table is full: every thread-owned open fails.
    auto *filler = h.kern->create<semaphore>(client_pr, "filler", 0, access_type::local_access);
    // Adds handles to the same semaphore until the table refuses, so no slot is left.
    while (client->thread_handles.add_object(filler) != invalid_handle) {
    }
    // The baselines are taken after the table is filled, so they already include whatever the
    // filling changed.
    const s32 counts = client->get_access_count();
    const std::size_t servers = h.kern->list(object_type::server).size();
    const std::size_t held = held_messages(h.kern.get());

    put_name("Unreachable");
    // The server would have been created before its handle failed to open, so the list is checked
    // to see that it was removed again.
    EXPECT_EQ(epoc::server_create(h.kern.get(), name_des, 0), static_cast<int>(invalid_handle));
    EXPECT_EQ(h.kern->list(object_type::server).size(), servers);

    put_name("GuestServer");
    // Covers a session that uses the shared pool and one with two message slots of its own.
    for (int slots : {0, 2}) {
        EXPECT_LT(epoc::session_create(h.kern.get(), name_des, slots, 0, 0), 0) << slots;
    }
    EXPECT_TRUE(h.kern->list(object_type::session).empty());
    EXPECT_TRUE(svr->get_sessions().empty());
    // The server never saw the sessions, so no disconnect reached it.
    EXPECT_EQ(svr->delivered_count(), 0u);
    EXPECT_EQ(client->get_access_count(), counts);
    // An equal count shows that the failed sessions gave back their slots and any message set
    // aside for disconnecting.
    EXPECT_EQ(held_messages(h.kern.get()), held);
}
