/*
 * Serves file system requests from guest programs. Each client has a session with its current path
 * and pending notifications, while the server holds the default path, the sharing table, the
 * temporary files and the io system. A session's fetch turns the client's opcode, which varies by
 * system version, into one canonical number and dispatches on it. Handlers that make, move or
 * delete entries by name resolve the name, check the caller's capabilities and touch the journal
 * before changing anything. Snapshots store a journal mark, and loading rolls the files back to
 * it.
 */
#include <services/fs/fs.h>

#include <common/algorithm.h>
#include <common/cvt.h>
#include <common/log.h>
#include <common/wildcard.h>
#include <kernel/ipc.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/property.h>
#include <kernel/session.h>
#include <kernel/state_archive.h>
#include <kernel/svc/call_support.h>
#include <kernel/thread.h>
#include <system/epoc/security.h>
#include <system/system.h>
#include <vfs/guest_name.h>
#include <vfs/journal.h>
#include <vfs/vfs.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace tavrin {

namespace {

// A path kept by the server or the session, answered or replaced by a client.
void answer_path(service::ipc_context *ctx, const guest_path &path) {
    ctx->write_arg(0, path.text());
    ctx->complete(epoc::error::none);
}

void take_path(service::ipc_context *ctx, guest_path &path) {
    // On an unreadable argument the stored path stays as it was. A readable one is stored as
    // given, without a check that it exists.
    auto given = ctx->get_path_argument(0);
    if (!given) {
        ctx->complete(epoc::error::argument);
        return;
    }
    path = *given;
    ctx->complete(epoc::error::none);
}

// Category and key of the property in which the server publishes the system drive; both
// constructors define it.
constexpr u32 system_drive_category = 0x100039E3;
constexpr u32 system_drive_key = 0x10283049;
constexpr int path_not_found = -12;

// Client numbers 83 to 104 of epoc81a; 149 lies outside the opcode table.
constexpr std::array<s32, 22> epoc81a_table = {98, 88, 89, 90, 91, 92, 93, 56, 149, 85, 86, 87, 100, 101, 102, 99,
    149, 149, 149, 149, 149, 149};

// These are canonical numbers, compared after fs_canonical_function has translated what the client
// sent, so a new case must use the canonical number and not that of one system version.
enum fs_op : s32 {
    op_notify_change = 3,
    op_notify_change_cancel = 4,
    op_get_default_path = 12,
    op_set_default_path = 13,
    op_session_path = 14,
    op_set_session_path = 15,
    op_mkdir = 16,
    op_rmdir = 17,
    op_delete = 19,
    op_rename = 20,
    op_replace = 21,
    op_entry = 22,
    op_set_entry = 23,
    op_parse = 18,
    op_is_valid_name = 68,
    op_generic_close = 26,
    op_file_lock = 36,
    op_file_unlock = 37,
    op_is_file_opened = 63,
    op_set_notify_failure = 66,
    op_is_file_in_rom = 67,
    op_notify_change_ex = 71,
    op_notify_change_cancel_ex = 72,
    op_filesystem_name = 74,
    op_notify_80 = 80,
    op_notify_80_cancel = 81,
    op_set_session_to_private = 85,
    op_private_path = 86,
    op_create_private_path = 87,
    op_notify_dismount = 116,
    op_notify_dismount_cancel = 117,
    op_drive_list = 5,
    op_drive = 6,
    op_volume = 7,
    op_close_dir = 27,
    op_open_dir = 49,
    op_read_dir = 50,
    op_read_dir_packed = 51,
    op_file_drive = 82,
    op_query_drive_info_ext = 127,
};

// Opcodes answered with success although nothing is done for them. They are consulted only after
// the switch and the file handlers have declined.
bool is_accepted_stub(s32 op) {
    return op == 130 || (op >= 135 && op <= 139) || op == 141;
}

// Reads a third path component as the hexadecimal id; other text gives 0.
u32 parse_hex_id(const std::u16string &text) {
    // A leading minus negates the value modulo 2 to the 32nd, so "-1" gives 0xFFFFFFFF, while "1A"
    // gives 26. Empty text gives 0.
    bool negative = false;
    std::size_t at = 0;
    if (!text.empty() && text[0] == u'-') {
        negative = true;
        at = 1;
    }
    u32 value = 0;
    for (; at < text.size(); ++at) {
        const char16_t c = text[at];
        u32 digit = 0;
        if (c >= u'0' && c <= u'9') {
            digit = c - u'0';
        } else if (c >= u'a' && c <= u'f') {
            digit = c - u'a' + 10;
        } else if (c >= u'A' && c <= u'F') {
            digit = c - u'A' + 10;
        } else {
            return 0;
        }
        value = value * 16 + digit;
    }
    return negative ? 0u - value : value;
}

// The path without its last component: C:\a\b\ gives C:\a\b, C:\a\b gives C:\a.
guest_path without_last_component(const guest_path &path) {
    std::u16string text = path.text();
    if (!text.empty() && is_separator(text.back())) {
        text.pop_back();
        return guest_path(text);
    }
    std::size_t cut = text.size();
    while (cut > 0 && !is_separator(text[cut - 1])) {
        --cut;
    }
    // The separator in front of the removed component goes too. Text without a separator gives an
    // empty path.
    text.resize(cut > 0 ? cut - 1 : 0);
    return guest_path(text);
}

epoc::security_policy cap_policy(epoc::capability cap) { return epoc::security_policy({cap}); }

} // namespace

// A raw attribute from the listing is used unchanged. Otherwise the word is put together from the
// flags and the type: a hidden entry of type 0 gives 0x02 plus 0x20, which is 0x22.
u32 epoc::fs::build_attribute_from_entry_info(const entry_info &info) {
    if (info.has_raw_attribute) {
        return info.raw_attribute;
    }
    u32 attrib = 0;
    if (info.attribute & drive_attr_write_protected) {
        attrib |= 0x01;
    }
    if (info.attribute & drive_attr_hidden) {
        attrib |= 0x02;
    }
    switch (info.type) {
    case 0:
        attrib |= 0x20;
        break;
    case 1:
        attrib |= 0x10;
        break;
    case 2:
        attrib |= 0x08;
        break;
    default:
        break;
    }
    return attrib;
}

// Fills the guest's record from a host entry. Only type 0 gets its uid words filled; for other
// types they stay as the caller set them.
void epoc::fs::build_symbian_entry_from_emulator_entry(io_system *io, const entry_info &info, entry &out) {
    out.attributes = build_attribute_from_entry_info(info);
    // The 64-bit size is split into two words: 0x100000005 gives low 5 and high 1.
    out.size_low = static_cast<u32>(info.size);
    out.size_high = static_cast<u32>(info.size >> 32);
    out.modified = info.last_write;
    // A negative uid_count means that the listing did not read the words, and then the file is
    // opened to fetch them.
    if (info.type == 0 && info.uid_count >= 0) {
        // The listing read them already.
        std::copy_n(info.uids, std::min<int>(info.uid_count, static_cast<int>(std::size(out.uid))), out.uid);
    } else if (info.type == 0) {
        if (auto f = io->open_file(info.full_path, open_mode_read | open_mode_binary); f && f->valid()) {
            for (u32 &word : out.uid) {
                // Reading stops at the first short read, so a file of 6 bytes fills one word
                // completely and the loop never reaches the third.
                if (f->read_file(&word, 4, 1) != 4) {
                    break;
                }
            }
            f->close();
        }
    }
    const std::u16string &name = info.name.text();
    // A name longer than the record's array is cut, and the stored length is that of the cut name,
    // so the two always agree.
    const std::size_t length = std::min<std::size_t>(name.size(), std::size(out.name));
    // The length goes in the low 28 bits, and the top four bits keep what the caller put there.
    out.name_info = (out.name_info & 0xF0000000u) | static_cast<u32>(length);
    std::memcpy(out.name, name.data(), length * sizeof(char16_t));
}

std::string epoc::fs::get_server_name_through_epocver(epocver ver) {
    return above_epoc81a(ver) ? "!FileServer" : "FileServer";
}

// Translates a client's opcode to the canonical one, or gives nothing when there is none. On
// epoc93fp2, 129 gives 130; on epoc91, 123 gives 130; on versions before epoc81a, 26 stays 26 and
// 27 gives 30.
std::optional<s32> fs_canonical_function(s32 n, epocver ver) {
    // Raised in 64 bits: a client number near the top of the range has no
    // canonical number and is unknown.
    const auto raised = [](s32 value, s32 by) -> std::optional<s32> {
        const s64 result = s64{value} + by;
        if (result > std::numeric_limits<s32>::max()) {
            return std::nullopt;
        }
        return static_cast<s32>(result);
    };
    if (above_epoc81a(ver)) {
        if (ver == epocver::epoc93fp2 && n >= 129) {
            return raised(n, 1);
        }
        if ((ver == epocver::epoc91 || ver == epocver::epoc93fp1) && n >= 123) {
            return raised(n, 7);
        }
        return n;
    }
    // From 83 on, epoc81a follows its own table: 83 is the first element and gives 98, and 104 is
    // the last. Numbers below 83 fall through to the rule for the older systems.
    if (ver == epocver::epoc81a && n >= 83) {
        if (n > 104) {
            return std::nullopt;
        }
        return epoc81a_table[static_cast<std::size_t>(n - 83)];
    }
    if (n < 27) {
        return n;
    }
    return raised(n, n <= 66 ? 3 : 2);
}

// Resolves a client's name against its session path. An empty name means the session path itself.
guest_path get_full_symbian_path(const guest_path &session_path, const guest_path &name, epocver ver) {
    if (name.empty()) {
        return vfs::guest_open_path(session_path, ver);
    }
    std::u16string result;
    // A name that starts with a separator takes only the root from the session path. One with both
    // root and directory stands alone, and anything else is completed from the session path.
    if (is_separator(name.text()[0])) {
        result = session_path.root().text() + name.text();
    } else if (!name.root_directory().empty() && !name.root().empty()) {
        result = name.text();
    } else {
        result = name.absolute(session_path).text();
    }
    // Spaces at the ends are trimmed only after the parts are joined, and the result goes through
    // the same normalising step that the capability check uses.
    return vfs::guest_open_path(guest_path(common::trim_spaces(result)), ver);
}

// Gives the private folder without a drive, named by the secure id on newer systems and by the
// third uid on older ones. The id is padded to eight upper-case digits, so a null process gives
// \Private\00000000\.
guest_path get_private_path_trim_uid(kernel::process *pr, epocver ver) {
    u32 id = 0;
    if (pr) {
        id = above_epoc81a(ver) ? pr->get_sec_info().secure_id : std::get<2>(pr->get_uid_type());
    }
    return guest_path::from_utf8(fmt::format("\\Private\\{:08X}\\", id));
}

guest_path get_private_path(kernel::process *pr, drive_number drive, epocver ver) {
    std::u16string text;
    // Drive numbers count from A, so drive 2 gives C.
    text += static_cast<char16_t>(u'A' + static_cast<s32>(drive));
    text += u':';
    return guest_path(text + get_private_path_trim_uid(pr, ver).text());
}

const fs_path_rule &fs_read_rule() {
    static const fs_path_rule rule{cap_policy(epoc::capability::all_files), cap_policy(epoc::capability::all_files),
        epoc::security_policy(), false};
    return rule;
}

const fs_path_rule &fs_write_rule() {
    static const fs_path_rule rule{cap_policy(epoc::capability::all_files), cap_policy(epoc::capability::tcb),
        cap_policy(epoc::capability::tcb), false};
    return rule;
}

// Has the policies of the write rule but also guards the folder itself, so that making, moving or
// deleting C:\Sys needs the same capability as changing something inside it.
const fs_path_rule &fs_entry_write_rule() {
    static const fs_path_rule rule = [] {
        fs_path_rule r = fs_write_rule();
        r.folder_itself = true;
        return r;
    }();
    return rule;
}

// Decides whether a process may use a path. Systems up to epoc81a have no such check, and on later
// ones only the top-level folders private, sys and resource are guarded.
bool check_path_capabilities_pass(const guest_path &path, kernel::process *pr, epocver ver,
    const fs_path_rule &rule) {
    if (!above_epoc81a(ver)) {
        return true;
    }
    // The path is normalised before it is split, so the check sees the folder that would be
    // opened. The comparisons below are in lower case and rely on the key being folded that way.
    const guest_path normal = vfs::guest_open_path(path, ver);
    const std::u16string &key = normal.key();
    std::vector<std::u16string> parts;
    std::size_t at = 0;
    if (!key.empty() && is_separator(key[0])) {
        // A path without a drive gets a separator as its first part, so parts[1] is the top-level
        // folder whether or not a drive is given.
        parts.emplace_back(u"\\");
        at = 1;
    }
    while (at < key.size()) {
        std::size_t end = at;
        while (end < key.size() && !is_separator(key[end])) {
            ++end;
        }
        // Empty pieces are skipped, so doubled separators do not shift the folder to another
        // index.
        if (end > at) {
            parts.push_back(key.substr(at, end - at));
        }
        at = end + 1;
    }
    // The root of a drive alone has no folder to guard.
    if (parts.size() < 2) {
        return true;
    }
    const std::u16string &folder = parts[1];
    const epoc::security_policy *policy = nullptr;
    if (folder == u"private") {
        policy = &rule.private_policy;
    } else if (folder == u"sys") {
        policy = &rule.sys_policy;
    } else if (folder == u"resource") {
        policy = &rule.resource_policy;
    } else {
        return true;
    }
    // With two parts the path is the guarded folder itself, which counts only under a rule that
    // sets folder_itself.
    if (parts.size() == 2) {
        if (!rule.folder_itself) {
            return true;
        }
    } else if (folder == u"private" && pr && parse_hex_id(parts[2]) == pr->get_sec_info().secure_id) {
        // A process owns the private folder named by its secure id: c:\private\1000abcd\x passes
        // without a capability for secure id 0x1000ABCD.
        return true;
    }
    // A guarded path without a known process is refused.
    return pr && pr->satisfy(*policy);
}

// Returns the normalised path that was checked, so a caller that opens the result opens exactly
// what passed.
std::optional<guest_path> caged_path(const guest_path &path, kernel::process *pr, epocver ver,
    const fs_path_rule &rule) {
    guest_path opened = vfs::guest_open_path(path, ver);
    if (!check_path_capabilities_pass(opened, pr, ver, rule)) {
        return std::nullopt;
    }
    return opened;
}

// ---- server ----

fs_server::fs_server(kernel_system *kern, system *sys)
    : service::typical_server(kern, sys, epoc::fs::get_server_name_through_epocver(sys->get_symbian_version_use()))
    , io(sys->get_io_system())
    , ver_(sys->get_symbian_version_use())
    , app_settings_(sys->get_app_settings()) {
    // The system drive is published as an integer property that starts as drive C. system_drive
    // reads it back from there, so the property is the one place that holds the value.
    system_drive_prop = kern->create<service::property>();
    if (system_drive_prop) {
        system_drive_prop->first = static_cast<s32>(system_drive_category);
        system_drive_prop->second = static_cast<s32>(system_drive_key);
        system_drive_prop->define(service::property_type::int_data, 0);
        system_drive_prop->set_int(drive_c);
    }
}

// Builds the server from an io system alone, with no system object, so the version comes from the
// kernel and app_settings_ is left at its default.
fs_server::fs_server(kernel_system *kern, io_system *io)
    : service::typical_server(kern, nullptr,
          epoc::fs::get_server_name_through_epocver(static_cast<epocver>(kern->get_epoc_version())))
    , io(io)
    , ver_(static_cast<epocver>(kern->get_epoc_version())) {
    system_drive_prop = kern->create<service::property>();
    if (system_drive_prop) {
        system_drive_prop->first = static_cast<s32>(system_drive_category);
        system_drive_prop->second = static_cast<s32>(system_drive_key);
        system_drive_prop->define(service::property_type::int_data, 0);
        system_drive_prop->set_int(drive_c);
    }
}

fs_server::~fs_server() {
    // Nodes record their temporary files and uncount their sharing entries
    // on the way out, so they go while this server's tables still exist.
    sessions.clear();
    obj_con.clear();
    // Deleting comes last because closing the nodes above can still add to this list.
    for (const guest_path &temp : temp_files) {
        io->delete_entry(temp);
    }
}

// A missing property or a value outside A to Z falls back to drive C.
drive_number fs_server::system_drive() const {
    const int value = system_drive_prop ? system_drive_prop->get_int() : drive_c;
    return value >= drive_a && value <= drive_z ? static_cast<drive_number>(value) : drive_c;
}

// Prepares the drives once, before the first client is served. Newer systems get C:\Data\Others,
// older ones their application and shared data folders, and then the temporary folder of each
// drive is emptied.
void fs_server::init() {
    if (initialised()) {
        return;
    }
    const auto letter_path = [](int drive, const char16_t *rest) {
        std::u16string text(1, static_cast<char16_t>(u'A' + drive));
        return guest_path(text + rest);
    };
    if (above_epoc81a(ver_)) {
        if (io->get_drive_entry(drive_c)) {
            io->create_directories(guest_path(u"C:\\Data\\Others\\"));
        }
    } else {
        // The loop runs from Y down to A and so leaves out Z.
        for (int drive = drive_y; drive >= drive_a; --drive) {
            if (io->get_drive_entry(static_cast<drive_number>(drive))) {
                io->create_directories(letter_path(drive, u":\\System\\Apps\\"));
                io->create_directories(letter_path(drive, u":\\System\\SharedData\\"));
            }
        }
        if (io->get_drive_entry(drive_c)) {
            io->create_directories(guest_path(u"C:\\Nokia\\Sounds\\Simple\\"));
        }
    }
    // Drive Z is left out here as well. A missing temporary folder is created, and then there is
    // nothing to empty.
    for (int drive = drive_y; drive >= drive_a; --drive) {
        if (!io->get_drive_entry(static_cast<drive_number>(drive))) {
            continue;
        }
        const guest_path temp = letter_path(drive, u":\\System\\Temp\\");
        auto dir = io->open_dir(temp, epoc::uid_type{}, 0);
        if (!dir) {
            io->create_directories(temp);
            continue;
        }
        // The paths are collected first and the listing is closed before the deletes, so that no
        // entry is removed under an open listing. Only type 0 entries are taken; subfolders stay.
        std::vector<guest_path> files;
        while (auto entry = dir->get_next_entry()) {
            if (entry->type == 0) {
                files.push_back(entry->full_path);
            }
        }
        dir.reset();
        for (const guest_path &file : files) {
            io->delete_entry(file);
        }
    }
    // Set last, and written with the snapshot, so a loaded state remembers that the folders were
    // prepared.
    flags |= 1;
}

void fs_server::connect(service::ipc_context &ctx) {
    // Preparation comes before the session is made, since a client may use the folders as soon as
    // it is connected.
    init();
    if (const auto version = get_version(&ctx)) {
        create_session_impl<fs_server_client>(ctx.client_session_id(), *version, ctx.msg->own_thr);
    }
    ctx.complete(epoc::error::none);
}

// Saving sets a new journal mark and stores it. Loading reads the stored mark back and undoes the
// file changes made since then.
void fs_server::snapshot_state(kernel::state_archive &archive) {
    service::typical_server::snapshot_state(archive);
    archive(file_attribs, default_sys_path, flags, temp_files);
    if (!archive.is_loading()) {
        journal_mark = io->journal().mark();
    }
    archive(journal_mark);
    if (archive.is_loading() && !io->journal().rollback(journal_mark)) {
        LOG_ERROR(service_efsrv, "Files can't be brought back to the loaded snapshot");
    }
    // Nodes are reopened only after the rollback, since they must find the files as they were at
    // the save. A failed rollback is logged and the load continues.
    if (archive.is_loading()) {
        reopen_nodes();
    }
}

// Finds the session of a client, or makes one for a client that has none yet. Such a session has
// no thread, so it starts at the server's default path.
fs_server_client *fs_server::get_correspond_client(service::session *ss) {
    init();
    if (!ss) {
        return nullptr;
    }
    if (auto *client = session<fs_server_client>(ss->unique_id())) {
        return client;
    }
    return create_session_impl<fs_server_client>(ss->unique_id(), epoc::version{}, nullptr);
}

void fs_server::get_default_system_path(service::ipc_context *ctx) { answer_path(ctx, default_sys_path); }

void fs_server::set_default_system_path(service::ipc_context *ctx) { take_path(ctx, default_sys_path); }

// ---- session ----

fs_server_client::fs_server_client(service::typical_server *svr, u64 client_ss_uid, epoc::version client_version,
    kernel::thread *client)
    : service::typical_session(svr, client_ss_uid, client_version) {
    fs_server *owner = fs();
    // On newer systems a session starts in its process's private folder on the system drive. Older
    // systems, and sessions without a known process, start at the server's default path.
    if (above_epoc81a(owner->get_ver()) && client && client->owning_process()) {
        ss_path = get_private_path(client->owning_process(), owner->system_drive(), owner->get_ver());
    } else {
        ss_path = owner->default_sys_path;
    }
}

void fs_server_client::snapshot_state(kernel::state_archive &archive) {
    service::typical_session::snapshot_state(archive);
    // The fields are read back in the order in which they are written here, after those of the
    // base class.
    archive(ss_path, notify_entries, dismount_notify, op80_notify, notify_failure);
}

fs_server *fs_server_client::fs() const { return static_cast<fs_server *>(server); }
epocver fs_server_client::ver() const { return fs()->get_ver(); }

// Gives nothing when the argument can't be read and does not complete the message, which is left
// to the caller.
std::optional<guest_path> fs_server_client::resolved_path(service::ipc_context *ctx, int index) {
    auto path = ctx->get_path_argument(index);
    if (!path) {
        return std::nullopt;
    }
    return get_full_symbian_path(ss_path, *path, ver());
}

bool fs_server_client::passes(service::ipc_context *ctx, const guest_path &path, const fs_path_rule &rule) {
    return check_path_capabilities_pass(path, ctx->client_process(), ver(), rule);
}

// Unlike resolved_path, this completes the message itself on failure. A caller that gets nothing
// must only return, or the message would be completed twice.
std::optional<guest_path> fs_server_client::checked_path(service::ipc_context *ctx, int index,
    const fs_path_rule &rule) {
    auto path = resolved_path(ctx, index);
    if (!path) {
        ctx->complete(epoc::error::argument);
        return std::nullopt;
    }
    if (!passes(ctx, *path, rule)) {
        ctx->complete(epoc::error::permission_denied);
        return std::nullopt;
    }
    return path;
}

// Both names need the entry write rule, since a move changes the folder it leaves as well as the
// one it enters. On failure the message is already completed.
std::optional<std::pair<guest_path, guest_path>> fs_server_client::checked_move(service::ipc_context *ctx) {
    auto from = resolved_path(ctx, 0);
    auto to = resolved_path(ctx, 1);
    if (!from || !to) {
        ctx->complete(epoc::error::argument);
        return std::nullopt;
    }
    if (!passes(ctx, *from, fs_entry_write_rule()) || !passes(ctx, *to, fs_entry_write_rule())) {
        ctx->complete(epoc::error::permission_denied);
        return std::nullopt;
    }
    return std::pair{std::move(*from), std::move(*to)};
}

// Translates the opcode, tries the switch, then the file handlers, then the accepted stubs. What
// remains is answered with not_supported so that the client does not wait for ever.
void fs_server_client::fetch(service::ipc_context *ctx) {
    const auto canonical = fs_canonical_function(ctx->msg->function, ver());
    // Only the low byte selects a handler. An opcode without a canonical number becomes -1, which
    // matches no case.
    const s32 op = canonical ? (*canonical & 0xFF) : -1;
    if (canonical) {
        // The canonical number is written back into the message, so code that reads it from there
        // later sees the same numbering.
        ctx->msg->function = *canonical;
    }
    switch (op) {
    case op_notify_change: return notify_change(ctx);
    case op_notify_change_cancel: return notify_change_cancel(ctx);
    case op_get_default_path: return fs()->get_default_system_path(ctx);
    case op_set_default_path: return fs()->set_default_system_path(ctx);
    case op_session_path: return session_path(ctx);
    case op_set_session_path: return set_session_path(ctx);
    case op_mkdir: return mkdir(ctx);
    case op_rmdir: return rmdir(ctx);
    case op_delete: return delete_entry(ctx);
    case op_rename: return rename(ctx);
    case op_replace: return replace(ctx);
    case op_entry: return entry(ctx);
    case op_set_entry: return set_entry(ctx);
    case op_parse: return parse(ctx);
    case op_is_valid_name: return is_valid_name(ctx);
    case op_generic_close: return generic_close(ctx);
    case op_file_lock:
        LOG_TRACE(service_efsrv, "Locking file unimplemented!");
        ctx->complete(epoc::error::none);
        return;
    case op_file_unlock:
        LOG_TRACE(service_efsrv, "Unlocking file unimplemented!");
        ctx->complete(epoc::error::none);
        return;
    case op_is_file_opened: return is_file_opened(ctx);
    case op_set_notify_failure:
        notify_failure = true;
        ctx->complete(epoc::error::none);
        return;
    case op_is_file_in_rom: return is_file_in_rom(ctx);
    case op_notify_change_ex: return notify_change_ex(ctx);
    case op_notify_change_cancel_ex: return notify_change_cancel_ex(ctx);
    case op_filesystem_name: return filesystem_name(ctx);
    case op_notify_80: return notify_op80(ctx);
    case op_notify_80_cancel: return notify_op80_cancel(ctx);
    case op_set_session_to_private: return set_session_to_private(ctx);
    case op_private_path: return private_path(ctx);
    case op_create_private_path: return create_private_path(ctx);
    case op_notify_dismount: return notify_dismount(ctx);
    case op_notify_dismount_cancel: return notify_dismount_cancel(ctx);
    case op_close_dir: return close_dir(ctx);
    case op_open_dir: return open_dir(ctx);
    case op_read_dir: return read_dir(ctx);
    case op_read_dir_packed: return read_dir_packed(ctx);
    case op_drive_list: return drive_list(ctx);
    case op_drive: return drive(ctx);
    case op_volume: return volume(ctx);
    case op_file_drive: return file_drive(ctx);
    case op_query_drive_info_ext: return query_drive_info_ext(ctx);
    default:
        // File subsessions, mappings and section reads.
        if (fetch_file(ctx, op)) {
            return;
        }
        break;
    }
    if (is_accepted_stub(op)) {
        ctx->complete(epoc::error::none);
        return;
    }
    LOG_ERROR(service_efsrv, "Unknown FSServer client opcode {}!", canonical.value_or(ctx->msg->function));
    ctx->complete(epoc::error::not_supported);
}

void fs_server_client::session_path(service::ipc_context *ctx) { answer_path(ctx, ss_path); }

void fs_server_client::set_session_path(service::ipc_context *ctx) { take_path(ctx, ss_path); }

void fs_server_client::set_session_to_private(service::ipc_context *ctx) {
    const auto drive = ctx->get_argument_value<s32>(0);
    // The drive is checked before it is turned into a letter; a number outside A to Z would give a
    // character that is no drive.
    if (!drive || *drive < drive_a || *drive > drive_z) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // Only the path is set. Making the folder is a separate request, handled by
    // create_private_path.
    ss_path = get_private_path(ctx->client_process(), static_cast<drive_number>(*drive), ver());
    ctx->complete(epoc::error::none);
}

void fs_server_client::private_path(service::ipc_context *ctx) {
    ctx->write_arg(0, get_private_path_trim_uid(ctx->client_process(), ver()).text());
    ctx->complete(epoc::error::none);
}

void fs_server_client::create_private_path(service::ipc_context *ctx) {
    const auto drive = ctx->get_argument_value<s32>(0);
    if (!drive || *drive < drive_a || *drive > drive_z) {
        ctx->complete(epoc::error::argument);
        return;
    }
    io_system *io = fs()->get_io();
    const guest_path path = get_private_path(ctx->client_process(), static_cast<drive_number>(*drive), ver());
    // An existing folder is a success, so a program can ask for it at each start.
    if (io->exist(path)) {
        ctx->complete(epoc::error::none);
        return;
    }
    // The journal must see the path before it is created; touched afterwards, it could not record
    // that nothing was there.
    io->journal().touch(path);
    const bool made = io->create_directory(path) && io->is_directory(path);
    ctx->complete(made ? epoc::error::none : epoc::error::permission_denied);
}

// Looks the path up in the server's sharing table and not on the drive, so a file that does not
// exist gives 0 and no error.
void fs_server_client::is_file_opened(service::ipc_context *ctx) {
    auto path = resolved_path(ctx, 0);
    if (!path) {
        ctx->complete(epoc::error::argument);
        return;
    }
    const u32 opened = fs()->file_attribs.contains(*path) ? 1 : 0;
    ctx->write_data_to_descriptor_argument(1, opened);
    ctx->complete(epoc::error::none);
}

void fs_server_client::filesystem_name(service::ipc_context *ctx) {
    const auto drive = ctx->get_argument_value<s32>(1);
    if (!drive) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // Drive Z reports ROFS and each other number FAT, without asking whether the drive exists.
    ctx->write_arg(0, *drive == drive_z ? std::u16string(u"ROFS") : std::u16string(u"FAT"));
    ctx->complete(epoc::error::none);
}

// ---- entries ----

void fs_server_client::mkdir(service::ipc_context *ctx) {
    const auto path = checked_path(ctx, 0, fs_entry_write_rule());
    if (!path) {
        return;
    }
    io_system *io = fs()->get_io();
    if (io->exist(*path)) {
        ctx->complete(epoc::error::already_exists);
        return;
    }
    const guest_path folder = without_last_component(*path);
    io->journal().touch(folder);
    // A nonzero second argument asks for the missing parents to be made too; an unreadable one
    // counts as zero.
    const bool all_levels = ctx->get_argument_value<s32>(1).value_or(0) != 0;
    // The host's single-level create does not report a missing parent.
    if (!all_levels && !io->exist(without_last_component(folder))) {
        ctx->complete(epoc::error::already_exists);
        return;
    }
    const bool made = all_levels ? io->create_directories(folder) : io->create_directory(folder);
    // The result is confirmed by looking for the folder, not taken from the create call alone. A
    // failed create gives the same code as an existing path.
    ctx->complete(made && io->is_directory(folder) ? epoc::error::none : epoc::error::already_exists);
}

void fs_server_client::rmdir(service::ipc_context *ctx) {
    const auto path = checked_path(ctx, 0, fs_entry_write_rule());
    if (!path) {
        return;
    }
    io_system *io = fs()->get_io();
    // A path that is missing and one that names a file get the same answer.
    if (!io->is_directory(*path)) {
        ctx->complete(path_not_found);
        return;
    }
    // One entry, file or folder, is enough to refuse the removal. The listing lives only within
    // this if statement, so it is closed before the delete below.
    if (auto dir = io->open_dir(*path, epoc::uid_type{}, dir_attr_file | dir_attr_dir); dir && dir->peek_next_entry()) {
        ctx->complete(epoc::error::in_use);
        return;
    }
    io->journal().touch(*path);
    ctx->complete(io->delete_entry(*path) ? epoc::error::none : epoc::error::in_use);
}

void fs_server_client::delete_entry(service::ipc_context *ctx) {
    const auto path = checked_path(ctx, 0, fs_entry_write_rule());
    if (!path) {
        return;
    }
    io_system *io = fs()->get_io();
    // The journal is touched before the delete, while the entry can still be recorded.
    io->journal().touch(*path);
    ctx->complete(io->delete_entry(*path) ? epoc::error::none : epoc::error::not_found);
}

void fs_server_client::rename(service::ipc_context *ctx) {
    const auto move = checked_move(ctx);
    if (!move) {
        return;
    }
    const auto &[from, to] = *move;
    io_system *io = fs()->get_io();
    if (!io->exist(from)) {
        const auto raw = ctx->get_path_argument(0);
        const bool folder = raw && !raw->empty() && is_separator(raw->text().back());
        ctx->complete(folder ? path_not_found : epoc::error::not_found);
        return;
    }
    // Unlike replace, rename refuses an existing target and leaves both entries alone.
    if (io->exist(to)) {
        ctx->complete(epoc::error::already_exists);
        return;
    }
    // Both ends of the move are recorded before the rename, since undoing it means restoring the
    // one and removing the other.
    io->journal().touch_move(from, to);
    ctx->complete(io->rename(from, to) ? epoc::error::none : epoc::error::general);
}

void fs_server_client::replace(service::ipc_context *ctx) {
    const auto move = checked_move(ctx);
    if (!move) {
        return;
    }
    const auto &[from, to] = *move;
    io_system *io = fs()->get_io();
    // The source is checked before the target is deleted, so a missing source does not cost the
    // client its target.
    if (!io->exist(from)) {
        ctx->complete(epoc::error::general);
        return;
    }
    if (io->exist(to)) {
        // The old target is journalled by itself before it is deleted, so that its content is
        // known to a rollback; the move is recorded after that.
        io->journal().touch(to);
        io->delete_entry(to);
    }
    io->journal().touch_move(from, to);
    ctx->complete(io->rename(from, to) ? epoc::error::none : epoc::error::general);
}

void fs_server_client::entry(service::ipc_context *ctx) {
    const auto path = checked_path(ctx, 0, fs_read_rule());
    if (!path) {
        return;
    }
    LOG_INFO(service_efsrv, "Get entry of: {}", path->utf8());
    io_system *io = fs()->get_io();
    const auto info = io->get_entry_info(*path);
    if (!info) {
        ctx->complete(epoc::error::not_found);
        return;
    }
    epoc::fs::entry record;
    // Clears the top four bits of name_info, which the builder keeps, while the low part is
    // overwritten with the real length.
    record.name_info = 256;
    epoc::fs::build_symbian_entry_from_emulator_entry(io, *info, record);
    ctx->write_data_to_descriptor_argument(1, reinterpret_cast<const u8 *>(&record), sizeof(record), nullptr, true);
    ctx->complete(epoc::error::none);
}

void fs_server_client::set_entry(service::ipc_context *ctx) {
    auto path = resolved_path(ctx, 0);
    if (!path) {
        ctx->complete(epoc::error::argument);
        return;
    }
    LOG_INFO(service_efsrv, "Set entry of: {}", path->utf8());
    ctx->complete(fs()->get_io()->get_entry_info(*path) ? epoc::error::none : epoc::error::not_found);
}

void fs_server_client::is_file_in_rom(service::ipc_context *ctx) {
    const auto path = checked_path(ctx, 0, fs_read_rule());
    if (!path) {
        return;
    }
    // Stays 0 when the file can't be opened, and the request still succeeds with that answer.
    u32 rom_address = 0;
    if (auto f = fs()->get_io()->open_file(*path, open_mode_read)) {
        rom_address = f->rom_address();
        f->close();
    }
    ctx->write_data_to_descriptor_argument(1, rom_address);
    ctx->complete(epoc::error::none);
}

// ---- names ----

namespace {

// Returns what follows the last separator or colon, so C:a.txt gives a.txt and a path ending in a
// separator gives empty text.
std::u16string file_name_part(const std::u16string &text) {
    std::size_t cut = text.size();
    while (cut > 0 && !is_separator(text[cut - 1]) && text[cut - 1] != u':') {
        --cut;
    }
    return text.substr(cut);
}

// Each wildcard adds its own bits, and the two values overlap: ? gives 0x15, * gives 0x25, and
// both together give 0x35.
u32 wildcard_flags(const std::u16string &part) {
    u32 flags = 0;
    if (part.find(u'?') != std::u16string::npos) {
        flags |= 0x15;
    }
    if (part.find(u'*') != std::u16string::npos) {
        flags |= 0x25;
    }
    return flags;
}

// The backslash is not listed because validate_file_name splits at it and reports it separately.
bool is_bad_char(char16_t c) {
    return c == 0 || c == u'"' || c == u'/' || c == u':' || c == u'<' || c == u'>' || c == u'|';
}

bool is_white(char16_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || c == 0x180E
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

} // namespace

// Cuts one part out of a path: 0 is the drive, 1 the folders, 2 the name and any other value the
// extension. C:\a\b.txt gives "C:", "\a\", "b" and ".txt". Empty text tells the caller to try the
// next source.
std::u16string file_parser::parse_part(int part, const std::u16string &source, u32 &flags) {
    switch (part) {
    case 0:
        return source.size() >= 2 && source[1] == u':' ? source.substr(0, 2) : std::u16string();
    case 1: {
        const std::size_t first = source.find(u'\\');
        if (first == std::u16string::npos) {
            return {};
        }
        const std::size_t last = source.rfind(u'\\');
        // The first backslash is also the last, so the folder part is the root alone, and that
        // gets its own flag.
        if (first == last) {
            flags |= 0x08;
        }
        return source.substr(first, last - first + 1);
    }
    case 2: {
        const std::u16string name = file_name_part(source);
        // The last dot separates the name from the extension, which keeps its dot: a.b.txt gives
        // "a.b" and ".txt", and .cfg gives an empty name.
        const std::size_t dot = name.rfind(u'.');
        std::u16string stem = dot == std::u16string::npos ? name : name.substr(0, dot);
        flags |= wildcard_flags(stem);
        return stem;
    }
    default: {
        const std::u16string name = file_name_part(source);
        const std::size_t dot = name.rfind(u'.');
        std::u16string ext = dot == std::u16string::npos ? std::u16string() : name.substr(dot);
        flags |= wildcard_flags(ext);
        return ext;
    }
    }
}

file_parse file_parser::parse(const std::u16string &name, const std::u16string &related,
    const std::u16string &default_path, file_parse record) {
    std::memset(record.fields, 0, sizeof(record.fields));
    const std::u16string *sources[] = {&name, &related, &default_path};
    std::u16string result;
    for (int part = 0; part < 4; ++part) {
        for (int from = 0; from < 3; ++from) {
            u32 flags = 0;
            const std::u16string piece = parse_part(part, *sources[from], flags);
            if (piece.empty()) {
                continue;
            }
            record.flags |= flags;
            // Each part gets its offset, its length and whether it came from the client's own
            // name. In D:\d\x.txt built as above, the folder part is 2, 3, 0 and the extension 6,
            // 4, 1.
            record.fields[part][0] = static_cast<u8>(result.size());
            record.fields[part][1] = static_cast<u8>(piece.size());
            record.fields[part][2] = from == 0 ? 1 : 0;
            result += piece;
            break;
        }
    }
    // The text must fit both the record's array and the limit the client gave. If it doesn't, the
    // name in the record stays as it came, though the fields are filled.
    if (result.size() <= std::size(record.name) && result.size() <= record.name_max) {
        record.name_info = (record.name_info & 0xF0000000u) | static_cast<u32>(result.size());
        std::memcpy(record.name, result.data(), result.size() * sizeof(char16_t));
    }
    return record;
}

// Returns 0 for a valid name and -28 otherwise, with the offending character in bad, or a space
// when no single character is to blame. The optional record also gets the kind: 1 for a bad
// character, 2 for a missing or malformed part, 3 for excess length.
int validate_file_name(const std::u16string &name, const guest_path &session_path, char16_t &bad,
    file_name_validation_params *params) {
    const auto reject = [&](char16_t c, s32 kind) {
        bad = c;
        if (params) {
            params->result = kind;
            params->position = 0;
            if (kind == 1) {
                // Positions count from 1 and are sought in the client's name, so a*b gives 2. A
                // dot is searched from the front and other characters from the back; a character
                // found only in the session path gives 0.
                const std::size_t at = c == u'.' ? name.find(c) : name.rfind(c);
                params->position = at == std::u16string::npos ? 0 : static_cast<s32>(at + 1);
            }
        }
        return -28;
    };
    if (name.empty()) {
        return reject(u' ', 2);
    }
    // Without a record the session path is used to complete the name, yet this first length check
    // counts the name alone. With a record, the session path counts only if the client asked for
    // its use.
    const bool use_session = !params || params->use_session_path != 0;
    const std::size_t length = name.size() + (params && params->use_session_path ? session_path.size() : 0);
    if ((params ? length : name.size()) > 256) {
        return reject(u' ', 3);
    }
    std::u16string drive;
    std::u16string rest = name;
    if (name.size() >= 2 && name[1] == u':') {
        const char16_t d = name[0];
        if (!((d >= u'A' && d <= u'Z') || (d >= u'a' && d <= u'z'))) {
            return reject(u':', 1);
        }
        drive = name.substr(0, 2);
        rest = name.substr(2);
    }
    // Text with a folder in it must start at the root. The last bad character takes precedence in
    // the report: in C:a\b that is the colon, at position 2. Otherwise the answer is kind 2.
    if (!rest.empty() && rest[0] != u'\\' && rest.find(u'\\', 1) != std::u16string::npos) {
        for (std::size_t i = name.size(); i > 0; --i) {
            if (is_bad_char(name[i - 1])) {
                return reject(name[i - 1], 1);
            }
        }
        return reject(u' ', 2);
    }
    // The order of the wildcard checks decides which one is reported: an asterisk in the last
    // component, then a question mark anywhere, then an asterisk in a folder.
    const std::size_t last_sep = name.rfind(u'\\');
    const std::u16string leaf = last_sep == std::u16string::npos ? rest : name.substr(last_sep + 1);
    if (leaf.find(u'*') != std::u16string::npos) {
        return reject(u'*', 1);
    }
    if (leaf.find(u'?') != std::u16string::npos || name.find(u'?') != std::u16string::npos) {
        return reject(u'?', 1);
    }
    if (name.find(u'*') != std::u16string::npos) {
        return reject(u'*', 1);
    }
    std::u16string full = name;
    if (use_session) {
        const std::u16string &ss = session_path.text();
        full = drive.empty() ? session_path.root().text() : drive;
        const std::size_t first = ss.find(u'\\');
        if ((rest.empty() || rest[0] != u'\\') && first != std::u16string::npos) {
            full += ss.substr(first, ss.rfind(u'\\') - first + 1);
        }
        full += rest;
        // The length is checked again on the joined text, since the first check may have counted
        // only the name.
        if (full.size() > 256) {
            return reject(u' ', 3);
        }
    }
    // The drive and one leading backslash are stepped over, so that the loop starts at the first
    // component.
    std::size_t at = full.size() >= 2 && full[1] == u':' ? 2 : 0;
    if (at < full.size() && full[at] == u'\\') {
        ++at;
    }
    while (true) {
        // Reached when the path ends in a backslash or has no components. The form with a record
        // accepts a trailing backslash; the form without one needs a last component.
        if (at >= full.size()) {
            if (params && !full.empty() && full.back() == u'\\') {
                break;
            }
            return reject(u' ', 2);
        }
        std::size_t end = full.find(u'\\', at);
        const bool last = end == std::u16string::npos;
        if (last) {
            end = full.size();
        }
        // Two backslashes in a row leave an empty component between them.
        if (end == at) {
            return reject(u'\\', 1);
        }
        // White space at the end of a component is ignored when looking for its last character. A
        // component of spaces alone is refused, and so is one ending in a dot, with or without
        // spaces after it, which also rules out "." and "..".
        std::size_t stop = end;
        while (stop > at && is_white(full[stop - 1])) {
            --stop;
        }
        if (stop == at) {
            return reject(u' ', 2);
        }
        if (full[stop - 1] == u'.') {
            return reject(u'.', 1);
        }
        // Goes backwards over the component, so the last bad character is the one reported.
        for (std::size_t i = end; i > at; --i) {
            if (is_bad_char(full[i - 1])) {
                return reject(full[i - 1], 1);
            }
        }
        if (last) {
            break;
        }
        at = end + 1;
    }
    bad = 0;
    if (params) {
        params->result = 0;
        params->position = 0;
    }
    return 0;
}

void fs_server_client::parse(service::ipc_context *ctx) {
    const auto name = ctx->get_argument_value<std::u16string>(0);
    auto record = ctx->get_argument_data_from_descriptor<file_parse>(2);
    if (!name || !record) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // The related path is optional, and a missing one counts as empty, so its parts come from the
    // server's default path.
    const std::u16string related = ctx->get_argument_value<std::u16string>(1).value_or(std::u16string());
    // The record is both input and output: its name_max limits the result, and the same descriptor
    // receives the filled record.
    const file_parse result = file_parser::parse(*name, related, fs()->default_sys_path.text(), *record);
    ctx->write_data_to_descriptor_argument(2, result);
    ctx->complete(epoc::error::none);
}

void fs_server_client::is_valid_name(service::ipc_context *ctx) {
    const auto name = ctx->get_argument_value<std::u16string>(0);
    if (!name) {
        ctx->complete(epoc::error::argument);
        return;
    }
    char16_t bad = 0;
    // A nonzero fourth argument selects the form with a record. The record is written back for a
    // refused name too, as it carries the reason and position.
    if (ctx->get_argument_value<u32>(3).value_or(0) != 0) {
        auto params = ctx->get_argument_data_from_descriptor<file_name_validation_params>(3);
        if (!params) {
            ctx->complete(epoc::error::argument);
            return;
        }
        const int result = validate_file_name(*name, ss_path, bad, &*params);
        ctx->write_data_to_descriptor_argument(3, *params);
        ctx->complete(result);
        return;
    }
    const int result = validate_file_name(*name, ss_path, bad, nullptr);
    // In the other form the client asks for the bad character with a nonzero flag in argument 1; a
    // valid name then gives character 0.
    if (const auto flag = ctx->get_argument_data_from_descriptor<u32>(1, true); flag && *flag != 0) {
        ctx->write_data_to_descriptor_argument(2, bad);
    }
    ctx->complete(result);
}

// ---- notifications ----

kernel::notify_info fs_server_client::request_of(service::ipc_context *ctx, int status_index, bool &ok) {
    // Finds out where the completion of a notification has to go. On newer systems this is the
    // message's own request status, so the message must be left open. The flag turns false only
    // when an older client's status word can't be read.
    ok = true;
    if (above_epoc81a(ver())) {
        return kernel::notify_info(ctx->msg->request_sts, ctx->msg->own_thr);
    }
    // The first generation passes its own status word; the message ends now.
    const auto status = ctx->get_argument_value<u32>(status_index);
    if (!status) {
        ok = false;
        return {};
    }
    return kernel::notify_info(*status, ctx->msg->own_thr);
}

void fs_server_client::notify_change(service::ipc_context *ctx) {
    bool ok = false;
    notify_entry entry;
    // The plain request has a pattern that stands for every path, and no compiled expression is
    // made for it.
    entry.pattern = ".*";
    entry.type = ctx->get_argument_value<s32>(0).value_or(0);
    entry.info = request_of(ctx, 1, ok);
    if (!ok) {
        ctx->complete(epoc::error::argument);
        return;
    }
    notify_entries.push_back(std::move(entry));
    // Newer clients wait on this very message, so it is left uncompleted here. Older ones wait on
    // the status word they passed, and the message has to end at once.
    if (!above_epoc81a(ver())) {
        ctx->complete(epoc::error::none);
    }
}

void fs_server_client::notify_change_ex(service::ipc_context *ctx) {
    const auto text = ctx->get_argument_value<std::u16string>(1);
    if (!text) {
        ctx->complete(epoc::error::argument);
        return;
    }
    bool ok = false;
    notify_entry entry;
    const std::string utf8 = common::ucs2_to_utf8(*text);
    // The wildcard is turned into a regular expression and compiled once here, and the entry keeps
    // both the text and the compiled form.
    entry.pattern = common::wildcard_to_regex_string(utf8, true);
    entry.regex = std::make_shared<re2::RE2>(entry.pattern);
    entry.type = ctx->get_argument_value<s32>(0).value_or(0);
    entry.info = request_of(ctx, 2, ok);
    if (!ok) {
        ctx->complete(epoc::error::argument);
        return;
    }
    notify_entries.push_back(std::move(entry));
    LOG_TRACE(service_efsrv, "Notify requested with wildcard: {}", utf8);
    if (!above_epoc81a(ver())) {
        ctx->complete(epoc::error::none);
    }
}

void fs_server_client::notify_change_cancel(service::ipc_context *ctx) {
    // Each waiting request is completed before the list is cleared; dropping the entries first
    // would leave their clients waiting.
    for (notify_entry &entry : notify_entries) {
        entry.info.complete(epoc::error::cancelled);
    }
    notify_entries.clear();
    ctx->complete(epoc::error::none);
}

void fs_server_client::notify_change_cancel_ex(service::ipc_context *ctx) {
    const auto status = ctx->get_argument_value<u32>(0);
    if (!status) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // The request is identified by its status word. Only the first match is cancelled, and the
    // loop ends there because the erase invalidates the iterator.
    for (auto it = notify_entries.begin(); it != notify_entries.end(); ++it) {
        if (it->info.sts == *status) {
            it->info.complete(epoc::error::cancelled);
            notify_entries.erase(it);
            break;
        }
    }
    // A status word that matches nothing is still a success, as the request may already be gone.
    ctx->complete(epoc::error::none);
}

void fs_server_client::notify_dismount(service::ipc_context *ctx) {
    LOG_TRACE(service_efsrv, "Notify dismount stubbed");
    // A session holds one dismount request, so an earlier one is ended before it is replaced. The
    // new message stays open, because its status is what the client waits on.
    dismount_notify.complete(epoc::error::cancelled);
    dismount_notify = kernel::notify_info(ctx->msg->request_sts, ctx->msg->own_thr);
}

void fs_server_client::notify_dismount_cancel(service::ipc_context *ctx) {
    // Two completions are needed: the first ends the waiting request, the second answers the
    // cancel message itself.
    dismount_notify.complete(epoc::error::cancelled);
    ctx->complete(epoc::error::none);
}

void fs_server_client::notify_op80(service::ipc_context *ctx) {
    // Follows the dismount request: one pending request per session, the older one cancelled when
    // a new one arrives, and the new message left open.
    op80_notify.complete(epoc::error::cancelled);
    op80_notify = kernel::notify_info(ctx->msg->request_sts, ctx->msg->own_thr);
}

void fs_server_client::notify_op80_cancel(service::ipc_context *ctx) {
    op80_notify.complete(epoc::error::cancelled);
    ctx->complete(epoc::error::none);
}

} // namespace tavrin
