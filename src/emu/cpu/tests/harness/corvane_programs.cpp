/*
 * Holds ARM and Thumb guest programs as assembly text, turns them into ELF files by running the
 * cross tools through the shell, and wires up an engine with memory to run them on. A build gives
 * back the path of an ELF file, which load_elf() can place in the memory of an engine_machine. The
 * build functions share one temporary folder named after the process id; a static object deletes
 * it at normal exit, so returned paths are good until then. The table at the end lists the switch
 * settings to run a program under.
 */
#include "harness/corvane_programs.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace tavrin::arm::test {

// The closing checksum folds the buffers and r9 to r11 together, so a slip in an earlier block can
// show up in the four bytes written out. Code and data are placed for their page offsets. STMDB
// starts at edge + 16 and pushes nine registers, 36 bytes, so 20 of them land below the page line.
// In edge_stub, 0xFF6 bytes of padding and four halfword instructions put the BL at offset 0xFFE,
// with its second half on the next page; adding an instruction before it moves it off the
// boundary.
const char *const fast_path_program = R"(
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

// The word at data goes from 41 to 42 and r3 becomes 5 before the undefined halfword at t + 2, so
// a test can check that work done ahead of the exception is kept. The + 1 in the ADR sets bit 0 of
// the address, which makes BX switch to Thumb state.
const char *const undefined_program = R"(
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

// A repeat ends with a branch over the padding that .balign adds, so the padding is not run and
// the next repeat starts on a new page. The repeats take 600 * 4096 = 0x258000 bytes, and with the
// tail they must fit in wide_memory_size (0x300000); check that again when raising the count. r0
// grows by 600 a pass and ends at 24000.
const char *const wide_program = R"(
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

// The exit code can be worked out by hand: src is filled with byte 3, so a halfword is 0x0303 =
// 771 and sixteen of them add up to 12336. r3 restarts at 0 in each of the 20000 passes, so the
// pass count does not change the result. copy moves r0 and r1 forward and counts r2 down to 0,
// which is why the loop loads them afresh; r6 survives because copy leaves it alone.
const char *const thumb_loops_program = R"(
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

namespace {

// The cross tools lie beside the objdump the build found.
std::string tool(const char *name) {
    const std::string objdump = TAVRIN_ARM_OBJDUMP;
    // Cuts at the last "objdump", so a folder with that word in its name does no harm:
    // /opt/objdump/arm-none-eabi-objdump gives the prefix /opt/objdump/arm-none-eabi-, and "as" is
    // added to it.
    return objdump.substr(0, objdump.rfind("objdump")) + name;
}

// The guest programs' sources and linker script, beside this file.
// From the build, not __FILE__: a compiler cache may hand the compiler a
// relative source path.
std::filesystem::path guest_sources() { return TAVRIN_CPU_GUEST_SOURCES; }

// The process id keeps test processes that run side by side from overwriting or deleting each
// other's files.
std::filesystem::path program_folder() {
    return std::filesystem::temp_directory_path() / fmt::format("corvane_programs_{}", getpid());
}

// The programs' folder goes when the process ends.
struct program_folder_remover {
    ~program_folder_remover() {
        // With an error_code, remove_all reports a failure there instead of throwing, and a throw
        // out of a destructor would end the process.
        std::error_code ec;
        std::filesystem::remove_all(program_folder(), ec);
    }
} remove_programs_at_exit;

// The quotes keep a path with spaces as one shell word. The path itself must hold no single quote,
// and that goes for the program names passed in too.
std::string quoted(const std::filesystem::path &p) { return fmt::format("'{}'", p.string()); }

} // namespace

// The name picks the files, so building again under the same name replaces the earlier ELF file.
std::string build_program(const std::string &name, const std::string &source) {
    const auto dir = program_folder();
    std::error_code ec;
    // The error is not looked at here: without the folder the source cannot be written, the
    // assembler fails and the caller gets the empty path.
    std::filesystem::create_directories(dir, ec);
    const auto src = dir / (name + ".s");
    const auto obj = dir / (name + ".o");
    const auto elf = dir / (name + ".elf");
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the assembler opens it. A named stream would still hold unwritten text when the
    // command runs.
    std::ofstream(src) << source;
    // The && stops the linker from running when the assembler fails, and the shell then hands back
    // the assembler's status.
    const std::string cmd = fmt::format("'{}' -mcpu=arm1176jzf-s -mfpu=vfp -o {} {} && '{}' -T {} -o {} {}", tool("as"),
        quoted(obj), quoted(src), tool("ld"), quoted(guest_sources() / "guest.ld"), quoted(elf), quoted(obj));
    if (std::system(cmd.c_str()) != 0) {
        return "";
    }
    return elf.string();
}

// Compiles and links in one gcc call from sources in the guest folder, so nothing is written
// first. The pass count is fixed at compile time; use another name to keep two counts side by
// side.
std::string build_thumb_kernel(const std::string &name, u32 iterations) {
    const auto dir = program_folder();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const auto elf = dir / (name + ".elf");
    const auto g = guest_sources();
    // The u suffix makes the count an unsigned literal, so 1000 becomes 1000u and values above the
    // int range keep their type.
    const std::string cmd = fmt::format("'{}' -O2 -mthumb -march=armv6 -mfloat-abi=soft -ffreestanding -fno-builtin "
                                        "-nostdlib -static -DKERNEL_ITERATIONS={}u -T {} -o {} {} {} {}",
        tool("gcc"), iterations, quoted(g / "guest.ld"), quoted(elf), quoted(g / "kernel_start.s"),
        quoted(g / "kernel_main.c"), quoted(g / "kernel.c"));
    if (std::system(cmd.c_str()) != 0) {
        return "";
    }
    return elf.string();
}

// The callbacks installed here hold the addresses of mem and the core, so the machine must stay
// where it was built and not be moved.
engine_machine::engine_machine(arm_emulator_type type, bool fill_tlb, const corvane::switches *sw, u32 memory_size)
    : mem(guest_memory_base, memory_size) {
    // The core takes a raw pointer to the monitor, so the monitor comes first. Members are
    // destroyed in reverse order, which lets the monitor outlive the core.
    monitor = create_exclusive_monitor(type, 1);
    cpu = create_core(monitor.get(), type);
    mem.attach(*cpu);
    mem.attach(*monitor);
    mem.fill_tlb = fill_tlb;
    // A null sw leaves the core with the switches it was created with.
    if (sw) {
        corvane::set_switches(*cpu, *sw);
    }
}

// The values are positional: Thumb runner, ARM runner, pair fusion, block fusion, word loops.
// all_on() takes the first row and all_off() the last, so new rows go between them. The count must
// match the rows: with too large a count the array ends in an empty row with a null name, and
// all_off() would return that one.
const std::array<switch_configuration, 7> switch_configurations = {{
    {"all on", {}},
    {"no Thumb runner", {false, true, true, true, true}},
    {"no ARM runner", {true, false, true, true, true}},
    {"no pair fusion", {true, true, false, true, true}},
    {"no block fusion", {true, true, true, false, true}},
    {"no word loops", {true, true, true, true, false}},
    {"all off", {false, false, false, false, false}},
}};

} // namespace tavrin::arm::test
