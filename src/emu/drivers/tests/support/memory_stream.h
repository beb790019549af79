/*
 * Serves a byte vector through the stream interface. Seeking and reading share one position, kept
 * between 0 and the size, so left() cannot wrap below zero.
 */
#pragma once

#include <common/buffer.h>
#include <common/types.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace tavrin::drivers::test {

// Guest memory as a player sees it: read-only use of a read-write stream.
class memory_stream : public common::rw_stream {
    std::vector<u8> bytes_;
    u64 at_ = 0;

public:
    explicit memory_stream(std::vector<u8> bytes)
        : bytes_(std::move(bytes)) {}
    void seek(s64 offset, common::seek_where where) override {
        const s64 base = where == common::seek_where::beg ? 0
                         : where == common::seek_where::cur ? static_cast<s64>(at_)
                                                            : static_cast<s64>(bytes_.size());
        // A target outside the data lands on the nearer end: with 10 bytes, -3 from position 2
        // gives 0, and +5 from the end gives 10.
        at_ = static_cast<u64>(std::clamp<s64>(base + offset, 0, static_cast<s64>(bytes_.size())));
    }
    bool valid() override { return true; }
    u64 left() override { return bytes_.size() - at_; }
    u64 tell() override { return at_; }
    u64 size() override { return bytes_.size(); }
    u64 read(void *buffer, u64 size) override {
        // A read near the end is cut short: 4 bytes asked with 1 left returns 1.
        const u64 n = std::min(size, left());
        if (n == 0) {
            return 0;
        }
        std::memcpy(buffer, bytes_.data() + at_, n);
        at_ += n;
        return n;
    }
    u64 write(const void *, u64) override { return 0; }
};

} // namespace tavrin::drivers::test
