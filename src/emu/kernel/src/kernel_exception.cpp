#include <kernel/kernel.h>
#include <kernel/thread.h>

#include <common/log.h>

namespace tavrin {

bool kernel_system::cpu_exception_handler(arm::core *core, arm::exception_type type, u32 value) {
    const std::lock_guard<std::mutex> guard(kern_lock);
    kernel::thread *thr = crr_thread();
    LOG_ERROR(kernel, "CPU exception {} (0x{:X}) in thread {}", static_cast<u32>(type), value,
              thr ? thr->name() : std::string("(none)"));
    cpu_exception_thread_handle(core);
    return false;
}

bool kernel_system::cpu_exception_handle_unpredictable(arm::core *, u32) { return false; }

void kernel_system::cpu_exception_thread_handle(arm::core *core) {
    if (kernel::thread *thr = crr_thread()) {
        thr->kill(kernel::entity_exit_type::panic, u"KERN-EXEC", 3);
    }
    core->stop();
}

bool kernel_system::cpu_handle_access_violation(arm::core *, u32, bool) { return false; }

kernel::chunk *kernel_system::setup_stub_io_mapping(u32) { return nullptr; }

void kernel_system::setup_custom_code() {}

u32 kernel_system::get_exception_handler_guard() { return 0; }

} // namespace tavrin
