/*
 * Models a process whose work is done by host callbacks: it has one permanent thread, and run_once
 * offers the process to the kernel's registered callbacks until one accepts it.
 */
#include <kernel/guomen_process.h>
#include <kernel/kernel.h>

namespace tavrin::kernel {

namespace {
constexpr const char *guomen_name = "Door crossing process";
constexpr const char16_t *guomen_path = u"native://TAVRIN_HostLaunch.exe";
} // namespace

guomen_process::guomen_process(kernel_system *kern, memory_system *mem, const std::u16string &command_line)
    : process(kern, mem, guomen_name, guomen_path, command_line, true) {
    // No code segment and no DLL lock: nothing of the guest's runs here.
    primary_thread = kern->create<thread>(mem, kern->get_ntimer(), this, access_type::local_access, "Main", 0, 0x1000,
                                          0, 0x1000, true, 0, 0, 0);
    primary_thread->flags = thread_flag_process_permanent;
}

bool guomen_process::run_once() {
    if (has_run_) {
        return true;
    }
    if (!kern->handle_guomen_process_run(this)) {
        return false;
    }
    // Comes only after a callback has accepted, so a refused run reports nothing and can be tried
    // again.
    rendezvous(0);
    has_run_ = true;
    return true;
}

bool guomen_process::run() { return run_once(); }

bool guomen_process::handle_rendezvous_request(notify_info &request) {
    // Before the run the request is left uncompleted; afterwards it completes at once with 0.
    if (!has_run_) {
        return false;
    }
    request.complete(0);
    return true;
}

void guomen_process::snapshot_state(state_archive &archive) {
    process::snapshot_state(archive);
    // The flag travels as one byte and is copied back only when loading.
    u8 flag = has_run_ ? 1 : 0;
    archive(flag);
    if (archive.is_loading()) {
        has_run_ = flag != 0;
    }
}

} // namespace tavrin::kernel
