/*
 * Pins down the results of the common text helpers and bit-counting functions with fixed inputs
 * and exact expected values. The text tests cover ASCII-only case folding, the order of bytes
 * against that of UTF-16 units, and where searching and replacing resume after a match. The bit
 * tests cover the answer for zero, where positions start counting, and products wider than 64
 * bits. The tests share no objects, but the case conversion test changes the process-wide C locale
 * and has to put it back.
 */
#include <common/algorithm.h>
#include <common/bits.h>

#include <gtest/gtest.h>

#include <clocale>
#include <string>

using namespace tavrin::common;

TEST(compare_ignore_case, orders_and_folds_ascii_only) {
    struct row {
        const char *a;
        const char *b;
        int expected;
    };
    // The expected values are exactly -1, 0 or 1, since the loop compares them with EXPECT_EQ and
    // not by sign.
    const row rows[] = {
        {"Kernel", "KERNEL", 0},
        {"abc", "abcd", -1},
        {"abcd", "abc", 1},
        {"", "", 0},
        {"", "a", -1},
        {"abd", "ABC", 1},
        {"a[", "AZ", -1},            // folding happens before comparing: '[' < 'z'
        {"\xC3\xA9", "\xC3\x89", 1}, // non-ASCII bytes are not folded
        {"\xC3", "a", -1},           // bytes compare as signed
        {"a\xC3", "a", 1},           // the longer text is greater even with a negative byte
        {"a", "a\xC3", -1},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(compare_ignore_case(r.a, r.b), r.expected) << r.a << " vs " << r.b;
    }
}

TEST(equal_ignore_case, whole_texts_ascii_folded) {
    using namespace std::string_literals;
    EXPECT_TRUE(equal_ignore_case("MutexA", "mutexa"));
    EXPECT_FALSE(equal_ignore_case("Mutex", "MutexA"));
    // The s suffix keeps all three characters. Plain literals would end at the NUL, and the pair
    // on the next line would then compare equal as "a" and "a".
    EXPECT_TRUE(equal_ignore_case("a\0B"s, "A\0b"s)) << "embedded NULs are characters";
    EXPECT_FALSE(equal_ignore_case("a\0B"s, "a\0C"s));
    EXPECT_FALSE(equal_ignore_case("\xC9", "\xE9")) << "only ASCII folds";
    EXPECT_TRUE(equal_ignore_case("", ""));
}

TEST(compare_ignore_case, utf16_units_compare_unsigned) {
    EXPECT_EQ(compare_ignore_case(u"Service.EFsrv", u"service.efsrv"), 0);
    EXPECT_EQ(compare_ignore_case(u"abc", u"abcd"), -1);
    EXPECT_EQ(compare_ignore_case(u"abcd", u"ABC"), 1);
    EXPECT_EQ(compare_ignore_case(u"\u00E9", u"\u00C9"), 1); // not folded
    EXPECT_EQ(compare_ignore_case(u"\uFFFF", u"a"), 1);       // unsigned units
}

TEST(case_conversion, ascii_only_whatever_the_locale) {
    // A UTF-8 locale must not change what gets folded.
    const char *old = std::setlocale(LC_ALL, nullptr);
    // A later setlocale call may overwrite the storage behind the returned pointer, so the name is
    // copied before the locale changes.
    const std::string saved = old ? old : "C";
    std::setlocale(LC_ALL, "C.UTF-8");
    EXPECT_EQ(lowercase_string("MiXeD 123 \xC3\x89"), "mixed 123 \xC3\x89");
    EXPECT_EQ(uppercase_string("MiXeD 123 \xC3\xA9"), "MIXED 123 \xC3\xA9");
    EXPECT_EQ(lowercase_ucs2_string(u"ABC\u00C9\u0130z"), u"abc\u00C9\u0130z");
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(find_nth, counts_overlapping_occurrences) {
    EXPECT_EQ(find_nth("aaaa", "aa", 1, 0), 0u);
    EXPECT_EQ(find_nth("aaaa", "aa", 2, 0), 1u);
    // Matches start at 0, 1 and 2 because the search moves on by one character. Stepping over
    // whole matches would find just 0 and 2.
    EXPECT_EQ(find_nth("aaaa", "aa", 3, 0), 2u);
    EXPECT_EQ(find_nth("aaaa", "aa", 4, 0), std::string::npos);
    // The dots sit at 1, 3 and 5. Starting from 2, the second one is at 5, counted from the start
    // of the text and not from the offset.
    EXPECT_EQ(find_nth("a.b.c.d", ".", 2, 2), 5u);
    EXPECT_EQ(find_nth("abc", "b", 1, 4), std::string::npos);
}

TEST(remove, erases_every_occurrence_resuming_at_the_cut) {
    std::string text = "a--b--c";
    remove(text, "--");
    EXPECT_EQ(text, "abc");

    // The search goes on at the cut: a following occurrence goes too, one
    // that the cut forms across it does not.
    text = "xababyy";
    remove(text, "ab");
    EXPECT_EQ(text, "xyy");
    text = "aabb";
    // Cutting the match at 1 leaves "ab", and the search resumes at 1, where just "b" remains, so
    // the new pair at 0 stays.
    remove(text, "ab");
    EXPECT_EQ(text, "ab");

    text = "unchanged";
    // An empty pattern would match at each position without moving forward, so it has to count as
    // nothing to do.
    remove(text, "");
    EXPECT_EQ(text, "unchanged");
}

TEST(replace_all, never_rescans_inserted_text) {
    EXPECT_EQ(replace_all("aaa", "a", "aa"), "aaaaaa");
    EXPECT_EQ(replace_all("x.y.z", ".", "\\"), "x\\y\\z");
    EXPECT_EQ(replace_all("abab", "ab", ""), "");
    EXPECT_EQ(replace_all("same", "", "x"), "same");
}

TEST(to_string, decimal_text) {
    EXPECT_EQ(to_string(-42), "-42");
    EXPECT_EQ(to_string(4000000000u), "4000000000");
    EXPECT_EQ(to_string(18446744073709551615ull), "18446744073709551615");
}

TEST(trim_spaces, collapses_runs_then_trims) {
    EXPECT_EQ(trim_spaces<char16_t>(u"  two   words  "), u"two words");
    // Carriage returns at the ends go together with the spaces next to them.
    EXPECT_EQ(trim_spaces<char16_t>(u"\r line \r"), u"line");
    EXPECT_EQ(trim_spaces<char16_t>(u"    "), u"");
    // Units are compared whole: U+0120 and U+4E20 are not spaces.
    EXPECT_EQ(trim_spaces<char16_t>(u"\u0120a\u0120\u0120b"), u"\u0120a\u0120\u0120b");
    // The low bytes of these units are 0x20 and 0x0D, the codes of space and carriage return, so
    // comparing truncated units would drop both characters.
    EXPECT_EQ(trim_spaces<char16_t>(u"\u4E20  \u4E0D\r"), u"\u4E20 \u4E0D");
}

TEST(is_platform_case_sensitive, linux_names_are_case_sensitive) {
    EXPECT_TRUE(is_platform_case_sensitive());
}

TEST(bits, counting_conventions) {
    EXPECT_EQ(count_leading_zero(0), 32);
    EXPECT_EQ(count_leading_zero(1), 31);
    EXPECT_EQ(count_leading_zero(0x80000000u), 0);

    // The lowest-bit index counts from 0, the highest-bit position from 1.
    EXPECT_EQ(find_least_significant_bit_one(1), 0);
    EXPECT_EQ(find_most_significant_bit_one(1), 1);
    // Zero has no set bit: the index from 0 answers 64, one past the last, while the position from
    // 1 can answer 0.
    EXPECT_EQ(find_least_significant_bit_one(0), 64);
    EXPECT_EQ(find_most_significant_bit_one(0), 0);
    EXPECT_EQ(find_least_significant_bit_one(1ull << 63), 63);
    EXPECT_EQ(find_most_significant_bit_one(0x80000000u), 32);
    EXPECT_EQ(find_least_significant_bit_one(0x50), 4);
    // 0x50 has bits 4 and 6 set, so the lowest index is 4 and the highest position is 6 + 1 = 7.
    EXPECT_EQ(find_most_significant_bit_one(0x50), 7);

    EXPECT_EQ(count_bit_set(0), 0);
    EXPECT_EQ(count_bit_set(0xFFFFFFFFu), 32);
    EXPECT_EQ(count_bit_set(0x10101010u), 4);
}

TEST(bits, multiply_and_divide_keeps_the_full_product) {
    // The product is 2^80, which 64 bits can't hold; divided by 2^30 it gives 2^50.
    EXPECT_EQ(multiply_and_divide_qwords(1ull << 40, 1ull << 40, 1ull << 30), 1ull << 50);
    // A tick conversion whose product overflows 64 bits.
    EXPECT_EQ(multiply_and_divide_qwords(0xFFFFFFFFFFFFFFFFull, 1000000, 1000000), 0xFFFFFFFFFFFFFFFFull);
    // 21 / 2 is cut down to 10, not rounded up.
    EXPECT_EQ(multiply_and_divide_qwords(7, 3, 2), 10u);
}
