#pragma once

// Guest applications the host answers in place of guest code: the
// application list maps their UIDs to a host-launch name, the kernel makes
// a host-launched process for them, and running it calls the handler of
// that name with the launch command line.
//
// Threads: the OS thread, inside the kernel's process start.

#include <system/epoc/apa_command_line.h>

#include <common/types.h>

#include <map>
#include <string>

namespace tavrin {
class system;
namespace kernel {
class process;
}
} // namespace tavrin

namespace tavrin::service {

constexpr u32 browser_app_uid = 0x10008D39;
inline constexpr const char16_t *BROWSER_APP_HOST_NAME_MAP = u"browser";

using host_launch_handler = bool (*)(kernel::process *, const epoc::apa::command_line &);
// Host-launch name to its handler, matched code unit by code unit.
extern const std::map<std::u16string, host_launch_handler> HANDLE_HOST_LAUNCH_CALLBACKS_LOOKUP;

// Maps the browser UID and registers the host-launch callback; logs and does
// nothing without an application list server.
void init_symbian_app_launch_to_host_launch(system *sys);

// Gives the process a handle to the browser's UI server when the command
// line names one (a non-zero differentiator), and logs the document asked
// for: nothing on the host opens it, so a launch with a document is false.
bool handle_launch_browser(kernel::process *pr, const epoc::apa::command_line &cmd);

// The host-launch name of a launch command line: its executable path, less
// a leading "MappedExecutable" and the one character after it.
std::u16string host_launch_name(const epoc::apa::command_line &cmd);

// The host-launch callback's work for one process; false when the process
// carries no command line or its name has no handler.
bool run_host_launch(kernel::process *pr);

} // namespace tavrin::service
