#pragma once

// The loop of a ledger test over one creation row: objects made until the
// guest is refused, then checked against the budget (what is held, what is
// resident), a small request of the same program, and the budget given back
// by freeing them. Run in a child capped by address_space_limit.h.

#include "support/address_space_limit.h"

#include <common/types.h>

#include <functional>

namespace tavrin::dispatch::test {

// One creation row: what each of the loop's objects charges, the row's
// answer to a refused request, how one is made (its answer, 0 when made; a
// small one when asked) and how every object made is freed.
template <typename World>
struct creation_row {
    const char *name;
    u64 charge_each;
    s64 refusal;
    std::function<s64(World &, bool small)> make;
    std::function<void(World &)> free_all;
};

// What the loop's answers mean, for the test's message.
inline constexpr const char *creation_loop_codes =
    "10: not refused with the row's answer, 11: refused early, 12: held past the budget, 13: resident past the "
    "budget, 14: no small request after, 15-17: not given back";

// Whether the resident memory grew by no more than the budget and the
// margin since `before`. Under the sanitizers their shadow and the freed
// blocks they quarantine count as resident too: no bound is read there.
inline bool resident_within(u64 before, u64 budget, u64 margin) {
    return !address_cap::address_space_limit_applies || address_cap::resident_bytes() <= before + budget + margin;
}

// 0 when every check held, otherwise the code of the check that failed.
template <typename World>
int loop_until_refused(World &w, const creation_row<World> &row, u64 budget, u64 resident_margin) {
    const u64 held_before = w.held();
    const u64 resident_before = address_cap::resident_bytes();
    const u64 most = budget / row.charge_each + 1;
    u64 made = 0;
    s64 answer = 0;
    while (made <= most && (answer = row.make(w, false)) == 0) {
        ++made;
    }
    if (answer != row.refusal) {
        return 10;
    }
    if (made != (budget - held_before) / row.charge_each) {
        return 11;
    }
    if (w.held() > budget) {
        return 12;
    }
    if (!resident_within(resident_before, budget, resident_margin)) {
        return 13;
    }
    if (row.make(w, true) != 0) {
        return 14;
    }
    row.free_all(w);
    if (w.held() != held_before) {
        return 15;
    }
    for (u64 i = 0; i < made; ++i) {
        if (row.make(w, false) != 0) {
            return 16; // the budget given back takes as many again
        }
    }
    row.free_all(w);
    return w.held() == held_before ? 0 : 17;
}

} // namespace tavrin::dispatch::test
