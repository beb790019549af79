/*
 * Decodes guest instructions with Capstone and follows branches to find functions and blocks.
 * next_instruction reads a word through the caller's callback, decodes it into the shared record
 * and copies the result into a new instruction object. analyse calls it in a loop with two work
 * queues, an outer one of functions and an inner one of the current function's blocks. Calls feed
 * the outer queue and branches the inner one. An address is queued only when it is new to its map,
 * which is what makes loops and recursion in guest code end.
 */
#include <disasm/arm_analyser.h>

#include <common/log.h>

#include <deque>

namespace tavrin::arm {

namespace {

// Every Capstone name the analyser and its users rely on: a build against a
// Capstone without one of them fails here instead of decoding wrongly.
[[maybe_unused]] constexpr unsigned required_instruction_ids[] = {
    ARM_INS_ADD, ARM_INS_B, ARM_INS_BL, ARM_INS_BLX, ARM_INS_BX, ARM_INS_LDM, ARM_INS_POP, ARM_INS_PUSH,
    ARM_INS_LDR, ARM_INS_MOV, ARM_INS_STR, ARM_INS_STM, ARM_INS_SUB, ARM_INS_SVC, ARM_INS_BKPT,
};
[[maybe_unused]] constexpr unsigned required_operand_kinds[] = {ARM_OP_REG, ARM_OP_IMM, ARM_OP_MEM};
[[maybe_unused]] constexpr unsigned required_groups[] = {CS_GRP_JUMP, CS_GRP_INT, CS_GRP_BRANCH_RELATIVE};
// Operand types and condition codes are handed out as plain numbers, so a Capstone with other
// numbering has to stop the build.
static_assert(ARM_INS_MOV == 82 && ARM_INS_POP == 423, "instruction numbers differ from the ones the kernel uses");
static_assert(ARM_OP_REG == 1 && ARM_OP_IMM == 2 && ARM_OP_MEM == 3, "operand kinds are numbered differently");
static_assert(ARM_CC_AL == 15, "condition 'always' is numbered differently");

// Registers outside R0 to PC, such as the flags, stay in the list as 16, so its length is
// Capstone's own count.
std::vector<int> map_regs(const u16 *regs, u8 count) {
    std::vector<int> out;
    out.reserve(count);
    for (u8 i = 0; i < count; i++) {
        out.push_back(capstone_reg_to_index(regs[i]));
    }
    return out;
}

} // namespace

// An explicit switch, because Capstone's register numbers don't run in the order R0 to PC.
int capstone_reg_to_index(unsigned reg) {
    switch (reg) {
    case ARM_REG_R0: return 0;
    case ARM_REG_R1: return 1;
    case ARM_REG_R2: return 2;
    case ARM_REG_R3: return 3;
    case ARM_REG_R4: return 4;
    case ARM_REG_R5: return 5;
    case ARM_REG_R6: return 6;
    case ARM_REG_R7: return 7;
    case ARM_REG_R8: return 8;
    case ARM_REG_R9: return 9;
    case ARM_REG_R10: return 10;
    case ARM_REG_R11: return 11;
    case ARM_REG_R12: return 12;
    case ARM_REG_SP: return 13;
    case ARM_REG_LR: return 14;
    case ARM_REG_PC: return 15;
    default: return 16;
    }
}

std::string arm_instruction_capstone::mnemonic() { return record_ ? record_->mnemonic : ""; }

std::vector<int> arm_instruction_capstone::get_regs_read() {
    // Without detail there are no implicit registers to report, so the list is empty.
    if (!record_ || !record_->detail) {
        return {};
    }
    return map_regs(record_->detail->regs_read, record_->detail->regs_read_count);
}

std::vector<int> arm_instruction_capstone::get_regs_write() {
    if (!record_ || !record_->detail) {
        return {};
    }
    return map_regs(record_->detail->regs_write, record_->detail->regs_write_count);
}

arm_analyser_capstone::arm_analyser_capstone(arm_read_word_func read_word)
    : arm_analyser(std::move(read_word)) {
    if (cs_open(CS_ARCH_ARM, CS_MODE_ARM, &arm_handle_) != CS_ERR_OK) {
        LOG_ERROR(cpu, "ARM analyser handle can't be initialized");
    } else {
        arm_ok_ = true;
        // Detail is off by default in Capstone; without it there would be no operands, groups or
        // condition to copy.
        cs_option(arm_handle_, CS_OPT_DETAIL, CS_OPT_ON);
    }
    if (cs_open(CS_ARCH_ARM, CS_MODE_THUMB, &thumb_handle_) != CS_ERR_OK) {
        LOG_ERROR(cpu, "THUMB analyser handle can't be initialized");
    } else {
        thumb_ok_ = true;
        cs_option(thumb_handle_, CS_OPT_DETAIL, CS_OPT_ON);
        // Comes after the detail option, since cs_malloc allocates room for detail only if the
        // handle has it on. ARM decodes use this record too, so if the Thumb handle fails to open,
        // next_instruction returns null for both states.
        record_ = cs_malloc(thumb_handle_);
    }
}

arm_analyser_capstone::~arm_analyser_capstone() {
    // The record is released before the handles are closed, and a handle is closed only if it was
    // opened.
    if (record_) {
        cs_free(record_, 1);
    }
    if (thumb_ok_) {
        cs_close(&thumb_handle_);
    }
    if (arm_ok_) {
        cs_close(&arm_handle_);
    }
}

// Decodes the instruction at the address, with bit 0 selecting Thumb. Null means that the handle,
// record or reader is absent, or that the bytes don't decode.
std::shared_ptr<arm_instruction_base> arm_analyser_capstone::next_instruction(u32 address) {
    const bool thumb = address & 1;
    const u32 at = address & ~1u;
    if ((thumb && !thumb_ok_) || (!thumb && !arm_ok_) || !record_ || !read_word_) {
        return nullptr;
    }
    // A full word is read even for a 2-byte Thumb instruction, since its length isn't known yet.
    // In Thumb the address may be 2 past a word boundary, so the reader has to accept that.
    const u32 word = read_word_(at);
    // Back to guest byte order, lowest byte first, whatever the host's order: 0xE12FFF1E becomes
    // 1E FF 2F E1.
    const u8 bytes[4] = {static_cast<u8>(word), static_cast<u8>(word >> 8), static_cast<u8>(word >> 16),
        static_cast<u8>(word >> 24)};
    // Capstone advances the pointer, length and address it is given, so it gets local copies.
    const u8 *ptr = bytes;
    std::size_t left = sizeof(bytes);
    u64 pc = at;
    if (!cs_disasm_iter(thumb ? thumb_handle_ : arm_handle_, &ptr, &left, &pc, record_)) {
        return nullptr;
    }
    auto inst = std::make_shared<arm_instruction_capstone>(record_);
    // A Thumb opcode is the first halfword only, even for a 4-byte instruction: the BL F000 F802
    // is read as 0xF802F000 and gives 0xF000. Use size to tell the two apart.
    inst->opcode = thumb ? (word & 0xFFFF) : word;
    inst->id = record_->id;
    inst->size = static_cast<u8>(record_->size);
    const cs_detail *detail = record_->detail;
    if (detail) {
        const cs_arm &a = detail->arm;
        inst->cond = a.cc;
        for (u8 i = 0; i < a.op_count; i++) {
            const cs_arm_op &op = a.operands[i];
            arm_operand out;
            out.type = op.type;
            out.shift_type = op.shift.type;
            out.shift_value = op.shift.value;
            switch (op.type) {
            case ARM_OP_REG:
                out.value = capstone_reg_to_index(op.reg);
                break;
            case ARM_OP_IMM:
                // Cut to 32 bits, so a negative immediate wraps: -4 becomes 0xFFFFFFFC.
                out.value = static_cast<u32>(op.imm);
                break;
            case ARM_OP_MEM:
                // Without an index register, index is 16 and not 0, which would mean R0.
                out.value = capstone_reg_to_index(op.mem.base);
                out.index = capstone_reg_to_index(op.mem.index);
                out.scale = op.mem.scale;
                out.disp = op.mem.disp;
                out.lshift = op.mem.lshift;
                break;
            // Other operand kinds keep their type with a value of 0, so positions in the list
            // still match Capstone's.
            default:
                break;
            }
            inst->operands.push_back(out);
        }
        for (u8 i = 0; i < detail->groups_count; i++) {
            switch (detail->groups[i]) {
            case CS_GRP_JUMP:
                inst->groups |= arm_group_jump;
                break;
            case CS_GRP_INT:
                inst->groups |= arm_group_interrupt;
                break;
            case CS_GRP_BRANCH_RELATIVE:
                inst->groups |= arm_group_branch_relative;
                break;
            default:
                break;
            }
        }
    }
    return inst;
}

// Adds to functions what can be reached from start. Functions already in the map are not walked
// again, so with a map from an earlier call a start address it holds does nothing.
void arm_analyser::analyse(std::map<u32, arm_function> &functions, u32 start, u32 end) {
    std::deque<u32> function_queue;
    auto add_function = [&](u32 address) {
        // The helpers hold the lock just for their own map change; decoding and read_word_ run
        // without it.
        std::lock_guard guard(lock_);
        if (functions.find(address) == functions.end()) {
            arm_function f;
            f.address = address;
            functions.emplace(address, std::move(f));
            function_queue.push_back(address);
        }
    };

    add_function(start);
    while (!function_queue.empty()) {
        const u32 faddr = function_queue.front();
        function_queue.pop_front();
        // The state is fixed for the whole function; a change of state goes through a call or BX
        // and so starts another function.
        const u32 thumb = faddr & 1;
        // PC reads as the instruction's address plus 8 in ARM state and plus 4 in Thumb.
        const u32 pc_offset = thumb ? 4 : 8;

        std::deque<u32> block_queue;
        auto add_block = [&](u32 address) {
            std::lock_guard guard(lock_);
            auto &blocks = functions[faddr].blocks;
            if (blocks.find(address) == blocks.end()) {
                // Size 0 until the walk of the block finishes. Being in the map already stops a
                // block that branches to itself from being queued again.
                blocks.emplace(address, 0);
                block_queue.push_back(address);
            }
        };
        auto set_size = [&](u32 block, u64 size) {
            std::lock_guard guard(lock_);
            functions[faddr].blocks[block] = size;
        };

        add_block(faddr);
        while (!block_queue.empty()) {
            const u32 block = block_queue.front();
            block_queue.pop_front();
            const u32 block_start = block & ~1u;
            // 64-bit walk address: a block running to the top of the address
            // space stops at `end` instead of wrapping.
            for (u64 a = block_start;;) {
                // The end is inclusive: an instruction that starts exactly there is still decoded.
                // Past it the block keeps its size of 0.
                if (a > end) {
                    break;
                }
                auto inst = next_instruction(static_cast<u32>(a) | thumb);
                if (!inst) {
                    // The size covers the instructions before the one that didn't decode, and is 0
                    // if that was the first.
                    set_size(block, a - block_start);
                    break;
                }
                bool ends = false;
                const auto &ops = inst->operands;
                switch (inst->id) {
                case ARM_INS_ADD:
                    if (ops.size() == 3 && ops[0].type == ARM_OP_REG && ops[0].value == 12 &&
                        ops[1].type == ARM_OP_REG && ops[1].value == 15 && ops[2].type == ARM_OP_IMM) {
                        // add r12, pc, #imm forms the target in r12: with #16 at 0x1000 in ARM
                        // state it is 0x1018.
                        veneer_target_ = static_cast<u32>(a + pc_offset + ops[2].value);
                    }
                    break;
                case ARM_INS_BL:
                    if (!ops.empty() && ops[0].type == ARM_OP_IMM) {
                        // BL keeps the state, so the target takes the caller's Thumb bit.
                        add_function((ops[0].value & ~1u) | thumb);
                    }
                    break;
                case ARM_INS_BLX:
                    if (!ops.empty() && ops[0].type == ARM_OP_IMM) {
                        // BLX with an immediate switches state. From Thumb the target is ARM code
                        // and is cut to a word boundary; from ARM it gets bit 0, so a call to
                        // 0x1010 adds 0x1011. The register form has no known target and is passed
                        // over.
                        add_function(thumb ? (ops[0].value & ~3u) : (ops[0].value | 1));
                    }
                    break;
                case ARM_INS_BX:
                    if (!ops.empty() && ops[0].type == ARM_OP_REG && ops[0].value == 12 && veneer_target_) {
                        // The target is used as it stands, since its own bit 0 picks the state for
                        // BX. It is then cleared so that a later BX r12 doesn't use it again.
                        add_function(veneer_target_);
                        veneer_target_ = 0;
                    }
                    ends = true;
                    break;
                case ARM_INS_B:
                    if (!ops.empty() && ops[0].type == ARM_OP_IMM) {
                        // The target becomes a block of the same function. After a conditional
                        // branch the walk goes on, so the fall-through code stays in the current
                        // block.
                        add_block((ops[0].value & ~1u) | thumb);
                        ends = inst->cond == ARM_CC_AL;
                    }
                    break;
                case ARM_INS_LDM:
                case ARM_INS_POP:
                    // Register lists are in ascending order, so PC can only be the last operand;
                    // loading it is a return.
                    ends = !ops.empty() && ops.back().type == ARM_OP_REG && ops.back().value == 15;
                    break;
                case ARM_INS_LDR:
                    if (!ops.empty() && ops[0].type == ARM_OP_REG && ops[0].value == 15) {
                        ends = true;
                    } else if (ops.size() >= 2 && ops[0].type == ARM_OP_REG && ops[0].value == 12 &&
                        ops[1].type == ARM_OP_MEM && ops[1].value == 15) {
                        // Loads the literal that the guest would load: ldr r12, [pc, #0] at 0x1000
                        // in ARM state reads the word at 0x1008.
                        veneer_target_ = read_word_(static_cast<u32>(a + pc_offset + ops[1].disp));
                    }
                    break;
                default:
                    break;
                }
                // Moves on before the size is taken, so the instruction that ends a block counts
                // towards it.
                a += inst->size;
                if (ends) {
                    set_size(block, a - block_start);
                    break;
                }
            }
        }

        // The function's extent: the run of blocks that follow each other.
        std::lock_guard guard(lock_);
        // The mutex isn't recursive, so none of the helpers above may be called from here to the
        // end of the pass.
        arm_function &f = functions[faddr];
        if (f.blocks.size() == 1) {
            f.size = f.blocks.begin()->second;
        } else if (!f.blocks.empty()) {
            // Blocks still count as adjoining with a gap of one slot between them, 2 bytes in
            // Thumb and 4 in ARM. The gap itself isn't added to the sum.
            const u32 slot = thumb ? 2 : 4;
            u64 sum = 0;
            // Starts at the lowest block, which is not the entry if the function branches to code
            // before it.
            auto it = f.blocks.begin();
            for (std::size_t guard_count = 0; guard_count <= f.blocks.size(); guard_count++) {
                // A block of size 0 has to end the run, since the next address would be its own.
                if (it == f.blocks.end() || it->second == 0) {
                    break;
                }
                sum += it->second;
                // Sizes are even, so the Thumb bit carries over into the next key. With blocks of
                // 12 bytes at 0x1000 and 4 at 0x100C, the first leads to the second and the sum is
                // 16.
                const u32 next = static_cast<u32>(it->first + it->second);
                auto found = f.blocks.find(next);
                if (found == f.blocks.end()) {
                    found = f.blocks.find(next + slot);
                }
                it = found;
            }
            f.size = sum;
        }
    }
}

std::unique_ptr<arm_analyser> make_analyser(arm_disassembler_backend backend, arm_read_word_func read_word) {
    // A backend other than Capstone gives null, which the caller has to check for.
    if (backend != arm_disassembler_backend_capstone) {
        return nullptr;
    }
    return std::make_unique<arm_analyser_capstone>(std::move(read_word));
}

} // namespace tavrin::arm
