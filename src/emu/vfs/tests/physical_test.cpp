/*
 * Checks, with real files in a temporary tree, how guest paths become host paths and how files,
 * folders and listings behave on mounted drives. gtest runs SetUp before each fixture test, so a
 * test starts with fresh mounts and nothing carries over from another. Tests call io for guest
 * operations and reach for physical when they need to mount or map directly or to change the
 * version or product code. Both lead to the same file system object, so a setting changed through
 * physical shows in what io answers. Host-side effects are read back through tree, which does not
 * pass through the code under test.
 */
#include <vfs/guest_name.h>
#include <vfs/physical.h>
#include <vfs/stream.h>
#include <vfs/vfs.h>

#include <support/vfs_test_support.h>

#include <common/case_insensitive.h>
#include <common/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace tavrin;

namespace {

guest_path gp(const std::u16string &text) {
    return guest_path(text);
}

// Drives C: (plain), W: (write-protected) on folders of a temporary tree,
// behind an io_system with one host-folder file system.
class drives : public ::testing::Test {
protected:
    // Declared first and so destroyed last: io and fs are gone before the tree object is.
    test::temp_tree tree;
    io_system io;
    std::shared_ptr<abstract_file_system> fs;
    // Borrowed from fs, which keeps the object alive. It must not be deleted or used after fs and
    // io have let go.
    physical_file_system *physical = nullptr;

    // A failed ASSERT in here makes gtest skip the test body, so tests may rely on C: and W: being
    // mounted. The z folder is only laid out; tests that need a Z: drive mount it themselves.
    void SetUp() override {
        tree.dir("c");
        tree.dir("w");
        tree.dir("z/abc-1");
        fs = create_physical_filesystem(epocver::epoc94, "Abc-1");
        // The cast is unchecked and holds only as long as the factory returns a
        // physical_file_system.
        physical = static_cast<physical_file_system *>(fs.get());
        io.add_filesystem(fs);
        ASSERT_TRUE(io.mount_physical_path(drive_c, drive_media::physical, drive_attr_internal,
            host_path(tree.path("c"))));
        // W: is mounted with a trailing slash and C: without one, so that the mounting test can
        // check that both end up with exactly one.
        ASSERT_TRUE(io.mount_physical_path(drive_w, drive_media::physical,
            drive_attr_internal | drive_attr_write_protected, host_path(tree.path("w") + "/")));
    }

    std::string raw(const std::u16string &guest) {
        const auto mapped = io.get_raw_path(gp(guest));
        return mapped ? mapped->string() : std::string("<none>");
    }
};

} // namespace

TEST_F(drives, mapping_follows_drive_letter_and_host_spelling) {
    tree.file("c/data/Notes.TXT", "n");
    // Pair and pair stay two folders only on a host file system that tells upper from lower case.
    tree.file("c/Pair/x", "upper");
    tree.file("c/pair/x", "lower");
    const std::string c = tree.path("c") + "/";

    // Names are matched one component at a time, and a component without a match keeps the guest's
    // spelling: in C:\Data\new.txt, Data finds data on the host, new.txt finds nothing, and the
    // result is c/data/new.txt. In C:\a\..\..\b the first .. cancels a and the second has nothing
    // left to climb, so the path is refused instead of stopping at the drive root.
    struct row {
        std::u16string guest;
        std::string host;
    } rows[] = {
        {u"C:\\Data\\notes.txt", c + "data/Notes.TXT"},
        {u"c:/DATA/notes.txt", c + "data/Notes.TXT"},
        {u"C:\\Data\\new.txt", c + "data/new.txt"}, // missing: the name to create
        {u"C:\\pair\\x", c + "pair/x"},              // an exact hit beats a case match
        {u"C:\\Pair\\x", c + "Pair/x"},
        {u"C:\\a\\..", c},
        {u"C:\\", c},
        {u"C:data", c + "data"},
        {u"C:\\a\\..\\..\\b", "<none>"},
        {u"C:\\..\\a", "<none>"},
        {u"1:\\a", "<none>"},
        {u"\\a", "<none>"},
        {u"D:\\a", "<none>"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(raw(r.guest), r.host) << guest_path(r.guest).utf8();
    }

    // Starts as false so that the true below can only come from the call. The path is not spelt as
    // a root; it becomes one once a\.. is reduced.
    bool is_root = false;
    EXPECT_TRUE(physical->get_real_physical_path(gp(u"C:\\a\\.."), &is_root));
    EXPECT_TRUE(is_root);
}

TEST_F(drives, mapping_a_name_created_behind_the_cache) {
    tree.file("c/Dir/one", "1");
    EXPECT_EQ(raw(u"C:\\dir\\ONE"), tree.path("c/Dir/one"));
    // Written straight to the host, so io is not told of it and has to notice the changed folder
    // by itself. The folder time is then set by hand, because two files made in quick succession
    // could leave the same stamp.
    tree.file("c/Dir/Two", "2");
    tree.set_mtime("c/Dir", 1000); // a different folder stamp
    EXPECT_EQ(raw(u"C:\\dir\\two"), tree.path("c/Dir/Two"));
}

// A walk that starts where the last one left off answers as one from the
// drive folder, in whatever order the paths come: a chain deeper than
// where folders are held open, names spelt otherwise on the host, a file
// and links in the middle and at the end, names missing, another drive.
TEST_F(drives, remembered_walks_answer_as_walks_from_the_drive_folder) {
    // The host and guest spellings of one folder grow in step: after twelve rounds deep is
    // c/Lvl/Lvl/... and chain is C:\lvl\lvl\..., different in case at each level.
    std::string deep = "c";
    std::u16string chain = u"C:";
    for (int i = 0; i < 12; i++) {
        deep += "/Lvl";
        chain += u"\\lvl";
    }
    tree.file(deep + "/File.txt", "f");
    tree.dir(deep + "/Sub/Leaf");
    // This link leads back up into the drive's own folder, while the next one leaves it for w. The
    // two must be told apart by where they end, not by being links.
    tree.link(deep + "/inside", tree.path("c/Lvl/Lvl"));
    tree.link(deep + "/outside", tree.path("w"));
    tree.link("c/top", tree.path(deep));
    tree.file("w/x", "w");

    const std::u16string in_chain[] = {u"", u"\\file.txt", u"\\FILE.TXT\\x", u"\\sub", u"\\sub\\leaf",
        u"\\Sub\\Leaf\\new\\newer", u"\\sub\\new", u"\\inside", u"\\inside\\lvl\\lvl\\file.txt", u"\\outside",
        u"\\outside\\x", u"\\inside\\lvl", u"\\sub\\..\\sub\\leaf", u"\\missing\\sub"};
    std::vector<std::u16string> paths;
    for (const auto &tail : in_chain) {
        paths.push_back(chain + tail);
    }
    // Short paths, another drive and a way in through the link at the top: these share little or
    // nothing with the long chain, so a remembered walk has to be cut back or given up in between.
    for (const auto *other : {u"C:\\top\\sub\\leaf", u"C:\\lvl", u"C:\\lvl\\lvl\\lvl", u"C:\\LVL\\Lvl\\lvl\\lvl\\lvl",
             u"W:\\x", u"C:\\", u"C:\\top", u"C:\\top\\inside\\lvl"}) {
        paths.emplace_back(other);
    }

    // The reference: a second file system over the same host folders, on which this test never
    // turns remembering on. W: lacks write protection here, which makes no difference to mapping.
    auto fresh = create_physical_filesystem(epocver::epoc94, "Abc-1");
    auto &walker = static_cast<physical_file_system &>(*fresh);
    ASSERT_TRUE(walker.do_mount(drive_c, drive_media::physical, drive_attr_internal, host_path(tree.path("c"))));
    ASSERT_TRUE(walker.do_mount(drive_w, drive_media::physical, drive_attr_internal, host_path(tree.path("w"))));
    const auto expected = [&](const std::u16string &guest) {
        const auto mapped = fresh->get_raw_path(gp(guest));
        return mapped ? mapped->string() : std::string("<none>");
    };
    // Guards on the table itself: what a walk from the drive folder makes of it.
    EXPECT_EQ(expected(chain + u"\\FILE.TXT\\x"), tree.path(deep + "/File.txt/x"));
    // The link itself has a host path, but what lies below it is in w, outside the folder of C:,
    // and is refused although w/x exists.
    EXPECT_EQ(expected(chain + u"\\outside\\x"), "<none>");
    EXPECT_EQ(expected(chain + u"\\outside"), tree.path(deep + "/outside"));
    // The link ends at c/Lvl/Lvl, so two more levels reach the fourth folder of the chain.
    // File.txt lies in the twelfth, so nothing matches here and the last name stays as the guest
    // wrote it.
    EXPECT_EQ(expected(chain + u"\\inside\\lvl\\lvl\\file.txt"), tree.path(deep + "/inside/Lvl/Lvl/file.txt"));

    // Forward, backward, each path then its parents (as the journal keeps a
    // missing path), and each path twice.
    std::vector<std::u16string> order(paths.begin(), paths.end());
    // Going backward puts deep paths before their parents and so exercises shortening a remembered
    // walk as well as extending it.
    order.insert(order.end(), paths.rbegin(), paths.rend());
    for (const auto &path : paths) {
        for (guest_path at = gp(path); at.size() > 3; at = gp(at.parent().text().substr(0, at.parent().size() - 1))) {
            order.push_back(at.text());
        }
        order.push_back(path);
        order.push_back(path);
    }
    io.remember_walks(true);
    // The two sides differ only in remembering, so a mismatch points at something kept from an
    // earlier path in the order.
    for (const auto &path : order) {
        EXPECT_EQ(raw(path), expected(path)) << gp(path).utf8();
    }
    io.remember_walks(false);
}

// What a walk found goes when the host changes: at once for a change made
// through the io system, on forget_walks for one made behind it.
TEST_F(drives, remembered_walks_go_with_a_change) {
    tree.dir("c/A/B/C/D/E/F/G/H/I/J");
    const std::u16string deep = u"C:\\a\\b\\c\\d\\e\\f\\g\\h\\i\\j\\k";
    io.remember_walks(true);
    // Only k is missing on the host, so this walk finds ten existing folders and gives the later
    // steps something to go stale.
    EXPECT_EQ(raw(deep), tree.path("c/A/B/C/D/E/F/G/H/I/J/k"));

    ASSERT_TRUE(io.rename(gp(u"C:\\a\\b\\c\\d\\e\\f\\g\\h\\i"), gp(u"C:\\a\\b\\c\\d\\e\\f\\g\\h\\moved")));
    EXPECT_EQ(raw(deep), tree.path("c/A/B/C/D/E/F/G/H/i/j/k"));
    // Cutting four characters takes off \j\k and leaves the path that ends in i.
    EXPECT_EQ(raw(deep.substr(0, deep.size() - 4)), tree.path("c/A/B/C/D/E/F/G/H/i"));

    // Done on the host directly: the old branch lives on as X and an empty b takes its place. An
    // answer still ending in B/C/D would come from what was remembered.
    std::filesystem::rename(tree.path("c/A/B"), tree.path("c/A/X"));
    tree.dir("c/A/b");
    // Two separate memories have to go: the folder indexes kept in common and the walks kept by
    // io.
    common::invalidate_folded_directory_indexes();
    io.forget_walks();
    EXPECT_EQ(raw(deep), tree.path("c/A/b/c/d/e/f/g/h/i/j/k"));
    io.remember_walks(false);
    // The branch that was moved away is still found under its new name, with its old C inside.
    EXPECT_EQ(raw(u"C:\\a\\x\\c"), tree.path("c/A/X/C"));
}

TEST_F(drives, rom_drive_mapping_and_the_system_folder_rewrite) {
    // The ROM media drive lives in a subfolder named by the product code.
    physical_file_system &p = *physical;
    // The product code was given as Abc-1, yet the expected root below is z/abc-1, so the code is
    // lowered before it names the folder.
    ASSERT_TRUE(p.do_mount(drive_z, drive_media::rom, 0x18, host_path(tree.path("z"))));
    const std::string z = tree.path("z") + "/abc-1/";
    const std::string c = tree.path("c") + "/";

    // The rewrite applies to whole components at the start of the path: system\libs and
    // system\programs both become sys\bin, while libsx, systemx and data\system\libs stay as they
    // are. It also depends on the version: of those used here, epoc94 and epoc81b rewrite, epoc81a
    // and epoc6 do not.
    struct row {
        epocver ver;
        std::u16string guest;
        std::string host;
    } rows[] = {
        {epocver::epoc94, u"Z:\\System\\Libs\\euser.dll", z + "sys/bin/euser.dll"},
        {epocver::epoc94, u"Z:\\SYSTEM\\PROGRAMS\\app.exe", z + "sys/bin/app.exe"},
        {epocver::epoc94, u"Z:/system/libs", z + "sys/bin"},
        {epocver::epoc81b, u"C:\\system\\libs\\a", c + "sys/bin/a"},
        {epocver::epoc94, u"C:\\system\\libsx\\a", c + "system/libsx/a"},
        {epocver::epoc94, u"C:\\systemx\\libs\\a", c + "systemx/libs/a"},
        {epocver::epoc94, u"C:\\data\\system\\libs", c + "data/system/libs"},
        {epocver::epoc81a, u"C:\\system\\libs\\a", c + "system/libs/a"},
        {epocver::epoc6, u"Z:\\System\\Libs\\euser.dll", z + "System/Libs/euser.dll"},
    };
    for (const auto &r : rows) {
        p.set_epoc_ver(r.ver);
        const auto mapped = p.get_raw_path(gp(r.guest));
        EXPECT_EQ(mapped ? mapped->string() : "<none>", r.host)
            << guest_path(r.guest).utf8() << " at " << static_cast<int>(r.ver);
    }

    test::log_capture logs;
    p.set_product_code("");
    // Without a product code there is no folder to serve as the ROM root, so the lookup fails and
    // logs instead of falling back to z itself.
    EXPECT_FALSE(p.get_raw_path(gp(u"Z:\\a")));
    EXPECT_TRUE(logs.contains("IO error: No device has been set for the emulator."));
    // The product code names exactly one folder.
    p.set_product_code("../c");
    // z/../c is an existing folder, so this refusal cannot be put down to a missing one; it has to
    // come from the form of the code.
    EXPECT_FALSE(p.get_raw_path(gp(u"Z:\\a")));
    // The plain host-folder file system does not take ROM media.
    EXPECT_FALSE(p.mount_volume_from_path(drive_y, drive_media::rom, 0, host_path(tree.path("z"))));
}

// The spelling servers check is the one the drives open: wherever a name
// maps, its spelling maps to the same host path, and the spelling is stable.
TEST_F(drives, the_open_spelling_reaches_what_the_name_reaches) {
    physical_file_system &p = *physical;
    ASSERT_TRUE(p.do_mount(drive_z, drive_media::rom, 0x18, host_path(tree.path("z"))));
    tree.dir("c/sys/bin");
    tree.dir("c/System/Data");
    struct row {
        epocver ver;
        std::u16string name;
        std::u16string spelling;
    } rows[] = {
        {epocver::epoc94, u"C:sys\\bin\\a.exe", u"C:\\sys\\bin\\a.exe"},
        {epocver::epoc94, u"C:\\System\\Libs\\evil.dll", u"C:\\sys\\bin\\evil.dll"},
        {epocver::epoc94, u"c:/system//PROGRAMS/./a.exe", u"c:\\sys\\bin\\a.exe"},
        {epocver::epoc94, u"C:\\x\\..\\System\\Libs\\", u"C:\\sys\\bin\\"},
        {epocver::epoc94, u"C:system\\libs", u"C:\\sys\\bin"},
        {epocver::epoc94, u"Z:\\System\\Libs\\euser.dll", u"Z:\\sys\\bin\\euser.dll"},
        {epocver::epoc94, u"C:\\System\\Data\\a", u"C:\\System\\Data\\a"},
        {epocver::epoc94, u"C:\\data\\system\\libs", u"C:\\data\\system\\libs"},
        {epocver::epoc94, u"C:", u"C:\\"},
        {epocver::epoc81a, u"C:\\System\\Libs\\a.dll", u"C:\\System\\Libs\\a.dll"},
        {epocver::epoc81a, u"C:sys\\bin", u"C:\\sys\\bin"},
        // No drive: nothing is opened there, and the spelling stays as it is.
        {epocver::epoc94, u"\\sys\\bin\\a.exe", u"\\sys\\bin\\a.exe"},
        {epocver::epoc94, u"sys\\..\\..\\a", u"..\\a"},
    };
    for (const auto &r : rows) {
        // The version is needed in two places: here for the mapping that raw asks for, and as an
        // argument for the spelling. If the two differed, the comparison of host paths below would
        // mean nothing.
        p.set_epoc_ver(r.ver);
        const std::string what = guest_path(r.name).utf8() + " at " + std::to_string(static_cast<int>(r.ver));
        const guest_path spelling = vfs::guest_open_path(gp(r.name), r.ver);
        EXPECT_EQ(spelling.text(), r.spelling) << what;
        // Spelling an already spelt path again must change nothing, so callers may apply it more
        // than once.
        EXPECT_EQ(vfs::guest_open_path(spelling, r.ver).text(), spelling.text()) << what;
        EXPECT_EQ(raw(spelling.text()), raw(r.name)) << what;
    }
}

TEST_F(drives, folders_are_made_only_when_the_host_makes_them) {
    tree.file("c/file.txt", "in the way");
    // Comparing the whole tree before and after shows leftovers that a false return would not,
    // such as a first level made before a deeper one failed.
    const auto before = test::find_all(tree.root());
    EXPECT_FALSE(io.create_directory(gp(u"C:\\file.txt\\x")));
    EXPECT_FALSE(io.create_directories(gp(u"C:\\file.txt\\x\\y")));
    // One level: the parent must be there.
    EXPECT_FALSE(io.create_directory(gp(u"C:\\none\\x")));
    // A file of that name is no folder.
    EXPECT_FALSE(io.create_directory(gp(u"C:\\file.txt")));
    EXPECT_FALSE(io.create_directories(gp(u"C:\\file.txt")));
    EXPECT_EQ(test::find_all(tree.root()), before);
}

TEST_F(drives, mounting) {
    // C: is already taken. The entry read next must still show the folder c and the first mount's
    // flags, so a refused mount leaves the old one untouched.
    EXPECT_FALSE(io.mount_physical_path(drive_c, drive_media::physical, 0, host_path(tree.path("w"))));
    const auto c = io.get_drive_entry(drive_c);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->real_path.string(), tree.path("c") + "/");
    EXPECT_EQ(c->drive_name, gp(u"c:"));
    EXPECT_EQ(c->media_type, drive_media::physical);
    EXPECT_EQ(c->flags, drive_attr_internal);
    EXPECT_EQ(io.get_drive_entry(drive_w)->real_path.string(), tree.path("w") + "/");
    EXPECT_FALSE(io.get_drive_entry(drive_d));

    // Succeeds once; a second unmount finds nothing to remove and answers false.
    EXPECT_TRUE(io.unmount(drive_c));
    EXPECT_FALSE(io.unmount(drive_c));
    EXPECT_FALSE(io.exist(gp(u"C:\\")));
}

TEST_F(drives, write_protected_drive_refuses_every_mutating_call) {
    tree.file("w/file.txt", "keep");
    tree.dir("w/dir");
    tree.file("c/src.txt", "s");
    // Taken after the files are laid out, so later differences can only come from the calls below.
    const auto before = test::find_all(tree.root());
    test::log_capture logs;

    // The refusal must come before the host file is opened: 0xA00 truncates, so a late check would
    // return false and still leave the file empty.
    EXPECT_FALSE(io.open_file(gp(u"W:\\file.txt"), 0xA00));
    EXPECT_FALSE(io.open_file(gp(u"W:\\file.txt"), 0xB00));
    EXPECT_FALSE(io.open_file(gp(u"W:\\file.txt"), 0x400));
    EXPECT_FALSE(io.open_file(gp(u"W:\\new.txt"), 0xA00));
    EXPECT_FALSE(io.rename(gp(u"W:\\file.txt"), gp(u"W:\\moved.txt")));
    // A rename touches two drives, and protection on either one is enough to refuse it: here W: is
    // the source, in the next line the target.
    EXPECT_FALSE(io.rename(gp(u"W:\\file.txt"), gp(u"C:\\moved.txt")));
    EXPECT_FALSE(io.rename(gp(u"C:\\src.txt"), gp(u"W:\\src.txt")));
    EXPECT_FALSE(io.delete_entry(gp(u"W:\\file.txt")));
    EXPECT_FALSE(io.delete_entry(gp(u"W:\\dir")));
    EXPECT_FALSE(io.create_directory(gp(u"W:\\made")));
    EXPECT_FALSE(io.create_directories(gp(u"W:\\made\\deeper")));

    EXPECT_EQ(test::find_all(tree.root()), before);
    EXPECT_EQ(tree.read("w/file.txt"), "keep");
    EXPECT_TRUE(logs.contains("with write mode, but the drive is write-protected!"));

    // Reading stays possible.
    auto f = io.open_file(gp(u"W:\\FILE.txt"), 0x900);
    ASSERT_TRUE(f);
    char buf[8] = {};
    // The buffer has room for eight bytes, the file holds four, and the answer is the bytes read.
    EXPECT_EQ(f->read_file(buf, 1, sizeof(buf)), 4);
}

TEST_F(drives, mutating_calls_on_a_writable_drive) {
    tree.file("c/a.txt", "a");
    EXPECT_TRUE(io.create_directories(gp(u"C:\\x\\y\\z")));
    EXPECT_TRUE(tree.exists("c/x/y/z"));
    EXPECT_TRUE(io.create_directory(gp(u"C:\\x"))); // already there: still true
    EXPECT_TRUE(io.is_directory(gp(u"C:\\X\\Y")));
    // The source is found without regard to case: A.TXT names the host file a.txt.
    EXPECT_TRUE(io.rename(gp(u"C:\\A.TXT"), gp(u"C:\\x\\b.txt")));
    EXPECT_EQ(tree.read("c/x/b.txt"), "a");
    // y still holds z. Deleting a folder does not reach into it, so the innermost has to go first.
    EXPECT_FALSE(io.delete_entry(gp(u"C:\\x\\y"))); // not empty
    EXPECT_TRUE(io.delete_entry(gp(u"C:\\x\\y\\z")));
    EXPECT_FALSE(tree.exists("c/x/y/z"));
    // A drive root is never removed or renamed.
    EXPECT_FALSE(io.delete_entry(gp(u"C:\\x\\..")));
    // Here the root is the target of a rename; the call before reached it as x\.., which reduces
    // to C:\.
    EXPECT_FALSE(io.rename(gp(u"C:\\x\\y"), gp(u"C:\\")));
    EXPECT_TRUE(tree.exists("c"));
}

TEST_F(drives, open_modes) {
    tree.file("c/ten.bin", "0123456789");
    tree.dir("c/folder");

    EXPECT_FALSE(io.open_file(gp(u"C:\\folder"), 0x900));
    EXPECT_FALSE(io.open_file(gp(u"C:\\missing"), 0x900));
    // Append alone does not create.
    EXPECT_FALSE(io.open_file(gp(u"C:\\missing"), 0x400));
    EXPECT_FALSE(tree.exists("c/missing"));

    // 0x400: "a", not readable.
    {
        // Each handle lives in a block of its own, so it is gone before the file is checked on the
        // host or opened in the next mode.
        auto f = io.open_file(gp(u"C:\\ten.bin"), 0x400);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->write_file("A", 1, 1), 1);
        char c;
        EXPECT_EQ(f->read_file(&c, 1, 1), 0);
    }
    EXPECT_EQ(tree.read("c/ten.bin"), "0123456789A");
    // 0xC00: "ab+", readable.
    {
        auto f = io.open_file(gp(u"C:\\ten.bin"), 0xC00);
        ASSERT_TRUE(f);
        // Appending rules where writes go, not reads: after a seek to the start the first byte of
        // the file comes back.
        EXPECT_EQ(f->seek(0, file_seek_mode::beg), 0);
        char c = 0;
        EXPECT_EQ(f->read_file(&c, 1, 1), 1);
        EXPECT_EQ(c, '0');
    }
    // 0xA00 creates or truncates.
    {
        auto f = io.open_file(gp(u"C:\\ten.bin"), 0xA00);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->size(), 0u);
        // The answer counts bytes, not items: two items of two bytes give 4, where fwrite would
        // answer 2.
        EXPECT_EQ(f->write_file("abcd", 2, 2), 4);
        EXPECT_TRUE(f->flush());
        EXPECT_EQ(f->file_name(), gp(u"C:\\ten.bin"));
        EXPECT_FALSE(f->is_in_rom());
        EXPECT_EQ(f->rom_address(), 0u);
        EXPECT_EQ(f->get_error_descriptor(), "no");
    }
    EXPECT_EQ(tree.read("c/ten.bin"), "abcd");
    // No such file exists in any case, so the new one takes the guest's spelling.
    auto created = io.open_file(gp(u"C:\\NEW.bin"), 0xA00);
    ASSERT_TRUE(created);
    EXPECT_TRUE(tree.exists("c/NEW.bin"));
}

TEST_F(drives, seeks_resize_and_short_reads) {
    tree.file("c/ten.bin", "0123456789");
    test::log_capture logs;
    auto f = io.open_file(gp(u"C:\\ten.bin"), 0xB00);
    ASSERT_TRUE(f);

    // A seek answers the new position, or -1 when it is refused. In a file of ten bytes the end is
    // 10, and one step back from there is 9.
    EXPECT_EQ(f->seek(-1, file_seek_mode::beg), -1);
    EXPECT_TRUE(logs.contains("Attempting to seek set with negative offset (-1)"));
    EXPECT_EQ(f->seek(0, file_seek_mode::end), 10);
    EXPECT_EQ(f->seek(-1, file_seek_mode::crr), 9);
    // A host file has no address in memory to seek by, so this mode is refused.
    EXPECT_EQ(f->seek(0, file_seek_mode::address), -1);

    // Reads answer the bytes moved: 4, 4, 2 over ten bytes.
    f->seek(0, file_seek_mode::beg);
    char buf[4];
    EXPECT_EQ(f->read_file(buf, 4, 1), 4);
    EXPECT_EQ(f->read_file(buf, 1, 4), 4);
    // Only two bytes are left for an item of four. They are delivered and counted, where fread
    // would report no whole item.
    EXPECT_EQ(f->read_file(buf, 4, 1), 2);
    EXPECT_EQ(std::string(buf, 2), "89");
    EXPECT_FALSE(f->valid());

    // The positional read leaves the position alone.
    f->seek(3, file_seek_mode::beg);
    EXPECT_EQ(f->read_file(u64{6}, buf, 1, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_EQ(f->tell(), 3u);

    // Resize keeps the position and does not truncate on reopening.
    EXPECT_TRUE(f->resize(20));
    EXPECT_EQ(f->tell(), 3u);
    EXPECT_EQ(f->size(), 20u);
    // Growing to 20 and cutting to 5 through the open handle must leave the first five bytes as
    // they were.
    EXPECT_TRUE(f->resize(5));
    EXPECT_EQ(tree.read("c/ten.bin"), "01234");

    auto reader = io.open_file(gp(u"C:\\ten.bin"), 0x900);
    ASSERT_TRUE(reader);
    // A handle opened for reading refuses to resize or write, but flushing it succeeds, as it has
    // nothing to write out.
    EXPECT_FALSE(reader->resize(1));
    EXPECT_TRUE(reader->flush());
    EXPECT_EQ(reader->write_file("x", 1, 1), 0);

    EXPECT_TRUE(f->close());
    // The object outlives its host handle: a read after close moves nothing, answers 0 and logs
    // the misuse.
    EXPECT_EQ(f->read_file(buf, 1, 1), 0);
    EXPECT_TRUE(logs.contains("closed but operation still continues"));
    EXPECT_TRUE(logs.contains("has no host handle open"));
}

// The host file keeps its own position: a seek then a transfer in one
// call, nothing held back from another handle of the same file.
TEST_F(drives, positional_transfers_move_the_position_and_are_seen_at_once) {
    tree.file("c/ten.bin", "0123456789");
    auto f = io.open_file(gp(u"C:\\ten.bin"), 0xB00);
    // Opened before the write, so this handle shows whether new bytes reach a reader that was
    // already there.
    auto other = io.open_file(gp(u"C:\\ten.bin"), 0x900);
    ASSERT_TRUE(f && other);
    char buf[8] = {};
    // Eight bytes are asked for from position 6 and four exist. The position ends at 10, and the
    // short read makes the handle invalid until the next successful transfer.
    EXPECT_EQ(f->seek_and_read(6, buf, 8), 4);
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_EQ(f->tell(), 10u);
    EXPECT_FALSE(f->valid());
    EXPECT_EQ(f->seek_and_write(2, "ab", 2), 2);
    EXPECT_TRUE(f->valid());
    EXPECT_EQ(f->tell(), 4u);
    // Read through the other handle without a flush.
    EXPECT_EQ(other->seek_and_read(0, buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "01ab4");
    // Nothing before the start: the position stays.
    EXPECT_EQ(f->seek(-5, file_seek_mode::crr), -1);
    EXPECT_EQ(f->tell(), 4u);
    // Past the end is a position; a write there leaves a gap of zeros.
    EXPECT_EQ(f->seek_and_write(12, "z", 1), 1);
    // Ten old bytes, zeros at 10 and 11, and the new byte at 12 make 13.
    EXPECT_EQ(f->size(), 13u);
    // The length is passed because the zeros would otherwise end the literal early.
    EXPECT_EQ(tree.read("c/ten.bin"), std::string("01ab456789\0\0z", 13));
    // An appending handle writes at the end whatever its position.
    auto tail = io.open_file(gp(u"C:\\ten.bin"), 0x400);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->seek_and_write(0, "!", 1), 1);
    // The write asked for position 0 but landed after the 13 existing bytes, and the position
    // follows the data to 14.
    EXPECT_EQ(tail->tell(), 14u);
    EXPECT_EQ(tree.read("c/ten.bin").back(), '!');
}

// A scattered read is one read of the spans' total size: the same bytes in
// order, the same end position and end-of-file state. A span is filled only
// when the one before was; more spans than one host call takes go in turns.
TEST_F(drives, scattered_reads_fill_spans_in_order_and_stop_at_the_end) {
    // The bytes run through 90 consecutive characters and start over, so neighbours differ and
    // data put into the wrong span shows.
    std::string content(150, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>('!' + i % 90);
    }
    tree.file("c/scatter.bin", content);
    struct row {
        const char *name;
        u64 position;
        std::vector<u32> sizes;
    };
    // Two rows worked out: from 143 seven bytes are left, so the span of three is filled, the span
    // of six gets four and the last stays untouched. From 60 ninety bytes are left, so ninety of
    // the hundred one-byte spans are filled.
    const row rows[] = {
        {"all inside the file", 10, {3, 4, 5}},
        {"one span", 140, {20}},
        {"the end inside the second span", 143, {3, 6, 5}},
        {"the end on a span edge", 144, {6, 4}},
        {"past the end", 200, {2, 2}},
        {"no spans", 5, {}},
        {"an empty span in the middle", 0, {2, 0, 3}},
        {"more spans than one call takes", 0, std::vector<u32>(100, 1)},
        {"the end in the second call's spans", 60, std::vector<u32>(100, 1)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        auto f = io.open_file(gp(u"C:\\scatter.bin"), 0x900);
        ASSERT_TRUE(f);
        std::vector<std::string> buffers;
        std::vector<read_span> spans;
        u64 total = 0;
        for (const u32 size : r.sizes) {
            buffers.emplace_back(size, '.');
            total += size;
        }
        // A second loop on purpose: spans hold raw pointers, and a growing vector may move its
        // strings, short ones with their characters inside. Pointers taken in the first loop could
        // go stale.
        for (std::string &b : buffers) {
            spans.push_back({b.data(), static_cast<u32>(b.size())});
        }
        // Beyond the end the unsigned subtraction would wrap to a huge count, so that case is
        // answered first. The same test further down keeps substr from throwing.
        const u64 expect =
            r.position >= content.size() ? 0 : std::min<u64>(total, content.size() - r.position);
        EXPECT_EQ(f->seek_and_read(r.position, spans), static_cast<s64>(expect));
        std::string got;
        for (const std::string &b : buffers) {
            got += b;
        }
        const std::string want = r.position < content.size() ? content.substr(r.position, expect) : std::string();
        EXPECT_EQ(got.substr(0, expect), want);
        // Nothing past the bytes read is touched.
        EXPECT_EQ(got.substr(expect), std::string(total - expect, '.'));
        EXPECT_EQ(f->tell(), r.position + expect);
        // Valid means that as much was read as was asked for. A request for no bytes therefore
        // stays valid, while one cut off exactly on a span edge does not.
        EXPECT_EQ(f->valid(), expect == total);
    }
}

TEST_F(drives, streams_over_guest_files) {
    tree.file("c/ten.bin", "0123456789");
    auto f = io.open_file(gp(u"C:\\ten.bin"), 0x900);
    ASSERT_TRUE(f);
    // The stream works through a plain pointer, so the file has to outlive it.
    ro_file_stream in(f.get());
    char buf[4];
    EXPECT_EQ(in.read(buf, 4), 4u);
    EXPECT_EQ(in.read(buf, 4), 4u);
    EXPECT_EQ(in.read(buf, 4), 2u);
    EXPECT_FALSE(in.valid());
    EXPECT_EQ(in.left(), 0u);
    // Seeking back from the end makes the stream valid again, with 10 - 2 = 8 bytes left. A seek
    // to the end makes it invalid without a read.
    in.seek(2, common::seek_where::beg);
    EXPECT_EQ(in.left(), 8u);
    EXPECT_TRUE(in.valid());
    in.seek(0, common::seek_where::end);
    EXPECT_FALSE(in.valid());

    auto out_file = io.open_file(gp(u"C:\\out.bin"), 0xA00);
    ASSERT_TRUE(out_file);
    wo_file_stream out(out_file.get());
    EXPECT_EQ(out.size(), 0u);
    EXPECT_EQ(out.left(), 0u);
    EXPECT_TRUE(out.valid());
    EXPECT_EQ(out.write("hello", 5), 5u);
    EXPECT_EQ(out.tell(), 5u);
    out_file->flush();
    EXPECT_EQ(tree.read("c/out.bin"), "hello");
}

TEST_F(drives, entry_info_reports_drive_attributes_and_times) {
    tree.file("c/dir/f.txt", "12345");
    // A fixed time gives the checks below a known value to compare with.
    tree.set_mtime("c/dir/f.txt", 1'600'000'000);
    const auto info = io.get_entry_info(gp(u"C:\\DIR\\F.TXT"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->type, 0u);
    EXPECT_EQ(info->size, 5u);
    // The attribute comes from the flags the drive was mounted with, not from the host file.
    EXPECT_EQ(info->attribute, drive_attr_internal);
    EXPECT_FALSE(info->has_raw_attribute);
    EXPECT_EQ(info->name, gp(u"F.TXT"));
    EXPECT_EQ(info->full_path, gp(u"C:\\DIR\\F.TXT"));
    EXPECT_EQ(info->last_write, common::convert_microsecs_epoch_to_0ad(1'600'000'000));
    auto f = io.open_file(gp(u"C:\\dir\\f.txt"), 0x900);
    // The open file and the entry must report the same time.
    EXPECT_EQ(f->last_modify_since_0ad(), info->last_write);

    const auto dir = io.get_entry_info(gp(u"C:\\dir"));
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->type, 1u);
    EXPECT_EQ(dir->size, 0u);
    EXPECT_FALSE(io.get_entry_info(gp(u"C:\\nothing")));
    EXPECT_FALSE(io.is_entry_in_rom(gp(u"C:\\dir\\f.txt")));
}

namespace {

// Reads the directory to its end, so it can be used once per open directory. The names are sorted
// because the host gives no fixed order; capitals sort before small letters, which is why the
// tables have B.TXT ahead of a.txt.
std::vector<std::string> names_of(directory &d) {
    std::vector<std::string> out;
    while (auto e = d.get_next_entry()) {
        out.push_back(e->name.utf8());
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

TEST_F(drives, directory_listing_by_kind_and_pattern) {
    tree.file("c/docs/a.txt", "a");
    tree.file("c/docs/B.TXT", "b");
    tree.file("c/docs/c.dat", "c");
    tree.dir("c/docs/sub");

    struct row {
        std::u16string path;
        u32 mask;
        std::vector<std::string> names;
    } rows[] = {
        {u"C:\\docs\\", 0, {"B.TXT", "a.txt", "c.dat", "sub"}},
        {u"C:\\docs\\", 0x03, {"B.TXT", "a.txt", "c.dat", "sub"}},
        {u"C:\\docs\\", 0x01, {"B.TXT", "a.txt", "c.dat"}},
        {u"C:\\docs\\", 0x02, {"sub"}},
        {u"C:\\DOCS\\*.txt", 0, {"B.TXT", "a.txt"}},
        {u"C:/docs/?.dat", 0, {"c.dat"}},
        {u"C:\\docs", 0, {"docs"}},
        {u"C:\\docs\\sub\\..\\", 0x02, {"sub"}},
    };
    for (const auto &r : rows) {
        auto d = io.open_dir(gp(r.path), {}, r.mask);
        ASSERT_TRUE(d) << guest_path(r.path).utf8();
        EXPECT_EQ(names_of(*d), r.names) << guest_path(r.path).utf8() << " mask " << r.mask;
    }
    // A missing folder gives no directory at all, unlike a filter that matches nothing, which
    // still gives an empty one.
    EXPECT_FALSE(io.open_dir(gp(u"C:\\nowhere\\"), {}, 0));

    // The root of a path that climbs back to the drive is the drive root.
    auto root = io.open_dir(gp(u"C:\\docs\\..\\"), {}, 0x02);
    ASSERT_TRUE(root);
    const auto first = root->get_next_entry();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->full_path, gp(u"C:\\docs"));
}

TEST_F(drives, peeking_does_not_advance) {
    tree.file("c/p/one", "1");
    tree.file("c/p/two", "2");
    auto d = io.open_dir(gp(u"C:\\p\\"), {}, 0);
    ASSERT_TRUE(d);
    // The names are compared with each other and not with one or two, since either file may come
    // first.
    const auto a = d->peek_next_entry();
    const auto b = d->peek_next_entry();
    const auto c = d->get_next_entry();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->name, b->name);
    EXPECT_EQ(a->name, c->name);
    const auto next = d->get_next_entry();
    ASSERT_TRUE(next);
    EXPECT_NE(next->name, a->name);
    // Both entries have been handed out, so neither getting nor peeking may start over.
    EXPECT_FALSE(d->get_next_entry());
    EXPECT_FALSE(d->peek_next_entry());
}

TEST_F(drives, uid_filtered_listing_checks_uids_and_checksums) {
    // Puts four bytes after the header, so the files are longer than the part the filter has to
    // read.
    auto with_body = [](std::vector<std::uint8_t> head) {
        head.insert(head.end(), {1, 2, 3, 4});
        return head;
    };
    tree.file("c/apps/good.app", with_body(test::uid_header(0x10000079, 0x100039CE, 0x12345678)));
    tree.file("c/apps/other.app", with_body(test::uid_header(0x10000079, 0x1000008D, 0x12345678)));
    // The right UIDs with a wrong checksum: only the checksum can keep this file out of the
    // filtered rows.
    tree.file("c/apps/badsum.app", with_body(test::uid_header(0x10000079, 0x100039CE, 0x12345678, false)));
    auto shorter = test::uid_header(0x10000079, 0x100039CE, 0x12345678);
    // One byte short of three UIDs and a checksum of four bytes each, so the header cannot be read
    // whole.
    shorter.resize(15);
    tree.file("c/apps/short.app", shorter);
    tree.dir("c/apps/folder");

    // A zero in the filter matches any UID, and the other values must all match. The first filter
    // keeps good.app and drops other.app for its second UID; the fourth fails on its third UID
    // alone. A folder has no header to check and passes when the mask lets folders in.
    struct row {
        epoc::uid_type filter;
        u32 mask;
        std::vector<std::string> names;
    } rows[] = {
        {{0, 0x100039CE, 0}, 0x43, {"folder", "good.app"}},
        {{0, 0x100039CE, 0}, 0x41, {"good.app"}},
        {{0x10000079, 0, 0x12345678}, 0x41, {"good.app", "other.app"}},
        {{0, 0x100039CE, 0x99}, 0x41, {}},
        // No bit 0x40, or no UID given: the filter is not applied.
        {{0, 0x100039CE, 0}, 0x01, {"badsum.app", "good.app", "other.app", "short.app"}},
        {{0, 0, 0}, 0x41, {"badsum.app", "good.app", "other.app", "short.app"}},
    };
    for (const auto &r : rows) {
        auto d = io.open_dir(gp(u"C:\\apps\\"), r.filter, r.mask);
        ASSERT_TRUE(d);
        EXPECT_EQ(names_of(*d), r.names) << std::hex << r.filter.uid1 << " " << r.filter.uid2 << " "
                                         << r.filter.uid3 << " mask " << r.mask;
    }
}

TEST(physical_file_proxy, opens_host_files_outside_drives) {
    test::temp_tree tree;
    tree.file("rom.img", "ROMDATA");
    auto f = physical_file_proxy(host_path(tree.path("rom.img")), 0x900);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->valid());
    EXPECT_EQ(f->size(), 7u);
    test::log_capture logs;
    auto missing = physical_file_proxy(host_path(tree.path("none.img")), 0x900);
    // Unlike open_file on a drive, a failed open still returns an object, so callers have to ask
    // valid() and not just test the pointer.
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->valid());
    EXPECT_TRUE(logs.contains("Can't open file: " + tree.path("none.img")));
}
