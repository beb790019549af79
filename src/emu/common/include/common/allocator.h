#pragma once

#include <common/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tavrin::common {

// Hands out power-of-two blocks of a byte range its owner holds; the owner
// may grow the range through expand.
class block_allocator {
public:
    struct block_info {
        u64 offset;
        u64 size;
        bool active;
        bool operator==(const block_info &) const = default;
    };

protected:
    std::uint8_t *base_;
    u64 size_;
    std::vector<block_info> blocks_;
    std::mutex lock_;

public:
    // Throws std::runtime_error when the buffer is too small to align.
    block_allocator(std::uint8_t *buffer, std::size_t size);
    virtual ~block_allocator() = default;

    block_allocator(const block_allocator &) = delete;
    block_allocator &operator=(const block_allocator &) = delete;

    virtual void *allocate(std::size_t bytes);
    // False for a pointer that starts no block in use.
    virtual bool freep(const void *ptr);
    // Asks the owner to make the range this many bytes long.
    virtual bool expand(std::size_t size);

    std::uint8_t *base() const noexcept {
        return base_;
    }
    u64 size() const noexcept {
        return size_;
    }
    std::vector<block_info> blocks();
    // A saved state's blocks and range size back (the owner restores the
    // memory itself).
    void restore_blocks(std::vector<block_info> blocks, u64 size);
};

// One bit per unit, set while the unit is free; unit 0 is the top bit of
// word 0.
class bitmap_allocator {
    std::vector<u32> words_;

    bool unit_free(u64 unit) const {
        return (words_[unit >> 5] >> (31 - (unit & 31))) & 1;
    }
    void fill_units(u64 first, u64 count, bool free);
    // The first unit from `unit` on that is free (or used), a word at a
    // time; the unit count when there is none.
    u64 next_unit(u64 unit, bool free) const;

public:
    explicit bitmap_allocator(std::size_t units);

    void set_maximum(std::size_t units);
    int force_fill(std::uint32_t offset, int count, bool fill = false);
    void deallocate(std::uint32_t offset, int count);
    int allocate_from(std::uint32_t start, int &count, bool best_fit = false);
    int allocated_count(std::uint32_t from, std::uint32_t to) const;

    // The first unit from `unit` on that is used (or free); the unit count
    // of the bitmap's words when there is none.
    u64 next_used(u64 unit) const {
        return next_unit(unit, false);
    }
    u64 next_free(u64 unit) const {
        return next_unit(unit, true);
    }

    bool set_word(std::uint32_t index, std::uint32_t value);
    std::uint32_t get_word(std::uint32_t index) const;

    std::size_t word_count() const noexcept {
        return words_.size();
    }
};

} // namespace tavrin::common
