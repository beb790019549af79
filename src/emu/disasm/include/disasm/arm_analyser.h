/*
 * Declares an analyser that decodes ARM and Thumb code through Capstone and maps out functions and
 * their blocks from a start address. The walk in analyse is shared, and a backend supplies the
 * decoding by overriding next_instruction. Bit 0 of an address means Thumb throughout, in
 * arguments as well as in the keys of the function and block maps. A decoded instruction owns its
 * fields but borrows the analyser's record, so its mnemonic and implicit registers may be asked
 * for only while the analyser lives.
 */
#pragma once

#include <common/types.h>

#include <capstone/capstone.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavrin::arm {

enum arm_disassembler_backend : u32 {
    arm_disassembler_backend_capstone = 0,
};

// The meaning of value follows type: a register index, an immediate, or the base register of a
// memory operand. index, scale, disp and lshift are filled for memory operands only. A register
// that is absent or outside R0 to PC is 16.
struct arm_operand {
    u32 type = 0;
    u32 value = 0;
    u32 index = 0;
    s32 scale = 0;
    s32 disp = 0;
    s32 lshift = 0;
    u32 shift_type = 0;
    u32 shift_value = 0;
};

// Bits of arm_instruction_base::groups.
enum arm_instruction_group : u32 {
    arm_group_jump = 0x100,
    arm_group_interrupt = 0x200,
    arm_group_branch_relative = 0x400,
};

class arm_instruction_base {
public:
    u32 opcode = 0;
    u32 id = 0;
    std::vector<arm_operand> operands;
    u32 groups = 0;
    u8 size = 0;
    u32 cond = 0;

    virtual ~arm_instruction_base() = default;
    virtual std::string mnemonic() = 0;
    virtual std::vector<int> get_regs_read() = 0;
    virtual std::vector<int> get_regs_write() = 0;
};

// Describes through the analyser's shared record, so mnemonic and the
// implicit registers are those of the analyser's latest decode.
class arm_instruction_capstone : public arm_instruction_base {
public:
    explicit arm_instruction_capstone(cs_insn *record)
        : record_(record) {}

    std::string mnemonic() override;
    std::vector<int> get_regs_read() override;
    std::vector<int> get_regs_write() override;

private:
    cs_insn *record_;
};

struct arm_function {
    u32 address = 0;
    u64 size = 0;
    // Block start, with the Thumb bit, to size in bytes. The size stays 0 for a block that ran
    // past the end of the analysed range.
    std::map<u32, u64> blocks;
};

using arm_read_word_func = std::function<u32(u32)>;

class arm_analyser {
public:
    explicit arm_analyser(arm_read_word_func read_word)
        : read_word_(std::move(read_word)) {}
    virtual ~arm_analyser() = default;

    virtual std::shared_ptr<arm_instruction_base> next_instruction(u32 address) { return nullptr; }

    void analyse(std::map<u32, arm_function> &functions, u32 start, u32 end);

protected:
    arm_read_word_func read_word_;
    // Address last put in r12 by a PC-relative ADD or LDR, waiting for a BX r12 to use it; 0 means
    // none.
    u32 veneer_target_ = 0;
    std::mutex lock_;
};

class arm_analyser_capstone : public arm_analyser {
public:
    explicit arm_analyser_capstone(arm_read_word_func read_word);
    ~arm_analyser_capstone() override;

    std::shared_ptr<arm_instruction_base> next_instruction(u32 address) override;

private:
    csh arm_handle_ = 0;
    csh thumb_handle_ = 0;
    bool arm_ok_ = false;
    bool thumb_ok_ = false;
    // The one record that both handles decode into; each decode overwrites it.
    cs_insn *record_ = nullptr;
};

std::unique_ptr<arm_analyser> make_analyser(arm_disassembler_backend backend, arm_read_word_func read_word);

// Capstone's register number folded to 0-15 (SP 13, LR 14, PC 15), else 16.
int capstone_reg_to_index(unsigned reg);

} // namespace tavrin::arm
