// Trap handler, leave, trap frame and exception calls through their bridged
// table entries.
#include "svc_sync_support.h"

#include <kernel/codeseg.h>

#include <vector>

using namespace tavrin;
using namespace tavrin::kernel;
using namespace tavrin::kernel::test;

namespace {

// Drives the trap handler, leave, trap frame and exception calls by name through sync_world, then
// checks the return value against the thread fields, guest memory, registers and log lines the
// call should have changed. The world offers two threads, a and b, and calls act for whichever one
// is current, a at the start. A test must therefore use run_as before it makes a call on b's
// behalf, and self then means b. The exception tests go from storing a handler, through raising
// with and without one, to restoring the interrupted thread, and the last one looks up code
// segments by address.
constexpr u32 self = current_thread_handle;

TEST(svc_sync_trap, trap_handler_and_leaves) {
    sync_world w;
    EXPECT_EQ(w.call("trap_handler"), 0u) << "a new thread has none";
    EXPECT_EQ(w.call("set_trap_handler", {0x12340}), 0u);
    EXPECT_EQ(w.call("set_trap_handler", {0x56780}), 0x12340u) << "the previous one";
    EXPECT_EQ(w.call("trap_handler"), 0x56780u);
    w.h.run_as(w.b);
    EXPECT_EQ(w.call("trap_handler"), 0u) << "per thread";
    w.h.run_as(w.a);

    sync_log_capture log;
    EXPECT_EQ(w.a->leave_depth, -1);
    // leave_start hands back the current trap handler and raises the depth from its resting value
    // of -1 to 0. The matching leave_end brings it back to -1, which counts as trapped.
    EXPECT_EQ(w.call("leave_start", {static_cast<u32>(-5)}), 0x56780u);
    EXPECT_EQ(w.a->leave_depth, 0);
    EXPECT_TRUE(log.has("trace", "Leave started! Guess leave code: -5")) << log.text();
    w.call("leave_end");
    EXPECT_EQ(w.a->leave_depth, -1);
    EXPECT_TRUE(log.has("trace", "Leave trapped by trap handler."));
    EXPECT_FALSE(log.contains("Invalid leave"));
    // One leave_end too many takes the depth from -1 to -2. It is logged as critical but not
    // clamped, so the imbalance stays visible in the field.
    w.call("leave_end");
    EXPECT_EQ(w.a->leave_depth, -2);
    EXPECT_TRUE(log.has("critical", "Invalid leave, leave depth is negative!")) << log.text();
}

TEST(svc_sync_trap, frames_link_and_unlink) {
    sync_world w;
    // The frames lie 0x100 apart, so the 0x200 filled bytes cover both of them and the scan below
    // sees a stray write in either.
    constexpr u32 f1 = 0x12000, f2 = 0x12100;
    // The guest's own bytes of a frame stay as they are.
    std::vector<u8> fill(0x200, 0xAB);
    w.h.mem.write(f1, fill.data(), fill.size());
    w.call("set_trap_handler", {0x4440});

    EXPECT_EQ(w.call("push_trap_frame", {f1}), 0x4440u);
    w.call("set_trap_handler", {0x5550});
    EXPECT_EQ(w.call("push_trap_frame", {f2}), 0x5550u);
    // Offset 64 links to the frame pushed before, 0 for the bottom one, and offset 72 keeps the
    // trap handler that was set at the time of the push.
    EXPECT_EQ(w.h.mem.word(f1 + 64), 0u);
    EXPECT_EQ(w.h.mem.word(f1 + 72), 0x4440u);
    EXPECT_EQ(w.h.mem.word(f2 + 64), f1);
    EXPECT_EQ(w.h.mem.word(f2 + 72), 0x5550u);
    for (u32 at = f1; at < f1 + 0x200; at += 4) {
        if (at != f1 + 64 && at != f1 + 72 && at != f2 + 64 && at != f2 + 72) {
            ASSERT_EQ(w.h.mem.word(at), 0xABABABABu) << std::hex << at;
        }
    }

    // Frames that do not map, wholly or in part, link nothing and write nothing.
    constexpr u32 straddling = 0x20000 - 68; // offset 64 mapped, 72 not
    // The frame starts at 0x1FFBC, so offset 64 is 0x1FFFC, the last mapped word, and offset 72 is
    // 0x20004. A push that stored the link before checking the second word would replace this
    // marker with f2.
    w.h.mem.set_word(straddling + 64, 0x11111111);
    EXPECT_EQ(w.call("push_trap_frame", {straddling}), 0u);
    EXPECT_EQ(w.h.mem.word(straddling + 64), 0x11111111u);
    EXPECT_EQ(w.call("push_trap_frame", {0}), 0u);
    EXPECT_EQ(w.call("push_trap_frame", {0x90000000}), 0u);
    EXPECT_EQ(w.a->trap_stack_head, f2);

    sync_log_capture log;
    // Pops return the unlinked frame, newest first. f2 coming out here also shows that the three
    // refused pushes left the chain intact.
    EXPECT_EQ(w.call("pop_trap_frame"), f2);
    EXPECT_EQ(w.call("pop_trap_frame"), f1);
    EXPECT_FALSE(log.contains("Trap frame popped"));
    EXPECT_EQ(w.call("pop_trap_frame"), 0u);
    EXPECT_TRUE(log.has("error", "Trap frame popped from already empty stack!")) << log.text();
}

TEST(svc_sync_exception, handler_set_read_and_handled) {
    sync_world w;
    const u32 hb = w.h.kern->open_handle(w.b, owner_type::process);
    const u32 sema = w.call("semaphore_create", {0, 0, 0});

    // 0x1234 names no object, while sema is a live handle of the wrong kind; both must be refused
    // alike.
    for (u32 bad : {0x1234u, sema}) {
        SCOPED_TRACE(bad);
        // This call returns an address rather than a status, so a bad handle reads as 0, the same
        // as a thread without a handler.
        EXPECT_EQ(w.call("exception_handler", {bad}), 0u);
        EXPECT_EQ(w.calli("set_exception_handler", {bad, 0x100, 1}), -8);
        EXPECT_EQ(w.calli("set_exception_handler_zuv1", {0x100, 1, bad}), -8);
        EXPECT_EQ(w.calli("is_exception_handled", {bad, 0, 0}), -8);
        EXPECT_EQ(w.calli("is_exception_handled_zuv1", {0, bad}), -8);
        EXPECT_EQ(w.calli("raise_exception_zuv1", {0, bad}), -8);
    }

    EXPECT_EQ(w.calli("is_exception_handled", {hb, 0, 0}), 0);
    EXPECT_EQ(w.calli("set_exception_handler", {hb, 0x30000, 0}), 0);
    EXPECT_EQ(w.b->exception_handler, 0x30000u);
    EXPECT_EQ(w.call("exception_handler", {hb}), 0x30000u);
    EXPECT_EQ(w.call("exception_handler", {self}), 0u) << "the caller's own is still unset";
    // Handled whatever the type, the flag and the mask.
    for (s32 type : {0, 3, 12, -1}) {
        for (u32 flag : {0u, 1u}) {
            EXPECT_EQ(w.calli("is_exception_handled", {hb, static_cast<u32>(type), flag}), 1) << type;
        }
        EXPECT_EQ(w.calli("is_exception_handled_zuv1", {static_cast<u32>(type), hb}), 1) << type;
    }
    // The first-generation form takes handler, mask, handle.
    EXPECT_EQ(w.calli("set_exception_handler_zuv1", {0x40000, 0x7, hb}), 0);
    EXPECT_EQ(w.b->exception_handler, 0x40000u);
    EXPECT_EQ(w.b->exception_mask, 0x7u);
    // A handler of 0 clears the entry. The nonzero mask passed with it makes no difference: the
    // handler address alone decides whether an exception counts as handled.
    EXPECT_EQ(w.calli("set_exception_handler", {hb, 0, 0xFF}), 0);
    EXPECT_EQ(w.calli("is_exception_handled", {hb, 0, 1}), 0);
    EXPECT_EQ(w.calli("is_exception_handled_zuv1", {0, hb}), 0);
}

TEST(svc_sync_exception, raise_without_a_handler_ends_the_thread) {
    {
        sync_world w(5);
        const u32 hb = w.h.kern->open_handle(w.b, owner_type::process);
        sync_log_capture log;
        // The caller gets -5 and keeps running; only the target is killed, with -13 as its reason.
        EXPECT_EQ(w.calli("raise_exception_zuv1", {4, hb}), -5);
        EXPECT_TRUE(log.has("error", "Exception with type 4 is thrown"));
        EXPECT_EQ(w.b->state, thread_state::stop);
        EXPECT_EQ(w.b->exit_type, entity_exit_type::kill);
        EXPECT_EQ(w.b->exit_reason, -13);
        EXPECT_EQ(w.b->exit_category, u"EXCEPTION");
        EXPECT_NE(w.a->state, thread_state::stop);
    }
    {
        sync_world w(5);
        sync_log_capture log;
        // Raised on the caller itself, the same lack of a handler ends in a KERN-EXEC 3 panic
        // instead of a kill. A fresh world keeps b's earlier death out of the result.
        EXPECT_EQ(w.calli("raise_exception_zuv1", {1, self}), -5);
        EXPECT_TRUE(log.has("error", "Raising exception on same thread with no handler!"));
        EXPECT_EQ(w.a->state, thread_state::stop);
        EXPECT_EQ(w.a->exit_type, entity_exit_type::panic);
        EXPECT_EQ(w.a->exit_reason, 3);
        EXPECT_EQ(w.a->exit_category, u"KERN-EXEC");
    }
}

TEST(svc_sync_exception, raise_with_a_handler_redirects_and_restores) {
    sync_world w(5);
    const u32 hb = w.h.kern->open_handle(w.b, owner_type::process);
    EXPECT_EQ(w.calli("set_exception_handler_zuv1", {0x30000, 0, self}), 0);
    EXPECT_EQ(w.calli("raise_exception_zuv1", {2, self}), -2) << "not on the caller itself";
    EXPECT_EQ(w.a->state, thread_state::run);

    // b waits on its request semaphore when the exception comes.
    w.h.run_as(w.b);
    // Each register gets its own value, r0 = 0x100 up to r12 = 0x10C, so a word pushed from the
    // wrong register shows up.
    for (u32 i = 0; i < 13; ++i) {
        w.h.core.set_reg(i, 0x100 + i);
    }
    w.h.core.set_sp(0x18000);
    w.h.core.set_lr(0x10200);
    w.h.core.set_pc(0x10100);
    w.call("set_exception_handler", {self, 0x30000, 0});
    w.call("wait_for_any_request");
    ASSERT_EQ(w.b->state, thread_state::wait_fast_sema);
    w.h.run_as(w.a);
    // Copied by value once b has blocked, because the raise rewrites b's saved registers in place.
    const arm::core::thread_context before = w.b->ctx;

    EXPECT_EQ(w.calli("raise_exception_zuv1", {6, hb}), 0);
    EXPECT_EQ(w.b->ctx.cpu_registers[0], 6u);
    EXPECT_EQ(w.b->ctx.cpu_registers[1], 0x30000u);
    // Seven words of 4 bytes are pushed, so the stack pointer drops from 0x18000 to 0x17FE4.
    EXPECT_EQ(w.b->ctx.cpu_registers[13], 0x18000u - 28);
    // Listed from the highest address down: pc at 0x17FFC, then lr, r12, r3, r2 and r1, with r0 at
    // 0x17FE4.
    const u32 pushed[7] = {before.cpu_registers[15], before.cpu_registers[14], before.cpu_registers[12],
                           before.cpu_registers[3],  before.cpu_registers[2],  before.cpu_registers[1],
                           before.cpu_registers[0]};
    for (u32 i = 0; i < 7; ++i) {
        EXPECT_EQ(w.h.mem.word(0x18000 - 4 * (i + 1)), pushed[i]) << i;
    }
    EXPECT_EQ(w.b->state, thread_state::ready) << "freed from its wait to run the handler";
    EXPECT_EQ(w.b->state_before_exception, thread_state::wait_fast_sema);

    // While its handler runs, a further raise is accepted but not delivered.
    EXPECT_EQ(w.calli("raise_exception_zuv1", {7, hb}), 0);
    // A second delivery would have pushed another 28 bytes and put type 7 in r0.
    EXPECT_EQ(w.b->ctx.cpu_registers[13], 0x18000u - 28);
    EXPECT_EQ(w.b->ctx.cpu_registers[0], 6u);

    // Back from the handler it waits on its request semaphore again.
    w.h.run_as(w.b);
    // The call takes no handle and works on the current thread, hence the switch to b first.
    w.call("restore_thread_exception_state");
    EXPECT_EQ(w.b->state, thread_state::wait_fast_sema);
    EXPECT_EQ(w.b->state_before_exception, thread_state::stop);
}

TEST(svc_sync_exception, restore_of_a_running_thread_only_resets_the_state) {
    sync_world w(5);
    const u32 hb = w.h.kern->open_handle(w.b, owner_type::process);
    // b has not run, so it is given a stack inside mapped memory for the raise to push its
    // registers on.
    w.b->ctx.cpu_registers[13] = 0x18000;
    EXPECT_EQ(w.calli("set_exception_handler", {hb, 0x30000, 0}), 0);
    EXPECT_EQ(w.calli("raise_exception_zuv1", {1, hb}), 0);
    // b was not waiting, so the raise has nothing to free it from and the saved state equals the
    // present one.
    EXPECT_EQ(w.b->state_before_exception, w.b->state);
    w.h.run_as(w.b);
    w.call("restore_thread_exception_state");
    EXPECT_EQ(w.b->state, thread_state::run);
    EXPECT_EQ(w.b->state_before_exception, thread_state::stop);
}

// Creates a code segment with the given run address, size and exception descriptor. The bytes live
// in the caller's vector, which stays valid after the return, and they are sized before
// code.data() is taken because assign may move them.
codeseg *make_seg(kernel_system *kern, const std::string &name, u32 run, u32 size, u32 descriptor,
                  std::vector<u8> &code) {
    code.assign(size, 0);
    codeseg_create_info info;
    info.full_path = guest_path::from_utf8("z:\\sys\\bin\\" + name);
    info.uid1 = 0x10000079;
    info.code_size = size;
    info.text_size = size;
    info.code_run_addr = run;
    info.exception_descriptor = descriptor;
    info.code_data = code.data();
    auto *seg = kern->create<codeseg>(name, info);
    seg->set_loading(false);
    return seg;
}

TEST(svc_sync_exception, descriptor_of_the_segment_holding_an_address) {
    sync_world w;
    std::vector<u8> c0, c1, c2, c3;
    // Not placed in the process: its run address is 0 and it must not claim the null page.
    make_seg(w.h.kern.get(), "unplaced.dll", 0, 0x1000, 0x40, c0);
    // The lookup treats both ends of a segment as inside. one.dll spans 0x50000 to 0x50100 and
    // two.dll 0x50100 to 0x50110, so 0x50100 fits both and creation order settles it.
    make_seg(w.h.kern.get(), "one.dll", 0x50000, 0x100, 0x50080, c1);
    make_seg(w.h.kern.get(), "two.dll", 0x50100, 0x10, 0x60000, c2);
    // 0xFFFFFF00 + 0x100 is 0 in 32 bits. With an end wrapped like that, 0xFFFFFFF0 would seem to
    // lie beyond the segment and give 0 instead of 0x70000.
    make_seg(w.h.kern.get(), "top.dll", 0xFFFFFF00, 0x100, 0x70000, c3);
    const struct {
        u32 addr;
        u32 descriptor;
    } rows[] = {
        {0, 0},           {0x10, 0},        {0x4FFFF, 0},
        {0x50000, 0x50080}, // first byte
        {0x500FF, 0x50080}, // last byte
        {0x50100, 0x50080}, // one past the end still counts; the earlier segment wins
        {0x50101, 0x60000}, {0x50110, 0x60000}, {0x50111, 0},
        {0xFFFFFFF0, 0x70000}, // the end lies past 32 bits
    };
    for (const auto &r : rows) {
        EXPECT_EQ(w.call("exception_descriptor", {r.addr}), r.descriptor) << std::hex << r.addr;
    }
}

} // namespace
