#pragma once

// What an extraction or a whole firmware installation may write onto the
// host: four times the bytes of its input plus 64 MiB. Entries that share
// their data (FAT files on one cluster chain, ROFS entries at one address,
// ROM entries over the same bytes) and page tables that name a page per
// 8-byte record would otherwise let a small input write without end. An
// installation makes one from all its input files and hands it to every
// stage, so that no stage takes its own from what an earlier one wrote.
// Used on one thread at a time: no lock.

#include <common/types.h>

#include <string_view>

namespace tavrin::loader {

class output_budget {
    u64 left_;

public:
    explicit output_budget(u64 input_size)
        : left_(4 * input_size + (64ull << 20)) {}

    // Takes `bytes` of output for `what` (a path, for the log); false,
    // logged, when that would pass the budget, which is then spent.
    bool take(u64 bytes, std::string_view what);

    u64 left() const {
        return left_;
    }
};

} // namespace tavrin::loader
