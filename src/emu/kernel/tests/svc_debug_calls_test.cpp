// Debug, trace, HAL and dispatch executive calls through their bridged table
// entries, with a recording HAL and a recording dispatcher.
#include "support/harness.h"
#include "support/log_capture.h"
#include "support/model_kernel.h"

#include <kernel/chunk.h>
#include <kernel/codeseg.h>
#include <kernel/svc/debug_calls.h>
#include <kernel/svc/handlers.h>

#include <bridge/guest_copy.h>
#include <common/log.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::kernel;

namespace {

// The harness's core, also recording instruction-memory barriers.
class imb_core : public kernel::test::mock_core {
public:
    // Kept in call order as address and size, so that a test can compare the whole list and also
    // notice a barrier that should not have happened.
    std::vector<std::pair<u32, std::size_t>> imbs;
    void imb_range(u32 addr, std::size_t size) override { imbs.emplace_back(addr, size); }
};

// One do_hal call as the hook received it. The addresses are those left after the kernel's mapping
// check, so an unmapped argument shows up here as 0.
struct hal_call {
    u32 group_device = 0;
    u32 function = 0;
    process *pr = nullptr;
    address a1 = 0;
    address a2 = 0;
};

using tavrin::test::log_capture;


// A kernel over flat guest memory with one process and one running thread. Handlers run by name
// through call(), which passes arguments in registers as guest code would, and the neighbour hooks
// record what reaches the HAL and the dispatcher.
struct svc_debug_world : ::testing::Test {
    log_capture logs;
    config::state settings;
    ntimer timing{484000000};
    imb_core core;
    kernel::test::flat_guest_memory mem;
    std::unique_ptr<kernel_system> kern;
    epoc::svc::handler_map calls;
    process *pr = nullptr;
    thread *main_thr = nullptr;

    std::vector<hal_call> hal_calls;
    std::vector<std::pair<u32, u32>> hal_attributes; // attribute, out
    std::vector<std::pair<u32, u32>> dispatched;     // number, R0 at the time
    std::vector<std::vector<u8>> events;

    static constexpr address scratch = 0x11000;
    // Outside the one mapped range, 0x10000 to 0x1FFFF, which the constructor sets up.
    static constexpr address unmapped = 0x900000;

    explicit svc_debug_world(int epocver = 12) {
        settings.cpu_load_save = false;
        kern = std::make_unique<kernel_system>(&timing, &core, &settings);
        kern->install_memory(&mem);
        kern->set_epoc_version(epocver);
        mem.map(0x10000, 0x10000);
        epoc::svc::add_debug_handlers(calls);
        pr = make_process("P");
        main_thr = make_thread("Main");
        run_as(main_thr);

        auto &n = kern->neighbours();
        // Function 99 answers -1 so that a test can see a negative result come back unchanged; any
        // other function gives 17.
        n.do_hal = [this](u32 group, u32 function, process *p, address a1, address a2) {
            hal_calls.push_back({group, function, p, a1, a2});
            return function == 99 ? -1 : 17;
        };
        n.do_hal_by_data_num = [this](u32 attribute, process *, address out) {
            hal_attributes.emplace_back(attribute, out);
            return 23;
        };
        // Samples R0 at the moment of the dispatch, which shows whether the handler changed it
        // before calling out.
        n.dispatcher_do_resolve = [this](u32 number) { dispatched.emplace_back(number, core.get_reg(0)); };
        // Copies the bytes, so later comparisons do not depend on how long the caller's buffer
        // lives.
        n.dispatcher_do_event_add = [this](const u8 *bytes, std::size_t size) {
            events.emplace_back(bytes, bytes + size);
        };
    }
    ~svc_debug_world() override {
        timing.stop();
        kern.reset();
    }

    process *make_process(const std::string &name) {
        auto *p = kern->create<process>(&mem, name, u"", u"");
        p->increase_access_count();
        return p;
    }
    thread *make_thread(const std::string &name) {
        auto *t = kern->create<thread>(&mem, &timing, pr, access_type::local_access, name, 0x10000, 0x1000, 0x1000,
                                       0x100000, false, 0, 0, 0);
        t->increase_access_count();
        return t;
    }
    void run_as(thread *thr) { kernel::test::run_as(kern.get(), thr); }

    // Loads R0 to R3, runs the table entry for the current process and returns whatever R0 holds
    // afterwards. A handler without a result leaves R0 alone, so the return value is then the
    // first argument: set_debug_mask with 1 gives 1. A name that is not in the table throws from
    // at().
    u32 call(const std::string &name, u32 r0 = 0, u32 r1 = 0, u32 r2 = 0, u32 r3 = 0) {
        core.set_reg(0, r0);
        core.set_reg(1, r1);
        core.set_reg(2, r2);
        core.set_reg(3, r3);
        calls.at(name).func(kern.get(), kern->crr_process(), &core);
        return core.get_reg(0);
    }
};

// Two threads store different values and the test switches between them. Clearing the slot on the
// main thread must leave 0x55550 in the other one, which a slot shared by the process would fail.
TEST_F(svc_debug_world, the_active_scheduler_slot_is_per_thread) {
    thread *other = make_thread("Other");
    EXPECT_EQ(call("active_scheduler"), 0u);
    call("set_active_scheduler", 0x12340);
    EXPECT_EQ(call("active_scheduler"), 0x12340u);
    run_as(other);
    EXPECT_EQ(call("active_scheduler"), 0u);
    call("set_active_scheduler", 0x55550);
    run_as(main_thr);
    EXPECT_EQ(call("active_scheduler"), 0x12340u);
    call("set_active_scheduler", 0);
    EXPECT_EQ(call("active_scheduler"), 0u);
    run_as(other);
    EXPECT_EQ(call("active_scheduler"), 0x55550u);
}

TEST_F(svc_debug_world, fixed_answers) {
    for (u32 v : {0u, 1u, 0xFFFFFFFFu}) {
        EXPECT_EQ(call("debug_mask", v), 0u);
        EXPECT_EQ(call("debug_mask_index", v), 0u);
        EXPECT_EQ(call("set_debug_mask", v), v); // void: R0 untouched
        EXPECT_EQ(static_cast<s32>(call("plat_sec_diagnostic", v)), -46);
        EXPECT_EQ(call("get_global_userdata", v), 0u);
    }
    // Tracing is off by default.
    EXPECT_EQ(call("btrace_out", 0x01020304, 1, 2, 3), 1u);
    // Eight draws go into a set, so more than one element means that at least two differed. The
    // values themselves are not fixed, and only a generator that repeats itself throughout would
    // fail.
    std::set<u32> draws;
    for (int i = 0; i < 8; ++i) {
        draws.insert(call("math_rand"));
    }
    EXPECT_GT(draws.size(), 1u);
}

TEST_F(svc_debug_world, hal_calls_pass_mapped_addresses_and_return_the_hal_result) {
    // The group and device word arrives unsplit as 0x00020005. One address is mapped and the other
    // is not, and the second call swaps their roles with a null, so each position is checked both
    // ways.
    EXPECT_EQ(call("hal_function", 0x00020005, 3, scratch, unmapped), 17u);
    EXPECT_EQ(static_cast<s32>(call("hal_function", 1, 99, 0, scratch)), -1);
    ASSERT_EQ(hal_calls.size(), 2u);
    EXPECT_EQ(hal_calls[0].group_device, 0x00020005u);
    EXPECT_EQ(hal_calls[0].function, 3u);
    EXPECT_EQ(hal_calls[0].pr, pr);
    EXPECT_EQ(hal_calls[0].a1, scratch);
    EXPECT_EQ(hal_calls[0].a2, 0u); // unmapped reaches the HAL as null
    EXPECT_EQ(hal_calls[1].a1, 0u);
    EXPECT_EQ(hal_calls[1].a2, scratch);

    EXPECT_EQ(call("user_svr_hal_get", 0x44, scratch), 23u);
    // Uses the same hook as user_svr_hal_get but with a fixed attribute, 0xC00000. The hook's
    // answer of 23 is dropped, so R0 still holds the scratch address.
    EXPECT_EQ(call("user_svr_screen_info", scratch), scratch); // void
    ASSERT_EQ(hal_attributes.size(), 2u);
    EXPECT_EQ(hal_attributes[0], std::make_pair(0x44u, static_cast<u32>(scratch)));
    EXPECT_EQ(hal_attributes[1], std::make_pair(0xC00000u, static_cast<u32>(scratch)));

    // Without a HAL installed: not supported.
    kern->neighbours().do_hal = nullptr;
    // Both hooks have to be cleared, because the two calls below go through different ones.
    kern->neighbours().do_hal_by_data_num = nullptr;
    EXPECT_EQ(static_cast<s32>(call("hal_function", 1, 2, 0, 0)), -5);
    EXPECT_EQ(static_cast<s32>(call("user_svr_hal_get", 1, 0)), -5);
}

// Here R0 is itself the dispatch number, and it must still be in place when the hook runs. That is
// why the recorded pair holds 0x77 twice.
TEST_F(svc_debug_world, dispatch_by_register_keeps_r0_for_the_dispatch_function) {
    EXPECT_EQ(call("hle_dispatch", 0x77, 5, 6), 0x77u);
    ASSERT_EQ(dispatched.size(), 1u);
    EXPECT_EQ(dispatched[0], std::make_pair(0x77u, 0x77u));
}

TEST_F(svc_debug_world, dispatch_by_trampoline_takes_the_third_word_whatever_r0_holds) {
    // SVC 0xC10001; BX LR; the number.
    constexpr address tramp = 0x14000;
    // An ARM SVC instruction carries its number in the low 24 bits, so this word encodes SVC
    // 0xC10001.
    mem.set_word(tramp, 0xEF000000u | 0xC10001u);
    mem.set_word(tramp + 4, 0xE12FFF1Eu);
    mem.set_word(tramp + 8, 0x1000);
    // The values include the real number, 0x1000, and the SVC's own number, so a handler that took
    // the number from R0 would be caught by the others.
    for (u32 r0 : {0u, 0x1000u, 0xFFFFFFFFu, 0xC10001u, 0xDEADBEEFu}) {
        SCOPED_TRACE(r0);
        dispatched.clear();
        // With the PC at 0x14004, the number is the word at PC + 4, 0x14008.
        core.set_pc(tramp + 4); // the instruction after the SVC
        EXPECT_EQ(call("hle_dispatch_2", r0, 1, 2, 3), r0);
        ASSERT_EQ(dispatched.size(), 1u);
        EXPECT_EQ(dispatched[0], std::make_pair(0x1000u, r0));
    }

    // A trampoline whose word is not mapped dispatches nothing.
    dispatched.clear();
    // PC + 4 is 0x20000, the first byte past the mapping, and that address appears in the error
    // message.
    core.set_pc(0x1FFFC);
    call("hle_dispatch_2");
    // PC + 4 wraps around to 0, which is not mapped either.
    core.set_pc(0xFFFFFFFC);
    call("hle_dispatch_2");
    EXPECT_TRUE(dispatched.empty());
    EXPECT_TRUE(logs.logged("error", "No dispatch number at 0x20000"));
}

// The handler takes 12 bytes from the guest address and passes them on. A null address and one
// with too few mapped bytes behind it both log the same error and add nothing.
TEST_F(svc_debug_world, raw_events_go_to_the_dispatcher_as_copies) {
    const u8 event[12] = {5, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    mem.write(scratch, event, sizeof(event));
    call("add_event", scratch);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], std::vector<u8>(event, event + sizeof(event)));

    call("add_event", 0);
    // Only 8 of the 12 bytes are mapped, 0x1FFF8 to 0x1FFFF, and a partial event must not be
    // passed on.
    call("add_event", 0x1FFF8); // runs off the mapping
    EXPECT_EQ(events.size(), 1u);
    const auto errors = logs.messages("error");
    EXPECT_EQ(std::count(errors.begin(), errors.end(), "Event to add is null, ignored"), 2);
}

TEST_F(svc_debug_world, debug_print_logs_one_escaped_line) {
    // The text mixes line breaks, terminal escapes, a tab, a backslash, control characters and
    // U+0085 in UTF-8 (C2 85). The literal is split before "end" because e is a hex digit and
    // would otherwise be read as part of \x85.
    const std::string hostile = "first\nwarning|forged line\r\x1b[31mred\x1b[0m\ttab\\n\x7f\x01" "\xc2\x85" "end";
    // The first word is the length with zero in the top four bits, and the characters follow
    // directly at offset 4.
    mem.set_word(scratch, static_cast<u32>(hostile.size()));
    mem.write(scratch + 4, hostile.data(), hostile.size());
    log::filterings->set_minimum_level(log_class::emulated_stdout, spdlog::level::trace);
    call("debug_print", scratch, 0);
    const std::string text = logs.text();
    // The single newline is the one that ends the log line, so none of the guest's own breaks got
    // through. The backslash in the input is doubled, which keeps a typed \n distinct from an
    // escaped line break.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_TRUE(text.starts_with("trace|"));
    EXPECT_TRUE(text.ends_with("[Emulated.Stdout]: "
                               "first\\nwarning|forged line\\r\\x1b[31mred\\x1b[0m\\ttab\\\\n\\x7f\\x01\\u0085end\n"))
        << text;

    // Filtered out, or no descriptor: nothing.
    logs.clear();
    // The level is still trace here, so the silence comes from the null descriptor. The second
    // call has a valid descriptor and is silent because of the level alone.
    call("debug_print", 0, 0);
    log::filterings->set_minimum_level(log_class::emulated_stdout, spdlog::level::off);
    call("debug_print", scratch, 0);
    EXPECT_EQ(logs.text(), "");
}

TEST_F(svc_debug_world, debug_command_print_reads_a_16_bit_descriptor) {
    kern->set_epoc_version(5);
    const std::u16string text = u"hello\nworld";
    mem.set_word(scratch + 0x100, 0xFFFFFFFF); // header: opcode 14, a thread id that names nothing
    mem.set_word(scratch + 0x100, epoc::debug_cmd_print);
    mem.set_word(scratch + 0x104, 0x7777);
    // The length counts 16-bit units, not bytes: 11 for this text, while 22 bytes are written
    // after it.
    mem.set_word(scratch, static_cast<u32>(text.size()));
    mem.write(scratch + 4, text.data(), text.size() * 2);
    EXPECT_EQ(call("debug_command_execute", scratch + 0x100, scratch), 0u);
    EXPECT_TRUE(logs.logged("trace", "hello\\nworld"));
    EXPECT_EQ(static_cast<s32>(call("debug_command_execute", scratch + 0x100, unmapped)), -6);

    EXPECT_EQ(static_cast<s32>(call("debug_command_execute", 0, scratch)), -6);
    EXPECT_EQ(static_cast<s32>(call("debug_command_execute", unmapped, scratch)), -6);
    // An unknown opcode is reported in the log only; the caller still gets 0.
    mem.set_word(scratch + 0x100, 77);
    EXPECT_EQ(call("debug_command_execute", scratch + 0x100, scratch), 0u);
    EXPECT_TRUE(logs.logged("error", "Unimplemented debug command opcode 77"));
}

// Reads and writes of another process's memory, over the real memory model
// so that the two processes see different pages.
struct svc_debug_memory : ::testing::Test {
    log_capture logs;
    // Version 5 as in the other debug command tests; each process gets its own pages from the
    // multiple memory model.
    kernel::test::model_kernel k{mem::mem_model_type_multiple, 5};
    process *debugger = nullptr;
    process *target = nullptr;
    thread *debugger_thr = nullptr;
    thread *target_thr = nullptr;
    chunk *debugger_chunk = nullptr;
    chunk *target_chunk = nullptr;
    address dbuf = 0; // debugger scratch
    address tbase = 0;

    static constexpr u32 des_at = 0x0;  // 8-bit modifiable descriptor, data at des_at + 8
    static constexpr u32 hdr_at = 0x800; // command header

    svc_debug_memory() {
        debugger = k.make_process("debugger");
        debugger->increase_access_count();
        debugger->flags |= 1; // the kernel's own process
        target = k.make_process("target");
        target->increase_access_count();
        debugger_thr = make_thread(debugger, "d");
        target_thr = make_thread(target, "t");
        debugger_chunk = k.make_chunk(debugger, chunk_type::normal, chunk_access::local, 0, 0x3000, 0x3000);
        // Two committed pages and a third reserved but not committed.
        target_chunk = k.make_chunk(target, chunk_type::normal, chunk_access::local, 0, 0x2000, 0x3000);
        // The base is asked for per process, since a local chunk's address belongs to its owner's
        // address space.
        dbuf = debugger_chunk->base(debugger);
        tbase = target_chunk->base(target);
        run_as(debugger_thr);
        set_descriptor(0x100);
    }
    ~svc_debug_memory() override {
        k.timing.stop();
        k.kern.reset();
    }

    thread *make_thread(process *p, const std::string &name) {
        auto *t = k.kern->create<thread>(k.mem.get(), &k.timing, p, access_type::local_access, name, 0x1000,
                                         0x2000, 0x1000, 0x10000, false, 0, 0, 0);
        t->increase_access_count();
        return t;
    }
    // Moves the MMU to the thread's process before the scheduler switches to the thread. A thread
    // that is not yet linked as ready is first put in the wait state, so that dewait can make it
    // ready.
    void run_as(thread *thr) {
        k.switch_to(thr->owning_process());
        auto *sched = k.kern->get_thread_scheduler();
        if (!thr->ready_linked) {
            thr->state = thread_state::wait;
            sched->dewait(thr);
        }
        sched->switch_context(sched->current_thread(), thr);
    }

    // Writes an empty descriptor: type 3 in the top four bits with a length of 0, then the maximum
    // length. The data area behind it is not cleared.
    void set_descriptor(u32 max) {
        ASSERT_TRUE(hle::write_guest_value<u32>(debugger, dbuf + des_at, 3u << 28));
        ASSERT_TRUE(hle::write_guest_value<u32>(debugger, dbuf + des_at + 4, max));
    }
    std::vector<u8> dbytes(u32 n) {
        std::vector<u8> out(n);
        EXPECT_TRUE(hle::read_guest(debugger, dbuf + des_at + 8, out.data(), n));
        return out;
    }
    std::vector<u8> tbytes(address at, u32 n) {
        std::vector<u8> out(n);
        EXPECT_TRUE(hle::read_guest(target, at, out.data(), n));
        return out;
    }

    // Builds the command header in the debugger's memory and runs the handler with header, target
    // address, descriptor and length in R0 to R3. Opcode 8 reads from the target into the
    // descriptor and 9 writes the other way. A thread id of 0 stands for the target's thread, so 0
    // itself cannot be tested as an id.
    s32 command(u32 opcode, address addr, int length, u64 thread_id = 0) {
        const u32 id = static_cast<u32>(thread_id ? thread_id : target_thr->unique_id());
        EXPECT_TRUE(hle::write_guest_value<u32>(debugger, dbuf + hdr_at, opcode));
        EXPECT_TRUE(hle::write_guest_value<u32>(debugger, dbuf + hdr_at + 4, id));
        k.core.set_reg(0, dbuf + hdr_at);
        k.core.set_reg(1, addr);
        k.core.set_reg(2, dbuf + des_at);
        k.core.set_reg(3, static_cast<u32>(length));
        epoc::svc::all_handlers().at("debug_command_execute").func(k.kern.get(), k.kern->crr_process(), &k.core);
        return static_cast<s32>(k.core.get_reg(0));
    }
};

TEST_F(svc_debug_memory, reads_and_writes_cross_a_page_boundary_of_the_target) {
    // Twelve bytes from offset 0xFFA put six on the first page and six on the second.
    const address across = tbase + 0xFFA;
    const std::vector<u8> pattern = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    ASSERT_TRUE(hle::write_guest(target, across, pattern.data(), pattern.size()));
    EXPECT_EQ(command(8, across, 12), 0);
    // The fallback of 1 differs from the expected word, so a failed read cannot pass as a match.
    EXPECT_EQ(dbytes(12), pattern);
    // The length field is left alone.
    EXPECT_EQ(hle::read_guest_value<u32>(debugger, dbuf + des_at).value_or(1), 3u << 28);

    const std::vector<u8> fresh = {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9};
    ASSERT_TRUE(hle::write_guest(debugger, dbuf + des_at + 8, fresh.data(), fresh.size()));
    // Covers offsets 1 to 10 of the pattern, leaving the first byte (1) and the last (12) as
    // guards on either side.
    EXPECT_EQ(command(9, across + 1, 10), 0);
    EXPECT_EQ(tbytes(across + 1, 10), fresh);
    EXPECT_EQ(tbytes(across, 1)[0], 1); // untouched around it
    EXPECT_EQ(tbytes(across + 11, 1)[0], 12);

}

TEST_F(svc_debug_memory, four_byte_accesses_go_through_the_memory_model) {
    ASSERT_TRUE(hle::write_guest_value<u32>(target, tbase + 0x10, 0xCAFEF00D));
    EXPECT_EQ(command(8, tbase + 0x10, 4), 0);
    EXPECT_EQ(hle::read_guest_value<u32>(debugger, dbuf + des_at + 8).value_or(0), 0xCAFEF00Du);
    ASSERT_TRUE(hle::write_guest_value<u32>(debugger, dbuf + des_at + 8, 0x0BADBEEF));
    EXPECT_EQ(command(9, tbase + 0x20, 4), 0);
    EXPECT_EQ(hle::read_guest_value<u32>(target, tbase + 0x20).value_or(0), 0x0BADBEEFu);
    // Not mapped in the target.
    EXPECT_EQ(command(8, tbase + 0x2000, 4), -2);
    // Offset 0x2000 is the start of the page that is reserved but not committed. Four bytes there
    // give -2, whereas a longer access that reaches the same page gives -6.
    EXPECT_EQ(command(9, tbase + 0x2000, 4), -2);
}

TEST_F(svc_debug_memory, refusals_and_bad_arguments) {
    // The refused write starts 8 bytes before the end of the committed pages. Comparing the last
    // 16 bytes afterwards shows that it did not store the part that would have fitted.
    const std::vector<u8> before = tbytes(tbase + 0x1FF0, 0x10);
    struct row {
        const char *what;
        u32 opcode;
        address addr;
        int length;
        u32 max;
        u64 thread_id;
        s32 expected;
    };
    // Lengths and addresses are chosen to sit just past a limit: 0xFFFFFFF8 plus 16 wraps to 8,
    // and a room of 3 is one short of a length of 4. A short descriptor has its own code in each
    // direction, -10 for a read and -9 for a write.
    const row rows[] = {
        {"read into the uncommitted page", 8, tbase + 0x1FF8, 16, 0x100, 0, -6},
        {"write into the uncommitted page", 9, tbase + 0x1FF8, 16, 0x100, 0, -6},
        {"read past the top of the address space", 8, 0xFFFFFFF8, 16, 0x100, 0, -6},
        {"negative length", 8, tbase, -1, 0x100, 0, -6},
        {"no such thread", 8, tbase, 8, 0x100, 0xFFFFFF, -6},
        {"descriptor too short to read", 8, tbase, 4, 3, 0, -10},
        {"descriptor too short to write", 9, tbase, 4, 3, 0, -9},
        {"descriptor data runs off its chunk", 8, tbase, 0x100000, 0x100000, 0, -6},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        set_descriptor(r.max);
        EXPECT_EQ(command(r.opcode, r.addr, r.length, r.thread_id), r.expected);
    }
    EXPECT_EQ(tbytes(tbase + 0x1FF0, 0x10), before);

    // An ordinary process may not look into others; TCB may.
    set_descriptor(0x100);
    // Clearing the flag makes the caller an ordinary process. The same read that is refused with
    // -46 here succeeds below once the capability is added, with nothing else changed.
    debugger->flags &= ~1u;
    EXPECT_EQ(command(8, tbase, 8), -46);
    EXPECT_EQ(command(9, tbase, 8), -46);
    auto info = debugger->get_sec_info();
    info.caps |= 1; // TCB
    debugger->sec_info = info;
    EXPECT_EQ(command(8, tbase, 8), 0);
}

// Code segments: an access over code discards its translation, except a
// 4-byte read.
TEST_F(svc_debug_world, accesses_over_code_discard_its_translation) {
    kern->set_epoc_version(5);
    pr->flags |= 1;
    codeseg_create_info info;
    info.full_path = guest_path::from_utf8("z:\\sys\\bin\\code.dll");
    info.code_size = 0x100;
    // The code covers 0x18000 to 0x180FF, so 0x18100 is the first address after it.
    info.code_run_addr = 0x18000;
    kern->create<codeseg>("code.dll", info);

    constexpr address hdr = scratch + 0x800;
    // The command names the caller's own thread, so debugger and target are one process and share
    // this flat memory.
    mem.set_word(hdr + 4, static_cast<u32>(main_thr->unique_id()));
    mem.set_word(scratch, 3u << 28);
    mem.set_word(scratch + 4, 0x40);
    auto run = [&](u32 opcode, address addr, u32 length) {
        mem.set_word(hdr, opcode);
        return static_cast<s32>(call("debug_command_execute", hdr, addr, scratch, length));
    };
    // Four bytes go through the memory model, which this flat memory lacks:
    // they fail and discard nothing.
    EXPECT_EQ(run(8, 0x18010, 4), -2);
    EXPECT_EQ(run(9, 0x18010, 4), -2);
    EXPECT_TRUE(core.imbs.empty());
    EXPECT_EQ(run(8, 0x18020, 2), 0);
    EXPECT_EQ(run(9, 0x18100, 2), 0); // the end counts as inside
    EXPECT_EQ(run(9, 0x18010, 8), 0);
    EXPECT_EQ(run(8, 0x18200, 8), 0); // past the code
    // Reads and writes both leave a barrier, in call order, and each spans just the bytes accessed
    // rather than the whole segment. The access at 0x18200 is absent because it lies past the end.
    const std::vector<std::pair<u32, std::size_t>> expected = {{0x18020, 2}, {0x18100, 2}, {0x18010, 8}};
    EXPECT_EQ(core.imbs, expected);
}

} // namespace
