/*
 * Checks how kernel threads are set up, run, put to sleep, moved between processes and ended, and
 * how processes number their names and pass handles on. Each test builds its own kernel from a
 * harness or world object, creates a process and then threads in it, calls these directly and
 * reads the outcome from fields, the saved register context or guest memory. Where a call depends
 * on the current thread, run_as picks one first. One test executes ARM code on a CPU backend and
 * collects results in SVC handlers. Objects inspected after their end are held by an extra
 * reference.
 */
#include "libmanager_world.h"
#include "support/harness.h"
#include "support/model_kernel.h"

#include <kernel/chunk.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace tavrin;
using namespace tavrin::kernel;
using tavrin::kernel::test::kernel_harness;

TEST(threads, real_priorities_by_class) {
    struct row {
        process_priority cls;
        thread_priority pri;
        s32 real;
    };
    // Thread priorities -30 and 500 give the same real priority (0 and 23) in two different
    // classes, so those do not depend on the class. Priority 0 does: it gives 12 in class 350 and
    // 3 in class 123.
    for (const row &r : {row{350, 0, 12}, row{150, -30, 0}, row{950, -30, 0}, row{150, 500, 23}, row{850, 500, 23},
                         row{850, 30, 31}, row{950, 10, 24}, row{450, 20, 22}, row{350, 77, 1}, row{123, 0, 3}}) {
        EXPECT_EQ(calculate_thread_priority(nullptr, r.cls, r.pri), r.real) << r.cls << " " << r.pri;
    }
}

TEST(threads, construction_sets_budget_context_and_request_semaphore) {
    kernel_harness h;
    auto *pr = h.make_process("P");
    const u32 count_before = pr->thread_count;
    // The requested stack of 600 bytes is rounded up to 0x1000. Bit 0 of the entry address 0x10001
    // selects Thumb code, which is why cpsr must come out as 0x20, the T bit, while the register
    // keeps the odd address.
    auto *t = h.kern->create<thread>(&h.mem, &h.timing, pr, access_type::local_access, "T", 0x10001, 600, 0, 0,
                                     true, 0, 0, 0);
    EXPECT_EQ(pr->thread_count, count_before + 1);
    EXPECT_EQ(t->time_slice, 4340000);
    EXPECT_EQ(t->stack_size, 0x1000u);
    EXPECT_EQ(t->ctx.cpsr, 0x20u);
    EXPECT_EQ(t->ctx.cpu_registers[15], 0x10001u);
    EXPECT_EQ(t->ctx.cpu_registers[4], 0u);
    ASSERT_NE(t->request_sema, nullptr);
    // Searching backwards from position 0 can match only at the very start, so this tests a prefix
    // and leaves the rest of the name open.
    EXPECT_EQ(t->request_sema->name().rfind("requestSema", 0), 0u);
    ASSERT_NE(t->sync_msg, nullptr);
    auto *t2 = h.keep(h.make_thread(pr, "T2"));
    EXPECT_NE(t2->sync_msg, t->sync_msg);
    // Back in the pool once its thread is dead.
    ipc_msg *own = t2->sync_msg;
    t2->kill(entity_exit_type::kill, u"Kill", 0);
    // Read through the pointer saved before the kill, so the check does not depend on what the
    // dead thread's sync_msg holds.
    EXPECT_EQ(own->type, ipc_message_type::pool);
    EXPECT_EQ(t->local_data.thread_id, static_cast<u32>(t->unique_id()));
    // t was made before t2, so insertion at the front leaves it at the back.
    EXPECT_EQ(pr->threads.back(), t); // threads join at the front
}

TEST(threads, first_generation_threads_start_at_zero_without_an_entry_routine) {
    // No drive holds euser.dll: the routine cannot be built.
    kernel_harness h(6);
    auto *pr = h.make_process("P");
    auto *t = h.make_thread(pr, "T");
    EXPECT_EQ(h.kern->get_lib_manager()->get_thread_entry_routine_address(), 0u);
    EXPECT_EQ(t->ctx.cpu_registers[15], 0u);
    EXPECT_EQ(t->ctx.cpu_registers[4], 1u);
}

TEST(threads, first_generation_threads_start_at_the_entry_routine) {
    for (int ver : {5, 6}) {
        SCOPED_TRACE(ver);
        tavrin::kernel::test::lm_world w(ver);
        guestkit::e32_options dll_opts;
        dll_opts.dll = true;
        guestkit::e32_content euser;
        euser.uid1 = 0x10000079;
        euser.code = tavrin::kernel::test::words_to_bytes({0xE12FFF1E});
        // The table must reach ordinal 1127, the highest export the entry routine uses. Here every
        // export points at the single bx lr, because no guest code is run and only the addresses
        // matter.
        euser.exports.assign(1127, euser.code_base);
        w.put_c("system/libs/euser.dll", guestkit::write_e32(euser, dll_opts).bytes);
        w.restart();
        process *pr = w.make_process("P");
        const auto make = [&](const char *name) {
            return w.kern->create<thread>(w.mem.get(), &w.timing, pr, access_type::local_access, name, 0x400001,
                                          0x1000, 0, 0, false, 0, 0, 0);
        };
        // Two threads are needed to tell a shared routine from one built per thread: both must
        // start at the same address, and only one bootstrap chunk may exist afterwards.
        thread *a = make("a");
        thread *b = make("b");
        const u32 routine = w.lm()->get_thread_entry_routine_address();
        ASSERT_NE(routine, 0u);
        EXPECT_EQ(a->ctx.cpu_registers[15], routine);
        EXPECT_EQ(b->ctx.cpu_registers[15], routine);
        // ARM code; the routine finds the thread function in the metadata block at r1.
        EXPECT_EQ(a->ctx.cpsr, 0u);
        EXPECT_EQ(a->ctx.cpu_registers[1], a->get_stack_info().metadata);
        EXPECT_EQ(a->ctx.cpu_registers[4], 1u);
        // Built once, for every thread.
        const auto &chunks = w.kern->list(object_type::chunk);
        EXPECT_EQ(std::count_if(chunks.begin(), chunks.end(),
                                [](const auto &c) { return c->name() == "ZUV1ThreadBootstrapCodeChunk"; }),
                  1);
    }
}

// On Dynarmic: a new first-generation thread runs the entry routine, which
// makes its heap, runs the static call list, calls the thread function with
// its user data and exits with the function's result.
TEST(threads, first_generation_thread_runs_through_the_entry_routine) {
    using tavrin::kernel::test::words_to_bytes;
    tavrin::kernel::test::lm_world w(6, true);
    ASSERT_TRUE(w.is_dynarmic()) << "the Dynarmic backend could not be made";
    // euser.dll executes in place in the ROM, as on a phone.
    const auto euser = words_to_bytes({
        0xE12FFF1E,             // 0: bx lr
        0xE3A00077, 0xE12FFF1E, // 4, export 166 (new heap): mov r0, #0x77; bx lr
        0xEF000020,             // 12, export 1127 (switch heap): report r0, back to lr
        0xEF000021, 0xEAFFFFFE, // 16, export 397 (exit): report r0
    });
    // Ordinals count from one, so export n sits at index n - 1. The values are byte offsets into
    // the words above: word 1 is at 4, word 3 at 12, word 4 at 16. All other exports stay at 0,
    // the bx lr, and return at once.
    std::vector<u32> offsets(1127, 0);
    offsets[166 - 1] = 4;
    offsets[1127 - 1] = 12;
    offsets[397 - 1] = 16;
    w.mount_rom({tavrin::kernel::test::xip_item("\\system\\libs\\euser.dll", euser, offsets)});

    std::vector<std::pair<u32, u32>> calls; // SVC number, r0
    u32 user_data_seen = 0;
    thread *t = nullptr;
    auto &table = w.lm()->get_svc_table();
    for (u32 n : {0x20u, 0x21u, 0x22u}) {
        // n is captured by value because the handler runs long after this loop has ended; the
        // recording variables are captured by reference and outlive the run.
        table[n] = hle::epoc_import_func{[&, n](kernel_system *k, process *, arm::core *c) {
                                             calls.emplace_back(n, c->get_reg(0));
                                             if (n == 0x22) {
                                                 user_data_seen = c->get_reg(1);
                                             } else if (n == 0x21) {
                                                 // Ends the current thread from inside its own SVC,
                                                 // with r0 as the exit reason. The stopped state then
                                                 // ends the run loop below.
                                                 k->crr_thread()->kill(entity_exit_type::terminate, u"Done",
                                                                       static_cast<s32>(c->get_reg(0)));
                                             }
                                         },
                                         "test"};
    }
    // The static call list: only the image's own entry point, which is not called.
    table[0xFE] = hle::epoc_import_func{[&](kernel_system *, process *pr, arm::core *c) {
                                            // Records 0 instead of r0, which holds a guest address
                                            // here, so that the expected call list stays fixed.
                                            // The handler then reports a count of 1 and a single
                                            // address; 0xDEAD0000 holds no code, as the routine is
                                            // expected to skip that entry.
                                            calls.emplace_back(0xFE, 0);
                                            pr->write_u32(c->get_reg(0), 1);
                                            pr->write_u32(c->get_reg(1), 0xDEAD0000);
                                        },
                                        "static call list"};

    // The thread function: r1 = its argument, r0 = 9, report, back to the routine.
    chunk *code = w.global_chunk(0x1000);
    // The argument has to be moved to r1 before r0 is overwritten with the result. Nothing follows
    // the SVC, so the return to the routine relies on the SVC handling going back to lr.
    const auto fn = words_to_bytes({0xE1A01000, 0xE3A00009, 0xEF000022});
    std::memcpy(code->host_base(), fn.data(), fn.size());
    process *pr = w.make_process("P");
    t = w.kern->create<thread>(w.mem.get(), &w.timing, pr, access_type::local_access, "T", code->base(nullptr),
                               0x1000, 0x1000, 0x10000, false, 0xABCD, 0, 0);
    // The thread kills itself during the run, yet its state and exit fields are read afterwards.
    // This extra reference keeps the object alive for that.
    t->increase_access_count();
    ASSERT_NE(t->ctx.cpu_registers[15], 0u);
    t->resume();
    {
        // The scheduler and the thread state are used under the kernel lock, which is released
        // only while guest code runs. It must be taken again after each run, because the loop
        // condition reads the state and the guard unlocks the mutex at the end of the block.
        const std::lock_guard<std::mutex> guard(w.kern->kern_lock);
        w.kern->get_thread_scheduler()->reschedule();
        // The cap of 20 runs makes a thread that never exits fail the checks below instead of
        // hanging the test.
        for (int step = 0; step < 20 && w.kern->crr_thread() == t && t->state != thread_state::stop; ++step) {
            w.kern->kern_lock.unlock();
            w.cpu->run(10000);
            w.kern->kern_lock.lock();
        }
    }
    // The order proves the path: the 0x77 returned by the new-heap export reaches the switch-heap
    // export, the static call list comes next, then the thread function reports 9, and that same 9
    // is handed to exit.
    EXPECT_EQ(calls, (std::vector<std::pair<u32, u32>>{{0x20, 0x77}, {0xFE, 0}, {0x22, 9}, {0x21, 9}}));
    EXPECT_EQ(user_data_seen, 0xABCDu);
    EXPECT_EQ(t->exit_type, entity_exit_type::terminate);
    EXPECT_EQ(t->exit_reason, 9);
}

TEST(threads, logons_complete_in_the_callers_space) {
    kernel_harness h;
    auto *pr = h.make_process("P");
    auto *watcher = h.make_thread(pr, "W");
    auto *t = h.keep(h.make_thread(pr, "T"));
    // Logons are made on behalf of the current thread, so the watcher must be running before the
    // first one. Its request count is what the completions raise.
    h.run_as(watcher);
    t->logon(0x10000, false);
    // The flag separates the two kinds of logon: this one is completed by the rendezvous with 5,
    // while the one at 0x10000 waits for the thread's end and receives the exit reason 42.
    t->logon(0x10010, true);
    t->logon(0x10020, false);
    // A cancel must match a logon by its status address. An unknown address changes nothing and
    // returns false; a match completes the status with -3.
    EXPECT_FALSE(t->logon_cancel(0x10030, false));
    EXPECT_TRUE(t->logon_cancel(0x10020, false));
    EXPECT_EQ(static_cast<s32>(h.mem.word(0x10020)), -3);
    t->rendezvous(5);
    EXPECT_EQ(h.mem.word(0x10010), 5u);
    t->kill(entity_exit_type::kill, u"Kill", 42);
    EXPECT_EQ(h.mem.word(0x10000), 42u);
    // Stopped: completes at once; an unmapped status is not written but signals.
    const s32 before = watcher->request_count();
    t->logon(0x10040, false);
    EXPECT_EQ(h.mem.word(0x10040), 42u);
    t->logon(0x7FF00000, false);
    EXPECT_EQ(watcher->request_count(), before + 2);
}

TEST(threads, tls_slots_stop_at_ten_thousand) {
    kernel_harness h;
    auto *pr = h.make_process("P");
    auto *t = h.make_thread(pr, "T");
    for (u32 i = 0; i < max_tls_slots; ++i) {
        ASSERT_TRUE(t->set_tls_slot(i, 7, i));
    }
    // Valid indices run from 0 to max_tls_slots - 1, so the limit itself is the first one refused.
    EXPECT_FALSE(t->set_tls_slot(max_tls_slots, 7, 0));
    // Setting a used index again replaces its owner: slot 3 is then found under uid 8 and no
    // longer under 7.
    EXPECT_TRUE(t->set_tls_slot(3, 8, 99));
    EXPECT_FALSE(t->get_tls_slot(3, 7));
    ASSERT_TRUE(t->get_tls_slot(3, 8));
    EXPECT_EQ(t->get_tls_slot_no_uid(3)->pointer, 99u);
    t->close_tls_slot(3);
    EXPECT_FALSE(t->get_tls_slot_no_uid(3));
}

TEST(threads, trap_frames_chain_through_mapped_memory_only) {
    kernel_harness h;
    auto *pr = h.make_process("P");
    auto *t = h.make_thread(pr, "T");
    // Must be set before the pushes, since a push saves the current handler in the frame at offset
    // 72. Offset 64 links to the frame pushed before it.
    t->local_data.trap_handler = 0xABC;
    EXPECT_EQ(t->pop_trap_frame(), 0u);
    EXPECT_TRUE(t->push_trap_frame(0x11000));
    EXPECT_TRUE(t->push_trap_frame(0x12000));
    EXPECT_EQ(h.mem.word(0x12000 + 64), 0x11000u);
    EXPECT_EQ(h.mem.word(0x12000 + 72), 0xABCu);
    // 0x1FFC0 + 72 is 0x20008. The refused push must leave the chain as it was, so the next pop
    // still yields 0x12000.
    EXPECT_FALSE(t->push_trap_frame(0x1FFC0)); // offset 72 leaves mapped memory
    EXPECT_EQ(t->pop_trap_frame(), 0x12000u);
    EXPECT_EQ(t->pop_trap_frame(), 0x11000u);
    EXPECT_EQ(t->pop_trap_frame(), 0u);
}

TEST(threads, exception_handler_call_pushes_registers_once) {
    kernel_harness h;
    auto *pr = h.make_process("P");
    auto *t = h.make_thread(pr, "T");
    t->exception_handler = 0x10200;
    // Gives each register a value of its own, so that a word found on the stack shows which
    // register it came from.
    for (u32 i = 0; i < 16; ++i) {
        t->ctx.cpu_registers[i] = 0x100 + i;
    }
    t->ctx.cpu_registers[13] = 0x18000;
    t->call_exception_handler(3);
    // Seven words are pushed, 28 bytes in all, with pc at the top and r0 at the bottom. The
    // handler address and the exception number are then passed in r1 and r0.
    EXPECT_EQ(t->ctx.cpu_registers[13], 0x18000u - 28);
    EXPECT_EQ(h.mem.word(0x18000 - 4), 0x10Fu);  // pc
    EXPECT_EQ(h.mem.word(0x18000 - 28), 0x100u); // r0
    EXPECT_EQ(t->ctx.cpu_registers[0], 3u);
    EXPECT_EQ(t->ctx.cpu_registers[1], 0x10200u);
    // While one exception is being handled, a second call must leave the whole context alone;
    // otherwise it would overwrite r0 and push another frame.
    const auto ctx = t->ctx;
    t->call_exception_handler(4);
    EXPECT_EQ(t->ctx, ctx);
    t->restore_before_exception_state();
    EXPECT_EQ(t->state_before_exception, thread_state::stop);

    // A stack that does not map abandons the call.
    auto *u = h.make_thread(pr, "U");
    // Seven words below 0x10008 would begin at 0xFFEC. The stack pointer must stay put, with no
    // partly pushed frame left behind.
    u->ctx.cpu_registers[13] = 0x10008;
    u->call_exception_handler(3);
    EXPECT_EQ(u->ctx.cpu_registers[13], 0x10008u);
    EXPECT_EQ(u->state_before_exception, thread_state::stop);
}

TEST(threads, poll_clock_sleeps_after_256_equal_readings) {
    kernel_harness h;
    auto *pr = h.make_process("P");
    auto *t = h.make_thread(pr, "T");
    h.run_as(t);
    // 5500 / 1000 gives a reading of 5. This call and the 255 in the loop make 256 equal readings.
    EXPECT_EQ(t->poll_clock(2, 5500, 1000), 5u);
    for (int i = 0; i < 255; ++i) {
        ASSERT_EQ(t->poll_clock(2, 5500, 1000), 5u);
    }
    // The next call puts the thread to sleep and returns 6, the value the clock will have on
    // waking. From 5500 to 6000 is 500 us, hence the clock step below.
    EXPECT_EQ(t->poll_clock(2, 5500, 1000), 6u);
    EXPECT_TRUE(t->sleeping);
    EXPECT_EQ(t->state, thread_state::wait);
    // A thread that is already asleep cannot start a second sleep.
    EXPECT_FALSE(t->sleep(10));
    h.set_clock(500);
    h.run_due_events();
    EXPECT_FALSE(t->sleeping);
    EXPECT_EQ(t->state, thread_state::ready);
}

TEST(threads, non_blocking_sleep_completes_its_status) {
    kernel_harness h;
    auto *pr = h.make_process("P");
    auto *t = h.make_thread(pr, "T");
    h.run_as(t);
    ASSERT_TRUE(t->sleep_nof(0x10100, 100));
    // The thread keeps running; only the status word and the request count tell it that the time
    // is up.
    EXPECT_EQ(t->state, thread_state::run);
    h.set_clock(100);
    h.run_due_events();
    EXPECT_EQ(h.mem.word(0x10100), 0u);
    EXPECT_EQ(t->request_count(), 1);
}

TEST(threads, killing_a_thread_keeps_its_process_unless_permanent) {
    kernel_harness h;
    auto *pr = h.keep(h.make_process("P"));
    auto *a = h.keep(h.make_thread(pr, "A"));
    auto *b = h.keep(h.make_thread(pr, "B"));
    std::vector<std::string> kills;
    h.kern->register_thread_kill_callback(
        [&](thread *t, const std::string &cat, int) { kills.push_back(t->name() + ":" + cat); });
    EXPECT_TRUE(a->kill(entity_exit_type::terminate, u"Done", 0));
    EXPECT_EQ(pr->exit_type, entity_exit_type::pending);
    // A repeated kill returns false and does not reach the callback, which is why A appears once
    // in the list at the end.
    EXPECT_FALSE(a->kill(entity_exit_type::terminate, u"Done", 0));
    // The flag makes the end of this one thread end the process. C, still alive then, is taken
    // down with it under the category Domino, after B has been reported.
    b->flags = thread_flag_process_permanent;
    auto *c = h.keep(h.make_thread(pr, "C"));
    EXPECT_TRUE(b->kill(entity_exit_type::kill, u"Bye", 1));
    EXPECT_EQ(pr->exit_type, entity_exit_type::kill);
    EXPECT_EQ(c->exit_category, u"Domino");
    EXPECT_EQ(kills, (std::vector<std::string>{"A:Done", "B:Bye", "C:Domino"}));
}

TEST(threads, owning_process_moves_the_thread_count) {
    kernel_harness h;
    auto *p1 = h.keep(h.make_process("P1"));
    auto *p2 = h.make_process("P2", 850);
    auto *keep = h.make_thread(p1, "keep");
    auto *t = h.make_thread(p1, "T", 30);
    t->owning_process(p2);
    EXPECT_EQ(p1->thread_count, 1u);
    EXPECT_EQ(p2->thread_count, 1u);
    // Moving recomputes the real priority from the new process's class: 30 in class 850 gives 31,
    // as in the priority table of the first test.
    EXPECT_EQ(t->real_priority, 31);
    EXPECT_EQ(p1->exit_type, entity_exit_type::pending);
    // With its last thread gone the old process ends. The reference taken at its creation keeps
    // its exit type readable.
    keep->owning_process(p2);
    EXPECT_EQ(p1->thread_count, 0u);
    EXPECT_NE(p1->exit_type, entity_exit_type::pending);
}

class owning_process_on_model : public ::testing::TestWithParam<mem::mem_model_type> {};

TEST_P(owning_process_on_model, hands_over_name_and_stack_chunks_in_place) {
    tavrin::kernel::test::model_kernel k(GetParam());
    auto *p1 = k.make_process("P1");
    auto *p2 = k.make_process("P2");
    // This second thread stays behind so that the first process does not end the moment the other
    // one leaves it.
    k.kern->create<thread>(k.mem.get(), &k.timing, p1, access_type::local_access, "stay", 0x10000, 0x1000, 0, 0,
                           false, 0, 0, 0);
    auto *t = k.kern->create<thread>(k.mem.get(), &k.timing, p1, access_type::local_access, "mover", 0x10000, 0x1000,
                                     0, 0, false, 0x5150, 0, 0);
    t->increase_access_count();
    chunk *stack = t->get_stack_chunk();
    chunk *name = t->name_chunk;
    chunk *local = t->local_data_chunk;
    ASSERT_TRUE(stack && stack->model_chunk() && name && local);
    const stack_info before = t->get_stack_info();
    // The metadata block takes up the top stack_metadata_size bytes of the stack. The user data
    // 0x5150 lies 12 bytes into it and serves to show that the contents survive the move.
    auto *block = static_cast<u8 *>(stack->host_base()) + t->stack_size - stack_metadata_size;
    const s32 c1 = p1->get_access_count();
    const s32 c2 = p2->get_access_count();

    t->owning_process(p2);
    EXPECT_EQ(stack->get_owner(), p2);
    EXPECT_EQ(name->get_owner(), p2);
    // The local data chunk is not handed over. It is the hold that keeps the old process object in
    // the kernel's list until the thread itself is gone.
    EXPECT_EQ(local->get_owner(), p1);
    // The thread's own count and the two chunks' move across.
    EXPECT_EQ(p1->get_access_count(), c1 - 3);
    EXPECT_EQ(p2->get_access_count(), c2 + 3);
    EXPECT_EQ(t->get_owner(), p2);
    // The memory stays where it was: same block, same guest address.
    EXPECT_EQ(t->get_stack_info().base, before.base);
    EXPECT_EQ(t->get_stack_info().metadata, before.metadata);
    EXPECT_EQ(static_cast<u8 *>(stack->host_base()) + t->stack_size - stack_metadata_size, block);
    u32 userdata = 0;
    std::memcpy(&userdata, block + 12, 4);
    EXPECT_EQ(userdata, 0x5150u);
    // The old address space still maps the block after the move, at the same guest address and
    // onto the same host memory.
    auto *p1_seen = static_cast<u8 *>(k.mem->get_real_pointer(before.metadata, *p1->asid));
    EXPECT_EQ(p1_seen, block);

    // The old owner ends; the memory it still holds stays good for the thread,
    // and the thread's end gives everything back.
    p1->kill(entity_exit_type::kill, u"Kill", 0);
    std::memcpy(&userdata, block + 12, 4);
    EXPECT_EQ(userdata, 0x5150u);
    // The thread was never resumed, and the end of its former process must not touch it.
    EXPECT_EQ(t->state, thread_state::create);
    // Counted after the old process has ended, so the drop of three is due to the thread alone:
    // its stack, name and local data chunks.
    const auto chunks_before = k.kern->list(object_type::chunk).size();
    t->kill(entity_exit_type::kill, u"Kill", 0);
    // Gives back the reference taken after creation; until then the thread object cannot be
    // released along with its chunks.
    t->decrease_access_count();
    EXPECT_EQ(k.kern->list(object_type::chunk).size(), chunks_before - 3);
    // The new owner lost its last thread, and the old one its last hold.
    EXPECT_TRUE(k.kern->list(object_type::process).empty());
}

INSTANTIATE_TEST_SUITE_P(models, owning_process_on_model,
                         ::testing::Values(mem::mem_model_type_multiple, mem::mem_model_type_flexible));

TEST(processes, generations_names_and_arg_slots) {
    kernel_harness h;
    auto *a = h.make_process("App");
    auto *b = h.make_process("app");
    EXPECT_EQ(a->generation, 1);
    // Names are compared without regard to case, so "app" is the second generation of "App".
    EXPECT_EQ(b->generation, 2);
    EXPECT_EQ(a->name(), "App[00000000]0001");
    const s32 g = b->generation;
    // Even a rename to the same name draws a new generation.
    b->rename("app");
    EXPECT_GT(b->generation, g);

    auto *t = h.make_thread(a, "Main");
    h.run_as(t);
    const u32 th = h.kern->open_handle(t, owner_type::thread);
    // 15 is the last slot, and a used slot is not overwritten. With the final argument true the
    // four bytes are taken as a handle and checked, so an unknown handle is refused and its slot
    // stays free.
    EXPECT_TRUE(b->set_arg_slot(15, reinterpret_cast<const u8 *>(&th), 4, true));
    EXPECT_FALSE(b->set_arg_slot(16, reinterpret_cast<const u8 *>(&th), 4, false));
    EXPECT_FALSE(b->set_arg_slot(15, reinterpret_cast<const u8 *>(&th), 4, false));
    const u32 bad = 0x4FFF0123;
    EXPECT_FALSE(b->set_arg_slot(3, reinterpret_cast<const u8 *>(&bad), 4, true));
    EXPECT_FALSE(b->get_arg_slot(3)->used);

    EXPECT_FALSE(b->get_handle_from_arg_slot(15, object_type::thread, owner_type::process)); // no parent
    a->add_child_process(b);
    // A failed fetch, here through the wrong object type, must leave the slot in use so that a
    // correct one can follow. Only the successful fetch further down empties it.
    EXPECT_FALSE(b->get_handle_from_arg_slot(15, object_type::process, owner_type::process));
    EXPECT_TRUE(b->get_arg_slot(15)->used);
    EXPECT_FALSE(b->get_handle_from_arg_slot_guest(15, object_type::thread, owner_type::kernel));
    auto got = b->get_handle_from_arg_slot(15, object_type::thread, owner_type::process);
    ASSERT_TRUE(got);
    EXPECT_EQ(h.kern->get_kernel_obj_raw(*got, t), t);
    EXPECT_FALSE(b->get_arg_slot(15)->used);
}
