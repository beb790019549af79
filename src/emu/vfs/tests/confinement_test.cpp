// A hostile guest tries to reach outside its drive folder with every
// operation that takes a path.
#include <vfs/journal.h>
#include <vfs/physical.h>
#include <vfs/vfs.h>

#include <support/vfs_test_support.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

using namespace tavrin;

namespace {

struct hostile_path {
    const char *label;
    std::u16string text;
};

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
};

struct operation {
    const char *label;
    std::function<void(io_system &, const guest_path &)> run;
};

void drain(directory &d) {
    for (int i = 0; i < 1000 && d.get_next_entry(); i++) {
    }
}

const operation operations[] = {
    {"open_file 0xA00",
        [](io_system &io, const guest_path &p) {
            if (auto f = io.open_file(p, 0xA00)) {
                f->write_file("pwned", 1, 5);
                f->close();
            }
        }},
    {"open_file 0xB00",
        [](io_system &io, const guest_path &p) {
            if (auto f = io.open_file(p, 0xB00)) {
                f->write_file("pwned", 1, 5);
            }
        }},
    {"open_dir",
        [](io_system &io, const guest_path &p) {
            if (auto d = io.open_dir(p, {}, 0)) {
                drain(*d);
            }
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
    {"delete_entry", [](io_system &io, const guest_path &p) { io.delete_entry(p); }},
    {"journal rollback",
        [](io_system &io, const guest_path &p) {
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

// Everything below root that is not below the drive folder.
std::set<std::string> outside_drive(const std::set<std::string> &all) {
    std::set<std::string> out;
    for (const auto &p : all) {
        if (p.rfind("drive/c/", 0) != 0) {
            out.insert(p);
        }
    }
    return out;
}

} // namespace

TEST(confinement, hostile_paths_stay_under_the_drive_folder) {
    for (const auto &path : hostile_paths) {
        for (const auto &op : operations) {
            SCOPED_TRACE(std::string(path.label) + " / " + op.label);
            test::temp_tree tree;
            tree.file("outside/secret.txt", "secret");
            tree.dir("outside/x");
            tree.file("x", "root file");
            tree.file("drive/c/a/inner.txt", "inner");
            tree.file("drive/c/src.txt", "src");
            tree.link("drive/c/link", tree.path("outside"));
            tree.link("drive/c/flink", tree.path("outside/secret.txt"));

            io_system io;
            auto fs = create_physical_filesystem(epocver::epoc94, "");
            io.add_filesystem(fs);
            ASSERT_TRUE(io.mount_physical_path(drive_c, drive_media::physical, 0, host_path(tree.path("drive/c"))));

            const auto before = outside_drive(test::find_all(tree.root()));
            const auto guest = guest_path::try_from_utf16(path.text);
            EXPECT_NO_THROW(op.run(io, guest ? *guest : guest_path()));

            EXPECT_EQ(outside_drive(test::find_all(tree.root())), before);
            EXPECT_EQ(tree.read("outside/secret.txt"), "secret");
            EXPECT_EQ(tree.read("x"), "root file");
        }
    }
}

TEST(confinement, how_each_hostile_path_is_answered) {
    test::temp_tree tree;
    tree.file("outside/secret.txt", "secret");
    tree.dir("drive/c/a");
    tree.link("drive/c/link", tree.path("outside"));
    tree.link("drive/c/flink", tree.path("outside/secret.txt"));
    tree.dir("drive/c/inside");
    tree.link("drive/c/ilink", tree.path("drive/c/inside"));
    io_system io;
    auto fs = create_physical_filesystem(epocver::epoc94, "");
    io.add_filesystem(fs);
    ASSERT_TRUE(io.mount_physical_path(drive_c, drive_media::physical, 0, host_path(tree.path("drive/c"))));
    const std::string c = tree.path("drive/c") + "/";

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
    };
    for (const auto &r : rows) {
        const auto mapped = io.get_raw_path(guest_path(r.guest));
        EXPECT_EQ(mapped ? mapped->string() : "<none>", r.mapped) << guest_path(r.guest).utf8();
    }

    // A link as last component is not opened, listed or followed.
    EXPECT_FALSE(io.open_file(guest_path(u"C:\\flink"), 0x900));
    EXPECT_FALSE(io.open_file(guest_path(u"C:\\flink"), 0xA00));
    EXPECT_FALSE(io.open_dir(guest_path(u"C:\\link\\"), {}, 0));
    const auto info = io.get_entry_info(guest_path(u"C:\\link"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->type, 0u);
    // Renaming moves the link itself; deleting removes the link only.
    EXPECT_TRUE(io.rename(guest_path(u"C:\\link"), guest_path(u"C:\\a\\moved_link")));
    EXPECT_TRUE(tree.exists("drive/c/a/moved_link"));
    EXPECT_FALSE(tree.exists("drive/c/link"));
    EXPECT_EQ(tree.read("outside/secret.txt"), "secret");
    EXPECT_TRUE(io.delete_entry(guest_path(u"C:\\flink")));
    EXPECT_FALSE(tree.exists("drive/c/flink"));
    EXPECT_EQ(tree.read("outside/secret.txt"), "secret");

    // The surrogate name is created under the drive and found again.
    auto f = io.open_file(guest_path(std::u16string(u"C:\\\xD800x")), 0xA00);
    ASSERT_TRUE(f);
    f->close();
    EXPECT_TRUE(io.exist(guest_path(std::u16string(u"C:\\\xD800x"))));
    EXPECT_FALSE(io.exist(guest_path(std::u16string(u"C:\\\xD801x"))));

    EXPECT_FALSE(guest_path::try_from_utf16(std::u16string(u"C:\\a\0b", 6)));
    EXPECT_FALSE(io.exist(guest_path()));
}
