// What the guestkit tests share: running a command and quoting its words,
// running the inspector and a test's own Python decoder, the fixture folders
// and a scratch folder per test. Each decoder stays its test's own.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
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

// What cmd printed on standard output; a failure of cmd fails the test.
inline std::string output_of(const std::string &cmd) {
    const run_result r = run(cmd);
    EXPECT_EQ(r.code, 0) << cmd;
    return r.out;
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

using shell::quote;
using shell::run;
using shell::run_result;

inline const std::string inspector_exe = TAVRIN_GUESTKIT_EXE;

// A file of the source tree, by its path from the root.
inline std::string source_file(const std::string &path) { return std::string(TAVRIN_SOURCE_ROOT) + path; }

// program and its words, each quoted.
inline std::string command(const std::string &program, const std::vector<std::string> &words) {
    std::string cmd = quote(program);
    for (const auto &w : words) {
        cmd += " " + quote(w);
    }
    return cmd;
}

// A decoder or generator script of the tests with its words.
inline std::string python_command(const std::string &script, const std::vector<std::string> &words) {
    return "python3 " + command(script, words);
}

// A generator script writes what its words name; a failure names the command.
inline void expect_generated(const std::string &script, const std::vector<std::string> &words) {
    const std::string cmd = python_command(script, words);
    const run_result r = run(cmd, true);
    EXPECT_EQ(r.code, 0) << cmd << "\n" << r.out;
}

// `tavrin_guestkit inspect` with words: its answer is what it prints.
inline run_result inspect(const std::vector<std::string> &words, bool with_stderr = false) {
    std::vector<std::string> all = {"inspect"};
    all.insert(all.end(), words.begin(), words.end());
    return run(command(inspector_exe, all), with_stderr);
}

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

// The decoder's `compare` mode (or another comparing mode of it) runs the
// inspector over each file and checks every field it prints.
inline void expect_decoder_agrees(
    const std::string &decoder, const std::vector<std::string> &files, const std::string &mode = "compare") {
    ASSERT_FALSE(files.empty());
    std::vector<std::string> words = {mode, inspector_exe};
    words.insert(words.end(), files.begin(), files.end());
    const run_result r = run(python_command(decoder, words), true);
    EXPECT_EQ(r.code, 0) << r.out;
}

// The decoder's `make` mode (or another writing mode of it) writes its
// files at target.
inline void make_files(
    const std::string &decoder, const std::filesystem::path &target, const std::string &mode = "make") {
    const run_result made = run(python_command(decoder, {mode, target.string()}), true);
    ASSERT_EQ(made.code, 0) << made.out;
}

// The decoder's `make` mode writes count files into folder, and its
// `compare` mode agrees with the inspector on each.
inline void expect_made_files_agree(
    const std::string &decoder, const std::filesystem::path &folder, std::size_t count) {
    ASSERT_NO_FATAL_FAILURE(make_files(decoder, folder));
    const auto files = files_in(folder);
    EXPECT_EQ(files.size(), count) << folder;
    expect_decoder_agrees(decoder, files);
}

// The files of each fixture folder in turn; none, with the test skipped
// with a message, when one of the folders is absent.
inline std::optional<std::vector<std::string>> fixture_files(const std::vector<std::string> &folders) {
    std::vector<std::string> out;
    for (const auto &folder : folders) {
        const std::filesystem::path dir = std::filesystem::path(TAVRIN_FIXTURES_DIR) / folder;
        std::error_code ec;
        if (!std::filesystem::is_directory(dir, ec)) {
            // GTEST_SKIP returns void: the lambda records the skip.
            [&] { GTEST_SKIP() << "fixture folder " << dir << " is absent"; }();
            return std::nullopt;
        }
        const auto found = files_in(dir);
        out.insert(out.end(), found.begin(), found.end());
    }
    return out;
}

// Every file of the fixture folders through the decoder; skipped with a
// message when one of them is absent.
inline void expect_fixture_folders_agree(const std::string &decoder, const std::vector<std::string> &folders) {
    if (const auto files = fixture_files(folders)) {
        expect_decoder_agrees(decoder, *files);
    }
}

inline bool tool_missing(const std::string &tool) {
    return std::system(("command -v " + quote(tool) + " >/dev/null 2>&1").c_str()) != 0;
}

// Skips a test whose decoder, or another tool it names, cannot run here
// (the hint says where the tool comes from); else gives it tmp, an empty
// folder of its own made for the test and removed after it, named for the
// test and the process so that parallel runs keep apart.
class scratch_test : public ::testing::Test {
protected:
    explicit scratch_test(std::vector<std::string> tools = {"python3"}, std::string hint = "")
        : tools_(std::move(tools)), hint_(std::move(hint)) {}

    std::filesystem::path tmp;

    void SetUp() override {
        for (const auto &tool : tools_) {
            if (tool_missing(tool)) {
                GTEST_SKIP() << tool << " is not installed" << (hint_.empty() ? "" : " (" + hint_ + ")");
            }
        }
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        // A parameterised test's names hold a slash.
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        std::replace(name.begin(), name.end(), '/', '_');
        tmp = std::filesystem::temp_directory_path() / ("guestkit_inspect_" + name + "_" + std::to_string(::getpid()));
        std::filesystem::remove_all(tmp);
        std::filesystem::create_directories(tmp);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(tmp, ec);
    }

private:
    std::vector<std::string> tools_;
    std::string hint_;
};

} // namespace tavrin::guestkit::decoder_check
