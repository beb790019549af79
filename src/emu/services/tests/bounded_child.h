#pragma once

// Work sized by a hostile guest, run in a child process under an address
// space limit (as `ulimit -v` sets it) and a hang alarm: a fault shows as a
// child killed by the limit or the alarm instead of a test machine out of
// memory. Under the sanitizers the limit cannot apply (their shadow memory
// alone is larger); the child still runs and its answer still counts.

#include <support/address_space_limit.h>

#include <functional>

#include <gtest/gtest.h>

namespace tavrin::test {

// The usual check: the work answers 0 with 4 GiB of address space.
inline void expect_within_budget(const std::function<int()> &work) {
    if (!address_cap::address_space_limit_applies) {
        EXPECT_EQ(work(), 0);
        return;
    }
    const address_cap::limited_outcome r =
        address_cap::run_with_address_space_limit(address_cap::four_gib, work, 20);
    EXPECT_EQ(r.signal, 0) << "the child was ended by signal " << r.signal;
    EXPECT_EQ(r.result, 0) << "with " << address_cap::address_space_in_use() / (1024 * 1024)
                           << " MiB of address space in use before the child started";
}

} // namespace tavrin::test
