#pragma once

#include <common/log.h>

#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>

namespace tavrin::test {

// Installs a logger that keeps "<level> <class-free text>" lines in memory for
// as long as it lives.
class log_capture {
    std::ostringstream out_;

public:
    log_capture() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink->set_pattern("%l %v");
        log::spd_logger = std::make_shared<spdlog::logger>("capture", sink);
        log::spd_logger->set_level(spdlog::level::trace);
        log::filterings = std::make_unique<log_filterings>();
    }
    ~log_capture() {
        log::spd_logger.reset();
        log::filterings.reset();
    }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    std::string text() const {
        return out_.str();
    }
    // A line of that level ("error", "warning", ...) whose message, under
    // class Common, is exactly `message`.
    bool has(const std::string &level, const std::string &message, const std::string &cls = "Common") const {
        std::istringstream lines(out_.str());
        const std::string tail = " [" + cls + "]: " + message;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(level + " ", 0) == 0 && line.size() >= tail.size() &&
                line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
                return true;
            }
        }
        return false;
    }
    std::size_t lines() const {
        const std::string s = out_.str();
        return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
    }
    void clear() {
        out_.str({});
    }
};

} // namespace tavrin::test
