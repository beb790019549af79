#pragma once

// Which sanitizer a file is built under: gcc names them with macros of its
// own, clang through __has_feature.

#if defined(__SANITIZE_ADDRESS__)
#define TAVRIN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRIN_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define TAVRIN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAVRIN_TSAN 1
#endif
#endif

// A scan over words or pages whose branches say nothing about its input:
// left out of the fuzzers' coverage, whose counter and comparison hooks
// would cost several times the loop itself.
#if defined(__clang__)
#define TAVRIN_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define TAVRIN_NO_COVERAGE
#endif
