// Folders kept open for scans (see the header). Any thread: a folder only
// holds its descriptor, which openat shares safely.
#include <vfs/folder.h>

#include "mapping.h"

#include <vfs/physical.h>
#include <vfs/vfs.h>

#include <common/cvt.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace tavrin {

namespace {

// Where an open descriptor really is, whatever was renamed or linked since.
std::optional<std::string> descriptor_path(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof(buffer));
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof(buffer)) {
        return std::nullopt;
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}

} // namespace

confined_folder::confined_folder(int fd, std::string host_dir)
    : fd_(fd)
    , host_dir_(std::move(host_dir)) {}

confined_folder::~confined_folder() {
    ::close(fd_);
}

std::unique_ptr<file> confined_folder::open_for_read(const guest_path &full, const std::u16string &name) const {
    const std::string name8 = common::ucs2_to_utf8(name);
    if (!vfs::is_plain_name(name8)) {
        return nullptr;
    }
    const int fd = ::openat(fd_, name8.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return nullptr;
    }
    // A folder opens for reading on the host, never as a guest file.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    auto f = std::make_unique<physical_file>();
    f->adopt_descriptor(full, host_path(host_dir_ + name8), open_mode_read | open_mode_binary, fd);
    if (!f->opened()) {
        return nullptr;
    }
    return f;
}

std::unique_ptr<confined_folder> open_confined_folder(io_system &io, const guest_path &dir) {
    const auto &text = dir.text();
    if (text.size() < 2 || text[1] != u':') {
        return nullptr;
    }
    const drive_number drv = char16_to_drive(text[0]);
    if (drv < drive_a || drv >= drive_count) {
        return nullptr;
    }
    const auto entry = io.get_drive_entry(drv);
    if (!entry || entry->media_type != drive_media::physical || entry->real_path.empty()) {
        return nullptr;
    }
    // The same confined walk a path through the folder takes.
    const auto host = io.get_raw_path(dir);
    const auto base = vfs::real_path_of(entry->real_path.string());
    if (!host || !base) {
        return nullptr;
    }
    const int fd = ::open(host->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    // Checked on what was opened: a link swapped in meanwhile cannot lead out.
    const auto opened = descriptor_path(fd);
    if (!opened || !vfs::contained_in(*opened, *base)) {
        ::close(fd);
        return nullptr;
    }
    std::string host_dir = host->string();
    if (host_dir.empty() || host_dir.back() != '/') {
        host_dir += '/';
    }
    return std::make_unique<confined_folder>(fd, std::move(host_dir));
}

} // namespace tavrin
