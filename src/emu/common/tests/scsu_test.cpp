/*
 * Checks the Unicode compressor and expander against fixed byte sequences, against each other and,
 * when the uconv tool can be run, against ICU's SCSU converter. Text is written as UTF-16 strings
 * and turned into little-endian bytes, the form the compressor takes and the expander gives. The
 * compress and expand helpers make a fresh object per call, so no window or mode carries over from
 * one case to the next. Separate tests cover limited room, incomplete commands and null outputs,
 * where the returned and consumed counts matter as much as the bytes.
 */
#include <common/scsu.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace tavrin;

namespace {

// Low byte first: U+4E00 becomes 0x00, 0x4E. The packed rows show the opposite order, because SCSU
// stores units high byte first.
std::vector<u8> utf16le(const std::u16string &text) {
    std::vector<u8> out;
    for (const char16_t c : text) {
        out.push_back(static_cast<u8>(c & 0xFF));
        out.push_back(static_cast<u8>(c >> 8));
    }
    return out;
}

// The returned count sets the length of the result. size must still equal the input length
// afterwards, even when room cuts the output or the input has an odd last byte.
std::vector<u8> compress(const std::vector<u8> &in, s32 room = 1 << 20) {
    common::unicode_compressor comp;
    std::vector<u8> out(static_cast<std::size_t>(room));
    s32 size = static_cast<s32>(in.size());
    const s32 n = comp.compress(in.data(), size, out.data(), room);
    EXPECT_EQ(size, static_cast<s32>(in.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Unlike in compress, size comes back as the number of packed bytes used, which is lower when a
// command is reserved or incomplete or when room runs out. consumed may be null if the caller does
// not need it.
std::vector<u8> expand(const std::vector<u8> &in, s32 *consumed = nullptr, s32 room = 1 << 20) {
    common::unicode_expander exp;
    std::vector<u8> out(static_cast<std::size_t>(room));
    s32 size = static_cast<s32>(in.size());
    const s32 n = exp.expand(in.data(), size, out.data(), room);
    if (consumed) {
        *consumed = size;
    }
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::vector<u8> bytes(std::initializer_list<int> v) {
    std::vector<u8> out;
    for (int b : v) {
        out.push_back(static_cast<u8>(b));
    }
    return out;
}

// Text drawn from a few scripts at a time, as real strings are.
std::u16string random_text(std::mt19937 &rng, std::size_t length, bool supplementary) {
    // The ranges leave out the surrogates, so no lone half gets into the text. 0x1 to 0x1F
    // overlaps the single-byte command codes, and high bytes from 0xE0 up overlap those of Unicode
    // mode, so both can force quoting.
    static const std::pair<u32, u32> ranges[] = {
        {0x20, 0x7E},     {0xA0, 0xFF},     {0x100, 0x17F},   {0x370, 0x3FF},  {0x400, 0x4FF},
        {0x5D0, 0x5EA},   {0x600, 0x6FF},   {0xE01, 0xE3A},   {0x3041, 0x3096}, {0x30A1, 0x30FA},
        {0x4E00, 0x9FFF}, {0xAC00, 0xD7A3}, {0xE000, 0xF8FF}, {0xFF01, 0xFF9F}, {0x2000, 0x206F},
        {0x1, 0x1F},
    };
    std::u16string out;
    auto pick = [&]() { return ranges[rng() % std::size(ranges)]; };
    auto r = pick();
    while (out.size() < length) {
        // A range is kept for about eight steps, which gives the compressor runs that fit one
        // window as well as switches between windows.
        if (rng() % 8 == 0) {
            r = pick();
        }
        if (supplementary && rng() % 6 == 0) {
            const u32 cp = 0x10000 + rng() % 0xFFFF0;
            // Splits a code point above 0xFFFF into a surrogate pair: 0x10085 leaves v = 0x85,
            // giving 0xD800 and 0xDC85. Two units are added at once, so the text can end one unit
            // longer than length.
            const u32 v = cp - 0x10000;
            out += static_cast<char16_t>(0xD800 + (v >> 10));
            out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
            continue;
        }
        out += static_cast<char16_t>(r.first + rng() % (r.second - r.first + 1));
    }
    return out;
}

bool have_uconv() {
    // The static runs the shell command once per process; exit status 0 means the tool is there.
    static const bool found = std::system("uconv --version > /dev/null 2>&1") == 0;
    return found;
}

std::vector<u8> uconv(const std::vector<u8> &in, const char *from, const char *to) {
    // Both file names are fixed and reused by each call, so calls must not overlap.
    const std::string src = ::testing::TempDir() + "codecs_scsu_in.bin";
    const std::string dst = ::testing::TempDir() + "codecs_scsu_out.bin";
    // The temporary ofstream is destroyed at the end of this statement, which flushes and closes
    // the file before uconv opens it.
    std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char *>(in.data()),
                                               static_cast<std::streamsize>(in.size()));
    const std::string cmd = std::string("uconv -f ") + from + " -t " + to + " -o '" + dst + "' '" + src + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(dst, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(f), {});
}

} // namespace

// Each row is checked in both directions. 0x0F enters Unicode mode, where units are stored whole,
// and 0x0E quotes a single unit without changing mode. Four CJK characters thus take 1 + 8 bytes
// instead of the 12 that quoting would need.
TEST(scsu, byte_examples) {
    struct row {
        const char *name;
        std::u16string text;
        std::vector<u8> packed;
    };
    // A byte from 0x80 up adds its low seven bits to the base of the active window. After 0x12
    // selects window 2 at 0x400, 0xB0 is 0x400 + 0x30 = U+0430. 0x1C defines window 4 from the
    // next byte, 0x1C * 0x80 = 0xE00. Offsets from 0x68 to 0xA7 add 0xAC00 more, so 0x68 gives
    // 0x3400 + 0xAC00 = 0xE000.
    const row rows[] = {
        {"plain", u"Hi", bytes({0x48, 0x69})},
        {"active window 0", u"\u00E9", bytes({0xE9})},
        {"four CJK enter Unicode mode", u"\u4E00\u4E00\u4E00\u4E00", bytes({0x0F, 0x4E, 0, 0x4E, 0, 0x4E, 0, 0x4E, 0})},
        {"one CJK is quoted", u"a\u4E00b", bytes({'a', 0x0E, 0x4E, 0x00, 'b'})},
        {"existing window 2", u"\u0430\u0431", bytes({0x12, 0xB0, 0xB1})},
        {"window 4 defined", u"\u0E01\u0E02", bytes({0x1C, 0x1C, 0x81, 0x82})},
        {"static window 0 quoted", u"\u0001", bytes({0x01, 0x01})},
        {"Unicode mode and back", u"\u4E00\u4E01xyz", bytes({0x0F, 0x4E, 0x00, 0x4E, 0x01, 0xE0, 'x', 'y', 'z'})},
        {"window 4 defined from Unicode mode", u"\u4E00\u4E01\uE000\uE001",
         bytes({0x0F, 0x4E, 0x00, 0x4E, 0x01, 0xEC, 0x68, 0x80, 0x81})},
        {"quoted high byte in Unicode mode", u"\u4E00\u4E01\uE000",
         bytes({0x0F, 0x4E, 0x00, 0x4E, 0x01, 0xF0, 0xE0, 0x00})},
    };
    for (const auto &r : rows) {
        const auto in = utf16le(r.text);
        EXPECT_EQ(compress(in), r.packed) << r.name;
        EXPECT_EQ(expand(r.packed), in) << r.name;
    }
}

// Commands are fed by hand. On a reserved or incomplete one the expander keeps the text so far and
// does not count the command as consumed, so a caller could resume from its first byte.
TEST(scsu, expander_commands) {
    struct row {
        const char *name;
        std::vector<u8> packed;
        std::u16string text;
        s32 consumed; // -1: all
    };
    // SDX takes two bytes: the top three bits pick the window and the other thirteen, times 0x80,
    // are added to 0x10000. 0xFF, 0xFF means window 7 at 0x10000 + 0x1FFF * 0x80 = 0x10FF80, and
    // the byte 0xFF then adds 0x7F to reach U+10FFFF. A quoted byte below 0x80 reads a static
    // window, one from 0x80 up a dynamic one.
    const row rows[] = {
        {"SDX to U+10000", bytes({0x0B, 0x00, 0x00, 0x80}), u"\U00010000", -1},
        {"SDX window 7, top of the code space", bytes({0x0B, 0xFF, 0xFF, 0xFF}), u"\U0010FFFF", -1},
        {"UDX from Unicode mode", bytes({0x0F, 0xF1, 0x20, 0x01, 0x85}), u"\U00010085", -1},
        {"SQ1 from a dynamic window", bytes({0x02, 0x85}), u"\u00C5", -1},
        {"SQ4 from a static window", bytes({0x05, 0x14}), u"\u2014", -1},
        {"SD0 then SC1 and SC0", bytes({0x18, 0x0A, 0x81, 0x11, 0x81, 0x10, 0x81}), u"\u0501\u00C1\u0501", -1},
        {"UQU quotes a tag byte", bytes({0x0F, 0xF0, 0xE0, 0x00}), u"\uE000", -1},
        {"UC3 back to single-byte", bytes({0x0F, 0xE3, 0x80}), u"\u0600", -1},
        {"UD2 with a special offset", bytes({0x0F, 0xEA, 0xFF, 0x81}), u"\uFF61", -1},
        {"reserved offset: base 0", bytes({0x18, 0xB0, 0xC1}), u"\u0041", -1},
        {"SQU cut short", bytes({0x41, 0x0E, 0x4E}), u"A", 1},
        {"SDX cut short", bytes({0x41, 0x0B, 0x00}), u"A", 1},
        {"unit cut short in Unicode mode", bytes({0x0F, 0x4E}), u"", 1},
        {"reserved 0x0C", bytes({0x41, 0x0C, 0x42}), u"A", 1},
        {"reserved 0xF2", bytes({0x0F, 0x00, 0x41, 0xF2, 0x00}), u"A", 3},
    };
    for (const auto &r : rows) {
        s32 consumed = 0;
        EXPECT_EQ(expand(r.packed, &consumed), utf16le(r.text)) << r.name;
        EXPECT_EQ(consumed, r.consumed < 0 ? static_cast<s32>(r.packed.size()) : r.consumed) << r.name;
    }
}

TEST(scsu, output_room_bounds_both_directions) {
    // The expander stops before a character that does not fit, and says how much it used.
    s32 consumed = 0;
    // Five bytes hold two UTF-16 units and one spare byte, which stays unused.
    EXPECT_EQ(expand(bytes({'a', 'b', 'c'}), &consumed, 5), utf16le(u"ab"));
    EXPECT_EQ(consumed, 2);
    // SDX writes nothing and completes; the surrogate pair after it does not fit.
    EXPECT_EQ(expand(bytes({'a', 0x0B, 0x00, 0x00, 0x80}), &consumed, 5), utf16le(u"a"));
    // The letter used one byte and SDX three. 0x80 is left over, because its pair needs four bytes
    // and three remain.
    EXPECT_EQ(consumed, 4);

    // The compressor fills the room, the last command cut off.
    const auto in = utf16le(u"a\u4E00b");
    const auto full = compress(in);
    // full is 'a', 0x0E, 0x4E, 0x00, 'b'. Room for two bytes therefore ends in a bare 0x0E, and
    // the part must be an exact prefix at each length.
    for (s32 room = 1; room <= static_cast<s32>(full.size()); room++) {
        const auto part = compress(in, room);
        EXPECT_EQ(part, std::vector<u8>(full.begin(), full.begin() + room)) << room;
    }
}

TEST(scsu, measuring_with_a_null_output) {
    std::mt19937 rng(5);
    for (int round = 0; round < 20; round++) {
        const auto in = utf16le(random_text(rng, 1 + rng() % 300, round % 2 == 1));
        const auto real = compress(in);
        // A new object is needed so that counting starts from the same window state as the real
        // run; a changed window could alter the size.
        common::unicode_compressor comp;
        s32 size = static_cast<s32>(in.size());
        EXPECT_EQ(comp.compress(in.data(), size, nullptr, 1 << 20), static_cast<s32>(real.size()));

        common::unicode_expander exp;
        s32 packed = static_cast<s32>(real.size());
        EXPECT_EQ(exp.expand(real.data(), packed, nullptr, 1 << 20), static_cast<s32>(in.size()));
    }
    // An odd last byte is not used.
    EXPECT_EQ(compress(bytes({'H', 0, 'i'})), bytes({'H'}));
}

TEST(scsu, own_round_trips) {
    std::mt19937 rng(17);
    // One round in three may contain surrogate pairs. The fixed seed gives the same texts on each
    // run, and the round number locates a failure.
    for (int round = 0; round < 200; round++) {
        const auto in = utf16le(random_text(rng, 1 + rng() % 200, round % 3 == 0));
        EXPECT_EQ(expand(compress(in)), in) << round;
    }
}

// Two SCSU encoders may pick different commands for the same text, so the comparison is made on
// decoded text and not on packed bytes.
TEST(scsu, agrees_with_icu) {
    if (!have_uconv()) {
        GTEST_SKIP() << "uconv (icu-devtools) is not installed";
    }
    std::mt19937 rng(23);
    for (int round = 0; round < 12; round++) {
        const auto in = utf16le(random_text(rng, 500 + rng() % 2000, round % 2 == 1));
        // ICU's SCSU through our expander.
        const auto icu_packed = uconv(in, "UTF-16LE", "SCSU");
        ASSERT_FALSE(icu_packed.empty());
        s32 consumed = 0;
        EXPECT_EQ(expand(icu_packed, &consumed), in) << round;
        EXPECT_EQ(consumed, static_cast<s32>(icu_packed.size()));
        // Ours through ICU's decoder.
        EXPECT_EQ(uconv(compress(in), "SCSU", "UTF-16LE"), in) << round;
    }
    // Any BMP character but the surrogates, uniformly.
    std::u16string any;
    while (any.size() < 3000) {
        // Gives 1 to 0xFFFE, leaving out 0 and 0xFFFF. Surrogates drawn alone would not be valid
        // UTF-16. Neighbours seldom share a script, the opposite of the runs that random_text
        // makes.
        const u32 c = 1 + rng() % 0xFFFE;
        if (c < 0xD800 || c > 0xDFFF) {
            any += static_cast<char16_t>(c);
        }
    }
    const auto in = utf16le(any);
    EXPECT_EQ(expand(uconv(in, "UTF-16LE", "SCSU")), in);
    EXPECT_EQ(uconv(compress(in), "SCSU", "UTF-16LE"), in);
}
