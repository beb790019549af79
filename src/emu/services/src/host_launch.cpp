/*
 * Turns the launch of certain guest apps into an action on the host. The init function ties the
 * browser's UID to a host launch name in the applist server and registers a process-run callback,
 * so the applist server must exist by then. When the callback runs, run_host_launch reads the
 * command line from the process's argument slot, reduces the executable path to a name and looks
 * up the handler for it. The browser handler may put up a placeholder app server for the guest to
 * hold, then logs the document it was asked to open.
 */
#include <services/host_launch.h>

#include <services/applist/applist.h>
#include <services/framework/placeholder.h>
#include <services/framework/reset_hooks.h>

#include <common/chunkyseri.h>
#include <common/cvt.h>
#include <common/epocver.h>
#include <common/log.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/thread.h>
#include <system/system.h>

#include <fmt/format.h>

namespace tavrin::service {

namespace {

constexpr std::u16string_view mapped_prefix = u"MappedExecutable";
constexpr u8 launch_command_line_slot = 1;

// A document name comes from the guest: a log line must not carry its
// control characters to the terminal.
std::string escape_controls(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Plain char may be signed, and then a UTF-8 byte such as 0xC3 would be negative and pass
        // for a control character. As unsigned it is kept, while a newline comes out as the four
        // characters \x0A.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02X}", c);
        } else {
            out += ch;
        }
    }
    return out;
}

applist_server *find_applist(kernel_system *kern) {
    const char *name = get_app_list_server_name_by_epocver(static_cast<epocver>(kern->get_epoc_version()));
    return kern->get_by_name_and_type<applist_server>(name, kernel::object_type::server);
}

} // namespace

const std::map<std::u16string, host_launch_handler> HANDLE_HOST_LAUNCH_CALLBACKS_LOOKUP = {
    {BROWSER_APP_HOST_NAME_MAP, &handle_launch_browser},
};

std::u16string host_launch_name(const epoc::apa::command_line &cmd) {
    std::u16string name = cmd.executable_path.text();
    // Takes off the prefix and the one character after it: of the 20 characters in
    // MappedExecutable\abc, 17 go and abc is left. The size test must be strict so that this 17th
    // character exists; a bare prefix is returned unchanged.
    if (name.size() > mapped_prefix.size() && name.starts_with(mapped_prefix)) {
        name.erase(0, mapped_prefix.size() + 1);
    }
    return name;
}

bool run_host_launch(kernel::process *pr) {
    // A null process ends up in the same error path as an unused or empty slot.
    const auto slot = pr ? pr->get_arg_slot(launch_command_line_slot) : std::nullopt;
    if (!slot || !slot->used || slot->data.empty()) {
        LOG_ERROR(service_applist,
            "Unable to perform launching host app instead of Symbian app: environment variable argument not "
            "available!");
        return false;
    }
    std::vector<u8> bytes = slot->data;
    common::chunkyseri seri(bytes.data(), bytes.size(), common::seri_mode::read);
    epoc::apa::command_line cmd;
    if (!cmd.do_it_newarch(seri)) {
        LOG_ERROR(service_applist, "Unable to perform launching host app instead of Symbian app: the launch command "
                                   "line cannot be read");
        return false;
    }
    const std::u16string name = host_launch_name(cmd);
    const auto handler = HANDLE_HOST_LAUNCH_CALLBACKS_LOOKUP.find(name);
    if (handler == HANDLE_HOST_LAUNCH_CALLBACKS_LOOKUP.end()) {
        LOG_ERROR(service_applist, "No host launcher correspond for launch command: {}",
            escape_controls(common::ucs2_to_utf8(name)));
        return false;
    }
    return handler->second(pr, cmd);
}

bool handle_launch_browser(kernel::process *pr, const epoc::apa::command_line &cmd) {
    kernel_system *kern = pr ? pr->get_kernel() : nullptr;
    if (!kern) {
        return false;
    }
    const u32 differentiator = static_cast<u32>(cmd.extra_values[0]);
    // Zero means no app server is wanted. Otherwise the name is built from unpadded lower-case
    // hex, so 0x1A gives a name that starts with 1a_.
    if (differentiator != 0) {
        // The browser's UI server waits for its subsystem; the guest still
        // finds it under its name and holds a handle to it.
        auto *svr = kern->create<placeholder_server>(kern->get_system(),
            fmt::format("{:x}_{:x}_AppServer", differentiator, browser_app_uid));
        if (pr->primary_thread) {
            kern->open_handle_with_thread(pr->primary_thread, svr, kernel::owner_type::process);
        }
    }
    if (!cmd.document_name.empty()) {
        LOG_INFO(service_applist, "A title asked to open a browser at {}",
            escape_controls(common::ucs2_to_utf8(cmd.document_name)));
        return false;
    }
    return true;
}

void init_symbian_app_launch_to_host_launch(system *sys) {
    kernel_system *kern = sys ? sys->get_kernel_system() : nullptr;
    if (!kern) {
        return;
    }
    // Dropped before anything else, so that a repeated init does not leave two callbacks answering
    // one launch.
    drop_reset_hook(kern, reset_hook::host_launch);
    applist_server *applist = find_applist(kern);
    if (!applist) {
        LOG_ERROR(service_track,
            "Unable to initialize Symbian app launch to host app launch: Applist server is not available!");
        return;
    }
    applist->add_app_uid_to_host_launch_name(browser_app_uid, BROWSER_APP_HOST_NAME_MAP);
    keep_reset_hook(kern, reset_hook::host_launch,
        kern->register_guomen_process_run_callback([](kernel::process *pr) { return run_host_launch(pr); }));
}

} // namespace tavrin::service
