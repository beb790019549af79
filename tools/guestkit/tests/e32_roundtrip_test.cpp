// Images written by the kit read back through the loader's E32 reader.
#include <guestkit/e32.h>
#include <guestkit/output.h>

#include <common/buffer.h>
#include <common/crypt.h>
#include <loader/e32img.h>

#include <support/log_capture.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>

using namespace tavrin;
using namespace tavrin::guestkit;

namespace {

// Picks the code bytes and how much surrounds them. The bare kind shares the byte formula of full
// but is 64 bytes long and has no data, imports, exports or relocations, so it exercises empty
// sections.
enum class corpus { full, random_code, repetitive, bare };

// The result becomes part of a test name through case_name, so each string must differ from the
// others and hold only letters, digits or underscores, as GoogleTest demands.
const char *corpus_name(corpus c) {
    switch (c) {
    case corpus::full:
        return "full";
    case corpus::random_code:
        return "random";
    case corpus::repetitive:
        return "repetitive";
    default:
        return "bare";
    }
}

// Text over two 4 KiB pages, data with pointers, imports, exports and
// relocation blocks with odd and even entry counts.
e32_content make_content(corpus kind) {
    e32_content c;
    c.uid2 = 0x100039CE;
    c.uid3 = 0xE1234567;
    c.code_base = 0x8000;
    c.data_base = 0x400000;
    c.entry = 0x8010;
    // The seed is fixed and the standard defines the mt19937 sequence, so each call yields the
    // same content. A failing random case can therefore be repeated exactly.
    std::mt19937 rng(1234);
    // 9000 is 0x2328, so the code reaches into a third 4 KiB page, and the relocation at 0x2000
    // below still falls inside it.
    const std::size_t code_size = kind == corpus::bare ? 64 : 9000;
    c.code.resize(code_size);
    for (std::size_t i = 0; i < code_size; ++i) {
        switch (kind) {
        case corpus::random_code:
            c.code[i] = static_cast<u8>(rng());
            break;
        case corpus::repetitive:
            // The index stays in 0 to 3, so the terminating null of the literal never enters the
            // code.
            c.code[i] = static_cast<u8>("\x01\x20\xA0\xE3"[i % 4]);
            break;
        default:
            // The shift term changes every eight bytes, which breaks up the plain multiples of 37.
            // For i = 8 this is 0x128 ^ 1 = 0x129, stored as 0x29.
            c.code[i] = static_cast<u8>((i * 37) ^ (i >> 3));
        }
    }
    // Leaving here keeps the remaining fields at the defaults of e32_content. The entry at 0x8010
    // is still valid, being offset 0x10 of 64 bytes.
    if (kind == corpus::bare) {
        return c;
    }
    // Forty bytes hold both data relocations set below, at offsets 0 and 8. The values run from 1
    // to 40, so no data byte can be mistaken for zero fill.
    c.data.resize(40);
    for (std::size_t i = 0; i < c.data.size(); ++i) {
        c.data[i] = static_cast<u8>(i + 1);
    }
    c.bss_size = 32;
    // These must lie inside the code: 0x9000 is offset 0x1000 of 0x2328. The odd 0x8041 is how ARM
    // marks a Thumb address, and its low bit has to survive the trip.
    c.exports = {0x8020, 0x8041, 0x9000};
    // Four ordinals over two libraries, so the import slots are numbered 0 to 3 across both. 300
    // does not fit in one byte.
    c.imports = {{"euser.dll", {1, 2, 300}}, {"efsrv[100039e4].dll", {7}}};
    // Page 0 gets three entries, page 0x1000 two and page 0x2000 one, so the first and last blocks
    // need padding and the middle one does not.
    c.code_relocs = {{0x10, reloc_kind::code},   {0x14, reloc_kind::data},   {0x20, reloc_kind::code},
                     {0x1008, reloc_kind::data}, {0x100C, reloc_kind::code}, {0x2000, reloc_kind::code}};
    c.data_relocs = {{0, reloc_kind::code}, {8, reloc_kind::data}};
    return c;
}

// One relocation block as it should come back from the reader, with any padding entry included.
struct expected_block {
    u32 base;
    std::vector<u16> entries;
};

// Rebuilds the blocks from the plain relocation list without using the writer, so the writer's
// grouping, order and padding are checked against a second computation.
std::vector<expected_block> blocks_of(const std::vector<e32_reloc> &relocs) {
    // The map keeps pages in ascending address order whatever the order of the input, and a page
    // without relocations gets no block.
    std::map<u32, std::vector<u16>> pages;
    for (const auto &r : relocs) {
        // The upper four bits carry the kind and the lower twelve the offset in the page. Offset
        // 0x1008 goes to page 0x1000 as an entry whose low part is 0x008.
        pages[r.offset & ~0xFFFu].push_back(static_cast<u16>((static_cast<u16>(r.kind) << 12) | (r.offset & 0xFFF)));
    }
    std::vector<expected_block> out;
    for (auto &[base, e] : pages) {
        // Only the offset counts for the order. Comparing whole entries would group them by kind
        // instead, for instance splitting 0x10, 0x14 and 0x20 in page 0, where the kinds
        // alternate.
        std::sort(e.begin(), e.end(), [](u16 a, u16 b) { return (a & 0xFFF) < (b & 0xFFF); });
        // A zero entry fills an odd block up to whole 32-bit words. It must be added after the
        // sort, since its offset of 0 would otherwise move it to the front.
        if (e.size() % 2) {
            e.push_back(0);
        }
        out.push_back({base, e});
    }
    return out;
}

// An empty optional means the reader refused the bytes, so callers test the result before they use
// it.
std::optional<loader::e32img> parse(const std::vector<u8> &bytes) {
    common::ro_buf_stream s(bytes.data(), bytes.size());
    return loader::parse_e32img(&s, true);
}

// The assertion in here leaves only this helper. The calling test goes on and checks its remaining
// sections.
void expect_relocs(const loader::e32_reloc_section &got, const std::vector<e32_reloc> &want) {
    const auto blocks = blocks_of(want);
    // The count leaves padding out: the full content has 6 code relocations, while its blocks hold
    // 4 + 2 + 2 = 8 entries.
    EXPECT_EQ(got.num_relocs, want.size());
    ASSERT_EQ(got.entries.size(), blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(got.entries[i].base, blocks[i].base);
        // A block's size includes its 8 bytes of base and size. Page 0 of the full content gives 8
        // + 2 * 4 = 16.
        EXPECT_EQ(got.entries[i].size, 8 + 2 * blocks[i].entries.size());
        EXPECT_EQ(got.entries[i].rels_info, blocks[i].entries);
    }
}

using layout_case = std::tuple<int, e32_body, corpus>; // layout: 0 first, 1 later format 1, 2 later format 2

class e32_round_trip : public ::testing::TestWithParam<layout_case> {};

// Header fields are compared with the content where it fixes them, and with the positions the
// writer reports in e32_file where the layout decides. The tables and the image follow.
TEST_P(e32_round_trip, reader_returns_what_was_written) {
    const auto [layout, body, kind] = GetParam();
    const e32_content c = make_content(kind);
    e32_options o;
    o.layout = layout == 0 ? e32_layout::first : e32_layout::second;
    // For the later layouts the case number doubles as the header format, so 1 and 2 pass straight
    // through.
    o.format = layout == 0 ? 0 : static_cast<u32>(layout);
    o.body = body;
    // Set for every case, although only format 2 brings it back. The other formats must read as 0,
    // which is checked below.
    o.exception_descriptor = 0x1235;
    const e32_file f = write_e32(c, o);
    const auto img = parse(f.bytes);
    ASSERT_TRUE(img);
    const auto &h = img->header;
    EXPECT_EQ(img->epoc_ver, layout == 0 ? epocver::epoc6 : epocver::epoc94);
    EXPECT_EQ(h.uid1, c.uid1);
    EXPECT_EQ(h.uid2, c.uid2);
    EXPECT_EQ(h.uid3, c.uid3);
    const u32 uids[3] = {c.uid1, c.uid2, c.uid3};
    EXPECT_EQ(h.uid_checksum, crypt::calculate_checked_uid_checksum(uids));
    EXPECT_EQ(h.signature, loader::e32img_signature);
    EXPECT_EQ(h.compression_type, body == e32_body::deflate    ? loader::e32img_compression_deflate
                                  : body == e32_body::bytepair ? loader::e32img_compression_bytepair
                                                               : 0u);
    EXPECT_EQ(h.time_lo, 0u);
    EXPECT_EQ(h.time_hi, 0u);
    if (layout == 0) {
        EXPECT_EQ(h.cpu, 0x2000);
        EXPECT_EQ(h.module_version, 0u);
    } else {
        EXPECT_EQ(h.cpu, 0x2001);
        EXPECT_EQ(h.module_version, 0x000A0000u);
    }
    // Taken from the writer's result because the code section is larger than the program's text:
    // the import slots follow the text and count here but not in text_size.
    EXPECT_EQ(h.code_size, f.code_size);
    EXPECT_EQ(h.text_size, c.code.size());
    EXPECT_EQ(h.data_size, c.data.size());
    EXPECT_EQ(h.bss_size, c.bss_size);
    // The header stores the entry as an offset from the code base, here 0x8010 - 0x8000 = 0x10.
    EXPECT_EQ(h.entry_point, c.entry - c.code_base);
    EXPECT_EQ(h.code_base, c.code_base);
    EXPECT_EQ(h.data_base, c.data_base);
    EXPECT_EQ(h.heap_size_min, 0x1000u);
    EXPECT_EQ(h.heap_size_max, 0x100000u);
    EXPECT_EQ(h.stack_size, 0x2000u);
    EXPECT_EQ(h.priority, 350);
    EXPECT_EQ(h.code_offset, f.code_offset);
    EXPECT_EQ(h.dll_ref_table_count, c.imports.size());
    EXPECT_EQ(h.export_dir_count, c.exports.size());
    EXPECT_EQ(h.export_dir_offset, f.export_dir_offset);
    EXPECT_EQ(h.import_offset, f.import_offset);
    EXPECT_EQ(h.code_reloc_offset, f.code_reloc_offset);
    EXPECT_EQ(h.data_reloc_offset, f.data_reloc_offset);
    // The first layout is requested with format 0, yet a compressed body comes out as format 1. A
    // later layout keeps the format it was given.
    const u32 format = layout == 0 ? (body == e32_body::plain ? 0 : 1) : static_cast<u32>(layout);
    EXPECT_EQ((h.flags >> 24) & 0xF, format);
    EXPECT_EQ(img->has_extended_header, format != 0);
    if (format == 2) {
        EXPECT_EQ(img->header_extended.exception_descriptor, 0x1235u);
        // The id is put together from four bytes, lowest first. The cast keeps the top byte, 0xE1
        // for this content, from being shifted into the sign bit of an int.
        const u32 sid = img->header_extended.security_info[0] | (img->header_extended.security_info[1] << 8) |
                        (img->header_extended.security_info[2] << 16) |
                        (static_cast<u32>(img->header_extended.security_info[3]) << 24);
        EXPECT_EQ(sid, c.uid3);
    } else {
        EXPECT_EQ(img->header_extended.exception_descriptor, 0u);
    }

    // The whole image, byte for byte.
    EXPECT_EQ(img->data, f.image);
    EXPECT_EQ(std::vector<u8>(img->data.begin() + h.code_offset, img->data.begin() + h.code_offset + c.code.size()),
              c.code);

    std::vector<u32> exports = c.exports;
    if (layout == 0) {
        // With a code base of 0x8000, the export 0x8041 is expected as 0x41, its Thumb bit intact.
        for (auto &e : exports) {
            e -= c.code_base; // first generation: relative to the code base
        }
    }
    EXPECT_EQ(img->exports, exports);

    ASSERT_EQ(img->import_blocks.size(), c.imports.size());
    // Runs on across libraries and is not reset for each block. Ordinal 7 of the second library
    // has slot 3, which lies at 9000 + 12 = 9012 in the code.
    u32 slot = 0;
    for (std::size_t i = 0; i < c.imports.size(); ++i) {
        const auto &b = img->import_blocks[i];
        EXPECT_EQ(b.dll_name, c.imports[i].dll);
        ASSERT_EQ(b.number_of_imports, static_cast<s32>(c.imports[i].ordinals.size()));
        for (std::size_t k = 0; k < b.imports.size(); ++k, ++slot) {
            const u32 iat = h.text_size + 4 * slot;
            // The first layout lists the ordinals themselves in the import block. The later ones
            // list the offset of each slot from the start of the code, and the ordinal is found
            // there.
            if (layout == 0) {
                EXPECT_EQ(b.imports[k], c.imports[i].ordinals[k]);
            } else {
                EXPECT_EQ(b.imports[k], iat);
            }
            // The slot in the code holds the ordinal (addend 0).
            EXPECT_EQ(get_u32(img->data, h.code_offset + iat), c.imports[i].ordinals[k]);
        }
    }
    expect_relocs(img->code_reloc_section, c.code_relocs);
    expect_relocs(img->data_reloc_section, c.data_relocs);

    // Deterministic: a second run gives the same bytes.
    EXPECT_EQ(write_e32(c, o).bytes, f.bytes);
}

// Builds names such as later_ext_deflate_random. All three parameters take part, so no two cases
// of the suite share a name.
std::string case_name(const ::testing::TestParamInfo<layout_case> &info) {
    const auto [layout, body, kind] = info.param;
    const char *l = layout == 0 ? "first" : layout == 1 ? "later_fmt1" : "later_ext";
    const char *b = body == e32_body::plain ? "plain" : body == e32_body::deflate ? "deflate" : "bytepair";
    return std::string(l) + "_" + b + "_" + corpus_name(kind);
}

// Three layouts, three bodies and four contents make 36 cases.
INSTANTIATE_TEST_SUITE_P(layouts_bodies_contents, e32_round_trip,
                         ::testing::Combine(::testing::Values(0, 1, 2),
                                            ::testing::Values(e32_body::plain, e32_body::deflate, e32_body::bytepair),
                                            ::testing::Values(corpus::full, corpus::random_code, corpus::repetitive,
                                                              corpus::bare)),
                         case_name);

// Only the format is changed from the default options. The code then begins at byte 124, and the
// reader must report no extended header.
TEST(e32_round_trip_plain_later, format_0_header_has_no_uncompressed_size) {
    e32_content c = make_content(corpus::full);
    e32_options o;
    o.format = 0;
    const e32_file f = write_e32(c, o);
    EXPECT_EQ(f.code_offset, 124u);
    const auto img = parse(f.bytes);
    ASSERT_TRUE(img);
    EXPECT_FALSE(img->has_extended_header);
    EXPECT_EQ(img->data, f.image);
}

// Byte-pair pages of every table form: no token, fewer than 32 (triples),
// 32 or more (bitmap), and escaped bytes when tokens reuse page bytes.
TEST(e32_bytepair_pages, every_table_form_round_trips) {
    struct form {
        int max_tokens;
        bool escapes;
    };
    // 31 and 32 stand on either side of the change from triples to a bitmap. The largest limit
    // runs both with and without escapes.
    for (const form fm :
         {form{0, false}, form{5, false}, form{31, false}, form{32, true}, form{255, true}, form{255, false}}) {
        e32_content c = make_content(corpus::full);
        e32_options o;
        o.body = e32_body::bytepair;
        o.bytepair_max_tokens = fm.max_tokens;
        o.bytepair_escapes = fm.escapes;
        const e32_file f = write_e32(c, o);
        const auto img = parse(f.bytes);
        // All six forms share one test, so the message carries the token limit to tell which of
        // them failed.
        ASSERT_TRUE(img) << fm.max_tokens;
        EXPECT_EQ(img->data, f.image) << fm.max_tokens << " " << fm.escapes;
    }
}

TEST(e32_writer, refuses_what_the_format_cannot_hold) {
    e32_content c = make_content(corpus::full);
    e32_options o;
    o.format = 0;
    o.body = e32_body::deflate;
    EXPECT_THROW(write_e32(c, o), refusal); // compressed without the size word
    // Each step starts from fresh options, so that a refusal comes from the one value set after it
    // and not from an earlier one.
    o = {};
    o.format = 3;
    EXPECT_THROW(write_e32(c, o), refusal);
    o = {};
    // Offset 9100 lies past the 9000 bytes of code. The options are the defaults here, so the
    // relocation is the only reason to refuse.
    c.code_relocs.push_back({static_cast<u32>(c.code.size() + 100), reloc_kind::code});
    EXPECT_THROW(write_e32(c, o), refusal);
    // The content is rebuilt because the relocation added above would cause a refusal by itself
    // and hide the one for the empty library name.
    c = make_content(corpus::full);
    c.imports[0].dll.clear();
    EXPECT_THROW(write_e32(c, o), refusal);
    EXPECT_THROW(parse_import("euser.dll=0"), refusal);
    EXPECT_THROW(parse_import("=1"), refusal);
    // Ordinals may be decimal or hexadecimal in the same list: 0x10 comes out as 16.
    EXPECT_EQ(parse_import("a.dll=1,0x10").ordinals, (std::vector<u16>{1, 16}));
}

// Broken images: read without a crash, with the results the reader gives.
TEST(e32_malformed, cut_at_every_section_boundary) {
    test::log_capture logs;
    for (int layout = 0; layout < 3; ++layout) {
        for (e32_body body : {e32_body::plain, e32_body::deflate, e32_body::bytepair}) {
            e32_options o;
            o.layout = layout == 0 ? e32_layout::first : e32_layout::second;
            o.format = layout == 0 ? 0 : layout;
            o.body = body;
            const e32_content c = make_content(corpus::full);
            const e32_file whole = write_e32(c, o);
            // The cut points come from the complete file, which must be written before the variant
            // is set, because the same options object is reused for the cut ones.
            for (u32 cut : whole.boundaries) {
                o.variant = e32_variant::cut;
                o.cut_at = cut;
                const e32_file f = write_e32(c, o);
                ASSERT_EQ(f.bytes.size(), cut);
                // For a compressed body cut at 20 bytes or later but before its end, the check is
                // that this call returns; no particular result is asserted.
                const auto img = parse(f.bytes);
                // A cut at the file's full length removes nothing, so it has to parse to the same
                // image as the uncut file.
                if (cut == whole.bytes.size()) {
                    ASSERT_TRUE(img);
                    EXPECT_EQ(img->data, whole.image);
                } else if (cut < 20) {
                    EXPECT_FALSE(img);
                } else if (body == e32_body::plain) {
                    // The image is the file: the sections past the cut are missing.
                    EXPECT_FALSE(img) << "cut at " << cut;
                }
            }
            o.variant = e32_variant::cut;
            o.cut_at = 7; // not a boundary
            EXPECT_THROW(write_e32(c, o), refusal);
        }
    }
}

TEST(e32_malformed, broken_fields_give_the_reader_results) {
    test::log_capture logs;
    const e32_content c = make_content(corpus::full);
    // Writes the shared content with one fault and otherwise default options, so a result can be
    // traced to that fault alone.
    auto build = [&](e32_variant v, e32_body body = e32_body::plain) {
        e32_options o;
        o.variant = v;
        o.body = body;
        return write_e32(c, o);
    };
    // The same four faults are tried in a plain and in a compressed image, and both must be
    // refused.
    for (e32_body body : {e32_body::plain, e32_body::deflate}) {
        EXPECT_FALSE(parse(build(e32_variant::export_past_image, body).bytes));
        EXPECT_FALSE(parse(build(e32_variant::import_past_image, body).bytes));
        EXPECT_FALSE(parse(build(e32_variant::reloc_past_image, body).bytes));
        EXPECT_FALSE(parse(build(e32_variant::text_too_large, body).bytes));
    }
    EXPECT_NE(logs.text().find("text section"), std::string::npos);

    // An odd relocation block: the blocks before it stay (none here).
    const auto odd = parse(build(e32_variant::odd_reloc_block).bytes);
    ASSERT_TRUE(odd);
    // The damaged block is the first of the code section, so nothing precedes it. The data
    // relocations must still be read in full afterwards.
    EXPECT_TRUE(odd->code_reloc_section.entries.empty());
    expect_relocs(odd->data_reloc_section, c.data_relocs);

    // An import block claiming more entries than the bytes left: reading
    // stops there and the parse succeeds.
    const auto many = parse(build(e32_variant::import_count_large).bytes);
    ASSERT_TRUE(many);
    // Both block headers are still reported although neither has entries. The assertion also
    // protects the two indexed accesses that follow.
    ASSERT_EQ(many->import_blocks.size(), c.imports.size());
    EXPECT_TRUE(many->import_blocks[0].imports.empty());
    EXPECT_TRUE(many->import_blocks[1].imports.empty());
}

} // namespace
