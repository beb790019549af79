/*
 * Holds a list of thread panics to ignore, filled by add and scanned in insertion order by
 * should_be_blocked until an entry matches.
 */
#pragma once

#include <common/types.h>
#include <config/config.h>

#include <string>
#include <tuple>
#include <vector>

namespace tavrin::kernel {

// Thread panics to ignore, by exact process name, thread name, category and reason.
class panic_blacklist {
    std::vector<std::tuple<std::string, std::string, std::string, int>> entries_;

public:
    // Duplicates are stored as they come; they cannot change an answer, since the scan stops at
    // the first match.
    void add(const std::string &process, const std::string &thread, const std::string &category, int reason) {
        entries_.emplace_back(process, thread, category, reason);
    }
    bool should_be_blocked(const std::string &process, const std::string &thread, const std::string &category,
                           int reason) const {
        for (const auto &e : entries_) {
            // No field is a wildcard: an entry with reason 3 does not match reason 4.
            if (std::get<0>(e) == process && std::get<1>(e) == thread && std::get<2>(e) == category &&
                std::get<3>(e) == reason) {
                return true;
            }
        }
        return false;
    }
};

} // namespace tavrin::kernel
