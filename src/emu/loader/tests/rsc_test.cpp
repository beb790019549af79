/*
 * Checks the resource file reader against images made in memory by the builders in
 * image_builder.h. A test fills a spec, builds the bytes, opens them through loader::rsc_file and
 * compares what read returns for resource numbers that start at 1. Damaged files are made by
 * patching words of a built image or by filling a buffer by hand; the reader must then give empty
 * or bounded results. Where a message matters, a log_capture has to be alive before the call that
 * logs it. The last test covers the string helper, which works on a chunkyseri and needs no file.
 */
#include <loader/rsc.h>

#include "support/image_builder.h"
#include "support/log_capture.h"

#include <common/buffer.h>
#include <common/chunkyseri.h>

#include <gtest/gtest.h>

using namespace tavrin;
using namespace tavrin::test;

namespace {

// The stream is gone when this returns, and a file passed as a temporary soon after, yet the tests
// go on reading from the result. The reader must therefore take over all it needs while it is
// constructed.
loader::rsc_file open(const bytes &file) {
    common::ro_buf_stream s(file.data(), file.size());
    return loader::rsc_file(&s);
}

bytes text_bytes(const char *s) {
    return bytes(s, s + std::strlen(s));
}

dict_item lit(const char *s) {
    return dict_item{false, 0, text_bytes(s)};
}

// Entries count from 0, unlike resource numbers: ref(0) is the first dictionary entry.
dict_item ref(int entry) {
    return dict_item{true, entry, {}};
}

// ------------------------------------------------------------ 0x101F4A6B

TEST(rsc_4a6b, plain_resources_by_number) {
    rsc_4a6b_spec plan;
    plan.uid2 = 0x101F8021;
    plan.resources = {{text_bytes("first"), {}}, {text_bytes("second!"), {}}, {bytes{1, 2, 3}, {}}};
    auto rsc = open(build_rsc_4a6b(plan));
    EXPECT_EQ(rsc.get_total_resources(), 3);
    EXPECT_EQ(rsc.get_uid(1), loader::rsc_uid_compressed_unicode);
    EXPECT_EQ(rsc.get_uid(2), 0x101F8021u);
    // The test leaves uid3 alone, so this is the value the spec starts with. Positions past the
    // third give 0.
    EXPECT_EQ(rsc.get_uid(3), 0x10005678u);
    EXPECT_EQ(rsc.get_uid(4), 0u);
    EXPECT_EQ(rsc.read(1), text_bytes("first"));
    EXPECT_EQ(rsc.read(2), text_bytes("second!"));
    EXPECT_EQ(rsc.read(3), (bytes{1, 2, 3}));
    log_capture log;
    EXPECT_TRUE(rsc.read(4).empty());
    EXPECT_TRUE(rsc.read(0).empty());
    EXPECT_TRUE(log.has("error", "RSC file doesn't own the resource id: 0x4", "Loader"));
}

// The signature takes resource number 1, so "a" is number 2 and "bb" number 3. An id that carries
// the base is refused until confirm_signature has read it; then 0x12003 less the base 0x12000 is
// number 3. A bare 3 still works, and 0x13003 fails because its upper part is another base.
TEST(rsc_4a6b, signature_sets_the_id_base) {
    rsc_4a6b_spec plan;
    plan.signature = true;
    plan.id_base = 0x00012000;
    plan.resources = {{text_bytes("a"), {}}, {text_bytes("bb"), {}}};
    auto rsc = open(build_rsc_4a6b(plan));
    log_capture log;
    EXPECT_TRUE(rsc.read(0x00012003).empty());
    EXPECT_TRUE(log.has("error", "RSC file doesn't own the resource id: 0x12003", "Loader"));
    EXPECT_TRUE(rsc.confirm_signature());
    EXPECT_EQ(rsc.read(0x00012003), text_bytes("bb"));
    EXPECT_EQ(rsc.read(3), text_bytes("bb"));
    EXPECT_TRUE(rsc.read(0x00013003).empty());

    // A first resource of 12 bytes is not taken for a signature.
    rsc_4a6b_spec longer;
    longer.resources = {{bytes(12, 1), {}}};
    auto other = open(build_rsc_4a6b(longer));
    EXPECT_FALSE(other.confirm_signature());
}

// Runs alternate between Unicode and 8-bit data, Unicode first. Two 8-bit runs in a row therefore
// need an empty Unicode run between them, and a resource that starts with 8-bit data needs one in
// front. The accented letters fit in Latin-1 while U+4E2D does not, so the text decoder has to
// leave its single-byte form.
TEST(rsc_4a6b, compressed_unicode_runs) {
    rsc_4a6b_spec plan;
    const std::vector<rsc_run> runs = {{true, u"Hello", {}},
                                       {false, {}, bytes{7, 8, 9}},
                                       {true, u"\u00e9t\u00e9 \u4e2d", {}},
                                       {false, {}, bytes{1}},
                                       {true, u"", {}},
                                       {false, {}, bytes{2, 3}}};
    const std::vector<rsc_run> odd = {{true, u"", {}}, {false, {}, bytes{5}}, {true, u"AB", {}}};
    plan.resources = {{{}, runs}, {text_bytes("raw"), {}}, {{}, odd}};
    auto rsc = open(build_rsc_4a6b(plan));
    EXPECT_EQ(rsc.read(1), expected_runs(runs));
    EXPECT_EQ(rsc.read(2), text_bytes("raw"));
    // One byte of 8-bit data, then 0xAB to realign the Unicode text.
    EXPECT_EQ(rsc.read(3), (bytes{5, 0xAB, 'A', 0, 'B', 0}));
}

// A length of 300 does not fit in one byte, so the reader must understand the longer prefix on
// both kinds of run. The 200 letters come back as UTF-16, two bytes each, 400 in all.
TEST(rsc_4a6b, long_run_length_prefix) {
    rsc_4a6b_spec plan;
    const std::u16string text(200, u'x');
    const std::vector<rsc_run> runs = {{true, text, {}}};
    plan.resources = {{{}, {{true, u"", {}}, {false, {}, bytes(300, 0x42)}}}, {{}, runs}};
    auto rsc = open(build_rsc_4a6b(plan));
    EXPECT_EQ(rsc.read(1), bytes(300, 0x42));
    EXPECT_EQ(rsc.read(2), expected_runs(runs));
}

TEST(rsc_4a6b, resource_larger_than_the_buffer) {
    rsc_4a6b_spec plan;
    plan.resources = {{text_bytes("0123456789"), {}}};
    bytes file = build_rsc_4a6b(plan);
    put_u16(file, 17, 3); // largest size claimed: 3, so the buffer holds 4
    auto rsc = open(file);
    log_capture log;
    // The result keeps the resource's own size of 10: the 4 bytes that fit, then six zeros.
    EXPECT_EQ(rsc.read(1), (bytes{'0', '1', '2', '3', 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(log.has("warning",
                        "Size of resource is larger than maximum size decompress buffer container can hold, truncing "
                        "down (4 vs 10)",
                        "Loader"));
}

TEST(rsc_4a6b, hostile_index_stays_inside) {
    rsc_4a6b_spec plan;
    plan.resources = {{text_bytes("abc"), {}}, {text_bytes("def"), {}}};
    bytes file = build_rsc_4a6b(plan);
    // The last two bytes of the file hold the offset of the index, low byte first: 0x34 0x12 would
    // mean 0x1234.
    const u16 index_at = static_cast<u16>(file[file.size() - 2] | (file[file.size() - 1] << 8));
    put_u16(file, index_at, 0xFFF0); // first entry far past the data
    auto rsc = open(file);
    EXPECT_TRUE(rsc.read(1).empty());
    // Index offset past the end of the file.
    put_u16(file, file.size() - 2, 0xFFFF);
    auto none = open(file);
    EXPECT_EQ(none.get_total_resources(), 0);
}

// ------------------------------------------------------------ 0x101F5010

TEST(rsc_5010, dictionary_references_nest) {
    // Resource 1 expands in order: entry 1 is entry 0 plus "cat", giving "the cat", then " sat on
    // ", "the ", "mat" and "!". An empty resource is still counted in the total.
    rsc_5010_spec plan;
    plan.bits_per_index = 3;
    plan.dictionary = {{lit("the ")}, {ref(0), lit("cat")}, {lit("!")}};
    plan.resources = {{ref(1), lit(" sat on "), ref(0), lit("mat"), ref(2)},
                      {lit("long literal run of many bytes")},
                      {}};
    auto rsc = open(build_rsc_5010(plan));
    ASSERT_EQ(rsc.get_total_resources(), 3);
    EXPECT_EQ(rsc.get_uid(1), loader::rsc_uid_dictionary);
    EXPECT_EQ(rsc.read(1), text_bytes("the cat sat on the mat!"));
    EXPECT_EQ(rsc.read(2), text_bytes("long literal run of many bytes"));
    EXPECT_TRUE(rsc.read(3).empty());
}

// With these widths a reference seldom ends on a byte boundary, so what follows it starts in the
// middle of a byte; a width of 9 or 10 cannot fit in one byte at all. Entry 2 is made of the other
// two, so resource 1 reads "ab", "cdefghijkl", "x", "cdefghijkl", "yz".
TEST(rsc_5010, unaligned_index_widths) {
    for (int width : {4, 5, 7, 9, 10}) {
        SCOPED_TRACE(width);
        rsc_5010_spec plan;
        plan.bits_per_index = width;
        plan.dictionary = {{lit("ab")}, {lit("cdefghijkl")}, {ref(0), ref(1)}};
        plan.resources = {{ref(2), lit("x"), ref(1), lit("yz")}};
        auto rsc = open(build_rsc_5010(plan));
        EXPECT_EQ(rsc.read(1), text_bytes("abcdefghijklxcdefghijklyz"));
    }
}

// The bitmap tells which resources hold compressed Unicode. Stored as resource 0 it raises the
// total from 2 to 3, but the numbers passed to read stay the same.
TEST(rsc_5010, unicode_bitmap_inline_and_as_resource_zero) {
    for (bool as_resource : {false, true}) {
        SCOPED_TRACE(as_resource);
        rsc_5010_spec plan;
        plan.bitmap_as_resource0 = as_resource;
        // Run "Hi" (SCSU: 2 bytes), then an 8-bit run of 1 byte.
        bytes unicode_raw = {2, 'H', 'i', 1, 0x77};
        // The length byte 2 and the "H" come from the dictionary, the "i" from the resource. The
        // references must be expanded before the runs are decoded, or the first run would be cut
        // in the middle.
        plan.dictionary = {{dict_item{false, 0, bytes{2, 'H'}}}};
        plan.resources = {{lit("plain")}, {ref(0), dict_item{false, 0, bytes{'i', 1, 0x77}}}};
        plan.unicode = {false, true};
        auto rsc = open(build_rsc_5010(plan));
        EXPECT_EQ(rsc.get_total_resources(), as_resource ? 3 : 2);
        EXPECT_EQ(rsc.read(1), text_bytes("plain"));
        EXPECT_EQ(rsc.read(2), (bytes{'H', 0, 'i', 0, 0x77}));
    }
}

// Entries 0 and 1 refer to each other. The read drops everything, even the "a" and "b" met on the
// way, while a resource that does not touch the loop still reads.
TEST(rsc_5010, self_reference_ends_with_an_error) {
    rsc_5010_spec plan;
    plan.dictionary = {{lit("a"), ref(1)}, {lit("b"), ref(0)}};
    plan.resources = {{ref(0)}, {lit("fine")}};
    auto rsc = open(build_rsc_5010(plan));
    log_capture log;
    EXPECT_TRUE(rsc.read(1).empty());
    EXPECT_TRUE(log.has("error", "RSC dictionary entry 0 refers back into itself", "Loader")) << log.text();
    EXPECT_EQ(rsc.read(2), text_bytes("fine"));
}

// Opening such a file must succeed; the failure shows at the read. The message counts resources
// from 0, so read(1) reports resource 0.
TEST(rsc_5010, dictionary_that_cannot_be_located_reads_empty) {
    rsc_5010_spec plan;
    plan.dictionary = {{lit("a")}};
    plan.resources = {{ref(0), lit("b")}};
    bytes file = build_rsc_5010(plan);
    put_u16(file, 19, 0x7000); // far more dictionary entries than the data holds
    log_capture log;
    auto rsc = open(file);
    EXPECT_TRUE(rsc.read(1).empty());
    EXPECT_TRUE(log.has("error", "RSC dictionary cannot be located, resource 0 reads as empty", "Loader"))
        << log.text();
}

TEST(rsc_5010, reference_past_the_dictionary_and_run_that_does_not_fit) {
    rsc_5010_spec plan;
    plan.dictionary = {{lit("a")}};
    plan.resources = {{ref(5)}, {lit("0123456789")}};
    bytes file = build_rsc_5010(plan);
    log_capture log;
    auto rsc = open(file);
    EXPECT_TRUE(rsc.read(1).empty());
    EXPECT_TRUE(log.has("error", "RSC resource 0 refers to dictionary entry 5 that is not there", "Loader"));
    put_u16(file, 17, 4); // buffer of 5 bytes
    auto small = open(file);
    // The run of 10 bytes does not fit in 5, and the result is empty. This differs from the
    // 0x101F4A6B reader, which keeps the part that fits.
    EXPECT_TRUE(small.read(2).empty());
}

// ------------------------------------------------------------ legacy plain

TEST(rsc_plain, resources_and_range) {
    for (bool flag : {false, true}) {
        SCOPED_TRACE(flag);
        rsc_plain_spec plan;
        plan.flag_bit = flag;
        plan.resources = {text_bytes("one"), text_bytes("two2"), {}};
        const bytes file = build_rsc_plain(plan);
        // Three resources need four two-byte entries, since a resource ends where the next entry
        // begins and the last one needs an end as well. The lowest bit of the word is the flag, so
        // it is masked out.
        EXPECT_EQ(file[2] & ~1, 8); // index word 8: four entries
        auto rsc = open(file);
        EXPECT_EQ(rsc.get_total_resources(), 3);
        EXPECT_EQ(rsc.get_uid(2), 0u);
        // This layout has no signature or UIDs to check: confirming succeeds and the UID reads as
        // 0.
        EXPECT_TRUE(rsc.confirm_signature());
        EXPECT_EQ(rsc.read(1), text_bytes("one"));
        EXPECT_EQ(rsc.read(2), text_bytes("two2"));
        EXPECT_TRUE(rsc.read(3).empty());
        EXPECT_TRUE(rsc.read(0).empty());
        EXPECT_TRUE(rsc.read(4).empty());
        auto *legacy = dynamic_cast<loader::rsc_file_legacy *>(rsc.impl());
        ASSERT_NE(legacy, nullptr);
        EXPECT_EQ(legacy->layout, flag ? 1 : 0);
    }
}

TEST(rsc_plain, entries_outside_data_yield_nothing) {
    rsc_plain_spec plan;
    plan.resources = {text_bytes("one"), text_bytes("two")};
    bytes file = build_rsc_plain(plan);
    const u16 index_at = static_cast<u16>(file[0] | (file[1] << 8));
    // Entries are two bytes, so offset 4 is the third one, the end of resource 2. Resource 1 uses
    // the first two and must still read.
    put_u16(file, index_at + 4, 0x7FF0); // the second resource ends far away
    auto rsc = open(file);
    EXPECT_EQ(rsc.read(1), text_bytes("one"));
    EXPECT_TRUE(rsc.read(2).empty());
    // An index word of 0 gives no resources, not 65535.
    put_u16(file, 2, 0);
    EXPECT_EQ(open(file).get_total_resources(), 0);
}

// Each file breaks one rule of the tables, and the logged reason must name that rule. Refusal
// covers the file as a whole, so no resource is left readable.
TEST(rsc_legacy, damaged_tables_read_as_no_resources) {
    struct damaged {
        const char *name;
        bytes file;
        const char *why;
    };
    // 112 bytes whose index word claims 2,066 resources at an index the
    // file cannot hold.
    bytes short_index(112, 0x11);
    put_u16(short_index, 0, 80);
    put_u16(short_index, 2, 0x1026);
    // The two words at the front take 4 bytes, so an index at offset 2 would overlap them.
    bytes header_index(64, 0);
    put_u16(header_index, 0, 2);
    put_u16(header_index, 2, 8);
    // An index at 0x7000 in 64 bytes is reported as missing data, not as a bad index, because the
    // data ahead of the index is what runs out first.
    bytes cut_data(64, 0);
    put_u16(cut_data, 0, 0x7000);
    put_u16(cut_data, 2, 8);
    bytes calypso(40, 0);
    put_u16(calypso, 0, 4);
    put_u16(calypso, 2, 500);
    put_u16(calypso, 6, 20);
    const damaged cases[] = {
        {"index past the end", short_index, "its resource index cannot be read"},
        {"index inside the header", header_index, "its index lies inside its header"},
        {"data past the end", cut_data, "its resource data is cut short"},
        {"calypso index past the end", calypso, "its resource index cannot be read"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log_capture log;
        auto rsc = open(c.file);
        EXPECT_EQ(rsc.get_total_resources(), 0);
        EXPECT_TRUE(rsc.read(1).empty());
        const std::string message = std::string("Legacy RSC file refused: ") + c.why + ", it holds no resources";
        EXPECT_TRUE(log.has("error", message, "Loader")) << log.text();
    }
}

// ------------------------------------------------------------ calypso

TEST(rsc_calypso, items_and_nested_dictionary) {
    // Entry 1 is entry 0 plus "ner", so resource 3 begins with "inner". The literals range from
    // one letter to a long run to exercise different item lengths.
    rsc_calypso_spec plan;
    plan.bits_per_index = 3;
    plan.dictionary = {{lit("in")}, {ref(0), lit("ner")}, {lit("xy")}};
    plan.resources = {{lit("A")},
                      {lit("12345")},
                      {ref(1), lit(" "), ref(2), lit(" and a much longer literal run")},
                      {lit("Qz"), ref(0)}};
    const bytes file = build_rsc_calypso(plan);
    auto rsc = open(file);
    ASSERT_EQ(rsc.get_total_resources(), 4);
    EXPECT_EQ(rsc.read(1), text_bytes("A"));
    EXPECT_EQ(rsc.read(2), text_bytes("12345"));
    EXPECT_EQ(rsc.read(3), text_bytes("inner xy and a much longer literal run"));
    EXPECT_EQ(rsc.read(4), text_bytes("Qzin"));
    EXPECT_TRUE(rsc.read(5).empty());
    EXPECT_TRUE(rsc.read(0).empty());

    auto *legacy = dynamic_cast<loader::rsc_file_legacy *>(rsc.impl());
    ASSERT_NE(legacy, nullptr);
    EXPECT_EQ(legacy->layout, 2);
    // Bits 1 0 then 0x41, least significant bit first: the first resource.
    EXPECT_EQ(legacy->data[0] & 0x3, 0x1);
    // The pair holds the value and the position after it: 8 bits read from position 2 end at 10.
    // More than 16 bits at once gives no value, and so does a read that starts 3 bits before the
    // end and wants 8. Zero bits are allowed and give 0.
    const auto bits = legacy->read_bits(2, 8);
    ASSERT_TRUE(bits.has_value());
    EXPECT_EQ(bits->first, 'A');
    EXPECT_EQ(bits->second, 10);
    EXPECT_FALSE(legacy->read_bits(0, 17).has_value());
    EXPECT_EQ(legacy->read_bits(0, 0)->first, 0);
    EXPECT_FALSE(legacy->read_bits(8 * static_cast<s32>(legacy->data.size()) - 3, 8).has_value());
}

// Here a looping reference adds nothing and the rest is kept, unlike in the 0x101F5010 reader.
// Resource 1 gives "a", skips the inner reference and adds "!". Resource 2 goes from entry 1 to
// entry 2 and stops on the way back, giving "bc".
TEST(rsc_calypso, dictionary_referring_to_itself_ends) {
    rsc_calypso_spec plan;
    plan.bits_per_index = 2;
    plan.dictionary = {{lit("a"), ref(0)}, {lit("b"), ref(2)}, {lit("c"), ref(1)}};
    plan.resources = {{ref(0), lit("!")}, {ref(1)}, {ref(3)}};
    auto rsc = open(build_rsc_calypso(plan));
    log_capture log;
    EXPECT_EQ(rsc.read(1), text_bytes("a!"));
    EXPECT_EQ(rsc.read(2), text_bytes("bc"));
    // Entry 3 is past the dictionary: nothing.
    EXPECT_TRUE(rsc.read(3).empty());
    EXPECT_NE(log.text().find("refers back into itself"), std::string::npos);
}

TEST(rsc_calypso, positions_outside_the_block_yield_nothing) {
    rsc_calypso_spec plan;
    plan.dictionary = {{lit("d")}};
    plan.resources = {{lit("abc")}, {lit("def")}};
    bytes file = build_rsc_calypso(plan);
    const u16 index_at = static_cast<u16>(file[6] | (file[7] << 8));
    put_u16(file, index_at + 2, 0x7000); // resource 1 ends far past the block
    auto rsc = open(file);
    const auto out = rsc.read(1);
    // Just the size is checked, since the bits after the real end may still decode to something;
    // the bogus end must not produce a long result.
    EXPECT_LE(out.size(), 16u);
}

// ------------------------------------------------------------ front, strings

TEST(rsc_front, stream_too_short_has_no_reader) {
    const bytes three{1, 2, 3};
    auto rsc = open(three);
    log_capture log;
    EXPECT_TRUE(rsc.read(1).empty());
    EXPECT_EQ(rsc.get_total_resources(), 0);
    EXPECT_EQ(rsc.get_uid(1), 0u);
    EXPECT_FALSE(rsc.confirm_signature());
    // One line for each of the four calls above. The capture starts after open, so a message from
    // opening would not count here.
    EXPECT_EQ(log.lines().size(), 4u);
    EXPECT_TRUE(log.has("error", "RSC implementation has not been created!", "Loader"));
}

// A length byte at an even position leaves the text at an odd one, so a pad byte follows it: 2,
// pad, then two letters of two bytes make 6. The same function reads, measures and writes,
// according to the mode of the chunkyseri.
TEST(rsc_string, reads_with_a_pad_byte_and_round_trips) {
    bytes raw{2, 0, 'A', 0, 'B', 0};
    common::chunkyseri reader(raw.data(), raw.size(), common::seri_mode::read);
    std::u16string s;
    loader::absorb_resource_string(reader, s);
    EXPECT_EQ(s, u"AB");
    EXPECT_EQ(reader.size(), 6u);

    std::u16string text = u"Caption";
    common::chunkyseri measure(nullptr, 0, common::seri_mode::measure);
    loader::absorb_resource_string(measure, text);
    // The length byte and its pad, then 7 letters of 2 bytes. The measured size must equal what
    // the write pass needs, as the buffer is allocated from it.
    EXPECT_EQ(measure.size(), 2u + 14u);
    bytes out(measure.size());
    common::chunkyseri writer(out.data(), out.size(), common::seri_mode::write);
    loader::absorb_resource_string(writer, text);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[1], 0);
    common::chunkyseri back(out.data(), out.size(), common::seri_mode::read);
    std::u16string again;
    loader::absorb_resource_string(back, again);
    EXPECT_EQ(again, text);

    // Empty string: one byte, no pad.
    bytes zero{0, 9};
    common::chunkyseri z(zero.data(), zero.size(), common::seri_mode::read);
    // Starts out non-empty to show that reading a zero length clears the string.
    std::u16string e = u"x";
    loader::absorb_resource_string(z, e);
    EXPECT_TRUE(e.empty());
    EXPECT_EQ(z.size(), 1u);
}

} // namespace
