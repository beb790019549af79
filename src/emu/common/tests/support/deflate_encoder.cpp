/*
 * Makes Symbian deflate streams for tests in two stages. The first turns bytes into literals and
 * matches with a greedy search over hash chains. The second counts the symbols those items need,
 * builds Huffman codes from the counts, then walks the same items again to write them after the
 * code lengths. Both walks must map an item to the same symbols, or the second would look up a
 * code that was not counted.
 */
#include "support/deflate_encoder.h"

#include <common/deflate.h>

#include <algorithm>
#include <array>

namespace tavrin::test {

namespace {
// Code and extra bits of a length or distance value, by the codec's rule.
struct coded {
    u32 code;
    u32 extra_bits;
    u32 extra;
};

// Values below 8 are their own code. Above that, each group of four codes shares a number of extra
// bits and the ranges adjoin, so the first range that reaches the value holds it. For 21, code 13
// has 2 extra bits and base (13 - 8) << 2 = 20, which leaves 1 as the extra.
coded code_of(u32 value) {
    if (value < 8) {
        return {value, 0, 0};
    }
    for (u32 c = 8;; c++) {
        const u32 e = (c >> 2) - 1;
        const u32 base = (c - 4 * e) << e;
        if (value < base + (1u << e)) {
            return {c, e, value - base};
        }
    }
}
} // namespace

std::vector<deflate_token> lz77_tokens(const u8 *data, std::size_t size) {
    constexpr std::size_t hash_size = 1 << 15;
    constexpr int max_chain = 64;
    std::vector<s64> head(hash_size, -1);
    std::vector<s64> prev(size, -1);
    auto hash = [&](std::size_t i) {
        return ((data[i] << 10) ^ (data[i + 1] << 5) ^ data[i + 2]) & (hash_size - 1);
    };
    // head holds the newest position for a hash and prev links it to the one before. The last two
    // positions have no three bytes to hash and are left out.
    auto insert = [&](std::size_t i) {
        if (i + 2 < size) {
            const std::size_t h = hash(i);
            prev[i] = head[h];
            head[h] = static_cast<s64>(i);
        }
    };

    std::vector<deflate_token> out;
    std::size_t i = 0;
    while (i < size) {
        std::size_t best_len = 0;
        std::size_t best_dist = 0;
        if (i + 2 < size) {
            s64 cand = head[hash(i)];
            const std::size_t limit = std::min<std::size_t>(flate::max_match, size - i);
            for (int chain = 0; cand >= 0 && chain < max_chain; chain++, cand = prev[cand]) {
                const std::size_t dist = i - static_cast<std::size_t>(cand);
                // The chain runs from newest to oldest, so the candidates after this one are
                // farther still.
                if (dist > flate::max_distance) {
                    break;
                }
                std::size_t len = 0;
                // The match may run past i into the bytes it produces itself: aaaaa becomes one
                // literal and a match of length 4 at distance 1.
                while (len < limit && data[cand + len] == data[i + len]) {
                    len++;
                }
                // On equal length the nearer candidate stays.
                if (len > best_len) {
                    best_len = len;
                    best_dist = dist;
                    if (len == limit) {
                        break;
                    }
                }
            }
        }
        if (best_len >= flate::min_match) {
            out.push_back({static_cast<u16>(best_len), static_cast<u16>(best_dist), 0});
            // Positions inside the match are entered as well, so later matches can start there.
            // Entering comes after the search, or i would find itself at distance 0.
            for (std::size_t k = 0; k < best_len; k++) {
                insert(i + k);
            }
            i += best_len;
        } else {
            out.push_back({0, 0, data[i]});
            insert(i);
            i++;
        }
    }
    return out;
}

std::vector<u8> symbian_deflate_tokens(const std::vector<deflate_token> &tokens) {
    // Literal and length codes come first and distance codes after them, in one array, because the
    // code lengths are written in that order by a single call.
    std::array<s32, flate::code_length_count> freq{};
    s32 *lit_freq = freq.data();
    s32 *dist_freq = freq.data() + flate::literal_length_codes;
    for (const auto &t : tokens) {
        if (t.length == 0) {
            lit_freq[t.literal]++;
        } else {
            lit_freq[flate::literal_count + code_of(t.length - flate::min_match).code]++;
            // Distances are coded from 0, so distance 1 is value 0; a match with distance 0 would
            // wrap around.
            dist_freq[code_of(t.distance - 1u).code]++;
        }
    }
    lit_freq[flate::end_of_stream]++;

    std::array<s32, flate::code_length_count> lengths{};
    if (!flate::huffman::huffman(lit_freq, flate::literal_length_codes, lengths.data()) ||
        !flate::huffman::huffman(dist_freq, flate::distance_codes, lengths.data() + flate::literal_length_codes)) {
        return {};
    }
    std::array<s32, flate::code_length_count> table{};
    flate::huffman::encoding(lengths.data(), flate::literal_length_codes, table.data());
    flate::huffman::encoding(lengths.data() + flate::literal_length_codes, flate::distance_codes,
                             table.data() + flate::literal_length_codes);
    const s32 *lit_table = table.data();
    const s32 *dist_table = table.data() + flate::literal_length_codes;

    // The bit writer works in this fixed buffer, so it must not be resized until the stream is
    // finished; the spare room is cut off at the end.
    std::vector<u8> out(tokens.size() * 10 + 1024);
    flate::bit_output bits(out.data(), out.size());
    flate::huffman::externalize(bits, lengths.data(), flate::code_length_count);
    for (const auto &t : tokens) {
        if (t.length == 0) {
            bits.huffman(static_cast<u32>(lit_table[t.literal]));
            continue;
        }
        // Each code is followed by its own extra bits, length before distance. Length 24 at
        // distance 1 gives length code 13 with 2 extra bits holding 1, then distance code 0 with
        // none.
        const coded len = code_of(t.length - flate::min_match);
        bits.huffman(static_cast<u32>(lit_table[flate::literal_count + len.code]));
        bits.write(len.extra, len.extra_bits);
        const coded dist = code_of(t.distance - 1u);
        bits.huffman(static_cast<u32>(dist_table[dist.code]));
        bits.write(dist.extra, dist.extra_bits);
    }
    bits.huffman(static_cast<u32>(lit_table[flate::end_of_stream]));
    // Padding comes before the size is taken, so that the last partial byte is counted.
    bits.pad(0);
    out.resize(static_cast<std::size_t>(bits.data() - out.data()));
    return out;
}

std::vector<u8> symbian_deflate(const u8 *data, std::size_t size) {
    return symbian_deflate_tokens(lz77_tokens(data, size));
}

} // namespace tavrin::test
