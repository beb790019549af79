// The real packages of the shared fixtures (read in place): each unsigned one
// installs onto the test drives, touching nothing but the drive folders,
// registers and uninstalls back to the files it found; bare controllers in
// Z:\system\install\ register once as ROM stubs.
#include <package/manager.h>

#include "support/package_world.h"

#include <common/cvt.h>
#include <loader/sis_fields.h>
#include <support/log_capture.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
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

std::vector<fs::path> packages() {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(fixtures, ec)) {
        if (entry.is_regular_file()) {
            found.push_back(entry.path());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace

TEST(real_packages, unsigned_ones_install_register_and_uninstall_cleanly) {
    const auto files = packages();
    if (files.empty()) {
        GTEST_SKIP() << "no SIS fixtures in " << fixtures;
    }
    int installed = 0;
    for (const auto &path : files) {
        SCOPED_TRACE(path.filename().string());
        const auto type = loader::identify_sis_type(host_path(path.string()));
        ASSERT_TRUE(type);
        if (*type == loader::sis_type_controller) {
            continue;
        }
        if (*type == loader::sis_type_v9) {
            auto parsed = loader::parse_sis(host_path(path.string()), false);
            ASSERT_TRUE(parsed);
            if (!parsed->controller.sigs.empty()) {
                continue;
            }
        }
        test::package_world w;
        const auto before = w.listing();
        const s32 result = w.reg->install_package(common::utf8_to_ucs2(path.string()), drive_e, {}, {}, true, false);
        ASSERT_EQ(result, manager::install_done);
        const auto uids = w.reg->installed_uids();
        ASSERT_FALSE(uids.empty());
        for (const auto &[p, what] : w.listing()) {
            if (!before.count(p)) {
                EXPECT_TRUE(p.rfind("c/", 0) == 0 || p.rfind("e/", 0) == 0) << p;
            } else {
                EXPECT_EQ(before.at(p), what) << p;
            }
        }
        for (u32 uid : uids) {
            if (package::object *obj = w.reg->package(uid, 0)) {
                EXPECT_TRUE(w.reg->uninstall_package(*obj));
            }
        }
        EXPECT_TRUE(w.reg->installed_uids().empty());
        EXPECT_EQ(files_of(w.listing()), files_of(before));
        installed++;
    }
    EXPECT_GT(installed, 0);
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
        if (loader::identify_sis_type(host_path(path.string())) != loader::sis_type_controller) {
            continue;
        }
        auto parsed = loader::parse_sis(host_path(path.string()), true);
        ASSERT_TRUE(parsed) << path;
        stub_uids.push_back(parsed->controller.info.uid.uid);
        fs::copy_file(path, w.host("z/system/install/" + path.filename().string()));
    }
    if (stub_uids.empty()) {
        GTEST_SKIP() << "no bare controllers among the fixtures";
    }
    std::sort(stub_uids.begin(), stub_uids.end());
    w.reg->load_registries();
    EXPECT_EQ(w.reg->installed_uids(), stub_uids);
    EXPECT_TRUE(w.tree.exists("z/stubcached"));
    for (u32 uid : stub_uids) {
        package::object *stub = w.reg->package(uid, 0);
        ASSERT_NE(stub, nullptr);
        EXPECT_EQ(stub->in_rom, 1u);
        EXPECT_FALSE(w.reg->uninstall_package(*stub));
    }
    w.reg->load_registries();
    EXPECT_EQ(w.reg->installed_uids(), stub_uids) << "read back from their files, not installed again";
}
