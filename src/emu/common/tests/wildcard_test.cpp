#include <common/wildcard.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

using namespace tavrin;

TEST(wildcard, regex_string_translates_and_escapes) {
    struct row {
        const char *pattern;
        bool case_sensitive;
        const char *expected;
    };
    const row rows[] = {
        {"*.txt", true, ".*\\.txt"},
        {"*.txt", false, "(?i).*\\.txt"},
        {"a?c", true, "a.c"},
        {"", true, ""},
        {"", false, "(?i)"},
        {"\\.^$|()[]{}+", true, "\\\\\\.\\^\\$\\|\\(\\)\\[\\]\\{\\}\\+"},
        {"a-b#c d", true, "a-b#c d"},
        {"\xC3\x84*", true, "\xC3\x84.*"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(common::wildcard_to_regex_string<char>(r.pattern, r.case_sensitive), r.expected) << r.pattern;
    }
    EXPECT_EQ(common::wildcard_to_regex_string<wchar_t>(L"\u00C4?(x)", false), L"(?i)\u00C4.\\(x\\)");
}

TEST(wildcard, full_match_table) {
    struct row {
        const char *text;
        const char *pattern;
        bool ignore_case;
        bool matches;
    };
    const row rows[] = {
        {"abc", "a?c", false, true},
        {"ac", "a?c", false, false},
        {"abbc", "a?c", false, false},
        {"", "*", false, true},
        {"anything at all", "*", false, true},
        {"", "", false, true},
        {"x", "", false, false},
        {"file(1)+[x].dat", "file(1)+[x].dat", false, true},
        {"file1x.dat", "file(1)+[x].dat", false, false},
        {"a.b", "a.b", false, true},
        {"axb", "a.b", false, false},
        {"save.dat", "*.DAT", true, true},
        {"save.dat", "*.DAT", false, false},
        {"\xC3\xA4", "\xC3\x84*", true, true},   // a-umlaut against A-umlaut
        {"\xC3\xA4", "\xC3\x84*", false, false},
        {"\xC3\xA4", "?", false, true},          // one character, two bytes
        {"line\nfeed", "*", false, false},
        {"\n", "?", false, false},
        {"prefix.txt.bak", "*.txt", false, false}, // whole text only
        {"C:\\sys\\bin", "C:\\sys\\*", false, true},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(common::full_wildcard_match<char>(r.text, r.pattern, r.ignore_case), r.matches)
            << r.text << " ~ " << r.pattern << " ignore_case=" << r.ignore_case;
    }
}

TEST(wildcard, match_answers_zero_or_npos) {
    EXPECT_EQ(common::wildcard_match<char>("data.bin", "*.bin", false), 0u);
    EXPECT_EQ(common::wildcard_match<char>("data.bin", "*.txt", false), std::string::npos);
    EXPECT_EQ(common::wildcard_match<wchar_t>(L"Data.BIN", L"*.bin", true), 0u);
    EXPECT_EQ(common::wildcard_match<wchar_t>(L"Data.BIN", L"*.bin", false), std::wstring::npos);
}

TEST(wildcard, wide_forms_fold_non_ascii_and_reject_bad_text) {
    EXPECT_TRUE(common::full_wildcard_match<wchar_t>(L"\u00E4rger.txt", L"\u00C4*", true));
    EXPECT_FALSE(common::full_wildcard_match<wchar_t>(L"\u00E4rger.txt", L"\u00C4*", false));
    EXPECT_TRUE(common::full_wildcard_match<wchar_t>(L"\U0001F600x", L"?x", false));
    // A value beyond Unicode cannot be matched, but must not throw.
    const std::wstring bad(1, static_cast<wchar_t>(0x110000));
    EXPECT_FALSE(common::full_wildcard_match<wchar_t>(bad, L"*", false));
}

TEST(wildcard, expressions_are_valid_std_regex_too) {
    // The file server matches these with the standard library.
    for (const char *pattern : {"*.txt", "a?c", "file(1)+[x].dat", "{}^$|\\"}) {
        const std::string expr = common::wildcard_to_regex_string<char>(pattern, true);
        EXPECT_NO_THROW({ std::regex re(expr); }) << expr;
    }
    EXPECT_TRUE(std::regex_match("file(1)+[x].dat", std::regex(common::wildcard_to_regex_string<char>(
                                                          "file(1)+[x].dat", true))));
}

TEST(wildcard, invalid_utf8_pattern_matches_nothing) {
    EXPECT_FALSE(common::full_wildcard_match<char>("\xFF", "\xFF", false));
    EXPECT_EQ(common::wildcard_match<char>("abc", "\xC3", false), std::string::npos);
}
