// The built-in 256-colour tables and the readers of the phone's own table.
// The readers look at guest library code given as a host copy: every word
// they read is first checked to lie inside that copy.
#include <services/fbs/palette.h>

#include <common/byte_reader.h>

#include <cstring>

namespace tavrin::epoc {

namespace {

// Produces 256-entry colour tables in two ways: computed from a six-level colour cube plus fixed
// extras, or copied out of library code once the instructions that load the table's address are
// recognised. The recognisers decode ARM and Thumb words without running them, find the literal
// that holds the table's address, and hand it to code_view, which follows it and copies 1024
// bytes. An unmatched sequence or an address outside the copy gives an empty optional. Only the
// two built-in tables outlive a call.
constexpr u32 cube(u32 k) {
    return ((k % 6) * 0x33) | (((k / 6) % 6) * 0x33) << 8 | ((k / 36) * 0x33) << 16;
}

constexpr u32 old_extras[40] = {0x111111, 0x222222, 0x444444, 0x555555, 0x777777, 0x000011, 0x000022, 0x000044,
    0x000055, 0x000077, 0x001100, 0x002200, 0x004400, 0x005500, 0x007700, 0x110000, 0x220000, 0x440000, 0x550000,
    0x770000, 0x880000, 0xAA0000, 0xBB0000, 0xDD0000, 0xEE0000, 0x008800, 0x00AA00, 0x00BB00, 0x00DD00, 0x00EE00,
    0x000088, 0x0000AA, 0x0000BB, 0x0000DD, 0x0000EE, 0x888888, 0xAAAAAA, 0xBBBBBB, 0xDDDDDD, 0xEEEEEE};

constexpr u32 new_extras[41] = {0xDD00DD, 0xEEEEEE, 0xDDDDDD, 0xBBBBBB, 0xAAAAAA, 0x888888, 0x777777, 0x555555,
    0x444444, 0x222222, 0x111111, 0xEECCFF, 0x99BBFF, 0x88AAFF, 0x77AAFF, 0x55AAFF, 0x44AAFF, 0x33AAFF, 0x11AAFF,
    0x00AAFF, 0x2299FF, 0x1166FF, 0x0066EE, 0x1166EE, 0x1166DD, 0x1166CC, 0x1166BB, 0xFEFEFE, 0x110000, 0x11BBFF,
    0xFEFEFE, 0xFEFEFE, 0xFEFEFE, 0xFEFEFE, 0x00EEFF, 0x0000DD, 0xFF7700, 0x00EE00, 0x339900, 0xCC3300, 0xFFFFFF};

// Both tables' extras are listed as the entries hold them, 0xBBGGRR.
palette_256 make_old_palette() {
    palette_256 p{};
    for (u32 i = 0; i < 108; i++) {
        p[i] = cube(i);
    }
    for (u32 i = 0; i < 40; i++) {
        p[108 + i] = old_extras[i];
    }
    // The cube resumes where the extras split it: entry 148 is cube(108), 0x990000, and entry 255
    // is cube(215), white.
    for (u32 i = 148; i < 256; i++) {
        p[i] = cube(i - 40);
    }
    return p;
}

palette_256 make_new_palette() {
    palette_256 p{};
    // Here red varies slowest and the levels fall, so entry 1 is 0xCCFFFF. The loop skips both
    // ends of the cube: black is entry 0, left zero by the initialiser, and white comes last in
    // the extras, at 255.
    for (u32 i = 1; i < 215; i++) {
        const u32 r = 0xFF - (i / 36) * 0x33;
        const u32 g = 0xFF - ((i / 6) % 6) * 0x33;
        const u32 b = 0xFF - (i % 6) * 0x33;
        p[i] = r | (g << 8) | (b << 16);
    }
    for (u32 i = 0; i < 41; i++) {
        p[215 + i] = new_extras[i];
    }
    return p;
}

// A guest address range inside the library's code.
struct code_view {
    const u8 *code;
    u32 size;
    u32 address;

    bool has(u32 at, u32 bytes) const {
        // In 64 bits the sum below cannot wrap for an address near the top of the range; an `at`
        // below the base is refused by the first comparison.
        const u64 off = static_cast<u64>(at) - address;
        return at >= address && off + bytes <= size;
    }
    std::optional<u32> word(u32 at) const {
        if (!has(at, 4)) {
            return std::nullopt;
        }
        return common::load_le<u32>(code + (at - address));
    }
    std::optional<u16> half(u32 at) const {
        if (!has(at, 2)) {
            return std::nullopt;
        }
        return common::load_le<u16>(code + (at - address));
    }
    // The table whose address is the literal at `literal`.
    std::optional<palette_256> table_at_literal(u32 literal) const {
        const auto table = word(literal);
        if (!table || (*table & 3) != 0 || !has(*table, 1024)) {
            return std::nullopt;
        }
        palette_256 p{};
        std::memcpy(p.data(), code + (*table - address), 1024);
        return p;
    }
};

constexpr u32 arm_bx_lr = 0xE12FFF1E;
constexpr u32 arm_mov_pc_lr = 0xE1A0F00E;
constexpr u16 thumb_bx_lr = 0x4770;

bool is_arm_return(u32 w) { return w == arm_bx_lr || w == arm_mov_pc_lr; }

bool is_bare_return(const code_view &v, u32 function) {
    // Bit 0 of a function address marks Thumb code and is cleared before reading.
    if (function & 1) {
        const auto h = v.half(function & ~1u);
        return h && *h == thumb_bx_lr;
    }
    const auto w = v.word(function);
    return w && is_arm_return(*w);
}

// A Thumb "LDR R0, [PC, #n]" at `at`: the address of its literal.
std::optional<u32> thumb_ldr_r0_literal(const code_view &v, u32 at) {
    const auto h = v.half(at);
    if (!h || (*h >> 8) != 0x48) {
        return std::nullopt;
    }
    // Thumb's PC reads as the instruction plus 4, rounded down to a word: 0x4803 at 0x1002 gives
    // 0x1000 + 12 + 4 = 0x1010.
    return (at & ~3u) + (*h & 0xFFu) * 4 + 4;
}

// Thumb code that jumps through a table indexed by its argument: the table's
// first case loads the palette.
std::optional<u32> thumb_switch_literal(const code_view &v, u32 a) {
    // LSL R0,R0,#2; LDR R1,[PC,#n]; ADD R0,R0,R1; LDR R0,[R0]; MOV PC,R0. Only the load's low
    // byte, its offset, may vary.
    static constexpr u16 pattern[5] = {0x0080, 0x4900, 0x1840, 0x6800, 0x4687};
    for (u32 step = 0; step + 10 <= 96; step += 2) {
        const u32 at = a + step;
        bool match = true;
        for (u32 i = 0; i < 5 && match; ++i) {
            const auto h = v.half(at + i * 2);
            match = h && (i == 1 ? (*h & 0xFF00u) == pattern[i] : *h == pattern[i]);
        }
        if (!match) {
            continue;
        }
        // The first match decides: a failure from here on ends the search.
        const u32 ldr_at = at + 2;
        const u32 literal = ((ldr_at + 4) & ~3u) + (*v.half(ldr_at) & 0xFFu) * 4;
        const auto jump_table = v.word(literal);
        if (!jump_table) {
            return std::nullopt;
        }
        const auto first_case = v.word(*jump_table);
        if (!first_case) {
            return std::nullopt;
        }
        return thumb_ldr_r0_literal(v, *first_case & ~1u);
    }
    return std::nullopt;
}

} // namespace

const palette_256 &builtin_palette_256(bool new_palette) {
    static const palette_256 old_table = make_old_palette();
    static const palette_256 new_table = make_new_palette();
    return new_palette ? new_table : old_table;
}

std::optional<palette_256> read_rom_palette_256(const u8 *code, u32 code_size, u32 code_address, u32 function_a,
    u32 function_b) {
    if (!code) {
        return std::nullopt;
    }
    const code_view v{code, code_size, code_address};
    std::optional<u32> literal;
    if (is_bare_return(v, function_b)) {
        if (function_a & 1) {
            const u32 a = function_a & ~1u;
            const auto second = v.half(a + 2);
            if (second && *second == thumb_bx_lr) {
                literal = thumb_ldr_r0_literal(v, a);
            }
        } else {
            const auto w = v.word(function_a);
            const auto second = v.word(function_a + 4);
            // LDR R0,[PC,#±n] then a return. The mask drops the 12-bit offset and bit 23, which
            // gives the offset's sign; ARM's PC reads 8 ahead, so 0xE59F0004 names function_a +
            // 12.
            if (w && second && (*w & 0xFF7FF000u) == 0xE51F0000u && is_arm_return(*second)) {
                const u32 offset = *w & 0xFFFu;
                literal = (*w & (1u << 23)) ? function_a + 8 + offset : function_a + 8 - offset;
            }
        }
    } else if ((function_a & 1) && function_a < 0xFFFFFFA0u) {
        literal = thumb_switch_literal(v, function_a & ~1u);
    }
    if (!literal) {
        return std::nullopt;
    }
    return v.table_at_literal(*literal);
}

std::optional<palette_256> read_rom_gdi_palette_256(const u8 *code, u32 code_size, u32 code_address,
    u32 function) {
    if (!code || (function & 3) != 0) {
        return std::nullopt;
    }
    const code_view v{code, code_size, code_address};
    // After LDR R3,[PC,#n], these scale the index by 4, mask it with 0x3FC, load from R3 and
    // return: index 300 reads entry 44.
    static constexpr u32 body[4] = {0xE1A00100, 0xE2000FFF, 0xE7930000, 0xE12FFF1E};
    const auto first = v.word(function);
    // Five words are checked here, so the loop may dereference each word unchecked.
    if (!first || (*first >> 12) != 0xE59F3u || !v.has(function, 20)) {
        return std::nullopt;
    }
    for (u32 i = 0; i < 4; ++i) {
        if (*v.word(function + 4 + i * 4) != body[i]) {
            return std::nullopt;
        }
    }
    return v.table_at_literal(function + 8 + (*first & 0xFFFu));
}

} // namespace tavrin::epoc
