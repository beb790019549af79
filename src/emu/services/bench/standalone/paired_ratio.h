#pragma once

// The time ratio of two pieces of work measured in short alternating blocks,
// so that both see the same load: on a shared machine two benchmarks run one
// after the other can differ by 2x from the load alone.

#include <algorithm>
#include <chrono>
#include <vector>

namespace tavrin::bench {

// Median over `blocks` pairs of (time of `a` / time of `b`), each block about
// `block_ns` long, the order within a pair swapped every other pair.
template <typename A, typename B>
double paired_time_ratio(A &&a, B &&b, int blocks = 61, double block_ns = 2e6) {
    using clock = std::chrono::steady_clock;
    const auto time_calls = [](auto &fn, int calls) {
        const auto start = clock::now();
        for (int i = 0; i < calls; ++i) {
            fn();
        }
        return std::chrono::duration<double, std::nano>(clock::now() - start).count();
    };
    const auto calls_for = [&](auto &fn) {
        time_calls(fn, 1);
        const double one = std::max(time_calls(fn, 1), 1.0);
        return std::max(1, static_cast<int>(block_ns / one));
    };
    const int a_calls = calls_for(a);
    const int b_calls = calls_for(b);
    std::vector<double> ratios;
    ratios.reserve(static_cast<std::size_t>(blocks));
    for (int i = 0; i < blocks; ++i) {
        double ta = 0;
        double tb = 0;
        if (i & 1) {
            tb = time_calls(b, b_calls);
            ta = time_calls(a, a_calls);
        } else {
            ta = time_calls(a, a_calls);
            tb = time_calls(b, b_calls);
        }
        ratios.push_back((ta / a_calls) / (tb / b_calls));
    }
    std::nth_element(ratios.begin(), ratios.begin() + blocks / 2, ratios.end());
    return ratios[static_cast<std::size_t>(blocks / 2)];
}

} // namespace tavrin::bench
