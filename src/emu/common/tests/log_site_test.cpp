#include <common/log.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

using namespace tavrin;

namespace {
int side_effects = 0;
int count_call() {
    return ++side_effects;
}
} // namespace

TEST(log_site, relative_source_path_starts_at_src) {
    static_assert(std::string_view(log::relative_source_path("/home/x/tavrin/src/emu/common/src/log.cpp")) ==
                  "src/emu/common/src/log.cpp");
    EXPECT_STREQ(log::relative_source_path("nosrc.cpp"), "nosrc.cpp");
}

TEST(log_site, filtered_site_evaluates_nothing) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern("%v");
    log::spd_logger = std::make_shared<spdlog::logger>("test", sink);
    log::filterings = std::make_unique<log_filterings>();

    side_effects = 0;
    log::filterings->set_minimum_level(log_class::vfs, spdlog::level::err);
    LOG_WARN(vfs, "value {}", count_call());
    EXPECT_EQ(side_effects, 0);
    EXPECT_TRUE(out.str().empty());

    LOG_ERROR(vfs, "value {}", count_call());
    EXPECT_EQ(side_effects, 1);
    const std::string line = out.str();
    EXPECT_NE(line.find("src/emu/common/tests/log_site_test.cpp:"), std::string::npos) << line;
    EXPECT_NE(line.find(" [VFS]: value 1"), std::string::npos) << line;

    log::spd_logger.reset();
    log::filterings.reset();
}
