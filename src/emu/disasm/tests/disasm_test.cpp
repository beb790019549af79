/*
 * Tests the text disassembler and the control-flow analyser on small pieces of hand-encoded guest
 * code. The analyser tests put words or halfwords into a sparse memory, hand its reader to
 * make_analyser, and then check either single decoded instructions or the functions, blocks and
 * sizes that analyse finds. Besides the ordinary cases they fix behaviour that callers can trip
 * over, such as text left from the previous decode and a record shared by all instructions.
 */
#include <disasm/arm_analyser.h>
#include <disasm/disasm.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>

using namespace tavrin;
using namespace tavrin::arm;

TEST(disasm, bx_lr_in_both_modes) {
    disasm d;
    const u8 thumb[] = {0x70, 0x47};
    EXPECT_EQ(d.disassemble(thumb, sizeof(thumb), 0x1000, true), "bx lr");
    const u8 arm[] = {0x1E, 0xFF, 0x2F, 0xE1};
    // One object takes Thumb and then ARM, which works only because the mode is set on each call.
    EXPECT_EQ(d.disassemble(arm, sizeof(arm), 0x1000, false), "bx lr");
}

TEST(disasm, half_a_bl_is_data_not_a_failure) {
    disasm d;
    // 0xF000 is the first halfword of a 4-byte Thumb instruction, and the second is not there.
    const u8 half[] = {0x00, 0xF0};
    const std::string text = d.disassemble(half, sizeof(half), 0x1000, true);
    // rfind with position 0 tests whether the text starts with the string.
    EXPECT_EQ(text.rfind(".byte", 0), 0u) << text;
    EXPECT_EQ(text.find('('), std::string::npos) << text;
}

TEST(disasm, size_zero_keeps_the_previous_text_and_adds_the_error) {
    disasm d;
    const u8 arm[] = {0x1E, 0xFF, 0x2F, 0xE1};
    d.disassemble(arm, sizeof(arm), 0x1000, false);
    // With no bytes the decode fails and leaves the record alone, so the BX text of the call
    // before comes back with the error after it.
    const std::string text = d.disassemble(arm, 0, 0x1000, false);
    EXPECT_EQ(text.rfind("bx lr (", 0), 0u) << text;
    EXPECT_EQ(text.back(), ')');
}

TEST(disasm, a_fresh_failure_has_no_previous_text) {
    disasm d;
    const std::string text = d.disassemble(nullptr, 0, 0, true);
    // Two spaces: one stands in for the instruction text, the other comes before the bracket of
    // the error.
    EXPECT_EQ(text.rfind("  (", 0), 0u) << text;
}

namespace {

// Guest words at fixed addresses; everything else reads as zero.
struct word_memory {
    std::map<u32, u32> words;
    // Stores the words one after another from a word-aligned address, replacing what was there.
    void put(u32 at, std::initializer_list<u32> ws) {
        for (u32 w : ws) {
            words[at] = w;
            at += 4;
        }
    }
    // Places halfwords in little-endian order and keeps the other half of each word. F000 and F802
    // at 0x1004 give the word 0xF802F000.
    void put16(u32 at, std::initializer_list<u16> hs) {
        for (u16 h : hs) {
            u32 &w = words[at & ~3u];
            const int shift = (at & 2) ? 16 : 0;
            w = (w & ~(0xFFFFu << shift)) | (static_cast<u32>(h) << shift);
            at += 2;
        }
    }
    u32 read(u32 at) const {
        // Only exact word addresses are found, so a read at 2 past a word boundary gives 0. The
        // Thumb code in these tests therefore has its decoded instructions start on word
        // boundaries.
        auto it = words.find(at);
        return it == words.end() ? 0 : it->second;
    }
    arm_read_word_func reader() const {
        // The reader holds a pointer to this object, so the memory must outlive the analyser;
        // words put in later are seen too.
        return [this](u32 at) { return read(at); };
    }
};

} // namespace

TEST(arm_analyser, only_the_capstone_backend_exists) {
    word_memory mem;
    // The value 1 has no enumerator, so it stands for a backend that doesn't exist.
    EXPECT_EQ(make_analyser(static_cast<arm_disassembler_backend>(1), mem.reader()), nullptr);
    EXPECT_NE(make_analyser(arm_disassembler_backend_capstone, mem.reader()), nullptr);
}

TEST(arm_analyser, thumb_sizes_and_fields) {
    word_memory mem;
    mem.put16(0x1000, {0x4770, 0x0000});
    mem.put16(0x1004, {0xF000, 0xF802}); // bl 0x100c
    auto a = make_analyser(arm_disassembler_backend_capstone, mem.reader());
    // The odd address asks for Thumb; the instruction itself is at 0x1000.
    auto bx = a->next_instruction(0x1001);
    ASSERT_NE(bx, nullptr);
    EXPECT_EQ(bx->size, 2);
    EXPECT_EQ(bx->opcode, 0x4770u);
    EXPECT_EQ(bx->id, static_cast<u32>(ARM_INS_BX));
    ASSERT_EQ(bx->operands.size(), 1u);
    EXPECT_EQ(bx->operands[0].type, 1u);
    // LR comes out as index 14, not as Capstone's own register number.
    EXPECT_EQ(bx->operands[0].value, 14u);
    EXPECT_NE(bx->groups & arm_group_jump, 0u);
    // 15 is the condition "always", the value of an instruction without a condition.
    EXPECT_EQ(bx->cond, 15u);

    auto bl = a->next_instruction(0x1005);
    ASSERT_NE(bl, nullptr);
    EXPECT_EQ(bl->size, 4);
    EXPECT_EQ(bl->id, static_cast<u32>(ARM_INS_BL));
    ASSERT_FALSE(bl->operands.empty());
    EXPECT_EQ(bl->operands[0].type, 2u);
    // PC reads as 0x1008 and the encoded offset is 4, so the operand holds the finished target
    // 0x100C.
    EXPECT_EQ(bl->operands[0].value, 0x100Cu);
}

TEST(arm_analyser, memory_operands_and_implicit_registers) {
    word_memory mem;
    mem.put(0x2000, {0xE59C1008, 0xE92D4010}); // ldr r1, [r12, #8]; push {r4, lr}
    auto a = make_analyser(arm_disassembler_backend_capstone, mem.reader());
    auto ldr = a->next_instruction(0x2000);
    ASSERT_NE(ldr, nullptr);
    ASSERT_EQ(ldr->operands.size(), 2u);
    EXPECT_EQ(ldr->operands[1].type, 3u);
    EXPECT_EQ(ldr->operands[1].value, 12u);
    EXPECT_EQ(ldr->operands[1].disp, 8);
    EXPECT_EQ(ldr->operands[1].index, 16u); // no index register

    auto push = a->next_instruction(0x2004);
    ASSERT_NE(push, nullptr);
    EXPECT_EQ(push->mnemonic(), "push");
    const auto reads = push->get_regs_read();
    const auto writes = push->get_regs_write();
    // PUSH uses SP without naming it as an operand, so index 13 shows up only in the implicit
    // lists.
    EXPECT_NE(std::find(reads.begin(), reads.end(), 13), reads.end());
    EXPECT_NE(std::find(writes.begin(), writes.end(), 13), writes.end());
}

TEST(arm_analyser, mnemonic_follows_the_latest_decode) {
    word_memory mem;
    mem.put(0x2000, {0xE12FFF1E, 0xE3A00001}); // bx lr; mov r0, #1
    auto a = make_analyser(arm_disassembler_backend_capstone, mem.reader());
    auto first = a->next_instruction(0x2000);
    // Overwrites the record that first also points to.
    auto second = a->next_instruction(0x2004);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->mnemonic(), "mov");
    EXPECT_EQ(first->id, static_cast<u32>(ARM_INS_BX)); // the fields are its own
}

TEST(arm_analyser, undecodable_gives_null) {
    word_memory mem;
    mem.put(0x2000, {0xF7F0A000}); // undefined space
    auto a = make_analyser(arm_disassembler_backend_capstone, mem.reader());
    EXPECT_EQ(a->next_instruction(0x2000), nullptr);
}

// The LDR at 0x1000 sees PC as 0x1008 and loads 0x20001 from there. BX r12 then adds that address
// as a function, in Thumb because bit 0 is set.
TEST(arm_analyser, veneer_adds_a_thumb_function) {
    word_memory mem;
    // ldr r12, [pc, #0]; bx r12; .word 0x20001
    mem.put(0x1000, {0xE59FC000, 0xE12FFF1C, 0x00020001});
    mem.put16(0x20000, {0x4770});
    auto a = make_analyser(arm_disassembler_backend_capstone, mem.reader());
    std::map<u32, arm_function> functions;
    a->analyse(functions, 0x1000, 0x30000);
    ASSERT_EQ(functions.count(0x1000), 1u);
    ASSERT_EQ(functions.count(0x20001), 1u);
    EXPECT_EQ(functions[0x1000].blocks.at(0x1000), 8u); // ends after the BX
    EXPECT_EQ(functions[0x1000].size, 8u);
    EXPECT_EQ(functions[0x20001].blocks.at(0x20001), 2u);
}

// The BLX target is 0x1000 + 8 + 2 * 4 = 0x1010, listed as 0x1011 for Thumb. The BNE at 0x1004
// adds a block at 0x100C, while the walk goes on past it to the POP.
TEST(arm_analyser, blx_from_arm_adds_a_thumb_function_and_branches_add_blocks) {
    word_memory mem;
    mem.put(0x1000, {
                        0xFA000002, // blx 0x1010 (Thumb)
                        0x1A000000, // bne 0x100c
                        0xE8BD8000, // pop {pc}
                        0xE12FFF1E, // bx lr
                    });
    mem.put16(0x1010, {0x4770});
    auto a = make_analyser(arm_disassembler_backend_capstone, mem.reader());
    std::map<u32, arm_function> functions;
    a->analyse(functions, 0x1000, 0x2000);
    ASSERT_EQ(functions.count(0x1011), 1u);
    const auto &f = functions.at(0x1000);
    ASSERT_EQ(f.blocks.size(), 2u);
    EXPECT_EQ(f.blocks.at(0x1000), 12u); // up to and with the pop
    EXPECT_EQ(f.blocks.at(0x100C), 4u);
    EXPECT_EQ(f.size, 16u); // the second block starts where the first ends
}

TEST(arm_analyser, crafted_loops_end) {
    word_memory mem;
    mem.put(0x1000, {0xEAFFFFFE});             // b . (a block that branches to itself)
    mem.put(0x2000, {0xEBFFFFFE, 0xE12FFF1E}); // bl . ; bx lr (a function that calls itself)
    auto a = make_analyser(arm_disassembler_backend_capstone, mem.reader());
    std::map<u32, arm_function> functions;
    a->analyse(functions, 0x1000, 0x3000);
    EXPECT_EQ(functions.at(0x1000).blocks.at(0x1000), 4u);
    // The call's target is already in the map, so it isn't queued again. BL doesn't end the block,
    // which runs on through the BX for 8 bytes.
    a->analyse(functions, 0x2000, 0x3000);
    EXPECT_EQ(functions.at(0x2000).blocks.at(0x2000), 8u);

    // Code running past `end` stops there without a size.
    std::map<u32, arm_function> more;
    mem.put(0x4000, {0xE3A00001, 0xE3A00001, 0xE3A00001});
    // The instruction at 0x4004 is still decoded, as the end is inclusive; the walk stops at
    // 0x4008 before any instruction has ended the block.
    a->analyse(more, 0x4000, 0x4004);
    EXPECT_EQ(more.at(0x4000).blocks.at(0x4000), 0u);
}
