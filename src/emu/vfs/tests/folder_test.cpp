// Folders kept open for a scan: found as a path through them is, their
// files opened by name, and never a way out of the drive.
#include <vfs/folder.h>
#include <vfs/physical.h>
#include <vfs/vfs.h>

#include <support/vfs_test_support.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace tavrin;

namespace {

struct drive_world {
    test::temp_tree tree;
    io_system io;

    drive_world() {
        tree.file("outside/secret.txt", "secret");
        tree.file("drive/c/private/apps/a.rsc", "alpha");
        tree.file("drive/c/private/apps/B.RSC", "beta");
        tree.dir("drive/c/private/apps/folder.rsc");
        tree.link("drive/c/private/apps/inner_link.rsc", tree.path("drive/c/private/apps/a.rsc"));
        tree.link("drive/c/private/apps/outer_link.rsc", tree.path("outside/secret.txt"));
        tree.file("drive/c/elsewhere/apps/e.rsc", "elsewhere");
        tree.link("drive/c/inside", tree.path("drive/c/elsewhere"));
        tree.link("drive/c/out", tree.path("outside"));
        tree.link("drive/c/private/out_apps", tree.path("outside"));
        auto fs = create_physical_filesystem(epocver::epoc94, "");
        io.add_filesystem(fs);
        EXPECT_TRUE(io.mount_physical_path(drive_c, drive_media::physical, 0, host_path(tree.path("drive/c"))));
    }

    std::string read(const std::unique_ptr<file> &f) {
        std::string bytes(64, '\0');
        const s64 n = f->read_file(bytes.data(), 1, static_cast<u32>(bytes.size()));
        bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return bytes;
    }
};

} // namespace

TEST(confined_folder, folders_open_as_paths_through_them_resolve) {
    drive_world w;
    struct row {
        const char16_t *dir;
        bool opens;
    } rows[] = {
        {u"C:\\private\\apps\\", true},
        // Spelt otherwise than the host spells it.
        {u"c:\\PRIVATE\\Apps", true},
        // A link on the way that stays inside the drive.
        {u"C:\\inside\\apps\\", true},
        // Links that lead out, on the way or as the folder itself.
        {u"C:\\out\\", false},
        {u"C:\\out\\x\\", false},
        {u"C:\\private\\out_apps\\", false},
        {u"C:\\private\\missing\\", false},
        // A file is no folder; an unmounted drive has none.
        {u"C:\\private\\apps\\a.rsc", false},
        {u"D:\\private\\apps\\", false},
        {u"C:\\..\\outside\\", false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(guest_path(r.dir).utf8()));
        EXPECT_EQ(open_confined_folder(w.io, guest_path(r.dir)) != nullptr, r.opens);
    }
    const auto through = open_confined_folder(w.io, guest_path(u"C:\\inside\\apps\\"));
    ASSERT_NE(through, nullptr);
    const auto e = through->open_for_read(guest_path(u"C:\\inside\\apps\\e.rsc"), u"e.rsc");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(w.read(e), "elsewhere");
}

TEST(confined_folder, names_open_as_plain_files_only) {
    drive_world w;
    const auto apps = open_confined_folder(w.io, guest_path(u"C:\\private\\apps\\"));
    ASSERT_NE(apps, nullptr);
    struct row {
        const char16_t *name;
        const char *bytes; // null: not opened by name
    } rows[] = {
        {u"a.rsc", "alpha"},
        {u"B.RSC", "beta"},
        // Other letter case is left to the path look-up.
        {u"b.rsc", nullptr},
        {u"folder.rsc", nullptr},
        // No link is followed, inside the drive or out.
        {u"inner_link.rsc", nullptr},
        {u"outer_link.rsc", nullptr},
        {u"missing.rsc", nullptr},
        {u"..", nullptr},
        {u"../../../outside/secret.txt", nullptr},
        {u"", nullptr},
    };
    for (const auto &r : rows) {
        const std::u16string name = r.name;
        SCOPED_TRACE(std::string(guest_path(name).utf8()));
        const guest_path full(u"C:\\private\\apps\\" + name);
        const auto f = apps->open_for_read(full, name);
        ASSERT_EQ(f != nullptr, r.bytes != nullptr);
        if (f) {
            EXPECT_EQ(w.read(f), r.bytes);
            EXPECT_EQ(f->file_name(), full);
            EXPECT_EQ(f->size(), std::string(r.bytes).size());
            // Read-only, as the path look-up's read opens are.
            EXPECT_LE(f->write_file("x", 1, 1), 0);
            EXPECT_GT(f->last_modify_since_0ad(), 0u);
        }
    }
    EXPECT_EQ(w.tree.read("drive/c/private/apps/a.rsc"), "alpha");
}

TEST(confined_folder, a_link_swapped_in_for_the_open_folder_leads_nowhere) {
    drive_world w;
    w.tree.file("outside/a.rsc", "outside");
    const auto apps = open_confined_folder(w.io, guest_path(u"C:\\private\\apps\\"));
    ASSERT_NE(apps, nullptr);
    // The folder moves away and a link to outside takes its name.
    std::filesystem::rename(w.tree.path("drive/c/private/apps"), w.tree.path("drive/c/private/moved"));
    w.tree.link("drive/c/private/apps", w.tree.path("outside"));
    const auto f = apps->open_for_read(guest_path(u"C:\\private\\apps\\a.rsc"), u"a.rsc");
    ASSERT_NE(f, nullptr);
    // Still the folder that was checked, not the one the link shows.
    EXPECT_EQ(w.read(f), "alpha");
    EXPECT_EQ(open_confined_folder(w.io, guest_path(u"C:\\private\\apps\\")), nullptr);
}
