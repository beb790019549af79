/*
 * Checks the rules of exclusive loads and stores against both monitor implementations. The fixture
 * builds the monitor for the test's parameter, attaches it to a small flat memory and puts a known
 * word at one address; two null cores stand for two processors. The tests reserve through
 * exclusive_read, try exclusive_write, and then look at the memory itself, so that a wrong result
 * and a wrong store are both caught. A last test drives the generic monitor's lower-level calls
 * directly.
 */
#include <cpu/arm_factory.h>

#include "harness/flat_memory.h"
#include "harness/null_core.h"

#include <gtest/gtest.h>

using namespace tavrin;
using namespace tavrin::arm;

namespace {

// Both monitors over the same edge list: the generic one and the one over
// the JIT library's monitor.
class exclusive_monitors : public ::testing::TestWithParam<arm_emulator_type> {
protected:
    test::flat_memory mem{0x10000, 0x2000};
    // Two processors, matching the ids 0 and 1 of the cores below.
    std::unique_ptr<exclusive_monitor> monitor = create_exclusive_monitor(GetParam(), 2);
    test::null_core p0{0};
    test::null_core p1{1};
    static constexpr u32 a = 0x10100;

    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests can use the
        // pointer unchecked.
        ASSERT_NE(monitor, nullptr);
        mem.attach(*monitor);
        const u32 v = 0x11223344;
        std::memcpy(mem.host(a), &v, 4);
    }
    // Reads guest memory through the host pointer, past the monitor, so looking at a word doesn't
    // touch a reservation.
    u32 word(u32 at) {
        u32 v;
        std::memcpy(&v, mem.host(at), 4);
        return v;
    }
};

TEST_P(exclusive_monitors, reserve_then_store_succeeds_once) {
    EXPECT_EQ(monitor->exclusive_read32(&p0, a), 0x11223344u);
    EXPECT_TRUE(monitor->exclusive_write32(&p0, a, 5));
    EXPECT_EQ(word(a), 5u);
    // The first store used up the reservation, so a second one needs a new exclusive read.
    EXPECT_FALSE(monitor->exclusive_write32(&p0, a, 6));
    EXPECT_EQ(word(a), 5u);
}

TEST_P(exclusive_monitors, clear_drops_every_reservation) {
    monitor->exclusive_read32(&p0, a);
    // The two processors reserve different addresses, which shows that the clear goes by neither
    // processor nor address.
    monitor->exclusive_read32(&p1, a + 8);
    monitor->clear_exclusive();
    EXPECT_FALSE(monitor->exclusive_write32(&p0, a, 1));
    EXPECT_FALSE(monitor->exclusive_write32(&p1, a + 8, 1));
    EXPECT_EQ(word(a), 0x11223344u);
}

TEST_P(exclusive_monitors, other_address_fails_and_keeps_the_reservation) {
    monitor->exclusive_read32(&p0, a);
    // A store to an address other than the reserved one fails without using up the reservation, so
    // the word store after it still succeeds.
    EXPECT_FALSE(monitor->exclusive_write8(&p0, a + 1, 0));
    EXPECT_TRUE(monitor->exclusive_write32(&p0, a, 9));
}

TEST_P(exclusive_monitors, a_store_by_one_processor_clears_the_other) {
    monitor->exclusive_read32(&p0, a);
    monitor->exclusive_read32(&p1, a);
    EXPECT_TRUE(monitor->exclusive_write32(&p1, a, 2));
    // The store by p1 took p0's reservation on the same address with it.
    EXPECT_FALSE(monitor->exclusive_write32(&p0, a, 3));
    EXPECT_EQ(word(a), 2u);
}

TEST_P(exclusive_monitors, plain_store_in_between_fails_the_compare) {
    monitor->exclusive_read32(&p0, a);
    const u32 other = 0xCAFE;
    std::memcpy(mem.host(a), &other, 4);
    // The reservation still stands, but memory holds 0xCAFE and the value saved by the read is
    // 0x11223344, so the compare fails.
    EXPECT_FALSE(monitor->exclusive_write32(&p0, a, 3));
    EXPECT_EQ(word(a), 0xCAFEu);
    // The reservation went with the failed attempt.
    EXPECT_FALSE(monitor->exclusive_write32(&p0, a, 3));
}

TEST_P(exclusive_monitors, unmapped_address_reads_zero_and_never_stores) {
    // 0x90000 lies outside the fixture's range of 0x10000 to 0x11FFF.
    EXPECT_EQ(monitor->exclusive_read64(&p0, 0x90000), 0u);
    EXPECT_FALSE(monitor->exclusive_write64(&p0, 0x90000, 1));
}

TEST_P(exclusive_monitors, widths_compare_against_the_saved_value) {
    // A byte reservation lets a word through, compared with the zero-extended byte.
    const u32 small = 0x7F;
    std::memcpy(mem.host(a), &small, 4);
    EXPECT_EQ(monitor->exclusive_read8(&p0, a), 0x7F);
    EXPECT_TRUE(monitor->exclusive_write32(&p0, a, 0xAABBCCDD));
    EXPECT_EQ(word(a), 0xAABBCCDDu);

    // The low half of 0xAABBCCDD is 0xCCDD; the halfword store replaces just that and leaves
    // 0xAABB above it.
    EXPECT_EQ(monitor->exclusive_read16(&p0, a), 0xCCDD);
    EXPECT_TRUE(monitor->exclusive_write16(&p0, a, 0x1234));
    EXPECT_EQ(word(a), 0xAABB1234u);

    EXPECT_EQ(monitor->exclusive_read64(&p1, a), 0x00000000AABB1234ull);
    EXPECT_TRUE(monitor->exclusive_write64(&p1, a, 0x0102030405060708ull));
    // Little-endian: the low word of the 64-bit value lands at the lower address.
    EXPECT_EQ(word(a), 0x05060708u);
    EXPECT_EQ(word(a + 4), 0x01020304u);
}

// The lambda turns the parameter into a readable test name suffix in place of an index.
INSTANTIATE_TEST_SUITE_P(types, exclusive_monitors, ::testing::Values(arm_emulator_dyncom, arm_emulator_dynarmic),
    [](const auto &info) { return std::string(info.param == arm_emulator_dyncom ? "generic" : "dynarmic"); });

TEST(generic_monitor, guarded_store_primitives) {
    vesko::exclusive_monitor m(2);
    test::null_core p0{0};
    test::flat_memory mem{0x10000, 0x1000};
    mem.attach(m);
    m.exclusive_read32(&p0, 0x10000);
    EXPECT_FALSE(m.check_and_clear(1, 0x10000));
    // ASSERT rather than EXPECT, because the unlock below belongs to a check that succeeded. The
    // failed checks here are not followed by an unlock.
    ASSERT_TRUE(m.check_and_clear(0, 0x10000));
    m.unlock();
    EXPECT_FALSE(m.check_and_clear(0, 0x10000)); // cleared by the first
    m.exclusive_read32(&p0, 0x10000);
    // Drops the reservation of processor 0 alone, given by its id, so the store after it fails.
    m.clear_processor(0);
    EXPECT_FALSE(m.exclusive_write32(&p0, 0x10000, 1));
}

} // namespace
