/*
 * Checks how guest registers and stack words become the arguments of a host handler, and how its
 * result goes back to r0. The bridge_call tests load a fake core and harness memory, run a small
 * handler through a bridge, then compare what the handler stored in a shared record with the words
 * that were loaded. Further tests compare bridges made at run time and at compile time, call
 * bridges through a function table, and check argument positions at build time. The bridge_read
 * tests call the argument reader directly and capture its log output.
 */
#include "support/fake_core.h"
#include "support/harness.h"

#include <bridge/bridge.h>

#include <kernel/import_func.h>

#include <common/log.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <bit>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace tavrin::hle {
namespace {

using test::fake_core;

// What the last handler saw, as raw words.
struct seen_args {
    kernel_system *context = nullptr;
    int calls = 0;
    std::array<u64, 8> words{};
    std::array<const void *, 4> hosts{};
    std::array<float, 6> floats{};
    std::array<bool, 2> bools{};
};
// The handlers are captureless lambdas turned into function pointers by the unary plus, so they
// have no state of their own and report through this global. SetUp clears it, but a test that runs
// several handlers sees earlier values until they are overwritten.
seen_args seen;

constexpr address stack_top = 0x18000;
constexpr address mapped = 0x10010;
// Lies outside the harness mapping of 0x10000 to 0x20000, so translating it to a host pointer
// gives null.
constexpr address unmapped = 0x30000;

class bridge_call : public ::testing::Test {
protected:
    kernel::test::kernel_harness h;
    fake_core core;
    kernel::process *pr = h.make_process("bridged");

    void SetUp() override {
        seen = {};
        for (std::size_t i = 0; i < 16; ++i) {
            // Gives the registers distinct nonzero values, such as 0xDEAD0004 in r4, so an
            // argument taken from the wrong register shows up as a wrong value. The stack pointer
            // has to be set after this loop, which would otherwise overwrite it.
            core.regs[i] = 0xDEAD0000u | static_cast<u32>(i);
        }
        core.regs[13] = stack_top;
    }

    // R and Args are deduced from a function pointer. A bare lambda would not match this
    // parameter, which is why callers write a plus sign in front of it.
    template <typename R, typename... Args>
    void run(R (*fn)(kernel_system *, Args...)) {
        bridge(fn)(h.kern.get(), pr, &core);
    }

    // Fills from r0 upwards and leaves the registers past the list as they were. Storing into the
    // array directly does not count as a register write, so write counts reflect the bridge alone.
    void set_regs(std::initializer_list<u32> values) {
        std::size_t i = 0;
        for (u32 v : values) {
            core.regs[i++] = v;
        }
    }
    // The first value goes to the address in r13 as SetUp leaves it, where the fifth argument is
    // read; later values follow at 4-byte steps.
    void set_stack(std::initializer_list<u32> values) {
        address at = stack_top;
        for (u32 v : values) {
            h.mem.set_word(at, v);
            at += 4;
        }
    }
    u8 *host(address a) { return static_cast<u8 *>(h.mem.get_real_pointer(a, 0)); }
};

// The two sources follow different rules: a register holding 2 gives false because bit 0 is clear,
// while a stack word of 2 gives true because its lowest byte is nonzero.
TEST_F(bridge_call, bool_is_bit_zero_of_a_register_and_any_nonzero_stack_byte) {
    struct reg_case {
        u32 r2;
        bool expected;
    };
    for (const reg_case &c : {reg_case{0, false}, {1, true}, {2, false}, {3, true}, {0xFFFFFFFE, false}}) {
        set_regs({1, 2, c.r2});
        run(+[](kernel_system *, unsigned int, int, bool b) -> int {
            seen.bools[0] = b;
            return 0;
        });
        EXPECT_EQ(seen.bools[0], c.expected) << "r2 = " << c.r2;
    }

    struct stack_case {
        u32 word;
        bool expected;
    };
    // On the stack the byte at SP + offset decides, not bit 0 and not the word.
    for (const stack_case &c : {stack_case{2, true}, {1, true}, {0, false}, {0x100, false}, {0xFF, true}}) {
        set_regs({1, 2, 3, 3});
        // Words are stored low byte first, so 0x100 puts a zero byte at SP and reads as false
        // although the word is not zero.
        set_stack({c.word});
        run(+[](kernel_system *, int, int, int, int, bool b) { seen.bools[1] = b; });
        EXPECT_EQ(seen.bools[1], c.expected) << "stack word = " << c.word;
    }
}

TEST_F(bridge_call, arguments_after_the_fourth_come_from_the_stack_not_r4_up) {
    set_regs({1, 2, 3, 4});
    set_stack({5, 6, 7});
    // With r4 to r6 still holding their 0xDEAD fill, a bridge that carried on through the
    // registers after r3 would not deliver 5, 6 and 7.
    run(+[](kernel_system *k, unsigned int a, int b, int c, int d, int e, int f, int g) {
        seen.context = k;
        seen.words = {a, static_cast<u64>(b), static_cast<u64>(c), static_cast<u64>(d), static_cast<u64>(e),
                      static_cast<u64>(f), static_cast<u64>(g), 0};
    });
    EXPECT_EQ(seen.context, h.kern.get());
    EXPECT_EQ(seen.words, (std::array<u64, 8>{1, 2, 3, 4, 5, 6, 7, 0}));
}

TEST_F(bridge_call, floats_travel_as_bit_patterns_in_registers_and_stack_words) {
    const std::array<float, 6> values{1.5f, -0.0f, 3.0e-39f /* subnormal */, -2.25f, 1e30f, 0.1f};
    std::array<u32, 6> bits{};
    for (std::size_t i = 0; i < 6; ++i) {
        bits[i] = std::bit_cast<u32>(values[i]);
    }
    set_regs({bits[0], bits[1], bits[2], bits[3]});
    set_stack({bits[4], bits[5]});
    run(+[](kernel_system *, float a, float b, float c, float d, float e, float f) {
        seen.floats = {a, b, c, d, e, f};
    });
    for (std::size_t i = 0; i < 6; ++i) {
        // Bits are compared because -0.0f equals 0.0f as a value: a lost sign would pass an
        // ordinary float comparison.
        EXPECT_EQ(std::bit_cast<u32>(seen.floats[i]), bits[i]) << "argument " << i;
    }
}

// The third argument is built as r2 + (r3 << 32). With r2 = 0x80000000 and r3 = 0 the result must
// stay 0x80000000; widening r2 as a signed number would fill the upper half with ones.
TEST_F(bridge_call, sixty_four_bit_argument_is_r2_or_r3_shifted_without_sign_extension) {
    struct wide_case {
        u32 r2, r3;
        u64 expected;
    };
    for (const wide_case &c : {wide_case{0x80000000, 0, 0x80000000ull},
                               {0xFFFFFFFF, 1, 0x1FFFFFFFFull},
                               {0, 0x80000000, 0x8000000000000000ull},
                               {0x89ABCDEF, 0x01234567, 0x0123456789ABCDEFull}}) {
        set_regs({7, 0x1234, c.r2, c.r3});
        run(+[](kernel_system *, unsigned int handle, ptr<void> object, unsigned long long position) {
            seen.words = {handle, object.ptr_address, position};
        });
        EXPECT_EQ(seen.words[0], 7u);
        EXPECT_EQ(seen.words[1], 0x1234u);
        EXPECT_EQ(seen.words[2], c.expected) << std::hex << c.r2 << " " << c.r3;
    }
}

TEST_F(bridge_call, host_pointers_are_translated_and_guest_pointers_are_not) {
    set_regs({mapped, 0, unmapped, mapped + 4});
    set_stack({mapped + 8});
    run(+[](kernel_system *, int *a, unsigned int const *zero, void *far, char const *text, epoc::security_info *info) {
        seen.hosts = {a, zero, far, text};
        // The fifth argument is kept as an integer because the hosts array has only four slots,
        // all taken by the arguments before it.
        seen.words[0] = reinterpret_cast<std::uintptr_t>(info);
    });
    EXPECT_EQ(seen.hosts[0], host(mapped));
    EXPECT_EQ(seen.hosts[1], nullptr);
    EXPECT_EQ(seen.hosts[2], nullptr);
    EXPECT_EQ(seen.hosts[3], host(mapped + 4));
    EXPECT_EQ(seen.words[0], reinterpret_cast<std::uintptr_t>(host(mapped + 8)));

    set_regs({0, unmapped, mapped});
    // A ptr argument carries the guest address itself, so the unmapped 0x30000 arrives unchanged,
    // where the void pointer above became null.
    run(+[](kernel_system *, ptr<epoc::security_info> zero, ptr<void> far, ptr<int> near) {
        seen.words = {zero.ptr_address, far.ptr_address, near.ptr_address};
    });
    EXPECT_EQ(seen.words[0], 0u);
    EXPECT_EQ(seen.words[1], unmapped);
    EXPECT_EQ(seen.words[2], mapped);
}

TEST_F(bridge_call, host_record_arrives_only_when_all_of_it_is_mapped) {
    // The harness maps 0x10000 to 0x20000, each page a host buffer of its own.
    struct record_case {
        address at;
        bool arrives;
    };
    for (const record_case &c : {record_case{0x1FFF0, true},   // last 16 bytes of the mapping
                                 {0x1FFF8, false},             // runs 8 bytes past the mapping
                                 {0x1FFFF, false},             // only its first byte is mapped
                                 {0x10FF8, false},             // two pages that are apart on the host
                                 {0x10FF0, true}}) {
        set_regs({c.at});
        // The handler runs whether or not the record is mapped; a refused record reaches it as a
        // null pointer. The store overwrites the slot in each round, so no result is left over
        // from the previous address.
        run(+[](kernel_system *, epoc::security_info *info) { seen.hosts[0] = info; });
        EXPECT_EQ(seen.hosts[0] != nullptr, c.arrives) << std::hex << c.at;
        // A bare byte pointer needs only its first byte.
        run(+[](kernel_system *, void *any) { seen.hosts[1] = any; });
        EXPECT_EQ(seen.hosts[1], host(c.at));
    }
}

TEST_F(bridge_call, results_land_in_r0_as_their_32_bit_representation) {
    run(+[](kernel_system *) -> float { return 1.5f; });
    EXPECT_EQ(core.regs[0], 0x3FC00000u);
    run(+[](kernel_system *) -> float { return -0.0f; });
    EXPECT_EQ(core.regs[0], 0x80000000u);
    run(+[](kernel_system *) -> bool { return true; });
    EXPECT_EQ(core.regs[0], 1u);
    run(+[](kernel_system *) -> bool { return false; });
    EXPECT_EQ(core.regs[0], 0u);
    run(+[](kernel_system *) -> int { return -2; });
    EXPECT_EQ(core.regs[0], 0xFFFFFFFEu);
    // The ones in the upper half make the next check meaningful: a 16-bit result must replace the
    // whole register, giving 0x0000BEEF and not 0xFFFFBEEF.
    core.regs[0] = 0xFFFFFFFF;
    run(+[](kernel_system *) -> unsigned short { return 0xBEEF; });
    EXPECT_EQ(core.regs[0], 0x0000BEEFu);
    run(+[](kernel_system *) -> ptr<void> { return ptr<void>(0x12345678); });
    EXPECT_EQ(core.regs[0], 0x12345678u);
    run(+[](kernel_system *) -> ptr<unsigned char> { return {}; });
    EXPECT_EQ(core.regs[0], 0u);
    run(+[](kernel_system *) -> unsigned int { return 0x80000001u; });
    EXPECT_EQ(core.regs[0], 0x80000001u);
}

// Values and write counts are both checked, since storing the value a register already holds would
// leave the contents equal and show only in the count.
TEST_F(bridge_call, a_void_handler_writes_no_register_and_a_valued_one_only_r0) {
    const auto before = core.regs;
    run(+[](kernel_system *k) {
        seen.context = k;
        seen.calls++;
    });
    run(+[](kernel_system *, unsigned int, int *, ptr<void>, bool) { seen.calls++; });
    EXPECT_EQ(seen.calls, 2);
    EXPECT_EQ(seen.context, h.kern.get());
    EXPECT_EQ(core.regs, before);
    EXPECT_EQ(core.total_writes(), 0);

    run(+[](kernel_system *, unsigned int a, int b) -> int { return static_cast<int>(a) + b; });
    EXPECT_EQ(core.reg_writes[0], 1);
    EXPECT_EQ(core.total_writes(), 1);
    // Starts at r1 because r0 now holds the sum of the first two registers.
    for (std::size_t i = 1; i < 16; ++i) {
        EXPECT_EQ(core.regs[i], before[i]) << "r" << i;
    }
}

TEST_F(bridge_call, an_unmapped_stack_reads_as_zero) {
    set_regs({1, 2, 3, 4});
    for (address sp : {unmapped, 0xFFFFFFFCu /* SP + 4 runs past the address space */}) {
        core.regs[13] = sp;
        // The fill is nonzero so that the zeros checked below must have come from the handler's
        // arguments and not from the earlier state of the record.
        seen.words.fill(0xFF);
        run(+[](kernel_system *, int, int, int, int, int e, int f) {
            seen.words[0] = static_cast<u64>(e);
            seen.words[1] = static_cast<u64>(f);
        });
        EXPECT_EQ(seen.words[0], 0u) << std::hex << sp;
        EXPECT_EQ(seen.words[1], 0u) << std::hex << sp;
    }
}

// A context other than the kernel, as the dispatch table passes its system.
struct other_context {
    int id = 0;
};

// The first bridge is called through a table entry and leaves 10 - 3 = 7 in r0. The second takes a
// different context type and combines its id with the fifth argument from the stack: 42 + 5 = 47.
TEST_F(bridge_call, table_entries_and_other_contexts_run_the_same_bridge) {
    func_map table;
    table[0x4D] = {bridge(+[](kernel_system *k, unsigned int handle, int function) -> int {
                       seen.context = k;
                       return static_cast<int>(handle) - function;
                   }),
                   "session_send"};
    set_regs({10, 3});
    table.at(0x4D).func(h.kern.get(), pr, &core);
    EXPECT_EQ(seen.context, h.kern.get());
    EXPECT_EQ(core.regs[0], 7u);

    other_context ctx{42};
    set_regs({1, 2, 3, 4});
    set_stack({5});
    auto dispatch = bridge(+[](other_context *c, unsigned int, int, int, int, int e) -> int { return c->id + e; });
    dispatch(&ctx, pr, &core);
    EXPECT_EQ(core.regs[0], 47u);
}

// Handlers with a name, for bridges made at compile time.
int mixed_handler(kernel_system *k, unsigned int a, bool b, unsigned long long c, float d, int e, const u32 *f) {
    seen.context = k;
    ++seen.calls;
    // Going through u32 keeps a negative e from being sign-extended into the 64-bit slot: -1 is
    // recorded as 0xFFFFFFFF.
    seen.words = {a, c, static_cast<u64>(static_cast<u32>(e))};
    seen.bools[0] = b;
    seen.floats[0] = d;
    seen.hosts[0] = f;
    // The sum is done on unsigned values so that it wraps instead of overflowing a signed int;
    // 0xFFFFFFFF + 2 gives 1.
    return static_cast<int>(a + static_cast<u32>(e));
}

void void_handler(kernel_system *k, int a) {
    seen.context = k;
    ++seen.calls;
    seen.words[0] = static_cast<u32>(a);
}

// The run-time bridge serves as the reference: the cases compare the two forms with each other,
// not with fixed expected values.
TEST_F(bridge_call, a_bridge_made_at_compile_time_reads_and_writes_as_the_runtime_one) {
    struct state_case {
        std::array<u32, 4> regs;
        std::array<u32, 3> stack;
    };
    for (const state_case &c : {state_case{{1, 3, 0x89ABCDEF, 0x01234567}, {0x3FC00000, 0xFFFFFFFF, mapped}},
                                {{0xFFFFFFFF, 2, 0, 0x80000000}, {0, 5, unmapped}},
                                {{0, 0, 0, 0}, {0, 0, 0}}}) {
        seen_args runtime_seen;
        u32 runtime_r0 = 0;
        std::array<int, 16> runtime_writes{};
        // Pass 0 runs the run-time bridge and saves its effects; pass 1 runs the compile-time
        // bridge and compares. Record, write counts, registers and stack are set again before each
        // pass, because the first one changes r0 and the record.
        for (int pass = 0; pass < 2; ++pass) {
            seen = {};
            core.reg_writes = {};
            set_regs({c.regs[0], c.regs[1], c.regs[2], c.regs[3]});
            set_stack({c.stack[0], c.stack[1], c.stack[2]});
            if (pass == 0) {
                bridge(&mixed_handler)(h.kern.get(), pr, &core);
                runtime_seen = seen;
                runtime_r0 = core.regs[0];
                runtime_writes = core.reg_writes;
                continue;
            }
            bridge<&mixed_handler>()(h.kern.get(), pr, &core);
            EXPECT_EQ(seen.calls, 1);
            EXPECT_EQ(seen.context, runtime_seen.context);
            EXPECT_EQ(seen.words, runtime_seen.words);
            EXPECT_EQ(seen.bools, runtime_seen.bools);
            // Compared as bits so that equal patterns pass even if they encode a NaN, which never
            // equals itself, and so that zeros of different sign are told apart.
            EXPECT_EQ(std::bit_cast<u32>(seen.floats[0]), std::bit_cast<u32>(runtime_seen.floats[0]));
            EXPECT_EQ(seen.hosts, runtime_seen.hosts);
            EXPECT_EQ(core.regs[0], runtime_r0);
            EXPECT_EQ(core.reg_writes, runtime_writes);
        }
    }

    set_regs({0xFFFFFFF0});
    // The passes above counted writes to r0; clearing them lets the comparison with an array of
    // zeros prove that the void handler wrote nothing.
    core.reg_writes = {};
    bridge<&void_handler>()(h.kern.get(), pr, &core);
    EXPECT_EQ(seen.words[0], 0xFFFFFFF0u);
    EXPECT_EQ(core.reg_writes, (std::array<int, 16>{}));
}

TEST_F(bridge_call, a_table_entry_calls_a_plain_function_a_closure_or_nothing) {
    int closure_calls = 0;
    // Wrapping an empty std::function must give an entry that tests false, as a null or
    // default-made entry does. Otherwise a caller that checks the entry first would go on to call
    // nothing.
    const std::function<void(kernel_system *, kernel::process *, arm::core *)> empty;
    func_map table;
    table[1] = {bridge<&void_handler>(), "compiled"};
    table[2] = {[](kernel_system *k, kernel::process *, arm::core *) { seen.context = k; }, "plain lambda"};
    table[3] = {[&closure_calls](kernel_system *, kernel::process *, arm::core *) { ++closure_calls; }, "closure"};
    table[4] = {bridge(&void_handler), "runtime"};
    table[5] = {empty, "empty"};
    table[6] = {nullptr, "null"};
    table[7] = {};

    set_regs({9});
    for (u32 n : {1u, 2u, 3u, 4u}) {
        ASSERT_TRUE(static_cast<bool>(table.at(n).func)) << table.at(n).name;
        table.at(n).func(h.kern.get(), pr, &core);
    }
    // Entries 1 and 4 both reach void_handler, which accounts for the two calls; the plain lambda
    // sets the context without counting.
    EXPECT_EQ(seen.calls, 2);
    EXPECT_EQ(seen.context, h.kern.get());
    EXPECT_EQ(closure_calls, 1);
    for (u32 n : {5u, 6u, 7u}) {
        EXPECT_FALSE(static_cast<bool>(table.at(n).func)) << n;
    }
    // A copy of an entry calls what the original does.
    const epoc_import_func copy = table.at(3);
    copy.func(h.kern.get(), pr, &core);
    // The copied closure still refers to the same local counter, so calling it raises the count
    // from 1 to 2.
    EXPECT_EQ(closure_calls, 2);
}

// The layouts are constant expressions, so a wrong position stops the build. Stack positions are
// byte offsets from SP: the fifth argument is at 0 and the sixth at 4, even when it is a bool.
TEST(bridge_layout, one_position_per_argument_registers_then_stack_words) {
    constexpr auto six = arg_layouts_v<float, float, float, float, float, bool>;
    static_assert(six[0] == arg_layout{arg_kind::core_register, 0});
    static_assert(six[3] == arg_layout{arg_kind::core_register, 3});
    static_assert(six[4] == arg_layout{arg_kind::stack, 0});
    static_assert(six[5] == arg_layout{arg_kind::stack, 4});
    // A 64-bit value takes one position: the third argument reads r2 and r3.
    constexpr auto wide = arg_layouts_v<unsigned int, ptr<void>, unsigned long long>;
    static_assert(wide[2] == arg_layout{arg_kind::core_register, 2});
    static_assert(arg_layouts_v<>.empty());
}

// Swaps the global logger for one that writes into a string stream, so tests can examine the
// warnings a read produces.
class bridge_read : public ::testing::Test {
protected:
    kernel::test::kernel_harness h;
    fake_core core;
    kernel::process *pr = h.make_process("reader");
    std::ostringstream out;

    void SetUp() override {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
        // Prints the message text alone, without a time or level in front, so the line checks can
        // rely on where the text starts.
        sink->set_pattern("%v");
        log::spd_logger = std::make_shared<spdlog::logger>("bridge", sink);
        log::spd_logger->set_level(spdlog::level::trace);
        log::filterings = std::make_unique<log_filterings>();
    }
    void TearDown() override {
        // The sink refers to the stream inside this fixture, so the global logger must be dropped
        // before the fixture is destroyed.
        log::spd_logger.reset();
        log::filterings.reset();
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(out.str());
        for (std::string l; std::getline(in, l);) {
            result.push_back(l);
        }
        return result;
    }
};

TEST_F(bridge_read, fp_register_warns_and_reads_zero_other_kinds_read_zero_silently) {
    // Both register files are filled with nonzero words, so a zero result shows that neither was
    // used as a source.
    core.vfp.fill(0x3F800000);
    core.regs.fill(0x11111111);
    const arg_layout fpr{arg_kind::fp_register, 0};
    EXPECT_EQ(read<int>(&core, fpr, pr), 0);
    EXPECT_EQ(read<float>(&core, fpr, pr), 0.0f);
    EXPECT_FALSE(read<bool>(&core, fpr, pr));
    EXPECT_EQ(read<int *>(&core, fpr, pr), nullptr);
    const auto warned = lines();
    ASSERT_EQ(warned.size(), 4u);
    for (const std::string &l : warned) {
        EXPECT_EQ(l.substr(0, l.find(':')), "src/emu/bridge/include/bridge/read_arg.h");
        EXPECT_NE(l.find(" [Bridge]: Reading from FPR unimplemented"), std::string::npos) << l;
        // The message is 30 characters long, so this checks that nothing follows it on the line.
        EXPECT_EQ(l.substr(l.size() - 30), "Reading from FPR unimplemented");
    }

    // Drops the four warnings from above so that the final emptiness check covers only the reads
    // with an unknown kind.
    out.str("");
    const arg_layout odd{static_cast<arg_kind>(7), 0};
    EXPECT_EQ(read<unsigned int>(&core, odd, pr), 0u);
    EXPECT_FALSE(read<bool>(&core, odd, pr));
    EXPECT_TRUE(out.str().empty());
}

TEST_F(bridge_read, narrow_and_wide_values_from_registers_and_stack) {
    core.regs[0] = 0x123456F0;
    core.regs[1] = 0xAABBCCDD;
    EXPECT_EQ(read<unsigned char>(&core, {arg_kind::core_register, 0}, pr), 0xF0);
    EXPECT_EQ(read<kernel::owner_type>(&core, {arg_kind::core_register, 0}, pr),
              static_cast<kernel::owner_type>(0x123456F0));
    EXPECT_EQ(read<unsigned long long>(&core, {arg_kind::core_register, 0}, pr), 0xAABBCCDD123456F0ull);
    // No register past r15 exists to pair with.
    core.regs[15] = 0x42;
    // The low half comes from r15 and the missing upper half counts as zero. A register index of
    // 16, past the end, reads as zero altogether.
    EXPECT_EQ(read<unsigned long long>(&core, {arg_kind::core_register, 15}, pr), 0x42ull);
    EXPECT_EQ(read<int>(&core, {arg_kind::core_register, 16}, pr), 0);

    core.regs[13] = 0x18000;
    h.mem.set_word(0x18000, 0x89ABCDEF);
    h.mem.set_word(0x18004, 0x01234567);
    EXPECT_EQ(read<unsigned long long>(&core, {arg_kind::stack, 0}, pr), 0x0123456789ABCDEFull);
    // The word 0x89ABCDEF lies in memory as EF CD AB 89, so the byte at offset 1 is 0xCD.
    EXPECT_EQ(read<unsigned char>(&core, {arg_kind::stack, 1}, pr), 0xCD);
    EXPECT_EQ(read<ptr<void>>(&core, {arg_kind::stack, 4}, pr).ptr_address, 0x01234567u);
}

TEST(bridge_return, read_return_value_reverses_the_writer) {
    fake_core core;
    core.regs[0] = 0x1234ABCD;
    EXPECT_EQ(read_return_value<unsigned short>(&core), 0xABCD);
    EXPECT_EQ(read_return_value<unsigned int>(&core), 0x1234ABCDu);
    EXPECT_TRUE(read_return_value<bool>(&core));
    // A returned bool is judged by the whole word, unlike a bool argument in a register: 2 is true
    // here but false there, where bit 0 alone decides.
    core.regs[0] = 2;
    EXPECT_TRUE(read_return_value<bool>(&core)); // any non-zero word
    core.regs[0] = 0;
    EXPECT_FALSE(read_return_value<bool>(&core));
    core.regs[0] = 0xFFFFFFFF;
    EXPECT_EQ(read_return_value<int>(&core), -1);
    write_return_value(&core, 2.5f);
    EXPECT_EQ(read_return_value<float>(&core), 2.5f);
    write_return_value(&core, ptr<void>(0x4000));
    EXPECT_EQ(read_return_value<ptr<void>>(&core).ptr_address, 0x4000u);
}

} // namespace
} // namespace tavrin::hle
