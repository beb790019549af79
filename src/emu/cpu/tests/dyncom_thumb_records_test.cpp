// Thumb runs through translated blocks, which use the specialised records,
// against the same instructions stepped one at a time, which use the general
// ones: registers, every flag, memory and the exceptions raised must agree,
// faulting stores and loads on a read-only or unmapped page included.
#include <cpu/arm_factory.h>
#include <cpu/dyncom/arm_dyncom_trans.h>
#include <cpu/dyncom/dyncom_core.h>

#include "harness/flat_memory.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

using namespace tavrin;
using namespace tavrin::arm;

namespace {

constexpr u32 code = 0x10000;
constexpr u32 data = 0x20000;
constexpr u32 data_size = 0x3000;
constexpr u32 read_only = 0x22000; // the last data page
constexpr u32 slot_span = 64;
constexpr u32 slots = 0x10000 / slot_span;
constexpr u32 case_length = 12;

struct engine {
    std::unique_ptr<exclusive_monitor> monitor = create_exclusive_monitor(arm_emulator_dyncom, 1);
    std::unique_ptr<dyncom_core> cpu = std::make_unique<dyncom_core>(monitor.get(), 12, true);
    test::flat_memory mem{code, 0x20000};

    explicit engine(bool fill_tlb) {
        mem.protect(code, 0x10000, prot_read_exec);
        mem.protect(read_only, 0x1000, prot_read);
        mem.fill_tlb = fill_tlb;
        mem.attach(*cpu);
        mem.attach(*monitor);
    }
};

struct generator {
    std::mt19937_64 rng;
    u32 rnd(u32 n) { return static_cast<u32>(rng() % n); }
    u32 reg() { return rnd(8); }

    // One halfword of a form with a specialised record, or a few without.
    u16 next(bool last) {
        const u32 d = reg(), n = reg(), m = reg();
        switch (rnd(22)) {
        case 0: return static_cast<u16>((rnd(3) << 11) | (rnd(32) << 6) | (m << 3) | d); // shift immediate
        case 1: return static_cast<u16>(0x1800 | (rnd(4) << 9) | (m << 6) | (n << 3) | d);
        case 2: return static_cast<u16>(0x2000 | (rnd(4) << 11) | (d << 8) | rnd(256));
        case 3:
        case 4: return static_cast<u16>(0x4000 | (rnd(16) << 6) | (m << 3) | d); // ALU
        case 5: {                                                                 // ADD, CMP, MOV with R8-R14
            const u32 hd = rnd(15), hm = 8 + rnd(7);
            const bool swap = rnd(2);
            const u32 dd = swap ? hm : hd, mm = swap ? hd : hm;
            if (dd == 13 && rnd(2)) { // keep SP a pointer most of the time
                return 0x46C0;
            }
            return static_cast<u16>(0x4400 | (rnd(3) << 8) | ((dd >> 3) << 7) | (mm << 3) | (dd & 7));
        }
        case 6:
        case 7: return static_cast<u16>(0x5000 | (rnd(8) << 9) | (m << 6) | (n << 3) | d); // register offset
        case 8: return static_cast<u16>(0x6000 | (rnd(4) << 11) | (rnd(32) << 6) | (n << 3) | d);
        case 9: return static_cast<u16>(0x8000 | (rnd(2) << 11) | (rnd(32) << 6) | (n << 3) | d);
        case 10: return static_cast<u16>(0x9000 | (rnd(2) << 11) | (d << 8) | rnd(256)); // SP-relative
        case 11: return static_cast<u16>(0x4800 | (d << 8) | rnd(64));                    // literal
        case 12: return static_cast<u16>(0xA000 | (rnd(2) << 11) | (d << 8) | rnd(256));  // ADD Rd, PC/SP
        case 13: return static_cast<u16>(0xB000 | (rnd(2) << 7) | rnd(32));               // adjust SP
        case 14: return static_cast<u16>(0xB400 | (rnd(2) << 8) | rnd(256));              // PUSH
        case 15: {
            const u32 list = rnd(256);
            if (last && rnd(3) == 0) {
                return static_cast<u16>(0xBD00 | list); // POP with PC ends the case
            }
            return static_cast<u16>(0xBC00 | (list ? list : 1));
        }
        case 16:
        case 17: return static_cast<u16>(0xC000 | (rnd(2) << 11) | (n << 8) | (1 + rnd(255))); // LDMIA, STMIA
        case 18: return static_cast<u16>(0xD000 | (rnd(14) << 8) | rnd(4));                    // forward Bcc
        case 19: return static_cast<u16>(0xE000 | rnd(4));                                     // forward B
        case 20: return static_cast<u16>(0xBA00 | (rnd(2) << 6) | (m << 3) | d); // REV, REV16: general
        default: return static_cast<u16>(0xB200 | (rnd(4) << 6) | (m << 3) | d); // extends: general
        }
    }

    // Low registers a mix of pointers into the data (near the read-only page
    // too) and small offsets; SP near the read-only page's start.
    core::thread_context context() {
        core::thread_context ctx = test::random_context(rng, true);
        for (u32 r = 0; r < 8; r++) {
            ctx.cpu_registers[r] = rnd(5) < 3 ? data + rnd(data_size - 0x100) : rnd(0x40);
        }
        ctx.cpu_registers[13] = (read_only - 0x80 + rnd(0x100)) & ~3u;
        return ctx;
    }
};

struct outcome {
    u32 compared = 0;
    u32 faulted = 0;
    std::set<u32> specialised;
    std::vector<std::string> failures;
};

outcome run_cases(u64 seed, bool fill_tlb, u32 count) {
    outcome out;
    engine blocks(fill_tlb), steps(fill_tlb);
    generator gen{std::mt19937_64(seed)};
    for (u32 i = 0; i < data_size; i++) {
        const u8 b = static_cast<u8>(gen.rng());
        *blocks.mem.host(data + i) = b;
        *steps.mem.host(data + i) = b;
    }
    for (u32 n = 0; n < count; n++) {
        const u32 pc = code + (n % slots) * slot_span;
        u16 halves[slot_span / 2] = {}; // zeros after the case: MOVS r0, r0
        for (u32 k = 0; k < case_length; k++) {
            halves[k] = gen.next(k == case_length - 1);
        }
        // A case ending in POP with PC has no branch, so the POP is its last
        // instruction and nothing runs where it lands.
        if ((halves[case_length - 1] & 0xFF00) == 0xBD00) {
            for (u32 k = 0; k + 1 < case_length; k++) {
                if ((halves[k] >> 12) == 0xD || (halves[k] >> 11) == 0x1C) {
                    halves[k] = 0x46C0; // MOV r8, r8
                }
            }
        }
        for (engine *e : {&blocks, &steps}) {
            std::memcpy(e->mem.host(pc), halves, sizeof(halves));
            e->cpu->imb_range(pc, slot_span);
            e->mem.exceptions.clear();
        }
        auto ctx = gen.context();
        ctx.cpu_registers[15] = pc;

        blocks.cpu->load_context(ctx);
        blocks.cpu->run(case_length);
        steps.cpu->load_context(ctx);
        for (u32 k = 0; k < case_length && steps.mem.exceptions.empty(); k++) {
            steps.cpu->step();
        }

        // Loading the next context drops the translated blocks.
        const ARMul_State &s = *blocks.cpu->arm_state();
        for (u64 offset = 0; offset < s.TransCacheTop; offset += record_stride) {
            const u32 op = reinterpret_cast<const arm_inst *>(s.TransCache.get() + offset)->op_index;
            if (op >= op_t_first && op < op_count) {
                out.specialised.insert(op);
            }
        }

        core::thread_context a, b;
        blocks.cpu->save_context(a);
        steps.cpu->save_context(b);
        auto diffs = test::compare_contexts(b, a, test::cpsr_compared_bits, false);
        const auto mem_diffs = test::compare_memory(steps.mem, blocks.mem, data, data_size);
        diffs.insert(diffs.end(), mem_diffs.begin(), mem_diffs.end());
        if (blocks.mem.exceptions != steps.mem.exceptions) {
            diffs.push_back(fmt::format("{} exceptions in blocks, {} stepped", blocks.mem.exceptions.size(),
                steps.mem.exceptions.size()));
        }
        out.compared++;
        out.faulted += !steps.mem.exceptions.empty();
        if (!diffs.empty() && out.failures.size() < 20) {
            std::string text = fmt::format("seed {} case {}:", seed, n);
            for (u32 k = 0; k < case_length; k++) {
                text += fmt::format(" {:04x}", halves[k]);
            }
            for (const auto &d : diffs) {
                text += "\n    " + d;
            }
            out.failures.push_back(text);
        }
        // Carry on from the same memory either way.
        std::memcpy(steps.mem.host(data), blocks.mem.host(data), data_size);
    }
    return out;
}

TEST(dyncom_thumb_records, blocks_match_single_steps) {
    std::set<u32> seen;
    for (const bool fill_tlb : {false, true}) {
        for (const u64 seed : {1, 2}) {
            const outcome r = run_cases(seed + (fill_tlb ? 10 : 0), fill_tlb, 1500);
            for (const auto &f : r.failures) {
                ADD_FAILURE() << f;
            }
            EXPECT_TRUE(r.failures.empty());
            // Both ends: cases that fault part way and cases that run through.
            EXPECT_GT(r.faulted, r.compared / 10);
            EXPECT_GT(r.compared - r.faulted, r.compared / 20);
            seen.insert(r.specialised.begin(), r.specialised.end());
        }
    }
    // Every specialised record took part.
    for (u32 op = op_t_first; op < op_count; op++) {
        EXPECT_TRUE(seen.count(op)) << "operation " << op << " never built";
    }
}

// A store into a read-only page from the middle of a block raises the same
// write fault at the store's address, with the instructions before it done
// and none after it.
TEST(dyncom_thumb_records, store_to_read_only_page_faults_in_a_block) {
    struct form {
        const char *name;
        u16 store;
    };
    const form forms[] = {
        {"STR imm", 0x6008},   // str r0, [r1]
        {"STRB reg", 0x5488},  // strb r0, [r1, r2]
        {"STRH imm", 0x8008},  // strh r0, [r1]
        {"STMIA", 0xC101},     // stmia r1!, {r0}
        {"PUSH", 0xB401},      // push {r0}
        {"STR SP", 0x9000},    // str r0, [sp]
    };
    for (const form &f : forms) {
        SCOPED_TRACE(f.name);
        for (const bool fill_tlb : {false, true}) {
            engine e(fill_tlb);
            const u16 halves[] = {0x3001, f.store, 0x3001, 0x3001}; // adds r0, #1 around the store
            std::memcpy(e.mem.host(code), halves, sizeof(halves));
            core::thread_context ctx{};
            ctx.cpsr = 0x30;
            ctx.cpu_registers[0] = 0x41;
            ctx.cpu_registers[1] = read_only + 0x10;
            ctx.cpu_registers[2] = 0;
            ctx.cpu_registers[13] = read_only + (f.store == 0xB401 ? 0x14 : 0x10);
            ctx.cpu_registers[15] = code;
            e.cpu->load_context(ctx);
            e.cpu->run(10);
            ASSERT_EQ(e.mem.exceptions.size(), 1u);
            EXPECT_EQ(e.mem.exceptions[0], std::make_pair(exception_type::access_violation_write, read_only + 0x10));
            EXPECT_EQ(e.cpu->get_reg(0), 0x42u);
            EXPECT_EQ(*e.mem.host(read_only + 0x10), 0);
        }
    }
}

} // namespace
