/*
 * Pins down the bit layout of handles and the rules of the tables that issue, look up, duplicate
 * and close them. Some tests drive a table directly, others go through the kernel calls that
 * choose a table by owner. Closing returns 0 while the object lives on, 1 when the last handle
 * destroyed it and -1 for a handle it refuses.
 */
#include "support/harness.h"

#include <gtest/gtest.h>

using namespace tavrin;
using namespace tavrin::kernel;
using tavrin::kernel::test::kernel_harness;

class handles_by_version : public ::testing::TestWithParam<int> {};

// A handle has its slot in the low 15 bits and an instance number from bit 16 up, with bit 30
// marking thread tables and bit 29 the kernel table. Slot 0 with instance 1 therefore gives
// 0x00010000, 0x40010000 and 0x20010000.
TEST_P(handles_by_version, first_handles_carry_owner_bits) {
    kernel_harness h(GetParam());
    auto *pr = h.make_process("P");
    auto *thr = h.make_thread(pr, "Main");
    h.run_as(thr);
    auto *s = h.kern->create<semaphore>(pr, "S", 0, access_type::local_access);
    const u32 before = static_cast<u32>(pr->process_handles.object_count());
    object_ix table_p(h.kern.get(), handle_array_owner::process);
    object_ix table_t(h.kern.get(), handle_array_owner::thread);
    object_ix table_k(h.kern.get(), handle_array_owner::kernel);
    EXPECT_EQ(table_p.add_object(s), 0x00010000u);
    EXPECT_EQ(table_t.add_object(s), 0x40010000u);
    EXPECT_EQ(table_k.add_object(s), 0x20010000u);
    // The kernel's own table numbers its handles separately, so its first handle equals the first
    // one of table_k.
    EXPECT_EQ(h.kern->open_handle(s, owner_type::kernel), 0x20010000u);
    EXPECT_EQ(pr->process_handles.object_count(), before);
    table_p.reset();
    table_t.reset();
    table_k.reset();
}

TEST_P(handles_by_version, stale_handle_after_close_and_reuse) {
    kernel_harness h(GetParam());
    auto *pr = h.make_process("P");
    auto *a = h.kern->create<semaphore>(pr, "A", 0, access_type::local_access);
    auto *b = h.kern->create<semaphore>(pr, "B", 0, access_type::local_access);
    object_ix table(h.kern.get(), handle_array_owner::process);
    std::vector<u32> hs;
    // Six handles fill slots 0 to 5, so closing hs[5] leaves slot 5 as the gap to be reused.
    for (int i = 0; i < 6; ++i) {
        hs.push_back(table.add_object(a));
    }
    EXPECT_EQ(table.close(hs[5]), 0);
    const u32 fresh = table.add_object(b);
    EXPECT_EQ(fresh & 0x7FFF, 5u);
    EXPECT_NE(fresh, hs[5]);
    // First-generation lookup ignores the instance number, so the old handle reaches whatever now
    // sits in the slot. Later kernels compare it and refuse the old handle in lookup, close and
    // duplicate.
    if (h.kern->is_first_generation()) {
        EXPECT_EQ(table.get_object(hs[5]), b);
    } else {
        EXPECT_EQ(table.get_object(hs[5]), nullptr);
        EXPECT_EQ(table.close(hs[5]), -1);
        EXPECT_EQ(table.duplicate(hs[5]), invalid_handle);
    }
    EXPECT_EQ(table.get_object(fresh), b);
    table.reset();
}

INSTANTIATE_TEST_SUITE_P(versions, handles_by_version, ::testing::Values(6, 9, 12, 13));

TEST(handles, no_handle_is_zero_across_instance_wrap) {
    kernel_harness h;
    auto *pr = h.make_process("P");
    auto *s = h.kern->create<semaphore>(pr, "S", 0, access_type::local_access);
    // Without this extra count the first close would drop the last reference, destroy s and return
    // 1.
    s->increase_access_count();
    object_ix table(h.kern.get(), handle_array_owner::process);
    // Bits 16 to 28 leave room for instances up to 8191, so 8200 rounds in slot 0 run past the
    // end. An instance of 0 there would produce the handle 0 in a process table.
    for (int i = 0; i < 8200; ++i) {
        const u32 handle = table.add_object(s);
        ASSERT_NE(handle, 0u) << i;
        ASSERT_NE(handle, invalid_handle);
        ASSERT_EQ(table.close(handle), 0);
    }
    table.reset();
}

TEST(handles, bit_15_resolves_but_does_not_close) {
    kernel_harness h;
    auto *pr = h.make_process("P");
    auto *thr = h.make_thread(pr, "Main");
    h.run_as(thr);
    auto *s = h.kern->create<semaphore>(pr, "S", 0, access_type::local_access);
    const u32 handle = h.kern->open_handle(s, owner_type::process);
    EXPECT_EQ(h.kern->get_kernel_obj_raw(handle | 0x8000, thr), s);
    EXPECT_EQ(h.kern->close(handle | 0x8000), -1);
    EXPECT_EQ(h.kern->get_kernel_obj_raw(handle, thr), s);
    // 0xFFFF8001 stands for the running thread and 0xFFFF0000 for its process. They resolve even
    // with a null thread argument, but cannot be closed.
    EXPECT_EQ(h.kern->close(0xFFFF8001), -1);
    EXPECT_EQ(h.kern->get_kernel_obj_raw(0xFFFF8001, nullptr), thr);
    EXPECT_EQ(h.kern->get_kernel_obj_raw(0xFFFF0000, nullptr), pr);
    // The last handle: closing it destroys the object.
    EXPECT_EQ(h.kern->close(handle), 1);
}

TEST(handles, close_reports_destruction_and_last_handle_pops) {
    kernel_harness h;
    auto *pr = h.make_process("P");
    auto *s = h.kern->create<semaphore>(pr, "S", 0, access_type::local_access);
    object_ix table(h.kern.get(), handle_array_owner::thread);
    const u32 a = table.add_object(s);
    const u32 b = table.duplicate(a);
    ASSERT_NE(b, invalid_handle);
    EXPECT_EQ(table.count(s), 2u);
    EXPECT_EQ(table.close(a), 0);
    EXPECT_EQ(table.close(b), 1);
    EXPECT_EQ(table.last_handle(), 0u);
    // The object is registered under its process name, and that entry has to vanish with it.
    EXPECT_EQ(h.kern->get_by_name_and_type<semaphore>(pr->name() + "::S", object_type::sema), nullptr);

    // Process tables duplicate only thread-owned handles.
    auto *s2 = h.kern->create<semaphore>(pr, "S2", 0, access_type::local_access);
    object_ix ptable(h.kern.get(), handle_array_owner::process);
    const u32 ph = ptable.add_object(s2);
    EXPECT_EQ(ptable.duplicate(ph), invalid_handle);
    // A refused duplicate takes no slot, so the last handle is unchanged.
    EXPECT_EQ(ptable.last_handle(), ph);
    ptable.reset();
}

TEST(handles, guest_fed_forms_refuse_the_kernel_table) {
    kernel_harness h;
    auto *pr = h.make_process("P");
    auto *thr = h.make_thread(pr, "Main");
    auto *other = h.make_thread(pr, "Other");
    h.run_as(thr);
    auto *s = h.kern->create<semaphore>(pr, "S", 0, access_type::local_access);
    const u32 handle = h.kern->open_handle(s, owner_type::thread);
    EXPECT_EQ(h.kern->open_handle_guest(s, owner_type::kernel), invalid_handle);
    EXPECT_EQ(h.kern->mirror_guest(other, handle, owner_type::kernel), invalid_handle);
    const u32 m = h.kern->mirror_guest(other, handle, owner_type::thread);
    ASSERT_NE(m, invalid_handle);
    EXPECT_EQ(other->thread_handles.get_object(m), s);
    // Slot 0x2345 of the process table was never filled, so there is nothing to mirror.
    EXPECT_EQ(h.kern->mirror(other, 0x12345, owner_type::thread), invalid_handle);
    EXPECT_EQ(h.kern->open_handle(s, static_cast<owner_type>(7)), invalid_handle);
    EXPECT_EQ(h.kern->kernel_handles()->object_count(), 0u);
}

TEST(handles, full_table_refuses) {
    kernel_harness h;
    auto *pr = h.make_process("P");
    auto *s = h.kern->create<semaphore>(pr, "S", 0, access_type::local_access);
    object_ix table(h.kern.get(), handle_array_owner::process);
    for (std::size_t i = 0; i < handle_slot_count; ++i) {
        ASSERT_NE(table.add_object(s), invalid_handle);
    }
    EXPECT_EQ(table.add_object(s), invalid_handle);
    table.reset();
    EXPECT_EQ(table.object_count(), 0u);
}
