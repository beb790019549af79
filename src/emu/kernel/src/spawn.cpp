#include <kernel/kernel.h>
#include <kernel/process.h>

namespace tavrin {

kernel::process *kernel_system::spawn_new_process(const guest_path &, const std::u16string &, u64, u32, int *error) {
    if (error) {
        *error = -1;
    }
    return nullptr;
}

bool kernel_system::start_boot_server(const guest_path &, bool) { return false; }

bool kernel_system::run_after_boot_servers(kernel::process *) { return false; }

void kernel_system::boot_server_settled(kernel::process *) {}

void kernel_system::start_bootload() {}

void kernel_system::setup_nanokern_controller() {}

void kernel_system::forget_boot_servers() {
    pending_boot_server_ = 0;
    boot_server_queue_.clear();
    run_after_boot_list_.clear();
}

} // namespace tavrin
