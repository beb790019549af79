// The engines on the CRC/sort/matrix guest program, ARM and Thumb, each run
// as a whole process timed from outside with its start-up: qemu-arm, bare
// Dynarmic over one flat buffer (free-running, and counting its ticks in
// slices as a scheduler needs), the Dynarmic backend, corvane and dyncom.
// The program re-executes itself once per engine and round; the best round of
// each is kept, and for the backend over bare Dynarmic (and bare Dynarmic
// counted over free-running, the library's own share) also the median of
// the rounds' ratios, which a busy machine disturbs less. Last, in process,
// the backend's loads from a read-only page against a writable one. Usage:
// tavrin_cpu_bench [rounds of the JIT-speed engines] (the interpreters get a
// third of them, one to three), or, as the re-executed child,
// tavrin_cpu_bench --run <engine> <elf>.
#include <cpu/arm_factory.h>

#include "harness/corvane_programs.h"
#include "harness/flat_memory.h"
#include "harness/guest.h"

#include <dynarmic/interface/A32/a32.h>
#include <dynarmic/interface/A32/config.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

using namespace tavrin;
using namespace tavrin::arm;

namespace {

using clock_type = std::chrono::steady_clock;

// Instructions per run of a core: a time slice's worth.
constexpr u32 slice = 1000000;

// ---------------------------------------------------------------- bare Dynarmic

// The library used directly: every page of the buffer in its page table,
// ticks counted only when asked, the EABI write and exit calls answered in place.
class bare_dynarmic final : public Dynarmic::A32::UserCallbacks {
public:
    bare_dynarmic(test::flat_memory &mem, bool counted) : mem_(mem) {
        page_table_ = std::make_unique<std::array<std::uint8_t *, Dynarmic::A32::UserConfig::NUM_PAGE_TABLE_ENTRIES>>();
        page_table_->fill(nullptr);
        for (u32 a = mem.base(); a - mem.base() < mem.size(); a += test::page_size) {
            (*page_table_)[a >> 12] = mem.host(a);
        }
        Dynarmic::A32::UserConfig config;
        config.callbacks = this;
        config.arch_version = Dynarmic::A32::ArchVersion::v6T2;
        config.page_table = page_table_.get();
        config.enable_cycle_counting = counted;
        jit_ = std::make_unique<Dynarmic::A32::Jit>(config);
    }

    Dynarmic::A32::Jit &jit() { return *jit_; }
    std::string output;
    std::optional<u32> exit_code;
    u64 executed = 0;
    u64 budget = 0;

    template <typename T> T load(u32 address) {
        T value = 0;
        if (const u8 *p = mem_.host(address, sizeof(T))) {
            std::memcpy(&value, p, sizeof(T));
        }
        return value;
    }
    template <typename T> void store(u32 address, T value) {
        if (u8 *p = mem_.host(address, sizeof(T))) {
            std::memcpy(p, &value, sizeof(T));
        }
    }

    std::uint8_t MemoryRead8(u32 a) override { return load<u8>(a); }
    std::uint16_t MemoryRead16(u32 a) override { return load<u16>(a); }
    std::uint32_t MemoryRead32(u32 a) override { return load<u32>(a); }
    std::uint64_t MemoryRead64(u32 a) override { return load<u64>(a); }
    void MemoryWrite8(u32 a, std::uint8_t v) override { store(a, v); }
    void MemoryWrite16(u32 a, std::uint16_t v) override { store(a, v); }
    void MemoryWrite32(u32 a, std::uint32_t v) override { store(a, v); }
    void MemoryWrite64(u32 a, std::uint64_t v) override { store(a, v); }
    void InterpreterFallback(u32, std::size_t) override { jit_->HaltExecution(); }
    void ExceptionRaised(u32, Dynarmic::A32::Exception) override { jit_->HaltExecution(); }
    void AddTicks(std::uint64_t ticks) override { executed += ticks; }
    std::uint64_t GetTicksRemaining() override { return executed < budget ? budget - executed : 0; }

    void CallSVC(std::uint32_t) override {
        auto &r = jit_->Regs();
        if (r[7] == 4) {
            if (const u8 *p = mem_.host(r[1], r[2])) {
                output.append(reinterpret_cast<const char *>(p), r[2]);
            }
            r[0] = r[2];
        } else if (r[7] == 1) {
            exit_code = r[0];
            jit_->HaltExecution();
        }
    }

private:
    test::flat_memory &mem_;
    std::unique_ptr<std::array<std::uint8_t *, Dynarmic::A32::UserConfig::NUM_PAGE_TABLE_ENTRIES>> page_table_;
    std::unique_ptr<Dynarmic::A32::Jit> jit_;
};

// Uncounted, the library runs until the exit call halts it; counted, it runs
// slices of the length the other engines get, the way a scheduler drives it.
std::optional<test::guest_result> run_bare(const std::string &path, bool counted) {
    test::flat_memory mem{test::guest_memory_base, test::guest_memory_size};
    const auto image = test::load_elf(path, mem);
    if (!image) {
        return std::nullopt;
    }
    bare_dynarmic bare{mem, counted};
    auto &jit = bare.jit();
    jit.Regs()[15] = image->entry & ~1u;
    jit.Regs()[13] = mem.base() + mem.size();
    jit.SetCpsr(0x10 | ((image->entry & 1) ? 0x20 : 0));
    while (!bare.exit_code) {
        bare.executed = 0;
        bare.budget = slice;
        const auto reason = jit.Run();
        if (!bare.exit_code && reason != Dynarmic::HaltReason{}) {
            break;
        }
    }
    return test::guest_result{bare.output, bare.exit_code, 0};
}

// ---------------------------------------------------------------- the child

// One engine on one ELF: the guest's output on standard output, its exit
// status as the process's, 125 when it did not run to its exit call.
int run_child(std::string_view engine, const std::string &path) {
    std::optional<test::guest_result> result;
    if (engine == "bare" || engine == "bare-counted") {
        result = run_bare(path, engine == "bare-counted");
    } else {
        std::optional<arm_emulator_type> type;
        if (engine == "jit") {
            type = arm_emulator_dynarmic;
        } else if (engine == "corvane") {
            type = arm_emulator_corvane;
        } else if (engine == "dyncom") {
            type = arm_emulator_dyncom;
        } else {
            std::fprintf(stderr, "unknown engine %.*s\n", static_cast<int>(engine.size()), engine.data());
            return 125;
        }
        // The memory model's way: each page enters the TLB on its first slow access.
        test::engine_machine m{*type, true};
        if (test::start_guest(*m.cpu, m.mem, path)) {
            result = test::run_guest(*m.cpu, m.mem, slice, 1ull << 40);
        }
    }
    if (!result || !result->exit_code) {
        return 125;
    }
    std::fwrite(result->output.data(), 1, result->output.size(), stdout);
    std::fflush(stdout);
    return static_cast<int>(*result->exit_code & 0xFF);
}

// ---------------------------------------------------------------- the driver

struct process_run {
    double seconds = 0;
    std::string output;
    int status = -1;
};

// Spawns the command with its standard output on a pipe and times it from
// before the spawn to after its exit.
std::optional<process_run> time_process(const std::vector<std::string> &command) {
    std::vector<char *> argv;
    for (const auto &a : command) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    const auto start = clock_type::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    process_run run;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) {
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (spawned != 0) {
        return std::nullopt;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return std::nullopt;
    }
    run.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    if (!WIFEXITED(status)) {
        return std::nullopt;
    }
    run.status = WEXITSTATUS(status);
    return run;
}

struct engine {
    const char *name;
    const char *label;
    bool interpreter;
};

constexpr std::array<engine, 6> engines = {{
    {"qemu", "qemu-arm", false},
    {"bare", "bare Dynarmic", false},
    {"bare-counted", "bare Dynarmic, counted", false},
    {"jit", "JIT (Dynarmic backend)", false},
    {"corvane", "corvane", true},
    {"dyncom", "dyncom", true},
}};
constexpr std::size_t qemu_index = 0;
constexpr std::size_t bare_index = 1;
constexpr std::size_t counted_index = 2;
constexpr std::size_t jit_index = 3;

std::vector<std::string> command_of(const engine &e, const std::string &self, const std::string &path) {
    if (std::string_view(e.name) == "qemu") {
        return {TAVRIN_QEMU_ARM, "-cpu", "arm1176", path};
    }
    return {self, "--run", e.name, path};
}

std::string self_path() {
    std::vector<char> buffer(4096);
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string();
}

int interpreter_rounds_of(int rounds) { return std::clamp(rounds / 3, 1, 3); }

double speed_ratio(double peer_seconds, double seconds) { return seconds > 0 && peer_seconds > 0 ? peer_seconds / seconds : 0; }

// The median over rounds of one engine's time over another's in the same round.
double median_ratio(const std::vector<double> &a, const std::vector<double> &b) {
    std::vector<double> r;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); i++) {
        r.push_back(a[i] / b[i]);
    }
    if (r.empty()) {
        return 0;
    }
    std::sort(r.begin(), r.end());
    return r.size() % 2 ? r[r.size() / 2] : (r[r.size() / 2 - 1] + r[r.size() / 2]) / 2;
}

// Every engine on one program, rounds taking turns so that a busy machine
// slows all of them alike; false when an engine's result differs.
bool bench_program(const char *label, const std::string &path, const std::string &self, int rounds) {
    const bool with_qemu = test::qemu_available();
    std::array<std::optional<double>, engines.size()> best{};
    std::array<std::vector<double>, engines.size()> times{};
    std::array<bool, engines.size()> failed{};
    std::optional<process_run> reference;
    const int interpreter_rounds = interpreter_rounds_of(rounds);
    for (int round = 0; round < rounds; round++) {
        for (std::size_t n = 0; n < engines.size(); n++) {
            // A different engine starts each round.
            const std::size_t i = (n + static_cast<std::size_t>(round)) % engines.size();
            const engine &e = engines[i];
            if (failed[i] || (i == qemu_index && !with_qemu) || (e.interpreter && round >= interpreter_rounds)) {
                continue;
            }
            const auto run = time_process(command_of(e, self, path));
            if (!run || run->status == 125) {
                failed[i] = true;
                continue;
            }
            if (!reference) {
                reference = run;
            } else if (run->output != reference->output || run->status != reference->status) {
                failed[i] = true;
                continue;
            }
            best[i] = best[i] ? std::min(*best[i], run->seconds) : run->seconds;
            times[i].push_back(run->seconds);
        }
    }
    std::printf("\n%s (%s)\n", label, path.c_str());
    std::printf("  %-24s %9s %16s %18s\n", "engine", "best s", "speed / qemu-arm", "speed / bare Dynarmic");
    bool ok = true;
    for (std::size_t i = 0; i < engines.size(); i++) {
        if (failed[i]) {
            std::printf("  %-24s did not run to the same exit\n", engines[i].label);
            ok = false;
            continue;
        }
        if (!best[i]) {
            std::printf("  %-24s not run\n", engines[i].label);
            continue;
        }
        const double s = *best[i];
        std::printf("  %-24s %9.3f", engines[i].label, s);
        if (best[qemu_index]) {
            std::printf(" %16.3f", speed_ratio(*best[qemu_index], s));
        } else {
            std::printf(" %16s", "-");
        }
        if (best[bare_index]) {
            std::printf(" %18.3f", speed_ratio(*best[bare_index], s));
        } else {
            std::printf(" %18s", "-");
        }
        std::printf("\n");
    }
    if (best[jit_index] && best[bare_index] && best[counted_index]) {
        std::printf("  the backend's time over bare Dynarmic's: best %.3fx, median of rounds %.3fx;\n"
                    "  over bare Dynarmic counting its slices: best %.3fx, median of rounds %.3fx;\n"
                    "  bare Dynarmic's own tick counting (counted over free-running): best %.3fx, median of rounds %.3fx\n",
            *best[jit_index] / *best[bare_index], median_ratio(times[jit_index], times[bare_index]),
            *best[jit_index] / *best[counted_index], median_ratio(times[jit_index], times[counted_index]),
            *best[counted_index] / *best[bare_index], median_ratio(times[counted_index], times[bare_index]));
    }
    std::fflush(stdout);
    return ok;
}

// ---------------------------------------------------------------- read-only pages

// One word load a turn from one page on the backend, in process: a page
// without write access is served by the read callbacks and the adapter's TLB,
// a writable one by the library's page table. Seconds, or nothing when the
// loop did not run to its exit.
std::optional<double> time_page_reads(u8 protection, u32 turns) {
    test::engine_machine m{arm_emulator_dynarmic, true};
    constexpr u32 code = test::guest_memory_base;
    constexpr u32 page = code + 2 * test::page_size;
    // loop: ldr r2, [r1]; add r3, r3, r2; subs r0, r0, #1; bne loop; then the exit call
    const u32 words[] = {0xE5912000, 0xE0833002, 0xE2500001, 0x1AFFFFFB, 0xE3A07001, 0xEF000000};
    std::memcpy(m.mem.host(code), words, sizeof(words));
    m.mem.protect(code, test::page_size, prot_read_exec);
    m.mem.protect(page, test::page_size, protection);
    core::thread_context ctx;
    ctx.cpsr = 0x10;
    ctx.cpu_registers[0] = turns;
    ctx.cpu_registers[1] = page;
    ctx.cpu_registers[15] = code;
    m.cpu->load_context(ctx);
    const auto start = clock_type::now();
    const auto result = test::run_guest(*m.cpu, m.mem, slice, 1ull << 40);
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    if (!result.exit_code) {
        return std::nullopt;
    }
    return seconds;
}

bool bench_read_only_pages(int rounds) {
    constexpr u32 turns = 20000000;
    std::optional<double> read_only, writable;
    for (int round = 0; round < rounds; round++) {
        const auto r = time_page_reads(prot_read, turns);
        const auto w = time_page_reads(prot_read_write, turns);
        if (!r || !w) {
            std::printf("\nloads from one page: the loop did not run to its exit\n");
            return false;
        }
        read_only = read_only ? std::min(*read_only, *r) : *r;
        writable = writable ? std::min(*writable, *w) : *w;
    }
    std::printf("\nLoads from one page on the backend, in process, best of %d rounds:\n"
                "  read-only page %.2f ns a turn, writable page %.2f ns a turn: %.3fx its time\n",
        rounds, *read_only / turns * 1e9, *writable / turns * 1e9, *read_only / *writable);
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--run") {
        return run_child(argv[2], argv[3]);
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const std::string self = self_path();
    if (self.empty()) {
        std::fprintf(stderr, "cannot find this program's own path\n");
        return 1;
    }
    std::printf("Whole processes with their start-up, the best of %d rounds (%d for the interpreters);\n"
                "speed ratios are the peer's time over the engine's.\n",
        rounds, interpreter_rounds_of(rounds));
    bool ok = bench_program("CRC/sort/matrix, ARM", test::guest_program_path("hot_paths_arm_bench.elf"), self, rounds);
    ok = bench_program("CRC/sort/matrix, Thumb", test::guest_program_path("hot_paths_thumb_bench.elf"), self, rounds) &&
         ok;
    ok = bench_read_only_pages(interpreter_rounds_of(rounds)) && ok;
    return ok ? 0 : 1;
}
