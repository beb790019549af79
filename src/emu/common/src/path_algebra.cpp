#include <common/path.h>

namespace tavrin {

namespace {

template <typename C>
constexpr C sep_of(bool guest) {
    return guest ? static_cast<C>('\\') : static_cast<C>('/');
}

template <typename C>
constexpr bool is_sep(C c) {
    return c == static_cast<C>('/') || c == static_cast<C>('\\');
}

template <typename C>
constexpr C colon() {
    return static_cast<C>(':');
}

template <typename C>
using str = std::basic_string<C>;

template <typename C>
str<C> add_path_impl(const str<C> &base, const str<C> &part, bool guest) {
    if (base.empty() && part.empty()) {
        return {};
    }
    str<C> result;
    if (base.empty()) {
        result = part;
    } else if (part.empty()) {
        result = base;
    } else {
        const bool base_ends = is_sep(base.back());
        const bool part_begins = is_sep(part.front());
        if (base_ends && part_begins) {
            // Only the run of the part's first separator goes: '/\x' keeps '\x'.
            const auto rest = part.find_first_not_of(part.front());
            result = base;
            if (rest != str<C>::npos) {
                result.append(part, rest, str<C>::npos);
            }
        } else if (!base_ends && !part_begins) {
            result = base;
            result.push_back(sep_of<C>(guest));
            result += part;
        } else {
            result = base + part;
        }
    }
    const C sep = sep_of<C>(guest);
    for (auto &c : result) {
        if (is_sep(c)) {
            c = sep;
        }
    }
    return result;
}

template <typename C>
str<C> filename_impl(const str<C> &path) {
    if (path.empty() || is_sep(path.back())) {
        return {};
    }
    for (std::size_t i = path.size(); i-- > 0;) {
        if (is_sep(path[i]) || path[i] == colon<C>()) {
            return path.substr(i + 1);
        }
    }
    return path;
}

template <typename C>
str<C> file_directory_impl(const str<C> &path) {
    const auto name = filename_impl(path);
    if (name.empty()) {
        return path;
    }
    return path.substr(0, path.size() - name.size());
}

// '//server' (or '\\server') at the start of a host path.
template <typename C>
bool is_network_start(const str<C> &path, bool guest) {
    return !guest && path.size() >= 2 && is_sep(path[0]) && path[0] == path[1];
}

template <typename C>
str<C> root_name_impl(const str<C> &path, bool guest) {
    if (path.size() < 2) {
        return {};
    }
    if (path[1] == colon<C>()) {
        return path.substr(0, 2);
    }
    if (is_network_start(path, guest)) {
        const auto p = path.find(static_cast<C>('/'), 2);
        if (p != str<C>::npos) {
            return path.substr(0, p);
        }
    }
    return {};
}

template <typename C>
str<C> root_dir_impl(const str<C> &path, bool guest) {
    if (path.size() == 1 && is_sep(path[0])) {
        return path;
    }
    if (path.size() < 2) {
        return {};
    }
    if (is_network_start(path, guest)) {
        if (path.find(static_cast<C>('/'), 2) != str<C>::npos) {
            return str<C>(1, static_cast<C>('/'));
        }
        return {};
    }
    if (path[1] == colon<C>()) {
        if (path.size() > 2 && is_sep(path[2])) {
            return path.substr(2, 1);
        }
        return {};
    }
    if (is_sep(path[0])) {
        return path.substr(0, 1);
    }
    return {};
}

template <typename C>
str<C> root_path_impl(const str<C> &path, bool guest) {
    if (path.empty()) {
        return {};
    }
    const bool second_is_colon = path.size() >= 2 && path[1] == colon<C>();
    if (is_sep(path[0]) && !second_is_colon) {
        if (path.size() >= 2 && path[1] == path[0]) {
            const auto p = path.find(sep_of<C>(guest), 2);
            if (p != str<C>::npos) {
                return path.substr(0, p);
            }
            return {};
        }
        return path.substr(0, 1);
    }
    if (!second_is_colon) {
        return {};
    }
    if (path.size() > 2 && is_sep(path[2])) {
        return path.substr(0, 3);
    }
    return path.substr(0, 2);
}

template <typename C>
str<C> relative_path_impl(const str<C> &path, bool guest) {
    return path.substr(root_path_impl(path, guest).size());
}

template <typename C>
str<C> absolute_path_impl(const str<C> &path, const str<C> &base, bool guest) {
    const bool rd = !root_dir_impl(path, guest).empty();
    const bool rn = !root_name_impl(path, guest).empty();
    if (rd && (rn || !guest)) {
        return path;
    }
    if (rd) {
        // A guest path needs a drive to be absolute: it takes the base's.
        return add_path_impl(root_name_impl(base, guest), path, guest);
    }
    if (!rn) {
        return add_path_impl(base, path, guest);
    }
    // 'C:x': the path's drive with the base's folders.
    auto result = add_path_impl(root_name_impl(path, guest), root_dir_impl(base, guest), guest);
    result = add_path_impl(result, relative_path_impl(base, guest), guest);
    return add_path_impl(result, relative_path_impl(path, guest), guest);
}

template <typename C>
str<C> path_extension_impl(const str<C> &s) {
    const auto dot = s.rfind(static_cast<C>('.'));
    if (dot == str<C>::npos) {
        return {};
    }
    return s.substr(dot);
}

template <typename C>
str<C> replace_extension_impl(const str<C> &s, const str<C> &ext) {
    const auto dot = s.rfind(static_cast<C>('.'));
    if (dot == str<C>::npos) {
        return s + ext;
    }
    return s.substr(0, dot) + ext;
}

host_path runtime_resource_root;

} // namespace

char get_separator(bool guest) {
    return sep_of<char>(guest);
}

char16_t get_separator_16(bool guest) {
    return sep_of<char16_t>(guest);
}

std::string add_path(const std::string &base, const std::string &part, bool guest) {
    return add_path_impl(base, part, guest);
}
std::u16string add_path(const std::u16string &base, const std::u16string &part, bool guest) {
    return add_path_impl(base, part, guest);
}

std::string absolute_path(const std::string &path, const std::string &base, bool guest) {
    return absolute_path_impl(path, base, guest);
}
std::u16string absolute_path(const std::u16string &path, const std::u16string &base, bool guest) {
    return absolute_path_impl(path, base, guest);
}

std::string relative_path(const std::string &path, bool guest) {
    return relative_path_impl(path, guest);
}
std::u16string relative_path(const std::u16string &path, bool guest) {
    return relative_path_impl(path, guest);
}

std::string filename(const std::string &path, bool) {
    return filename_impl(path);
}
std::u16string filename(const std::u16string &path, bool) {
    return filename_impl(path);
}

std::string file_directory(const std::string &path, bool) {
    return file_directory_impl(path);
}
std::u16string file_directory(const std::u16string &path, bool) {
    return file_directory_impl(path);
}

std::string root_name(const std::string &path, bool guest) {
    return root_name_impl(path, guest);
}
std::u16string root_name(const std::u16string &path, bool guest) {
    return root_name_impl(path, guest);
}

std::string root_dir(const std::string &path, bool guest) {
    return root_dir_impl(path, guest);
}
std::u16string root_dir(const std::u16string &path, bool guest) {
    return root_dir_impl(path, guest);
}

std::string root_path(const std::string &path, bool guest) {
    return root_path_impl(path, guest);
}
std::u16string root_path(const std::u16string &path, bool guest) {
    return root_path_impl(path, guest);
}

bool has_root_name(const std::string &path, bool guest) {
    return !root_name_impl(path, guest).empty();
}
bool has_root_name(const std::u16string &path, bool guest) {
    return !root_name_impl(path, guest).empty();
}

bool has_root_dir(const std::string &path, bool guest) {
    return !root_dir_impl(path, guest).empty();
}
bool has_root_dir(const std::u16string &path, bool guest) {
    return !root_dir_impl(path, guest).empty();
}

std::string path_extension(const std::string &s) {
    return path_extension_impl(s);
}
std::u16string path_extension(const std::u16string &s) {
    return path_extension_impl(s);
}

std::string replace_extension(const std::string &s, const std::string &ext) {
    return replace_extension_impl(s, ext);
}
std::u16string replace_extension(const std::u16string &s, const std::u16string &ext) {
    return replace_extension_impl(s, ext);
}

bool is_content_uri(const std::string &s) {
    return s.size() >= 10 && s.compare(0, 10, "content://") == 0;
}

void set_runtime_resource_root(const host_path &root) {
    runtime_resource_root = root;
}

host_path runtime_resource_path(const host_path &path) {
    const std::string &text = path.string();
    if (runtime_resource_root.empty() || text.empty() || is_sep(text[0]) || (text.size() >= 2 && text[1] == ':')) {
        return path;
    }
    std::size_t start = 0;
    while (text.size() - start >= 2 && text[start] == '.' && is_sep(text[start + 1])) {
        start++;
        while (start < text.size() && is_sep(text[start])) {
            start++;
        }
    }
    return runtime_resource_root.join(std::string_view(text).substr(start));
}

} // namespace tavrin
