/*
 * Checks conversions between UTF-16, UTF-8 and wide strings, above all how unpaired surrogates
 * travel. A shared corpus and random unit sequences are sent to UTF-8 and back and must return
 * unchanged, which works only if a lone surrogate has its own three-byte form and no second
 * spelling of a pair is accepted. Wide strings hold whole code points instead, so there a stray
 * surrogate is an error, reported as std::range_error like malformed UTF-8.
 */
#include <common/cvt.h>

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tavrin;

namespace {

// Texts as a guest may write them: ASCII, Latin, Greek, CJK, the BMP's
// last units, supplementary characters and unpaired surrogates anywhere.
const std::vector<std::u16string> corpus = {
    u"",
    u"C:\\System\\Apps\\Game\\Game.app",
    u"d\u00E9j\u00E0 vu \u00DF \u0130",
    u"\u039A\u03B1\u03BB\u03B7\u03BC\u03AD\u03C1\u03B1",
    u"\u65E5\u672C\u8A9E\u30C6\u30AD\u30B9\u30C8",
    u"\uE000\uFFFD\uFFFE\uFFFF",
    u"\U0001F600\U00010400\U0010FFFF\U00010000",
    u"a\U0001D11Eb",
    u"\xD800",
    u"\xDFFF",
    u"x\xD83Dy",
    u"x\xDE00y",
    u"\xDE00\xD83D",             // low then high: two lone surrogates
    u"\xD83D\xD83D\xDE00",       // a lone high, then a pair
    u"\xD83D\xDE00\xDE00",       // a pair, then a lone low
    u"end\xDBFF",
};

std::u16string random_units(std::mt19937 &engine, std::size_t length) {
    // Biased towards surrogates so that pairs and strays both turn up.
    std::uniform_int_distribution<int> kind(0, 3);
    // Zero is left out of the range. The distributions use int because the standard does not
    // define uniform_int_distribution for char16_t.
    std::uniform_int_distribution<int> any(1, 0xFFFF);
    std::uniform_int_distribution<int> surrogate(0xD800, 0xDFFF);
    std::u16string text;
    for (std::size_t i = 0; i < length; i++) {
        // One unit in four comes from the whole range and the rest are surrogates, so high and low
        // ones often meet by chance and form pairs beside the strays.
        text.push_back(static_cast<char16_t>(kind(engine) == 0 ? any(engine) : surrogate(engine)));
    }
    return text;
}

} // namespace

TEST(cvt, utf16_round_trips_through_utf8) {
    for (const auto &text : corpus) {
        const std::string utf8 = common::ucs2_to_utf8(text);
        EXPECT_EQ(common::utf8_to_ucs2(utf8), text) << utf8;
    }
    // A fixed seed makes a failure repeatable with the same standard library; the printed index
    // then identifies the text. Lengths run from 0 to 16, so the empty string is covered too.
    std::mt19937 engine(12345);
    for (int i = 0; i < 2000; i++) {
        const auto text = random_units(engine, static_cast<std::size_t>(i % 17));
        EXPECT_EQ(common::utf8_to_ucs2(common::ucs2_to_utf8(text)), text) << i;
    }
}

TEST(cvt, different_utf16_texts_give_different_utf8) {
    std::set<std::string> seen;
    for (const auto &text : corpus) {
        // The insertion fails on a repeated value, so the corpus entries must be distinct.
        // Replacing strays with one common character would make several of them collide here.
        EXPECT_TRUE(seen.insert(common::ucs2_to_utf8(text)).second);
    }
}

TEST(cvt, known_encodings) {
    struct encoding_case {
        std::u16string utf16;
        std::string utf8;
    };
    const std::vector<encoding_case> cases = {
        {u"A\u00E9", "A\xC3\xA9"},
        {u"\u20AC", "\xE2\x82\xAC"},
        {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
        {u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
        {u"\xDE00", "\xED\xB8\x80"},          // lone surrogates: three bytes of their value
        {u"\xD800", "\xED\xA0\x80"},
        {u"\xD800x", "\xED\xA0\x80x"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(common::ucs2_to_utf8(c.utf16), c.utf8);
        EXPECT_EQ(common::utf8_to_ucs2(c.utf8), c.utf16);
    }
}

TEST(cvt, malformed_utf8_throws_range_error) {
    // Overlong forms and a pair written as two three-byte surrogates are second spellings of text
    // that already has a UTF-8 form. Accepting them would let different UTF-8 inputs give the same
    // UTF-16.
    const std::vector<std::string> bad = {
        "\x80",                 // stray continuation
        "a\xC3",                // truncated
        "\xE2\x82",             // truncated
        "\xC0\xAF",             // overlong
        "\xE0\x80\xAF",         // overlong
        "\xF0\x80\x80\xAF",     // overlong
        "\xF4\x90\x80\x80",     // above U+10FFFF
        "\xF8\x88\x80\x80\x80", // five-byte form
        "\xFF",
        "\xC3\x28",             // bad continuation
        "\xED\xA0\xBD\xED\xB8\x80", // a pair written as two surrogates
    };
    for (const auto &text : bad) {
        EXPECT_THROW(common::utf8_to_ucs2(text), std::range_error) << testing::PrintToString(text);
        EXPECT_THROW(common::utf8_to_wstr(text), std::range_error) << testing::PrintToString(text);
    }
    // A low surrogate then a high one are two strays, not a pair.
    EXPECT_EQ(common::utf8_to_ucs2("\xED\xB8\x80\xED\xA0\xBD"), u"\xDE00\xD83D");
}

TEST(cvt, wide_strings_hold_code_points) {
    EXPECT_EQ(common::ucs2_to_wstr(u"a\xD83D\xDE00\u00E9"), std::wstring(L"a\U0001F600\u00E9"));
    EXPECT_EQ(common::utf8_to_wstr("a\xF0\x9F\x98\x80\xC3\xA9"), std::wstring(L"a\U0001F600\u00E9"));
    EXPECT_EQ(common::wstr_to_utf8(L"a\U0001F600\u00E9"), "a\xF0\x9F\x98\x80\xC3\xA9");
    for (const auto &text : corpus) {
        bool has_stray = false;
        for (std::size_t i = 0; i < text.size(); i++) {
            const char16_t u = text[i];
            // A high unit directly followed by a low one is a pair, and the extra step keeps the
            // low half from being counted as a stray on the next turn. In D83D DE00 DE00 the first
            // two are passed over and the third is the stray.
            if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                i++;
            } else if (u >= 0xD800 && u <= 0xDFFF) {
                has_stray = true;
            }
        }
        if (has_stray) {
            EXPECT_THROW(common::ucs2_to_wstr(text), std::range_error);
            continue;
        }
        const std::wstring wide = common::ucs2_to_wstr(text);
        EXPECT_EQ(common::wstr_to_utf8(wide), common::ucs2_to_utf8(text));
        EXPECT_EQ(common::utf8_to_wstr(common::ucs2_to_utf8(text)), wide);
    }
    // These values rely on a wchar_t wider than 16 bits; in a 16-bit one 0x110000 would wrap to 0.
    // The first lies just past the last code point, the second is a surrogate.
    EXPECT_THROW(common::wstr_to_utf8(std::wstring(1, static_cast<wchar_t>(0x110000))), std::range_error);
    EXPECT_THROW(common::wstr_to_utf8(std::wstring(1, static_cast<wchar_t>(0xD800))), std::range_error);
    EXPECT_TRUE(common::ucs2_to_wstr(u"").empty());
    EXPECT_TRUE(common::utf8_to_wstr("").empty());
    EXPECT_TRUE(common::wstr_to_utf8(L"").empty());
}
