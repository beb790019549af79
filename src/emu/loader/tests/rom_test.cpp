/*
 * Builds small ROM images in memory from a tree of nodes, loads them through a read-only stream
 * and checks the header, the directory tree, path lookups and the handling of damaged input. The
 * layout that build_rom returns carries the offsets of entries, directories and file bytes, so a
 * test can compare a lookup with the true position or overwrite a single field before loading.
 * Refusals and skipped parts are recognised by their log text, so the capture has to exist before
 * the load it observes. One case goes on to dump files into a scratch folder under an address
 * space limit.
 */
#include <loader/rom.h>

#include "support/firmware_tools.h"
#include "support/image_builder.h"
#include "support/log_capture.h"

#include <common/buffer.h>
#include <common/cvt.h>

#include <loader/rom_defrag.h>
#include <support/address_space_limit.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace tavrin;
using namespace tavrin::test;

namespace {

// Bytes count up from seed * 31 and wrap at 256, so seed 3 with size 5 gives 93 to 97. The seed
// shifts the start of the run, which keeps the small sample files distinct.
bytes content(int seed, std::size_t size) {
    bytes b(size);
    for (std::size_t i = 0; i < size; i++) {
        b[i] = static_cast<u8>(seed * 31 + i);
    }
    return b;
}

rom_node file(const char16_t *name, int seed, std::size_t size) {
    return rom_node{name, false, content(seed, size), {}};
}

// A directory carries no bytes of its own, only children. An empty name is used for a root.
rom_node dir(const char16_t *name, std::vector<rom_node> children) {
    return rom_node{name, true, {}, std::move(children)};
}

// Two roots; names of even and odd length (entry padding both ways),
// mixed case, nested folders.
std::vector<rom_node> sample_roots() {
    // The lookup tests depend on two placements here: top.txt sits directly in the first root, and
    // only_here.txt exists solely under the second. Moving either one changes what those tests
    // prove.
    return {dir(u"",
                {dir(u"sys", {dir(u"bin", {file(u"euser.dll", 1, 300), file(u"Ab", 2, 17), file(u"abc", 3, 5),
                                           file(u"ZED.EXE", 4, 64)}),
                              dir(u"Data", {file(u"x.txt", 5, 9)})}),
                 dir(u"Resource", {dir(u"apps", {file(u"app.rsc", 6, 40)})}), file(u"top.txt", 7, 12)}),
            dir(u"", {dir(u"variant", {file(u"only_here.txt", 8, 3)})})};
}

// The stream ends with this call while the tests go on using the result, so the returned tree must
// not need it. An empty optional means the image was refused.
std::optional<loader::rom> load(const bytes &image) {
    common::ro_buf_stream s(image.data(), image.size());
    return loader::load_rom(s);
}

TEST(rom_load, reads_header_roots_and_tree) {
    const rom_layout L = build_rom(sample_roots());
    const auto rom = load(L.image);
    ASSERT_TRUE(rom.has_value());
    EXPECT_EQ(rom->header.rom_base, 0x80000000u);
    EXPECT_EQ(rom->header.rom_size, L.image.size());
    EXPECT_EQ(rom->header.version, 0x01230102u);
    EXPECT_EQ(rom->header.time[0], 0x10);
    ASSERT_EQ(rom->root.num_root_dirs, 2);
    ASSERT_EQ(rom->root.root_dirs.size(), 2u);
    EXPECT_EQ(rom->root.root_dirs[0].hardware_variant, 0x1000u);
    EXPECT_EQ(rom->root.root_dirs[1].hardware_variant, 0x1001u);

    // Sorted by folded name: "Ab" < "abc" < "euser.dll" < "ZED.EXE".
    const loader::rom_dir *bin = rom->burn_tree_find_dir(guest_path(u"Z:\\sys\\bin"));
    ASSERT_NE(bin, nullptr);
    ASSERT_EQ(bin->entries.size(), 4u);
    EXPECT_EQ(bin->entries[0].name, u"Ab");
    EXPECT_EQ(bin->entries[1].name, u"abc");
    EXPECT_EQ(bin->entries[2].name, u"euser.dll");
    EXPECT_EQ(bin->entries[3].name, u"ZED.EXE");
    EXPECT_EQ(bin->name, u"bin");

    const loader::rom_dir *root = &rom->root.root_dirs[0].dir;
    ASSERT_EQ(root->subdirs.size(), 2u);
    EXPECT_EQ(root->subdirs[0].name, u"Resource");
    EXPECT_EQ(root->subdirs[1].name, u"sys");
    // The first root's entries are Resource, sys and top.txt in folded order, so index 1 is sys.
    // Its two entries are bin and Data. The entry list mixes files and directories, whereas
    // subdirs above counts directories alone.
    ASSERT_TRUE(root->entries[1].dir.has_value());
    EXPECT_EQ(root->entries[1].dir->entries.size(), 2u);
}

TEST(rom_load, file_bytes_lie_at_their_address) {
    const rom_layout L = build_rom(sample_roots());
    const auto rom = load(L.image);
    ASSERT_TRUE(rom.has_value());
    // The paths vary letter case and use both separators, so a match also shows that lookup
    // ignores these differences.
    for (const char16_t *path : {u"Z:\\sys\\bin\\euser.dll", u"z:/SYS/BIN/ab", u"Z:\\sys\\bin\\abc",
                                 u"Z:\\Sys\\Data\\X.TXT", u"Z:\\resource\\apps\\app.rsc"}) {
        SCOPED_TRACE(common::ucs2_to_utf8(path));
        const auto entry = rom->burn_tree_find_entry(guest_path(path));
        ASSERT_TRUE(entry.has_value());
        // The entry holds a linear address, not a position in the image. Taking the ROM base away
        // gives the offset that can be compared with the layout.
        const u32 off = loader::rom_to_offset(rom->header.rom_base, entry->address_lin);
        ASSERT_LE(off + entry->size, L.image.size());
        // Dropping three characters removes the drive prefix, so "z:/SYS/BIN/ab" becomes
        // "SYS/BIN/ab" and then "SYS\BIN\ab", the form of the layout's keys apart from case.
        std::u16string key = guest_path(path).text().substr(3);
        for (auto &c : key) {
            if (c == u'/') {
                c = u'\\';
            }
        }
        // The layout's map is keyed by the exact names; find it without case.
        bool found = false;
        for (const auto &[p, at] : L.file_offsets) {
            if (guest_path(p) == guest_path(key)) {
                EXPECT_EQ(off, at);
                found = true;
            }
        }
        // Without this check a path that matched no key would pass, because the offset comparison
        // in the loop would never run.
        EXPECT_TRUE(found);
    }
}

TEST(rom_lookup, edge_paths) {
    const rom_layout L = build_rom(sample_roots());
    const auto rom = load(L.image);
    ASSERT_TRUE(rom.has_value());
    EXPECT_EQ(rom->burn_tree_find_dir(guest_path(u"Z:\\sys\\bin\\")), rom->burn_tree_find_dir(guest_path(u"Z:\\sys\\bin")));
    EXPECT_EQ(rom->burn_tree_find_dir(guest_path(u"Z:\\")), nullptr);
    EXPECT_EQ(rom->burn_tree_find_dir(guest_path(u"Z:\\nope")), nullptr);
    // A file directly under the root is not found, nor is a directory.
    EXPECT_FALSE(rom->burn_tree_find_entry(guest_path(u"Z:\\top.txt")).has_value());
    EXPECT_FALSE(rom->burn_tree_find_entry(guest_path(u"Z:\\sys\\bin")).has_value());
    EXPECT_FALSE(rom->burn_tree_find_entry(guest_path(u"Z:\\sys\\bin\\missing.dll")).has_value());
    // Only the first root is searched.
    EXPECT_EQ(rom->burn_tree_find_dir(guest_path(u"Z:\\variant")), nullptr);
    EXPECT_FALSE(rom->burn_tree_find_entry(guest_path(u"Z:\\variant\\only_here.txt")).has_value());
}

// A base of 0x50000000 selects the older header form. The version and paging fields must then read
// as zero, while the tree is still found as usual.
TEST(rom_load, first_generation_header) {
    const rom_layout L = build_rom(sample_roots(), 0x50000000);
    const auto rom = load(L.image);
    ASSERT_TRUE(rom.has_value());
    EXPECT_EQ(rom->header.version, 0u);
    EXPECT_EQ(rom->header.pageable_rom_start, 0u);
    EXPECT_EQ(rom->header.rom_page_index, 0u);
    EXPECT_EQ(rom->header.uncompressed_size, L.image.size());
    EXPECT_TRUE(rom->burn_tree_find_entry(guest_path(u"Z:\\sys\\data\\x.txt")).has_value());
}

std::string list_outside(const bytes &b, u32 address) {
    return fmt::format("ROM image refused: its root directory list at 0x{:X} lies outside the {}-byte image", address,
                       b.size());
}

// The count is signed, so a stored 0xFFFFFFFF has to be reported as -1.
std::string count_misfit(const bytes &b, s32 count) {
    return fmt::format("ROM image refused: a root directory count of {} does not fit the {}-byte image", count,
                       b.size());
}

std::string root_outside(const bytes &b, u32 address) {
    return fmt::format("ROM image refused: a root directory at 0x{:X} does not lie inside the {}-byte image", address,
                       b.size());
}

// Headers whose roots cannot lie inside the image: refused before any
// directory is read, with one line.
TEST(rom_load, headers_whose_roots_lie_outside_are_refused) {
    struct refusal {
        const char *name;
        // The list argument is an offset into the image, while base is an address. A case adds
        // base to an offset when it writes a pointer and subtracts it when it follows one.
        std::function<void(bytes &, u32 list, u32 base)> damage;
        // Runs on the image after the damage, so the byte count in the expected text is the
        // changed size.
        std::function<std::string(const bytes &, u32 list, u32 base)> message;
    };
    // The list is a 4-byte count followed by 8-byte records whose second word is the directory's
    // address, which puts the two addresses at list + 8 and list + 16. Two roots need 4 + 16
    // bytes, so the shortened list with 4 + 6 bytes still reads its count of 2 but cannot hold the
    // records.
    const refusal cases[] = {
        {"shorter than the header", [](bytes &b, u32, u32) { b.assign(100, 0xFF); },
         [](const bytes &, u32, u32) {
             return std::string("ROM image refused: 100 bytes cannot hold its 496-byte header");
         }},
        {"root list past the end", [](bytes &b, u32, u32 base) { put_u32(b, 148, base + u32(b.size()) - 2); },
         [](const bytes &b, u32, u32 base) { return list_outside(b, base + u32(b.size()) - 2); }},
        {"root list below the base", [](bytes &b, u32, u32 base) { put_u32(b, 148, base - 4); },
         [](const bytes &b, u32, u32 base) { return list_outside(b, base - 4); }},
        {"no roots", [](bytes &b, u32 list, u32) { put_u32(b, list, 0); },
         [](const bytes &b, u32, u32) { return count_misfit(b, 0); }},
        {"negative count", [](bytes &b, u32 list, u32) { put_u32(b, list, 0xFFFFFFFF); },
         [](const bytes &b, u32, u32) { return count_misfit(b, -1); }},
        {"a million roots", [](bytes &b, u32 list, u32) { put_u32(b, list, 1000000); },
         [](const bytes &b, u32, u32) { return count_misfit(b, 1000000); }},
        {"root list cut short", [](bytes &b, u32 list, u32) { b.resize(list + 4 + 6); },
         [](const bytes &b, u32, u32) { return count_misfit(b, 2); }},
        {"root directory past the end", [](bytes &b, u32 list, u32 base) { put_u32(b, list + 8, base + 0x7FFFFFF0); },
         [](const bytes &b, u32, u32 base) { return root_outside(b, base + 0x7FFFFFF0); }},
        {"second root directory running past the end",
         [](bytes &b, u32 list, u32 base) { put_u32(b, get_u32(b, list + 16) - base, 0x100000); },
         [](const bytes &b, u32 list, u32) { return root_outside(b, get_u32(b, list + 16)); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rom_layout L = build_rom(sample_roots());
        // Read before the damage, since some cases overwrite the word at 148 and one shrinks the
        // image to 100 bytes, where that word no longer exists.
        const u32 list = get_u32(L.image, 148) - L.base;
        c.damage(L.image, list, L.base);
        log_capture log;
        EXPECT_FALSE(load(L.image).has_value());
        ASSERT_EQ(log.lines().size(), 1u) << log.text();
        EXPECT_TRUE(log.has("error", c.message(L.image, list, L.base), "Loader")) << log.text();
    }
}

TEST(rom_hostile, directory_pointing_back_at_its_parent_ends_with_an_error) {
    rom_layout L = build_rom(sample_roots());
    // sys\bin now points back at sys, and sys\Data at the root.
    put_u32(L.image, L.entry_offsets.at(u"sys\\bin") + 4, L.base + L.dir_offsets.at(u"sys"));
    // The word 4 bytes into an entry is the address of what it names. Both children of sys now
    // lead to a directory that encloses them.
    put_u32(L.image, L.entry_offsets.at(u"sys\\Data") + 4, L.base + L.dir_offsets.at(u""));
    log_capture log;
    const auto rom = load(L.image);
    ASSERT_TRUE(rom.has_value());
    const loader::rom_dir *sys = rom->burn_tree_find_dir(guest_path(u"Z:\\sys"));
    ASSERT_NE(sys, nullptr);
    // The load still succeeds; the two looping entries are left out of subdirs and reported in the
    // log.
    EXPECT_TRUE(sys->subdirs.empty());
    EXPECT_NE(log.text().find("refers back to a directory it is inside"), std::string::npos);
}

// 300 entries over the bytes of one 1 MiB file would write 300 MiB from a
// 1 MiB image: the dump stops at four times the image plus 64 MiB.
TEST(rom_hostile, entries_sharing_data_stop_at_the_output_budget) {
    std::vector<rom_node> files = {file(u"big.bin", 9, 1 << 20)};
    for (int i = 0; i < 300; i++) {
        files.push_back(file(common::utf8_to_ucs2(fmt::format("c{:03}.bin", i)).c_str(), i, 4));
    }
    rom_layout L = build_rom({dir(u"", files)});
    // Each small file's entry is rewritten to a size of 1 MiB and the address of big.bin, so the
    // image itself does not grow.
    for (int i = 0; i < 300; i++) {
        const u32 entry = L.entry_offsets.at(common::utf8_to_ucs2(fmt::format("c{:03}.bin", i)));
        put_u32(L.image, entry, 1 << 20);
        put_u32(L.image, entry + 4, L.base + L.file_offsets.at(u"big.bin"));
    }
    scratch s;
    log_capture log;
    // The callback returns 1 for a completed dump, so a result of 0 means the dump stopped with a
    // failure.
    const auto outcome = address_cap::run_with_address_space_limit(address_cap::four_gib, [&] {
        common::ro_buf_stream stream(L.image.data(), L.image.size());
        return loader::dump_rom_files(stream, host_path(s.target())) ? 1 : 0;
    });
    EXPECT_EQ(outcome.result, 0) << "signal " << outcome.signal;
    EXPECT_LE(folder_bytes(s.target()), 4 * L.image.size() + (64ull << 20));
    // Output written before the budget ran out stays on disk.
    EXPECT_GT(folder_bytes(s.target()), 0u);
}

TEST(rom_hostile, shared_subtree_stays_bounded) {
    // Forty levels, each with many entries naming the next level: a tree
    // that would double at every level.
    std::vector<rom_node> chain;
    rom_node leaf = dir(u"d", {file(u"f", 1, 4)});
    rom_layout L = build_rom({dir(u"", {leaf})});
    // Build by hand: directory k holds 8 entries pointing at directory k + 1.
    const u32 levels = 40;
    // Eight entries of 12 bytes after a 4-byte size make each directory 100 bytes. Forty levels
    // take 4000 bytes yet describe 8^40 paths.
    const u32 per = 8;
    const u32 entry_size = 12; // name "d": 10 + 2 bytes
    const u32 dir_size = 4 + per * entry_size;
    const u32 first = static_cast<u32>(L.image.size());
    L.image.resize(first + levels * dir_size + 4, 0);
    for (u32 k = 0; k < levels; k++) {
        const u32 at = first + k * dir_size;
        put_u32(L.image, at, dir_size);
        for (u32 e = 0; e < per; e++) {
            const u32 p = at + 4 + e * entry_size;
            put_u32(L.image, p, 0);
            // Level k points 100 bytes further on. The last level points at the four zero bytes
            // reserved at the end, which read as a directory of size 0. No level refers back to an
            // earlier one, so the check for enclosing directories cannot end this walk.
            put_u32(L.image, p + 4, L.base + (k + 1 < levels ? at + dir_size : first + levels * dir_size));
            L.image[p + 8] = 0x10;
            L.image[p + 9] = 1;
            put_u16(L.image, p + 10, u'd');
        }
    }
    // Redirects the one real entry to level 0, which makes the handmade levels reachable from the
    // root.
    put_u32(L.image, L.entry_offsets.at(u"d") + 4, L.base + first);
    log_capture log;
    const auto rom = load(L.image);
    ASSERT_TRUE(rom.has_value());
    EXPECT_NE(log.text().find("the rest is skipped"), std::string::npos);
}

} // namespace
