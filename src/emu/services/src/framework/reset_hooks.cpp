/*
 * Remembers one kernel callback id per hook kind so it can be unregistered later; 0 means none.
 */
#include <services/framework/reset_hooks.h>

#include <kernel/kernel.h>

namespace tavrin::service {

void drop_reset_hook(kernel_system *kern, reset_hook hook) {
    // Swapping in 0 first makes a repeated drop harmless. Keeping a new id discards the old one,
    // so drop comes before keep.
    const std::size_t id = kern->exchange_kept_callback(static_cast<int>(hook), 0);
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
    kern->exchange_kept_callback(static_cast<int>(hook), id);
}

} // namespace tavrin::service
