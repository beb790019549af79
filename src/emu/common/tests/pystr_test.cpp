/*
 * Checks splitting, integer parsing, slicing and stripping on the narrow and the wide string
 * class. The helpers return new values and leave the string they are called on unchanged, and
 * integer parsing reports failure through a default that the caller passes in.
 */
#include <common/pystr.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

using tavrin::common::pystr;
using tavrin::common::pystr16;

namespace {
// Copies the pieces into plain strings, so that a whole split can be compared with one expected
// list.
std::vector<std::string> pieces(const pystr &text, const pystr &sep) {
    std::vector<std::string> out;
    for (const auto &p : text.split(sep)) {
        out.push_back(p.std_str());
    }
    return out;
}
} // namespace

TEST(pystr, split_drops_empty_pieces_and_keeps_blanks) {
    using v = std::vector<std::string>;
    EXPECT_EQ(pieces(", a,, b ,", ","), (v{" a", " b "}));
    EXPECT_EQ(pieces("  *:off   Kernel:info  ", " "), (v{"*:off", "Kernel:info"}));
    EXPECT_EQ(pieces("whole", ","), (v{"whole"}));
    EXPECT_EQ(pieces("", ","), (v{}));
    EXPECT_EQ(pieces(",,,", ","), (v{}));
    EXPECT_EQ(pieces("a::b::::c", "::"), (v{"a", "b", "c"}));
    EXPECT_EQ(pieces("Kernel:", ":"), (v{"Kernel"}));

    const auto wide = pystr16(u"x\\y\\\\z").split(u"\\");
    // The doubled backslash yields no empty piece, so three remain; the assertion guards the index
    // below.
    ASSERT_EQ(wide.size(), 3u);
    EXPECT_EQ(wide[2].std_str(), u"z");
}

TEST(pystr, as_int_table) {
    struct row {
        const char *text;
        int base;
        std::int64_t expected;
    };
    // No row parses to this value, so seeing it means that the text or the base was refused. A
    // base of -1 asks for detection from the prefix.
    constexpr std::int64_t def = -777;
    const row rows[] = {
        {"0x1F", -1, 31},
        {"0X1f", -1, 31},
        {"0x1F", 16, def}, // an explicit base knows no prefix
        {"1F", 16, 31},
        {"-12", -1, -12},
        {"12a", -1, def},
        {"0b", -1, def}, // too short for a prefix: base 10, and b is no digit
        {"0b101", -1, 5},
        {"0o17", -1, 15},
        {"017", -1, 17}, // no octal from a bare leading zero
        {"", -1, def},
        {"-", -1, def},
        {"z", 36, 35},
        {"Z", 36, 35},
        {"10", 1, def},
        {"10", 37, def},
        {"2", 2, def},
        {" 1", -1, def},
        {"4294967296", 10, 0},           // wraps in 32 bits
        {"4294967295", 10, 4294967295},  // converted from unsigned 32 bits
    };
    for (const auto &r : rows) {
        EXPECT_EQ(pystr(r.text).as_int<std::int64_t>(def, r.base), r.expected) << r.text << " base " << r.base;
    }
    EXPECT_EQ(pystr("-1").as_int<std::uint32_t>(0, 10), 0xFFFFFFFFu);
    // The digits alone, 2147483648, do not fit a signed 32-bit integer; only the negated value
    // does.
    EXPECT_EQ(pystr("-2147483648").as_int<int>(0, 10), INT32_MIN);
    EXPECT_EQ(pystr16(u"0x10").as_int<int>(0, -1), 16);
}

TEST(pystr, substr_strip_and_reserved) {
    EXPECT_EQ(pystr("abcdef").substr(2, 100).std_str(), "cdef");
    EXPECT_EQ(pystr("abc").substr(3, 1).std_str(), "");
    // A start equal to the length gives an empty string, but one past it throws. A count that is
    // too large is merely cut down.
    EXPECT_THROW(pystr("abc").substr(4, 1), std::out_of_range);

    // Stripping removes blanks only, so it stops at the tab.
    EXPECT_EQ(pystr("  \tx  ").lstrip().std_str(), "\tx  ");
    EXPECT_EQ(pystr("  x\t  ").rstrip().std_str(), "  x\t");
    EXPECT_EQ(pystr("   ").lstrip().std_str(), "");
    EXPECT_EQ(pystr("   ").rstrip().std_str(), "");

    // The carriage return goes and the newline stays.
    EXPECT_EQ(pystr("a<b>c:d\"e/f\\g|h?i*j\r\nk").strip_reserverd().std_str(), "abcdefghij\nk");
    EXPECT_EQ(pystr16(u"C:\\sys?").strip_reserverd().std_str(), u"Csys");
}

TEST(pystr, helpers_leave_the_original_alone) {
    const pystr text("  a,b  ");
    (void)text.split(",");
    (void)text.lstrip();
    (void)text.strip_reserverd();
    EXPECT_EQ(text.std_str(), "  a,b  ");
}
