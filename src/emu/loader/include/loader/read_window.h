#pragma once

// Bytes of an input that does not change while it is read, fetched a piece
// at a time: lookups that move forward a few bytes at a time (page records,
// FAT entries, directory entries, stored pages) cost one read per piece
// instead of a seek and a read each. Used on one thread at a time: no lock.

#include <common/types.h>

#include <algorithm>
#include <vector>

namespace tavrin::loader {

class read_window {
    std::vector<u8> bytes_;
    u64 start_ = 0;
    u64 piece_;

public:
    explicit read_window(u64 piece)
        : piece_(piece) {}

    // The n bytes at `at`, or null when the input ends before their last
    // one. fill(at, buffer, size) reads what lies at `at` into the buffer and
    // answers how many bytes it read; it runs only when the bytes are not
    // held already, and then for at least n of them.
    template <typename Fill>
    const u8 *get(u64 at, u64 n, Fill &&fill) {
        if (at >= start_ && n <= bytes_.size() && at - start_ <= bytes_.size() - n) {
            return bytes_.data() + (at - start_);
        }
        bytes_.resize(std::max(n, piece_));
        const u64 got = fill(at, bytes_.data(), static_cast<u64>(bytes_.size()));
        bytes_.resize(std::min<u64>(got, bytes_.size()));
        start_ = at;
        return n <= bytes_.size() ? bytes_.data() : nullptr;
    }

    // Forgets what it holds.
    void clear() {
        bytes_.clear();
        start_ = 0;
    }
};

} // namespace tavrin::loader
