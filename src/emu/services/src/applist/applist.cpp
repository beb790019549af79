#include <services/applist/applist.h>

#include <common/cvt.h>
#include <common/log.h>
#include <common/path.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/thread.h>
#include <loader/e32img.h>
#include <system/system.h>
#include <vfs/stream.h>
#include <vfs/vfs.h>

#include <set>
#include <vector>

namespace tavrin {

namespace {

constexpr u32 executable_uid1 = 0x1000007A;

// The folders executables live in: \sys\bin\ from the platform-security
// releases on, \system\programs\ before.
constexpr const char16_t *executable_folders[] = {u"\\sys\\bin\\", u"\\system\\programs\\"};

// Y: to A:, then Z:, so that a copy on a writable drive comes before the
// ROM's.
std::vector<drive_number> drive_search_order() {
    std::vector<drive_number> order;
    for (int d = drive_y; d >= drive_a; --d) {
        order.push_back(static_cast<drive_number>(d));
    }
    order.push_back(drive_z);
    return order;
}

std::u16string name_without_extension(const std::u16string &path) {
    std::u16string name = filename(path, true);
    const auto dot = name.rfind(u'.');
    if (dot != std::u16string::npos) {
        name.erase(dot);
    }
    return name;
}

std::string utf8(const std::u16string &s) { return common::ucs2_to_utf8(s); }

// The third UID of an executable image, read from its header alone; 0 when
// the file is not one.
u32 executable_uid3(io_system *io, const guest_path &path) {
    auto f = io->open_file(path, open_mode_read | open_mode_binary);
    if (!f) {
        return 0;
    }
    ro_file_stream stream(f.get());
    loader::e32img_header header;
    loader::e32img_header_extended extended;
    u32 uncompressed = 0;
    epocver ver{};
    const s32 err = loader::parse_e32img_header(&stream, header, extended, uncompressed, ver);
    f->close();
    if (err != 0 || header.uid1 != executable_uid1) {
        return 0;
    }
    return header.uid3;
}

} // namespace

const char *get_app_list_server_name_by_epocver(epocver ver) {
    return ver <= epocver::epoc80 ? "AppListServer" : "!AppListServer";
}

applist_server::applist_server(kernel_system *kern, system *sys)
    : service::typical_server(kern, sys,
          get_app_list_server_name_by_epocver(static_cast<epocver>(kern->get_epoc_version()))) {
    rescan_registries(sys ? sys->get_io_system() : kern->get_io_system());
}

applist_server::applist_server(system *sys)
    : applist_server(sys->get_kernel_system(), sys) {}

apa_app_registry *applist_server::get_registration(u32 uid) {
    if (const auto it = regs_.find(uid); it != regs_.end()) {
        return &it->second;
    }
    const auto host = host_regs_.find(uid);
    return host == host_regs_.end() ? nullptr : &host->second;
}

const std::map<u32, apa_app_registry> &applist_server::registrations() const { return regs_; }

// A host-launched UID needs a registration for the guest to launch it by;
// one on the drives wins.
void applist_server::add_app_uid_to_host_launch_name(u32 uid, const std::u16string &name) {
    apa_app_registry reg;
    reg.uid = uid;
    reg.full_name = name;
    reg.caption = name;
    host_regs_[uid] = std::move(reg);
}

std::u16string applist_server::host_launch_name(u32 uid) const {
    const auto it = host_regs_.find(uid);
    return it == host_regs_.end() ? std::u16string() : it->second.full_name;
}

// The kernel makes a host-launched process for this path; its run hands the
// command line of argument slot 1 to the host-launch handler of the name.
bool applist_server::launch_on_host(const std::u16string &name, epoc::apa::command_line &cmd, u64 *thread_id,
    launch_callback on_process) {
    const auto executable = guest_path::try_from_utf16(name);
    if (!executable) {
        return false;
    }
    cmd.executable_path = *executable;
    kernel::process *pr = kern->spawn_new_process(guest_path(std::u16string(u"native://TAVRIN_HostLaunch.exe")),
        std::u16string(), 0, 0, nullptr);
    if (!pr) {
        return false;
    }
    const std::string buffer = cmd.to_buffer();
    pr->set_arg_slot(1, reinterpret_cast<const u8 *>(buffer.data()), buffer.size(), false);
    if (thread_id && pr->primary_thread) {
        *thread_id = pr->primary_thread->unique_id();
    }
    if (on_process) {
        on_process(pr);
    }
    return pr->run();
}

void applist_server::rescan_registries(io_system *io) {
    regs_.clear();
    if (!io) {
        return;
    }
    for (const drive_number drv : drive_search_order()) {
        if (!io->get_drive_entry(drv)) {
            continue;
        }
        for (const char16_t *folder : executable_folders) {
            const std::u16string dir_text = std::u16string(1, drive_to_char16(drv)) + u":" + folder;
            auto dir = io->open_dir(guest_path(dir_text), epoc::uid_type{executable_uid1, 0, 0},
                dir_attr_file | dir_attr_uid_match);
            if (!dir) {
                continue;
            }
            while (auto entry = dir->get_next_entry()) {
                if (entry->type != 0) {
                    continue;
                }
                const std::u16string &full = entry->full_path.text();
                if (full.size() > max_full_name_length) {
                    LOG_WARN(service_applist, "Skipping {}: its path is longer than {} characters", utf8(full),
                        max_full_name_length);
                    continue;
                }
                const u32 uid = executable_uid3(io, entry->full_path);
                if (uid == 0 || regs_.count(uid)) {
                    continue;
                }
                apa_app_registry reg;
                reg.uid = uid;
                reg.full_name = full;
                reg.caption = name_without_extension(full);
                regs_.emplace(uid, std::move(reg));
            }
        }
    }
    LOG_INFO(service_applist, "{} applications registered", regs_.size());
}

bool applist_server::launch_app(apa_app_registry &registration, epoc::apa::command_line &cmd, u64 *thread_id,
    launch_callback on_process) {
    if (!sys || registration.full_name.empty()) {
        return false;
    }
    if (const std::u16string host_name = host_launch_name(registration.uid); !host_name.empty()) {
        return launch_on_host(host_name, cmd, thread_id, std::move(on_process));
    }
    const auto executable = guest_path::try_from_utf16(registration.full_name);
    if (!executable) {
        return false;
    }
    cmd.executable_path = *executable;
    if (cmd.document_name.empty()) {
        cmd.document_name = name_without_extension(registration.full_name);
    }
    std::set<u64> before;
    for (const auto &obj : kern->list(kernel::object_type::process)) {
        before.insert(obj->unique_id());
    }
    const auto ver = static_cast<epocver>(kern->get_epoc_version());
    // The text form before the second kernel generation, else the buffer form.
    if (!sys->load(registration.full_name, cmd.to_string(static_cast<s32>(ver) < 7))) {
        LOG_ERROR(service_applist, "Could not start {} ({:08x})", utf8(registration.full_name), registration.uid);
        return false;
    }
    kernel::process *started = nullptr;
    const auto &processes = kern->list(kernel::object_type::process);
    for (auto it = processes.rbegin(); it != processes.rend(); ++it) {
        if (!before.count((*it)->unique_id())) {
            started = dynamic_cast<kernel::process *>(it->get());
            break;
        }
    }
    if (started) {
        if (thread_id && started->primary_thread) {
            *thread_id = started->primary_thread->unique_id();
        }
        if (on_process) {
            on_process(started);
        }
    }
    return true;
}

} // namespace tavrin
