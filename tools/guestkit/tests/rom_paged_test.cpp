// Paged ROMs from the kit defragment through the loader to the very bytes of
// their flat form.
#include <guestkit/output.h>
#include <guestkit/rom.h>

#include <common/buffer.h>
#include <loader/rom.h>
#include <loader/rom_defrag.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

using namespace tavrin;
using namespace tavrin::guestkit;

namespace {

// Builds one small set of files, has the kit write it as a paged ROM, runs the loader's
// defragmenter over the result and compares the output with the flat image the kit returned beside
// it. A second test covers options that write_rom rejects and a ROM written without paging, and a
// third repeats the comparison through the command-line tool and files on disk. The inputs come
// from fixed formulas, so a test can rebuild the expected bytes of a file instead of storing them.
rom_item file_item(const std::string &path, std::vector<u8> bytes) {
    rom_item i;
    i.guest_path = path;
    i.bytes = std::move(bytes);
    return i;
}

// The i >> 7 term makes neighbouring pages differ. i * 5 repeats every 256 bytes, so without it
// two swapped pages would compare equal; with it, the byte 4096 positions further on is 4096 >> 7
// = 32 higher, modulo 256.
std::vector<u8> pattern(int seed, std::size_t size) {
    std::vector<u8> b(size);
    for (std::size_t i = 0; i < size; i++) {
        b[i] = static_cast<u8>((seed * 29 + i * 5 + (i >> 7)) & 0xFF);
    }
    return b;
}

std::vector<rom_item> items() {
    return {file_item("\\sys\\bin\\euser.dll", pattern(1, 20000)),
        file_item("\\resource\\apps\\game.rsc", pattern(2, 777)),
        // A whole page of 0xFF: stored as an empty page.
        file_item("\\resource\\blank.bin", std::vector<u8>(3 * 4096, 0xFF)),
        file_item("\\private\\tail.dat", pattern(3, 5))};
}

std::pair<s32, std::vector<u8>> defrag(const std::vector<u8> &input) {
    common::ro_buf_stream in(input.data(), input.size());
    common::wo_growable_buf_stream out;
    const s32 result = loader::defrag_rom(in, out);
    const std::string text = out.content();
    return {result, std::vector<u8>(text.begin(), text.end())};
}

TEST(rom_paged, defragments_to_its_flat_source) {
    struct row {
        const char *forms;
        u32 pageable_start;
    };
    for (const row r : {row{"sb", 0}, row{"s", 0}, row{"b", 0}, row{"bbs", 8192}}) {
        SCOPED_TRACE(std::string(r.forms) + " " + std::to_string(r.pageable_start));
        rom_options o;
        o.paged = true;
        o.page_forms = r.forms;
        // A nonzero start has to lie on a page boundary: 8192 is two 4096-byte pages, while the
        // next test expects 100 to be refused.
        o.pageable_start = r.pageable_start;
        const rom_file rom = write_rom(items(), o);
        ASSERT_FALSE(rom.flat.empty());
        // If the two images were equal, the comparison below would prove nothing about
        // defragmenting.
        EXPECT_NE(rom.bytes, rom.flat);
        EXPECT_EQ(rom.flat.size() % 4096, 0u);
        const auto [result, out] = defrag(rom.bytes);
        EXPECT_EQ(result, loader::defrag_written);
        EXPECT_EQ(out, rom.flat);

        // The flat form is a plain ROM whose files lie where the listing says.
        common::ro_buf_stream s(rom.flat.data(), rom.flat.size());
        const auto loaded = loader::load_rom(s);
        ASSERT_TRUE(loaded.has_value());
        const auto entry = loaded->burn_tree_find_entry(guest_path(u"Z:\\sys\\bin\\euser.dll"));
        ASSERT_TRUE(entry.has_value());
        // Directory entries hold linear addresses, and byte 0 of the image sits at rom_base, so
        // the difference is the offset into the flat bytes.
        const u32 off = entry->address_lin - loaded->header.rom_base;
        EXPECT_EQ(std::vector<u8>(rom.flat.begin() + off, rom.flat.begin() + off + entry->size), pattern(1, 20000));
    }
}

TEST(rom_paged, options_it_refuses_and_flat_roms_unchanged) {
    rom_options o;
    o.paged = true;
    o.pageable_start = 100;
    EXPECT_THROW(write_rom(items(), o), refusal);
    // Each step puts the previous bad option back to a good value before spoiling another, so each
    // refusal is down to a single setting.
    o.pageable_start = 0;
    o.page_forms = "x";
    EXPECT_THROW(write_rom(items(), o), refusal);
    o.page_forms = "sb";
    o.first_generation = true;
    EXPECT_THROW(write_rom(items(), o), refusal);

    // Without paging nothing changes: no flat copy, no page table.
    const rom_file flat = write_rom(items(), rom_options{});
    EXPECT_TRUE(flat.flat.empty());
    EXPECT_EQ(defrag(flat.bytes).first, loader::defrag_use_input);
}

TEST(rom_paged, command_line_writes_both_forms) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tavrin_paged_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        // The unnamed streams are destroyed at the end of their statements, which flushes and
        // closes both files before the tool is started.
        std::ofstream(dir / "a.bin", std::ios::binary) << std::string(9000, 'a');
        std::ofstream(dir / "manifest.txt") << "file \\sys\\bin\\a.bin a.bin\n";
    }
    const std::string cmd = std::string(TAVRIN_GUESTKIT_EXE) + " rom --manifest " + (dir / "manifest.txt").string() +
                            " --out " + (dir / "paged.rom").string() + " --paged --flat " + (dir / "flat.rom").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto read = [](const std::filesystem::path &p) {
        std::ifstream in(p, std::ios::binary);
        return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const auto [result, out] = defrag(read(dir / "paged.rom"));
    EXPECT_EQ(result, loader::defrag_written);
    EXPECT_EQ(out, read(dir / "flat.rom"));
    std::filesystem::remove_all(dir);
}

} // namespace
