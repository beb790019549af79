#pragma once

#include <common/types.h>
#include <libretro/libretro_api.h>

#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::libretro {

constexpr const char *core_name = "TAVRIN";
constexpr const char *core_version = "0.1.0";
constexpr const char *core_revision = "tavrin-dev";
constexpr const char *core_extensions = "sis|sisx|n-gage|tavrin|zip|7z|rar";

// The frontend's callbacks and what the exports keep between calls.
struct frontend_state {
    retro_environment_t environment_cb = nullptr;
    std::atomic<retro_log_printf_t> log_cb{nullptr};
    retro_video_refresh_t video_refresh_cb = nullptr;
    retro_audio_sample_batch_t audio_batch_cb = nullptr;
    retro_input_poll_t input_poll_cb = nullptr;
    retro_input_state_t input_state_cb = nullptr;
    retro_hw_render_callback hw_render{};
    std::string content_path;
    bool emulator_started = false;
    bool device_chosen_by_option = false;
    u32 frame_width = 176;
    u32 frame_height = 208;
    u32 resolution_factor = 1;
};

// Passes every log record to the frontend's log callback, one at a time.
class frontend_log_sink : public spdlog::sinks::base_sink<std::mutex> {
    const std::atomic<retro_log_printf_t> &log_cb_;

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override;
    void flush_() override {}

public:
    explicit frontend_log_sink(const std::atomic<retro_log_printf_t> &log_cb)
        : log_cb_(log_cb) {}
};

retro_log_level frontend_log_level(spdlog::level::level_enum level);

// While it lives, keeps the first error record the frontend sink passes on
// this thread, without its source and class: what a failed launch shows
// the user as its cause.
class first_error_capture {
public:
    first_error_capture();
    ~first_error_capture();
    first_error_capture(const first_error_capture &) = delete;
    first_error_capture &operator=(const first_error_capture &) = delete;

    const std::string &text() const { return text_; }
    void note(std::string_view record);

private:
    first_error_capture *outer_;
    std::string text_;
};

// Installs a logger over a frontend_log_sink unless one exists: every record
// reaches the filter, every class at warn and the front end's at info.
void install_frontend_logger(const std::atomic<retro_log_printf_t> &log_cb);

// The leading decimal number of "3x", clamped to 1..6; 1 without one.
u32 resolution_factor_from(const char *value);

void fill_system_info(retro_system_info &info);
void fill_av_info(const frontend_state &state, retro_system_av_info &info);

// The value of a core option, when the frontend has one.
std::optional<std::string> get_variable(retro_environment_t environment, const char *key);

} // namespace tavrin::libretro
