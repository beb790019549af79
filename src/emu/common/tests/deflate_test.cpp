/*
 * Exercises a Huffman and LZ77 codec from its parts up to whole streams, and a zlib wrapper beside
 * it. Code lengths, code tables and trees are checked first, then the bit reader and writer, then
 * the compressed form of the length tables, and then an inflater that reads tables and symbols
 * from a bit reader. Streams come from a test encoder, from hand-built tables or from fixture
 * files, and a plain tree-walking decoder serves as the reference for damaged input. An inflater
 * needs init before it yields bytes, and its end, corruption and underflow flags are looked at
 * after the reads.
 */
#include <common/deflate.h>

#include "support/deflate_encoder.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace tavrin;
using test::deflate_token;

namespace {

std::vector<u8> inflate_all(const std::vector<u8> &stream, std::size_t want, bool *past_end = nullptr,
                            bool *corrupt = nullptr) {
    flate::bit_input bits(stream.data(), static_cast<s32>(stream.size() * 8), 0);
    flate::inflater inf(bits);
    // The result is ignored here because broken streams pass through this helper too; those
    // callers judge by the bytes and the flags.
    inf.init();
    std::vector<u8> out(want);
    // The buffer shrinks to the count returned, so callers may ask for more than they expect and
    // see where the decoder stops by itself.
    out.resize(inf.read(out.data(), want));
    if (past_end) {
        *past_end = inf.read_past_end();
    }
    if (corrupt) {
        *corrupt = inf.corrupt();
    }
    return out;
}

std::vector<u8> mixed_corpus(std::size_t size, u32 seed) {
    static const char *words[] = {"int ", "return ", "for (", "i = 0; ", "if (", "} else {", "\n    ", "the ",
                                  "window ", "symbol ", "0x", "++", ");", "const ", "u32 "};
    // Only raw engine output is used, with no library distributions, so a given size and seed give
    // the same bytes on every standard library.
    std::mt19937 rng(seed);
    std::vector<u8> out;
    while (out.size() < size) {
        // Two of the four values fall to the default branch, so about half of the steps append
        // words, which gives the encoder short repeats next to noise and long runs.
        switch (rng() % 4) {
        case 0: // noise
            for (int i = 0; i < 20; i++) {
                out.push_back(static_cast<u8>(rng()));
            }
            break;
        case 1: { // a long run
            const u8 b = static_cast<u8>(rng());
            out.insert(out.end(), 50 + rng() % 400, b);
            break;
        }
        default:
            for (int i = 0; i < 30; i++) {
                const char *w = words[rng() % std::size(words)];
                out.insert(out.end(), w, w + std::char_traits<char>::length(w));
            }
        }
    }
    // Each step may overshoot the target, so the tail is cut to the exact size asked for.
    out.resize(size);
    return out;
}

// Bits written by the writer, as a '0'/'1' string.
std::string bit_string(const std::vector<u8> &bytes, std::size_t count) {
    std::string s;
    for (std::size_t i = 0; i < count; i++) {
        // Bit 0 is the top bit of the first byte: 0xB4 gives 10110100. The reader and writer tests
        // depend on this same order.
        s += ((bytes[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
    }
    return s;
}

} // namespace

TEST(deflate_huffman, validity) {
    struct row {
        std::vector<u32> lengths;
        bool valid;
    };
    // A code is complete when the sum of 1 / 2^length over its used symbols is 1. Lengths 1, 2, 2
    // give exactly 1, while 1, 1, 2 give 5/4 and 1, 2 give 3/4. Having no symbol, or a single one
    // of length 1, is accepted as an exception.
    const row rows[] = {
        {{}, true},
        {{0, 0, 0}, true},         // no symbol
        {{0, 1, 0}, true},         // one symbol of length 1
        {{0, 2, 0}, false},        // one symbol, but length 2
        {{1, 1, 2}, false},        // oversubscribed
        {{1, 2, 2}, true},         // complete
        {{1, 2, 0}, false},        // incomplete
        {{1, 28, 28}, false},      // too long
        {{2, 2, 2, 3, 3}, true},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(flate::huffman::valid(r.lengths.data(), static_cast<s32>(r.lengths.size())), r.valid)
            << ::testing::PrintToString(r.lengths);
    }
    // Lengths 1 to 27 and one more 27 fill the code space exactly.
    std::vector<u32> deep(28);
    for (int i = 0; i < 27; i++) {
        deep[i] = i + 1;
    }
    deep[27] = 27;
    EXPECT_TRUE(flate::huffman::valid(deep.data(), 28));
}

TEST(deflate_huffman, meta_code_is_canonical) {
    const s32 *table = flate::huffman::meta_encoding_table();
    auto code = [&](int s) {
        const u32 e = static_cast<u32>(table[s]);
        // An entry packs the code length into the top 5 bits and the code, left-aligned, into the
        // lower 27. Symbol 1 has length 3 and code 100, so its entry is 3 << 27 with bit 26 set,
        // 0x1C000000.
        const u32 len = e >> 27;
        std::string out;
        for (u32 i = 0; i < len; i++) {
            out += ((e >> (26 - i)) & 1) ? '1' : '0';
        }
        return out;
    };
    // Shorter codes come first and equal lengths follow symbol order. Symbols 0 and 2 take 00 and
    // 01; the next code, 10, gains a bit and becomes 100 for symbol 1.
    EXPECT_EQ(code(0), "00");
    EXPECT_EQ(code(2), "01");
    EXPECT_EQ(code(1), "100");
    EXPECT_EQ(code(3), "101");
    EXPECT_EQ(code(28), std::string(16, '1'));

    // Every code walks the fixed tree back to its symbol.
    for (int s = 0; s < flate::meta_codes; s++) {
        std::vector<u8> buf(8);
        flate::bit_output out(buf.data(), buf.size());
        out.huffman(static_cast<u32>(table[s]));
        // Padding also pushes the bits still held by the writer into the buffer; without it a
        // short code might not be there to read.
        out.pad(0);
        flate::bit_input in(buf.data(), 64, 0);
        EXPECT_EQ(in.huffman(flate::huffman::meta_decoding_tree()), static_cast<u32>(s));
    }
}

TEST(deflate_huffman, codes_from_frequencies_decode_through_the_tree) {
    std::mt19937 rng(7);
    for (const u32 n : {2u, 3u, 44u, 285u}) {
        std::vector<s32> freq(n), lengths(n), table(n);
        for (auto &f : freq) {
            // About a third of the symbols get no occurrences, so the tables have gaps that must
            // come out as length 0.
            f = (rng() % 3 == 0) ? 0 : static_cast<s32>(1 + rng() % 1000);
        }
        // The codes for one symbol or none have their own shape and their own test, so they are
        // kept out of this one.
        freq[0] = freq[n - 1] = 5; // at least two symbols
        ASSERT_TRUE(flate::huffman::huffman(freq.data(), n, lengths.data()));
        ASSERT_TRUE(flate::huffman::valid(lengths.data(), static_cast<s32>(n)));
        for (u32 i = 0; i < n; i++) {
            EXPECT_EQ(lengths[i] == 0, freq[i] == 0) << i;
        }
        flate::huffman::encoding(lengths.data(), n, table.data());
        // The vector starts out holding the lengths and is overwritten with the tree built from
        // them, so source and destination are the same storage. The last argument, 512, is added
        // to the symbol in each leaf, which is why symbol i decodes as 512 + i.
        std::vector<u32> tree(lengths.begin(), lengths.end());
        flate::huffman::decoding(reinterpret_cast<const s32 *>(tree.data()), n, tree.data(), 512); // in place

        // Codes have at most 27 bits, so four bytes per symbol are enough, with a little to spare.
        std::vector<u8> buf(n * 4 + 8);
        flate::bit_output out(buf.data(), buf.size());
        for (u32 i = 0; i < n; i++) {
            // Unused symbols are written as well, and their entries must add no bits, since the
            // reading loop below passes over them.
            out.huffman(static_cast<u32>(table[i]));
        }
        out.pad(0);
        flate::bit_input in(buf.data(), static_cast<s32>(buf.size() * 8), 0);
        for (u32 i = 0; i < n; i++) {
            if (lengths[i]) {
                ASSERT_EQ(in.huffman(tree.data()), 512 + i) << "n " << n << " symbol " << i;
            }
        }
    }
}

TEST(deflate_huffman, one_and_no_symbol_codes) {
    // The lengths start at 9, so the zeros expected below must have been written, not left over.
    std::vector<s32> freq(10, 0), lengths(10, 9);
    ASSERT_TRUE(flate::huffman::huffman(freq.data(), 10, lengths.data()));
    EXPECT_EQ(lengths, std::vector<s32>(10, 0));
    freq[6] = 3;
    ASSERT_TRUE(flate::huffman::huffman(freq.data(), 10, lengths.data()));
    EXPECT_EQ(lengths[6], 1);

    // One symbol: both branches of the root are that leaf, each decode takes one bit.
    std::vector<u32> tree(lengths.begin(), lengths.end());
    flate::huffman::decoding(lengths.data(), 10, tree.data(), 0);
    // The byte mixes zeros and ones (01011010), so both branches are taken.
    const u8 bits[] = {0x5A};
    flate::bit_input in(bits, 8, 0);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(in.huffman(tree.data()), 6u);
    }
    // Eight decodes use exactly the eight bits available; taking two for any symbol would have
    // underflowed.
    EXPECT_FALSE(in.underflowed());
}

TEST(deflate_huffman, errors_are_logged) {
    test::log_capture log;
    // One symbol more than the limit is enough to be refused, whatever the counts are.
    std::vector<s32> big(flate::max_huffman_symbols + 1, 1), out(flate::max_huffman_symbols + 1);
    EXPECT_FALSE(flate::huffman::huffman(big.data(), static_cast<u32>(big.size()), out.data()));
    EXPECT_TRUE(log.has("error", "Too much codes for huffman decoding!"));

    // Fibonacci counts make a chain deeper than 27.
    std::vector<s32> fib(30);
    fib[0] = fib[1] = 1;
    for (int i = 2; i < 30; i++) {
        // Each merged weight is small enough to be picked again in the next merge, so the tree
        // grows one level per symbol and the longest of the 30 codes would need 29 bits.
        fib[i] = fib[i - 1] + fib[i - 2];
    }
    std::vector<s32> lengths(30);
    EXPECT_FALSE(flate::huffman::huffman(fib.data(), 30, lengths.data()));
    EXPECT_TRUE(log.has("error", "Buffer overflowed for huffman"));
    EXPECT_TRUE(log.has("error", "Huffman invalid code!"));

    // Three codes of length 1 claim 3/2 of the code space. The sevens in the output array show
    // whether anything was written before the refusal.
    const s32 bad[] = {1, 1, 1};
    u32 tree[3] = {7, 7, 7};
    flate::huffman::decoding(bad, 3, tree, 0);
    EXPECT_TRUE(log.has("error", "Decoding failed: Huffman codes invalid!"));
    EXPECT_EQ(tree[0], 7u); // nothing built
}

TEST(deflate_bits, reader_takes_most_significant_bit_first) {
    const u8 data[] = {0xB4, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xF0};
    flate::bit_input in(data, 56, 0);
    EXPECT_EQ(in.read(), 1u);
    EXPECT_EQ(in.read(3), 0b011u);
    EXPECT_EQ(in.read(0), 0u);
    // Four bits are gone, so the 32 start at the low half of 0xB4 (4) and end with the high half
    // of 0x78 (7).
    EXPECT_EQ(in.read(32), 0x41234567u); // across the word boundary
    EXPECT_EQ(in.read(16), 0x89AFu);
    EXPECT_FALSE(in.underflowed());

    // A start bit inside a byte and a count that ends inside one.
    flate::bit_input off(data, 10, 3);
    // Bits 3 to 12 of 10110100 00010010 are 10100 followed by 00010. The array goes on after them,
    // but the count of 10 is the limit, so the next read gives 0 and sets the flag.
    EXPECT_EQ(off.read(10), 0b1010000010u);
    test::log_capture log;
    EXPECT_EQ(off.read(), 0u);
    EXPECT_TRUE(off.underflowed());
    EXPECT_TRUE(log.has("error", "Bit input read underflow!"));
}

TEST(deflate_bits, writer_packs_and_pads) {
    std::vector<u8> buf(8, 0xEE);
    flate::bit_output out(buf.data(), buf.size());
    out.write(0b101, 3);
    EXPECT_EQ(out.buffered_bits(), 3u);
    // With a width of 0 the value must be ignored, or its ones would spoil the bits already
    // buffered.
    out.write(0xFFFFFFFF, 0); // nothing
    out.write(0x12345678, 32);
    // 3 + 32 = 35 bits are written, so five ones complete the fifth byte and the write position
    // moves to offset 5.
    out.pad(1);
    EXPECT_EQ(out.buffered_bits(), 0u);
    EXPECT_EQ(out.data(), buf.data() + 5);
    EXPECT_EQ(bit_string(buf, 40), "101" "00010010001101000101011001111000" "11111");

    test::log_capture log;
    u8 one = 0;
    flate::bit_output tiny(&one, 1);
    tiny.write(0xABCD, 16);
    // The byte that fits is still stored; only what lies past the end is dropped and logged.
    EXPECT_EQ(one, 0xAB);
    EXPECT_TRUE(log.has("error", "Buffer overflow when write output bits!"));
}

TEST(deflate_lengths, all_eight_table_is_one_symbol_and_a_run) {
    const std::vector<s32> eights(flate::code_length_count, 8);
    std::vector<u8> buf(64);
    flate::bit_output out(buf.data(), buf.size());
    flate::huffman::externalize(out, eights.data(), flate::code_length_count);
    out.pad(0);

    // Meta symbol 9 (list position 8), then run digits worth 328.
    flate::bit_input in(buf.data(), static_cast<s32>(buf.size() * 8), 0);
    EXPECT_EQ(in.huffman(flate::huffman::meta_decoding_tree()), 9u);
    s32 run = 0;
    for (;;) {
        const u32 digit = in.huffman(flate::huffman::meta_decoding_tree());
        // Digits 0 and 1 carry the run, and larger symbols belong to whatever follows it. The
        // check on the total ends the loop when the reader moves on to the zero padding, which
        // decodes as digit 0 again.
        if (digit >= 2 || run >= 328) {
            break;
        }
        // The digits form a base-2 number without a zero digit. For 328 they are 0, 1, 0, 0, 1, 0,
        // 0, 1, with running totals 1, 4, 9, 19, 40, 81, 163 and 328.
        run = 2 * run + static_cast<s32>(digit) + 1;
    }
    EXPECT_EQ(run, 328);

    // The first reader has already moved on, so the full decode starts over from the first bit.
    flate::bit_input again(buf.data(), static_cast<s32>(buf.size() * 8), 0);
    std::vector<u32> back(flate::code_length_count);
    EXPECT_TRUE(flate::huffman::internalize(again, back.data(), flate::code_length_count));
    EXPECT_EQ(back, std::vector<u32>(flate::code_length_count, 8));
}

TEST(deflate_lengths, move_to_front_tables_round_trip) {
    std::mt19937 rng(3);
    for (int round = 0; round < 20; round++) {
        std::vector<s32> lengths(flate::code_length_count);
        for (auto &l : lengths) {
            // About three quarters of the entries share one value and the rest are random, which
            // mixes runs with moves to the front. The lengths need not form a valid code, since
            // only their packing is tested.
            l = (rng() % 4 == 0) ? static_cast<s32>(rng() % 28) : (round % 28);
        }
        std::vector<u8> buf(2048);
        flate::bit_output out(buf.data(), buf.size());
        flate::huffman::externalize(out, lengths.data(), flate::code_length_count);
        out.pad(0);
        flate::bit_input in(buf.data(), static_cast<s32>(buf.size() * 8), 0);
        std::vector<u32> back(flate::code_length_count);
        ASSERT_TRUE(flate::huffman::internalize(in, back.data(), flate::code_length_count));
        EXPECT_EQ(std::vector<s32>(back.begin(), back.end()), lengths);
    }
}

TEST(deflate_lengths, overrunning_run_fills_the_table_and_is_reported) {
    // Run digits worth 4 where the table holds 3.
    std::vector<u8> buf(16);
    flate::bit_output out(buf.data(), buf.size());
    // A run of 10 is the digits 0, 1, 1 with totals 1, 4 and 10, so the table size of 3 is already
    // passed at the second digit.
    flate::huffman::encode_runlen(out, 10);
    out.pad(0);
    test::log_capture log;
    flate::bit_input in(buf.data(), 128, 0);
    u32 lengths[3] = {9, 9, 9};
    EXPECT_FALSE(flate::huffman::internalize(in, lengths, 3));
    EXPECT_TRUE(log.has("error", "Externalize error: Invalid inflate data!"));
    for (u32 l : lengths) {
        EXPECT_EQ(l, 0u);
    }
}

TEST(deflate_inflater, encoder_streams_decode_to_their_input) {
    struct row {
        const char *name;
        std::vector<deflate_token> tokens;
        std::vector<u8> expect;
    };
    // A token holds length, distance and literal byte; length 0 marks a literal, otherwise the
    // pair describes a match.
    std::vector<row> rows;
    {
        // One literal, then 258 copies of it from distance 1.
        row r{"match 258 at distance 1", {{0, 0, 'q'}, {258, 1, 0}}, std::vector<u8>(259, 'q')};
        rows.push_back(r);
    }
    {
        // 4000 literals, then a match that crosses the end of the first window
        // fill, then one reaching back past the start of the second fill.
        std::mt19937 rng(1);
        row r{"copies across a window fill", {}, {}};
        for (int i = 0; i < 4000; i++) {
            const u8 b = static_cast<u8>(rng());
            r.tokens.push_back({0, 0, b});
            r.expect.push_back(b);
        }
        auto copy = [&](u16 len, u16 dist) {
            r.tokens.push_back({len, dist, 0});
            for (u16 i = 0; i < len; i++) {
                // Copying one byte at a time matters when the length exceeds the distance: the
                // source then includes bytes this same match has just appended.
                r.expect.push_back(r.expect[r.expect.size() - dist]);
            }
        };
        // The source starts at 4000 - 3999 = 1. The next match starts at position 4258 and reads
        // from 4258 - 4096 = 162.
        copy(258, 3999);  // 4000..4257: crosses 4096
        copy(200, 4096);  // the farthest distance, from the previous fill
        copy(3, 1);
        rows.push_back(r);
    }
    {
        // Matches of one distance only: a single-symbol distance code.
        row r{"single-symbol distance code", {{0, 0, 'a'}, {0, 0, 'b'}}, {'a', 'b'}};
        for (int i = 0; i < 5; i++) {
            // The lengths are 3, 10, 17, 24 and 31, all at distance 2, so the output keeps
            // alternating between the two letters.
            r.tokens.push_back({static_cast<u16>(3 + i * 7), 2, 0});
            for (int k = 0; k < 3 + i * 7; k++) {
                r.expect.push_back(r.expect[r.expect.size() - 2]);
            }
        }
        rows.push_back(r);
    }
    rows.push_back({"only end of stream", {}, {}});

    for (const auto &r : rows) {
        const auto stream = test::symbian_deflate_tokens(r.tokens);
        ASSERT_FALSE(stream.empty()) << r.name;
        // Both flags start out true, so the checks below fail if the helper does not set them.
        bool past = true, corrupt = true;
        // Asking for 100 bytes too many shows that the end symbol stops the output, not the size
        // of the buffer.
        EXPECT_EQ(inflate_all(stream, r.expect.size() + 100, &past, &corrupt), r.expect) << r.name;
        EXPECT_FALSE(past) << r.name;
        EXPECT_FALSE(corrupt) << r.name;
    }
}

TEST(deflate_inflater, lz77_corpus_round_trips) {
    // The sizes cover a single byte, the window size of 4096 and one less, and an input that fills
    // the window many times.
    for (const std::size_t size : {std::size_t{1}, std::size_t{4095}, std::size_t{4096}, std::size_t{70000}}) {
        const auto data = mixed_corpus(size, static_cast<u32>(size));
        const auto stream = test::symbian_deflate(data);
        ASSERT_FALSE(stream.empty());
        // The allowance of 400 bytes is for the code length tables, which outweigh the data in the
        // smallest case.
        EXPECT_LT(stream.size(), data.size() + 400);
        EXPECT_EQ(inflate_all(stream, data.size()), data) << size;
    }
}

TEST(deflate_inflater, reading_in_pieces_and_skipping) {
    const auto data = mixed_corpus(20000, 9);
    const auto stream = test::symbian_deflate(data);
    flate::bit_input bits(stream.data(), static_cast<s32>(stream.size() * 8), 0);
    flate::inflater inf(bits);
    ASSERT_TRUE(inf.init());
    std::vector<u8> got;
    std::vector<u8> piece(777);
    std::size_t pos = 0;
    while (pos < data.size()) {
        // The second of every three pieces is skipped. With full pieces the last 575 bytes are
        // piece 25, and 25 % 3 is 1, so the end of the stream is reached by a skip.
        if ((pos / 777) % 3 == 1) {
            const u32 n = inf.skip(777);
            // Skipped bytes are filled in from the source data, so only the count is tested here.
            // Their content is tested indirectly, since later matches may refer back to them.
            got.insert(got.end(), data.begin() + pos, data.begin() + pos + n);
            pos += n;
            continue;
        }
        const u32 n = inf.read(piece.data(), piece.size());
        ASSERT_GT(n, 0u);
        got.insert(got.end(), piece.begin(), piece.begin() + n);
        EXPECT_TRUE(std::equal(piece.begin(), piece.begin() + n, data.begin() + pos)) << pos;
        pos += n;
    }
    EXPECT_EQ(got.size(), data.size());
    EXPECT_EQ(inf.read(piece.data(), 10), 0u);
    EXPECT_TRUE(inf.ended());
}

TEST(deflate_inflater, short_stream_and_end_of_stream) {
    const std::vector<u8> six = {'a', 'b', 'c', 'd', 'e', 'f'};
    const auto stream = test::symbian_deflate(six);
    flate::bit_input bits(stream.data(), static_cast<s32>(stream.size() * 8), 0);
    flate::inflater inf(bits);
    ASSERT_TRUE(inf.init());
    u8 out[10];
    EXPECT_EQ(inf.read(out, 10), 6u);
    // Reading again after the end gives 0, not an error or stale bytes.
    EXPECT_EQ(inf.read(out, 10), 0u);

    const auto empty = test::symbian_deflate_tokens({});
    EXPECT_TRUE(inflate_all(empty, 10).empty());
}

TEST(deflate_inflater, truncated_stream_is_reported) {
    const auto data = mixed_corpus(30000, 4);
    auto stream = test::symbian_deflate(data);
    stream.resize(stream.size() / 2);
    test::log_capture log;
    bool past = false;
    const auto out = inflate_all(stream, data.size(), &past);
    EXPECT_TRUE(past);
    EXPECT_TRUE(log.has("error", "Bit input read underflow!"));
    EXPECT_EQ(log.lines().size(), 1u); // once, not once per missing bit
}

TEST(deflate_inflater, undecodable_codes_yield_nothing) {
    test::log_capture log;
    // Builds a stream from a length table and a list of (value, bit count) pairs, so a test can
    // place exact bits after the table.
    auto table_only = [](const std::vector<s32> &lengths, const std::vector<std::pair<u32, u32>> &tail) {
        std::vector<u8> buf(256);
        flate::bit_output out(buf.data(), buf.size());
        flate::huffman::externalize(out, lengths.data(), static_cast<u32>(lengths.size()));
        for (auto [v, n] : tail) {
            out.write(v, n);
        }
        out.pad(0);
        // The buffer is trimmed to the bytes written; otherwise its spare zeros would count as
        // stream data.
        buf.resize(static_cast<std::size_t>(out.data() - buf.data()));
        return buf;
    };

    // Oversubscribed literal code.
    std::vector<s32> bad(flate::code_length_count, 1);
    bool corrupt = false;
    EXPECT_TRUE(inflate_all(table_only(bad, {}), 100, nullptr, &corrupt).empty());
    EXPECT_TRUE(corrupt);
    EXPECT_TRUE(log.has("error", "Inflate stream invalid!"));

    // No literal/length symbol at all: valid, but there is no leaf to find.
    std::vector<s32> none(flate::code_length_count, 0);
    // The 32 zero bits give the decoder input to work on, so the failure comes from the missing
    // symbols and not from running out of data.
    EXPECT_TRUE(inflate_all(table_only(none, {{0, 32}}), 100, nullptr, &corrupt).empty());
    EXPECT_TRUE(corrupt);

    // Literal 'x' "0", length code 0 "10", end "11"; no distance symbol.
    std::vector<s32> no_dist(flate::code_length_count, 0);
    no_dist['x'] = 1;
    no_dist[256] = 2;
    no_dist[flate::end_of_stream] = 2;
    // The bits are 0 for 'x' and 10 for the length code, after which a distance is needed. The
    // byte decoded before that point must still be delivered.
    const auto stream = table_only(no_dist, {{0b010, 3}, {0, 8}});
    EXPECT_EQ(inflate_all(stream, 100, nullptr, &corrupt), std::vector<u8>{'x'});
    EXPECT_TRUE(corrupt);
}

TEST(deflate_inflater, bytes_before_init_are_none) {
    const u8 zeros[16] = {};
    flate::bit_input bits(zeros, 128, 0);
    flate::inflater inf(bits);
    u8 out[4];
    EXPECT_EQ(inf.read(out, 4), 0u);
}

namespace {
std::vector<u8> python_zlib(const std::vector<u8> &data) {
    // ctest runs tests side by side, each in its own process: keep the files apart.
    const std::string tag = std::to_string(::getpid());
    const std::string in = ::testing::TempDir() + "codecs_zlib_in_" + tag + ".bin";
    const std::string out = ::testing::TempDir() + "codecs_zlib_out_" + tag + ".bin";
    // The stream object is a temporary, so the file is flushed and closed at the end of this
    // statement, before the command reads it.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char *>(data.data()),
                                              static_cast<std::streamsize>(data.size()));
    const std::string cmd = "python3 -c \"import sys,zlib; open(sys.argv[2],'wb').write(zlib.compress("
                            "open(sys.argv[1],'rb').read(), 6))\" '" +
                            in + "' '" + out + "' 2>/dev/null";
    const bool made = std::system(cmd.c_str()) == 0;
    std::vector<u8> packed;
    if (made) {
        std::ifstream f(out, std::ios::binary);
        packed.assign(std::istreambuf_iterator<char>(f), {});
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    // The result is empty when the command fails, which callers take as a reason to skip their
    // test.
    return packed;
}
} // namespace

TEST(deflate_zlib, inflate_data_decodes_python_output_in_passes) {
    const auto data = mixed_corpus(3 * 1024 * 1024 + 123, 11);
    auto packed = python_zlib(data);
    if (packed.empty()) {
        GTEST_SKIP() << "python3 with zlib is not available";
    }

    z_stream z{};
    ASSERT_EQ(inflateInit(&z), Z_OK);
    std::vector<u8> out;
    std::vector<u8> room(flate::inflate_default_room);
    void *in = packed.data();
    u32 in_size = static_cast<u32>(packed.size());
    bool ended = false;
    int passes = 0;
    // The cap on passes ends the loop if the stream never reports its end.
    while (!ended && passes < 10) {
        u32 got = 0;
        ASSERT_TRUE(flate::inflate_data(&z, in, room.data(), in_size, &got, static_cast<u32>(room.size()), &ended));
        out.insert(out.end(), room.begin(), room.begin() + got);
        in = z.next_in;
        // The next pass continues from the input the z_stream has not used yet; starting from the
        // beginning again would feed it the same bytes twice.
        in_size = z.avail_in;
        passes++;
    }
    inflateEnd(&z);
    // The first pass fills 2 MiB and the second brings the remaining 1 MiB and 123 bytes.
    EXPECT_EQ(passes, 2);
    EXPECT_TRUE(ended);
    EXPECT_EQ(out, data);

    // The default room is 2 MiB: the first pass stops there.
    z_stream z2{};
    ASSERT_EQ(inflateInit(&z2), Z_OK);
    u32 got = 0;
    ASSERT_TRUE(flate::inflate_data(&z2, packed.data(), room.data(), static_cast<u32>(packed.size()), &got));
    EXPECT_EQ(got, flate::inflate_default_room);
    inflateEnd(&z2);
}

TEST(deflate_zlib, cut_off_and_corrupt_streams) {
    const auto data = mixed_corpus(100000, 12);
    auto packed = python_zlib(data);
    if (packed.empty()) {
        GTEST_SKIP() << "python3 with zlib is not available";
    }
    std::vector<u8> room(200000);

    z_stream z{};
    ASSERT_EQ(inflateInit(&z), Z_OK);
    u32 got = 0;
    bool ended = true;
    // A zlib stream ends with a 4-byte checksum, so removing 10 bytes also cuts into the
    // compressed data. Running short of input is not a failure: the call succeeds and only the end
    // flag stays false.
    EXPECT_TRUE(flate::inflate_data(&z, packed.data(), room.data(), static_cast<u32>(packed.size() - 10), &got,
                                    static_cast<u32>(room.size()), &ended));
    EXPECT_FALSE(ended);
    EXPECT_LT(got, data.size());
    inflateEnd(&z);

    test::log_capture log;
    // Flipping the first byte changes the method field as well as the header check, so the call
    // must fail before any output, and the count left from the run above must be set back to 0.
    packed[0] ^= 0xFF; // a broken zlib header
    z_stream z2{};
    ASSERT_EQ(inflateInit(&z2), Z_OK);
    EXPECT_FALSE(flate::inflate_data(&z2, packed.data(), room.data(), static_cast<u32>(packed.size()), &got,
                                     static_cast<u32>(room.size()), &ended));
    EXPECT_FALSE(ended);
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(log.has("error", "Inflate failed description: data error"));
    inflateEnd(&z2);
}

TEST(deflate_zlib, swap_bo) {
    EXPECT_EQ(flate::swap_bo(0x12345678u), 0x78563412u);
    EXPECT_EQ(flate::swap_bo(0xFF000001u), 0x010000FFu);
}

namespace {
std::vector<u8> fixture(const std::string &name) {
    std::ifstream f(std::string(TAVRIN_FIXTURES_DIR) + "/" + name, std::ios::binary);
    if (!f) {
        // A file that cannot be opened gives an empty vector, which the size check in the test
        // turns into a skip.
        return {};
    }
    return std::vector<u8>(std::istreambuf_iterator<char>(f), {});
}

u32 word_at(const std::vector<u8> &d, std::size_t at) {
    // Reads four bytes, lowest first; the caller must make sure that at + 3 is inside the vector.
    // The top byte is widened before the shift because a promoted int would overflow into its sign
    // bit from 0x80 upwards.
    return d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) | (static_cast<u32>(d[at + 3]) << 24);
}
} // namespace

TEST(deflate_fixtures, compressed_executables_inflate_to_their_stated_size) {
    // Deflate-compressed E32 images: the body after the header is one stream
    // whose end-of-stream symbol falls exactly at the uncompressed size.
    const char *names[] = {"e32/appinstall__dummyswidaemon_armv5.exe", "e32/appinstall__helloworld.dll",
                           "e32/devbuild__E32_EXE_case_diff_armv5_urel__usestaticdll.exe",
                           "e32/kernelhwsrv__t_oeexport.exe", "e32/sd-mw2__epossimulationpsy.dll"};
    int found = 0;
    for (const char *name : names) {
        const auto file = fixture(name);
        // 160 bytes cover the furthest header field read below, which ends at offset 127.
        if (file.size() < 160) {
            continue;
        }
        found++;
        ASSERT_EQ(word_at(file, 28), 0x101F7AFCu) << name;
        const u32 header = word_at(file, 100);    // code offset: the header's size
        const u32 unpacked = word_at(file, 124);  // body size once inflated
        flate::bit_input bits(file.data() + header, static_cast<s32>((file.size() - header) * 8), 0);
        flate::inflater inf(bits);
        ASSERT_TRUE(inf.init()) << name;
        // The 64 spare bytes let a missed end symbol show up as a count that is too large.
        std::vector<u8> body(unpacked + 64);
        EXPECT_EQ(inf.read(body.data(), body.size()), unpacked) << name;
        EXPECT_TRUE(inf.ended()) << name;
        EXPECT_FALSE(inf.read_past_end()) << name;
        EXPECT_FALSE(inf.corrupt()) << name;
    }
    if (found == 0) {
        GTEST_SKIP() << "fixtures not present";
    }
}

namespace {

// The decoder as the format describes it: one tree level per bit, through
// the public tree walk. Gives the bytes and whether it read past the end.
std::vector<u8> tree_inflate(const std::vector<u8> &stream, std::size_t want, bool *past_end) {
    flate::bit_input in(stream.data(), static_cast<s32>(stream.size() * 8), 0);
    std::vector<u32> tables(flate::code_length_count);
    flate::huffman::internalize(in, tables.data(), flate::code_length_count);
    // One table holds both codes: the literal and length symbols first, then the distances.
    std::vector<u32> lit(tables.begin(), tables.begin() + flate::literal_length_codes);
    std::vector<u32> dist(tables.begin() + flate::literal_length_codes, tables.end());
    // True when at least one length is nonzero. A table of zeros passes the validity check but has
    // no leaf to decode to.
    auto used = [](const std::vector<u32> &l) { return std::count(l.begin(), l.end(), 0u) != std::ptrdiff_t(l.size()); };
    *past_end = in.underflowed();
    if (!flate::huffman::valid(lit.data(), flate::literal_length_codes) ||
        !flate::huffman::valid(dist.data(), flate::distance_codes) || !used(lit)) {
        return {}; // not decodable
    }
    const bool has_dist = used(dist);
    // Each tree replaces the lengths it is built from, so whether distances exist has to be
    // settled before this point.
    flate::huffman::decoding(reinterpret_cast<const s32 *>(lit.data()), flate::literal_length_codes, lit.data(), 0);
    flate::huffman::decoding(reinterpret_cast<const s32 *>(dist.data()), flate::distance_codes, dist.data(), 0);
    auto value = [&](u32 code) {
        if (code < 8) {
            return code;
        }
        // Codes from 8 up carry extra bits. Code 8 has one and stands for 8 or 9; code 27 has five
        // and reaches 224 + 31 = 255. Distance code 43 has nine and reaches 3584 + 511 = 4095,
        // which the added 1 turns into 4096.
        const u32 e = (code >> 2) - 1;
        return ((code - 4 * e) << e) | in.read(static_cast<s32>(e));
    };
    std::vector<u8> out;
    while (out.size() < want) {
        const u32 sym = in.huffman(lit.data());
        if (sym < 256) {
            out.push_back(static_cast<u8>(sym));
            continue;
        }
        if (sym >= static_cast<u32>(flate::end_of_stream)) {
            break;
        }
        const u32 len = value(sym - 256) + flate::min_match;
        // The length and its extra bits have been read by now, but without a distance code the
        // match cannot be carried out, so the output ends here.
        if (!has_dist) {
            break;
        }
        const u32 d = value(in.huffman(dist.data())) + 1;
        for (u32 i = 0; i < len && out.size() < want; i++) {
            // A distance that reaches before the first byte yields zeros, as the inflater's
            // cleared window does. The limit may also cut a match short.
            out.push_back(out.size() >= d ? out[out.size() - d] : 0);
        }
    }
    *past_end = in.underflowed();
    return out;
}

} // namespace

// Codes up to 27 bits long, deeper than any first-level table, for literals,
// lengths and distances alike.
TEST(deflate_inflater, deepest_codes_decode) {
    std::mt19937 rng(21);
    for (int round = 0; round < 8; round++) {
        // 28 literal/length symbols of lengths 1 to 26, 27, 27 (a complete code),
        // and 14 distance symbols of lengths 1 to 13, 13.
        std::vector<u32> lit_syms;
        for (int i = 0; i < 25; i++) {
            lit_syms.push_back(static_cast<u32>('A' + i));
        }
        lit_syms.insert(lit_syms.end(), {256 + 5, 256 + 27, static_cast<u32>(flate::end_of_stream)});
        // Shuffling gives the long codes to different symbols in each round, so literals, length
        // codes and the end symbol take turns at the deepest levels.
        std::shuffle(lit_syms.begin(), lit_syms.end(), rng);
        std::vector<u32> dist_syms = {0, 1, 3, 7, 8, 9, 12, 20, 27, 33, 38, 40, 42, 43};
        std::shuffle(dist_syms.begin(), dist_syms.end(), rng);
        std::vector<s32> lengths(flate::code_length_count, 0);
        for (std::size_t i = 0; i < lit_syms.size(); i++) {
            // The index sets the length and the cap makes the last two equal, which closes the
            // code: with 28 symbols both get 27 bits.
            lengths[lit_syms[i]] = static_cast<s32>(std::min<std::size_t>(i + 1, 27));
        }
        for (std::size_t i = 0; i < dist_syms.size(); i++) {
            lengths[flate::literal_length_codes + dist_syms[i]] = static_cast<s32>(std::min<std::size_t>(i + 1, 13));
        }
        std::vector<s32> table(flate::code_length_count);
        // The two alphabets are separate codes that each start from zero, so they are encoded in
        // two calls even though they share the arrays.
        flate::huffman::encoding(lengths.data(), flate::literal_length_codes, table.data());
        flate::huffman::encoding(lengths.data() + flate::literal_length_codes, flate::distance_codes,
                                 table.data() + flate::literal_length_codes);

        std::vector<u8> stream(64 * 1024);
        flate::bit_output bits(stream.data(), stream.size());
        flate::huffman::externalize(bits, lengths.data(), flate::code_length_count);
        std::vector<u8> expect;
        while (expect.size() < 20000) {
            // Every symbol as often as the shallow ones: the deep ones matter here.
            const u32 sym = lit_syms[rng() % lit_syms.size()];
            if (sym == static_cast<u32>(flate::end_of_stream)) {
                // The end symbol may be written only once, after the loop; here it would stop the
                // decoder early.
                continue;
            }
            bits.huffman(static_cast<u32>(table[sym]));
            if (sym < 256) {
                expect.push_back(static_cast<u8>(sym));
                continue;
            }
            const u32 code = sym - 256;
            const u32 e = code < 8 ? 0 : (code >> 2) - 1;
            // With no extra bits the modulus is 1, so the value is 0 and the write below adds
            // nothing.
            const u32 extra = rng() % (1u << e);
            bits.write(extra, e);
            // Mirrors the decoder's rule: code 27 has e = 5, so its base is (27 - 20) << 5 = 224,
            // to which up to 31 and the minimum match are added.
            const u32 len = (code < 8 ? code : ((code - 4 * e) << e) + extra) + flate::min_match;
            const u32 dcode = dist_syms[rng() % dist_syms.size()];
            const u32 de = dcode < 8 ? 0 : (dcode >> 2) - 1;
            const u32 dextra = rng() % (1u << de);
            const u32 dist = (dcode < 8 ? dcode : ((dcode - 4 * de) << de) + dextra) + 1;
            bits.huffman(static_cast<u32>(table[flate::literal_length_codes + dcode]));
            bits.write(dextra, de);
            for (u32 i = 0; i < len; i++) {
                // Reaching back before the first byte reads the zeroed window.
                expect.push_back(expect.size() >= dist ? expect[expect.size() - dist] : 0);
            }
        }
        bits.huffman(static_cast<u32>(table[flate::end_of_stream]));
        bits.pad(0);
        // Only the bytes written remain, so a decoder that misses the end symbol runs out of input
        // and sets the past-end flag.
        stream.resize(static_cast<std::size_t>(bits.data() - stream.data()));

        bool past = true, corrupt = true;
        const auto got = inflate_all(stream, expect.size() + 10, &past, &corrupt);
        ASSERT_EQ(got.size(), expect.size()) << round;
        EXPECT_EQ(got, expect) << round;
        EXPECT_FALSE(past);
        EXPECT_FALSE(corrupt);
    }
}

// A stream cut anywhere decodes, byte for byte and in its end-of-data flag,
// as the bit-by-bit tree walk does: the missing bits read as zeros.
TEST(deflate_inflater, cut_streams_decode_as_the_tree_walk_does) {
    test::log_capture log; // the underflow messages
    const auto data = mixed_corpus(9000, 17);
    const auto stream = test::symbian_deflate(data);
    std::mt19937 rng(2);
    // The first cuts lie near the start, where the code length tables are stored, and the others
    // take away just the last bytes; the random ones cover the middle.
    std::vector<std::size_t> cuts = {1, 2, 3, 40, stream.size() - 1, stream.size() - 2, stream.size() - 7};
    for (int i = 0; i < 40; i++) {
        cuts.push_back(1 + rng() % stream.size());
    }
    for (const std::size_t cut : cuts) {
        const std::vector<u8> part(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
        bool ref_past = false;
        // The zeros read after a cut may still decode to symbols and go on producing bytes, so
        // both decoders get the same limit and must agree on this tail as well.
        const auto expect = tree_inflate(part, data.size() + 5000, &ref_past);
        bool past = false;
        const auto got = inflate_all(part, data.size() + 5000, &past);
        ASSERT_EQ(got.size(), expect.size()) << "cut " << cut;
        EXPECT_EQ(got, expect) << "cut " << cut;
        EXPECT_EQ(past, ref_past) << "cut " << cut;
    }
}

// Reads of 0 to 32 bits from any start bit and bit count, against the bits
// written out as characters.
TEST(deflate_bits, reads_of_every_width_match_the_bit_string) {
    std::mt19937 rng(4);
    for (int round = 0; round < 300; round++) {
        std::vector<u8> data(1 + rng() % 40);
        for (auto &b : data) {
            b = static_cast<u8>(rng());
        }
        const s32 total = static_cast<s32>(data.size() * 8);
        // The start bit is always inside the data, and the count runs from 0 to whatever remains
        // after it, so empty inputs are tried too.
        const s32 offset = static_cast<s32>(rng() % static_cast<u32>(total));
        const s32 count = static_cast<s32>(rng() % static_cast<u32>(total - offset + 1));
        const std::string all = bit_string(data, data.size() * 8);
        std::string rest = all.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(count));
        flate::bit_input in(data.data(), count, offset);
        std::size_t pos = 0;
        // Going 40 bits past the end covers reads that straddle it as well as reads that begin
        // beyond it.
        while (pos <= rest.size() + 40) {
            const s32 n = static_cast<s32>(rng() % 33);
            std::string want;
            for (s32 i = 0; i < n; i++) {
                // A read that crosses the end keeps its real bits at the top and gets zeros for
                // the missing ones.
                want += pos + i < rest.size() ? rest[pos + i] : '0';
            }
            const u32 got = in.read(n);
            std::string got_bits;
            for (s32 i = n - 1; i >= 0; i--) {
                got_bits += ((got >> i) & 1) ? '1' : '0';
            }
            ASSERT_EQ(got_bits, want) << "round " << round << " at " << pos << " n " << n;
            pos += static_cast<std::size_t>(n);
            // Using up the last bit exactly is not an underflow; the flag is set only once a bit
            // past the count has been asked for.
            EXPECT_EQ(in.underflowed(), pos > rest.size()) << "round " << round << " at " << pos;
        }
    }
}
