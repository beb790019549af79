#include <common/buffer.h>
#include <common/bytepair.h>

#include "support/bytepair_encoder.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <vector>

using namespace tavrin;

namespace {

std::vector<u8> decompress(const std::vector<u8> &page, u32 limit = common::bytepair_page_size, s32 *result = nullptr) {
    std::vector<u8> out(limit + 16, 0xCD);
    const s32 got = common::bytepair_decompress(out.data(), limit, page.data(), static_cast<u32>(page.size()));
    if (result) {
        *result = got;
    }
    // A damaged page may have written part of its output, but never past the limit.
    for (std::size_t i = got >= 0 ? static_cast<std::size_t>(got) : limit; i < out.size(); i++) {
        EXPECT_EQ(out[i], 0xCD) << "written past the result at " << i;
    }
    out.resize(static_cast<std::size_t>(std::max(got, 0)));
    return out;
}

std::vector<u8> small_alphabet(std::size_t size, u32 seed, int alphabet) {
    std::mt19937 rng(seed);
    std::vector<u8> out(size);
    for (auto &b : out) {
        b = static_cast<u8>('a' + rng() % alphabet);
    }
    return out;
}

// Token values of a compressed page, whichever table form it has.
std::set<int> tokens_of(const std::vector<u8> &page) {
    std::set<int> tokens;
    const int n = page[0];
    if (n > 0 && n < 32) {
        for (int i = 0; i < n; i++) {
            tokens.insert(page[2 + 3 * i]);
        }
    } else if (n >= 32) {
        for (int t = 0; t < 256; t++) {
            if (page[2 + t / 8] & (1 << (t % 8))) {
                tokens.insert(t);
            }
        }
    }
    return tokens;
}

} // namespace

TEST(bytepair_page, compressor_pages_decode_to_their_input) {
    std::vector<u8> every_value(256);
    for (int i = 0; i < 256; i++) {
        every_value[i] = static_cast<u8>(i * 7 + 3);
    }
    std::vector<u8> all_and_pairs = every_value;
    for (int i = 0; i < 200; i++) {
        all_and_pairs.insert(all_and_pairs.end(), {'x', 'y', 'z', 'x', 'y', static_cast<u8>(i)});
    }
    std::vector<u8> abc;
    for (int i = 0; i < 600; i++) {
        abc.insert(abc.end(), {'a', 'b', 'c', 'd'});
    }

    struct row {
        const char *name;
        std::vector<u8> data;
        test::bytepair_options options;
        int expect_n; // -1: any
    };
    const row rows[] = {
        {"no repeats: n = 0", every_value, {}, 0},
        {"tokens switched off: n = 0", abc, {0, true}, 0},
        {"n = 31 uses triples", small_alphabet(4096, 1, 6), {31, true}, 31},
        {"n = 32 uses the bitmap", small_alphabet(4096, 2, 6), {32, true}, 32},
        {"many tokens", small_alphabet(4096, 3, 10), {}, -1},
        {"nested tokens", abc, {}, -1},
        {"escapes: tokens take used values", all_and_pairs, {}, -1},
        {"short page", {'q', 'q', 'q', 'q', 'q', 'q', 'q', 'q', 'q'}, {}, -1},
        {"empty page", {}, {}, 0},
    };
    for (const auto &r : rows) {
        const auto page = test::bytepair_compress_page(r.data.data(), r.data.size(), r.options);
        ASSERT_FALSE(page.empty()) << r.name;
        if (r.expect_n >= 0) {
            EXPECT_EQ(page[0], r.expect_n) << r.name;
        }
        EXPECT_EQ(decompress(page), r.data) << r.name;
    }

    // The nested row really nests, and the escape row really escapes.
    const auto nested = test::bytepair_compress_page(abc.data(), abc.size());
    const auto tokens = tokens_of(nested);
    bool nests = false;
    for (int i = 0; i < nested[0]; i++) {
        nests = nests || tokens.count(nested[3 + 3 * i]) || tokens.count(nested[4 + 3 * i]);
    }
    EXPECT_TRUE(nests);
    const auto escaped = test::bytepair_compress_page(all_and_pairs.data(), all_and_pairs.size());
    ASSERT_GT(escaped[0], 0);
    EXPECT_EQ(std::set<u8>(all_and_pairs.begin(), all_and_pairs.end()).size(), 256u); // every value is used
}

TEST(bytepair_page, hand_made_vectors) {
    struct row {
        const char *name;
        std::vector<u8> page;
        std::vector<u8> expect;
    };
    const row rows[] = {
        // With no tokens there is no escape byte: every byte is itself.
        {"n = 0", {0, 0xFF, 0x00, 0x41}, {0xFF, 0x00, 0x41}},
        // E = 0xEE, token 0x80 = (x, y); E before the token writes the token value.
        {"escaped token", {1, 0xEE, 0x80, 'x', 'y', 0x80, 0xEE, 0x80, 0xEE, 0xEE}, {'x', 'y', 0x80, 0xEE}},
        // A = (B, x), B = (y, z): A is y z x.
        {"token inside token", {2, 0xEE, 0xA0, 0xB0, 'x', 0xB0, 'y', 'z', 0xA0, '!'}, {'y', 'z', 'x', '!'}},
        // Second element a token: (x, B).
        {"token as second element", {2, 0xEE, 0xA0, 'x', 0xB0, 0xB0, 'y', 'z', 0xA0}, {'x', 'y', 'z'}},
        {"table only", {1, 0xEE, 0x80, 'x', 'y'}, {}},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(decompress(r.page), r.expect) << r.name;
    }
    // A token met again when the room ends inside its expansion.
    const std::vector<u8> repeated = {1, 0xEE, 0x80, 'x', 'y', 0x80, 0x80, 0x80};
    EXPECT_EQ(decompress(repeated, 5), (std::vector<u8>{'x', 'y', 'x', 'y', 'x'}));
    EXPECT_EQ(decompress(repeated, 6), (std::vector<u8>{'x', 'y', 'x', 'y', 'x', 'y'}));
}

TEST(bytepair_page, bitmap_table_vectors) {
    // 32 tokens 0x80..0x9F, each (t - 0x80 + 'A', '.') in ascending order.
    std::vector<u8> page = {32, 0x01};
    std::vector<u8> bitmap(32, 0);
    bitmap[0x80 / 8] = 0xFF;
    bitmap[0x88 / 8] = 0xFF;
    bitmap[0x90 / 8] = 0xFF;
    bitmap[0x98 / 8] = 0xFF;
    page.insert(page.end(), bitmap.begin(), bitmap.end());
    for (int t = 0; t < 32; t++) {
        page.insert(page.end(), {static_cast<u8>('A' + t), '.'});
    }
    page.insert(page.end(), {0x80, 0x9F, 0x01, 0x90});
    EXPECT_EQ(decompress(page), (std::vector<u8>{'A', '.', 'A' + 31, '.', 0x90}));

    // 33 bits set for n = 32: nothing written, result 0.
    auto wrong = page;
    wrong[2 + 0xA0 / 8] |= 1;
    s32 result = -5;
    EXPECT_TRUE(decompress(wrong, 4096, &result).empty());
    EXPECT_EQ(result, 0);
}

TEST(bytepair_page, damaged_pages_fail_without_overrun) {
    struct row {
        const char *name;
        std::vector<u8> page;
    };
    const row rows[] = {
        {"escape byte missing", {1}},
        {"triples cut short", {2, 0xEE, 0x80, 'x', 'y', 0x81}},
        {"bitmap cut short", {32, 0xEE, 0xFF, 0xFF}},
        {"escape at the end", {1, 0xEE, 0x80, 'x', 'y', 'a', 0xEE}},
        {"loop through the second element", {1, 0xEE, 0x80, 'x', 0x80, 0x80}},
        {"loop over two tokens", {2, 0xEE, 0x80, 0x81, 'x', 0x81, 'y', 0x80, 0x80}},
        {"pair holding the escape", {1, 0xEE, 0x80, 0xEE, 'x', 0x80}},
    };
    for (const auto &r : rows) {
        s32 result = 0;
        decompress(r.page, 4096, &result);
        EXPECT_EQ(result, common::bytepair_corrupt) << r.name;
    }
    // A pair 40 levels deep decodes (no loop), and an exponential expansion stops at the limit.
    std::vector<u8> deep = {40, 0xEE};
    deep.resize(2 + 32);
    for (int t = 0; t < 40; t++) {
        deep[2 + (0x80 + t) / 8] |= static_cast<u8>(1 << ((0x80 + t) % 8));
    }
    for (int t = 0; t < 40; t++) {
        deep.insert(deep.end(), {static_cast<u8>(t == 39 ? 'z' : 0x81 + t), 'a'});
    }
    deep.push_back(0x80);
    const auto out = decompress(deep);
    ASSERT_EQ(out.size(), 41u);
    EXPECT_EQ(out[0], 'z');
    EXPECT_EQ(std::vector<u8>(out.begin() + 1, out.end()), std::vector<u8>(40, 'a'));

    // t_i = (t_{i-1}, t_{i-1}): 2^30 bytes, cut at the limit.
    std::vector<u8> doubling = {30, 0xEE};
    for (int t = 0; t < 30; t++) {
        const u8 inner = t == 0 ? 'w' : static_cast<u8>(0x80 + t - 1);
        doubling.insert(doubling.end(), {static_cast<u8>(0x80 + t), inner, inner});
    }
    doubling.push_back(0x80 + 29);
    EXPECT_EQ(decompress(doubling, 1000), std::vector<u8>(1000, 'w'));
    EXPECT_TRUE(decompress(doubling, 0).empty());
}

TEST(bytepair_image, pages_of_4096_and_100) {
    auto data = small_alphabet(4096 + 100, 5, 8);
    const auto image = test::bytepair_compress_image(data.data(), data.size());
    common::ro_buf_stream in(image.data(), image.size());
    common::ibytepair_stream reader(&in);
    std::vector<char> out(8192, 0);
    EXPECT_EQ(reader.read_pages(out.data(), out.size()), 4196);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), reinterpret_cast<u8 *>(out.data())));
    const auto table = reader.table();
    EXPECT_EQ(table.header.page_count, 2);
    EXPECT_EQ(table.header.decompressed_size, 4196u);
    EXPECT_EQ(table.page_sizes.size(), 2u);
}

TEST(bytepair_image, two_images_back_to_back_and_offsets) {
    const auto code = small_alphabet(9000, 6, 5);
    const auto data = small_alphabet(300, 7, 3);
    auto stream = test::bytepair_compress_image(code.data(), code.size());
    const auto second = test::bytepair_compress_image(data.data(), data.size());
    const std::size_t second_at = stream.size();
    stream.insert(stream.end(), second.begin(), second.end());

    common::ro_buf_stream in(stream.data(), stream.size());
    common::ibytepair_stream reader(&in);
    std::vector<char> out_code(code.size()), out_data(data.size());
    EXPECT_EQ(reader.read_pages(out_code.data(), out_code.size()), static_cast<s32>(code.size()));
    EXPECT_EQ(in.tell(), second_at);
    EXPECT_EQ(reader.read_pages(out_data.data(), out_data.size()), static_cast<s32>(data.size()));
    EXPECT_TRUE(std::equal(code.begin(), code.end(), reinterpret_cast<u8 *>(out_code.data())));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), reinterpret_cast<u8 *>(out_data.data())));

    // An index of sizes 100 and 50.
    const std::vector<u8> index = {0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 100, 0, 50, 0};
    common::ro_buf_stream idx(index.data(), index.size());
    common::ibytepair_stream offsets(&idx);
    EXPECT_EQ(offsets.page_offsets(0), (std::vector<s32>{14, 114, 164}));
    idx.seek(0, common::seek_where::beg);
    EXPECT_EQ(offsets.page_offsets(1000), (std::vector<s32>{1014, 1114, 1164}));
}

TEST(bytepair_image, page_limits_and_failures) {
    // One page that expands to 6000 bytes: still at most 4096 out.
    std::vector<u8> page = {1, 0xEE, 0x80, 'a', 'a'};
    page.insert(page.end(), 3000, 0x80);
    std::vector<u8> image = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, static_cast<u8>(page.size()),
                             static_cast<u8>(page.size() >> 8)};
    image.insert(image.end(), page.begin(), page.end());
    {
        common::ro_buf_stream in(image.data(), image.size());
        common::ibytepair_stream reader(&in);
        std::vector<char> out(10000);
        EXPECT_EQ(reader.read_pages(out.data(), out.size()), 4096);
    }
    {
        // The last page is cut short: reported, never decoded from zeros.
        auto cut = image;
        cut.resize(cut.size() - 10);
        common::ro_buf_stream in(cut.data(), cut.size());
        common::ibytepair_stream reader(&in);
        std::vector<char> out(10000);
        EXPECT_EQ(reader.read_pages(out.data(), out.size()), common::bytepair_corrupt);
    }
    {
        // A size table cut short.
        const std::vector<u8> short_index = {0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 5, 0};
        common::ro_buf_stream in(short_index.data(), short_index.size());
        common::ibytepair_stream reader(&in);
        std::vector<char> out(100);
        EXPECT_EQ(reader.read_pages(out.data(), out.size()), common::bytepair_corrupt);
    }
    {
        // A page of size 0 is logged, reads nothing, and the next page follows.
        std::vector<u8> img = {0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 'h', 'i'};
        test::log_capture log;
        common::ro_buf_stream in(img.data(), img.size());
        common::ibytepair_stream reader(&in);
        std::vector<char> out(100);
        EXPECT_EQ(reader.read_pages(out.data(), out.size()), 2);
        EXPECT_EQ(out[0], 'h');
        EXPECT_TRUE(log.has("error", "Buffer is null! Size: 0"));
    }
}

TEST(bytepair_image, random_round_trips) {
    std::mt19937 rng(99);
    for (int round = 0; round < 6; round++) {
        const auto data = small_alphabet(1 + rng() % 30000, round, 2 + round * 20);
        const auto image = test::bytepair_compress_image(data.data(), data.size());
        common::ro_buf_stream in(image.data(), image.size());
        common::ibytepair_stream reader(&in);
        std::vector<char> out(data.size());
        ASSERT_EQ(reader.read_pages(out.data(), out.size()), static_cast<s32>(data.size()));
        EXPECT_TRUE(std::equal(data.begin(), data.end(), reinterpret_cast<u8 *>(out.data())));
    }
}

TEST(bytepair_fixtures, compressed_executable_has_code_then_rest) {
    std::ifstream f(std::string(TAVRIN_FIXTURES_DIR) + "/e32/sd-ossapps__hello3.exe", std::ios::binary);
    if (!f) {
        GTEST_SKIP() << "fixture not present";
    }
    const std::vector<u8> file(std::istreambuf_iterator<char>(f), {});
    ASSERT_GT(file.size(), 160u);
    auto word = [&](std::size_t at) {
        return file[at] | (file[at + 1] << 8) | (file[at + 2] << 16) | (static_cast<u32>(file[at + 3]) << 24);
    };
    ASSERT_EQ(word(28), 0x102822AAu);
    const u32 header = word(100);
    const u32 code_size = word(48);
    const u32 unpacked = word(124);
    common::ro_buf_stream in(file.data(), file.size());
    in.seek(header, common::seek_where::beg);
    common::ibytepair_stream reader(&in);
    std::vector<char> code(code_size), rest(unpacked - code_size);
    EXPECT_EQ(reader.read_pages(code.data(), code.size()), static_cast<s32>(code_size));
    EXPECT_EQ(reader.table().header.decompressed_size, code_size);
    EXPECT_EQ(reader.read_pages(rest.data(), rest.size()), static_cast<s32>(rest.size()));
    EXPECT_EQ(in.tell(), file.size()); // the second image ends the file
}

namespace {

// A page from an explicit table: triples below 32 tokens, else the bitmap form.
struct page_plan {
    u8 esc;
    std::vector<std::array<u8, 3>> table; // token, first, second
    std::vector<u8> data;
};

std::vector<u8> build_page(const page_plan &p) {
    std::vector<u8> page = {static_cast<u8>(p.table.size()), p.esc};
    if (p.table.size() < 32) {
        for (const auto &e : p.table) {
            page.insert(page.end(), e.begin(), e.end());
        }
    } else {
        std::vector<u8> bitmap(32, 0);
        std::array<const std::array<u8, 3> *, 256> by_token{};
        for (const auto &e : p.table) {
            bitmap[e[0] / 8] |= static_cast<u8>(1 << (e[0] % 8));
            by_token[e[0]] = &e;
        }
        page.insert(page.end(), bitmap.begin(), bitmap.end());
        for (const auto *e : by_token) {
            if (e) {
                page.insert(page.end(), {(*e)[1], (*e)[2]});
            }
        }
    }
    page.insert(page.end(), p.data.begin(), p.data.end());
    return page;
}

// What a loop-free table without the escape in its pairs decodes to.
std::vector<u8> expand_reference(const page_plan &p, u32 limit) {
    std::array<int, 256> first{}, second{};
    first.fill(-1);
    for (const auto &e : p.table) {
        first[e[0]] = e[1];
        second[e[0]] = e[2];
    }
    std::vector<u8> out;
    std::function<void(u8)> expand = [&](u8 b) {
        if (first[b] < 0) {
            out.push_back(b);
        } else {
            expand(static_cast<u8>(first[b]));
            expand(static_cast<u8>(second[b]));
        }
    };
    for (std::size_t i = 0; i < p.data.size() && out.size() < limit; i++) {
        if (p.data[i] == p.esc && i + 1 < p.data.size()) {
            out.push_back(p.data[++i]);
        } else {
            expand(p.data[i]);
        }
    }
    out.resize(std::min<std::size_t>(out.size(), limit));
    return out;
}

// Tokens 0x80 + i, each built from bytes and earlier tokens (or, with
// `forward`, later ones), expanding to 2 to about 100 bytes.
page_plan random_page(std::mt19937 &rng, int tokens, std::size_t data_size, bool forward) {
    page_plan p{0x7F, {}, {}};
    for (int i = 0; i < tokens; i++) {
        auto part = [&](int self) -> u8 {
            const int lo = forward ? self + 1 : 0;
            const int hi = forward ? tokens : self;
            if (hi > lo && rng() % 3 != 0) {
                return static_cast<u8>(0x80 + lo + static_cast<int>(rng() % static_cast<u32>(hi - lo)));
            }
            return static_cast<u8>('a' + rng() % 26);
        };
        p.table.push_back({static_cast<u8>(0x80 + i), part(i), part(i)});
    }
    while (p.data.size() < data_size) {
        const u32 r = rng() % 10;
        if (r == 0) {
            p.data.insert(p.data.end(), {p.esc, static_cast<u8>(rng())}); // any byte, escaped
        } else if (r < 4) {
            p.data.push_back(static_cast<u8>('a' + rng() % 26));
        } else {
            p.data.push_back(static_cast<u8>(0x80 + rng() % static_cast<u32>(tokens)));
        }
    }
    return p;
}

} // namespace

// Long pages go through the unchecked main loop; expansions around the size
// kept whole, every output limit and both table orders against a reference.
TEST(bytepair_page, long_pages_match_the_reference_at_every_limit) {
    std::mt19937 rng(5);
    for (int round = 0; round < 40; round++) {
        const int tokens = 1 + static_cast<int>(rng() % 120);
        const auto plan = random_page(rng, tokens, 200 + rng() % 1500, round % 2 == 1);
        const auto page = build_page(plan);
        const auto whole = expand_reference(plan, 0x7FFFFFFF);
        for (const u32 limit : {4096u, static_cast<u32>(whole.size()), static_cast<u32>(rng() % (whole.size() + 1)),
                                static_cast<u32>(whole.size() > 40 ? whole.size() - 1 - rng() % 40 : 1)}) {
            if (limit == 0) {
                continue;
            }
            s32 result = 0;
            const auto got = decompress(page, limit, &result);
            ASSERT_EQ(got, expand_reference(plan, limit)) << "round " << round << " limit " << limit;
        }
    }

    // Chains whose expansions are 31, 32, 33 and 64 bytes long, met again and
    // again, with the room ending inside each of them.
    for (const int len : {31, 32, 33, 64}) {
        page_plan p{0x01, {}, {}};
        // Token 0x80 + i expands to i + 2 bytes: ('a' + i, ...).
        for (int i = 0; i + 2 <= len; i++) {
            p.table.push_back({static_cast<u8>(0x80 + i), static_cast<u8>('A' + i % 26),
                               static_cast<u8>(i == 0 ? 'z' : 0x80 + i - 1)});
        }
        const u8 top = static_cast<u8>(0x80 + len - 2);
        for (int i = 0; i < 200; i++) {
            p.data.push_back(i % 3 == 0 ? static_cast<u8>('0' + i % 10) : top);
        }
        const auto page = build_page(p);
        const auto whole = expand_reference(p, 0x7FFFFFFF);
        ASSERT_EQ(decompress(page, static_cast<u32>(whole.size())), whole) << len;
        for (u32 limit = static_cast<u32>(whole.size()) - 3 * len; limit < whole.size(); limit += 7) {
            ASSERT_EQ(decompress(page, limit), expand_reference(p, limit)) << len << " " << limit;
        }
    }
}

// A damaged token or a cut escape deep inside a long page fails, unless the
// room is full before it is met.
TEST(bytepair_page, damage_inside_long_pages) {
    std::mt19937 rng(8);
    auto plan = random_page(rng, 40, 800, false);
    const auto good = expand_reference(plan, 0x7FFFFFFF);
    struct row {
        const char *name;
        std::array<u8, 3> extra;    // added to the table
        std::vector<u8> tail;       // data appended after the good part
    };
    const row rows[] = {
        {"loop", {0xF0, 0xF1, 'x'}, {0xF0}},
        {"pair holding the escape", {0xF2, 'x', 0x7F}, {0xF2}},
        {"escape as the last byte", {0xF3, 'x', 'y'}, {0xF3, 0x7F}},
    };
    for (const auto &r : rows) {
        auto p = plan;
        p.table.push_back(r.extra);
        p.table.push_back({0xF1, 0xF0, 'y'}); // closes the loop for the first row
        p.data.insert(p.data.end(), r.tail.begin(), r.tail.end());
        p.data.insert(p.data.end(), plan.data.begin(), plan.data.begin() + 100);
        if (r.tail.back() == 0x7F) {
            p.data.resize(p.data.size() - 100); // the escape really ends the page
        }
        s32 result = 0;
        decompress(build_page(p), 0x10000, &result);
        EXPECT_EQ(result, common::bytepair_corrupt) << r.name;
        // Room for exactly the good part: the damage is never reached.
        EXPECT_EQ(decompress(build_page(p), static_cast<u32>(good.size()), &result), good) << r.name;
        EXPECT_EQ(result, static_cast<s32>(good.size())) << r.name;
    }
}

// The escape byte as a table names it: a literal when listed as (E, E, x),
// also at the end of a long page, and damaged as any token's part, even when
// the bitmap lists it before or after that token.
TEST(bytepair_page, escape_byte_roles) {
    std::mt19937 rng(11);
    for (const int tokens : {20, 40}) { // triples, then the bitmap
        auto plan = random_page(rng, tokens, 600, false);
        plan.data.insert(plan.data.end(), 40, plan.esc);
        // The same bytes with an escape that never occurs: 0x7F is a literal there.
        std::set<u8> used(plan.data.begin(), plan.data.end());
        page_plan reference = plan;
        reference.esc = 0;
        while (used.count(reference.esc) || reference.esc == plan.esc || reference.esc >= 0x80) {
            reference.esc++;
        }
        ASSERT_LT(reference.esc, 0x80);
        plan.table.push_back({plan.esc, plan.esc, 'q'});
        s32 result = 0;
        EXPECT_EQ(decompress(build_page(plan), 0x10000, &result), expand_reference(reference, 0x10000)) << tokens;
        EXPECT_GT(result, 0);
    }

    page_plan listed{0x90, {}, {}};
    for (int i = 0; i < 40; i++) {
        listed.table.push_back({static_cast<u8>(0x80 + i), static_cast<u8>('a' + i % 26), 'b'});
    }
    listed.table[0x05] = {0x85, 'a', 0x90}; // before the escape's own entry
    listed.table[0x10] = {0x90, 'x', 'y'};  // ignored: the escape stays an escape
    listed.table[0x20] = {0xA0, 0x90, 'b'}; // after it
    struct row {
        std::vector<u8> data;
        s32 result;
        std::vector<u8> out;
    };
    const row rows[] = {
        {{0x90, 'z', 0x80, 0x81}, 5, {'z', 'a', 'b', 'b', 'b'}},
        {{0x80, 0x85}, common::bytepair_corrupt, {}},
        {{0xA0}, common::bytepair_corrupt, {}},
    };
    for (const auto &r : rows) {
        auto p = listed;
        p.data = r.data;
        s32 result = 0;
        const auto out = decompress(build_page(p), 4096, &result);
        EXPECT_EQ(result, r.result) << r.data.size();
        if (r.result > 0) {
            EXPECT_EQ(out, r.out);
        }
    }
}

// The build picked for this CPU and the portable one agree on every answer
// and every byte written, over compressor pages, hand-built tables in both
// orders (forward parts, loops, the escape as a part) and damaged copies.
TEST(bytepair_page, cpu_build_matches_the_portable_build) {
    std::mt19937 rng(21);
    auto check = [](const std::vector<u8> &page, u32 limit) {
        std::vector<u8> a(limit + 64, 0xCD);
        std::vector<u8> b(limit + 64, 0xCD);
        const std::vector<u8> src(page); // exact size: a read past it is caught under ASan
        const s32 ra = common::bytepair_decompress(a.data(), limit, src.data(), static_cast<u32>(src.size()));
        const s32 rb = common::bytepair_decompress_portable(b.data(), limit, src.data(), static_cast<u32>(src.size()));
        return ra == rb && a == b;
    };
    auto damage = [&](std::vector<u8> page) {
        for (u32 k = 1 + rng() % 3; k > 0 && !page.empty(); k--) {
            const std::size_t at = rng() % page.size();
            switch (rng() % 3) {
            case 0: page[at] = static_cast<u8>(rng()); break;
            case 1: page.resize(at); break;
            default: page.insert(page.begin() + static_cast<std::ptrdiff_t>(at), static_cast<u8>(rng())); break;
            }
        }
        return page;
    };
    const u32 limits[] = {4096, 1, 31, 33, 4000};
    for (int round = 0; round < 300; round++) {
        std::vector<u8> page;
        if (round % 3 == 0) {
            const auto data = small_alphabet(1 + rng() % 4096, rng(), 2 + static_cast<int>(rng() % 30));
            test::bytepair_options options;
            options.allow_escapes = round % 2 == 0;
            page = test::bytepair_compress_page(data.data(), data.size(), options);
        } else {
            auto plan = random_page(rng, 1 + static_cast<int>(rng() % 120), 100 + rng() % 1500, round % 2 == 0);
            if (round % 5 == 0) {
                plan.table.push_back({0xF0, 0xF1, plan.esc}); // a loop and the escape as a part
                plan.table.push_back({0xF1, 0xF0, 'x'});
                plan.data.push_back(rng() % 2 ? 0xF0 : 0xF1);
            }
            page = build_page(plan);
        }
        for (const u32 limit : limits) {
            ASSERT_TRUE(check(page, limit)) << "round " << round << " limit " << limit;
            ASSERT_TRUE(check(damage(page), limit)) << "damaged, round " << round << " limit " << limit;
        }
    }
}
