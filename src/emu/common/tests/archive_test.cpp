/*
 * Builds real archives in a temporary folder, then lists, reads and unpacks them with the archive
 * functions. Results are compared with what bsdtar does, with expected log messages, and with what
 * is left on disk. The fixture gives each test an empty root and deletes it afterwards; its
 * helpers write files, run shell commands there and make unusual archives with Python. Extraction
 * gets a mapper that turns each entry into a host path, and the last test checks that refused
 * archives change nothing outside the destination.
 */
#include <common/archive.h>
#include <common/log.h>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include <spdlog/sinks/ostream_sink.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::common;
namespace fs = std::filesystem;

namespace {

using test::log_capture;

// An error the archive reader logged with exactly this message.
bool logged_error(const log_capture &cap, const std::string &message) {
    // The location stops at the colon, which leaves the line number out of the match.
    return cap.has("error", message, "Common", "src/emu/common/src/archive.cpp:");
}


// The shell's command -v succeeds when it can find the name, so nothing is run to find out.
bool have_tool(const char *name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Returns what the command printed on standard output. The exit status is dropped, and a command
// that can't be started gives an empty text.
std::string capture(const std::string &command) {
    std::string out;
    if (FILE *p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) {
            out.append(buf, n);
        }
        ::pclose(p);
    }
    return out;
}

class archive_test : public ::testing::Test {
protected:
    fs::path root_;

    void SetUp() override {
        // The process id and the test name keep tests that run at the same time out of each
        // other's folders.
        root_ = fs::temp_directory_path() /
                ("tavrin_archive_" + std::to_string(::getpid()) + "_" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was cut short may have left a folder of the same name behind, and its files
        // would disturb the comparisons.
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override {
        fs::remove_all(root_);
    }

    std::string at(const std::string &rel) const {
        return (root_ / rel).string();
    }
    void file(const std::string &rel, const std::string &content) {
        fs::create_directories((root_ / rel).parent_path());
        // The temporary stream is closed at the end of the statement, so the content is on disk
        // before a command reads it. Binary mode keeps the bytes as given.
        std::ofstream(root_ / rel, std::ios::binary) << content;
    }
    // Runs the command inside the root, so relative names resolve there. The result is the raw
    // status of system(), where 0 means success.
    int run(const std::string &command) {
        return std::system(("cd '" + root_.string() + "' && " + command + " >/dev/null 2>&1").c_str());
    }
    // Writes archives with Python's zipfile and tarfile.
    void python(const std::string &script) {
        // A failed ASSERT in here leaves just this helper, and the calling test goes on. The
        // script itself starts in the root, so it can use bare file names.
        const fs::path p = root_ / "make.py";
        std::ofstream(p) << "import io, os, tarfile, zipfile\nos.chdir(" << '"' << root_.string() << '"' << ")\n"
                         << script;
        ASSERT_EQ(std::system(("python3 '" + p.string() + "'").c_str()), 0) << script;
        // The script must not stay behind, or it would appear in the listing of the root.
        fs::remove(p);
    }
    // Every entry under the temporary root, as find shows it.
    std::set<std::string> find_all(const std::string &except) {
        // Leaves out both the named entry and what is below it, so the result is the same whether
        // or not that folder exists.
        std::istringstream lines(capture("cd '" + root_.string() + "' && find . -not -path './" + except +
                                         "' -not -path './" + except + "/*'"));
        std::set<std::string> out;
        for (std::string line; std::getline(lines, line);) {
            out.insert(line);
        }
        return out;
    }

    archive_mapper under(const std::string &dest) const {
        const host_path base(at(dest));
        // The base path is captured by value because the mapper is used after this function has
        // returned.
        return [base](const archive_entry_info &e) { return base.join(std::string_view(e.path)); };
    }

    void make_source_tree() {
        file("src/Data/ReadMe.TXT", "read me please");
        file("src/Data/big.bin", std::string(200000, 'z') + "end");
        // The length is given because the content has a NUL inside. The literal is split after
        // \x7f because the E that follows is a hex digit and would become part of the escape.
        file("src/sys/bin/game.exe", std::string("\x7f" "EPOC\0\x01", 7));
        fs::create_directories(root_ / "src/empty");
    }
};

} // namespace

TEST_F(archive_test, listing_reading_and_extraction_match_bsdtar) {
    if (!have_tool("bsdtar") || !have_tool("7z") || !have_tool("diff")) {
        GTEST_SKIP() << "bsdtar, 7z or diff missing";
    }
    make_source_tree();
    ASSERT_EQ(run("cd src && bsdtar -cf ../a.tar Data sys empty"), 0);
    ASSERT_EQ(run("cd src && bsdtar --format zip -cf ../a.zip Data sys empty"), 0);
    ASSERT_EQ(run("cd src && 7z a -bd ../a.7z Data sys empty"), 0);

    for (const char *name : {"a.tar", "a.zip", "a.7z"}) {
        SCOPED_TRACE(name);
        const host_path archive(at(name));

        std::vector<archive_entry_info> entries;
        ASSERT_TRUE(list_archive(archive, entries));
        std::string listed;
        for (const auto &e : entries) {
            listed += e.path + "\n";
            // A folder may be listed with or without a closing slash, and matching the prefix
            // accepts both.
            if (e.path.starts_with("empty")) {
                EXPECT_TRUE(e.is_directory);
                EXPECT_EQ(e.size, 0u);
            }
            if (e.path == "Data/big.bin") {
                EXPECT_EQ(e.size, 200003u);
            }
        }
        // bsdtar prints one name per line, so this compares the spelling and the order of all
        // entries at once.
        EXPECT_EQ(listed, capture("bsdtar -tf '" + at(name) + "'"));

        // The stray byte shows that reading replaces the content: appending would give "xread me
        // please".
        std::vector<char> data{'x'};
        // Entries are found regardless of case, while the message further down reports the name as
        // stored in the archive.
        ASSERT_TRUE(read_archive_entry(archive, "data/README.txt", data));
        EXPECT_EQ(std::string(data.begin(), data.end()), "read me please");
        // The limit is inclusive: an entry of 200003 bytes passes with a limit of 200003.
        ASSERT_TRUE(read_archive_entry(archive, "DATA/BIG.BIN", data, 200003));
        EXPECT_EQ(data.size(), 200003u);
        EXPECT_FALSE(read_archive_entry(archive, "Data", data)); // folders are not read
        EXPECT_FALSE(read_archive_entry(archive, "nothing", data));
        {
            log_capture cap;
            EXPECT_FALSE(read_archive_entry(archive, "data/readme.txt", data, 4));
            EXPECT_TRUE(logged_error(cap, "Entry Data/ReadMe.TXT of " + at(name) + " is larger than the 4 bytes allowed"))
                << cap.text();
        }

        const std::string ours = std::string("ours_") + name;
        const std::string theirs = std::string("theirs_") + name;
        std::vector<std::pair<u64, u64>> calls;
        ASSERT_TRUE(extract_archive(archive, host_path(at(ours)), under(ours),
            [&](u64 done, u64 total) { calls.emplace_back(done, total); }));
        ASSERT_EQ(run("mkdir " + theirs + " && bsdtar -xf " + name + " -C " + theirs), 0);
        // diff -r also reports names found on one side only, so a missing empty folder would fail
        // here.
        EXPECT_EQ(run("diff -r " + ours + " " + theirs), 0);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().first, calls.back().second);
        // Progress counts unpacked bytes of the three files, 200024 in total, whatever the archive
        // format.
        EXPECT_EQ(calls.back().second, 200003u + 14u + 7u);
    }
}

TEST_F(archive_test, part_examples) {
    // The raw string passes the doubled backslashes on to Python, which stores single ones in the
    // entry name. Listing must turn them into forward slashes.
    python(R"(
with zipfile.ZipFile('back.zip', 'w') as z:
    z.writestr('dir\\sub\\file.txt', 'hello')
    z.writestr('folder/', '')
with zipfile.ZipFile('dirs.zip', 'w') as z:
    z.writestr('a/', '')
    z.writestr('a/b/', '')
)");
    std::vector<archive_entry_info> entries;
    ASSERT_TRUE(list_archive(host_path(at("back.zip")), entries));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].path, "dir/sub/file.txt");
    EXPECT_EQ(entries[0].size, 5u);
    EXPECT_FALSE(entries[0].is_directory);
    EXPECT_EQ(entries[1].path, "folder/");
    EXPECT_TRUE(entries[1].is_directory);
    EXPECT_EQ(entries[1].size, 0u);

    // Listing appends.
    ASSERT_TRUE(list_archive(host_path(at("back.zip")), entries));
    EXPECT_EQ(entries.size(), 4u);

    // A mapper that skips everything still reports progress to the total.
    std::vector<std::pair<u64, u64>> calls;
    // An empty host path tells the extraction to skip the entry. Its 5 bytes still count as done,
    // and the destination folder isn't even created.
    EXPECT_TRUE(extract_archive(host_path(at("back.zip")), host_path(at("out")),
        [](const archive_entry_info &) { return host_path(); }, [&](u64 d, u64 t) { calls.emplace_back(d, t); }));
    EXPECT_FALSE(fs::exists(root_ / "out"));
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), (std::pair<u64, u64>{5, 5}));

    // Cancelled at once: false, nothing written.
    EXPECT_FALSE(extract_archive(host_path(at("back.zip")), host_path(at("out")), under("out"), {},
        [] { return true; }));
    EXPECT_FALSE(fs::exists(root_ / "out"));

    // Only folders: the total is 0 and progress is never called.
    int progress_calls = 0;
    EXPECT_TRUE(extract_archive(host_path(at("dirs.zip")), host_path(at("dirs")), under("dirs"),
        [&](u64, u64) { progress_calls++; }));
    EXPECT_EQ(progress_calls, 0);
    EXPECT_TRUE(fs::is_directory(root_ / "dirs/a/b"));

    log_capture cap;
    EXPECT_FALSE(list_archive(host_path(at("missing.zip")), entries));
    // The message goes on with a reason that depends on the system, so just its beginning is
    // compared.
    EXPECT_NE(cap.text().find("[Common]: Unable to open archive " + at("missing.zip") + ": "), std::string::npos)
        << cap.text();

    // A body cut short after a good header.
    python(R"(
data = b'q' * 100000
i = tarfile.TarInfo('big.bin'); i.size = len(data)
with tarfile.open('cut.tar', 'w') as t:
    t.addfile(i, io.BytesIO(data))
with open('cut.tar', 'r+b') as f:
    f.truncate(50000)
)");
    // The header still promises 100000 bytes while the file ends at 50000, so the entry is found
    // and the failure comes while its body is read.
    std::vector<char> data;
    EXPECT_FALSE(read_archive_entry(host_path(at("cut.tar")), "big.bin", data));
    EXPECT_NE(cap.text().find("[Common]: Unable to decompress big.bin out of " + at("cut.tar") + ": "),
        std::string::npos)
        << cap.text();
    EXPECT_FALSE(extract_archive(host_path(at("cut.tar")), host_path(at("cut")), under("cut")));
    // Extraction names the host file it was writing, whereas reading a single entry names the
    // entry and its archive.
    EXPECT_NE(cap.text().find("[Common]: Unable to decompress " + at("cut/big.bin") + ": "), std::string::npos)
        << cap.text();
}

TEST_F(archive_test, hostile_archives_are_refused) {
    // Stands beside the destination as the target of the links below. Its content is checked at
    // the end to show that nothing wrote through them.
    file("outside/precious.txt", "keep");
    // Apart from escape.tar, each archive has one reason to be refused: a path, an entry type, a
    // size or a number of entries. In symlink.tar a link to ../outside comes before a file below
    // that link, so creating the link would let the second entry overwrite precious.txt. The entry
    // in escape.tar has an ordinary path and matters only together with the link made below.
    python(R"(
def zip_one(name, entry, data=b'x'):
    with zipfile.ZipFile(name, 'w') as z:
        z.writestr(zipfile.ZipInfo(entry), data)
zip_one('dotdot.zip', '../evil')
zip_one('deep_dotdot.zip', 'ok/../../evil')
zip_one('abs.zip', '/abs_evil')
zip_one('drive.zip', 'C:\\x')
zip_one('drive2.zip', 'c:/x')
zip_one('backslash_dotdot.zip', '..\\evil')

def tar_with(name, infos):
    with tarfile.open(name, 'w') as t:
        for info, data in infos:
            t.addfile(info, io.BytesIO(data) if data is not None else None)
def sym(name, target):
    i = tarfile.TarInfo(name); i.type = tarfile.SYMTYPE; i.linkname = target; return i
def hard(name, target):
    i = tarfile.TarInfo(name); i.type = tarfile.LNKTYPE; i.linkname = target; return i
def reg(name, data):
    i = tarfile.TarInfo(name); i.size = len(data); return i
def dev(name):
    i = tarfile.TarInfo(name); i.type = tarfile.CHRTYPE; i.devmajor = 1; i.devminor = 3; return i
tar_with('symlink.tar', [(sym('link', '../outside'), None), (reg('link/precious.txt', b'overwritten'), b'overwritten')])
tar_with('symlink_abs.tar', [(sym('abs', os.path.abspath('outside/precious.txt')), None)])
tar_with('hardlink.tar', [(hard('hl', os.path.abspath('outside/precious.txt')), None)])
tar_with('device.tar', [(dev('null'), None)])
def fifo(name):
    i = tarfile.TarInfo(name); i.type = tarfile.FIFOTYPE; return i
tar_with('fifo.tar', [(fifo('pipe'), None)])
big = b'b' * 5000
tar_with('big.tar', [(reg('big.bin', big), big)])
tar_with('many.tar', [(reg('f%d' % i, b''), b'') for i in range(20)])
tar_with('escape.tar', [(reg('escape/evil.txt', b'evil'), b'evil')])
)");
    // A link already in the destination must not carry entries outside.
    fs::create_directories(root_ / "dest_escape");
    fs::create_directory_symlink(root_ / "outside", root_ / "dest_escape/escape");

    struct row {
        const char *archive;
        // {} stands for the archive's path, which is filled in by the loop because the root
        // differs from run to run.
        const char *message;
        archive_extract_limits limits;
    };
    const archive_extract_limits normal{};
    // The messages show paths after backslashes have become slashes, so C:\x is reported as C:/x.
    // The last two rows lower one limit each, 5000 bytes against 4096 and 20 entries against 10,
    // and keep the other high so that just one can be hit.
    const row rows[] = {
        {"dotdot.zip", "Entry ../evil of {} has a path that leads outside the archive", normal},
        {"deep_dotdot.zip", "Entry ok/../../evil of {} has a path that leads outside the archive", normal},
        {"abs.zip", "Entry /abs_evil of {} has a path that leads outside the archive", normal},
        {"drive.zip", "Entry C:/x of {} has a path that leads outside the archive", normal},
        {"drive2.zip", "Entry c:/x of {} has a path that leads outside the archive", normal},
        {"backslash_dotdot.zip", "Entry ../evil of {} has a path that leads outside the archive", normal},
        {"symlink.tar", "Entry link of {} is neither a file nor a folder", normal},
        {"symlink_abs.tar", "Entry abs of {} is neither a file nor a folder", normal},
        {"hardlink.tar", "Entry hl of {} is neither a file nor a folder", normal},
        {"device.tar", "Entry null of {} is neither a file nor a folder", normal},
        {"fifo.tar", "Entry pipe of {} is neither a file nor a folder", normal},
        {"big.tar", "Archive {} holds more than the 4096 bytes allowed", {4096, 100000}},
        {"many.tar", "Archive {} holds more than 10 entries", {u64{4} << 30, 10}},
    };
    // Taken once before the loop and without dest, so a file written anywhere else under the root
    // by one of the rows shows up as a difference.
    const auto before = find_all("dest");
    for (const auto &r : rows) {
        SCOPED_TRACE(r.archive);
        log_capture cap;
        // Each row starts without a destination, so nothing from the row before can affect it.
        fs::remove_all(root_ / "dest");
        EXPECT_FALSE(extract_archive(host_path(at(r.archive)), host_path(at("dest")), under("dest"), {}, {},
            r.limits));
        std::string message = r.message;
        message.replace(message.find("{}"), 2, at(r.archive));
        EXPECT_TRUE(logged_error(cap, message)) << cap.text();
        EXPECT_EQ(find_all("dest"), before);
    }
    fs::remove_all(root_ / "dest");

    {
        log_capture cap;
        // As text, the mapped path lies inside dest_escape. The way out shows only once the link
        // on disk is followed.
        EXPECT_FALSE(extract_archive(host_path(at("escape.tar")), host_path(at("dest_escape")),
            under("dest_escape")));
        // The message gives the path as the mapper returned it, with the link still in it.
        EXPECT_TRUE(logged_error(cap, "Entry escape/evil.txt of " + at("escape.tar") + " maps to " +
                            at("dest_escape/escape/evil.txt") + ", outside " + at("dest_escape")))
            << cap.text();
    }
    {
        // A mapper that points outside is refused as well.
        log_capture cap;
        // The path begins with the destination's own text, so comparing prefixes without resolving
        // the .. would let it through.
        EXPECT_FALSE(extract_archive(host_path(at("escape.tar")), host_path(at("dest")),
            [&](const archive_entry_info &) { return host_path(at("dest/../outside/evil.txt")); }));
        EXPECT_NE(cap.text().find("maps to"), std::string::npos);
    }
    // These last checks cover the archives above together: no file came through a link, and none
    // landed at the file system root or beside the temporary folder.
    EXPECT_FALSE(fs::exists(root_ / "outside/evil.txt"));
    std::ifstream kept(root_ / "outside/precious.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
    EXPECT_FALSE(fs::exists("/abs_evil"));
    EXPECT_FALSE(fs::exists(root_.parent_path() / "evil"));
}
