// Character, locate, match and find calls of the first-generation user library.
#include "svc_euser_support.h"

#include <fstream>
#include <map>
#include <set>
#include <sstream>

using namespace tavrin;
using namespace tavrin::kernel;
using tavrin::kernel::test::euser_world;
using tavrin::kernel::test::scoped_global_locale;

namespace {

// Writes texts, patterns and needles to guest memory, runs the calls on them and checks the word
// left in r0: an offset, a converted character, a category, 0 for a match, or a negative code.
// Case folding and categories depend on the host's global locale, so the tests that need more than
// ASCII switch it for a scope. The remaining tests check the registered call names and the answers
// to unreachable memory.
constexpr address text_at = 0x11000;
constexpr address pattern_at = 0x12000;
constexpr address needle_at = 0x13000;
constexpr address unmapped = 0x900000;
constexpr u32 mapped_end = 0x20000;

// Match takes both operands as constant descriptors, while find takes its needle as a bare address
// and a count of characters. The difference shows in how a bad second operand is answered: -38 for
// match, -6 for find.
struct euser_text : euser_world {
    s32 match8(const std::string &text, const std::string &pattern, bool fold) {
        put_const(text_at, text);
        put_const(pattern_at, pattern);
        return scall("des8_match", text_at, pattern_at, fold ? 1 : 0);
    }
    s32 match16(const std::u16string &text, const std::u16string &pattern, bool fold) {
        put_const(text_at, text);
        put_const(pattern_at, pattern);
        return scall("des16_match", text_at, pattern_at, fold ? 1 : 0);
    }
    s32 find8(const std::string &text, const std::string &needle, bool fold) {
        put_const(text_at, text);
        h.mem.write(needle_at, needle.data(), needle.size());
        return scall("desc8_find", text_at, needle_at, static_cast<u32>(needle.size()), fold ? 1 : 0);
    }
    s32 find16(const std::u16string &text, const std::u16string &needle, bool fold) {
        put_const(text_at, text);
        h.mem.write(needle_at, needle.data(), needle.size() * 2);
        return scall("desc16_find", text_at, needle_at, static_cast<u32>(needle.size()), fold ? 1 : 0);
    }
};

TEST_F(euser_text, registered_names_are_the_first_generation_rows) {
    std::ifstream csv(TAVRIN_SOURCE_ROOT "tests/fixtures/svc_numbers.csv");
    ASSERT_TRUE(csv) << "numbering table missing";
    std::map<std::string, std::set<std::string>> tables_of;
    for (std::string line; std::getline(csv, line);) {
        std::stringstream row(line);
        std::string table, number, handler;
        std::getline(row, table, ',');
        std::getline(row, number, ',');
        std::getline(row, handler, ',');
        tables_of[handler].insert(table);
    }
    EXPECT_EQ(calls.size(), 19u);
    for (const auto &[name, entry] : calls) {
        // The sets must be equal, so a handler missing from one of the three tables fails, and so
        // does one listed in a further table. A name absent from the file yields an empty set and
        // fails too.
        EXPECT_EQ(tables_of[name], (std::set<std::string>{"v6", "v80", "v81a"})) << name;
    }
}

TEST_F(euser_text, character_category_under_c_utf8) {
    scoped_global_locale utf8("C.UTF-8");
    if (!utf8.active()) {
        GTEST_SKIP() << "host has no C.UTF-8 locale";
    }
    // Tab goes with the control 0x07 at 128 and not with the space at 112. The last four rows
    // share 242: an unassigned code, a noncharacter and two values past 0x10FFFF, the highest code
    // point.
    const std::vector<std::pair<char32_t, u32>> table = {
        {U'A', 0},      {U'a', 1},      {U'7', 64},     {U' ', 112},     {U'.', 80},
        {0x07, 128},    {U'\t', 128},   {0x2028, 128},  {0xE9, 1},       {0xC9, 0},
        {0x416, 0},     {0x3B1, 1},     {0x3000, 112},  {0xA7, 80},      {U'(', 80},
        {0x378, 242},   {0xFFFF, 242},  {0x110000, 242}, {0xFFFFFFFF, 242},
    };
    for (const auto &[c, category] : table) {
        EXPECT_EQ(call("uchar_get_category", static_cast<u32>(c)), category) << std::hex << static_cast<u32>(c);
    }
}

TEST_F(euser_text, case_conversions_follow_the_host_locale_and_fold_upper_cases) {
    {
        // The inner block puts the previous locale back before the classic one is set below. A
        // skip inside it ends the whole test, so a host without C.UTF-8 does not reach the last
        // checks either.
        scoped_global_locale utf8("C.UTF-8");
        if (!utf8.active()) {
            GTEST_SKIP() << "host has no C.UTF-8 locale";
        }
        EXPECT_EQ(call("uchar_fold", U'a'), static_cast<u32>(U'A'));
        EXPECT_EQ(call("uchar_fold", U'A'), static_cast<u32>(U'A'));
        EXPECT_EQ(call("uchar_fold", 0xE9), 0xC9u);
        EXPECT_EQ(call("uchar_uppercase", 0x3B1), 0x391u);
        EXPECT_EQ(call("uchar_lowercase", 0x416), 0x436u);
        EXPECT_EQ(call("uchar_lowercase", U'Q'), static_cast<u32>(U'q'));
        EXPECT_EQ(call("uchar_uppercase", U'7'), static_cast<u32>(U'7'));
    }
    // The locale in force at the call decides: the classic one knows ASCII only.
    scoped_global_locale classic("C");
    ASSERT_TRUE(classic.active());
    EXPECT_EQ(call("uchar_fold", 0xE9), 0xE9u);
    EXPECT_EQ(call("uchar_fold", U'z'), static_cast<u32>(U'Z'));
}

TEST_F(euser_text, locate_fold_finds_the_first_position_without_regard_to_case) {
    scoped_global_locale utf8("C.UTF-8");
    put_const(text_at, std::string("ABCb"));
    // The B at 1 comes before the exact b at 3, so folding decides which one is first.
    EXPECT_EQ(scall("des8_locate_fold", text_at, U'b'), 1);
    EXPECT_EQ(scall("des8_locate_fold", text_at, U'C'), 2);
    EXPECT_EQ(scall("des8_locate_fold", text_at, U'x'), -1);
    put_const(text_at, std::string("a.c(\xE9"));
    EXPECT_EQ(scall("des8_locate_fold", text_at, U'.'), 1);
    EXPECT_EQ(scall("des8_locate_fold", text_at, U'('), 3);
    // The byte is the character 0xE9 itself, not part of a UTF-8 sequence.
    EXPECT_EQ(scall("des8_locate_fold", text_at, 0xE9), 4);
    if (utf8.active()) {
        EXPECT_EQ(scall("des8_locate_fold", text_at, 0xC9), 4);
    }
    put_const(text_at, std::string());
    EXPECT_EQ(scall("des8_locate_fold", text_at, U'a'), -1);

    put_const(text_at, std::u16string(u"xy\u0436Z"));
    EXPECT_EQ(scall("des16_locate_fold", text_at, U'z'), 3);
    if (utf8.active()) {
        EXPECT_EQ(scall("des16_locate_fold", text_at, 0x416), 2);
    }
    EXPECT_EQ(scall("des16_locate_fold", text_at, U'q'), -1);
}

TEST_F(euser_text, locate_in_unreachable_descriptors_is_bad_descriptor) {
    // Kind 1 whose characters are unmapped; a header that is unmapped; kind 7.
    h.mem.set_word(text_at, (1u << 28) | 4);
    // Kind 1 keeps a pointer to its characters in the second word, so here the header is readable
    // and only the characters are not.
    h.mem.set_word(text_at + 4, unmapped);
    EXPECT_EQ(scall("des8_locate_fold", text_at, U'a'), -38);
    EXPECT_EQ(scall("des16_locate_fold", text_at, U'a'), -38);
    EXPECT_EQ(scall("des8_locate_fold", unmapped, U'a'), -38);
    EXPECT_EQ(scall("des8_locate_fold", 0, U'a'), -38);
    h.mem.set_word(text_at, (7u << 28) | 4);
    EXPECT_EQ(scall("des8_locate_fold", text_at, U'a'), -38);
    // Characters that run off the mapped pages.
    h.mem.set_word(text_at, (1u << 28) | 0x20);
    // Half of the 32 bytes are mapped. The answer is -38 and not -1, so the range has to be
    // reachable as a whole; searching just the readable part is not enough.
    h.mem.set_word(text_at + 4, mapped_end - 0x10);
    EXPECT_EQ(scall("des8_locate_fold", text_at, U'q'), -38);
}

struct match_case {
    const char *text;
    const char *pattern;
    bool fold;
    s32 result;
};

TEST_F(euser_text, match_takes_regular_expression_characters_literally) {
    // Only "*" and "?" are wildcards: the first takes any run, even an empty one, the second
    // exactly one character. So h?lo needs four characters and fails on hello, and ell fails
    // because a match must cover the whole text. In q.*.d the star takes the E of Q.E.D, while
    // QxE.D fails at x, where a real dot is required.
    const match_case cases[] = {
        {"hello", "h*o", false, 0},   {"hello", "ell", false, -1}, {"hello", "HE*", true, 0},
        {"hello", "HE*", false, -1},  {"hello", "h?llo", false, 0}, {"hello", "h?lo", false, -1},
        {"", "*", false, 0},          {"", "?", false, -1},         {"x", "", false, -1},
        {"abc", "a.c", false, -1},    {"a.c", "a.c", false, 0},     {"(x)", "(x)", false, 0},
        {"x", "(x)", false, -1},      {"aab", "a+b", false, -1},    {"a+b", "a+b", false, 0},
        {"a", "[ab]", false, -1},     {"[ab]", "[ab]", false, 0},   {"a", "a|b", false, -1},
        {"a|b", "a|b", false, 0},     {"aa", "a{2}", false, -1},    {"a{2}", "a{2}", false, 0},
        {"5", "\\d", false, -1},      {"\\d", "\\d", false, 0},     {"^x$", "^x$", false, 0},
        {"x", "^x$", false, -1},      {"x\\", "x\\", false, 0},     {"(?i)A", "(?i)a", false, -1},
        {"ab)", "*)", false, 0},      {"Q.E.D", "q.*.d", true, 0},  {"QxE.D", "q.*.d", true, -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(match8(c.text, c.pattern, c.fold), c.result) << c.text << " ~ " << c.pattern;
    }
    // One byte is one character, whatever its value; a zero byte is an ordinary one.
    EXPECT_EQ(match8("\xE9", "?", false), 0);
    EXPECT_EQ(match8("\xC3\xA9", "?", false), -1);
    // The explicit length 3 keeps the zero byte; built from the bare literal, the string would end
    // after a.
    EXPECT_EQ(match8(std::string("a\0b", 3), std::string("a?b"), false), 0);
    EXPECT_EQ(match8(std::string("a\0b", 3), std::string("a\0b", 3), false), 0);
}

TEST_F(euser_text, match16_handles_wide_text) {
    scoped_global_locale utf8("C.UTF-8");
    EXPECT_EQ(match16(u"hello", u"h*o", false), 0);
    EXPECT_EQ(match16(u"hello", u"HELLO", true), 0);
    EXPECT_EQ(match16(u"hello", u"HELLO", false), -1);
    EXPECT_EQ(match16(u"abc", u"a.c", false), -1);
    EXPECT_EQ(match16(u"[a]", u"[a]", false), 0);
    EXPECT_EQ(match16(u"\u0436\u0416", u"\u0416\u0416", true), 0);
    // A surrogate pair is one character; a lone surrogate still matches "*".
    EXPECT_EQ(match16(u"x\U0001F600y", u"x?y", false), 0);
    // The literal is split because a hex escape takes as many hex digits as follow, and b would be
    // read as one more.
    EXPECT_EQ(match16(std::u16string(u"a\xD800" u"b"), u"a*", false), 0);
    EXPECT_EQ(match16(std::u16string(u"a\xD800" u"b"), u"a?b", false), 0);
}

struct find_case {
    const char *text;
    const char *needle;
    bool fold;
    s32 result;
};

TEST_F(euser_text, find_gives_the_leftmost_offset_with_literal_metacharacters) {
    // Unlike a match, a find may start anywhere, and the leftmost start wins: l?o first fits hello
    // at 2, and x?x?c fits zzxaxbc at 2, where xaxbc begins. A leading star can take a run of its
    // own, so *lo already starts at 0. A trailing star does not excuse what stands before it: z*
    // fails because there is no z.
    const find_case cases[] = {
        {"hello", "lo", false, 3},   {"hello", "xyz", false, -1}, {"hello", "L", true, 2},
        {"hello", "L", false, -1},   {"hello", "hello", false, 0}, {"hello", "helloo", false, -1},
        {"abc", ".", false, -1},     {"a.c", ".", false, 1},      {"x(y)z", "(y)", false, 1},
        {"ayz", "(y)", false, -1},   {"a+b", "+", false, 1},      {"a$b^", "^", false, 3},
        {"[q]", "[q]", false, 0},    {"q", "[q]", false, -1},     {"a\\b", "\\", false, 1},
        {"hello", "l?o", false, 2},  {"hello", "e*o", false, 1},  {"hello", "*", false, 0},
        {"hello", "o*", false, 4},   {"hello", "z*", false, -1},  {"hello", "h*z", false, -1},
        {"hello", "*lo", false, 0},  {"zzxaxbc", "x?x?c", false, 2}, {"aXbXc", "x*x", true, 1},
        {"", "*", false, 0},         {"", "a", false, -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(find8(c.text, c.needle, c.fold), c.result) << c.text << " / " << c.needle;
    }
    // Only the given number of needle characters counts.
    put_const(text_at, std::string("hello"));
    h.mem.write(needle_at, "lz", 2);
    // The whole needle lz would not be found; with a count of 1 only the l is used and gives 2.
    EXPECT_EQ(scall("desc8_find", text_at, needle_at, 1, 0), 2);
    EXPECT_EQ(scall("desc8_find", text_at, needle_at, 0, 0), -1);
    // Read as signed numbers, these two counts are -1 and the lowest 32-bit value. They are
    // refused with -6, unlike a count of zero, which is answered as not found.
    EXPECT_EQ(scall("desc8_find", text_at, needle_at, 0xFFFFFFFF, 0), -6);
    EXPECT_EQ(scall("desc8_find", text_at, needle_at, 0x80000000, 0), -6);
}

TEST_F(euser_text, find16_counts_utf16_units) {
    scoped_global_locale utf8("C.UTF-8");
    EXPECT_EQ(find16(u"hello", u"lo", false), 3);
    EXPECT_EQ(find16(u"hello", u"LO", true), 3);
    EXPECT_EQ(find16(u"a.c", u".", false), 1);
    EXPECT_EQ(find16(u"abc", u".", false), -1);
    // The pair before the match takes two units; "?" takes a whole pair.
    EXPECT_EQ(find16(u"\U0001F600ab", u"b", false), 3);
    // The match starts at unit 1, the first half of the pair, with y at 3. If "?" took a single
    // unit, the offset would be 2.
    EXPECT_EQ(find16(u"q\U0001F600y", u"?y", false), 1);
    if (utf8.active()) {
        EXPECT_EQ(find16(u"x\u0436", u"\u0416", true), 1);
    }
}

TEST_F(euser_text, hostile_text_and_needles_are_refused) {
    put_const(text_at, std::string("hello"));
    // A needle longer than its mapping, one at the top of the address space,
    // one unmapped and a null one.
    h.mem.write(mapped_end - 2, "lo", 2);
    // The needle ends exactly where the mapping does, so a count of 2 works and gives 3; one byte
    // more is refused.
    EXPECT_EQ(scall("desc8_find", text_at, mapped_end - 2, 2, 0), 3);
    EXPECT_EQ(scall("desc8_find", text_at, mapped_end - 2, 3, 0), -6);
    EXPECT_EQ(scall("desc8_find", text_at, mapped_end - 2, 0x7FFFFFFF, 0), -6);
    // In bytes this count is 0xFFFFFFFE, and added to the address 0x1FFFE it wraps to 0x1FFFC in
    // 32 bits.
    EXPECT_EQ(scall("desc16_find", text_at, mapped_end - 2, 0x7FFFFFFF, 0), -6);
    EXPECT_EQ(scall("desc16_find", text_at, mapped_end - 1, 1, 0), -6);
    // The end wraps here as well: 0xFFFFFFF0 plus 0x100 is 0xF0.
    EXPECT_EQ(scall("desc8_find", text_at, 0xFFFFFFF0, 0x100, 0), -6);
    EXPECT_EQ(scall("desc8_find", text_at, unmapped, 1, 0), -6);
    EXPECT_EQ(scall("desc8_find", text_at, 0, 1, 0), -6);
    // A text whose length lies about its mapping, or has no header.
    h.mem.set_word(pattern_at, 0x00FFFFFF);
    h.mem.write(needle_at, "l", 1);
    EXPECT_EQ(scall("desc8_find", pattern_at, needle_at, 1, 0), -38);
    EXPECT_EQ(scall("desc16_find", pattern_at, needle_at, 1, 0), -38);
    EXPECT_EQ(scall("desc8_find", unmapped, needle_at, 1, 0), -38);
    EXPECT_EQ(scall("des8_match", pattern_at, text_at, 0), -38);
    EXPECT_EQ(scall("des16_match", text_at, pattern_at, 0), -38);
    EXPECT_EQ(scall("des8_match", 0, text_at, 0), -38);
}

} // namespace
