// The registration list and its scan. Threads: a full scan on its caller's
// thread, the drive-change callback on the mounting thread, the loads on the
// worker pool; `list_mut` guards the list, the host-launch map with it.
#include <services/applist/applist.h>

#include <services/applist/aif.h>
#include <services/applist/registration.h>
#include <services/fbs/fbs.h>

#include <common/cvt.h>
#include <common/log.h>
#include <common/path.h>
#include <common/worker_pool.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/thread.h>
#include <loader/e32img.h>
#include <loader/rsc.h>
#include <system/system.h>
#include <utils/lang_file.h>
#include <vfs/folder.h>
#include <vfs/stream.h>
#include <vfs/vfs.h>

#include <algorithm>
#include <future>
#include <unordered_set>
#include <vector>

namespace tavrin {

namespace {

// Used twice in the executable scan: as the first UID of the folder filter, and again on the
// parsed header in executable_uid3.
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

// Cuts at the last dot only, so "a.b.exe" gives "a.b". A name without a dot comes back whole.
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
    // The parse error is tested first, because the header's fields mean something only after a
    // parse that succeeded. The scan skips a result of 0, so an image whose own third UID is 0 is
    // left out as well.
    if (err != 0 || header.uid1 != executable_uid1) {
        return 0;
    }
    return header.uid3;
}

} // namespace

const char *get_app_list_server_name_by_epocver(epocver ver) {
    return ver <= epocver::epoc80 ? "AppListServer" : "!AppListServer";
}

namespace {

constexpr int open_read_binary = open_mode_read | open_mode_binary;

// Registration folders of the new architecture, in listing order.
constexpr const char16_t *registration_folders[] = {u"\\Private\\10003a3f\\apps\\", u"\\Private\\10003a3f\\import\\apps\\"};

// Gives the letter and colon without a separator; the folder constants appended to it begin with
// one.
std::u16string drive_root(drive_number drive) { return std::u16string(1, drive_to_char16(drive)) + u":"; }

// The folder part of a path's key, its last separator included.
std::u16string_view folder_key(const std::u16string &key) {
    // The result is a view into `key`, so the string passed in must outlive it. A key without a
    // separator gives an empty view, which equals no listed folder's key.
    const std::size_t sep = key.rfind(u'\\');
    return sep == std::u16string::npos ? std::u16string_view() : std::u16string_view(key).substr(0, sep + 1);
}

} // namespace

// A registration folder as its listing saw it: the key of every entry, and
// the folder kept open for the opens that follow (null when its drive keeps
// none).
struct listed_registration_folder {
    // Built by folder_key from the listed folder, so it ends in a separator and compares directly
    // with folder_key of a candidate.
    std::u16string dir_key;
    // Holds folders as well as files, since a variant probe asks whether a name exists, not what
    // it is.
    std::unordered_set<std::u16string> keys;
    std::unique_ptr<confined_folder> handle;

    // Whether `p` was listed, where the listing tells: a name in this folder
    // that its pattern "*.r??" takes whatever the host's letter case, on a
    // drive of host folders (whose listing shows every entry there is).
    std::optional<bool> listed(const guest_path &p) const {
        // Three answers: true and false settle the matter from `keys`, while nullopt means the
        // listing cannot tell. With dir_key "z:\x\" (5 long), the key "z:\x\ab.r01" has its dot at
        // 7 and size 11; 11 - 7 is 4 and an 'r' follows the dot, so `keys` decides.
        const std::u16string &key = p.key();
        if (!handle || folder_key(key) != dir_key) {
            return std::nullopt;
        }
        const std::size_t dot = key.rfind(u'.');
        // The test against dir_key.size() rejects a dot that belongs to the folder. In "z:\x.r\a"
        // the last dot is at 4, the size is 8 and an 'r' follows, so the other tests would pass
        // although the file name "a" has no extension; the folder part is 7 long, and 4 < 7 stops
        // it.
        if (dot == std::u16string::npos || dot < dir_key.size() || key.size() - dot != 4 || key[dot + 1] != u'r') {
            return std::nullopt;
        }
        for (const char16_t c : key) {
            // The listing's pattern takes no line break, and '?' a whole
            // code point.
            if (c < 0x20 || (c >= 0xD800 && c <= 0xDFFF)) {
                return std::nullopt;
            }
        }
        return keys.contains(key);
    }
};

struct registration_listing {
    // Grows while the drives are listed, which can move its elements. The candidates therefore
    // refer to their folder by index, and pointers are taken only once the listing is complete.
    std::vector<listed_registration_folder> folders;
    // The folder each candidate came from, in candidate order.
    std::vector<std::size_t> folder_of;
};

applist_server::applist_server(kernel_system *kern, system *sys)
    : service::typical_server(kern, sys,
          get_app_list_server_name_by_epocver(static_cast<epocver>(kern->get_epoc_version()))) {
    // The callback captures `this`, so the handle is kept for the destructor to unregister it
    // before the object goes.
    process_exit_handle =
        kern->register_process_exit_callback([this](kernel::process *pr) { on_process_exit(pr); });
}

applist_server::applist_server(system *sys)
    : applist_server(sys->get_kernel_system(), sys) {}

applist_server::~applist_server() {
    if (process_exit_handle) {
        kern->unregister_process_exit_callback(process_exit_handle);
    }
    // A handle exists only after a scan has run with a file system, and it must go back to that
    // same one, hence `watched_io`.
    if (drive_change_handle && watched_io) {
        watched_io->remove_drive_change_notify(drive_change_handle);
    }
    // The held icon references are not given back: the font and bitmap
    // server goes with the same kernel, and may be gone already.
}

common::worker_pool &applist_server::workers() {
    // Made at first use, and once even when several threads ask together. If the constructor
    // throws, the flag stays unset and the next caller tries again.
    std::call_once(pool_made, [this] { pool = std::make_unique<common::worker_pool>(); });
    return *pool;
}

std::size_t applist_server::pool_thread_count() { return workers().thread_count(); }

// Decides the whole route of a scan: registration resources in the private folders when true, one
// .aif file per application folder when false.
bool applist_server::new_architecture() const { return kern->get_epoc_version() > 6; }

fbs_server *applist_server::find_fbs() {
    // Looks the server up again on each call while the pointer is still null. The loads and the
    // icon release read the member directly, which is why init calls this before it scans.
    if (!fbs) {
        fbs = kern->get_by_name_and_type<fbs_server>(get_fbs_server_name_by_epocver(kern->get_epoc_version()),
            kernel::object_type::server);
    }
    return fbs;
}

bool applist_server::init() {
    // Sets the same bit that ensure_initialised tests, so after a direct call to init the first
    // lookup does not scan again.
    state_flags.fetch_or(1);
    find_fbs();
    io_system *io = sys ? sys->get_io_system() : kern->get_io_system();
    // The result says whether the list changed, not whether the scan worked: a scan that finds
    // nothing new also returns false.
    return io ? rescan_registries(io) : false;
}

void applist_server::ensure_initialised() {
    // fetch_or returns the flags as they were, so exactly one caller finds the bit clear and runs
    // init. Callers must not hold `list_mut` here, because the scan locks it and a std::mutex
    // cannot be locked twice by one thread.
    if (!(state_flags.fetch_or(1) & 1)) {
        init();
    }
}

apa_app_registry *applist_server::get_registration(u32 uid) {
    ensure_initialised();
    const std::lock_guard<std::mutex> guard(list_mut);
    if (const auto at = regs_index_.find_uid(regs, uid)) {
        return &regs[*at];
    }
    return nullptr;
}

// Hands out a copy made under the lock, so the result stays good when a later load, sort or drive
// change moves or erases the record.
std::optional<apa_app_registry> applist_server::find_registration(u32 uid) {
    ensure_initialised();
    const std::lock_guard<std::mutex> guard(list_mut);
    if (const auto at = regs_index_.find_uid(regs, uid)) {
        return regs[*at];
    }
    return std::nullopt;
}

std::map<u32, apa_app_registry> applist_server::registrations() const {
    const std::lock_guard<std::mutex> guard(list_mut);
    std::map<u32, apa_app_registry> out;
    for (const apa_app_registry &r : regs) {
        // emplace does not overwrite, so where several records share a UID the one that comes
        // first in the list is returned.
        out.emplace(r.uid, r);
    }
    return out;
}

std::vector<apa_app_registry> applist_server::registration_list() const {
    const std::lock_guard<std::mutex> guard(list_mut);
    return regs;
}

void applist_server::sort_registry_list() {
    const std::lock_guard<std::mutex> guard(list_mut);
    // The qualification is needed: inside the class the plain name would find this member instead
    // of the free function. Sorting moves the records, so the index, which holds positions, is
    // rebuilt under the same lock.
    tavrin::sort_registry_list(regs);
    regs_index_.rebuild(regs);
}

bool applist_server::delete_registry(const guest_path &path) {
    const std::lock_guard<std::mutex> guard(list_mut);
    const auto at = regs_index_.find_path(path);
    if (!at) {
        return false;
    }
    // Every record behind the erased one moves down a place, which makes the index's positions
    // wrong until the rebuild. The icons come last, since their release compares against the list
    // as it now stands.
    regs.erase(regs.begin() + static_cast<std::ptrdiff_t>(*at));
    regs_index_.rebuild(regs);
    release_unlisted_icons();
    return true;
}

void applist_server::remove_registries_on_drive(drive_number drive) {
    const std::lock_guard<std::mutex> guard(list_mut);
    // With nothing erased no position has moved, so both the index and the held icons are left
    // alone.
    if (std::erase_if(regs, [drive](const apa_app_registry &r) { return r.land_drive == drive; }) != 0) {
        regs_index_.rebuild(regs);
        release_unlisted_icons();
    }
}

std::vector<u32> applist_server::icon_ids(const apa_app_registry &reg) {
    std::vector<u32> ids;
    for (const apa_app_icon &icon : reg.app_icons) {
        // An id of 0 stands for an icon without a bitmap and is left out, so neither holding nor
        // releasing ever sees it.
        if (icon.bmp_id) {
            ids.push_back(icon.bmp_id);
        }
    }
    return ids;
}

void applist_server::hold_icons(const apa_app_registry &reg) {
    for (const u32 id : icon_ids(reg)) {
        held_icons_.insert(id);
    }
}

// Gives back the held bitmaps that no record lists any more. With 3, 5 and 8 held and 3, 8 and 9
// listed, only 5 is released; 9 was never held and is not touched. The caller must hold `list_mut`
// and have finished its change to `regs`.
void applist_server::release_unlisted_icons() {
    if (held_icons_.empty()) {
        return;
    }
    std::unordered_set<u32> listed;
    for (const apa_app_registry &r : regs) {
        for (const u32 id : icon_ids(r)) {
            listed.insert(id);
        }
    }
    // Collected first and erased afterwards, because erasing an id from the container during the
    // walk over it would invalidate the loop's iterator.
    std::vector<u32> gone;
    for (const u32 id : held_icons_) {
        if (!listed.contains(id)) {
            gone.push_back(id);
        }
    }
    for (const u32 id : gone) {
        held_icons_.erase(id);
    }
    release_icon_bitmaps(fbs, gone);
}

// Returns whether the caller should go on and load the file; `removed` says whether an old record
// was erased on the way. For a record stamped 500, a file stamped 500 gives false and changes
// nothing, while 700 erases the record and gives true with `removed` set. An unknown path gives
// true with `removed` false.
bool applist_server::drop_stale(const guest_path &path, u64 modified, bool &removed) {
    const std::lock_guard<std::mutex> guard(list_mut);
    removed = false;
    const auto at = regs_index_.find_path(path);
    if (!at) {
        return true;
    }
    // Tested for equality, so a file replaced by an older one is loaded again too.
    if (regs[*at].last_rsc_modified == modified) {
        return false;
    }
    regs.erase(regs.begin() + static_cast<std::ptrdiff_t>(*at));
    regs_index_.rebuild(regs);
    release_unlisted_icons();
    removed = true;
    return true;
}

void applist_server::rescan_registries_on_drive_newarch_with_path(io_system *io, drive_number drive,
    const std::u16string &pattern, std::vector<guest_path> &out) {
    list_registration_folder(io, drive, pattern, out, nullptr);
}

void applist_server::list_registration_folder(io_system *io, drive_number drive, const std::u16string &pattern,
    std::vector<guest_path> &out, registration_listing *listing) {
    const guest_path listed(drive_root(drive) + pattern);
    // Kept as listed, folders are seen too: a folder named as a variant
    // exists for the variant probe as any entry does. No UIDs: each file
    // is opened anyway.
    auto dir = io->open_dir(listed, epoc::uid_type{},
        listing ? dir_attr_file | dir_attr_dir | dir_attr_skip_uids : dir_attr_file);
    // A folder that cannot be opened adds no entry to the listing, so the indexes in folder_of
    // refer only to folders that were really listed.
    if (!dir) {
        return;
    }
    listed_registration_folder *folder = nullptr;
    if (listing) {
        const std::size_t sep = listed.text().rfind(u'\\');
        // Drops the pattern but keeps the separator, which leaves the folder itself to open and to
        // take the key from.
        const guest_path dir_path(listed.text().substr(0, sep + 1));
        // The pointer stays valid through the loop below because no further folder is added before
        // this function returns.
        folder = &listing->folders.emplace_back();
        folder->dir_key = std::u16string(folder_key(dir_path.key()));
        folder->handle = open_confined_folder(*io, dir_path);
    }
    while (auto entry = dir->get_next_entry()) {
        if (folder) {
            folder->keys.insert(entry->full_path.key());
        }
        if (entry->type == 0) {
            out.push_back(entry->full_path);
            if (listing) {
                // Pushed together with the candidate, so the two lists stay in step. Three files
                // from the first folder and two from the second give 0, 0, 0, 1, 1.
                listing->folder_of.push_back(listing->folders.size() - 1);
            }
        }
    }
}

void applist_server::rescan_registries_on_drive_newarch(io_system *io, drive_number drive,
    std::vector<guest_path> &out) {
    for (const char16_t *folder : registration_folders) {
        rescan_registries_on_drive_newarch_with_path(io, drive, std::u16string(folder) + u"*.r??", out);
    }
}

void applist_server::rescan_registries_on_drive_oldarch(io_system *io, drive_number drive,
    std::vector<guest_path> &out) {
    auto dir = io->open_dir(guest_path(drive_root(drive) + u"\\System\\Apps\\"), epoc::uid_type{}, dir_attr_dir);
    if (!dir) {
        return;
    }
    while (auto entry = dir->get_next_entry()) {
        const std::u16string &name = entry->name.text();
        if (entry->type != 1 || name == u"." || name == u"..") {
            continue;
        }
        // A folder "Foo" gives "...\Foo\Foo.aif". Whether that file exists is not checked here;
        // load_registry_oldarch returns false when it cannot open it.
        out.push_back(entry->full_path.join(name + u".aif"));
    }
}

void applist_server::collect_candidates(io_system *io, drive_number drive, std::vector<guest_path> &out,
    registration_listing *listing) {
    if (new_architecture()) {
        for (const char16_t *folder : registration_folders) {
            list_registration_folder(io, drive, std::u16string(folder) + u"*.r??", out, listing);
        }
    } else {
        // The listing is left empty on this route, and load_candidates then passes no folder.
        rescan_registries_on_drive_oldarch(io, drive, out);
    }
}

bool applist_server::load_registry(io_system *io, const guest_path &path, drive_number drive, language lang) {
    return load_registry(io, path, drive, lang, nullptr);
}

// Returns true when the list changed, which is not the same as the file having loaded: once
// drop_stale has erased the old record, even a failed parse must report true so that the caller
// sorts again.
bool applist_server::load_registry(io_system *io, const guest_path &path, drive_number drive, language lang,
    const listed_registration_folder *folder) {
    // Dereferences `folder` without a test, so it is passed on only in the branch where `folder`
    // is set.
    const auto listed = [folder](const guest_path &p) { return folder->listed(p); };
    const guest_path variant = folder ? utils::get_nearest_lang_file(io, path, lang, drive, listed)
                                      : utils::get_nearest_lang_file(io, path, lang, drive);
    if (variant.empty()) {
        return false;
    }
    std::unique_ptr<file> f;
    // The open folder can serve only names inside it, and the chosen variant may lie elsewhere.
    // Without a handle, or when the open through it gives nothing, the file is opened by its full
    // path.
    if (folder && folder->handle && folder_key(variant.key()) == folder->dir_key) {
        f = folder->handle->open_for_read(variant, variant.filename().text());
    }
    if (!f) {
        f = io->open_file(variant, open_read_binary);
    }
    if (!f) {
        return false;
    }
    // Both the stamp and the record's path are those of the chosen variant, not of the candidate,
    // so a different variant counts as a different file.
    const u64 modified = f->last_modify_since_0ad();
    bool changed = false;
    if (!drop_stale(variant, modified, changed)) {
        return false;
    }
    apa_app_registry reg;
    reg.land_drive = drive;
    reg.rsc_path = variant;
    reg.last_rsc_modified = modified;

    ro_file_stream stream(f.get());
    if (!stream.valid()) {
        return changed;
    }
    loader::rsc_file rsc(&stream);
    reg.uid = rsc.get_uid(3);
    // Copies the resource into memory, which lets the file be closed before the parsing starts.
    std::vector<u8> one = rsc.read(1);
    f->close();
    if (one.empty()) {
        return changed;
    }
    common::ro_buf_stream one_stream(one.data(), one.size());
    if (!read_registeration_info(one_stream, reg, drive, kern->get_epoc_version() < 13)) {
        return changed;
    }

    guest_path localised_found;
    if (!reg.localised_info_rsc_path.empty()) {
        // Resolved against the root of the variant, so a path given without a drive is looked for
        // on the drive of the registration file.
        const guest_path absolute =
            absolute_path<guest_path, guest_path>(reg.localised_info_rsc_path, variant.root_directory());
        localised_found = utils::get_nearest_lang_file(io, absolute, lang, drive);
        // Listed with what the registration file gives when the localisable
        // file is missing.
        if (!localised_found.empty()) {
            if (auto lf = io->open_file(localised_found, open_read_binary)) {
                ro_file_stream lstream(lf.get());
                if (lstream.valid()) {
                    loader::rsc_file lrsc(&lstream);
                    lrsc.confirm_signature();
                    std::vector<u8> info = lrsc.read(static_cast<int>(reg.localised_info_rsc_id));
                    if (!info.empty()) {
                        common::ro_buf_stream info_stream(info.data(), info.size());
                        read_localised_registration_info(info_stream, reg, drive);
                    }
                }
                lf->close();
            }
            LOG_INFO(service_applist, "Found app: {}, uid: 0x{:X}", utf8(reg.short_caption), reg.uid);
            fix_up_icon_file_path(io, reg, localised_found);
        }
    }
    // Locked only now: the reading and parsing above work on a local record, so the workers can do
    // them side by side.
    const std::lock_guard<std::mutex> guard(list_mut);
    const bool committed = commit_registry(regs, regs_index_, std::move(reg));
    release_unlisted_icons();
    return committed || changed;
}

bool applist_server::load_registry_oldarch(io_system *io, const guest_path &path, drive_number drive,
    language lang) {
    auto f = io->open_file(path, open_read_binary);
    if (!f) {
        return false;
    }
    const u64 modified = f->last_modify_since_0ad();
    bool removed = false;
    if (!drop_stale(path, modified, removed)) {
        return false;
    }
    ro_file_stream stream(f.get());
    if (!stream.valid()) {
        LOG_ERROR(service_applist, "Registry file {} is invalid!", path.utf8());
        return removed;
    }
    apa_app_registry reg;
    reg.land_drive = drive;
    reg.rsc_path = path;
    reg.last_rsc_modified = modified;
    assign_des_text(reg.full_name, path.with_extension(u".app").text(), apa_max_text_length);
    if (!read_registeration_info_aif(stream, reg, drive, lang)) {
        return removed;
    }
    // The stem of the .aif file, which is also the folder's name because the candidate path was
    // built from it. It serves as caption when the file gives none.
    const std::u16string folder_name = path.filename().with_extension(u"").text();
    if (reg.caption.empty()) {
        assign_des_text(reg.caption, folder_name, apa_max_text_length);
        assign_des_text(reg.short_caption, folder_name, apa_max_text_length);
    }
    s64 rom_address = f->seek(0, file_seek_mode::address);
    // -1 means the file has no address to give, and 0 is passed on in its place. The seek below
    // returns to the start before the icons are read.
    if (rom_address == -1) {
        rom_address = 0;
    }
    f->seek(0, file_seek_mode::beg);
    {
        // Reading icons uses the shared font and bitmap server, so it runs under the lock, as the
        // releases do. The inner block ends this hold before the lock is taken again for the
        // commit.
        const std::lock_guard<std::mutex> guard(list_mut);
        if (!read_icon_data_aif(stream, fbs, reg.app_icons, static_cast<u32>(rom_address))) {
            // These bitmaps were not yet entered as held, so release_unlisted_icons would not find
            // them; they must be given back here.
            release_icon_bitmaps(fbs, icon_ids(reg));
            return removed;
        }
    }
    f->close();

    // For "Foo.aif" this looks for the nearest language variant of "Foo_caption.rsc". A missing or
    // unreadable caption file does not stop the load.
    const guest_path caption_file = utils::get_nearest_lang_file(io,
        guest_path(path.with_extension(u"").text() + u"_caption.rsc"), lang, drive);
    if (!caption_file.empty()) {
        if (auto cf = io->open_file(caption_file, open_read_binary)) {
            ro_file_stream cstream(cf.get());
            if (!cstream.valid()) {
                LOG_INFO(service_applist, "Caption file for {} is corrupted!", utf8(reg.caption));
            } else if (!read_caption_data_oldarch(cstream, reg)) {
                LOG_INFO(service_applist, "Failed to read caption file for {}", utf8(reg.caption));
            }
            cf->close();
        }
    }
    if (reg.caption.empty()) {
        reg.caps.is_hidden = 1;
    }
    const std::lock_guard<std::mutex> guard(list_mut);
    // Held from here, in the same hold of the lock as the commit: a load on
    // another worker cannot see them held and unlisted in between.
    hold_icons(reg);
    const bool committed = commit_registry(regs, regs_index_, std::move(reg));
    // If the commit turned the record away, its icons are held but unlisted, and this gives them
    // back.
    release_unlisted_icons();
    return committed || removed;
}

// Runs the loads on the pool and returns once all are done. The caller must not hold `list_mut`,
// since the loads lock it on the workers while this thread waits for them.
bool applist_server::load_candidates(io_system *io, const std::vector<guest_path> &candidates,
    std::optional<drive_number> on_drive, language lang, const registration_listing *listing) {
    const std::size_t n = candidates.size();
    if (n == 0) {
        return false;
    }
    common::worker_pool &pool = workers();
    const std::size_t blocks = std::min(n, pool.thread_count());
    const bool newarch = new_architecture();
    std::atomic<bool> changed{false};
    std::vector<std::future<void>> done;
    std::size_t begin = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        // The first n % blocks blocks take one candidate more: 10 candidates on 4 threads give 3,
        // 3, 2 and 2.
        const std::size_t count = n / blocks + (b < n % blocks ? 1 : 0);
        // `begin` is copied because the loop moves it on before the task may have run. The rest is
        // captured by reference, which holds only because the futures are waited for below.
        done.push_back(pool.submit([&, begin, count] {
            for (std::size_t i = begin; i < begin + count; ++i) {
                const guest_path &p = candidates[i];
                // Without a given drive, the candidate's own first letter names it.
                const drive_number d = on_drive ? *on_drive : char16_to_drive(p.text()[0]);
                const listed_registration_folder *folder = listing && i < listing->folder_of.size()
                    ? &listing->folders[listing->folder_of[i]]
                    : nullptr;
                const bool c =
                    newarch ? load_registry(io, p, d, lang, folder) : load_registry_oldarch(io, p, d, lang);
                if (c) {
                    changed.store(true);
                }
            }
        }));
        begin += count;
    }
    for (auto &f : done) {
        // Caught inside the loop, so that one failed block does not end the wait while other tasks
        // still use this function's locals. The failed block's remaining candidates are not
        // loaded.
        try {
            f.get();
        } catch (const std::exception &e) {
            LOG_ERROR(service_applist, "A registry load failed: {}", e.what());
        }
    }
    return changed.load();
}

bool applist_server::rescan_registries(io_system *io) {
    LOG_INFO(service_applist, "Loading app registries");
    if (!io) {
        const std::lock_guard<std::mutex> guard(list_mut);
        const bool had = !regs.empty();
        regs.clear();
        regs_index_.clear();
        release_unlisted_icons();
        return had;
    }
    bool changed = false;
    // The drives are probed only while the mask is 0; after that the drive-change callback keeps
    // it up to date.
    if (drive_mask.load() == 0) {
        u32 mask = 0;
        for (int d = drive_z; d >= drive_a; --d) {
            if (io->get_drive_entry(static_cast<drive_number>(d))) {
                mask |= 1u << d;
            }
        }
        drive_mask.store(mask);
    }
    std::vector<guest_path> candidates;
    registration_listing listing;
    const u32 mask = drive_mask.load();
    for (int d = drive_a; d <= drive_z; ++d) {
        if (mask & (1u << d)) {
            collect_candidates(io, static_cast<drive_number>(d), candidates, &listing);
        }
    }
    {
        // The new architecture's candidates are files its listings just saw:
        // a record of one of them is there without a second look.
        std::unordered_set<std::u16string> listed;
        if (new_architecture()) {
            listed.reserve(candidates.size());
            for (const guest_path &p : candidates) {
                listed.insert(p.key());
            }
        }
        const std::lock_guard<std::mutex> guard(list_mut);
        const std::size_t before = regs.size();
        // Under the old architecture `listed` is empty and each record's file is looked up. The
        // same happens to records of plain executables, which do not come from the registration
        // folders.
        std::erase_if(regs, [io, &listed](const apa_app_registry &r) {
            return !listed.contains(r.rsc_path.key()) && !io->exist(r.rsc_path);
        });
        changed = regs.size() != before;
        if (changed) {
            regs_index_.rebuild(regs);
            release_unlisted_icons();
        }
    }
    const language lang = static_cast<language>(kern->get_current_language());
    if (load_candidates(io, candidates, std::nullopt, lang, &listing)) {
        changed = true;
    }
    // Must follow the registration loads: an executable is left out when its UID is already listed
    // under another file, which can be known only once those are in.
    if (add_unregistered_executables(io)) {
        changed = true;
    }
    if (changed) {
        sort_registry_list();
    }
    // Registered once, at the end of the first scan with a file system. Later scans find the
    // handle set.
    if (drive_change_handle == 0) {
        watched_io = io;
        drive_change_handle = io->register_drive_change_notify(
            [this](void *userdata, drive_number drive, drive_action action) { on_drive_change(userdata, drive, action); },
            io);
    }
    LOG_INFO(service_applist, "Done loading!");
    return changed;
}

void applist_server::on_drive_change(void *userdata, drive_number drive, drive_action action) {
    auto *io = static_cast<io_system *>(userdata);
    bool changed = false;
    if (action == drive_action::unmount) {
        // The drive's bit is cleared before its records go, so a scan that reads the mask from
        // here on passes the drive by.
        drive_mask.fetch_and(~(1u << drive));
        remove_registries_on_drive(drive);
        changed = true;
    } else if (action == drive_action::mount) {
        drive_mask.fetch_or(1u << drive);
        std::vector<guest_path> candidates;
        collect_candidates(io, drive, candidates);
        const language lang = static_cast<language>(kern->get_current_language());
        // Every candidate comes from the mounted drive, so it is given outright, and no listing is
        // passed: the loads probe and open by path.
        changed = load_candidates(io, candidates, drive, lang);
    }
    if (changed) {
        sort_registry_list();
    }
}

// Executables that no registration names are listed by their third UID, so
// that a program without registration files still launches by UID. They go
// through the same commit, so the drive order and the unchanged-file rule
// hold for them too.
bool applist_server::add_unregistered_executables(io_system *io) {
    bool changed = false;
    const u32 mask = drive_mask.load();
    for (const drive_number drv : drive_search_order()) {
        if (!(mask & (1u << drv))) {
            continue;
        }
        for (const char16_t *folder : executable_folders) {
            auto dir = io->open_dir(guest_path(drive_root(drv) + folder), epoc::uid_type{executable_uid1, 0, 0},
                dir_attr_file | dir_attr_uid_match);
            if (!dir) {
                continue;
            }
            while (auto entry = dir->get_next_entry()) {
                if (entry->type != 0) {
                    continue;
                }
                const std::u16string &full = entry->full_path.text();
                // Tested before the image is opened, because the whole path becomes the record's
                // full name further down.
                if (full.size() > max_full_name_length) {
                    LOG_WARN(service_applist, "Skipping {}: its path is longer than {} characters", utf8(full),
                        max_full_name_length);
                    continue;
                }
                const u32 uid = executable_uid3(io, entry->full_path);
                if (uid == 0) {
                    continue;
                }
                auto f = io->open_file(entry->full_path, open_read_binary);
                const u64 modified = f ? f->last_modify_since_0ad() : 0;
                // Taken per entry and after the file reads. The lookup and the commit share one
                // hold, so no other load can list the UID in between.
                const std::lock_guard<std::mutex> guard(list_mut);
                // Listed under another file: looked at record by record only
                // when the UID's first record is this very file and the UID
                // has more.
                const auto first = regs_index_.find_uid(regs, uid);
                // True when the UID's first record comes from another file. If the only record is
                // this executable, it stays false and the entry goes on to the commit.
                bool named = first && regs[*first].rsc_path.key() != entry->full_path.key();
                if (first && !named && regs_index_.find_uid(regs, uid, first)) {
                    named = std::any_of(regs.begin() + static_cast<std::ptrdiff_t>(*first) + 1, regs.end(),
                        [&](const apa_app_registry &r) {
                            return r.uid == uid && r.rsc_path.key() != entry->full_path.key();
                        });
                }
                if (named) {
                    continue;
                }
                apa_app_registry reg;
                reg.uid = uid;
                reg.full_name = full;
                reg.caption = name_without_extension(full);
                reg.rsc_path = entry->full_path;
                reg.last_rsc_modified = modified;
                reg.land_drive = drv;
                // The commit stands on the left of ||; the other way round, it would be skipped
                // for every entry after the first change.
                changed = commit_registry(regs, regs_index_, std::move(reg)) || changed;
                release_unlisted_icons();
            }
        }
    }
    return changed;
}

// The first name given for a UID stays.
void applist_server::add_app_uid_to_host_launch_name(u32 uid, const std::u16string &name) {
    const std::lock_guard<std::mutex> guard(list_mut);
    host_launch_names.emplace(uid, name);
}

// Returns a copy made under the lock; a UID without an entry gives an empty string.
std::u16string applist_server::host_launch_name(u32 uid) const {
    const std::lock_guard<std::mutex> guard(list_mut);
    const auto it = host_launch_names.find(uid);
    return it == host_launch_names.end() ? std::u16string() : it->second;
}

} // namespace tavrin
