#pragma once

// What the tests of the ledger's rows share, whatever their world: the
// host's resident memory, and the loop that makes one creation row's
// objects until the guest is refused, then checks the refusal, the host's
// memory, the next small request and the budget given back.

#include "support/address_space_limit.h"

#include <common/types.h>

#include <unistd.h>

#include <cstdio>
#include <functional>

namespace tavrin::host_memory_test {

// A sanitizer's quarantine keeps freed blocks resident: what the host holds
// is measured in the plain build, where the address space is capped too.
inline constexpr bool resident_is_measured = address_cap::address_space_limit_applies;

inline u64 resident_bytes() {
    std::FILE *f = std::fopen("/proc/self/statm", "r");
    unsigned long long size = 0;
    unsigned long long resident = 0;
    if (f) {
        if (std::fscanf(f, "%llu %llu", &size, &resident) != 2) {
            resident = 0;
        }
        std::fclose(f);
    }
    return resident * static_cast<u64>(::sysconf(_SC_PAGESIZE));
}

// One creation row: what each of the loop's objects charges, the library's
// out-of-memory answer, how one is made (the library's error, 0 when made),
// a small one, and the deletes.
template <typename World>
struct creation_row {
    const char *name;
    u64 charge_each;
    u32 out_of_memory;
    std::function<u32(World &, bool small)> make;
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
    u32 refusal = 0;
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
    if (resident_is_measured && resident_bytes() > resident_before + budget + resident_margin) {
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

} // namespace tavrin::host_memory_test
