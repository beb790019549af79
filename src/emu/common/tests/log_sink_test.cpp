/*
 * Tests the log sinks and setup_log against real files. The log_files fixture gives each test its
 * own temporary folder and makes it the current one, then releases the global loggers before
 * deleting it. The capped file tests write numbered lines and compare the whole file after each
 * trim. The others cover the receiver sink, the rotation of the previous log and the console
 * toggle.
 */
#include <common/log.h>
#include <common/log_sinks.h>
#include <common/path.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace tavrin;
namespace fs = std::filesystem;

namespace {
// Binary mode keeps line endings as they are on disk. A file that cannot be opened also reads as
// an empty string, so an empty result does not prove that the file exists.
std::string read_file(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Both ends are included, and the text matches what write_lines logs for the same range.
std::string numbered_lines(int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) {
        s += "line " + std::to_string(i) + "\n";
    }
    return s;
}

// A fresh folder, made the current one for the test (the setup writes its
// log file relative to it).
class log_files : public ::testing::Test {
protected:
    fs::path dir;
    fs::path old_cwd;

    void SetUp() override {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test name and process id keep parallel runs apart. The remove_all below clears what
        // an earlier run with the same id may have left.
        dir = fs::temp_directory_path() /
              ("tavrin_log_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        old_cwd = fs::current_path();
        fs::current_path(dir);
    }

    // The order matters: the loggers go first so that their files are closed, and drop_all also
    // releases the references held by spdlog's registry. The old working directory is restored
    // before the folder is deleted, so the process is not left in a folder that no longer exists.
    void TearDown() override {
        log::spd_logger.reset();
        log::filterings.reset();
        spdlog::drop_all();
        fs::current_path(old_cwd);
        fs::remove_all(dir);
    }

    // Installs a global logger on a capped file and returns the sink so that tests can ask for its
    // line count. The pattern writes the bare message, which makes the file comparable with
    // numbered_lines.
    std::shared_ptr<log::capped_file_sink> capped_logger(std::size_t cap) {
        auto sink = log::make_capped_file_sink(host_path((dir / "capped.log").string()), cap);
        sink->set_pattern("%v");
        log::spd_logger = std::make_shared<spdlog::logger>("capped", sink);
        // Flushes after each message, so a test can read the file right after writing.
        log::spd_logger->flush_on(spdlog::level::trace);
        return sink;
    }

    void write_lines(int from, int to) {
        for (int i = from; i <= to; ++i) {
            log::spd_logger->info("line {}", i);
        }
    }
};

class recording_receiver : public base_logger {
public:
    std::vector<std::string> lines;
    // Stores a copy of the text, so the checks do not depend on the pointer staying valid after
    // the call.
    void log(const char *line) override { lines.emplace_back(line); }
};
} // namespace

// Runs first in its process: nothing has been set up yet.
TEST(log_console, toggle_before_setup_does_nothing) {
    EXPECT_FALSE(log::is_console_enabled());
    log::toggle_console();
    EXPECT_FALSE(log::is_console_enabled());
    EXPECT_FALSE(log::stdout_color_sink);
}

TEST(log_trim_notice, text) {
    EXPECT_EQ(log::capped_file_sink::trim_notice(6), "--- log trimmed: 6 oldest lines dropped so far ---\n");
    EXPECT_EQ(log::capped_file_sink::trim_notice(0), "--- log trimmed: 0 oldest lines dropped so far ---\n");
}

TEST_F(log_files, capped_sink_drops_oldest_half) {
    const auto sink = capped_logger(10);
    write_lines(1, 9);
    EXPECT_EQ(sink->line_count(), 9u);
    EXPECT_EQ(read_file(dir / "capped.log"), numbered_lines(1, 9));

    // The tenth line reaches the cap: floor(10 / 2) + 1 = 6 lines go.
    write_lines(10, 10);
    EXPECT_EQ(read_file(dir / "capped.log"), log::capped_file_sink::trim_notice(6) + numbered_lines(7, 10));
    EXPECT_EQ(sink->line_count(), 5u);
    // The temporary copy must not be left behind after a trim.
    EXPECT_FALSE(fs::exists(dir / "capped.log.trim"));

    // Lines go on being appended after the trim.
    write_lines(11, 14);
    // The count is now 1 + 8 = 9, one below the cap, so nothing is trimmed yet.
    EXPECT_EQ(read_file(dir / "capped.log"), log::capped_file_sink::trim_notice(6) + numbered_lines(7, 14));

    // The next trim counts the earlier drop too; the six lines it skips
    // are the old notice and lines 7 to 11.
    write_lines(15, 15);
    EXPECT_EQ(read_file(dir / "capped.log"), log::capped_file_sink::trim_notice(12) + numbered_lines(12, 15));
    EXPECT_EQ(sink->line_count(), 5u);
}

TEST_F(log_files, capped_sink_counts_every_newline) {
    const auto sink = capped_logger(100);
    // One call, two lines: the message holds a newline and the formatter adds another at the end.
    log::spd_logger->info("one\ntwo");
    EXPECT_EQ(sink->line_count(), 2u);
    log::spd_logger->info("");
    EXPECT_EQ(sink->line_count(), 3u);
}

TEST_F(log_files, capped_sink_starts_afresh_when_it_cannot_copy) {
    const auto sink = capped_logger(4);
    // A folder in the way of the temporary file makes the copy impossible.
    fs::create_directory(dir / "capped.log.trim");
    // The fourth line reaches the cap. A working trim would drop floor(4 / 2) + 1 = 3 lines, but
    // without the copy all 4 are lost and only the notice remains, which gives a count of 1.
    write_lines(1, 4);
    EXPECT_EQ(read_file(dir / "capped.log"), log::capped_file_sink::trim_notice(4));
    EXPECT_EQ(sink->line_count(), 1u);

    // The count becomes 1 + 2 = 3, still below the cap, so the blocked copy is not tried again.
    write_lines(5, 6);
    EXPECT_EQ(read_file(dir / "capped.log"), log::capped_file_sink::trim_notice(4) + numbered_lines(5, 6));

    fs::remove(dir / "capped.log.trim");
    write_lines(7, 7); // count 4 again: skips the notice and lines 5, 6
    // The total carries on from the failed trim: 4 + 3 = 7.
    EXPECT_EQ(read_file(dir / "capped.log"), log::capped_file_sink::trim_notice(7) + numbered_lines(7, 7));
}

TEST_F(log_files, capped_sink_truncates_on_open) {
    // The unnamed stream closes at the end of this statement, so the old text is on disk before
    // the sink opens the file.
    std::ofstream(dir / "capped.log") << "left from before\n";
    const auto sink = capped_logger(10);
    EXPECT_EQ(read_file(dir / "capped.log"), "");
    EXPECT_EQ(sink->line_count(), 0u);
}

TEST_F(log_files, capped_sink_open_failure_throws) {
    // A folder cannot be opened as a file for writing, whatever rights the user has.
    fs::create_directory(dir / "busy");
    EXPECT_THROW(log::make_capped_file_sink(host_path((dir / "busy").string()), 10), spdlog::spdlog_ex);
}

TEST_F(log_files, receiver_sink_gets_each_formatted_line) {
    recording_receiver receiver;
    // The sink gets a plain pointer to a local object, so the receiver is declared first and
    // outlives both sink and logger.
    auto sink = std::make_shared<log::imgui_logger_sink>(&receiver);
    sink->set_pattern("%L %v");
    spdlog::logger logger("receiver", sink);
    logger.warn("first {}", 1);
    logger.error("second");
    EXPECT_EQ(receiver.lines, (std::vector<std::string>{"W first 1\n", "E second\n"}));
}

TEST_F(log_files, setup_keeps_previous_log_and_writes_lines) {
    // Two older logs are in place, so the test can see that setup moves the last one over the one
    // before it and starts an empty log.
    std::ofstream("TAVRIN.log") << "previous run\n";
    std::ofstream("TAVRIN_TakeThis.log") << "older run\n";

    auto receiver = std::make_shared<recording_receiver>();
    log::setup_log(receiver);
    ASSERT_TRUE(log::spd_logger);
    ASSERT_TRUE(log::filterings);
    EXPECT_EQ(log::spd_logger->name(), "TAVRIN Logger");
    EXPECT_EQ(spdlog::default_logger().get(), log::spd_logger.get());
    EXPECT_EQ(read_file("TAVRIN_TakeThis.log"), "previous run\n");
    EXPECT_EQ(read_file("TAVRIN.log"), "");

    // Gives the line of the LOG_DEBUG call, so that call must stay directly below.
    const int line = __LINE__ + 1;
    LOG_DEBUG(kernel, "thread {} started", 3);
    const std::string expected =
        "D src/emu/common/tests/log_sink_test.cpp:" + std::to_string(line) + " [Kernel]: thread 3 started\n";
    // Debug and above are flushed at once.
    EXPECT_EQ(read_file("TAVRIN.log"), expected);
    ASSERT_EQ(receiver->lines.size(), 1u);
    EXPECT_EQ(receiver->lines[0], expected);

    // Every class starts at trace.
    LOG_TRACE(j2me, "trace line");
    // Trace lies below the level that flushes by itself, so the file is flushed by hand before it
    // is read.
    log::spd_logger->flush();
    EXPECT_NE(read_file("TAVRIN.log").find("T src/emu/common/tests/log_sink_test.cpp:"), std::string::npos);

    // A second setup rotates again and starts with fresh filters.
    log::filterings->reset_all(spdlog::level::off);
    log::setup_log(nullptr);
    // Only the start is compared, because the trace line follows it in the rotated file.
    EXPECT_EQ(read_file("TAVRIN_TakeThis.log").substr(0, expected.size()), expected);
    EXPECT_TRUE(log::filterings->is_passed(log_class::kernel, spdlog::level::trace));
}

TEST_F(log_files, setup_without_previous_log) {
    log::setup_log(nullptr);
    EXPECT_FALSE(fs::exists("TAVRIN_TakeThis.log"));
    EXPECT_TRUE(fs::exists("TAVRIN.log"));
}

TEST_F(log_files, console_toggles_on_and_off) {
    log::setup_log(nullptr);
    ASSERT_FALSE(log::is_console_enabled());

    log::toggle_console();
    EXPECT_TRUE(log::is_console_enabled());
    ASSERT_TRUE(log::stdout_color_sink);
    // The console sink hangs below the distributing sink: switching on adds one entry, switching
    // off leaves the list empty.
    EXPECT_EQ(log::color_dist_sink->sinks().size(), 1u);

    ::testing::internal::CaptureStdout();
    LOG_ERROR(vfs, "to the console");
    log::spd_logger->flush();
    const std::string shown = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(shown.find("E src/emu/common/tests/log_sink_test.cpp:"), std::string::npos) << shown;
    EXPECT_NE(shown.find(" [VFS]: to the console"), std::string::npos) << shown;

    log::toggle_console();
    EXPECT_FALSE(log::is_console_enabled());
    EXPECT_FALSE(log::stdout_color_sink);
    EXPECT_TRUE(log::color_dist_sink->sinks().empty());

    ::testing::internal::CaptureStdout();
    LOG_ERROR(vfs, "hidden");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}
