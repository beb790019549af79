#include <common/log.h>

#include <cstring>
#include <strings.h>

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

namespace log {
std::shared_ptr<spdlog::logger> spd_logger;
std::unique_ptr<log_filterings> filterings;
} // namespace log

} // namespace tavrin
