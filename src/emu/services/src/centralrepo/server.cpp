// The repository server: opcodes, client sessions and the repository search.
// OS thread only (see centralrepo.h).
#include <services/centralrepo/centralrepo.h>
#include <services/centralrepo/ini.h>

#include <kernel/kernel.h>
#include <kernel/svc/call_support.h>
#include <system/system.h>
#include <utils/device.h>
#include <vfs/vfs.h>

#include <common/algorithm.h>
#include <common/cvt.h>
#include <common/log.h>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace tavrin {

namespace {

constexpr int drive_change_gone = 0;
constexpr int drive_change_appeared = 1;
constexpr int open_read_binary = open_mode_read | open_mode_binary;

struct cenrep_opcode {
    int number;
    const char *name;
};

// Opcodes the client library sends; the rest take the unknown-opcode path.
constexpr cenrep_opcode cenrep_opcodes[] = {
    {0, "CenRep::Init"},
    {1, "CenRep::CreateInt"},
    {2, "CenRep::CreateReal"},
    {3, "CenRep::CreateString"},
    {5, "CenRep::GetInt"},
    {6, "CenRep::SetInt"},
    {7, "CenRep::GetReal"},
    {8, "CenRep::SetStr"},
    {9, "CenRep::GetString"},
    {10, "CenRep::SetStr"},
    {11, "CenRep::Find"},
    {12, "CenRep::FindEqInt"},
    {14, "CenRep::FindEqString"},
    {15, "CenRep::FindNeqInt"},
    {18, "CenRep::GetFindResult"},
    {19, "CenRep::NofReqCheck"},
    {20, "CenRep::NofReq"},
    {21, "CenRep::NofCancel"},
    {22, "CenRep::NofCancelAll"},
    {23, "CenRep::GroupNofReq"},
    {24, "CenRep::GroupNofCancel"},
    {25, "CenRep::Reset"},
    {27, "CenRep::TransactionStart"},
    {28, "CenRep::TransactionCommit"},
    {29, "CenRep::TransactionCancel"},
    {35, "CenRep::Close"},
};

bool is_internal(const drive &entry) {
    return (entry.flags & drive_attr_internal) && !(entry.flags & drive_attr_write_protected);
}

// The whole file, or none when it cannot be opened or read.
enum class candidate_read { missing, unopenable, empty, read };

candidate_read read_candidate(io_system *io, const guest_path &path, std::vector<u8> &bytes) {
    if (!io->exist(path)) {
        return candidate_read::missing;
    }
    std::unique_ptr<file> f = io->open_file(path, open_read_binary);
    if (!f) {
        return candidate_read::unopenable;
    }
    const u64 size = f->size();
    if (size == 0) {
        f->close();
        return candidate_read::empty;
    }
    if (size > 0xFFFFFFFFu) {
        f->close();
        return candidate_read::unopenable;
    }
    bytes.resize(static_cast<std::size_t>(size));
    const s64 got = f->read_file(bytes.data(), 1, static_cast<u32>(size));
    f->close();
    if (got != static_cast<s64>(size)) {
        return candidate_read::unopenable;
    }
    return candidate_read::read;
}

} // namespace

central_repo_server::central_repo_server(kernel_system *kern, system *sys, repo_loaded_hook on_repo_loaded)
    : service::server(kern, sys, nullptr, "!CentralRepository", true, false, service::share_mode::share_global)
    , io_(sys ? sys->get_io_system() : nullptr)
    , devices_(sys ? sys->get_device_manager() : nullptr)
    , on_repo_loaded(std::move(on_repo_loaded)) {
    register_opcodes();
}

central_repo_server::central_repo_server(kernel_system *kern, io_system *io, device_manager *devices,
    repo_loaded_hook on_repo_loaded)
    : service::server(kern, nullptr, nullptr, "!CentralRepository", true, false, service::share_mode::share_global)
    , io_(io)
    , devices_(devices)
    , on_repo_loaded(std::move(on_repo_loaded)) {
    register_opcodes();
}

central_repo_server::~central_repo_server() {
    // The subsessions point into the repositories.
    client_sessions.clear();
    repos.clear();
    set_aside.clear();
}

void central_repo_server::register_opcodes() {
    service::install_framework();
    for (const cenrep_opcode &op : cenrep_opcodes) {
        register_ipc_func(op.number, {[this](service::ipc_context &ctx) { redirect_msg_to_session(ctx); }, op.name});
    }
}

void central_repo_server::connect(service::ipc_context &ctx) {
    client_sessions.try_emplace(ctx.client_session_id(), this);
    ctx.complete(epoc::error::none);
}

void central_repo_server::disconnect(service::ipc_context &ctx) {
    const auto it = client_sessions.find(ctx.client_session_id());
    if (it != client_sessions.end()) {
        it->second.close_all(io_, devices_);
        client_sessions.erase(it);
    }
    ctx.complete(epoc::error::none);
}

namespace {

// A subsession as the state holds it: the repository it opened (by UID, the
// repositories themselves stay loaded for the run), its open transaction,
// its find results and its pending notifications.
struct held_subsession {
    u64 session = 0;
    u32 id = 0;
    u32 repo_uid = 0;
    std::unordered_map<u32, central_repo_entry> transaction_changes;
    s32 transaction_mode = 0;
    s32 transaction_error = 0;
    u32 transaction_error_key = 0;
    std::vector<u32> find_results;
    std::vector<central_repo_client_subsession::cenrep_notify_info> notify_requests;
};

struct held_session {
    u64 session = 0;
    u32 last_id = 0;
};

void restore_subsession(central_repo_client_subsession &sub, const held_subsession &h) {
    sub.transaction_changes = h.transaction_changes;
    sub.transaction_mode = h.transaction_mode;
    sub.transaction_error = h.transaction_error;
    sub.transaction_error_key = h.transaction_error_key;
    sub.find_results = h.find_results;
    sub.notify_requests = h.notify_requests;
}

} // namespace

void central_repo_server::snapshot_state(kernel::state_archive &archive) {
    server::snapshot_state(archive);
    // The loaded repositories with their settings, as saved: a setting made
    // after the save is gone after the load, and a repository first loaded
    // since is read from its file again at its next open.
    std::vector<std::pair<u32, central_repo>> loaded;
    // The subsessions go with the state whole: a load closes those opened
    // since (their transactions and notifications forgotten, unanswered),
    // opens again those closed since, and brings back what each held.
    std::vector<held_session> sessions;
    std::vector<held_subsession> held;
    if (!archive.is_loading()) {
        for (const auto &[uid, repo] : repos) {
            loaded.emplace_back(uid, *repo);
            loaded.back().second.attached_subsessions.clear();
        }
        std::sort(loaded.begin(), loaded.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        for (auto &[session_id, session] : client_sessions) {
            sessions.push_back({session_id, session.last_id()});
            for (auto &[sub_id, sub] : session.all_subsessions()) {
                held.push_back({session_id, sub_id, sub.repo->uid, sub.transaction_changes, sub.transaction_mode,
                    sub.transaction_error, sub.transaction_error_key, sub.find_results, sub.notify_requests});
            }
        }
        // In a fixed order, so that equal states archive alike.
        std::sort(sessions.begin(), sessions.end(), [](const auto &a, const auto &b) { return a.session < b.session; });
        std::sort(held.begin(), held.end(), [](const auto &a, const auto &b) {
            return a.session != b.session ? a.session < b.session : a.id < b.id;
        });
    }
    archive.visit(loaded);
    archive.visit(sessions);
    archive.visit(held);
    if (!archive.is_loading()) {
        return;
    }
    // The file server takes the files back to the save (or leaves them, when
    // it cannot): what the files were last known to hold may no longer be
    // so, and the next write of each repository writes its file whole.
    persisted_bytes.clear();
    // The settings first, so that the subsessions brought back open the
    // repositories as saved whatever the drives hold now; the objects stay
    // where they are, as subsessions and other servers point at them.
    for (const auto &[uid, saved] : loaded) {
        central_repo &live = loaded_object(uid);
        std::vector<central_repo_client_subsession *> attached = std::move(live.attached_subsessions);
        live = saved;
        live.attached_subsessions = std::move(attached);
    }
    for (auto &[session_id, session] : client_sessions) {
        std::vector<const held_subsession *> mine;
        for (const held_subsession &h : held) {
            if (h.session == session_id) {
                mine.push_back(&h);
            }
        }
        const u64 id = session_id;
        const auto saved =
            std::find_if(sessions.begin(), sessions.end(), [id](const held_session &h) { return h.session == id; });
        // By id and repository: an id given again since may name another.
        std::vector<std::pair<u32, u32>> kept;
        for (const held_subsession *h : mine) {
            kept.emplace_back(h->id, h->repo_uid);
        }
        session.forget_since(kept, saved == sessions.end() ? 0 : saved->last_id);
        for (const held_subsession *h : mine) {
            central_repo_client_subsession *sub = session.subsession(h->id);
            if (!sub && !(sub = session.reopen(h->id, h->repo_uid))) {
                LOG_WARN(service_cenrep, "Repository 0x{:X} of a restored subsession is gone", h->repo_uid);
                continue;
            }
            restore_subsession(*sub, *h);
        }
    }
    // Those loaded since are set aside (no subsession of the state opened
    // them), and the counts are the saved ones: the subsessions' return
    // moved them.
    for (auto it = repos.begin(); it != repos.end();) {
        const u32 uid = it->first;
        const auto saved =
            std::find_if(loaded.begin(), loaded.end(), [uid](const auto &r) { return r.first == uid; });
        if (saved != loaded.end()) {
            it->second->access_count = saved->second.access_count;
        } else if (it->second->attached_subsessions.empty()) {
            set_aside[uid] = std::move(it->second);
            it = repos.erase(it);
            continue;
        }
        ++it;
    }
}

std::unique_ptr<central_repo> central_repo_server::take_object(u32 uid, bool &was_aside) {
    const auto aside = set_aside.find(uid);
    was_aside = aside != set_aside.end();
    if (!was_aside) {
        return std::make_unique<central_repo>();
    }
    std::unique_ptr<central_repo> repo = std::move(aside->second);
    set_aside.erase(aside);
    return repo;
}

central_repo &central_repo_server::loaded_object(u32 uid) {
    std::unique_ptr<central_repo> &slot = repos[uid];
    if (!slot) {
        bool was_aside = false;
        slot = take_object(uid, was_aside);
    }
    return *slot;
}

void central_repo_server::redirect_msg_to_session(service::ipc_context &ctx) {
    const u64 id = ctx.client_session_id();
    const auto it = client_sessions.find(id);
    if (it == client_sessions.end()) {
        LOG_ERROR(service_cenrep, "Session ID passed not found 0x{:X}", id);
        ctx.complete(epoc::error::argument);
        return;
    }
    it->second.handle_message(&ctx);
}

central_repo *central_repo_server::load_repo_with_lookup(io_system *io, device_manager *devices, u32 uid) {
    const auto it = repos.find(uid);
    if (it != repos.end()) {
        it->second->access_count++;
        return it->second.get();
    }
    return load_repo(io, devices, uid);
}

central_repo *central_repo_server::load_repo(io_system *io, device_manager *devices, u32 uid) {
    // One set aside by a state load is filled again in place.
    bool was_aside = false;
    std::unique_ptr<central_repo> repo = take_object(uid, was_aside);
    if (load_repo_adv(io, devices, repo.get(), uid) != 0) {
        if (was_aside) {
            set_aside[uid] = std::move(repo);
        }
        return nullptr;
    }
    if (on_repo_loaded) {
        on_repo_loaded(*repo);
    }
    central_repo *stored = repo.get();
    repos[uid] = std::move(repo);
    return stored;
}

std::vector<std::u16string> central_repo_server::search_folders(device_manager *devices) const {
    std::vector<std::u16string> out;
    device *current = devices ? devices->get_current() : nullptr;
    const std::string code = current ? common::lowercase_string(current->firmware_code) : std::string();
    // Without a usable firmware code only the folders above it are searched.
    const bool with_device_folder = is_valid_firmware_code(code);
    const std::u16string p = u":\\Private\\10202be9\\";
    const std::u16string q = p + u"persists\\";
    const std::u16string r = q + common::utf8_to_ucs2(code) + u"\\";
    for (const drive_number drv : search_drives) {
        if (drv == rom_drive) {
            continue;
        }
        const std::u16string letter(1, drive_to_char16(drv));
        if (with_device_folder) {
            out.push_back(letter + r);
        }
        out.push_back(letter + q);
        out.push_back(letter + p);
    }
    if (rom_drive >= drive_a && rom_drive < drive_count) {
        out.push_back(std::u16string(1, drive_to_char16(rom_drive)) + p);
    }
    return out;
}

int central_repo_server::load_repo_adv(io_system *io, device_manager *devices, central_repo *repo, u32 uid) {
    if (!io || !repo) {
        return epoc::error::not_found;
    }
    const bool create_folders = first_load;
    if (first_load) {
        first_load = false;
        rescan_drives(io);
    }
    LOG_TRACE(service_cenrep, "Try to open repo 0x{:X}", uid);

    const std::u16string stem = common::utf8_to_ucs2(fmt::format("{:x}", uid));
    const std::vector<std::u16string> folders = search_folders(devices);
    const drive_number persist =
        !search_drives.empty() ? search_drives.front() : (rom_drive < drive_count ? rom_drive : repo->persist_drive);
    // The folder the repository is written to, so that what is read from it
    // counts as what the file holds.
    std::optional<std::u16string> persisted_file;
    {
        central_repo probe;
        probe.uid = uid;
        probe.persist_drive = persist;
        persisted_file = probe.persist_path(devices);
    }

    for (const std::u16string &folder : folders) {
        const drive_number drv = char16_to_drive(folder[0]);
        if (create_folders && !io->exist(guest_path(folder))) {
            // The ROM cannot take folders; every other drive gets them so
            // that the first write of any repository finds its folder.
            if (drv != rom_drive) {
                io->create_directories(guest_path(folder));
            }
            continue;
        }
        const guest_path binary(folder + stem + u".CRE");
        std::vector<u8> bytes;
        switch (read_candidate(io, binary, bytes)) {
        case candidate_read::unopenable:
            LOG_ERROR(service_cenrep, "Found repo but open failed: {}", binary);
            continue;
        case candidate_read::empty:
            LOG_ERROR(service_cenrep, "Found empty repo persist, skipping: {}", binary);
            continue;
        case candidate_read::read: {
            // A fresh repository per candidate: a refused file leaves nothing behind.
            central_repo fresh;
            const int code = read_cre(bytes, fresh);
            if (code != 0) {
                LOG_ERROR(service_cenrep, "Loading CRE file failed with code: 0x{:X}, repo 0x{:X}",
                    static_cast<u32>(code), uid);
                continue;
            }
            if (persisted_file && common::compare_ignore_case(binary.text(), *persisted_file) == 0) {
                persisted_bytes[uid] = std::move(bytes);
            }
            *repo = std::move(fresh);
            break;
        }
        case candidate_read::missing: {
            const auto host = io->get_raw_path(guest_path(folder + stem + u".TXT"));
            if (!host) {
                continue;
            }
            central_repo fresh;
            fresh.uid = uid;
            if (!parse_new_centrep_ini(*host, fresh)) {
                continue;
            }
            *repo = std::move(fresh);
            break;
        }
        }
        repo->persist_drive = persist;
        repo->access_count = 1;
        return 0;
    }
    return epoc::error::not_found;
}

central_repo *central_repo_server::get_initial_repo(io_system *io, device_manager *devices, u32 uid) {
    if (central_repo *cached = initial_cache.get_cached_repo(uid)) {
        return cached;
    }
    central_repo fresh;
    if (load_repo_adv(io, devices, &fresh, uid) != 0) {
        return nullptr;
    }
    return initial_cache.add_repo(uid, std::move(fresh));
}

void central_repo_server::rescan_drives(io_system *io) {
    for (int n = drive_a; n < drive_count; ++n) {
        const auto drv = static_cast<drive_number>(n);
        const auto entry = io->get_drive_entry(drv);
        if (!entry) {
            continue;
        }
        if (entry->media_type == drive_media::rom) {
            rom_drive = drv;
        }
        if (is_internal(*entry)) {
            search_drives.push_back(drv);
        }
    }
}

void central_repo_server::callback_on_drive_change(io_system *io, drive_number drv, int kind) {
    if (kind == drive_change_gone) {
        if (drv == rom_drive) {
            rom_drive = drive_count;
        } else {
            std::erase(search_drives, drv);
        }
        return;
    }
    if (kind != drive_change_appeared || !io) {
        return;
    }
    const auto entry = io->get_drive_entry(drv);
    if (!entry) {
        return;
    }
    if (entry->media_type == drive_media::rom) {
        rom_drive = drv;
    }
    if (!(entry->flags & drive_attr_write_protected) &&
        std::find(search_drives.begin(), search_drives.end(), drv) == search_drives.end()) {
        search_drives.push_back(drv);
    }
}

bool central_repo_server::write_repo_if_changed(io_system *io, device_manager *devices, central_repo &repo) {
    std::vector<u8> bytes = cre_bytes(repo);
    const auto known = persisted_bytes.find(repo.uid);
    if (!bytes.empty() && known != persisted_bytes.end() && known->second == bytes) {
        return true;
    }
    if (!repo.write_changes(io, devices)) {
        return false;
    }
    persisted_bytes[repo.uid] = std::move(bytes);
    return true;
}

} // namespace tavrin
