// Content launch, the installed-content index, the device choice with the
// first-start installation, and N-Gage card preparation. The launch, the
// index and the cards run on the OS thread before its loop starts; the device
// choice and the installation on the frontend's thread before the OS thread
// exists. The classification functions keep no state and run on either.

#include <libretro/content.h>
#include <libretro/emulator.h>

#include <common/algorithm.h>
#include <common/archive.h>
#include <common/byte_reader.h>
#include <common/case_insensitive.h>
#include <common/cvt.h>
#include <common/fileutils.h>
#include <common/log.h>
#include <common/path.h>
#include <kernel/kernel.h>
#include <services/applist/applist.h>
#include <system/rom_install.h>
#include <system/vpl_install.h>
#include <vfs/vfs.h>

#include <re2/re2.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

// Exported under this name; set by retro_set_environment.
retro_vfs_interface *libretro_vfs = nullptr;

namespace tavrin::libretro {

namespace fs = std::filesystem;

namespace {

constexpr u32 sis_v9_mark = 0x10201A7A;  // word 0 of a SIS v9 file
constexpr u32 old_sis_mark = 0x10000419; // word 2 of an older SIS file
constexpr u32 ngage2_application_uid = 0x20003B78;
constexpr std::size_t vfs_copy_buffer_size = 1 << 20;
// A shortcut is a line or two of text: anything larger is no shortcut, and is
// never read whole.
constexpr u64 max_shortcut_size = 64 << 10;
constexpr const char *index_file_name = "libretro-content.txt";
constexpr const char *import_folder_name = "libretro-import";
// The N-Gage application cannot read a file name holding one of these.
constexpr std::string_view ngage2_forbidden_characters = "<>:\"/\\|*?";

// Has to pass before any use of the VFS: the interface may be absent or lack an entry, and
// vfs_open_for_reading calls through it unchecked.
bool vfs_usable() {
    return libretro_vfs && libretro_vfs->open && libretro_vfs->close && libretro_vfs->size && libretro_vfs->read;
}

retro_vfs_file_handle *vfs_open_for_reading(const std::string &uri) {
    return libretro_vfs->open(uri.c_str(), RETRO_VFS_FILE_ACCESS_READ, RETRO_VFS_FILE_ACCESS_HINT_NONE);
}

// Up to `count` bytes from the start of the content; fewer when it is shorter
// or cannot be read.
std::vector<u8> read_head(const std::string &content, std::size_t count) {
    std::vector<u8> bytes(count, 0);
    std::size_t got = 0;
    if (is_uri(content)) {
        if (!vfs_usable()) {
            return {};
        }
        retro_vfs_file_handle *h = vfs_open_for_reading(content);
        if (!h) {
            return {};
        }
        // A read error comes back negative and counts as nothing read, so the caller sees an empty
        // head, the same as for content that did not open.
        const std::int64_t n = libretro_vfs->read(h, bytes.data(), count);
        libretro_vfs->close(h);
        got = n > 0 ? static_cast<std::size_t>(n) : 0;
    } else {
        std::ifstream in(content, std::ios::binary);
        if (!in) {
            return {};
        }
        in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(count));
        got = static_cast<std::size_t>(in.gcount());
    }
    // The result is cut to what was really read, so callers tell a short file by its size. The min
    // keeps a reader that reports more than was asked from growing the vector.
    bytes.resize(std::min(got, count));
    return bytes;
}

// The UID a SIS file carries for itself: UID3 of a SIS v9 file, UID1 of an
// older one; 0 for anything else.
u32 own_package_uid(const std::vector<u8> &head) {
    // The two formats keep their marks in different words, and the UID sits in the place the other
    // one uses: mark in word 0 and UID in word 2 for v9, mark in word 2 and UID in word 0 for
    // older files. install_package_and_launch falls back on this UID when an installation adds no
    // new one.
    if (common::load_le<u32>(head, 0) == sis_v9_mark) {
        return common::load_le<u32>(head, 8);
    }
    if (common::load_le<u32>(head, 8) == old_sis_mark) {
        return common::load_le<u32>(head, 0);
    }
    return 0;
}

bool is_control_or_separator(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F || is_separator(ch);
}

// A host file's bytes written out whole; false on a short or failed write.
bool write_all(int fd, const char *data, std::size_t size) {
    // write may take only part of the data, so the loop moves on by what was taken. A call
    // interrupted by a signal is repeated; a result of 0 counts as failure, since repeating it
    // might never end.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Errors are dropped on purpose, because callers also use it on files that may not exist, such as
// leftovers of an earlier run.
void remove_quietly(const std::string &path) {
    common::invalidate_folded_directory_indexes();
    std::error_code ec;
    fs::remove(path, ec);
}

std::string without_spaces(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c))) {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace

bool is_uri(const std::string &text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    for (std::size_t i = 1; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ':') {
            return text.compare(i + 1, 2, "//") == 0;
        }
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return false;
}

// Finds the first line whose key is exactly "uid", in lower case, once all white space is removed;
// other lines are passed over. " uid : 0x1234" gives the value text "0x1234" and the number
// 0x1234. `value_text` is set only when such a line exists, and lets the caller show what was
// written there.
std::optional<u64> shortcut_uid(const std::string &text, std::string &value_text) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        if (without_spaces(line.substr(0, colon)) != "uid") {
            continue;
        }
        value_text = without_spaces(line.substr(colon + 1));
        // Base 0 takes the base from the prefix: 0x for hexadecimal, a leading 0 for octal,
        // otherwise decimal. Text with no number in it gives 0, which load_content refuses as
        // unreadable.
        return static_cast<u64>(std::strtoul(value_text.c_str(), nullptr, 0));
    }
    return std::nullopt;
}

// '|' and ';' separate the parts of a frontend option string, so a name holding one would split
// into false choices. choose_device uses this same function to build the list and to match the
// answer, so both sides see the same replacement.
std::string device_name(const device &dev) {
    std::string name = dev.model + " (" + dev.firmware_code + ")";
    for (char &c : name) {
        if (c == '|' || c == ';') {
            c = ' ';
        }
    }
    return name;
}

std::string lowercase_extension(const std::string &path) {
    std::string ext = path_extension(filename(path));
    for (char &c : ext) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return ext;
}

// An archive is recognised by its extension alone, so a URI can pass here too. Callers that need a
// card they can read from the host also test is_uri.
bool is_game_card(const std::string &content) {
    const std::string ext = lowercase_extension(content);
    if (ext == ".zip" || ext == ".7z" || ext == ".rar") {
        return true;
    }
    std::error_code ec;
    return !is_uri(content) && std::filesystem::is_directory(content, ec);
}

bool is_package(const std::string &content) {
    const std::string ext = lowercase_extension(content);
    return ext == ".sis" || ext == ".sisx" || ext == ".n-gage";
}

// The .n-gage extension is shared by N-Gage 2.0 games and SIS packages, so the head decides: a
// file with neither SIS mark is a game.
bool is_ngage2_game(const std::string &content) {
    if (lowercase_extension(content) != ".n-gage") {
        return false;
    }
    std::vector<u8> head = read_head(content, 12);
    // Padding to 12 bytes keeps both loads in range. A short or unreadable head becomes zeros,
    // matches neither mark and is taken for a game.
    head.resize(12, 0);
    return common::load_le<u32>(head, 0) != sis_v9_mark && common::load_le<u32>(head, 8) != old_sis_mark;
}

// Gives 0 both for empty content and for content whose size cannot be learned. The index stores
// and compares this value, so what matters there is that the same content gives the same answer
// each time.
u64 content_size(const std::string &content) {
    if (is_uri(content)) {
        if (!vfs_usable()) {
            return 0;
        }
        retro_vfs_file_handle *h = vfs_open_for_reading(content);
        if (!h) {
            return 0;
        }
        const std::int64_t size = libretro_vfs->size(h);
        libretro_vfs->close(h);
        return size < 0 ? 0 : static_cast<u64>(size);
    }
    std::error_code ec;
    const auto size = fs::file_size(content, ec);
    return ec ? 0 : static_cast<u64>(size);
}

// Copies in blocks until the VFS reports 0 bytes. With `exclusive` the destination must not exist
// yet; without it an existing file is emptied first. On failure a partial file may stay behind,
// and removing it is left to the caller.
bool copy_from_vfs(const std::string &source, const std::string &destination, bool exclusive) {
    if (!vfs_usable()) {
        LOG_ERROR(frontend_cmdline, "{} can only be read through the frontend's VFS, which it does not offer", source);
        return false;
    }
    retro_vfs_file_handle *h = vfs_open_for_reading(source);
    if (!h) {
        LOG_ERROR(frontend_cmdline, "The frontend cannot open {}", source);
        return false;
    }
    common::invalidate_folded_directory_indexes();
    // A link in the destination's place is refused, never written through.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
    const int fd = ::open(destination.c_str(), flags, 0644);
    bool ok = fd >= 0;
    if (ok) {
        std::vector<char> buffer(vfs_copy_buffer_size, 0);
        for (;;) {
            const std::int64_t n = libretro_vfs->read(h, buffer.data(), buffer.size());
            if (n <= 0) {
                // 0 is the regular end of the file; a negative count is a read error and fails the
                // copy.
                ok = n == 0;
                break;
            }
            if (!write_all(fd, buffer.data(), static_cast<std::size_t>(std::min<std::int64_t>(n, buffer.size())))) {
                ok = false;
                break;
            }
        }
        // close comes first in the expression so that it runs even after a failed copy. Its own
        // result counts as well, since some write errors are only reported there.
        ok = ::close(fd) == 0 && ok;
    }
    libretro_vfs->close(h);
    return ok;
}

// The name comes from outside and is joined to the import folder, so it has to be one plain file
// name. Anything else is replaced: ".sisx" becomes "package.sisx", which keeps the extension and
// with it the kind of package.
std::string imported_package_name(const std::string &content) {
    const std::string name = filename(content);
    // A bare extension (".sisx") has no name of its own either.
    const bool plain = !name.empty() && name != "." && name != ".." && path_extension(name).size() < name.size() &&
        std::none_of(name.begin(), name.end(), is_control_or_separator);
    return plain ? name : "package" + lowercase_extension(content);
}

// Tells which family of devices the content needs. The N-Gage 2.0 test comes first because
// is_package also accepts .n-gage; a .n-gage file that carries a SIS mark goes on to the package
// branch. Shortcuts, URIs of archives and packages with less than 12 bytes are unknown, and for
// those pick_device_for leaves the device as it is.
content_class classify_content(const std::string &content) {
    if (is_ngage2_game(content)) {
        return content_class::symbian9;
    }
    if (is_package(content)) {
        const std::vector<u8> head = read_head(content, 12);
        if (head.size() < 12) {
            return content_class::unknown;
        }
        if (common::load_le<u32>(head, 0) == sis_v9_mark) {
            return content_class::symbian9;
        }
        return common::load_le<u32>(head, 8) == old_sis_mark ? content_class::old : content_class::unknown;
    }
    if (is_uri(content) || !is_game_card(content)) {
        return content_class::unknown;
    }
    return content_class::old;
}

// Ranks a device for a kind of content; 0 means it cannot run it, and a higher score is preferred.
// For Symbian 9 content, epoc93fp1 is ahead of its neighbours epoc91 and epoc93fp2, and the later
// versions come last.
int device_score(const device &dev, content_class kind) {
    const int ver = static_cast<int>(dev.ver);
    if (kind == content_class::symbian9) {
        switch (dev.ver) {
        case epocver::epoc91:
        case epocver::epoc93fp2:
            return 2;
        case epocver::epoc93fp1:
            return 3;
        case epocver::epoc94:
        case epocver::epoc95:
        case epocver::epoc100:
            return 1;
        default:
            return 0;
        }
    }
    // The comparison relies on the order of the epocver enumerators: everything up to epoc81a
    // counts as old. An epoc6 device scores 2 and other old ones 1, and "N-Gage" in the model adds
    // 1, so an epoc6 N-Gage reaches 3 and wins over any other old device.
    if (kind == content_class::old && ver <= static_cast<int>(epocver::epoc81a)) {
        return (dev.ver == epocver::epoc6 ? 2 : 1) + (dev.model.find("N-Gage") != std::string::npos ? 1 : 0);
    }
    return 0;
}

namespace {

// Compiled once, at the first card, for the life of the library. Over
// bytes: an archive's names need not be UTF-8.
const RE2 &card_pattern() {
    // A function-local static is built once even when threads race for the first call.
    static const std::unique_ptr<RE2> pattern = [] {
        RE2::Options options;
        options.set_encoding(RE2::Options::EncodingLatin1);
        options.set_case_sensitive(false);
        options.set_log_errors(false);
        return std::make_unique<RE2>("(^|/)system/apps/([^/]+)/([^/]+)\\.app$", options);
    }();
    return *pattern;
}

} // namespace

std::vector<std::string> card_games(const std::vector<std::string> &entry_names) {
    // RE2 runs in time linear in the name, whatever the name holds.
    const RE2 &pattern = card_pattern();
    std::vector<std::string> games;
    for (const std::string &name : entry_names) {
        std::string game;
        std::string stem;
        // The folder and the file must bear the same name, whatever the case:
        // "Card/System/Apps/Foo/foo.APP" yields "Foo", while "system/apps/Foo/Bar.app" matches the
        // pattern and is then dropped. The first group only anchors the match at the start or
        // after a slash, so nothing is stored for it.
        if (RE2::PartialMatch(name, pattern, nullptr, &game, &stem) &&
            common::compare_ignore_case(game.c_str(), stem.c_str()) == 0) {
            games.push_back(std::move(game));
        }
    }
    return games;
}

namespace {

// The whole content of a URI of at most `limit` bytes; none without a VFS, or
// when it cannot be opened or reads short. A larger one gives `too_large`.
std::optional<std::string> read_vfs_whole(const std::string &uri, u64 limit, bool &too_large) {
    too_large = false;
    if (!vfs_usable()) {
        return std::nullopt;
    }
    retro_vfs_file_handle *h = vfs_open_for_reading(uri);
    if (!h) {
        return std::nullopt;
    }
    const std::int64_t size = libretro_vfs->size(h);
    std::optional<std::string> text;
    // The size is checked before anything is allocated, so large content costs no memory. A
    // negative size leaves the result empty without setting `too_large`.
    if (size >= 0 && static_cast<u64>(size) > limit) {
        too_large = true;
    } else if (size >= 0) {
        std::string bytes(static_cast<std::size_t>(size), '\0');
        // An empty file skips the read and gives an empty string, which is not the same as no
        // result: the caller then reports a missing uid, not a file it could not open.
        const std::int64_t got = size == 0 ? 0 : libretro_vfs->read(h, bytes.data(), static_cast<u64>(size));
        if (got == size) {
            text = std::move(bytes);
        }
    }
    libretro_vfs->close(h);
    return text;
}

// At most `limit` bytes of a host file; none when it cannot be opened, and
// `too_large` when it holds more.
std::optional<std::string> read_host_whole(const std::string &path, u64 limit, bool &too_large) {
    too_large = false;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // One byte more than the limit is asked for, so a file over the limit shows itself without its
    // size being queried: with a limit of 65536, reading 65537 bytes means too large.
    std::string bytes(static_cast<std::size_t>(limit) + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > limit) {
        too_large = true;
        return std::nullopt;
    }
    bytes.resize(got);
    return bytes;
}

} // namespace

// Sorts the content by kind and starts it: game card, N-Gage 2.0 game, package, and last a text
// shortcut naming a uid. Each kind ends in launch_uid. The order matters, since a .n-gage file
// also passes is_package and has to be ruled out as a game first.
bool emulator::load_content(const std::string &content) {
    if (!sys) {
        return false;
    }
    if (is_game_card(content) && !is_uri(content)) {
        // The card was copied onto E: before the bring-up, when it could be.
        const u32 uid = remembered_uid(content);
        // prepare_game_card wrote this UID to the index when it installed the card, so 0 means
        // that step did not run or did not succeed.
        if (uid != 0) {
            return launch_uid(uid);
        }
        LOG_ERROR(frontend_cmdline, "{} is not an installed game card", content);
        return false;
    }
    if (is_ngage2_game(content)) {
        return install_ngage2_and_launch(content);
    }
    if (is_package(content)) {
        return install_package_and_launch(content);
    }
    bool too_large = false;
    auto whole = is_uri(content) ? read_vfs_whole(content, max_shortcut_size, too_large)
                                 : read_host_whole(content, max_shortcut_size, too_large);
    if (too_large) {
        LOG_ERROR(frontend_cmdline, "{} is neither a package nor a shortcut naming a uid", content);
        return false;
    }
    if (!whole) {
        LOG_ERROR(frontend_cmdline, "Cannot open {}", content);
        return false;
    }
    const std::string text = std::move(*whole);
    std::string value_text;
    const auto value = shortcut_uid(text, value_text);
    if (!value) {
        LOG_ERROR(frontend_cmdline, "{} is neither a package nor a shortcut naming a uid", content);
        return false;
    }
    const u32 uid = static_cast<u32>(*value);
    if (uid == 0) {
        LOG_ERROR(frontend_cmdline, "{} names an unreadable UID: {}", content, value_text);
        return false;
    }
    return launch_uid(uid);
}

// Needs a booted system with its application list server up. The UID is tried as an application,
// again after a rescan, and last as a package whose executables may be applications.
bool emulator::launch_uid(u32 uid) {
    kernel_system *kern = sys ? sys->get_kernel_system() : nullptr;
    if (!kern) {
        return false;
    }
    const std::string name = get_app_list_server_name_by_epocver(static_cast<epocver>(kern->get_epoc_version()));
    applist_server *server = nullptr;
    {
        // kern_lock is a plain std::mutex and must not be taken twice by one thread. Each guard
        // therefore lives in its own small scope and is released before the next one locks.
        const std::lock_guard<std::mutex> guard(kern->kern_lock);
        for (const auto &obj : kern->list(kernel::object_type::server)) {
            if (obj->full_name() == name) {
                server = dynamic_cast<applist_server *>(obj.get());
                break;
            }
        }
    }
    if (!server) {
        LOG_ERROR(frontend_cmdline, "The application list server is not up; cannot launch {:08x}", uid);
        return false;
    }
    apa_app_registry *registration = server->get_registration(uid);
    // The server may not have read the registration of something installed just before, so the
    // registries are scanned once more before giving up.
    if (!registration) {
        {
            const std::lock_guard<std::mutex> guard(kern->kern_lock);
            server->rescan_registries(sys->get_io_system());
        }
        registration = server->get_registration(uid);
    }
    if (!registration) {
        // A package UID: the first of its executables' secure ids that is an application.
        manager::packages *pkgs = sys->get_packages();
        const auto sids = pkgs ? pkgs->package_sids(uid, 0) : std::nullopt;
        // Secure ids that belong to no registered application are passed over, and a package with
        // no list at all simply ends in the error below.
        for (const u32 sid : sids.value_or(std::vector<u32>{})) {
            registration = server->get_registration(sid);
            if (registration) {
                LOG_INFO(frontend_cmdline, "Package {:08x} starts application {:08x}", uid, sid);
                break;
            }
        }
    }
    if (!registration) {
        LOG_ERROR(frontend_cmdline, "No application registered with UID {:08x}", uid);
        return false;
    }
    epoc::apa::command_line cmd;
    cmd.launch_command = epoc::apa::launch_create;
    bool launched = false;
    {
        const std::lock_guard<std::mutex> guard(kern->kern_lock);
        launched = server->launch_app(*registration, cmd, nullptr, {});
    }
    if (!launched) {
        LOG_ERROR(frontend_cmdline, "Failed to launch UID {:08x}", uid);
    }
    return launched;
}

bool emulator::install_package_and_launch(const std::string &content) {
    // Content already in the index with the same path and size is started without a second
    // installation; a file of another size under the same path is installed again.
    const u32 known = remembered_uid(content);
    if (known != 0) {
        LOG_INFO(frontend_cmdline, "Already installed as {:08x}", known);
        return launch_uid(known);
    }
    manager::packages *pkgs = sys ? sys->get_packages() : nullptr;
    if (!pkgs) {
        return false;
    }
    // The UIDs from before the installation are kept, because the new one is found by comparing
    // the two lists: {A, B} before and {A, B, C} after gives C.
    const std::vector<u32> before_list = pkgs->installed_uids();
    const std::set<u32> before(before_list.begin(), before_list.end());
    const drive_number target = sys->is_s80_device_active() ? drive_d : drive_e;
    LOG_INFO(frontend_cmdline, "Installing {}", content);

    std::string local = content;
    const bool imported = is_uri(content);
    // The installer takes a host path, so a package behind a URI is first copied into the import
    // folder. The copy is removed after the installation, whether that succeeded or not.
    if (imported) {
        const fs::path folder = fs::path(data_dir) / import_folder_name;
        std::error_code ec;
        fs::create_directories(folder, ec);
        // Only a folder of our own, never one a link stands for.
        if (!fs::is_directory(fs::symlink_status(folder, ec))) {
            LOG_ERROR(frontend_cmdline, "{} is not a folder to import packages into", folder.string());
            return false;
        }
        local = (folder / imported_package_name(content)).string();
        // What an earlier run left goes first; the copy then creates its own file.
        remove_quietly(local);
        if (!copy_from_vfs(content, local, true)) {
            remove_quietly(local);
            return false;
        }
    }
    // Read before the installation because an imported copy is deleted right after it. `local` is
    // a host path in both cases.
    const u32 own_uid = own_package_uid(read_head(local, 12));
    const s32 result = sys->install_package(common::utf8_to_ucs2(local), target);
    if (imported) {
        remove_quietly(local);
    }
    if (result != 0) {
        LOG_ERROR(frontend_cmdline, "Installation failed for {}", content);
        return false;
    }
    u32 installed = 0;
    // When a package registers several new UIDs, the first one in the list's order is taken, and
    // launch_uid can resolve it to an application if it is a package UID.
    for (const u32 uid : pkgs->installed_uids()) {
        if (!before.count(uid)) {
            installed = uid;
            break;
        }
    }
    if (installed == 0) {
        // An upgrade registers nothing new: the package's own UID names it.
        if (own_uid == 0) {
            LOG_ERROR(frontend_cmdline, "The package installed but registered no new application");
            return false;
        }
        LOG_INFO(frontend_cmdline, "Installed again as {:08x}, the package's own UID", own_uid);
        installed = own_uid;
    } else {
        LOG_INFO(frontend_cmdline, "Installed as {:08x}", installed);
    }
    // Stored under the original content path, not the imported copy, since that is the path the
    // next start will ask for.
    remember_uid(content, installed);
    return launch_uid(installed);
}

// Puts the game file where the N-Gage application looks for it and starts that application, which
// does the installation itself. Nothing is written to the index, so every load passes through here
// again and relies on the size check to skip the copy.
bool emulator::install_ngage2_and_launch(const std::string &content) {
    const std::string name = filename(content);
    // The name is joined to a folder on drive E, so names that mean a folder are refused along
    // with those the application cannot read.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(ngage2_forbidden_characters) != std::string::npos) {
        LOG_ERROR(frontend_cmdline,
            "{}: rename it without < > : \" / \\ | * ?, the N-Gage application cannot read such a name", name);
        return false;
    }
    const std::string drive_e_path = sys ? sys->get_device_drive_path(drive_e) : std::string();
    if (drive_e_path.empty()) {
        LOG_ERROR(frontend_cmdline, "No device, so no drive E to put {} on", name);
        return false;
    }
    const fs::path folder = fs::path(drive_e_path) / "n-gage";
    std::error_code ec;
    common::invalidate_folded_directory_indexes();
    fs::create_directories(folder, ec);
    const std::string target = (folder / name).string();

    const u64 size = content_size(content);
    // A regular file of the same size counts as already copied; a link never does, as
    // symlink_status does not follow it. `ec` is tested last because a failed file_size reports
    // through it.
    const bool present = fs::is_regular_file(fs::symlink_status(target, ec)) && fs::file_size(target, ec) == size &&
        !ec;
    if (!present) {
        const bool copied =
            is_uri(content) ? copy_from_vfs(content, target) : common::copy_file(host_path(content), host_path(target));
        if (!copied) {
            LOG_ERROR(frontend_cmdline, "Could not copy {} to drive E", name);
            // A partial file is removed so that nothing incomplete is left for the N-Gage
            // application to find.
            remove_quietly(target);
            return false;
        }
        LOG_INFO(frontend_cmdline, "N-Gage 2.0 game {} copied to E:\\n-gage, for the N-Gage application to install",
            name);
    }
    // The copied game stays on drive E when this fails, so once the application is installed the
    // next load finds it there and goes straight to the launch.
    if (!launch_uid(ngage2_application_uid)) {
        LOG_ERROR(frontend_cmdline,
            "The N-Gage 2.0 application is not installed: load its .sis first, then the game");
        return false;
    }
    return true;
}

std::string emulator::index_path() const { return (fs::path(data_dir) / index_file_name).string(); }

// Returns the UID of the first line whose path and size both match, or 0 when there is no index or
// no match. Because 0 stands for "not found", callers never store it.
u32 emulator::remembered_uid(const std::string &content) const {
    std::ifstream in(index_path());
    if (!in) {
        return 0;
    }
    const u64 size = content_size(content);
    for (std::string line; std::getline(in, line);) {
        // "<uid in hex> <size> <path>"; a line not shaped so matches nothing.
        const char *p = line.data();
        const char *end = p + line.size();
        while (p < end && std::isspace(static_cast<unsigned char>(*p))) {
            ++p;
        }
        u32 uid = 0;
        // from_chars skips no white space and takes no 0x prefix, hence the loops before each
        // number and the bare hexadecimal that remember_uid writes. "20003b78 512 /games/My
        // Game.sis" parses to 0x20003b78, then 512, and the rest is the path.
        auto parsed = std::from_chars(p, end, uid, 16);
        if (parsed.ec != std::errc()) {
            continue;
        }
        p = parsed.ptr;
        while (p < end && std::isspace(static_cast<unsigned char>(*p))) {
            ++p;
        }
        u64 line_size = 0;
        parsed = std::from_chars(p, end, line_size, 10);
        if (parsed.ec != std::errc()) {
            continue;
        }
        p = parsed.ptr;
        // Exactly one space is skipped and the remainder is compared whole, so a path may itself
        // contain spaces or begin with one.
        if (p < end && *p == ' ') {
            ++p;
        }
        if (line_size == size && std::string_view(p, static_cast<std::size_t>(end - p)) == content) {
            return uid;
        }
    }
    return 0;
}

// Adds a line in the format remembered_uid parses, so the two must change together. Lines are only
// appended: after content changes size, its old line stays but no longer matches. If the index
// cannot be opened the UID is not kept, and the next start installs again.
void emulator::remember_uid(const std::string &content, u32 uid) const {
    // A path with a line break could never be found again, and would write
    // a line of its own.
    if (content.find_first_of("\r\n") != std::string::npos) {
        return;
    }
    const u64 size = content_size(content);
    std::ofstream out(index_path(), std::ios::app);
    if (out) {
        out << fmt::format("{:x} {} {}\n", uid, size, content);
    }
}

// Switches to the installed device that suits the content best. It changes nothing when the
// content is of no known kind or no device scores above 0.
void emulator::pick_device_for(const std::string &content) {
    if (!sys) {
        return;
    }
    const content_class kind = classify_content(content);
    if (kind == content_class::unknown) {
        return;
    }
    const char *kind_text = kind == content_class::symbian9 ? "S60v3 / Symbian 9" : "N-Gage 1.0 / Symbian 6-8";
    device_manager *devices = sys->get_device_manager();
    const std::vector<device> list = devices ? devices->get_devices() : std::vector<device>{};
    const s32 current = devices ? devices->get_current_index() : -1;
    int best = 0;
    std::size_t best_index = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const int score = device_score(list[i], kind);
        // Strictly greater, so among equal scores the device installed first in the list wins, and
        // a score of 0 is never chosen.
        if (score > best) {
            best = score;
            best_index = i;
        }
    }
    if (best == 0) {
        LOG_WARN(frontend_cmdline, "Device Automatic: no installed device runs {} content, keeping the current one",
            kind_text);
        return;
    }
    // A current device that is as good as the best one is kept, so no switch takes place just
    // because another equal one comes earlier. The index is checked first, as it may be -1 or lie
    // outside the list.
    if (current >= 0 && static_cast<std::size_t>(current) < list.size() &&
        device_score(list[static_cast<std::size_t>(current)], kind) == best) {
        return;
    }
    // set_device takes a u8, so an index above 255 would wrap to a different device.
    if (best_index > 255 || !sys->set_device(static_cast<u8>(best_index))) {
        return;
    }
    // The running configuration is brought in line with the switch, and only after set_device
    // succeeded.
    if (config::state *running = sys->get_config()) {
        running->device = static_cast<int>(best_index);
    }
    LOG_INFO(frontend_cmdline, "Device Automatic: {} ({})", list[best_index].model, list[best_index].firmware_code);
}

// Does nothing when a device is already present. Otherwise it takes firmware from the given
// folder, preferring a .vpl over a .rom, and brings the new device up. True means that a device
// exists and is recorded for the next start.
bool emulator::install_device_if_needed(const std::string &firmware_dir) {
    if (device_count() > 0) {
        return true;
    }
    device_manager *devices = sys ? sys->get_device_manager() : nullptr;
    if (!devices) {
        return false;
    }
    std::error_code ec;
    if (!fs::is_directory(firmware_dir, ec)) {
        LOG_INFO(frontend_cmdline, "No firmware directory at {} - a device has to be installed before anything can run",
            firmware_dir);
        return false;
    }
    std::string vpl;
    std::string rom;
    std::string rpkg;
    for (fs::directory_iterator it(firmware_dir, ec), end; !ec && it != end; it.increment(ec)) {
        // Each entry has its own error code, so one that cannot be examined is skipped without
        // ending the loop, which stops on `ec`.
        std::error_code status_ec;
        if (!it->is_regular_file(status_ec)) {
            continue;
        }
        const std::string path = it->path().string();
        const std::string ext = lowercase_extension(path);
        std::string *slot = ext == ".vpl"                    ? &vpl
            : ext == ".rom" || ext == ".fpsx" ? &rom
            : ext == ".rpkg"                  ? &rpkg
                                              : nullptr;
        // The first file of each kind is kept and later ones are ignored. Directory order is
        // unspecified, so with two .vpl files either may be used.
        if (slot && slot->empty()) {
            *slot = path;
        }
    }
    if (vpl.empty() && rom.empty()) {
        LOG_INFO(frontend_cmdline, "Nothing to install in {} - expected a firmware .vpl, or a .rom (with its .rpkg beside it)",
            firmware_dir);
        return false;
    }
    const fs::path storage = sys->get_config() ? fs::path(sys->get_config()->data_storage.string()) : fs::path(data_dir);
    fs::create_directories(storage / "roms", ec);
    int result = 0;
    if (!vpl.empty()) {
        LOG_INFO(frontend_cmdline, "Installing device from {}", vpl);
        result = loader::install_firmware(*devices, host_path(vpl), host_path(storage.string()),
            host_path((storage / "roms").string()), false, [](const std::vector<std::string> &) { return 0; });
    } else {
        LOG_INFO(frontend_cmdline, "Installing device from {}", rom);
        // `rpkg` is empty when no such file was found, and the installer is called all the same.
        result = loader::install_rom_with_optional_rpkg(*devices, host_path(rom), host_path(rpkg),
            host_path((storage / "roms").string()), host_path((storage / "drives" / "z").string()), false);
    }
    if (result != 0) {
        LOG_ERROR(frontend_cmdline, "Device installation failed (error {})", result);
        return false;
    }
    // Without devices.yml the next start would find the device's folders
    // and no device: say so, though the device runs for this session.
    const bool saved = devices->save_devices();
    if (!saved) {
        LOG_ERROR(frontend_cmdline, "The installed device could not be saved to devices.yml");
    }
    sys->startup();
    // The list was empty on entry, so the device just installed is at index 0.
    sys->set_device(0);
    // The bring-up mounted no user drives while there was no device.
    mount_user_drives();
    LOG_INFO(frontend_cmdline, "Device installed");
    return saved;
}

// Copies a card onto drive E and records the UID of its game, which load_content later looks up.
// It has to run first, as load_content does not install cards itself. A card already in the index
// is not copied again.
bool emulator::prepare_game_card(const std::string &content) {
    if (!sys || is_uri(content) || !is_game_card(content)) {
        return false;
    }
    if (remembered_uid(content) != 0) {
        return true;
    }
    std::vector<std::string> names;
    std::error_code ec;
    if (fs::is_directory(content, ec)) {
        // Links are listed, not followed: the copy does not follow them either.
        for (fs::recursive_directory_iterator it(content, ec), end; !ec && it != end; it.increment(ec)) {
            // Names are made relative to the card's root and given forward slashes, the same form
            // archive entries are expected in, so card_games can treat both alike.
            names.push_back(it->path().lexically_relative(content).generic_string());
        }
    } else {
        std::vector<common::archive_entry_info> entries;
        if (common::list_archive(host_path(content), entries)) {
            for (const auto &entry : entries) {
                names.push_back(entry.path);
            }
        }
    }
    const std::vector<std::string> games = card_games(names);
    // Checked before the copy, so content that is no card leaves drive E untouched. An archive
    // that cannot be listed ends here too, with no names.
    if (games.empty()) {
        LOG_ERROR(frontend_cmdline, "{} holds no system\\apps\\<game>\\<game>.app: not an N-Gage game card", content);
        return false;
    }
    LOG_INFO(frontend_cmdline, "Copying the game card {} onto drive E", content);
    const int status = sys->install_ngage_game_card(
        content, [](std::string name) { LOG_INFO(frontend_cmdline, "Game card: {}", name); }, {});
    if (status != 0) {
        LOG_ERROR(frontend_cmdline, "The game card could not be installed (error {})", status);
        return false;
    }
    // A card's Browser is no game: the system skips it when it picks the
    // build to run, so it is tried last here, or it would be launched
    // instead of the game whenever it is listed first.
    std::vector<std::string> ordered = games;
    // Stable, so the other games keep the order they have on the card and the first usable one is
    // launched.
    std::stable_partition(ordered.begin(), ordered.end(),
        [](const std::string &g) { return common::compare_ignore_case(g.c_str(), "Browser") != 0; });
    // Where the card went: the folder E: is mounted on, which a device with
    // isolated drives has of its own.
    io_system *io = sys->get_io_system();
    const auto e_drive = io ? io->get_drive_entry(drive_e) : std::nullopt;
    const host_path drive_e_folder = e_drive ? e_drive->real_path : host_path(sys->get_device_drive_path(drive_e));
    for (const std::string &game : ordered) {
        // A name that is no single folder of E: names no game there.
        if (game == "." || game == ".." || game.find_first_of("\\:") != std::string::npos) {
            continue;
        }
        const std::string folder = "system/apps/" + game + "/" + game;
        const auto aif_path = guest_path::try_from_utf8(folder + ".aif");
        const auto app_path = guest_path::try_from_utf8(folder + ".app");
        // A name that cannot be turned into a guest path is skipped, and the next game gets its
        // turn.
        if (!aif_path || !app_path) {
            continue;
        }
        // The card's spelling may differ in case from the lower-case path built here, while the
        // host's file system may tell cases apart, so both files are looked up without regard to
        // case. A game whose .aif is not a regular file is passed over.
        const host_path aif = common::resolve_case_insensitive_path(drive_e_folder, *aif_path);
        if (!common::is_file(aif, common::file_type::regular)) {
            continue;
        }
        const host_path app = common::resolve_case_insensitive_path(drive_e_folder, *app_path);
        const std::vector<u8> head = read_head(app.string(), 12);
        // The application's UID is the third 32-bit word of the .app file. A file with fewer than
        // 12 bytes gives 0 and the loop goes on to the next game.
        const u32 uid = head.size() == 12 ? common::load_le<u32>(head, 8) : 0;
        if (uid != 0) {
            LOG_INFO(frontend_cmdline, "Game card installed: {} ({:08x})", game, uid);
            remember_uid(content, uid);
            return true;
        }
    }
    LOG_ERROR(frontend_cmdline, "The game card was copied, but none of its applications is registered");
    return false;
}

// Publishes the core's options and returns the index of the device the user picked. An index of 0
// has two meanings: the first device by choice, or no choice at all. `device_chosen_by_option`
// tells them apart, so pairing the two is up to the caller.
std::size_t choose_device(frontend_state &state, const std::vector<device> &devices) {
    if (!state.environment_cb || devices.empty()) {
        return 0;
    }
    // The frontend reads the table later: it lives as long as the library.
    static std::string device_choice;
    // The entries point into `device_choice`, so that string must not change while the frontend
    // may still read the table; each call rebuilds both together.
    static retro_variable variables[5];
    // The text before ';' is the label and the choices follow, separated by '|', with the first as
    // the default. Two devices give "...; Automatic|Model A (X)|Model B (Y)".
    device_choice = "Device (Restart Required); Automatic";
    for (const device &dev : devices) {
        device_choice += "|" + device_name(dev);
    }
    variables[0] = {"tavrin_device_choice", device_choice.c_str()};
    variables[1] = {"tavrin_internal_resolution", "Internal Resolution (Restart Required); 1x|2x|3x|4x|5x|6x"};
    variables[2] = {"tavrin_touch_map", "Touch Mapping (pad to touch screen); On|Bind|Off"};
    variables[3] = {"tavrin_touch_stick_radius", "Touch Stick Radius (% of screen height); 15|10|20|25|30|40"};
    // An entry with null pointers marks the end of the table; a new option goes before it and
    // needs a larger array.
    variables[4] = {nullptr, nullptr};
    state.environment_cb(RETRO_ENVIRONMENT_SET_VARIABLES, variables);
    state.device_chosen_by_option = false;

    const auto value = get_variable(state.environment_cb, "tavrin_device_choice");
    if (!value) {
        return 0;
    }
    // "Automatic" matches no device name and falls through to 0 with the flag still false. When
    // two devices share a name, the first one is returned.
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (*value == device_name(devices[i])) {
            state.device_chosen_by_option = true;
            return i;
        }
    }
    return 0;
}

} // namespace tavrin::libretro
