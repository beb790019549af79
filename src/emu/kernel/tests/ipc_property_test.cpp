/*
 * Exercises kernel properties, which hold either an integer or up to 512 bytes of binary data, and
 * the reference objects that subscribe to them. A test defines the type first, then sets values
 * and watches two ways of being told: one-shot subscriptions that write a status word and signal
 * the thread, and host callbacks that stay registered. Sets that are refused must trigger neither.
 */
#include "support/harness.h"

#include <kernel/property.h>

#include <gtest/gtest.h>

using namespace tavrin;
using namespace tavrin::kernel;
using tavrin::kernel::test::kernel_harness;

namespace {
constexpr address status_a = 0x10100;
constexpr address status_b = 0x10110;

struct property_fixture : public ::testing::Test {
    kernel_harness h;
    process *pr = h.make_process("P");
    thread *thr = h.make_thread(pr, "Main");
    service::property *prop = h.kern->create<service::property>();

    property_fixture() { h.run_as(thr); }

    // The status word is set to pending first, so a test can tell a completed request (0 or -3)
    // from an untouched one.
    notify_info request(address sts) {
        h.mem.set_word(sts, 0x80000001u);
        notify_info n;
        n.sts = sts;
        n.requester = thr;
        return n;
    }
};
} // namespace

TEST_F(property_fixture, oversized_define_is_limited_to_512_zero_bytes) {
    prop->define(service::property_type::bin_data, 600);
    const auto v = prop->get_bin();
    ASSERT_EQ(v.size(), 512u);
    EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](u8 b) { return b == 0; }));
}

TEST_F(property_fixture, integer_reads_and_sets_follow_the_type) {
    // Before any define, a property has no integer to read and accepts none; -1 is the answer for
    // every type but integer.
    EXPECT_EQ(prop->get_int(), -1);
    EXPECT_FALSE(prop->set_int(5));
    prop->define(service::property_type::bin_data, 4);
    EXPECT_FALSE(prop->set_int(5));
    EXPECT_EQ(prop->get_int(), -1);
    // Defining again switches the type, after which integer sets work.
    prop->define(service::property_type::int_data, 0);
    EXPECT_TRUE(prop->set_int(5));
    EXPECT_EQ(prop->get_int(), 5);
}

TEST_F(property_fixture, binary_set_takes_the_whole_value) {
    prop->define(service::property_type::bin_data, 20);
    // The defined size of 20 is no limit: 10 bytes shorten the value and 30 lengthen it, both
    // without padding.
    std::vector<u8> ten(10, 7);
    EXPECT_TRUE(prop->set(ten.data(), 10));
    EXPECT_EQ(prop->get_bin(), ten);
    std::vector<u8> thirty(30, 9);
    EXPECT_TRUE(prop->set(thirty.data(), 30));
    EXPECT_EQ(prop->get_bin(), thirty);
}

TEST_F(property_fixture, binary_set_over_512_bytes_is_refused) {
    prop->define(service::property_type::bin_data, 512);
    notify_info a = request(status_a);
    prop->subscribe(a);
    // Completing a request signals this semaphore once, so its rise counts completions.
    const s32 signals = thr->request_sema->count();
    int calls = 0;
    prop->add_data_change_callback(&calls, [](void *d, service::property *) { ++*static_cast<int *>(d); });

    // Refused: value, subscriber and callbacks untouched.
    std::vector<u8> big(600, 0x5A);
    EXPECT_FALSE(prop->set(big.data(), 600));
    // 513 is the smallest refused length; the data is refused outright rather than cut to 512.
    EXPECT_FALSE(prop->set(big.data(), 513));
    EXPECT_EQ(prop->get_bin(), std::vector<u8>(512, 0));
    EXPECT_EQ(prop->subscriber_count(), 1u);
    EXPECT_EQ(h.mem.word(status_a), 0x80000001u);
    EXPECT_EQ(calls, 0);

    // 512 bytes are taken whole, also after a shorter value shrank the length.
    std::vector<u8> small(4, 1);
    EXPECT_TRUE(prop->set(small.data(), 4));
    EXPECT_EQ(h.mem.word(status_a), 0u);
    EXPECT_EQ(thr->request_sema->count(), signals + 1);
    std::vector<u8> full(512);
    for (std::size_t i = 0; i < full.size(); ++i) {
        // Neighbouring bytes differ, so a shifted or truncated copy would not compare equal.
        full[i] = static_cast<u8>(i * 7);
    }
    EXPECT_TRUE(prop->set(full.data(), 512));
    EXPECT_EQ(prop->get_bin(), full);
    // Only the 4-byte and 512-byte sets were accepted, and the callback ran once for each.
    EXPECT_EQ(calls, 2);
    // The subscription was one-shot.
    EXPECT_EQ(thr->request_sema->count(), signals + 1);
}

TEST_F(property_fixture, subscriptions_complete_once) {
    prop->define(service::property_type::int_data, 0);
    notify_info a = request(status_a);
    notify_info b = request(status_b);
    prop->subscribe(a);
    prop->subscribe(b);
    const s32 signals = thr->request_sema->count();
    prop->set_int(1);
    EXPECT_EQ(h.mem.word(status_a), 0u);
    EXPECT_EQ(h.mem.word(status_b), 0u);
    EXPECT_EQ(thr->request_sema->count(), signals + 2);
    // The word is set back to pending without subscribing again, so the next set has no one to
    // notify.
    h.mem.set_word(status_a, 0x80000001u);
    prop->set_int(2);
    EXPECT_EQ(h.mem.word(status_a), 0x80000001u);
    EXPECT_EQ(thr->request_sema->count(), signals + 2);
}

TEST_F(property_fixture, cancel_completes_with_minus_3) {
    prop->define(service::property_type::int_data, 0);
    notify_info a = request(status_a);
    prop->subscribe(a);
    EXPECT_TRUE(prop->cancel(a));
    EXPECT_EQ(static_cast<s32>(h.mem.word(status_a)), -3);
    // The first cancel removed the request, so a second finds nothing and reports false.
    EXPECT_FALSE(prop->cancel(a));
    EXPECT_EQ(prop->subscriber_count(), 0u);
}

TEST_F(property_fixture, request_of_a_vanished_thread_is_dropped) {
    prop->define(service::property_type::int_data, 0);
    notify_info a = request(status_a);
    // No thread has this id. The set must still remove the request, without writing its status
    // word.
    a.requester.thread_id = 0x1234;
    prop->subscribe(a);
    prop->set_int(3);
    EXPECT_EQ(prop->subscriber_count(), 0u);
    EXPECT_EQ(h.mem.word(status_a), 0x80000001u);
}

TEST_F(property_fixture, data_change_callbacks_run_on_every_set) {
    prop->define(service::property_type::int_data, 0);
    int calls = 0;
    prop->add_data_change_callback(&calls, [](void *d, service::property *) { ++*static_cast<int *>(d); });
    prop->set_int(1);
    // Setting the same value again still counts as a change.
    prop->set_int(1);
    EXPECT_EQ(calls, 2);
}

TEST_F(property_fixture, reference_holds_one_subscription) {
    prop->define(service::property_type::int_data, 0);
    auto *ref = h.kern->create<service::property_reference>(prop);
    EXPECT_TRUE(ref->subscribe(request(status_a)));
    // The reference already has a request outstanding. It takes a new one only after the first has
    // completed or been cancelled.
    EXPECT_FALSE(ref->subscribe(request(status_b)));
    prop->set_int(4);
    EXPECT_EQ(h.mem.word(status_a), 0u);
    EXPECT_TRUE(ref->subscribe(request(status_b)));
    ref->cancel();
    EXPECT_EQ(static_cast<s32>(h.mem.word(status_b)), -3);
    EXPECT_EQ(prop->subscriber_count(), 0u);
}

TEST_F(property_fixture, destroyed_reference_leaves_the_property) {
    prop->define(service::property_type::int_data, 0);
    auto *ref = h.kern->create<service::property_reference>(prop);
    // This gives the reference a count of one, so the decrease below destroys it and its
    // subscription is cancelled with -3.
    ref->increase_access_count();
    ASSERT_TRUE(ref->subscribe(request(status_a)));
    ref->decrease_access_count();
    EXPECT_EQ(prop->subscriber_count(), 0u);
    EXPECT_EQ(static_cast<s32>(h.mem.word(status_a)), -3);
    EXPECT_TRUE(prop->set_int(1));
}
