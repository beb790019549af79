#pragma once

#include <common/log.h>

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace tavrin::log {

// Writes the log file and, once it holds cap lines, rewrites it without its
// oldest half under a notice line. Trimming runs inside the sink's mutex, so
// no line is written meanwhile.
class capped_file_sink : public spdlog::sinks::base_sink<std::mutex> {
    spdlog::details::file_helper file_;
    std::string path_;
    std::uint64_t cap_;
    std::uint64_t lines_;
    std::uint64_t dropped_;

    void drop_oldest_lines();

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override;
    void flush_() override;

public:
    // Opens the file truncated; an open failure is an spdlog exception.
    capped_file_sink(const host_path &path, std::size_t cap);

    static std::string trim_notice(std::uint64_t dropped);

    std::uint64_t line_count() {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }
};

// Hands each formatted line to a base_logger.
class imgui_logger_sink : public spdlog::sinks::base_sink<std::mutex> {
    base_logger *receiver_;
    bool flush_each_line_ = false;

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override;
    void flush_() override {}

public:
    explicit imgui_logger_sink(base_logger *receiver)
        : receiver_(receiver) {}
};

using console_sink = spdlog::sinks::ansicolor_stdout_sink<spdlog::details::console_mutex>;

extern std::shared_ptr<spdlog::sinks::dist_sink<std::mutex>> color_dist_sink;
extern std::shared_ptr<console_sink> stdout_color_sink; // empty while the console is off
extern bool console_shown;

} // namespace tavrin::log
