#include <common/time.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include <unistd.h>

namespace tavrin::common {

namespace {

bool to_local_time(std::time_t when, std::tm &out) {
    // Picks up a TZ changed since the last conversion.
    tzset();
    return localtime_r(&when, &out) != nullptr;
}

std::string trim(const std::string &text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The host's own name for its zone: /etc/timezone, else the zone file that
// /etc/localtime links to.
std::string system_time_zone_name() {
    std::ifstream file("/etc/timezone");
    if (file) {
        std::string line;
        std::getline(file, line);
        line = trim(line);
        if (!line.empty()) {
            return line;
        }
    }

    char target[PATH_MAX];
    const ssize_t length = readlink("/etc/localtime", target, sizeof(target) - 1);
    if (length <= 0) {
        return {};
    }
    const std::string link(target, static_cast<std::size_t>(length));
    static constexpr std::string_view marker = "zoneinfo/";
    const auto at = link.rfind(marker);
    if (at == std::string::npos) {
        return {};
    }
    return link.substr(at + marker.size());
}

} // namespace

std::uint64_t get_current_utc_time_in_microseconds_since_epoch() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

std::uint64_t get_coarse_utc_time_in_microseconds_since_epoch() {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) {
        return get_current_utc_time_in_microseconds_since_epoch();
    }
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

std::uint64_t get_current_utc_time_in_microseconds_since_0ad() {
    return get_current_utc_time_in_microseconds_since_epoch() + microsecs_epoch_to_0ad;
}

std::uint64_t get_current_utc_time_in_nanoseconds_since_epoch() {
    return get_current_utc_time_in_microseconds_since_epoch() * 1000;
}

std::uint64_t convert_microsecs_epoch_to_0ad(std::uint64_t seconds) {
    return seconds * 1'000'000 + microsecs_epoch_to_0ad;
}

std::uint64_t convert_microsecs_win32_1601_epoch_to_0ad(std::uint64_t file_time) {
    return file_time / 10 + microsecs_win32_1601_epoch_to_0ad;
}

int get_current_utc_offset() {
    std::tm local{};
    if (!to_local_time(std::time(nullptr), local)) {
        return 0;
    }
    return static_cast<int>(local.tm_gmtoff);
}

std::pair<std::int32_t, bool> get_local_time_zone_info(std::int64_t unix_seconds) {
    std::tm local{};
    if (!to_local_time(static_cast<std::time_t>(unix_seconds), local)) {
        return {0, false};
    }
    return {static_cast<std::int32_t>(local.tm_gmtoff), local.tm_isdst > 0};
}

std::string get_current_time_zone_name() {
    const char *tz = std::getenv("TZ");
    if (tz && tz[0] != '\0' && tz[0] != ':') {
        return tz;
    }

    std::string name = system_time_zone_name();
    if (!name.empty()) {
        return name;
    }

    std::tm local{};
    if (to_local_time(std::time(nullptr), local) && local.tm_zone && local.tm_zone[0] != '\0') {
        return local.tm_zone;
    }

    return "UTC";
}

} // namespace tavrin::common
