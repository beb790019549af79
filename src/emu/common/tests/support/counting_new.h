// Replaces the global operator new of the one program that includes it, so a
// test or benchmark can count the allocations a stretch of its code makes,
// and the bytes the program's new holds at any time.
// Include it from exactly one source file of the program.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace tavrin::test::counting_new {

inline std::atomic<bool> counting{false};
inline std::atomic<long> allocations{0};
// What operator new has handed out and not had back, counted always.
inline std::atomic<long long> live_bytes{0};
// Non-zero: the next allocation of at least this many bytes that this thread
// makes fails with std::bad_alloc, once. For the paths that run when memory
// runs out, away from any other thread's allocations.
inline thread_local std::size_t refuse_next_at_least = 0;

inline void *counted_alloc(std::size_t size) {
    if (refuse_next_at_least != 0 && size >= refuse_next_at_least) {
        refuse_next_at_least = 0;
        throw std::bad_alloc();
    }
    if (counting.load(std::memory_order_relaxed)) {
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (void *p = std::malloc(size ? size : 1)) {
        live_bytes.fetch_add(static_cast<long long>(::malloc_usable_size(p)), std::memory_order_relaxed);
        return p;
    }
    throw std::bad_alloc();
}

inline void counted_free(void *p) {
    if (p) {
        live_bytes.fetch_sub(static_cast<long long>(::malloc_usable_size(p)), std::memory_order_relaxed);
    }
    std::free(p);
}

} // namespace tavrin::test::counting_new

void *operator new(std::size_t size) {
    return tavrin::test::counting_new::counted_alloc(size);
}
void *operator new[](std::size_t size) {
    return tavrin::test::counting_new::counted_alloc(size);
}
// The nothrow forms too (std::stable_sort's buffer takes one): what they
// hand out comes back through the plain deletes below.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    try {
        return tavrin::test::counting_new::counted_alloc(size);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    try {
        return tavrin::test::counting_new::counted_alloc(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void *p, const std::nothrow_t &) noexcept {
    tavrin::test::counting_new::counted_free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept {
    tavrin::test::counting_new::counted_free(p);
}
void operator delete(void *p) noexcept {
    tavrin::test::counting_new::counted_free(p);
}
void operator delete[](void *p) noexcept {
    tavrin::test::counting_new::counted_free(p);
}
void operator delete(void *p, std::size_t) noexcept {
    tavrin::test::counting_new::counted_free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
    tavrin::test::counting_new::counted_free(p);
}
