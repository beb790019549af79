// Guest instructions per second of the corvane interpreter beside the
// Dynarmic backend on the same guest programs, and of corvane with its fast
// paths off beside them on. Usage: tavrin_cpu_corvane_bench [seconds per figure]
#include <cpu/arm_factory.h>
#include <cpu/corvane/corvane.h>

#include "harness/corvane_programs.h"
#include "harness/flat_memory.h"
#include "harness/guest.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace tavrin;
using namespace tavrin::arm;

namespace {

using clock_type = std::chrono::steady_clock;

enum class kind { thumb, arm, wide };

struct program {
    const char *name;
    std::string path;
    kind group;
    u32 memory_size = test::guest_memory_size;
};

struct outcome {
    u64 instructions = 0;
    u64 passes = 0;
    double seconds = 0;
    std::string output;
    std::optional<u32> exit_code;

    double per_second() const { return seconds > 0 ? static_cast<double>(instructions) / seconds : 0; }
};

// One pass from the ELF's entry to its exit call, on fresh memory contents.
// The engine keeps what it has built, as it would between two runs of the
// same code.
std::optional<outcome> run_once(test::engine_machine &m, const std::string &path) {
    std::memset(m.mem.data(), 0, m.mem.size());
    m.mem.exit_code.reset();
    m.mem.output.clear();
    m.mem.svcs.clear();
    m.mem.exceptions.clear();
    if (!test::start_guest(*m.cpu, m.mem, path)) {
        return std::nullopt;
    }
    const auto begin = clock_type::now();
    const auto result = test::run_guest(*m.cpu, m.mem, 100000, 20000000000ull);
    outcome o;
    o.seconds = std::chrono::duration<double>(clock_type::now() - begin).count();
    o.instructions = result.instructions;
    o.output = result.output;
    o.exit_code = result.exit_code;
    if (!o.exit_code) {
        return std::nullopt;
    }
    return o;
}

// A warm-up pass, then passes until `budget` seconds are spent; their sum.
std::optional<outcome> measure(
    arm_emulator_type type, const corvane::switches *sw, const program &p, double budget) {
    test::engine_machine m(type, true, sw, p.memory_size);
    // With an address space named, loading the context at each pass's start
    // keeps the decoded code, as between two time slices of one process.
    m.cpu->set_asid(1);
    auto first = run_once(m, p.path);
    if (!first) {
        return std::nullopt;
    }
    outcome total;
    total.output = first->output;
    total.exit_code = first->exit_code;
    do {
        const auto o = run_once(m, p.path);
        if (!o || o->instructions != first->instructions || o->exit_code != first->exit_code) {
            return std::nullopt;
        }
        total.instructions += o->instructions;
        total.seconds += o->seconds;
        total.passes++;
    } while (total.seconds < budget);
    return total;
}

// Ten passes over the 600 pages rather than forty: the page cache misses
// just the same and each figure takes a quarter of the time.
std::string wide_source() {
    std::string source = test::wide_program;
    source.replace(source.find("=40"), 3, "=10");
    return source;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

struct row {
    double corvane = 0;
    double dynarmic = 0;
    double off = 0;
    std::vector<double> each_off; // as a ratio to all on
};

// Geometric mean of a ratio over the rows of one group.
double geomean(const std::vector<const row *> &rows, double (*of)(const row &)) {
    double log_sum = 0;
    int n = 0;
    for (const row *r : rows) {
        const double v = of(*r);
        if (v > 0) {
            log_sum += std::log(v);
            n++;
        }
    }
    return n ? std::exp(log_sum / n) : 0;
}

} // namespace

int main(int argc, char **argv) {
    const double budget = argc > 1 ? std::max(0.01, std::atof(argv[1])) : 0.3;

    std::vector<program> programs = {
        {"Thumb memset/memcpy", test::guest_program_path("thumb_mem.elf"), kind::thumb},
        {"Thumb loops", test::build_program("thumb_loops", test::thumb_loops_program), kind::thumb},
        {"Thumb kernels (C)", test::build_thumb_kernel("thumb_kernel", 20000), kind::thumb},
        {"ARM kernels (C)", test::guest_program_path("kernel_c.elf"), kind::arm},
        {"ARM branchy", test::guest_program_path("branchy.elf"), kind::arm},
        {"ARM fill loop, blocks", test::build_program("fast_paths", test::fast_path_program), kind::arm},
        {"code over 600 pages", test::build_program("wide", wide_source()), kind::wide, test::wide_memory_size},
    };

    std::printf("Guest instructions per second, steady state (a warm-up pass, then %.2f s of passes each)\n", budget);
    std::printf("%-22s %11s %10s %10s %9s %10s %8s |", "program", "instr/pass", "corvane", "Dynarmic", "c/D", "all off",
        "off/on");
    for (std::size_t i = 1; i + 1 < test::switch_configurations.size(); i++) {
        std::printf(" %15s", test::switch_configurations[i].name);
    }
    std::printf("\n");

    int status = 0;
    std::vector<row> rows(programs.size());
    for (std::size_t n = 0; n < programs.size(); n++) {
        const program &p = programs[n];
        if (p.path.empty()) {
            std::printf("%-22s could not be built\n", p.name);
            status = 1;
            continue;
        }
        const auto dyn = measure(arm_emulator_dynarmic, nullptr, p, budget);
        const auto on = measure(arm_emulator_corvane, &test::all_on().sw, p, budget);
        const auto off = measure(arm_emulator_corvane, &test::all_off().sw, p, budget);
        if (!dyn || !on || !off) {
            std::printf("%-22s did not run to its exit on every engine\n", p.name);
            status = 1;
            continue;
        }
        row &r = rows[n];
        const u64 instructions_per_pass = on->instructions / on->passes;
        r.dynarmic = dyn->per_second();
        r.corvane = on->per_second();
        r.off = off->per_second();
        const bool agree = on->output == dyn->output && on->exit_code == dyn->exit_code &&
                           off->output == dyn->output && off->exit_code == dyn->exit_code;
        std::printf("%-22s %11llu %8.1f M %8.1f M %9.3g %8.1f M %8.3g |", p.name,
            static_cast<unsigned long long>(instructions_per_pass), r.corvane / 1e6, r.dynarmic / 1e6,
            ratio(r.corvane, r.dynarmic), r.off / 1e6, ratio(r.off, r.corvane));
        for (std::size_t i = 1; i + 1 < test::switch_configurations.size(); i++) {
            const auto one = measure(arm_emulator_corvane, &test::switch_configurations[i].sw, p, budget);
            r.each_off.push_back(one ? ratio(one->per_second(), r.corvane) : 0);
            std::printf(" %15.3g", r.each_off.back());
        }
        std::printf("%s\n", agree ? "" : "  (results differ from Dynarmic!)");
        std::fflush(stdout);
        if (!agree) {
            status = 1;
        }
    }

    std::printf("\nGeometric means (c/D = corvane / Dynarmic, off/on = all fast paths off / all on):\n");
    const std::pair<kind, const char *> groups[] = {
        {kind::thumb, "Thumb-heavy"}, {kind::arm, "ARM-heavy"}, {kind::wide, "code over 512 pages"}};
    for (const auto &[group, label] : groups) {
        std::vector<const row *> members;
        for (std::size_t n = 0; n < programs.size(); n++) {
            if (programs[n].group == group && rows[n].corvane > 0) {
                members.push_back(&rows[n]);
            }
        }
        if (members.empty()) {
            continue;
        }
        std::printf("%-22s c/D %.3g   off/on %.3g\n", label,
            geomean(members, [](const row &r) { return ratio(r.corvane, r.dynarmic); }),
            geomean(members, [](const row &r) { return ratio(r.off, r.corvane); }));
    }
    return status;
}
