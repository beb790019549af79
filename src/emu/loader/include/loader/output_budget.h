#pragma once

// What an extraction or a whole firmware installation may write onto the
// host: four times the bytes of its input plus 64 MiB (for a package, four
// times what its stored files expand to plus a smaller headroom). Entries
// that share their data (FAT files on one cluster chain, ROFS entries at one
// address, ROM entries over the same bytes, package records naming one
// stored file) and page tables that name a page per 8-byte record would
// otherwise let a small input write without end. An
// installation makes one from all its input files and hands it to every
// stage, so that no stage takes its own from what an earlier one wrote.
// Used on one thread at a time: no lock.

#include <common/types.h>

#include <string_view>

namespace tavrin::loader {

class output_budget {
    u64 left_;

public:
    static constexpr u64 input_factor = 4;
    static constexpr u64 default_headroom = 64ull << 20;

    explicit output_budget(u64 input_size, u64 headroom = default_headroom)
        : left_(headroom) {
        add_input(input_size);
    }

    // Input found only while the installation runs (a package carried
    // inside another) widens the budget as the first input did.
    void add_input(u64 input_size) {
        const u64 room = input_size > ~u64{0} / input_factor ? ~u64{0} : input_factor * input_size;
        left_ = room > ~u64{0} - left_ ? ~u64{0} : left_ + room;
    }

    // Takes `bytes` of output for `what` (a path, for the log); false,
    // logged, when that would pass the budget, which is then spent.
    bool take(u64 bytes, std::string_view what);

    u64 left() const {
        return left_;
    }
};

} // namespace tavrin::loader
