// Switching to the Belle FP2 numbering: the ROM's euser.dll export 922 leads,
// through its first Thumb BL/BLX, to an ARM "SVC 0x13" on FP2 ROMs.
#include "libmanager_world.h"

#include <kernel/svc_registration.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

using namespace tavrin;
using namespace tavrin::kernel;
using namespace tavrin::kernel::test;

namespace {

// The ARM words and the Thumb nop that the cases below are assembled from. On an FP2 case the
// branch lands on svc_0x13, the word the check looks for, with bx_lr after it as the return.
constexpr u32 svc_0x13 = 0xEF000013;
constexpr u32 bx_lr = 0xE12FFF1E;
constexpr u16 nop = 0xBF00;
// A number in no table, so it survives every registration but the switch.
constexpr u32 sentinel = 0x7FFFFF;

// Expected result of decoding one Thumb branch. The target is counted from the branch address plus
// 4: for {0xF000, 0xF80E} at 0 the low halfword holds 0x00E, doubled to 0x1C, so 4 + 0x1C = 0x20.
// This field is what the disassembler test compares, while the detection test relies only on the
// bytes and on the switches field.
struct branch {
    u32 at;     // byte offset of the BL/BLX in the code
    u16 hw[2];  // its two halfwords
    u32 target; // where it leads, as a byte offset in the code
    bool blx;
};

// One small euser image and the verdict expected for it. The offsets in thumb_at, arm and
// export_922 all count from the start of the code, and the Thumb and ARM parts must not overlap
// within the 0x40 bytes that case_code allocates. When no branch is to be taken, first_branch is
// empty and the disassembler test skips the case.
struct fp2_case {
    const char *name;
    int ver;
    std::vector<u16> thumb;           // halfwords from code offset thumb_at
    u32 thumb_at;
    std::map<u32, u32> arm;           // ARM words by code offset
    u32 export_922;                   // code offset, bit 0 for Thumb
    std::size_t export_count;
    std::optional<branch> first_branch; // the branch the scan must take
    bool switches;
};

// The scan covers eight halfwords, and a branch needs both of its halfwords inside them. At byte
// 12 the pair fills halfwords 6 and 7 and counts; at byte 14 it would need a ninth, so that case
// does not switch. The backward case starts at 0x20 with an offset of -0x24, giving 0x24 - 0x24 =
// 0. Each refusing case keeps the rest of the pattern valid, so only the named condition can
// explain the refusal.
const std::vector<fp2_case> &cases() {
    static const std::vector<fp2_case> c = {
        {"bl_at_halfword_0", 13, {0xF000, 0xF80E, 0xBD00}, 0, {{0x20, svc_0x13}, {0x24, bx_lr}}, 0 | 1, 922,
         branch{0, {0xF000, 0xF80E}, 0x20, false}, true},
        // PC 6 is rounded down to 4 for a BLX; 0x22 would miss the SVC.
        {"blx_odd_halfword_word_aligned_target", 13, {0xB500, 0xF000, 0xE80E, 0xBD00}, 0,
         {{0x20, svc_0x13}, {0x24, bx_lr}}, 0 | 1, 922, branch{2, {0xF000, 0xE80E}, 0x20, true}, true},
        // A BL keeps the halfword position: PC 6 + 0x1A.
        {"bl_odd_halfword_keeps_alignment", 13, {0xB500, 0xF000, 0xF80D, 0xBD00}, 0,
         {{0x20, svc_0x13}, {0x24, bx_lr}}, 0 | 1, 922, branch{2, {0xF000, 0xF80D}, 0x20, false}, true},
        {"bl_in_last_place_scanned", 14, {nop, nop, nop, nop, nop, nop, 0xF000, 0xF808}, 0,
         {{0x20, svc_0x13}, {0x24, bx_lr}}, 0 | 1, 922, branch{12, {0xF000, 0xF808}, 0x20, false}, true},
        {"backward_bl", 13, {0xF7FF, 0xFFEE, 0xBD00}, 0x20, {{0x0, svc_0x13}, {0x4, bx_lr}}, 0x20 | 1, 922,
         branch{0x20, {0xF7FF, 0xFFEE}, 0x0, false}, true},
        {"bl_past_eighth_halfword", 13, {nop, nop, nop, nop, nop, nop, nop, 0xF000, 0xF807}, 0,
         {{0x20, svc_0x13}, {0x24, bx_lr}}, 0 | 1, 922, std::nullopt, false},
        {"arm_export", 13, {0xF000, 0xF80E, 0xBD00}, 0, {{0x20, svc_0x13}, {0x24, bx_lr}}, 0, 922, std::nullopt,
         false},
        {"other_target_word", 13, {0xF000, 0xF80E, 0xBD00}, 0, {{0x20, 0xEF000011}, {0x24, bx_lr}}, 0 | 1, 922,
         branch{0, {0xF000, 0xF80E}, 0x20, false}, false},
        // Only the first branch counts, though the second reaches the SVC.
        {"first_branch_decides", 13, {0xF000, 0xF80E, 0xF000, 0xF80E, 0xBD00}, 0, {{0x20, bx_lr}, {0x24, svc_0x13}},
         0 | 1, 922, branch{0, {0xF000, 0xF80E}, 0x20, false}, false},
        {"epoc94_device", 12, {0xF000, 0xF80E, 0xBD00}, 0, {{0x20, svc_0x13}, {0x24, bx_lr}}, 0 | 1, 922,
         std::nullopt, false},
        {"no_export_922", 13, {0xF000, 0xF80E, 0xBD00}, 0, {{0x20, svc_0x13}, {0x24, bx_lr}}, 0 | 1, 921,
         std::nullopt, false},
    };
    return c;
}

// The image starts as zeros, so bytes that a case leaves out hold neither a branch nor the SVC
// word. Halfwords and words are copied in host byte order, which gives the guest's little-endian
// layout on a little-endian host.
std::vector<u8> case_code(const fp2_case &c) {
    std::vector<u8> code(0x40, 0);
    std::memcpy(code.data() + c.thumb_at, c.thumb.data(), 2 * c.thumb.size());
    for (const auto &[at, word] : c.arm) {
        std::memcpy(code.data() + at, &word, 4);
    }
    return code;
}

// Export ordinals start at 1, so export 922 sits at index 921. With a count of 921 the vector ends
// at index 920 and the export does not exist. The other exports get the filler offset 0x24, whose
// bit 0 is clear.
void mount_case(lm_world &w, const fp2_case &c) {
    std::vector<u32> exports(c.export_count, 0x24);
    if (c.export_count >= 922) {
        exports[921] = c.export_922;
    }
    w.mount_rom({xip_item("\\sys\\bin\\euser.dll", case_code(c), exports)});
}

// Reduces a table to number and name pairs, because the bound functions cannot be compared with
// each other.
std::set<std::pair<u32, std::string>> dump(const hle::func_map &m) {
    std::set<std::pair<u32, std::string>> out;
    for (const auto &[n, e] : m) {
        out.emplace(n, e.name);
    }
    return out;
}

void add_sentinel(lm_world &w) {
    w.lm()->register_svc(sentinel, hle::epoc_import_func{[](kernel_system *, process *, arm::core *) {}, "own"});
}

constexpr const char *fp2_message = "Using the Belle FP2 executive call numbering";

// Every case gets a fresh world, since a manager runs the check just once. The sentinel goes in
// before the check: a switch replaces the whole table and removes it, while a refusal leaves it in
// place. The log line has to agree with the table in both directions.
TEST(svc_tables_fp2, detection_over_euser_images) {
    for (const fp2_case &c : cases()) {
        SCOPED_TRACE(c.name);
        lm_world w(c.ver);
        mount_case(w, c);
        add_sentinel(w);
        tavrin::test::log_capture log;
        w.lm()->adapt_svcs_to_rom();
        const auto &table = w.lm()->get_svc_table();
        EXPECT_EQ(!table.contains(sentinel), c.switches);
        EXPECT_EQ(log.contains(fp2_message), c.switches) << log.text();
        if (c.switches) {
            EXPECT_EQ(dump(table), dump(epoc::svc_register_funcs_v10_belle_fp2()));
        }
    }
}

// The first call switches, which proves that this image would be recognised. The sentinel is added
// only afterwards, so a second check on the same manager would remove it and log the message
// again.
TEST(svc_tables_fp2, checked_once_per_manager) {
    lm_world w(13);
    mount_case(w, cases().front());
    {
        tavrin::test::log_capture log;
        w.lm()->adapt_svcs_to_rom();
        ASSERT_TRUE(log.contains(fp2_message));
    }
    add_sentinel(w);
    tavrin::test::log_capture log;
    w.lm()->adapt_svcs_to_rom();
    EXPECT_TRUE(w.lm()->get_svc_table().contains(sentinel));
    EXPECT_FALSE(log.contains(fp2_message));

    // A new manager (the OS version set again) checks afresh.
    w.restart();
    add_sentinel(w);
    w.lm()->adapt_svcs_to_rom();
    EXPECT_FALSE(w.lm()->get_svc_table().contains(sentinel));
}

TEST(svc_tables_fp2, no_euser_leaves_the_numbering) {
    lm_world w(13);
    add_sentinel(w);
    tavrin::test::log_capture log;
    w.lm()->adapt_svcs_to_rom();
    EXPECT_TRUE(w.lm()->get_svc_table().contains(sentinel));
    EXPECT_FALSE(log.contains(fp2_message));
}

// Prints bytes in memory order, two digits each, so the halfword 0xF80E becomes "0ef8" on a
// little-endian host. The buffer holds the two digits and the terminating zero.
std::string hex_bytes(const void *p, std::size_t n) {
    std::string s;
    char buf[3];
    for (std::size_t i = 0; i < n; i++) {
        std::snprintf(buf, sizeof(buf), "%02x", static_cast<const u8 *>(p)[i]);
        s += buf;
    }
    return s;
}

// The hand-made encodings above, as an independent disassembler reads them.
TEST(svc_tables_fp2, encodings_confirmed_by_capstone) {
    const std::string script = std::string(TAVRIN_TEST_DATA_DIR) + "/svc_tables_disasm.py";
    const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    // The load address only gives the disassembler absolute targets to print. It is a multiple of
    // 4, so rounding the PC down for a BLX gives the same result as it does on plain code offsets.
    constexpr u32 base = 0x80008000;
    std::string cmd = python + " " + script;
    std::vector<std::string> want;
    for (const fp2_case &c : cases()) {
        if (!c.first_branch) {
            continue;
        }
        const branch &b = *c.first_branch;
        char arg[64];
        // Builds one argument and one expected line per branch in the same order, since the
        // outputs are compared by position. The branch at offset 0 becomes "thumb:80008000:"
        // followed by its four bytes, and the line wanted for it is "bl #0x80008020".
        std::snprintf(arg, sizeof(arg), " thumb:%x:", base + b.at);
        cmd += arg + hex_bytes(b.hw, sizeof(b.hw));
        std::snprintf(arg, sizeof(arg), "%s #0x%x", b.blx ? "blx" : "bl", base + b.target);
        want.emplace_back(arg);
    }
    char arm_arg[32];
    std::snprintf(arm_arg, sizeof(arm_arg), " arm:%x:", base + 0x20);
    cmd += arm_arg + hex_bytes(&svc_0x13, 4);
    want.emplace_back("svc #0x13");
    // Python's error text is dropped so that only disassembly lines reach the pipe; a failure
    // still shows in the exit status.
    cmd += " 2>/dev/null";

    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> got;
    char line[256];
    while (std::fgets(line, sizeof(line), p)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
            s.pop_back();
        }
        got.push_back(s);
    }
    const int status = pclose(p);
    // Exit status 77 is the script's sign that capstone is absent, which skips the test. Any other
    // nonzero status fails it before the lines are compared.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "python3-capstone not installed";
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
    EXPECT_EQ(got, want);
}

} // namespace
