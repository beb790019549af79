#include "mapping.h"

#include <vfs/guest_name.h>

#include <common/case_insensitive.h>
#include <common/cvt.h>
#include <common/path.h>
#include <common/sanitizers.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// The next name from pos on, past separators: where it starts and ends,
// whether it holds ':' or NUL, and whether it is "." (1) or ".." (2); and
// how many names a path holds at most. Scans of every unit of a path, which
// a deep one makes long: outside the fuzzers' coverage, which counts each
// unit's comparisons at several times the scan's own cost.
struct name_span {
    std::size_t start = 0;
    std::size_t end = 0;
    bool bad = false;
    int dots = 0;
};

TAVRIN_NO_COVERAGE name_span next_name(std::u16string_view text, std::size_t pos) {
    const char16_t *units = text.data();
    const std::size_t size = text.size();
    while (pos < size && (units[pos] == u'\\' || units[pos] == u'/')) {
        pos++;
    }
    name_span name;
    name.start = pos;
    for (; pos < size; pos++) {
        const char16_t c = units[pos];
        if (c == u'\\' || c == u'/') {
            break;
        }
        name.bad = name.bad || c == u':' || c == u'\0';
    }
    name.end = pos;
    const std::size_t length = name.end - name.start;
    if (length >= 1 && length <= 2 && units[name.start] == u'.' && units[name.end - 1] == u'.') {
        name.dots = static_cast<int>(length);
    }
    return name;
}

TAVRIN_NO_COVERAGE std::size_t most_names(std::u16string_view text) {
    std::size_t n = 1;
    for (const char16_t c : text) {
        n += c == u'\\' || c == u'/';
    }
    return n;
}

bool same_name(std::u16string_view a, std::u16string_view b) {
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
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    host_kind kind(std::string_view parent, const std::string &name) const {
        if (fd_ < 0) {
            std::string whole(parent);
            whole += '/';
            whole += name;
            return host_entry_kind(whole);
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

// How many first components the memo's walk shares, spelt alike.
TAVRIN_NO_COVERAGE std::size_t shared_names(const walk_memo &memo, const std::vector<std::u16string_view> &components) {
    std::size_t n = 0;
    std::size_t at = 0;
    while (n < components.size() && n < memo.depth()) {
        const std::u16string_view name = components[n];
        if (memo.name_end[n] - at != name.size()) {
            break;
        }
        const char16_t *mine = memo.names.data() + at;
        const char16_t *theirs = name.data();
        std::size_t i = 0;
        while (i < name.size() && mine[i] == theirs[i]) {
            i++;
        }
        if (i != name.size()) {
            break;
        }
        at = memo.name_end[n] + 1;
        n++;
    }
    return n;
}

// Puts a walk where the memo's stood after its first `depth` names, and
// answers the depth it stands at: less when the memo cannot say (a link
// that was a last name, a place a later link moved, a folder that no
// longer opens), 0 for the drive folder.
std::size_t resume(const walk_memo &memo, std::size_t depth, std::string &shown, std::string &canonical, bool &missing,
    folder_handle &here, std::size_t &here_depth) {
    using step = walk_memo::step;
    while (depth > 0 && memo.steps[depth - 1] == step::link) {
        depth--;
    }
    if (depth == 0) {
        return 0;
    }
    const std::size_t last = depth - 1;
    const step at = memo.steps[last];
    if (at == step::missing) {
        missing = true;
    } else {
        if (memo.canonical_end[last] == std::string::npos) {
            return 0;
        }
        canonical.assign(memo.canonical, 0, memo.canonical_end[last]);
        if (at == step::folder && depth > held_from_depth) {
            if (memo.held >= 0 && memo.held_depth == last) {
                here.reset(::fcntl(memo.held, F_DUPFD_CLOEXEC, 0));
            } else {
                here.open(canonical);
            }
            if (here.get() < 0) {
                canonical = memo.canonical_base;
                return 0;
            }
            here_depth = last;
        }
    }
    shown.assign(memo.shown, 0, memo.shown_end[last]);
    shown += '/';
    return depth;
}

} // namespace

walk_memo::~walk_memo() {
    forget();
}

void walk_memo::forget() {
    if (held >= 0) {
        ::close(held);
    }
    held = -1;
    held_depth = 0;
    folder.clear();
    canonical_base.clear();
    names.clear();
    name_end.clear();
    shown.clear();
    shown_end.clear();
    canonical.clear();
    canonical_end.clear();
    steps.clear();
}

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

    result.components.reserve(most_names(text));
    std::size_t pos = 2;
    while (pos < text.size()) {
        const name_span name = next_name(text, pos);
        if (name.start >= text.size()) {
            break;
        }
        pos = name.end;
        if (name.dots == 1) {
            continue;
        }
        if (name.dots == 2) {
            if (result.components.empty()) {
                return std::nullopt;
            }
            result.components.pop_back();
            continue;
        }
        if (name.bad) {
            return std::nullopt;
        }
        result.components.emplace_back(text.data() + name.start, name.end - name.start);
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

namespace {

template <typename Name>
bool rewrite_names(std::vector<Name> &components) {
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

} // namespace

bool rewrite_system_folders(std::vector<std::u16string_view> &components) {
    return rewrite_names(components);
}

bool rewrite_system_folders(std::vector<std::u16string> &components) {
    return rewrite_names(components);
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
    const std::vector<std::u16string_view> &components, walk_memo *memo) {
    using step = walk_memo::step;
    std::string shown = folder;
    if (shown.empty() || shown.back() != '/') {
        shown += '/';
    }
    if (components.empty()) {
        return shown;
    }
    // The same place as shown, with every link already resolved and checked.
    std::string canonical = canonical_base;
    bool missing = false;
    folder_handle here;
    // Whose folder `here` holds: the name at this index, or the drive folder.
    constexpr std::size_t drive_folder = std::string::npos;
    std::size_t here_depth = drive_folder;
    std::size_t start = 0;

    if (memo) {
        if (memo->folder != folder || memo->canonical_base != canonical_base) {
            memo->forget();
            memo->folder = folder;
            memo->canonical_base = canonical_base;
        }
        const std::size_t shared = shared_names(*memo, components);
        if (shared == components.size()) {
            // A place the last walk went through, spelt as it found it.
            return memo->shown.substr(0, memo->shown_end[shared - 1]);
        }
        start = resume(*memo, shared, shown, canonical, missing, here, here_depth);
        memo->names.resize(start > 0 ? memo->name_end[start - 1] + 1 : 0);
        memo->name_end.resize(start);
        memo->shown_end.resize(start);
        memo->canonical_end.resize(start);
        memo->steps.resize(start);
    }

    for (std::size_t i = start; i < components.size(); i++) {
        const bool last = i + 1 == components.size();
        const std::u16string guest_name(components[i]);
        std::string name = common::ucs2_to_utf8(guest_name);
        step took = step::missing;

        if (!missing) {
            if (i == held_from_depth) {
                here.open(canonical);
                here_depth = i - 1;
            }
            const std::string_view parent = canonical == "/" ? std::string_view() : std::string_view(canonical);
            host_kind kind = here.kind(parent, name);
            if (kind == host_kind::none) {
                // Spelt differently on the host, or absent: the case-folded
                // listing of the folder tells.
                // Any kind: the lstat below tells what it is, and a file
                // in the middle simply leaves the rest missing.
                const std::string found = common::find_case_sensitive_file_name(host_path(shown),
                    guest_path(guest_name), common::file_type::invalid);
                if (!found.empty()) {
                    name = found;
                    kind = here.kind(parent, name);
                }
            }
            if (kind == host_kind::none) {
                missing = true;
            } else if (kind == host_kind::link && !last) {
                std::string through(parent);
                through += '/';
                through += name;
                const auto target = real_path_of(through);
                if (!target || !contained_in(*target, canonical_base)) {
                    if (memo) {
                        memo->forget();
                    }
                    return std::nullopt;
                }
                canonical = *target;
                if (i >= held_from_depth) {
                    here.open(canonical);
                    here_depth = i;
                }
                took = step::folder;
                if (memo) {
                    // Elsewhere now: the places before it are no part of this one.
                    std::fill(memo->canonical_end.begin(), memo->canonical_end.end(), std::string::npos);
                }
            } else {
                if (canonical == "/") {
                    canonical.clear();
                }
                canonical += '/';
                canonical += name;
                took = kind == host_kind::dir ? step::folder : step::other;
                if (kind == host_kind::link) {
                    took = step::link;
                } else if (!last || (memo && kind == host_kind::dir)) {
                    // A file or another entry in the middle: what follows is
                    // looked up by whole path and found missing, as before.
                    // A folder that ends the path is held for the next walk,
                    // which may go on into it.
                    if (kind == host_kind::dir) {
                        here.enter(name);
                        here_depth = i;
                    } else {
                        here.reset(-1);
                    }
                }
            }
        }
        shown += name;
        if (memo) {
            memo->names += components[i];
            memo->names += u'\\';
            memo->name_end.push_back(memo->names.size() - 1);
            memo->shown_end.push_back(shown.size());
            memo->canonical_end.push_back(missing ? std::string::npos : canonical.size());
            memo->steps.push_back(took);
        }
        if (!last) {
            shown += '/';
        }
    }
    if (memo) {
        memo->shown = shown;
        memo->canonical = canonical;
        if (memo->held >= 0) {
            ::close(memo->held);
        }
        memo->held_depth = here_depth;
        memo->held = here.get() >= 0 && here_depth != drive_folder ? here.release() : -1;
    }
    return shown;
}

} // namespace tavrin::vfs
