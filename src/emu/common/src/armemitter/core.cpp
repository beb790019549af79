#include <common/armemitter/armx_emitter.h>

#include <cstdint>
#include <cstdlib>

namespace tavrin::common::armgen {

namespace {
constexpr u32 bkpt0_word = 0xE1200070;
constexpr s64 branch_reach = 0x1FFFFFF;

s64 distance(const void *from, const void *to) {
    return static_cast<s64>(reinterpret_cast<std::uintptr_t>(to) - reinterpret_cast<std::uintptr_t>(from));
}

bool in_branch_range(s64 d) {
    return d >= -branch_reach && d <= branch_reach;
}

u32 branch_offset_bits(s64 d) {
    return static_cast<u32>(d >> 2) & 0x00FFFFFF;
}
} // namespace

const char *arm_reg_as_string(arm_reg reg) {
    static const char *const names[96] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11",
        "r12", "r13", "r14", "PC", "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11", "s12",
        "s13", "s14", "s15", "s16", "s17", "s18", "s19", "s20", "s21", "s22", "s23", "s24", "s25", "s26", "s27", "s28",
        "s29", "s30", "s31", "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10", "d11", "d12", "d13",
        "d14", "d15", "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", "d25", "d26", "d27", "d28", "d29",
        "d30", "d31", "q0", "q1", "q2", "q3", "q4", "q5", "q6", "q7", "q8", "q9", "q10", "q11", "q12", "q13", "q14",
        "q15"};
    const int v = static_cast<int>(reg);
    if (v < 0 || v >= 96) {
        return "(bad)";
    }
    return names[v];
}

armx_emitter::armx_emitter(u8 *code_ptr)
    : code(code_ptr) {
}

armx_emitter::~armx_emitter() = default;

void armx_emitter::store32(u8 *at, u32 word) {
    at[0] = static_cast<u8>(word);
    at[1] = static_cast<u8>(word >> 8);
    at[2] = static_cast<u8>(word >> 16);
    at[3] = static_cast<u8>(word >> 24);
}

u32 armx_emitter::read32(const u8 *at) const {
    return static_cast<u32>(at[0]) | (static_cast<u32>(at[1]) << 8) | (static_cast<u32>(at[2]) << 16) |
           (static_cast<u32>(at[3]) << 24);
}

void armx_emitter::write32(u32 word) {
    store32(code, word);
    code += 4;
}

void armx_emitter::set_code_pointer(u8 *ptr) {
    code = ptr;
}

const u8 *armx_emitter::get_code_pointer() const {
    return code;
}

u8 *armx_emitter::get_writeable_code_ptr() {
    return code;
}

void armx_emitter::set_cc(cc_flags cc) {
    condition = static_cast<u32>(cc) << 28;
}

void armx_emitter::reserve_codespace(u32 bytes) {
    for (u32 i = 0; i < bytes / 4; i++) {
        write32(bkpt0_word);
    }
}

const u8 *armx_emitter::align_code16() {
    const auto at = reinterpret_cast<std::uintptr_t>(code);
    reserve_codespace(static_cast<u32>((16 - (at & 15)) & 15));
    return code;
}

const u8 *armx_emitter::align_code_page() {
    const auto at = reinterpret_cast<std::uintptr_t>(code);
    reserve_codespace(static_cast<u32>((4096 - (at & 4095)) & 4095));
    return code;
}

void armx_emitter::flush_icache() {
}

void armx_emitter::flush_icache_section(u8 *start, u8 *end) {
}

void armx_emitter::NOP(int count) {
    for (int i = 0; i < count; i++) {
        write32(condition | 0x01A00000);
    }
}

void armx_emitter::SETEND(bool big_endian) {
    write32(big_endian ? 0xF1010200 : 0xF1010000);
}

void armx_emitter::BKPT(u16 imm) {
    write32(condition | 0x01200070 | (imm & 0xFu) | (static_cast<u32>(imm >> 4) << 8));
}

void armx_emitter::YIELD() {
    write32(condition | 0x0320F001);
}

void armx_emitter::B(arm_reg rm) {
    write32(condition | 0x012FFF10 | (static_cast<u32>(rm) & 0xF));
}

void armx_emitter::BL(arm_reg rm) {
    write32(condition | 0x012FFF30 | (static_cast<u32>(rm) & 0xF));
}

void armx_emitter::write_branch(const void *target, u32 base, u32 cond, const char *what) {
    const s64 d = distance(code + 8, target);
    if (!in_branch_range(d)) {
        // what is one of the three branch names; each has its own text
        if (what[0] == 'B' && what[1] == 'L') {
            LOG_ERROR(common, "BL out of range ({} calls {})", static_cast<const void *>(code), target);
        } else if (what[1] == '_') {
            LOG_ERROR(common, "B_CC out of range ({} calls {})", static_cast<const void *>(code), target);
        } else {
            LOG_ERROR(common, "B out of range ({} calls {})", static_cast<const void *>(code), target);
        }
    }
    write32(cond | base | branch_offset_bits(d));
}

void armx_emitter::B(const void *target) {
    write_branch(target, 0x0A000000, condition, "B");
}

void armx_emitter::BL(const void *target) {
    write_branch(target, 0x0B000000, condition, "BL");
}

void armx_emitter::B_CC(cc_flags cc, const void *target) {
    write_branch(target, 0x0A000000, static_cast<u32>(cc) << 28, "B_CC");
}

bool armx_emitter::BLInRange(const void *target) const {
    const s64 d = distance(code + 8, target);
    return (d & 1) == 0 && in_branch_range(d);
}

void armx_emitter::quick_call_function(arm_reg scratch, const void *func) {
    if (BLInRange(func)) {
        BL(func);
    } else {
        MOVI2R(scratch, static_cast<u32>(reinterpret_cast<std::uintptr_t>(func)), true);
        BL(scratch);
    }
}

fixup_branch armx_emitter::B() {
    fixup_branch branch{code, condition, false};
    write32(condition | 0x01A00000);
    return branch;
}

fixup_branch armx_emitter::BL() {
    fixup_branch branch{code, condition, true};
    write32(condition | 0x01A00000);
    return branch;
}

fixup_branch armx_emitter::B_CC(cc_flags cc) {
    fixup_branch branch{code, static_cast<u32>(cc) << 28, false};
    write32(condition | 0x01A00000);
    return branch;
}

fixup_branch armx_emitter::BL_CC(cc_flags cc) {
    fixup_branch branch{code, static_cast<u32>(cc) << 28, true};
    write32(condition | 0x01A00000);
    return branch;
}

void armx_emitter::set_jump_target(const fixup_branch &branch) {
    const s64 d = distance(branch.position + 8, code);
    if (!in_branch_range(d)) {
        LOG_ERROR(common, "SetJumpTarget out of range ({} calls {})", static_cast<const void *>(code),
                  static_cast<const void *>(branch.position));
    }
    store32(branch.position, branch.condition | (branch.link ? 0x0B000000 : 0x0A000000) | branch_offset_bits(d));
}

void armx_emitter::write_register_list(u32 base, int count, va_list args) {
    u32 mask = 0;
    for (int i = 0; i < count; i++) {
        const int reg = va_arg(args, int);
        mask |= 1u << (static_cast<u32>(reg) % 32);
    }
    write32(condition | base | (mask & 0xFFFF));
}

void armx_emitter::PUSH(int count, ...) {
    va_list args;
    va_start(args, count);
    write_register_list(0x092D0000, count, args);
    va_end(args);
}

void armx_emitter::POP(int count, ...) {
    va_list args;
    va_start(args, count);
    write_register_list(0x08BD0000, count, args);
    va_end(args);
}

void armx_emitter::add_new_lit(u32 value) {
    literal_pool.push_back(literal_entry{nullptr, code, value});
}

void armx_emitter::flush_lit_pool() {
    for (std::size_t i = 0; i < literal_pool.size(); i++) {
        literal_entry &entry = literal_pool[i];
        for (std::size_t j = 0; j < i; j++) {
            if (literal_pool[j].value == entry.value) {
                entry.slot = literal_pool[j].slot;
                break;
            }
        }
        if (!entry.slot) {
            entry.slot = code;
            write32(entry.value);
        }
        const s32 off = static_cast<s32>(distance(entry.load_address + 8, entry.slot));
        const u32 magnitude = off < 0 ? static_cast<u32>(-static_cast<s64>(off)) : static_cast<u32>(off);
        if (magnitude > 0xFFF) {
            LOG_ERROR(common, "Literal at {} is out of reach of its load at {}", static_cast<const void *>(entry.slot),
                      static_cast<const void *>(entry.load_address));
        }
        const u32 patch = (magnitude & 0xFFF) | (off >= 0 ? (1u << 23) : 0);
        store32(entry.load_address, read32(entry.load_address) | patch);
    }
    literal_pool.clear();
}

void armx_emitter::LDRLIT(arm_reg rt, u32 offset, bool add) {
    write32(condition | 0x051F0000 | (add ? (1u << 23) : 0) | ((static_cast<u32>(rt) & 0xF) << 12) | (offset & 0xFFF));
}

} // namespace tavrin::common::armgen
