/*
 * Checks the E32 image reader against images that a builder lays out from a plan, so the expected
 * values come from the same layout as the bytes. Six mixes of generation and compression must
 * parse back to their plan. The damage tests build an image, change its file bytes at header or
 * table offsets, then parse it. Two outcomes are kept apart: sizes or bodies that do not fit give
 * no image and a logged error, while a bad import or relocation block still gives an image with
 * the parts that could be read.
 */
#include <loader/e32img.h>

#include "support/image_builder.h"
#include "support/log_capture.h"

#include <common/buffer.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

using namespace tavrin;
using namespace tavrin::test;

namespace {

// The stream borrows the caller's bytes and dies on return. Callers use the image after that, so
// the result cannot lean on the stream.
std::optional<loader::e32img> parse(const bytes &file, bool relocs = true) {
    common::ro_buf_stream stream(file.data(), file.size());
    return loader::parse_e32img(&stream, relocs);
}

struct variant {
    const char *name;
    bool first_generation;
    u32 compression;
};

class e32_round_trip : public ::testing::TestWithParam<variant> {};

TEST_P(e32_round_trip, parses_to_the_generated_image) {
    const variant v = GetParam();
    e32_spec plan = sample_e32_spec();
    plan.first_generation = v.first_generation;
    plan.compression = v.compression;
    // Format 0 cannot announce compression, so a compressed first-generation plan needs format 1.
    // Later images use 2 for plain and compressed bodies alike.
    plan.format = v.first_generation ? (v.compression ? 1 : 0) : 2;
    const e32_layout L = build_e32(plan);

    const auto img = parse(L.file);
    ASSERT_TRUE(img.has_value());
    const auto &h = img->header;
    EXPECT_EQ(img->epoc_ver, v.first_generation ? epocver::epoc6 : epocver::epoc94);
    EXPECT_EQ(h.uid1, plan.uid1);
    EXPECT_EQ(h.uid3, plan.uid3);
    EXPECT_EQ(h.compression_type, v.compression);
    EXPECT_EQ(h.code_size, L.code_size);
    EXPECT_EQ(h.text_size, L.text_size);
    EXPECT_EQ(h.data_size, plan.data.size());
    EXPECT_EQ(h.code_offset, L.code_offset);
    EXPECT_EQ(h.entry_point, plan.entry_point);
    EXPECT_EQ(h.bss_size, plan.bss_size);
    EXPECT_EQ(h.priority, plan.priority);
    EXPECT_EQ(h.major, 2);
    EXPECT_EQ(h.build, 572);
    if (v.first_generation) {
        EXPECT_EQ(h.cpu, 0x2000);
        EXPECT_EQ(h.header_crc, 0u);
        EXPECT_EQ(h.time_lo, 0u);
        EXPECT_EQ(h.module_version, 0u);
        // Compressed first-generation images carry format 1: the size word
        // but no extended header.
        EXPECT_EQ(img->has_extended_header, v.compression != 0);
        EXPECT_EQ(img->header_extended.security_info, (std::array<u8, 16>{}));
    } else {
        EXPECT_EQ(h.cpu, plan.cpu);
        EXPECT_EQ(h.header_crc, 0x12345678u);
        EXPECT_TRUE(img->has_extended_header);
        EXPECT_EQ(img->header_extended.security_info[0], plan.security_info_fill);
        // The bytes count up from the fill value. Checking both ends of the 16 shows a shifted or
        // short copy that byte 0 alone would miss.
        EXPECT_EQ(img->header_extended.security_info[15], plan.security_info_fill + 15);
        EXPECT_EQ(img->header_extended.exception_descriptor, 0x401u);
        EXPECT_EQ(img->header_extended.export_desc_size, 1);
    }

    EXPECT_EQ(img->data, L.image);
    // For a compressed file the size counts the body alone, from the code offset on. For a plain
    // one it is the whole file, header included.
    EXPECT_EQ(img->uncompressed_size, v.compression ? L.uncompressed_size : L.file.size());
    EXPECT_EQ(img->exports, plan.exports);

    ASSERT_EQ(img->import_blocks.size(), plan.imports.size());
    for (std::size_t i = 0; i < plan.imports.size(); i++) {
        EXPECT_EQ(img->import_blocks[i].dll_name, plan.imports[i].dll_name);
        EXPECT_EQ(img->import_blocks[i].imports, plan.imports[i].entries);
        EXPECT_EQ(img->import_blocks[i].number_of_imports, static_cast<s32>(plan.imports[i].entries.size()));
    }

    ASSERT_EQ(img->code_reloc_section.entries.size(), 2u);
    // The pad is not counted as a relocation: 3 + 2 gives 5, though the two blocks hold 4 + 2 = 6
    // words.
    EXPECT_EQ(img->code_reloc_section.num_relocs, 5u);
    EXPECT_EQ(img->code_reloc_section.entries[0].base, 0u);
    // Three entries and the pad that makes the block even.
    EXPECT_EQ(img->code_reloc_section.entries[0].rels_info, (std::vector<u16>{0x3004, 0x3008, 0x300C, 0}));
    EXPECT_EQ(img->code_reloc_section.entries[1].base, 0x1000u);
    EXPECT_EQ(img->code_reloc_section.entries[1].rels_info, (std::vector<u16>{0x3010, 0x3020}));
    ASSERT_EQ(img->data_reloc_section.entries.size(), 1u);
    EXPECT_EQ(img->data_reloc_section.entries[0].rels_info, (std::vector<u16>{0x3000, 0}));

    // Without the request the relocation sections stay empty.
    const auto bare = parse(L.file, false);
    ASSERT_TRUE(bare.has_value());
    EXPECT_TRUE(bare->code_reloc_section.entries.empty());
}

INSTANTIATE_TEST_SUITE_P(generations_and_bodies, e32_round_trip,
                         ::testing::Values(variant{"later_plain", false, 0},
                                           variant{"later_deflate", false, loader::e32img_compression_deflate},
                                           variant{"later_bytepair", false, loader::e32img_compression_bytepair},
                                           variant{"first_plain", true, 0},
                                           variant{"first_deflate", true, loader::e32img_compression_deflate},
                                           variant{"first_bytepair", true, loader::e32img_compression_bytepair}),
                         [](const auto &info) { return std::string(info.param.name); });

// A stream that is too short and a wrong checksum share the result -20, while a null stream gives
// -6. parse_e32img has no code to return, so null becomes an empty result there.
TEST(e32_header, signature_and_checksum) {
    const e32_layout L = build_e32(sample_e32_spec());
    {
        // Three UIDs, their checksum and the signature take 20 bytes, so 19 is one too few.
        common::ro_buf_stream s(L.file.data(), 19);
        u32 uids[3] = {};
        EXPECT_FALSE(loader::is_e32img(&s, uids));
        loader::e32img_header h{};
        loader::e32img_header_extended x{};
        u32 size = 0;
        epocver ver{};
        EXPECT_EQ(loader::parse_e32img_header(&s, h, x, size, ver), -20);
    }
    {
        common::ro_buf_stream s(L.file.data(), L.file.size());
        u32 uids[3] = {};
        EXPECT_TRUE(loader::is_e32img(&s, uids));
        EXPECT_EQ(uids[2], 0x10001234u);
        // is_e32img has to put the stream back at the start, so that a caller can hand the same
        // stream on to the parser.
        EXPECT_EQ(s.tell(), 0u);
    }
    bytes bad = L.file;
    // The UIDs fill bytes 0 to 11, so this flips one bit of the checksum and leaves the UIDs and
    // the signature as they were.
    bad[12] ^= 1;
    common::ro_buf_stream s(bad.data(), bad.size());
    loader::e32img_header h{};
    loader::e32img_header_extended x{};
    u32 size = 0;
    epocver ver{};
    EXPECT_EQ(loader::parse_e32img_header(&s, h, x, size, ver), -20);
    EXPECT_EQ(loader::parse_e32img_header(nullptr, h, x, size, ver), -6);
    EXPECT_FALSE(loader::parse_e32img(nullptr, true).has_value());
}

// Format 0 outranks the compression word. A reader that believed the word would try to unpack
// plain bytes, and the data would no longer equal the file.
TEST(e32_header, first_generation_without_format_bits_reads_as_plain) {
    e32_spec plan = sample_e32_spec();
    plan.first_generation = true;
    plan.format = 0;
    e32_layout L = build_e32(plan);
    patch_e32_u32(L, 28, 0x101F7AFC); // a stray compression word
    const auto img = parse(L.file);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->header.compression_type, 0u);
    EXPECT_EQ(img->data, L.file);
}

TEST(e32_header, unknown_compression_leaves_a_zero_body) {
    e32_spec plan = sample_e32_spec();
    // The tables lie in the body, which reads as zeros in this test, so the plan leaves them out
    // and nothing has to be parsed from it.
    plan.exports.clear();
    plan.imports.clear();
    plan.code_relocs.clear();
    plan.data_relocs.clear();
    e32_layout L = build_e32(plan);
    patch_e32_u32(L, 28, 0x12345678);
    const auto img = parse(L.file);
    ASSERT_TRUE(img.has_value());
    ASSERT_EQ(img->data.size(), L.code_offset + L.uncompressed_size);
    EXPECT_TRUE(std::all_of(img->data.begin() + L.code_offset, img->data.end(), [](u8 b) { return b == 0; }));
}

struct corrupt_case {
    const char *name;
    u32 compression;
    std::function<void(e32_layout &)> damage;
    // The message, from the damaged layout.
    std::function<std::string(const e32_layout &)> message;
};

class e32_corrupt : public ::testing::TestWithParam<corrupt_case> {};

// The order matters: the damage uses offsets known only after the build, and the capture has to
// exist before the parser logs its message.
TEST_P(e32_corrupt, gives_an_empty_result_with_its_message) {
    const corrupt_case &c = GetParam();
    e32_spec plan = sample_e32_spec();
    plan.compression = c.compression;
    e32_layout L = build_e32(plan);
    c.damage(L);
    log_capture log;
    EXPECT_FALSE(parse(L.file).has_value());
    EXPECT_TRUE(log.has("error", c.message(L), "Loader")) << log.text();
}

const u32 deflate = loader::e32img_compression_deflate;
const u32 bytepair = loader::e32img_compression_bytepair;

// Offset and span are 64-bit so that large products print whole, such as 8 * 0x40000000 =
// 8589934592. The bound is the unpacked image, not the file.
std::string past(const char *what, u64 offset, u64 span, const e32_layout &L) {
    return fmt::format("E32Image is corrupt: {} at {} spans {} bytes, past the {}-byte image", what, offset, span,
                       L.image.size());
}

// The patched offsets are header positions: 48 is the code size, 92 the export count and 124 the
// uncompressed size. The export row claims 0x4000 entries of 4 bytes, hence its span of 0x10000.
// The import section row leaves 2 bytes for a 4-byte size word. The data relocation row uses
// 0xFFFFFFF8, where adding the 8-byte section header gives 0 in 32 bits, so an end computed that
// way would seem to be in range.
INSTANTIATE_TEST_SUITE_P(
    variants, e32_corrupt,
    ::testing::Values(
        corrupt_case{"code_larger_than_plain_body", 0, [](e32_layout &L) { patch_e32_u32(L, 48, 0x100000); },
                     [](const e32_layout &L) { return past("code", L.code_offset, 0x100000, L); }},
        corrupt_case{"code_larger_than_compressed_body", deflate,
                     [](e32_layout &L) { patch_e32_u32(L, 48, L.uncompressed_size + 1); },
                     [](const e32_layout &L) {
                         return fmt::format(
                             "E32Image is corrupt: code section ({}) is larger than the uncompressed body ({})",
                             L.uncompressed_size + 1, L.uncompressed_size);
                     }},
        corrupt_case{"uncompressed_size_4gib", deflate, [](e32_layout &L) { patch_e32_u32(L, 124, 0xFFFFFFFF); },
                     [](const e32_layout &) {
                         // The limit is 64 MiB. It bounds the size word itself, so a small file
                         // cannot claim a body of nearly 4 GiB.
                         return std::string(
                             "E32Image is corrupt: uncompressed size 4294967295 is above the 67108864-byte limit");
                     }},
        corrupt_case{"uncompressed_size_4gib_bytepair", bytepair,
                     [](e32_layout &L) { patch_e32_u32(L, 124, 0xFFFFFFF0); },
                     [](const e32_layout &) {
                         return std::string(
                             "E32Image is corrupt: uncompressed size 4294967280 is above the 67108864-byte limit");
                     }},
        corrupt_case{"huge_code_offset_plain", 0, [](e32_layout &L) { patch_e32_u32(L, 100, 0xFFFFFF00); },
                     [](const e32_layout &L) { return past("code", 0xFFFFFF00, L.code_size, L); }},
        corrupt_case{"huge_code_offset_compressed", deflate,
                     [](e32_layout &L) { patch_e32_u32(L, 100, 0xFFFFFF00); },
                     [](const e32_layout &L) {
                         // This is 0xFFFFFF00 in decimal. In a compressed file the offset locates
                         // the packed body, so the bound is the file; the plain row measures it
                         // against the image.
                         return fmt::format("E32Image is corrupt: code offset 4294967040 lies past the {}-byte file",
                                            L.file.size());
                     }},
        corrupt_case{"text_larger_than_code", 0, [](e32_layout &L) { patch_e32_u32(L, 96, L.code_size + 1); },
                     [](const e32_layout &L) {
                         return fmt::format(
                             "E32Image is corrupt: text section ({}) is larger than the code section ({})",
                             L.code_size + 1, L.code_size);
                     }},
        corrupt_case{"data_past_the_end", 0, [](e32_layout &L) { patch_e32_u32(L, 52, 0x10000); },
                     [](const e32_layout &L) { return past("data", L.data_offset, 0x10000, L); }},
        corrupt_case{"exports_past_the_end", bytepair, [](e32_layout &L) { patch_e32_u32(L, 92, 0x4000); },
                     [](const e32_layout &L) { return past("export directory", L.export_dir_offset, 0x10000, L); }},
        corrupt_case{"import_section_past_the_end", 0,
                     [](e32_layout &L) { patch_e32_u32(L, 108, static_cast<u32>(L.image.size() - 2)); },
                     [](const e32_layout &L) { return past("import section", L.image.size() - 2, 4, L); }},
        corrupt_case{"import_blocks_that_cannot_fit", 0, [](e32_layout &L) { patch_e32_u32(L, 84, 0x40000000); },
                     [](const e32_layout &L) {
                         // The blocks start after the section's 4-byte size word and need at least
                         // 8 bytes each. The product is 2^33, which would wrap to 0 without the
                         // ull suffix.
                         return past("import blocks", L.import_offset + 4ull, 8ull * 0x40000000, L);
                     }},
        corrupt_case{"code_relocations_past_the_end", 0,
                     [](e32_layout &L) { patch_e32_u32(L, 112, static_cast<u32>(L.image.size() - 4)); },
                     [](const e32_layout &L) { return past("code relocations", L.image.size() - 4, 8, L); }},
        corrupt_case{"data_relocations_past_the_end", 0, [](e32_layout &L) { patch_e32_u32(L, 116, 0xFFFFFFF8); },
                     [](const e32_layout &L) { return past("data relocations", 0xFFFFFFF8, 8, L); }},
        corrupt_case{"cut_off_deflate_body", deflate, [](e32_layout &L) { L.file.resize(L.file.size() - 40); },
                     [](const e32_layout &L) {
                         return fmt::format("E32Image is corrupt: the deflate body ends before {} bytes were decoded",
                                            L.uncompressed_size);
                     }},
        corrupt_case{"cut_off_bytepair_body", bytepair, [](e32_layout &L) { L.file.resize(L.file.size() - 40); },
                     [](const e32_layout &) {
                         // The body is two packed blocks, code first. Losing the last 40 bytes
                         // leaves the code block readable and breaks the data block.
                         return std::string("E32Image is corrupt: the byte-pair data block cannot be read whole");
                     }},
        corrupt_case{"bytepair_code_block_cut", bytepair, [](e32_layout &L) { L.file.resize(L.code_offset + 30); },
                     [](const e32_layout &) {
                         return std::string("E32Image is corrupt: the byte-pair code block cannot be read whole");
                     }},
        // Bodies that decode to less than the header states, or not at all:
        // a zero-filled remainder would pass for code and data.
        corrupt_case{"deflate_code_tables_invalid", deflate,
                     [](e32_layout &L) { std::fill_n(L.file.begin() + L.code_offset, 6, 0xFF); },
                     [](const e32_layout &) {
                         return std::string("E32Image is corrupt: the deflate body's code tables cannot be decoded");
                     }},
        corrupt_case{"deflate_stream_ends_early", deflate,
                     [](e32_layout &L) { patch_e32_u32(L, 124, L.uncompressed_size + 16); },
                     [](const e32_layout &L) {
                         // The stream is whole here, but the header asks for 16 bytes more than it
                         // holds. The message names the stated size.
                         return fmt::format("E32Image is corrupt: the deflate body ends before {} bytes were decoded",
                                            L.uncompressed_size + 16);
                     }},
        corrupt_case{"bytepair_code_block_short", bytepair,
                     [](e32_layout &L) { patch_e32_u32(L, 48, L.code_size + 16); },
                     [](const e32_layout &L) {
                         return fmt::format("E32Image is corrupt: the byte-pair code block yields {} of its {} bytes",
                                            L.code_size, L.code_size + 16);
                     }},
        corrupt_case{"bytepair_data_block_short", bytepair,
                     [](e32_layout &L) { patch_e32_u32(L, 124, L.uncompressed_size + 16); },
                     [](const e32_layout &L) {
                         // The data block covers everything after the code. With 100 uncompressed
                         // bytes and 60 of code it yields 40, and the patched header asks for 56.
                         const u32 data = L.uncompressed_size - L.code_size;
                         return fmt::format("E32Image is corrupt: the byte-pair data block yields {} of its {} bytes",
                                            data, data + 16);
                     }}),
    [](const auto &info) { return std::string(info.param.name); });

// A bad block costs only its own name or entries, not the image. The writes use image offsets on
// the file, which works only while the sample plan stores its body plain.
TEST(e32_imports, damaged_blocks_keep_what_was_read) {
    e32_spec plan = sample_e32_spec();
    e32_layout L = build_e32(plan);
    // First block's name offset far away: no name, entries still read.
    put_u32(L.file, L.import_offset + 4, 0x7FFFFFF0);
    // Second block claims more entries than the image holds.
    const u32 second = L.import_offset + 4 + 8 + 12;
    // The steps to the second block are the section's size word (4), the first block's header (8)
    // and three entries (12). The count is the second word of a block header. 0x40000000 entries
    // of 4 bytes make 2^32, which is 0 in 32 bits, so a narrow size check would accept them.
    put_u32(L.file, second + 4, 0x40000000);
    const auto img = parse(L.file);
    ASSERT_TRUE(img.has_value());
    ASSERT_EQ(img->import_blocks.size(), 2u);
    EXPECT_EQ(img->import_blocks[0].dll_name, "");
    EXPECT_EQ(img->import_blocks[0].imports, plan.imports[0].entries);
    // The claimed count is kept as read, so code that walks the entries must go by the vector's
    // size and not by number_of_imports.
    EXPECT_EQ(img->import_blocks[1].number_of_imports, 0x40000000);
    EXPECT_EQ(img->import_blocks[1].dll_name, "efsrv.dll");
    EXPECT_TRUE(img->import_blocks[1].imports.empty());
}

// A block's size tells where the next one starts, so after a bad size the rest of the section
// cannot be located and reading stops.
TEST(e32_relocations, damaged_blocks_keep_the_blocks_before) {
    struct reloc_case {
        const char *name;
        u32 second_block_size;
        std::size_t kept;
    };
    // A size includes the block's 8-byte header, and 2-byte entries fill the rest: 11 leaves 3
    // bytes, which is no whole number of entries, and 6 is less than the header itself.
    const reloc_case cases[] = {{"odd", 11, 1}, {"oversized", 0x10000, 1}, {"below_eight", 6, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        e32_layout L = build_e32(sample_e32_spec());
        // The section header takes 8 bytes, then a block opens with its base and its size. The
        // first block holds four words, so its size is 8 + 4 * 2 = 16 and the second begins 24
        // bytes into the section.
        const u32 first_size = get_u32(L.file, L.code_reloc_offset + 8 + 4);
        put_u32(L.file, L.code_reloc_offset + 8 + first_size + 4, c.second_block_size);
        const auto img = parse(L.file);
        ASSERT_TRUE(img.has_value());
        EXPECT_EQ(img->code_reloc_section.entries.size(), c.kept);
        EXPECT_EQ(img->data_reloc_section.entries.size(), 1u);
    }
    // A section of exactly 8 bytes has no blocks.
    e32_layout L = build_e32(sample_e32_spec());
    // Only the size word changes. The old blocks still follow it in the file and must not be
    // picked up.
    put_u32(L.file, L.code_reloc_offset, 8);
    const auto img = parse(L.file);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->code_reloc_section.num_relocs, 0u);
    EXPECT_TRUE(img->code_reloc_section.entries.empty());
}

// The zero offset has to be tested before the count, since 0x7FFFFFFF entries would fail the
// extent check and refuse the whole image.
TEST(e32_exports, offset_zero_skips_the_table) {
    e32_layout L = build_e32(sample_e32_spec());
    patch_e32_u32(L, 88, 0);
    patch_e32_u32(L, 92, 0x7FFFFFFF);
    const auto img = parse(L.file);
    ASSERT_TRUE(img.has_value());
    EXPECT_TRUE(img->exports.empty());
}

} // namespace
