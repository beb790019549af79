#include "host_output.h"

#include <common/case_insensitive.h>
#include <common/cvt.h>
#include <common/foldertree.h>
#include <common/log.h>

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

std::optional<host_path> child_path(const host_path &folder, std::u16string_view name) {
    if (!is_safe_entry_name(name)) {
        return std::nullopt;
    }
    const auto utf8 = host_path::try_from_utf16(name);
    if (!utf8) {
        return std::nullopt;
    }
    std::string base = folder.string();
    if (base.empty() || base.back() != '/') {
        base += '/';
    }
    // An existing entry spelt differently is reused, so a ROM's "Sys" and a
    // partition's "sys" end up in one folder.
    const host_path resolved = folder.resolve_guest(guest_path(std::u16string(name)));
    const std::string &text = resolved.string();
    if (text.size() <= base.size() || text.compare(0, base.size(), base) != 0 ||
        text.find('/', base.size()) != std::string::npos) {
        return host_path(base + utf8->string());
    }
    return resolved;
}

bool make_folder(const host_path &folder) {
    common::create_directories(folder);
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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
    }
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
