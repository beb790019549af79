// What the driver's benchmarks share: a reporter that keeps the fastest of
// each benchmark's repeated rounds, and a run whose rounds take turns.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace tavrin::drivers::test {

struct bench_result {
    double seconds_per_iteration = 0;
    std::map<std::string, double> counters;
};

class fastest_reporter : public benchmark::ConsoleReporter {
public:
    // By function name, and "/args" when it has arguments.
    std::map<std::string, bench_result> results;

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0) {
                continue;
            }
            bench_result r;
            r.seconds_per_iteration = run.real_accumulated_time / static_cast<double>(run.iterations);
            for (const auto &[name, counter] : run.counters) {
                r.counters[name] = counter.value;
            }
            // Of repeated rounds the fastest counts, on both sides of a ratio:
            // the others lost time to the rest of the machine.
            const std::string key =
                run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
            const auto it = results.find(key);
            if (it == results.end() || r.seconds_per_iteration < it->second.seconds_per_iteration) {
                results[key] = r;
            }
        }
    }

    const bench_result *find(const std::string &name) const {
        const auto it = results.find(name);
        return it == results.end() ? nullptr : &it->second;
    }
};

// Runs what is registered with the rounds of every benchmark taking turns,
// so that both sides of a ratio meet the same load from the rest of the
// machine; a flag given on the command line still wins.
inline void run_interleaved(int argc, char **argv, fastest_reporter &reporter) {
    std::vector<char *> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int arg_count = static_cast<int>(args.size());
    benchmark::Initialize(&arg_count, args.data());
    benchmark::RunSpecifiedBenchmarks(&reporter);
}

} // namespace tavrin::drivers::test
