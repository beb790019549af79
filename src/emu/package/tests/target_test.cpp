// Install targets: the lexical allowlist, the drive rule, "!" resolution, and
// host writes and deletes that never leave a drive folder.
#include <package/target.h>

#include "support/package_world.h"

#include <support/config_test_support.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

using namespace tavrin;

namespace {

// A child writes "new" over E:\data\old.txt and makes E:\data\new.txt
// under a journal noted at record, then dies with no destructor run (after
// the commit's own note when commit); false when the child failed.
bool die_installing(io_system &io, const host_path &record, bool commit) {
    const pid_t child = ::fork();
    if (child == 0) {
        auto *journal = new package::install_journal(record);
        for (const char16_t *target : {u"E:\\data\\old.txt", u"E:\\data\\new.txt"}) {
            std::FILE *f = journal->create(io, guest_path(target));
            if (!f) {
                ::_exit(1);
            }
            std::fputs("new", f);
            std::fclose(f);
        }
        if (commit) {
            std::FILE *note = std::fopen(record.c_str(), "ab");
            std::fputs("commit\n", note);
            std::fclose(note);
        }
        ::_exit(0);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string narrow(const std::u16string &s) {
    std::string out;
    for (char16_t c : s) {
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

} // namespace

TEST(install_target, lexical_allowlist) {
    struct row {
        std::u16string path;
        bool valid;
    };
    const std::u16string long_name(253, u'a');
    const row rows[] = {
        {u"C:\\sys\\bin\\a..b.exe", true}, {u"c:/data/file.txt", true}, {u"E:\\private\\e0001001\\save.dat", true},
        {u"C:\\data\\caf\u00e9.txt", true}, {u"C:\\" + long_name, true}, // 256 units
        {u"C:\\" + long_name + u"a", false},                             // 257
        {u"C:", false}, {u"C:\\", false},                                // names no file
        {u"C:\\sys\\..\\..\\a.exe", false}, {u"C:\\x\\..", false}, {u"C:\\x\\..hidden", false}, {u"C:\\x\\.\\a", false},
        {u"C:/x/../a", false}, {u"C:\\x\\\\a", false}, {u"C:\\x\\", false}, {u"\\sys\\bin\\a.exe", false},
        {u"a.exe", false}, {u"C:a.exe", false}, {u"1:\\a", false}, {u"!:\\a", false}, {u"C:\\a:b", false},
        {u"C:\\data\\Z:\\a", false}, {std::u16string(u"C:\\a\0b", 6), false}, {u"C:\\a\tb", false},
        {u"C:\\a\x7f", false}, {u"C:\\name.", false}, {u"C:\\name ", false}, {u"C:\\dir.\\a", false},
        {u"C:\\a*b", false}, {u"C:\\a?b", false}, {u"C:\\sys\\bin\\caf\u00e9.exe", false},
        {u"C:\\SYS\\BIN\\caf\u00e9.exe", false}, {u"C:\\data\\sys\\bin\\caf\u00e9.exe", true}, // not below ":\sys\bin"
    };
    for (const row &r : rows) {
        EXPECT_EQ(package::is_valid_target_path(r.path), r.valid) << narrow(r.path);
    }
}

TEST(install_target, writable_rule_refuses_rom_protected_and_unmounted_drives) {
    test::package_world w;
    EXPECT_TRUE(package::is_writable_target_path(w.io, u"C:\\data\\a.txt"));
    EXPECT_TRUE(package::is_writable_target_path(w.io, u"e:\\data\\a.txt"));
    EXPECT_FALSE(package::is_writable_target_path(w.io, u"Z:\\sys\\bin\\a.exe")) << "the ROM drive";
    EXPECT_FALSE(package::is_writable_target_path(w.io, u"D:\\data\\a.txt")) << "not mounted";
    EXPECT_FALSE(package::is_writable_target_path(w.io, u"C:\\..\\a.txt"));

    w.tree.dir("f");
    w.io.mount_physical_path(drive_f, drive_media::physical, drive_attr_write_protected, host_path(w.host("f")));
    EXPECT_FALSE(package::is_writable_target_path(w.io, u"F:\\data\\a.txt")) << "write-protected";
}

TEST(install_target, bang_drive_resolves_to_the_chosen_drive) {
    EXPECT_EQ(loader::get_install_path(guest_path(u"!:\\sys\\bin\\a.exe"), drive_e).text(), u"E:\\sys\\bin\\a.exe");
    EXPECT_EQ(loader::get_install_path(guest_path(u"!:/a"), drive_c).text(), u"C:/a");
    EXPECT_EQ(loader::get_install_path(guest_path(u"C:\\a"), drive_e).text(), u"C:\\a");
    EXPECT_EQ(loader::get_install_path(guest_path(u"!a"), drive_e).text(), u"!a");
}

TEST(install_target, host_files_are_made_inside_the_drive_without_following_links) {
    test::package_world w;
    const auto before = w.listing();
    // A folder of E: that leads outside, and a file name that is a link out.
    w.tree.link("e/evil", w.host("outside"));
    w.tree.dir("e/data");
    w.tree.link("e/data/out.txt", w.host("outside/sentinel.txt"));

    for (const char16_t *target : {u"E:\\evil\\x.txt", u"E:\\evil\\deeper\\x.txt", u"E:\\data\\out.txt",
             u"E:\\..\\outside\\x.txt", u"Z:\\x.txt", u"D:\\x.txt"}) {
        EXPECT_EQ(package::create_target_file(w.io, guest_path(target)), nullptr) << narrow(target);
    }
    EXPECT_EQ(w.tree.read("outside/sentinel.txt"), "keep me");
    std::map<std::string, std::string> outside_before;
    for (const auto &[k, v] : before) {
        if (k.rfind("outside/", 0) == 0) {
            outside_before[k.substr(8)] = v;
        }
    }
    EXPECT_EQ(test::snapshot(w.host("outside")), outside_before);

    host_path made;
    std::FILE *f = package::create_target_file(w.io, guest_path(u"E:\\Data\\New\\file.bin"), &made);
    ASSERT_NE(f, nullptr);
    std::fputs("abc", f);
    std::fclose(f);
    // The existing folder is found whatever its letter case; the new one is made.
    EXPECT_EQ(made.string(), w.host("e/data/New/file.bin"));
    EXPECT_EQ(w.tree.read("e/data/New/file.bin"), "abc");
}

TEST(install_target, folder_deletes_stay_strictly_inside_a_drive) {
    test::package_world w;
    w.tree.file("c/private/e0001001/save.dat", "x");
    w.tree.dir("c/private/e0001002");
    w.tree.link("c/private/e0001002/out", w.host("outside"));
    w.tree.link("c/private/e0001003", w.host("outside"));
    w.tree.file("z/private/e0001001/rom.dat", "rom");

    EXPECT_TRUE(package::delete_guest_folder(w.io, guest_path(u"C:\\private\\e0001001\\")));
    EXPECT_FALSE(w.tree.exists("c/private/e0001001"));
    // A link inside is removed itself; a folder that is a link goes alone.
    EXPECT_TRUE(package::delete_guest_folder(w.io, guest_path(u"C:\\private\\e0001002\\")));
    EXPECT_TRUE(package::delete_guest_folder(w.io, guest_path(u"C:\\private\\e0001003")));
    EXPECT_EQ(w.tree.read("outside/sentinel.txt"), "keep me");

    EXPECT_FALSE(package::delete_guest_folder(w.io, guest_path(u"C:\\")));
    EXPECT_FALSE(package::delete_guest_folder(w.io, guest_path(u"C:\\..")));
    EXPECT_FALSE(package::delete_guest_folder(w.io, guest_path(u"Z:\\private\\e0001001\\")));
    EXPECT_TRUE(w.tree.exists("c"));
    EXPECT_EQ(w.tree.read("z/private/e0001001/rom.dat"), "rom");

    EXPECT_TRUE(package::is_strictly_inside(host_path("/a/b/c"), host_path("/a/b/")));
    EXPECT_FALSE(package::is_strictly_inside(host_path("/a/b/"), host_path("/a/b")));
    EXPECT_FALSE(package::is_strictly_inside(host_path("/a/bc"), host_path("/a/b")));
    EXPECT_FALSE(package::is_strictly_inside(host_path("/a/b/../c"), host_path("/a/b")));
    // A relative data folder stays relative.
    EXPECT_TRUE(package::is_strictly_inside(host_path("data/drives/c/./x"), host_path("data/drives/c/")));
    EXPECT_FALSE(package::is_strictly_inside(host_path("/data/drives/c/x"), host_path("data/drives/c")));
}

TEST(install_target, a_drive_under_a_relative_folder_is_written_where_it_lies) {
    test::package_world w;
    test::scoped_current_directory here(w.host(""));
    io_system io;
    auto fs = create_physical_filesystem(epocver::epoc94, "");
    io.add_filesystem(fs);
    ASSERT_TRUE(io.mount_physical_path(drive_f, drive_media::physical, 0, host_path("f/")));
    w.tree.dir("f");
    host_path made;
    std::FILE *f = package::create_target_file(io, guest_path(u"F:\\data\\x.txt"), &made);
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_TRUE(w.tree.exists("f/data/x.txt"));
}

// A file that stood at a target is set aside under a hidden name of fixed
// length, so that a name at the guest's limit (253 units after "E:\", more
// than the host allows once a suffix is added to it) is kept as well as a
// short one; the way back restores it.
TEST(install_journal, files_of_any_name_length_are_set_aside_and_put_back) {
    for (const std::size_t length : {std::size_t{8}, std::size_t{240}, std::size_t{253}}) {
        SCOPED_TRACE(length);
        test::package_world w;
        const std::string name(length, 'n');
        w.tree.file("e/" + name, "old");
        {
            package::install_journal journal;
            std::FILE *f = journal.create(w.io, guest_path(u"E:\\" + std::u16string(length, u'n')));
            ASSERT_NE(f, nullptr);
            std::fputs("new", f);
            std::fclose(f);
            EXPECT_EQ(w.tree.read("e/" + name), "new");
            journal.roll_back();
        }
        EXPECT_EQ(w.tree.read("e/" + name), "old");
        EXPECT_EQ(test::snapshot(w.host("e")).size(), 1u) << "no hidden copy stays";
    }
}

// An installation whose host dies leaves its record and hidden copies; the
// next installation or start settles them: before the commit every step is
// undone, after it the kept copies go. A record's lines that name a path
// outside a writable drive, or a kept name that is not the journal's, are
// left alone.
TEST(install_journal, what_a_host_crash_left_is_settled) {
    struct row {
        const char *name;
        bool commit;
    };
    for (const row &r : {row{"died before the commit", false}, row{"died in the commit", true}}) {
        SCOPED_TRACE(r.name);
        test::package_world w;
        const host_path record = w.reg->install_record();
        ASSERT_FALSE(record.empty());
        w.tree.file("e/data/old.txt", "old");
        ASSERT_TRUE(die_installing(w.io, record, r.commit));
        ASSERT_EQ(test::snapshot(w.host("e/data")).size(), 3u) << "the two files and one hidden copy";
        // A forged line: a file outside every drive, and one named like no
        // kept copy.
        {
            std::FILE *f = std::fopen(record.c_str(), "ab");
            std::fprintf(f, "W\t%s\nK\t%s\t%s\n", w.host("outside/sentinel.txt").c_str(),
                w.host("e/data/old.txt").c_str(), w.host("e/data/other.txt").c_str());
            std::fclose(f);
        }
        w.tree.file("e/data/other.txt", "other");

        w.reg->load_registries();
        EXPECT_FALSE(std::filesystem::exists(record.string()));
        std::map<std::string, std::string> expected = {{"old.txt", r.commit ? "new" : "old"}, {"other.txt", "other"}};
        if (r.commit) {
            expected["new.txt"] = "new";
        }
        std::map<std::string, std::string> got;
        for (const auto &[path, what] : test::snapshot(w.host("e/data"))) {
            got[path] = w.tree.read("e/data/" + path);
        }
        EXPECT_EQ(got, expected);
        EXPECT_EQ(w.tree.read("outside/sentinel.txt"), "keep me");
        // Nothing is left to settle.
        EXPECT_FALSE(package::settle_install_record(w.io, record));
    }
}

// The record of an installation belongs to its device's drives: another
// device started meanwhile over the same data folder leaves it alone, and
// the first device's next start puts its drives back.
TEST(install_journal, another_device_leaves_the_record_to_its_own) {
    test::package_world w;
    w.tree.dir("c2");
    w.tree.dir("e2");
    io_system other_io;
    auto fs = create_physical_filesystem(epocver::epoc94, "");
    other_io.add_filesystem(fs);
    other_io.mount_physical_path(drive_c, drive_media::physical, drive_attr_internal, host_path(w.host("c2")));
    other_io.mount_physical_path(drive_e, drive_media::physical, drive_attr_removable, host_path(w.host("e2")));
    manager::package_registry other(&other_io, &w.conf, drive_c);
    const host_path record = w.reg->install_record();
    ASSERT_FALSE(record.empty());
    EXPECT_NE(other.install_record().string(), record.string());

    w.tree.file("e/data/old.txt", "old");
    ASSERT_TRUE(die_installing(w.io, record, false));
    const auto left = test::snapshot(w.host("e/data"));
    ASSERT_EQ(left.size(), 3u) << "the two files and one hidden copy";

    other.load_registries();
    EXPECT_TRUE(std::filesystem::exists(record.string()));
    EXPECT_EQ(test::snapshot(w.host("e/data")), left);

    w.reg->load_registries();
    EXPECT_FALSE(std::filesystem::exists(record.string()));
    EXPECT_EQ(test::snapshot(w.host("e/data")).size(), 1u);
    EXPECT_EQ(w.tree.read("e/data/old.txt"), "old");
}
