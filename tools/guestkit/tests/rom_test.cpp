// ROMs written by the kit read back through the loader's ROM reader, the
// execute-in-place reader and the ROM drive.
#include <guestkit/elf.h>
#include <guestkit/output.h>
#include <guestkit/rom.h>

#include <common/buffer.h>
#include <common/crypt.h>
#include <common/path.h>
#include <loader/rom.h>
#include <loader/romimg.h>

#include <support/log_capture.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

using namespace tavrin;
using namespace tavrin::guestkit;

namespace {

// Writes ROM images from in-memory items, reads them back with the loader and checks the header,
// the directory tree, the file bytes and the relocated programs against the placement that
// write_rom reports. sample_items supplies the usual content and load turns the bytes into a
// parsed ROM. Most expectations are computed from reported addresses minus rom_base, so the tests
// don't fix where files land. Other tests cover refused input, truncated or looping directory
// trees, and an E32 program that must produce the same ROM as its ELF form.
rom_item file_item(const std::string &path, const std::string &text) {
    rom_item i;
    i.guest_path = path;
    i.bytes.assign(text.begin(), text.end());
    return i;
}

// A small linked-looking program: code with a pointer into itself and one
// into data, data with a pointer into code.
elf_program fake_program() {
    elf_program p;
    p.code_base = 0x8000;
    p.data_base = 0x400000;
    p.entry = 0x8004;
    p.code.resize(64);
    for (std::size_t i = 0; i < p.code.size(); ++i) {
        p.code[i] = static_cast<u8>(i * 3);
    }
    // The relocation lists below repeat these offsets and values, and the two must agree. 0x8030
    // lies in the code range 0x8000 to 0x8040 and must move with the code; 0x400004 lies in the
    // data range and must stay as it is.
    put_u32(p.code, 16, 0x8030);
    put_u32(p.code, 20, 0x400004);
    p.code_relocs = {{16, 0x8030}, {20, 0x400004}};
    p.data.assign(8, 0);
    put_u32(p.data, 0, 0x8011);
    p.data_relocs = {{0, 0x8011}};
    p.bss_size = 16;
    // 0x8021 is odd, as ARM marks a Thumb address, and the low bit has to survive relocation.
    // 0x8040 is one past the 64 code bytes, so the end address must still count as code.
    p.symbols = {{"f", 0x8021}, {"g", 0x8040}};
    return p;
}

// The order matters: the round-trip test pairs items[i] with files[i], and the execute-in-place
// test takes the last placed file as the program. The mixed slashes, letter case and drive prefix
// check that Z:/Resource and \resource end up as one directory.
std::vector<rom_item> sample_items() {
    std::vector<rom_item> items;
    items.push_back(file_item("\\sys\\bin\\readme.txt", "hello rom"));
    items.push_back(file_item("Z:/Resource/Apps/Game.rsc", std::string(301, 'r')));
    items.push_back(file_item("\\resource\\ab.txt", "ab"));   // name_len 6: padded entry
    items.push_back(file_item("\\resource\\abc.txt", "abc")); // name_len 7: no padding
    items.push_back(file_item("\\top.bin", "top"));
    rom_item x;
    x.what = rom_item::kind::xip;
    x.guest_path = "\\sys\\bin\\app.exe";
    x.program = fake_program();
    x.exports = {"f", "g"};
    x.uid3 = 0xE0000042;
    items.push_back(x);
    return items;
}

std::optional<loader::rom> load(const std::vector<u8> &bytes) {
    common::ro_buf_stream s(bytes.data(), bytes.size());
    return loader::load_rom(s);
}

guest_path gp(const std::string &s) { return guest_path::from_utf8(s); }

// The parameter is true for a first-generation ROM and false for a later one.
class rom_round_trip : public ::testing::TestWithParam<bool> {};

TEST_P(rom_round_trip, header_roots_and_entries) {
    const bool first = GetParam();
    rom_options o;
    o.first_generation = first;
    o.rom_base = first ? 0x50000000u : 0x80000000u;
    o.version = first ? 0 : 0x00020109u;
    o.root_count = 2;
    o.epoc81b_or_later = !first;
    const auto items = sample_items();
    const rom_file f = write_rom(items, o);
    const auto rom = load(f.bytes);
    ASSERT_TRUE(rom);
    const auto &h = rom->header;
    EXPECT_EQ(h.rom_base, o.rom_base);
    EXPECT_EQ(h.rom_size, f.bytes.size());
    // The root list starts at a fixed offset that depends on the generation: 0x50000000 + 244 =
    // 0x500000F4 for the first, 0x80000000 + 496 = 0x800001F0 for the later one.
    EXPECT_EQ(h.rom_root_dir_list, o.rom_base + (first ? 244u : 496u));
    EXPECT_EQ(h.version, first ? 0u : 0x00020109u);
    EXPECT_EQ(h.compression_type, 0u);
    EXPECT_EQ(h.uncompressed_size, f.bytes.size());
    EXPECT_EQ(h.pageable_rom_start, 0u);
    EXPECT_EQ(h.rom_page_index, 0u);

    ASSERT_EQ(rom->root.num_root_dirs, 2);
    ASSERT_EQ(rom->root.root_dirs.size(), 2u);
    for (u32 r = 0; r < 2; ++r) {
        EXPECT_EQ(rom->root.root_dirs[r].hardware_variant, 0x01000000u + r);
        // Both roots share one directory tree and differ just in their variant number, 0x01000000
        // and 0x01000001.
        EXPECT_EQ(rom->root.root_dirs[r].addr_lin, f.root_dir_address);
    }

    // Every file by path, in any case and with either slash, and its bytes.
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto &placed = f.files[i];
        // Gives each path exactly one drive prefix. A path that starts with a slash is kept whole,
        // and otherwise its first two characters are dropped, so Z:/Resource/Apps/Game.rsc does
        // not become Z:Z:/Resource.
        std::string path = "Z:" + placed.guest_path.substr(placed.guest_path.find_first_of("\\/") == 0 ? 0 : 2);
        for (std::string variant : {path}) {
            auto e = rom->burn_tree_find_entry(gp(variant));
            if (placed.guest_path == "\\top.bin") {
                EXPECT_FALSE(e); // files at the root are not looked up
                continue;
            }
            ASSERT_TRUE(e) << variant;
            EXPECT_EQ(e->address_lin, placed.address);
            EXPECT_EQ(e->size, placed.size);
            EXPECT_EQ(e->attrib, 0);
            std::string upper = variant;
            // Turns Z:\sys\bin\readme.txt into Z:/SYS/BIN/README.TXT. The cast is needed because
            // toupper is undefined for negative char values.
            for (auto &c : upper) {
                c = c == '\\' ? '/' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            auto e2 = rom->burn_tree_find_entry(gp(upper));
            ASSERT_TRUE(e2) << upper;
            EXPECT_EQ(e2->address_lin, placed.address);
            // The program item has no bytes of its own, since its image is generated from the ELF
            // data; rom_xip checks that one.
            if (items[i].what == rom_item::kind::file) {
                EXPECT_TRUE(std::equal(items[i].bytes.begin(), items[i].bytes.end(),
                                       f.bytes.begin() + (placed.address - o.rom_base)));
            }
        }
    }
    // A directory looked up as a file is not found; as a directory it is.
    EXPECT_FALSE(rom->burn_tree_find_entry(gp("Z:\\sys\\bin")));
    const auto *bin = rom->burn_tree_find_dir(gp("z:/SYS/BIN/"));
    ASSERT_NE(bin, nullptr);
    EXPECT_EQ(bin->entries.size(), 2u);
    const auto *res = rom->burn_tree_find_dir(gp("Z:\\resource"));
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->entries.size(), 3u); // ab.txt, abc.txt, apps
    // Subdirectories are counted twice over: apps is among the three entries above and is also the
    // one subdir here.
    EXPECT_EQ(res->subdirs.size(), 1u);

    EXPECT_EQ(write_rom(items, o).bytes, f.bytes); // deterministic
}

INSTANTIATE_TEST_SUITE_P(variants, rom_round_trip, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? std::string("first") : std::string("later"); });

TEST(rom_xip, header_and_exports_at_both_lengths) {
    for (bool later : {true, false}) {
        SCOPED_TRACE(later ? "epoc94" : "epoc80");
        rom_options o;
        o.first_generation = !later;
        o.rom_base = later ? 0x80000000u : 0x50000000u;
        o.epoc81b_or_later = later;
        const auto items = sample_items();
        const rom_file f = write_rom(items, o);
        const rom_placed &p = f.files.back();
        ASSERT_TRUE(p.xip);
        EXPECT_EQ(p.header_size, later ? 120u : 100u);
        EXPECT_EQ(p.code_address, p.address + p.header_size);
        // The parser expects the program header at offset 0, so the image is cut out of the ROM
        // first.
        const std::vector<u8> image(f.bytes.begin() + (p.address - o.rom_base),
                                    f.bytes.begin() + (p.address - o.rom_base) + p.size);
        common::ro_buf_stream s(image.data(), image.size());
        const auto r = loader::parse_romimg(&s, nullptr, later ? epocver::epoc94 : epocver::epoc80);
        ASSERT_TRUE(r);
        const auto &h = r->header;
        // How far the code moved from its link address 0x8000. Each code address expected below is
        // the linked one plus this delta.
        const u32 delta = p.code_address - 0x8000;
        EXPECT_EQ(h.uid1, 0x1000007Au);
        EXPECT_EQ(h.uid3, 0xE0000042u);
        const u32 uids[3] = {h.uid1, h.uid2, h.uid3};
        EXPECT_EQ(h.uid_checksum, crypt::calculate_checked_uid_checksum(uids));
        EXPECT_EQ(h.entry_point, 0x8004 + delta);
        EXPECT_EQ(h.code_address, p.code_address);
        EXPECT_EQ(h.text_size, 64u);
        // The export directory follows the text and counts as code: 64 bytes of text plus two
        // 4-byte addresses make 72, which is why the data starts at code_address + 72.
        EXPECT_EQ(h.code_size, 64u + 8u);
        EXPECT_EQ(h.data_address, p.code_address + 72);
        EXPECT_EQ(h.data_size, 8u);
        EXPECT_EQ(h.bss_size, 16u);
        EXPECT_EQ(h.export_dir_count, 2);
        EXPECT_EQ(h.export_dir, p.code_address + 64);
        EXPECT_EQ(r->exports, (std::vector<u32>{0x8021 + delta, 0x8040 + delta}));
        // The data keeps its linked address 0x400000 although its initial bytes are stored in the
        // ROM at data_address. That is why pointers into data are not shifted.
        EXPECT_EQ(h.data_bss_linear_base(), 0x400000u);
        if (later) {
            EXPECT_EQ(h.security_info[0], 0x42);
            EXPECT_EQ(h.first_gen_words, (std::array<u32, 2>{}));
        } else {
            EXPECT_EQ(h.security_info, (std::array<u8, 16>{}));
        }
        // Relocated in place: code pointer moved, data pointer kept.
        const std::size_t code_at = p.code_address - o.rom_base;
        EXPECT_EQ(get_u32(f.bytes, code_at + 16), 0x8030 + delta);
        EXPECT_EQ(get_u32(f.bytes, code_at + 20), 0x400004u);
        // Offset 72 is the first word of the stored data. It points into code, so it moves by
        // delta even though the data itself keeps its address.
        EXPECT_EQ(get_u32(f.bytes, code_at + 72), 0x8011 + delta);
    }
}

TEST(rom_writer, refuses_what_the_format_cannot_hold) {
    rom_options o;
    EXPECT_THROW(write_rom({file_item("\\d\\" + std::string(256, 'n'), "x")}, o), refusal);
    // Together with the line above this fixes the limit: a name of 255 characters is accepted and
    // one of 256 is refused.
    EXPECT_NO_THROW(write_rom({file_item("\\d\\" + std::string(255, 'n'), "x")}, o));
    // Lookups ignore case, so these two paths name the same file and count as a duplicate.
    EXPECT_THROW(write_rom({file_item("\\a\\b.txt", "1"), file_item("\\A\\B.TXT", "2")}, o), refusal);
    EXPECT_THROW(write_rom({file_item("\\a\\..\\b.txt", "1")}, o), refusal);
    // Here b.txt would have to be a file and a directory at once.
    EXPECT_THROW(write_rom({file_item("\\a\\b.txt", "1"), file_item("\\a\\b.txt\\c", "2")}, o), refusal);
    o.declared_size = 600;
    // 600 bytes cannot hold the items: the 301 bytes of Game.rsc and the 496 bytes before the root
    // list already make 797. With a declared size that is large enough, the image comes out at
    // exactly that size.
    EXPECT_THROW(write_rom(sample_items(), o), refusal);
    o.declared_size = 0x10000;
    EXPECT_EQ(write_rom(sample_items(), o).bytes.size(), 0x10000u);
    rom_item bad;
    bad.what = rom_item::kind::xip;
    bad.guest_path = "\\sys\\bin\\bad.exe";
    bad.program = fake_program();
    bad.program.code_relocs.push_back({24, 0x12345678}); // points nowhere the loader knows
    // Uses fresh options because o still carries a declared size, so the stray relocation is the
    // one thing left to refuse.
    EXPECT_THROW(write_rom({bad}, rom_options{}), refusal);
}

// Broken ROMs: read without a crash, as the reader reads them.
TEST(rom_malformed, parent_pointing_directory_and_truncation) {
    test::log_capture logs;
    rom_options o;
    o.parent_loop = true;
    const rom_file f = write_rom(sample_items(), o);
    const auto rom = load(f.bytes); // must end
    ASSERT_TRUE(rom);
    EXPECT_TRUE(rom->burn_tree_find_entry(gp("Z:\\sys\\bin\\readme.txt")));

    // Cut at every directory and at the root list: no crash, no reads past.
    std::vector<u32> cuts = {0, 100, 244, 496, 500};
    // Cuts once right before each directory and once 6 bytes into it, so the reader meets both a
    // missing directory and a partly present one.
    for (u32 a : f.dir_addresses) {
        cuts.push_back(a - o.rom_base);
        cuts.push_back(a - o.rom_base + 6);
    }
    for (u32 cut : cuts) {
        std::vector<u8> part(f.bytes.begin(), f.bytes.begin() + std::min<std::size_t>(cut, f.bytes.size()));
        const auto r = load(part);
        // The root list begins at offset 496, so a cut there or earlier leaves none of it. For
        // longer cuts either outcome is accepted, as long as load returns.
        if (cut <= 496) {
            EXPECT_FALSE(r) << cut; // the root list is gone
        }
    }
}

} // namespace

namespace {

// An E32 image placed in the ROM comes out as the same program moved there.
TEST(rom_xip, e32_input_matches_elf_input) {
    const std::string dir = TAVRIN_GUEST_DIR;
    for (const char *name : {"hello_v94", "hello_v80"}) {
        SCOPED_TRACE(name);
        std::ifstream in(dir + "/" + name + ".e32", std::ios::binary);
        if (!in) {
            GTEST_SKIP() << "guest programs were not built";
        }
        // The extra parentheses around the first iterator are needed: without them this line would
        // declare a function instead of a vector.
        const std::vector<u8> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        rom_item from_e32;
        from_e32.what = rom_item::kind::xip;
        from_e32.guest_path = "\\sys\\bin\\a.exe";
        program_from_e32(file, from_e32);
        rom_item from_elf;
        from_elf.what = rom_item::kind::xip;
        from_elf.guest_path = "\\sys\\bin\\a.exe";
        from_elf.program = read_elf(dir + "/" + name + ".elf");
        from_elf.exports = {"tk_add", "tk_divide"};
        // An ELF file carries no UIDs, so they are taken from the E32 item; otherwise the two
        // program headers would differ. The path and the order of the exports must match too,
        // because whole ROMs are compared.
        from_elf.uid2 = from_e32.uid2;
        from_elf.uid3 = from_e32.uid3;
        EXPECT_EQ(from_e32.exports.size(), 2u);
        EXPECT_EQ(write_rom({from_e32}, rom_options{}).bytes, write_rom({from_elf}, rom_options{}).bytes);
    }
}

} // namespace
