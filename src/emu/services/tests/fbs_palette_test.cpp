// The readers that find the phone's 256-colour table in its guest libraries:
// hand-assembled functions for each instruction pattern, and the test kit's
// palette library built as ARM and as Thumb code.
#include <services/fbs/palette.h>

#include <guestkit/built_programs.h>

#include <common/buffer.h>
#include <common/epocver.h>
#include <loader/e32img.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::fbs_test {

namespace {

// Guest address of byte 0 of the buffer. The helpers below subtract it to turn a guest address
// into an index.
constexpr u32 code_at = 0x70000000;

// A library's code: words and halfwords placed at guest addresses, and a
// recognisable table.
struct fake_code {
    std::vector<u8> bytes = std::vector<u8>(0x800, 0);

    // The copy goes through memcpy, so `at` needs no alignment. Nothing checks the range: `at`
    // must lie between code_at and code_at + 0x7FC, or the write leaves the buffer.
    void word(u32 at, u32 v) { std::memcpy(bytes.data() + (at - code_at), &v, 4); }
    void half(u32 at, u16 v) { std::memcpy(bytes.data() + (at - code_at), &v, 2); }
    // Entry 255 is 0x010100FD, with a bit above the low 24, so the comparison in is_test_table
    // also demands that the reader return the top byte unchanged.
    void table(u32 at) {
        for (u32 i = 0; i < 256; ++i) {
            word(at + i * 4, i * 0x010203u);
        }
    }
    std::optional<epoc::palette_256> read(u32 a, u32 b) const {
        return epoc::read_rom_palette_256(bytes.data(), static_cast<u32>(bytes.size()), code_at, a, b);
    }
    std::optional<epoc::palette_256> read_gdi(u32 f) const {
        return epoc::read_rom_gdi_palette_256(bytes.data(), static_cast<u32>(bytes.size()), code_at, f);
    }
};

bool is_test_table(const std::optional<epoc::palette_256> &p) {
    if (!p) {
        return false;
    }
    for (u32 i = 0; i < 256; ++i) {
        if ((*p)[i] != i * 0x010203u) {
            return false;
        }
    }
    return true;
}

// 256 entries of 4 bytes take 0x400 bytes, so a table placed here ends exactly at the end of the
// 0x800-byte code. It is the last position the range check may accept.
constexpr u32 table_at = code_at + 0x400;

} // namespace

TEST(fbs_palette, arm_function_loading_its_literal) {
    // LDR R0, [PC, #4]; BX LR; the literal at the function + 12.
    fake_code c;
    // In ARM state PC reads as the instruction's address plus 8, so the load takes the word at
    // 0x10 + 8 + 4 = 0x1C, where the table's address is placed below.
    c.word(code_at + 0x10, 0xE59F0004);
    c.word(code_at + 0x14, 0xE12FFF1E);
    c.word(code_at + 0x1C, table_at);
    c.word(code_at + 0x20, 0xE1A0F00E); // B: MOV PC, LR
    c.table(table_at);
    EXPECT_TRUE(is_test_table(c.read(code_at + 0x10, code_at + 0x20)));
    // A negative offset: LDR R0, [PC, #-8] reads the word at the function.
    fake_code d;
    d.word(code_at + 0x30, table_at);
    // The offset field holds 16 and the instruction subtracts it: 0x38 + 8 - 16 = 0x30, the word
    // written just above.
    d.word(code_at + 0x38, 0xE51F0010);
    d.word(code_at + 0x3C, 0xE12FFF1E);
    d.word(code_at + 0x40, 0xE12FFF1E);
    d.table(table_at);
    EXPECT_TRUE(is_test_table(d.read(code_at + 0x38, code_at + 0x40)));
}

TEST(fbs_palette, thumb_function_loading_its_literal) {
    fake_code c;
    // Thumb's PC is the instruction's address plus 4, rounded down to a word: 0x14 here, and
    // adding 4 gives 0x18.
    c.half(code_at + 0x10, 0x4801); // LDR R0, [PC, #4]
    c.half(code_at + 0x12, 0x4770);
    c.word(code_at + 0x18, table_at);
    c.half(code_at + 0x20, 0x4770);
    c.table(table_at);
    // Bit 0 of a function address marks Thumb code, so the reader has to clear it before it
    // fetches the halfwords, which sit at the even address.
    EXPECT_TRUE(is_test_table(c.read((code_at + 0x10) | 1, (code_at + 0x20) | 1)));
    // Without the return after the load nothing matches.
    c.half(code_at + 0x12, 0x46C0);
    // 0x46C0 moves R8 onto itself, so the load still fetches the table's address but the function
    // no longer returns it at once.
    EXPECT_FALSE(c.read((code_at + 0x10) | 1, (code_at + 0x20) | 1));
}

TEST(fbs_palette, thumb_switch_whose_first_case_loads_the_table) {
    fake_code c;
    const u32 a = code_at + 0x40;
    c.half(a, 0xB500);       // a push first: the scan moves over it
    // From here on the function is a jump through a table: the index in R0 is scaled to words, the
    // base from the literal is added, the entry is loaded and moved into PC.
    c.half(a + 2, 0x0080);   // shift left by 2
    c.half(a + 4, 0x4902);   // LDR R1, [PC, #8]
    c.half(a + 6, 0x1840);
    c.half(a + 8, 0x6800);
    c.half(a + 10, 0x4687);
    // With a at 0x40 the load sits at 0x44, its PC value is 0x48, and the literal lands at 0x50,
    // just past the last instruction at 0x4A.
    const u32 literal = ((a + 4 + 4) & ~3u) + 8;
    const u32 jump_table = code_at + 0x100;
    c.word(literal, jump_table);
    const u32 first_case = code_at + 0x120;
    // Entry 0 of the jump table is the case for index 0. Its bit 0 marks Thumb code, as in a
    // function address.
    c.word(jump_table, first_case | 1);
    c.half(first_case, 0x4800); // LDR R0, [PC, #0]
    c.word(first_case + 4, table_at);
    // This word is MOV R0, #0 and not a return, which sends the reader to the switch in A instead
    // of the plain load pattern.
    c.word(code_at + 0x200, 0xE3A00000); // B does real work
    c.table(table_at);
    EXPECT_TRUE(is_test_table(c.read(a | 1, code_at + 0x200)));
    // An ARM A with a working B is not read.
    EXPECT_FALSE(c.read(a, code_at + 0x200));
}

TEST(fbs_palette, gdi_function_indexing_its_table) {
    fake_code c;
    const u32 f = code_at + 0x80;
    c.word(f, 0xE59F300C); // LDR R3, [PC, #12]: the literal at f + 20
    c.word(f + 4, 0xE1A00100);
    // The immediate is 0xFF rotated into 0x3FC. It masks the index after the shift by 2, so the
    // byte offset stays within 0 to 1020, the 256 entries of the table.
    c.word(f + 8, 0xE2000FFF);
    c.word(f + 12, 0xE7930000);
    c.word(f + 16, 0xE12FFF1E);
    c.word(f + 20, table_at);
    c.table(table_at);
    EXPECT_TRUE(is_test_table(c.read_gdi(f)));
    // An ARM function starts on a word boundary, so an address two bytes in is refused.
    EXPECT_FALSE(c.read_gdi(f + 2));
    // The mask becomes 0x3F8, which drops bit 2 and would reach every other entry only. One
    // differing instruction is enough for the pattern to fail.
    c.word(f + 8, 0xE2000FFE);
    EXPECT_FALSE(c.read_gdi(f));
}

TEST(fbs_palette, tables_and_functions_outside_the_code_or_unaligned_are_refused) {
    struct bad_case {
        const char *what;
        u32 table;
        u32 function;
    };
    // Each row breaks one rule and keeps the other address good. The table at 0x800 - 1020 is one
    // word short of its 1024 bytes, and the function at 0x7FC has room for one of its two
    // instructions.
    const bad_case cases[] = {
        {"table not 4-aligned", table_at + 2, code_at + 0x10},
        {"table past the code", code_at + 0x800 - 1020, code_at + 0x10},
        {"table before the code", code_at - 4, code_at + 0x10},
        {"function past the code", table_at, code_at + 0x7FC},
        {"function before the code", table_at, code_at - 0x100},
    };
    for (const auto &bc : cases) {
        SCOPED_TRACE(bc.what);
        fake_code c;
        // Functions that do not fit are left unwritten, because word() would write outside the
        // buffer. For 0x7FC the sum is 0x804, past 0x800.
        if (bc.function >= code_at && bc.function + 8 <= code_at + 0x800) {
            c.word(bc.function, 0xE59F0004);
            c.word(bc.function + 4, 0xE12FFF1E);
            c.word(bc.function + 12, bc.table);
        }
        c.word(code_at + 0x20, 0xE12FFF1E);
        EXPECT_FALSE(c.read(bc.function, code_at + 0x20));
    }
    // With no code at all the size check has to come before the first read through the pointer.
    EXPECT_FALSE(epoc::read_rom_palette_256(nullptr, 0, code_at, code_at, code_at));
}

namespace {

// `code` points into img.data, so it is good only while that data stays in place. A copied
// kit_image would carry the pointer of the image it came from.
struct kit_image {
    loader::e32img img;
    const u8 *code = nullptr;
};

std::optional<kit_image> read_kit_image(const char *file) {
    std::ifstream in(std::string(TAVRIN_GUEST_DIR) + "/" + file, std::ios::binary);
    const std::vector<u8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    common::ro_buf_stream stream(bytes.data(), bytes.size());
    auto img = loader::parse_e32img(&stream, false);
    // The sum is made in 64 bits, so a large offset and size cannot wrap round and pass as a range
    // inside the data.
    if (!img || static_cast<u64>(img->header.code_offset) + img->header.code_size > img->data.size()) {
        return std::nullopt;
    }
    kit_image k{std::move(*img)};
    k.code = k.img.data.data() + k.img.header.code_offset;
    return k;
}

} // namespace

TEST(fbs_palette, the_kit_gdi_library_yields_its_table_through_export_164) {
    const auto check = guestkit::check_built_programs(TAVRIN_GUEST_DIR, {"gdi_v81a.e32"});
    if (check.tool_absent) {
        GTEST_SKIP() << "no ARM cross compiler: the guest kit built nothing";
    }
    ASSERT_TRUE(check.problem.empty()) << check.problem;
    const auto k = read_kit_image("gdi_v81a.e32");
    ASSERT_TRUE(k);
    ASSERT_EQ(k->img.exports.size(), 164u);
    const auto &h = k->img.header;
    // First-generation export entries count from the code's start.
    ASSERT_EQ(k->img.epoc_ver, epocver::epoc6);
    // Ordinals count from 1, so export 164 is index 163. The entry is an offset and needs
    // code_base added, unlike the entries the palette library test passes on as they are.
    const u32 f = h.code_base + k->img.exports[163];
    const auto p = epoc::read_rom_gdi_palette_256(k->code, h.code_size, h.code_base, f);
    ASSERT_TRUE(p) << std::hex << "code at 0x" << h.code_base << " size 0x" << h.code_size << " export 0x" << f;
    for (u32 i = 0; i < 256; ++i) {
        // The product passes 24 bits from entry 24 on: 24 * 0x0B0D11 is 0x1093998, and the table
        // holds 0x093998.
        ASSERT_EQ((*p)[i], (i * 0x0B0D11u) & 0xFFFFFFu) << i;
    }
    EXPECT_FALSE(epoc::read_rom_gdi_palette_256(k->code, h.code_size, h.code_base,
        h.code_base + k->img.exports[162]));
}

TEST(fbs_palette, the_kit_palette_library_yields_its_table_as_arm_and_thumb) {
    const auto check = guestkit::check_built_programs(TAVRIN_GUEST_DIR, {"palette_v94.e32", "palette_v94_thumb.e32"});
    if (check.tool_absent) {
        GTEST_SKIP() << "no ARM cross compiler: the guest kit built nothing";
    }
    ASSERT_TRUE(check.problem.empty()) << check.problem;
    for (const char *file : {"palette_v94.e32", "palette_v94_thumb.e32"}) {
        SCOPED_TRACE(file);
        const auto k = read_kit_image(file);
        ASSERT_TRUE(k);
        const auto *img = &k->img;
        ASSERT_GE(img->exports.size(), 4u);
        const bool thumb = std::string(file).find("thumb") != std::string::npos;
        // The export entries themselves carry the Thumb bit, so they go to the reader unmasked. It
        // is how the reader tells the two builds apart.
        EXPECT_EQ(img->exports[2] & 1, thumb ? 1u : 0u);
        const u8 *code = k->code;
        const auto p = epoc::read_rom_palette_256(code, img->header.code_size, img->header.code_base,
            img->exports[2], img->exports[3]);
        ASSERT_TRUE(p);
        for (u32 i = 0; i < 256; ++i) {
            ASSERT_EQ((*p)[i], (i * 0x030507u) & 0xFFFFFFu) << i;
        }
        // Exports 1 and 2 return numbers, not the table.
        EXPECT_FALSE(epoc::read_rom_palette_256(code, img->header.code_size, img->header.code_base,
            img->exports[0], img->exports[3]));
    }
}

} // namespace tavrin::fbs_test
