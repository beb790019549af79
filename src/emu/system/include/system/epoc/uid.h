#pragma once

#include <common/types.h>

namespace tavrin::epoc {

// A guest UID triple, laid out as the guest keeps it: uid1 at offset 0,
// uid2 at 4, uid3 at 8.
struct uid_type {
    u32 uid1 = 0;
    u32 uid2 = 0;
    u32 uid3 = 0;

    friend bool operator==(const uid_type &, const uid_type &) = default;
};

static_assert(sizeof(uid_type) == 12);

} // namespace tavrin::epoc
