#pragma once

#include <common/types.h>

#include <string>
#include <tuple>
#include <vector>

namespace tavrin::kernel {

// The settings the kernel reads, until the configuration library exists.
struct kernel_settings {
    bool cpu_load_save = true;
    std::string rtos_level = "mid";
    bool log_read = false;
    bool log_write = false;
    bool log_svc = false;
    bool enable_btrace = false;
    bool log_ipc = false;
    bool dump_imb_range_code = false;
    // The data directory; instruction-barrier dumps go under its cache folder.
    std::string data_dir;
};

// Thread panics to ignore, by exact process name, thread name, category and reason.
class panic_blacklist {
    std::vector<std::tuple<std::string, std::string, std::string, int>> entries_;

public:
    void add(const std::string &process, const std::string &thread, const std::string &category, int reason) {
        entries_.emplace_back(process, thread, category, reason);
    }
    bool should_be_blocked(const std::string &process, const std::string &thread, const std::string &category,
                           int reason) const {
        for (const auto &e : entries_) {
            if (std::get<0>(e) == process && std::get<1>(e) == thread && std::get<2>(e) == category &&
                std::get<3>(e) == reason) {
                return true;
            }
        }
        return false;
    }
};

} // namespace tavrin::kernel
