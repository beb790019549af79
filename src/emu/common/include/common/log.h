#pragma once

#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tavrin {

// The components that log; the order is the numbering filter objects use.
enum class log_class : std::int32_t {
    frontend_ui,
    frontend_cmdline,
    config,
    cpu,
    cpu_eskov,
    cpu_dyncom,
    kernel,
    gdbstub,
    loader,
    memory,
    system,
    bridge,
    ldd,
    ldd_mmcif,
    ldd_hal,
    service_track,
    service_alarm,
    service_accessory,
    service_applist,
    service_keysound,
    service_bluetooth,
    service_backup,
    service_cdleng,
    service_cenrep,
    service_ecomm,
    service_internet,
    service_efsrv,
    service_domain,
    service_ecom,
    service_etel,
    service_fbs,
    service_featmgr,
    service_msv,
    service_loader,
    service_notifier,
    service_posix,
    service_remcon,
    service_sensor,
    service_sms,
    service_shutdown,
    service_sisregistry,
    service_sysagt,
    service_timezone,
    service_esock,
    service_ui,
    service_uiss,
    service_hwrm,
    service_window,
    service_mmfaudio,
    service_install,
    service_goommonitor,
    service_redir,
    service_lbs,
    emulated_stdout,
    driver_audio,
    driver_graphics,
    driver_sensor,
    driver_video,
    driver_camera,
    vfs,
    utils,
    common,
    disasm,
    packages,
    scripting,
    hle_audio,
    hle_scrdvc,
    hle_gles1,
    hle_dispatcher,
    hle_camera,
    j2me,
    count
};

const char *log_class_to_string(log_class cls);
bool string_to_log_class(const char *name, log_class &out);
bool string_to_log_level(const char *text, spdlog::level::level_enum &out);

class log_filterings {
    std::int32_t minimums_[static_cast<int>(log_class::count)];

public:
    log_filterings();

    void reset_all(spdlog::level::level_enum level);
    bool set_minimum_level(log_class cls, spdlog::level::level_enum level);
    void parse_filter_string(const std::string &filter);

    bool is_passed(log_class cls, spdlog::level::level_enum level) const {
        const auto idx = static_cast<std::int32_t>(cls);
        if (idx < 0 || idx >= static_cast<std::int32_t>(log_class::count)) {
            return false;
        }
        return static_cast<std::int32_t>(level) >= minimums_[idx];
    }
};

class host_path;

// An outside receiver of finished log lines (a host window showing the log).
// The logger keeps it by raw pointer: the host keeps it alive meanwhile.
class base_logger {
public:
    virtual void log(const char *line) = 0;
    virtual ~base_logger() = default;
};

namespace log {
extern std::shared_ptr<spdlog::logger> spd_logger;
extern std::unique_ptr<log_filterings> filterings;

class capped_file_sink;

// The file-and-console logger of hosts that keep a log file: "TAVRIN.log" in
// the current folder, the previous run's kept as "TAVRIN_TakeThis.log".
// The receiver may be empty.
void setup_log(std::shared_ptr<base_logger> receiver);

// Switches the console sink on or off; nothing before setup_log has run.
void toggle_console();
bool is_console_enabled();

// A file sink that keeps the file below cap lines by dropping the oldest.
std::shared_ptr<capped_file_sink> make_capped_file_sink(const host_path &path, std::size_t cap);

// The part of a source path from "src/" on, as log lines show it. The
// project's sources all lie under src/emu/, so the last such folder is ours.
constexpr const char *relative_source_path(const char *path) {
    const char *found = nullptr;
    for (const char *p = path; *p; ++p) {
        if ((p == path || p[-1] == '/') && p[0] == 's' && p[1] == 'r' && p[2] == 'c' && p[3] == '/' &&
            p[4] == 'e' && p[5] == 'm' && p[6] == 'u' && p[7] == '/') {
            found = p;
        }
    }
    return found ? found : path;
}
} // namespace log

} // namespace tavrin

// A log site: nothing without a logger, nothing (not even argument
// formatting) when the class is filtered below the level.
#define TAVRIN_LOG_SITE(level, cls, fmt_text, ...)                                                   \
    do {                                                                                             \
        if (::tavrin::log::spd_logger &&                                                             \
            ::tavrin::log::filterings->is_passed(::tavrin::log_class::cls, level)) {                 \
            ::tavrin::log::spd_logger->log(spdlog::source_loc{}, level, "{:s}:{} [{:s}]: " fmt_text, \
                ::tavrin::log::relative_source_path(__FILE__), __LINE__,                             \
                ::tavrin::log_class_to_string(::tavrin::log_class::cls) __VA_OPT__(, ) __VA_ARGS__); \
        }                                                                                            \
    } while (0)

#define LOG_TRACE(cls, fmt_text, ...) TAVRIN_LOG_SITE(spdlog::level::trace, cls, fmt_text __VA_OPT__(, ) __VA_ARGS__)
#define LOG_DEBUG(cls, fmt_text, ...) TAVRIN_LOG_SITE(spdlog::level::debug, cls, fmt_text __VA_OPT__(, ) __VA_ARGS__)
#define LOG_INFO(cls, fmt_text, ...) TAVRIN_LOG_SITE(spdlog::level::info, cls, fmt_text __VA_OPT__(, ) __VA_ARGS__)
#define LOG_WARN(cls, fmt_text, ...) TAVRIN_LOG_SITE(spdlog::level::warn, cls, fmt_text __VA_OPT__(, ) __VA_ARGS__)
#define LOG_ERROR(cls, fmt_text, ...) TAVRIN_LOG_SITE(spdlog::level::err, cls, fmt_text __VA_OPT__(, ) __VA_ARGS__)
#define LOG_CRITICAL(cls, fmt_text, ...) TAVRIN_LOG_SITE(spdlog::level::critical, cls, fmt_text __VA_OPT__(, ) __VA_ARGS__)
