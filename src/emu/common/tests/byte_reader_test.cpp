/*
 * Checks little-endian loads from memory and reads through a stream, including what comes back
 * when too few bytes remain. Both tests use one array whose byte at offset i is i + 1, so expected
 * values follow from the offsets.
 */
#include <common/buffer.h>
#include <common/byte_reader.h>

#include <gtest/gtest.h>

#include <array>
#include <vector>

using namespace tavrin;

namespace {

const std::vector<u8> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

TEST(byte_reader, fields_are_little_endian_at_any_offset) {
    EXPECT_EQ(common::load_le<u32>(bytes.data() + 1), 0x05040302u);
    EXPECT_EQ(common::load_le<u16>(bytes, 7), 0x0908);
    EXPECT_EQ(common::load_le<s32>(std::vector<u8>{0xFE, 0xFF, 0xFF, 0xFF}, 0), -2);
    // Not wholly inside: the fallback, also for offsets whose sum wraps.
    EXPECT_EQ(common::load_le<u16>(bytes, 8, u16{0xBEEF}), 0xBEEF);
    // 2^64 - 2 plus four bytes wraps to 2, which a plain end check would accept.
    EXPECT_EQ(common::load_le<u32>(bytes, ~0ull - 1), 0u);

    common::ro_buf_stream s(bytes.data(), bytes.size());
    common::byte_reader r(s);
    u8 b = 0;
    u16 h = 0;
    u32 w = 0;
    ASSERT_TRUE(r.read(b) && r.read(h) && r.read(w));
    EXPECT_EQ(b, 0x01);
    EXPECT_EQ(h, 0x0302);
    EXPECT_EQ(w, 0x07060504u);
    EXPECT_EQ(r.read_at<u16>(3), 0x0504);
    // The reads above ended at 7; read_at moved the stream to 3 and left it after its two bytes.
    EXPECT_EQ(s.tell(), 5u);
}

TEST(byte_reader, short_reads_are_reported_not_filled) {
    common::ro_buf_stream s(bytes.data(), bytes.size());
    common::byte_reader r(s);
    u32 w = 0xCAFEF00D;
    r.seek(6);
    EXPECT_FALSE(r.read(w)); // three bytes left
    EXPECT_EQ(w, 0xCAFEF00Du);
    EXPECT_EQ(r.read_at<u32>(7, 0xFFFFFFFF), 0xFFFFFFFFu);
    EXPECT_EQ(r.read_at<u32>(100), 0u);

    std::array<u16, 3> three{};
    r.seek(4);
    EXPECT_FALSE(r.read(three));
    // Five bytes remain from offset 4: two whole elements, and the odd 0x09 is not stored as half
    // of a third.
    EXPECT_EQ(three, (std::array<u16, 3>{0x0605, 0x0807, 0}));

    // A count from a hostile file sizes no more than the stream holds.
    std::vector<u32> words;
    EXPECT_FALSE(r.read_at(1, words, 1ull << 40));
    EXPECT_EQ(words, (std::vector<u32>{0x05040302, 0x09080706}));
    // The vector still holds two words here; they are replaced, not appended to.
    EXPECT_TRUE(r.read_at(0, words, 2));
    EXPECT_EQ(words, (std::vector<u32>{0x04030201, 0x08070605}));

    EXPECT_EQ(r.bytes_at(7, 1ull << 40), (std::vector<u8>{0x08, 0x09}));
    EXPECT_TRUE(r.bytes_at(9, 4).empty());
    EXPECT_TRUE(r.bytes_at(~0ull, 4).empty());
}

} // namespace
