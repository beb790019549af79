#include <cpu/arm_factory.h>
#include <cpu/corvane/corvane.h>

#include "harness/flat_memory.h"
#include "harness/generator.h"
#include "harness/guest.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace tavrin;
using namespace tavrin::arm;

namespace {

// Guest programs for the fast paths, assembled when the test runs.
const char *arm_program = R"(
    .syntax unified
    .section .text.start
    .arm
    .global _start
_start:
    @ The fill loop: 2000 words through STR [r0, r1, LSL #2].
    ldr     r0, =buf
    mov     r1, #0
    ldr     r2, =0x5A5A1234
    ldr     r3, =2000
1:  str     r2, [r0, r1, lsl #2]
    add     r1, r1, #1
    cmp     r1, r3
    blt     1b
    @ Its twin that reads the area it fills: declined, runs op by op.
    ldr     r0, =buf2
    mov     r1, #0
    ldr     r3, =600
2:  ldr     r4, [r0, #16]
    add     r4, r4, #3
    str     r4, [r0, r1, lsl #2]
    add     r1, r1, #1
    cmp     r1, r3
    blt     2b
    @ The BGT form, with an STR immediate through a moving pointer.
    ldr     r0, =buf3
    mov     r1, #0
    mov     r3, #300
    mov     r2, #7
    mov     r6, r0
3:  add     r6, r0, r1, lsl #2
    str     r2, [r6, #4]
    add     r1, r1, #1
    cmp     r3, r1
    bgt     3b
    @ A negative limit: one pass.
    mov     r1, #0
    mvn     r3, #2
4:  str     r2, [r0, r1, lsl #2]
    add     r1, r1, #1
    cmp     r1, r3
    blt     4b
    @ A negative counter counting up to a positive limit.
    mvn     r1, #99
    mov     r3, #50
    add     r0, r0, #1024
5:  str     r3, [r0, r1, lsl #2]
    add     r1, r1, #1
    cmp     r1, r3
    blt     5b
    @ STMDB crossing the page end, and a word load at page offset 0xFFE.
    mov     r9, sp
    ldr     sp, =edge + 16
    mov     r4, #4
    mov     r11, #11
    stmdb   sp!, {r4-r11, lr}
    ldmia   sp!, {r4-r11, lr}
    mov     sp, r9
    ldr     r0, =edge - 2
    ldr     r5, [r0]
    str     r5, [r0, #-8]
    @ Fused blocks, in a counted loop.
    ldr     r8, =hbuf
    mov     r6, #2
    ldr     r7, =0x12345
    mov     r3, #40
6:  add     r4, r5, r6
    strh    r4, [r8, #2]
    eor     r9, r9, r4
    rsb     r10, r9, #3
    orr     r11, r10, r4, lsl #1
    .word   0xE320F000
    strh    r11, [r8, #4]
    eor     r9, r9, r11
    sub     r10, r9, r4, lsr #1
    orr     r11, r10, r9, lsl #3
    ldrh    r12, [r8, r6]
    .word   0xE320F000
    ldrh    r4, [r8, r6]
    add     r5, r5, r4
    strh    r5, [r8, #6]
    eor     r9, r9, r5
    adc     r10, r10, r9, ror #3
    .word   0xE320F000
    orr     r11, r10, r9, lsl #2
    ldrh    r4, [r8, r6]
    add     r5, r4, r11
    strh    r5, [r8, #8]
    eor     r9, r9, r5
    .word   0xE320F000
    eor     r9, r9, r5
    bic     r10, r9, #0xF0
    orr     r11, r10, r9, lsl #2
    ldrh    r4, [r8, r6]
    add     r5, r4, r11
    .word   0xE320F000
    lsl     r4, r5, #1
    ldrh    r12, [r8, r6]
    eor     r12, r12, r4
    strh    r12, [r8, r6]
    add     r5, r5, #17
    .word   0xE320F000
    smull   r4, r12, r5, r7
    eor     r9, r9, r4
    add     r10, r10, r12, ror #7
    .word   0xE320F000
    eor     r10, r10, r9
    rsb     r10, r10, #0
    orr     r11, r10, r9, lsl #5
    ldrh    r4, [r8, r6]
    add     r5, r4, r11
    strh    r5, [r8, #10]
    subs    r3, r3, #1
    bne     6b
    @ A pair of loads, a store pair, CMP + branch and PC-relative loads.
    ldr     r0, =buf
    ldr     r1, [r0]
    ldr     r2, [r0, #4]
    mov     r4, #8
    str     r1, [r0, r4, lsl #2]!
    str     r2, [r0, #4]
    ldr     r0, =table
    mov     r1, #0
    ldr     pc, [pc, r1, lsl #2]
    .word   0
    .word   after_table
after_table:
    @ A VFP loop with a VPUSH/VPOP pair around it.
    ldr     r0, =fbuf
    vldr    s0, [r0]
    vldr    s1, [r0, #4]
    vpush   {d8-d9}
    mov     r3, #20
9:  vadd.f32 s1, s1, s0
    vmul.f32 s2, s1, s1
    vstr    s2, [r0, #8]
    vldr    s16, [r0, #8]
    vcvt.s32.f32 s17, s16
    vmov    r4, s17
    add     r9, r9, r4
    vcvt.f64.f32 d9, s16
    vsqrt.f64 d9, d9
    vstmia  r0, {d9}
    vldmia  r0, {s18-s19}
    vmrs    r5, fpscr
    eor     r9, r9, r5
    subs    r3, r3, #1
    bne     9b
    vpop    {d8-d9}
    ldr     r0, =fbuf
    ldr     r1, =0x3F800000
    ldr     r2, =0x3F000000
    str     r1, [r0]
    str     r2, [r0, #4]
    @ SVC numbers, a breakpoint and interworking into Thumb and back.
    svc     #0xFE
    svc     #0x18
    bkpt    #3
    adr     r0, thumb_part + 1
    blx     r0
    blx     thumb_leaf
    @ Checksum of the buffers as the exit code and as text.
    ldr     r0, =buf
    ldr     r1, =end_of_buffers
    mov     r2, #0
7:  ldr     r3, [r0], #4
    eor     r2, r3, r2, ror #5
    cmp     r0, r1
    blo     7b
    eor     r2, r2, r9
    eor     r2, r2, r10
    eor     r2, r2, r11
    ldr     r1, =result
    str     r2, [r1]
    mov     r0, #1
    mov     r2, #4
    mov     r7, #4
    svc     #0
    and     r0, r2, #0xff
    mov     r7, #1
    svc     #0
    .ltorg

    .thumb
    .thumb_func
thumb_part:
    push    {r4-r7, lr}
    movs    r4, #3
    lsls    r5, r4, #4
    ldr     r0, =buf
    ldr     r1, [r0, #0]
    ldr     r2, [r0, #4]
    movs    r6, r1
    lsls    r6, r6, #3
    movs    r7, #0
8:  lsls    r3, r7, #1
    ldrh    r3, [r0, r3]
    str     r3, [r0, #8]
    adds    r1, r1, r3
    adds    r7, r7, #1
    cmp     r7, r5
    bne     8b
    push    {r0, r2, r5}
    pop     {r0, r2, r5}
    svc     #0xFE
    svc     #0x18
    bkpt    #4
    bl      edge_stub
    ldr     r1, =edge - 2
    ldr     r2, [r1]
    str     r2, [r0, #12]
    pop     {r4-r7, pc}

    .thumb_func
thumb_leaf:
    push    {r4, lr}
    movs    r4, #9
    pop     {r4, pc}
    .ltorg

    .balign 0x1000
    .space  0xFF6
    .thumb_func
edge_stub:
    push    {lr}
    movs    r5, #1
    nop
    nop
    bl      far_func
    adds    r5, #2
    pop     {pc}
    .thumb_func
far_func:
    adds    r5, #4
    bx      lr

    .data
    .balign 4
table:  .word 1, 2, 3, 4
fbuf:   .word 0x3F800000, 0x3F000000, 0, 0
    .bss
    .balign 4096
buf:    .space 8192
buf2:   .space 4096
buf3:   .space 4096
hbuf:   .space 64
end_of_buffers:
    .balign 4096
    .space  4096
edge:   .space 64
result: .space 4
)";

const char *undefined_program = R"(
    .syntax unified
    .section .text.start
    .arm
    .global _start
_start:
    ldr     r0, =data
    ldr     r1, [r0]
    add     r1, r1, #1
    str     r1, [r0]
    adr     r2, t + 1
    bx      r2
    .thumb
    .thumb_func
t:  movs    r3, #5
    .short  0xDE01
    .ltorg
    .data
data: .word 41
)";

std::string tool(const char *name) {
    std::string objdump = TAVRIN_ARM_OBJDUMP;
    return objdump.substr(0, objdump.rfind("objdump")) + name;
}

std::filesystem::path program_folder() {
    return std::filesystem::temp_directory_path() / fmt::format("corvane_fastpath_{}", getpid());
}

// The programs' folder goes when the test program ends.
struct program_folder_remover {
    ~program_folder_remover() {
        std::error_code ec;
        std::filesystem::remove_all(program_folder(), ec);
    }
} remove_programs_at_exit;

// Assembles and links one program into the test's temporary folder.
std::string build_program(const std::string &name, const char *source) {
    const auto dir = program_folder();
    std::filesystem::create_directories(dir);
    const auto src = dir / (name + ".s");
    const auto obj = dir / (name + ".o");
    const auto elf = dir / (name + ".elf");
    std::ofstream(src) << source;
    const std::string ld_script = std::string(TAVRIN_SOURCE_ROOT) + "src/emu/cpu/tests/guest/guest.ld";
    const std::string cmd = fmt::format("'{}' -mcpu=arm1176jzf-s -mfpu=vfp -o '{}' '{}' && '{}' -T '{}' -o '{}' '{}'",
        tool("as"), obj.string(), src.string(), tool("ld"), ld_script, elf.string(), obj.string());
    if (std::system(cmd.c_str()) != 0) {
        return "";
    }
    return elf.string();
}

struct machine {
    std::unique_ptr<exclusive_monitor> monitor;
    std::unique_ptr<core> cpu;
    test::flat_memory mem;

    machine(arm_emulator_type type, bool fill_tlb, const corvane::switches *sw = nullptr,
        u32 memory_size = test::guest_memory_size)
        : mem(test::guest_memory_base, memory_size) {
        monitor = create_exclusive_monitor(type, 1);
        cpu = create_core(monitor.get(), type);
        mem.attach(*cpu);
        mem.attach(*monitor);
        mem.fill_tlb = fill_tlb;
        if (sw) {
            corvane::set_switches(*cpu, *sw);
        }
    }
};

struct configuration {
    const char *name;
    corvane::switches sw;
};

const configuration configurations[] = {
    {"all on", {}},
    {"no Thumb runner", {false, true, true, true, true}},
    {"no ARM runner", {true, false, true, true, true}},
    {"no pair fusion", {true, true, false, true, true}},
    {"no block fusion", {true, true, true, false, true}},
    {"no word loops", {true, true, true, true, false}},
    {"all off", {false, false, false, false, false}},
};

class corvane_programs : public ::testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite() {
        arm_elf = build_program("arm_fast", arm_program);
        undefined_elf = build_program("undefined", undefined_program);
    }
    static std::string arm_elf;
    static std::string undefined_elf;
};
std::string corvane_programs::arm_elf;
std::string corvane_programs::undefined_elf;

// Every switch setting gives the same state and count after every slice of a
// seeded random sequence, 1 included.
TEST_F(corvane_programs, switches_change_nothing_slice_by_slice) {
    ASSERT_FALSE(arm_elf.empty());
    const std::pair<std::string, u64> runs[] = {{arm_elf, 1}, {arm_elf, 2}, {arm_elf, 3},
        {test::guest_program_path("thumb_mem.elf"), 4}, {test::guest_program_path("kernel_c.elf"), 5},
        {test::guest_program_path("branchy.elf"), 6}, {test::guest_program_path("exclusive_counter.elf"), 7}};
    for (const auto &[path, seed] : runs) {
        SCOPED_TRACE(path);
        std::vector<std::unique_ptr<machine>> machines;
        for (const auto &c : configurations) {
            machines.push_back(std::make_unique<machine>(arm_emulator_corvane, true, &c.sw));
            ASSERT_TRUE(test::start_guest(*machines.back()->cpu, machines.back()->mem, path));
            // The first access of the fill buffer faults; the handler maps it and the access is retried.
            machines.back()->mem.inject_fault(0x20000 + 0x3000);
        }
        std::mt19937_64 rng(seed);
        u64 total = 0;
        bool done = false;
        for (int slice_no = 0; slice_no < 100000 && !done; slice_no++) {
            const u32 r = static_cast<u32>(rng() % 10);
            const u32 slice = r < 3 ? 1 : (r < 6 ? 1 + static_cast<u32>(rng() % 8) : 1 + static_cast<u32>(rng() % 700));
            core::thread_context reference;
            u32 reference_count = 0;
            for (std::size_t i = 0; i < machines.size(); i++) {
                auto &m = *machines[i];
                m.cpu->run(slice);
                core::thread_context ctx;
                m.cpu->save_context(ctx);
                if (i == 0) {
                    reference = ctx;
                    reference_count = m.cpu->get_num_instruction_executed();
                    total += reference_count;
                    continue;
                }
                ASSERT_EQ(m.cpu->get_num_instruction_executed(), reference_count)
                    << configurations[i].name << ", seed " << seed << ", slice " << slice_no << " of " << slice
                    << " at pc 0x" << std::hex << reference.cpu_registers[15];
                const auto diffs = test::compare_contexts(reference, ctx);
                ASSERT_TRUE(diffs.empty()) << configurations[i].name << ", seed " << seed << ", slice " << slice_no
                                           << ": " << diffs.front();
            }
            done = machines[0]->mem.exit_code.has_value();
        }
        ASSERT_TRUE(done);
        for (std::size_t i = 1; i < machines.size(); i++) {
            EXPECT_EQ(machines[i]->mem.exit_code, machines[0]->mem.exit_code) << configurations[i].name;
            EXPECT_EQ(machines[i]->mem.svcs, machines[0]->mem.svcs) << configurations[i].name;
            EXPECT_EQ(machines[i]->mem.exceptions, machines[0]->mem.exceptions) << configurations[i].name;
            for (const auto &d : test::compare_memory(machines[0]->mem, machines[i]->mem, test::guest_memory_base,
                     test::guest_memory_size)) {
                ADD_FAILURE() << configurations[i].name << ": " << d;
            }
        }
        EXPECT_GT(total, 500u);
    }
}

// The same programs on the Dynarmic backend: registers, flags, memory, SVC
// numbers and exception reports agree.
TEST_F(corvane_programs, match_dynarmic) {
    ASSERT_FALSE(arm_elf.empty());
    ASSERT_FALSE(undefined_elf.empty());
    for (const auto &path : {arm_elf, undefined_elf}) {
        SCOPED_TRACE(path);
        machine reference(arm_emulator_dynarmic, true);
        ASSERT_TRUE(test::start_guest(*reference.cpu, reference.mem, path));
        reference.mem.inject_fault(0x20000 + 0x3000);
        test::run_guest(*reference.cpu, reference.mem, 100000, 10000000);
        core::thread_context expected;
        reference.cpu->save_context(expected);
        for (const auto &c : {configurations[0], configurations[6]}) {
            SCOPED_TRACE(c.name);
            machine m(arm_emulator_corvane, true, &c.sw);
            ASSERT_TRUE(test::start_guest(*m.cpu, m.mem, path));
            m.mem.inject_fault(0x20000 + 0x3000);
            test::run_guest(*m.cpu, m.mem, 100000, 10000000);
            core::thread_context ctx;
            m.cpu->save_context(ctx);
            if (!m.mem.exceptions.empty() && m.mem.exceptions.back().first == exception_type::undefined_inst) {
                // corvane leaves the PC at the undefined instruction; the report carries the same address.
                EXPECT_EQ(ctx.cpu_registers[15], m.mem.exceptions.back().second);
                ctx.cpu_registers[15] = expected.cpu_registers[15];
            }
            for (const auto &d : test::compare_contexts(expected, ctx, test::cpsr_compared_bits, true)) {
                ADD_FAILURE() << d;
            }
            for (const auto &d : test::compare_memory(reference.mem, m.mem, m.mem.base(), m.mem.size())) {
                ADD_FAILURE() << d;
            }
            EXPECT_EQ(m.mem.exit_code, reference.mem.exit_code);
            EXPECT_EQ(m.mem.output, reference.mem.output);
            EXPECT_EQ(m.mem.svcs, reference.mem.svcs);
            EXPECT_EQ(m.mem.exceptions, reference.mem.exceptions);
        }
    }
}

} // namespace

namespace {

// Code over more than 512 pages: each page adds and branches to the next.
const char *wide_program = R"(
    .syntax unified
    .section .text.start
    .arm
    .global _start
_start:
    ldr     r8, =40
    mov     r0, #0
outer:
    .rept   600
    add     r0, r0, #1
    eor     r1, r0, r0, lsl #3
    add     r2, r2, r1
    b       1f
    .balign 4096
1:
    .endr
    subs    r8, r8, #1
    bne     outer
    and     r0, r2, #0xff
    mov     r7, #1
    svc     #0
    .ltorg
)";

constexpr u32 wide_memory = 0x300000;

// A Thumb-heavy loop: word copies, halfword loads, compares and calls.
const char *thumb_heavy_program = R"(
    .syntax unified
    .section .text.start
    .arm
    .global _start
_start:
    adr     r0, main + 1
    bx      r0
    .thumb
    .thumb_func
main:
    ldr     r6, =20000
1:  ldr     r0, =src
    ldr     r1, =dst
    movs    r2, #16
    bl      copy
    ldr     r0, =src
    movs    r3, #0
    movs    r4, #0
2:  lsls    r5, r4, #1
    ldrh    r5, [r0, r5]
    adds    r3, r3, r5
    adds    r4, r4, #1
    cmp     r4, #16
    bne     2b
    subs    r6, r6, #1
    bne     1b
    movs    r0, r3
    movs    r7, #1
    svc     #0
    .thumb_func
copy:
    push    {r4, r5, lr}
3:  ldr     r4, [r1, #0]
    ldr     r5, [r0, #0]
    str     r5, [r1, #0]
    adds    r0, r0, #4
    adds    r1, r1, #4
    subs    r2, r2, #1
    bne     3b
    pop     {r4, r5, pc}
    .ltorg
    .data
src:    .space 64, 3
dst:    .space 64
)";

double measure(machine &m, const std::string &path, u64 &instructions) {
    if (!test::start_guest(*m.cpu, m.mem, path)) {
        return 0;
    }
    const auto begin = std::chrono::steady_clock::now();
    const auto result = test::run_guest(*m.cpu, m.mem, 100000, 2000000000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    instructions = result.instructions;
    return seconds > 0 ? static_cast<double>(result.instructions) / seconds : 0;
}

// Speed figures, not a check: run with --gtest_also_run_disabled_tests.
TEST(corvane_speed, DISABLED_ratios_to_dynarmic_and_without_fast_paths) {
    const std::string wide = build_program("wide", wide_program);
    const std::string arm_fast = build_program("arm_fast", arm_program);
    const std::string thumb_heavy = build_program("thumb_heavy", thumb_heavy_program);
    const std::pair<const char *, std::string> programs[] = {
        {"ARM kernels (C)", test::guest_program_path("kernel_bench.elf")},
        {"Thumb memset/memcpy", test::guest_program_path("thumb_mem.elf")},
        {"Thumb loops", thumb_heavy},
        {"branchy", test::guest_program_path("branchy.elf")},
        {"fill loop and blocks", arm_fast},
        {"code over 600 pages", wide},
    };
    for (const auto &[name, path] : programs) {
        u64 n_dyn = 0, n_on = 0, n_off = 0;
        machine dyn(arm_emulator_dynarmic, true, nullptr, wide_memory);
        const double d = measure(dyn, path, n_dyn);
        machine on(arm_emulator_corvane, true, nullptr, wide_memory);
        const double a = measure(on, path, n_on);
        const corvane::switches off{false, false, false, false, false};
        machine none(arm_emulator_corvane, true, &off, wide_memory);
        const double z = measure(none, path, n_off);
        std::printf("%-22s corvane %.1f M/s = %.3f of Dynarmic (%.1f M/s); all fast paths off = %.3f of on\n", name,
            a / 1e6, d > 0 ? a / d : 0, d / 1e6, a > 0 ? z / a : 0);
        for (const auto &c : configurations) {
            machine one(arm_emulator_corvane, true, &c.sw, wide_memory);
            u64 n = 0;
            const double s = measure(one, path, n);
            std::printf("    %-16s %.3f of all on\n", c.name, a > 0 ? s / a : 0);
        }
    }
}

} // namespace

namespace {

// More code pages than the cache holds: the pages are dropped and rebuilt on the way.
TEST(corvane_page_cache, code_over_more_than_512_pages_runs_as_on_dynarmic) {
    std::string source = wide_program;
    source.replace(source.find("=40"), 3, "=3");
    const std::string path = build_program("wide_short", source.c_str());
    ASSERT_FALSE(path.empty());
    machine reference(arm_emulator_dynarmic, true, nullptr, wide_memory);
    ASSERT_TRUE(test::start_guest(*reference.cpu, reference.mem, path));
    test::run_guest(*reference.cpu, reference.mem, 100000, 10000000);
    ASSERT_TRUE(reference.mem.exit_code);
    core::thread_context expected;
    reference.cpu->save_context(expected);
    for (const auto &c : {configurations[0], configurations[6]}) {
        machine m(arm_emulator_corvane, true, &c.sw, wide_memory);
        ASSERT_TRUE(test::start_guest(*m.cpu, m.mem, path));
        const auto result = test::run_guest(*m.cpu, m.mem, 100000, 10000000);
        EXPECT_EQ(m.mem.exit_code, reference.mem.exit_code) << c.name;
        EXPECT_EQ(result.instructions, 2u + 3 * (600 * 4 + 2) + 3) << c.name;
        core::thread_context ctx;
        m.cpu->save_context(ctx);
        for (const auto &d : test::compare_contexts(expected, ctx, test::cpsr_compared_bits, true)) {
            ADD_FAILURE() << c.name << ": " << d;
        }
    }
}

} // namespace
