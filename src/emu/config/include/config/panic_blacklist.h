#pragma once

#include <common/types.h>

#include <string>
#include <unordered_map>

namespace tavrin::config {

struct panic_block_info {
    std::string process_name;
    std::string thread_name;
    std::string category;
    s32 code = 0;
};

// Thread panics the kernel skips, read once from compat/panicBlackList.json
// of the data directory.
class panic_blacklist {
    std::unordered_multimap<std::string, panic_block_info> blocked_;

public:
    panic_blacklist();

    bool should_be_blocked(const std::string &process_name, const std::string &thread_name,
        const std::string &category, int code) const;
};

} // namespace tavrin::config
