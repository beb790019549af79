/*
 * Adapts an open file to the stream interfaces by forwarding to f_. The position is the file's
 * own, so other users of the same file move it too.
 */
#include <vfs/stream.h>

#include <algorithm>
#include <limits>

namespace tavrin {

namespace {

// The file calls take 32-bit sizes. A plain cast would turn 0x100000001 into 1; the cap asks for
// 0xFFFFFFFF instead, and the caller sees a short count.
u32 clamp_request(u64 size) {
    return static_cast<u32>(std::min<u64>(size, std::numeric_limits<u32>::max()));
}

// Casts by number, so both enums must keep the same values for the same modes.
file_seek_mode to_seek_mode(common::seek_where where) {
    return static_cast<file_seek_mode>(static_cast<s32>(where));
}

} // namespace

void ro_file_stream::seek(s64 offset, common::seek_where where) {
    f_->seek(offset, to_seek_mode(where));
}

bool ro_file_stream::valid() {
    return f_->tell() < f_->size();
}

u64 ro_file_stream::left() {
    const u64 position = f_->tell();
    const u64 total = f_->size();
    // A file may stand beyond its end after a seek; the difference would then wrap.
    return position < total ? total - position : 0;
}

u64 ro_file_stream::tell() {
    return f_->tell();
}

u64 ro_file_stream::size() {
    return f_->size();
}

u64 ro_file_stream::read(void *buffer, u64 size) {
    const s64 got = f_->read_file(buffer, clamp_request(size), 1);
    return got < 0 ? 0 : static_cast<u64>(got);
}

void wo_file_stream::seek(s64 offset, common::seek_where where) {
    f_->seek(offset, to_seek_mode(where));
}

bool wo_file_stream::valid() {
    return f_->valid();
}

u64 wo_file_stream::left() {
    return f_->size() - f_->tell();
}

u64 wo_file_stream::tell() {
    return f_->tell();
}

u64 wo_file_stream::size() {
    return f_->size();
}

u64 wo_file_stream::write(const void *data, u64 size) {
    // A failed write (-1) answers 0 bytes rather than a huge count.
    const s64 put = f_->write_file(data, clamp_request(size), 1);
    return put < 0 ? 0 : static_cast<u64>(put);
}

} // namespace tavrin
