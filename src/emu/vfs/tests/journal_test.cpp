/*
 * Tests the journal of an io_system, which can put files on a drive back as they were at a mark.
 * mark() returns a shared token; while it lives, touch records the state of a path before its
 * first change after the mark, and rollback(token) restores what was recorded and returns false if
 * part of it could not be. The tests touch a path, or call touch_move for a rename, before they
 * change it through the io_system. Results are mostly read from the host folder behind drive C.
 */
#include <vfs/journal.h>
#include <vfs/vfs.h>

#include <support/vfs_test_support.h>

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

using namespace tavrin;

namespace {

// The file server's part: touch the journal, then change the file.
class journal_drive : public ::testing::Test {
protected:
    test::temp_tree tree;
    io_system io;
    std::shared_ptr<abstract_file_system> fs;

    void SetUp() override {
        tree.dir("c");
        fs = create_physical_filesystem(epocver::epoc94, "");
        io.add_filesystem(fs);
        ASSERT_TRUE(io.mount_physical_path(drive_c, drive_media::physical, 0, host_path(tree.path("c"))));
    }

    file_journal &journal() {
        return io.journal();
    }

    void write(const std::u16string &path, const std::string &content) {
        // Comes before the folders are made: done later, it would find new1 and new2 already
        // there, and a rollback would leave them behind.
        journal().touch(guest_path(path));
        auto parent = guest_path(path).parent();
        io.create_directories(parent);
        auto f = io.open_file(guest_path(path), 0xA00);
        ASSERT_TRUE(f);
        ASSERT_EQ(f->write_file(content.data(), 1, static_cast<u32>(content.size())),
            static_cast<s64>(content.size()));
    }

    // Whole seconds and nanoseconds, as the host keeps them.
    std::pair<long, long> stamp(const std::string &relative) {
        struct stat st {};
        ::lstat(tree.path(relative).c_str(), &st);
        return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    }
};

} // namespace

// Of the first path only f.txt is touched, yet both new folders must go, so the record of a
// missing file has to cover its missing parents. C:\old was there at the mark and stays.
TEST_F(journal_drive, a_new_file_and_its_new_parents_go_away) {
    tree.dir("c/old");
    const auto token = journal().mark();
    write(u"C:\\new1\\new2\\f.txt", "x");
    write(u"C:\\old\\g.txt", "y");
    ASSERT_TRUE(tree.exists("c/new1/new2/f.txt"));

    EXPECT_TRUE(journal().rollback(token));
    EXPECT_FALSE(tree.exists("c/new1"));
    EXPECT_FALSE(tree.exists("c/old/g.txt"));
    EXPECT_TRUE(tree.exists("c/old"));
}

TEST_F(journal_drive, a_file_changed_twice_gets_its_first_content_and_time_back) {
    tree.file("c/f.txt", "original");
    tree.set_mtime("c/f.txt", 1'500'000'000);
    const auto old_stamp = stamp("c/f.txt");
    const auto token = journal().mark();
    write(u"C:\\f.txt", "first change");
    // Same file in other letters: a second record here would hold the first change and bring that
    // back instead of the original.
    write(u"C:\\F.TXT", "second");

    EXPECT_TRUE(journal().rollback(token));
    EXPECT_EQ(tree.read("c/f.txt"), "original");
    EXPECT_EQ(stamp("c/f.txt"), old_stamp);
}

// The first write is recorded in A's layer, the second in B's. Going to A must also keep what it
// overwrites, or B's content would be lost for the last rollback.
TEST_F(journal_drive, rolling_back_to_either_of_two_marks) {
    tree.file("c/f.txt", "at A");
    const auto a = journal().mark();
    write(u"C:\\f.txt", "at B");
    const auto b = journal().mark();
    write(u"C:\\f.txt", "later");

    EXPECT_TRUE(journal().rollback(b));
    EXPECT_EQ(tree.read("c/f.txt"), "at B");
    EXPECT_TRUE(journal().rollback(a));
    EXPECT_EQ(tree.read("c/f.txt"), "at A");
    // The rollback to A is itself undone by going to B again.
    EXPECT_TRUE(journal().rollback(b));
    EXPECT_EQ(tree.read("c/f.txt"), "at B");
}

TEST_F(journal_drive, a_dropped_newer_mark_folds_into_the_older_one) {
    tree.file("c/f.txt", "at A");
    const auto a = journal().mark();
    auto b = journal().mark();
    // Letting go of the token ends the mark. The write after it must still be undone by going to
    // A, and collect leaves one layer of the two.
    b.reset();
    write(u"C:\\f.txt", "changed");
    journal().collect();
    EXPECT_EQ(journal().layers().size(), 1u);

    EXPECT_TRUE(journal().rollback(a));
    EXPECT_EQ(tree.read("c/f.txt"), "at A");
}

TEST_F(journal_drive, nothing_is_recorded_without_a_live_mark) {
    tree.file("c/f.txt", "keep");
    journal().mark().reset();
    write(u"C:\\f.txt", "changed");
    EXPECT_TRUE(journal().layers().empty());
    EXPECT_FALSE(journal().rollback(nullptr));
    EXPECT_FALSE(journal().rollback(std::make_shared<int>(1)));
    EXPECT_EQ(tree.read("c/f.txt"), "changed");
}

TEST_F(journal_drive, a_renamed_tree_comes_back) {
    tree.file("c/dir/one.txt", "1");
    tree.file("c/dir/sub/two.txt", "2");
    const auto token = journal().mark();
    // Both ends are named before the rename, while the tree is still at the old one. The trailing
    // backslash on the source makes no difference.
    journal().touch_move(guest_path(u"C:\\dir\\"), guest_path(u"C:\\moved"));
    ASSERT_TRUE(io.rename(guest_path(u"C:\\dir"), guest_path(u"C:\\moved")));
    ASSERT_TRUE(tree.exists("c/moved/sub/two.txt"));

    EXPECT_TRUE(journal().rollback(token));
    EXPECT_FALSE(tree.exists("c/moved"));
    EXPECT_EQ(tree.read("c/dir/one.txt"), "1");
    EXPECT_EQ(tree.read("c/dir/sub/two.txt"), "2");
}

// Chains deeper than where a resolution holds its folders open, made or
// moved after the mark: the rollback goes from one record to the next
// below it, and walks afresh once it has removed what it walked through.
TEST_F(journal_drive, deep_chains_made_or_moved_come_back) {
    std::string kept = "c/keep";
    std::u16string kept_tail;
    std::u16string made = u"C:\\made";
    for (int i = 0; i < 30; i++) {
        // The host folders run D0, D1, D2, D0 and so on while the guest path says d0, d1, d2, so
        // on a host that tells case apart the names have to be matched at all 30 levels.
        kept += "/D" + std::to_string(i % 3);
        kept_tail += u"\\d";
        kept_tail += static_cast<char16_t>(u'0' + i % 3);
        made += u"\\n";
    }
    tree.file(kept + "/f.txt", "f");
    tree.file(kept.substr(0, kept.size() - 9) + "/g.txt", "g");
    const auto before = test::snapshot(tree.path("c"));
    const auto token = journal().mark();

    journal().touch(guest_path(made));
    ASSERT_TRUE(io.create_directories(guest_path(made)));
    journal().touch_move(guest_path(u"C:\\keep"), guest_path(u"C:\\moved"));
    ASSERT_TRUE(io.rename(guest_path(u"C:\\keep"), guest_path(u"C:\\moved")));
    // These two writes change the tree under its new name, after the move was recorded; the
    // rollback has to undo both and bring the tree back to C:\keep.
    write(u"C:\\moved" + kept_tail + u"\\f.txt", "changed");
    write(u"C:\\moved" + kept_tail + u"\\new\\h.txt", "h");
    ASSERT_NE(test::snapshot(tree.path("c")), before);

    EXPECT_TRUE(journal().rollback(token));
    EXPECT_EQ(test::snapshot(tree.path("c")), before);
}

TEST_F(journal_drive, one_record_per_path_whatever_its_spelling) {
    tree.dir("c/dir");
    const auto token = journal().mark();
    journal().touch(guest_path(u"C:\\dir\\"));
    journal().touch(guest_path(u"C:\\DIR"));
    journal().touch(guest_path(u"c:/Dir//"));
    ASSERT_EQ(journal().layers().size(), 1u);
    EXPECT_EQ(journal().layers().back().records.size(), 1u);
}

TEST_F(journal_drive, a_mark_without_changes_restores_nothing) {
    tree.file("c/f.txt", "one");
    const auto token = journal().mark();
    tree.file("c/f.txt", "behind the journal");
    EXPECT_TRUE(journal().rollback(token));
    EXPECT_EQ(tree.read("c/f.txt"), "behind the journal");
}

// Put back where an entry of another kind, spelled otherwise, was removed:
// the file takes its own spelling, not the removed folder's.
TEST_F(journal_drive, a_file_replaced_by_an_empty_folder_comes_back_as_it_was_spelled) {
    tree.file("c/f.txt", "file");
    const auto token = journal().mark();
    write(u"C:\\f.txt", "changed");
    std::remove(tree.path("c/f.txt").c_str());
    // On the host f.txt and F.TXT are different names, but the guest's C:\f.txt now leads to this
    // folder. It is empty, so the rollback can remove it.
    tree.dir("c/F.TXT");

    EXPECT_TRUE(journal().rollback(token));
    EXPECT_FALSE(tree.exists("c/F.TXT"));
    ASSERT_TRUE(tree.exists("c/f.txt"));
    EXPECT_EQ(tree.read("c/f.txt"), "file");
}

TEST_F(journal_drive, a_file_replaced_by_a_full_folder_cannot_be_restored) {
    tree.file("c/f.txt", "file");
    const auto token = journal().mark();
    write(u"C:\\f.txt", "changed");
    // Behind the journal's back: the file becomes a folder with content.
    std::remove(tree.path("c/f.txt").c_str());
    // The folder is not empty, so it can't be removed and the file finds its name taken. The
    // rollback gives up on it rather than delete content it has no record of.
    tree.file("c/f.txt/inside", "blocker");

    test::log_capture logs;
    EXPECT_FALSE(journal().rollback(token));
    EXPECT_TRUE(logs.contains("Can't remove C:\\f.txt while rolling back"));
    EXPECT_TRUE(logs.contains("Can't restore C:\\f.txt while rolling back"));
    EXPECT_EQ(tree.read("c/f.txt/inside"), "blocker");
}

TEST_F(journal_drive, a_path_that_no_longer_maps_makes_the_rollback_fail) {
    tree.file("c/f.txt", "file");
    const auto token = journal().mark();
    write(u"C:\\f.txt", "changed");
    ASSERT_TRUE(io.unmount(drive_c));
    EXPECT_FALSE(journal().rollback(token));
}

TEST_F(journal_drive, content_that_cannot_be_kept_makes_the_rollback_fail) {
    // A link planted in the drive folder is never read through.
    tree.file("outside.txt", "outside");
    tree.link("c/linked.txt", tree.path("outside.txt"));
    tree.file("c/f.txt", "f");
    const auto token = journal().mark();
    test::log_capture logs;
    // The touch makes no record, but the journal remembers that it failed: that is what turns the
    // rollback below into false though f.txt comes back.
    journal().touch(guest_path(u"C:\\linked.txt"));
    EXPECT_TRUE(logs.contains("Can't keep the content of C:\\linked.txt, it won't be rolled back"));
    EXPECT_TRUE(journal().layers().back().records.empty());
    write(u"C:\\f.txt", "changed");

    // Everything that was kept comes back; the answer says not all was.
    EXPECT_FALSE(journal().rollback(token));
    EXPECT_EQ(tree.read("c/f.txt"), "f");
    EXPECT_EQ(tree.read("outside.txt"), "outside");
}

// Unlike content that can't be kept, a path that leads to no place on a drive does not affect the
// answer: the rollback still returns true.
TEST_F(journal_drive, paths_off_the_drives_are_not_recorded) {
    const auto token = journal().mark();
    journal().touch(guest_path(u"D:\\unmounted.txt"));
    journal().touch(guest_path(u"C:\\..\\above.txt"));
    EXPECT_TRUE(journal().layers().back().records.empty());
    EXPECT_TRUE(journal().rollback(token));
}

TEST_F(journal_drive, a_rollback_to_the_newest_mark_starts_its_layer_afresh) {
    tree.file("c/f.txt", "at A");
    const auto a = journal().mark();
    write(u"C:\\f.txt", "at B");
    const auto b = journal().mark();
    write(u"C:\\g.txt", "new after B");
    write(u"C:\\f.txt", "after B");

    EXPECT_TRUE(journal().rollback(b));
    EXPECT_TRUE(journal().layers().back().records.empty());
    EXPECT_EQ(tree.read("c/f.txt"), "at B");
    EXPECT_FALSE(tree.exists("c/g.txt"));
    // What is changed from there is recorded again, for either mark.
    write(u"C:\\g.txt", "again");
    write(u"C:\\f.txt", "again");
    EXPECT_TRUE(journal().rollback(b));
    EXPECT_EQ(tree.read("c/f.txt"), "at B");
    EXPECT_FALSE(tree.exists("c/g.txt"));
    write(u"C:\\g.txt", "once more");
    // f.txt was first recorded in A's layer and g.txt only in B's, so this rollback has to go
    // through both layers.
    EXPECT_TRUE(journal().rollback(a));
    EXPECT_EQ(tree.read("c/f.txt"), "at A");
    EXPECT_FALSE(tree.exists("c/g.txt"));
}

TEST_F(journal_drive, a_file_that_holds_its_record_is_not_written_again) {
    tree.file("c/f.txt", "same");
    tree.file("c/g.txt", "before");
    const auto token = journal().mark();
    journal().touch(guest_path(u"C:\\f.txt"));
    write(u"C:\\g.txt", "changed");

    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Set after the preparing writes, so it sees the rollback alone. IN_ATTRIB catches a time set
    // afresh, IN_CLOSE_WRITE an open for writing that changes nothing.
    ASSERT_GE(inotify_add_watch(watch, tree.path("c/f.txt").c_str(), IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE), 0);
    EXPECT_TRUE(journal().rollback(token));
    alignas(inotify_event) char events[4096];
    EXPECT_LE(::read(watch, events, sizeof(events)), 0) << "f.txt was written though it held its content";
    ::close(watch);
    EXPECT_EQ(tree.read("c/g.txt"), "before");
}

TEST_F(journal_drive, a_rollback_that_puts_a_file_back_drops_the_misses_kept_for_it) {
    tree.file("c/f.txt", "kept");
    const guest_path p(u"C:\\f.txt");
    const auto token = journal().mark();
    journal().touch(p);
    ASSERT_TRUE(io.delete_entry(p));
    // Vouched for, so the look-up below is kept as a miss. State 1 still holds after the rollback,
    // so the path is found only if the rollback dropped that miss.
    io.vouch_for_drives(1);
    EXPECT_FALSE(io.exist(p));

    // Written back on the host, not through the io system.
    EXPECT_TRUE(journal().rollback(token));
    EXPECT_TRUE(io.exist(p));
}
