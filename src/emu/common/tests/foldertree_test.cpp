/*
 * Runs the folder copy, merge, move and delete functions against real directories and checks what
 * is left on disk. A test seeds files below a scratch root, passes host paths under it to the
 * function, then compares the whole resulting tree and some file contents. Comparing complete sets
 * means an unexpected extra entry fails as surely as a missing one. Progress callbacks are
 * recorded as (done, total) byte pairs, so the file sizes chosen in the setup decide the expected
 * numbers.
 */
#include <common/foldertree.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::common;
namespace fs = std::filesystem;

namespace {

// Gives each test its own empty root_ and the helpers to fill and inspect it. Helper arguments are
// relative to root_, so a test stays inside its scratch folder.
class foldertree_test : public ::testing::Test {
protected:
    fs::path root_;

    void SetUp() override {
        // The process id keeps parallel runs apart and the test name keeps tests of one run apart.
        // Clearing the folder first matters because a run that died before TearDown may have left
        // files under a process id that is now reused.
        root_ = fs::temp_directory_path() /
                ("tavrin_tree_" + std::to_string(::getpid()) + "_" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override {
        fs::remove_all(root_);
    }

    host_path at(const std::string &rel) const {
        return host_path((root_ / rel).string());
    }
    // Parent folders are made first because an ofstream does not create them. The stream is a
    // temporary, so it is flushed and closed before the function returns and the code under test
    // sees the full content.
    void file(const std::string &rel, const std::string &content) {
        fs::create_directories((root_ / rel).parent_path());
        std::ofstream(root_ / rel, std::ios::binary) << content;
    }
    // A file that cannot be opened reads as an empty string, so a match with non-empty text also
    // proves the file exists.
    std::string read(const std::string &rel) const {
        std::ifstream in(root_ / rel, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Every entry below rel, relative to it; folders end in "/".
    std::set<std::string> tree(const std::string &rel) const {
        std::set<std::string> out;
        const fs::path base = root_ / rel;
        // The iterator does not descend into linked folders by default, so a link shows up as a
        // single entry. A base that does not exist throws, which fails the test.
        for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
            std::string name = fs::relative(it->path(), base).string();
            // Links must be tested first: is_directory() follows a link, so one to a folder would
            // be listed with "/" and pass for a real folder.
            if (it->is_symlink()) {
                name += "@";
            } else if (it->is_directory()) {
                name += "/";
            }
            out.insert(name);
        }
        return out;
    }
};

} // namespace

TEST_F(foldertree_test, create_directories) {
    create_directories(at("x/y/z"));
    EXPECT_TRUE(fs::is_directory(root_ / "x/y/z"));
    create_directories(at("x/y/z")); // already there
    EXPECT_TRUE(fs::is_directory(root_ / "x/y/z"));

    // A component that is a file makes the rest fail quietly.
    file("f", "data");
    create_directories(at("f/g/h"));
    EXPECT_FALSE(fs::exists(root_ / "f/g"));
    EXPECT_EQ(read("f"), "data");
}

TEST_F(foldertree_test, copy_with_progress) {
    file("src/a.txt", "12345");
    file("src/sub/b.bin", std::string(1000, 'b'));
    file("src/sub/deeper/c", "c");
    fs::create_directories(root_ / "src/empty");

    std::vector<std::pair<u64, u64>> calls;
    EXPECT_TRUE(copy_folder(at("src"), at("dst"), 0, [&](u64 done, u64 total) { calls.emplace_back(done, total); }));
    // The empty folder is copied too, although it adds no bytes and no progress call.
    EXPECT_EQ(tree("dst"), (std::set<std::string>{"a.txt", "sub/", "sub/b.bin", "sub/deeper/", "sub/deeper/c",
                               "empty/"}));
    EXPECT_EQ(read("dst/sub/b.bin"), std::string(1000, 'b'));

    // One call for each of the three files. The assertion stops the test here on a mismatch, since
    // back() below needs a non-empty vector.
    ASSERT_EQ(calls.size(), 3u);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // 5 + 1000 + 1 bytes. The total is already complete in the first call, so it is counted
        // before the copying starts.
        EXPECT_EQ(calls[i].second, 1006u);
        if (i) {
            EXPECT_GT(calls[i].first, calls[i - 1].first);
        }
    }
    EXPECT_EQ(calls.back().first, 1006u);

    // Existing files are replaced.
    file("dst/a.txt", "old content that is longer");
    EXPECT_TRUE(copy_folder(at("src"), at("dst")));
    EXPECT_EQ(read("dst/a.txt"), "12345");
}

TEST_F(foldertree_test, cancellation_and_failures) {
    file("src/a", "a");
    file("src/b", "b");
    file("src/c", "c");
    // A cancel callback that is true from the start still gives a true result, and not even the
    // destination folder is made. The second call checks the same with a progress callback
    // present.
    EXPECT_TRUE(copy_folder(at("src"), at("dst"), 0, {}, [] { return true; }));
    EXPECT_FALSE(fs::exists(root_ / "dst"));
    EXPECT_TRUE(copy_folder(at("src"), at("dst2"), 0, [](u64, u64) {}, [] { return true; }));
    EXPECT_FALSE(fs::exists(root_ / "dst2"));

    // Cancelled after the first file: true, and only that file is there.
    int copies = 0;
    // The progress callback raises the counter that the cancel callback reads, so cancelling takes
    // effect between two files. Only the number of entries is checked, because directory order is
    // unspecified and any of the three files may come first.
    EXPECT_TRUE(copy_folder(at("src"), at("dst3"), 0, [&](u64, u64) { copies++; }, [&] { return copies >= 1; }));
    EXPECT_EQ(tree("dst3").size(), 1u);

    EXPECT_FALSE(copy_folder(at("missing"), at("dst4")));
    EXPECT_FALSE(fs::exists(root_ / "dst4"));

    // A destination file that cannot be written fails the copy.
    fs::create_directories(root_ / "dst5/b");
    EXPECT_FALSE(copy_folder(at("src"), at("dst5")));
}

TEST_F(foldertree_test, guest_tree_merges_names) {
    file("src/System/Apps/Game/Game.app", "app");
    file("src/System/Apps/Game/game.rsc", "rsc");
    file("dst/system/apps/other.txt", "other");
    file("dst/system/apps/game/GAME.RSC", "old");
    EXPECT_TRUE(copy_guest_tree(at("src"), at("dst")));
    // Names that match except for case reuse the destination's spelling: System/Apps/Game lands in
    // system/apps/game, and game.rsc overwrites GAME.RSC. Game.app has no counterpart there and
    // keeps its own spelling.
    EXPECT_EQ(tree("dst"), (std::set<std::string>{"system/", "system/apps/", "system/apps/other.txt",
                               "system/apps/game/", "system/apps/game/GAME.RSC", "system/apps/game/Game.app"}));
    EXPECT_EQ(read("dst/system/apps/game/GAME.RSC"), "rsc");

    // A plain copy keeps the source's spelling beside the existing folders.
    EXPECT_TRUE(copy_folder(at("src"), at("dst")));
    EXPECT_TRUE(fs::exists(root_ / "dst/System/Apps/Game/Game.app"));
}

TEST_F(foldertree_test, lowercase_flag) {
    file("src/Dir/File.TXT", "x");
    EXPECT_TRUE(copy_folder(at("src"), at("dst"), tree_copy_lowercase));
    EXPECT_EQ(tree("dst"), (std::set<std::string>{"dir/", "dir/file.txt"}));

    // In place, names are renamed and nothing is copied.
    std::vector<u64> done;
    EXPECT_TRUE(copy_folder(at("src"), at("src"), tree_copy_lowercase, [&](u64 d, u64) { done.push_back(d); }));
    EXPECT_EQ(tree("src"), (std::set<std::string>{"dir/", "dir/file.txt"}));
    // The one-byte file is still reported as progress although it was only renamed.
    EXPECT_EQ(done, std::vector<u64>{1});
}

// Moving: a folder the destination lacks goes whole, one it has is merged
// (its files replaced), and the source keeps only the merged folders. A
// folder holding a link moves file by file, the link staying behind; a
// link at the destination is refused as a copy refuses it.
TEST_F(foldertree_test, move_flag_moves_whole_folders_and_merges_the_rest) {
    file("src/a.txt", "a");
    file("src/new/deep/n.txt", "nn");
    file("src/shared/s.txt", "new s");
    file("src/shared/inner/i.txt", "iii");
    file("outside/o.txt", "out");
    file("src/linked/f.txt", "ffff");
    fs::create_symlink(root_ / "outside/o.txt", root_ / "src/linked/to_outside");
    file("dst/shared/s.txt", "old s, longer");
    file("dst/shared/kept.txt", "kept");

    std::vector<std::pair<u64, u64>> calls;
    EXPECT_TRUE(copy_folder(at("src"), at("dst"), tree_move_files,
        [&](u64 done, u64 total) { calls.emplace_back(done, total); }));
    EXPECT_EQ(tree("dst"), (std::set<std::string>{"a.txt", "new/", "new/deep/", "new/deep/n.txt", "shared/",
                               "shared/s.txt", "shared/kept.txt", "shared/inner/", "shared/inner/i.txt", "linked/",
                               "linked/f.txt"}));
    EXPECT_EQ(read("dst/shared/s.txt"), "new s");
    EXPECT_EQ(read("dst/new/deep/n.txt"), "nn");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root_ / "src/linked/to_outside")));
    // The link is taken away first so that the listing below holds only the folders the move left
    // behind.
    fs::remove(root_ / "src/linked/to_outside");
    EXPECT_EQ(tree("src"), (std::set<std::string>{"shared/", "linked/"}));
    EXPECT_EQ(read("outside/o.txt"), "out");
    ASSERT_FALSE(calls.empty());
    // 1 + 2 + 5 + 3 + 4 bytes for a.txt, n.txt, s.txt, i.txt and f.txt. The link and the three
    // bytes it points to are not counted.
    EXPECT_EQ(calls.back(), (std::pair<u64, u64>{15, 15}));

    // A link where a file would go: refused, what it names untouched.
    file("src2/o.txt", "replacement");
    fs::create_directories(root_ / "dst2");
    fs::create_symlink(root_ / "outside/o.txt", root_ / "dst2/o.txt");
    EXPECT_FALSE(copy_folder(at("src2"), at("dst2"), tree_move_files));
    EXPECT_EQ(read("outside/o.txt"), "out");
    EXPECT_EQ(read("src2/o.txt"), "replacement");
}

TEST_F(foldertree_test, links_are_never_followed) {
    file("outside/keep.txt", "keep");
    file("outside/sub/deep.txt", "deep");
    file("tree/own.txt", "own");
    file("tree/inner/own2.txt", "own2");
    // Three kinds of link: to a folder, to a file and to nothing. None of them may fail the copy
    // or appear in it.
    fs::create_directory_symlink(root_ / "outside", root_ / "tree/to_dir");
    fs::create_symlink(root_ / "outside/keep.txt", root_ / "tree/inner/to_file");
    fs::create_symlink(root_ / "nowhere", root_ / "tree/dangling");

    u64 total = 0;
    EXPECT_TRUE(copy_folder(at("tree"), at("copy"), 0, [&](u64, u64 t) { total = t; }));
    EXPECT_EQ(tree("copy"), (std::set<std::string>{"own.txt", "inner/", "inner/own2.txt"}));
    // "own" and "own2" make 3 + 4 bytes; what the links name adds nothing.
    EXPECT_EQ(total, 7u);

    EXPECT_TRUE(delete_folder(at("tree")));
    EXPECT_FALSE(fs::exists(root_ / "tree"));
    EXPECT_EQ(tree("outside"), (std::set<std::string>{"keep.txt", "sub/", "sub/deep.txt"}));

    // A link given as the tree itself is removed, not what it names.
    fs::create_directory_symlink(root_ / "outside", root_ / "link");
    // With a trailing slash a path lookup goes through the link to its target, so this form is the
    // one that could reach the outside folder.
    EXPECT_TRUE(delete_folder(host_path((root_ / "link").string() + "/")));
    // symlink_status looks at the link itself, where a plain exists(path) would ask about its
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "link")));
    EXPECT_EQ(read("outside/keep.txt"), "keep");
}

TEST_F(foldertree_test, delete_folder) {
    // A folder that is already absent counts as deleted, while a plain file, tried at the end, is
    // refused.
    EXPECT_TRUE(delete_folder(at("missing")));
    file("d/a", "a");
    file("d/x/y/z", "z");
    fs::create_directories(root_ / "d/empty");
    EXPECT_TRUE(delete_folder(at("d")));
    EXPECT_FALSE(fs::exists(root_ / "d"));

    file("d2/a", "a");
    EXPECT_TRUE(delete_folder(host_path((root_ / "d2").string() + "/")));
    EXPECT_FALSE(fs::exists(root_ / "d2"));

    file("plain", "p");
    EXPECT_FALSE(delete_folder(at("plain")));
}
