// Thread calls made by guest code on the Dynarmic backend: a main thread
// creates, logs on to and resumes a worker through the bridged entries, the
// worker ends itself, and killing the last thread ends the process.
#include "support/harness.h"
#include "support/jit_world.h"

#include <kernel/libmanager.h>
#include <kernel/svc/handlers.h>
#include <kernel/svc/process_calls.h>

#include <cpu/arm_factory.h>

#include "harness/flat_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

using namespace tavrin;
using namespace tavrin::kernel;

namespace {

// The record addresses below are loaded with mov_imm, so each has to be an 8-bit value rotated by
// an even amount, as 0x11000 is 0x11 shifted left by 12.
constexpr u32 code_base = 0x10000;
// Guest records live in the kernel's view of memory; the CPU sees only code.
constexpr address name_des = 0x11000;
constexpr address record = 0x12000;
constexpr address logon_status = 0x13000;
constexpr address category = 0x14000;

// The numbers serve both as keys in the kernel's SVC table and as the immediate in the guest's SVC
// instructions.
enum test_svc : u32 {
    svc_thread_create = 1,
    svc_thread_resume,
    svc_thread_logon,
    svc_thread_kill,
    svc_thread_exit_type,
    svc_thread_exit_reason,
    svc_wait_request, // the caller waits for any request
    svc_record,       // record r0
    svc_count
};

constexpr u32 svc_word(u32 n) { return 0xEF000000 | n; }
constexpr u32 b_self = 0xEAFFFFFE;
// R4 keeps the worker's handle while the calls in between reuse R0 for arguments and results.
constexpr u32 mov_r4_r0 = 0xE1A04000;
constexpr u32 mov_r0_r4 = 0xE1A00004;

u32 mov_imm(u32 rd, u32 value) {
    // An ARM immediate is an 8-bit value rotated right by twice a 4-bit count, so the value is
    // rotated left until it fits. For 0x11000 the count is 10 and the byte 0x11, giving 0xE3A00A11
    // for R0. Count 0 is handled apart because a shift by 32 is undefined.
    for (u32 rot = 0; rot < 16; ++rot) {
        const u32 v = rot ? (value << (2 * rot)) | (value >> (32 - 2 * rot)) : value;
        if (v < 256) {
            return 0xE3A00000 | (rd << 12) | (rot << 8) | v;
        }
    }
    ADD_FAILURE() << "no immediate for " << value;
    return 0;
}

// R0 = the current-thread pseudo-handle: MVN r0, #0xFF00; BIC r0, r0, #0xFE.
constexpr u32 current_thread_r0[2] = {0xE3E00CFF, 0xE3C000FE};

struct guest_world : test::jit_world {
    // Next free code address; put() moves it on, so routines must be placed before others that
    // need their address.
    u32 next_code = code_base;
    std::vector<u32> recorded;

    guest_world()
        : jit_world(12, code_base, 0x40000) {
        if (!cpu) {
            return;
        }
        // The kernel's memory is separate from what the core runs in. These 0x10000 bytes cover
        // the records, which go in through kmem.
        kmem.map(code_base, 0x10000);

        epoc::svc::handler_map handlers;
        epoc::svc::add_thread_handlers(handlers);
        auto &table = kern->get_lib_manager()->get_svc_table();
        table[svc_thread_create] = handlers.at("thread_create");
        table[svc_thread_resume] = handlers.at("thread_resume");
        table[svc_thread_logon] = handlers.at("thread_logon");
        table[svc_thread_kill] = handlers.at("thread_kill");
        table[svc_thread_exit_type] = handlers.at("thread_exit_type");
        table[svc_thread_exit_reason] = handlers.at("thread_exit_reason");
        // The main thread blocks here until a request completes, which gives the worker its turn
        // on the single core.
        table[svc_wait_request] = hle::epoc_import_func{
            [](kernel_system *k, process *, arm::core *) { k->crr_thread()->wait_for_any_request(); }, "wait"};
        table[svc_record] = hle::epoc_import_func{
            [this](kernel_system *, process *, arm::core *c) { recorded.push_back(c->get_reg(0)); }, "record"};
    }

    // Every SVC returns to LR, so each is preceded by ADD LR, PC, #0.
    u32 put(const std::vector<u32> &words) {
        const u32 at = next_code;
        auto emit = [&](u32 w) {
            std::memcpy(memory.host(next_code, 4), &w, 4);
            next_code += 4;
        };
        for (u32 w : words) {
            // An SVC is recognised by its top byte, so a data word starting with 0xEF would be
            // treated as one too. The added ADD sits at some address A and yields A + 8, the
            // instruction after the SVC. It also shifts later code by a word, so a branch across
            // an SVC has to allow for it; a branch to itself is not affected.
            if ((w & 0xFF000000) == 0xEF000000) {
                emit(0xE28FE000);
            }
            emit(w);
        }
        // Each block starts on a 256-byte boundary. The worker is 9 words plus 2 added ones, 44
        // bytes, so the next block starts at 0x10100.
        next_code = (next_code + 0xFF) & ~0xFFu;
        return at;
    }

    void run(int max_steps = 200) {
        // The lock is released for the guest's slice and held again for the accounting and the
        // switch. Rescheduling after each slice lets main and the worker take turns on the one
        // core.
        const std::lock_guard<std::mutex> guard(kern->kern_lock);
        kern->get_thread_scheduler()->reschedule();
        for (int step = 0; step < max_steps && kern->crr_thread(); ++step) {
            thread *t = kern->crr_thread();
            kern->kern_lock.unlock();
            cpu->run(10000);
            kern->kern_lock.lock();
            t->add_ticks(static_cast<int>(cpu->get_num_instruction_executed()));
            kern->get_thread_scheduler()->reschedule();
        }
    }
};

TEST(svc_process_guest, create_logon_resume_and_exit_on_dynarmic) {
    guest_world w;
    ASSERT_NE(w.cpu, nullptr) << "the Dynarmic backend could not be made";
    // Worker: record 0x77, then terminate itself with reason 9.
    const u32 worker = w.put({mov_imm(0, 0x77), svc_word(svc_record), current_thread_r0[0], current_thread_r0[1], mov_imm(1, 1),
                              mov_imm(2, 9), mov_imm(3, 0), svc_word(svc_thread_kill), b_self});
    epoc::thread_create_info_expand info;
    info.entry_point = worker;
    info.stack_size = 0x1000;
    info.heap_min_size = 0x1000;
    info.heap_max_size = 0x10000;
    ASSERT_TRUE(w.kmem.write(record, &info, sizeof(info)));
    // The name is a constant descriptor: a length word with kind 0, then the characters at offset
    // 4. The category below has the same layout and comes back from the kernel as UTF-16.
    w.kmem.set_word(name_des, 6);
    ASSERT_TRUE(w.kmem.write(name_des + 4, "worker", 6));
    const u32 cat_len = 4;
    w.kmem.set_word(category, cat_len);
    ASSERT_TRUE(w.kmem.write(category + 4, "Done", 4));

    // Main: create (owner: thread), log on, resume, wait, read the exit, kill itself.
    const u32 main_code = w.put({mov_imm(0, name_des), mov_imm(1, 1), mov_imm(2, record),
                                 svc_word(svc_thread_create), mov_r4_r0, svc_word(svc_record),
                                 mov_r0_r4, mov_imm(1, logon_status), mov_imm(2, 0), svc_word(svc_thread_logon),
                                 mov_r0_r4, svc_word(svc_thread_resume),
                                 svc_word(svc_wait_request),
                                 mov_r0_r4, svc_word(svc_thread_exit_type), svc_word(svc_record),
                                 mov_r0_r4, svc_word(svc_thread_exit_reason), svc_word(svc_record),
                                 current_thread_r0[0], current_thread_r0[1], mov_imm(1, 0), mov_imm(2, 3), mov_imm(3, category),
                                 svc_word(svc_thread_kill), b_self});
    auto *main = w.kern->create<thread>(&w.kmem, &w.timing, w.pr, access_type::local_access, "main", main_code,
                                        0x1000, 0, 0, false, 0, 0, 0);
    // Main's entry state is filled in by hand: PC at its code, SP at 0x40000 and user mode in ARM
    // state. The worker gets its own through the thread_create call.
    main->ctx.cpu_registers[15] = main_code;
    main->ctx.cpu_registers[13] = code_base + 0x30000;
    main->ctx.cpsr = 0x10;
    main->increase_access_count();
    main->resume();

    w.run();

    // The order is fixed by the wait: main's handle, the worker's 0x77, then the exit type and
    // reason that main reads once it is woken.
    ASSERT_EQ(w.recorded.size(), 4u);
    EXPECT_GT(static_cast<s32>(w.recorded[0]), 0);
    EXPECT_EQ(w.recorded[1], 0x77u);
    EXPECT_EQ(w.recorded[2], static_cast<u32>(entity_exit_type::terminate));
    EXPECT_EQ(w.recorded[3], 9u);
    // The status word completes with the worker's exit reason, not with a plain success code.
    EXPECT_EQ(static_cast<s32>(w.kmem.word(logon_status)), 9);
    EXPECT_EQ(main->state, thread_state::stop);
    // Main passed type 0, reason 3 and the "Done" category for itself only. As it was the last
    // thread, the process must end with those same values.
    EXPECT_EQ(w.pr->exit_type, entity_exit_type::kill);
    EXPECT_EQ(w.pr->exit_reason, 3);
    EXPECT_EQ(w.pr->exit_category, u"Done");
}

} // namespace
