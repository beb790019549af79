/*
 * Compresses test data by byte pair substitution, one page of up to 4096 bytes at a time. The page
 * encoder ranks byte values by rarity, then repeatedly replaces the most frequent pair of symbols
 * with a token that borrows a rare byte value, until no pair pays for its table entry. It then
 * writes the pair table and the remaining symbols. The image encoder cuts its input into pages,
 * packs each on its own and puts a header with the sizes in front.
 */
#include "support/bytepair_encoder.h"

#include <algorithm>
#include <array>

namespace tavrin::test {

std::vector<u8> bytepair_compress_page(const u8 *data, std::size_t size, const bytepair_options &options) {
    // Symbols: 0-255 literal bytes, 256 + t the token of byte value t.
    std::vector<u16> seq(data, data + size);
    std::array<int, 256> freq{};
    for (std::size_t i = 0; i < size; i++) {
        freq[data[i]]++;
    }
    std::array<int, 256> order;
    for (int i = 0; i < 256; i++) {
        order[i] = i;
    }
    // Rarest first, ties by lowest value. order[0] becomes the escape byte and the search for
    // tokens starts at order[1], so with allow_escapes off a token is made only if the escape byte
    // is absent from the page too.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return freq[a] < freq[b]; });
    const int esc = order[0];

    std::array<bool, 256> is_token{};
    std::array<bool, 256> in_pair{}; // literal values some pair holds
    struct entry {
        u8 token, first, second;
    };
    std::vector<entry> table;
    // Pair tables reused across calls; only the entries touched are reset.
    thread_local std::vector<int> counts(512 * 512, 0);
    thread_local std::vector<s64> last_at(512 * 512, -2);
    std::vector<int> touched;

    // A literal equal to a token or the escape byte is written as two bytes, which a one-byte slot
    // of the pair table cannot hold, so it may not join a pair.
    auto usable_literal = [&](u16 s) { return s >= 256 || (!is_token[s] && s != esc); };

    std::size_t next_candidate = 1;
    while (static_cast<int>(table.size()) < options.max_tokens) {
        // Most frequent pair, occurrences not overlapping.
        for (int k : touched) {
            counts[k] = 0;
            last_at[k] = -2;
        }
        touched.clear();
        int best = -1;
        int best_count = 0;
        for (std::size_t i = 0; i + 1 < seq.size(); i++) {
            if (!usable_literal(seq[i]) || !usable_literal(seq[i + 1])) {
                continue;
            }
            const int key = seq[i] * 512 + seq[i + 1];
            // In a run of equal symbols the pair at i overlaps the one counted at i - 1 and is
            // skipped: aaaa counts 2, at 0 and 2. The reset value is -2 because -1 would match at
            // i = 0.
            if (last_at[key] == static_cast<s64>(i) - 1) {
                continue;
            }
            if (counts[key] == 0) {
                touched.push_back(key);
            }
            last_at[key] = static_cast<s64>(i);
            if (++counts[key] > best_count) {
                best_count = counts[key];
                best = key;
            }
        }
        // The cheapest free byte value for the new token.
        while (next_candidate < 256 && (in_pair[order[next_candidate]] ||
                                        (!options.allow_escapes && freq[order[next_candidate]] != 0))) {
            next_candidate++;
        }
        if (best < 0 || next_candidate >= 256) {
            break;
        }
        const int t = order[next_candidate];
        const int table_cost = table.size() + 1 < 32 ? 3 : 2;
        // Each replacement saves one byte; against that stand the table entry and one escape for
        // each literal t. With an empty table and an unused t the cost is 3 + 0 + 2 = 5, so a pair
        // needs 6 occurrences. The test below also keeps t out of its own pair: a pair holding
        // literal t occurs at most freq[t] times and cannot pay.
        const int cost = table_cost + freq[t] + (table.empty() ? 2 : 0);
        if (best_count - cost <= 0) {
            break;
        }
        next_candidate++;
        const u16 a = static_cast<u16>(best / 512);
        const u16 b = static_cast<u16>(best % 512);
        is_token[t] = true;
        table.push_back({static_cast<u8>(t), static_cast<u8>(a & 0xFF), static_cast<u8>(b & 0xFF)});
        if (a < 256) {
            // This value must now stay a literal: as a token it would change what the entry
            // expands to.
            in_pair[a] = true;
        }
        if (b < 256) {
            in_pair[b] = true;
        }
        std::vector<u16> next;
        next.reserve(seq.size());
        for (std::size_t i = 0; i < seq.size(); i++) {
            if (i + 1 < seq.size() && seq[i] == a && seq[i + 1] == b) {
                next.push_back(static_cast<u16>(256 + t));
                i++;
            } else {
                next.push_back(seq[i]);
            }
        }
        seq.swap(next);
    }

    // The tables outlive the call, so the last round's entries are cleared too, or the next page
    // would start with stale counts.
    for (int k : touched) {
        counts[k] = 0;
        last_at[k] = -2;
    }

    std::vector<u8> out;
    // After a count of 0 neither escape byte nor table follows, just the raw page.
    out.push_back(static_cast<u8>(table.size()));
    if (!table.empty()) {
        out.push_back(static_cast<u8>(esc));
        if (table.size() < 32) {
            for (const auto &e : table) {
                out.push_back(e.token);
                out.push_back(e.first);
                out.push_back(e.second);
            }
        } else {
            // Token 0x41 sets bit 1 of byte 8. The pairs follow in ascending token order, since
            // the bitmap alone tells which token each belongs to.
            std::array<u8, 32> bitmap{};
            std::array<const entry *, 256> by_token{};
            for (const auto &e : table) {
                bitmap[e.token >> 3] |= static_cast<u8>(1u << (e.token & 7));
                by_token[e.token] = &e;
            }
            for (const u8 b : bitmap) {
                out.push_back(b);
            }
            for (const entry *e : by_token) {
                if (e) {
                    out.push_back(e->first);
                    out.push_back(e->second);
                }
            }
        }
    }
    for (const u16 s : seq) {
        if (s >= 256) {
            out.push_back(static_cast<u8>(s & 0xFF));
        } else if (!table.empty() && (is_token[s] || s == esc)) {
            out.push_back(static_cast<u8>(esc));
            out.push_back(static_cast<u8>(s));
        } else {
            out.push_back(static_cast<u8>(s));
        }
    }
    return out;
}

std::vector<u8> bytepair_compress_image(const u8 *data, std::size_t size, const bytepair_options &options) {
    const std::size_t pages = (size + 4095) / 4096;
    std::vector<std::vector<u8>> packed;
    std::size_t total = 0;
    for (std::size_t p = 0; p < pages; p++) {
        const std::size_t len = std::min<std::size_t>(4096, size - p * 4096);
        packed.push_back(bytepair_compress_page(data + p * 4096, len, options));
        total += packed.back().size();
    }
    std::vector<u8> out;
    auto put32 = [&](u32 v) {
        for (int i = 0; i < 4; i++) {
            out.push_back(static_cast<u8>(v >> (8 * i)));
        }
    };
    // The first field counts the whole image, itself included. 5000 input bytes make 2 pages, of
    // 4096 and 904 bytes, and the field is 14 + total.
    put32(static_cast<u32>(10 + 2 * pages + total));
    put32(static_cast<u32>(size));
    out.push_back(static_cast<u8>(pages));
    out.push_back(static_cast<u8>(pages >> 8));
    for (const auto &p : packed) {
        out.push_back(static_cast<u8>(p.size()));
        out.push_back(static_cast<u8>(p.size() >> 8));
    }
    for (const auto &p : packed) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

} // namespace tavrin::test
