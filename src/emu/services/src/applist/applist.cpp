#include <services/applist/applist.h>

#include <common/cvt.h>
#include <common/log.h>
#include <common/path.h>
#include <common/scsu.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/thread.h>
#include <loader/e32img.h>
#include <system/epoc/cardinality.h>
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

char16_t launch_letter(int cmd) {
    static constexpr char16_t letters[] = {u'O', u'C', u'R', u'B', u'V', u'W'};
    return cmd >= 0 && cmd < 6 ? letters[cmd] : u'R';
}

void put_cardinality(std::vector<u8> &out, u32 count) {
    const utils::cardinality c(count);
    const u32 v = c.encoded_value();
    for (u32 i = 0; i < c.encoded_size(); ++i) {
        out.push_back(static_cast<u8>(v >> (8 * i)));
    }
}

// A 16-bit descriptor as guest streams keep it compressed: the count of the
// length doubled, then the characters in the Standard Compression Scheme for
// Unicode.
void put_compressed_des16(std::vector<u8> &out, const std::u16string &s) {
    put_cardinality(out, static_cast<u32>(s.size()) << 1);
    std::vector<u8> raw;
    raw.reserve(s.size() * 2);
    for (const char16_t ch : s) {
        raw.push_back(static_cast<u8>(ch));
        raw.push_back(static_cast<u8>(ch >> 8));
    }
    s32 raw_size = static_cast<s32>(raw.size());
    common::unicode_compressor measure;
    const s32 need = measure.compress(raw.data(), raw_size, nullptr, 4 * raw_size + 16);
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(need));
    common::unicode_compressor comp;
    comp.compress(raw.data(), raw_size, out.data() + at, need);
}

void put_des8(std::vector<u8> &out, const std::string &s) {
    put_cardinality(out, (static_cast<u32>(s.size()) << 1) | 1);
    out.insert(out.end(), s.begin(), s.end());
}

void put_s32(std::vector<u8> &out, s32 value) {
    const u32 v = static_cast<u32>(value);
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<u8>(v >> (8 * i)));
    }
}

std::u16string pack_bytes(const std::vector<u8> &bytes) {
    std::u16string packed((bytes.size() + 1) / 2, u'\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        packed[i / 2] = static_cast<char16_t>(packed[i / 2] | (bytes[i] << (8 * (i % 2))));
    }
    return packed;
}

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

std::u16string command_line_for_process(const epoc::apa::command_line &cmd, epocver ver) {
    if (static_cast<s32>(ver) < 7) {
        std::u16string text = u"\"" + cmd.executable_path + u"\" ";
        text += launch_letter(cmd.launch_cmd);
        text += u"\"" + cmd.document_name + u"\" ";
        for (std::size_t i = 0; i < cmd.tail.size(); i += 2) {
            const u8 lo = static_cast<u8>(cmd.tail[i]);
            const u8 hi = i + 1 < cmd.tail.size() ? static_cast<u8>(cmd.tail[i + 1]) : 0;
            text += static_cast<char16_t>(lo | (hi << 8));
        }
        return text;
    }
    // Document, executable, opaque data (none), tail, the launch command and
    // the six extra values at their defaults.
    std::vector<u8> bytes;
    put_compressed_des16(bytes, cmd.document_name);
    put_compressed_des16(bytes, cmd.executable_path);
    put_des8(bytes, {});
    put_des8(bytes, cmd.tail);
    for (const s32 v : {static_cast<s32>(cmd.launch_cmd), 0, -1, 0, 0, 0, -1}) {
        put_s32(bytes, v);
    }
    return pack_bytes(bytes);
}

applist_server::applist_server(kernel_system *kern, system *sys)
    : service::server(kern, sys, nullptr,
          get_app_list_server_name_by_epocver(static_cast<epocver>(kern->get_epoc_version())), true, false,
          service::share_mode::share_global) {
    rescan_registries(sys ? sys->get_io_system() : kern->get_io_system());
}

applist_server::applist_server(system *sys)
    : applist_server(sys->get_kernel_system(), sys) {}

apa_app_registry *applist_server::get_registration(u32 uid) {
    const auto it = regs_.find(uid);
    return it == regs_.end() ? nullptr : &it->second;
}

const std::map<u32, apa_app_registry> &applist_server::registrations() const { return regs_; }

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
    cmd.executable_path = registration.full_name;
    if (cmd.document_name.empty()) {
        cmd.document_name = name_without_extension(registration.full_name);
    }
    std::set<u64> before;
    for (const auto &obj : kern->list(kernel::object_type::process)) {
        before.insert(obj->unique_id());
    }
    const auto ver = static_cast<epocver>(kern->get_epoc_version());
    if (!sys->load(registration.full_name, command_line_for_process(cmd, ver))) {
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
