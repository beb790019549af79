/*
 * Tests the kernel's thread calls, first over the flat memory of the shared fixture and then over
 * real memory models, where a thread has a stack chunk. The tests write a creation record and a
 * name descriptor into guest memory, call the handler directly or through the register bridge, and
 * check the result, the thread object and sometimes the log. A current thread has to be running
 * first, because handles are resolved against it; both fixtures arrange that in SetUp. The kernel
 * version chosen at construction changes rules such as who may kill a foreign thread.
 */
#include "svc_process_support.h"
#include "support/model_kernel.h"

#include <kernel/chunk.h>
#include <kernel/scheduler.h>

#include <array>
#include <cstring>

namespace tavrin::kernel {
namespace {

using test::svc_process_fixture;

class svc_thread_test : public svc_process_fixture {
protected:
    // Both addresses lie in the mapped range and apart from scratch, so a test can use scratch for
    // status words or descriptors without overwriting the record or the name.
    static constexpr address record = 0x19000;
    static constexpr address name_des = 0x19100;

    void put_record(u32 entry, s32 stack, u32 user_data = 0x55, s32 heap_min = 0x1000, s32 heap_max = 0x100000) {
        epoc::thread_create_info_expand info;
        info.entry_point = entry;
        info.user_data = user_data;
        info.stack_size = stack;
        info.heap_min_size = heap_min;
        info.heap_max_size = heap_max;
        put_bytes(record, &info, sizeof(info));
    }

    // Goes through the real call, with a fixed entry of 0x10040 and a stack of 0x2000. A positive
    // answer is a handle, which is turned into the object through main; zero or an error gives
    // null, and the raw number is still available through result.
    thread *create(const std::string &name, owner_type owner = owner_type::process, int *result = nullptr) {
        put_record(0x10040, 0x2000);
        make_const8(name_des, name);
        const int r = epoc::thread_create(h.kern.get(), name_des, owner, record);
        if (result) {
            *result = r;
        }
        if (r <= 0) {
            return nullptr;
        }
        return static_cast<thread *>(h.kern->get_kernel_obj_raw(static_cast<u32>(r), main));
    }
};

TEST_F(svc_thread_test, create_names_and_builds_a_local_thread) {
    struct name_case {
        std::string given;
        std::string made;
    };
    // The explicit lengths keep the embedded NULs in the strings. A name is cut at its first NUL,
    // so "ab\0cd" becomes "ab", and "\0abc" is cut to nothing and gets the default name, just like
    // an empty one.
    const name_case cases[] = {{"", "AnonymousThread"},
                               {std::string("\0abc", 4), "AnonymousThread"},
                               {std::string("ab\0cd", 5), "ab"},
                               {"worker", "worker"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.made);
        thread *thr = create(c.given);
        ASSERT_NE(thr, nullptr);
        EXPECT_EQ(thr->name(), c.made);
        EXPECT_EQ(thr->get_access_type(), access_type::local_access);
        EXPECT_EQ(thr->state, thread_state::create);
        EXPECT_EQ(thr->owning_process(), pr);
        EXPECT_EQ(thr->entry, 0x10040u);
        EXPECT_EQ(thr->usrdata, 0x55u);
        EXPECT_EQ(thr->priority, 0);
        EXPECT_EQ(thr->max_heap_size, 0x100000u);
    }
    // The four created here plus main. None has run yet, but they count as soon as they are made.
    EXPECT_EQ(pr->thread_count, 5u);
    EXPECT_NE(log_text().find("Thread worker created with start pc = 0x10040, stack size = 0x2000"),
              std::string::npos);
}

TEST_F(svc_thread_test, create_refuses_guest_owner_values_and_bad_addresses) {
    const std::size_t before = h.kern->list(object_type::thread).size();
    // Values a guest can pass in a register although they name no owner it may use; they are
    // refused before a thread is made.
    for (s32 owner : {2, 3, -1}) {
        SCOPED_TRACE(owner);
        int r = 0;
        EXPECT_EQ(create("x", static_cast<owner_type>(owner), &r), nullptr);
        EXPECT_EQ(r, -6);
    }
    put_record(0x10040, 0x2000);
    make_const8(name_des, "x");
    EXPECT_EQ(epoc::thread_create(h.kern.get(), name_des, owner_type::process, unmapped), -6);
    // Just 16 bytes are mapped from 0x1FFF0 up to the end at 0x1FFFF, fewer than the record needs,
    // so a valid start address is not enough.
    EXPECT_EQ(epoc::thread_create(h.kern.get(), name_des, owner_type::process, 0x1FFF0), -6);
    EXPECT_EQ(epoc::thread_create(h.kern.get(), unmapped, owner_type::process, record), -6);
    // The refused calls must leave no half-made thread, neither in the kernel's list nor in the
    // process's count.
    EXPECT_EQ(h.kern->list(object_type::thread).size(), before);
    EXPECT_EQ(pr->thread_count, 1u);
}

TEST_F(svc_thread_test, new_thread_waits_for_resume) {
    thread *thr = create("w");
    ASSERT_NE(thr, nullptr);
    const u32 ht = handle_of(thr);
    // Suspending a thread that was never started leaves it in the create state, and the resume
    // after it still makes it ready.
    epoc::thread_suspend(h.kern.get(), ht);
    EXPECT_EQ(thr->state, thread_state::create);
    epoc::thread_resume(h.kern.get(), ht);
    EXPECT_EQ(thr->state, thread_state::ready);
    EXPECT_TRUE(thr->ready_linked);
}

TEST_F(svc_thread_test, last_thread_handle_consumes_the_made_list) {
    int first = 0, second = 0;
    create("a", owner_type::thread, &first);
    create("b", owner_type::thread, &second);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    // Handles come back newest first and are removed as they are returned: second, then first,
    // then 0 once the list is empty.
    EXPECT_EQ(epoc::last_thread_handle(h.kern.get()), second);
    EXPECT_EQ(epoc::last_thread_handle(h.kern.get()), first);
    EXPECT_EQ(epoc::last_thread_handle(h.kern.get()), 0);
}

TEST_F(svc_thread_test, bad_handle_results) {
    auto *k = h.kern.get();
    // A live handle, but to a process, so the calls must check the kind of object and not merely
    // that the handle resolves. The error differs by call: -1, -8 or 0.
    const u32 bad = handle_of(pr);
    EXPECT_EQ(epoc::thread_exit_type(k, bad), -1);
    EXPECT_EQ(epoc::thread_exit_reason(k, bad), -1);
    EXPECT_EQ(epoc::thread_priority(k, bad), -8);
    EXPECT_EQ(epoc::thread_flags(k, bad), 0u);
    EXPECT_EQ(epoc::thread_id(k, bad), -8);
    EXPECT_EQ(epoc::thread_request_count(k, bad), 0);
    EXPECT_EQ(epoc::thread_rename(k, bad, make_const8(scratch, "n")), -8);
    EXPECT_EQ(epoc::thread_kill(k, bad, entity_exit_type::kill, 0, 0), -8);
    EXPECT_EQ(epoc::thread_logon_cancel(k, bad, scratch, false), -8);
    EXPECT_EQ(epoc::thread_process(k, bad), -8);
    u64 time = 0;
    EXPECT_EQ(epoc::thread_get_cpu_time(k, bad, &time), -8);
    guest_stack_info info;
    EXPECT_EQ(epoc::thread_stack_info(k, bad, &info), -8);
    const std::string log = log_text();
    EXPECT_NE(log.find("invalid thread handle 0x" + fmt::format("{:x}", bad)), std::string::npos);
    EXPECT_NE(log.find(fmt::format("Thread with handle 0x{:X} not found, returning 0", bad)), std::string::npos);

    // The current-thread pseudo-handle names the caller.
    EXPECT_EQ(epoc::thread_exit_type(k, current_thread_handle), 3);
    // A running thread answers 3 as its exit type, the value for pending, with reason 0.
    EXPECT_EQ(epoc::thread_exit_reason(k, current_thread_handle), 0);
}

TEST_F(svc_thread_test, flags_priority_and_rename) {
    auto *k = h.kern.get();
    const u32 ht = handle_of(main);
    main->flags = 0x11;
    // The arguments are a clear mask and then a set mask. Two zeros keep 0x11; clearing all bits
    // and setting 2 gives 2. The first-generation form takes the handle last: clearing 2 and
    // setting 8 turns 2 into 8.
    epoc::thread_set_flags(k, ht, 0, 0);
    EXPECT_EQ(epoc::thread_flags(k, ht), 0x11u);
    epoc::thread_set_flags(k, ht, 0xFFFFFFFF, 2);
    EXPECT_EQ(epoc::thread_flags(k, ht), 2u);
    epoc::thread_set_flags_zuv1(k, 2, 8, ht);
    EXPECT_EQ(main->flags, 8u);

    epoc::thread_set_priority(k, ht, 400);
    EXPECT_EQ(epoc::thread_priority(k, ht), 400);
    // The stored priority stays as given, while the real one is derived from it and the process
    // priority.
    EXPECT_EQ(main->real_priority, calculate_thread_priority(k, pr->priority, 400));
    epoc::thread_set_priority_zuv1(k, -10, ht);
    EXPECT_EQ(epoc::thread_priority(k, ht), -10);
    epoc::thread_set_process_priority_zuv1(k, 450, ht);
    EXPECT_EQ(pr->priority, 450);

    EXPECT_EQ(epoc::thread_rename(k, ht, make_const8(scratch, std::string("re\0n", 4))), 0);
    // Renaming keeps an embedded NUL and the full length of 4, unlike creation, which cuts the
    // name there.
    EXPECT_EQ(main->name(), std::string("re\0n", 4));
    EXPECT_EQ(epoc::thread_rename(k, ht, unmapped), -6);
}

TEST_F(svc_thread_test, logon_cancel_and_rendezvous) {
    auto *k = h.kern.get();
    const u32 ht = handle_of(main);
    // With no logon pending there is nothing to cancel, hence -2. After a logon the cancel
    // succeeds and completes the waiting status with -3.
    EXPECT_EQ(epoc::thread_logon_cancel(k, ht, scratch, false), -2);
    epoc::thread_logon(k, ht, scratch, false);
    EXPECT_EQ(epoc::thread_logon_cancel(k, ht, scratch, false), 0);
    EXPECT_EQ(static_cast<s32>(word(scratch)), -3);
    // The last argument marks a rendezvous request, which completes with the thread's own code,
    // 12, while the thread goes on running.
    epoc::thread_logon(k, ht, scratch + 4, true);
    epoc::thread_rendezvous(k, 12);
    EXPECT_EQ(static_cast<s32>(word(scratch + 4)), 12);
}

TEST_F(svc_thread_test, killing_threads_and_the_last_one_ends_the_process) {
    auto *k = h.kern.get();
    // The exit fields of pr, other and main are read after they have ended, so each is passed to
    // keep before its kill.
    h.keep(pr);
    thread *other = h.keep(create("other"));
    ASSERT_NE(other, nullptr);
    // Answers 0 while another thread of the process lives, and 1 below, once the caller is the
    // last one left.
    EXPECT_EQ(epoc::thread_user_exiting(k, 0), 0);
    EXPECT_EQ(epoc::thread_kill(k, handle_of(other), entity_exit_type::kill, 4, 0), 0);
    EXPECT_EQ(other->exit_type, entity_exit_type::kill);
    EXPECT_EQ(other->exit_category, u"None");
    EXPECT_EQ(pr->exit_type, entity_exit_type::pending);
    EXPECT_EQ(epoc::thread_user_exiting(k, 0), 1);
    EXPECT_EQ(epoc::thread_exit_type(k, handle_of(other)), 0);
    EXPECT_EQ(epoc::thread_exit_reason(k, handle_of(other)), 4);

    h.keep(main);
    const address cat = make_const8(scratch, "Crash\xC3\xA9");
    EXPECT_EQ(epoc::thread_kill(k, current_thread_handle, entity_exit_type::panic, 77, cat), 0);
    EXPECT_EQ(main->exit_category, u"Crash\u00e9");
    // Ending the last thread ends the process, which takes over its exit type, reason and
    // category.
    EXPECT_EQ(pr->exit_type, entity_exit_type::panic);
    EXPECT_EQ(pr->exit_reason, 77);
    EXPECT_EQ(pr->exit_category, u"Crash\u00e9");
}

TEST_F(svc_thread_test, killing_another_process_thread_needs_power_management) {
    auto *k = h.kern.get();
    process *victim = h.keep(h.make_process("victim"));
    thread *vt = h.keep(h.make_thread(victim, "v"));
    // A second thread keeps the victim process from ending when the first one is killed, so the
    // test sees the thread's fate alone.
    h.make_thread(victim, "v2");
    const u32 hv = handle_of(vt);
    EXPECT_EQ(epoc::thread_kill(k, hv, entity_exit_type::kill, 1, 0), -46);
    EXPECT_EQ(vt->exit_type, entity_exit_type::pending);
    EXPECT_NE(log_text().find("doesn't have enough capability to kill thread"), std::string::npos);
    // The capability set is a bit mask indexed by capability number. The same call with the same
    // handle now succeeds, so the refusal came from the missing bit.
    pr->sec_info.caps = u64{1} << static_cast<int>(epoc::capability::power_mgmt);
    EXPECT_EQ(epoc::thread_kill(k, hv, entity_exit_type::kill, 1, 0), 0);
    EXPECT_EQ(vt->exit_type, entity_exit_type::kill);
}

TEST(svc_thread_first_generation, kill_of_another_process_thread_needs_no_capability) {
    // Version 5 in place of the fixture's default 12. The caller is given no capability, yet the
    // kill succeeds.
    test::kernel_harness h(5);
    process *pr = h.make_process("a");
    h.run_as(h.make_thread(pr, "a"));
    process *victim = h.keep(h.make_process("victim"));
    thread *vt = h.keep(h.make_thread(victim, "v"));
    const u32 hv = h.kern->open_handle(vt, owner_type::process);
    EXPECT_EQ(epoc::thread_kill(h.kern.get(), hv, entity_exit_type::terminate, 2, 0), 0);
    EXPECT_EQ(vt->exit_type, entity_exit_type::terminate);
}

TEST_F(svc_thread_test, open_by_id_and_owning_process) {
    auto *k = h.kern.get();
    thread *thr = create("t");
    ASSERT_NE(thr, nullptr);
    const int id = epoc::thread_id(k, handle_of(thr));
    EXPECT_EQ(static_cast<u32>(id), static_cast<u32>(thr->unique_id()));
    const int opened = epoc::thread_open_by_id(k, static_cast<u32>(id), owner_type::thread);
    ASSERT_GT(opened, 0);
    EXPECT_EQ(k->get_kernel_obj_raw(static_cast<u32>(opened), main), thr);
    // An ordinary guest call may not ask for a kernel-owned handle, even with a valid id.
    EXPECT_EQ(epoc::thread_open_by_id(k, static_cast<u32>(id), owner_type::kernel), -2);
    // 0x7FFFFFF0 matches no thread; the log prints it in decimal, 2147483632.
    EXPECT_EQ(epoc::thread_open_by_id(k, 0x7FFFFFF0, owner_type::process), -1);
    EXPECT_NE(log_text().find("Unable to find thread with ID: 2147483632"), std::string::npos);

    const int hp = epoc::thread_process(k, handle_of(thr));
    ASSERT_GT(hp, 0);
    EXPECT_EQ(k->get_kernel_obj_raw(static_cast<u32>(hp), main), pr);
    // Opened in the calling thread's own table.
    EXPECT_EQ(main->thread_handles.get_object(static_cast<u32>(hp)), pr);
}

TEST_F(svc_thread_test, request_signal_count_and_first_generation_complete) {
    auto *k = h.kern.get();
    thread *thr = create("t");
    ASSERT_NE(thr, nullptr);
    const u32 ht = handle_of(thr);
    EXPECT_EQ(epoc::thread_request_count(k, ht), 0);
    epoc::thread_request_signal(k, ht);
    EXPECT_EQ(epoc::thread_request_count(k, ht), 1);

    put(scratch, 0x80000001);
    // The call takes the address of a variable that holds the guest address of the status. On
    // success it writes the code to the guest word, sets the variable to 0 and raises the request
    // count, here from 1 to 2.
    u32 status_var = scratch;
    epoc::thread_request_complete_zuv1(k, &status_var, -18, ht);
    EXPECT_EQ(static_cast<s32>(word(scratch)), -18);
    EXPECT_EQ(status_var, 0u);
    EXPECT_EQ(epoc::thread_request_count(k, ht), 2);

    // A status that does not translate: logged, nothing else.
    status_var = unmapped;
    epoc::thread_request_complete_zuv1(k, &status_var, -18, ht);
    EXPECT_EQ(status_var, unmapped);
    EXPECT_EQ(epoc::thread_request_count(k, ht), 2);
    // A zero address is treated the same way: no completion, and the count stays at 2.
    status_var = 0;
    epoc::thread_request_complete_zuv1(k, &status_var, -18, ht);
    EXPECT_EQ(epoc::thread_request_count(k, ht), 2);
    EXPECT_NE(log_text().find("Status for request complete is null!"), std::string::npos);
}

TEST_F(svc_thread_test, cpu_time) {
    auto *k = h.kern.get();
    thread *idle = create("idle");
    ASSERT_NE(idle, nullptr);
    // Starts non-zero to show that the call really writes the 0 of a thread that has never run.
    u64 time = 99;
    EXPECT_EQ(epoc::thread_get_cpu_time(k, handle_of(idle), &time), 0);
    EXPECT_EQ(time, 0u);
    EXPECT_EQ(epoc::thread_get_cpu_time(k, handle_of(idle), nullptr), -6);

    h.set_clock(1000);
    main->real_time_active_begin();
    // Time already gathered is added to the time since the clock read 1000: 50 + 400 = 450 at
    // 1400, then 50 + 1000 = 1050 at 2000. The second result also shows that asking does not add
    // the running time to active_time, which would count it twice.
    main->active_time = 50;
    h.set_clock(1400);
    EXPECT_EQ(epoc::thread_get_cpu_time(k, current_thread_handle, &time), 0);
    EXPECT_EQ(time, 450u);
    h.set_clock(2000);
    EXPECT_EQ(epoc::thread_get_cpu_time(k, current_thread_handle, &time), 0);
    EXPECT_EQ(time, 1050u);
}

TEST_F(svc_thread_test, security_info_is_the_owning_process) {
    // Bit 33 falls in the upper half of the 64-bit capability set, as bit 1 of that word, so the
    // word at offset 12 reads 2.
    pr->sec_info = epoc::security_info(0xAB, 0xCD, u64{1} << 33);
    epoc::thread_security_info(h.kern.get(), handle_of(main), scratch);
    EXPECT_EQ(word(scratch), 0xABu);
    EXPECT_EQ(word(scratch + 4), 0xCDu);
    EXPECT_EQ(word(scratch + 12), 2u);
    epoc::thread_security_info(h.kern.get(), handle_of(pr), scratch + 0x40);
    EXPECT_EQ(word(scratch + 0x40), 0u);
}

TEST_F(svc_thread_test, bridged_entries_read_registers_in_order) {
    epoc::svc::handler_map map;
    epoc::svc::add_thread_handlers(map);
    const u32 ht = handle_of(main);
    auto call = [&](const std::string &name, std::array<u32, 4> regs) {
        return test::call_entry(h, map, pr, name, regs);
    };
    // First-generation entries put the handle after the values, so it arrives in R1 here and in R2
    // for the flags, while the other entries take it in R0.
    call("thread_set_priority_zuv1", {300, ht, 0, 0});
    EXPECT_EQ(main->priority, 300);
    EXPECT_EQ(call("thread_priority", {ht, 0, 0, 0}), 300u);
    call("thread_set_flags_zuv1", {0, 4, ht, 0});
    EXPECT_EQ(call("thread_flags", {ht, 0, 0, 0}), 4u);
    // Unmapped host-pointer records arrive null.
    EXPECT_EQ(static_cast<s32>(call("thread_stack_info", {ht, unmapped, 0, 0})), -6);
    // Four bytes are mapped at 0x1FFFC but the 64-bit time needs eight, so the whole range must be
    // checked, not just its start.
    EXPECT_EQ(static_cast<s32>(call("thread_get_cpu_time", {ht, 0x1FFFC, 0, 0})), -6);
    EXPECT_EQ(static_cast<s32>(call("thread_create", {name_des, 2, record, 0})), -6);
}

// Over a real memory model, where threads get stack chunks.
struct model_case {
    mem::mem_model_type model;
    int epocver;
};

class svc_thread_model_test : public ::testing::TestWithParam<model_case> {
protected:
    test::model_kernel k{GetParam().model, GetParam().epocver};
    process *pr = nullptr;
    thread *main = nullptr;
    chunk *data = nullptr;
    address base = 0;
    u8 *host = nullptr;

    void SetUp() override {
        pr = k.make_process("app");
        // Made directly and not through thread_create, since that call needs a current thread and
        // there is none yet.
        main = k.kern->create<thread>(k.mem.get(), &k.timing, pr, access_type::local_access, "main", 0x10000,
                                      0x2000, 0x1000, 0x100000, false, 0, 0, 0);
        auto *sched = k.kern->get_thread_scheduler();
        sched->dewait(main);
        sched->switch_context(sched->current_thread(), main);
        data = k.make_chunk(pr, chunk_type::normal, chunk_access::local, 0, 0x1000, 0x1000);
        // base is the guest's address for the chunk and host the emulator's pointer to the same
        // bytes; the tests write through host and pass base to the calls.
        base = data->base(pr);
        host = static_cast<u8 *>(data->host_base());
    }

    int create_with_stack(s32 stack_size) {
        epoc::thread_create_info_expand info;
        info.entry_point = 0x10040;
        info.stack_size = stack_size;
        info.heap_min_size = 0x1000;
        info.heap_max_size = 0x10000;
        std::memcpy(host, &info, sizeof(info));
        // Kind 0 leaves the top bits clear, so the word is simply the length. The characters
        // follow at once, with no terminator. Offset 0x100 keeps the name clear of the record at
        // 0.
        const u32 name_word = 3; // constant buffer "abc"
        std::memcpy(host + 0x100, &name_word, 4);
        std::memcpy(host + 0x104, "abc", 3);
        return epoc::thread_create(k.kern.get(), base + 0x100, owner_type::process, base);
    }
};

TEST_P(svc_thread_model_test, stack_info_bounds) {
    const int h = create_with_stack(0x3000);
    ASSERT_GT(h, 0);
    auto *thr = static_cast<thread *>(k.kern->get_kernel_obj_raw(static_cast<u32>(h), main));
    ASSERT_NE(thr, nullptr);
    guest_stack_info info;
    EXPECT_EQ(epoc::thread_stack_info(k.kern.get(), static_cast<u32>(h), &info), 0);
    EXPECT_EQ(info.bottom_address, thr->get_stack_chunk()->base(pr));
    // The top sits 64 bytes below the end of the stack: for 0x3000 that is bottom + 0x2FC0.
    EXPECT_EQ(info.top_address, info.bottom_address + 0x3000 - 64);
    EXPECT_EQ(info.growth_limit_address, info.bottom_address);
    EXPECT_EQ(epoc::thread_stack_info(k.kern.get(), static_cast<u32>(h), nullptr), -6);
}

TEST_P(svc_thread_model_test, failed_creation_leaves_nothing_behind) {
    const std::size_t threads = k.kern->list(object_type::thread).size();
    const std::size_t chunks = k.kern->list(object_type::chunk).size();
    const u32 living = pr->thread_count;
    // Two negative sizes and one just under 2 GB. They must fail with an error and leave the
    // kernel's lists and the process's own thread list as they were, so that no chunk or count
    // leaks from a creation given up halfway.
    for (s32 stack : {-16, -0x1000, 0x7FFFF000}) {
        SCOPED_TRACE(stack);
        EXPECT_LT(create_with_stack(stack), 0);
        EXPECT_EQ(k.kern->list(object_type::thread).size(), threads);
        EXPECT_EQ(k.kern->list(object_type::chunk).size(), chunks);
        EXPECT_EQ(pr->thread_count, living);
        EXPECT_EQ(pr->threads.size(), 1u);
    }
    // The process is not taken for dead and can still make a thread.
    EXPECT_EQ(pr->exit_type, entity_exit_type::pending);
    // A count lowered once too often by the failures would show here, as the total must be exactly
    // one more than before.
    EXPECT_GT(create_with_stack(0x2000), 0);
    EXPECT_EQ(pr->thread_count, living + 1);
}

// The multiple model runs under both kernel versions, the flexible one under 12 alone.
INSTANTIATE_TEST_SUITE_P(models, svc_thread_model_test,
                         ::testing::Values(model_case{mem::mem_model_type_multiple, 12},
                                           model_case{mem::mem_model_type_flexible, 12},
                                           model_case{mem::mem_model_type_multiple, 5}));

} // namespace
} // namespace tavrin::kernel
