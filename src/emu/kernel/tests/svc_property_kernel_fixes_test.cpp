// Scheduler, legacy mutex, exception handler entry and the session security
// record: faults found after the first round of executive calls.
#include "support/harness.h"
#include "support/model_kernel.h"

#include <kernel/legacy/sync_object.h>
#include <kernel/server.h>
#include <kernel/session.h>
#include <kernel/svc/handlers.h>

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

using namespace tavrin;
using namespace tavrin::kernel;
using tavrin::kernel::test::kernel_harness;
using tavrin::kernel::test::model_kernel;

namespace {

// Runs a table entry for the current process, with the words placed in R0 upwards, and returns R0
// as signed. The right thread has to be current first, since that decides which process the
// handler gets.
s32 svc(kernel_harness &h, const char *name, std::initializer_list<u32> regs) {
    const auto &entry = epoc::svc::all_handlers().at(name);
    int i = 0;
    for (u32 r : regs) {
        h.core.set_reg(i++, r);
    }
    entry.func(h.kern.get(), h.kern->crr_process(), &h.core);
    return static_cast<s32>(h.core.get_reg(0));
}

} // namespace

// A ready thread that is not the running one can be suspended and resumed.
TEST(kernel_fixes, suspending_a_ready_thread_takes_it_off_its_ring) {
    kernel_harness h;
    process *pr = h.make_process("P");
    thread *runner = h.keep(h.make_thread(pr, "Runner", 0));
    thread *other = h.keep(h.make_thread(pr, "Other", 10));
    h.run_as(runner);
    auto *sched = h.kern->get_thread_scheduler();
    // `Other` becomes ready while `Runner` stays the running thread, which is the case under test:
    // linked in the scheduler but not executing.
    ASSERT_TRUE(sched->dewait(other));
    ASSERT_EQ(other->state, thread_state::ready);
    ASSERT_EQ(sched->next_ready_thread(), other);

    EXPECT_TRUE(other->suspend());
    EXPECT_EQ(other->state, thread_state::wait);
    // State and link have to change together. A thread marked as waiting but still linked could be
    // picked by `next_ready_thread`.
    EXPECT_FALSE(other->ready_linked);
    EXPECT_NE(sched->next_ready_thread(), other);
    EXPECT_TRUE(other->is_suspended());

    // Resuming has to link the thread again as well as change its state, or the scheduler would
    // not find it.
    EXPECT_TRUE(other->resume());
    EXPECT_EQ(other->state, thread_state::ready);
    EXPECT_EQ(sched->next_ready_thread(), other);
    EXPECT_TRUE(other->ready_linked);

    // The states the scheduler still refuses: already waiting, or blocked on a
    // semaphore or a mutex.
    for (thread_state st : {thread_state::wait, thread_state::wait_fast_sema, thread_state::wait_mutex}) {
        // The state is set by hand on a fresh thread, since only the check of the present state
        // matters. A refused wait returns false and keeps the state, so the reason for blocking is
        // not lost.
        thread *t = h.keep(h.make_thread(pr, "Blocked"));
        t->state = st;
        EXPECT_FALSE(sched->wait(t)) << static_cast<int>(st);
        EXPECT_EQ(t->state, st);
    }
}

// The waiter a legacy mutex wakes is its new holder, so it may take the
// mutex again without blocking on itself.
TEST(kernel_fixes, legacy_mutex_hands_itself_to_the_woken_waiter) {
    kernel_harness h(5);
    process *pr = h.make_process("P");
    thread *a = h.keep(h.make_thread(pr, "A"));
    thread *b = h.keep(h.make_thread(pr, "B"));
    thread *c = h.keep(h.make_thread(pr, "C"));
    // The mutex calls take no thread and act for the current one, so `run_as` comes before each
    // change of caller.
    h.run_as(a);
    auto *m = h.kern->create<legacy::mutex>("M", access_type::local_access);
    m->increase_access_count();

    m->wait();
    ASSERT_EQ(m->holder(), a);
    h.run_as(b);
    m->wait();
    ASSERT_EQ(b->state, thread_state::wait_mutex);
    h.run_as(c);
    m->wait();
    ASSERT_EQ(c->state, thread_state::wait_mutex);

    h.run_as(a);
    m->signal();
    EXPECT_EQ(m->holder(), b) << "the oldest waiter takes it";
    // Ownership moves during the signal itself, before B has run: the hold count of 1 already
    // stands for the wait B made earlier.
    EXPECT_EQ(m->hold_count(), 1);
    EXPECT_EQ(b->state, thread_state::ready);
    EXPECT_EQ(c->state, thread_state::wait_mutex);

    h.run_as(b);
    m->wait();
    EXPECT_EQ(b->state, thread_state::run) << "a holder's second wait does not block";
    EXPECT_EQ(m->hold_count(), 2);
    // Holds are counted. This signal lowers 2 to 1 and keeps B as holder; only the next one, from
    // 1 to 0, passes the mutex to C.
    m->signal();
    EXPECT_EQ(m->holder(), b);
    EXPECT_EQ(c->state, thread_state::wait_mutex);
    m->signal();
    EXPECT_EQ(m->holder(), c);
    EXPECT_EQ(c->state, thread_state::ready);

    h.run_as(c);
    m->signal();
    EXPECT_EQ(m->holder(), nullptr);
    // With nobody waiting the holder is cleared and the count returns to 1, which lets A take the
    // mutex below without blocking.
    EXPECT_EQ(m->count(), 1) << "free again";
    h.run_as(a);
    m->wait();
    EXPECT_EQ(m->holder(), a);
    EXPECT_EQ(a->state, thread_state::run);
}

// The handler is entered through the guard routine, which restores the
// thread's state afterwards; R1 carries the handler.
TEST(kernel_fixes, exception_handler_is_entered_through_the_guard) {
    model_kernel k(mem::mem_model_type_multiple, 5);
    process *p = k.make_process("app");
    p->increase_access_count();
    auto *thr = k.kern->create<thread>(k.mem.get(), &k.timing, p, access_type::local_access, "T", 0x10000, 0x2000,
                                       0x1000, 0x1000, false, 0, 0, 0);
    thr->increase_access_count();
    // The handler and the PC get different addresses so that the registers show which value went
    // where; neither is executed here.
    thr->exception_handler = 0x40001234;
    thr->ctx.cpu_registers[15] = 0x50000000;
    const u32 sp = thr->ctx.cpu_registers[13];

    thr->call_exception_handler(3);
    const u32 guard = k.kern->get_exception_handler_guard();
    ASSERT_NE(guard, 0u);
    EXPECT_EQ(thr->ctx.cpu_registers[15], guard);
    EXPECT_EQ(thr->ctx.cpu_registers[1], 0x40001234u);
    EXPECT_EQ(thr->ctx.cpu_registers[0], 3u);
    // 28 bytes are seven 32-bit words. The interrupted PC lies in the highest of them, at `sp -
    // 4`.
    EXPECT_EQ(thr->ctx.cpu_registers[13], sp - 28);
    u32 pushed_pc = 0;
    ASSERT_TRUE(p->read_u32(sp - 4, pushed_pc));
    EXPECT_EQ(pushed_pc, 0x50000000u);

    // A Thumb thread enters the ARM guard in ARM state and returns to Thumb.
    thr->restore_before_exception_state();
    // The stack pointer is put back to its first value, so the second frame lands in the same
    // place and the same offset finds the PC.
    thr->ctx.cpu_registers[13] = sp;
    thr->ctx.cpu_registers[15] = 0x50000100;
    // 0x10 is ARM user mode and 0x20 the Thumb bit. Entry has to clear the bit, because the guard
    // is ARM code, which leaves 0x10.
    thr->ctx.cpsr = 0x10 | 0x20;
    thr->call_exception_handler(4);
    EXPECT_EQ(thr->ctx.cpu_registers[15], guard);
    EXPECT_EQ(thr->ctx.cpsr, 0x10u);
    ASSERT_TRUE(p->read_u32(sp - 4, pushed_pc));
    // Bit 0 of the saved PC records the Thumb state: 0x50000100 is stored as 0x50000101.
    EXPECT_EQ(pushed_pc, 0x50000101u);
}

// The security record goes through the bounded copy: any alignment works.
TEST(kernel_fixes, session_security_info_writes_an_unaligned_record) {
    kernel_harness h;
    process *client_pr = h.make_process("Client");
    thread *client = h.keep(h.make_thread(client_pr, "Main"));
    process *server_pr = h.make_process("Server");
    // The record returned for a session describes the server's process, not the client that asks,
    // so these three distinct values go to the server.
    server_pr->sec_info = epoc::security_info(0xAB, 0xCD, 0x100);
    thread *server_thr = h.keep(h.make_thread(server_pr, "ServerMain"));
    h.run_as(client);
    auto *svr = h.kern->create<service::server>(nullptr, server_thr, "GuestServer", false, false,
                                                 service::share_mode::share_global);
    auto *ss = h.kern->create<service::session>(svr, 0);
    // Opened while the client is current, so that the call below looks the handle up for the same
    // process.
    const u32 handle = h.kern->open_handle(ss, owner_type::process);

    // One address on a 16-byte boundary, one odd, one aligned to 4 only and one aligned to 2 only.
    for (address at : {0x10B00u, 0x10B01u, 0x10B04u, 0x10B06u}) {
        SCOPED_TRACE(at);
        // 24 bytes are 4 of margin, 16 of record and 4 of margin. For 0x10B01 the block covers
        // 0x10AFD to 0x10B14, and the record may fill only 0x10B01 to 0x10B10.
        u8 bytes[24];
        std::memset(bytes, 0xEE, sizeof(bytes));
        h.mem.write(at - 4, bytes, sizeof(bytes));
        EXPECT_EQ(svc(h, "session_security_info", {handle, at}), 0);
        epoc::security_info got;
        h.mem.read(at, &got, sizeof(got));
        EXPECT_EQ(got.secure_id, 0xABu);
        EXPECT_EQ(got.vendor_id, 0xCDu);
        EXPECT_EQ(got.caps, 0x100u);
        EXPECT_EQ(h.mem.word(at - 4), 0xEEEEEEEEu);
        EXPECT_EQ(h.mem.word(at + 16), 0xEEEEEEEEu);
    }
}
