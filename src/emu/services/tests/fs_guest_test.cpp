// The test kit's file-server client on the epoc94 device, run on the JIT
// over the servers the reset makes: its own client code lists its private
// folder, asks for drives and writes a file, and the panic reason it ends with names the
// first step that failed.
#include "applist_world.h"

#include <support/log_capture.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace tavrin::applist_test {
namespace {

namespace fs = std::filesystem;

void write_host(const fs::path &path, const std::string &bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct guest_run {
    bool ended = false;
    s32 reason = 0;
};

// Loop steps until the process of that name ends, for at most ten seconds.
guest_run run_program(world &w, const std::u16string &path, const std::string &name) {
    guest_run run;
    w.kern()->register_process_exit_callback([&](kernel::process *pr) {
        if (pr->name().find(name) != std::string::npos) {
            run.ended = true;
            run.reason = pr->exit_reason;
        }
    });
    if (!w.sys->load(path, u"")) {
        return run;
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!run.ended && std::chrono::steady_clock::now() < give_up) {
        w.sys->loop();
    }
    return run;
}

TEST(fs_guest, the_kit_client_lists_its_private_folder_reads_drives_and_writes_a_file) {
    REQUIRE_KIT("epoc94");
    TAVRIN_REQUIRE_GUEST_PROGRAMS(TAVRIN_GUEST_DIR, {"fs_client_v94.e32"});
    test::log_capture logs;
    world w(guestkit::device_preset("epoc94"), [](const std::string &root) {
        const fs::path c = fs::path(root) / "drives" / "c";
        fs::copy_file(fs::path(TAVRIN_GUEST_DIR) / "fs_client_v94.e32", c / "sys" / "bin" / "fs_client.exe",
            fs::copy_options::overwrite_existing);
        // Five entries of 33 bytes in all, as the program expects.
        const fs::path list = c / "private" / "e0001038" / "list";
        write_host(list / "a.txt", "12345");
        write_host(list / "bb.txt", "");
        write_host(list / "ccc.bin", std::string(20, 'c'));
        write_host(list / "dd.bin", std::string(8, 'd'));
        fs::create_directories(list / "sub");
    });
    ASSERT_TRUE(w.ready) << logs.text();
    const guest_run run = run_program(w, u"C:\\sys\\bin\\fs_client.exe", "fs_client");
    ASSERT_TRUE(run.ended) << "the program did not end\n" << logs.text();
    EXPECT_EQ(run.reason, 42) << "step " << run.reason / 100 << " gave " << -(run.reason % 100) << "\n"
                              << logs.text();
    // The host folder holds exactly what the program wrote, under the new name.
    const fs::path own = fs::path(w.host_drive('c')) / "private" / "e0001038";
    std::ifstream in(own / "renamed.bin", std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(bytes, "hello world");
    EXPECT_FALSE(fs::exists(own / "data.bin"));
}

std::string read_host(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A first-generation client on the epoc80 device speaks the renumbered
// opcodes to "FileServer" and closes its files through the generic close.
TEST(fs_guest, a_first_generation_client_reaches_fileserver_with_renumbered_opcodes) {
    REQUIRE_KIT("epoc80");
    TAVRIN_REQUIRE_GUEST_PROGRAMS(TAVRIN_GUEST_DIR, {"fs_first_v80.e32"});
    test::log_capture logs;
    world w(guestkit::device_preset("epoc80"), [](const std::string &root) {
        fs::copy_file(fs::path(TAVRIN_GUEST_DIR) / "fs_first_v80.e32",
            fs::path(root) / "drives" / "c" / "system" / "programs" / "fs_first.exe",
            fs::copy_options::overwrite_existing);
    });
    ASSERT_TRUE(w.ready) << logs.text();
    const guest_run run = run_program(w, u"C:\\system\\programs\\fs_first.exe", "fs_first");
    ASSERT_TRUE(run.ended) << "the program did not end\n" << logs.text();
    EXPECT_EQ(run.reason, 42) << "step " << run.reason / 100 << " gave " << -(run.reason % 100) << "\n"
                              << logs.text();
    EXPECT_EQ(read_host(fs::path(w.host_drive('c')) / "fs_first.bin"), "hello first");
}

// Every file and folder below a host folder with its content.
std::map<std::string, std::string> host_tree(const fs::path &root) {
    std::map<std::string, std::string> tree;
    for (const auto &item : fs::recursive_directory_iterator(root)) {
        tree[fs::relative(item.path(), root).string()] = item.is_regular_file() ? read_host(item.path()) : "<dir>";
    }
    return tree;
}

struct cage_run {
    guest_run run;
    std::vector<s32> codes;
    // The files of the drive folders and the sentinel beside them, less the
    // program's own folder.
    std::map<std::string, std::string> before, after;
};

// Runs a caging client on the epoc94 device with sentinels in C:\sys\bin, in
// another SID's private folder and outside the drives.
cage_run run_cage(const std::string &image, test::log_capture &logs) {
    cage_run out;
    world w(guestkit::device_preset("epoc94"), [&](const std::string &root) {
        const fs::path c = fs::path(root) / "drives" / "c";
        fs::copy_file(fs::path(TAVRIN_GUEST_DIR) / image, c / "sys" / "bin" / "fs_cage.exe",
            fs::copy_options::overwrite_existing);
        write_host(c / "sys" / "bin" / "a.exe", "keep");
        write_host(c / "private" / "0badf00d" / "secret.txt", "another SID's");
        write_host(fs::path(root) / "sentinel.txt", "outside");
        // Made here in the case the host test reads it with.
        fs::create_directories(c / "private" / "e0001039");
    });
    EXPECT_TRUE(w.ready) << logs.text();
    if (!w.ready) {
        return out;
    }
    const fs::path root = fs::path(w.host_drive('c')).parent_path().parent_path();
    const auto tree = [&] {
        auto t = host_tree(root);
        for (auto it = t.begin(); it != t.end();) {
            // The program's own folder and what the system itself writes.
            const bool own = it->first.find("e0001039") != std::string::npos;
            // Folders the system makes at its first start (C:\\System\\Temp and
            // the like) are not the program's doing: files are compared.
            const bool kept = (it->first.rfind("drives", 0) == 0 && it->second != "<dir>")
                || it->first == "sentinel.txt";
            it = own || !kept ? t.erase(it) : std::next(it);
        }
        return t;
    };
    out.before = tree();
    out.run = run_program(w, u"C:\\sys\\bin\\fs_cage.exe", "fs_cage");
    out.after = tree();
    const std::string codes = read_host(fs::path(w.host_drive('c')) / "private" / "e0001039" / "codes.bin");
    for (std::size_t at = 0; at + 4 <= codes.size(); at += 4) {
        s32 code = 0;
        std::memcpy(&code, codes.data() + at, 4);
        out.codes.push_back(code);
    }
    EXPECT_EQ(read_host(fs::path(w.host_drive('c')) / "private" / "e0001039" / "own.txt"), "caged");
    return out;
}

// Names present in one tree only or with other content.
std::vector<std::string> changed_files(const std::map<std::string, std::string> &a,
    const std::map<std::string, std::string> &b) {
    std::vector<std::string> out;
    for (const auto &[name, bytes] : a) {
        const auto it = b.find(name);
        if (it == b.end() || it->second != bytes) {
            out.push_back(name);
        }
    }
    for (const auto &[name, bytes] : b) {
        if (!a.count(name)) {
            out.push_back(name);
        }
    }
    return out;
}

// The cases of fs_cage.c in order.
const char *const cage_cases[] = {"replace C:\\sys\\bin\\a.exe", "replace C:\\x\\..\\sys\\bin\\a.exe",
    "open another SID's private file", "rename C:\\sys", "rename it back", "rename C:\\private", "rename it back",
    "rmdir C:\\sys", "rmdir C:\\private", "temporary file in C:\\sys\\bin", "loader delete of a.exe",
    "session path C:sys\\bin\\ and a relative create", "loader delete of C:sys\\bin\\a.exe",
    "replace C:\\System\\Libs\\evil.dll", "replace with a file named C:\\sys",
    "replace with a file named C:\\private",
    "list C:\\private\\", "list C:\\private\\*", "make the own private folder", "write in the own private folder",
    "codes written"};

TEST(fs_guest, a_client_without_capabilities_is_caged_and_changes_nothing_on_the_host) {
    REQUIRE_KIT("epoc94");
    TAVRIN_REQUIRE_GUEST_PROGRAMS(TAVRIN_GUEST_DIR, {"fs_cage_v94.e32"});
    test::log_capture logs;
    const cage_run out = run_cage("fs_cage_v94.e32", logs);
    ASSERT_TRUE(out.run.ended) << "the program did not end\n" << logs.text();
    ASSERT_EQ(out.run.reason, 42) << logs.text();
    // The second renames find nothing to move, but are refused first.
    const std::vector<s32> want = {-46, -46, -46, -46, -46, -46, -46, -46, -46, -46, -46, -46, -46, -46, -46, -46,
        -46, -46, 0, 0, 0};
    ASSERT_EQ(out.codes.size(), want.size()) << logs.text();
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(out.codes[i], want[i]) << cage_cases[i];
    }
    EXPECT_EQ(changed_files(out.before, out.after), std::vector<std::string>{});
}

TEST(fs_guest, a_client_holding_allfiles_and_tcb_passes_each_case_it_may) {
    REQUIRE_KIT("epoc94");
    TAVRIN_REQUIRE_GUEST_PROGRAMS(TAVRIN_GUEST_DIR, {"fs_cage_caps_v94.e32"});
    test::log_capture logs;
    const cage_run out = run_cage("fs_cage_caps_v94.e32", logs);
    ASSERT_TRUE(out.run.ended) << "the program did not end\n" << logs.text();
    ASSERT_EQ(out.run.reason, 42) << logs.text();
    // Folders that hold files are not removed (-14), even when allowed; the
    // second loader delete finds a.exe gone, and a folder does not open as a
    // file (-1 both).
    const std::vector<s32> want = {0, 0, 0, 0, 0, 0, 0, -14, -14, 0, 0, 0, -1, 0, -1, -1, 0, 0, 0, 0, 0};
    ASSERT_EQ(out.codes.size(), want.size()) << logs.text();
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(out.codes[i], want[i]) << cage_cases[i];
    }
    // The loader's delete removed what the replaces wrote; the rest is as it was.
    auto expected = out.before;
    expected.erase(fs::path("drives/c/sys/bin/a.exe").string());
    EXPECT_EQ(changed_files(expected, out.after), std::vector<std::string>{});
}

} // namespace
} // namespace tavrin::applist_test
