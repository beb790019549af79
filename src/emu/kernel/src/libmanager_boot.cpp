/*
 * Adapts the manager to the euser.dll it finds and generates the ARM code that new threads start
 * in. The first part follows a branch inside one export to decide whether a different system call
 * table must be registered. The second part writes two routines into one guest chunk, with the
 * addresses of euser exports embedded as constants. Both address getters return 0 until that build
 * has succeeded.
 */
#include <kernel/chunk.h>
#include <kernel/codeseg.h>
#include <kernel/kernel.h>
#include <kernel/libmanager.h>
#include <kernel/svc_registration.h>

#include <common/armemitter/armx_emitter.h>
#include <common/log.h>
#include <mem/mem.h>

namespace tavrin::hle {

void lib_manager::adapt_svcs_to_rom() {
    if (svcs_adapted_ || kern_->get_epoc_version() <= 12) {
        return;
    }
    // Set before the load, so the probe is attempted once whatever its outcome.
    svcs_adapted_ = true;

    kernel::codeseg *euser = load(guest_path(u"Z:\\sys\\bin\\euser.dll"));
    if (!euser) {
        return;
    }
    const u32 exp = euser->lookup_no_relocate(922);
    // An odd address means Thumb code, the only kind decoded below. An even result, 0 included,
    // ends the probe.
    if (!(exp & 1)) {
        return;
    }
    const u32 func = exp & ~1u;
    u16 hw[8] = {};
    if (!read_guest(func, hw, sizeof(hw))) {
        return;
    }
    // Stops at 12 because a pair starting there ends with hw[7], the last halfword read.
    for (u32 p = 0; p <= 12; p += 2) {
        const u16 first = hw[p / 2];
        const u16 second = hw[p / 2 + 1];
        if ((first & 0xF800) != 0xF000 || second < 0xC000) {
            continue;
        }
        // Thumb-2 BL/BLX: S:I1:I2:imm10:imm11:0.
        const u32 s = (first >> 10) & 1;
        const u32 imm10 = first & 0x3FF;
        const u32 j1 = (second >> 13) & 1;
        const u32 j2 = (second >> 11) & 1;
        const u32 imm11 = second & 0x7FF;
        // The encoding stores these bits as NOT(J XOR S). For F000 F802, S is 0 and both J bits
        // are 1, so I1 and I2 are 0 and the offset is 4.
        const u32 i1 = (~(j1 ^ s)) & 1;
        const u32 i2 = (~(j2 ^ s)) & 1;
        u32 offset = (s << 24) | (i1 << 23) | (i2 << 22) | (imm10 << 12) | (imm11 << 1);
        if (s) {
            // Copies the sign into bits 25 to 31, so the 32-bit addition below wraps backwards for
            // a negative offset.
            offset |= 0xFE000000u;
        }
        u32 base = func + p + 4;
        // Bit 12 clear means BLX into ARM code, whose base is the PC rounded down to a word.
        if (!(second & 0x1000)) {
            base &= ~3u;
        }
        const u32 target = base + offset;
        u32 word = 0;
        // The word is the ARM encoding of SVC 0x13. Only the first branch found is judged,
        // whatever it leads to.
        if (target != 0 && read_guest(target & ~1u, &word, 4) && word == 0xEF000013) {
            epoc::register_epocv10_belle_fp2(*this);
            LOG_INFO(kernel, "Using the Belle FP2 executive call numbering");
        }
        return;
    }
}

bool lib_manager::build_zuv1_thread_bootstrap_code() {
    using namespace common::armgen;
    if (thread_entry_routine_) {
        return true;
    }
    // The library first: without it (a world with no ROM) every thread made
    // asks again, and a chunk made and destroyed each time is wasted.
    kernel::codeseg *euser = load(guest_path(u"euser.dll"));
    if (!euser) {
        LOG_ERROR(kernel, "Unable to load euser.dll to build ZUV1 bootstrap code!");
        return false;
    }
    auto *c = kern_->create<kernel::chunk>(mem_, nullptr, "ZUV1ThreadBootstrapCodeChunk", 0, 0x1000, 0x1000,
                                          prot::read_write_exec, kernel::chunk_type::normal,
                                          kernel::chunk_access::kernel_mapping, kernel::chunk_attrib::none);
    u8 *host = nullptr;
    if (c && c->model_chunk() && mem_) {
        host = static_cast<u8 *>(mem_->get_real_pointer(c->base(nullptr), -1));
    }
    if (!host) {
        LOG_ERROR(kernel, "Failed to create bootstrap chunk for ZUV1 thread!");
        if (c) {
            // Destroyed so that a later call can build from scratch.
            kern_->destroy(c);
        }
        return false;
    }
    const u32 exp166 = euser->lookup(nullptr, 166);
    const u32 exp1127 = euser->lookup(nullptr, 1127);
    const u32 exp397 = euser->lookup(nullptr, 397);

    armx_emitter e(host);

    // Entry-point call routine: R0 is the reason given to each entry point.
    u8 *entry_call = e.get_writeable_code_ptr();
    e.PUSH(6, R3, R4, R5, R6, R7, R_LR);
    e.MOVI2R(R3, 404);
    // Reserves one count word and 100 four-byte slots. The count word starts as the capacity, and
    // the SVC receives pointers to it and to the slots.
    e.SUB(R_SP, R_SP, R3);
    e.MOVI2R(R3, 100);
    e.STR(R3, R_SP);
    e.MOV(R5, R0);
    e.MOV(R0, R_SP);
    e.ADD(R1, R_SP, 4);
    e.MOV(R_LR, R_PC);
    e.SVC(0xFE);
    e.MOV(R6, 0);
    e.LDR(R4, R_SP);
    // The loop stops one short of the returned count: a count of 3 calls slots 0 and 1. A count of
    // 0 or 1 calls nothing, since the signed test comes before the body.
    e.SUB(R4, R4, 1);
    e.ADD(R_SP, R_SP, 4);
    const u8 *loop = e.get_code_pointer();
    e.CMP(R6, R4);
    const fixup_branch to_end = e.B_CC(common::CC_GE);
    e.MOV(R0, R5);
    e.LSL(R12, R6, 2);
    e.ADD(R12, R12, R_SP);
    e.LDR(R12, R12);
    e.BL(R12);
    e.ADD(R6, R6, 1);
    e.B(loop);
    e.set_jump_target(to_end);
    e.MOVI2R(R3, 400);
    e.ADD(R_SP, R_SP, R3);
    e.POP(6, R3, R4, R5, R6, R7, R_PC);
    e.flush_lit_pool();

    // Thread entry routine: R1 points at the thread creation record.
    u8 *thread_entry = e.get_writeable_code_ptr();
    // The record pointer moves to R4 because the calls below may overwrite R1.
    e.MOV(R4, R1);
    e.LDR(R0, R4, 48);
    e.CMP(R0, 0);
    // A nonzero word at offset 48 goes straight to export 1127. Otherwise export 166 runs first
    // and its result, still in R0, is passed to 1127.
    const fixup_branch to_new_heap = e.B_CC(common::CC_EQ);
    e.MOVI2R(R12, exp1127);
    e.BL(R12);
    const fixup_branch to_call_eps = e.B();
    e.set_jump_target(to_new_heap);
    e.MOV(R0, 0);
    e.LDR(R1, R4, 52);
    e.LDR(R2, R4, 56);
    e.MOVI2R(R3, 4096);
    e.MOVI2R(R12, exp166);
    e.BL(R12);
    e.MOVI2R(R12, exp1127);
    e.BL(R12);
    e.set_jump_target(to_call_eps);
    e.MOV(R0, 1);
    e.BL(entry_call);
    e.LDR(R0, R4, 12);
    e.LDR(R12, R4, 8);
    e.ADD(R_SP, R_SP, 64);
    e.BL(R12);
    // R0 is untouched here, so the thread function's result becomes the argument of export 397. No
    // return follows that call.
    e.MOVI2R(R12, exp397);
    e.BL(R12);
    e.flush_lit_pool();

    bootstrap_chunk_ = c;
    entry_call_routine_ = entry_call;
    // This pointer doubles as the "already built" mark, so it is set after the code is complete.
    thread_entry_routine_ = thread_entry;
    if (auto *cpu = kern_->get_cpu()) {
        // Makes the core drop anything it has cached for this range before the new code runs.
        cpu->imb_range(c->base(nullptr), 0x1000);
    }
    return true;
}

u32 lib_manager::get_thread_entry_routine_address() {
    if (!bootstrap_chunk_ || !thread_entry_routine_) {
        return 0;
    }
    const u32 base = bootstrap_chunk_->base(nullptr);
    // The routine's offset within the host mapping is added to the guest base: offset 0x60 in a
    // chunk at 0x40000000 gives 0x40000060.
    return base + static_cast<u32>(thread_entry_routine_ - static_cast<u8 *>(mem_->get_real_pointer(base, -1)));
}

u32 lib_manager::get_entry_point_call_routine_address() {
    if (!bootstrap_chunk_ || !entry_call_routine_) {
        return 0;
    }
    const u32 base = bootstrap_chunk_->base(nullptr);
    return base + static_cast<u32>(entry_call_routine_ - static_cast<u8 *>(mem_->get_real_pointer(base, -1)));
}

} // namespace tavrin::hle
