#pragma once

// What the tests of the ledger's rows share, whatever their world: the
// host's resident memory, and the loop that makes one creation row's
// objects until the guest is refused, then checks the refusal, the host's
// memory, the next small request and the budget given back. Run in a child
// capped by address_space_limit.h.

#include "support/address_space_limit.h"

#include <common/types.h>

#include <functional>

namespace tavrin::host_memory_test {

// A sanitizer's quarantine keeps freed blocks resident, and its shadow
// counts too: what the host holds is measured in the plain build, where
// the address space is capped as well.
inline constexpr bool resident_is_measured = address_cap::address_space_limit_applies;

inline u64 resident_bytes() {
    return address_cap::resident_bytes();
}

// Whether the resident memory grew by no more than the budget and the
// margin since `before` (always so where it is not measured).
inline bool resident_within(u64 before, u64 budget, u64 margin) {
    return !resident_is_measured || resident_bytes() <= before + budget + margin;
}

// One creation row: what each of the loop's objects charges, the library's
// answer to a refused request, how one is made (the library's answer, 0
// when made), a small one, and the deletes.
template <typename World>
struct creation_row {
    const char *name;
    u64 charge_each;
    s64 out_of_memory;
    std::function<s64(World &, bool small)> make;
    std::function<void(World &)> free_all;
};

// What the loop's results say, for the parent's report.
inline constexpr const char *loop_results =
    "1: no world, 10: not refused with the library's error, 11: refused early, 12: held past the budget, "
    "13: resident past the budget, 14: no small request after, 15-17: not given back; -2: an exception left a "
    "row, -1: signal ";

// The loop over one row at `budget`, with `held` the process's account;
// 0 when every check held, otherwise the check that failed.
template <typename World>
int loop_until_refused(World &w, const creation_row<World> &row, u64 budget, u64 resident_margin,
                       const std::function<u64()> &held) {
    const u64 held_before = held();
    const u64 resident_before = resident_bytes();
    const u64 most = budget / row.charge_each + 1;
    u64 made = 0;
    s64 refusal = 0;
    while (made <= most) {
        refusal = row.make(w, false);
        if (refusal != 0) {
            break;
        }
        ++made;
    }
    if (refusal != row.out_of_memory) {
        return 10; // not refused, or refused with another error
    }
    if (made != (budget - held_before) / row.charge_each) {
        return 11; // refused before the budget was spent
    }
    if (held() > budget) {
        return 12;
    }
    if (!resident_within(resident_before, budget, resident_margin)) {
        return 13;
    }
    if (row.make(w, true) != 0) {
        return 14; // the next small request of the program
    }
    row.free_all(w);
    if (held() != held_before) {
        return 15;
    }
    for (u64 i = 0; i < made; ++i) {
        if (row.make(w, false) != 0) {
            return 16; // the budget given back takes as many again
        }
    }
    row.free_all(w);
    return held() == held_before ? 0 : 17;
}

// The same for a world that reads its process's account itself.
template <typename World>
int loop_until_refused(World &w, const creation_row<World> &row, u64 budget, u64 resident_margin) {
    return loop_until_refused(w, row, budget, resident_margin, [&w] { return w.held(); });
}

} // namespace tavrin::host_memory_test
