/*
 * Hands out arrays rounded up to whole 64-byte lines, carved from 2 MiB blocks by moving a pointer
 * forward. allocate first looks for a released array of the same rounded size, and release finds
 * that list again by repeating the rounding. Blocks are freed only in the destructor, so no array
 * may outlive its arena.
 */
#include "corvane/page_arena.h"

#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tavrin::arm::corvane {

page_arena::~page_arena() {
    for (void *block : blocks_) {
        std::free(block);
    }
}

void *page_arena::allocate(std::size_t bytes) {
    bytes = (bytes + line - 1) & ~(line - 1);
    free_list *list = nullptr;
    for (free_list &each : free_) {
        if (each.bytes == bytes) {
            list = &each;
        }
    }
    if (!list) {
        // Registered here, so that a release never allocates.
        list = &free_.emplace_back(free_list{bytes, nullptr});
    }
    if (void *items = list->head) {
        // The first bytes of a freed array hold the address of the next one, so popping copies
        // that link into the head.
        std::memcpy(&list->head, items, sizeof(void *));
        return items;
    }
    if (bytes > block_size) {
        throw std::bad_alloc();
    }
    if (left_ < bytes) {
        // Reserving first means push_back cannot throw and lose the new block.
        blocks_.reserve(blocks_.size() + 1);
        void *block = std::aligned_alloc(block_size, block_size);
        if (!block) {
            throw std::bad_alloc();
        }
#if defined(MADV_HUGEPAGE)
        // Only a hint: without huge pages the arrays still work, only slower.
        madvise(block, block_size, MADV_HUGEPAGE);
#endif
        blocks_.push_back(block);
        next_ = static_cast<u8 *>(block);
        left_ = block_size;
    }
    void *items = next_;
    next_ += bytes;
    left_ -= bytes;
    return items;
}

void page_arena::release(void *items, std::size_t bytes) {
    bytes = (bytes + line - 1) & ~(line - 1);
    for (free_list &list : free_) {
        if (list.bytes == bytes) {
            std::memcpy(items, &list.head, sizeof(void *));
            list.head = items;
            return;
        }
    }
}

} // namespace tavrin::arm::corvane
