#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrin::common {

// Lock-free ring for exactly one producer and one consumer. The counters run
// freely (never wrapped) and each has its own 128-byte block so the two
// threads do not share a cache line.
template <typename T, std::size_t N>
class alignas(128) ring_buffer {
    static_assert(N > 0 && (N & (N - 1)) == 0, "capacity must be a power of two");

    std::atomic<std::uint64_t> read_{0};
    char read_pad_[128 - sizeof(std::atomic<std::uint64_t>)];
    std::atomic<std::uint64_t> write_{0};
    // Everything written before this count is to be dropped by the consumer.
    std::atomic<std::uint64_t> discard_{0};
    T elements_[N];

    // Consumer side: applies a pending discard and answers the read counter.
    std::uint64_t settle_read() {
        std::uint64_t r = read_.load(std::memory_order_relaxed);
        const std::uint64_t d = discard_.load(std::memory_order_acquire);
        if (d > r) {
            r = d;
            read_.store(r, std::memory_order_release);
        }
        return r;
    }

public:
    ring_buffer()
        : read_pad_{}
        , elements_{} {}

    ring_buffer(const ring_buffer &) = delete;
    ring_buffer &operator=(const ring_buffer &) = delete;

    static constexpr std::size_t capacity() { return N; }

    // Producer side: stores what fits, in at most two block copies, and
    // answers how many were stored.
    std::size_t push(const T *data, std::size_t n) {
        const std::uint64_t w = write_.load(std::memory_order_relaxed);
        const std::uint64_t r = read_.load(std::memory_order_acquire);
        const std::uint64_t room = N - (w - r);
        const std::size_t count = n < room ? n : static_cast<std::size_t>(room);
        const std::size_t index = static_cast<std::size_t>(w & (N - 1));
        // Up to the end of the storage, then from its start.
        const std::size_t first = count < N - index ? count : N - index;
        std::copy_n(data, first, elements_ + index);
        std::copy_n(data + first, count - first, elements_);
        write_.store(w + count, std::memory_order_release);
        return count;
    }

    std::size_t push(const std::vector<T> &data) { return push(data.data(), data.size()); }

    // Consumer side: takes up to n of the oldest elements.
    std::vector<T> pop(std::size_t n) {
        const std::size_t held = size();
        std::vector<T> out(n < held ? n : held);
        out.resize(pop(out.data(), out.size()));
        return out;
    }

    // Consumer side: takes up to n of the oldest elements into the caller's
    // buffer and answers how many it took; allocates nothing.
    std::size_t pop(T *out, std::size_t n) {
        const std::uint64_t r = settle_read();
        const std::uint64_t w = write_.load(std::memory_order_acquire);
        std::uint64_t avail = w - r;
        if (avail > N) {
            avail = N;
        }
        const std::size_t count = n < avail ? n : static_cast<std::size_t>(avail);
        const std::size_t index = static_cast<std::size_t>(r & (N - 1));
        const std::size_t first = count < N - index ? count : N - index;
        std::copy_n(elements_ + index, first, out);
        std::copy_n(elements_, count - first, out + first);
        read_.store(r + count, std::memory_order_release);
        return count;
    }

    // Any thread: asks the consumer to drop everything written so far, at its
    // next pop, so that the read counter keeps its one writer. What is
    // written after the call is kept.
    void discard() {
        const std::uint64_t w = write_.load(std::memory_order_acquire);
        std::uint64_t d = discard_.load(std::memory_order_relaxed);
        while (d < w && !discard_.compare_exchange_weak(d, w, std::memory_order_release, std::memory_order_relaxed)) {
        }
    }

    // Elements held, as either side sees them; a pending discard counts as done.
    std::size_t size() const {
        std::uint64_t r = read_.load(std::memory_order_acquire);
        const std::uint64_t d = discard_.load(std::memory_order_acquire);
        const std::uint64_t w = write_.load(std::memory_order_acquire);
        if (d > r) {
            r = d;
        }
        return w > r ? static_cast<std::size_t>(w - r) : 0;
    }
    std::size_t free_space() const { return N - size(); }
};

} // namespace tavrin::common
