#pragma once

#include <common/types.h>

#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

namespace tavrin::arm::corvane {

// Host memory for the decoded arrays of code pages, carved from 2 MiB blocks
// the host may back with huge pages: a program spread over thousands of code
// pages would otherwise miss the host's TLB on every page it enters. A freed
// array is kept for the next one of its size; the blocks go back to the host
// with the arena. Used by the OS thread only, as the interpreter is.
class page_arena {
public:
    page_arena() = default;
    page_arena(const page_arena &) = delete;
    page_arena &operator=(const page_arena &) = delete;
    ~page_arena();

    template <typename T> struct deleter {
        page_arena *arena = nullptr;
        std::size_t bytes = 0;
        void operator()(T *items) const {
            if (items) {
                arena->release(items, bytes);
            }
        }
    };
    template <typename T> using array = std::unique_ptr<T[], deleter<T>>;

    // `count` value-initialised elements.
    template <typename T> array<T> make(std::size_t count) {
        static_assert(std::is_trivially_destructible_v<T> && alignof(T) <= line);
        const std::size_t bytes = count * sizeof(T);
        T *items = static_cast<T *>(allocate(bytes));
        std::uninitialized_value_construct_n(items, count);
        return array<T>(items, deleter<T>{this, bytes});
    }

private:
    static constexpr std::size_t line = 64;
    static constexpr std::size_t block_size = std::size_t{2} << 20;

    // Freed arrays of one size, each holding the next one's address.
    struct free_list {
        std::size_t bytes = 0;
        void *head = nullptr;
    };

    void *allocate(std::size_t bytes);
    void release(void *items, std::size_t bytes);

    std::vector<void *> blocks_;
    std::vector<free_list> free_; // one per size: the arrays come in a few sizes
    u8 *next_ = nullptr;
    std::size_t left_ = 0;
};

} // namespace tavrin::arm::corvane
