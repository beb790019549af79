/*
 * Exercises the process, thread, server, timer, undertaker and message functions of the executor
 * by their registered names, with good input, bad handles and unreadable addresses. The checks
 * compare the status with the return value, count the caller's signals, and look into the kernel
 * for the effect: names, exit data, open handles and log lines. For functions that return a
 * handle, the tests also pin down which table receives it, as some follow the owner bit and others
 * ignore it. The message tests first build a guest server that has accepted a message, because
 * their functions act only for the thread that received it.
 */
#include "svc_exec_services_support.h"

#include <common/cvt.h>
#include <kernel/ipc.h>
#include <kernel/server.h>
#include <kernel/svc/ipc.h>
#include <kernel/svc/process_calls.h>
#include <kernel/timer.h>
#include <kernel/undertaker.h>

#include <regex>
#include <vector>

namespace tavrin::kernel::test {
namespace {

using rec = epoc::zuv1_executor;

class exec_services : public exec_services_fixture {};

// The names are the keys by which functions are looked up, so a changed spelling would break the
// lookup in call(), where at() throws for a missing name. Checking them here one by one names the
// missing function instead.
TEST_F(exec_services, every_function_is_registered_under_its_numbering_name) {
    const auto &fns = epoc::svc::all_executor_functions();
    for (const char *name :
         {"process_rename_zuv1", "process_kill_zuv1:exit0", "process_kill_zuv1:exit1", "process_kill_zuv1:exit2",
          "process_logon_zuv1", "process_logon_cancel_zuv1", "process_rendezvous_zuv1",
          "process_rendezvous_complete_zuv1", "process_open_by_id_zuv1", "thread_open_zuv1",
          "thread_open_by_id_zuv1", "thread_get_heap_zuv1", "thread_set_initial_parameter_zuv1",
          "thread_get_own_process_zuv1", "thread_rendezvous_zuv1", "thread_rendezvous_complete_zuv1",
          "server_create_zuv1", "timer_create_zuv1", "undertaker_create_zuv1", "undertaker_logon_zuv1",
          "change_notifier_create_zuv1", "message2_kill_sender_zuv1", "message2_client_zuv1",
          "property_define_zuv1", "property_attach_zuv1", "msgqueue_create_zuv1", "msgqueue_send_zuv1",
          "msgqueue_receive_zuv1", "msgqueue_cancel_data_available_zuv1", "dll_global_data_alloc",
          "debug_open_zuv1", "debug_close_zuv1", "compress_heap_zuv1"}) {
        EXPECT_TRUE(fns.count(name)) << name;
    }
}

TEST_F(exec_services, calls_that_only_succeed_complete_once_whatever_the_record) {
    for (const char *name : {"debug_open_zuv1", "debug_close_zuv1", "compress_heap_zuv1"}) {
        // One record is all zeros, the other holds values that would fail as handle or address in
        // other functions. The function word is filled with ones as well, so neither it nor the
        // record may influence the result.
        for (const rec &r : {rec{}, rec{0xFFFFFFFF, unmapped, 0x1FFFF, 0x80000000}}) {
            const auto out = call(name, r, 0xFFFFFFFF);
            EXPECT_EQ(out.result, 0) << name;
            EXPECT_EQ(out.status, 0) << name;
            EXPECT_EQ(out.signals, 1) << name;
        }
    }
    // Without a record at all.
    put(status_at, pending);
    epoc::request_status st{status_at};
    EXPECT_EQ(epoc::debug_open_zuv1(h.kern.get(), 0, nullptr, &st, main), 0);
    EXPECT_EQ(sword(status_at), 0);
}

TEST_F(exec_services, process_rename_takes_a_16_bit_name) {
    process *target = h.keep(h.make_process("target"));
    const u32 th = handle_of(target);
    put_name16(name_des, u"renamed");
    auto out = call("process_rename_zuv1", {th, name_des});
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.signals, 1);
    // The name arrives as 16-bit text in guest memory and is stored in 8-bit form.
    EXPECT_EQ(target->raw_name(), "renamed");

    out = call("process_rename_zuv1", {th, unmapped});
    EXPECT_EQ(out.status, -6);
    EXPECT_EQ(out.result, -6);
    // The name is read before anything is changed, so a refused rename leaves the earlier one in
    // place.
    EXPECT_EQ(target->raw_name(), "renamed");

    out = call("process_rename_zuv1", {0x1234, name_des});
    EXPECT_EQ(out.status, -8);
    EXPECT_EQ(out.signals, 1);
}

// The three variants share one record layout: process handle, reason, category address. Which kind
// of exit they cause depends on the registered name and not on a word of the record.
TEST_F(exec_services, process_kill_reads_the_category_only_for_a_panic) {
    put_name16(name_des, u"KERN-EXEC");
    struct row {
        const char *variant;
        address category;
        s32 code;
        entity_exit_type type;
        std::u16string cat;
    };
    // The first row passes an unreadable category and still succeeds, and the second passes a
    // readable one that is ignored, so both processes end with "None". Only for exit2 does the
    // address count: unreadable gives -6 and the target lives on, readable text becomes the
    // category.
    const std::vector<row> rows = {
        {"process_kill_zuv1:exit0", unmapped, 0, entity_exit_type::kill, u"None"},
        {"process_kill_zuv1:exit1", name_des, 0, entity_exit_type::terminate, u"None"},
        {"process_kill_zuv1:exit2", unmapped, -6, entity_exit_type::pending, u"None"},
        {"process_kill_zuv1:exit2", name_des, 0, entity_exit_type::panic, u"KERN-EXEC"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.variant) + " " + std::to_string(r.category));
        // Every row gets a process of its own, since one killed by an earlier row could not show a
        // new exit type or reason.
        process *target = h.keep(h.make_process("target"));
        thread *worker = h.keep(h.make_thread(target, "Worker"));
        const auto out = call(r.variant, {handle_of(target), static_cast<u32>(-5), r.category});
        EXPECT_EQ(out.status, r.code);
        EXPECT_EQ(out.result, r.code);
        EXPECT_EQ(out.signals, 1);
        EXPECT_EQ(target->exit_type, r.type);
        // In the refused row the target is still alive, so it has no exit reason or category to
        // compare.
        if (r.type != entity_exit_type::pending) {
            EXPECT_EQ(target->exit_reason, -5);
            EXPECT_EQ(target->exit_category, r.cat);
            // The worker has to end in the same way as its process, not merely be stopped.
            EXPECT_EQ(worker->exit_type, r.type);
        }
    }
    EXPECT_EQ(call("process_kill_zuv1:exit0", {0x1234}).status, -8);
}

TEST_F(exec_services, killing_the_callers_own_process_completes_before_the_kill) {
    // The handle stands for the caller's own process and has to resolve with the 0x8000 bit set
    // too. Main is thus both the thread waiting for the completion and one of those killed.
    const auto out = call("process_kill_zuv1:exit0", {kernel::current_process_handle | 0x8000, 3});
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.status, 0);
    // The caller is dead when the function returns, yet it has its status and its signal.
    // Completing after the kill would mean signalling a thread that has already ended.
    EXPECT_EQ(out.signals, 1);
    EXPECT_EQ(pr->exit_type, entity_exit_type::kill);
    EXPECT_EQ(pr->exit_reason, 3);
    EXPECT_EQ(main->exit_type, entity_exit_type::kill);
}

// A logon involves two statuses: that of the call, which completes at once, and the one named in
// the record, which stays pending until the event happens. The same goes for a rendezvous.
TEST_F(exec_services, process_logons_complete_at_exit_and_rendezvous) {
    process *target = h.keep(h.make_process("target"));
    h.keep(h.make_thread(target, "Worker"));
    const u32 th = handle_of(target);

    // Exit logon, and one cancelled.
    put(other_status, pending);
    EXPECT_EQ(call("process_logon_zuv1", {th, other_status}).status, 0);
    // A second logon on the same process with a different status address, so that the cancel has
    // to pick one of the two by that address.
    const address cancelled = other_status + 0x10;
    put(cancelled, pending);
    EXPECT_EQ(call("process_logon_zuv1", {th, cancelled}).status, 0);
    EXPECT_EQ(call("process_logon_cancel_zuv1", {th, cancelled}).status, 0);
    EXPECT_EQ(sword(cancelled), -3);
    // Only the cancelled logon was completed; the other must survive to see the exit.
    EXPECT_EQ(word(other_status), pending);
    target->kill(entity_exit_type::kill, u"Kill", 9);
    // The exit logon completes with the exit reason, here the 9 given to kill.
    EXPECT_EQ(sword(other_status), 9);

    // A rendezvous logon on the caller's own process, completed by it.
    const u32 own = kernel::current_process_handle;
    put(other_status, pending);
    EXPECT_EQ(call("process_rendezvous_zuv1", {own, other_status}).status, 0);
    EXPECT_EQ(word(other_status), pending);
    // Takes only a reason and acts on the caller's own process, so the logon made just above on
    // that process completes with 77.
    const auto out = call("process_rendezvous_complete_zuv1", {77});
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(sword(other_status), 77);

    // With an unknown handle the three calls return the same code that they put into the status.
    for (const char *name : {"process_logon_zuv1", "process_logon_cancel_zuv1", "process_rendezvous_zuv1"}) {
        const auto bad = call(name, {0x1234, other_status});
        EXPECT_EQ(bad.status, -8) << name;
        EXPECT_EQ(bad.result, -8) << name;
    }
}

TEST_F(exec_services, thread_rendezvous_completes_with_the_reason) {
    put(other_status, pending);
    // Main waits for its own rendezvous and then announces it, so both completions can be observed
    // on one thread.
    EXPECT_EQ(call("thread_rendezvous_zuv1", {kernel::current_thread_handle, other_status}).status, 0);
    EXPECT_EQ(word(other_status), pending);
    const auto out = call("thread_rendezvous_complete_zuv1", {55});
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.signals, 1 + 1); // the rendezvous request and the call itself
    EXPECT_EQ(sword(other_status), 55);
    EXPECT_EQ(call("thread_rendezvous_zuv1", {0x1234, other_status}).status, -8);
}

// The owner bit of the function word chooses the table: the first call sets it and finds the
// process in Main's table, the second leaves it clear and finds the thread in the table of the
// process.
TEST_F(exec_services, open_by_id_gives_a_handle_in_the_owner_table) {
    process *target = h.keep(h.make_process("target"));
    thread *worker = h.keep(h.make_thread(target, "Worker"));

    auto out = call("process_open_by_id_zuv1", {handle_des, static_cast<u32>(target->unique_id())}, 0x1F | to_thread);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(object_in_thread(returned_handle()), target);

    reset_handle_des();
    out = call("thread_open_by_id_zuv1", {handle_des, static_cast<u32>(worker->unique_id())}, 0x2D);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(object_in_process(returned_handle()), worker);

    // An id nobody has: -1, the error line, the descriptor untouched.
    reset_handle_des();
    // 0xFFFFFF is 16777215 in the log line, where the id is printed in decimal.
    out = call("process_open_by_id_zuv1", {handle_des, 0xFFFFFF});
    EXPECT_EQ(out.status, -1);
    EXPECT_EQ(out.result, -1);
    EXPECT_EQ(returned_handle(), untouched);
    EXPECT_NE(log_text().find("Unable to find process with ID: 16777215"), std::string::npos);
    out = call("thread_open_by_id_zuv1", {handle_des, 0xFFFFFF});
    EXPECT_EQ(out.status, -1);
    EXPECT_NE(log_text().find("Unable to find thread with ID: 16777215"), std::string::npos);

    // A descriptor that gives no data: -6, the handle stays open.
    const u64 before = pr->process_handles.object_count();
    out = call("thread_open_by_id_zuv1", {unmapped, static_cast<u32>(worker->unique_id())});
    EXPECT_EQ(out.status, -6);
    // The handle is opened before it is written to the guest. When the write fails with -6 the
    // handle is not closed again, so the count rises by one although the guest never learns the
    // number.
    EXPECT_EQ(pr->process_handles.object_count(), before + 1);
}

TEST_F(exec_services, thread_open_by_name_looks_in_the_callers_process_unless_the_name_is_full) {
    // This process has a thread with the same short name as the caller. It makes sure that a
    // lookup of "Main" prefers nothing outside the calling process.
    process *other = h.keep(h.make_process("other"));
    thread *their_main = h.keep(h.make_thread(other, "Main"));
    struct row {
        std::u16string name;
        u32 function;
        s32 code;
        thread *expect;
    };
    // The plain name finds the caller's own thread, and the comparison is case sensitive, so
    // "main" fails. The full name of the other thread crosses the process border. A name in full
    // form whose process part matches nothing gives -1 and does not fall back to the thread part.
    const std::vector<row> rows = {
        {u"Main", 0x2C, 0, main},
        {u"main", 0x2C, -1, nullptr},
        {common::utf8_to_ucs2(their_main->full_name()), 0x2C | to_thread, 0, their_main},
        {u"x::Main", 0x2C, -1, nullptr},
        {u"Nobody", 0x2C, -1, nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(common::ucs2_to_utf8(r.name));
        // The marker has to be restored for each row, or a handle from an earlier row would hide a
        // failed lookup that wrote nothing.
        reset_handle_des();
        put_name16(name_des, r.name);
        const auto out = call("thread_open_zuv1", {handle_des, name_des}, r.function);
        EXPECT_EQ(out.status, r.code);
        EXPECT_EQ(out.signals, 1);
        if (r.expect) {
            kernel_obj *got = (r.function & to_thread) ? object_in_thread(returned_handle())
                                                       : object_in_process(returned_handle());
            EXPECT_EQ(got, r.expect);
        } else {
            EXPECT_EQ(returned_handle(), untouched);
        }
    }
    // An unreadable name is the empty name: no thread is called that.
    EXPECT_EQ(call("thread_open_zuv1", {handle_des, unmapped}).status, -1);
}

TEST_F(exec_services, thread_queries) {
    process *other = h.keep(h.make_process("other"));
    thread *worker = h.keep(h.make_thread(other, "Worker"));
    const u32 wh = handle_of(worker);

    // Set directly in the thread's local data, so the value read back through guest memory can be
    // told from an unset one.
    worker->local_data.heap = 0x00ABC000;
    EXPECT_EQ(call("thread_get_heap_zuv1", {wh, scratch}).status, 0);
    EXPECT_EQ(word(scratch), 0x00ABC000u);
    EXPECT_EQ(call("thread_get_heap_zuv1", {wh, unmapped}).status, -6);
    EXPECT_EQ(call("thread_get_heap_zuv1", {wh, 0x1FFFE}).status, -6); // runs off the mapping
    // An unknown handle gives -1 in these thread queries, where the process calls and the
    // rendezvous calls give -8. Guest code can see the difference, so the codes must not be
    // unified.
    EXPECT_EQ(call("thread_get_heap_zuv1", {0x1234, scratch}).status, -1);

    // The owning process always lands in the calling process's table.
    const auto out = call("thread_get_own_process_zuv1", {handle_des, wh}, 0x2E | to_thread);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(object_in_process(returned_handle()), other);
    EXPECT_EQ(call("thread_get_own_process_zuv1", {handle_des, 0x1234}).status, -1);

    EXPECT_EQ(call("thread_set_initial_parameter_zuv1", {0x1234, 5}).status, -1);
    // A thread that already runs keeps its data.
    EXPECT_EQ(call("thread_set_initial_parameter_zuv1", {kernel::current_thread_handle, 5}).status, -14);
}

// A server without a name goes into the table of the process, a named one into that of the thread.
// The owner bit has no say.
TEST_F(exec_services, server_handle_table_follows_the_name_not_the_owner_bit) {
    struct row {
        std::u16string name;
        u32 function;
        bool in_thread;
    };
    // Both rows set the owner bit against the expected table: the unnamed server has it set and is
    // still found in the process, the named one has it clear and is still found in the thread. A
    // function that followed the bit would fail both.
    for (const row &r : {row{u"", 0x15 | to_thread, false}, row{u"Srv", 0x15, true}}) {
        reset_handle_des();
        put_name16(name_des, r.name);
        const auto out = call("server_create_zuv1", {handle_des, name_des}, r.function);
        ASSERT_EQ(out.status, 0);
        kernel_obj *got = r.in_thread ? object_in_thread(returned_handle()) : object_in_process(returned_handle());
        ASSERT_NE(got, nullptr);
        ASSERT_EQ(got->get_object_type(), object_type::server);
        auto *svr = static_cast<service::server *>(got);
        EXPECT_EQ(svr->name(), common::ucs2_to_utf8(r.name));
        EXPECT_EQ(svr->get_share_mode(), service::share_mode::share_local);
        // The thread that makes the call becomes the owner, and the server counts as guest code
        // rather than as one implemented by the host.
        EXPECT_EQ(svr->get_owning_thread(), main);
        EXPECT_FALSE(svr->is_hle());
    }
    EXPECT_NE(log_text().find("Server Srv created"), std::string::npos);

    const std::size_t servers = h.kern->list(object_type::server).size();
    // An empty name is allowed, as the first row shows, but an unreadable one is refused with -6
    // before a server is made. Queue creation differs here and falls back to an anonymous object.
    EXPECT_EQ(call("server_create_zuv1", {handle_des, unmapped}).status, -6);
    EXPECT_EQ(h.kern->list(object_type::server).size(), servers);
}

// Both calls set the owner bit, and both timers must be found in the process table all the same.
// The guest passes no name, so the kernel makes one from "timer" and a number, which has to differ
// between the two.
TEST_F(exec_services, timers_go_to_the_process_table_with_distinct_names) {
    std::vector<std::string> names;
    for (int i = 0; i < 2; ++i) {
        reset_handle_des();
        ASSERT_EQ(call("timer_create_zuv1", {handle_des}, 0x1B | to_thread).status, 0);
        kernel_obj *t = object_in_process(returned_handle());
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->get_object_type(), object_type::timer);
        EXPECT_TRUE(std::regex_match(t->name(), std::regex("timer[0-9]+"))) << t->name();
        names.push_back(t->name());
    }
    EXPECT_NE(names[0], names[1]);
}

TEST_F(exec_services, undertaker_reports_a_death_with_a_working_handle) {
    ASSERT_EQ(call("undertaker_create_zuv1", {handle_des}, 0x4C | to_thread).status, 0);
    const u32 uh = returned_handle();
    kernel_obj *taker = object_in_thread(uh);
    ASSERT_NE(taker, nullptr);
    EXPECT_EQ(taker->get_object_type(), object_type::undertaker);
    // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
    // rest of the name open.
    EXPECT_EQ(taker->name().rfind("Undertaker", 0), 0u);

    put(other_status, pending);
    // Cleared first, so that the handle read after the death is known to come from this logon.
    put(scratch, 0);
    EXPECT_EQ(call("undertaker_logon_zuv1", {uh, other_status, scratch}).status, 0);
    // A second logon while one is pending is refused; the first stays.
    const address second = other_status + 0x10;
    put(second, pending);
    const auto refused = call("undertaker_logon_zuv1", {uh, second, scratch});
    EXPECT_EQ(refused.status, -14);
    EXPECT_EQ(refused.result, -14);
    EXPECT_EQ(word(other_status), pending);

    // Any thread of any process dies.
    process *other = h.keep(h.make_process("other"));
    thread *victim = h.keep(h.make_thread(other, "Victim"));
    // Leaves the other process with a living thread, so that the death seen is that of one thread
    // and not of the whole process.
    h.keep(h.make_thread(other, "Survivor"));
    // The kill below is made directly on the thread and not through call(), so the signal has to
    // be counted on the semaphore by hand.
    const s32 signals = main->request_sema->count();
    victim->kill(entity_exit_type::panic, u"Test", 12);
    EXPECT_EQ(sword(other_status), -13);
    EXPECT_EQ(main->request_sema->count(), signals + 1);
    const u32 dead = word(scratch);
    EXPECT_EQ(object_in_thread(dead), victim);
    // Looking the object up is not enough: the guest has to be able to use the handle in its own
    // calls and learn reason and type of a thread that is already dead.
    EXPECT_EQ(epoc::thread_exit_reason(h.kern.get(), dead), 12);
    EXPECT_EQ(epoc::thread_exit_type(h.kern.get(), dead), static_cast<int>(entity_exit_type::panic));

    // Logged on again with a handle word that does not resolve: still -13,
    // with the warn line.
    put(other_status, pending);
    // The logon is accepted, since the previous one has been used up, and the unmapped handle word
    // is not examined until a thread dies.
    EXPECT_EQ(call("undertaker_logon_zuv1", {uh, other_status, unmapped}).status, 0);
    h.keep(h.make_thread(other, "Second"))->kill(entity_exit_type::kill, u"Kill", 0);
    EXPECT_EQ(sword(other_status), -13);
    EXPECT_NE(log_text().find("Thread handle pointer is invalid (0x30000)"), std::string::npos);

    EXPECT_EQ(call("undertaker_logon_zuv1", {0x1234, other_status, scratch}).status, -8);
    // A returned handle that cannot be stored stays open.
    EXPECT_EQ(call("undertaker_create_zuv1", {unmapped}).status, -6);
    // One undertaker is from the start of the test, the other from the call just above: its handle
    // was opened, and keeps the object alive, although the descriptor could not take it.
    EXPECT_EQ(h.kern->list(object_type::undertaker).size(), 2u);
}

// A guest server run by "ServerMain" of process "server" with one message
// from "Main" accepted.
class exec_services_messages : public exec_services_fixture {
protected:
    process *server_pr = nullptr;
    thread *server_thr = nullptr;
    thread *helper = nullptr;
    u32 id = 0;

    static constexpr address recv_buf = 0x10600;
    static constexpr address server_status = 0x10680;
    static constexpr address server_name = 0x10700;
    static constexpr address args = 0x10780;

    // Builds the exchange by switching the current thread: the server thread posts its receive
    // first, Main then connects and sends, and the message id is taken from the receive buffer.
    // The server thread is left running, so a test that does not switch acts as the receiver.
    void SetUp() override {
        exec_services_fixture::SetUp();
        server_pr = h.keep(h.make_process("server"));
        server_thr = h.keep(h.make_thread(server_pr, "ServerMain"));
        helper = h.keep(h.make_thread(server_pr, "Helper"));
        auto *svr = h.kern->create<service::server>(nullptr, server_thr, "GuestServer", false, false,
                                                    service::share_mode::share_global);
        h.run_as(server_thr);
        // Opened into a thread table, so the server thread has to be current at this point; the
        // receive below uses the handle from the same thread.
        const u32 sh = h.kern->open_handle(svr, owner_type::thread);
        put(server_status, pending);
        epoc::server_receive(h.kern.get(), sh, server_status, recv_buf);
        h.run_as(main);
        // This name has one byte per character, unlike those made by put_name16: the length word
        // is followed by 11 bytes.
        put(server_name, 11);
        h.mem.write(server_name + 4, "GuestServer", 11);
        const int ss = epoc::session_create(h.kern.get(), server_name, 0, 0, 0);
        ASSERT_GT(ss, 0);
        ASSERT_EQ(epoc::session_send_zuv1(h.kern.get(), static_cast<u32>(ss), 5, args, status_at), 0);
        // The id is the word at offset 28 of the receive buffer. The lookup that follows makes
        // sure it names a live message before a test relies on it.
        id = word(recv_buf + 28);
        ASSERT_NE(h.kern->get_msg(static_cast<int>(id)), nullptr);
        h.run_as(server_thr);
    }
};

TEST_F(exec_services_messages, client_handle_for_the_receiving_thread_only) {
    struct row {
        thread *caller;
        u32 owner;
        u32 msg;
        s32 code;
    };
    // Three kinds of refusal: an owner other than 0 or 1 gives -6 even with a valid message, an id
    // without a message gives -8, and so does a valid id used by Helper. Helper belongs to the
    // server's process but did not receive the message, so sharing the process is not enough.
    const std::vector<row> rows = {
        {server_thr, 2, id, -6},     {server_thr, 7, id, -6}, {server_thr, 0xFFFFFFFF, id, -6},
        {server_thr, 1, 4097, -8},   {server_thr, 1, 0, -8},  {helper, 1, id, -8},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.owner) + " " + std::to_string(r.msg));
        h.run_as(r.caller);
        reset_handle_des();
        const auto out = call("message2_client_zuv1", {handle_des, r.owner, r.msg});
        EXPECT_EQ(out.status, r.code);
        EXPECT_EQ(out.result, r.code);
        EXPECT_EQ(out.signals, 1);
        EXPECT_EQ(returned_handle(), untouched);
    }
    h.run_as(server_thr);
    // The owner comes from the record here: 0 for the table of the process, 1 for that of the
    // thread.
    for (u32 owner : {0u, 1u}) {
        reset_handle_des();
        ASSERT_EQ(call("message2_client_zuv1", {handle_des, owner, id}).status, 0);
        // The lookup helpers of the fixture search the tables of "app" and Main. The caller here
        // is the server thread, so its own tables are read directly.
        kernel_obj *got = owner ? server_thr->thread_handles.get_object(returned_handle())
                                : server_pr->process_handles.get_object(returned_handle());
        EXPECT_EQ(got, main);
    }
}

TEST_F(exec_services_messages, kill_sender_only_from_the_receiving_thread) {
    put_name16(name_des, u"CAT");
    h.run_as(helper);
    // The record holds the message id, the kind of exit, the reason and the category address; 2
    // ends the sender with a panic.
    auto out = call("message2_kill_sender_zuv1", {id, 2, 42, name_des});
    EXPECT_EQ(out.status, -8);
    EXPECT_EQ(out.result, -8);
    // The refused call must not touch the sender, which has to be alive for the accepted kill
    // further down.
    EXPECT_EQ(main->exit_type, entity_exit_type::pending);
    EXPECT_NE(log_text().find("Fail to kill sender thread"), std::string::npos);

    h.run_as(server_thr);
    EXPECT_EQ(call("message2_kill_sender_zuv1", {4097, 2, 42, name_des}).status, -8);
    EXPECT_EQ(main->exit_type, entity_exit_type::pending);

    out = call("message2_kill_sender_zuv1", {id, 2, 42, name_des});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.result, 0);
    // The signal counted is that of the server thread, which made the call; the killed sender is
    // another thread.
    EXPECT_EQ(out.signals, 1);
    EXPECT_EQ(main->exit_type, entity_exit_type::panic);
    EXPECT_EQ(main->exit_reason, 42);
    EXPECT_EQ(main->exit_category, u"CAT");
}

// Kind 0 is a plain kill, and an unmapped category does not prevent it, just as with
// process_kill_zuv1:exit0.
TEST_F(exec_services_messages, kill_sender_with_an_unreadable_category_uses_none) {
    const auto out = call("message2_kill_sender_zuv1", {id, 0, 7, unmapped});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(main->exit_type, entity_exit_type::kill);
    EXPECT_EQ(main->exit_category, u"None");
}

} // namespace
} // namespace tavrin::kernel::test
