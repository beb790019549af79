/*
 * Runs guest-path lookups against a real directory tree in the temp folder and compares the host
 * paths that come back, letter case included. The expected results depend on a case-sensitive host
 * volume, so these tests fail on one that folds case. Lookups go through cached folder listings
 * that outlive a single test, which is why files made with plain streams are followed by a call
 * that clears the cache. Other tests leave that call out on purpose, to show when a stale listing
 * is noticed and when it is kept.
 */
#include <common/case_insensitive.h>
#include <common/fileutils.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace tavrin;
namespace fs = std::filesystem;

namespace {

// Gives each test its own small tree under a fresh root, with names in mixed case so that a lookup
// which merely echoed the guest's spelling would fail.
class case_insensitive_test : public ::testing::Test {
protected:
    fs::path root;
    // Same folder as root, in the path type that the lookup functions take.
    host_path base;

    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the template has to live in a
        // writable string, and that string is the root's path afterwards.
        std::string templ = (fs::temp_directory_path() / "tavrin_ci_XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        root = templ;
        base = host_path(root.string());
        fs::create_directories(root / "Sys" / "Bin");
        // The escapes are the two UTF-8 bytes of U+00C4. The r that follows is no hex digit, so it
        // ends the second escape.
        fs::create_directories(root / "Data" / "\xC3\x84rger"); // A-umlaut
        touch("Sys/Bin/App.EXE");
        touch("Sys/Bin/other.Exe");
        touch("Sys/Bin/Lib.dll");
        touch("Data/Save.DAT");
        touch("Data/\xC3\x84rger/Deep.txt");
        // touch goes around the host-file functions that clear the cache, so it is cleared here
        // once the tree is complete.
        common::invalidate_folded_directory_indexes();
    }

    void TearDown() override {
        std::error_code ec;
        // The error_code overload reports failure without throwing, so a failed cleanup does not
        // turn into a test error.
        fs::remove_all(root, ec);
    }

    // The stream is a temporary, so the file is written and closed by the end of the statement.
    // The parent folder has to exist already.
    void touch(const std::string &rel) {
        std::ofstream(root / rel) << rel;
    }

    // What another program would do: no cache clearing, only the folder's
    // time moves on (set explicitly so that coarse clocks cannot hide it).
    void external_create(const std::string &folder, const std::string &name, long bump) {
        // Creating the entry changes the folder's time by itself, so this has to come before the
        // explicit time is set.
        std::ofstream(root / folder / name) << name;
        // The access time is left alone and the modification time becomes a fixed second plus
        // bump: a bump of 1 gives 1700000001. Repeating a bump for the same folder would give the
        // same time again and hide the change.
        const timespec times[2] = {{0, UTIME_OMIT}, {1700000000 + bump, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (root / folder).c_str(), times, 0), 0);
    }

    std::string resolve(const std::u16string &guest) {
        return common::resolve_case_insensitive_path(base, guest_path(guest)).string();
    }

    // Joins plain text instead of using fs::path, so trailing separators and wildcards are
    // compared exactly. An empty rel gives the root followed by one slash.
    std::string under(const std::string &rel) const {
        return root.string() + "/" + rel;
    }
};

} // namespace

TEST_F(case_insensitive_test, resolves_whatever_the_letter_case) {
    // The rows below rely on this: on a volume that folds case, the exact spelling would prove
    // nothing.
    EXPECT_FALSE(common::is_path_case_insensitive(base));
    struct row {
        std::u16string guest;
        std::string host;
    };
    // Components are matched one at a time from the base. Once one of them is a wildcard or has no
    // match, the rest keep the guest's spelling: in sys\b?n\APP.EXE only Sys is corrected. In
    // data\save.dat\x the middle part would have to be a folder, so the file Save.DAT does not
    // lend it its spelling.
    const row rows[] = {
        {u"sys\\bin\\app.exe", "Sys/Bin/App.EXE"},
        {u"SYS/BIN/APP.exe", "Sys/Bin/App.EXE"},
        {u"\\Sys\\Bin\\App.EXE", "Sys/Bin/App.EXE"},
        {u"sys\\\\bin//app.exe", "Sys/Bin/App.EXE"},
        {u"sys\\bin\\new.txt", "Sys/Bin/new.txt"},  // new names keep the guest's case
        {u"\\sys\\bin\\", "Sys/Bin/"},               // trailing separator stays
        {u"sys\\*.dll", "Sys/*.dll"},                // wildcards pass unresolved
        {u"sys\\b?n\\APP.EXE", "Sys/b?n/APP.EXE"},
        {u"data\\\u00E4rger\\DEEP.TXT", "Data/\xC3\x84rger/Deep.txt"}, // non-ASCII folding
        {u"DATA\\save.dat", "Data/Save.DAT"},
        {u"nope\\Deeper\\File", "nope/Deeper/File"},
        {u"data\\save.dat\\x", "Data/save.dat/x"},   // a file is not a folder
    };
    for (const auto &r : rows) {
        EXPECT_EQ(resolve(r.guest), under(r.host)) << r.host;
    }
    // The member function has to agree with the free function that resolve calls.
    EXPECT_EQ(base.resolve_guest(u"SYS\\BIN\\APP.EXE").string(), under("Sys/Bin/App.EXE"));
    // A base that already ends in a slash must not produce a double one.
    EXPECT_EQ(common::resolve_case_insensitive_path(host_path(root.string() + "/"), guest_path(u"sys")).string(),
              under("Sys"));
}

TEST_F(case_insensitive_test, never_climbs_out_of_the_base) {
    struct row {
        std::u16string guest;
        std::string host;
    };
    // A .. removes the component before it, and is dropped when none is left. In
    // sys\..\..\..\DATA\save.dat the first one cancels sys, the other two have no effect, and DATA
    // is then looked up from the base. A wildcard component is cancelled like any other.
    const row rows[] = {
        {u"..\\..\\etc\\passwd", "etc/passwd"},
        {u"sys\\..\\..\\..\\DATA\\save.dat", "Data/Save.DAT"},
        {u"sys\\.\\bin\\.\\app.exe", "Sys/Bin/App.EXE"},
        {u"sys\\bin\\..", "Sys/"},
        {u"sys\\*\\..\\..\\..\\x", "x"},
        {u"..", ""},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(resolve(r.guest), under(r.host)) << r.host;
    }
    // The same clamping has to hold when the base does not exist and there is no folder to list.
    const host_path missing((root / "missing").string());
    EXPECT_EQ(common::resolve_case_insensitive_path(missing, guest_path(u"..\\..\\x")).string(),
              missing.string() + "/x");
}

TEST_F(case_insensitive_test, drive_and_missing_base) {
    // Written as try and catch because the message is checked too, which EXPECT_THROW cannot do.
    try {
        resolve(u"C:\\sys");
        FAIL() << "no exception";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "guest mapping requires a path without a drive");
    }
    // A drive without a separator after it is refused as well.
    EXPECT_THROW(resolve(u"c:sys"), std::invalid_argument);

    // Nothing below a missing folder is looked up.
    const host_path missing((root / "missing").string());
    EXPECT_EQ(common::resolve_case_insensitive_path(missing, guest_path(u"a\\B")).string(),
              missing.string() + "/a/B");
}

TEST_F(case_insensitive_test, exact_names_win_on_a_case_sensitive_volume) {
    touch("README");
    touch("readme");
    common::invalidate_folded_directory_indexes();
    EXPECT_EQ(resolve(u"README"), under("README"));
    EXPECT_EQ(resolve(u"readme"), under("readme"));
    // Neither file matches this spelling exactly, so both answers are accepted and the test does
    // not depend on the order in which the folder is listed.
    const std::string either = resolve(u"ReadMe");
    EXPECT_TRUE(either == under("README") || either == under("readme")) << either;
}

TEST_F(case_insensitive_test, find_checks_the_wanted_type) {
    touch("Bin");
    fs::create_directory(root / "Folder");
    common::invalidate_folded_directory_indexes();
    const host_path dir(root.string());
    struct row {
        const char16_t *name;
        common::file_type wanted;
        const char *found;
    };
    // Here invalid accepts an entry of either kind, while directory and regular demand that kind.
    // An empty result means no match, and the dot names come back as they are.
    const row rows[] = {
        {u"bin", common::file_type::invalid, "Bin"},   {u"bin", common::file_type::directory, ""},
        {u"bin", common::file_type::regular, "Bin"},   {u"FOLDER", common::file_type::directory, "Folder"},
        {u"folder", common::file_type::regular, ""},   {u"folder", common::file_type::unknown, ""},
        {u"absent", common::file_type::invalid, ""},   {u".", common::file_type::directory, "."},
        {u"..", common::file_type::invalid, ".."},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(common::find_case_sensitive_file_name(dir, guest_path(r.name), r.wanted), r.found)
            << static_cast<int>(r.wanted);
    }
    EXPECT_EQ(common::find_case_sensitive_file_name(host_path((root / "missing").string()), guest_path(u"x"),
                                                    common::file_type::invalid),
              "");
}

TEST_F(case_insensitive_test, sees_files_created_a_moment_earlier) {
    const host_path bin((root / "Sys" / "Bin").string());
    // Cache the listing first.
    EXPECT_EQ(resolve(u"sys\\bin\\fresh.dat"), under("Sys/Bin/fresh.dat"));

    // Through the host-file functions: they clear the cache.
    FILE *f = common::open_c_file(host_path(under("Sys/Bin/Fresh.DAT")), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // Before the file existed this same lookup gave back fresh.dat, so the changed spelling shows
    // that the old listing was dropped.
    EXPECT_EQ(resolve(u"sys\\bin\\fresh.dat"), under("Sys/Bin/Fresh.DAT"));

    common::create_directory(host_path(under("Sys/Bin/NewDir")));
    EXPECT_EQ(resolve(u"sys\\bin\\newdir\\"), under("Sys/Bin/NewDir/"));

    ASSERT_TRUE(common::move_file(host_path(under("Sys/Bin/Fresh.DAT")), host_path(under("Sys/Bin/Moved.Dat"))));
    // A move has to be noticed on both sides: the old name falls back to the guest's spelling and
    // the new one is found.
    EXPECT_EQ(resolve(u"sys\\bin\\fresh.dat"), under("Sys/Bin/fresh.dat"));
    EXPECT_EQ(resolve(u"sys\\bin\\moved.dat"), under("Sys/Bin/Moved.Dat"));

    ASSERT_TRUE(common::copy_file(host_path(under("Sys/Bin/Moved.Dat")), host_path(under("Sys/Bin/COPY.dat"))));
    EXPECT_EQ(resolve(u"sys\\bin\\copy.DAT"), under("Sys/Bin/COPY.dat"));

    ASSERT_TRUE(common::remove(host_path(under("Sys/Bin/COPY.dat"))));
    EXPECT_EQ(resolve(u"sys\\bin\\copy.DAT"), under("Sys/Bin/copy.DAT"));

    // Behind our back: the folder's changed time makes the listing stale.
    EXPECT_EQ(common::find_case_sensitive_file_name(bin, guest_path(u"outside.bin"), common::file_type::invalid), "");
    // No cache call follows, so only the folder's new time can reveal the file.
    external_create("Sys/Bin", "Outside.BIN", 1);
    EXPECT_EQ(common::find_case_sensitive_file_name(bin, guest_path(u"outside.bin"), common::file_type::invalid),
              "Outside.BIN");
    EXPECT_EQ(resolve(u"SYS\\BIN\\OUTSIDE.BIN"), under("Sys/Bin/Outside.BIN"));
}

TEST_F(case_insensitive_test, unchanged_folder_is_not_listed_again) {
    const host_path data((root / "Data").string());
    // The time is read before the first lookup, so that the listing cached below belongs to
    // exactly this time.
    struct stat before {};
    ASSERT_EQ(stat((root / "Data").c_str(), &before), 0);
    EXPECT_EQ(common::find_case_sensitive_file_name(data, guest_path(u"hidden.txt"), common::file_type::invalid), "");

    // A new entry with the folder's time put back: the cached listing stands.
    std::ofstream(root / "Data" / "Hidden.TXT") << "x";
    // Uses the full timespec, nanoseconds included, since a rounded value could differ from the
    // cached time and cause a new listing.
    const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, (root / "Data").c_str(), times, 0), 0);
    EXPECT_EQ(common::find_case_sensitive_file_name(data, guest_path(u"hidden.txt"), common::file_type::invalid), "");

    // The cache is per folder path as written: another spelling lists anew.
    const host_path data_slash((root / "Data").string() + "/");
    EXPECT_EQ(common::find_case_sensitive_file_name(data_slash, guest_path(u"hidden.txt"), common::file_type::invalid),
              "Hidden.TXT");

    // Clearing the cache makes the file visible under the first spelling too, although the
    // folder's time still has not moved.
    common::invalidate_folded_directory_indexes();
    EXPECT_EQ(common::find_case_sensitive_file_name(data, guest_path(u"hidden.txt"), common::file_type::invalid),
              "Hidden.TXT");
}

TEST_F(case_insensitive_test, wildcard_listing_of_a_resolved_folder) {
    const host_path pattern = common::resolve_case_insensitive_path(base, guest_path(u"SYS\\BIN\\*.EXE"));
    ASSERT_EQ(pattern.string(), under("Sys/Bin/*.EXE"));

    std::set<std::string> names;
    // The resolved path is split again: the parent is the folder to list and the last component is
    // the filter.
    auto it = common::make_directory_iterator(pattern.parent(), pattern.filename().string());
    it->detail = true;
    common::dir_entry e;
    while (it->is_valid() && it->next_entry(e) == 0) {
        names.insert(e.name.string());
        EXPECT_EQ(e.type, common::file_type::regular);
    }
    // The filter ignores case, so *.EXE also selects other.Exe. A set is compared because the
    // listing order is not fixed.
    EXPECT_EQ(names, (std::set<std::string>{"App.EXE", "other.Exe"}));

    names.clear();
    // The question mark stands for one character, so ?ib.* selects Lib.dll alone.
    auto all = common::make_directory_iterator(host_path(under("Sys/Bin")), "?ib.*");
    while (all->is_valid() && all->next_entry(e) == 0) {
        names.insert(e.name.string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"Lib.dll"}));
}

TEST_F(case_insensitive_test, names_that_are_no_utf8_are_skipped) {
    // The byte 0xFF cannot occur in UTF-8, so this name has no UTF-16 form to compare. It must not
    // keep Good from being found in the same folder.
    touch("bad\xFFname");
    touch("Good");
    common::invalidate_folded_directory_indexes();
    EXPECT_EQ(resolve(u"good"), under("Good"));
    EXPECT_EQ(resolve(u"BAD"), under("BAD"));
}

TEST_F(case_insensitive_test, probe_walks_up_to_an_existing_folder) {
    // None of the folders below the root exist, so the answer has to come from an ancestor. The
    // relative, empty and root paths cover the ends of that walk.
    EXPECT_FALSE(common::is_path_case_insensitive(host_path(under("no/such/deep/path/"))));
    EXPECT_FALSE(common::is_path_case_insensitive(host_path("relative_name_that_does_not_exist")));
    EXPECT_FALSE(common::is_path_case_insensitive(host_path("")));
    EXPECT_FALSE(common::is_path_case_insensitive(host_path("/")));
    EXPECT_TRUE(common::is_platform_case_sensitive());
}

TEST_F(case_insensitive_test, lookups_and_clearings_from_many_threads) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // The loop counter t is captured by value because it changes while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; i++) {
                // The tree does not change during the test, so a differing result can only come
                // from lookups and clearings getting in each other's way.
                if (resolve(u"SYS\\BIN\\app.exe") != under("Sys/Bin/App.EXE")) {
                    wrong++;
                }
                // One thread clears the cache 20 times, at i = 0, 10 and so on up to 190, while
                // the others keep looking up.
                if (t == 0 && i % 10 == 0) {
                    common::invalidate_folded_directory_indexes();
                }
            }
        });
    }
    for (auto &th : threads) {
        // Joining has to come before the counter is read, and destroying a thread that is still
        // joinable would end the program.
        th.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}
