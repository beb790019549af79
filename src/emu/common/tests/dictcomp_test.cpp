#include <common/dictcomp.h>

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <vector>

using namespace tavrin;

namespace {

// Writes bits least significant first within each byte.
struct bit_writer {
    std::vector<u8> bytes;
    s32 pos = 0;

    explicit bit_writer(s32 start = 0)
        : pos(start) {
    }
    void bit(int b) {
        if (static_cast<std::size_t>(pos >> 3) >= bytes.size()) {
            bytes.resize((pos >> 3) + 1);
        }
        if (b) {
            bytes[pos >> 3] |= static_cast<u8>(1 << (pos & 7));
        }
        pos++;
    }
    // A number in the reader's assembly: the groups of each byte it touches,
    // earlier groups more significant.
    void number(u32 value, int count) {
        while (count > 0) {
            const int take = std::min(8 - (pos & 7), count);
            const u32 group = (value >> (count - take)) & ((1u << take) - 1);
            for (int i = 0; i < take; i++) {
                bit((group >> i) & 1);
            }
            count -= take;
        }
    }
    void literal_byte(u8 b) {
        for (int i = 0; i < 8; i++) {
            bit((b >> i) & 1);
        }
    }
    void run(const std::vector<u8> &data, bool alt) {
        bit(0); // the literal marker
        const std::size_t n = data.size();
        if (n <= 2) {
            for (std::size_t i = 0; i < n; i++) {
                bit(1);
            }
            bit(0);
        } else if (n <= 10) {
            bit(1);
            bit(1);
            bit(1);
            bit(0);
            number(static_cast<u32>(n - 3), 3);
        } else {
            for (int i = 0; i < 4; i++) {
                bit(1);
            }
            number(static_cast<u32>(n - (alt ? 4 : 11)), 8);
        }
        for (const u8 b : data) {
            literal_byte(b);
        }
    }
    void reference(u32 index, int width) {
        bit(1);
        number(index, width);
    }
};

} // namespace

TEST(dictcomp, reference_and_literal_markers) {
    // Bit 7 set, then an 8-bit index that is the whole of byte 1.
    const u8 data[] = {0x80, 0x5A, 0x00};
    common::dictcomp ref(data, 7, 24, 8);
    EXPECT_TRUE(ref.is_cur_bit_on());
    EXPECT_EQ(ref.index_of_current_directory_entry(), 0x5A);
    EXPECT_EQ(ref.current_bit(), 16);

    common::dictcomp lit(data, 0, 24, 8);
    EXPECT_EQ(lit.index_of_current_directory_entry(), -1);
    EXPECT_EQ(lit.index_of_current_directory_entry(), -1);
    EXPECT_EQ(lit.current_bit(), 0);
}

TEST(dictcomp, numbers_inside_bytes) {
    // 0xB4 = 1011 0100: from bit 2 on, the bits are 1, 0, 1, 1, 0, 1.
    const u8 data[] = {0xB4, 0xC3};
    common::dictcomp d(data, 2, 16, 4);
    EXPECT_EQ(d.read_int(3), 0b101);      // bits 2..4: 1, 0, 1 -> lowest first: 101
    EXPECT_EQ(d.read_int(0), 0);
    EXPECT_EQ(d.read_int(5), 0b101'11);   // bits 5..7 (101) then bits 8..9 of 0xC3 (11)
    EXPECT_EQ(d.current_bit(), 10);
    EXPECT_EQ(d.read_int(7), -1); // past end_bit: nothing consumed
    EXPECT_EQ(d.current_bit(), 10);
    EXPECT_EQ(d.read_int(6), 0b110000);
    EXPECT_FALSE(d.is_cur_bit_on());
}

TEST(dictcomp, size_prefixes) {
    struct row {
        std::size_t bytes;
        bool alt;
    };
    const row rows[] = {{0, false}, {1, false}, {2, false}, {3, false}, {10, false}, {11, false},
                        {266, false}, {4, true}, {11, true}, {259, true}};
    for (const auto &r : rows) {
        for (const s32 start : {0, 3, 7}) {
            bit_writer w(start);
            std::vector<u8> data(r.bytes);
            for (std::size_t i = 0; i < data.size(); i++) {
                data[i] = static_cast<u8>(i * 37 + 1);
            }
            w.run(data, r.alt);
            w.bit(1);
            common::dictcomp d(w.bytes.data(), start, w.pos, 8);
            EXPECT_EQ(d.calculate_decompress_size(r.alt, true), static_cast<s32>(r.bytes));
            EXPECT_EQ(d.current_bit(), start);
            std::vector<u8> out(300, 0xCD);
            s32 space = 300;
            EXPECT_EQ(d.read(out.data(), space, r.alt), static_cast<s32>(r.bytes));
            out.resize(data.size());
            EXPECT_EQ(out, data) << r.bytes << " at " << start;
            EXPECT_TRUE(d.is_cur_bit_on()); // lands on the bit after the run
        }
    }
}

TEST(dictcomp, literal_run_off_a_byte_boundary) {
    // first_bit 3: marker and prefix of a 5-byte run fill bits 3..10, the
    // bytes start at bit 3 of byte 1.
    bit_writer w(3);
    const std::vector<u8> run = {0x11, 0xF0, 0x0F, 0xA5, 0x3C};
    w.run(run, false);
    ASSERT_EQ(w.pos, 11 + 40);
    common::dictcomp d(w.bytes.data(), 3, w.pos, 8);
    std::vector<u8> out(5);
    s32 space = 5;
    EXPECT_EQ(d.read(out.data(), space, false), 5);
    EXPECT_EQ(out, run);
    for (int i = 0; i < 5; i++) {
        // Bits 3..7 of byte 1 + i, then bits 0..2 of the next byte.
        EXPECT_EQ(out[i], static_cast<u8>((w.bytes[1 + i] >> 3) | (w.bytes[2 + i] << 5)));
    }
    EXPECT_EQ(d.current_bit(), w.pos);
}

TEST(dictcomp, too_little_space) {
    bit_writer w;
    w.run({1, 2, 3, 4, 5}, false);
    common::dictcomp d(w.bytes.data(), 0, w.pos, 8);
    test::log_capture log;
    std::vector<u8> out(8, 0xCD);
    s32 space = 4;
    EXPECT_EQ(d.read(out.data(), space, false), -1);
    EXPECT_EQ(space, 4);
    EXPECT_EQ(out, std::vector<u8>(8, 0xCD));
    EXPECT_EQ(d.current_bit(), 8); // the prefix stays consumed
    EXPECT_TRUE(log.has("error", "Can't decompress: unsufficent memory (needed: 0x5 vs provided 0x4)"));
}

TEST(dictcomp, strings_that_run_past_their_end_are_corrupt) {
    bit_writer w;
    w.run({1, 2, 3, 4, 5}, false);
    {
        common::dictcomp d(w.bytes.data(), 0, w.pos - 1, 8); // one bit short
        std::vector<u8> out(8);
        s32 space = 8;
        EXPECT_EQ(d.read(out.data(), space, false), -1);
    }
    {
        common::dictcomp d(w.bytes.data(), 0, 5, 8); // ends inside the prefix
        EXPECT_EQ(d.calculate_decompress_size(false, false), -1);
        EXPECT_EQ(d.current_bit(), 0);
    }
    bit_writer r;
    r.reference(0x1FF, 9);
    {
        common::dictcomp d(r.bytes.data(), 0, 9, 9); // the index is cut off
        EXPECT_EQ(d.index_of_current_directory_entry(), -1);
        std::vector<u8> out(8);
        s32 space = 8;
        EXPECT_EQ(d.read(out.data(), space, false), -1); // not a literal either
    }
    common::dictcomp empty(nullptr, 0, 100, 8);
    EXPECT_FALSE(empty.is_cur_bit_on());
    EXPECT_EQ(empty.read_int(1), -1);
}

TEST(dictcomp, walking_a_mixed_string) {
    bit_writer w(5);
    w.reference(3, 7);
    w.run({'a', 'b'}, true);
    w.reference(100, 7);
    w.run({'c', 'd', 'e', 'f'}, true);
    w.run({}, true);
    common::dictcomp d(w.bytes.data(), 5, w.pos, 7);
    std::vector<u8> out(16);
    s32 space = 16;
    std::vector<s32> refs;
    std::string text;
    while (d.current_bit() < d.end_bit()) {
        const s32 index = d.index_of_current_directory_entry();
        if (index >= 0) {
            refs.push_back(index);
            continue;
        }
        const s32 n = d.read(out.data(), space, true);
        ASSERT_GE(n, 0);
        text.append(out.begin(), out.begin() + n);
        space -= n;
    }
    EXPECT_EQ(refs, (std::vector<s32>{3, 100}));
    EXPECT_EQ(text, "abcdef");
}
