// The dispatch table and its bridges: every row's argument list as guest
// code reaches it through a trampoline on a real CPU backend.
#include "dispatch_world.h"
#include "probes.h"

#include "libraries/vg/entry_support.h"
#include "libraries/vg/image.h"
#include "media_row_guard.h"
#include "row_escape.h"

#include <dispatch/system_libraries.h>
#include <kernel/svc/call_support.h>

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>



namespace tavrin::dispatch::test {
namespace {

TEST(table_rows, holds_every_row_once_with_names_from_0x1100) {
    const dispatch_table &table = dispatch_funcs();
    EXPECT_EQ(table.size(), 464u);
    std::size_t named = 0;
    std::set<std::string> names;
    for (const auto &[number, row] : table) {
        EXPECT_TRUE(row.func) << number;
        EXPECT_EQ(row.name != nullptr, number >= 0x1100) << std::hex << number;
        if (row.name) {
            ++named;
            EXPECT_TRUE(names.insert(row.name).second) << row.name;
        }
    }
    EXPECT_EQ(named, 337u);
    // The largest row reads 17 arguments; the probe table has the same shape.
    EXPECT_EQ(table.at(0x1455).arg_count, 17u);
    EXPECT_EQ(probe_table().size(), table.size());
    // Numbers the guest drivers and patch tables name without a row.
    for (u32 n : {0x002Du, 0x0054u, 0x006Cu, 0x008Bu, 0x1112u, 0x11B0u, 0x1439u}) {
        EXPECT_FALSE(table.contains(n)) << std::hex << n;
    }
}

TEST(table_rows, a_registered_service_wins_over_its_stand_in) {
    table_builder rows;
    EXPECT_TRUE(rows.add(0x1000, &sysutils::sysstartup_get_state));
    register_stand_in_functions(rows);
    EXPECT_EQ(rows.size(), 464u);
    EXPECT_FALSE(rows.add(0x1000, &sysutils::sysstartup_get_state)) << "the first row stays";
}

TEST(table_rows, every_service_reads_the_guest_call_as_its_stand_in_does) {
    table_builder rows;
    build_dispatch_table(rows);
    std::string differing;
    for (const u32 number : rows.disagreements()) {
        char hex[16];
        std::snprintf(hex, sizeof hex, " 0x%04X", number);
        differing += hex;
    }
    EXPECT_TRUE(differing.empty()) << "rows whose service and stand-in disagree:" << differing;

    // A stand-in of another shape under a served number is caught.
    table_builder wrong;
    EXPECT_TRUE(wrong.add(0x1000, &sysutils::sysstartup_get_state));
    EXPECT_FALSE(wrong.add(0x1000, +[](system *, u32, float) {}));
    EXPECT_EQ(wrong.disagreements(), std::vector<u32>{0x1000});
}

TEST(table_rows, system_library_rows_answer_through_the_program_table) {
    kernel::test::kernel_harness h;
    host_dispatcher disp(h.kern.get(), &h.timing);
    h.run_as(h.make_thread(h.make_process("P"), "T"));
    struct row_case {
        u32 number;
        u32 r0_before;
        u32 r0_after;
    };
    const std::vector<row_case> cases = {
        {0x1000, 0x1234, 203},  // the start-up state, whatever the guest's r0
        {0x1010, 0x1234, 0x1234}, // returns nothing
        {0x1011, 0x1234, 0x1234},
        {0x1012, 0x1234, 0},    // no feature manager server: not supported
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.number);
        h.core.set_reg(0, c.r0_before);
        h.core.set_reg(1, 0x10281818);
        disp.resolve(nullptr, c.number);
        EXPECT_EQ(h.core.get_reg(0), c.r0_after);
    }
}

struct bridge_case {
    const char *what;
    u32 number;
    std::vector<u32> regs;  // r0 up
    std::vector<u32> stack; // words from SP on
    u32 result;             // what the probe returns
    std::vector<u64> args;  // what it must receive
    u32 r0_after;
};

std::vector<bridge_case> bridge_cases() {
    const u32 one = 0x3F800000;
    std::vector<u32> warp_stack;
    std::vector<u64> warp_args = {0x40000000, 0x40400000, 0x40800000, 0x40A00000};
    for (u32 i = 0; i < 12; ++i) {
        warp_stack.push_back(0x41000000 + i);
        warp_args.push_back(0x41000000 + i);
    }
    warp_stack.push_back(data_base + 0x40); // the result matrix, SP + 48
    warp_args.push_back(data_base + 0x40);
    return {
        {"glClearColor float bits", 0x111F, {one, 0, 0, one}, {}, 0, {one, 0, 0, one}, one},
        {"glFrustumf two stack words", 0x1140, {1, 2, 3, 4}, {5, 6}, 0, {1, 2, 3, 4, 5, 6}, 1},
        {"vguComputeWarpQuadToQuad 17 arguments", 0x1455, {0x40000000, 0x40400000, 0x40800000, 0x40A00000},
         warp_stack, 0x55, warp_args, 0x55},
        {"0x2C position in r2:r3", 0x002C, {0x2C, 7, 1, 2}, {}, 0xFFFFFFFB, {0x2C, 7, (u64{2} << 32) | 1},
         0xFFFFFFFB},
        {"bool in a register, bit 0 clear", 0x1205, {1, 2, 2, data_base}, {}, 0, {1, 2, 0, data_base}, 1},
        {"bool in a register, bit 0 set", 0x1205, {1, 2, 3, data_base}, {}, 0, {1, 2, 1, data_base}, 1},
        {"bool on the stack, first byte set", 0x1424, {1, 2, 3, 4}, {5, 6, 7, 8, 2}, 0, {1, 2, 3, 4, 5, 6, 7, 8, 1},
         1},
        {"bool on the stack, only the second byte set", 0x1424, {1, 2, 3, 4}, {5, 6, 7, 8, 0x100}, 0,
         {1, 2, 3, 4, 5, 6, 7, 8, 0}, 1},
        {"glColorMask low 8 bits", 0x1127, {0x101, 0x1FF, 0, 0xFFFFFF00}, {}, 0, {1, 0xFF, 0, 0}, 0x101},
        {"vgGetf float result", 0x1405, {0x1234}, {}, one, {0x1234}, one},
        {"glIsTexture true is exactly 1", 0x11A0, {9}, {}, 7, {9}, 1},
        {"glIsTexture false is exactly 0", 0x11A0, {9}, {}, 0, {9}, 0},
        {"glClear leaves r0", 0x111E, {0x4100}, {}, 0x77, {0x4100}, 0x4100},
        {"0x69 rectangle and status on the stack", 0x0069, {0x69, 3, 4, 5}, {data_base, data_base + 8}, 0,
         {0x69, 3, 4, 5, data_base, data_base + 8}, 0},
        {"0xE1 last two on the stack", 0x00E1, {0xE1, 1, 2, 3}, {4, 5}, 0, {0xE1, 1, 2, 3, 4, 5}, 0},
        {"0xA2 returns nothing", 0x00A2, {0xA2}, {}, 9, {0xA2}, 0xA2},
    };
}

// The caller: reserves and fills its stack words, loads r0 to r3, calls the
// trampoline, drops the words again and exits.
std::vector<u32> caller(const bridge_case &c, u32 tramp) {
    std::vector<u32> prog;
    const u32 words = static_cast<u32>(c.stack.size());
    if (words) {
        prog.push_back(0xE24DD000 | (words * 4)); // sub sp, sp, #n
        for (u32 i = 0; i < words; ++i) {
            load(prog, 12, c.stack[i]);
            prog.push_back(0xE58DC000 | (i * 4)); // str r12, [sp, #4i]
        }
    }
    for (u32 r = 0; r < c.regs.size(); ++r) {
        load(prog, r, c.regs[r]);
    }
    call(prog, tramp);
    if (words) {
        prog.push_back(0xE28DD000 | (words * 4)); // add sp, sp, #n
    }
    prog.push_back(0xE1A04000);               // mov r4, r0: kept for the host
    prog.push_back(0xEF000000u | svc_exit);
    prog.push_back(0xEAFFFFFE);
    return prog;
}

TEST(guest_bridges, guest_calls_through_trampolines_reach_each_row_as_laid_out) {
    for (const bridge_case &c : bridge_cases()) {
        SCOPED_TRACE(c.what);
        dispatch_world w;
        ASSERT_NE(w.cpu, nullptr) << "the Dynarmic backend could not be made";
        w.disp->use_table(&probe_table());
        probe_calls.clear();
        probe_result = c.result;
        const u32 tramp = w.trampoline(0, c.number);
        w.put(code_base, caller(c, tramp));
        w.run();
        ASSERT_EQ(probe_calls.size(), 1u);
        EXPECT_EQ(probe_calls[0], c.args);
        EXPECT_EQ(w.cpu->get_reg(4), c.r0_after);
    }
}

TEST(guest_bridges, an_unknown_number_logs_and_leaves_r0) {
    tavrin::test::log_capture logs;
    dispatch_world w;
    ASSERT_NE(w.cpu, nullptr) << "the Dynarmic backend could not be made";
    w.disp->use_table(&probe_table());
    probe_calls.clear();
    const bridge_case c{"0x1112", 0x1112, {0xABCD, 1, 2, 3}, {}, 0, {}, 0};
    w.put(code_base, caller(c, w.trampoline(0, 0x1112)));
    w.run();
    EXPECT_TRUE(probe_calls.empty());
    EXPECT_EQ(w.cpu->get_reg(4), 0xABCDu);
    EXPECT_TRUE(logs.contains("Can't find dispatch function 4370")) << logs.text();
}

// Whatever leaves a row becomes the guest's no-memory answer, logged once
// per row, and the dispatcher goes on serving calls.
u32 throwing_kind = 0;
s32 throwing_row(system *, u32 value) {
    switch (throwing_kind) {
    case 0:
        throw std::bad_alloc();
    case 1:
        return static_cast<s32>(std::vector<u8>().at(value));
    case 2:
        throw std::length_error("vector");
    case 3:
        throw 7;
    default:
        return static_cast<s32>(value + 1);
    }
}

TEST(guest_bridges, an_exception_leaving_a_row_answers_no_memory_once_logged) {
    tavrin::test::log_capture logs;
    kernel::test::kernel_harness h;
    host_dispatcher disp(h.kern.get(), &h.timing);
    table_builder rows;
    rows.add(0x9001, &throwing_row);
    rows.add(0x9002, &throwing_row);
    const dispatch_table table = rows.take();
    h.run_as(h.make_thread(h.make_process("P"), "T"));

    for (u32 kind : {0u, 1u, 2u, 3u}) {
        throwing_kind = kind;
        h.core.set_reg(0, 5);
        disp.resolve_in(table, nullptr, 0x9001);
        EXPECT_EQ(static_cast<s32>(h.core.get_reg(0)), epoc::error::no_memory) << "kind " << kind;
    }
    const auto lines_of = [&](const std::string &start) {
        int n = 0;
        for (const std::string &m : logs.messages("error")) {
            n += m.rfind(start, 0) == 0;
        }
        return n;
    };
    EXPECT_EQ(lines_of("Dispatch function 36865 failed"), 1) << logs.text();
    // Another row logs its own line; a row that returns answers as before.
    throwing_kind = 0;
    disp.resolve_in(table, nullptr, 0x9002);
    EXPECT_EQ(static_cast<s32>(h.core.get_reg(0)), epoc::error::no_memory);
    EXPECT_EQ(lines_of("Dispatch function 36866 failed"), 1) << logs.text();
    throwing_kind = 9;
    h.core.set_reg(0, 41);
    disp.resolve_in(table, nullptr, 0x9001);
    EXPECT_EQ(h.core.get_reg(0), 42u);
}

// A row that fails answers as its result's kind and its library want: a
// creation row's handle or GL name is 0, never -4 read as a handle.
template <typename R>
R failing_row(system *, u32) {
    throw std::bad_alloc();
}

TEST(guest_bridges, an_exception_leaving_a_row_answers_the_rows_own_failure) {
    kernel::test::kernel_harness h;
    host_dispatcher disp(h.kern.get(), &h.timing);
    table_builder rows;
    rows.add(0x9001, &failing_row<s32>);
    rows.add(0x9002, &failing_row<ptr<void>>);
    rows.add(0x9003, &failing_row<bool>);
    rows.add(0x9004, &failing_row<u32>);
    rows.add(0x9005, &failing_row<void>);
    rows.add(0x9101, &failing_row<u32>, "eglCreatePbufferSurface");
    rows.add(0x9102, &failing_row<u32>, "glCreateProgram");
    rows.add(0x9103, &failing_row<s32>, "eglWaitGL");
    rows.add(0x9104, &failing_row<float>, "vgGetf");
    rows.add(0x9105, &failing_row<void>, "glClear");
    const dispatch_table table = rows.take();
    h.run_as(h.make_thread(h.make_process("P"), "T"));
    const u32 untouched = 0x5A5A5A5A;
    const struct {
        u32 number;
        u32 answer;
    } cases[] = {
        {0x9001, static_cast<u32>(epoc::error::no_memory)}, // a device row's error code
        {0x9002, 0},                                        // a device row's handle
        {0x9003, 0},
        {0x9004, 0},
        {0x9005, untouched},
        {0x9101, 0}, // EGL_NO_SURFACE
        {0x9102, 0}, // no program
        {0x9103, 0}, // EGL_FALSE
        {0x9104, 0}, // 0.0
        {0x9105, untouched},
    };
    for (const auto &c : cases) {
        h.core.set_reg(0, untouched);
        disp.resolve_in(table, nullptr, c.number);
        EXPECT_EQ(h.core.get_reg(0), c.answer) << std::hex << "row " << c.number;
    }
}

#ifdef TAVRIN_ROW_ESCAPES_CHECKED
// In a fuzz build a fuzzer can make what reaches a guard end the run, so that
// its input is kept; the answers above stay while it has not asked. A
// deliberate answer (a NaN coordinate, a refused image) is no escape.
s32 refusing_media_row(system *, u32) { throw std::length_error("vector"); }

TEST(guest_bridges_death_test, an_exception_reaching_a_guard_ends_a_fuzz_run) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    kernel::test::kernel_harness h;
    host_dispatcher disp(h.kern.get(), &h.timing);
    table_builder rows;
    rows.add(0x9001, &throwing_row);
    const dispatch_table table = rows.take();
    h.run_as(h.make_thread(h.make_process("P"), "T"));
    throwing_kind = 0;
    disp.resolve_in(table, nullptr, 0x9001);
    EXPECT_EQ(static_cast<s32>(h.core.get_reg(0)), epoc::error::no_memory) << "not asked: answered";

    EXPECT_DEATH(
        {
            set_row_escapes_abort(true);
            disp.resolve_in(table, nullptr, 0x9001);
        },
        "reached the dispatcher's last resort: std::bad_alloc");
    EXPECT_DEATH(
        {
            set_row_escapes_abort(true);
            guarded_media_row<&refusing_media_row>(nullptr, 0);
        },
        "reached the media guard: vector");
    EXPECT_DEATH(
        {
            set_row_escapes_abort(true);
            try {
                throw gnuVG::IDAllocator<u32>::IDFreedTwice();
            } catch (...) {
                gnuVG::answer_current_exception(nullptr);
            }
        },
        "reached the OpenVG guard");
    // The deliberate answers go on in the same run.
    set_row_escapes_abort(true);
    for (int kind = 0; kind < 3; ++kind) {
        try {
            if (kind == 0) {
                throw gnuVG::CoordinateIsNaN{};
            } else if (kind == 1) {
                throw gnuVG::Image::FailedToCreateImageException{};
            }
            throw gnuVG::IDAllocator<u32>::NoIDAvailable();
        } catch (...) {
            gnuVG::answer_current_exception(nullptr);
        }
    }
    set_row_escapes_abort(false);
}
#endif

// A pointer argument reaches the host function as a checked view that reads
// across pages wherever they lie in host memory and refuses unmapped ones.
std::vector<u8> view_bytes;
bool view_read_ok = false;
bool view_write_ok = false;

void read_view(system *, hle::guest_view<> v, u32 size) {
    view_bytes.assign(size, 0);
    view_read_ok = v.read_bytes(0, view_bytes.data(), size);
    const u32 tag = 0xA5A5A5A5;
    view_write_ok = v.write_bytes(size - 4, &tag, 4);
}

TEST(guest_bridges, a_pointer_argument_is_read_page_by_page_and_an_unmapped_page_refused) {
    kernel::test::kernel_harness h;
    h.mem.map(0x50000, 0x2000);
    // Two guest pages that sit in two separate host buffers.
    auto *first = static_cast<u8 *>(h.mem.get_real_pointer(0x50000, -1));
    auto *second = static_cast<u8 *>(h.mem.get_real_pointer(0x51000, -1));
    ASSERT_NE(first + 0x1000, second) << "the fixture needs pages apart in host memory";
    std::vector<u8> want(64);
    for (u32 i = 0; i < want.size(); ++i) {
        want[i] = static_cast<u8>(i * 7 + 1);
    }
    ASSERT_TRUE(h.mem.write(0x50FE0, want.data(), 64));

    host_dispatcher disp(h.kern.get(), &h.timing);
    table_builder rows;
    rows.add(0x9000, &read_view);
    const dispatch_table table = rows.take();
    kernel::process *pr = h.make_process("P");
    h.run_as(h.make_thread(pr, "T"));

    h.core.set_reg(0, 0x50FE0);
    h.core.set_reg(1, 64);
    disp.resolve_in(table, nullptr, 0x9000);
    EXPECT_TRUE(view_read_ok);
    EXPECT_EQ(view_bytes, want);
    EXPECT_TRUE(view_write_ok);
    EXPECT_EQ(h.mem.word(0x50FE0 + 60), 0xA5A5A5A5u);

    // The range runs into a page that is not mapped: nothing read or written.
    h.mem.unmap(0x51000);
    const u32 before = h.mem.word(0x50FF0);
    h.core.set_reg(0, 0x50FF0);
    h.core.set_reg(1, 0x20);
    disp.resolve_in(table, nullptr, 0x9000);
    EXPECT_FALSE(view_read_ok);
    EXPECT_FALSE(view_write_ok);
    EXPECT_EQ(h.mem.word(0x50FF0), before);

    // Ranges past the top of the address space, or offsets that would wrap.
    u8 buf[32] = {};
    EXPECT_FALSE(hle::guest_view<>(pr, 0xFFFFFFF0).read_bytes(0, buf, sizeof(buf)));
    EXPECT_FALSE(hle::guest_view<>(pr, 0x50000).read_bytes(~u64{0} - 4, buf, 8));
    EXPECT_FALSE(hle::guest_view<u32>(pr, 0x50000).get(u64{1} << 62));
    EXPECT_FALSE(hle::guest_view<u32>(pr, 0).mapped());
    EXPECT_TRUE(hle::guest_view<u32>(pr, 0x50000).mapped(0x400));
    EXPECT_FALSE(hle::guest_view<u32>(pr, 0x50000).mapped(0x401)) << "the second page is gone";
}

} // namespace
} // namespace tavrin::dispatch::test
