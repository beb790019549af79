/*
 * Connects the core's logging, options and self-description to the libretro frontend. A log record
 * passes through the sink, which offers errors to the capture active on the current thread and
 * then forwards the record to the frontend's callback. The remaining functions parse option values
 * and fill the structures the frontend asks for.
 */
#include <libretro/frontend.h>

#include <common/log.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace tavrin::libretro {

// libretro has four levels, so critical joins error, and trace and debug share the default.
retro_log_level frontend_log_level(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::info:
        return RETRO_LOG_INFO;
    case spdlog::level::warn:
        return RETRO_LOG_WARN;
    case spdlog::level::err:
    case spdlog::level::critical:
        return RETRO_LOG_ERROR;
    default:
        return RETRO_LOG_DEBUG;
    }
}

namespace {
// Per thread: an error logged on another thread does not reach this capture.
thread_local first_error_capture *error_capture = nullptr;
} // namespace

// Captures nest as a stack. The inner one takes the errors until its destructor restores the
// outer, so they must end in reverse order on the thread that made them.
first_error_capture::first_error_capture()
    : outer_(error_capture) {
    error_capture = this;
}

first_error_capture::~first_error_capture() { error_capture = outer_; }

// Keeps the first text that is not empty. "a.cpp:12 [Kernel]: no file" is stored as "no file"; a
// record without the tag is stored whole.
void first_error_capture::note(std::string_view record) {
    if (!text_.empty()) {
        return;
    }
    // Records read "file:line [Class]: text".
    const std::size_t tag = record.find("]: ");
    text_ = tag == std::string_view::npos ? std::string(record) : std::string(record.substr(tag + 3));
}

void frontend_log_sink::sink_it_(const spdlog::details::log_msg &msg) {
    // Done before the callback is checked, so errors are captured even when the frontend offers no
    // log.
    if (error_capture && msg.level >= spdlog::level::err) {
        error_capture->note(std::string_view(msg.payload.data(), msg.payload.size()));
    }
    const retro_log_printf_t log = log_cb_.load();
    if (!log) {
        return;
    }
    // The payload is not null-terminated, hence the explicit length.
    log(frontend_log_level(msg.level), "%.*s\n", static_cast<int>(msg.payload.size()), msg.payload.data());
}

void install_frontend_logger(const std::atomic<retro_log_printf_t> &log_cb) {
    if (log::spd_logger) {
        return;
    }
    auto sink = std::make_shared<frontend_log_sink>(log_cb);
    auto logger = std::make_shared<spdlog::logger>(core_name, sink);
    // The logger lets everything through; the filterings below do the sorting, with warnings as
    // the general floor and info for the frontend's own class.
    logger->set_level(spdlog::level::trace);
    log::spd_logger = logger;
    log::filterings = std::make_unique<log_filterings>();
    log::filterings->reset_all(spdlog::level::warn);
    log::filterings->set_minimum_level(log_class::frontend_cmdline, spdlog::level::info);
}

// "3x" gives 3, "0" gives 1, "12" gives 6, and text without a leading digit gives 1. Stopping at
// 100 keeps n below 1000, so long digit strings cannot overflow.
u32 resolution_factor_from(const char *value) {
    if (!value || !std::isdigit(static_cast<unsigned char>(value[0]))) {
        return 1;
    }
    u64 n = 0;
    for (const char *p = value; std::isdigit(static_cast<unsigned char>(*p)) && n < 100; ++p) {
        n = n * 10 + static_cast<u64>(*p - '0');
    }
    return static_cast<u32>(std::clamp<u64>(n, 1, 6));
}

void fill_system_info(retro_system_info &info) {
    // Static, because the frontend keeps the pointer after this function returns.
    static const std::string version = std::string(core_version) + " " + core_revision;
    info = {};
    info.library_name = core_name;
    info.library_version = version.c_str();
    info.valid_extensions = core_extensions;
    info.need_fullpath = true;
    info.block_extract = true;
}

// The frame height must not be zero, as the aspect ratio divides by it.
void fill_av_info(const frontend_state &state, retro_system_av_info &info) {
    info = {};
    info.geometry.base_width = state.frame_width;
    info.geometry.base_height = state.frame_height;
    u32 max = std::max<u32>(state.resolution_factor, 1) * 800;
    if (max <= 1280) {
        max = 1280;
    }
    info.geometry.max_width = max;
    info.geometry.max_height = max;
    info.geometry.aspect_ratio = static_cast<float>(state.frame_width) / static_cast<float>(state.frame_height);
    info.timing.fps = 60.0;
    info.timing.sample_rate = 44100.0;
}

// The value is copied, since the string belongs to the frontend. No callback, a refused request
// and a null value all give nullopt.
std::optional<std::string> get_variable(retro_environment_t environment, const char *key) {
    if (!environment) {
        return std::nullopt;
    }
    retro_variable var{key, nullptr};
    if (!environment(RETRO_ENVIRONMENT_GET_VARIABLE, &var) || !var.value) {
        return std::nullopt;
    }
    return std::string(var.value);
}

} // namespace tavrin::libretro
