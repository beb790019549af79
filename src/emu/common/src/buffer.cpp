#include <common/buffer.h>
#include <common/fileutils.h>
#include <common/path.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include <sys/stat.h>
#include <sys/types.h>

namespace tavrin::common {

namespace {

int to_whence(seek_where where) {
    switch (where) {
    case seek_where::cur:
        return SEEK_CUR;
    case seek_where::end:
        return SEEK_END;
    case seek_where::beg:
    default:
        return SEEK_SET;
    }
}

std::ios_base::seekdir to_seekdir(seek_where where) {
    switch (where) {
    case seek_where::cur:
        return std::ios_base::cur;
    case seek_where::end:
        return std::ios_base::end;
    case seek_where::beg:
    default:
        return std::ios_base::beg;
    }
}

u64 handle_tell(std::FILE *f) {
    if (!f) {
        return 0;
    }
    const off_t pos = ftello(f);
    return pos < 0 ? 0 : static_cast<u64>(pos);
}

void handle_seek(std::FILE *f, s64 offset, seek_where where) {
    if (f) {
        fseeko(f, static_cast<off_t>(offset), to_whence(where));
    }
}

// Leaves the file's position where it was.
u64 handle_size(std::FILE *f) {
    if (!f) {
        return 0;
    }
    const off_t saved = ftello(f);
    fseeko(f, 0, SEEK_END);
    const off_t end = ftello(f);
    fseeko(f, saved < 0 ? 0 : saved, SEEK_SET);
    return end < 0 ? 0 : static_cast<u64>(end);
}

} // namespace

bool wo_stream::write_text(const std::string &text) {
    write(text.data(), static_cast<std::uint32_t>(text.size()));
    return valid();
}

// Reading file stream.

ro_std_file_stream::ro_std_file_stream(const host_path &path)
    : fi_(open_c_file(path, "rb")) {
}

ro_std_file_stream::~ro_std_file_stream() {
    if (fi_) {
        std::fclose(fi_);
    }
}

void ro_std_file_stream::seek(s64 offset, seek_where where) {
    handle_seek(fi_, offset, where);
}

bool ro_std_file_stream::valid() {
    return fi_ != nullptr;
}

u64 ro_std_file_stream::left() {
    const u64 total = size();
    const u64 pos = tell();
    // A position sought past the end leaves nothing, not a wrapped count.
    return pos < total ? total - pos : 0;
}

u64 ro_std_file_stream::tell() {
    return handle_tell(fi_);
}

u64 ro_std_file_stream::size() {
    // A reader holds no unwritten bytes, so the host's size is the file's;
    // seeking to the end and back would also drop what stdio had read ahead.
    struct stat st {};
    if (fi_ && ::fstat(fileno(fi_), &st) == 0 && S_ISREG(st.st_mode)) {
        return static_cast<u64>(st.st_size);
    }
    return handle_size(fi_);
}

u64 ro_std_file_stream::read(void *buffer, u64 size) {
    if (!fi_ || size == 0) {
        return 0;
    }
    return std::fread(buffer, 1, static_cast<std::size_t>(size), fi_);
}

// Writing file stream.

wo_std_file_stream::wo_std_file_stream(const host_path &path)
    : fi_(open_c_file(path, "wb")) {
}

wo_std_file_stream::~wo_std_file_stream() {
    if (fi_) {
        std::fclose(fi_);
    }
}

void wo_std_file_stream::seek(s64 offset, seek_where where) {
    handle_seek(fi_, offset, where);
}

bool wo_std_file_stream::valid() {
    return fi_ != nullptr;
}

u64 wo_std_file_stream::left() {
    return 0xFFFFFFFFULL;
}

u64 wo_std_file_stream::tell() {
    return handle_tell(fi_);
}

u64 wo_std_file_stream::size() {
    return handle_size(fi_);
}

u64 wo_std_file_stream::write(const void *data, u64 size) {
    if (!fi_) {
        return 0;
    }
    // What fwrite took is what the position moves by; asking the position
    // before and after cost two seeks of the host file per write.
    return std::fwrite(data, 1, static_cast<std::size_t>(size), fi_);
}

bool wo_std_file_stream::write_text(const std::string &text) {
    if (!fi_) {
        return false;
    }
    std::fwrite(text.data(), 1, text.size(), fi_);
    return true;
}

// Streams over caller memory. Seeks are not bounds-checked; a position
// outside the buffer (a negative one wraps to a huge value) leaves nothing
// to read or write.

buffer_stream_base::buffer_stream_base(std::uint8_t *data, u64 size)
    : beg_(data)
    , size_(size) {
}

void buffer_stream_base::do_seek(s64 offset, seek_where where) {
    const u64 off = static_cast<u64>(offset);
    switch (where) {
    case seek_where::beg:
        crr_pos_ = off;
        break;
    case seek_where::cur:
        crr_pos_ += off;
        break;
    case seek_where::end:
        crr_pos_ = size_ + off;
        break;
    default:
        break;
    }
}

bool buffer_stream_base::do_valid() const {
    return crr_pos_ < size_;
}

u64 buffer_stream_base::do_left() const {
    return crr_pos_ < size_ ? size_ - crr_pos_ : 0;
}

u64 buffer_stream_base::do_size() const {
    return size_;
}

ro_buf_stream::ro_buf_stream(const std::uint8_t *data, u64 size)
    // Never written through: the base is shared with the writer.
    : buffer_stream_base(const_cast<std::uint8_t *>(data), size) {
}

void ro_buf_stream::seek(s64 offset, seek_where where) {
    do_seek(offset, where);
}

bool ro_buf_stream::valid() {
    return do_valid();
}

u64 ro_buf_stream::left() {
    return do_left();
}

u64 ro_buf_stream::tell() {
    return crr_pos_;
}

u64 ro_buf_stream::size() {
    return do_size();
}

u64 ro_buf_stream::read(void *buffer, u64 size) {
    const u64 count = std::min(size, do_left());
    if (count == 0) {
        return 0;
    }
    if (beg_) {
        std::memcpy(buffer, beg_ + crr_pos_, static_cast<std::size_t>(count));
    }
    crr_pos_ += count;
    return count;
}

wo_buf_stream::wo_buf_stream(std::uint8_t *data, u64 size)
    : buffer_stream_base(data, size) {
}

void wo_buf_stream::seek(s64 offset, seek_where where) {
    do_seek(offset, where);
}

bool wo_buf_stream::valid() {
    return do_valid();
}

u64 wo_buf_stream::left() {
    return do_left();
}

u64 wo_buf_stream::tell() {
    return crr_pos_;
}

u64 wo_buf_stream::size() {
    return do_size();
}

u64 wo_buf_stream::write(const void *data, u64 size) {
    const u64 count = std::min(size, do_left());
    if (count == 0) {
        return 0;
    }
    if (beg_) {
        std::memcpy(beg_ + crr_pos_, data, static_cast<std::size_t>(count));
    }
    crr_pos_ += count;
    return count;
}

// Growable buffer.

void wo_growable_buf_stream::seek(s64 offset, seek_where where) {
    stream_.seekp(static_cast<std::streamoff>(offset), to_seekdir(where));
}

bool wo_growable_buf_stream::valid() {
    return !stream_.fail();
}

u64 wo_growable_buf_stream::left() {
    return std::numeric_limits<u64>::max();
}

u64 wo_growable_buf_stream::tell() {
    return static_cast<u64>(static_cast<s64>(stream_.tellp()));
}

u64 wo_growable_buf_stream::size() {
    const std::streampos saved = stream_.tellp();
    stream_.seekp(0, std::ios_base::end);
    const std::streampos end = stream_.tellp();
    stream_.seekp(saved, std::ios_base::beg);
    return static_cast<u64>(static_cast<s64>(end));
}

u64 wo_growable_buf_stream::write(const void *data, u64 size) {
    const s64 before = static_cast<s64>(stream_.tellp());
    stream_.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
    const s64 after = static_cast<s64>(stream_.tellp());
    return (before >= 0 && after > before) ? static_cast<u64>(after - before) : 0;
}

std::string wo_growable_buf_stream::content() const {
    return stream_.str();
}

// Window.

ro_window_ref_stream::ro_window_ref_stream(ro_stream *base, u64 start, u64 length)
    : base_(base)
    , start_(start)
    , length_(length) {
}

void ro_window_ref_stream::seek(s64 offset, seek_where where) {
    u64 target = 0;
    switch (where) {
    case seek_where::beg:
        target = start_ + static_cast<u64>(offset);
        break;
    case seek_where::cur:
        target = base_->tell() + static_cast<u64>(offset);
        break;
    case seek_where::end:
        target = start_ + length_ + static_cast<u64>(offset);
        break;
    default:
        return;
    }
    base_->seek(static_cast<s64>(target), seek_where::beg);
}

bool ro_window_ref_stream::valid() {
    return base_->tell() < start_ + length_;
}

u64 ro_window_ref_stream::left() {
    const u64 pos = base_->tell();
    const u64 end = start_ + length_;
    // Past the window's end there is nothing left, not a wrapped count.
    return pos < end ? end - pos : 0;
}

u64 ro_window_ref_stream::tell() {
    return base_->tell() - start_;
}

u64 ro_window_ref_stream::size() {
    return length_;
}

u64 ro_window_ref_stream::read(void *buffer, u64 size) {
    return base_->read(buffer, size);
}

} // namespace tavrin::common
