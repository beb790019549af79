#include <kernel/kernel.h>
#include <kernel/snapshot.h>

namespace tavrin {

std::shared_ptr<kernel::snapshot> kernel_system::capture_snapshot(kernel::snapshot_error &error) {
    error = kernel::snapshot_error::unsupported;
    return nullptr;
}

kernel::snapshot_error kernel_system::restore_snapshot(kernel::snapshot &) { return kernel::snapshot_error::stale; }

void kernel_system::drop_snapshots() {
    snapshots_.clear();
    retired_objects_.clear();
}

void kernel_system::retire_object(std::unique_ptr<kernel::kernel_obj> obj) { obj.reset(); }

bool kernel_system::held_by_snapshot(u64) const { return false; }

} // namespace tavrin
