/*
 * Checks byte swapping, CRC-16, the UID checksum, IMEI validation and Base64 against fixed known
 * answers. The checksum test recomputes one half with the CRC function, so the two are tied
 * together and a change to the CRC shows in both. The Base64 cases go through two small helpers
 * that turn strings into bytes and back, and run the same table through encoding, decoding and the
 * size-only calls. The tests share no state, so they can run in any order.
 */
#include <common/bytes.h>
#include <common/crypt.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace tavrin;

TEST(byte_order, reverses_every_width) {
    EXPECT_EQ(common::byte_swap<u16>(0x1234), 0x3412);
    EXPECT_EQ(common::byte_swap<u32>(0x12345678u), 0x78563412u);
    EXPECT_EQ(common::byte_swap<u64>(0x0102030405060708ull), 0x0807060504030201ull);
    // Signed widths must swap the raw bits: 0x00FF becomes 0xFF00, which is negative as s16, and
    // no sign bits may leak into the other byte.
    EXPECT_EQ(common::byte_swap<s16>(0x00FF), static_cast<s16>(0xFF00));
    EXPECT_EQ(common::byte_swap<s32>(-2), static_cast<s32>(0xFEFFFFFF));
    EXPECT_EQ(common::byte_swap<s64>(1), static_cast<s64>(0x0100000000000000ll));
    EXPECT_EQ(common::byte_swap(common::byte_swap<u32>(0xDEADBEEFu)), 0xDEADBEEFu);
}

TEST(crc16, ccitt_check_values) {
    // The variable is both the start value and the result, so it is set again before each
    // independent check.
    u16 crc = 0;
    crypt::crc16(crc, "123456789", 9);
    EXPECT_EQ(crc, 0x31C3);

    // The start value is the caller's: 0xFFFF gives CRC-16/CCITT-FALSE.
    crc = 0xFFFF;
    crypt::crc16(crc, "123456789", 9);
    EXPECT_EQ(crc, 0x29B1);

    // Updating in pieces is the same as at once; zero bytes change nothing.
    crc = 0;
    crypt::crc16(crc, "1234", 4);
    crypt::crc16(crc, "", 0);
    crypt::crc16(crc, "56789", 5);
    EXPECT_EQ(crc, 0x31C3);
}

TEST(uid_checksum, known_triples) {
    const u32 uids[3] = {0x1000007A, 0x100039CE, 0x12345678};
    EXPECT_EQ(crypt::calculate_checked_uid_checksum(uids), 0x0ECD2547u);
    const u32 zero[3] = {0, 0, 0};
    EXPECT_EQ(crypt::calculate_checked_uid_checksum(zero), 0u);

    // High half from the odd bytes, low half from the even ones.
    const u32 odd_only[3] = {0x0000FF00, 0, 0};
    u16 crc = 0;
    // The first word 0x0000FF00 lies in memory as 00 FF 00 00, so the bytes at odd offsets of the
    // twelve are FF and five zeros. Their CRC must land in the upper 16 bits, and the all-zero
    // even bytes leave the lower half 0.
    const u8 odd_bytes[6] = {0xFF, 0, 0, 0, 0, 0};
    crypt::crc16(crc, odd_bytes, 6);
    EXPECT_EQ(crypt::calculate_checked_uid_checksum(odd_only), static_cast<u32>(crc) << 16);
}

TEST(imei, validity_codes) {
    struct imei_case {
        std::string imei;
        s32 expected;
    };
    // A wrong length gives -1 before any character is looked at, a non-digit gives -3, and a
    // failed check digit gives -2. For 490154203237518, doubling every second digit and adding the
    // digits gives 52 for the first fourteen, so the last must be 8 to reach 60; 7 gives 59.
    const std::vector<imei_case> cases = {
        {"490154203237518", 0},
        {"356938035643809", 0},
        {"000000000000000", 0},
        {"490154203237517", -2},
        {"49015420323751", -1},
        {"4901542032375188", -1},
        {"", -1},
        {"49015420323751a", -3},
        {"a90154203237518", -3},
        {"4901542032375 8", -3},
        {"4x0154203237517", -3}, // a bad digit is met before the bad check digit
    };
    for (const auto &c : cases) {
        EXPECT_EQ(crypt::is_imei_valid(c.imei), c.expected) << c.imei;
    }
}

namespace {

std::vector<u8> bytes_of(const std::string &s) {
    return std::vector<u8>(s.begin(), s.end());
}

std::string decode(const std::string &text, u64 room) {
    // The filler is neither zero nor a decoded value expected here, so a count larger than the
    // bytes really written shows up in the comparison.
    std::string out(room, '\x55');
    const u64 n = crypt::base64_decode(reinterpret_cast<const u8 *>(text.data()), text.size(), out.data(), room);
    return out.substr(0, n);
}

} // namespace

TEST(base64, encodes_rfc4648_vectors) {
    struct vector_case {
        std::string plain;
        std::string encoded;
    };
    const std::vector<vector_case> cases = {
        {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFF", "/w=="},
        {"\xFF\xFF", "//8="}, {"\xFB\xFF", "+/8="},
    };
    for (const auto &c : cases) {
        const auto data = bytes_of(c.plain);
        EXPECT_EQ(crypt::base64_encode(data.data(), data.size()), c.encoded);
        // A null destination with no room asks for the size only, which must equal the length of
        // the full text, padding included.
        EXPECT_EQ(crypt::base64_encode(data.data(), data.size(), nullptr, 0), c.encoded.size());
        EXPECT_EQ(decode(c.encoded, 16), c.plain) << c.encoded;
        EXPECT_EQ(crypt::base64_decode(reinterpret_cast<const u8 *>(c.encoded.data()), c.encoded.size(), nullptr, 0),
            c.plain.size());
    }
}

TEST(base64, encoding_stops_at_the_room_given) {
    const auto data = bytes_of("foob");
    char out[8] = {};
    EXPECT_EQ(crypt::base64_encode(data.data(), data.size(), out, 6), 6u);
    EXPECT_EQ(std::string(out, 6), "Zm9vYg");
    // The two '=' of "Zm9vYg==" do not fit in six characters, so this byte keeps its initial zero.
    EXPECT_EQ(out[6], '\0');
}

TEST(base64, decoding_rules) {
    EXPECT_EQ(decode("Zm9vY", 16), "");              // not a multiple of 4
    // Q is 16 and T is 19, so the byte is 16 * 4 + 1 = 65, 'A'; the low four bits of T are
    // dropped.
    EXPECT_EQ(decode("Zm9vQT==", 16), "fooA");         // each final '=' takes one byte off the count
    EXPECT_EQ(decode("Zm9vA=AA", 16), "foo");         // '=' in the second place stops before its group
    EXPECT_EQ(decode("Zm9v*m9v", 16), "foo");         // a character outside the alphabet stops too
    // The explicit length 6 is needed because the expected text holds a zero byte, where a plain
    // literal would end.
    EXPECT_EQ(decode("Zm==Zm9v", 16), std::string("f`\0foo", 6)); // '=' inside the text is zero bits
    EXPECT_EQ(decode("Zm9vYmFy", 4), "foob");          // at most the room given
    EXPECT_EQ(decode("Zg==", 1), "f");
    EXPECT_EQ(decode("", 4), "");
}

TEST(base64, decoding_writes_nothing_past_the_result) {
    char out[4] = {'x', 'x', 'x', 'x'};
    const std::string text = "/w==";
    EXPECT_EQ(crypt::base64_decode(reinterpret_cast<const u8 *>(text.data()), text.size(), out, 4), 1u);
    EXPECT_EQ(static_cast<u8>(out[0]), 0xFF);
    // The group could hold three bytes, but the padding leaves one, and the others must not be
    // touched even though there is room.
    EXPECT_EQ(out[1], 'x');
}
