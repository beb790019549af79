/*
 * Drives the inter-process calls on servers, sessions and messages through their handler table
 * entries and checks the result register, the client's request status and the bytes moved between
 * the two sides. A test usually plays both ends itself: the client connects, the server thread
 * posts a receive, the client sends, and the server then reads the message id from its receive
 * buffer and hands it to the later calls. Which thread is current decides whose handles and whose
 * messages a call works on, so the order of the run_as switches matters. Completing the message
 * writes the client's status, signals its request semaphore and ends the exchange. The last group
 * throws pseudo-random registers at the same handlers over memory with guard bytes.
 */
#include "support/echo_server.h"
#include "support/harness.h"
#include "support/sentinel_memory.h"

#include <kernel/object_ix.h>
#include <kernel/process.h>
#include <kernel/server.h>
#include <kernel/session.h>
#include <kernel/svc/handlers.h>
#include <kernel/svc/ipc.h>

#include <common/log.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::kernel;
using tavrin::kernel::test::kernel_harness;
using service::share_mode;

namespace {

// The slots are 0x100 bytes apart, which is more than any structure or text placed in them here. A
// request status takes two words: the value, and a flags word after it.
constexpr address client_status = 0x10100;
constexpr address server_status = 0x10200;
constexpr address recv_buf = 0x10300;
constexpr address arg_block = 0x10400;
constexpr address name_des = 0x10500;
constexpr address client_des = 0x10600;
constexpr address client_des2 = 0x10700;
constexpr address copy_rec = 0x10800;
constexpr address server_buf = 0x10900;
constexpr address server_des = 0x10A00;
constexpr address scratch = 0x10B00;
// The value a request status holds until its request is completed. A server may also complete with
// this very value, which the completion test covers.
constexpr u32 pending = 0x80000001u;

// The shared echo server; here every function but the echo completes with 0.
struct echo_server : tavrin::kernel::test::echo_server {
    explicit echo_server(kernel_system *kern)
        : tavrin::kernel::test::echo_server(kern) {
        other_function_code = 0;
    }
};

// Fixture with a client process of one thread and a server process of two. The second server
// thread, Helper, is there to try calls on a message that ServerMain received. `ver` picks the
// kernel version, 12 unless a derived fixture passes another.
struct svc_ipc : public ::testing::Test {
    kernel_harness h;
    process *client_pr;
    thread *client;
    process *server_pr;
    thread *server_thr;
    thread *other_thr;

    explicit svc_ipc(int ver = 12) : h(ver) {
        client_pr = h.make_process("Client");
        client = h.keep(h.make_thread(client_pr, "Main"));
        server_pr = h.make_process("Server");
        server_thr = h.keep(h.make_thread(server_pr, "ServerMain"));
        other_thr = h.keep(h.make_thread(server_pr, "Helper"));
        // Maps 0x30000 to 0x32FFF. The page at 0x33000 must stay unmapped, since several tests
        // place a buffer or a header so that it runs into it.
        h.mem.map(0x30000, 0x3000);
        h.run_as(client);
        h.mem.set_word(client_status, pending);
    }

    // Runs a handler through its table entry with R0-R3 as given.
    u32 svc(const char *name, std::initializer_list<u32> regs) {
        const auto &entry = epoc::svc::all_handlers().at(name);
        int i = 0;
        // Registers beyond those listed keep what the previous call left in them, so a test has to
        // pass each argument that its handler reads.
        for (u32 r : regs) {
            h.core.set_reg(i++, r);
        }
        // The handler gets the current thread's process, so the caller is chosen by the last
        // run_as and not by an argument.
        entry.func(h.kern.get(), h.kern->crr_process(), &h.core);
        return h.core.get_reg(0);
    }
    s32 svci(const char *name, std::initializer_list<u32> regs) { return static_cast<s32>(svc(name, regs)); }

    void put_name(address at, const std::string &text) {
        h.mem.set_word(at, static_cast<u32>(text.size()));
        h.mem.write(at + 4, text.data(), text.size());
    }
    // A modifiable buffer descriptor: kind 3, length, maximum, then characters.
    void put_buf(address at, const std::string &bytes, u32 max) {
        // The length is the number of bytes given. For a 16-bit text the header has to be written
        // again with the count of units, as the first-generation copy test does.
        h.mem.set_word(at, (3u << 28) | static_cast<u32>(bytes.size()));
        h.mem.set_word(at + 4, max);
        h.mem.write(at + 8, bytes.data(), bytes.size());
    }
    std::string read_bytes(address at, std::size_t n) {
        std::string s(n, '\0');
        h.mem.read(at, s.data(), n);
        return s;
    }
    u32 length_of(address des) { return h.mem.word(des) & 0xFFFFFF; }

    service::server *guest_server(share_mode mode = share_mode::share_global) {
        return h.kern->create<service::server>(nullptr, server_thr, "GuestServer", false, false, mode);
    }
    // A session opened by the client as a guest would, through the table.
    u32 connect(const std::string &server, int mode = 0) {
        // The share mode travels in R3, after the name and two arguments left at 0. A refused
        // connection comes back as a negative number in an unsigned word, so callers cast it
        // before they compare.
        put_name(name_des, server);
        return svc("session_create", {name_des, 0, 0, static_cast<u32>(mode)});
    }
    void post_receive(u32 server_handle, address buf = recv_buf) {
        // The receive has to be made by the server thread, because that thread becomes the
        // message's receiver. The call returns at once with the request outstanding, and the
        // client is made current again so that the caller can go on to send.
        h.run_as(server_thr);
        h.mem.set_word(server_status, pending);
        svc("server_receive", {server_handle, server_status, buf});
        h.run_as(client);
    }
    // Client sends on the session with the given arguments and flags word.
    s32 send(u32 session, int function, std::initializer_list<u32> args, u32 flags) {
        int i = 0;
        for (u32 a : args) {
            h.mem.set_word(arg_block + 4 * i++, a);
        }
        // Arguments that are not given are cleared, or the block would still carry those of the
        // previous send.
        for (; i < 4; ++i) {
            h.mem.set_word(arg_block + 4 * i, 0);
        }
        // The flags word follows the four arguments and has three bits for each. A 4 marks a
        // descriptor: 4 is argument 0, 4 << 3 is argument 1, and 0x24 is both.
        h.mem.set_word(arg_block + 16, flags);
        return svci("session_send", {session, static_cast<u32>(function), arg_block, client_status});
    }

    // A guest server with one message accepted by server_thr; answers its id.
    u32 accepted(std::initializer_list<u32> args, u32 flags) {
        // Takes a message all the way to acceptance. The receive is posted before the send, so the
        // message is in the receive buffer as soon as the send returns. It ends with server_thr
        // current, and the tests that use it count on that for their server-side calls.
        auto *svr = guest_server();
        // The server handle is opened for the thread owner, so the server thread has to be
        // current, or the handle would land in the client's table where post_receive could not
        // resolve it.
        h.run_as(server_thr);
        const u32 sh = h.kern->open_handle(svr, owner_type::thread);
        h.run_as(client);
        const u32 ss = connect("GuestServer");
        post_receive(sh);
        EXPECT_EQ(send(ss, 5, args, flags), 0);
        h.run_as(server_thr);
        // In this generation's layout the message id is the first word of the receive buffer.
        return h.mem.word(recv_buf);
    }
};

struct svc_ipc_v80 : public svc_ipc {
    // Passes kernel version 5, which has the first-generation message layout and copies.
    svc_ipc_v80() : svc_ipc(5) {}
};

} // namespace

TEST_F(svc_ipc, server_by_name_and_share_mode_limits) {
    h.run_as(server_thr);
    put_name(name_des, "Srv1");
    const u32 s1 = svc("server_create", {name_des, 1});
    ASSERT_NE(s1, invalid_handle);
    // A named server's handle lives in the creating thread's table.
    EXPECT_EQ(server_thr->thread_handles.get_object(s1)->get_object_type(), object_type::server);
    put_name(name_des, "Srv0");
    ASSERT_NE(svc("server_create", {name_des, 0}), invalid_handle);
    h.run_as(client);

    struct row {
        const char *server;
        int mode;
        s32 expect; // 1: a handle
    };
    // A session may not ask for more sharing than its server allows: mode 2 on a server of mode 1
    // gives -46, while a server of mode 0 refuses both 1 and 2 with -21. Names are found whatever
    // their case, and an unknown one gives -1.
    const row rows[] = {
        {"srv1", 0, 1}, {"SRV1", 1, 1}, {"Srv1", 2, -46}, {"Srv0", 0, 1}, {"Srv0", 1, -21}, {"Srv0", 2, -21},
        {"NoSuch", 0, -1},
    };
    for (const auto &r : rows) {
        const s32 got = static_cast<s32>(connect(r.server, r.mode));
        if (r.expect == 1) {
            EXPECT_GT(got, 0) << r.server << " " << r.mode;
        } else {
            EXPECT_EQ(got, r.expect) << r.server << " " << r.mode;
        }
    }
}

TEST_F(svc_ipc, protected_server_name_needs_prot_serv_on_the_second_generation) {
    put_name(name_des, "!Guarded");
    EXPECT_EQ(svci("server_create", {name_des, 2}), -46);
    // A refusal must not leave a half-made server behind, where a client could find it by name.
    EXPECT_TRUE(h.kern->list(object_type::server).empty());
    // Bit 8 of the capability set is the one the check looks for. With it the same call from the
    // same process succeeds.
    client_pr->sec_info.caps = u64{1} << 8;
    EXPECT_GT(svci("server_create", {name_des, 2}), 0);
}

TEST_F(svc_ipc_v80, protected_server_name_is_accepted_on_the_first_generation) {
    put_name(name_des, "!Guarded");
    EXPECT_GT(svci("server_create", {name_des, 2}), 0);
}

TEST_F(svc_ipc, session_share_moves_the_handle_only_across_mode_zero) {
    auto *svr = guest_server(share_mode::share_local);
    (void)svr;
    // A session opened with mode 0 belongs to the thread, so its handle starts in the thread's
    // table.
    const u32 ss = connect("GuestServer", 0);
    ASSERT_GT(static_cast<s32>(ss), 0);
    ASSERT_NE(client->thread_handles.get_object(ss), nullptr);

    h.mem.set_word(scratch, ss);
    // Mode 2 is more than the share_local server allows. The word in memory must keep the old
    // handle, which stays valid.
    EXPECT_EQ(svci("session_share", {scratch, 2}), -46);
    EXPECT_EQ(h.mem.word(scratch), ss);

    // Going from mode 0 to a shared mode moves the session to the process's table. The new handle
    // is written back to the word and the old one is closed, so a guest that kept a copy of the
    // old number can no longer use it.
    EXPECT_EQ(svci("session_share", {scratch, 1}), 0);
    const u32 moved = h.mem.word(scratch);
    EXPECT_NE(moved, ss);
    EXPECT_EQ(client->thread_handles.get_object(ss), nullptr);
    EXPECT_EQ(client_pr->get_object(moved)->get_object_type(), object_type::session);

    // Between shared modes the handle stays.
    EXPECT_EQ(svci("session_share", {scratch, 1}), 0);
    EXPECT_EQ(h.mem.word(scratch), moved);

    // Going back to mode 0 makes the reverse move and closes the process's handle.
    EXPECT_EQ(svci("session_share", {scratch, 0}), 0);
    const u32 back = h.mem.word(scratch);
    EXPECT_EQ(client_pr->get_object(moved), nullptr);
    EXPECT_NE(client->thread_handles.get_object(back), nullptr);

    h.mem.set_word(scratch, 0x1234);
    EXPECT_EQ(svci("session_share", {scratch, 0}), -8);
}

TEST_F(svc_ipc, session_share_on_an_unshareable_server_is_refused) {
    guest_server(share_mode::unshareable);
    const u32 ss = connect("GuestServer", 0);
    h.mem.set_word(scratch, ss);
    // The session itself opens at mode 0, which an unshareable server permits; raising the mode
    // afterwards meets the same limit as asking for it at connection, with the same -21.
    EXPECT_EQ(svci("session_share", {scratch, 1}), -21);
}

TEST_F(svc_ipc, host_echo_server_completes_inside_the_send) {
    auto *echo = h.kern->create<echo_server>();
    const u32 ss = connect("echoserver");
    ASSERT_GT(static_cast<s32>(ss), 0);
    // A constant descriptor: length 3 in the first word, kind bits zero, the characters right
    // after it.
    h.mem.set_word(0x30000, 3);
    h.mem.write(0x30004, "abc", 3);
    const s32 before = client->request_sema->count();
    // No receive is posted and no server thread runs. The kernel calls the host server directly,
    // so the status, the signal and the copied text are there when the send returns. The flags
    // 0x24 mark both arguments as descriptors.
    EXPECT_EQ(send(ss, 1, {0x30000, 0x30100}, 0x24), 0);
    EXPECT_EQ(echo->handled, 1);
    EXPECT_EQ(static_cast<s32>(h.mem.word(client_status)), 3);
    // One request gives one signal. A second would wake a later wait of the client for nothing.
    EXPECT_EQ(client->request_sema->count(), before + 1);
    EXPECT_EQ(read_bytes(0x30104, 3), "abc");

    // Security info of a host server: its ids and every capability.
    EXPECT_EQ(svci("session_security_info", {ss, scratch}), 0);
    // The record is four words: two ids, then the 64-bit capability set in two halves.
    EXPECT_EQ(h.mem.word(scratch), 0x1234u);
    EXPECT_EQ(h.mem.word(scratch + 4), 0x5678u);
    EXPECT_EQ(h.mem.word(scratch + 8), 0xFFFFFFFFu);
    EXPECT_EQ(h.mem.word(scratch + 12), 0xFFFFFFFFu);
}

TEST_F(svc_ipc, send_errors) {
    EXPECT_EQ(send(0x4321, 1, {}, 0), -8);
    auto *svr = guest_server();
    const u32 ss = connect("GuestServer");
    // The session handle still resolves after its server is gone, so this is a different error
    // from the bad handle above: -15 and not -8.
    h.kern->destroy(svr);
    EXPECT_EQ(send(ss, 1, {}, 0), -15);
}

TEST_F(svc_ipc, receive_layout_keeps_low_flag_bits_and_without_a_block_sends_zeros) {
    std::vector<std::pair<int, u32>> seen;
    h.kern->register_ipc_send_callback(
        [&](const std::string &, int fn, const ipc_arg &a, address, kernel::thread *) { seen.emplace_back(fn, a.flags); });
    // Only the low 16 bits of the flags word go with the message: 0xABCD1234 arrives as 0x1234,
    // both in the receive buffer and in the send callback.
    const u32 id = accepted({11, 22, 33, 44}, 0xABCD1234);
    const u32 words[] = {id, 5, 11, 22, 33, 44};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(h.mem.word(recv_buf + 4 * i), words[i]) << i;
    }
    // The flags are word 8 of the buffer. Words 6 and 7 come between them and the arguments; word
    // 7 carries the session's cookie, as the last test shows.
    EXPECT_EQ(h.mem.word(recv_buf + 32), 0x1234u);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].second, 0x1234u);

    // message_construct gives the same words.
    h.mem.set_word(scratch + 24, 0xDEADBEEF);
    svc("message_construct", {id, scratch});
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(h.mem.word(scratch + 4 * i), words[i]) << i;
    }
    // Word 6 is not part of what the call fills, so the mark put there beforehand has to survive.
    EXPECT_EQ(h.mem.word(scratch + 24), 0xDEADBEEFu);
    EXPECT_EQ(h.mem.word(scratch + 32), 0x1234u);

    h.run_as(client);
    // accepted() gives back only the message id, so the session is taken from the kernel's list,
    // where the newest object is last.
    auto *ss = static_cast<service::session *>(h.kern->list(object_type::session).back().get());
    // A null argument block is allowed: the send succeeds, and the callback sees flags of 0 and
    // not those of the earlier message.
    EXPECT_EQ(svci("session_send", {ss->handle(), 9, 0, client_status}), 0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], std::make_pair(9, 0u));
}

TEST_F(svc_ipc, completion_belongs_to_the_receiver_once) {
    const u32 id = accepted({1}, 0);
    ipc_msg *msg = h.kern->get_msg(static_cast<int>(id));
    ASSERT_NE(msg, nullptr);
    // The reference count and the semaphore count are noted first, since a wrong completion could
    // show in either without touching the status word.
    const u16 refs = msg->ref_count;
    const s32 signals = client->request_sema->count();

    // Another thread of the server process is refused.
    h.run_as(other_thr);
    // Knowing the id is not enough: the call has to come from the thread that received the
    // message, not just from its process. The refused call changes neither status nor count.
    svc("message_complete", {id, 7});
    EXPECT_EQ(h.mem.word(client_status), pending);
    EXPECT_EQ(msg->msg_status, ipc_message_status::accepted);
    EXPECT_EQ(msg->ref_count, refs);

    h.run_as(server_thr);
    h.mem.set_word(client_status + 4, 0);
    // The completion code equals the pending value, so the status word cannot show that the
    // request is done. Bit 1 of the flags word is set for this case, and the signal is still sent.
    svc("message_complete", {id, pending});
    EXPECT_EQ(h.mem.word(client_status), pending);
    EXPECT_EQ(h.mem.word(client_status + 4) & 2, 2u);
    EXPECT_EQ(client->request_sema->count(), signals + 1);

    // A second completion does nothing: the message is not released twice.
    const u16 after = msg->ref_count;
    // The code differs this time, so a second completion that went through would change the status
    // word as well as the counts.
    svc("message_complete", {id, 0});
    EXPECT_EQ(msg->ref_count, after);
    EXPECT_EQ(client->request_sema->count(), signals + 1);
    EXPECT_EQ(h.mem.word(client_status), pending);
}

TEST_F(svc_ipc, completion_with_another_code_clears_flag_bit_1) {
    const u32 id = accepted({1}, 0);
    // Bit 1 is set beforehand, as if left from an earlier completion with the pending value. An
    // ordinary code clears that bit alone: 0xF2 becomes 0xF0.
    h.mem.set_word(client_status + 4, 0xF2);
    svc("message_complete", {id, static_cast<u32>(-3)});
    EXPECT_EQ(static_cast<s32>(h.mem.word(client_status)), -3);
    EXPECT_EQ(h.mem.word(client_status + 4), 0xF0u);
}

TEST_F(svc_ipc, complete_with_handle_gives_the_client_its_own_handle) {
    const u32 id = accepted({1}, 0);
    auto *sem = h.kern->create<kernel::semaphore>(server_pr, "Sem", 0, access_type::global_access);
    const u32 mine = h.kern->open_handle(sem, owner_type::thread);
    svc("message_complete_handle", {id, mine});
    // The status receives a handle opened for the client, not the number the server passed, which
    // has a meaning only in the server thread's table.
    const u32 theirs = h.mem.word(client_status);
    EXPECT_EQ(client->thread_handles.get_object(theirs), sem);
}

TEST_F(svc_ipc, server_side_calls_refuse_other_threads_and_bad_arguments) {
    const u32 id = accepted({0, 0, 0, 0}, 0);
    struct row {
        const char *name;
        std::vector<u32> regs;
        s32 expect;
    };
    // For message_open_handle the registers after the id are the object type, the argument index
    // and the owner. Indexes -1 and 4 lie outside the four arguments and owner 2 is neither
    // process nor thread, so these give -6. An index in range whose argument is null gives -38,
    // and an id with no message behind it -8.
    const std::vector<row> rows = {
        {"message_client", {id, 2}, -6},
        {"message_client", {id, 7}, -6},
        {"message_open_handle", {id, 0, static_cast<u32>(-1), 0}, -6},
        {"message_open_handle", {id, 0, 4, 0}, -6},
        {"message_open_handle", {id, 0, 0, 2}, -6},
        {"message_get_des_length", {id, static_cast<u32>(-1)}, -6},
        {"message_get_des_length", {id, 4}, -6},
        {"message_get_des_length", {id, 0}, -38},
        {"message_get_des_length", {4097, 0}, -8},
        {"message_ipc_copy", {id, 0, 0, 0}, -6},
        {"message_ipc_copy", {id, 0, copy_rec, 0}, -6},
    };
    for (const auto &r : rows) {
        const auto regs = r.regs;
        // The registers are set by hand because svc takes an initializer list, which a vector does
        // not turn into.
        for (std::size_t i = 0; i < regs.size(); ++i) {
            h.core.set_reg(i, regs[i]);
        }
        epoc::svc::all_handlers().at(r.name).func(h.kern.get(), h.kern->crr_process(), &h.core);
        EXPECT_EQ(static_cast<s32>(h.core.get_reg(0)), r.expect) << r.name << " " << regs[1];
    }

    // Every one of them from a thread that did not receive the message.
    h.run_as(other_thr);
    EXPECT_EQ(svci("message_client", {id, 0}), -8);
    EXPECT_EQ(svci("message_open_handle", {id, 0, 0, 0}), -8);
    EXPECT_EQ(svci("message_get_des_length", {id, 0}), -8);
    EXPECT_EQ(svci("message_ipc_copy", {id, 0, copy_rec, 0}), -8);
    // message_security_info and message_kill have no result that is checked here, so their refusal
    // is seen from what they leave alone: this word, and the client's exit type.
    h.mem.set_word(scratch, 0xAAAA);
    svc("message_security_info", {id, scratch});
    EXPECT_EQ(h.mem.word(scratch), 0xAAAAu);
    svc("message_kill", {id, 0, 3, 0});
    EXPECT_EQ(client->exit_type, entity_exit_type::pending);
}

TEST_F(svc_ipc, open_handle_resolves_in_the_client_and_checks_the_type) {
    // The client is still current here, so the handle goes into the client's process table. It is
    // the client's number that travels as the message argument.
    const u32 client_handle = h.kern->open_handle(server_pr, owner_type::process); // a process, in the client's table
    const u32 id = accepted({client_handle}, 0);
    // The handle is good but names a process. Asking for a session has to fail, or the server
    // would treat one kind of object as another.
    EXPECT_EQ(svci("message_open_handle", {id, static_cast<u32>(object_type::session), 0, 0}), -8);
    const u32 opened = svc("message_open_handle", {id, static_cast<u32>(object_type::process), 0, 0});
    EXPECT_EQ(server_pr->get_object(opened), server_pr);

    // Owner 1 puts the client's thread into the server thread's own table; owner 0 in the call
    // above used the process's.
    const u32 thr = svc("message_client", {id, 1});
    EXPECT_EQ(server_thr->thread_handles.get_object(thr), client);

    // The ids are set after the message was accepted and still appear, so the call reads them from
    // the client's process at that moment and not from the message.
    client_pr->sec_info = epoc::security_info(0x111, 0x222, 0x333);
    svc("message_security_info", {id, scratch});
    EXPECT_EQ(h.mem.word(scratch), 0x111u);
    EXPECT_EQ(h.mem.word(scratch + 4), 0x222u);
    EXPECT_EQ(h.mem.word(scratch + 8), 0x333u);
}

TEST_F(svc_ipc, kill_without_a_category_uses_none) {
    const u32 id = accepted({}, 0);
    // The last argument is the category descriptor. Null is accepted, and the client ends with the
    // category "None" along with the type and reason given.
    svc("message_kill", {id, static_cast<u32>(entity_exit_type::panic), 42, 0});
    EXPECT_EQ(client->exit_type, entity_exit_type::panic);
    EXPECT_EQ(client->exit_reason, 42);
    EXPECT_EQ(client->exit_category, u"None");
}

// Copy description: where in the server, how many units, which way.
TEST_F(svc_ipc, message_ipc_copy_table) {
    using namespace std::string_literals;
    struct row {
        const char *what;
        std::string client_text; // raw bytes
        u32 client_max;          // in units
        s32 target_length;
        u32 flags;
        int offset;
        s32 expect;
        std::string client_after; // the client's bytes up to its length after the call
        std::string server_after; // bytes read into the server buffer
    };
    const u32 wr = epoc::ipc_copy_write;
    const u32 w16 = epoc::ipc_copy_16bit;
    // A read gives the number of units moved and a write gives 0. Starting at the very end of a
    // text reads nothing, one further is -6. A write ends the text where it stops, so two
    // characters at offset 3 cut "abcdef" to "abcXY". The maximum bounds offset plus length: 3 + 5
    // = 8 exceeds 7, and 2 + 2 = 4 units exceed 3, both -9 with the text left alone.
    const std::vector<row> rows = {
        {"read clamped to the descriptor", "abcd", 16, 10, 0, 0, 4, "abcd", "abcd"},
        {"read at an offset", "abcdef", 16, 3, 0, 2, 3, "abcdef", "cde"},
        {"read at the end copies nothing", "abcd", 16, 10, 0, 4, 0, "abcd", ""},
        {"read past the end", "abcd", 16, 10, 0, 5, -6, "abcd", ""},
        {"read, host-pointer bit ignored", "abcd", 16, 10, 1, 0, 4, "abcd", "abcd"},
        {"negative offset", "abcd", 16, 10, 0, -1, -6, "abcd", ""},
        {"negative length", "abcd", 16, -1, 0, 0, -6, "abcd", ""},
        {"write", "", 16, 3, wr, 0, 0, "XYZ", ""},
        {"write at an offset", "abcdef", 16, 2, wr, 3, 0, "abcXY", ""},
        {"oversize write", "abc", 7, 5, wr, 3, -9, "abc", ""},
        {"zero-unit write sets the length", "abcd", 7, 0, wr, 2, 0, "ab", ""},
        {"16-bit read moves byte pairs", "a\0b\0c\0"s, 16, 2, w16, 1, 2, "a\0b\0c\0"s, "b\0c\0"s},
        {"16-bit read of an 8-bit text", "abcd", 16, 8, w16, 0, 4, "abcd", "abcd...."},
        {"16-bit write", "", 8, 2, wr | w16, 0, 0, "XYZW", ""},
        {"16-bit oversize write", "", 3, 2, wr | w16, 2, -9, "", ""},
    };
    // One session serves the whole table, with a new message per row. Each row completes its
    // message before the next is sent.
    auto *svr = guest_server();
    h.run_as(server_thr);
    const u32 sh = h.kern->open_handle(svr, owner_type::thread);
    h.run_as(client);
    const u32 ss = connect("GuestServer");
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        h.run_as(client);
        // Units of the copy's width; the 8-bit text read 16-bit counts bytes.
        const u32 len = static_cast<u32>(r.client_text.size()) / ((r.flags & w16) && r.client_text != "abcd" ? 2 : 1);
        h.mem.set_word(client_des, (3u << 28) | len);
        h.mem.set_word(client_des + 4, r.client_max);
        h.mem.write(client_des + 8, r.client_text.data(), r.client_text.size());
        // Gives the bytes after the text a known value. The 16-bit read of "abcd" takes the length
        // 4 as units and so moves 8 bytes, the last four of them these dots.
        h.mem.write(client_des + 8 + r.client_text.size(), "........", 8);
        post_receive(sh);
        ASSERT_EQ(send(ss, 5, {client_des}, 4), 0);
        h.run_as(server_thr);
        const u32 id = h.mem.word(recv_buf);
        const std::string fill(24, '-');
        h.mem.write(server_buf, fill.data(), fill.size());
        // The server buffer begins with the text that the write rows send. The read rows overwrite
        // it, and the rest of it shows how far they went.
        h.mem.write(server_buf, "XYZWV", 5);
        h.mem.set_word(copy_rec, server_buf);
        h.mem.set_word(copy_rec + 4, static_cast<u32>(r.target_length));
        h.mem.set_word(copy_rec + 8, r.flags);
        EXPECT_EQ(svci("message_ipc_copy", {id, 0, copy_rec, static_cast<u32>(r.offset)}), r.expect);
        const u32 after = length_of(client_des) * ((r.flags & w16) && r.client_text != "abcd" ? 2 : 1);
        EXPECT_EQ(read_bytes(client_des + 8, after), r.client_after);
        if (!(r.flags & wr)) {
            // The byte after the copied ones is untouched.
            const std::string before = "XYZWV" + fill.substr(5);
            // Takes one byte more than was read, from the buffer's earlier contents. After "cde"
            // that is the W of "XYZWV"; when nothing is read it is the X, so an empty read is
            // checked too.
            const std::string expect = r.server_after + before.substr(r.server_after.size(), 1);
            EXPECT_EQ(read_bytes(server_buf, expect.size()), expect);
        }
        svc("message_complete", {id, 0});
    }
}

TEST_F(svc_ipc, copy_into_a_buffer_across_pages) {
    h.mem.unmap(0x31000);
    h.mem.map(0x31000, 0x1000); // a fresh page: not one host run with the one before
    std::string text(40, 'q');
    for (std::size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char>('A' + i % 26);
    }
    put_buf(client_des, text, 64);
    const u32 id = accepted({client_des}, 4);
    // The buffer starts at 0x30FEC, so 20 of the 40 bytes fall on each side of the page edge. A
    // copy through a single host pointer would put the second half in the wrong place.
    h.mem.set_word(copy_rec, 0x31000 - 20);
    h.mem.set_word(copy_rec + 4, 40);
    h.mem.set_word(copy_rec + 8, 0);
    EXPECT_EQ(svci("message_ipc_copy", {id, 0, copy_rec, 0}), 40);
    EXPECT_EQ(read_bytes(0x31000 - 20, 40), text);

    // A buffer running into an unmapped page moves nothing.
    h.mem.set_word(copy_rec, 0x33000 - 8);
    // The record still asks for 40 bytes, of which 8 are mapped before 0x33000. The whole range
    // has to be checked before the client's descriptor is touched, or its length would change
    // without its text.
    h.mem.set_word(copy_rec + 8, epoc::ipc_copy_write);
    EXPECT_EQ(svci("message_ipc_copy", {id, 0, copy_rec, 0}), -6);
    EXPECT_EQ(length_of(client_des), 40u);
}

// Client characters across a page edge are a run per page here, while the
// server buffer is one run: both ways move every byte, and characters running
// into an unmapped page are the client's bad descriptor, with nothing moved.
TEST_F(svc_ipc, copy_of_client_characters_across_pages) {
    // Four characters lie before the page edge and 36 after it.
    constexpr address across = 0x31000 - 12; // characters from 0x30FFC
    constexpr address into_hole = 0x33000 - 16; // characters from 0x32FF8, the next page unmapped
    std::string text(40, '?');
    for (std::size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char>('a' + i % 26);
    }
    const std::string reply = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ+-*/";
    put_buf(across, text, 64);
    put_buf(into_hole, "", 32);
    // The header claims 20 characters while 8 bytes are left before the hole. It is written by
    // hand since put_buf would have to store the characters themselves.
    h.mem.set_word(into_hole, (3u << 28) | 20); // a length past the mapped bytes
    const u32 id = accepted({across, into_hole}, 4 | (4 << 3));
    struct row {
        const char *what;
        int index;
        u32 flags;
        u32 units;
        s32 expect;
        std::string server_after;
        std::string client_after; // the first descriptor's text after this row and the ones before
    };
    const std::string fill(40, '-');
    // The rows share one message and run in order, so the third and fourth expect the text that
    // the second wrote. A failed read leaves the server buffer full of dashes, which shows that
    // the 8 readable bytes were not copied first.
    const row rows[] = {
        {"read across the edge", 0, 0, 40, 40, text, text},
        {"write across the edge", 0, epoc::ipc_copy_write, 40, 0, reply, reply},
        {"read into the hole", 1, 0, 40, -38, fill, reply},
        {"write into the hole", 1, epoc::ipc_copy_write, 20, -38, reply, reply},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // A write needs the text to send in the server buffer, a read needs a filling that differs
        // from what it will bring.
        h.mem.write(server_buf, (r.flags ? reply : fill).data(), 40);
        h.mem.set_word(copy_rec, server_buf);
        h.mem.set_word(copy_rec + 4, r.units);
        h.mem.set_word(copy_rec + 8, r.flags);
        EXPECT_EQ(svci("message_ipc_copy", {id, static_cast<u32>(r.index), copy_rec, 0}), r.expect);
        EXPECT_EQ(read_bytes(server_buf, 40), r.server_after);
        EXPECT_EQ(read_bytes(across + 8, length_of(across)), r.client_after);
    }
    // The refused write left the claimed length as it was.
    EXPECT_EQ(length_of(into_hole), 20u);
}

TEST_F(svc_ipc, descriptor_lengths_by_message) {
    put_buf(client_des, "hello", 12);
    h.mem.set_word(client_des2, (7u << 28) | 3); // not a descriptor kind
    // The three arguments are all flagged as descriptors, so it is what lies behind the pointers
    // that decides: a good header, an unmapped address, and a header of kind 7.
    const u32 id = accepted({client_des, 0x7FFF0000, client_des2}, 4 | (4 << 3) | (4 << 6));
    EXPECT_EQ(svci("message_get_des_length", {id, 0}), 5);
    EXPECT_EQ(svci("message_get_des_max_length", {id, 0}), 12);
    // An unmapped address and an unknown kind give the same -38, for the length and for the
    // maximum alike.
    EXPECT_EQ(svci("message_get_des_length", {id, 1}), -38);
    EXPECT_EQ(svci("message_get_des_max_length", {id, 2}), -38);
}

// Which error a copy gives when the client header and the copy record are bad
// together: an unmapped first header word and an unmapped record are argument
// errors; a header that is otherwise unreadable is a bad descriptor, but only
// once the record (and, for the first generation, the server's header) is read.
TEST_F(svc_ipc, copy_errors_come_in_the_order_of_their_checks) {
    constexpr address unmapped = 0x7FFF0000;
    constexpr address edge_des = 0x33000 - 4; // word 0 mapped, words 1 and 2 not
    h.mem.set_word(client_des2, (7u << 28) | 3);
    h.mem.set_word(edge_des, (2u << 28) | 3);
    put_buf(server_des, "", 4);
    put_buf(client_des, "abcd", 8);
    // The index of a row picks one of these four. The last is a good descriptor, kept for the
    // check after the loop.
    const u32 id = accepted({unmapped, client_des2, edge_des, client_des}, 4 | (4 << 3) | (4 << 6) | (4 << 9));
    struct row {
        const char *call;
        int index;
        address record_target; // the record's first word: a buffer, or the server descriptor
        bool record_mapped;
        s32 expect;
    };
    // The same index gives different errors depending on the record: index 1 is -38 with a
    // readable record and -6 without one. Testing the descriptor kind before reading the record
    // would turn the second into -38.
    const row rows[] = {
        {"message_ipc_copy", 0, server_buf, true, -6},
        {"message_ipc_copy", 1, server_buf, true, -38},
        {"message_ipc_copy", 1, server_buf, false, -6},
        {"message_ipc_copy", 2, server_buf, true, -38},
        {"message_ipc_copy", 2, server_buf, false, -6},
        {"message_ipc_copy_zuv1", 0, server_des, true, -6},
        {"message_ipc_copy_zuv1", 1, server_des, true, -38},
        {"message_ipc_copy_zuv1", 1, unmapped, true, -6},
        {"message_ipc_copy_zuv1", 2, server_des, false, -6},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.call << " index " << r.index << " target 0x" << std::hex
                                        << r.record_target << (r.record_mapped ? "" : " unmapped record"));
        h.mem.set_word(copy_rec, r.record_target);
        h.mem.set_word(copy_rec + 4, 4);
        h.mem.set_word(copy_rec + 8, 0);
        // The unmapped record is another address than the unmapped client argument, though both
        // fail in the same way.
        EXPECT_EQ(svci(r.call, {id, static_cast<u32>(r.index), r.record_mapped ? copy_rec : unmapped + 0x100, 0}),
                  r.expect);
    }
    // None of them released the message: it still copies.
    h.mem.set_word(copy_rec, server_buf);
    EXPECT_EQ(svci("message_ipc_copy", {id, 3, copy_rec, 0}), 4);
    EXPECT_EQ(read_bytes(server_buf, 4), "abcd");
}

TEST_F(svc_ipc_v80, first_generation_copies_through_the_client_thread) {
    // A 16-bit client text "hi!" and a 16-bit server buffer of 8 units.
    put_buf(client_des, std::string("h\0i\0!\0", 6), 8);
    // put_buf stored the byte count 6 as the length; the 16-bit calls count units, so the header
    // is set to 3.
    h.mem.set_word(client_des, (3u << 28) | 3);
    h.run_as(server_thr);
    put_buf(server_des, "", 8);
    // The copies name the client by a thread handle and not by a message. It is opened while the
    // server thread is current, so it belongs to the server's process.
    const u32 thr = h.kern->open_handle(client, owner_type::process);

    // Offset 1 of 3 units leaves 2, and that count is the result. The text arrives at the start of
    // the server's buffer, and its length is set to 2.
    EXPECT_EQ(svci("thread_read_ipc_to_des16", {client_des, server_des, 1, thr}), 2);
    EXPECT_EQ(length_of(server_des), 2u);
    EXPECT_EQ(read_bytes(server_des + 8, 4), std::string("i\0!\0", 4));
    EXPECT_EQ(svci("thread_read_ipc_to_des16", {client_des, server_des, static_cast<u32>(-1), thr}), -6);
    EXPECT_EQ(svci("thread_read_ipc_to_des8", {client_des, server_des, 0, 0x9999}), -8);

    // Writing the server's two units back at offset 0.
    EXPECT_EQ(svci("thread_write_ipc_to_des16", {client_des, server_des, 0, thr}), 0);
    // The write at offset 0 also sets the client's length, so "hi!" becomes "i!" and not "i!!".
    EXPECT_EQ(length_of(client_des), 2u);
    EXPECT_EQ(read_bytes(client_des + 8, 4), std::string("i\0!\0", 4));

    EXPECT_EQ(svci("thread_get_des_length", {client_des, thr}), 2);
    EXPECT_EQ(svci("thread_get_des_max_length", {client_des, thr}), 8);
    // A bad thread handle gives -6 here, while the copy calls above answer -8 for it. The two
    // groups have to keep their own codes.
    EXPECT_EQ(svci("thread_get_des_length", {client_des, 0x9999}), -6);
    EXPECT_EQ(svci("thread_get_des_length", {0x50000, thr}), -38);
}

TEST_F(svc_ipc_v80, first_generation_copy_errors_come_in_the_order_of_their_checks) {
    constexpr address unmapped = 0x7FFF0000;
    h.mem.set_word(client_des2, (7u << 28) | 3);
    h.run_as(server_thr);
    put_buf(server_des, "", 8);
    const u32 thr = h.kern->open_handle(client, owner_type::process);
    struct row {
        address client_header;
        address server_header;
        s32 expect;
    };
    // Reading the two header words comes before judging the client's kind: an unmapped server
    // header turns the -38 of the second row into -6 in the third. Both directions give the same
    // codes.
    const row rows[] = {{unmapped, server_des, -6}, {client_des2, server_des, -38}, {client_des2, unmapped, -6}};
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "client 0x" << r.client_header << " server 0x"
                                        << r.server_header);
        EXPECT_EQ(svci("thread_read_ipc_to_des8", {r.client_header, r.server_header, 0, thr}), r.expect);
        EXPECT_EQ(svci("thread_write_ipc_to_des8", {r.client_header, r.server_header, 0, thr}), r.expect);
    }
    EXPECT_EQ(length_of(server_des), 0u);
}

TEST_F(svc_ipc_v80, zuv1_copy_reads_into_the_server_descriptor) {
    put_buf(client_des, "abcdef", 8);
    auto *svr = guest_server();
    h.run_as(server_thr);
    const u32 sh = h.kern->open_handle(svr, owner_type::thread);
    h.run_as(client);
    put_name(name_des, "GuestServer");
    const u32 ss = svc("session_create", {name_des, 0, 0, 0});
    ASSERT_GT(static_cast<s32>(ss), 0);
    post_receive(sh);
    h.mem.set_word(arg_block, client_des);
    // A first-generation send: every argument counts as a descriptor.
    EXPECT_EQ(svci("session_send_zuv1", {ss, 3, arg_block, client_status}), 0);
    h.run_as(server_thr);
    // The first-generation receive buffer is laid out differently: the function is word 0, the
    // flags are word 5 and the id is word 7, where the other layout has the cookie.
    const u32 id = h.mem.word(recv_buf + 28);
    EXPECT_EQ(h.mem.word(recv_buf), 3u);
    EXPECT_EQ(h.mem.word(recv_buf + 20) & 0x8000u, 0x8000u);

    put_buf(server_des, "", 4);
    h.mem.set_word(copy_rec, server_des);
    h.mem.set_word(copy_rec + 4, 0);
    h.mem.set_word(copy_rec + 8, 0);
    // The amount is bounded by both ends: from offset 1 there are 5 characters left, but the
    // server's descriptor has room for 4. The result is 0 and not the count, which is found in the
    // descriptor's length.
    EXPECT_EQ(svci("message_ipc_copy_zuv1", {id, 0, copy_rec, 1}), 0);
    EXPECT_EQ(length_of(server_des), 4u);
    EXPECT_EQ(read_bytes(server_des + 8, 4), "bcde");

    EXPECT_EQ(svci("message_complete_zuv1", {id, 0}), 0);
    EXPECT_EQ(h.mem.word(client_status), 0u);
}

namespace {
// Captures log lines as "level message" for the checks of exact texts.
struct log_capture {
    std::ostringstream out;
    // Replaces the global logger and its filters, so it has to be in place before the calls whose
    // lines are looked for.
    log_capture() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
        sink->set_pattern("%l %v");
        log::spd_logger = std::make_shared<spdlog::logger>("test", sink);
        log::spd_logger->set_level(spdlog::level::trace);
        log::filterings = std::make_unique<log_filterings>();
    }
    ~log_capture() {
        // The sink writes to `out` by reference, so the logger is dropped before that stream goes
        // away. Both globals end up empty, not as they were before.
        log::spd_logger.reset();
        log::filterings.reset();
    }
    // The sink prints "level file:line [Class]: message".
    bool has(const std::string &level, const std::string &line) const {
        const std::string text = out.str();
        // Looks at each place where the level word occurs and compares the end of that line with
        // ": " and the wanted message. The size check comes first, because the subtraction in the
        // comparison would wrap for a shorter line. Text before the message, such as file and
        // class, is passed over.
        for (std::size_t at = 0; (at = text.find(level + " ", at)) != std::string::npos; ++at) {
            const std::size_t end = text.find('\n', at);
            const std::string one = text.substr(at, end - at);
            if (one.size() >= line.size() + 2 && one.compare(one.size() - line.size() - 2, std::string::npos, ": " + line) == 0) {
                return true;
            }
        }
        return false;
    }
};
} // namespace

TEST_F(svc_ipc, refusals_log_their_lines) {
    log_capture logs;
    put_name(name_des, "!Guarded");
    svc("server_create", {name_des, 2});
    EXPECT_TRUE(logs.has("error", "Process " + client_pr->name() +
                                      " try to create a server with exclamination point at the beginning of "
                                      "name (!Guarded), but doesn't have ProtServ"))
        << logs.out.str();
    guest_server(share_mode::share_local);
    // Mode 2 is over the limit of the share_local server made just above. Connecting and
    // session_share log different texts for the same limit.
    connect("GuestServer", 2);
    EXPECT_TRUE(logs.has("error", "Share mode of session is not eligible to be on the server!"));
    connect("Nowhere", 0);
    EXPECT_TRUE(logs.has("trace", "Create session to unexist server: Nowhere"));
    const u32 ss = connect("GuestServer", 0);
    h.mem.set_word(scratch, ss);
    svc("session_share", {scratch, 2});
    EXPECT_TRUE(logs.has("error", "Share mode to set is not eligible to be on the server!"));
    // A status address of 0 is what makes the send blind.
    svc("session_send", {ss, 1, 0, 0});
    EXPECT_TRUE(logs.has("trace", "Sending a blind sync message"));
    // 77 is not a live message id; the line prints it in hexadecimal as 0x4d.
    svc("message_security_info", {77, scratch});
    EXPECT_TRUE(logs.has("error", "Thread handle invalid 0x4d"));
}

// Hostile registers against every handler of the group over sentinel-guarded
// pages: null, unmapped and page-edge addresses, negative values, owner 2,
// the pseudo handles and a live handle of every kind the calls take (server,
// session, thread, a message the server holds). Nothing may write beside the
// guest's pages or put a handle into the kernel's table.
TEST(svc_ipc_hostile, hostile_arguments_are_survived) {
    kernel_harness h(12);
    tavrin::kernel::test::sentinel_memory mem;
    // The guarded memory has to be installed before any process or thread is made, since each of
    // them is given the memory it works on. This is why the test builds its own objects and does
    // not use the fixture.
    h.kern->install_memory(&mem);
    h.kern->set_epoc_version(12);
    auto make_thread = [&](process *pr, const char *name) {
        return h.keep(h.kern->create<thread>(&mem, &h.timing, pr, access_type::local_access, name, 0x10000, 0x1000,
                                             0x1000, 0x100000, false, 0, 0, 0));
    };
    process *client_pr = h.kern->create<process>(&mem, "Client", u"", u"");
    process *server_pr = h.kern->create<process>(&mem, "Server", u"", u"");
    client_pr->priority = server_pr->priority = 350;
    thread *client = make_thread(client_pr, "Main");
    thread *server_thr = make_thread(server_pr, "ServerMain");
    auto *svr = h.kern->create<service::server>(nullptr, server_thr, "GuestServer", false, false,
                                                share_mode::share_global);
    auto *echo = h.kern->create<echo_server>();
    auto run = [&](const char *name, std::initializer_list<u32> regs) {
        int i = 0;
        for (u32 r : regs) {
            h.core.set_reg(i++, r);
        }
        epoc::svc::all_handlers().at(name).func(h.kern.get(), h.kern->crr_process(), &h.core);
        return h.core.get_reg(0);
    };
    // One message accepted by the server thread, so its id is live.
    h.run_as(server_thr);
    // The receive is posted while the server thread is current, and the send comes later from the
    // client, the same order as in the fixture's accepted().
    const u32 server_handle = h.kern->open_handle(svr, owner_type::thread);
    mem.set_word(server_status, pending);
    run("server_receive", {server_handle, server_status, recv_buf});
    h.run_as(client);
    mem.set_word(name_des, 11);
    mem.write(name_des + 4, "GuestServer", 11);
    const u32 session = run("session_create", {name_des, 0, 0, 0});
    mem.set_word(name_des, static_cast<u32>(echo->name().size()));
    mem.write(name_des + 4, echo->name().data(), static_cast<u32>(echo->name().size()));
    const u32 echo_session = run("session_create", {name_des, 2, 0, 0});
    mem.set_word(client_status, pending);
    for (u32 i = 0; i < 4; ++i) {
        // The message's own arguments are hostile too: addresses just below page edges, -1 and a
        // huge positive value. The flags 0xFFFF set the bits of all four, so the copy calls follow
        // them as descriptors.
        mem.set_word(arg_block + 4 * i, std::array<u32, 4>{0x0FFC, 0xFFFFFFFF, 0x1FFFE, 0x7FFFFFF0}[i]);
    }
    mem.set_word(arg_block + 16, 0xFFFF);
    ASSERT_EQ(static_cast<s32>(run("session_send", {session, 5, arg_block, client_status})), 0);
    u32 id = 0;
    ASSERT_TRUE(mem.read(recv_buf, &id, 4));
    ASSERT_NE(h.kern->get_msg(static_cast<int>(id)), nullptr);
    // Opened while the client is still current, so the handle lands in the client's process table.
    const u32 client_in_server = h.kern->open_handle(client, owner_type::process);

    mem.set_word(0x1FFFC, (3u << 28) | 0xFFFFFF); // a descriptor header at a page edge
    // A copy record that can be read but asks for the impossible: a buffer 16 bytes before a page
    // edge, 0x7FFFFFFF units long, with unexpected bits in its flags.
    mem.set_word(copy_rec, 0x1FFF0);
    mem.set_word(copy_rec + 4, 0x7FFFFFFF);
    mem.set_word(copy_rec + 8, 0x90000001);
    const std::vector<u32> values = {0,          1,          2,          3,          4,          0x1FFFC,
                                     0x1FFFE,    0x0FFC,     0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 0xFFFF0001,
                                     0x00008001, 0xFFFFFFFC, 0xFFFFFFF8, 0xFFFFF000, id,         copy_rec,
                                     0x33FFF,    0xFFFF8000, 0xFFFF8001, server_handle, session, echo_session,
                                     client_in_server};
    std::vector<std::string> names;
    for (const auto &[name, entry] : epoc::svc::all_handlers()) {
        (void)entry;
        if (name.rfind("server_", 0) == 0 || name.rfind("session_", 0) == 0 || name.rfind("message_", 0) == 0 ||
            name.rfind("thread_read_ipc", 0) == 0 || name.rfind("thread_write_ipc", 0) == 0 ||
            name.rfind("thread_get_des", 0) == 0 || name == "set_session_ptr") {
            names.push_back(name);
        }
    }
    // One seed runs through all the names, so their order has to be fixed for a failure to come
    // back on the next run, whatever order the table iterates in.
    std::sort(names.begin(), names.end());
    // Guards the filter above: if the names changed and few of them matched, the loop would pass
    // while testing next to nothing.
    ASSERT_GE(names.size(), 30u);
    object_ix *kernel_table = h.kern->kernel_handles();
    u32 seed = 12345;
    for (const auto &name : names) {
        SCOPED_TRACE(name);
        if (name.rfind("message_kill", 0) == 0) {
            continue; // ends the client: covered on its own
        }
        for (int round = 0; round < 300; ++round) {
            // The two threads take turns, so a live id is tried both by the thread that received
            // the message and by one that did not.
            h.run_as(round % 2 ? server_thr : client);
            for (int r = 0; r < 4; ++r) {
                // With 25 values in four registers there are 390625 combinations, so 300 are drawn
                // per handler. The low bits of this kind of generator repeat after a short cycle,
                // which is why the index is taken from bit 8 upwards.
                seed = seed * 1103515245 + 12345;
                h.core.set_reg(r, values[(seed >> 8) % values.size()]);
            }
            // Handlers that take further arguments from the stack find 8 bytes before a page edge.
            h.core.set_sp(0x1FFF8);
            const u64 before = kernel_table ? kernel_table->object_count() : 0;
            // Nothing is set up again between rounds, so later calls run on whatever state the
            // earlier ones left.
            epoc::svc::all_handlers().at(name).func(h.kern.get(), h.kern->crr_process(), &h.core);
            if (kernel_table) {
                // Comparing after each round names the handler that put a handle there; a single
                // check at the end could not.
                EXPECT_EQ(kernel_table->object_count(), before);
            }
        }
    }
    EXPECT_TRUE(mem.sentinels_intact());
}

TEST_F(svc_ipc, guest_server_security_info_is_its_process_and_cookie_reaches_later_messages) {
    server_pr->sec_info = epoc::security_info(0xAB, 0xCD, 0x100);
    const u32 id = accepted({}, 0);
    // The cookie is given by message id but is kept by the session, so it has to outlive the
    // completion of that message.
    svc("set_session_ptr", {id, 0xC0FFEE});
    svc("message_complete", {id, 0});
    h.run_as(client);
    auto *ss = static_cast<service::session *>(h.kern->list(object_type::session).back().get());
    EXPECT_EQ(svci("session_security_info", {ss->handle(), scratch}), 0);
    EXPECT_EQ(h.mem.word(scratch), 0xABu);
    EXPECT_EQ(h.mem.word(scratch + 4), 0xCDu);
    EXPECT_EQ(h.mem.word(scratch + 8), 0x100u);
    // The unmapped output gives -8 here.
    EXPECT_EQ(svci("session_security_info", {ss->handle(), 0x50000}), -8);

    auto *svr = static_cast<service::server *>(h.kern->list(object_type::server).back().get());
    h.run_as(server_thr);
    const u32 sh = h.kern->open_handle(svr, owner_type::thread);
    post_receive(sh);
    EXPECT_EQ(send(ss->handle(), 2, {}, 0), 0);
    // The message is a new one on the same session, and the cookie arrives in word 7 of its
    // receive buffer without the client having sent it.
    EXPECT_EQ(h.mem.word(recv_buf + 28), 0xC0FFEEu);
}
