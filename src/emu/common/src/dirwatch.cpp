#include <common/dirwatch.h>
#include <common/path.h>

namespace tavrin::common {

// Linux has no backend yet: every watch succeeds with id 1 and no change is
// ever reported. A real one (inotify) slots in here behind the same calls.
class directory_watcher_impl {
public:
    int watch(const host_path &, const directory_watch_callback &, void *, u32) {
        return 1;
    }

    bool unwatch(int) {
        return true;
    }
};

directory_watcher::directory_watcher()
    : impl_(std::make_shared<directory_watcher_impl>()) {
}

directory_watcher::~directory_watcher() = default;

int directory_watcher::watch(const host_path &folder, directory_watch_callback callback, void *userdata, u32 filters) {
    return impl_->watch(folder, callback, userdata, filters);
}

bool directory_watcher::unwatch(int id) {
    return impl_->unwatch(id);
}

} // namespace tavrin::common
