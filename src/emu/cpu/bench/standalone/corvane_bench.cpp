// Guest instructions per second of the corvane interpreter beside the
// Dynarmic backend on the same guest programs, and of corvane with its fast
// paths off beside them on. Usage: tavrin_cpu_corvane_bench [seconds per figure]
// [part of a program's name: only those programs]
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
#include <memory>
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

    double best = 0; // the fastest pass: a busy machine slows some passes, never speeds one

    double per_second() const {
        return best > 0 && passes ? static_cast<double>(instructions) / static_cast<double>(passes) / best : 0;
    }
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

struct engine {
    arm_emulator_type type;
    const corvane::switches *sw;
};

// A warm-up pass on each engine, then one pass on each in turn until every
// one has spent `budget` seconds: the engines share the machine's load, so
// their ratios hold on a busy machine too. Empty for an engine that did not
// run every pass to the same exit.
std::vector<std::optional<outcome>> measure_together(
    const std::vector<engine> &engines, const program &p, double budget) {
    std::vector<std::unique_ptr<test::engine_machine>> machines;
    std::vector<std::optional<outcome>> totals(engines.size());
    std::vector<outcome> firsts(engines.size());
    for (std::size_t i = 0; i < engines.size(); i++) {
        machines.push_back(std::make_unique<test::engine_machine>(engines[i].type, true, engines[i].sw, p.memory_size));
        // With an address space named, loading the context at each pass's
        // start keeps the decoded code, as between two time slices of one process.
        machines[i]->cpu->set_asid(1);
        if (auto first = run_once(*machines[i], p.path)) {
            firsts[i] = *first;
            totals[i] = outcome{};
            totals[i]->output = first->output;
            totals[i]->exit_code = first->exit_code;
        }
    }
    for (bool more = true; more;) {
        more = false;
        for (std::size_t i = 0; i < engines.size(); i++) {
            auto &total = totals[i];
            if (!total || (total->passes && total->seconds >= budget)) {
                continue;
            }
            const auto o = run_once(*machines[i], p.path);
            if (!o || o->instructions != firsts[i].instructions || o->exit_code != firsts[i].exit_code) {
                total.reset();
                continue;
            }
            total->instructions += o->instructions;
            total->seconds += o->seconds;
            total->best = total->passes ? std::min(total->best, o->seconds) : o->seconds;
            total->passes++;
            more = true;
        }
    }
    return totals;
}

// The wide program over 4,000 pages of code, ten passes over them.
constexpr u32 wide_pages = 4000;
constexpr u32 wide_bench_memory = (wide_pages + 64) * 0x1000;

std::string wide_source() {
    std::string source = test::wide_program;
    source.replace(source.find("=40"), 3, "=10");
    source.replace(source.find(".rept   600"), 11, ".rept   " + std::to_string(wide_pages));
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
        {"CRC/sort/matrix Thumb", test::guest_program_path("hot_paths_thumb.elf"), kind::thumb},
        {"ARM kernels (C)", test::guest_program_path("kernel_c.elf"), kind::arm},
        {"CRC/sort/matrix ARM", test::guest_program_path("hot_paths_arm.elf"), kind::arm},
        {"ARM branchy", test::guest_program_path("branchy.elf"), kind::arm},
        {"ARM fill loop, blocks", test::build_program("fast_paths", test::fast_path_program), kind::arm},
        {"code over 4000 pages", test::build_program("wide", wide_source()), kind::wide, wide_bench_memory},
    };

    std::printf("Guest instructions per second, steady state: the best of %.2f s of passes after a warm-up one,\n"
                "the engines of a row taking turns\n",
        budget);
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
        if (argc > 2 && !std::strstr(p.name, argv[2])) {
            continue;
        }
        if (p.path.empty()) {
            std::printf("%-22s could not be built\n", p.name);
            status = 1;
            continue;
        }
        std::vector<engine> engines = {{arm_emulator_dynarmic, nullptr}, {arm_emulator_corvane, &test::all_on().sw},
            {arm_emulator_corvane, &test::all_off().sw}};
        for (std::size_t i = 1; i + 1 < test::switch_configurations.size(); i++) {
            engines.push_back({arm_emulator_corvane, &test::switch_configurations[i].sw});
        }
        const auto measured = measure_together(engines, p, budget);
        const auto &dyn = measured[0];
        const auto &on = measured[1];
        const auto &off = measured[2];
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
        for (std::size_t i = 3; i < measured.size(); i++) {
            const auto &one = measured[i];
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
        {kind::thumb, "Thumb-heavy"}, {kind::arm, "ARM-heavy"}, {kind::wide, "code over 4000 pages"}};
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
