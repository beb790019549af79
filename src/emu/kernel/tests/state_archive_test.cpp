#include "support/harness.h"

#include <kernel/state_archive.h>

#include <gtest/gtest.h>

#include <any>
#include <typeinfo>
#include <map>
#include <string>
#include <vector>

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

// Strings and vectors of plain elements share the byte stream with plain
// fields; everything else stays a value. Interleaved, each must come back in
// place, empty ones and a grown or shrunk target included.
TEST(state_archive, sequences_values_and_fields_interleave_and_restore_in_place) {
    struct pair_of {
        u16 a;
        u32 b;
        bool operator==(const pair_of &) const = default;
    };
    state_archive ar;
    std::string s = "abc";
    std::u16string w = u"wide";
    std::string empty;
    std::vector<pair_of> records{{1, 2}, {3, 4}};
    std::vector<int *> pointers{nullptr, reinterpret_cast<int *>(8)};
    std::vector<bool> bits{true, false, true};
    std::map<u32, std::string> table{{1, "one"}};
    u8 mark = 0x5A;
    // One walk for both directions, as the objects' own routines are.
    const auto walk = [&] {
        ar(mark);
        ar.visit(s);
        ar.visit(table);
        ar.visit(w);
        ar(mark);
        ar.visit(empty);
        ar.visit(records);
        ar.visit(bits);
        ar.visit(pointers);
    };
    walk();
    EXPECT_EQ(ar.value_count(), 2u);
    const std::size_t bytes = ar.byte_size();
    ar.set_loading(true);
    for (int round = 0; round < 2; ++round) {
        mark = 0;
        s = "a much longer string than the one saved";
        w.clear();
        empty = "not empty";
        records.assign(5, pair_of{9, 9});
        pointers.clear();
        bits.clear();
        table.clear();
        ar.rewind();
        walk();
        EXPECT_EQ(mark, 0x5A);
        EXPECT_EQ(s, "abc");
        EXPECT_EQ(w, u"wide");
        EXPECT_TRUE(empty.empty());
        EXPECT_EQ(records, (std::vector<pair_of>{{1, 2}, {3, 4}}));
        EXPECT_EQ(pointers, (std::vector<int *>{nullptr, reinterpret_cast<int *>(8)}));
        EXPECT_EQ(bits, (std::vector<bool>{true, false, true}));
        EXPECT_EQ(table, (std::map<u32, std::string>{{1, "one"}}));
        EXPECT_EQ(ar.byte_cursor(), bytes);
        EXPECT_EQ(ar.value_cursor(), 2u);
    }
    // A sequence of another type in a sequence's place is refused as a
    // value of the wrong type is.
    ar.rewind();
    ar(mark);
    std::u16string wrong;
    EXPECT_THROW(ar.visit(wrong), std::bad_any_cast);
}

// A count that claims more than the bytes hold (an archive read against
// another shape) leaves the target as it was rather than reading past them.
TEST(state_archive, a_sequence_longer_than_the_bytes_left_is_left_alone) {
    state_archive ar;
    u64 tag = typeid(std::vector<u32>).hash_code();
    u64 count = 1000;
    u32 one_element = 1;
    ar(tag, count, one_element);
    ar.set_loading(true);
    ar.rewind();
    std::vector<u32> target{7};
    ar.visit(target);
    EXPECT_EQ(target, (std::vector<u32>{7}));
    state_archive none;
    none.set_loading(true);
    none.visit(target);
    EXPECT_EQ(target, (std::vector<u32>{7}));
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
