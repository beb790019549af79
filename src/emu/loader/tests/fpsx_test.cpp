/*
 * Builds FPSX firmware files byte by byte, parses them and checks the head entries, the grouping
 * of blocks into runs, and the images taken out of them. Small helpers make entries, heads and
 * blocks, which are joined into one buffer and parsed from memory. The image tests pass the parsed
 * header together with a stream over the same file bytes, because the header tells where block
 * data lies and the stream supplies it. Two of them get their input from a generator and skip when
 * python3 is missing; the others need no outside tool.
 */
#include <loader/fpsx.h>
#include <loader/fpsx_images.h>
#include <loader/rofs.h>

#include "support/firmware_tools.h"
#include "support/log_capture.h"

#include <common/buffer.h>

#include <gtest/gtest.h>

using namespace tavrin;
using namespace tavrin::test;
using namespace tavrin::loader::firmware;

namespace {

using bytes = std::vector<u8>;

// Appends the value with its most significant byte first, so 0x1000 becomes 00 00 10 00.
void be32(bytes &b, u32 v) {
    for (int s = 24; s >= 0; s -= 8) {
        b.push_back(static_cast<u8>(v >> s));
    }
}

// Makes one entry: type, length, data. With large set the length takes two bytes, high byte first,
// so 300 is written as 01 2C. Without it only the low 8 bits of the size are kept, so longer data
// needs large, and the flag has to suit what the reader expects for that type.
bytes tlv(u8 type, const bytes &data, bool large = false) {
    bytes b = {type};
    if (large) {
        b.push_back(static_cast<u8>(data.size() >> 8));
    }
    b.push_back(static_cast<u8>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// The size field counts the 4 bytes of the entry count, the entries and the extra zero bytes, but
// not the leading 0xB2 or itself. An empty head is therefore 9 bytes long with a size of 4.
bytes head(const std::vector<bytes> &tlvs, u32 extra = 0) {
    bytes body;
    for (const auto &t : tlvs) {
        body.insert(body.end(), t.begin(), t.end());
    }
    bytes b = {0xB2};
    be32(b, static_cast<u32>(4 + body.size() + extra));
    be32(b, static_cast<u32>(tlvs.size()));
    b.insert(b.end(), body.begin(), body.end());
    b.resize(b.size() + extra, 0);
    return b;
}

// A block with a 0x17 header, or a 0x27 one when a description is given.
bytes block(char type, u32 location, u32 data_size, const std::string &description = {}) {
    bytes fields;
    u8 header_type = header_type_binary;
    if (description.empty()) {
        // These 6 bytes plus the size and location make 14, so with the 4 bytes before them and
        // the one after, a block of this kind takes 19 bytes ahead of its data.
        fields = {0, 1, 2, 3, 4, 1};
    } else {
        header_type = header_type_rofs_hash;
        fields.assign(20, 0x11);
        // The description has a fixed width of 12 bytes: a shorter one is filled up with zeros and
        // a longer one is cut.
        for (std::size_t i = 0; i < 12; i++) {
            fields.push_back(i < description.size() ? static_cast<u8>(description[i]) : 0);
        }
        fields.insert(fields.end(), {1, 2, 3, 4, 5});
    }
    be32(fields, data_size);
    be32(fields, location);
    bytes b = {static_cast<u8>(type), 0, header_type, static_cast<u8>(fields.size())};
    b.insert(b.end(), fields.begin(), fields.end());
    b.push_back(0xAA);
    // Data is padded to a multiple of 512, so 16 bytes take 512, 0x801 take 2560 and 0 take none.
    // The size field keeps the unpadded number.
    b.resize(b.size() + (data_size + 511) / 512 * 512, 0x5A);
    return b;
}

bytes cat(std::vector<bytes> parts) {
    bytes out;
    for (const auto &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

bytes written(const common::wo_growable_buf_stream &out) {
    const std::string text = out.content();
    return bytes(text.begin(), text.end());
}

// The stream ends with this call and some tests pass a temporary file, so the header has to stand
// on its own. Tests that need block data open another stream over the same bytes.
std::optional<fpsx_header> read(const bytes &file) {
    common::ro_buf_stream s(file.data(), file.size());
    return read_fpsx_header(s);
}

TEST(fpsx_head, entries_of_every_kind) {
    const bytes file = cat({head({tlv(0xC2, {'a', 'b', 0, 'c'}), tlv(0xE6, {0x12, 0x34}),
                                  tlv(0x12, {1, 2, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4}),
                                  tlv(0xE4, bytes(300, 7), true),
                                  tlv(0xEE, cat({{2}, tlv(0x01, {9}), tlv(0xC3, {'x', 0})}), true)}),
        block('T', 0x1000, 16)});
    log_capture log;
    const auto h = read(file);
    ASSERT_TRUE(h.has_value());
    ASSERT_EQ(h->tlvs.size(), 5u);
    // The cast to a reference throws if the entry has another type, so it checks the type too. The
    // trailing 'c' has no closing zero and yields no string.
    EXPECT_EQ(dynamic_cast<tlv_entry_string_collection &>(*h->tlvs[0]).strings, std::vector<std::string>{"ab"});
    // The two bytes 12 34 become the upper half of the 32-bit value.
    EXPECT_EQ(dynamic_cast<tlv_entry_time_since_epoch &>(*h->tlvs[1]).value, 0x12340000u);
    // Three single bytes come first, the third of them not checked here, then pairs of big-endian
    // words: 19 bytes give 3 + 2 * 8, hence the areas (1, 2) and (3, 4).
    const auto &erase = dynamic_cast<tlv_entry_erase_area_bb5 &>(*h->tlvs[2]);
    EXPECT_EQ(erase.value0, 1);
    EXPECT_EQ(erase.value1, 2);
    ASSERT_EQ(erase.areas.size(), 2u);
    EXPECT_EQ(erase.areas[1], std::make_pair(3u, 4u));
    EXPECT_EQ(h->tlvs[3]->length, 300);
    // The array's data opens with its child count, here 2, followed by complete entries of their
    // own.
    const auto &array = dynamic_cast<tlv_entry_array &>(*h->tlvs[4]);
    ASSERT_EQ(array.children.size(), 2u);
    EXPECT_EQ(array.children[0]->tlv_type, 0x01);
    EXPECT_EQ(dynamic_cast<tlv_entry_string_collection &>(*array.children[1]).strings[0], "x");
    EXPECT_EQ(h->image_type, fpsx_plain);
    // The count's own 4 bytes lie in the head's size too.
    EXPECT_TRUE(log.has("trace", "Unknown 4 skipped", "Loader"));
}

TEST(fpsx_head, unknown_tail_is_skipped) {
    log_capture log;
    const auto h = read(cat({head({tlv(0x01, {1})}, 4), block('T', 0, 1)}));
    ASSERT_TRUE(h.has_value());
    EXPECT_TRUE(log.has("trace", "Unknown 8 skipped", "Loader"));
    ASSERT_EQ(h->blocks.entries.size(), 1u);
    // Adds up to 35: 5 bytes of mark and size, 4 of count, 4 extra, 3 for the one entry, then the
    // block's 4 leading bytes, 14 of fields and the single byte before its data.
    EXPECT_EQ(h->blocks.entries[0].t_blocks[0].data_offset, 5u + 4 + 4 + 3 + 4 + 14 + 1);
}

// Arrays nest 16 deep at most; counts and lengths beyond the file refuse it.
TEST(fpsx_head, damaged_heads_refused) {
    auto nested = [](int depth) {
        bytes inner = tlv(0x01, {'x'});
        for (int i = 0; i < depth; i++) {
            // Each turn adds 4 bytes, a three-byte entry start and a child count of 1, so 16
            // levels put 64 bytes around the innermost entry.
            inner = tlv(0xEE, cat({{1}, inner}), true);
        }
        return head({inner});
    };
    log_capture log;
    EXPECT_TRUE(read(nested(16)).has_value());
    EXPECT_FALSE(read(nested(17)).has_value());
    // The count claims 0xFFFFFFFF entries while just two more bytes follow.
    bytes huge = {0xB2, 0, 0, 0, 8, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0};
    EXPECT_FALSE(read(huge).has_value());
    EXPECT_FALSE(read(head({tlv(0x12, {1, 2})})).has_value());
    // The entry still claims 40 bytes of data after its last one is removed.
    bytes cut = head({tlv(0xE4, bytes(40, 1), true)});
    cut.resize(cut.size() - 1);
    EXPECT_FALSE(read(cut).has_value());
    EXPECT_FALSE(read({0xB2, 0, 0}).has_value());
}

TEST(fpsx_blocks, runs_and_classification) {
    struct row {
        const char *what;
        bytes blocks;
        std::size_t runs;
        s32 type;
    };
    // A T block continues a run when it starts where the last one ended: 0x1000 + 0x800 is 0x1800,
    // so 0x1801 opens a second run and leaves the file unclassified. The description blocks have
    // size 0, which lets a T block at the same location follow them. The two Q rows differ only in
    // Q's location, and that alone changes the number of runs.
    const std::vector<row> rows = {
        {"contiguous T blocks", cat({block('T', 0x1000, 0x800), block('T', 0x1800, 16)}), 1, fpsx_plain},
        {"a gap", cat({block('T', 0x1000, 0x800), block('T', 0x1801, 16)}), 2, fpsx_unknown},
        {"] after T", cat({block('T', 0x1000, 0x800), block(']', 0x1000, 0, "ROFS")}), 2, fpsx_rofs},
        {"ROFX before ROFS", cat({block(']', 0x1000, 0, "ROFX"), block(']', 0x9000, 0, "ROFS")}), 2, fpsx_rofx},
        {"other block type joining", cat({block('T', 0x1000, 16), block('Q', 0x1000, 16), block('T', 0x1000, 16)}),
            2, fpsx_unknown},
        {"other block type apart", cat({block('T', 0x1000, 16), block('Q', 0x9000, 16), block('T', 0x1000, 16)}),
            3, fpsx_unknown},
        {"V joins", cat({block(']', 0x1000, 0, "MCUSW"), block('T', 0x1000, 0x200), block('V', 0x1200, 4)}), 1,
            fpsx_unknown},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        const auto h = read(cat({head({}), r.blocks}));
        ASSERT_TRUE(h.has_value());
        EXPECT_EQ(h->blocks.entries.size(), r.runs);
        EXPECT_EQ(h->image_type, r.type);
    }
    // rows.back() has to stay the MCUSW row, so new rows belong before it.
    const auto mcu = read(cat({head({}), rows.back().blocks}));
    ASSERT_NE(mcu->find_block_with_description("MCUSW"), nullptr);
    EXPECT_EQ(mcu->find_block_with_description("MCUSW")->v_blocks.size(), 1u);
    EXPECT_EQ(mcu->find_block_with_description("ROFS"), nullptr);
}

TEST(fpsx_blocks, damaged_blocks_end_the_list) {
    log_capture log;
    // The bytes 1C 08 are read low byte first, giving the 0x81C in the message, so a matching
    // header would hold 08 1C. The bad block ends the list, but the T block before it is kept and
    // the header is still returned.
    bytes h3a = {'T', 0, header_type_h3a, 17, 0, 0x1C, 0x08};
    h3a.resize(4 + 17 + 1, 0);
    auto h = read(cat({head({}), block('T', 0, 1), h3a}));
    ASSERT_TRUE(h.has_value());
    EXPECT_TRUE(log.has("error", "Unk2 BlockH3A != 0x1C08 (real value = 0x81C)", "Loader"));
    EXPECT_EQ(h->blocks.entries.size(), 1u);
    bytes unknown = {'T', 0, 0x99, 0};
    h = read(cat({head({}), unknown}));
    ASSERT_TRUE(h.has_value());
    EXPECT_TRUE(log.has("error", "Unrecognised block type 153", "Loader"));
    EXPECT_EQ(h->image_type, fpsx_unknown);
    bytes bad_check = block('T', 0, 16);
    // Byte 9 is the last of the six leading field bytes, after 4 bytes of block start. Changing it
    // from 1 to 2 is enough to have the block dropped.
    bad_check[9] = 2;
    EXPECT_TRUE(read(cat({head({}), bad_check}))->blocks.entries.empty());
}

// A 32 MiB file of 19-byte blocks without data would keep some two million
// block records, each several times its bytes: it is refused as corrupted.
TEST(fpsx_blocks, more_blocks_than_the_file_can_describe_are_refused) {
    const bytes one = block('T', 0, 0);
    bytes file = head({});
    while (file.size() < (32u << 20)) {
        file.insert(file.end(), one.begin(), one.end());
    }
    log_capture log;
    EXPECT_FALSE(read(file).has_value());
    EXPECT_TRUE(log.has("error", "FPSX file holds more blocks than it can describe", "Loader"));
    // A thousand of them are an ordinary file.
    file.resize(head({}).size() + 1000 * one.size());
    const auto h = read(file);
    ASSERT_TRUE(h.has_value());
    // With location 0 and size 0 each block starts where the one before ended, so all thousand
    // fall into one run.
    EXPECT_EQ(h->blocks.entries.front().t_blocks.size(), 1000u);
}

// A core file's CORE run: a first block of 2048 bytes and a second of 8192
// give a 5120-byte image, the ROM's bytes exactly.
TEST(fpsx_images, core_image_drops_the_loader_bytes) {
    if (const auto missing = missing_tools({"python3"}); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    for (const u32 rom_size : {5120u, 40000u}) {
        SCOPED_TRACE(rom_size);
        scratch s;
        bytes rom(rom_size);
        for (u32 i = 0; i < rom_size; i++) {
            // Since 13 is odd, the pattern repeats only every 256 bytes, so a wrongly cut start
            // shows up in the comparison unless it is off by a multiple of 256.
            rom[i] = static_cast<u8>(i * 13 + 1);
        }
        write_file(s.work("rom.img"), rom);
        ASSERT_TRUE(run_generator({"fpsx-core", s.work("core.fpsx"), "--rom", s.work("rom.img")}));
        const bytes file = read_file(s.work("core.fpsx"));
        const auto h = read(file);
        ASSERT_TRUE(h.has_value());
        EXPECT_EQ(h->image_type, fpsx_core);
        EXPECT_EQ(h->tlvs.size(), 6u);
        common::ro_buf_stream in(file.data(), file.size());
        common::wo_growable_buf_stream out;
        EXPECT_EQ(write_core_image(*h, in, out), image_result::written);
        EXPECT_EQ(written(out), rom);
        int calls = 0;
        common::wo_growable_buf_stream cancelled;
        // The callback says no on its first call and yes from the second on, so the writer has to
        // ask at least twice even for the small ROM. The input stream was already used by the full
        // write and is not rewound here.
        EXPECT_EQ(write_core_image(*h, in, cancelled, [&] { return ++calls > 1; }), image_result::cancelled);
    }
}

// Partition files: the run named by the description (or the single run of a
// plain file) from its first non-zero byte, which for a ROFS partition is
// the image the ROFS reader extracts.
TEST(fpsx_images, partition_images_round_trip) {
    if (const auto missing = missing_tools({"python3"}); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    struct row {
        const char *description;
        s32 type;
    };
    // The type does not decide whether an image can be written: the MCUSW file counts as unknown
    // and still has to give its partition back.
    for (const row r : {row{"ROFS", fpsx_rofs}, row{"ROFX", fpsx_rofx}, row{"MCUSW", fpsx_unknown}, row{"plain", fpsx_plain}}) {
        SCOPED_TRACE(r.description);
        scratch s;
        ASSERT_TRUE(run_generator({"tree", s.work("tree")}));
        ASSERT_TRUE(run_generator({"rofs", s.work("p.rofs")}));
        ASSERT_TRUE(run_generator({"fpsx-partition", s.work("p.fpsx"), "--image", s.work("p.rofs"), "--description",
            r.description}));
        const bytes file = read_file(s.work("p.fpsx"));
        const auto h = read(file);
        ASSERT_TRUE(h.has_value());
        EXPECT_EQ(h->image_type, r.type);
        common::ro_buf_stream in(file.data(), file.size());
        common::wo_growable_buf_stream out;
        ASSERT_EQ(write_partition_image(*h, in, out), image_result::written);
        const bytes image = written(out);
        EXPECT_EQ(image, read_file(s.work("p.rofs")));
        common::ro_buf_stream rofs(image.data(), image.size());
        ASSERT_TRUE(loader::dump_rofs_system(rofs, host_path(s.target())));
        EXPECT_EQ(read_tree(s.target()), read_tree(s.work("tree")));
    }
}

// The view the installer extracts from reads as the written image does, at
// any position and in reads of any size across the blocks' edges (small
// reads from its window, large ones straight from the file); seeks stay
// within the image. A zero block and the zeros opening the next one are not
// part of it.
TEST(fpsx_images, partition_view_reads_as_the_written_image) {
    const std::vector<u32> sizes = {600, 700, 1000, 70000, 300};
    std::vector<bytes> parts = {head({}), block(']', 0x1000, 0, "ROFS")};
    u32 location = 0x1000;
    for (const u32 size : sizes) {
        parts.push_back(block('T', location, size));
        location += size;
    }
    bytes file = cat(parts);
    // This first parse is only for finding each block's data, as padding spreads the blocks out:
    // 600 bytes take 1024 in the file. The bytes are then overwritten in place and the file is
    // parsed again.
    const auto shape = read(file);
    ASSERT_TRUE(shape.has_value());
    const auto &blocks = shape->blocks.entries.front().t_blocks;
    ASSERT_EQ(blocks.size(), sizes.size());
    bytes image;
    for (std::size_t k = 0; k < blocks.size(); k++) {
        for (u32 i = 0; i < sizes[k]; i++) {
            const bool zero = k == 0 || (k == 1 && i < 16);
            // The pattern stays within 1 to 255, so the first non-zero byte is exactly byte 16 of
            // the second block. The k * 31 term gives each block a different start, which exposes
            // mixed-up blocks.
            file[blocks[k].data_offset + i] = zero ? 0 : static_cast<u8>(1 + (i * 7 + k * 31) % 255);
            if (!zero) {
                image.push_back(file[blocks[k].data_offset + i]);
            }
        }
    }
    const auto h = read(file);
    ASSERT_TRUE(h.has_value());
    common::ro_buf_stream in(file.data(), file.size());
    common::wo_growable_buf_stream out;
    ASSERT_EQ(write_partition_image(*h, in, out), image_result::written);
    ASSERT_EQ(written(out), image);

    auto view = partition_image(*h, in);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->size(), image.size());
    // The image has 684 + 1000 + 70000 + 300 = 71984 bytes, with edges at 684, 1684 and 71684. The
    // positions sit on both sides of the first two edges, just before the third, and on the last
    // byte.
    for (const u64 at : {u64{0}, u64{5}, u64{683}, u64{684}, u64{1683}, u64{1684}, u64{40000}, u64{71683}, u64{image.size() - 1}}) {
        for (const u64 n : {u64{1}, u64{8}, u64{32}, u64{4096}, u64{65536}, u64{100000}}) {
            SCOPED_TRACE(testing::Message() << "at " << at << ", " << n << " bytes");
            view->seek(static_cast<s64>(at), common::seek_where::beg);
            bytes got(n);
            // A read past the end is shortened, not refused: 4096 bytes asked for at 71683 give
            // 301.
            const u64 expected = std::min<u64>(n, image.size() - at);
            ASSERT_EQ(view->read(got.data(), n), expected);
            got.resize(expected);
            EXPECT_TRUE(std::equal(got.begin(), got.end(), image.begin() + static_cast<std::ptrdiff_t>(at)));
            EXPECT_EQ(view->tell(), at + expected);
            EXPECT_EQ(view->left(), image.size() - at - expected);
        }
    }
    view->seek(-10, common::seek_where::end);
    EXPECT_EQ(view->tell(), image.size() - 10);
    view->seek(-4, common::seek_where::cur);
    EXPECT_EQ(view->tell(), image.size() - 14);
    // A target before the start is clamped to 0. One past the end leaves nothing to read, and
    // running out of data that way must not make the stream invalid.
    view->seek(-1, common::seek_where::beg);
    EXPECT_EQ(view->tell(), 0u);
    view->seek(100, common::seek_where::end);
    u8 byte = 0;
    EXPECT_EQ(view->read(&byte, 1), 0u);
    EXPECT_EQ(view->left(), 0u);
    EXPECT_TRUE(view->valid());
}

TEST(fpsx_images, cut_block_data_fails) {
    // 4096 is a multiple of 512, so the block has no padding and the 100 bytes taken off the end
    // are real data. The header still parses; the loss counts only once an image is asked for.
    const bytes file = cat({head({}), block(']', 0x1000, 0, "ROFS"), block('T', 0x1000, 4096)});
    const auto h = read(bytes(file.begin(), file.end() - 100));
    ASSERT_TRUE(h.has_value());
    const bytes cut(file.begin(), file.end() - 100);
    common::ro_buf_stream in(cut.data(), cut.size());
    common::wo_growable_buf_stream out;
    log_capture log;
    EXPECT_EQ(write_partition_image(*h, in, out), image_result::failed);
    EXPECT_FALSE(partition_image(*h, in).has_value());
}

} // namespace
