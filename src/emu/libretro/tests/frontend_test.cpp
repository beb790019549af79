// What the exports report and how the frontend's log receives records.
#include <libretro/frontend.h>

#include <common/log.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace tavrin;
using namespace tavrin::libretro;

namespace {

// Shared by the tests of this binary, so a test that counts records clears it first.
std::vector<std::pair<retro_log_level, std::string>> received;

// The callback type carries no user pointer, so records go to a global. Text longer than 511
// characters is cut by vsnprintf.
void record_log(retro_log_level level, const char *fmt, ...) {
    char buf[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    received.emplace_back(level, buf);
}

TEST(frontend, resolution_factor_and_geometry) {
    struct row {
        const char *value;
        u32 factor;
        u32 max;
    };
    // The expected maximum is 800 times the factor but at least 1280, so 1x gives 1280 rather than
    // 800. Factors are clamped to 1 to 6, text that doesn't start with a number counts as 1, and a
    // number too big for any integer type still ends at 6.
    for (const row &r : {row{"1x", 1, 1280}, row{"2x", 2, 1600}, row{"3x", 3, 2400}, row{"6x", 6, 4800},
                         row{"9x", 6, 4800}, row{"0x", 1, 1280}, row{"x3", 1, 1280}, row{"", 1, 1280},
                         row{"99999999999999999999x", 6, 4800}}) {
        SCOPED_TRACE(r.value);
        frontend_state state;
        state.resolution_factor = resolution_factor_from(r.value);
        EXPECT_EQ(state.resolution_factor, r.factor);
        retro_system_av_info av;
        fill_av_info(state, av);
        EXPECT_EQ(av.geometry.max_width, r.max);
        EXPECT_EQ(av.geometry.max_height, r.max);
        EXPECT_EQ(av.geometry.base_width, 176u);
        EXPECT_EQ(av.geometry.base_height, 208u);
        EXPECT_FLOAT_EQ(av.geometry.aspect_ratio, 176.0f / 208.0f);
        EXPECT_EQ(av.timing.fps, 60.0);
        EXPECT_EQ(av.timing.sample_rate, 44100.0);
    }
    EXPECT_EQ(resolution_factor_from(nullptr), 1u);
}

TEST(frontend, system_info) {
    retro_system_info info;
    fill_system_info(info);
    EXPECT_STREQ(info.library_name, "TAVRIN");
    EXPECT_STREQ(info.valid_extensions, "sis|sisx|n-gage|tavrin|zip|7z|rar");
    EXPECT_TRUE(info.need_fullpath);
    EXPECT_TRUE(info.block_extract);
    // The first space must come right after as many characters as core_version has.
    EXPECT_EQ(std::string(info.library_version).find(' '), std::string(core_version).size());
}

TEST(frontend, log_records_reach_the_frontend_with_their_levels) {
    // Installing keeps a logger that already exists, so one left behind by another test would
    // never see this cb.
    log::spd_logger.reset();
    std::atomic<retro_log_printf_t> cb{nullptr};
    install_frontend_logger(cb);
    ASSERT_TRUE(log::spd_logger);
    const auto first = log::spd_logger;
    install_frontend_logger(cb);
    EXPECT_EQ(log::spd_logger, first) << "a second init keeps the logger";

    received.clear();
    LOG_WARN(kernel, "dropped: no callback yet");
    EXPECT_TRUE(received.empty());
    // The callback is set after the install and still takes effect, so the logger looks it up for
    // each record. The warning logged while it was null is lost, not held back, or five records
    // would arrive below.
    cb = &record_log;
    LOG_INFO(kernel, "filtered out: kernel logs from warn on");
    LOG_INFO(frontend_cmdline, "front end {}", 1);
    LOG_WARN(kernel, "warned");
    LOG_ERROR(kernel, "failed");
    LOG_CRITICAL(kernel, "critical");
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[0].first, RETRO_LOG_INFO);
    // A search, not a comparison: only the message and its closing line feed matter, not what the
    // logger puts before them.
    EXPECT_NE(received[0].second.find("front end 1\n"), std::string::npos);
    EXPECT_EQ(received[1].first, RETRO_LOG_WARN);
    EXPECT_EQ(received[2].first, RETRO_LOG_ERROR);
    // The front end has no level above error, so critical arrives as an error.
    EXPECT_EQ(received[3].first, RETRO_LOG_ERROR);
    EXPECT_EQ(frontend_log_level(spdlog::level::trace), RETRO_LOG_DEBUG);
    EXPECT_EQ(frontend_log_level(spdlog::level::debug), RETRO_LOG_DEBUG);
    // The logger still refers to the local cb, so it has to go before the test returns.
    log::spd_logger.reset();
    log::filterings.reset();
}

TEST(frontend, a_capture_keeps_the_first_error_of_its_own_thread_without_its_source) {
    log::spd_logger.reset();
    std::atomic<retro_log_printf_t> cb{&record_log};
    install_frontend_logger(cb);
    LOG_ERROR(kernel, "before the capture");
    {
        const first_error_capture cause;
        LOG_WARN(kernel, "only a warning");
        // Joined before the check, so the other thread's error has certainly been logged when the
        // text is still found empty.
        std::thread other([] { LOG_ERROR(kernel, "another thread's"); });
        other.join();
        EXPECT_EQ(cause.text(), "");
        LOG_ERROR(kernel, "Can't load {}: imported DLL {} not found", "game.exe", "euser.dll");
        {
            // Captures nest: the inner one notes its own first error, while the outer keeps the
            // one it already has.
            const first_error_capture inner;
            LOG_CRITICAL(kernel, "inner");
            EXPECT_EQ(inner.text(), "inner");
        }
        LOG_ERROR(frontend_cmdline, "later");
        EXPECT_EQ(cause.text(), "Can't load game.exe: imported DLL euser.dll not found");
    }
    // Gone with its scope: nothing notes into it.
    LOG_ERROR(kernel, "after");
    log::spd_logger.reset();
    log::filterings.reset();
}

} // namespace
