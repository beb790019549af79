// Install target rules and confined deletes of guest folders.
//
// Threads: any.
#include <package/target.h>

#include <common/algorithm.h>
#include <common/fileutils.h>
#include <common/foldertree.h>
#include <common/log.h>
#include <vfs/vfs.h>

#include <common/case_insensitive.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::package {

namespace {

constexpr std::size_t max_target_units = 256;

bool is_forbidden_unit(char16_t c) {
    return c < 0x20 || c == 0x7F || c == u':' || c == u'<' || c == u'>' || c == u'"' || c == u'|' || c == u'*' ||
           c == u'?';
}

bool is_valid_component(std::u16string_view part) {
    if (part.empty() || part.substr(0, 2) == u"..") {
        return false;
    }
    if (part == u"." || part.back() == u'.' || part.back() == u' ') {
        return false;
    }
    return std::none_of(part.begin(), part.end(), is_forbidden_unit);
}

// A host path taken lexically: "a/./b/" reads as "a/b"; ".." is kept so
// that callers can refuse it.
struct lexical_path {
    bool absolute = false;
    std::vector<std::string> parts;

    std::string text() const {
        std::string out = absolute ? "/" : "";
        for (std::size_t i = 0; i < parts.size(); i++) {
            out += (i ? "/" : "") + parts[i];
        }
        return out.empty() ? "." : out;
    }
    bool climbs() const { return std::find(parts.begin(), parts.end(), "..") != parts.end(); }
};

lexical_path lexical(const std::string &path) {
    lexical_path out;
    out.absolute = !path.empty() && path[0] == '/';
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string_view part(path.data() + start, end - start);
        if (!part.empty() && part != ".") {
            out.parts.emplace_back(part);
        }
        start = end + 1;
    }
    return out;
}

} // namespace

bool is_valid_target_path(const std::u16string &path) {
    if (path.size() < 3 || path.size() > max_target_units) {
        return false;
    }
    const char16_t letter = path[0] | 0x20;
    if (letter < u'a' || letter > u'z' || path[1] != u':' || !is_separator(path[2])) {
        return false;
    }
    std::size_t start = 3;
    std::size_t last_start = 3;
    while (true) {
        std::size_t end = start;
        while (end < path.size() && !is_separator(path[end])) {
            end++;
        }
        if (!is_valid_component(std::u16string_view(path).substr(start, end - start))) {
            return false;
        }
        last_start = start;
        if (end == path.size()) {
            break;
        }
        start = end + 1;
    }
    // Executables are looked up by ASCII names.
    if (common::lowercase_ucs2_string(path).find(u":\\sys\\bin") != std::u16string::npos) {
        if (std::any_of(path.begin() + static_cast<std::ptrdiff_t>(last_start), path.end(),
                [](char16_t c) { return c >= 128; })) {
            return false;
        }
    }
    return true;
}

bool is_writable_target_path(io_system &io, const std::u16string &path) {
    if (!is_valid_target_path(path)) {
        return false;
    }
    const drive_number drv = char16_to_drive(path[0]);
    if (drv < drive_a || drv >= drive_z) {
        return false;
    }
    const auto entry = io.get_drive_entry(drv);
    return entry && entry->media_type != drive_media::rom && !(entry->flags & drive_attr_write_protected);
}

bool is_strictly_inside(const host_path &path, const host_path &root) {
    const lexical_path inner = lexical(path.string());
    const lexical_path outer = lexical(root.string());
    if (inner.climbs() || outer.climbs() || inner.absolute != outer.absolute ||
        inner.parts.size() <= outer.parts.size()) {
        return false;
    }
    return std::equal(outer.parts.begin(), outer.parts.end(), inner.parts.begin());
}

namespace {

// Moves a regular file at `name` of the folder aside, under a name of the same
// folder that nothing uses; the new name, or empty when there was no such file
// or it could not be moved.
std::string keep_aside(int dir, const std::string &name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        return {};
    }
    for (unsigned n = 0; n < 1000; n++) {
        const std::string aside = "." + name + ".kept-" + std::to_string(::getpid()) + "-" + std::to_string(n);
        if (::fstatat(dir, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            continue;
        }
        return ::renameat(dir, name.c_str(), dir, aside.c_str()) == 0 ? aside : std::string();
    }
    return {};
}

} // namespace

std::FILE *create_target_file(io_system &io, const guest_path &target, host_path *host, host_path *kept) {
    if (!is_writable_target_path(io, target.text())) {
        return nullptr;
    }
    const auto entry = io.get_drive_entry(char16_to_drive(target.text()[0]));
    const auto mapped = io.get_raw_path(target);
    if (!entry || !mapped || !is_strictly_inside(*mapped, entry->real_path)) {
        return nullptr;
    }
    const lexical_path root = lexical(entry->real_path.string());
    const lexical_path inner = lexical(mapped->string());
    const std::vector<std::string> parts(
        inner.parts.begin() + static_cast<std::ptrdiff_t>(root.parts.size()), inner.parts.end());
    if (parts.empty()) {
        return nullptr;
    }
    common::invalidate_folded_directory_indexes();
    // Each folder is opened by its handle with O_NOFOLLOW, so a link planted
    // anywhere below the drive folder is refused rather than followed.
    int dir = ::open(root.text().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t i = 0; dir >= 0 && i + 1 < parts.size(); i++) {
        if (::mkdirat(dir, parts[i].c_str(), 0775) != 0 && errno != EEXIST) {
            ::close(dir);
            return nullptr;
        }
        const int next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(dir);
        dir = next;
    }
    if (dir < 0) {
        return nullptr;
    }
    std::string aside;
    if (kept) {
        aside = keep_aside(dir, parts.back());
        *kept = aside.empty() ? host_path() : host_path(inner.text()).parent().join(aside);
    }
    // Non-blocking so a planted FIFO cannot stall the open; only a regular
    // file is written.
    const int fd =
        ::openat(dir, parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    ::close(dir);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) {
            ::close(fd);
        }
        if (kept && !kept->empty()) {
            // Nothing was written over it: it goes back at once.
            std::rename(kept->c_str(), host_path(inner.text()).c_str());
            *kept = host_path();
        }
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE *f = ::fdopen(fd, "wb");
    if (!f) {
        ::close(fd);
        return nullptr;
    }
    if (host) {
        *host = host_path(inner.text());
    }
    return f;
}

std::FILE *install_journal::create(io_system &io, const guest_path &target, host_path *host) {
    host_path written;
    host_path kept;
    std::FILE *f = create_target_file(io, target, &written, &kept);
    if (f) {
        entries_.push_back({written, kept});
        if (host) {
            *host = written;
        }
    }
    return f;
}

void install_journal::roll_back() {
    // Newest first: a name written twice gets its first copy back, then what
    // stood there before the installation.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        common::remove(it->written);
        if (!it->kept.empty() && std::rename(it->kept.c_str(), it->written.c_str()) != 0) {
            LOG_ERROR(packages, "Can't put {} back from {}", it->written, it->kept);
        }
    }
    entries_.clear();
}

void install_journal::commit() {
    for (const entry &e : entries_) {
        if (!e.kept.empty()) {
            common::remove(e.kept);
        }
    }
    entries_.clear();
}

install_journal::~install_journal() {
    roll_back();
}

bool delete_guest_folder(io_system &io, const guest_path &folder) {
    const std::u16string &text = folder.text();
    if (text.size() < 3 || text[1] != u':') {
        return false;
    }
    const drive_number drv = char16_to_drive(text[0]);
    if (drv < drive_a || drv >= drive_z) {
        return false;
    }
    const auto entry = io.get_drive_entry(drv);
    if (!entry || entry->media_type == drive_media::rom || (entry->flags & drive_attr_write_protected)) {
        return false;
    }
    // The vfs maps the path below the drive folder and refuses a link that
    // leads out of it; the last component, when a link, is removed itself.
    const auto host = io.get_raw_path(folder);
    if (!host || !is_strictly_inside(*host, entry->real_path)) {
        LOG_ERROR(packages, "Refusing to delete {}: it is not inside its drive", folder.utf8());
        return false;
    }
    return common::delete_folder(*host);
}

} // namespace tavrin::package

namespace tavrin::loader {

guest_path get_install_path(const guest_path &path, drive_number drive) {
    if (path.key().size() >= 2 && path.key()[0] == u'!' && path.key()[1] == u':') {
        std::u16string text = path.text();
        text[0] = drive_to_char16(drive);
        return guest_path(std::move(text));
    }
    return path;
}

} // namespace tavrin::loader
