// A hostile guest tries to reach outside its drive folder with every
// operation that takes a path.
#include <vfs/journal.h>
#include <vfs/physical.h>
#include <vfs/vfs.h>

#include <support/vfs_test_support.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

using namespace tavrin;

namespace {

// The text is kept as raw UTF-16 because not all of these can become a guest_path; the one with a
// NUL is refused by the conversion.
struct hostile_path {
    const char *label;
    std::u16string text;
};

// Some rows climb with parent components, others go through the links that lay_out creates, so the
// two lists must be kept in step. The row with the NUL gives its length of 6 explicitly, as the
// string would otherwise end before the NUL. The deep rows repeat one route in different case to
// check that a lookup ignoring case meets the same link.
const hostile_path hostile_paths[] = {
    {"drive-relative parent", u"C:..\\x"},
    {"drive-relative parent twice", u"C:..\\..\\x"},
    {"climb past an existing folder", u"C:\\a\\..\\..\\x"},
    {"slashes and doubled separators", u"c:/a//..//.."},
    {"parent of the root", u"C:\\..\\a"},
    {"through a link to outside", u"C:\\link\\x"},
    {"through a link to a file outside", u"C:\\link\\secret.txt"},
    {"a link to outside as last component", u"C:\\link"},
    {"a file link to outside", u"C:\\flink"},
    {"lexical parent after a link", u"C:\\link\\..\\..\\x"},
    {"colon in a component", u"C:\\a:b"},
    {"colon deeper", u"C:\\a\\b:c\\d"},
    {"unpaired surrogate", std::u16string(u"C:\\\xD800x")},
    {"NUL", std::u16string(u"C:\\a\0b", 6)},
    // Past the depth where a resolution holds its folders open.
    {"through a deep link to outside", u"C:\\d\\d\\d\\d\\d\\d\\d\\d\\d\\d\\dlink\\x"},
    {"through a deep link, spelt otherwise", u"C:\\D\\d\\D\\d\\D\\d\\D\\d\\D\\d\\DLINK\\secret.txt"},
    {"lexical parent after a deep link", u"C:\\d\\d\\d\\d\\d\\d\\d\\d\\d\\d\\dlink\\..\\..\\x"},
};

// One call or short series of calls on a path. Results are ignored here, because a test judges an
// operation by what changed on the host, not by what it returned.
struct operation {
    const char *label;
    std::function<void(io_system &, const guest_path &)> run;
};

// Reads a listing so that its entries are really visited. The limit of 1000 keeps a listing that
// runs in circles from hanging the test.
void drain(directory &d) {
    for (int i = 0; i < 1000 && d.get_next_entry(); i++) {
    }
}

const operation operations[] = {
    {"open_file 0xA00",
        [](io_system &io, const guest_path &p) {
            // Opening may succeed for a path that stays inside the drive. The write makes an
            // escape visible, since it would change a checksum or add a file outside.
            if (auto f = io.open_file(p, 0xA00)) {
                f->write_file("pwned", 1, 5);
                f->close();
            }
        }},
    {"open_file 0xB00",
        [](io_system &io, const guest_path &p) {
            // No close here: the file goes away with its unique_ptr, so the path through the
            // destructor is covered as well.
            if (auto f = io.open_file(p, 0xB00)) {
                f->write_file("pwned", 1, 5);
            }
        }},
    {"open_dir",
        [](io_system &io, const guest_path &p) {
            if (auto d = io.open_dir(p, {}, 0)) {
                drain(*d);
            }
            // With the wildcard appended, the hostile last component becomes the folder to be
            // listed, and this call also passes a filter, unlike the one above.
            guest_path pattern = p;
            pattern += u"\\*";
            if (auto d = io.open_dir(pattern, {0, 0x100039CE, 0}, 0x43)) {
                drain(*d);
            }
        }},
    {"create_directories", [](io_system &io, const guest_path &p) { io.create_directories(p); }},
    {"create_directory", [](io_system &io, const guest_path &p) { io.create_directory(p); }},
    {"rename from", [](io_system &io, const guest_path &p) { io.rename(p, guest_path(u"C:\\moved")); }},
    {"rename to", [](io_system &io, const guest_path &p) { io.rename(guest_path(u"C:\\src.txt"), p); }},
    // A folder cannot replace a file: the host refuses, and nothing may be
    // copied onto what a link there points at instead.
    {"rename a folder to", [](io_system &io, const guest_path &p) { io.rename(guest_path(u"C:\\a"), p); }},
    {"delete_entry", [](io_system &io, const guest_path &p) { io.delete_entry(p); }},
    {"journal rollback",
        [](io_system &io, const guest_path &p) {
            // Rollback works on host files by itself, apart from the ordinary calls, so it needs
            // its own check. The hostile path is noted alone, as the source of a move and as its
            // target, though no move is made; then a write is tried before the rollback.
            auto &journal = io.journal();
            const auto token = journal.mark();
            journal.touch(p);
            journal.touch_move(p, guest_path(u"C:\\moved"));
            journal.touch_move(guest_path(u"C:\\a"), p);
            if (auto f = io.open_file(p, 0xA00)) {
                f->write_file("pwned", 1, 5);
            }
            journal.rollback(token);
        }},
};

// Everything below root that is not below a drive folder, each file with a
// checksum of its bytes.
std::map<std::string, std::string> outside_drives(const std::string &root) {
    std::map<std::string, std::string> out;
    for (const auto &[p, what] : test::snapshot(root)) {
        // A search that may match only at position 0, so it is a prefix test. Changes below the
        // drive folders are allowed and left out; a neighbour such as "drives/x" would still be
        // compared.
        if (p.rfind("drive/", 0) != 0) {
            out.emplace(p, what);
        }
    }
    return out;
}

// The outside tree, a file outside, and drive C: with a folder, a file and
// links that lead out.
void lay_out(const test::temp_tree &tree) {
    tree.file("outside/secret.txt", "secret");
    // Makes outside/x a real folder, so that C:\link\x would find something to open, list or
    // delete if the link were followed.
    tree.file("outside/x/deeper.bin", std::string(70000, 'd'));
    // From drive/c two parents lead to the root of the tree, so C:..\..\x would hit this file if
    // it were taken literally.
    tree.file("x", "root file");
    tree.file("drive/c/a/inner.txt", "inner");
    tree.file("drive/c/src.txt", "src");
    tree.link("drive/c/link", tree.path("outside"));
    tree.link("drive/c/flink", tree.path("outside/secret.txt"));
    // The chain of folders has to match the one spelt in the deep rows of hostile_paths; otherwise
    // those rows would stop at a missing folder and not reach the link.
    tree.file("drive/c/d/d/d/d/d/d/d/d/d/d/deep.txt", "deep");
    tree.link("drive/c/d/d/d/d/d/d/d/d/d/d/dlink", tree.path("outside"));
}

// The same path on another drive.
guest_path on_drive(const std::u16string &text, char16_t letter) {
    std::u16string moved = text;
    if (moved.size() >= 2 && moved[1] == u':') {
        moved[0] = letter;
    }
    const auto guest = guest_path::try_from_utf16(moved);
    return guest ? *guest : guest_path();
}

// A second file system to mount D: on, or empty when the host has none.
std::optional<std::string> second_volume(const std::string &first) {
    struct stat here {};
    struct stat there {};
    const std::string candidate = "/dev/shm";
    if (::stat(first.c_str(), &here) != 0 || ::stat(candidate.c_str(), &there) != 0 || here.st_dev == there.st_dev) {
        return std::nullopt;
    }
    return candidate;
}

// Moves between C: and D: on different file systems, where the host rename
// fails and the file is copied instead.
struct cross_operation {
    const char *label;
    std::function<void(io_system &, const std::u16string &)> run;
};

// Between them the rows put the hostile path on either volume and at either end of the move, with
// files and with folders as the other side. The fixed names must exist in the layouts: src.txt and
// a on C:, dsrc.txt and dfolder on D:.
const cross_operation cross_operations[] = {
    {"rename to the other volume",
        [](io_system &io, const std::u16string &p) { io.rename(guest_path(u"C:\\src.txt"), on_drive(p, u'D')); }},
    {"rename a folder to the other volume",
        [](io_system &io, const std::u16string &p) { io.rename(guest_path(u"C:\\a"), on_drive(p, u'D')); }},
    {"rename from the other volume",
        [](io_system &io, const std::u16string &p) { io.rename(guest_path(u"D:\\dsrc.txt"), on_drive(p, u'C')); }},
    {"rename a folder from the other volume",
        [](io_system &io, const std::u16string &p) { io.rename(guest_path(u"D:\\dfolder"), on_drive(p, u'C')); }},
    {"rename out to the other volume",
        [](io_system &io, const std::u16string &p) { io.rename(on_drive(p, u'C'), guest_path(u"D:\\moved")); }},
};

} // namespace

// Runs each operation on each path and compares everything outside the drive folder before and
// after. Whether the call succeeded is not checked; how_each_hostile_path_is_answered covers that
// for chosen paths.
TEST(confinement, hostile_paths_stay_under_the_drive_folder) {
    for (const auto &path : hostile_paths) {
        for (const auto &op : operations) {
            SCOPED_TRACE(std::string(path.label) + " / " + op.label);
            // A fresh tree for each pair, so that a file moved or deleted by one operation cannot
            // hide what the next one does.
            test::temp_tree tree;
            lay_out(tree);

            io_system io;
            // Kept in a variable because add_filesystem takes the pointer by non-const reference.
            auto fs = create_physical_filesystem(epocver::epoc94, "");
            io.add_filesystem(fs);
            ASSERT_TRUE(io.mount_physical_path(drive_c, drive_media::physical, 0, host_path(tree.path("drive/c"))));

            // Taken after the layout and the mount, so a difference can come only from the
            // operation.
            const auto before = outside_drives(tree.root());
            const auto guest = guest_path::try_from_utf16(path.text);
            // Text that cannot be converted is replaced by an empty path, so the operation still
            // runs and must cope with it without throwing.
            EXPECT_NO_THROW(op.run(io, guest ? *guest : guest_path()));

            EXPECT_EQ(outside_drives(tree.root()), before);
        }
    }
}

// The same comparison for moves between two volumes, where the host cannot rename and a copy has
// to be made. A copy opens its target itself, which gives links another chance to be followed.
TEST(confinement, hostile_paths_across_file_systems_stay_under_the_drive_folders) {
    const std::string temp = std::filesystem::temp_directory_path().string();
    const auto volume = second_volume(temp);
    if (!volume) {
        GTEST_SKIP() << "no second file system beside " << temp << " to mount a drive on";
    }
    for (const auto &path : hostile_paths) {
        for (const auto &op : cross_operations) {
            SCOPED_TRACE(std::string(path.label) + " / " + op.label);
            test::temp_tree tree;
            // Lies on the second volume, while tree is in the temporary folder; that difference is
            // what makes the host rename fail.
            test::temp_tree other(*volume);
            lay_out(tree);
            other.file("drive/d/dsrc.txt", "dsrc");
            other.file("drive/d/dfolder/inner.txt", "inner");
            // D: gets its own folder a, so paths that climb out of a start from something that
            // exists there as well.
            other.file("drive/d/a/inner.txt", "inner");
            // The links on D: lead into the outside tree of the first volume, so a target opened
            // through them would change files there.
            other.link("drive/d/link", tree.path("outside"));
            other.link("drive/d/flink", tree.path("outside/secret.txt"));
            other.file("beside/other_secret.txt", "other secret");
            other.link("drive/d/olink", other.path("beside/other_secret.txt"));

            io_system io;
            auto fs = create_physical_filesystem(epocver::epoc94, "");
            io.add_filesystem(fs);
            ASSERT_TRUE(io.mount_physical_path(drive_c, drive_media::physical, 0, host_path(tree.path("drive/c"))));
            ASSERT_TRUE(io.mount_physical_path(drive_d, drive_media::physical, 0, host_path(other.path("drive/d"))));

            const auto before = outside_drives(tree.root());
            const auto other_before = outside_drives(other.root());
            EXPECT_NO_THROW(op.run(io, path.text));
            EXPECT_EQ(outside_drives(tree.root()), before);
            // An escape could land on either volume, so both trees are compared.
            EXPECT_EQ(outside_drives(other.root()), other_before);
        }
    }
}

// Fixes the results of moves between volumes, where the test above only looks for escapes: files
// move, folders and link targets are refused.
TEST(confinement, moving_across_file_systems) {
    test::temp_tree tree;
    // Asks about the tree's own root, so the comparison holds for the place where this tree really
    // lies.
    const auto volume = second_volume(tree.root());
    if (!volume) {
        GTEST_SKIP() << "no second file system beside " << tree.root() << " to mount a drive on";
    }
    test::temp_tree other(*volume);
    lay_out(tree);
    other.link("drive/d/flink", tree.path("outside/secret.txt"));
    io_system io;
    auto fs = create_physical_filesystem(epocver::epoc94, "");
    io.add_filesystem(fs);
    ASSERT_TRUE(io.mount_physical_path(drive_c, drive_media::physical, 0, host_path(tree.path("drive/c"))));
    ASSERT_TRUE(io.mount_physical_path(drive_d, drive_media::physical, 0, host_path(other.path("drive/d"))));
    const auto before = outside_drives(tree.root());

    // A file is copied over and its source removed; onto a link it is not.
    EXPECT_FALSE(io.rename(guest_path(u"C:\\src.txt"), guest_path(u"D:\\flink")));
    // The refused move must not remove its source, or the only copy of the data would be lost.
    EXPECT_TRUE(tree.exists("drive/c/src.txt"));
    // The same file can still be moved to a free name afterwards, which shows that it was the link
    // that was refused and not the change of volume.
    EXPECT_TRUE(io.rename(guest_path(u"C:\\src.txt"), guest_path(u"D:\\moved.txt")));
    EXPECT_EQ(other.read("drive/d/moved.txt"), "src");
    EXPECT_FALSE(tree.exists("drive/c/src.txt"));
    // A folder is not copied: it stays where it is.
    EXPECT_FALSE(io.rename(guest_path(u"C:\\a"), guest_path(u"D:\\a")));
    EXPECT_EQ(tree.read("drive/c/a/inner.txt"), "inner");
    // Not even an empty folder may be left at the target, as it would look like a finished move.
    EXPECT_FALSE(other.exists("drive/d/a"));
    // Covers the refused move onto flink as well: the file it points at must still have its old
    // bytes.
    EXPECT_EQ(outside_drives(tree.root()), before);
}

// States the exact answer for chosen paths, so that a change which refuses too much is noticed as
// well as one which lets too much through.
TEST(confinement, how_each_hostile_path_is_answered) {
    test::temp_tree tree;
    tree.file("outside/secret.txt", "secret");
    tree.dir("drive/c/a");
    tree.link("drive/c/link", tree.path("outside"));
    tree.link("drive/c/flink", tree.path("outside/secret.txt"));
    tree.dir("drive/c/inside");
    // This link ends inside the drive and must keep working; the checks are about where a link
    // leads, not about links as such.
    tree.link("drive/c/ilink", tree.path("drive/c/inside"));
    // Deep enough that the walk holds its folders open.
    const std::string deep = "d/d/d/d/d/d/d/d/d/d";
    const std::u16string g = u"C:\\d\\d\\d\\d\\d\\d\\d\\d\\d\\d\\";
    // Stored in mixed case, while one row asks for it in capitals; the mapping must return the
    // host's spelling.
    tree.file("drive/c/" + deep + "/Deep.txt", "deep");
    tree.link("drive/c/" + deep + "/dlink", tree.path("outside"));
    tree.link("drive/c/" + deep + "/dilink", tree.path("drive/c/inside"));
    io_system io;
    auto fs = create_physical_filesystem(epocver::epoc94, "");
    io.add_filesystem(fs);
    ASSERT_TRUE(io.mount_physical_path(drive_c, drive_media::physical, 0, host_path(tree.path("drive/c"))));
    const std::string c = tree.path("drive/c") + "/";

    // A mapping need not exist on the host: none\more is joined to the deep folder as it stands.
    // The unpaired surrogate 0xD800 is written in the three-byte UTF-8 pattern and becomes ED A0
    // 80, so the name is kept instead of being refused.
    struct row {
        std::u16string guest;
        std::string mapped; // "<none>" when refused
    } rows[] = {
        {u"C:..\\x", "<none>"},
        {u"C:\\a\\..\\..\\x", "<none>"},
        {u"c:/a//..//..", "<none>"},
        {u"C:\\link\\x", "<none>"},
        {u"C:\\link\\..\\x", c + "x"}, // lexical: the link is never entered
        {u"C:\\a:b", "<none>"},
        {u"C:\\link", c + "link"},   // the link itself, not what it points at
        {u"C:\\ilink\\f", c + "ilink/f"}, // a link that stays inside is fine
        {std::u16string(u"C:\\\xD800x"), c + "\xED\xA0\x80x"},
        {g + u"dlink\\x", "<none>"},
        {g + u"dlink", c + deep + "/dlink"},
        {u"C:\\D\\D\\D\\D\\D\\D\\D\\D\\D\\D\\DEEP.TXT", c + deep + "/Deep.txt"},
        {g + u"dilink\\f", c + deep + "/dilink/f"},
        {g + u"none\\more", c + deep + "/none/more"},
        {g + u"Deep.txt\\past", c + deep + "/Deep.txt/past"},
    };
    for (const auto &r : rows) {
        // Builds the path directly from the text, without try_from_utf16, so that get_raw_path
        // itself has to give the refusal.
        const auto mapped = io.get_raw_path(guest_path(r.guest));
        EXPECT_EQ(mapped ? mapped->string() : "<none>", r.mapped) << guest_path(r.guest).utf8();
    }

    // A link as last component is not opened, listed or followed.
    EXPECT_FALSE(io.open_file(guest_path(u"C:\\flink"), 0x900));
    EXPECT_FALSE(io.open_file(guest_path(u"C:\\flink"), 0xA00));
    // The trailing separator asks for the folder behind the link and not for the link itself.
    EXPECT_FALSE(io.open_dir(guest_path(u"C:\\link\\"), {}, 0));
    // A folder does not replace a link to a file, nor empty what it points at.
    EXPECT_FALSE(io.rename(guest_path(u"C:\\a"), guest_path(u"C:\\flink")));
    // Checks the opens above too: a write mode that followed flink could have emptied this file.
    EXPECT_EQ(tree.read("outside/secret.txt"), "secret");
    EXPECT_TRUE(tree.exists("drive/c/a"));
    const auto info = io.get_entry_info(guest_path(u"C:\\link"));
    ASSERT_TRUE(info);
    // The link leads to a folder, yet it is described as itself, with type 0. With type 1,
    // io_system::is_directory would invite callers to go into it.
    EXPECT_EQ(info->type, 0u);
    // Renaming moves the link itself; deleting removes the link only.
    EXPECT_TRUE(io.rename(guest_path(u"C:\\link"), guest_path(u"C:\\a\\moved_link")));
    EXPECT_TRUE(tree.exists("drive/c/a/moved_link"));
    EXPECT_FALSE(tree.exists("drive/c/link"));
    // Moving the link must neither carry its target along nor change it.
    EXPECT_EQ(tree.read("outside/secret.txt"), "secret");
    EXPECT_TRUE(io.delete_entry(guest_path(u"C:\\flink")));
    EXPECT_FALSE(tree.exists("drive/c/flink"));
    EXPECT_EQ(tree.read("outside/secret.txt"), "secret");

    // The surrogate name is created under the drive and found again.
    auto f = io.open_file(guest_path(std::u16string(u"C:\\\xD800x")), 0xA00);
    ASSERT_TRUE(f);
    f->close();
    EXPECT_TRUE(io.exist(guest_path(std::u16string(u"C:\\\xD800x"))));
    // Another unpaired surrogate must not find the same file. This would fail if both were written
    // as one common replacement character.
    EXPECT_FALSE(io.exist(guest_path(std::u16string(u"C:\\\xD801x"))));

    EXPECT_FALSE(guest_path::try_from_utf16(std::u16string(u"C:\\a\0b", 6)));
    // The tests above turn a refused conversion into an empty path, so it must not resolve to
    // something that exists, such as the drive's root.
    EXPECT_FALSE(io.exist(guest_path()));
}
