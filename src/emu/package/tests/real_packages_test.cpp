// The real packages of the shared fixtures (read in place): each unsigned one
// installs onto the kit's devices, touching nothing but their drive folders,
// registers and uninstalls back to the files it found; bare controllers in
// Z:\system\install\ register once as ROM stubs.
#include <package/manager.h>

#include "support/package_world.h"

#include <guestkit/built_programs.h>
#include <guestkit/device.h>
#include <common/epocver.h>
#include <vfs/vfs.h>

#include <common/cvt.h>
#include <loader/sis_fields.h>
#include <support/log_capture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

using namespace tavrin;
namespace fs = std::filesystem;

namespace {

const fs::path fixtures = fs::path(TAVRIN_FIXTURES_DIR) / "sis";

// Files and links only: folders an installation made may stay behind.
std::map<std::string, std::string> files_of(const std::map<std::string, std::string> &listing) {
    std::map<std::string, std::string> out;
    for (const auto &[path, what] : listing) {
        if (what != "folder") {
            out.emplace(path, what);
        }
    }
    return out;
}

// Lists the regular files directly in the fixture folder. A folder that cannot be opened sets ec
// and gives an empty list, which the tests turn into a skip.
std::vector<fs::path> packages() {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(fixtures, ec)) {
        if (entry.is_regular_file()) {
            found.push_back(entry.path());
        }
    }
    // Directory order is unspecified; sorting makes each run go through the packages in the same
    // order.
    std::sort(found.begin(), found.end());
    return found;
}

// A kit device written into a temporary data directory, its C:, E: and Z:
// mounted as the system mounts them, and a registry on its C:.
struct kit_device_world {
    // Declared first and so destroyed last: the registry, which is given pointers to io and conf,
    // goes before them, and the folder on disk outlives them all.
    test::temp_tree tree;
    io_system io;
    config::state conf;
    std::unique_ptr<manager::package_registry> reg;

    // The order matters: the device is written first, then the C: and E: folders are made, then
    // the drives are mounted, and only then is the registry created over them.
    explicit kit_device_world(const std::string &preset) {
        const guestkit::device_spec plan = guestkit::device_preset(preset);
        guestkit::write_device(plan, tree.root(), TAVRIN_GUEST_DIR);
        std::string fw = plan.firmware_code;
        // The ROM folder under drives/z is addressed by the lower-case firmware code. Taking
        // unsigned char keeps tolower defined for characters above 127.
        std::transform(fw.begin(), fw.end(), fw.begin(), [](unsigned char c) { return std::tolower(c); });
        tree.dir("drives/c");
        tree.dir("drives/e");
        auto host_fs = create_physical_filesystem(string_to_epocver(plan.platver.c_str()), "");
        io.add_filesystem(host_fs);
        io.mount_physical_path(drive_c, drive_media::physical, drive_attr_internal, host_path(tree.path("drives/c")));
        io.mount_physical_path(drive_e, drive_media::physical, drive_attr_removable, host_path(tree.path("drives/e")));
        io.mount_physical_path(drive_z, drive_media::physical, drive_attr_write_protected,
            host_path(tree.path("drives/z/" + fw)));
        conf.data_storage = host_path(tree.root());
        reg = std::make_unique<manager::package_registry>(&io, &conf, drive_c);
    }
    // Covers the whole data directory and not just the drives, so a stray write beside them is
    // noticed too.
    std::map<std::string, std::string> listing() const { return test::snapshot(tree.root()); }
};

// The registered packages that no other registered package embeds.
std::vector<package::object> outermost(manager::package_registry &reg) {
    std::set<std::pair<u32, s32>> embedded;
    const auto all = reg.all_packages();
    for (const package::object *obj : all) {
        for (const auto &inner : obj->embedded_packages) {
            embedded.emplace(inner.uid, inner.index);
        }
    }
    std::vector<package::object> out;
    for (const package::object *obj : all) {
        if (!embedded.count({obj->uid, obj->index})) {
            // Copied, because the caller uninstalls while walking the result and must not depend
            // on entries the registry is removing.
            out.push_back(*obj);
        }
    }
    return out;
}

} // namespace

// Each unsigned package installs onto the kit's epoc94 and epoc80 devices,
// touching nothing but their C: and E: folders; uninstalling the packages
// that nothing embeds takes their embedded siblings with them and leaves the
// files the device had.
TEST(real_packages, unsigned_ones_install_onto_kit_devices_and_uninstall_with_their_siblings) {
    TAVRIN_REQUIRE_GUEST_PROGRAMS(TAVRIN_GUEST_DIR, guestkit::device_program_files({"epoc94", "epoc80"}));
    const auto files = packages();
    if (files.empty()) {
        GTEST_SKIP() << "no SIS fixtures in " << fixtures;
    }
    for (const char *preset : {"epoc94", "epoc80"}) {
        SCOPED_TRACE(preset);
        // Counted per device, so that a run in which every package was passed over fails instead
        // of looking like a success.
        int installed = 0;
        for (const auto &path : files) {
            SCOPED_TRACE(path.filename().string());
            const auto type = loader::identify_sis_type(host_path(path.string()));
            ASSERT_TRUE(type);
            // Bare controllers carry no files to install; the other test registers them as stubs.
            if (*type == loader::sis_type_controller) {
                continue;
            }
            if (*type == loader::sis_type_v9) {
                auto parsed = loader::parse_sis(host_path(path.string()), false);
                ASSERT_TRUE(parsed);
                // Only SIS v9 packages are parsed for signatures; those that have any are left
                // out.
                if (!parsed->controller.sigs.empty()) {
                    continue;
                }
            }
            // Each package gets a new device, so neither files nor records of an earlier one can
            // affect it.
            kit_device_world w(preset);
            const auto before = w.listing();
            const s32 result =
                w.reg->install_package(common::utf8_to_ucs2(path.string()), drive_e, {}, {}, true, false);
            ASSERT_EQ(result, manager::install_done);
            ASSERT_FALSE(w.reg->installed_uids().empty());
            // A new path has to be on C: or E:, and a path that was there must be unchanged. A
            // deleted file does not appear in this loop; the comparison after uninstalling finds
            // it.
            for (const auto &[p, what] : w.listing()) {
                if (!before.count(p)) {
                    EXPECT_TRUE(p.rfind("drives/c/", 0) == 0 || p.rfind("drives/e/", 0) == 0) << p;
                } else {
                    EXPECT_EQ(before.at(p), what) << p;
                }
            }
            const auto outer = outermost(*w.reg);
            ASSERT_FALSE(outer.empty());
            for (const package::object &obj : outer) {
                // Embedded packages are not uninstalled by name here; the count of 0 below holds
                // only if they went with their holder.
                EXPECT_TRUE(w.reg->uninstall_package(obj)) << std::hex << obj.uid;
            }
            EXPECT_EQ(w.reg->package_count(), 0u) << "an embedded package outlived the one that holds it";
            EXPECT_EQ(files_of(w.listing()), files_of(before));
            installed++;
        }
        EXPECT_GT(installed, 0);
    }
}

TEST(real_packages, bare_controllers_register_once_as_rom_stubs) {
    const auto files = packages();
    if (files.empty()) {
        GTEST_SKIP() << "no SIS fixtures in " << fixtures;
    }
    test::package_world w;
    std::vector<u32> stub_uids;
    w.tree.dir("z/system/install");
    for (const auto &path : files) {
        // The optional is compared directly, so a file whose type cannot be told counts as unequal
        // and is passed over.
        if (loader::identify_sis_type(host_path(path.string())) != loader::sis_type_controller) {
            continue;
        }
        auto parsed = loader::parse_sis(host_path(path.string()), true);
        ASSERT_TRUE(parsed) << path;
        // The expected uids are read from the controllers themselves, so fixtures can be added
        // without touching the test.
        stub_uids.push_back(parsed->controller.info.uid.uid);
        fs::copy_file(path, w.host("z/system/install/" + path.filename().string()));
    }
    if (stub_uids.empty()) {
        GTEST_SKIP() << "no bare controllers among the fixtures";
    }
    // installed_uids() is compared in ascending order, while the files were visited by name.
    std::sort(stub_uids.begin(), stub_uids.end());
    w.reg->load_registries();
    EXPECT_EQ(w.reg->installed_uids(), stub_uids);
    EXPECT_TRUE(w.tree.exists("z/stubcached"));
    for (u32 uid : stub_uids) {
        package::object *stub = w.reg->package(uid, 0);
        ASSERT_NE(stub, nullptr);
        EXPECT_EQ(stub->in_rom, 1u);
        // A stub describes ROM contents and cannot be uninstalled. The refusal also keeps the list
        // intact for the second load below.
        EXPECT_FALSE(w.reg->uninstall_package(*stub));
    }
    // The controllers are still in Z:\system\install\, so registering them a second time would
    // show up as repeated uids.
    w.reg->load_registries();
    EXPECT_EQ(w.reg->installed_uids(), stub_uids) << "read back from their files, not installed again";
}
