// Every guest program against binutils: the E32 sections equal objcopy's,
// the exports readelf's symbols, the relocations readelf's R_ARM_ABS32
// entries; the execute-in-place copy equals the program linked at its ROM
// address.
#include <guestkit/elf.h>
#include <guestkit/output.h>
#include <guestkit/rom.h>

#include <common/buffer.h>
#include <loader/e32img.h>
#include <loader/romimg.h>

#include "inspect_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::guestkit;
namespace fs = std::filesystem;

namespace {

using shell::output_of;

// One row of guest_programs.txt, with every value kept as text. Numbers are converted where they
// are used: uid3 through parse_u32, while data_base goes unchanged into the link command. The
// member order matters because guests() fills the struct by position.
struct guest {
    std::string name, elf, e32, generation, epocver, uid3, compression, mode, data_base;
    std::vector<std::string> exports, objs;
    std::string entry; // a library's; empty for a program
};

// Empty items are dropped, so an empty column gives an empty list and not a list with one empty
// name. "a,,b" gives two items.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, sep);) {
        if (!item.empty()) {
            out.push_back(item);
        }
    }
    return out;
}

std::vector<guest> guests() {
    std::vector<guest> out;
    // If the list cannot be opened, the loop below does not run and the result is empty, which
    // makes the fixture skip its tests.
    std::ifstream in(std::string(TAVRIN_GUEST_DIR) + "/guest_programs.txt");
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::stringstream s(line);
        // Unlike split, this keeps empty columns, since the fields are found by position: "a||b"
        // gives three. An empty column at the very end is not produced by getline, so a program's
        // row may stop at 12 fields.
        for (std::string item; std::getline(s, item, '|');) {
            f.push_back(item);
        }
        // Column 11, the object list, is the last one required. Shorter rows, blank lines among
        // them, are passed over.
        if (f.size() < 12) {
            continue;
        }
        // Columns are not in member order: exports come from column 7 and objects from column 11,
        // after the mode and data base in 9 and 10. The entry is optional and falls back to an
        // empty string.
        out.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[9], f[10], split(f[7], ','), split(f[11], ','),
                       f.size() > 12 ? f[12] : ""});
    }
    return out;
}

// A file that cannot be opened yields an empty vector and no error, so callers notice it only
// through their own comparisons.
std::vector<u8> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Raw binary output has no header, so byte i of the result is the byte at the section's address
// plus i.
std::vector<u8> objcopy_section(const std::string &elf, const std::string &section, const std::string &out) {
    output_of("arm-none-eabi-objcopy -O binary -j " + section + " '" + elf + "' '" + out + "'");
    return read_file(out);
}

// readelf -r: R_ARM_ABS32 offsets (addresses) per relocation section.
std::map<std::string, std::set<u32>> readelf_abs32(const std::string &elf) {
    std::map<std::string, std::set<u32>> out;
    std::stringstream in(output_of("arm-none-eabi-readelf -rW '" + elf + "'"));
    std::string section;
    for (std::string line; std::getline(in, line);) {
        // The prefix is 20 characters long, so the name runs from there to the next quote, giving
        // .rel.text for example. It applies to all rows until the next such line.
        if (line.rfind("Relocation section '", 0) == 0) {
            section = line.substr(20, line.find('\'', 20) - 20);
            continue;
        }
        std::stringstream l(line);
        std::string offset, info, type;
        // Column headings and other relocation types fail the comparison with the type, so stoul
        // is reached only for rows that start with a hexadecimal offset.
        if (l >> offset >> info >> type && type == "R_ARM_ABS32") {
            out[section].insert(static_cast<u32>(std::stoul(offset, nullptr, 16)));
        }
    }
    return out;
}

std::map<std::string, u32> readelf_symbols(const std::string &elf) {
    std::map<std::string, u32> out;
    std::stringstream in(output_of("arm-none-eabi-readelf -sW '" + elf + "'"));
    for (std::string line; std::getline(in, line);) {
        std::stringstream l(line);
        std::string num, value, size, type, bind, vis, ndx, name;
        // The heading row also begins with a word ending in a colon, and it is the test for GLOBAL
        // that rejects it. Rows without a name fail at the last extraction.
        if (l >> num >> value >> size >> type >> bind >> vis >> ndx >> name && num.back() == ':' && bind == "GLOBAL") {
            out[name] = static_cast<u32>(std::stoul(value, nullptr, 16));
        }
    }
    return out;
}

// Turns the reader's blocks into the addresses readelf prints, and on the way checks each entry's
// kind against the word it points to. The words must start at the section's first byte, because
// block offsets index them directly.
std::set<u32> e32_reloc_offsets(const loader::e32_reloc_section &s, u32 section_address, const std::vector<u8> &words,
                                u32 code_base, u32 code_size) {
    std::set<u32> out;
    for (const auto &b : s.entries) {
        for (u16 e : b.rels_info) {
            // A real entry cannot be zero, since its kind in the upper four bits is 1 or 2.
            if (e == 0) {
                continue; // padding
            }
            // Base 0x1000 with entry 0x1008 gives offset 0x1008: the 1 in front is the kind and is
            // masked off.
            const u32 off = b.base + (e & 0xFFF);
            out.insert(section_address + off);
            // Kind 1 for words pointing into the code, 2 for the rest.
            const u32 value = get_u32(words, off);
            // The end is included, so a pointer just past the last code byte, such as an end
            // marker, still counts as code.
            const bool in_code = value >= code_base && value <= code_base + code_size;
            EXPECT_EQ(e >> 12, in_code ? 1 : 2) << std::hex << off;
        }
    }
    return out;
}

// Both tools have to run and exit with 0. The compiler is needed by the second test, which links
// each program again.
bool have_binutils() {
    return std::system("arm-none-eabi-readelf --version >/dev/null 2>&1") == 0 &&
           std::system("arm-none-eabi-gcc --version >/dev/null 2>&1") == 0;
}

// Skips the tests when the tools or the guest programs are absent, and otherwise gives each test a
// scratch folder that is removed afterwards.
class guest_programs : public ::testing::Test {
protected:
    fs::path tmp;
    void SetUp() override {
        if (!have_binutils()) {
            GTEST_SKIP() << "arm-none-eabi binutils missing";
        }
        if (guests().empty()) {
            GTEST_SKIP() << "no guest programs were built";
        }
        // The process id keeps test processes running at the same time out of each other's folder.
        tmp = fs::temp_directory_path() / ("guestkit_diff_" + std::to_string(::getpid()));
        fs::create_directories(tmp);
    }
    void TearDown() override {
        // With an error code the removal does not throw, so a failed cleanup cannot fail a test
        // that has passed.
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }
};

TEST_F(guest_programs, e32_images_match_binutils) {
    for (const guest &g : guests()) {
        SCOPED_TRACE(g.name);
        const std::vector<u8> file = read_file(g.e32);
        common::ro_buf_stream s(file.data(), file.size());
        const auto img = loader::parse_e32img(&s, true);
        ASSERT_TRUE(img);
        const auto &h = img->header;
        EXPECT_EQ(h.uid3, parse_u32(g.uid3));
        EXPECT_EQ(img->epoc_ver, g.generation == "first" ? epocver::epoc6 : epocver::epoc94);

        const auto text = objcopy_section(g.elf, ".text", (tmp / "text.bin").string());
        ASSERT_EQ(h.text_size, text.size());
        EXPECT_EQ(std::vector<u8>(img->data.begin() + h.code_offset, img->data.begin() + h.code_offset + h.text_size),
                  text);
        const auto data = objcopy_section(g.elf, ".data", (tmp / "data.bin").string());
        // A gap the linker left before .bss travels as zeroed data.
        ASSERT_GE(h.data_size, data.size());
        // The gap is padding for alignment and must stay under 4 KiB. A larger difference would
        // mean the data size itself is wrong.
        ASSERT_LT(h.data_size - data.size(), 0x1000u);
        if (h.data_size) {
            std::vector<u8> padded = data;
            // If objcopy gives 0x15 bytes and the header says 0x18, the last three bytes are
            // expected to be zero.
            padded.resize(h.data_size, 0);
            EXPECT_EQ(
                std::vector<u8>(img->data.begin() + h.data_offset, img->data.begin() + h.data_offset + h.data_size),
                padded);
        }

        const auto symbols = readelf_symbols(g.elf);
        ASSERT_EQ(img->exports.size(), g.exports.size());
        for (std::size_t i = 0; i < g.exports.size(); ++i) {
            ASSERT_TRUE(symbols.count(g.exports[i])) << g.exports[i];
            // The first generation stores exports relative to the code base, so the base is taken
            // off the symbol's address. The other stores the address as it is.
            const u32 want = symbols.at(g.exports[i]) - (g.generation == "first" ? h.code_base : 0);
            EXPECT_EQ(img->exports[i], want) << g.exports[i];
        }

        const auto abs32 = readelf_abs32(g.elf);
        // Cut by code_size and not text_size, so that each relocation offset in the code section
        // can be looked up in it.
        const std::vector<u8> code(img->data.begin() + h.code_offset, img->data.begin() + h.code_offset + h.code_size);
        const std::vector<u8> idata(img->data.begin() + h.data_offset, img->data.begin() + h.data_offset + h.data_size);
        // An ELF without the relocation section counts as an empty set, and then the image may not
        // have any relocations either.
        EXPECT_EQ(e32_reloc_offsets(img->code_reloc_section, h.code_base, code, h.code_base, h.code_size),
                  abs32.count(".rel.text") ? abs32.at(".rel.text") : std::set<u32>{});
        EXPECT_EQ(e32_reloc_offsets(img->data_reloc_section, h.data_base, idata, h.code_base, h.code_size),
                  abs32.count(".rel.data") ? abs32.at(".rel.data") : std::set<u32>{});
        EXPECT_EQ(img->code_reloc_section.num_relocs, abs32.count(".rel.text") ? abs32.at(".rel.text").size() : 0);
    }
}

TEST_F(guest_programs, execute_in_place_code_equals_the_program_linked_there) {
    for (const guest &g : guests()) {
        SCOPED_TRACE(g.name);
        const bool first = g.generation == "first";
        rom_item item;
        item.what = rom_item::kind::xip;
        item.guest_path = "\\sys\\bin\\" + g.name + ".exe";
        item.program = read_elf(g.elf);
        item.exports = g.exports;
        item.uid3 = parse_u32(g.uid3);
        rom_options o;
        o.first_generation = first;
        o.rom_base = first ? 0x50000000u : 0x80000000u;
        o.epoc81b_or_later = !first;
        const rom_file rom = write_rom({item}, o);
        // The ROM is made from this one item, so its placement is the first entry. The code
        // address is chosen here and the link below depends on it.
        const rom_placed &p = rom.files.at(0);
        const u32 text_size = static_cast<u32>(item.program.code.size());
        // A ROM address becomes an index into the bytes by subtracting the ROM base.
        const std::vector<u8> xip(rom.bytes.begin() + (p.code_address - rom.rom_base),
                                  rom.bytes.begin() + (p.code_address - rom.rom_base) + text_size);

        // The same objects linked by binutils at the ROM address.
        char base[16];
        std::snprintf(base, sizeof base, "0x%08X", p.code_address);
        // Only the code base moves to the ROM address. The data base stays the guest's own, so
        // pointers to data must have the same values in both versions.
        std::string cmd = "arm-none-eabi-gcc -march=armv5te -mfloat-abi=soft -mthumb-interwork ";
        cmd += g.mode == "thumb" ? "-mthumb" : "-marm";
        cmd += " -nostdlib -T '" + std::string(TAVRIN_SOURCE_ROOT) +
               "tests/guest/kit/guest.ld' -Wl,--defsym=TK_CODE_BASE=" + base +
               " -Wl,--defsym=TK_DATA_BASE=" + g.data_base + " -Wl,--pic-veneer -Wl,--gc-sections -Wl,--build-id=none";
        // The linker discards unreferenced sections here. Naming each export as undefined makes it
        // a root, so its code is kept.
        for (const auto &e : g.exports) {
            cmd += " -Wl,--undefined=" + e;
        }
        if (!g.entry.empty()) {
            cmd += " -Wl,-e," + g.entry;
        }
        for (const auto &o2 : g.objs) {
            cmd += " '" + o2 + "'";
        }
        const std::string relinked = (tmp / (g.name + ".rom.elf")).string();
        // The library has to follow the objects, because the linker takes from an archive only
        // what is still unresolved when it gets there.
        cmd += " -lgcc -o '" + relinked + "'";
        output_of(cmd);
        const auto want = objcopy_section(relinked, ".text", (tmp / "rom_text.bin").string());
        EXPECT_EQ(xip, want);

        // objdump of the two agrees line for line.
        std::ofstream((tmp / "xip.bin").string(), std::ios::binary)
            .write(reinterpret_cast<const char *>(xip.data()), static_cast<std::streamsize>(xip.size()));
        const std::string dis = "arm-none-eabi-objdump -D -b binary -marm --adjust-vma=" + std::string(base) + " ";
        const auto a = output_of(dis + "'" + (tmp / "xip.bin").string() + "' | tail -n +7");
        const auto b = output_of(dis + "'" + (tmp / "rom_text.bin").string() + "' | tail -n +7");
        EXPECT_EQ(a, b);

        // Its header and exports read back through the loader.
        const std::vector<u8> image(rom.bytes.begin() + (p.address - rom.rom_base),
                                    rom.bytes.begin() + (p.address - rom.rom_base) + p.size);
        common::ro_buf_stream s(image.data(), image.size());
        const auto ri = loader::parse_romimg(&s, nullptr, first ? epocver::epoc80 : epocver::epoc94);
        ASSERT_TRUE(ri);
        EXPECT_EQ(ri->header.code_address, p.code_address);
        EXPECT_EQ(ri->header.text_size, text_size);
        const auto rsyms = readelf_symbols(relinked);
        ASSERT_EQ(ri->exports.size(), g.exports.size());
        for (std::size_t i = 0; i < g.exports.size(); ++i) {
            // Exports in a ROM image are full addresses for both generations, so no code base is
            // subtracted as it is for E32 files.
            EXPECT_EQ(ri->exports[i], rsyms.at(g.exports[i]));
        }
        // The entry is a full address as well. A guest without an entry of its own is a program
        // and starts at _start.
        EXPECT_EQ(ri->header.entry_point, rsyms.at(g.entry.empty() ? "_start" : g.entry));
    }
}

} // namespace
