/*
 * Tests what a LOG_ call does where it stands: whether its arguments are evaluated and which text
 * comes out. The fixture's install puts a logger that writes to out, and a new filter, into the
 * globals. count_call is then used as a log argument, so its counter shows if the arguments ran.
 * They run only when a logger exists and the filter passes the level for that class.
 */
#include <common/log.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <string>

using namespace tavrin;

namespace {
int side_effects = 0;
int count_call() {
    return ++side_effects;
}

class log_site : public ::testing::Test {
protected:
    std::ostringstream out;

    // Called by the tests that need a logger instead of running in SetUp, because one test needs
    // the globals empty.
    void install(const char *pattern) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
        sink->set_pattern(pattern);
        log::spd_logger = std::make_shared<spdlog::logger>("test", sink);
        // A spdlog logger starts at info and would drop lower levels itself. With trace, the class
        // filter alone decides.
        log::spd_logger->set_level(spdlog::level::trace);
        log::filterings = std::make_unique<log_filterings>();
        side_effects = 0;
    }

    void TearDown() override {
        log::spd_logger.reset();
        log::filterings.reset();
    }
};
} // namespace

TEST(log_site_path, relative_source_path_starts_at_src) {
    // static_assert proves that the path is cut at compile time. The string_view makes the
    // comparison one of text, not of pointers.
    static_assert(std::string_view(log::relative_source_path("/home/x/tavrin/src/emu/common/src/log.cpp")) ==
                  "src/emu/common/src/log.cpp");
    // The last src/emu/ wins, so a checkout below another src/ folder still
    // shows the project's own path.
    static_assert(std::string_view(log::relative_source_path("/src/emu/work/src/emu/vfs/src/vfs.cpp")) ==
                  "src/emu/vfs/src/vfs.cpp");
    // Without src/emu/ in it, the path comes back whole.
    EXPECT_STREQ(log::relative_source_path("nosrc.cpp"), "nosrc.cpp");
}

TEST_F(log_site, nothing_is_evaluated_without_a_logger) {
    side_effects = 0;
    ASSERT_FALSE(log::spd_logger);
    ASSERT_FALSE(log::filterings); // not even looked at
    LOG_CRITICAL(kernel, "value {}", count_call());
    EXPECT_EQ(side_effects, 0);
}

TEST_F(log_site, filtered_site_evaluates_nothing) {
    install("%v");
    log::filterings->set_minimum_level(log_class::vfs, spdlog::level::err);

    LOG_TRACE(vfs, "value {}", count_call());
    LOG_DEBUG(vfs, "value {}", count_call());
    LOG_INFO(vfs, "value {}", count_call());
    LOG_WARN(vfs, "value {}", count_call());
    EXPECT_EQ(side_effects, 0);
    EXPECT_TRUE(out.str().empty());

    LOG_ERROR(vfs, "value {}", count_call());
    LOG_CRITICAL(vfs, "value {}", count_call());
    EXPECT_EQ(side_effects, 2); // each passing site formats its arguments once

    // "off" refuses even critical messages.
    log::filterings->set_minimum_level(log_class::loader, spdlog::level::off);
    LOG_CRITICAL(loader, "value {}", count_call());
    EXPECT_EQ(side_effects, 2);

    // The filter is per class: another class at the same level still speaks.
    LOG_WARN(kernel, "value {}", count_call());
    EXPECT_EQ(side_effects, 3);
}

TEST_F(log_site, line_format) {
    // The colour marks %^ and %$ leave nothing in the text of this sink, so the expected lines do
    // not show them.
    install("%L %^%v%$");
    // Both calls must stay directly below this line, one after the other, since the expected text
    // uses line and line + 1.
    const int line = __LINE__ + 1;
    LOG_WARN(service_efsrv, "opened {} of {:#x}", "a.txt", 255);
    LOG_INFO(common, "no arguments");

    const std::string expected = "W src/emu/common/tests/log_site_test.cpp:" + std::to_string(line) +
                                 " [Service.EFsrv]: opened a.txt of 0xff\n"
                                 "I src/emu/common/tests/log_site_test.cpp:" +
                                 std::to_string(line + 1) + " [Common]: no arguments\n";
    EXPECT_EQ(out.str(), expected);
}
