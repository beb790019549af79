#include <common/algorithm.h>
#include <common/log.h>
#include <common/pystr.h>

namespace tavrin {

namespace {
constexpr const char *class_names[] = {
    "Frontend.UI", "Frontend.Cmdline", "Config", "CPU", "CPU.ESKOV", "CPU.DynCom", "Kernel", "Gdbstub",
    "Loader", "Memory", "System", "Bridge", "Ldd", "Ldd.MmcIf", "Ldd.Hal", "Service.Track", "Service.Alarm",
    "Service.Accessory", "Service.Applist", "Service.Keysound", "Service.Bluetooth", "Service.Backup",
    "Service.CdlEng", "Service.CenRep", "Service.Ecomm", "Service.Internet", "Service.EFsrv", "Service.Domain",
    "Service.Ecom", "Service.Etel", "Service.Fbs", "Service.Featmgr", "Service.Msv", "Service.Loader",
    "Service.Notifier", "Service.Posix", "Service.Remcon", "Service.Sensor", "Service.Sms", "Service.Shutdown",
    "Service.SisRegistry", "Service.Sysagt", "Service.Timezone", "Service.Esock", "Service.UI", "Service.UISS",
    "Service.HWRM", "Service.Window", "Service.MMFAudio", "Service.Install", "Service.GOOMMonitor",
    "Service.Redir", "Service.Lbs", "Emulated.Stdout", "Driver.Audio", "Driver.Graphics", "Driver.Sensor",
    "Driver.Video", "Driver.Camera", "VFS", "Utils", "Common", "Disasm", "Packages", "Scripting", "Hle.Audio",
    "Hle.ScrDvc", "Hle.GLES1", "Hle.Dispatcher", "Hle.Camera", "J2ME"};
static_assert(sizeof(class_names) / sizeof(class_names[0]) == static_cast<std::size_t>(log_class::count));
} // namespace

const char *log_class_to_string(log_class cls) {
    const auto idx = static_cast<std::int32_t>(cls);
    if (idx < 0 || idx >= static_cast<std::int32_t>(log_class::count)) {
        return nullptr;
    }
    return class_names[idx];
}

bool string_to_log_class(const char *name, log_class &out) {
    if (!name) {
        return false;
    }
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(log_class::count); ++i) {
        if (common::compare_ignore_case(name, class_names[i]) == 0) {
            out = static_cast<log_class>(i);
            return true;
        }
    }
    return false;
}

bool string_to_log_level(const char *text, spdlog::level::level_enum &out) {
    static constexpr struct {
        const char *name;
        spdlog::level::level_enum level;
    } levels[] = {
        {"Trace", spdlog::level::trace},   {"Debug", spdlog::level::debug}, {"Info", spdlog::level::info},
        {"Warn", spdlog::level::warn},     {"Warning", spdlog::level::warn}, {"Error", spdlog::level::err},
        {"Err", spdlog::level::err},       {"Critical", spdlog::level::critical},
        {"Off", spdlog::level::off},
    };
    if (!text) {
        return false;
    }
    for (const auto &l : levels) {
        if (common::compare_ignore_case(text, l.name) == 0) {
            out = l.level;
            return true;
        }
    }
    return false;
}

log_filterings::log_filterings() {
    reset_all(spdlog::level::trace);
}

void log_filterings::reset_all(spdlog::level::level_enum level) {
    for (auto &m : minimums_) {
        m = static_cast<std::int32_t>(level);
    }
}

bool log_filterings::set_minimum_level(log_class cls, spdlog::level::level_enum level) {
    const auto idx = static_cast<std::int32_t>(cls);
    if (idx < 0 || idx >= static_cast<std::int32_t>(log_class::count)) {
        return false;
    }
    minimums_[idx] = static_cast<std::int32_t>(level);
    return true;
}

// Rules are "<class>:<level>" separated by blanks; "*" as the class means
// every class. Bad rules are reported and skipped.
void log_filterings::parse_filter_string(const std::string &filter) {
    for (const auto &rule : common::pystr(filter).split(" ")) {
        const auto parts = rule.split(":");
        if (parts.size() != 2) {
            LOG_ERROR(common, "Rule {} is invalid (valid format: <class>:<level>)!", rule.std_str());
            continue;
        }
        spdlog::level::level_enum level;
        if (!string_to_log_level(parts[1].data(), level)) {
            LOG_ERROR(common, "Unrecognised level {} in rule {}", parts[1].std_str(), rule.std_str());
            continue;
        }
        if (parts[0].std_str() == "*") {
            reset_all(level);
            continue;
        }
        log_class cls;
        if (!string_to_log_class(parts[0].data(), cls)) {
            LOG_ERROR(common, "Unrecognized class {} in rule {}", parts[0].std_str(), rule.std_str());
            continue;
        }
        set_minimum_level(cls, level);
    }
}

namespace log {
std::shared_ptr<spdlog::logger> spd_logger;
std::unique_ptr<log_filterings> filterings;
} // namespace log

} // namespace tavrin
