/*
 * Pins down the CPU factory from setting string to built object: text maps to an emulator type, a
 * type may be downgraded to another, and that type decides which monitor and core come back. The
 * monitor is made first and its raw pointer handed to create_core, so it stays owned by the test.
 * Where wording matters, a log_capture set up before the call collects the log text to compare,
 * including the register dump.
 */
#include <cpu/arm_factory.h>
#include <cpu/dyncom/dyncom_core.h>
#include <cpu/arm_utils.h>

#include "harness/log_capture.h"

#include <gtest/gtest.h>

using namespace tavrin;
using namespace tavrin::arm;

TEST(cpu_factory, setting_strings_select_types) {
    // Matching ignores case but takes the whole string, so "dyncom " with its trailing space is no
    // match. Whatever matches nothing, the empty string included, falls back to dynarmic rather
    // than to the unknown type.
    const std::pair<const char *, arm_emulator_type> cases[] = {
        {"DYNCOM", arm_emulator_dyncom},
        {"dyncom", arm_emulator_dyncom},
        {"vesko", arm_emulator_vesko},
        {"Unicorn", arm_emulator_unicorn},
        {"CorVane", arm_emulator_corvane},
        {"", arm_emulator_dynarmic},
        {"junk", arm_emulator_dynarmic},
        {"dynarmic", arm_emulator_dynarmic},
        {"dyncom ", arm_emulator_dynarmic}, // matched whole
    };
    for (const auto &[text, type] : cases) {
        EXPECT_EQ(string_to_arm_emulator_type(text), type) << '"' << text << '"';
    }
}

TEST(cpu_factory, display_strings) {
    EXPECT_STREQ(arm_emulator_type_to_string(arm_emulator_unicorn), "Unicorn");
    EXPECT_STREQ(arm_emulator_type_to_string(arm_emulator_dynarmic), "Dynarmic");
    EXPECT_STREQ(arm_emulator_type_to_string(arm_emulator_vesko), "vesko");
    EXPECT_STREQ(arm_emulator_type_to_string(arm_emulator_dyncom), "Dyncom");
    EXPECT_STREQ(arm_emulator_type_to_string(arm_emulator_unknown), "Unknown");
    EXPECT_STREQ(arm_emulator_type_to_string(arm_emulator_corvane), "corvane");
    EXPECT_STREQ(arm_emulator_type_to_string(static_cast<arm_emulator_type>(6)), "Unknown");
}

TEST(cpu_factory, resolve_gives_reasons_for_the_downgrades_only) {
    // Starts non-null so that each call's write shows.
    const char *reason = "untouched";
    EXPECT_EQ(resolve_emulator_type(arm_emulator_vesko, &reason), arm_emulator_dyncom);
    EXPECT_STREQ(reason, "the eskov recompiler needs a 32-bit ARM host");
    EXPECT_EQ(resolve_emulator_type(arm_emulator_unicorn, &reason), arm_emulator_dyncom);
    EXPECT_STREQ(reason, "the unicorn backend is no longer supported");
    EXPECT_EQ(resolve_emulator_type(arm_emulator_corvane, &reason), arm_emulator_corvane);
    // With no downgrade the reason is reset to null, so the unicorn text from the call before does
    // not linger. Passing a null pointer for it, as the next call does, is also accepted.
    EXPECT_EQ(reason, nullptr);
    EXPECT_EQ(resolve_emulator_type(arm_emulator_dynarmic, nullptr), arm_emulator_dynarmic);
    EXPECT_TRUE(host_can_jit());
}

TEST(cpu_factory, vesko_is_downgraded_with_a_warning) {
    test::log_capture log;
    auto monitor = create_exclusive_monitor(arm_emulator_vesko, 1);
    ASSERT_NE(monitor, nullptr);
    // The monitor is picked from the requested type without a downgrade message. Dyncom gets this
    // same class, so the pair still fits once the core becomes dyncom.
    EXPECT_NE(dynamic_cast<vesko::exclusive_monitor *>(monitor.get()), nullptr);
    EXPECT_EQ(log.text(), ""); // the monitor factory says nothing

    // Built as the dyncom interpreter, after the downgrade warning.
    auto cpu = create_core(monitor.get(), arm_emulator_vesko);
    EXPECT_NE(dynamic_cast<dyncom_core *>(cpu.get()), nullptr);
    EXPECT_NE(log.text().find("CPU backend request 2 downgraded to 3 (the eskov recompiler needs a 32-bit ARM host)"),
        std::string::npos)
        << log.text();
    // rfind with position 0 can match only at the very start, which makes this a prefix check: the
    // warning is the first thing logged.
    EXPECT_EQ(log.text().rfind("warning|", 0), 0u);
}

TEST(cpu_factory, monitors_by_type) {
    for (auto type : {arm_emulator_unicorn, arm_emulator_vesko, arm_emulator_dyncom, arm_emulator_corvane}) {
        auto m = create_exclusive_monitor(type, 2);
        // Has to be an ASSERT, since the static_cast below relies on the class being right.
        ASSERT_NE(dynamic_cast<vesko::exclusive_monitor *>(m.get()), nullptr) << type;
        EXPECT_EQ(static_cast<vesko::exclusive_monitor *>(m.get())->get_processor_count(), 2u);
    }
    EXPECT_EQ(create_exclusive_monitor(arm_emulator_unknown, 1), nullptr);
    EXPECT_EQ(create_exclusive_monitor(static_cast<arm_emulator_type>(6), 1), nullptr);
    auto dyn = create_exclusive_monitor(arm_emulator_dynarmic, 1);
    // Checked first because a dynamic_cast of null also gives null, and the next expectation would
    // then pass without a monitor.
    ASSERT_NE(dyn, nullptr);
    EXPECT_EQ(dynamic_cast<vesko::exclusive_monitor *>(dyn.get()), nullptr);
}

TEST(cpu_factory, dynarmic_core_needs_its_own_monitor) {
    test::log_capture log;
    auto dyn = create_exclusive_monitor(arm_emulator_dynarmic, 1);
    auto cpu = create_core(dyn.get(), arm_emulator_dynarmic);
    ASSERT_NE(cpu, nullptr);
    EXPECT_FALSE(cpu->should_clear_old_memory_map());

    // A dyncom request yields the vesko monitor class, which the dynarmic core refuses: the result
    // is null, not a fallback core.
    auto generic = create_exclusive_monitor(arm_emulator_dyncom, 1);
    EXPECT_EQ(create_core(generic.get(), arm_emulator_dynarmic), nullptr);
    EXPECT_EQ(create_core(dyn.get(), arm_emulator_unknown), nullptr);
}

TEST(cpu_factory, dump_context_lines) {
    test::log_capture log;
    core::thread_context ctx;
    for (int i = 0; i < 16; i++) {
        // Each register gets its own value, so a mixed-up index shows: sp is r13 = 0x10d and lr is
        // r14 = 0x10e.
        ctx.cpu_registers[i] = 0x100 + i;
    }
    ctx.cpu_registers[15] = 0xABCDEF;
    ctx.cpsr = 0x60000010;
    ctx.fpscr = 0x12345678;
    dump_context(ctx);
    const std::string text = log.text();
    // pc, lr and sp are printed by name first and then again as r15, r14 and r13 in the full list.
    std::string expected = "trace|CPU context: \ntrace|pc: 0xabcdef\ntrace|lr: 0x10e\ntrace|sp: 0x10d\ntrace|cpsr: 0x60000010\n";
    for (int i = 0; i < 16; i++) {
        expected += "trace|r" + std::to_string(i) + ": 0x" + (i == 15 ? std::string("abcdef") : fmt::format("{:x}", 0x100 + i)) + "\n";
    }
    // Log lines carry the source position first; compare the messages.
    std::string messages;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Keeps the level up to the bar and the text after the 7 characters of "[CPU]: ", so
        // "trace|", a position, then "[CPU]: pc: 0xabcdef" becomes "trace|pc: 0xabcdef".
        const auto level_end = line.find('|');
        const auto msg = line.find("[CPU]: ");
        messages += line.substr(0, level_end + 1) + (msg == std::string::npos ? line : line.substr(msg + 7)) + "\n";
    }
    EXPECT_EQ(messages, expected);
    // The dump leaves fpscr out.
    EXPECT_EQ(text.find("12345678"), std::string::npos);
}
