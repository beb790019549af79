#include "support/harness.h"

#include <kernel/state_archive.h>

#include <gtest/gtest.h>

#include <any>

using namespace tavrin;
using namespace tavrin::kernel;
using tavrin::kernel::test::kernel_harness;

TEST(state_archive, plain_values_round_trip_as_bytes) {
    state_archive ar;
    u32 a = 1;
    int dummy = 0;
    int *p = &dummy;
    bool f = true;
    ar(a, p, f);
    EXPECT_EQ(ar.byte_size(), 13u);
    a = 7;
    p = nullptr;
    f = false;
    ar.set_loading(true);
    ar.rewind();
    ar(a, p, f);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(p, &dummy);
    EXPECT_TRUE(f);
    EXPECT_EQ(ar.byte_cursor(), 13u);
}

TEST(state_archive, visited_values_restore_any_number_of_times_and_check_types) {
    state_archive ar;
    std::vector<u32> v{1, 2, 3};
    std::atomic<u16> counter{5};
    ar.visit(v);
    ar(counter);
    ar.set_loading(true);
    for (int round = 0; round < 2; ++round) {
        v = {9};
        counter = 0;
        ar.rewind();
        ar.visit(v);
        ar(counter);
        EXPECT_EQ(v, (std::vector<u32>{1, 2, 3}));
        EXPECT_EQ(counter.load(), 5);
    }
    ar.rewind();
    std::string wrong;
    EXPECT_THROW(ar.visit(wrong), std::bad_any_cast);
}

TEST(state_archive, thread_process_and_handle_table_restore_twice) {
    kernel_harness h;
    auto *pr = h.make_process("P");
    auto *thr = h.make_thread(pr, "Main");
    h.run_as(thr);
    auto *s = h.kern->create<semaphore>(pr, "S", 0, access_type::local_access);
    const u32 ph = h.kern->open_handle(s, owner_type::process);
    thr->set_tls_slot(1, 2, 3);
    thr->exit_reason = 11;
    pr->uid3 = 0x1234;

    state_archive ar;
    thr->snapshot_state(ar);
    pr->snapshot_state(ar);
    const auto ctx = thr->ctx;
    const auto state = thr->state;

    for (int round = 0; round < 2; ++round) {
        // Mutate everything the snapshot covers.
        thr->exit_reason = 99;
        thr->ctx.cpu_registers[3] = 0xDEAD;
        thr->state = thread_state::wait;
        thr->close_tls_slot(1);
        thr->set_tls_slot(5, 5, 5);
        pr->uid3 = 0x9999;
        const u32 extra = h.kern->open_handle(s, owner_type::process);
        ASSERT_NE(extra, invalid_handle);

        ar.set_loading(true);
        ar.rewind();
        thr->snapshot_state(ar);
        pr->snapshot_state(ar);

        EXPECT_EQ(thr->exit_reason, 11);
        EXPECT_EQ(thr->ctx, ctx);
        EXPECT_EQ(thr->state, state);
        EXPECT_TRUE(thr->get_tls_slot(1, 2));
        EXPECT_FALSE(thr->get_tls_slot_no_uid(5));
        EXPECT_EQ(pr->uid3, 0x1234u);
        EXPECT_EQ(pr->get_object(ph), s);
        EXPECT_EQ(pr->get_object(extra), nullptr);
        EXPECT_EQ(pr->process_handles.object_count(), 1u);
        // The extra handle's access count is the live objects' business.
        s->decrease_access_count();
    }
}
