/*
 * Backs guest file operations with a host stream and lists host folders as guest entries. A file
 * object opens a stream from the guest's mode bits, then reads and writes through its descriptor
 * at an offset it keeps itself. Transfers move that offset by the bytes really moved, and a short
 * read marks the end until a seek clears it. Resizing closes the stream and opens it again by host
 * path. A directory object pulls names from an iterator until one passes its filters, then
 * describes it from lstat or through the owning file system, and can hold one entry back for a
 * peek.
 */
#include "host_open.h"

#include <vfs/folder.h>
#include <vfs/physical.h>

#include <common/case_insensitive.h>
#include <common/crypt.h>
#include <common/log.h>
#include <common/time.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace tavrin {

namespace vfs {

// Read is tested before write and write before append. Read with write gives "r+", which needs an
// existing file, while write alone gives "w+", which creates or empties it. With none of the three
// bits the answer is "", which open_host_file turns into null.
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

// With no_follow the mode string is translated to open(2) flags, because O_NOFOLLOW must be part
// of the open itself. It refuses a link only as the last component; links among the parent folders
// are still followed. The caller owns the stream returned.
std::FILE *open_host_file(const host_path &path, const char *mode, bool no_follow) {
    if (!mode || !*mode) {
        return nullptr;
    }
    if (!no_follow) {
        return common::open_c_file(path, mode);
    }
    // A 'b' changes nothing here: "rb+" and "r+" both give O_RDWR without O_CREAT, so a missing
    // file fails to open.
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
    // A creating open can add a name to its folder, so the shared folder indexes are dropped
    // first, even if the file turns out to exist or the open fails.
    if (flags & O_CREAT) {
        common::invalidate_folded_directory_indexes();
    }
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) {
        return nullptr;
    }
    // On success the stream owns fd, and fclose closes both. On failure fd is still ours and has
    // to be closed here.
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

// Failure is not returned: it leaves file_ null, which the caller has to test before use. A stream
// already held is not closed here, so this belongs on a fresh object.
void physical_file::init(const guest_path &guest, const host_path &host, int mode, bool no_follow) {
    closed_ = false;
    guest_name_ = guest;
    host_name_ = host;
    mode_ = mode;
    no_follow_ = no_follow;
    adopted_ = false;
    file_ = vfs::open_host_file(host, vfs::host_mode_string(mode, false), no_follow);
    position_ = 0;
    at_end_ = false;
    if (!file_) {
        LOG_ERROR(vfs, "Can't open file: {}", host);
        return;
    }
    // A stream that cannot tell its offset, such as one on a pipe, counts from 0.
    const off_t start = ::ftello(file_);
    position_ = start < 0 ? 0 : static_cast<u64>(start);
}

// Takes ownership of fd whatever happens: the stream closes it later, or it is closed here when no
// stream can be made. Marking the file no_follow_ makes the reopening in resize refuse a link too.
void physical_file::adopt_descriptor(const guest_path &guest, const host_path &host, int mode, int fd) {
    closed_ = false;
    guest_name_ = guest;
    host_name_ = host;
    mode_ = mode;
    no_follow_ = true;
    adopted_ = true;
    // A descriptor opened without O_APPEND starts at 0.
    position_ = 0;
    at_end_ = false;
    file_ = ::fdopen(fd, vfs::host_mode_string(mode, false));
    if (!file_) {
        ::close(fd);
        LOG_ERROR(vfs, "Can't open file: {}", host);
    }
}

// A closed file only adds a warning; what makes the call fail is the null file_ that close leaves
// behind. The text in what is not printed: a null one just silences the error.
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

// Answers bytes written, not items, and 0 without a handle. A host failure part way keeps the
// bytes already written in both the answer and the position.
s64 physical_file::write_file(const void *data, u32 size, u32 count) {
    if (!check_handle("write")) {
        return 0;
    }
    const int fd = ::fileno(file_);
    // Widened before multiplying: 0x10000 items of 0x10000 bytes make 4 GiB, which would wrap to 0
    // in 32 bits.
    const u64 total = static_cast<u64>(size) * count;
    // The write bit beats append, as in host_mode_string, so a file opened with both writes at
    // position_.
    const bool append = (mode_ & open_mode_append) && !(mode_ & open_mode_write);
    const auto *bytes = static_cast<const u8 *>(data);
    u64 done = 0;
    while (done < total) {
        // At most 1 GiB is asked for in one call, which stays below the host's limit for a single
        // transfer. The loop also picks up after a partial write.
        const std::size_t step = static_cast<std::size_t>(std::min<u64>(total - done, 1u << 30));
        // An appending handle writes at the end whatever the position says.
        const ssize_t n = append ? ::write(fd, bytes + done, step)
                                 : ::pwrite(fd, bytes + done, step, static_cast<off_t>(position_ + done));
        if (n <= 0) {
            break;
        }
        done += static_cast<u64>(n);
    }
    if (append) {
        // An appending write moves the descriptor's own offset to the new end, wherever position_
        // was, so the position is taken from there. If the offset cannot be told, the bytes
        // written are added instead.
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        position_ = end < 0 ? position_ + done : static_cast<u64>(end);
    } else {
        position_ += done;
    }
    return static_cast<s64>(done);
}

// Reads with pread at position_, which leaves the descriptor's own offset alone. The answer is in
// bytes; an error and the end of the file both just stop the loop.
s64 physical_file::read_file(void *data, u32 size, u32 count) {
    if (!check_handle("read")) {
        return 0;
    }
    const int fd = ::fileno(file_);
    const u64 total = static_cast<u64>(size) * count;
    auto *bytes = static_cast<u8 *>(data);
    u64 done = 0;
    while (done < total) {
        const std::size_t step = static_cast<std::size_t>(std::min<u64>(total - done, 1u << 30));
        const ssize_t n = ::pread(fd, bytes + done, step, static_cast<off_t>(position_ + done));
        if (n <= 0) {
            break;
        }
        done += static_cast<u64>(n);
    }
    position_ += done;
    // Getting 10 of 16 bytes sets the flag. A read that stops exactly at the end of the file got
    // all it asked for and leaves it clear, so only the next read finds the end.
    at_end_ = done < total;
    return static_cast<s64>(done);
}

// A missing handle answers -1 here, unlike the 0 of read_file, so it can be told from reading
// nothing. The new position is kept even if no byte follows.
s64 physical_file::seek_and_read(u64 position, void *data, u32 size) {
    if (!check_handle("read")) {
        return -1;
    }
    position_ = position;
    at_end_ = false;
    return read_file(data, 1, size);
}

// One preadv for buffers that lie apart (guest pages), the same bytes and
// end position as a read of their total size.
s64 physical_file::seek_and_read(u64 position, std::span<const read_span> spans) {
    if (spans.size() == 1) {
        return seek_and_read(position, spans[0].data, spans[0].size);
    }
    if (!check_handle("read")) {
        return -1;
    }
    position_ = position;
    at_end_ = false;
    const int fd = ::fileno(file_);
    // Bounds the stack array and the vectors given to one call: 100 spans go as 64 and then 36.
    constexpr std::size_t batch = 64;
    iovec vectors[batch];
    u64 done = 0;
    u64 total = 0;
    bool short_read = false;
    for (std::size_t at = 0; at < spans.size() && !short_read;) {
        const std::size_t count = std::min(batch, spans.size() - at);
        u64 asked = 0;
        for (std::size_t i = 0; i < count; ++i) {
            vectors[i] = {spans[at + i].data, spans[at + i].size};
            asked += spans[at + i].size;
        }
        // Counts only the batches asked for so far. Spans after a short read are not added, but
        // the bytes missing from this batch already leave done below total.
        total += asked;
        iovec *next = vectors;
        std::size_t left = count;
        while (left > 0) {
            const ssize_t n = ::preadv(fd, next, static_cast<int>(left), static_cast<off_t>(position_ + done));
            if (n <= 0) {
                short_read = true;
                break;
            }
            done += static_cast<u64>(n);
            // Past the vectors filled, into the one part filled.
            std::size_t got = static_cast<std::size_t>(n);
            // With two vectors of 4096 bytes and n = 5000, the first is used up and got becomes
            // 904; the second then starts 904 bytes further on with 3192 left. Without this step
            // the next preadv would overwrite the bytes just read.
            while (left > 0 && got >= next->iov_len) {
                got -= next->iov_len;
                ++next;
                --left;
            }
            if (left > 0) {
                next->iov_base = static_cast<u8 *>(next->iov_base) + got;
                next->iov_len -= got;
            }
        }
        at += count;
    }
    position_ += done;
    at_end_ = done < total;
    return static_cast<s64>(done);
}

// For a file opened only to append, the position given has no effect on where the bytes land, and
// write_file sets position_ to the real end afterwards.
s64 physical_file::seek_and_write(u64 position, const void *data, u32 size) {
    if (!check_handle("write")) {
        return -1;
    }
    position_ = position;
    at_end_ = false;
    return write_file(data, 1, size);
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

// Asks the descriptor, so it holds even if the path now names another file. Bytes from write_file
// are counted at once, since they do not wait in the stream's buffer. A failure answers 0, like an
// empty file.
u64 physical_file::size() {
    if (!check_handle("size")) {
        return 0;
    }
    struct stat st {};
    if (::fstat(::fileno(file_), &st) != 0 || st.st_size < 0) {
        return 0;
    }
    return static_cast<u64>(st.st_size);
}

// Only position_ changes; the host offset is not touched, since reads and writes pass their own. A
// refused seek leaves the position and the end flag as they were.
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
    // Modes other than beg and crr count from the end. From 10, an offset of -10 gives 0 and -11
    // is refused. INT64_MIN is tested apart because negating it would overflow.
    const s64 from = mode == file_seek_mode::beg ? 0
        : mode == file_seek_mode::crr            ? static_cast<s64>(position_)
                                                 : static_cast<s64>(size());
    // Nothing before the start; past the end is allowed, as for a host seek.
    if (offset < 0 ? (offset == INT64_MIN || from < -offset) : from > INT64_MAX - offset) {
        return -1;
    }
    position_ = static_cast<u64>(from + offset);
    at_end_ = false;
    return static_cast<s64>(position_);
}

u64 physical_file::tell() {
    if (!check_handle("tell")) {
        return 0;
    }
    return position_;
}

// Clearing file_ keeps the destructor and later calls off the freed stream. A second close only
// warns and still answers true.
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

// Needs the write bit, so an append-only file is refused. The stream is closed before the host
// file is resized by path, and a fresh one is opened afterwards.
bool physical_file::resize(u64 new_size) {
    if (!(mode_ & open_mode_write)) {
        return false;
    }
    if (!file_) {
        LOG_ERROR(vfs, "File {} has no host handle open", guest_name_);
        return false;
    }
    std::fclose(file_);
    file_ = nullptr;

    const int resized = common::resize(host_name_, new_size);
    // The reopen flag matters for a file opened for write alone: "wb+" here would empty what was
    // just resized, so "rb+" is used. This runs even when the resize failed, so the object keeps a
    // usable handle. If opening fails, file_ stays null and later calls report no handle.
    file_ = vfs::open_host_file(host_name_, vfs::host_mode_string(mode_, true), no_follow_);
    if (!file_) {
        LOG_ERROR(vfs, "Can't reopen file {} after resize", host_name_);
        return false;
    }
    // The position stays where it was, even past the new end.
    return resized == 0;
}

// Concerns only the stream's buffer, which write_file goes past. Without the write bit this is a
// success with nothing done.
bool physical_file::flush() {
    if (!(mode_ & open_mode_write)) {
        return true;
    }
    if (!check_handle("flush")) {
        return false;
    }
    return std::fflush(file_) == 0;
}

// Turns false after a short read and true again after a seek or a read that gets all it asked for.
bool physical_file::valid() {
    return file_ && !at_end_;
}

u64 physical_file::last_modify_since_0ad() {
    if (adopted_ && file_) {
        // Opened relative to its folder: the file itself, not a new walk of
        // the path it was found at.
        struct stat st {};
        if (::fstat(::fileno(file_), &st) != 0) {
            // As the path look-up answers a file it cannot see.
            return ~0ULL;
        }
        // Counted as the path look-up counts it.
        return common::convert_microsecs_epoch_to_0ad(static_cast<u64>(st.st_mtim.tv_sec));
    }
    return common::get_last_modifiy_since_ad(host_name_);
}

// Unlike open_file in the file system, this follows a link and has no guest name to give. The
// object is returned even when the open failed, so the result is not null and the handle has to be
// tested.
std::unique_ptr<file> physical_file_proxy(const host_path &path, int mode) {
    auto f = std::make_unique<physical_file>();
    f->init(guest_path(), path, mode, false);
    return f;
}

// With drive_attributes set, entries are built here from the host file; without it, owner is asked
// about each one and has to outlive this object. A folder that cannot be opened lists as empty.
physical_directory::physical_directory(abstract_file_system *owner, std::optional<u32> drive_attributes,
    const host_path &host_dir, const guest_path &guest_dir, const std::string &pattern, epoc::uid_type filter,
    u32 attrib)
    : directory(attrib)
    , guest_dir_(guest_dir)
    , host_dir_(host_dir)
    , filter_(filter)
    , owner_(owner)
    , drive_attributes_(drive_attributes) {
    iterator_ = common::make_directory_iterator(host_dir, pattern);
    if (!iterator_) {
        LOG_ERROR(vfs, "Unable to open directory {}", host_dir);
    }
}

namespace {

// The first four words of a listed file, never through a link.
void read_listed_uids(const host_path &path, u64 size, entry_info &info) {
    // Set first, so that each early return leaves an entry without UIDs.
    info.uid_count = 0;
    if (size < 4) {
        return;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return;
    }
    u8 head[16];
    const ssize_t got = ::pread(fd, head, sizeof(head), 0);
    ::close(fd);
    if (got <= 0) {
        return;
    }
    // Only whole words count: a 10-byte file gives 2, and its last 2 bytes are ignored.
    info.uid_count = static_cast<int>(got / 4);
    for (int i = 0; i < info.uid_count; i++) {
        // Lowest byte first whatever the host's order: 78 56 34 12 reads as 0x12345678.
        info.uids[i] = static_cast<u32>(head[i * 4]) | (static_cast<u32>(head[i * 4 + 1]) << 8) |
                       (static_cast<u32>(head[i * 4 + 2]) << 16) | (static_cast<u32>(head[i * 4 + 3]) << 24);
    }
}

} // namespace

// Needs all four words, the fourth being the checksum of the first three; a file that fails this
// matches no filter. A zero in the filter accepts any value in that place.
bool physical_directory::uids_match(const entry_info &info) const {
    if (info.uid_count != 4) {
        return false;
    }
    u32 words[4];
    std::copy(std::begin(info.uids), std::end(info.uids), words);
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
        const host_path host = host_dir_.join(entry_.name);
        // lstat: a link as last component describes the link itself.
        struct stat st {};
        // The entry may have gone since the iterator read its name; it is skipped, and the listing
        // goes on.
        if (::lstat(host.c_str(), &st) != 0) {
            continue;
        }
        const bool is_dir = S_ISDIR(st.st_mode);
        // Flags of 0 let all kinds through. A link is neither a folder nor a regular file to
        // lstat, so these two tests do not drop it.
        if (flags != 0) {
            if (is_dir && !(flags & dir_attr_dir)) {
                continue;
            }
            if (S_ISREG(st.st_mode) && !(flags & dir_attr_file)) {
                continue;
            }
        }
        const auto guest_name = guest_path::try_from_utf8(name);
        if (!guest_name) {
            continue;
        }
        const bool any_uid = filter_.uid1 || filter_.uid2 || filter_.uid3;
        const bool uid_filtered = (flags & dir_attr_uid_match) && any_uid;
        if (!drive_attributes_) {
            auto info = owner_->get_entry_info(guest_dir_.join(*guest_name));
            if (!info) {
                continue;
            }
            if (info->type == 0 && uid_filtered) {
                // The filter reads the host copy; the entry's own UIDs come
                // from the owner's file when it is described.
                entry_info host_uids;
                read_listed_uids(host, static_cast<u64>(std::max<off_t>(st.st_size, 0)), host_uids);
                if (!uids_match(host_uids)) {
                    continue;
                }
            }
            return info;
        }
        entry_info info;
        info.type = is_dir ? 1 : 0;
        info.size = is_dir || st.st_size < 0 ? 0 : static_cast<u64>(st.st_size);
        info.last_write = common::convert_microsecs_epoch_to_0ad(static_cast<u64>(st.st_mtim.tv_sec));
        info.full_path = guest_dir_.join(*guest_name);
        info.name = info.full_path.filename();
        info.attribute = *drive_attributes_;
        // The filter needs the words even when the caller asked to skip them, so uid_filtered
        // overrides dir_attr_skip_uids.
        if (S_ISREG(st.st_mode) && (uid_filtered || !(flags & dir_attr_skip_uids))) {
            read_listed_uids(host, info.size, info);
        }
        // Folders pass whatever the UID filter says.
        if (info.type == 0 && uid_filtered && !uids_match(info)) {
            continue;
        }
        return info;
    }
}

std::optional<entry_info> physical_directory::peek_next_entry() {
    if (!peeked_) {
        // The flag is set only after the fetch: were it set before, get_next_entry would hand back
        // the old peek_info_. The end of the listing is held in the same way, as an empty entry.
        peek_info_ = get_next_entry();
        peeked_ = true;
    }
    return peek_info_;
}

} // namespace tavrin
