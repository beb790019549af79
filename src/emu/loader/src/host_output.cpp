#include "host_output.h"

#include <common/case_insensitive.h>
#include <common/cvt.h>
#include <common/fileutils.h>
#include <common/foldertree.h>
#include <common/log.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrin::loader::detail {

bool is_safe_entry_name(std::u16string_view name) {
    if (name.empty() || name == u"." || name == u"..") {
        return false;
    }
    for (const char16_t c : name) {
        if (c < 0x20 || c == 0x7F || c == u'/' || c == u'\\' || c == u':') {
            return false;
        }
    }
    return true;
}

std::string printable(std::u16string_view name) {
    return common::ucs2_to_utf8(std::u16string(name));
}

output_names::listing &output_names::listing_of(const host_path &folder) {
    const auto [at, added] = folders_.try_emplace(folder.string());
    if (added) {
        auto it = common::make_directory_iterator(folder, "");
        common::dir_entry entry;
        while (it && it->is_valid() && it->next_entry(entry) == 0) {
            const std::string &name = entry.name.string();
            // A host name that is no valid UTF-8 cannot be named by the image.
            if (const auto key = guest_path::try_from_utf8(name)) {
                at->second.names.insert(name);
                at->second.by_key.try_emplace(key->key(), name);
            }
        }
    }
    return at->second;
}

std::optional<host_path> output_names::child(const host_path &folder, std::u16string_view name) {
    if (!is_safe_entry_name(name)) {
        return std::nullopt;
    }
    const auto utf8 = host_path::try_from_utf16(name);
    if (!utf8) {
        return std::nullopt;
    }
    std::string path = folder.string();
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    listing &names = listing_of(folder);
    std::string spelt = utf8->string();
    // The exact spelling first, as the host would find it; then any other.
    if (!names.names.contains(spelt)) {
        const auto [found, added] = names.by_key.try_emplace(guest_path::make_lookup_key(name), spelt);
        if (added) {
            names.names.insert(spelt);
        } else {
            spelt = found->second;
        }
    }
    return host_path(path + spelt);
}

bool make_folder(const host_path &folder, output_names &names) {
    // An extraction's folder mostly lies in one it has just made: one mkdir
    // then, instead of a look at every folder above it.
    common::invalidate_folded_directory_indexes();
    const bool made = ::mkdir(folder.c_str(), 0775) == 0;
    if (!made && errno == ENOENT) {
        common::create_directories(folder);
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    if (made) {
        names.made_empty(folder);
    }
    return true;
}

void output_names::made_empty(const host_path &folder) {
    folders_.try_emplace(folder.string());
}

std::FILE *create_output_file(const host_path &path) {
    common::invalidate_folded_directory_indexes();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE *f = ::fdopen(fd, "wb");
    if (!f) {
        ::close(fd);
        return nullptr;
    }
    // Every writer hands over pieces of up to copy_piece_size: stdio's own
    // buffer would only split each into two writes (and ask the file's
    // block size first).
    std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

} // namespace tavrin::loader::detail

namespace tavrin::loader {

bool output_budget::take(u64 bytes, std::string_view what) {
    if (bytes > left_) {
        LOG_ERROR(loader, "Extracting {} would write more than the image can hold; the extraction stops", what);
        left_ = 0;
        return false;
    }
    left_ -= bytes;
    return true;
}

} // namespace tavrin::loader
