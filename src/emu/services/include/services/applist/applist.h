#pragma once

// The application list server: for now it registers the executables of
// \sys\bin\ (and of \system\programs\ on first-generation phones) on the
// drives by their third UID and launches them.

#include <services/applist/registry.h>
#include <system/epoc/apa_command_line.h>

#include <common/epocver.h>
#include <common/types.h>
#include <services/framework.h>

#include <functional>
#include <map>
#include <string>

namespace tavrin {
class system;
class io_system;
class kernel_system;
namespace kernel {
class process;
}

const char *get_app_list_server_name_by_epocver(epocver ver);

class applist_server : public service::typical_server {
public:
    using launch_callback = std::function<void(kernel::process *)>;

    // Executables whose guest path is longer than this are not registered.
    static constexpr std::size_t max_full_name_length = 256;

    // As the kernel makes it: kern->create<applist_server>(sys).
    applist_server(kernel_system *kern, system *sys);
    explicit applist_server(system *sys);

    apa_app_registry *get_registration(u32 uid);
    // Launching this UID starts a host-launched process whose command line
    // names the application by `name`; get_registration finds the UID even
    // without an executable of its own (registrations() lists the drives').
    void add_app_uid_to_host_launch_name(u32 uid, const std::u16string &name);
    // Empty when the UID runs as guest code.
    std::u16string host_launch_name(u32 uid) const;
    // Fills the command line's executable path (and its document name when
    // empty) from the registration, then starts the process.
    bool launch_app(apa_app_registry &registration, epoc::apa::command_line &cmd, u64 *thread_id,
        launch_callback on_process);
    void rescan_registries(io_system *io);
    const std::map<u32, apa_app_registry> &registrations() const;

private:
    std::map<u32, apa_app_registry> regs_;
    // Host-launched UIDs; the full name is the host-launch name.
    std::map<u32, apa_app_registry> host_regs_;

    bool launch_on_host(const std::u16string &name, epoc::apa::command_line &cmd, u64 *thread_id,
        launch_callback on_process);
};

} // namespace tavrin
