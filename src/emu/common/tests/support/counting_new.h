// Replaces the global operator new of the one program that includes it, so a
// test or benchmark can count the allocations a stretch of its code makes.
// Include it from exactly one source file of the program.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace tavrin::test::counting_new {

inline std::atomic<bool> counting{false};
inline std::atomic<long> allocations{0};

inline void *counted_alloc(std::size_t size) {
    if (counting.load(std::memory_order_relaxed)) {
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (void *p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}

} // namespace tavrin::test::counting_new

void *operator new(std::size_t size) {
    return tavrin::test::counting_new::counted_alloc(size);
}
void *operator new[](std::size_t size) {
    return tavrin::test::counting_new::counted_alloc(size);
}
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete[](void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
    std::free(p);
}
