/*
 * Checks how a ROM drive behaves when a host folder and a ROM tree in fake guest memory are
 * mounted together as Z:. The fixture fills the memory, describes the ROM folders, writes matching
 * and deliberately mismatched host files, then mounts both file systems on one io_system. In the
 * expected results the host folder decides whether a file exists, while a ROM entry of the same
 * path supplies its address, size and bytes. Sizes and contents differ between the two sides, so a
 * test can tell from an answer which side gave it.
 */
#include <vfs/rom.h>
#include <vfs/stream.h>
#include <vfs/vfs.h>

#include <support/vfs_test_support.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace tavrin;

namespace {

// The mapped range runs from 0x80000000 to 0x80001FFF. Entries are placed relative to it, apart
// from one that lies outside on purpose.
constexpr address rom_base = 0x80000000;
constexpr u32 rom_size = 0x2000;

// The length is narrowed to eight bits, so names must stay within 255 UTF-16 units. The attribute
// 0x01 comes back as raw_attribute in the entry information test.
loader::rom_entry file_entry(const std::u16string &name, address addr, u32 size) {
    loader::rom_entry e;
    e.name = name;
    e.name_len = static_cast<u8>(name.size());
    e.address_lin = addr;
    e.size = size;
    e.attrib = 0x01;
    return e;
}

// Orders by the lookup key, not by the name as spelled. Files and subfolders are separate lists,
// so each is sorted on its own.
void sort_dir(loader::rom_dir &dir) {
    auto key = [](const std::u16string &n) { return guest_path::make_lookup_key(n); };
    std::sort(dir.entries.begin(), dir.entries.end(),
        [&](const auto &a, const auto &b) { return key(a.name) < key(b.name); });
    std::sort(dir.subdirs.begin(), dir.subdirs.end(),
        [&](const auto &a, const auto &b) { return key(a.name) < key(b.name); });
}

// Enters the child twice, as a directory entry and as a subfolder, then sorts the parent again.
// Both arguments are taken by value, so a later change to the caller's child does not reach the
// result: build trees from the innermost folder outwards, as SetUp does with bin, sys and the
// root.
loader::rom_dir with_subdir(loader::rom_dir parent, loader::rom_dir child, address addr) {
    loader::rom_entry e;
    e.name = child.name;
    e.name_len = static_cast<u8>(child.name.size());
    e.address_lin = addr;
    e.attrib = loader::rom_entry_attrib_directory;
    e.dir = child;
    parent.entries.push_back(e);
    parent.subdirs.push_back(child);
    sort_dir(parent);
    return parent;
}

// A ROM mapped in fake memory: \sys\bin with a few files, a file at the
// first root's top level and a second root directory.
class rom_drive : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so io goes first, while the ROM, the memory and the
    // host folder its file systems were given still exist.
    test::temp_tree tree;
    test::region_memory mem;
    loader::rom rom;
    io_system io;
    // Points into mem's list of regions, so it holds only while no further region is mapped.
    std::vector<std::uint8_t> *image = nullptr;

    void SetUp() override {
        image = &mem.map(rom_base, rom_size);
        // Seven is odd, so the 256 offsets of a block hold 256 different bytes and the pattern
        // then repeats. Offset 0 holds 3, offset 1 holds 10 and offset 0x102 holds 17, so a read
        // shifted by a few bytes fails the memcmp.
        for (std::size_t i = 0; i < image->size(); i++) {
            (*image)[i] = static_cast<std::uint8_t>(i * 7 + 3);
        }
        rom.header.rom_base = rom_base;
        rom.header.rom_size = rom_size;
        // Gives the bytes 0x11, 0x22 up to 0x88. Read with the lowest byte first they make
        // 0x8877665544332211, the modification time the tests expect of ROM files.
        for (int i = 0; i < 8; i++) {
            rom.header.time[i] = static_cast<u8>(0x11 * (i + 1));
        }

        loader::rom_dir bin;
        bin.name = u"bin";
        // Each entry sets up one case: big.dll starts 0x100 bytes before the ROM's end but claims
        // 0x1000, unmapped.dll has an address outside the mapped memory, and romonly.dll gets no
        // host file.
        bin.entries = {
            file_entry(u"euser.dll", rom_base + 0x100, 60),
            file_entry(u"same.dll", rom_base + 0x200, 16),
            file_entry(u"diff.dll", rom_base + 0x300, 16),
            file_entry(u"ten.bin", rom_base + 0x400, 10),
            file_entry(u"big.dll", rom_base + rom_size - 0x100, 0x1000),
            file_entry(u"unmapped.dll", 0x90000000, 10),
            file_entry(u"romonly.dll", rom_base + 0x500, 10),
        };
        sort_dir(bin);
        loader::rom_dir sys;
        sys.name = u"sys";
        sys = with_subdir(sys, bin, rom_base + 0x20);
        loader::rom_dir first_root;
        // Can be added before sorting, because with_subdir sorts the whole root when sys goes in.
        first_root.entries.push_back(file_entry(u"top.bin", rom_base + 0x600, 4));
        first_root = with_subdir(first_root, sys, rom_base + 0x10);
        loader::rom_dir second_root;
        second_root.entries.push_back(file_entry(u"second.bin", rom_base + 0x700, 4));
        rom.root.num_root_dirs = 2;
        rom.root.root_dirs.push_back({0, rom_base + 0x8, first_root});
        rom.root.root_dirs.push_back({0, rom_base + 0xC, second_root});

        // The device's ROM folder on the host.
        for (const char *name : {"euser.dll", "big.dll", "unmapped.dll", "ten.bin"}) {
            tree.file(std::string("z/abc-1/sys/bin/") + name, "host copy");
        }
        // Here the sizes matter: same.dll has the 16 bytes its ROM entry states, while diff.dll
        // has 20 against 16.
        tree.file("z/abc-1/sys/bin/same.dll", std::string(16, 'h'));
        tree.file("z/abc-1/sys/bin/diff.dll", std::string(20, 'h'));
        tree.file("z/abc-1/resource/rofs.txt", "from rofs");
        tree.file("z/abc-1/top.bin", "top");

        // The files lie under "abc-1" although the name passed is "Abc-1", and the mount below
        // names just "z". Finding them therefore depends on the lower-case device folder being
        // added to the path.
        auto physical = create_physical_filesystem(epocver::epoc94, "Abc-1");
        auto romfs = create_rom_filesystem(&rom, &mem, epocver::epoc94, "Abc-1");
        io.add_filesystem(physical);
        io.add_filesystem(romfs);
        // A failed assertion here keeps the test body from running. The 0x18 given to the mount is
        // the attribute later expected for an entry answered by the host.
        ASSERT_TRUE(io.mount_physical_path(drive_z, drive_media::rom, 0x18, host_path(tree.path("z"))));
        EXPECT_EQ(io.get_drive_entry(drive_z)->media_type, drive_media::rom);
    }

    // Does no range check: the address must lie inside the mapped ROM.
    const std::uint8_t *rom_bytes(address addr) {
        return image->data() + (addr - rom_base);
    }
};

guest_path gp(const char16_t *text) {
    return guest_path(std::u16string(text));
}

} // namespace

TEST_F(rom_drive, rom_files_read_from_emulated_memory) {
    test::log_capture logs;
    auto f = io.open_file(gp(u"Z:\\SYS\\BIN\\euser.dll"), 0x900);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->is_in_rom());
    EXPECT_EQ(f->rom_address(), rom_base + 0x100);
    EXPECT_EQ(f->size(), 60u);
    // Opened with 0x900, the file is expected to report 0x100, without the 0x800 bit.
    EXPECT_EQ(f->file_mode(), 0x100);
    EXPECT_EQ(f->file_name(), gp(u"Z:\\SYS\\BIN\\euser.dll"));

    std::vector<std::uint8_t> buf(100);
    // Asks for 100 bytes of a 60-byte file: the short count is the result, the next read gives 0
    // and the file is no longer valid.
    EXPECT_EQ(f->read_file(buf.data(), 1, 100), 60);
    EXPECT_EQ(std::memcmp(buf.data(), rom_bytes(rom_base + 0x100), 60), 0);
    EXPECT_EQ(f->read_file(buf.data(), 1, 100), 0);
    EXPECT_FALSE(f->valid());

    // Address mode answers a guest address instead of an offset, yet still moves the position, as
    // tell shows with 10.
    EXPECT_EQ(f->seek(0, file_seek_mode::address), static_cast<s64>(rom_base + 0x100));
    EXPECT_EQ(f->seek(10, file_seek_mode::address), static_cast<s64>(rom_base + 0x100 + 10));
    EXPECT_EQ(f->tell(), 10u);
    // Counts from the end: 60 - 5 = 55. A target before the start answers -1.
    EXPECT_EQ(f->seek(-5, file_seek_mode::end), 55);
    EXPECT_EQ(f->seek(-1, file_seek_mode::beg), -1);
    EXPECT_EQ(f->seek(100, file_seek_mode::beg), 100); // past the end is allowed
    EXPECT_EQ(f->read_file(buf.data(), 1, 1), 0);

    // The u64 argument selects the read at a given offset. It starts at 0x100 + 2 and leaves the
    // position at 100, where the last seek put it.
    EXPECT_EQ(f->read_file(u64{2}, buf.data(), 4, 1), 4);
    EXPECT_EQ(std::memcmp(buf.data(), rom_bytes(rom_base + 0x102), 4), 0);
    EXPECT_EQ(f->tell(), 100u);

    EXPECT_EQ(f->write_file("x", 1, 1), -1);
    EXPECT_TRUE(logs.contains("Can't write into ROM!"));
    EXPECT_FALSE(f->resize(1));
    EXPECT_TRUE(f->close());
    f->seek(0, file_seek_mode::beg);
    EXPECT_EQ(f->read_file(buf.data(), 1, 4), 4); // close changes nothing
    EXPECT_EQ(f->last_modify_since_0ad(), 0x8877665544332211ULL);
}

// The extra 0x1000 bit in 0x1900 asks for the size comparison. With it, 20 against 16 opens the
// host file and 16 against 16 stays in the ROM; without it diff.dll comes from the ROM despite the
// difference.
TEST_F(rom_drive, host_copy_of_another_size_is_preferred_on_request) {
    auto diff = io.open_file(gp(u"Z:\\sys\\bin\\diff.dll"), 0x1900);
    ASSERT_TRUE(diff);
    EXPECT_FALSE(diff->is_in_rom());
    EXPECT_EQ(diff->size(), 20u);

    auto same = io.open_file(gp(u"Z:\\sys\\bin\\same.dll"), 0x1900);
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->is_in_rom());

    auto plain = io.open_file(gp(u"Z:\\sys\\bin\\diff.dll"), 0x900);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->is_in_rom());
}

TEST_F(rom_drive, rofs_files_and_missing_host_copies) {
    auto rofs = io.open_file(gp(u"Z:\\resource\\rofs.txt"), 0x900);
    ASSERT_TRUE(rofs);
    EXPECT_FALSE(rofs->is_in_rom());
    EXPECT_FALSE(io.is_entry_in_rom(gp(u"Z:\\resource\\rofs.txt")));
    EXPECT_TRUE(io.is_entry_in_rom(gp(u"Z:\\sys\\bin\\euser.dll")));

    // In the ROM tree but not in the host folder: not there.
    EXPECT_FALSE(io.open_file(gp(u"Z:\\sys\\bin\\romonly.dll"), 0x900));
    EXPECT_FALSE(io.exist(gp(u"Z:\\sys\\bin\\romonly.dll")));
    EXPECT_FALSE(io.is_entry_in_rom(gp(u"Z:\\sys\\bin\\romonly.dll")));
}

TEST_F(rom_drive, old_system_folders_open_the_rom_entry) {
    auto f = io.open_file(gp(u"Z:\\System\\Libs\\euser.dll"), 0x900);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->is_in_rom());
    EXPECT_EQ(f->rom_address(), rom_base + 0x100);
    // The file keeps the path it was asked for, even though its bytes come from the entry in
    // sys\bin.
    EXPECT_EQ(f->file_name(), gp(u"Z:\\System\\Libs\\euser.dll"));

    // Entry information looks the path up as given: only the host has it.
    const auto info = io.get_entry_info(gp(u"Z:\\System\\Libs\\euser.dll"));
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->has_raw_attribute);
    EXPECT_EQ(info->attribute, 0x18u);

    const auto rom_info = io.get_entry_info(gp(u"Z:\\sys\\bin\\EUSER.DLL"));
    ASSERT_TRUE(rom_info);
    // With a ROM entry, the size is the ROM's 60 and not the host's 9, and the attribute is 0
    // instead of the mount's 0x18.
    EXPECT_TRUE(rom_info->has_raw_attribute);
    EXPECT_EQ(rom_info->raw_attribute, 0x01u);
    EXPECT_EQ(rom_info->attribute, 0u);
    EXPECT_EQ(rom_info->size, 60u);
    EXPECT_EQ(rom_info->name, gp(u"euser.dll"));
    EXPECT_EQ(rom_info->last_write, 0x8877665544332211ULL);
}

TEST_F(rom_drive, find_entry_with_address_searches_the_first_root) {
    // An empty path means the top of the first root, so top.bin is found and second.bin, in the
    // other root, is not. The search covers one folder: top.bin's address finds nothing in
    // sys\bin.
    EXPECT_EQ(io.find_entry_with_address(guest_path(), rom_base + 0x600), gp(u"top.bin"));
    EXPECT_FALSE(io.find_entry_with_address(guest_path(), rom_base + 0x700));
    EXPECT_EQ(io.find_entry_with_address(gp(u"Z:\\sys\\bin\\"), rom_base + 0x300), gp(u"diff.dll"));
    EXPECT_FALSE(io.find_entry_with_address(gp(u"Z:\\sys\\bin\\"), rom_base + 0x600));
    EXPECT_FALSE(io.find_entry_with_address(gp(u"Z:\\nowhere"), rom_base + 0x600));
}

TEST_F(rom_drive, reads_stay_inside_the_rom) {
    test::log_capture logs;
    auto big = io.open_file(gp(u"Z:\\sys\\bin\\big.dll"), 0x900);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size(), 0x1000u);
    std::vector<std::uint8_t> buf(0x1000);
    // The file starts at 0x1F00 of 0x2000, so 0x100 bytes can be read, although size still answers
    // the claimed 0x1000.
    EXPECT_EQ(big->read_file(buf.data(), 1, 0x1000), 0x100);
    EXPECT_EQ(std::memcmp(buf.data(), rom_bytes(rom_base + rom_size - 0x100), 0x100), 0);
    EXPECT_EQ(big->read_file(buf.data(), 1, 0x1000), 0);
    EXPECT_TRUE(logs.contains("claims 4096 bytes, 256 lie inside the ROM"));

    auto unmapped = io.open_file(gp(u"Z:\\sys\\bin\\unmapped.dll"), 0x900);
    // Opening succeeds because the host file and the ROM entry both exist. The address resolves to
    // no memory, so it is the read that comes back with 0.
    ASSERT_TRUE(unmapped);
    EXPECT_TRUE(unmapped->is_in_rom());
    EXPECT_EQ(unmapped->read_file(buf.data(), 1, 10), 0);
}

TEST_F(rom_drive, streams_over_rom_files) {
    auto f = io.open_file(gp(u"Z:\\sys\\bin\\ten.bin"), 0x900);
    ASSERT_TRUE(f);
    // The stream gets a bare pointer, so f must outlive it. Ten bytes arrive as 4, 4 and 2, and
    // the short read ends validity; seeking to the end does not restore it.
    ro_file_stream in(f.get());
    char buf[4];
    EXPECT_EQ(in.read(buf, 4), 4u);
    EXPECT_EQ(in.read(buf, 4), 4u);
    EXPECT_EQ(in.read(buf, 4), 2u);
    EXPECT_FALSE(in.valid());
    in.seek(0, common::seek_where::end);
    EXPECT_FALSE(in.valid());
    EXPECT_EQ(in.left(), 0u);
    wo_file_stream out(f.get());
    // The stream reports a refused write as 0 bytes, where write_file on the file itself answers
    // -1.
    EXPECT_EQ(out.write("x", 1), 0u);
}

TEST_F(rom_drive, the_rom_drive_is_read_only) {
    test::log_capture logs;
    // Compares the paths on the host before and after, which shows any entry created, moved or
    // removed by the refused calls.
    const auto before = test::find_all(tree.root());
    EXPECT_FALSE(io.open_file(gp(u"Z:\\sys\\bin\\euser.dll"), 0xA00));
    EXPECT_TRUE(logs.contains("Opening a read-only file (ROM + ROFS) with write mode"));
    EXPECT_FALSE(io.open_file(gp(u"Z:\\sys\\bin\\euser.dll"), 0x400));
    EXPECT_FALSE(io.open_file(gp(u"Z:\\new.txt"), 0xA00));
    EXPECT_FALSE(io.rename(gp(u"Z:\\top.bin"), gp(u"Z:\\moved.bin")));
    EXPECT_FALSE(io.delete_entry(gp(u"Z:\\top.bin")));
    EXPECT_FALSE(io.create_directory(gp(u"Z:\\d")));
    EXPECT_FALSE(io.create_directories(gp(u"Z:\\d\\e")));
    EXPECT_EQ(test::find_all(tree.root()), before);
}

TEST_F(rom_drive, hostile_paths_on_the_rom_drive) {
    // Lies at the tree's root, two levels above z/abc-1. Every path below must fail both for
    // opening and for entry information.
    tree.file("outside.txt", "outside");
    for (const char16_t *p : {u"Z:\\..\\outside.txt", u"Z:\\sys\\..\\..\\outside.txt", u"Z:..\\..\\outside.txt",
             u"Z:\\sys:bin\\euser.dll"}) {
        EXPECT_FALSE(io.open_file(gp(p), 0x900)) << guest_path(p).utf8();
        EXPECT_FALSE(io.get_entry_info(gp(p))) << guest_path(p).utf8();
    }
    // Lexical normalisation reaches the ROM tree too.
    auto f = io.open_file(gp(u"Z:\\sys\\x\\..\\bin\\.\\euser.dll"), 0x900);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->is_in_rom());
}

TEST_F(rom_drive, listings_come_from_the_host_folder) {
    // The pattern leaves out ten.bin, and romonly.dll is missing for want of a host file. Each
    // name listed also has a ROM entry, hence the raw attribute.
    auto d = io.open_dir(gp(u"Z:\\sys\\bin\\*.dll"), {}, 0);
    ASSERT_TRUE(d);
    std::vector<std::string> names;
    while (auto e = d->get_next_entry()) {
        names.push_back(e->name.utf8());
        EXPECT_TRUE(e->has_raw_attribute) << e->name.utf8();
    }
    // Sorted first, so the test does not depend on the order of the listing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"big.dll", "diff.dll", "euser.dll", "same.dll", "unmapped.dll"}));
}

// Needs no fixture: the ROM has no folders and no memory at creation, so an address search finds
// nothing, and a mount with physical media is refused.
TEST(rom_filesystem, memory_is_installed_and_other_media_refused) {
    loader::rom rom;
    auto fs = create_rom_filesystem(&rom, nullptr, epocver::epoc94, "x");
    EXPECT_TRUE(fs->install_memory(nullptr));
    EXPECT_FALSE(fs->mount_volume_from_path(drive_c, drive_media::physical, 0, host_path("/tmp")));
    EXPECT_FALSE(fs->find_entry_with_address(guest_path(), 0x1000));
}
