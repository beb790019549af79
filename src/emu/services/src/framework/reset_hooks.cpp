#include <services/framework/reset_hooks.h>

#include <kernel/kernel.h>

#include <array>
#include <mutex>
#include <unordered_map>

namespace tavrin::service {

namespace {

std::mutex hooks_lock;
std::unordered_map<kernel_system *, std::array<std::size_t, 3>> hooks;

} // namespace

void drop_reset_hook(kernel_system *kern, reset_hook hook) {
    std::size_t id = 0;
    {
        const std::lock_guard<std::mutex> guard(hooks_lock);
        const auto it = hooks.find(kern);
        if (it == hooks.end()) {
            return;
        }
        id = it->second[static_cast<int>(hook)];
        it->second[static_cast<int>(hook)] = 0;
    }
    if (id == 0) {
        return;
    }
    switch (hook) {
    case reset_hook::codeseg_loaded:
        kern->unregister_codeseg_loaded_callback(id);
        break;
    case reset_hook::process_exit:
        kern->unregister_process_exit_callback(id);
        break;
    case reset_hook::host_launch:
        kern->unregister_guomen_process_run_callback(id);
        break;
    }
}

void keep_reset_hook(kernel_system *kern, reset_hook hook, std::size_t id) {
    const std::lock_guard<std::mutex> guard(hooks_lock);
    hooks[kern][static_cast<int>(hook)] = id;
}

} // namespace tavrin::service
