/*
 * Checks the run-length codec by packing data, unpacking it through both decoders and comparing
 * the result with the input or with hand-written bytes. The template argument is the pixel width
 * in bits. The helpers wrap the codec calls and add their own checks on sizes and guard bytes, so
 * a test that just compares vectors still catches a miscount or an overrun. Fixed rows pin down
 * how units are grouped and what happens when room or source runs out, and bitmaps from fixture
 * files supply real data when present.
 */
#include <common/buffer.h>
#include <common/rle.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using namespace tavrin;

namespace {

// Packs twice: first with a null destination, which only counts, then into a growable stream.
// Reading moves a source stream's position, so each pass gets its own. Both counts and both
// results must agree, and ok, when given, receives the result of the writing pass.
template <int N>
std::vector<u8> compress(const std::vector<u8> &in, bool *ok = nullptr) {
    common::ro_buf_stream measure_in(in.data(), in.size());
    u64 measured = 0;
    const bool measured_ok = common::compress_rle<N>(&measure_in, nullptr, measured);

    common::ro_buf_stream src(in.data(), in.size());
    common::wo_growable_buf_stream dst;
    u64 size = 0;
    const bool written_ok = common::compress_rle<N>(&src, &dst, size);
    EXPECT_EQ(measured, size);
    EXPECT_EQ(measured_ok, written_ok);
    EXPECT_EQ(dst.size(), size);
    if (ok) {
        *ok = written_ok;
    }
    const std::string s = dst.content();
    return std::vector<u8>(s.begin(), s.end());
}

// The stream is told of room bytes while the vector holds eight more, filled with 0xCD, so a write
// past the limit shows up as a changed guard byte. The final stream position is the number of
// bytes unpacked, and the result is cut to it.
template <int N>
std::vector<u8> stream_decompress(const std::vector<u8> &packed, std::size_t room) {
    common::ro_buf_stream src(packed.data(), packed.size());
    std::vector<u8> out(room + 8, 0xCD);
    common::wo_buf_stream dst(out.data(), room);
    common::decompress_rle<N>(&src, &dst);
    for (std::size_t i = room; i < out.size(); i++) {
        EXPECT_EQ(out[i], 0xCD);
    }
    out.resize(dst.tell());
    return out;
}

// Here size goes in as the capacity in bytes and comes back as the number written, which must not
// exceed room.
template <int N>
std::vector<u8> fast_decompress(const std::vector<u8> &packed, std::size_t room) {
    // The eight guard bytes also keep out.data() non-null when room is 0; a null output would turn
    // this into the measuring call that fast_measure makes.
    std::vector<u8> out(room + 8, 0xCD);
    u64 size = room;
    common::decompress_rle_fast_route<N>(packed.data(), packed.size(), out.data(), size);
    for (std::size_t i = room; i < out.size(); i++) {
        EXPECT_EQ(out[i], 0xCD);
    }
    EXPECT_LE(size, room);
    out.resize(size);
    return out;
}

// A null output asks for the unpacked size without writing anything. The capacity still matters,
// because it limits what each item may add to the sum.
template <int N>
u64 fast_measure(const std::vector<u8> &packed, u64 capacity) {
    u64 size = capacity;
    common::decompress_rle_fast_route<N>(packed.data(), packed.size(), nullptr, size);
    return size;
}

std::vector<u8> bytes(std::initializer_list<int> v) {
    std::vector<u8> out;
    for (int b : v) {
        out.push_back(static_cast<u8>(b));
    }
    return out;
}

// Builds exactly units * u bytes from random units of u bytes. About one unit in three is repeated
// 1 to 300 times, which can go past the 128 units one item holds. The standard fixes the sequence
// of std::mt19937 for a given seed, so a failing case can be repeated.
std::vector<u8> runs_and_noise(std::size_t units, int u, u32 seed) {
    std::mt19937 rng(seed);
    std::vector<u8> out;
    while (out.size() < units * u) {
        std::vector<u8> unit(u);
        for (auto &b : unit) {
            b = static_cast<u8>(rng() % 4); // small values: adjacent repeats happen by chance too
        }
        const int repeat = (rng() % 3 == 0) ? 1 + rng() % 300 : 1;
        for (int i = 0; i < repeat; i++) {
            out.insert(out.end(), unit.begin(), unit.end());
        }
    }
    // The last run may overshoot. Both lengths are multiples of u, so the cut never splits a unit.
    out.resize(units * u);
    return out;
}

template <int N>
void round_trip(const std::vector<u8> &in) {
    const auto packed = compress<N>(in);
    EXPECT_EQ(stream_decompress<N>(packed, in.size()), in);
    EXPECT_EQ(fast_decompress<N>(packed, in.size()), in);
    EXPECT_EQ(fast_measure<N>(packed, in.size()), in.size());
    // This capacity is so large that no item is capped. Measuring with just in.size() gives the
    // same answer, because no single item unpacks to more than the whole input.
    EXPECT_EQ(fast_measure<N>(packed, ~u64{0} >> 1), in.size());
}

} // namespace

TEST(rle, round_trips_at_every_unit_size) {
    // 127, 128 and 129 sit around the 128-unit limit of one item, and 0 covers empty input.
    for (const std::size_t units : {0u, 1u, 2u, 3u, 127u, 128u, 129u, 5000u}) {
        round_trip<8>(runs_and_noise(units, 1, static_cast<u32>(units)));
        round_trip<16>(runs_and_noise(units, 2, static_cast<u32>(units) + 1));
        round_trip<24>(runs_and_noise(units, 3, static_cast<u32>(units) + 2));
        round_trip<32>(runs_and_noise(units, 4, static_cast<u32>(units) + 3));
    }
}

// A head byte below 0x80 means that one unit follows and is repeated head + 1 times; from 0x80 up,
// 256 - head literal units follow. So {2, 'A'} is three A's, and 0xFD announces three literals.
TEST(rle, compressed_items) {
    struct row {
        const char *name;
        std::vector<u8> in;
        std::vector<u8> expect;
    };
    std::vector<u8> distinct(200);
    for (int i = 0; i < 200; i++) {
        distinct[i] = static_cast<u8>(i);
    }
    // 200 distinct units need two literals: 0x80 announces 256 - 128 = 128 units, and 0xB8 (184)
    // the remaining 72.
    std::vector<u8> distinct_packed = {0x80};
    distinct_packed.insert(distinct_packed.end(), distinct.begin(), distinct.begin() + 128);
    distinct_packed.push_back(0xB8);
    distinct_packed.insert(distinct_packed.end(), distinct.begin() + 128, distinct.end());

    // A lone pair does not become a repeat: A B K K L is split between the two K's into two
    // literals, and a pair that ends the input stays in its literal. 300 equal units become 128 +
    // 128 + 44, so the last head is 43.
    const row rows[] = {
        {"empty", {}, {}},
        {"A B K K L", bytes({'A', 'B', 'K', 'K', 'L'}), bytes({0xFD, 'A', 'B', 'K', 0xFE, 'K', 'L'})},
        {"A A A B", bytes({'A', 'A', 'A', 'B'}), bytes({2, 'A', 0xFF, 'B'})},
        {"A B B: the pair reaches the end", bytes({'A', 'B', 'B'}), bytes({0xFD, 'A', 'B', 'B'})},
        {"129 equal", std::vector<u8>(129, 'z'), bytes({127, 'z', 0, 'z'})},
        {"300 equal", std::vector<u8>(300, 'z'), bytes({127, 'z', 127, 'z', 43, 'z'})},
        {"200 distinct", distinct, distinct_packed},
    };
    for (const auto &r : rows) {
        bool ok = false;
        EXPECT_EQ(compress<8>(r.in, &ok), r.expect) << r.name;
        EXPECT_TRUE(ok) << r.name;
    }
    // 16 bpp: units compare as byte pairs.
    EXPECT_EQ(compress<16>(bytes({1, 2, 1, 2, 1, 2, 3, 4})), bytes({2, 1, 2, 0xFF, 3, 4}));
}

TEST(rle, source_ending_inside_a_unit) {
    bool ok = true;
    // Ten bytes make two whole 4-byte units, packed as a repeat with head 1, and two bytes left
    // over. The leftover is what makes the call answer false.
    const auto packed = compress<32>(bytes({9, 9, 9, 9, 9, 9, 9, 9, 1, 2}), &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(packed, bytes({1, 9, 9, 9, 9})); // what came before stays written
}

TEST(rle, limits_and_truncation) {
    // A repeat of 11 units with room for 4 units.
    const auto repeat = bytes({10, 0xAA, 0xBB});
    EXPECT_EQ(stream_decompress<16>(repeat, 8), std::vector<u8>({0xAA, 0xBB, 0xAA, 0xBB, 0xAA, 0xBB, 0xAA, 0xBB}));
    EXPECT_EQ(fast_decompress<16>(repeat, 8).size(), 8u);
    EXPECT_EQ(fast_decompress<16>(repeat, 9).size(), 8u); // whole units only

    // A literal cut by the room, then by the source.
    const auto literal = bytes({0xFC, 1, 2, 3, 4});
    // 0xFC is 252, so four literal bytes are announced, and the room ends after two of them.
    EXPECT_EQ(fast_decompress<8>(literal, 2), bytes({1, 2}));
    EXPECT_EQ(stream_decompress<8>(literal, 2), bytes({1, 2}));
    const auto cut = bytes({0xFC, 1, 2});
    EXPECT_EQ(fast_decompress<8>(cut, 100), bytes({1, 2}));
    EXPECT_EQ(stream_decompress<8>(cut, 100), bytes({1, 2}));
    EXPECT_EQ(fast_measure<8>(cut, 100), 2u);

    // A repeat whose unit is missing writes nothing more.
    const auto no_unit = bytes({0xFF, 7, 5});
    // After the literal unit 7, 8, 9 comes head 5, a repeat of six, but one byte is left where a
    // 24-bit unit needs three.
    EXPECT_EQ(stream_decompress<24>(bytes({0xFF, 7, 8, 9, 5, 0x01}), 100), bytes({7, 8, 9}));
    EXPECT_EQ(fast_decompress<24>(bytes({0xFF, 7, 8, 9, 5, 0x01}), 100), bytes({7, 8, 9}));
    EXPECT_EQ(stream_decompress<8>(no_unit, 100), bytes({7}));

    // Measuring caps each item by the capacity given on entry.
    EXPECT_EQ(fast_measure<8>(bytes({127, 'x', 127, 'x'}), 100), 200u);
    EXPECT_EQ(fast_measure<8>(bytes({127, 'x', 127, 'x'}), 1000), 256u);
}

// A 12-bit item is one little-endian word: the top four bits hold the count minus one, the low
// twelve the pixel, which unpacks to two bytes.
TEST(rle, twelve_bit_words) {
    // 0x3ABC: four pixels 0x0ABC.
    const auto packed = bytes({0xBC, 0x3A});
    const auto four = bytes({0xBC, 0x0A, 0xBC, 0x0A, 0xBC, 0x0A, 0xBC, 0x0A});
    EXPECT_EQ(stream_decompress<12>(packed, 100), four);
    EXPECT_EQ(fast_decompress<12>(packed, 100), four);
    EXPECT_EQ(fast_measure<12>(packed, 100), 8u);

    // Two words, room for three pixels and an odd byte; an odd source byte is not used.
    const auto two = bytes({0x01, 0xF2, 0x34, 0x05, 0x77});
    // 0xF201 is sixteen pixels 0x0201 and 0x0534 is one pixel, so the whole is 17 * 2 = 34 bytes.
    // Room for seven bytes takes three pixels in six bytes.
    EXPECT_EQ(fast_decompress<12>(two, 7), bytes({0x01, 0x02, 0x01, 0x02, 0x01, 0x02}));
    EXPECT_EQ(fast_measure<12>(two, 1000), 34u);
    const auto full = fast_decompress<12>(two, 1000);
    ASSERT_EQ(full.size(), 34u);
    EXPECT_EQ(full[32], 0x34);
    EXPECT_EQ(full[33], 0x05);
}

namespace {
// Header fields as stored, with data still packed; where names the file and index in failure
// messages.
struct mbm_bitmap {
    std::string where;
    u32 width = 0, height = 0, bpp = 0, compression = 0;
    std::vector<u8> data;
};

// The bitmaps of a multi-bitmap file store: root stream at the word at 16,
// a count and the offsets of 40-byte headers, each followed by its data.
std::vector<mbm_bitmap> mbm_bitmaps(const std::string &name) {
    std::ifstream f(std::string(TAVRIN_FIXTURES_DIR) + "/" + name, std::ios::binary);
    if (!f) {
        return {};
    }
    const std::vector<u8> d(std::istreambuf_iterator<char>(f), {});
    // Reads a little-endian word, or 0 when it would reach past the end. An offset outside the
    // file thus yields a header length of 0, which the check against 40 drops.
    auto word = [&](std::size_t at) -> u32 {
        if (at + 4 > d.size()) {
            return 0;
        }
        // The top byte is widened first: shifted as an int, a value of 0x80 or more would reach
        // the sign bit.
        return d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) | (static_cast<u32>(d[at + 3]) << 24);
    };
    std::vector<mbm_bitmap> out;
    const u32 root = word(16);
    const u32 count = word(root);
    for (u32 i = 0; i < count && i < 1000; i++) {
        const u32 at = word(root + 4 + 4 * i);
        const u32 total = word(at), header = word(at + 4);
        // total includes the header, so the data runs from at + 40 to at + total. A total below
        // the header length would reverse that range.
        if (header != 40 || total < header || at + total > d.size()) {
            continue;
        }
        mbm_bitmap b;
        b.where = name + " #" + std::to_string(i);
        b.width = word(at + 8);
        b.height = word(at + 12);
        b.bpp = word(at + 24);
        b.compression = word(at + 36);
        b.data.assign(d.begin() + at + header, d.begin() + at + total);
        out.push_back(std::move(b));
    }
    return out;
}

// The expected size comes from the header's width and height, so it checks the decoders
// independently of their own counts.
template <int N>
void check_real_bitmap(const mbm_bitmap &b, u64 expect) {
    EXPECT_EQ(fast_measure<N>(b.data, ~u64{0} >> 1), expect) << b.where;
    const auto pixels = fast_decompress<N>(b.data, expect);
    EXPECT_EQ(pixels.size(), expect) << b.where;
    EXPECT_EQ(stream_decompress<N>(b.data, expect), pixels) << b.where;
    // 12-bit data is just decoded here. For the other widths the new packing need not match the
    // stored bytes, so pixels are compared after unpacking again.
    if constexpr (N != 12) {
        const auto again = compress<N>(pixels);
        EXPECT_EQ(fast_decompress<N>(again, expect), pixels) << b.where;
    }
}
} // namespace

TEST(rle_fixtures, compressed_bitmaps_fill_their_scanlines_exactly) {
    const char *files[] = {"mbm/sd-mw2__vtdefaultimage.mbm", "mbm/sd-os1__TVOutStandbyFigure.mbm",
                           "mbm/drjukka__icons.mbm",         "mbm/appsupport__tupgradeiconapp.mbm",
                           "mbm/oggplay__GreyZone.mbm",      "mbm/graphics__tbmp.mbm",
                           "mbm/graphics__paint16ramc.mbm"};
    int checked = 0;
    for (const char *name : files) {
        for (const auto &b : mbm_bitmaps(name)) {
            // Scanlines are padded to 32 bits; 12-bit pixels take 16.
            const u32 bits = b.bpp == 12 ? 16 : b.bpp;
            // Adding 31 rounds up to whole 32-bit words. Five pixels of 24 bits are 120 bits, (120
            // + 31) / 32 = 4 words, so 16 bytes per scanline.
            const u64 expect = u64{(b.width * bits + 31) / 32 * 4} * b.height;
            switch (b.compression) {
            case 1:
                check_real_bitmap<8>(b, expect);
                break;
            case 2:
                check_real_bitmap<12>(b, expect);
                break;
            case 3:
                check_real_bitmap<16>(b, expect);
                break;
            case 4:
                check_real_bitmap<24>(b, expect);
                break;
            // This continue acts on the loop over bitmaps, so a bitmap with another compression
            // value is not counted in checked.
            default:
                continue;
            }
            checked++;
        }
    }
    // With no bitmap found the test is skipped. Once one has been checked, more than 90 must have
    // been, so a reader that silently drops bitmaps fails.
    if (checked == 0) {
        GTEST_SKIP() << "fixtures not present";
    }
    EXPECT_GT(checked, 90);
}
