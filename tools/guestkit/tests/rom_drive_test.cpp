// A ROM written by the kit, mounted as drive Z: through the ROM file system.
#include <guestkit/output.h>
#include <guestkit/rom.h>

#include <common/buffer.h>
#include <common/path.h>
#include <loader/rom.h>
#include <vfs/vfs.h>

#include <support/vfs_test_support.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace tavrin;
using namespace tavrin::guestkit;

namespace {

rom_item file_item(const std::string &path, const std::string &text) {
    rom_item i;
    i.guest_path = path;
    i.bytes.assign(text.begin(), text.end());
    return i;
}

// The third path uses a drive letter, forward slashes and mixed case, so the writer has to accept
// that spelling beside the plain backslash one. The last item sits directly at the root, which the
// second test depends on.
std::vector<rom_item> sample_items() {
    return {file_item("\\sys\\bin\\readme.txt", "hello rom"), file_item("\\sys\\bin\\app.exe", "x"),
            file_item("Z:/Resource/Apps/Game.rsc", std::string(301, 'r')), file_item("\\top.bin", "top")};
}

// The result is empty when the reader refuses the image, so callers assert on it before
// dereferencing.
std::optional<loader::rom> load(const std::vector<u8> &bytes) {
    common::ro_buf_stream s(bytes.data(), bytes.size());
    return loader::load_rom(s);
}

guest_path gp(const std::string &s) { return guest_path::from_utf8(s); }

TEST(rom_drive, finds_reads_and_lists) {
    test::temp_tree tree;
    const auto items = sample_items();
    const rom_file f = write_rom(items, rom_options{});
    test::region_memory mem;
    auto &mapped = mem.map(0x80000000u, f.bytes.size());
    // File reads go through this memory, so the image has to be copied in before anything is
    // opened.
    std::copy(f.bytes.begin(), f.bytes.end(), mapped.begin());
    auto rom = load(f.bytes);
    ASSERT_TRUE(rom);
    // The device's ROM folder on the host mirrors the tree (listings and
    // existence come from it; the bytes from emulated memory).
    tree.file("z/syn-1/sys/bin/readme.txt", "host copy");
    tree.file("z/syn-1/sys/bin/app.exe", "x");
    // The host copy holds 9 bytes and the ROM's file 301, so the size check below tells which one
    // was opened. For readme.txt both texts are 9 bytes long, and only comparing the content tells
    // them apart.
    tree.file("z/syn-1/resource/apps/game.rsc", "host copy");
    io_system io;
    auto physical = create_physical_filesystem(epocver::epoc94, "SYN-1");
    // The file system gets plain pointers to the image and the memory. Both are declared before
    // io, so they are destroyed after it.
    auto romfs = create_rom_filesystem(&*rom, &mem, epocver::epoc94, "SYN-1");
    io.add_filesystem(physical);
    io.add_filesystem(romfs);
    // The mount names the folder above syn-1; the device code given to the file systems selects
    // the subfolder.
    ASSERT_TRUE(io.mount_physical_path(drive_z, drive_media::rom, 0x18, host_path(tree.path("z"))));

    for (const char *path : {"Z:\\sys\\bin\\readme.txt", "z:/SYS/Bin/README.TXT", "Z:/sys\\bin/ReadMe.txt"}) {
        auto file = io.open_file(gp(path), 0x100);
        ASSERT_TRUE(file) << path;
        EXPECT_TRUE(file->is_in_rom());
        std::vector<u8> buf(64);
        // Asking for 64 bytes of a 9-byte file gives a short read, not a failure.
        EXPECT_EQ(file->read_file(buf.data(), 1, 64), 9);
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + 9), "hello rom");
    }
    auto rsc = io.open_file(gp("Z:\\RESOURCE\\apps\\game.RSC"), 0x100);
    ASSERT_TRUE(rsc);
    EXPECT_EQ(rsc->size(), 301u);
    EXPECT_FALSE(io.open_file(gp("Z:\\sys\\bin\\missing.txt"), 0x100));

    auto d = io.open_dir(gp("Z:\\sys\\bin\\"), {}, 0);
    ASSERT_TRUE(d);
    std::vector<std::string> names;
    while (auto e = d->get_next_entry()) {
        names.push_back(e->name.utf8());
    }
    // Sorting keeps the check independent of listing order, while a duplicate or extra entry still
    // fails it.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"app.exe", "readme.txt"}));
}

TEST(rom_drive, root_files_and_directories_are_not_files) {
    test::temp_tree tree;
    const rom_file f = write_rom(sample_items(), rom_options{});
    auto rom = load(f.bytes);
    ASSERT_TRUE(rom);
    test::region_memory mem;
    auto &mapped = mem.map(0x80000000u, f.bytes.size());
    std::copy(f.bytes.begin(), f.bytes.end(), mapped.begin());
    tree.file("z/syn-1/sys/bin/app.exe", "x");
    tree.file("z/syn-1/top.bin", "top");
    io_system io;
    // No physical file system is added here, so the host copy of top.bin is served through the ROM
    // file system itself.
    auto romfs = create_rom_filesystem(&*rom, &mem, epocver::epoc94, "SYN-1");
    io.add_filesystem(romfs);
    ASSERT_TRUE(io.mount_physical_path(drive_z, drive_media::rom, 0x18, host_path(tree.path("z"))));
    // This open must succeed, or the refusals below could merely mean a broken mount.
    EXPECT_TRUE(io.open_file(gp("Z:\\sys\\bin\\app.exe"), 0x100));
    // The ROM tree does not serve a file at its root: only the host copy is
    // found, not the ROM's bytes.
    auto top = io.open_file(gp("Z:\\top.bin"), 0x100);
    ASSERT_TRUE(top);
    EXPECT_FALSE(top->is_in_rom());
    EXPECT_FALSE(io.open_file(gp("Z:\\other.bin"), 0x100));
    // Both folders exist in the ROM and on the host, yet opening either as a file must give
    // nothing.
    EXPECT_FALSE(io.open_file(gp("Z:\\sys\\bin"), 0x100));
    EXPECT_FALSE(io.open_file(gp("Z:\\sys"), 0x100));
}

} // namespace
