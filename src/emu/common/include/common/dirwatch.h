#pragma once

#include <common/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavrin {

class host_path;

namespace common {

enum directory_change_action : u32 {
    directory_change_action_none = 0,
    directory_change_action_created = 1,
    directory_change_action_deleted = 2,
    directory_change_action_modified = 3,
    directory_change_action_moved_from = 4,
    directory_change_action_moved_to = 5
};

// Watch filters.
enum directory_change_filter : u32 {
    directory_change_filter_file_name = 1 << 0,
    directory_change_filter_dir_name = 1 << 1,
    directory_change_filter_attributes = 1 << 2,
    directory_change_filter_size = 1 << 3,
    directory_change_filter_last_write = 1 << 4
};

struct directory_change {
    directory_change_action action = directory_change_action_none;
    std::string filename; // as the host spells it, relative to the watched folder
};

using directory_watch_callback = std::function<void(void *userdata, std::vector<directory_change> &changes)>;

// Platform backend of the watcher.
class directory_watcher_impl;

class directory_watcher {
    std::shared_ptr<directory_watcher_impl> impl_;

public:
    directory_watcher();
    ~directory_watcher();

    directory_watcher(const directory_watcher &) = delete;
    directory_watcher &operator=(const directory_watcher &) = delete;

    // Answers the watch id; a negative id means the watch failed.
    int watch(const host_path &folder, directory_watch_callback callback, void *userdata, u32 filters);
    bool unwatch(int id);
};

} // namespace common
} // namespace tavrin
