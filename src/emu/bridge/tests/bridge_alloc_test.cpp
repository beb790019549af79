/*
 * Runs three bridged handlers a thousand times with allocation counting switched on and expects a
 * count of zero. The handlers add what they receive to a global, which the test then checks for a
 * nonzero value. A deliberate allocation at the end shows that a zero count means something.
 */
#include "support/fake_core.h"
#include "support/harness.h"

#include <bridge/bridge.h>

#include <gtest/gtest.h>

#include "support/counting_new.h"

namespace counted = tavrin::test::counting_new;

namespace tavrin::hle {
namespace {

u64 sink = 0;
int *volatile probe = nullptr;

int four_words(kernel_system *, unsigned int a, int b, ptr<void> c, bool d) {
    sink += a + static_cast<u64>(b) + c.ptr_address + d;
    return b;
}
void stack_and_host(kernel_system *, int *a, int, int, int, unsigned int e, bool f, epoc::security_info *g) {
    sink += (a != nullptr) + e + f + (g != nullptr);
}
float wide(kernel_system *, unsigned int, ptr<void>, unsigned long long v) {
    sink += v;
    return 0.5f;
}

TEST(bridge_alloc, calls_do_not_allocate) {
    kernel::test::kernel_harness h;
    test::fake_core core;
    kernel::process *pr = h.make_process("p");
    // The fourteenth value is r13, the stack pointer: the words set from 0x18000 up become e = 5,
    // f = true and the address for g in the second handler.
    core.regs = {0x10010, 2, 0x10020, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x18000, 0, 0};
    h.mem.set_word(0x18000, 5);
    h.mem.set_word(0x18004, 1);
    h.mem.set_word(0x18008, 0x10030);

    // Making a bridge may allocate (the table is built once); calling it may not.
    auto a = bridge(&four_words);
    auto b = bridge(&stack_and_host);
    auto c = bridge(&wide);

    counted::allocations = 0;
    counted::counting = true;
    for (int i = 0; i < 1000; ++i) {
        a(h.kern.get(), pr, &core);
        core.regs[1] = 2;
        b(h.kern.get(), pr, &core);
        c(h.kern.get(), pr, &core);
        // The first and third handlers leave their results in r0, so the address is restored for
        // the next round.
        core.regs[0] = 0x10010;
    }
    counted::counting = false;
    EXPECT_EQ(counted::allocations.load(), 0);
    EXPECT_NE(sink, 0u);

    // The counter works: an allocation made while counting is seen.
    counted::counting = true;
    probe = new int(1);
    counted::counting = false;
    delete probe;
    EXPECT_EQ(counted::allocations.load(), 1);
}

} // namespace
} // namespace tavrin::hle
