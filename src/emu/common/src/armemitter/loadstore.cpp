#include <common/armemitter/armx_emitter.h>

namespace tavrin::common::armgen {

namespace {
struct store_row {
    const char *name;
    int ops[4];
};

constexpr store_row store_rows[8] = {
    {"STR", {0x40, 0x60, 0x60, -1}},
    {"LDR", {0x41, 0x61, 0x61, -1}},
    {"STRB", {0x44, 0x64, 0x64, -1}},
    {"LDRB", {0x45, 0x65, 0x65, -1}},
    {"STRH", {0x04, 0x00, -1, -1}},
    {"LDRH", {0x05, 0x01, -1, -1}},
    {"LDRSB", {0x05, 0x01, -1, -1}},
    {"LDRSH", {0x05, 0x01, -1, -1}},
};

constexpr u32 bkpt2_word = 0x01200072;

u32 register_mask(int count, va_list args) {
    u32 mask = 0;
    for (int i = 0; i < count; i++) {
        const int reg = va_arg(args, int);
        mask |= 1u << (static_cast<u32>(reg) % 32);
    }
    return mask & 0xFFFF;
}
} // namespace

void armx_emitter::write_store_op(u32 row, arm_reg rt, arm_reg rn, operand2 offset, bool reg_add, bool index,
                                  bool write_back) {
    const store_row &entry_row = store_rows[row & 7];
    const u32 kind = static_cast<u32>(offset.kind);
    const int entry = kind < 4 ? entry_row.ops[kind] : -1;
    if (entry < 0) {
        LOG_ERROR(common, "{} does not support {}", entry_row.name, kind);
    }
    const bool misc = (row & 7) >= 4;

    u32 data = 0;
    bool add = reg_add;
    switch (offset.kind) {
    case operand2_kind::immediate: {
        const s32 value = static_cast<s32>(offset.value);
        const u32 magnitude = value < 0 ? 0u - static_cast<u32>(value) : static_cast<u32>(value);
        add = value >= 0;
        if (misc) {
            data = (((magnitude >> 4) & 0xF) << 8) | (magnitude & 0xF);
        } else {
            data = magnitude & 0xFFF;
        }
        break;
    }
    case operand2_kind::reg:
        data = offset.get_data();
        break;
    case operand2_kind::imm_shifted_reg:
        if (misc) {
            write32(condition | bkpt2_word);
            return;
        }
        data = offset.get_data();
        break;
    default:
        write32(condition | bkpt2_word);
        return;
    }

    if (misc) {
        const u32 r = row & 7;
        data |= 0x90;
        if (r == 6 || r == 7) {
            data |= 0x40;
        }
        if (r == 4 || r == 5 || r == 7) {
            data |= 0x20;
        }
    }

    write32(condition | (static_cast<u32>(entry) << 20) | (index ? (1u << 24) : 0) | (add ? (1u << 23) : 0) |
            (write_back ? (1u << 21) : 0) | ((static_cast<u32>(rn) & 0xF) << 16) |
            ((static_cast<u32>(rt) & 0xF) << 12) | data);
}

void armx_emitter::STR(arm_reg rt, arm_reg rn, operand2 offset, bool reg_add, bool index, bool write_back) {
    write_store_op(0, rt, rn, offset, reg_add, index, write_back);
}
void armx_emitter::LDR(arm_reg rt, arm_reg rn, operand2 offset, bool reg_add, bool index, bool write_back) {
    write_store_op(1, rt, rn, offset, reg_add, index, write_back);
}
void armx_emitter::STRB(arm_reg rt, arm_reg rn, operand2 offset, bool reg_add, bool index, bool write_back) {
    write_store_op(2, rt, rn, offset, reg_add, index, write_back);
}
void armx_emitter::LDRB(arm_reg rt, arm_reg rn, operand2 offset, bool reg_add, bool index, bool write_back) {
    write_store_op(3, rt, rn, offset, reg_add, index, write_back);
}
void armx_emitter::STRH(arm_reg rt, arm_reg rn, operand2 offset, bool reg_add, bool index, bool write_back) {
    write_store_op(4, rt, rn, offset, reg_add, index, write_back);
}
void armx_emitter::LDRH(arm_reg rt, arm_reg rn, operand2 offset, bool reg_add, bool index, bool write_back) {
    write_store_op(5, rt, rn, offset, reg_add, index, write_back);
}
void armx_emitter::LDRSB(arm_reg rt, arm_reg rn, operand2 offset, bool reg_add, bool index, bool write_back) {
    write_store_op(6, rt, rn, offset, reg_add, index, write_back);
}
void armx_emitter::LDRSH(arm_reg rt, arm_reg rn, operand2 offset, bool reg_add, bool index, bool write_back) {
    write_store_op(7, rt, rn, offset, reg_add, index, write_back);
}

void armx_emitter::write_reg_store_op(u32 op, arm_reg rn, bool write_back, u16 reg_list) {
    write32(condition | (op << 20) | (write_back ? (1u << 21) : 0) | ((static_cast<u32>(rn) & 0xF) << 16) | reg_list);
}

#define TAVRIN_BLOCK_TRANSFER(base)                                                                          \
    va_list args;                                                                                            \
    va_start(args, count);                                                                                   \
    const u32 mask = register_mask(count, args);                                                             \
    va_end(args);                                                                                            \
    write32((base) | condition | (write_back ? (1u << 21) : 0) | ((static_cast<u32>(rn) & 0xF) << 16) | mask)

void armx_emitter::STMFD(arm_reg rn, bool write_back, int count, ...) {
    TAVRIN_BLOCK_TRANSFER(0x09000000u);
}

void armx_emitter::LDMFD(arm_reg rn, bool write_back, int count, ...) {
    TAVRIN_BLOCK_TRANSFER(0x08900000u);
}

void armx_emitter::STMIA(arm_reg rn, bool write_back, int count, ...) {
    TAVRIN_BLOCK_TRANSFER(0x08800000u);
}

void armx_emitter::LDMIA(arm_reg rn, bool write_back, int count, ...) {
    TAVRIN_BLOCK_TRANSFER(0x08900000u);
}

void armx_emitter::STM(arm_reg rn, bool add, bool before, bool write_back, int count, ...) {
    TAVRIN_BLOCK_TRANSFER((before ? 0x09000000u : 0x08000000u) | (add ? (1u << 23) : 0));
}

void armx_emitter::LDM(arm_reg rn, bool add, bool before, bool write_back, int count, ...) {
    TAVRIN_BLOCK_TRANSFER((before ? 0x09000000u : 0x08000000u) | (add ? (1u << 23) : 0) | (1u << 20));
}

#undef TAVRIN_BLOCK_TRANSFER

void armx_emitter::STMBitmask(arm_reg rn, bool add, bool before, bool write_back, u16 mask) {
    write32((before ? 0x09000000u : 0x08000000u) | (add ? (1u << 23) : 0) | condition | (write_back ? (1u << 21) : 0) |
            ((static_cast<u32>(rn) & 0xF) << 16) | mask);
}

void armx_emitter::LDMBitmask(arm_reg rn, bool add, bool before, bool write_back, u16 mask) {
    write32((before ? 0x09000000u : 0x08000000u) | (add ? (1u << 23) : 0) | (1u << 20) | condition |
            (write_back ? (1u << 21) : 0) | ((static_cast<u32>(rn) & 0xF) << 16) | mask);
}

} // namespace tavrin::common::armgen
