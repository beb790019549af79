#include <common/case_insensitive.h>
#include <common/cvt.h>

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <vector>

namespace tavrin::common {

namespace {

std::mutex folded_index_lock;
std::map<host_path, folded_directory_index> folded_indexes;

std::mutex probe_lock;
std::map<std::string, bool> probe_cache;

u64 modification_stamp(const host_path &dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        return 0;
    }
    return static_cast<u64>(st.st_mtim.tv_sec) * 1000000000ULL + static_cast<u64>(st.st_mtim.tv_nsec);
}

// Linux has no per-volume query; its volumes count as case-sensitive.
bool host_volume_is_case_sensitive(const std::string &path) {
#ifdef _PC_CASE_SENSITIVE
    const long answer = ::pathconf(path.c_str(), _PC_CASE_SENSITIVE);
    return answer != 0; // -1: cannot tell, taken as case-sensitive
#else
    (void)path;
    return true;
#endif
}

std::string strip_trailing_separators(std::string text, bool keep_one) {
    while (!text.empty() && is_separator(text.back()) && !(keep_one && text.size() == 1)) {
        text.pop_back();
    }
    return text;
}

folded_directory_index build_index(const host_path &dir, u64 stamp) {
    folded_directory_index index;
    index.stamp = stamp;
    auto it = make_directory_iterator(dir, "");
    dir_entry entry;
    while (it->is_valid() && it->next_entry(entry) == 0) {
        // A host name that is no valid UTF-8 cannot be named by the guest.
        auto key = guest_path::try_from_utf8(entry.name.string());
        if (key) {
            index.names.emplace(std::move(*key), entry.name);
        }
    }
    return index;
}

// The guest path's components with "." dropped and ".." taking back the one
// before it, never going above the start; whether a separator ended it.
std::u16string contained_guest_text(const std::u16string &text) {
    std::vector<std::u16string> parts;
    bool trailing = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (is_separator(text[pos])) {
            pos++;
            continue;
        }
        std::size_t end = pos;
        while (end < text.size() && !is_separator(text[end])) {
            end++;
        }
        std::u16string part = text.substr(pos, end - pos);
        pos = end;
        if (part == u"." || part == u"..") {
            if (part == u".." && !parts.empty()) {
                parts.pop_back();
            }
            trailing = true;
            continue;
        }
        parts.push_back(std::move(part));
        trailing = false;
    }
    if (!text.empty() && is_separator(text.back())) {
        trailing = true;
    }
    std::u16string result;
    for (std::size_t i = 0; i < parts.size(); i++) {
        if (i) {
            result.push_back(u'\\');
        }
        result += parts[i];
    }
    if (trailing && !parts.empty()) {
        result.push_back(u'\\');
    }
    return result;
}

} // namespace

void invalidate_folded_directory_indexes() {
    const std::lock_guard<std::mutex> guard(folded_index_lock);
    folded_indexes.clear();
}

std::string find_case_sensitive_file_name(const host_path &dir, const guest_path &name, file_type wanted) {
    const bool content = dir.is_content_uri();
    const u64 stamp = content ? 0 : modification_stamp(dir);

    const std::lock_guard<std::mutex> guard(folded_index_lock);
    auto found_index = folded_indexes.find(dir);
    if (content || found_index == folded_indexes.end() || found_index->second.stamp != stamp) {
        found_index = folded_indexes.insert_or_assign(dir, build_index(dir, stamp)).first;
    }

    const auto &names = found_index->second.names;
    const auto hit = names.find(name);
    if (hit == names.end()) {
        return {};
    }
    if (wanted != file_type::invalid) {
        const bool directory = is_dir(dir.join(hit->second));
        if (directory != (wanted == file_type::directory)) {
            return {};
        }
    }
    return hit->second.string();
}

bool is_path_case_insensitive(const host_path &path) {
    std::string p = path.string();
    while (!p.empty() && !exists(host_path(p))) {
        const std::string parent = tavrin::file_directory(strip_trailing_separators(p, false));
        if (parent == p) {
            break;
        }
        p = parent;
    }
    p = strip_trailing_separators(p, true);
    if (p.empty() || !exists(host_path(p))) {
        return false;
    }

    const std::lock_guard<std::mutex> guard(probe_lock);
    const auto cached = probe_cache.find(p);
    if (cached != probe_cache.end()) {
        return cached->second;
    }
    const bool insensitive = !host_volume_is_case_sensitive(p);
    probe_cache.emplace(p, insensitive);
    return insensitive;
}

host_path resolve_case_insensitive_path(const host_path &base, const guest_path &path) {
    if (has_root_name(path.text(), true)) {
        throw std::invalid_argument("guest mapping requires a path without a drive");
    }
    // The guest path must not climb out of base.
    const std::u16string text = contained_guest_text(path.text());

    if (!exists(base)) {
        return base.join(std::string_view(ucs2_to_utf8(text)));
    }

    const bool content = base.is_content_uri();
    const bool search_first = content || is_path_case_insensitive(base);
    host_path current = base;
    if (!content && !current.empty() && !is_separator(current.string().back())) {
        current += "/";
    }

    std::size_t pos = 0;
    while (true) {
        while (pos < text.size() && is_separator(text[pos])) {
            pos++;
        }
        if (pos >= text.size()) {
            break;
        }
        std::size_t end = pos;
        while (end < text.size() && !is_separator(text[end])) {
            end++;
        }
        const std::u16string component = text.substr(pos, end - pos);
        const bool more = end < text.size();

        if (component.find_first_of(u"*?") != std::u16string::npos) {
            // Wildcards are left for a directory iterator to match.
            return current.join(std::string_view(ucs2_to_utf8(text.substr(pos))));
        }

        const std::string component8 = ucs2_to_utf8(component);
        const host_path plain = current.join(std::string_view(component8));
        if (!search_first && exists(plain)) {
            current = plain;
        } else {
            const std::string found = find_case_sensitive_file_name(current, guest_path(component),
                                                                    more ? file_type::directory : file_type::invalid);
            current = current.join(std::string_view(found.empty() ? component8 : found));
        }
        if (!content && more) {
            current += "/";
        }
        pos = end;
    }
    return current;
}

} // namespace tavrin::common
