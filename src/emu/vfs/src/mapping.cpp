#include "mapping.h"

#include <vfs/guest_name.h>

#include <common/case_insensitive.h>
#include <common/cvt.h>
#include <common/path.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace tavrin::vfs {

namespace {

bool is_sep(char16_t c) {
    return c == u'\\' || c == u'/';
}

char16_t fold_ascii(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

bool same_name(const std::u16string &a, std::u16string_view b) {
    return guest_path::make_lookup_key(a) == guest_path::make_lookup_key(b);
}

host_kind kind_of(const struct stat &st) {
    if (S_ISLNK(st.st_mode)) {
        return host_kind::link;
    }
    if (S_ISDIR(st.st_mode)) {
        return host_kind::dir;
    }
    return S_ISREG(st.st_mode) ? host_kind::file : host_kind::other;
}

// The folder a deep resolution stands in, held open: each name is looked up
// in it alone, where a whole path has the host walk every folder above it
// again (a deep path cost the square of its depth). Without it (-1) the
// whole path is looked up: near the root, where that costs less than the
// opening, and where the folder could not be opened.
class folder_handle {
    int fd_ = -1;

public:
    folder_handle() = default;
    folder_handle(const folder_handle &) = delete;
    folder_handle &operator=(const folder_handle &) = delete;
    ~folder_handle() { reset(-1); }
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }
    void open(const std::string &path) { reset(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); }
    // A folder named in this one, never through a link.
    void enter(const std::string &name) {
        reset(fd_ < 0 ? -1 : ::openat(fd_, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    host_kind kind(const std::string &parent, const std::string &name) const {
        if (fd_ < 0) {
            return host_entry_kind(parent + "/" + name);
        }
        struct stat st {};
        if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return host_kind::none;
        }
        return kind_of(st);
    }
};

// From this depth on a resolution walks by held folders.
constexpr std::size_t held_from_depth = 8;

} // namespace

bool contained_in(const std::string &canonical, const std::string &base) {
    if (base == "/") {
        return true;
    }
    return canonical == base || (canonical.size() > base.size() && canonical.compare(0, base.size(), base) == 0 &&
                                    canonical[base.size()] == '/');
}

std::optional<std::string> real_path_of(const std::string &path) {
    char *resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) {
        return std::nullopt;
    }
    std::string result(resolved);
    std::free(resolved);
    return result;
}

std::optional<normalised_path> normalise_guest_path(std::u16string_view text) {
    if (text.size() < 2 || text[1] != u':') {
        return std::nullopt;
    }
    const char16_t letter = fold_ascii(text[0]);
    if (letter < u'a' || letter > u'z') {
        return std::nullopt;
    }
    normalised_path result;
    result.drv = static_cast<drive_number>(letter - u'a');

    std::size_t pos = 2;
    while (pos < text.size()) {
        while (pos < text.size() && is_sep(text[pos])) {
            pos++;
        }
        if (pos >= text.size()) {
            break;
        }
        std::size_t end = pos;
        while (end < text.size() && !is_sep(text[end])) {
            end++;
        }
        const std::u16string_view component = text.substr(pos, end - pos);
        pos = end;
        if (component == u".") {
            continue;
        }
        if (component == u"..") {
            if (result.components.empty()) {
                return std::nullopt;
            }
            result.components.pop_back();
            continue;
        }
        if (component.find_first_of(std::u16string_view(u":\0", 2)) != std::u16string_view::npos) {
            return std::nullopt;
        }
        result.components.emplace_back(component);
    }
    return result;
}

std::u16string normalised_text(const normalised_path &path) {
    std::u16string text{static_cast<char16_t>(u'A' + path.drv), u':'};
    if (path.components.empty()) {
        text += u'\\';
    }
    for (const auto &c : path.components) {
        text += u'\\';
        text += c;
    }
    return text;
}

bool rewrite_system_folders(std::vector<std::u16string> &components) {
    if (components.size() < 2 || !same_name(components[0], u"system")) {
        return false;
    }
    if (!same_name(components[1], u"libs") && !same_name(components[1], u"programs")) {
        return false;
    }
    components[0] = u"sys";
    components[1] = u"bin";
    return true;
}

guest_path guest_open_path(const guest_path &path, epocver ver) {
    const std::u16string &text = path.text();
    std::size_t start = 0;
    std::u16string out;
    if (text.size() >= 2 && text[1] == u':') {
        out = text.substr(0, 2);
        start = 2;
    }
    // After a drive there is no relative form: the drives read "C:a" as "C:\a".
    const bool rooted = start == 2 || (!text.empty() && is_sep(text[0]));
    const bool trailing = text.size() > start && is_sep(text.back());
    std::vector<std::u16string> parts;
    std::size_t at = start;
    while (at < text.size()) {
        std::size_t end = at;
        while (end < text.size() && !is_sep(text[end])) {
            ++end;
        }
        std::u16string part = text.substr(at, end - at);
        if (part == u"..") {
            if (!parts.empty() && parts.back() != u"..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(std::move(part));
            }
        } else if (!part.empty() && part != u".") {
            parts.push_back(std::move(part));
        }
        at = end + 1;
    }
    if (rooted && ver > epocver::epoc81a) {
        rewrite_system_folders(parts);
    }
    if (rooted) {
        out += u'\\';
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += u'\\';
        }
        out += parts[i];
    }
    if (trailing && !parts.empty()) {
        out += u'\\';
    }
    return guest_path(out);
}

bool is_plain_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

host_kind host_entry_kind(const std::string &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return host_kind::none;
    }
    return kind_of(st);
}

std::optional<std::string> resolve_confined(const std::string &folder, const std::string &canonical_base,
    const std::vector<std::u16string> &components) {
    std::string shown = folder;
    if (shown.empty() || shown.back() != '/') {
        shown += '/';
    }
    // The same place as shown, with every link already resolved and checked.
    std::string canonical = canonical_base;
    bool missing = false;
    folder_handle here;

    for (std::size_t i = 0; i < components.size(); i++) {
        const bool last = i + 1 == components.size();
        std::string name = common::ucs2_to_utf8(components[i]);

        if (!missing) {
            if (i == held_from_depth) {
                here.open(canonical);
            }
            const std::string parent = canonical == "/" ? std::string() : canonical;
            host_kind kind = here.kind(parent, name);
            if (kind == host_kind::none) {
                // Spelt differently on the host, or absent: the case-folded
                // listing of the folder tells.
                // Any kind: the lstat below tells what it is, and a file
                // in the middle simply leaves the rest missing.
                const std::string found = common::find_case_sensitive_file_name(host_path(shown),
                    guest_path(components[i]), common::file_type::invalid);
                if (!found.empty()) {
                    name = found;
                    kind = here.kind(parent, name);
                }
            }
            if (kind == host_kind::none) {
                missing = true;
            } else if (kind == host_kind::link && !last) {
                const auto target = real_path_of(parent + "/" + name);
                if (!target || !contained_in(*target, canonical_base)) {
                    return std::nullopt;
                }
                canonical = *target;
                if (i >= held_from_depth) {
                    here.open(canonical);
                }
            } else {
                canonical = parent + "/" + name;
                if (!last) {
                    // A file or another entry in the middle: what follows is
                    // looked up by whole path and found missing, as before.
                    if (kind == host_kind::dir) {
                        here.enter(name);
                    } else {
                        here.reset(-1);
                    }
                }
            }
        }
        shown += name;
        if (!last) {
            shown += '/';
        }
    }
    return shown;
}

} // namespace tavrin::vfs
