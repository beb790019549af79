/*
 * Checks the host time helpers with fixed inputs for the epoch conversions, with wall-clock reads
 * on both sides for the current-time getters, and with hand-set TZ values for offsets and zone
 * names. TZ belongs to the whole process, so a tz_override has to be alive while the helper runs,
 * and it puts the old value back when its scope ends. The expected fallback name is worked out
 * from the system files, without the code under test.
 */
#include <common/time.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

using namespace tavrin::common;

namespace {

// Sets TZ for one test and puts the old value back.
class tz_override {
    // Empty means TZ was not set at all, which the destructor must tell apart from a value that
    // was set.
    std::optional<std::string> saved_;

public:
    explicit tz_override(const char *value) {
        if (const char *old = std::getenv("TZ")) {
            // Copied into a string because the setenv or unsetenv below may invalidate the pointer
            // getenv returned.
            saved_ = old;
        }
        if (value) {
            setenv("TZ", value, 1);
        } else {
            unsetenv("TZ");
        }
        // Changing the variable alone need not reach the C library's zone state; tzset makes it
        // read TZ again.
        tzset();
    }

    ~tz_override() {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
};

// What the host calls its zone, read here independently.
std::optional<std::string> host_zone_name() {
    std::ifstream file("/etc/timezone");
    std::string line;
    if (file && std::getline(file, line)) {
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
            line.pop_back();
        }
        if (!line.empty()) {
            return line;
        }
    }
    std::error_code ec;
    const auto target = std::filesystem::read_symlink("/etc/localtime", ec).string();
    const auto at = target.rfind("zoneinfo/");
    if (!ec && at != std::string::npos) {
        // 9 is the length of "zoneinfo/", so a link to /usr/share/zoneinfo/Europe/Helsinki gives
        // "Europe/Helsinki".
        return target.substr(at + 9);
    }
    return std::nullopt;
}

// 2021-07-01 and 2021-01-15, 12:00 UTC.
constexpr std::int64_t summer_2021 = 1625140800;
constexpr std::int64_t winter_2021 = 1610712000;

} // namespace

TEST(host_time, epoch_conversions) {
    EXPECT_EQ(convert_microsecs_epoch_to_0ad(0), 62'168'256'000'000'000ULL);
    EXPECT_EQ(convert_microsecs_epoch_to_0ad(1), 62'168'256'001'000'000ULL);
    // The argument is whole seconds.
    EXPECT_EQ(convert_microsecs_epoch_to_0ad(86400), 62'168'256'000'000'000ULL + 86'400'000'000ULL);

    // 1970 in Windows file time, and the truncating division by 10.
    EXPECT_EQ(convert_microsecs_win32_1601_epoch_to_0ad(116'444'736'000'000'000ULL), 62'168'256'000'000'000ULL);
    // 19 units past 1970 divide to 1 microsecond, with the remaining 9 dropped.
    EXPECT_EQ(convert_microsecs_win32_1601_epoch_to_0ad(116'444'736'000'000'019ULL), 62'168'256'000'000'001ULL);
    // The 1601 offset is 11'644'473'600'000'000 microseconds, and 62'168'256'000'000'000 less that
    // is the expected value.
    EXPECT_EQ(convert_microsecs_win32_1601_epoch_to_0ad(0), 50'523'782'400'000'000ULL);
}

TEST(host_time, current_time_reads_the_wall_clock) {
    const auto wall = [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    };
    // The order of reads matters: each getter runs between the two wall reads, so its result must
    // lie between them.
    const std::uint64_t before = wall();
    const std::uint64_t epoch = get_current_utc_time_in_microseconds_since_epoch();
    const std::uint64_t ad = get_current_utc_time_in_microseconds_since_0ad();
    const std::uint64_t nanos = get_current_utc_time_in_nanoseconds_since_epoch();
    const std::uint64_t coarse = get_coarse_utc_time_in_microseconds_since_epoch();
    const std::uint64_t after = wall();

    EXPECT_LE(before, epoch);
    EXPECT_LE(epoch, after);
    EXPECT_LE(before + 62'168'256'000'000'000ULL, ad);
    EXPECT_LE(ad, after + 62'168'256'000'000'000ULL);
    EXPECT_EQ(nanos % 1000, 0u);
    EXPECT_LE(before * 1000, nanos);
    EXPECT_LE(nanos, after * 1000);
    // The last tick's time: not after now, and not a tenth of a second behind.
    EXPECT_LE(coarse, after);
    // Added on the right rather than subtracted on the left, since an unsigned difference would
    // wrap when coarse is later than before.
    EXPECT_LE(before, coarse + 100'000);
}

TEST(host_time, local_zone_offsets_and_daylight_saving) {
    {
        const tz_override tz("EST5EDT,M3.2.0,M11.1.0");
        // TZ strings count hours west of UTC as positive, so EST5 is -5 hours, and daylight saving
        // brings it to -4 hours, or -14400 seconds.
        EXPECT_EQ(get_local_time_zone_info(summer_2021), std::make_pair(std::int32_t{-4 * 3600}, true));
        EXPECT_EQ(get_local_time_zone_info(winter_2021), std::make_pair(std::int32_t{-5 * 3600}, false));
    }
    {
        const tz_override tz("JST-9");
        EXPECT_EQ(get_current_utc_offset(), 9 * 3600);
        EXPECT_EQ(get_local_time_zone_info(summer_2021), std::make_pair(std::int32_t{9 * 3600}, false));
    }
    {
        const tz_override tz("UTC0");
        EXPECT_EQ(get_current_utc_offset(), 0);
        EXPECT_EQ(get_local_time_zone_info(winter_2021), std::make_pair(std::int32_t{0}, false));
    }
}

TEST(host_time, zone_name_comes_from_tz_when_usable) {
    const tz_override tz("Europe/Helsinki");
    EXPECT_EQ(get_current_time_zone_name(), "Europe/Helsinki");
}

TEST(host_time, zone_name_falls_back_to_the_system_zone) {
    const auto expected = host_zone_name();
    for (const char *value : {":Europe/Helsinki", "", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(value ? value : "(unset)");
        const tz_override tz(value);
        const std::string name = get_current_time_zone_name();
        if (expected) {
            EXPECT_EQ(name, *expected);
        } else {
            // With no name found on the host there is nothing exact to compare with, so only a
            // non-empty answer is required.
            EXPECT_FALSE(name.empty());
        }
    }
}
