#include <cpu/arm_factory.h>
#include <cpu/dyncom/dyncom_core.h>
#include <cpu/dyncom/thumb.h>

#include "harness/flat_memory.h"
#include "harness/generator.h"
#include "harness/guest.h"
#include "harness/unicorn_runner.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

using namespace tavrin;
using namespace tavrin::arm;

namespace {

constexpr u32 code_page = 0x10000;
constexpr u32 data_base = 0x20000;
constexpr u32 data_size = 0x4000;
constexpr u32 slot_count = 0x300 / 8 * 4;

struct diff_result {
    u32 compared = 0;
    u32 skipped_capstone = 0;
    u32 skipped_unicorn = 0;
    std::vector<std::string> failures;
    std::map<std::string, u32> allowed;
};

// Known differences from Unicorn, each with where the interpreter's behaviour is defined.
const char *allowlisted(const test::generated_instruction &, const std::vector<std::string> &) { return nullptr; }

struct engines {
    std::unique_ptr<exclusive_monitor> monitor = create_exclusive_monitor(arm_emulator_dyncom, 1);
    std::unique_ptr<dyncom_core> cpu = std::make_unique<dyncom_core>(monitor.get(), 12);
    std::unique_ptr<exclusive_monitor> jit_monitor = create_exclusive_monitor(arm_emulator_dynarmic, 1);
    std::unique_ptr<core> jit = create_core(jit_monitor.get(), arm_emulator_dynarmic);
    test::flat_memory mem{code_page, data_base + data_size - code_page};
    test::flat_memory jit_mem{code_page, data_base + data_size - code_page};

    explicit engines(bool fill_tlb) {
        mem.protect(code_page, data_base - code_page, prot_read_exec);
        jit_mem.protect(code_page, data_base - code_page, prot_read_exec);
        mem.attach(*cpu);
        mem.attach(*monitor);
        jit_mem.attach(*jit);
        jit_mem.attach(*jit_monitor);
        mem.fill_tlb = fill_tlb;
    }
};

// Single instructions (block = 1) or straight runs of `block` generated cases executed by one run().
diff_result run_diff(u64 seed, bool thumb, u32 count, u32 block) {
    diff_result result;
    engines e(seed & 1);
    test::unicorn_runner unicorn(e.mem);

    std::mt19937_64 rng(seed * 7919 + 13);
    for (u32 i = 0; i < data_size; i++) {
        *e.mem.host(data_base + i) = static_cast<u8>(rng());
    }
    std::memcpy(e.jit_mem.host(data_base), e.mem.host(data_base), data_size);
    unicorn.copy_from(e.mem, data_base, data_size);

    test::instruction_generator gen(seed, data_base, data_size);
    for (u32 n = 0; n < count; n++) {
        std::vector<test::generated_instruction> group;
        std::vector<u8> bytes;
        u32 steps = 0;
        while (group.size() < block) {
            auto g = thumb ? gen.thumb() : gen.arm();
            if (block > 1 && (g.count != 1 || !g.presets.empty() || g.bytes.size() != (thumb ? 2u : 4u))) {
                continue; // straight runs take only self-contained single instructions
            }
            const bool decodes = test::decodes_with_capstone(g);
            if (!decodes) {
                result.skipped_capstone++;
                if (block == 1) {
                    break;
                }
                continue;
            }
            bytes.insert(bytes.end(), g.bytes.begin(), g.bytes.end());
            steps += g.count;
            group.push_back(std::move(g));
        }
        if (group.empty()) {
            continue;
        }
        const u32 span = block == 1 ? 8 : 32;
        const u32 pc = code_page + (n % (slot_count * 8 / span)) * span;
        std::memcpy(e.mem.host(pc), bytes.data(), bytes.size());
        std::memcpy(e.jit_mem.host(pc), bytes.data(), bytes.size());
        e.cpu->imb_range(pc, span);
        e.jit->imb_range(pc, span);
        unicorn.copy_from(e.mem, pc, span);

        auto ctx = test::random_context(rng, thumb);
        ctx.cpu_registers[15] = pc;
        for (const auto &g : group) {
            for (const auto &[reg, value] : g.presets) {
                ctx.cpu_registers[reg] = value;
            }
        }
        unicorn.load_context(ctx);
        const std::string uc_error = unicorn.step(steps);
        if (!uc_error.empty()) {
            result.skipped_unicorn++;
            unicorn.copy_from(e.mem, data_base, data_size);
            continue;
        }
        const auto expected = unicorn.save_context();

        // The interpreter runs the two halves of a Thumb BL as two instructions.
        u32 dyncom_steps = steps;
        for (const auto &g : group) {
            if (g.thumb && g.bytes.size() == 4 && g.count == 1) {
                dyncom_steps++;
            }
        }
        e.mem.exceptions.clear();
        e.cpu->load_context(ctx);
        e.monitor->clear_exclusive();
        if (block == 1) {
            for (u32 k = 0; k < dyncom_steps; k++) {
                e.cpu->step();
            }
        } else {
            e.cpu->run(dyncom_steps);
        }
        core::thread_context actual;
        e.cpu->save_context(actual);

        // Dynarmic's run() may finish its block past the count, so it is stepped.
        e.jit->load_context(ctx);
        e.jit_monitor->clear_exclusive();
        for (u32 k = 0; k < steps; k++) {
            e.jit->step();
        }
        core::thread_context jit_actual;
        e.jit->save_context(jit_actual);

        auto diffs = test::compare_contexts(expected, actual, test::cpsr_compared_bits, false);
        auto mem_diffs = test::compare_memory(unicorn.memory(), e.mem, data_base, data_size);
        diffs.insert(diffs.end(), mem_diffs.begin(), mem_diffs.end());
        for (const auto &[type, data] : e.mem.exceptions) {
            diffs.push_back(fmt::format("exception {} with 0x{:x}", static_cast<u32>(type), data));
        }
        for (const auto &d : test::compare_contexts(jit_actual, actual, test::cpsr_compared_bits, false)) {
            diffs.push_back("against Dynarmic: " + d);
        }
        for (const auto &d : test::compare_memory(e.jit_mem, e.mem, data_base, data_size)) {
            diffs.push_back("against Dynarmic: " + d);
        }
        result.compared++;
        if (!diffs.empty()) {
            const char *why = group.size() == 1 ? allowlisted(group[0], diffs) : nullptr;
            if (why) {
                result.allowed[why]++;
            } else {
                std::string text = fmt::format("seed {} case {}:", seed, n);
                for (const auto &g : group) {
                    text += fmt::format(" {} 0x{:0{}x} ({})", thumb ? "Thumb" : "ARM", g.word,
                        g.word > 0xFFFF || !thumb ? 8 : 4, g.kind);
                }
                for (const auto &d : diffs) {
                    text += "\n    " + d;
                }
                result.failures.push_back(text);
            }
        }
        // Carry on from the same memory everywhere.
        unicorn.copy_from(e.mem, data_base, data_size);
        std::memcpy(e.jit_mem.host(data_base), e.mem.host(data_base), data_size);
    }
    return result;
}

void check(const diff_result &r, u32 asked) {
    for (const auto &[why, n] : r.allowed) {
        std::printf("allowed difference (%u): %s\n", n, why.c_str());
    }
    std::printf("compared %u, skipped %u (Capstone) and %u (Unicorn)\n", r.compared, r.skipped_capstone,
        r.skipped_unicorn);
    EXPECT_GT(r.compared, asked * 8 / 10);
    for (std::size_t i = 0; i < r.failures.size() && i < 40; i++) {
        ADD_FAILURE() << r.failures[i];
    }
    EXPECT_EQ(r.failures.size(), 0u);
}

TEST(cpu_diff_dyncom, arm_instructions_match_unicorn) {
    constexpr u32 per_seed = 2500;
    for (u64 seed : {1, 2, 3, 4}) {
        check(run_diff(seed, false, per_seed, 1), per_seed);
    }
}

TEST(cpu_diff_dyncom, thumb_instructions_match_unicorn) {
    constexpr u32 per_seed = 2500;
    for (u64 seed : {11, 12, 13, 14}) {
        check(run_diff(seed, true, per_seed, 1), per_seed);
    }
}

TEST(cpu_diff_dyncom, arm_straight_runs_match_unicorn) {
    constexpr u32 per_seed = 500;
    for (u64 seed : {21, 22}) {
        check(run_diff(seed, false, per_seed, 6), per_seed);
    }
}

TEST(cpu_diff_dyncom, thumb_straight_runs_match_unicorn) {
    constexpr u32 per_seed = 500;
    for (u64 seed : {31, 32}) {
        check(run_diff(seed, true, per_seed, 6), per_seed);
    }
}

} // namespace

namespace {

// Which row of the Thumb translation a halfword falls in, for the allowlist.
std::string thumb_row(u32 h) {
    if ((h >> 12) == 0xB) {
        if ((h & 0xF500) == 0xB100) {
            return "1011 miscellaneous: CBZ/CBNZ, undefined in the Thumb translation";
        }
        if ((h & 0xFF00) == 0xBF00) {
            return "1011 miscellaneous: IT and the hints above SEV, undefined in the Thumb translation";
        }
        return "1011 miscellaneous: anything else is undefined";
    }
    if ((h >> 8) == 0xDE) {
        return "1101 with condition 1110: undefined";
    }
    if ((h >> 11) == 0x1D) {
        return "11101 BLX suffix with bit 0 set: undefined";
    }
    return fmt::format("row {:05b}", h >> 11);
}

// The forms Unicorn refuses as invalid that the Thumb translation runs, each
// under its row; nullptr for any other.
const char *refused_form(u32 h) {
    if ((h & 0xFF00) == 0x4700 && (h & 7) != 0) {
        // Bits 2-0 should be zero; the translation takes only Rm (bits 6-3).
        return (h & 0x80) ? "row 01000 bit 10 set, high-register operation 14-15 BLX Rm with bits 2-0 non-zero"
                          : "row 01000 bit 10 set, high-register operation 12-13 BX Rm with bits 2-0 non-zero";
    }
    if ((h & 0xF0FF) == 0xC000) {
        return (h & 0x800) ? "row 1100x LDMIA Rn!, with an empty register list"
                           : "row 1100x STMIA Rn!, with an empty register list";
    }
    if (h == 0xBF10 || h == 0xBF20) {
        return "row 1011 NOP, YIELD, WFE, WFI, SEV: YIELD and WFE";
    }
    return nullptr;
}

TEST(cpu_diff_dyncom, thumb_sweep_of_every_halfword) {
    constexpr u32 base = 0x10000;
    constexpr u32 sweep_data = 0x20000;
    constexpr u32 sweep_data_size = 0x2000;
    constexpr u32 pc = 0x18000;
    engines e(true);
    test::unicorn_runner unicorn(e.mem);
    std::mt19937_64 rng(77);
    for (u32 i = 0; i < sweep_data_size; i++) {
        *e.mem.host(sweep_data + i) = static_cast<u8>(rng());
    }
    std::memcpy(e.jit_mem.host(sweep_data), e.mem.host(sweep_data), sweep_data_size);
    unicorn.copy_from(e.mem, sweep_data, sweep_data_size);
    std::vector<u8> pristine(e.mem.host(sweep_data), e.mem.host(sweep_data) + sweep_data_size);

    auto ctx = test::random_context(rng, true);
    for (u32 r = 0; r < 8; r++) {
        ctx.cpu_registers[r] = sweep_data + 0x400 + (static_cast<u32>(rng()) % 0x400) * 4;
    }
    ctx.cpu_registers[13] = sweep_data + 0x1800;
    ctx.cpu_registers[15] = pc;

    u32 compared = 0, undefined_both = 0, exception_entries = 0, faulted_both = 0;
    std::map<std::string, u32> allowed;
    std::vector<std::string> failures;
    for (u32 h = 0; h < 0x10000; h++) {
        // The BL and BLX halves run as pairs.
        u16 code[2] = {static_cast<u16>(h), 0xF800};
        u32 dyncom_steps = 1;
        bool pair = false;
        if ((h >> 11) == 0x1E) {
            pair = true;
            dyncom_steps = 2;
        } else if ((h >> 11) == 0x1F || (h >> 11) == 0x1D) {
            code[0] = 0xF000;
            code[1] = static_cast<u16>(h);
            pair = true;
            dyncom_steps = 2;
        }
        std::memcpy(e.mem.host(pc), code, 4);
        std::memcpy(e.jit_mem.host(pc), code, 4);
        e.cpu->imb_range(pc, 4);
        e.jit->imb_range(pc, 4);
        unicorn.copy_from(e.mem, pc, 4);

        e.mem.exceptions.clear();
        e.mem.svcs.clear();
        e.cpu->load_context(ctx);
        for (u32 k = 0; k < dyncom_steps && e.mem.exceptions.empty(); k++) {
            e.cpu->step();
        }
        core::thread_context actual;
        e.cpu->save_context(actual);
        const bool dyncom_undefined =
            !e.mem.exceptions.empty() && e.mem.exceptions.back().first == exception_type::undefined_inst;
        if (thumb_row(h).find("undefined") != std::string::npos && !pair) {
            // Every halfword the translation calls undefined must raise type 4 at its address.
            u32 arm_word = 0, size = 0;
            if (TranslateThumbInstruction(pc, h, &arm_word, &size) == t_undefined) {
                EXPECT_TRUE(dyncom_undefined && e.mem.exceptions.back().second == pc) << std::hex << h;
            }
        }

        unicorn.load_context(ctx);
        const std::string uc_error = unicorn.step(1);
        const bool svc_or_bkpt = (h >> 8) == 0xDF || (h >> 8) == 0xBE;
        if (svc_or_bkpt) {
            exception_entries++;
        } else if (!uc_error.empty()) {
            const auto at = uc_error.find(" at pc ");
            const bool dyncom_faulted =
                !e.mem.exceptions.empty() && (e.mem.exceptions.back().first == exception_type::access_violation_read ||
                                                 e.mem.exceptions.back().first == exception_type::access_violation_write);
            if (dyncom_undefined) {
                undefined_both++;
            } else if (dyncom_faulted && uc_error.find("UNMAPPED") != std::string::npos &&
                       uc_error.find("FETCH") == std::string::npos) {
                faulted_both++;
            } else if (uc_error.find("FETCH") != std::string::npos && at != std::string::npos) {
                // A jump out of the mapped code: Unicorn stops fetching at the target
                // (an ARM-state target keeps its bit 1 there; fetches align it).
                const u32 target = static_cast<u32>(std::stoul(uc_error.substr(at + 7)));
                const u32 aligned = (actual.cpsr & 0x20) ? target & ~1u : target & ~3u;
                compared++;
                if (aligned != actual.cpu_registers[15]) {
                    failures.push_back(fmt::format("0x{:04x}: jump to 0x{:x}, dyncom at 0x{:x}", h, target,
                        actual.cpu_registers[15]));
                }
            } else if (uc_error.find("INSN_INVALID") != std::string::npos && refused_form(h)) {
                allowed[std::string("Unicorn refuses, the translation runs it: ") + refused_form(h)]++;
            } else {
                failures.push_back(fmt::format("0x{:04x}: Unicorn refused ({}) what dyncom ran", h, uc_error));
            }
        } else if (dyncom_undefined) {
            allowed["Unicorn runs what the translation calls undefined: " + thumb_row(h)]++;
        } else {
            const auto expected = unicorn.save_context();
            auto diffs = test::compare_contexts(expected, actual, test::cpsr_compared_bits, false);
            for (const auto &d : test::compare_memory(unicorn.memory(), e.mem, sweep_data, sweep_data_size)) {
                diffs.push_back(d);
            }
            for (const auto &[type, data] : e.mem.exceptions) {
                diffs.push_back(fmt::format("exception {} with 0x{:x}", static_cast<u32>(type), data));
            }
            e.jit_mem.exceptions.clear();
            e.jit->load_context(ctx);
            e.jit->step();
            core::thread_context jit_actual;
            e.jit->save_context(jit_actual);
            if (e.jit_mem.exceptions.empty()) {
                for (const auto &d : test::compare_contexts(jit_actual, actual, test::cpsr_compared_bits, false)) {
                    diffs.push_back("against Dynarmic: " + d);
                }
            }
            compared++;
            if (!diffs.empty()) {
                std::string text = fmt::format("0x{:04x}:", h);
                for (const auto &d : diffs) {
                    text += "\n    " + d;
                }
                failures.push_back(text);
            }
        }
        // Same memory everywhere for the next halfword.
        std::memcpy(e.mem.host(sweep_data), pristine.data(), sweep_data_size);
        std::memcpy(e.jit_mem.host(sweep_data), pristine.data(), sweep_data_size);
        unicorn.copy_from(e.mem, sweep_data, sweep_data_size);
    }
    for (const auto &[why, n] : allowed) {
        std::printf("allowed (%u): %s\n", n, why.c_str());
    }
    std::printf("compared %u, undefined on both %u, faulted on both %u, exception entries skipped %u\n", compared,
        undefined_both, faulted_both, exception_entries);
    for (std::size_t i = 0; i < failures.size() && i < 40; i++) {
        ADD_FAILURE() << failures[i];
    }
    EXPECT_EQ(failures.size(), 0u);
    EXPECT_GT(compared, 50000u);
    // Every BX and BLX with non-zero bits 2-0, and nothing else of row 01000.
    const std::string refused = "Unicorn refuses, the translation runs it: ";
    EXPECT_EQ(allowed[refused + refused_form(0x4701)], 112u);
    EXPECT_EQ(allowed[refused + refused_form(0x4781)], 112u);
}

} // namespace
