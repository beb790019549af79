// N-Gage 1.0 game cards going onto E: through the system, as folders and as
// zip, 7z and rar archives from tests/cards/card_gen.py, with the real AIF
// reader; and the same cards unpacked and mounted as a drive.
#include <services/applist/aif.h>

#include <system/epoc/ngage_card.h>
#include <system/neighbours.h>
#include <system/system.h>

#include <config/config.h>
#include <guestkit/e32.h>
#include <support/config_test_support.h>
#include <support/log_capture.h>
#include <vfs/vfs.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// The two strings are joined without a separator, so TAVRIN_SOURCE_ROOT has to end in a slash.
const std::string generator = std::string(TAVRIN_SOURCE_ROOT) + "tests/cards/card_gen.py";
// Where the generator's hostile entries point.
const std::string absolute_escape = "/tmp/tavrin_card_abs_escape.txt";

// The link itself is examined, not its target, so a dangling link still counts as present. A path
// that cannot be examined counts as absent instead of throwing.
bool exists_here(const std::string &path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// The cards, generated once for the program.
class cards {
    std::string root_;
    // Reasons are kept as text because a constructor cannot skip or fail a test; REQUIRE_CARDS
    // turns them into a skip or a failure inside each test.
    std::string skip_;
    std::string failure_;

public:
    cards() {
        // Missing tools are a property of the host and lead to a skip, while a later set-up error
        // is kept apart as a failure.
        if (std::system("python3 -c pass >/dev/null 2>&1") != 0 || std::system("bsdtar --version >/dev/null 2>&1") != 0) {
            skip_ = "python3 and bsdtar (libarchive-tools) are needed to write the cards";
            return;
        }
        std::string templ = (fs::temp_directory_path() / "tavrin_cards_XXXXXX").string();
        // mkdtemp overwrites the X characters in place, so it needs the writable string, and templ
        // holds the real folder name afterwards.
        if (!::mkdtemp(templ.data())) {
            failure_ = "no scratch folder in " + fs::temp_directory_path().string();
            return;
        }
        // Set only once the folder exists: the destructor deletes whatever root_ names, and an
        // empty root_ tells it to delete nothing.
        root_ = templ;
        // A loadable image for every build meant to load: a first-generation
        // application that only returns.
        guestkit::e32_content app;
        app.uid1 = 0x1000007A;
        app.uid2 = 0x100039CE;
        app.uid3 = 0x10001002;
        // These are the little-endian bytes of the ARM word 0xE12FFF1E.
        app.code = {0x1E, 0xFF, 0x2F, 0xE1}; // bx lr
        app.entry = app.code_base;
        guestkit::e32_options options;
        options.layout = guestkit::e32_layout::first;
        const auto image = guestkit::write_e32(app, options).bytes;
        const std::string e32 = root_ + "/game.e32";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the generator opens the file.
        std::ofstream(e32, std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
        generated = test::run_python(generator, {root_ + "/out", e32}).has_value();
    }
    ~cards() {
        if (!root_.empty()) {
            // The error code overload keeps a failed removal from throwing out of a destructor at
            // program exit.
            std::error_code ec;
            fs::remove_all(root_, ec);
        }
    }

    bool generated = false;
    const std::string &skip_reason() const { return skip_; }
    // A set-up that went wrong: the tests fail with it.
    const std::string &failure() const { return failure_; }

    // kind: folder, zip, 7z or rar.
    std::string card(const std::string &kind, const std::string &name) const {
        // card("zip", "upper") gives root_/out/zip/upper.zip, while card("folder", "upper") gives
        // root_/out/folder/upper, with no extension.
        return root_ + "/out/" + kind + "/" + name + (kind == "folder" ? "" : "." + kind);
    }
};

const cards &the_cards() {
    // Built on the first call and destroyed at program exit, so a run that selects none of these
    // tests does not start the generator. The cards are shared between tests: one that has to
    // change a card works on a copy.
    static const cards c;
    return c;
}

// A macro because GTEST_SKIP and ASSERT return from the function they stand in; inside a helper
// they would leave just the helper and the test would run on. The skip comes first, since
// generated is also false when the tools are missing.
#define REQUIRE_CARDS()                                                            \
    do {                                                                           \
        if (!the_cards().skip_reason().empty()) {                                  \
            GTEST_SKIP() << the_cards().skip_reason();                             \
        }                                                                          \
        ASSERT_EQ(the_cards().failure(), "");                                      \
        ASSERT_TRUE(the_cards().generated) << "card_gen.py failed";                \
    } while (0)

struct report {
    u64 current;
    u64 maximum;
};

// A started system over a data directory whose E: is its drives/e, with the
// application list's AIF reader; sentinels in and beside the data directory.
struct card_world {
    test::data_dir dir;
    test::log_capture log;
    // The system receives conf and neighbours by pointer. Both are declared before sys, so they
    // are destroyed after it; keep that order.
    config::state conf;
    system_neighbours neighbours;
    std::unique_ptr<tavrin::system> sys;
    // Names and reports pile up over all installs in one world, so a test that checks them exactly
    // needs a fresh world for each card.
    std::vector<std::string> names;
    std::vector<report> reports;

    // Without mount_e the host folder drives/e still exists but no drive E: is mounted, so a test
    // can check that nothing was written there. Without with_cache the system gets an empty cache
    // folder path.
    explicit card_world(bool mount_e = true, bool with_cache = true) {
        fs::create_directories(data("drives/e"));
        test::write_text(dir.file("sentinel.txt"), "keep");
        test::write_text(data("sentinel.txt"), "keep");
        conf.data_storage = host_path(data(""));
        neighbours.read_aif_registration = [](common::ro_stream &stream, apa_app_registry &reg, drive_number drive,
                                               language lang) {
            return read_registeration_info_aif(stream, reg, drive, lang);
        };
        system_create_components comps;
        comps.conf = &conf;
        comps.cache_folder = with_cache ? data("cache/") : std::string();
        comps.neighbours = &neighbours;
        sys = std::make_unique<tavrin::system>(comps);
        sys->startup();
        if (mount_e) {
            sys->mount(drive_e, drive_media::physical, data("drives/e/"), 0x20);
        }
    }

    std::string data(const std::string &relative) const { return dir.file("data/" + relative); }
    // The host path behind a file on E:. Installed names arrive in lower case, so on a
    // case-sensitive host the path asked for must be lower case too.
    std::string e(const std::string &relative) const { return data("drives/e/" + relative); }

    int install(const std::string &card) {
        return sys->install_ngage_game_card(
            card, [this](std::string name) { names.push_back(std::move(name)); },
            [this](u64 current, u64 maximum) { reports.push_back({current, maximum}); });
    }

    bool sentinels_kept() const {
        // A missing sentinel fails as well as a changed one, because an absent text does not equal
        // "keep". Checking the contents catches a write through a link, and the escape paths catch
        // new files one level above the data directory, in it, and at the absolute path.
        return test::read_text(dir.file("sentinel.txt")) == "keep" && test::read_text(data("sentinel.txt")) == "keep" &&
               !exists_here(dir.file("escape.txt")) && !exists_here(data("escape.txt")) &&
               !exists_here(absolute_escape);
    }
};

const std::vector<std::string> all_kinds = {"folder", "zip", "7z", "rar"};
// For tests of unpacking and of mount_game_zip, where a folder card has no part.
const std::vector<std::string> archive_kinds = {"zip", "7z", "rar"};

// The reports never go back, stay on one scale and end at the scale; every
// wanted value is among them.
void expect_progress(const std::vector<report> &reports, u64 scale, const std::vector<u64> &wanted,
    const std::string &what) {
    // Stops the helper before back() is called on an empty vector. It returns from this helper
    // alone; the calling test carries on.
    ASSERT_FALSE(reports.empty()) << what;
    u64 last = 0;
    for (const report &r : reports) {
        EXPECT_EQ(r.maximum, scale) << what;
        // Equal neighbours are allowed, so the same value may be reported twice in a row.
        EXPECT_GE(r.current, last) << what;
        EXPECT_LE(r.current, scale) << what;
        last = r.current;
    }
    EXPECT_EQ(reports.back().current, scale) << what;
    for (u64 v : wanted) {
        bool seen = false;
        for (const report &r : reports) {
            seen = seen || r.current == v;
        }
        EXPECT_TRUE(seen) << what << ": no report at " << v;
    }
}

// Between lo and hi exclusive: a copy reported its progress inside its share.
bool reported_inside(const std::vector<report> &reports, u64 lo, u64 hi) {
    // Both ends are excluded: for 0 and 100, a report of 40 counts but one of exactly 100 does
    // not, so a copy that reports just its completion is not enough.
    for (const report &r : reports) {
        if (r.current > lo && r.current < hi) {
            return true;
        }
    }
    return false;
}

TEST(ngage_card, a_two_build_card_runs_the_loadable_variant_and_hides_the_other) {
    REQUIRE_CARDS();
    for (const auto &kind : all_kinds) {
        for (const bool variant_loads : {true, false}) {
            const std::string what = kind + (variant_loads ? " two_builds" : " bad_variant");
            card_world w;
            ASSERT_EQ(w.install(the_cards().card(kind, variant_loads ? "two_builds" : "bad_variant")), 0) << what;
            ASSERT_EQ(w.names, std::vector<std::string>{variant_loads ? "Game Fast" : "Game"}) << what;
            // Compared with a bool rather than expected outright, so the good card also has to
            // install without this warning.
            EXPECT_EQ(w.log.logged("warning", "Game_1 is not a loadable image, running the Game build instead"),
                !variant_loads)
                << what;

            // Names arrive lower case; both builds' files stay, one registration.
            EXPECT_EQ(exists_here(w.e("system/apps/game_1/game_1.aif")), variant_loads) << what;
            EXPECT_EQ(exists_here(w.e("system/apps/game/game.aif")), !variant_loads) << what;
            // Hiding a build's registration must not touch other applications on the card.
            EXPECT_TRUE(exists_here(w.e("system/apps/browser/browser.aif"))) << what;
            for (const char *file : {"system/apps/game/game.app", "system/apps/game/game.dat",
                     "system/apps/game_1/game_1.app", "system/apps/game_1/game_1.dat", "readme.txt",
                     "system/libs/cardlib.dll"}) {
                EXPECT_TRUE(exists_here(w.e(file))) << what << ": " << file;
            }
            // libs and programs also land in the base build's folder.
            EXPECT_EQ(test::read_text(w.e("system/apps/game/more/inner.dll")), "inner library") << what;
            EXPECT_TRUE(exists_here(w.e("system/apps/game/cardlib.dll"))) << what;
            EXPECT_TRUE(exists_here(w.e("system/apps/game/helper.exe"))) << what;
            // The extra copy goes to the base build's folder even when Game_1 is the build that
            // runs.
            EXPECT_FALSE(exists_here(w.e("system/apps/game_1/helper.exe"))) << what;

            if (kind == "folder") {
                // On a folder card the first stage fills 0 to 100 and two further stages take 50
                // each, ending at 150 and 200.
                expect_progress(w.reports, 200, {100, 150, 200}, what);
                EXPECT_TRUE(reported_inside(w.reports, 0, 100)) << what;
                EXPECT_TRUE(reported_inside(w.reports, 100, 150)) << what;
                EXPECT_TRUE(reported_inside(w.reports, 150, 200)) << what;
            } else {
                // Unpacking takes the first half, the folder's 100 and 150 of 200 the rest.
                expect_progress(w.reports, 1000, {750, 875, 1000}, what);
                // The folder's 200 steps are squeezed into the upper 500 of 1000: 100 becomes 500
                // + 100 * 500 / 200 = 750, 150 becomes 875 and 200 becomes 1000.
                EXPECT_TRUE(reported_inside(w.reports, 0, 500)) << what;
                EXPECT_FALSE(exists_here(w.data("cache/ngagecard"))) << what;
            }
            EXPECT_TRUE(w.sentinels_kept()) << what;
        }
    }
}

TEST(ngage_card, which_game_a_card_holds) {
    REQUIRE_CARDS();
    struct row {
        std::string card;
        // The expected answer of install. Besides the codes in this table, other tests expect 5
        // when E: is not mounted, when there is no cache folder and when unpacking fails.
        int code;
        std::string name;       // the caption handed over, empty for none
        std::string registered; // an .aif that must be on E: afterwards
    };
    const std::vector<row> rows = {
        {"game_and_demo", 2, "", ""},
        {"game_and_demo_one", 0, "Game", "system/apps/game/game.aif"},
        // GAME with game.app and Game.Aif, below System/Apps.
        {"upper", 0, "Upper Game", "system/apps/game/game.aif"},
        // A lone game is not asked for an application file.
        {"aif_only", 0, "Lone Game", "system/apps/game/game.aif"},
        {"no_aif", 3, "", ""},
        {"bad_aif", 4, "", ""},
        {"no_apps", 1, "", ""},
    };
    for (const auto &kind : all_kinds) {
        for (const row &r : rows) {
            const std::string what = kind + " " + r.card;
            card_world w;
            EXPECT_EQ(w.install(the_cards().card(kind, r.card)), r.code) << what;
            // An empty name in the row means that the callback was not called at all, not that it
            // was handed an empty caption.
            EXPECT_EQ(w.names, r.name.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.name})
                << what;
            if (!r.registered.empty()) {
                EXPECT_TRUE(exists_here(w.e(r.registered))) << what;
            } else {
                // The whole folder has to be absent, so a card must be judged before its first
                // file is copied.
                EXPECT_FALSE(exists_here(w.e("system/apps"))) << what << ": copied though refused";
            }
            EXPECT_FALSE(exists_here(w.data("cache/ngagecard"))) << what;
        }
    }
}

TEST(ngage_card, a_card_with_programs_only_reports_on_two_hundred) {
    REQUIRE_CARDS();
    card_world w;
    ASSERT_EQ(w.install(the_cards().card("folder", "programs_only")), 0);
    // With a single stage after the first, that stage takes all of 100 to 200 instead of a 50-step
    // share, so 150 is not asked for.
    expect_progress(w.reports, 200, {100, 200}, "programs_only");
    EXPECT_TRUE(reported_inside(w.reports, 100, 200));
    EXPECT_TRUE(exists_here(w.e("system/apps/game/helper.exe")));
}

TEST(ngage_card, an_archive_is_unpacked_from_its_root_only) {
    REQUIRE_CARDS();
    for (const auto &kind : archive_kinds) {
        card_world w;
        ASSERT_EQ(w.install(the_cards().card(kind, "prefixed")), 0) << kind;
        EXPECT_EQ(w.names, std::vector<std::string>{"Game Fast"}) << kind;
        EXPECT_TRUE(exists_here(w.e("system/apps/game_1/game_1.app"))) << kind;
        // A second system/apps deeper in the card is ordinary content: it keeps its path below the
        // root and is not taken for the root itself.
        EXPECT_TRUE(exists_here(w.e("extra/system/apps/other/other.app"))) << kind;
        EXPECT_FALSE(exists_here(w.e("game"))) << kind << ": the prefix was kept";
        EXPECT_FALSE(exists_here(w.e("outside"))) << kind << ": an entry outside the root was unpacked";
        EXPECT_FALSE(exists_here(w.data("cache/ngagecard"))) << kind;

        // The marker only inside a name is no card.
        card_world none;
        EXPECT_EQ(none.install(the_cards().card(kind, "mysystem")), 1) << kind;
        EXPECT_TRUE(none.names.empty()) << kind;
    }
}

TEST(ngage_card, without_e_the_name_is_given_and_nothing_copied) {
    REQUIRE_CARDS();
    for (const auto &kind : all_kinds) {
        card_world w(false);
        EXPECT_EQ(w.install(the_cards().card(kind, "two_builds")), 5) << kind;
        // The caption is handed over before the missing drive is found out, so a caller may
        // receive a name and still get a failure code.
        EXPECT_EQ(w.names, std::vector<std::string>{"Game Fast"}) << kind;
        EXPECT_TRUE(test::list_names(w.e("")).empty()) << kind;
        EXPECT_FALSE(exists_here(w.data("cache/ngagecard"))) << kind;
    }
}

TEST(ngage_card, without_a_cache_folder_archives_are_refused_not_unpacked_in_the_current_directory) {
    REQUIRE_CARDS();
    card_world w(true, false);
    // An empty cache path followed by a relative folder name would point below the current
    // directory. The test therefore moves into an empty folder and checks that it stays empty.
    const std::string cwd = w.dir.file("cwd");
    fs::create_directories(cwd);
    test::scoped_current_directory here(cwd);
    EXPECT_EQ(w.install(the_cards().card("zip", "two_builds")), 5);
    EXPECT_EQ(w.sys->mount_game_zip(drive_f, drive_media::physical, the_cards().card("zip", "two_builds"), 0, {}, {}),
        3);
    EXPECT_TRUE(test::list_names(cwd).empty());
    // A folder card needs no unpacking.
    EXPECT_EQ(w.install(the_cards().card("folder", "two_builds")), 0);
}

TEST(ngage_card, hostile_archives_are_refused_and_write_nothing_outside) {
    REQUIRE_CARDS();
    for (const auto &kind : archive_kinds) {
        for (const char *card : {"hostile_dotdot", "hostile_absolute", "hostile_link"}) {
            const std::string what = kind + " " + card;
            card_world w;
            EXPECT_EQ(w.install(the_cards().card(kind, card)), 5) << what;
            // The answer 5 has several causes, so the log line is what ties this refusal to the
            // unpacking.
            EXPECT_TRUE(w.log.contains("Unable to unpack the N-Gage game card archive")) << what;
            EXPECT_TRUE(w.sentinels_kept()) << what;
            // The link itself must not arrive either; exists_here would notice it even if its
            // target were missing.
            EXPECT_FALSE(exists_here(w.e("system/apps/game/escape.lnk"))) << what;
            EXPECT_FALSE(exists_here(w.data("cache/ngagecard"))) << what;

            // The same archive goes through the mounting path, which unpacks into cache/temp
            // rather than cache/ngagecard. F: is used because E: is already mounted in this world.
            EXPECT_EQ(w.sys->mount_game_zip(drive_f, drive_media::physical, the_cards().card(kind, card), 0, {}, {}),
                3)
                << what;
            EXPECT_FALSE(exists_here(w.data("cache/temp"))) << what;
            EXPECT_TRUE(w.sentinels_kept()) << what;
        }
    }
}

TEST(ngage_card, a_folder_card_walk_and_copy_never_follow_links) {
    REQUIRE_CARDS();
    card_world w;
    const std::string card = w.dir.file("card");
    // The links are added to a private copy, since the generated card is shared with the other
    // tests.
    fs::copy(the_cards().card("folder", "two_builds"), card, fs::copy_options::recursive);
    // A third game behind a link would make the card ambiguous.
    const std::string elsewhere = w.dir.file("elsewhere/Linked");
    fs::create_directories(elsewhere);
    fs::copy(the_cards().card("folder", "two_builds") + "/system/apps/Game", elsewhere, fs::copy_options::recursive);
    // The files are renamed to match their folder, so that Linked would pass for a proper game if
    // the walk entered it.
    fs::rename(elsewhere + "/Game.app", elsewhere + "/Linked.app");
    fs::rename(elsewhere + "/Game.aif", elsewhere + "/Linked.aif");
    fs::create_directory_symlink(elsewhere, card + "/system/apps/Linked");
    // Had the copy followed this link, a file with the sentinel's contents would appear on E:
    // under the link's name.
    fs::create_symlink(w.dir.file("sentinel.txt"), card + "/system/apps/Game/escape.lnk");

    ASSERT_EQ(w.install(card), 0);
    EXPECT_EQ(w.names, std::vector<std::string>{"Game Fast"});
    EXPECT_FALSE(exists_here(w.e("system/apps/linked")));
    EXPECT_FALSE(exists_here(w.e("system/apps/game/escape.lnk")));
    EXPECT_TRUE(w.sentinels_kept());
}

TEST(ngage_card, a_mounted_card_names_its_game_on_e) {
    REQUIRE_CARDS();
    for (const auto &kind : archive_kinds) {
        // E: is left unmounted here because mount_game_zip has to mount it itself.
        card_world w(false);
        std::vector<report> reports;
        ASSERT_EQ(w.sys->mount_game_zip(drive_e, drive_media::physical, the_cards().card(kind, "prefixed"), 0,
                      [&](u64 done, u64 total) { reports.push_back({done, total}); }, {}),
            0)
            << kind;
        EXPECT_FALSE(reports.empty()) << kind;
        const auto e = w.sys->get_io_system()->get_drive_entry(drive_e);
        ASSERT_TRUE(e.has_value()) << kind;
        // The same bit that card_world passes for its own E:. The mask leaves the other flags
        // unchecked.
        EXPECT_EQ(e->flags & 0x20, 0x20u) << kind;
        EXPECT_FALSE(exists_here(w.data("cache/temp/Outside"))) << kind;

        apa_app_registry reg;
        ASSERT_TRUE(w.sys->get_ngage_game_info_mounted(reg)) << kind;
        EXPECT_EQ(reg.uid, 0x10001002u) << kind;
        EXPECT_EQ(reg.caption, u"Game Fast") << kind;
        // Unlike an installed card, a mounted one keeps the spelling of the archive, so the path
        // has Game_1 with a capital.
        EXPECT_EQ(reg.full_name, u"E:\\system\\apps\\Game_1\\Game_1.app") << kind;

        // A second mount replaces the first card's files.
        ASSERT_EQ(w.sys->mount_game_zip(drive_e, drive_media::physical, the_cards().card(kind, "upper"), 0, {}, {}),
            0)
            << kind;
        // The upper card spells its folder System, so on a case-sensitive host a lower-case system
        // could only be left over from the first card.
        EXPECT_FALSE(exists_here(w.data("cache/temp/system"))) << kind;
        // An archive without the marker at a component boundary gives 2 here, where install
        // answers 1 for the same card.
        EXPECT_EQ(w.sys->mount_game_zip(drive_e, drive_media::physical, the_cards().card(kind, "mysystem"), 0, {}, {}),
            2)
            << kind;
    }
    card_world w(false);
    // A plain text file stands for something that is not an archive and gives 1. With nothing
    // mounted on E:, the lookup below has to report false.
    EXPECT_EQ(w.sys->mount_game_zip(drive_e, drive_media::physical, w.dir.file("sentinel.txt"), 0, {}, {}), 1);
    apa_app_registry reg;
    EXPECT_FALSE(w.sys->get_ngage_game_info_mounted(reg));
}

// A drive that cannot take the card (E: is mounted on its own folder) is no
// success: the answer is 4 and the unpack folder goes, where it answered 0.
TEST(ngage_card, a_card_that_cannot_be_mounted_is_refused) {
    REQUIRE_CARDS();
    card_world w;
    EXPECT_EQ(w.sys->mount_game_zip(drive_e, drive_media::physical, the_cards().card("zip", "prefixed"), 0, {}, {}),
        4);
    EXPECT_TRUE(w.log.contains("Unable to mount the unpacked game card"));
    EXPECT_FALSE(exists_here(w.data("cache/temp")));
    const auto e = w.sys->get_io_system()->get_drive_entry(drive_e);
    ASSERT_TRUE(e.has_value());
    // rfind with position 0 is a starts-with test: E: must still be backed by its own folder after
    // the refused mount.
    EXPECT_EQ(e->real_path.string().rfind(w.data("drives/e"), 0), 0u);
}

TEST(ngage_card, the_root_of_a_card_is_the_shortest_prefix_of_the_marker) {
    struct row {
        std::vector<std::string> paths;
        std::string marker;
        bool found;
        // The root as spelled in the entry, with its trailing slash. The marker is matched without
        // regard to case, but the result is not lowered.
        std::string root;
    };
    // In the third row the candidates are X/Extra/ and X/, and the shorter wins although it is
    // listed later. A/ and B/ tie in length, so the first listed stays. In
    // a/mysystem/apps/system/apps/x.app the match at offset 4 follows a y and is rejected; the one
    // at offset 16 follows a slash and is taken. Card/system fails for want of the marker's final
    // slash.
    const std::vector<row> rows = {
        {{"system/apps/x.app"}, "system/apps/", true, ""},
        {{"Game/System/Apps/x.app"}, "system/apps/", true, "Game/"},
        {{"X/Extra/system/apps/a.app", "X/system/apps/b.app"}, "system/apps/", true, "X/"},
        {{"A/system/apps/a.app", "B/system/apps/b.app"}, "system/apps/", true, "A/"},
        {{"mysystem/apps/a.app"}, "system/apps/", false, ""},
        // A match inside a component is passed over, not the end of the search.
        {{"a/mysystem/apps/system/apps/x.app"}, "system/apps/", true, "a/mysystem/apps/"},
        {{"readme.txt", "Card/System/x.dll"}, "system/", true, "Card/"},
        {{"Card/system"}, "system/", false, ""},
        {{}, "system/", false, ""},
    };
    for (const row &r : rows) {
        std::vector<common::archive_entry_info> entries;
        for (const auto &p : r.paths) {
            entries.push_back({p, 0, false});
        }
        // A recognisable starting value shows that root is left alone when no marker is found.
        std::string root = "untouched";
        EXPECT_EQ(find_archive_root_by_marker(entries, r.marker, root), r.found) << r.paths.size();
        EXPECT_EQ(root, r.found ? r.root : "untouched") << (r.paths.empty() ? "" : r.paths[0]);
    }
}

TEST(ngage_card, the_generated_rar_archives_read_as_rar) {
    REQUIRE_CARDS();
    for (const char *card : {"two_builds", "hostile_link"}) {
        // The listing is written beside the archive in the scratch folder and is removed together
        // with it.
        const std::string listing = the_cards().card("rar", card) + ".list";
        ASSERT_EQ(std::system(("bsdtar -tvf '" + the_cards().card("rar", card) + "' > '" + listing + "' 2>&1").c_str()),
            0)
            << card;
        const auto text = test::read_text(listing);
        ASSERT_TRUE(text.has_value());
        EXPECT_NE(text->find("system/apps/Game_1/Game_1.aif"), std::string::npos) << *text;
        if (std::string(card) == "hostile_link") {
            // Proves that the card really carries the link, so its refusal elsewhere is not down
            // to a badly written archive. From system/apps/game on E:, five steps up pass apps,
            // system, e and drives and reach the data directory, where a sentinel lies.
            EXPECT_NE(text->find("escape.lnk -> ../../../../../sentinel.txt"), std::string::npos) << *text;
        }
    }
}

} // namespace
} // namespace tavrin
