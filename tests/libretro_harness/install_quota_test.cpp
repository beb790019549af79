// Packages chosen as content whose records write one stored file over and
// over, installed into a data folder on a small file system of its own: the
// installation is refused by its output budget long before the folder is
// full, leaves nothing behind, and the next package installs.

#include <support/config_test_support.h>
#include "frontend.h"

#include <guestkit/built_programs.h>
#include <guestkit/device.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

using namespace tavrin;
using namespace tavrin::harness;

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t mib = 1ull << 20;
// The kit's device and its drives with room to spare for a small package,
// but a tiny part of what the packages below would write without a bound.
constexpr std::uint64_t folder_size = 160 * mib;


std::uint64_t free_bytes(const fs::path &p) {
    struct statvfs st{};
    if (::statvfs(p.c_str(), &st) != 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// Every regular file under the folder with its size.
std::set<std::pair<std::string, std::uintmax_t>> files_under(const fs::path &root) {
    std::set<std::pair<std::string, std::uintmax_t>> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
        // The ROM's folder is the device's own: its start leaves caches there.
        if (it.depth() == 0 && it->path().filename() == "z") {
            it.disable_recursion_pending();
        } else if (it->is_regular_file(ec)) {
            out.emplace(fs::relative(it->path(), root).string(), it->file_size(ec));
        }
    }
    return out;
}

bool write_file(const char *path, const std::string &text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

// Enters a mount namespace of this process's own: directly where the process
// may mount (root), else inside a user namespace of its own, where an
// ordinary user may mount a small file system too. What failed, or empty.
std::string enter_own_mount_namespace() {
    if (::unshare(CLONE_NEWNS) == 0) {
        return {};
    }
    const std::string direct = std::strerror(errno);
    const auto uid = ::getuid();
    const auto gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        return "unshare: " + direct + ", with a user namespace: " + std::strerror(errno);
    }
    if (!write_file("/proc/self/setgroups", "deny") || !write_file("/proc/self/uid_map", fmt::format("0 {} 1", uid)) ||
        !write_file("/proc/self/gid_map", fmt::format("0 {} 1", gid))) {
        return "the user namespace's id maps could not be written";
    }
    return {};
}

class install_quota_test : public ::testing::Test {
protected:
    test::data_dir dir;
    test::data_dir packages;
    std::unique_ptr<frontend> fe;
    bool mounted = false;

    fs::path data() const { return fs::path(dir.path()) / "tavrin"; }

    void SetUp() override {
        // A mount namespace of this process's own, so that the small file
        // system goes with it whatever happens; before any thread starts, so
        // that the core's threads see it too.
        // Once a process: a user namespace takes a process of one thread.
        static const std::string refused = enter_own_mount_namespace();
        ASSERT_TRUE(refused.empty()) << "no mount namespace of the test's own: " << refused;
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        fs::create_directories(data());
        const std::string options = fmt::format("size={}", folder_size);
        ASSERT_EQ(::mount("tavrin-quota", data().c_str(), "tmpfs", 0, options.c_str()), 0) << std::strerror(errno);
        mounted = true;
        fe = std::make_unique<frontend>(dir.path());
        TAVRIN_REQUIRE_GL(fe->gl());
        std::string error;
        ASSERT_TRUE(fe->open(TAVRIN_CORE_PATH, error)) << error;
    }

    void TearDown() override {
        fe.reset();
        if (mounted) {
            ::umount2(data().c_str(), MNT_DETACH);
        }
    }

    bool write_device(const char *preset) {
        const fs::path guests(TAVRIN_GUEST_DIR);
        guestkit::write_device(guestkit::device_preset(preset), data().string(), guests.string());
        return fs::exists(data() / "devices.yml");
    }

    // Frames until the log holds the text; the clock only gives up on a
    // hang, the text decides.
    bool run_until_logged(const std::string &text) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fe->log_contains(text) && std::chrono::steady_clock::now() < until) {
            fe->run_frames(1);
        }
        return fe->log_contains(text);
    }

    fs::path build(const char *builder, const std::string &model, const std::string &name) {
        const fs::path builders = fs::path(TAVRIN_SOURCE_ROOT) / "tests/fixtures/builders";
        const fs::path json = fs::path(packages.path()) / (name + ".json");
        std::ofstream(json) << model;
        const fs::path out = fs::path(packages.path()) / name;
        if (!test::run_python((builders / builder).string(), {"build", json.string(), out.string()})) {
            return {};
        }
        return out;
    }

    // Installs the greedy package, then the small one, each as content.
    void check(const fs::path &greedy, const fs::path &small, std::uint32_t small_uid) {
        fe->init();
        ASSERT_TRUE(fe->log_contains("Devices installed: 1\n")) << fe->log();
        const auto before = files_under(data() / "drives");
        const std::uint64_t room = free_bytes(data());
        ASSERT_GT(room, 64 * mib) << "the device leaves too little room to tell a refusal from a full folder";

        ASSERT_TRUE(fe->load_game(greedy.string()));
        fe->context_reset();
        ASSERT_TRUE(run_until_logged("Installation failed for " + greedy.string())) << fe->log();
        // Refused by what the package holds, not by the file system filling up.
        EXPECT_TRUE(fe->log_contains("its package holds; refused")) << fe->log();
        EXPECT_EQ(files_under(data() / "drives"), before) << "the refused installation left files behind";
        EXPECT_GE(free_bytes(data()) + mib, room);
        fe->unload_game();
        fe->deinit();

        fe->init();
        ASSERT_TRUE(fe->load_game(small.string()));
        fe->context_reset();
        EXPECT_TRUE(run_until_logged(fmt::format("Installed as {:08x}\n", small_uid))) << fe->log();
        fe->unload_game();
        fe->deinit();
    }
};

// Old-format records on one stored entry of 2 MiB, 30,000 of them: 60 GiB
// without a bound, on the first-generation kit device.
TEST_F(install_quota_test, old_format_records_on_one_entry_are_refused_before_the_folder_fills) {
    TAVRIN_REQUIRE_GUEST_PROGRAMS(TAVRIN_GUEST_DIR, ::tavrin::guestkit::device_program_files({"epoc80"}));
    if (!have_python()) {
        GTEST_SKIP() << "python3 is not installed";
    }
    ASSERT_TRUE(write_device("epoc80")) << "the kit's device could not be written";
    const auto model = [](std::uint32_t uid, int records, const char *content) {
        std::string tree;
        for (int i = 0; i < records; i++) {
            tree += fmt::format(R"({}{{"file_type": 0, "source": "src\\f.bin", "dest": "!:\\data\\f{}.bin",
                "content": {}, "share": "one"}})",
                i ? ", " : "", i, content);
        }
        return fmt::format(R"({{"uid": {}, "langs": [1], "names": ["Greedy"], "tree": [{}]}})", uid, tree);
    };
    const fs::path greedy = build("sis_old.py", model(0x10001234, 30000, R"({"pattern": 2097152})"), "greedy.sis");
    ASSERT_FALSE(greedy.empty()) << "sis_old.py failed";
    ASSERT_LT(fs::file_size(greedy), 4 * mib);
    const fs::path small = build("sis_old.py", model(0x10001235, 2, R"({"text": "small"})"), "small.sis");
    ASSERT_FALSE(small.empty()) << "sis_old.py failed";
    check(greedy, small, 0x10001235);
}

// A SIS v9 controller with 20,000 descriptions of one 1 MiB data file: 20 GiB
// without a bound, on the Symbian 9.4 kit device.
TEST_F(install_quota_test, sis_v9_descriptions_of_one_file_are_refused_before_the_folder_fills) {
    TAVRIN_REQUIRE_GUEST_PROGRAMS(TAVRIN_GUEST_DIR, ::tavrin::guestkit::device_program_files({"epoc94"}));
    if (!have_python()) {
        GTEST_SKIP() << "python3 is not installed";
    }
    ASSERT_TRUE(write_device("epoc94")) << "the kit's device could not be written";
    const auto model = [](std::uint32_t uid, int descriptions, const char *content) {
        std::string files;
        for (int i = 0; i < descriptions; i++) {
            files += fmt::format(R"({}{{"target": "!:\\data\\f{}.bin", "idx": 0, "operation": 0}})", i ? ", " : "", i);
        }
        return fmt::format(R"({{"uid3": {0}, "controller": {{"uid": {0}, "names": ["Greedy"], "vendor_names": ["Tavrin"],
            "version": [1, 0, 0], "install_block": {{"files": [{1}]}}}}, "data": [[{{"content": {2}}}]]}})",
            uid, files, content);
    };
    const fs::path greedy = build("sis_v9.py", model(0xE000C076, 20000, R"({"pattern": 1048576})"), "greedy.sisx");
    ASSERT_FALSE(greedy.empty()) << "sis_v9.py failed";
    ASSERT_LT(fs::file_size(greedy), 4 * mib);
    const fs::path small = build("sis_v9.py", model(0xE000C077, 2, R"({"text": "small"})"), "small.sisx");
    ASSERT_FALSE(small.empty()) << "sis_v9.py failed";
    check(greedy, small, 0xE000C077);
}

} // namespace
