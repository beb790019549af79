// Content launch, the installed-content index, the automatic device choice
// and N-Gage card preparation, over the system tests' world with the real
// application list server and the fake package registry.
#include "system_world.h"

#include <libretro/content.h>
#include <libretro/emulator.h>

#include <guestkit/e32.h>
#include <guestkit/elf.h>
#include <guestkit/rom.h>
#include <common/cvt.h>
#include <services/applist/applist.h>
#include <support/log_capture.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::libretro;

namespace fs = std::filesystem;

// The test's VFS: files held in memory under their URIs.
struct retro_vfs_file_handle {
    // A copy of the file taken at opening, so later changes to vfs_files do not reach an open
    // handle.
    std::string bytes;
    std::size_t at = 0;
    // The size the VFS reports, when it is not that of the bytes.
    std::int64_t claimed = -1;
};

namespace {

std::map<std::string, std::string> vfs_files;
// Sizes to report in place of the real ones, by URI, so a file can claim gigabytes without holding
// them.
std::map<std::string, std::int64_t> vfs_claimed_sizes;
bool vfs_read_fails = false;
// Goes up on a successful open and down on close; zero at the end of a test means no handle was
// leaked.
int vfs_open_handles = 0;

// Opens a known URI for plain reading and answers null for an unknown one or another access mode,
// leaving the handle count alone.
retro_vfs_file_handle *vfs_open(const char *path, unsigned mode, unsigned) {
    const auto it = vfs_files.find(path);
    if (it == vfs_files.end() || mode != RETRO_VFS_FILE_ACCESS_READ) {
        return nullptr;
    }
    ++vfs_open_handles;
    const auto claimed = vfs_claimed_sizes.find(path);
    // A size of -1 means no claim, and vfs_size then reports the true length.
    return new retro_vfs_file_handle{it->second, 0, claimed == vfs_claimed_sizes.end() ? -1 : claimed->second};
}
int vfs_close(retro_vfs_file_handle *h) {
    --vfs_open_handles;
    delete h;
    return 0;
}
std::int64_t vfs_size(retro_vfs_file_handle *h) {
    return h->claimed >= 0 ? h->claimed : static_cast<std::int64_t>(h->bytes.size());
}
std::int64_t vfs_read(retro_vfs_file_handle *h, void *s, std::uint64_t len) {
    // Fails only once some bytes were delivered, so a copy breaks off in the middle instead of at
    // its first read.
    if (vfs_read_fails && h->at > 0) {
        return -1;
    }
    // Delivers what is left when more is asked for, and zero at the end, which tells a reading
    // loop to stop.
    const std::size_t n = std::min<std::size_t>(len, h->bytes.size() - h->at);
    std::memcpy(s, h->bytes.data() + h->at, n);
    h->at += n;
    return static_cast<std::int64_t>(n);
}

// The members are set by position, in the order libretro declares them. The null ones, seek and
// tell among them, are not offered, so the code under test has to manage with open, close, size
// and read.
retro_vfs_interface memory_vfs{nullptr, vfs_open, vfs_close, vfs_size, nullptr, nullptr,
    vfs_read, nullptr, nullptr, nullptr, nullptr};

// Installs the memory VFS for the life of a test.
struct vfs_scope {
    // The tables and counters are globals shared by the tests, so they are emptied before the
    // interface is published.
    vfs_scope() {
        vfs_files.clear();
        vfs_claimed_sizes.clear();
        vfs_read_fails = false;
        vfs_open_handles = 0;
        libretro_vfs = &memory_vfs;
    }
    // Code running after this sees no VFS again, which several checks rely on to test the failure
    // path.
    ~vfs_scope() { libretro_vfs = nullptr; }
};

// A missing file reads as an empty string, so comparing it with expected text fails without a
// separate existence check.
std::string read(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates missing parent folders and replaces earlier content. The stream closes at the end of its
// statement, so the bytes can be read back at once.
void write(const fs::path &p, const std::string &bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Lowest byte first: 0x10201A7A becomes 7A 1A 20 10.
std::string le32(u32 v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) {
        s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    return s;
}

// The first bytes of a SIS v9 package (UID3 at 8) and of an older one (UID1 at 0).
std::string sis_v9(u32 uid3) { return le32(0x10201A7A) + le32(0) + le32(uid3) + std::string(20, 'x'); }
// The value at offset 8 marks the old format, while the package's own UID comes first. Both
// headers are 12 bytes plus 20 of filler, so the two kinds of package have the same size.
std::string sis_old(u32 uid1) { return le32(uid1) + le32(0x10003A12) + le32(0x10000419) + std::string(20, 'y'); }

// The application that N-Gage 2.0 games are launched with; without one registered under this UID
// their launch fails.
constexpr u32 ngage_app = 0x20003B78;

// The kit's screen program under another UID3.
std::string kit_exe(u32 uid3) {
    const auto elf = guestkit::read_elf(std::string(TAVRIN_GUEST_DIR) + "/screen_v94.elf");
    // The program stays the same and only its third UID changes, which is enough for the
    // application list to see separate applications.
    guestkit::e32_content c = guestkit::content_from_elf(elf, {}, {});
    c.uid3 = uid3;
    const auto bytes = guestkit::write_e32(c, guestkit::e32_options{}).bytes;
    return std::string(bytes.begin(), bytes.end());
}


// The world's system handed to an emulator over the same data directory, the
// device reset and its drives mounted; the application list server comes up
// at every reset.
struct launch_world {
    // Declared before the emulator and so destroyed after it, because the emulator's system works
    // with the world's configuration and package registry.
    system_test::world w;
    emulator emu;
    test::log_capture logs;
    // Keeps the result of selecting the first device, since a constructor cannot return it; each
    // test asserts it before going on.
    bool ready = false;

    explicit launch_world(const std::vector<guestkit::device_spec> &extra = {}, bool isolated_drives = false) {
        // The previous function is copied into the lambda. Calling through w.neighbours instead
        // would call the lambda itself without end.
        auto services = w.neighbours.init_services;
        w.neighbours.init_services = [services](tavrin::system *s) {
            // The world's services come up before the application list server is added to the same
            // kernel.
            services(s);
            s->get_kernel_system()->create<applist_server>(s);
        };
        w.neighbours.read_aif_registration = make_system_neighbours().read_aif_registration;
        if (!extra.empty()) {
            // The list has to be read before the loop: copying a preset's files overwrites
            // devices.yml with that preset's own list. The entries are gathered here and written
            // back once the copying is done.
            std::string yml = read(w.dir.file("devices.yml"));
            for (const auto &preset : extra) {
                const std::string staging = w.dir.file("staging");
                guestkit::write_device(preset, staging, TAVRIN_GUEST_DIR);
                fs::copy(staging, w.dir.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
                yml += read(staging + "/devices.yml");
                // An emptied staging folder keeps one preset's files from being copied again with
                // the next.
                fs::remove_all(staging);
            }
            write(w.dir.file("devices.yml"), yml);
            // The system is built again now that the merged device list is on disk.
            w.make_system();
        }
        if (isolated_drives) {
            std::string yml = read(w.dir.file("devices.yml"));
            // Turns the setting on for each device in the list. The replaced text is 22 characters
            // long and no longer matches, so searching again from the same place moves on.
            for (std::size_t at = yml.find("isolated-drives: false"); at != std::string::npos;
                 at = yml.find("isolated-drives: false", at)) {
                yml.replace(at, 22, "isolated-drives: true");
            }
            write(w.dir.file("devices.yml"), yml);
            w.make_system();
        }
        emu.data_dir = w.dir.path();
        // From here the world's own system pointer is empty, and tests reach the system through
        // emu.sys.
        emu.sys = std::move(w.sys);
        emu.sys->startup();
        // Index 0 is the world's own device; extra ones follow from index 1. Its drives are
        // mounted after the choice, as their folders depend on the device.
        ready = emu.sys->set_device(0);
        emu.sys->mount_device_drives();
    }
    // Shuts the system down while all members still exist, before their own destructors run.
    ~launch_world() { emu.shut_down(); }

    fs::path data(const std::string &relative) const { return fs::path(w.dir.path()) / relative; }
    system_test::fake_packages &packages() { return *w.packages; }
    // An application on C: under this UID3.
    void install_app(u32 uid3, const std::string &name) {
        // Writes straight to the host folder behind C:, without the package registry noticing.
        // That folder is the shared one, not that of a device with isolated drives.
        write(data("drives/c/sys/bin/" + name), kit_exe(uid3));
    }
    const device *current() { return emu.sys->get_device_manager()->get_current(); }
    // The card generator's cards below `cards`, their game under this UID3.
    bool write_cards(const fs::path &generator, const fs::path &cards, u32 uid3) {
        write(data("game.e32"), kit_exe(uid3));
        // The quotes keep paths with spaces whole, and a result other than zero from the script
        // counts as failure.
        return std::system(("python3 '" + generator.string() + "' '" + cards.string() + "' '" +
                               data("game.e32").string() + "'")
                               .c_str()) == 0;
    }
};


} // namespace

TEST(content_kind, ngage2_games_and_device_classes) {
    test::data_dir dir;
    const fs::path d(dir.path());
    write(d / "game.n-gage", "plain game bytes");
    write(d / "v9.N-Gage", sis_v9(0x2000AAAA));
    write(d / "old.n-gage", sis_old(0x10001111));
    write(d / "short.sis", "ab");
    // Long enough to hold a full header, but with neither format's mark in it, so it stays unknown
    // in spite of its extension.
    write(d / "stub.sis", le32(0x0000000D) + le32(0x86C) + le32(0x0E));
    write(d / "v9.sisx", sis_v9(0x2000AAAA));
    write(d / "old.SIS", sis_old(0x10001111));
    write(d / "app.tavrin", "uid: 0x1\n");
    // A single file inside makes the folder, which is classified by being a folder.
    write(d / "folder/system/x", "");
    struct row {
        std::string content;
        bool ngage2;
        content_class kind;
    };
    const row rows[] = {
        {(d / "game.n-gage").string(), true, content_class::symbian9},
        {(d / "v9.N-Gage").string(), false, content_class::symbian9}, // a package
        {(d / "old.n-gage").string(), false, content_class::old},
        {(d / "missing.n-gage").string(), true, content_class::symbian9}, // unreadable: no mark
        {(d / "short.sis").string(), false, content_class::unknown},
        {(d / "stub.sis").string(), false, content_class::unknown},
        {(d / "v9.sisx").string(), false, content_class::symbian9},
        {(d / "old.SIS").string(), false, content_class::old},
        {(d / "folder").string(), false, content_class::old},
        {(d / "card.zip").string(), false, content_class::old},
        {(d / "app.tavrin").string(), false, content_class::unknown},
        {"content://x/card.zip", false, content_class::unknown},
        // Without a VFS nothing is read: an N-Gage 2.0 game, an unreadable package.
        {"content://x/game.n-gage", true, content_class::symbian9},
        {"content://x/a.sisx", false, content_class::unknown},
    };
    // The two questions are asked separately, because a file named .n-gage can be a game or a
    // package. Its first bytes decide: with a package mark it is no game, without one the name
    // counts.
    for (const row &r : rows) {
        SCOPED_TRACE(r.content);
        EXPECT_EQ(is_ngage2_game(r.content), r.ngage2);
        EXPECT_EQ(classify_content(r.content), r.kind);
    }
}

TEST(content_kind, device_scores) {
    struct row {
        epocver ver;
        const char *model;
        int symbian9;
        int old;
    };
    // Zero means the device cannot run that class and a higher score wins. On epoc6 the model name
    // N-Gage lifts old content from 2 to 3, while epoc81b scores zero for both classes whatever
    // its name.
    const row rows[] = {
        {epocver::epoc6, "Phone A", 0, 2},
        {epocver::epoc6, "N-Gage B", 0, 3},
        {epocver::epoc70, "Nokia N-Gage QD", 0, 2},
        {epocver::epoc81a, "n-gage", 0, 1}, // the model's case counts
        {epocver::epoc81b, "N-Gage", 0, 0},
        {epocver::epoc91, "P", 2, 0},
        {epocver::epoc93fp1, "P", 3, 0},
        {epocver::epoc93fp2, "P", 2, 0},
        {epocver::epoc94, "P", 1, 0},
        {epocver::epoc95, "P", 1, 0},
        {epocver::epoc100, "P", 1, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.model);
        const device dev(r.ver, "X-1", "Maker", r.model);
        EXPECT_EQ(device_score(dev, content_class::symbian9), r.symbian9);
        EXPECT_EQ(device_score(dev, content_class::old), r.old);
        EXPECT_EQ(device_score(dev, content_class::unknown), 0);
    }
}

TEST(content_kind, card_games_need_equal_folder_and_file_names) {
    struct row {
        std::vector<std::string> names;
        std::vector<std::string> games;
    };
    // The result keeps the folder's spelling, so Game/GAME.APP gives Game. Letter case is ignored,
    // and a game listed twice is returned twice, in the order of the entries.
    const row rows[] = {
        {{"MyGame/System/Apps/Game/GAME.APP"}, {"Game"}},
        {{"system/apps/Game/Other.app"}, {}},
        {{"system/apps/Game/Game.app.bak", "xsystem/apps/Game/Game.app", "system/apps/Game/sub/Game.app"}, {}},
        {{"system/apps/Game/Game.aif", "system/apps/Game/game.app", "SYSTEM/APPS/Game_1/Game_1.App",
             "system/apps/Game/Game.app"},
            {"Game", "Game_1", "Game"}},
        {{"a/b/system/apps/Browser/Browser.app"}, {"Browser"}},
        // Names are bytes: a Latin-1 folder name, not valid UTF-8, matches.
        {{"system/apps/Sp\xE9l/Sp\xE9l.app", "Spiele \xC4/system/apps/F\xFC\xDF/f\xFC\xDF.APP"},
            {"Sp\xE9l", "F\xFC\xDF"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.names.front());
        EXPECT_EQ(card_games(r.names), r.games);
    }
    // Linear in the name: a long name of near misses is answered at once.
    std::string hostile;
    // The name grows to 280,000 characters with 20,000 places where a match could begin; starting
    // over at each with a scan to the end would take billions of steps.
    for (int i = 0; i < 20000; ++i) {
        hostile += "system/apps/a/";
    }
    EXPECT_TRUE(card_games({hostile + "b.app"}).empty());
    EXPECT_EQ(card_games({hostile + "a.app"}), std::vector<std::string>{"a"});
}

TEST(content_kind, imported_package_names) {
    struct row {
        const char *uri;
        const char *name;
    };
    // The last part of the URI is kept when it can serve as a file name. An empty stem or a
    // control character such as 0x01 or 0x7F replaces it with package, followed by the extension
    // in lower case.
    const row rows[] = {
        {"test://shelf/Game.SISX", "Game.SISX"},
        {"test://shelf/.sisx", "package.sisx"},
        {"test://shelf/.SIS", "package.sis"},
        {"test://shelf/a\x01.sis", "package.sis"},
        {"test://shelf/a\x7f.sisx", "package.sisx"},
        {"test://shelf/a b.n-gage", "a b.n-gage"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.uri);
        EXPECT_EQ(imported_package_name(r.uri), r.name);
    }
}

TEST(vfs_copy, whole_files_only_and_never_through_a_link) {
    test::log_capture logs;
    test::data_dir dir;
    const fs::path d(dir.path());
    // No VFS is installed yet, so the copy fails with a message and the size below is zero.
    EXPECT_FALSE(copy_from_vfs("test://a/b.sis", (d / "out").string()));
    EXPECT_TRUE(logs.logged("error", "test://a/b.sis can only be read through the frontend's VFS, which it does not offer"));
    EXPECT_EQ(content_size("test://a/b.sis"), 0u);

    vfs_scope vfs;
    // Past one buffer, so the copy loops.
    std::string big(1536 * 1024, '\0');
    // The values change with each byte and shift every 4,096 bytes, so a block written twice or
    // out of place shows up in the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 7 + (i >> 12));
    }
    vfs_files["test://a/big.sis"] = big;
    EXPECT_EQ(content_size("test://a/big.sis"), big.size());
    EXPECT_EQ(content_size("test://a/none.sis"), 0u);
    // A folder has no size of its own and counts as zero, as a missing file does.
    EXPECT_EQ(content_size(dir.path()), 0u);

    write(d / "out", "an older, longer file that the copy truncates");
    ASSERT_TRUE(copy_from_vfs("test://a/big.sis", (d / "out").string()));
    EXPECT_EQ(read(d / "out"), big);

    EXPECT_FALSE(copy_from_vfs("test://a/none.sis", (d / "x").string()));
    EXPECT_TRUE(logs.logged("error", "The frontend cannot open test://a/none.sis"));

    // A link where the file goes is refused; its target stays as it was.
    write(d / "target", "keep");
    fs::create_symlink(d / "target", d / "link");
    EXPECT_FALSE(copy_from_vfs("test://a/big.sis", (d / "link").string()));
    EXPECT_EQ(read(d / "target"), "keep");
    // An exclusive copy refuses any file already there.
    EXPECT_FALSE(copy_from_vfs("test://a/big.sis", (d / "target").string(), true));
    EXPECT_EQ(read(d / "target"), "keep");

    // The file is larger than one read, so the failure comes after part of it has been delivered.
    vfs_read_fails = true;
    EXPECT_FALSE(copy_from_vfs("test://a/big.sis", (d / "failed").string()));
    // Covers the successful copy, the refused targets and the broken read together: each handle
    // opened was closed.
    EXPECT_EQ(vfs_open_handles, 0);
}

TEST(content_index, path_and_size_name_the_uid) {
    test::data_dir dir;
    // The index needs nothing but the data directory, so no system is started here.
    emulator emu;
    emu.data_dir = dir.path();
    const fs::path d(dir.path());
    write(d / "a b.sisx", "12345");
    write(d / "other.sisx", "1");
    write(d / "card/system/apps/x", "any");
    EXPECT_EQ(emu.index_path(), (d / "libretro-content.txt").string());

    EXPECT_EQ(emu.remembered_uid((d / "a b.sisx").string()), 0u); // no index yet
    emu.remember_uid((d / "a b.sisx").string(), 0x2000ABCD);
    emu.remember_uid((d / "a b.sisx").string(), 0x11111111); // the older line wins
    emu.remember_uid((d / "card").string(), 0xA);
    // A path with a line break is not recorded. Written as it is, its second half would read as an
    // entry giving other.sisx, whose size is 1, the UID 20003b78.
    emu.remember_uid(d.string() + "/bad\n20003b78 1 " + (d / "other.sisx").string(), 0xBAD);
    // Each line holds the UID in hex, the size in bytes and the path. The path comes last because
    // it may contain spaces, and a folder is entered with size 0.
    EXPECT_EQ(read(d / "libretro-content.txt"),
        "2000abcd 5 " + (d / "a b.sisx").string() + "\n11111111 5 " + (d / "a b.sisx").string() + "\na 0 " +
            (d / "card").string() + "\n");
    // Lines of other shapes match nothing.
    std::ofstream(d / "libretro-content.txt", std::ios::app)
        << "zz 1 " << (d / "other.sisx").string() << "\n1 x " << (d / "other.sisx").string() << "\n\n";

    struct row {
        std::string content;
        u32 uid;
    };
    // Paths are compared as written: another letter case, a doubled slash or a trailing slash
    // makes a different entry, even where the file system would find the same file.
    const row rows[] = {
        {(d / "a b.sisx").string(), 0x2000ABCD},
        {(d / "A B.sisx").string(), 0},
        {d.string() + "//a b.sisx", 0},
        {(d / "card").string(), 0xA},
        {(d / "card/").string(), 0},
        {(d / "other.sisx").string(), 0},
        {"test://x/a b.sisx", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.content);
        EXPECT_EQ(emu.remembered_uid(r.content), r.uid);
    }
    // Another size is another version; a card folder is found whatever it holds.
    write(d / "a b.sisx", "123456");
    // A folder's size stays 0 in the index, so adding files to it changes nothing, while the
    // package grew from 5 bytes to 6 and no longer matches.
    write(d / "card/system/apps/y", "more");
    EXPECT_EQ(emu.remembered_uid((d / "a b.sisx").string()), 0u);
    EXPECT_EQ(emu.remembered_uid((d / "card").string()), 0xAu);
}

TEST(content_launch, shortcuts_name_applications_by_uid) {
    REQUIRE_GUEST_PROGRAMS();
    launch_world lw;
    ASSERT_TRUE(lw.ready) << lw.logs.text();
    // Registers the application the first two rows name; without it they would fail like the last
    // one.
    lw.install_app(ngage_app, "ngage.exe");
    struct row {
        const char *text;
        bool launched;
        const char *error;
    };
    // Blanks inside the key and the number are dropped, and reading stops at the first character
    // that is no hex digit. The key itself must be in lower case. A number that needs 33 bits is
    // unreadable rather than cut to 32.
    const row rows[] = {
        {"u i d : 0x2000 3b78\n", true, nullptr},
        {"uid: 0x20003B78zz\n", true, nullptr},
        {"U I D : 0x20003B78\n", false, "{} is neither a package nor a shortcut naming a uid"},
        {"uid: 0x100000000\n", false, "{} names an unreadable UID: 0x100000000"},
        {"uid: 0x2000FFFF\n", false, "No application registered with UID 2000ffff"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        const fs::path shortcut = lw.data("app.tavrin");
        write(shortcut, r.text);
        EXPECT_EQ(lw.emu.load_content(shortcut.string()), r.launched) << lw.logs.text();
        if (r.error) {
            std::string message = r.error;
            // The path is known only at run time, so a leading pair of braces in the expected
            // message is replaced by it.
            if (message.rfind("{}", 0) == 0) {
                message = shortcut.string() + message.substr(2);
            }
            EXPECT_TRUE(lw.logs.logged("error", message)) << lw.logs.text();
        }
    }
    EXPECT_FALSE(lw.emu.load_content(lw.data("none.tavrin").string()));
    EXPECT_TRUE(lw.logs.logged("error", "Cannot open " + lw.data("none.tavrin").string()));

    // A shortcut given as a URI is read through the VFS.
    vfs_scope vfs;
    vfs_files["test://s/app.tavrin"] = "uid: 0x20003b78\n";
    EXPECT_TRUE(lw.emu.load_content("test://s/app.tavrin"));
    EXPECT_FALSE(lw.emu.load_content("test://s/missing.tavrin"));
    EXPECT_TRUE(lw.logs.logged("error", "Cannot open test://s/missing.tavrin"));
    // A zip given as a URI is no card: it is read as a shortcut.
    vfs_files["test://s/card.zip"] = "PK\x03\x04 no uid line";
    EXPECT_FALSE(lw.emu.load_content("test://s/card.zip"));
    EXPECT_TRUE(lw.logs.logged("error", "test://s/card.zip is neither a package nor a shortcut naming a uid"));
}

// A shortcut is small text: content above 64 KiB is none, and is never read
// whole. A URI whose VFS claims 8 GiB is refused without a byte read, where
// reading it whole ended the frontend on a bad_alloc.
TEST(content_launch, shortcut_content_above_64_kib_is_no_shortcut) {
    REQUIRE_GUEST_PROGRAMS();
    launch_world lw;
    ASSERT_TRUE(lw.ready) << lw.logs.text();
    lw.install_app(ngage_app, "ngage.exe");
    const std::string line = "uid: 0x20003b78\n";
    struct row {
        std::size_t size;
        bool launched;
    };
    // The limit itself, 65,536 bytes, still launches and one byte more does not.
    for (const row r : {row{64 << 10, true}, row{(64 << 10) + 1, false}}) {
        SCOPED_TRACE(r.size);
        const fs::path shortcut = lw.data("padded.tavrin");
        // The uid line stands at the very end, so a reader that stopped early would not find it.
        write(shortcut, std::string(r.size - line.size(), '\n') + line);
        EXPECT_EQ(lw.emu.load_content(shortcut.string()), r.launched) << lw.logs.text();
    }
    EXPECT_TRUE(lw.logs.logged("error", lw.data("padded.tavrin").string() +
                                            " is neither a package nor a shortcut naming a uid"));

    vfs_scope vfs;
    // With the 16-byte uid line this makes 65,552 bytes, so the limit holds for a VFS as for a
    // local file.
    vfs_files["test://s/padded.tavrin"] = std::string(64 << 10, '\n') + line;
    EXPECT_FALSE(lw.emu.load_content("test://s/padded.tavrin"));
    // The bytes behind the URI are a working shortcut, so the refusal can only come from the size
    // claimed for it.
    vfs_files["test://s/huge.tavrin"] = line;
    vfs_claimed_sizes["test://s/huge.tavrin"] = std::int64_t{8} << 30;
    EXPECT_FALSE(lw.emu.load_content("test://s/huge.tavrin"));
    EXPECT_TRUE(lw.logs.logged("error", "test://s/huge.tavrin is neither a package nor a shortcut naming a uid"));
    EXPECT_EQ(vfs_open_handles, 0);
}

TEST(content_launch, a_package_uid_starts_its_first_registered_executable) {
    REQUIRE_GUEST_PROGRAMS();
    launch_world lw;
    ASSERT_TRUE(lw.ready) << lw.logs.text();
    // Of the package's two executables only the second is present as an application; the launch
    // has to pass over the first.
    lw.install_app(0xE0002002, "second.exe");
    lw.packages().executables[0x2000AAAA] = {0xE0002001, 0xE0002002};
    lw.packages().executables[0x2000BBBB] = {0xE0002001};
    EXPECT_TRUE(lw.emu.launch_uid(0x2000AAAA));
    EXPECT_TRUE(lw.logs.logged("info", "Package 2000aaaa starts application e0002002"));
    // Its single executable is not registered, and the error names the package's UID, the one the
    // caller asked for.
    EXPECT_FALSE(lw.emu.launch_uid(0x2000BBBB));
    EXPECT_TRUE(lw.logs.logged("error", "No application registered with UID 2000bbbb"));
}

TEST(content_launch, a_package_installs_once_and_launches_what_it_registered) {
    REQUIRE_GUEST_PROGRAMS();
    launch_world lw;
    ASSERT_TRUE(lw.ready) << lw.logs.text();
    lw.install_app(0xE0002002, "app.exe");
    const fs::path package = lw.data("in/app.sisx");
    write(package, sis_v9(0x2000AAAA));
    auto &pkgs = lw.packages();
    // These count as installed beforehand. What an installation brought is found by comparing the
    // UIDs before and after it, so neither may be reported as new.
    pkgs.uids = {0x10000001, 0xF0000000};
    // Listed with the larger UID first, so taking them in the order of registration would give
    // e0002002.
    pkgs.registers = {0xE0002002, 0x2000AAAA};
    pkgs.executables[0x2000AAAA] = {0xE0002002};
    pkgs.result = 0;
    EXPECT_TRUE(lw.emu.load_content(package.string())) << lw.logs.text();
    // The new UIDs in ascending order: the first is taken.
    EXPECT_TRUE(lw.logs.logged("info", "Installed as 2000aaaa"));
    EXPECT_EQ(pkgs.last_path, common::utf8_to_ucs2(package.string()));
    // The package goes to drive E, whatever drive the content itself lies on.
    EXPECT_EQ(pkgs.last_drive, drive_e);
    EXPECT_EQ(lw.emu.remembered_uid(package.string()), 0x2000AAAAu);
    // 2000aaaa is no application: it launched through the package's executables.
    EXPECT_FALSE(lw.logs.logged("error", "No application registered with UID 2000aaaa"));

    // The second load installs nothing.
    EXPECT_TRUE(lw.emu.load_content(package.string()));
    EXPECT_TRUE(lw.logs.logged("info", "Already installed as 2000aaaa"));
    // Two loads, one call of the installer: the second was answered from the index.
    EXPECT_EQ(lw.w.log.count("install"), 1);

    // A failed installation leaves the index as it was.
    const fs::path broken = lw.data("in/broken.sis");
    write(broken, sis_v9(0x2000CCCC));
    // Any result other than zero stands for a failed installation.
    pkgs.result = 7;
    EXPECT_FALSE(lw.emu.load_content(broken.string()));
    EXPECT_TRUE(lw.logs.logged("error", "Installation failed for " + broken.string()));
    EXPECT_EQ(lw.emu.remembered_uid(broken.string()), 0u);
}

TEST(content_launch, an_upgrade_launches_the_package_own_uid) {
    REQUIRE_GUEST_PROGRAMS();
    launch_world lw;
    ASSERT_TRUE(lw.ready) << lw.logs.text();
    lw.install_app(0xE0002002, "app.exe");
    auto &pkgs = lw.packages();
    pkgs.result = 0;
    // Both UIDs are there before the installation and the installer adds none, so the comparison
    // finds nothing new. The UID then has to come from the package's header: offset 8 in the new
    // format, offset 0 in the old.
    pkgs.uids = {0x2000AAAA, 0x10001111};
    pkgs.executables[0x2000AAAA] = {0xE0002002};
    pkgs.executables[0x10001111] = {0xE0002002};
    struct row {
        const char *name;
        std::string bytes;
        u32 uid;
    };
    const row rows[] = {
        {"v9.sisx", sis_v9(0x2000AAAA), 0x2000AAAA},  // UID3
        {"old.sis", sis_old(0x10001111), 0x10001111}, // UID1
        {"neither.sis", std::string(32, 'z'), 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const fs::path package = lw.data(std::string("in/") + r.name);
        write(package, r.bytes);
        // The third package installs as well, but its header has neither mark, so there is no UID
        // to launch or to remember.
        EXPECT_EQ(lw.emu.load_content(package.string()), r.uid != 0) << lw.logs.text();
        EXPECT_EQ(lw.emu.remembered_uid(package.string()), r.uid);
    }
    EXPECT_TRUE(lw.logs.logged("info", "Package 10001111 starts application e0002002"));
    EXPECT_TRUE(lw.logs.logged("error", "The package installed but registered no new application"));
}

TEST(content_launch, a_package_uri_is_imported_and_removed_afterwards) {
    REQUIRE_GUEST_PROGRAMS();
    launch_world lw;
    ASSERT_TRUE(lw.ready) << lw.logs.text();
    vfs_scope vfs;
    lw.install_app(0xE0002002, "app.exe");
    auto &pkgs = lw.packages();
    // The URI's last part is just an extension, so the import uses the name package.
    const fs::path imported = lw.data("libretro-import/package.sisx");
    // Left over from an earlier run, as a link to a file of the user's.
    write(lw.data("user.txt"), "keep");
    fs::create_directories(imported.parent_path());
    // Writing through this link would overwrite the user's file, so the import has to remove the
    // link first.
    fs::create_symlink(lw.data("user.txt"), imported);

    const std::string uri = "test://shelf/.sisx";
    vfs_files[uri] = sis_v9(0x2000AAAA) + std::string(5000, 'p');
    // The failing round comes first and is not remembered, so the second load of the same URI
    // imports and installs again.
    for (const s32 result : {7, 0}) {
        SCOPED_TRACE(result);
        pkgs.result = result;
        pkgs.registers = {0xE0002002};
        // Emptied so that the comparison below cannot pass on the bytes of the round before.
        pkgs.last_bytes.clear();
        EXPECT_EQ(lw.emu.load_content(uri), result == 0) << lw.logs.text();
        EXPECT_EQ(common::ucs2_to_utf8(pkgs.last_path), imported.string());
        EXPECT_EQ(pkgs.last_bytes, vfs_files[uri]);
        std::error_code ec;
        // Looks at the entry itself without following it, so a link left behind would be noticed
        // even with its target gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(imported, ec)));
        EXPECT_EQ(read(lw.data("user.txt")), "keep");
    }
    // The index is keyed by the URI, as the imported file is gone and could not be looked up
    // later.
    EXPECT_EQ(lw.emu.remembered_uid(uri), 0xE0002002u);
    // Without a VFS the import fails and leaves nothing.
    libretro_vfs = nullptr;
    EXPECT_FALSE(lw.emu.load_content("test://shelf/Other.sis"));
    EXPECT_FALSE(fs::exists(lw.data("libretro-import/Other.sis")));
}

TEST(content_launch, ngage2_games_are_copied_to_e_once) {
    REQUIRE_GUEST_PROGRAMS();
    launch_world lw;
    ASSERT_TRUE(lw.ready) << lw.logs.text();
    const fs::path game = lw.data("in/Race.n-gage");
    write(game, "first version");
    // Asked of the system rather than put together here, because the folder behind E: depends on
    // the device.
    const std::string e_folder = lw.emu.sys->get_device_drive_path(drive_e);
    ASSERT_FALSE(e_folder.empty());
    const fs::path target = fs::path(e_folder) / "n-gage" / "Race.n-gage";

    // Without the N-Gage application the copy stays and the launch fails.
    EXPECT_FALSE(lw.emu.load_content(game.string()));
    EXPECT_EQ(read(target), "first version");
    EXPECT_TRUE(lw.logs.logged("error", "The N-Gage 2.0 application is not installed: load its .sis first, then the game"));
    EXPECT_TRUE(lw.logs.logged("info", "N-Gage 2.0 game Race.n-gage copied to E:\\n-gage, for the N-Gage application to install"));

    lw.install_app(ngage_app, "ngage.exe");
    // The copy is dated back an hour, so a second copy would give itself away by a newer time.
    const auto stamp = fs::last_write_time(target) - std::chrono::hours(1);
    fs::last_write_time(target, stamp);
    EXPECT_TRUE(lw.emu.load_content(game.string())) << lw.logs.text();
    EXPECT_EQ(fs::last_write_time(target), stamp); // same size: not copied again
    // Grows from 13 bytes to 22, and the changed size is what causes the new copy.
    write(game, "second, longer version");
    EXPECT_TRUE(lw.emu.load_content(game.string()));
    EXPECT_EQ(read(target), "second, longer version");

    // Through the VFS; and without one, which fails and leaves nothing.
    {
        vfs_scope vfs;
        vfs_files["test://g/Fly.n-gage"] = "bytes";
        EXPECT_TRUE(lw.emu.load_content("test://g/Fly.n-gage"));
        EXPECT_EQ(read(fs::path(e_folder) / "n-gage" / "Fly.n-gage"), "bytes");
    }
    // The scope above has ended, so no VFS is left to read this URI with.
    EXPECT_FALSE(lw.emu.load_content("test://g/Gone.n-gage"));
    EXPECT_TRUE(lw.logs.logged("error", "Could not copy Gone.n-gage to drive E"));
    EXPECT_FALSE(fs::exists(fs::path(e_folder) / "n-gage" / "Gone.n-gage"));

    const std::string refusal = ": rename it without < > : \" / \\ | * ?, the N-Gage application cannot read such a name";
    // None of these files exists, so the name is judged before the game is opened. The two dot
    // names pass through here because they would lead out of the folder the copy goes to.
    for (const std::string name : {"a?b.n-gage", "a|b.n-gage", "a*.n-gage", "..", "."}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(lw.emu.install_ngage2_and_launch(lw.data("in").string() + "/" + name));
        EXPECT_TRUE(lw.logs.logged("error", name + refusal));
    }
}

// A first-start installation whose devices.yml cannot be written is not
// reported done: the device runs for this session, and the next start would
// find its folders without it.
TEST(device_choice, a_devices_file_that_cannot_be_saved_is_reported) {
    test::data_dir dir;
    const fs::path root(dir.path());
    // A folder in the place of the file makes opening it for writing fail even for a user with
    // full rights, which read-only permissions would not.
    write(root / "devices.yml" / "in_the_way", "a folder where the file goes");
    guestkit::rom_item sw;
    sw.guest_path = "Z:\\resource\\versions\\sw.txt";
    // The line breaks between the fields are a backslash and an n, two characters in the text;
    // just the final one is a real line break.
    const std::string line = "V 20.0.016\\n28-09-07\\nRM-320\\n(c) Nokia\n";
    sw.bytes.assign(line.begin(), line.end());
    guestkit::rom_options options;
    options.first_generation = true;
    options.rom_base = 0x50000000u;
    options.epoc81b_or_later = false;
    const auto image = guestkit::write_rom({sw}, options).bytes;
    write(root / "firmware" / "phone.rom", std::string(image.begin(), image.end()));

    test::log_capture logs;
    emulator emu;
    ASSERT_TRUE(emu.bring_up(root.string()));
    ASSERT_EQ(emu.device_count(), 0u);
    // Reports failure although the device itself was installed, as the count on the next line
    // shows.
    EXPECT_FALSE(emu.install_device_if_needed((root / "firmware").string()));
    EXPECT_EQ(emu.device_count(), 1u);
    EXPECT_TRUE(logs.logged("error", "The installed device could not be saved to devices.yml")) << logs.text();
    emu.shut_down();
}

TEST(device_choice, content_picks_the_device_that_runs_it_best) {
    REQUIRE_GUEST_PROGRAMS();
    launch_world lw({guestkit::device_variant("epoc94", "epoc93fp1", "SYN-93", "Synthetic 9.3"),
        guestkit::device_variant("epoc80", "epoc6", "SYN-6A", "Phone A"),
        guestkit::device_variant("epoc80", "epoc6", "SYN-6B", "N-Gage B")});
    ASSERT_TRUE(lw.ready) << lw.logs.text();
    // The world's own device and the three added above.
    ASSERT_EQ(lw.emu.device_count(), 4u);
    const fs::path d = lw.data("in");
    write(d / "v9.sisx", sis_v9(1));
    write(d / "old.sis", sis_old(1));
    write(d / "stub.sis", le32(0x0000000D) + std::string(12, '\0'));
    write(d / "app.tavrin", "uid: 1\n");
    // Left empty: being a folder is enough to be taken for card content when a device is chosen.
    fs::create_directories(d / "card");
    struct row {
        std::string content;
        const char *code; // the current device afterwards
        const char *info;
    };
    // The rows depend on their order, each starting from the device the one before left. The first
    // moves from SYN-94, which scores 1, to SYN-93 with 3; the card then prefers N-Gage B with 3
    // to Phone A with 2. The last file does not exist, so its name alone decides.
    const row rows[] = {
        {(d / "v9.sisx").string(), "SYN-93", "Device Automatic: Synthetic 9.3 (SYN-93)"},
        {(d / "card").string(), "SYN-6B", "Device Automatic: N-Gage B (SYN-6B)"},
        {(d / "stub.sis").string(), "SYN-6B", nullptr},
        {(d / "app.tavrin").string(), "SYN-6B", nullptr},
        {(d / "old.sis").string(), "SYN-6B", nullptr}, // already the best: no reset
        {(d / "game.n-gage").string(), "SYN-93", "Device Automatic: Synthetic 9.3 (SYN-93)"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.content);
        // Holds the index of the device in use before the choice, to show below that it did not
        // change.
        const auto resets = lw.emu.sys->get_device_manager()->get_current_index();
        lw.emu.pick_device_for(r.content);
        ASSERT_NE(lw.current(), nullptr);
        EXPECT_EQ(lw.current()->firmware_code, r.code);
        const auto messages = lw.logs.messages("info");
        if (r.info) {
            // The newest message is checked, so an equal one from an earlier row cannot satisfy
            // it.
            EXPECT_EQ(messages.back(), r.info);
            // The choice is written to the configuration as well as to the device manager, and the
            // two have to agree.
            EXPECT_EQ(lw.w.conf.device, lw.emu.sys->get_device_manager()->get_current_index());
        } else {
            EXPECT_EQ(lw.emu.sys->get_device_manager()->get_current_index(), resets);
        }
    }
}

TEST(device_choice, no_device_for_the_content_keeps_the_current_one) {
    REQUIRE_GUEST_PROGRAMS();
    launch_world lw;
    ASSERT_TRUE(lw.ready) << lw.logs.text();
    fs::create_directories(lw.data("card"));
    // The one installed device runs epoc94, which scores zero for old content, so no device
    // qualifies.
    lw.emu.pick_device_for(lw.data("card").string());
    EXPECT_EQ(lw.current()->firmware_code, "SYN-94");
    EXPECT_TRUE(lw.logs.logged("warning",
        "Device Automatic: no installed device runs N-Gage 1.0 / Symbian 6-8 content, keeping the current one"));
}

TEST(device_choice, every_fixture_package_is_classified) {
    const fs::path folder = fs::path(TAVRIN_FIXTURES_DIR) / "sis";
    if (!fs::is_directory(folder)) {
        GTEST_SKIP() << "no fixture folder " << folder;
    }
    REQUIRE_GUEST_PROGRAMS();
    launch_world lw({guestkit::device_variant("epoc94", "epoc93fp1", "SYN-93", "Synthetic 9.3"),
        guestkit::device_variant("epoc80", "epoc6", "SYN-6B", "N-Gage B")});
    ASSERT_TRUE(lw.ready) << lw.logs.text();
    int seen[3] = {};
    for (const auto &entry : fs::directory_iterator(folder)) {
        const std::string path = entry.path().string();
        SCOPED_TRACE(path);
        std::string head = read(entry.path()).substr(0, 12);
        // Short files are filled up with zeros, because comparing from offset 8 throws when the
        // string is shorter than that.
        head.resize(12, '\0');
        // Symbian 9 files start with their mark; the old format names itself
        // at offset 8; the rest are controller-only stubs.
        const content_class expected = head.compare(0, 4, le32(0x10201A7A)) == 0 ? content_class::symbian9
            : head.compare(8, 4, le32(0x10000419)) == 0                        ? content_class::old
                                                                               : content_class::unknown;
        EXPECT_EQ(classify_content(path), expected);
        // A copy of the code, taken before the choice can replace the current device. It has to
        // outlive the pointer taken from it below.
        const std::string before = lw.current()->firmware_code;
        lw.emu.pick_device_for(path);
        const char *wanted = expected == content_class::symbian9 ? "SYN-93"
            : expected == content_class::old                     ? "SYN-6B"
                                                                 : before.c_str();
        EXPECT_EQ(lw.current()->firmware_code, wanted);
        // Counts the files of each kind by the value of the enumeration, so that the checks after
        // the loop can tell a kind without files.
        seen[static_cast<int>(expected)]++;
    }
    // The folder holds all three kinds.
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[1], 0);
    EXPECT_GT(seen[2], 0);
}

TEST(game_card, only_cards_are_prepared_and_a_remembered_one_is_not_copied_again) {
    REQUIRE_GUEST_PROGRAMS();
    launch_world lw;
    ASSERT_TRUE(lw.ready) << lw.logs.text();
    const fs::path card = lw.data("in/card");
    // The folder and the file have different names, so the card is read but no game is found on
    // it.
    write(card / "system/apps/Game/Other.app", "x");
    EXPECT_FALSE(lw.emu.prepare_game_card("content://x/card.zip"));
    EXPECT_FALSE(lw.emu.prepare_game_card(lw.data("in/app.tavrin").string()));
    EXPECT_FALSE(lw.emu.prepare_game_card(card.string()));
    EXPECT_TRUE(lw.logs.logged("error",
        card.string() + " holds no system\\apps\\<game>\\<game>.app: not an N-Gage game card"));
    EXPECT_FALSE(lw.emu.load_content(card.string()));
    EXPECT_TRUE(lw.logs.logged("error", card.string() + " is not an installed game card"));

    // Remembered: nothing is copied, and the launch finds its UID.
    lw.install_app(0xE0002002, "game.exe");
    // Entered by hand without any copying, so that the next call can succeed through the index
    // alone.
    lw.emu.remember_uid(card.string(), 0xE0002002);
    EXPECT_TRUE(lw.emu.prepare_game_card(card.string()));
    EXPECT_FALSE(lw.logs.contains("Copying the game card"));
    // The missing folder confirms what the log says: nothing was written to drive E.
    EXPECT_FALSE(fs::exists(lw.data("drives/e/system")));
    EXPECT_TRUE(lw.emu.load_content(card.string())) << lw.logs.text();
}

// On a device with isolated drives the card goes to the device's own E:, and
// its game is looked up there.
TEST(game_card, a_device_with_isolated_drives_finds_the_card_on_its_own_e) {
    const fs::path generator = fs::path(TAVRIN_SOURCE_ROOT) / "tests/cards/card_gen.py";
    if (std::system("python3 -c '' 2>/dev/null") != 0) {
        GTEST_SKIP() << "python3 is not installed: it writes the cards";
    }
    REQUIRE_GUEST_PROGRAMS();
    launch_world lw({}, true);
    ASSERT_TRUE(lw.ready) << lw.logs.text();
    // Confirms that changing the text of devices.yml reached the device; otherwise the rest would
    // test the shared drive.
    ASSERT_TRUE(lw.current()->isolated_drives);
    const fs::path cards = lw.data("cards");
    ASSERT_TRUE(lw.write_cards(generator, cards, 0xE0003003));
    const std::string content = (cards / "folder/two_builds").string();
    EXPECT_TRUE(lw.emu.prepare_game_card(content)) << lw.logs.text();
    EXPECT_EQ(lw.emu.remembered_uid(content), 0xE0003003u);
    // The shared folder of drive E stays without the card's files, as they went to the device's
    // own.
    EXPECT_FALSE(fs::exists(lw.data("drives/e/system")));
}

TEST(game_card, a_card_is_copied_once_and_its_game_remembered) {
    const fs::path generator = fs::path(TAVRIN_SOURCE_ROOT) / "tests/cards/card_gen.py";
    if (std::system("python3 -c '' 2>/dev/null") != 0) {
        GTEST_SKIP() << "python3 is not installed: it writes the cards";
    }
    ASSERT_TRUE(fs::exists(generator)) << generator;
    REQUIRE_GUEST_PROGRAMS();
    launch_world lw;
    ASSERT_TRUE(lw.ready) << lw.logs.text();
    const fs::path cards = lw.data("cards");
    ASSERT_TRUE(lw.write_cards(generator, cards, 0xE0003003));
    // The same steps run for a folder, a zip and a rar archive. All the cards carry the same game
    // UID but have their own paths, so each has its own entry in the index.
    for (const std::string card : {"folder/two_builds", "zip/two_builds.zip", "rar/upper.rar"}) {
        SCOPED_TRACE(card);
        const std::string content = (cards / card).string();
        ASSERT_TRUE(lw.emu.prepare_game_card(content)) << lw.logs.text();
        EXPECT_TRUE(lw.logs.logged("info", "Copying the game card " + content + " onto drive E"));
        EXPECT_EQ(lw.emu.remembered_uid(content), 0xE0003003u);

        // The second load copies nothing.
        std::map<std::string, fs::file_time_type> stamps;
        // Every entry on drive E is set two hours back and noted, so that a file written again
        // would stand out by its time.
        const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
        for (const auto &entry : fs::recursive_directory_iterator(lw.data("drives/e"))) {
            fs::last_write_time(entry.path(), old);
            stamps[entry.path().string()] = old;
        }
        const std::size_t copies = lw.logs.messages("info").size();
        EXPECT_TRUE(lw.emu.prepare_game_card(content));
        // No new message at all, which rules out an announced copy; the times below rule out a
        // silent one.
        EXPECT_EQ(lw.logs.messages("info").size(), copies);
        for (const auto &[path, stamp] : stamps) {
            EXPECT_EQ(fs::last_write_time(path), stamp) << path;
        }
    }
    // Of a card's games the first in entry order with its .aif on E: names it.
    EXPECT_TRUE(lw.logs.logged("info", "Game card installed: GAME (e0003003)"));
    int installed = 0;
    for (const auto &m : lw.logs.messages("info")) {
        // Adds one for each message that begins with this text, since searching backwards from
        // position 0 can match nowhere else.
        installed += m.rfind("Game card installed: ", 0) == 0;
    }
    // One for each card: the repeated loads returned without announcing an installation.
    EXPECT_EQ(installed, 3);
    // The card's Browser is tried after its games, wherever it is listed.
    for (const auto &m : lw.logs.messages("info")) {
        EXPECT_NE(m.rfind("Game card installed: Browser", 0), 0u) << m;
    }

    // A card without a game gives no UID and is not remembered.
    const std::string no_apps = (cards / "folder/no_apps").string();
    EXPECT_FALSE(lw.emu.prepare_game_card(no_apps));
    EXPECT_EQ(lw.emu.remembered_uid(no_apps), 0u);
}

// From 9.4 on the bring-up puts the built-in goommonitor.dll over the
// firmware's and keeps the firmware's as ".bak", once: a later bring-up
// over the same drive never takes the backup for a firmware file. An older
// device keeps its own.
TEST(bring_up, the_built_in_monitor_library_replaces_the_firmware_s_from_9_4_keeping_it_once) {
    REQUIRE_GUEST_PROGRAMS();
    struct row {
        const char *platver;
        bool replaced;
    };
    // One version from each side of the boundary: epoc94 gets the library, epoc93fp2 does not.
    for (const row r : {row{"epoc94", true}, row{"epoc93fp2", false}}) {
        SCOPED_TRACE(r.platver);
        launch_world lw({guestkit::device_variant("epoc94", r.platver, "SYN-GM", "Synthetic monitor")});
        ASSERT_TRUE(lw.ready) << lw.logs.text();
        // The added device comes after the world's own, at index 1.
        ASSERT_TRUE(lw.emu.sys->set_device(1)) << lw.logs.text();
        // Unpacks the built-in libraries into the patch folder, where the expected bytes are read
        // from further down.
        lw.emu.unpack_resources();
        lw.emu.conf.data_storage = host_path(lw.w.dir.path());
        // The device's folder below drive Z is its firmware code in lower case.
        const fs::path rom_file = lw.data("drives/z/syn-gm/sys/bin/goommonitor.dll");
        const fs::path backup = rom_file.string() + ".bak";
        const std::string firmware = "the firmware's own monitor library";
        write(rom_file, firmware);
        const std::string built = read(lw.data("patch/goommonitor_general.dll"));
        ASSERT_FALSE(built.empty());

        for (int bring_up = 0; bring_up < 2; ++bring_up) {
            SCOPED_TRACE(bring_up);
            // Clearing the flag lets the same emulator go through the final steps a second time,
            // over the files the first pass left.
            lw.emu.brought_up = false;
            lw.emu.finish_bring_up();
            ASSERT_TRUE(lw.emu.brought_up) << lw.logs.text();
            if (r.replaced) {
                EXPECT_EQ(read(rom_file), built);
                // After the second pass this still has to be the firmware's text: a backup made
                // again from the replaced file would hold the built-in library and lose the
                // firmware's.
                EXPECT_EQ(read(backup), firmware);
            } else {
                EXPECT_EQ(read(rom_file), firmware);
                EXPECT_FALSE(fs::exists(backup));
            }
        }
    }
}
