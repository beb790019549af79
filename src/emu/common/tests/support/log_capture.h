#pragma once

#include <common/log.h>

#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace tavrin::test {

// Installs a logger that keeps "<level>|<line>" records in memory for as long
// as it lives, the line being what a real sink would receive.
class log_capture {
    std::ostringstream out_;

public:
    log_capture() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink->set_pattern("%l|%v");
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
        log::spd_logger->flush();
        return out_.str();
    }

    bool contains(const std::string &needle) const { return text().find(needle) != std::string::npos; }

    // The messages of the records of that level, without their source and
    // class prefix.
    std::vector<std::string> messages(const std::string &level) const {
        std::vector<std::string> found;
        for (const auto &line : lines()) {
            const auto cut = line.find("]: ");
            if (line.rfind(level + "|", 0) == 0 && cut != std::string::npos) {
                found.push_back(line.substr(cut + 3));
            }
        }
        return found;
    }
    bool logged(const std::string &level, const std::string &message) const {
        for (const auto &m : messages(level)) {
            if (m == message) {
                return true;
            }
        }
        return false;
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);) {
            result.push_back(line);
        }
        return result;
    }

    // A record of that level ("error", "warning", ...) whose message, under
    // the class, is exactly `message`; with `source`, logged from that file.
    bool has(const std::string &level, const std::string &message, const std::string &cls = "Common",
        const std::string &source = {}) const {
        const std::string head = level + "|" + source;
        const std::string tail = " [" + cls + "]: " + message;
        for (const auto &line : lines()) {
            if (line.rfind(head, 0) == 0 && line.size() >= tail.size() &&
                line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
                return true;
            }
        }
        return false;
    }

    void clear() {
        out_.str({});
        out_.clear();
    }
};

} // namespace tavrin::test
