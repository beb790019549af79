/*
 * Replaces the process-wide logger with one that writes into a string for as long as the object
 * lives, so a test can read back what was logged. Construction installs the logger and its filters
 * and destruction drops both, so two such objects must not be alive at the same time.
 */
#pragma once

#include <common/log.h>

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <string>
#include <vector>

namespace tavrin::test {

// Installs a logger whose lines ("<level>|<text>") the test can read back.
class log_capture {
    // The sink keeps a reference to this stream, so the destructor lets go of the logger before
    // the stream is destroyed.
    std::ostringstream out_;

public:
    log_capture() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink->set_pattern("%l|%v");
        log::spd_logger = std::make_shared<spdlog::logger>("armemitter-test", sink);
        log::spd_logger->set_level(spdlog::level::trace);
        log::filterings = std::make_unique<log_filterings>();
    }
    ~log_capture() {
        log::spd_logger.reset();
        log::filterings.reset();
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(out_.str());
        std::string line;
        while (std::getline(in, line)) {
            result.push_back(line);
        }
        return result;
    }

    void clear() {
        // str("") empties the text; clear() on the next line just resets the error flags of the
        // stream.
        out_.str("");
        out_.clear();
    }
};

} // namespace tavrin::test
