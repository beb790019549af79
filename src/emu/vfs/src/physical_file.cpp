#include "host_open.h"

#include <vfs/physical.h>

#include <common/case_insensitive.h>
#include <common/crypt.h>
#include <common/log.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace tavrin {

namespace vfs {

const char *host_mode_string(int mode, bool reopen) {
    const bool binary = mode & open_mode_binary;
    const bool read = mode & open_mode_read;
    const bool write = mode & open_mode_write;
    const bool append = mode & open_mode_append;
    if (read) {
        if (write) {
            return binary ? "rb+" : "r+";
        }
        return binary ? "rb" : "r";
    }
    if (write) {
        // Reopening after a resize must not truncate again.
        if (reopen) {
            return binary ? "rb+" : "r+";
        }
        return binary ? "wb+" : "w+";
    }
    if (append) {
        return binary ? "ab+" : "a";
    }
    return "";
}

std::FILE *open_host_file(const host_path &path, const char *mode, bool no_follow) {
    if (!mode || !*mode) {
        return nullptr;
    }
    if (!no_follow) {
        return common::open_c_file(path, mode);
    }
    const bool plus = std::strchr(mode, '+') != nullptr;
    int flags = O_CLOEXEC | O_NOFOLLOW;
    switch (mode[0]) {
    case 'r':
        flags |= plus ? O_RDWR : O_RDONLY;
        break;
    case 'w':
        flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
        break;
    case 'a':
        flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
        break;
    default:
        return nullptr;
    }
    if (flags & O_CREAT) {
        common::invalidate_folded_directory_indexes();
    }
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE *handle = ::fdopen(fd, mode);
    if (!handle) {
        ::close(fd);
    }
    return handle;
}

} // namespace vfs

physical_file::~physical_file() {
    if (file_ && !closed_) {
        std::fclose(file_);
    }
}

void physical_file::init(const guest_path &guest, const host_path &host, int mode, bool no_follow) {
    closed_ = false;
    guest_name_ = guest;
    host_name_ = host;
    mode_ = mode;
    no_follow_ = no_follow;
    file_ = vfs::open_host_file(host, vfs::host_mode_string(mode, false), no_follow);
    if (!file_) {
        LOG_ERROR(vfs, "Can't open file: {}", host);
    }
}

bool physical_file::check_handle(const char *what) {
    if (closed_) {
        LOG_WARN(vfs, "File {} closed but operation still continues", guest_name_);
    }
    if (!file_) {
        if (what) {
            LOG_ERROR(vfs, "File {} has no host handle open", guest_name_);
        }
        return false;
    }
    return true;
}

s64 physical_file::write_file(const void *data, u32 size, u32 count) {
    if (!check_handle("write")) {
        return 0;
    }
    const u64 total = static_cast<u64>(size) * count;
    return static_cast<s64>(std::fwrite(data, 1, total, file_));
}

s64 physical_file::read_file(void *data, u32 size, u32 count) {
    if (!check_handle("read")) {
        return 0;
    }
    const u64 total = static_cast<u64>(size) * count;
    return static_cast<s64>(std::fread(data, 1, total, file_));
}

int physical_file::file_mode() const {
    return mode_;
}

guest_path physical_file::file_name() const {
    if (closed_) {
        LOG_WARN(vfs, "File {} closed but operation still continues", guest_name_);
    }
    return guest_name_;
}

u64 physical_file::size() {
    if (!check_handle("size")) {
        return 0;
    }
    const off_t here = ::ftello(file_);
    ::fseeko(file_, 0, SEEK_END);
    const off_t end = ::ftello(file_);
    ::fseeko(file_, here, SEEK_SET);
    return end < 0 ? 0 : static_cast<u64>(end);
}

s64 physical_file::seek(s64 offset, file_seek_mode mode) {
    if (mode == file_seek_mode::address) {
        return -1;
    }
    if (mode == file_seek_mode::beg && offset < 0) {
        LOG_ERROR(vfs, "Attempting to seek set with negative offset ({})", offset);
        return -1;
    }
    if (!check_handle("seek")) {
        return -1;
    }
    const int origin = mode == file_seek_mode::beg ? SEEK_SET : (mode == file_seek_mode::crr ? SEEK_CUR : SEEK_END);
    if (::fseeko(file_, static_cast<off_t>(offset), origin) != 0) {
        return -1;
    }
    return static_cast<s64>(::ftello(file_));
}

u64 physical_file::tell() {
    if (!check_handle("tell")) {
        return 0;
    }
    const off_t here = ::ftello(file_);
    return here < 0 ? 0 : static_cast<u64>(here);
}

bool physical_file::close() {
    if (closed_) {
        LOG_WARN(vfs, "File {} closed but operation still continues", guest_name_);
    }
    if (file_ && !closed_) {
        std::fclose(file_);
    }
    file_ = nullptr;
    closed_ = true;
    return true;
}

std::string physical_file::get_error_descriptor() {
    return "no";
}

bool physical_file::is_in_rom() const {
    return false;
}

address physical_file::rom_address() const {
    return 0;
}

bool physical_file::resize(u64 new_size) {
    if (!(mode_ & open_mode_write)) {
        return false;
    }
    if (!file_) {
        LOG_ERROR(vfs, "File {} has no host handle open", guest_name_);
        return false;
    }
    const u64 position = tell();
    std::fclose(file_);
    file_ = nullptr;

    const int resized = common::resize(host_name_, new_size);
    file_ = vfs::open_host_file(host_name_, vfs::host_mode_string(mode_, true), no_follow_);
    if (!file_) {
        LOG_ERROR(vfs, "Can't reopen file {} after resize", host_name_);
        return false;
    }
    ::fseeko(file_, static_cast<off_t>(position), SEEK_SET);
    return resized == 0;
}

bool physical_file::flush() {
    if (!(mode_ & open_mode_write)) {
        return true;
    }
    if (!check_handle("flush")) {
        return false;
    }
    return std::fflush(file_) == 0;
}

bool physical_file::valid() {
    return file_ && !std::feof(file_);
}

u64 physical_file::last_modify_since_0ad() {
    return common::get_last_modifiy_since_ad(host_name_);
}

std::unique_ptr<file> physical_file_proxy(const host_path &path, int mode) {
    auto f = std::make_unique<physical_file>();
    f->init(guest_path(), path, mode, false);
    return f;
}

physical_directory::physical_directory(abstract_file_system *owner, const host_path &host_dir,
    const guest_path &guest_dir, const std::string &pattern, epoc::uid_type filter, u32 attrib)
    : directory(attrib)
    , guest_dir_(guest_dir)
    , host_dir_(host_dir)
    , filter_(filter)
    , owner_(owner) {
    iterator_ = common::make_directory_iterator(host_dir, pattern);
    if (!iterator_) {
        LOG_ERROR(vfs, "Unable to open directory {}", host_dir);
        return;
    }
    iterator_->detail = true;
}

bool physical_directory::uids_match(const host_path &file_path) const {
    std::FILE *handle = vfs::open_host_file(file_path, "rb", true);
    if (!handle) {
        return false;
    }
    u8 head[16];
    const std::size_t got = std::fread(head, 1, sizeof(head), handle);
    std::fclose(handle);
    if (got != sizeof(head)) {
        return false;
    }
    u32 words[4];
    for (int i = 0; i < 4; i++) {
        words[i] = static_cast<u32>(head[i * 4]) | (static_cast<u32>(head[i * 4 + 1]) << 8) |
                   (static_cast<u32>(head[i * 4 + 2]) << 16) | (static_cast<u32>(head[i * 4 + 3]) << 24);
    }
    if (crypt::calculate_checked_uid_checksum(words) != words[3]) {
        return false;
    }
    return (filter_.uid1 == 0 || filter_.uid1 == words[0]) && (filter_.uid2 == 0 || filter_.uid2 == words[1]) &&
           (filter_.uid3 == 0 || filter_.uid3 == words[2]);
}

std::optional<entry_info> physical_directory::get_next_entry() {
    if (peeked_) {
        peeked_ = false;
        return peek_info_;
    }
    while (true) {
        if (!iterator_ || !iterator_->is_valid() || iterator_->next_entry(entry_) != 0) {
            return std::nullopt;
        }
        const std::string &name = entry_.name.string();
        if (name == "." || name == "..") {
            continue;
        }
        if (flags != 0) {
            if (entry_.type == common::file_type::directory && !(flags & dir_attr_dir)) {
                continue;
            }
            if (entry_.type == common::file_type::regular && !(flags & dir_attr_file)) {
                continue;
            }
        }
        const auto guest_name = guest_path::try_from_utf8(name);
        if (!guest_name) {
            continue;
        }
        auto info = owner_->get_entry_info(guest_dir_.join(*guest_name));
        if (!info) {
            continue;
        }
        const bool any_uid = filter_.uid1 || filter_.uid2 || filter_.uid3;
        if (info->type == 0 && (flags & dir_attr_uid_match) && any_uid && !uids_match(host_dir_.join(entry_.name))) {
            continue;
        }
        return info;
    }
}

std::optional<entry_info> physical_directory::peek_next_entry() {
    if (!peeked_) {
        peek_info_ = get_next_entry();
        peeked_ = true;
    }
    return peek_info_;
}

} // namespace tavrin
