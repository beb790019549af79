// Install target rules, confined deletes of guest folders and the journal of
// what an installation writes over.
//
// Threads: any; a journal belongs to the one installation that made it.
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
#include <fstream>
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

// Kept copies are named by this prefix, the process and a number: a name of
// fixed length, so that a file whose own name is near the host's limit can
// still be set aside.
constexpr std::string_view kept_prefix = ".tavrin-kept-";

bool is_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_kept_name(std::string_view name) {
    if (name.substr(0, kept_prefix.size()) != kept_prefix) {
        return false;
    }
    name.remove_prefix(kept_prefix.size());
    const std::size_t dash = name.find('-');
    return dash != std::string_view::npos && is_digits(name.substr(0, dash)) && is_digits(name.substr(dash + 1));
}

// A kept name of the folder that nothing uses; empty when none is free.
std::string free_kept_name(int dir) {
    for (unsigned n = 0; n < 1000; n++) {
        const std::string name = std::string(kept_prefix) + std::to_string(::getpid()) + "-" + std::to_string(n);
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
            return name;
        }
    }
    return {};
}

// One step back: a file written where none stood goes; a kept file goes
// back over what was written at its name (a kept file that is not there was
// never moved, so the name still holds it).
void undo_write(const host_path &written, const host_path &kept) {
    if (kept.empty()) {
        common::remove(written);
    } else if (std::rename(kept.c_str(), written.c_str()) != 0 && errno != ENOENT) {
        LOG_ERROR(packages, "Can't put {} back from {}", written, kept);
    }
}

} // namespace

std::FILE *create_target_file(io_system &io, const guest_path &target, host_path *host, const keep_aside_note &keep) {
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
    const host_path written(inner.text());
    const char *name = parts.back().c_str();
    host_path kept;
    if (keep) {
        struct stat st {};
        std::string aside;
        if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            aside = free_kept_name(dir);
            if (aside.empty()) {
                ::close(dir);
                return nullptr;
            }
            kept = written.parent().join(aside);
        }
        if (!keep(written, kept) || (!aside.empty() && ::renameat(dir, name, dir, aside.c_str()) != 0)) {
            ::close(dir);
            return nullptr;
        }
    }
    // Non-blocking so a planted FIFO cannot stall the open; only a regular
    // file is written.
    const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    ::close(dir);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) {
            ::close(fd);
        }
        if (!kept.empty()) {
            // Nothing was written over it: it goes back at once.
            std::rename(kept.c_str(), written.c_str());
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
        *host = written;
    }
    return f;
}

install_journal::install_journal(host_path record)
    : record_path_(std::move(record)) {
}

bool install_journal::note(const std::string &line) {
    if (record_path_.empty()) {
        return true;
    }
    if (!record_) {
        record_ = std::fopen(record_path_.c_str(), "wb");
        if (!record_) {
            // No record can be kept there: the installation goes on with
            // the way back in memory only.
            LOG_WARN(packages, "Can't keep the installation's steps in {}", record_path_);
            record_path_ = host_path();
            return true;
        }
    }
    // Noted before the step is taken: a step that cannot be noted is not taken.
    if (std::fputs((line + "\n").c_str(), record_) == EOF || std::fflush(record_) != 0) {
        LOG_ERROR(packages, "Can't note the installation's steps in {}", record_path_);
        return false;
    }
    return true;
}

void install_journal::close_record() {
    if (record_) {
        std::fclose(record_);
        record_ = nullptr;
        common::remove(record_path_);
    }
}

std::FILE *install_journal::create(io_system &io, const guest_path &target, host_path *host) {
    host_path written;
    host_path kept;
    std::FILE *f = create_target_file(io, target, &written, [&](const host_path &w, const host_path &k) {
        kept = k;
        return note(k.empty() ? "W\t" + w.string() : "K\t" + w.string() + "\t" + k.string());
    });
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
        undo_write(it->written, it->kept);
    }
    entries_.clear();
    close_record();
}

void install_journal::commit() {
    note("commit");
    for (const entry &e : entries_) {
        if (!e.kept.empty()) {
            common::remove(e.kept);
        }
    }
    entries_.clear();
    close_record();
}

install_journal::~install_journal() {
    roll_back();
}

bool settle_install_record(io_system &io, const host_path &record) {
    std::ifstream in(record.string(), std::ios::binary);
    if (!in) {
        return false;
    }
    const auto writable_inside = [&](const host_path &path) {
        for (drive_number d = drive_a; d < drive_z; d = static_cast<drive_number>(d + 1)) {
            const auto entry = io.get_drive_entry(d);
            if (entry && entry->media_type != drive_media::rom && !(entry->flags & drive_attr_write_protected) &&
                is_strictly_inside(path, entry->real_path)) {
                return true;
            }
        }
        return false;
    };
    struct step {
        host_path written;
        host_path kept;
    };
    std::vector<step> steps;
    bool committed = false;
    for (std::string line; std::getline(in, line);) {
        if (line == "commit") {
            committed = true;
            continue;
        }
        const std::size_t tab = line.find('\t');
        const std::size_t second = tab == std::string::npos ? tab : line.find('\t', tab + 1);
        step s;
        if (line.rfind("W\t", 0) == 0 && second == std::string::npos) {
            s.written = host_path(line.substr(2));
        } else if (line.rfind("K\t", 0) == 0 && second != std::string::npos) {
            s.written = host_path(line.substr(2, second - 2));
            s.kept = host_path(line.substr(second + 1));
            if (s.kept.parent() != s.written.parent() || !is_kept_name(s.kept.filename().string())) {
                continue;
            }
        } else {
            continue;
        }
        if (writable_inside(s.written)) {
            steps.push_back(std::move(s));
        }
    }
    in.close();
    LOG_WARN(packages, "An installation the host did not finish is settled: {} steps {}", steps.size(),
        committed ? "kept" : "undone");
    if (committed) {
        for (const step &s : steps) {
            if (!s.kept.empty()) {
                common::remove(s.kept);
            }
        }
    } else {
        for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
            undo_write(it->written, it->kept);
        }
    }
    common::remove(record);
    return true;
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
