// The domain manager, GOOM monitor, memory manager, shutdown and SA servers
// on the bare kernel: their opcode tables and the requests they hold.
#include "framework_world.h"

#include <services/domain/domain.h>
#include <services/goommonitor/goommonitor.h>
#include <services/memorymanager/memorymanager.h>
#include <services/shutdown/shutdown.h>

#include <kernel/property.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <type_traits>

using namespace tavrin;
using namespace tavrin::framework_test;

namespace {

// Requests that are meant to stay pending get their own status words. An answer to a later call,
// written at client_status or second_status, then cannot overwrite the word under test.
constexpr address held_status = 0x10200;
constexpr address second_status = 0x10210;
constexpr address version_record = 0x10300;

template <typename Server>
struct server_fixture {
    world w;
    Server *svr;
    service::session *ss;

    // Creates the server, opens a session on it and connects with function -1. Every later call
    // goes over that one session, so state left by a request carries on to the next.
    explicit server_fixture(int epocver = 12)
        : w(epocver)
        , svr(w.h.kern->template create<Server>(nullptr))
        , ss(w.open(svr)) {
        // Up to 7.0 the version comes as a record in descriptor argument 1.
        w.put(version_record, des_info(0, 4));
        // The record is a descriptor of length 4 whose data follows at once, so the version value
        // sits four bytes after the length word.
        w.put(version_record + 4, 0x00000101);
        w.send(ss, -1, ipc_arg(0, static_cast<s32>(version_record), 0));
        EXPECT_EQ(w.status(), 0);
    }

    // Returns the status word as it stands right after the send. Tests of a held request ignore
    // this result and read the word themselves.
    s32 call(int function, const ipc_arg &args = ipc_arg(), address status = client_status) {
        w.send(ss, function, args, status);
        return w.status(status);
    }
};

struct opcode_row {
    int function;
    s32 code;
};

template <typename Server>
void expect_table(server_fixture<Server> &f, std::initializer_list<opcode_row> rows) {
    // The rows run in order on the same session, and the trace names the opcode whose row failed.
    for (const opcode_row &r : rows) {
        SCOPED_TRACE(r.function);
        EXPECT_EQ(f.call(r.function), r.code);
    }
}

} // namespace

TEST(dm_domain_server, joins_make_one_property_per_domain) {
    server_fixture<dm_domain_server> f;
    EXPECT_EQ(f.svr->name(), "!DmDomainServer");
    // The second round shows that joining the same pair again succeeds.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(f.call(0, ipc_arg(1, 2, 0)), 0);
    }
    // The key holds a in its second byte and b's low byte in the first: a = 1 and b = 2 give (1 <<
    // 8) | 2 = 0x102.
    service::property *prop = service::get_prop(f.w.h.kern.get(), 0x1020E406, 0x102);
    ASSERT_NE(prop, nullptr);
    EXPECT_EQ(prop->get_int(), 0);
    // A value other than the initial 0 shows whether a further join keeps the property or resets
    // it.
    prop->set_int(5);
    EXPECT_EQ(f.call(0, ipc_arg(1, 2, 0)), 0);
    EXPECT_EQ(prop->get_int(), 5);
    // The high byte of b joins a's bits.
    EXPECT_EQ(f.call(0, ipc_arg(1, 0x0203, 0)), 0);
    // With b = 0x0203 the high byte is merged into a, so ((1 | 0x200) << 8) | 3 = 0x20103.
    EXPECT_NE(service::get_prop(f.w.h.kern.get(), 0x1020E406, 0x20103), nullptr);
}

TEST(dm_domain_server, opcode_table) {
    server_fixture<dm_domain_server> f;
    expect_table(f, {{1, 0}, {2, 0}, {3, 0}, {5, 0}, {4, -18}, {6, -5}, {0x40, -5}});
    EXPECT_TRUE(f.w.log.contains("Unimplemented domain member server opcode 6"));
}

TEST(goom_monitor_server, grants_every_request) {
    server_fixture<goom_monitor_server> f;
    EXPECT_EQ(f.svr->name(), "GOomMonitorServer");
    EXPECT_EQ(f.call(0, ipc_arg(4096, 0)), 0);
    // Opcode 7 is answered with 0 like a known one, so the log line is the only sign that it is
    // unimplemented.
    expect_table(f, {{7, 0}, {1, 0}});
    EXPECT_TRUE(f.w.log.contains("Unimplemented opcode for Global OOM Monitor server 0x7"));
}

TEST(memory_manager_server, opcode_table) {
    server_fixture<memory_manager_server> f(3);
    EXPECT_EQ(f.svr->name(), "MemoryManagerServer");
    // Opcode 4 cancels a wait, and with none held it still answers 0.
    expect_table(f, {{1, 0}, {2, 0}, {5, 0}, {4, 0}, {0, -5}, {6, -5}});
    EXPECT_TRUE(f.w.log.contains("Unimplemented memory manager opcode: 6"));
}

TEST(memory_manager_server, a_low_ram_wait_lasts_until_cancelled) {
    server_fixture<memory_manager_server> f(3);
    const s32 before = f.w.signals();
    f.call(3, ipc_arg(), held_status);
    EXPECT_EQ(f.w.word(held_status), pending);
    // One session holds one wait: the second is refused at once and the first stays pending.
    EXPECT_EQ(f.call(3, ipc_arg(), second_status), -14);
    EXPECT_EQ(f.call(4, ipc_arg(), second_status), 0);
    EXPECT_EQ(f.w.status(held_status), -3);
    // Three completions are counted: the refused second wait, the cancel itself and the held wait
    // that it ended.
    EXPECT_EQ(f.w.signals(), before + 3);
    // Nothing held: a second cancel answers only itself.
    f.w.put(held_status, pending);
    EXPECT_EQ(f.call(4, ipc_arg(), second_status), 0);
    // The word was set back to pending by hand, so a stray completion would show here.
    EXPECT_EQ(f.w.word(held_status), pending);
}

TEST(memory_manager_server, disconnect_cancels_a_held_wait) {
    server_fixture<memory_manager_server> f(3);
    f.call(3, ipc_arg(), held_status);
    EXPECT_EQ(f.call(-2), 0);
    EXPECT_EQ(f.w.status(held_status), -3);
    EXPECT_EQ(f.svr->session_count(), 0u);
}

TEST(memory_manager_server, disconnect_skips_a_requester_that_is_gone) {
    server_fixture<memory_manager_server> f(3);
    // The wait is made by a second thread of the client's process, so the requester can go away
    // while the session lives on.
    kernel::thread *other = f.w.h.make_thread(f.w.client_pr, "Other");
    f.w.h.run_as(other);
    f.call(3, ipc_arg(), held_status);
    f.w.h.run_as(f.w.client);
    ASSERT_TRUE(f.w.h.kern->destroy(other));
    EXPECT_EQ(f.call(-2), 0);
    // The disconnect succeeds without writing a status for the destroyed thread.
    EXPECT_EQ(f.w.word(held_status), pending);
}

TEST(shutdown_server, named_by_version) {
    EXPECT_EQ(get_shutdown_server_name_through_epocver(6), "ShutdownServer");
    EXPECT_EQ(get_shutdown_server_name_through_epocver(8), "!ShutdownServer");
    server_fixture<shutdown_server> old(5);
    EXPECT_EQ(old.svr->name(), "ShutdownServer");
    server_fixture<shutdown_server> current(12);
    EXPECT_EQ(current.svr->name(), "!ShutdownServer");
}

TEST(shutdown_server, notification_and_cancel) {
    server_fixture<shutdown_server> f;
    // With no request held, cancel answers -18 here, where the memory manager answers 0.
    EXPECT_EQ(f.call(1), -18);
    f.call(0, ipc_arg(), held_status);
    EXPECT_EQ(f.w.word(held_status), pending);
    EXPECT_EQ(f.call(0, ipc_arg(), second_status), -14);
    EXPECT_EQ(f.call(1, ipc_arg(), second_status), 0);
    EXPECT_EQ(f.w.status(held_status), -3);
    EXPECT_EQ(f.call(1), -18);
    expect_table(f, {{2, -5}, {0x7F, -5}});
    EXPECT_TRUE(f.w.log.contains("Unimplemented shutdown server opcode: 2"));

    // A disconnected session drops its request unanswered.
    f.call(0, ipc_arg(), held_status);
    EXPECT_EQ(f.call(-2), 0);
    // Unlike the memory manager, this server leaves the held word pending on disconnect.
    EXPECT_EQ(f.w.word(held_status), pending);
}

TEST(sa_server, answers_its_one_function) {
    world w;
    auto *svr = w.h.kern->create<sa_server>(nullptr);
    EXPECT_EQ(svr->name(), "SAServer");
    service::session *ss = w.open(svr);
    w.send(ss, -1, ipc_arg(0, 0));
    EXPECT_EQ(w.status(), 0);
    w.send(ss, 1001, ipc_arg());
    EXPECT_EQ(w.status(), 0);
    w.send(ss, 1000, ipc_arg());
    EXPECT_EQ(w.status(), -5);
    // 1000 is 0x3e8, the form the log line uses.
    EXPECT_TRUE(w.log.contains("Unimplemented IPC call: 0x3e8 for server: SAServer"));
}
