// The registry scan over drive trees that the fixture builder writes onto the
// test kit's devices: new-architecture registration files on epoc94, AIF
// files on epoc80. A thread looks registrations up all along, as guest IPC
// would during a scan.
#include "applist_fixtures.h"
#include "applist_world.h"

#include <services/applist/aif.h>
#include <services/applist/registration.h>

#include <common/buffer.h>
#include <common/cvt.h>
#include <loader/rsc.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include <unistd.h>
#include <vector>

using namespace tavrin;
namespace fs = std::filesystem;

namespace {

using applist_test::build_files;
using applist_test::have_python;

// Builds drive trees for two device presets, boots the test kit on them and follows the server's
// list through a first scan, rescans, a changed file, a deleted file, and an unmount and remount
// of E:. A row of the table holds the files to write and the records expected from them; the
// helpers turn the former into builder items and compare the latter with the list. The steps build
// on each other, so each one starts from the list the previous one left. Meanwhile a second thread
// keeps looking registrations up, and it has to be joined before the server goes away.
struct expected_app {
    u32 uid;
    drive_number drive;
    std::u16string caption;
};

// One device and all that happens to it. The UIDs in the later fields refer to records in the
// listed table, so a change of the files usually needs a change in several fields.
struct scan_row {
    const char *preset;
    int language;
    std::vector<std::string> files; // builder items, "out" under the data folder
    // In ascending order of the UID as an unsigned number, since the comparison goes place by
    // place: 0x80000001 comes last, not first.
    std::vector<expected_app> listed;
    std::string touched; // host path under drives/, re-read with a new time
    u32 touched_uid;
    // The file has to be the one source of its UID. If another drive also held that UID, its
    // record could take over after the deletion and the look-up would still succeed.
    std::string deleted;
    u32 deleted_uid;
    // Apps on E: that a remount lists again, with their captions.
    std::vector<expected_app> on_e;
};

// The arguments are pasted into JSON as they are, so a backslash of a guest path must reach this
// function already doubled, which takes four in the C++ literal. The id 4098 is 0x1002, the
// resource under which the registration test reads localisable information.
std::string reg(const std::string &out, u32 uid, const std::string &app, const std::string &loc) {
    return "{\"kind\":\"registration\",\"out\":\"" + out + "\",\"uid3\":" + std::to_string(uid) +
        ",\"app_file\":\"" + app + "\",\"localisable\":\"" + loc + "\",\"localisable_id\":4098}";
}
// One text serves as long and short caption. The icon path has no drive on purpose of the last
// check in the epoc94 branch, which expects the record's icon path to stay empty.
std::string loc(const std::string &out, const std::string &caption) {
    return "{\"kind\":\"localisable\",\"out\":\"" + out + "\",\"caption\":\"" + caption + "\",\"short_caption\":\"" +
        caption + "\",\"icon_file\":\"\\\\resource\\\\apps\\\\x.mif\"}";
}
// Captions and icons are handed over as finished JSON arrays, a caption being a pair of language
// number and text.
std::string aif_store(const std::string &out, u32 uid, const std::string &captions, const std::string &icons) {
    return "{\"kind\":\"aif_store\",\"out\":\"" + out + "\",\"uid\":" + std::to_string(uid) + ",\"captions\":" +
        captions + ",\"icons\":" + icons + "}";
}
std::string aif_res(const std::string &out, u32 uid, const std::string &captions) {
    return "{\"kind\":\"aif_resource\",\"out\":\"" + out + "\",\"uid\":" + std::to_string(uid) + ",\"captions\":" +
        captions + "}";
}

// Paths below the data folder. On E: the registrations lie under import, on C: and Z: they do not;
// a file in the wrong one of these folders would not test what its row says.
const std::string reg_c = "drives/c/private/10003a3f/apps/";
const std::string reg_e = "drives/e/private/10003a3f/import/apps/";
const std::string reg_z = "drives/z/private/10003a3f/apps/";

// The rows' own UIDs; the kit's executables are listed beside them.
std::vector<expected_app> own(applist_server &server, const std::vector<expected_app> &table) {
    // A set, so that membership is all that counts; the result below follows the server's order,
    // which lets the caller check the sorting as well.
    std::set<u32> mine;
    for (const auto &e : table) {
        mine.insert(e.uid);
    }
    std::vector<expected_app> out;
    for (const auto &r : server.registration_list()) {
        if (mine.count(r.uid)) {
            out.push_back({r.uid, r.land_drive, r.caption});
        }
    }
    return out;
}

// The UIDs are u32, so 0x80000001 counts as larger than 0x30000004. Equal neighbours pass, as two
// records may share a UID.
bool sorted_unsigned(const std::vector<apa_app_registry> &list) {
    return std::is_sorted(list.begin(), list.end(), [](const auto &a, const auto &b) { return a.uid < b.uid; });
}

// Compares UID, drive and caption in list order and then the order of the whole list, the kit's
// own executables included. The drive shows which copy won a contest and the caption which
// language file was read.
void expect_listed(applist_server &server, const std::vector<expected_app> &want) {
    const auto got = own(server, want);
    std::string listed;
    for (const auto &g : got) {
        // Collected up front so that a wrong count prints what was listed; without it the failure
        // would show two numbers.
        listed += fmt::format("{:08x}@{} {}; ", g.uid, static_cast<int>(g.drive), common::ucs2_to_utf8(g.caption));
    }
    // Ends this helper alone when it fails: the calling test goes on with its next step.
    ASSERT_EQ(got.size(), want.size()) << listed;
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].uid, want[i].uid) << i;
        EXPECT_EQ(got[i].drive, want[i].drive) << std::hex << want[i].uid;
        EXPECT_EQ(common::ucs2_to_utf8(got[i].caption), common::ucs2_to_utf8(want[i].caption))
            << std::hex << want[i].uid;
    }
    EXPECT_TRUE(sorted_unsigned(server.registration_list()));
}

void touch(const std::string &path) {
    // Moves on from the file's own time and not from the present one. The files were written
    // moments ago, so the present time could equal the stored one at the file system's resolution,
    // and the change would go unseen.
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(30));
}

} // namespace

TEST(applist_scan, drive_trees_scan_rescan_and_follow_mounts) {
    if (!have_python()) {
        GTEST_SKIP() << "python3 is not available for the fixture builder";
    }
    const std::vector<scan_row> rows = {
        {"epoc94", 2,
            {reg(reg_c + "alpha_reg.rsc", 0x80000001, "alpha", "\\\\resource\\\\apps\\\\alpha_loc"),
                loc("drives/c/resource/apps/alpha_loc.r01", "Alpha EN"),
                loc("drives/c/resource/apps/alpha_loc.r02", "Alpha FR"),
                // No localisable file anywhere: listed with its registration alone.
                reg(reg_e + "beta_reg.rsc", 0x10000002, "beta", "\\\\resource\\\\apps\\\\beta_loc"),
                // One UID on C:, E: and Z:: C: wins whatever the order.
                reg(reg_z + "gamma_reg.rsc", 0x20000003, "gamma", "\\\\resource\\\\apps\\\\gamma_loc"),
                loc("drives/z/resource/apps/gamma_loc.rsc", "Gamma Z"),
                reg(reg_e + "gamma_reg.rsc", 0x20000003, "gamma", "\\\\resource\\\\apps\\\\gamma_loc"),
                loc("drives/e/resource/apps/gamma_loc.rsc", "Gamma E"),
                reg(reg_c + "gamma_reg.rsc", 0x20000003, "gamma", "\\\\resource\\\\apps\\\\gamma_loc"),
                loc("drives/c/resource/apps/gamma_loc.rsc", "Gamma C"),
                // E: beats Z:.
                reg(reg_z + "eps_reg.rsc", 0x30000004, "eps", "\\\\resource\\\\apps\\\\eps_loc"),
                loc("drives/z/resource/apps/eps_loc.rsc", "Eps Z"),
                reg(reg_e + "eps_reg.rsc", 0x30000004, "eps", "\\\\resource\\\\apps\\\\eps_loc"),
                loc("drives/e/resource/apps/eps_loc.r01", "Eps EN"),
                loc("drives/e/resource/apps/eps_loc.r02", "Eps FR"),
                reg(reg_z + "delta_reg.rsc", 0x00000005, "delta", "\\\\resource\\\\apps\\\\delta_loc"),
                loc("drives/z/resource/apps/delta_loc.r02", "Delta FR")},
            {{0x00000005, drive_z, u"Delta FR"}, {0x10000002, drive_e, u""}, {0x20000003, drive_c, u"Gamma C"},
                {0x30000004, drive_e, u"Eps FR"}, {0x80000001, drive_c, u"Alpha FR"}},
            reg_c + "alpha_reg.rsc", 0x80000001, reg_e + "beta_reg.rsc", 0x10000002,
            {{0x30000004, drive_e, u"Eps FR"}}},
        {"epoc80", 2,
            {aif_store("drives/c/system/apps/one/one.aif", 0x10000011, "[[1,\"One\"],[2,\"Un\"]]",
                 "[{\"x\":4096,\"number\":1},{\"x\":4097,\"number\":2}]"),
                aif_store("drives/z/system/apps/one/one.aif", 0x10000011, "[[1,\"One Z\"]]", "[]"),
                aif_store("drives/z/system/apps/seven/seven.aif", 0x10000017, "[[2,\"Sept\"]]",
                    "[{\"x\":4097,\"number\":0},{\"x\":4096,\"number\":1}]"),
                aif_res("drives/e/system/apps/two/two.aif", 0x10000012, "[[1,\"Two\"],[2,\"Deux\"]]"),
                "{\"kind\":\"caption\",\"out\":\"drives/e/system/apps/two/two_caption.r02\","
                "\"short_caption\":\"D2\",\"caption\":\"Deux longue\"}",
                aif_store("drives/e/system/apps/six/six.aif", 0x10000016, "[[1,\"Six\"]]", "[]"),
                // A folder without its AIF adds nothing.
                "{\"kind\":\"caption\",\"out\":\"drives/c/system/apps/three/other.rsc\",\"short_caption\":\"x\","
                "\"caption\":\"y\"}"},
            {{0x10000011, drive_c, u"Un"}, {0x10000012, drive_e, u"Deux longue"}, {0x10000016, drive_e, u"Six"},
                {0x10000017, drive_z, u"Sept"}},
            "drives/c/system/apps/one/one.aif", 0x10000011, "drives/e/system/apps/six/six.aif", 0x10000016,
            {{0x10000012, drive_e, u"Deux longue"}}},
    };
    for (const scan_row &row : rows) {
        SCOPED_TRACE(row.preset);
        REQUIRE_KIT(row.preset);
        // Files on Z: go into the ROM image: the ROM drive lists only those.
        guestkit::device_spec plan = guestkit::device_preset(row.preset);
        std::vector<std::string> drive_files;
        std::vector<std::string> rom_items;
        // Matches the text exactly as the builder helpers write it, without a space after the
        // colon. An item written in another form would land on the ordinary drives.
        const std::string z = "\"out\":\"drives/z/";
        for (const std::string &item : row.files) {
            (item.find(z) != std::string::npos ? rom_items : drive_files).push_back(item);
        }
        // The items for Z: are built here first, because their finished bytes have to be in the
        // device plan before the world is made from it.
        const std::string staging = ::testing::TempDir() + "applist_scan_rom_" + std::to_string(::getpid());
        fs::create_directories(staging);
        build_files(staging, rom_items);
        for (const auto &entry : fs::recursive_directory_iterator(staging + "/drives/z")) {
            if (entry.is_regular_file()) {
                // The ROM plan wants guest paths without a drive: drives/z/system/apps/one/one.aif
                // becomes \system\apps\one\one.aif.
                std::string guest = "\\" + fs::relative(entry.path(), staging + "/drives/z").string();
                std::replace(guest.begin(), guest.end(), '/', '\\');
                const auto bytes = applist_test::read_bytes(entry.path().string());
                plan.rom_files.emplace_back(guest, std::vector<u8>(bytes.begin(), bytes.end()));
            }
        }
        // The plan holds the bytes themselves by now. Clearing the folder also keeps this row's
        // files out of the next row, which uses the same name.
        fs::remove_all(staging);
        // The first callback writes the C: and E: files, the second sets the device language, 2 in
        // both rows. That is why Alpha FR and Un are expected where a file for language 1 exists
        // too.
        applist_test::world w(
            plan, [&](const std::string &root) { build_files(root, drive_files); },
            [&](config::state &conf) { conf.language = row.language; });
        ASSERT_TRUE(w.ready);
        applist_server *server = w.applist();
        ASSERT_NE(server, nullptr);
        io_system *io = w.sys->get_io_system();
        const std::string root = w.dir.path() + "/";

        // The first look-up reads the list, in the device language.
        EXPECT_EQ(server->scanned_drive_mask(), 0u);
        // Made before the second thread starts, so that the first scan is caused by this call and
        // the zero mask above is not a matter of timing.
        ASSERT_NE(server->get_registration(row.listed.front().uid), nullptr);

        // These three are shared by both threads, hence atomic. The passes tell the main thread
        // that the other one is running, the look-ups that it found something.
        std::atomic<bool> stop{false};
        std::atomic<u64> lookups{0};
        std::atomic<u64> passes{0};
        std::thread looker([&] {
            while (!stop.load()) {
                for (const auto &e : row.listed) {
                    // Adds 1 for a hit and 0 for a miss. Misses are expected once records are
                    // deleted or unmounted, and the pointer is compared with null but not
                    // followed, as the list changes meanwhile.
                    lookups.fetch_add(server->get_registration(e.uid) != nullptr);
                }
                passes.fetch_add(1);
            }
        });
        // Waits for one full pass; without it the rescans could be over before the thread had made
        // its first look-up.
        while (passes.load() == 0) {
            std::this_thread::yield();
        }

        expect_listed(*server, row.listed);
        // Nothing on the drives has changed since the first scan, so the rescan has to report no
        // change. A true here would mean that unchanged files are taken for new ones.
        EXPECT_FALSE(server->rescan_registries(io));
        expect_listed(*server, row.listed);
        // Other drives of the kit may have been scanned as well, so the mask is reduced to the
        // three that matter here.
        EXPECT_EQ(server->scanned_drive_mask() & ((1u << drive_c) | (1u << drive_e) | (1u << drive_z)),
            (1u << drive_c) | (1u << drive_e) | (1u << drive_z));
        EXPECT_FALSE(server->rescan_registries(io));

        // The time is copied out before the file is touched, as the record it came from is
        // replaced by the rescan.
        const u64 before = server->find_registration(row.touched_uid)->last_rsc_modified;
        touch(root + row.touched);
        EXPECT_TRUE(server->rescan_registries(io));
        const auto touched = server->find_registration(row.touched_uid);
        ASSERT_TRUE(touched.has_value());
        EXPECT_NE(touched->last_rsc_modified, before);
        // Only the time differs, so UIDs, drives, captions and order must be what they were: the
        // replaced record has to be sorted back to its place.
        expect_listed(*server, row.listed);

        fs::remove(root + row.deleted);
        // A file that is gone counts as a change, and its record has to leave the list.
        EXPECT_TRUE(server->rescan_registries(io));
        EXPECT_FALSE(server->find_registration(row.deleted_uid).has_value());
        // The deleted UID has to be left out of the table, because the helper looks for the UIDs
        // it is given and compares the counts.
        std::vector<expected_app> remaining;
        for (const auto &e : row.listed) {
            if (e.uid != row.deleted_uid) {
                remaining.push_back(e);
            }
        }
        expect_listed(*server, remaining);

        // Unmounting E: drops exactly its records.
        auto all_but_e = server->registration_list();
        std::erase_if(all_but_e, [](const apa_app_registry &r) { return r.land_drive == drive_e; });
        ASSERT_TRUE(io->unmount(drive_e));
        // No rescan is asked for in between: the unmount itself has to drop the records, and the
        // others must keep their order.
        const auto after_unmount = server->registration_list();
        ASSERT_EQ(after_unmount.size(), all_but_e.size());
        for (std::size_t i = 0; i < all_but_e.size(); ++i) {
            EXPECT_EQ(after_unmount[i].rsc_path, all_but_e[i].rsc_path);
        }
        // The drive's bit goes with its records, so E: no longer counts as scanned.
        EXPECT_EQ(server->scanned_drive_mask() & (1u << drive_e), 0u);

        // Here too the list has to follow without a call to rescan, and the captions must again
        // come in the device language. The file deleted earlier is gone from the host, so its app
        // is not among those expected back.
        ASSERT_TRUE(w.sys->mount_device_drive(drive_e));
        for (const auto &e : row.on_e) {
            const auto back = server->find_registration(e.uid);
            ASSERT_TRUE(back.has_value()) << std::hex << e.uid;
            EXPECT_EQ(back->land_drive, drive_e);
            EXPECT_EQ(common::ucs2_to_utf8(back->caption), common::ucs2_to_utf8(e.caption));
        }
        EXPECT_TRUE(sorted_unsigned(server->registration_list()));

        if (std::string(row.preset) == "epoc80") {
            // ROM-form icons: the mask object follows its bitmap after the
            // 28-byte head and the data rounded up to words.
            const auto one = server->find_registration(0x10000011);
            ASSERT_TRUE(one.has_value());
            // Two icons give four entries, bitmap and mask in turn: 0 and 1 belong to the first
            // icon, 2 and 3 to the second, and both halves carry its number.
            ASSERT_EQ(one->app_icons.size(), 4u);
            EXPECT_EQ(one->app_icons[0].number, 1);
            EXPECT_EQ(one->app_icons[3].number, 2);
            EXPECT_NE(one->app_icons[0].bmp_rom_addr, 0u);
            // The first icon has 4096 bytes of data, already whole words: 28 + 4096 = 4124. The
            // second has 4097, rounded up to 4100: 28 + 4100 = 4128.
            EXPECT_EQ(one->app_icons[1].bmp_rom_addr - one->app_icons[0].bmp_rom_addr, 4124u);
            EXPECT_EQ(one->app_icons[3].bmp_rom_addr - one->app_icons[2].bmp_rom_addr, 4128u);
            EXPECT_EQ(one->app_icons[0].bmp_id, 0u);
            EXPECT_EQ(guest_path(one->full_name), guest_path(std::u16string(u"C:\\system\\apps\\one\\one.app")));
            // In the ROM image the addresses are the file's own plus the offset.
            const auto seven = server->find_registration(0x10000017);
            ASSERT_TRUE(seven.has_value());
            // The number 0 of the first icon does not remove it: it still gives a bitmap and a
            // mask. The sizes stand the other way round in this file, so the two distances below
            // are swapped.
            ASSERT_EQ(seven->app_icons.size(), 4u);
            EXPECT_GT(seven->app_icons[0].bmp_rom_addr, one->app_icons[0].bmp_rom_addr);
            EXPECT_EQ(seven->app_icons[1].bmp_rom_addr - seven->app_icons[0].bmp_rom_addr, 4128u);
            EXPECT_EQ(seven->app_icons[3].bmp_rom_addr - seven->app_icons[2].bmp_rom_addr, 4124u);
        } else {
            // This preset has registration files instead of AIFs, so the path is put together from
            // the bare name alpha and the drive of the registration, and the record's file is the
            // registration itself.
            const auto alpha = server->find_registration(0x80000001);
            ASSERT_TRUE(alpha.has_value());
            EXPECT_EQ(guest_path(alpha->full_name), guest_path(std::u16string(u"C:\\system\\programs\\alpha.exe")));
            EXPECT_EQ(alpha->rsc_path, guest_path(std::u16string(u"C:\\private\\10003a3f\\apps\\alpha_reg.rsc")));
            // The icon file names no drive: the registration drive's root has none, nor the localisable one's.
            EXPECT_TRUE(alpha->icon_file_path.empty());
        }
        // The thread uses the server, which belongs to this pass of the loop, and the atomics by
        // reference. It therefore has to be stopped and joined before the scope ends, and the flag
        // set before the join, which would otherwise wait forever.
        stop.store(true);
        looker.join();
        EXPECT_GT(lookups.load(), 0u);
    }
}
