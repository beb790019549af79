// What the inspector tests share: running a command and quoting its words,
// and holding the inspector's output against a Python decoder's.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrin::guestkit::shell {

struct run_result {
    int code = -1;
    std::string out;
};

// Runs cmd through the shell; out is what it printed on standard output,
// and on standard error too when with_stderr is set.
inline run_result run(const std::string &cmd, bool with_stderr = false) {
    run_result r;
    FILE *p = ::popen((with_stderr ? cmd + " 2>&1" : cmd).c_str(), "r");
    if (!p) {
        return r;
    }
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        r.out.append(buf, n);
    }
    const int status = ::pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// One shell word, whatever the text holds.
inline std::string quote(const std::string &s) {
    std::string out = "'";
    for (const char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

} // namespace tavrin::guestkit::shell

namespace tavrin::guestkit::decoder_check {

// The regular files of dir, sorted so a failure names the same file each run.
inline std::vector<std::string> files_in(const std::filesystem::path &dir) {
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        if (e.is_regular_file()) {
            out.push_back(e.path().string());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The decoder's `compare` mode runs the inspector over each file and checks
// every field it prints.
inline void expect_decoder_agrees(
    const std::string &decoder, const std::string &inspector_exe, const std::vector<std::string> &files) {
    ASSERT_FALSE(files.empty());
    std::string cmd = "python3 " + shell::quote(decoder) + " compare " + shell::quote(inspector_exe);
    for (const auto &f : files) {
        cmd += " " + shell::quote(f);
    }
    const shell::run_result r = shell::run(cmd, true);
    EXPECT_EQ(r.code, 0) << r.out;
}

// An emptied folder in the temporary directory, named for the test and the
// process so that parallel runs keep apart.
inline std::filesystem::path scratch_folder(const std::string &name) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("guestkit_inspect_" + name + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    return dir;
}

// The decoder's `make` mode writes its files into folder.
inline void make_files(const std::string &decoder, const std::filesystem::path &folder) {
    const shell::run_result made =
        shell::run("python3 " + shell::quote(decoder) + " make " + shell::quote(folder.string()), true);
    ASSERT_EQ(made.code, 0) << made.out;
}

// Every file of the fixture folder `folder` through the decoder; skipped
// with a message when the folder is absent.
inline void expect_fixture_folder_agrees(
    const std::string &decoder, const std::string &inspector_exe, const std::string &folder) {
    const std::filesystem::path dir = std::filesystem::path(TAVRIN_FIXTURES_DIR) / folder;
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        GTEST_SKIP() << "fixture folder " << dir << " is absent";
    }
    expect_decoder_agrees(decoder, inspector_exe, files_in(dir));
}

inline bool python_missing() { return std::system("command -v python3 >/dev/null 2>&1") != 0; }

// Skips a test whose decoder cannot run here.
class python_test : public ::testing::Test {
protected:
    void SetUp() override {
        if (python_missing()) {
            GTEST_SKIP() << "python3 is not installed";
        }
    }
};

} // namespace tavrin::guestkit::decoder_check
