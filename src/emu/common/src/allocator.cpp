#include <common/allocator.h>
#include <common/sanitizers.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <stdexcept>
#include <utility>

namespace tavrin::common {

block_allocator::block_allocator(std::uint8_t *buffer, std::size_t size) {
    const auto address = reinterpret_cast<std::uintptr_t>(buffer);
    const std::uintptr_t padding = (4 - (address & 3)) & 3;
    if (size < padding) {
        throw std::runtime_error("Pointer is not align, expand to align failed!");
    }
    base_ = buffer + padding;
    size_ = size - padding;
}

void *block_allocator::allocate(std::size_t bytes) {
    const int width = std::bit_width(bytes);
    if (width >= 64) {
        return nullptr;
    }
    // The smallest power of two above the request.
    const u64 block_size = bytes == 0 ? 2 : (u64{1} << width);

    const std::lock_guard<std::mutex> guard(lock_);
    u64 highest_end = 0;
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
        block_info &block = blocks_[i];
        highest_end = std::max(highest_end, block.offset + block.size);
        if (block.active || block.size < block_size) {
            continue;
        }
        if (block.size == block_size) {
            block.active = true;
            return base_ + block.offset;
        }
        const u64 offset = block.offset;
        block.offset += block_size;
        block.size -= block_size;
        blocks_.push_back({offset, block_size, true});
        return base_ + offset;
    }

    if (highest_end > size_ || block_size > size_ - highest_end) {
        const u64 grown = std::max(size_ + block_size, size_ * 2);
        if (grown < size_ || grown > std::numeric_limits<std::size_t>::max() ||
            !expand(static_cast<std::size_t>(grown))) {
            return nullptr;
        }
        size_ = grown;
    }
    blocks_.push_back({highest_end, block_size, true});
    return base_ + highest_end;
}

bool block_allocator::freep(const void *ptr) {
    const std::lock_guard<std::mutex> guard(lock_);
    for (block_info &block : blocks_) {
        if (block.active && base_ + block.offset == ptr) {
            block.active = false;
            return true;
        }
    }
    return false;
}

bool block_allocator::expand(std::size_t size) {
    return false;
}

std::vector<block_allocator::block_info> block_allocator::blocks() {
    const std::lock_guard<std::mutex> guard(lock_);
    return blocks_;
}

void block_allocator::restore_blocks(std::vector<block_info> blocks, u64 size) {
    const std::lock_guard<std::mutex> guard(lock_);
    blocks_ = std::move(blocks);
    size_ = size;
}

bitmap_allocator::bitmap_allocator(std::size_t units)
    : words_((units + 31) / 32, 0xFFFFFFFFu) {
}

void bitmap_allocator::set_maximum(std::size_t units) {
    words_.resize((units + 31) / 32, 0xFFFFFFFFu);
}

TAVRIN_NO_COVERAGE u64 bitmap_allocator::next_unit(u64 unit, bool free) const {
    const u64 total = static_cast<u64>(words_.size()) * 32;
    while (unit < total) {
        const u64 word = unit >> 5;
        const u32 bit = static_cast<u32>(unit & 31);
        // Set where the unit is in the state looked for, from `bit` on.
        const u32 matching = (free ? words_[word] : ~words_[word]) & (0xFFFFFFFFu >> bit);
        if (matching) {
            return (word << 5) + static_cast<u64>(std::countl_zero(matching));
        }
        unit = (word + 1) << 5;
    }
    return total;
}

void bitmap_allocator::fill_units(u64 first, u64 count, bool free) {
    const u64 total = static_cast<u64>(words_.size()) * 32;
    if (first >= total) {
        return;
    }
    const u64 last = first + std::min(count, total - first);
    for (u64 unit = first; unit < last;) {
        const u64 word = unit >> 5;
        const u32 bit = static_cast<u32>(unit & 31);
        const u64 span = std::min<u64>(32 - bit, last - unit);
        // Bits of units bit .. bit + span - 1, counted from the top.
        const u32 mask = static_cast<u32>((span == 32 ? 0xFFFFFFFFull : ((u64{1} << span) - 1)) << (32 - bit - span));
        if (free) {
            words_[word] |= mask;
        } else {
            words_[word] &= ~mask;
        }
        unit += span;
    }
}

int bitmap_allocator::force_fill(std::uint32_t offset, int count, bool fill) {
    if (count > 0) {
        fill_units(offset, static_cast<u64>(count), fill);
    }
    // Callers rely on this clamp being against the offset within its word.
    const s64 room = static_cast<s64>(words_.size()) * 32 - static_cast<s64>(offset % 32);
    return static_cast<int>(std::min<s64>(count, room));
}

void bitmap_allocator::deallocate(std::uint32_t offset, int count) {
    if (count > 0) {
        fill_units(offset, static_cast<u64>(count), true);
    }
}

int bitmap_allocator::allocate_from(std::uint32_t start, int &count, bool best_fit) {
    if (start / 32 >= words_.size()) {
        return -1;
    }
    constexpr u64 best_fit_limit = 16777215;
    const u64 total = static_cast<u64>(words_.size()) * 32;
    const u64 wanted = count > 0 ? static_cast<u64>(count) : 0;

    s64 chosen = -1;
    u64 chosen_length = 0;
    for (u64 unit = next_unit(start, true); unit < total;) {
        const u64 end = next_unit(unit, false);
        const u64 length = end - unit;
        if (length >= wanted) {
            if (!best_fit) {
                chosen = static_cast<s64>(unit);
                break;
            }
            if (length < best_fit_limit && (chosen < 0 || length < chosen_length)) {
                chosen = static_cast<s64>(unit);
                chosen_length = length;
            }
        }
        unit = next_unit(end, true);
    }
    if (chosen < 0) {
        return -1;
    }
    fill_units(static_cast<u64>(chosen), wanted, false);
    return static_cast<int>(chosen);
}

int bitmap_allocator::allocated_count(std::uint32_t from, std::uint32_t to) const {
    const u64 total = static_cast<u64>(words_.size()) * 32;
    if (to < from || from >= total || to >= total) {
        return -1;
    }
    int used = 0;
    for (u64 unit = from; unit <= to; ++unit) {
        used += unit_free(unit) ? 0 : 1;
    }
    return used;
}

bool bitmap_allocator::set_word(std::uint32_t index, std::uint32_t value) {
    if (index >= words_.size()) {
        return false;
    }
    words_[index] = value;
    return true;
}

std::uint32_t bitmap_allocator::get_word(std::uint32_t index) const {
    return index < words_.size() ? words_[index] : 0;
}

} // namespace tavrin::common
