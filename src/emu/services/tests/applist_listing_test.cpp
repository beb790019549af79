// A rescan answers each registration's language variant from the listing of
// its folder and opens it relative to that folder: every folder layout ends
// as the one-by-one look-ups by path end, links and letter case included.
#include "applist_fixtures.h"

#include <services/applist/applist.h>

#include "support/harness.h"

#include <common/cvt.h>
#include <config/config.h>
#include <vfs/vfs.h>

#include <support/config_test_support.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

using namespace tavrin;
namespace fs = std::filesystem;

namespace {

using applist_test::build_files;
using applist_test::have_python;

std::string reg(const std::string &out, u32 uid) {
    return "{\"kind\":\"registration\",\"out\":\"" + out + "\",\"uid3\":" + std::to_string(uid) +
        ",\"app_file\":\"app\",\"localisable\":\"\\\\resource\\\\apps\\\\none_loc\",\"localisable_id\":4098}";
}

// Each listed registration as "uid file name", the name as the list keeps it.
std::map<u32, std::string> listed(applist_server &server) {
    std::map<u32, std::string> out;
    for (const auto &r : server.registration_list()) {
        out[r.uid] = r.rsc_path.filename().utf8();
    }
    return out;
}

struct listing_world {
    test::data_dir dir;
    // Outlives the kernel: the servers it tears down still unhook from it.
    io_system io;
    kernel::test::kernel_harness h{12};

    listing_world() {
        const std::string apps = "drives/c/private/10003a3f/apps/";
        build_files(dir.path(), {
            reg(apps + "a_reg.r01", 0xE0200001), reg(apps + "a_reg.rsc", 0xE0200002),
            reg(apps + "b_reg.r05", 0xE0200003),
            reg(apps + "C_REG.RSC", 0xE0200004),
            reg(apps + "d_reg.rsc", 0xE0200005),
            reg(apps + "e_reg.rsc", 0xE0200006),
            reg(apps + "f_reg.rsc", 0xE0200007), reg(apps + "f_reg.r123", 0xE0200008),
            reg("drives/c/elsewhere/apps/g_reg.rsc", 0xE0200009),
            reg("outside/apps/h_reg.rsc", 0xE020000A),
        });
        const fs::path root(dir.path());
        // A folder named as a variant, and a link named as one.
        fs::create_directories(root / apps / "d_reg.r01");
        fs::create_symlink(root / apps / "e_reg.rsc", root / apps / "e_reg.r01");
        // The import folder through a link inside the drive; E:'s folder
        // through a link out of it.
        fs::create_symlink(root / "drives/c/elsewhere", root / "drives/c/private/10003a3f/import");
        fs::create_directories(root / "drives/e/private");
        fs::create_symlink(root / "outside", root / "drives/e/private/10003a3f");
        auto physical = create_physical_filesystem(epocver::epoc94, "");
        io.add_filesystem(physical);
        EXPECT_TRUE(io.mount_physical_path(drive_c, drive_media::physical, drive_attr_internal,
            host_path(dir.path() + "/drives/c")));
        EXPECT_TRUE(io.mount_physical_path(drive_e, drive_media::physical, drive_attr_removable,
            host_path(dir.path() + "/drives/e")));
    }

    applist_server *server() { return h.kern->create<applist_server>(nullptr); }
};

} // namespace

TEST(applist_listing, a_rescan_finds_the_variants_the_path_lookups_find) {
    if (!have_python()) {
        GTEST_SKIP() << "python3 is not installed";
    }
    listing_world w;
    struct row {
        int language;
        std::map<u32, std::string> want;
    } rows[] = {
        // The language's variant first; then the neutral file; then any
        // variant the folder lists. A folder or a link named as the chosen
        // variant lists nothing for its application.
        {1, {{0xE0200001, "a_reg.r01"}, {0xE0200003, "b_reg.r05"}, {0xE0200004, "C_REG.rsc"},
                {0xE0200007, "f_reg.rsc"}, {0xE0200009, "g_reg.rsc"}}},
        {2, {{0xE0200002, "a_reg.rsc"}, {0xE0200003, "b_reg.r05"}, {0xE0200004, "C_REG.rsc"},
                {0xE0200005, "d_reg.rsc"}, {0xE0200006, "e_reg.rsc"}, {0xE0200007, "f_reg.rsc"},
                {0xE0200009, "g_reg.rsc"}}},
        // Three digits: a name the folder's "*.r??" listing does not show.
        {123, {{0xE0200002, "a_reg.rsc"}, {0xE0200003, "b_reg.r05"}, {0xE0200004, "C_REG.rsc"},
                  {0xE0200005, "d_reg.rsc"}, {0xE0200006, "e_reg.rsc"}, {0xE0200008, "f_reg.r123"},
                  {0xE0200009, "g_reg.rsc"}}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.language);
        w.h.kern->set_current_language(r.language);
        applist_server *scanned = w.server();
        EXPECT_TRUE(scanned->rescan_registries(&w.io));
        EXPECT_EQ(listed(*scanned), r.want);
        EXPECT_FALSE(scanned->rescan_registries(&w.io));
        EXPECT_EQ(listed(*scanned), r.want);

        // The same candidates looked up one by one by path.
        applist_server *by_path = w.server();
        for (const drive_number d : {drive_c, drive_e}) {
            std::vector<guest_path> candidates;
            by_path->rescan_registries_on_drive_newarch(&w.io, d, candidates);
            for (const guest_path &p : candidates) {
                by_path->load_registry(&w.io, p, d, r.language);
            }
        }
        by_path->sort_registry_list();
        EXPECT_EQ(listed(*by_path), r.want);
        const auto a = scanned->registration_list();
        const auto b = by_path->registration_list();
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].rsc_path.text(), b[i].rsc_path.text());
            EXPECT_EQ(a[i].last_rsc_modified, b[i].last_rsc_modified);
            EXPECT_EQ(a[i].land_drive, b[i].land_drive);
        }
    }
}

TEST(applist_listing, a_rescan_sees_a_variant_that_appears_or_goes) {
    if (!have_python()) {
        GTEST_SKIP() << "python3 is not installed";
    }
    listing_world w;
    w.h.kern->set_current_language(1);
    applist_server *server = w.server();
    ASSERT_TRUE(server->rescan_registries(&w.io));
    const std::string apps = w.dir.path() + "/drives/c/private/10003a3f/apps/";
    // C: gains a language file for f and loses a's: the next rescan's
    // listing tells.
    build_files(w.dir.path(), {reg("drives/c/private/10003a3f/apps/f_reg.r01", 0xE020000B)});
    fs::remove(apps + "a_reg.r01");
    EXPECT_TRUE(server->rescan_registries(&w.io));
    const auto now = listed(*server);
    EXPECT_EQ(now.count(0xE0200001), 0u);
    EXPECT_EQ(now.at(0xE0200002), "a_reg.rsc");
    EXPECT_EQ(now.at(0xE020000B), "f_reg.r01");
}
