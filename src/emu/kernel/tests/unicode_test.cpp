/*
 * Pins two things guest code depends on: the byte form of a cardinality, and the category and case
 * mapping of characters. One table of counts and bytes drives both the stream path (externalize,
 * internalize) and the chunkyseri path, so the two must agree byte for byte. The failure tests
 * then check that a refused or truncated count leaves the old value alone. The character tests
 * pass the locale in explicitly and run first with the classic one, then with a UTF-8 one if the
 * host has it.
 */
#include <system/epoc/cardinality.h>
#include <system/epoc/unicode.h>

#include <common/buffer.h>
#include <common/chunkyseri.h>

#include <gtest/gtest.h>

#include <locale>
#include <optional>
#include <vector>

namespace tavrin {
namespace {

using utils::cardinality;

struct count_form {
    u32 count;
    std::vector<u8> bytes;
};

// The low bits of the first byte give the length, the rest is the count, little-endian. Up to 127
// it is count << 1 in one byte; up to 16383 it is (count << 2) | 1 in two; up to 2^29 - 1 it is
// (count << 3) | 3 in four. So 128 becomes 513, or 0x0201, stored as 01 02. The rows sit on both
// sides of each switch of length.
const count_form count_forms[] = {
    {0, {0x00}},
    {1, {0x02}},
    {127, {0xFE}},
    {128, {0x01, 0x02}},
    {16383, {0xFD, 0xFF}},
    {16384, {0x03, 0x00, 0x02, 0x00}},
    {536870911, {0xFB, 0xFF, 0xFF, 0xFF}},
};

TEST(cardinality, stream_forms) {
    for (const count_form &f : count_forms) {
        SCOPED_TRACE(f.count);
        // Longer than the longest form, so tell() shows the length the writer chose and not the
        // end of the buffer.
        std::vector<u8> out(8, 0xEE);
        common::wo_buf_stream ws{out.data(), out.size()};
        EXPECT_TRUE(cardinality{f.count}.externalize(ws));
        EXPECT_EQ(ws.tell(), f.bytes.size());
        EXPECT_EQ(std::vector<u8>(out.begin(), out.begin() + f.bytes.size()), f.bytes);

        common::ro_buf_stream rs{f.bytes.data(), f.bytes.size()};
        // A start value found nowhere in the table, so a read that stores nothing can't pass.
        cardinality c{12345};
        EXPECT_TRUE(c.internalize(rs));
        EXPECT_EQ(rs.tell(), f.bytes.size());
        EXPECT_EQ(c.count, f.count);
    }
}

TEST(cardinality, serializer_forms) {
    for (const count_form &f : count_forms) {
        SCOPED_TRACE(f.count);
        cardinality c{f.count};
        // Measuring takes no buffer; the size it reports is what the write below allocates, so
        // both modes must count alike.
        common::chunkyseri measure{nullptr, 0, common::seri_mode::measure};
        EXPECT_TRUE(c.serialize(measure));
        EXPECT_EQ(measure.size(), f.bytes.size());

        std::vector<u8> out(measure.size());
        common::chunkyseri write{out.data(), out.size(), common::seri_mode::write};
        EXPECT_TRUE(c.serialize(write));
        EXPECT_EQ(out, f.bytes);

        cardinality back{12345};
        common::chunkyseri read{out.data(), out.size(), common::seri_mode::read};
        EXPECT_TRUE(back.serialize(read));
        EXPECT_EQ(read.size(), f.bytes.size());
        EXPECT_EQ(back.count, f.count);
    }
}

// The four-byte form has 29 bits left for the count: 2^29 << 3 is 2^32, which no longer fits in 32
// bits.
TEST(cardinality, counts_from_two_to_the_29th_are_refused_on_write) {
    for (u32 count : {u32{1} << 29, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(count);
        std::vector<u8> out(8, 0xEE);
        common::wo_buf_stream ws{out.data(), out.size()};
        EXPECT_FALSE(cardinality{count}.externalize(ws));
        EXPECT_EQ(ws.tell(), 0u);

        cardinality c{count};
        common::chunkyseri measure{nullptr, 0, common::seri_mode::measure};
        EXPECT_FALSE(c.serialize(measure));
        EXPECT_EQ(measure.size(), 0u);
        common::chunkyseri write{out.data(), out.size(), common::seri_mode::write};
        EXPECT_FALSE(c.serialize(write));
        EXPECT_EQ(write.size(), 0u);
        // The stream and the serializer were both given this buffer, so one comparison shows that
        // neither touched it before refusing.
        EXPECT_EQ(out, std::vector<u8>(8, 0xEE));
    }
}

// Low bits 0, 01 and 011 select one, two and four bytes; 111 selects no form. The bytes after it
// are present, so the failure comes from the tag and not from a lack of data.
TEST(cardinality, a_first_byte_with_three_low_bits_set_fails_the_read) {
    for (u8 first : {u8{0x07}, u8{0x0F}, u8{0xFF}}) {
        SCOPED_TRACE(int(first));
        const u8 data[] = {first, 0x10, 0x20, 0x30};
        common::ro_buf_stream rs{data, sizeof(data)};
        cardinality c{99};
        EXPECT_FALSE(c.internalize(rs));
        EXPECT_EQ(c.count, 99u);
        // The two readers differ here: the stream has used up the first byte when it fails, while
        // the serializer below stays at 0.
        EXPECT_EQ(rs.tell(), 1u);

        u8 copy[4] = {first, 0x10, 0x20, 0x30};
        common::chunkyseri seri{copy, sizeof(copy), common::seri_mode::read};
        cardinality s{99};
        EXPECT_FALSE(s.serialize(seri));
        EXPECT_EQ(s.count, 99u);
        EXPECT_EQ(seri.size(), 0u);
    }
}

TEST(cardinality, a_form_cut_short_keeps_the_count) {
    // No first byte at all, then a two-byte form with one byte, and a four-byte form with one and
    // with three.
    const std::vector<u8> cuts[] = {{}, {0x01}, {0x03}, {0x03, 0x00, 0x02}};
    for (const auto &data : cuts) {
        SCOPED_TRACE(data.size());
        common::ro_buf_stream rs{data.data(), data.size()};
        cardinality c{99};
        EXPECT_FALSE(c.internalize(rs));
        EXPECT_EQ(c.count, 99u);

        std::vector<u8> copy = data;
        common::chunkyseri seri{copy.data(), copy.size(), common::seri_mode::read};
        cardinality s{99};
        EXPECT_FALSE(s.serialize(seri));
        EXPECT_EQ(s.count, 99u);
    }
    // A write into too little room writes nothing.
    u8 one[1] = {0xEE};
    common::chunkyseri write{one, sizeof(one), common::seri_mode::write};
    EXPECT_FALSE(cardinality{128}.serialize(write));
    EXPECT_EQ(one[0], 0xEE);
}

TEST(cardinality, externalize_reports_a_short_write) {
    u8 one[1];
    common::wo_buf_stream ws{one, sizeof(one)};
    EXPECT_FALSE(cardinality{128}.externalize(ws));
    // A new stream, so the exact fit of 127 in one byte doesn't depend on where the failed write
    // left the first.
    common::wo_buf_stream ws2{one, sizeof(one)};
    EXPECT_TRUE(cardinality{127}.externalize(ws2));
}

using epoc::uchar_category;

TEST(uchar, categories_in_the_classic_locale) {
    const std::locale loc = std::locale::classic();
    const std::pair<char32_t, uchar_category> rows[] = {
        {U'a', uchar_category::letter_lower},
        {U'z', uchar_category::letter_lower},
        {U'A', uchar_category::letter_upper},
        {U' ', uchar_category::space},
        {U'7', uchar_category::digit},
        {U',', uchar_category::punctuation},
        {U'$', uchar_category::punctuation},
        {U'\x01', uchar_category::control},
        // A control before a space.
        {U'\t', uchar_category::control},
        // Outside what the classic locale knows.
        {U'\u00E9', uchar_category::other},
    };
    for (const auto &[c, cat] : rows) {
        SCOPED_TRACE(static_cast<u32>(c));
        EXPECT_EQ(epoc::get_uchar_category(c, loc), cat);
    }
    // The numbers themselves are fixed here, as the rows above would still pass if the enumerators
    // were renumbered.
    EXPECT_EQ(static_cast<u32>(uchar_category::letter_upper), 0u);
    EXPECT_EQ(static_cast<u32>(uchar_category::letter_lower), 1u);
    EXPECT_EQ(static_cast<u32>(uchar_category::digit), 64u);
    EXPECT_EQ(static_cast<u32>(uchar_category::punctuation), 80u);
    EXPECT_EQ(static_cast<u32>(uchar_category::space), 112u);
    EXPECT_EQ(static_cast<u32>(uchar_category::control), 128u);
    EXPECT_EQ(static_cast<u32>(uchar_category::other), 242u);
}

TEST(uchar, case_mappings_follow_the_locale) {
    std::locale loc = std::locale::classic();
    EXPECT_EQ(epoc::uppercase_uchar(U'a', loc), U'A');
    EXPECT_EQ(epoc::lowercase_uchar(U'A', loc), U'a');
    // Folding goes to upper case, so q and Q compare equal as Q.
    EXPECT_EQ(epoc::fold_uchar(U'q', loc), U'Q');
    EXPECT_EQ(epoc::fold_uchar(U'Q', loc), U'Q');
    EXPECT_EQ(epoc::uppercase_uchar(U'7', loc), U'7');
    EXPECT_EQ(epoc::uppercase_uchar(U'\u00E9', loc), U'\u00E9');

    std::optional<std::locale> utf8;
    // std::locale throws runtime_error for a name the host doesn't know. The optional lets the
    // locale be built inside the try and used after it; the skip returns from the test, so an
    // empty one is never dereferenced.
    try {
        utf8.emplace("C.UTF-8");
    } catch (const std::runtime_error &) {
        GTEST_SKIP() << "no C.UTF-8 locale on this host";
    }
    EXPECT_EQ(epoc::get_uchar_category(U'\u00E9', *utf8), uchar_category::letter_lower);
    EXPECT_EQ(epoc::get_uchar_category(U'\u00C9', *utf8), uchar_category::letter_upper);
    EXPECT_EQ(epoc::uppercase_uchar(U'\u00E9', *utf8), U'\u00C9');
    EXPECT_EQ(epoc::lowercase_uchar(U'\u00C9', *utf8), U'\u00E9');
    EXPECT_EQ(epoc::fold_uchar(U'\u03B1', *utf8), U'\u0391');
}

} // namespace
} // namespace tavrin
