#include <loader/romimg.h>

#include "support/image_builder.h"

#include <common/buffer.h>

#include <gtest/gtest.h>

using namespace tavrin;
using namespace tavrin::test;

namespace {

std::optional<loader::romimg> parse(const bytes &file, memory_system *mem, epocver ver, bool short_ok = false) {
    common::ro_buf_stream s(file.data(), file.size());
    return loader::parse_romimg(&s, mem, ver, short_ok);
}

// Guest memory holding the export table at its address, with values that
// differ from the file's so that the source shows.
fake_memory memory_with_table(const xip_spec &plan, std::size_t mapped_bytes) {
    bytes mem;
    for (u32 e : plan.exports) {
        append_u32(mem, e + 0x1000000);
    }
    mem.resize(mapped_bytes);
    return fake_memory(xip_export_dir(plan), mem);
}

TEST(romimg, header_fields_by_version) {
    for (epocver ver : {epocver::epoc94, epocver::epoc80}) {
        SCOPED_TRACE(static_cast<int>(ver));
        xip_spec plan;
        plan.ver = ver;
        plan.exports = {0x80010100, 0x80010200};
        const bytes file = build_xip(plan);
        EXPECT_EQ(file.size(), (ver >= epocver::epoc81b ? 120u : 112u) + 8 + 16);
        const auto img = parse(file, nullptr, ver);
        ASSERT_TRUE(img.has_value());
        const auto &h = img->header;
        EXPECT_EQ(h.uid2, 0x1000008Du);
        EXPECT_EQ(h.code_address, plan.code_address);
        EXPECT_EQ(h.entry_point, plan.code_address + 0x40);
        EXPECT_EQ(h.export_dir_count, 2);
        EXPECT_EQ(h.export_dir, plan.code_address);
        EXPECT_EQ(h.data_bss_linear_base(), 0x00500000u);
        EXPECT_EQ(h.exception_descriptor(), 0x80019000u);
        if (ver >= epocver::epoc81b) {
            EXPECT_EQ(h.security_info[0], 0x33);
            EXPECT_EQ(h.first_gen_words[0], 0u);
        } else {
            EXPECT_EQ(h.security_info[0], 0);
            EXPECT_EQ(h.first_gen_words[0], 0xB0u);
            EXPECT_EQ(h.first_gen_words[1], 0xB1u);
        }
        // No memory at all: every export from the stream, at address -
        // code address + 120 (100 before epoc81b, which lands on the tail's
        // seventh and eighth words of the older 112-byte header).
        if (ver >= epocver::epoc81b) {
            EXPECT_EQ(img->exports, plan.exports);
        } else {
            EXPECT_EQ(img->exports, (std::vector<u32>{h.tail[6], h.tail[7]}));
        }
    }
}

TEST(romimg, exports_come_from_memory_and_else_from_the_stream) {
    xip_spec plan;
    plan.exports = {0x80010100, 0x80010200, 0x80010300};
    const bytes file = build_xip(plan);

    fake_memory whole = memory_with_table(plan, 12);
    auto img = parse(file, &whole, plan.ver);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->exports, (std::vector<u32>{0x81010100, 0x81010200, 0x81010300}));

    // The mapping ends two bytes into the last word: that word comes from
    // the stream.
    fake_memory cut = memory_with_table(plan, 10);
    img = parse(file, &cut, plan.ver);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->exports, (std::vector<u32>{0x81010100, 0x81010200, 0x80010300}));

    fake_memory elsewhere(0x90000000, bytes(64, 0xAA));
    img = parse(file, &elsewhere, plan.ver);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->exports, plan.exports);
}

TEST(romimg, unreadable_export_is_zero) {
    xip_spec plan;
    plan.exports = {1, 2};
    bytes file = build_xip(plan);
    put_u32(file, 60, 6); // six exports, the stream holds words for fewer
    put_u32(file, 64, plan.code_address + 8);
    const auto img = parse(file, nullptr, plan.ver);
    ASSERT_TRUE(img.has_value());
    ASSERT_EQ(img->exports.size(), 6u);
    EXPECT_EQ(img->exports[5], 0u);
}

TEST(romimg, short_streams_and_counts) {
    xip_spec plan;
    plan.exports = {5};
    bytes file = build_xip(plan);
    const bytes sixty(file.begin(), file.begin() + 60);
    auto img = parse(sixty, nullptr, plan.ver, true);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->header.code_address, plan.code_address);
    EXPECT_EQ(img->header.export_dir, 0u);
    EXPECT_TRUE(img->exports.empty());
    EXPECT_FALSE(parse(sixty, nullptr, plan.ver, false).has_value());
    EXPECT_FALSE(parse(bytes(file.begin(), file.begin() + 59), nullptr, plan.ver, true).has_value());
    EXPECT_FALSE(parse(bytes(file.begin(), file.begin() + 100), nullptr, plan.ver).has_value());

    for (s32 count : {0, -5}) {
        put_u32(file, 60, static_cast<u32>(count));
        img = parse(file, nullptr, plan.ver);
        ASSERT_TRUE(img.has_value());
        EXPECT_TRUE(img->exports.empty());
    }
    // A count no table can have is cut to the ordinal range.
    put_u32(file, 60, 0x7FFFFFFF);
    img = parse(file, nullptr, plan.ver);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->exports.size(), 0xFFFFu);
}

} // namespace
