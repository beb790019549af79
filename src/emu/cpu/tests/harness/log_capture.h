/*
 * Swaps the global logger and filters for a capturing pair at trace level, and clears both globals
 * at the end instead of restoring earlier ones.
 */
#pragma once

#include <common/log.h>

#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>

namespace tavrin::arm::test {

// Collects log messages (the text only) while it lives.
class log_capture {
public:
    log_capture() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        // Lines read as level, bar, message, such as "info|started".
        sink->set_pattern("%l|%v");
        log::spd_logger = std::make_shared<spdlog::logger>("test", sink);
        log::spd_logger->set_level(spdlog::level::trace);
        log::filterings = std::make_unique<log_filterings>();
        log::filterings->reset_all(spdlog::level::trace);
    }
    ~log_capture() {
        // The sink refers to out_, so the logger goes first.
        log::spd_logger.reset();
        log::filterings.reset();
    }
    std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
};

} // namespace tavrin::arm::test
