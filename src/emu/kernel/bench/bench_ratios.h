#pragma once

// A figure the kernel benchmarks' main prints after the run: the measured
// benchmark's time and its ratio to the baseline's, through a printf format
// taking a double (ns) and a double (ratio).
struct bench_ratio {
    const char *measured;
    const char *baseline;
    const char *text;
};

// Adds a line; call from a namespace-scope initialiser of a bench file.
int add_bench_ratio(const bench_ratio &line);
