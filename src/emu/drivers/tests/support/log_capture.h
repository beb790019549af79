/*
 * Points the global logger at a string stream so a test can search what was logged. Destruction
 * clears the logger and its filter instead of bringing back earlier ones, so two captures must not
 * overlap.
 */
#pragma once

#include <common/log.h>

#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>

namespace tavrin::drivers::test {

// Collects log messages (text only) while it lives.
class log_capture {
    std::ostringstream out_;

public:
    log_capture() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink->set_pattern("%v");
        log::spd_logger = std::make_shared<spdlog::logger>("drivers-test", sink);
        // Trace is the lowest level, so the logger itself drops no message.
        log::spd_logger->set_level(spdlog::level::trace);
        log::filterings = std::make_unique<log_filterings>();
    }
    ~log_capture() {
        log::spd_logger.reset();
        log::filterings.reset();
    }

    std::string text() {
        log::spd_logger->flush();
        return out_.str();
    }
    bool contains(const std::string &part) {
        return text().find(part) != std::string::npos;
    }
};

} // namespace tavrin::drivers::test
