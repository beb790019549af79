#include <kernel/kernel.h>
#include <kernel/libmanager.h>

#include <common/log.h>

namespace tavrin::hle {

lib_manager::lib_manager(kernel_system *kern, io_system *io, memory_system *mem) : kern_(kern), io_(io), mem_(mem) {}

bool lib_manager::call_svc(u32 number) {
    const std::lock_guard<std::mutex> guard(kern_->kern_lock);
    auto it = svc_funcs_.find(number);
    if (it == svc_funcs_.end()) {
        LOG_ERROR(kernel, "Unimplement system call: 0x{:X}!", number);
        return false;
    }
    it->second.func(kern_, kern_->crr_process(), kern_->get_cpu());
    return true;
}

} // namespace tavrin::hle
