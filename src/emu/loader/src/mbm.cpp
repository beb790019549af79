// The multi-bitmap reader. Every offset and size comes from the file, so
// reads go through the stream (which stops at its end) and every write into
// a caller's buffer is held to the capacity the caller gave.
#include <loader/mbm.h>

#include <common/buffer.h>
#include <common/byte_reader.h>
#include <common/fileutils.h>
#include <common/log.h>
#include <common/path.h>
#include <common/rle.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace tavrin::loader {

namespace {

// At this size and above the data is decoded straight from the stream
// rather than read into memory first.
constexpr u64 stream_decode_threshold = 5ull << 20;
// Added to the compression code in ROM-form headers; read_entry takes it off, so a stored 52 is
// kept as 2 and the decoders see one numbering for both forms.
constexpr u32 rom_compression_bias = 50;

// Puts a stream back where it was found when the read is over.
class position_keeper {
    common::ro_stream &stream_;
    u64 at_;

public:
    // The position is taken at construction, so a keeper has to be declared before the first seek
    // it is meant to undo.
    explicit position_keeper(common::ro_stream &stream)
        : stream_(stream)
        , at_(stream.tell()) {}
    ~position_keeper() {
        stream_.seek(static_cast<s64>(at_), common::seek_where::beg);
    }
    position_keeper(const position_keeper &) = delete;
    position_keeper &operator=(const position_keeper &) = delete;
};

template <int N>
void decode_from_stream(common::ro_stream &source, u64 length, u8 *buffer, u64 &size) {
    // The window stops the decoder at the bitmap's end, not the file's.
    common::ro_window_ref_stream window(&source, source.tell(), length);
    // On entry size is the buffer's capacity; on return it is the count of bytes the decoder put
    // out.
    common::wo_buf_stream out(buffer, size);
    common::decompress_rle<N>(&window, &out);
    size = out.tell();
}

template <int N>
void decode_from_memory(common::ro_stream &source, u64 length, u8 *buffer, u64 &size) {
    std::vector<u8> stored(length);
    // A read that stops early shrinks the input to what really arrived, so the decoder isn't fed
    // the zeros the vector was filled with.
    stored.resize(source.read(stored.data(), stored.size()));
    common::decompress_rle_fast_route<N>(stored.data(), stored.size(), buffer, size);
}

template <int N>
void decode(common::ro_stream &source, u64 length, u8 *buffer, u64 &size) {
    // A bitmap of exactly 5 MiB already takes the stream path, so the in-memory copy stays below
    // that size whatever length the header claims.
    if (length >= stream_decode_threshold) {
        decode_from_stream<N>(source, length, buffer, size);
    } else {
        decode_from_memory<N>(source, length, buffer, size);
    }
}

// Writes low byte first whatever the host's byte order: 0x1234 is stored as 34 12.
void put_u16(u8 *at, u16 v) {
    at[0] = static_cast<u8>(v);
    at[1] = static_cast<u8>(v >> 8);
}

void put_u32(u8 *at, u32 v) {
    put_u16(at, static_cast<u16>(v));
    put_u16(at + 2, static_cast<u16>(v >> 16));
}

} // namespace

// The order of the reads is the layout of the header in the file. The chain stops at the first
// field that can't be read, leaving those after it untouched.
bool sbm_header::internalize(common::ro_stream &stream) {
    common::byte_reader r(stream);
    return r.read(bitmap_size) && r.read(header_len) && r.read(width) && r.read(height) && r.read(twips_width) &&
           r.read(twips_height) && r.read(bit_per_pixels) && r.read(color) && r.read(palette_size) &&
           r.read(compression);
}

bool mbm_file::read_entry(u64 index) {
    common::byte_reader r(*stream);
    // The trailer is a 4-byte count followed by 4-byte offsets: with the trailer at 4, entry 2 is
    // read from 4 + 4 + 8 = 16. The sum is made in 64 bits so that a large trailer offset can't
    // wrap.
    r.seek(static_cast<u64>(trailer_offset) + 4 + 4 * index);
    u32 offset = 0;
    if (!r.read(offset)) {
        LOG_ERROR(loader, "MBM trailer entry {} lies past the end", index);
        return false;
    }
    r.seek(static_cast<u64>(offset) + (rom_format ? mbm_rom_preamble_size : 0));
    sbm_header header;
    if (!header.internalize(*stream)) {
        LOG_ERROR(loader, "MBM bitmap {} header at 0x{:x} lies past the end", index, offset);
        return false;
    }
    if (rom_format && header.compression >= rom_compression_bias) {
        header.compression -= rom_compression_bias;
    }
    // Stored only once the header has been read whole, since a non-zero offset is what
    // is_header_loaded takes as proof of a usable header.
    offsets[index] = offset;
    headers[index] = header;
    return true;
}

bool mbm_file::do_read_headers() {
    if (!stream) {
        return false;
    }
    common::byte_reader r(*stream);
    if (!r.read(uid1)) {
        LOG_ERROR(loader, "MBM file is too short for its header");
        return false;
    }
    // The ROM form has a single UID word with the trailer right behind it; the other form is read
    // again from the start, as five fields that end in the trailer's offset.
    if (uid1 == mbm_rom_uid1) {
        rom_format = true;
        trailer_offset = 4;
    } else {
        rom_format = false;
        r.seek(0);
        if (!r.read(uid1) || !r.read(uid2) || !r.read(uid3) || !r.read(check) || !r.read(trailer_offset)) {
            LOG_ERROR(loader, "MBM file is too short for its header");
            return false;
        }
    }
    r.seek(trailer_offset);
    if (!r.read(bitmap_count)) {
        LOG_ERROR(loader, "MBM trailer at 0x{:x} lies past the end", trailer_offset);
        return false;
    }
    // Checked before the count sizes the two vectors below. Resetting it to 0 makes
    // is_header_loaded refuse every index after the failure.
    if (bitmap_count >= mbm_max_bitmap_count) {
        LOG_ERROR(loader, "MBM trailer claims {} bitmaps", bitmap_count);
        bitmap_count = 0;
        return false;
    }
    // Offset 0 stands for an entry not read, which is how entries left out of a selective read
    // stay unusable.
    offsets.assign(bitmap_count, 0);
    headers.assign(bitmap_count, sbm_header{});

    if (!bitmaps_to_read.empty()) {
        // The request list is used up here: a later call without a new list reads every entry.
        // Requested indexes beyond the count are skipped, not treated as errors.
        const auto wanted = std::move(bitmaps_to_read);
        bitmaps_to_read.clear();
        for (const u64 index : wanted) {
            if (index >= bitmap_count) {
                continue;
            }
            if (!read_entry(index)) {
                return false;
            }
            // In ROM form the next entry's offset is where this data ends.
            if (rom_format && index + 1 < bitmap_count && !read_entry(index + 1)) {
                return false;
            }
        }
    } else {
        for (u64 i = 0; i < bitmap_count; i++) {
            if (!read_entry(i)) {
                return false;
            }
        }
    }
    // The ROM form was already recognised by its first UID, so only the other form still needs
    // this check.
    if (!rom_format && !valid()) {
        LOG_ERROR(loader, "MBM file UIDs 0x{:08x} 0x{:08x} are not those of a multi-bitmap file", uid1, uid2);
        return false;
    }
    return true;
}

bool mbm_file::valid() const {
    return uid1 == mbm_rom_uid1 || (uid1 == mbm_file_uid1 && uid2 == mbm_file_uid2);
}

bool mbm_file::is_header_loaded(u64 index) const {
    return bitmap_count != 0 && index < bitmap_count && index < offsets.size() && offsets[index] != 0;
}

// Falls back to the end of the stream for the last bitmap, and also when the next entry was never
// loaded.
u64 mbm_file::data_end(u64 index) const {
    if (index + 1 < bitmap_count && offsets[index + 1] != 0) {
        return offsets[index + 1];
    }
    return stream->size();
}

u64 mbm_file::bitmap_data_offset(u64 index) const {
    if (!is_header_loaded(index)) {
        return 0;
    }
    const sbm_header &h = headers[index];
    if (!rom_format) {
        return static_cast<u64>(offsets[index]) + h.header_len;
    }
    // ROM data is located backwards from its end and rounded down to a multiple of 4: an end of
    // 1002 and a data size of 100 give 902, hence 900. A result of 0 tells callers there is no
    // usable position.
    const u64 end = data_end(index);
    if (end < h.data_size()) {
        return 0; // the data would begin before the file
    }
    return (end - h.data_size()) & ~u64{3};
}

// Copies the stored bytes without decoding. A null buffer asks for the size; a buffer too small
// fails with the needed size in size, so 200 offered for 300 stored bytes returns false and 300.
bool mbm_file::read_single_bitmap_raw(u64 index, u8 *buffer, u64 &size) {
    if (!is_header_loaded(index)) {
        return false;
    }
    const u64 length = headers[index].data_size();
    if (!buffer) {
        size = length;
        return true;
    }
    if (size < length) {
        size = length;
        return false;
    }
    const u64 at = bitmap_data_offset(index);
    if (at == 0) {
        return false;
    }
    position_keeper keep(*stream);
    stream->seek(static_cast<s64>(at), common::seek_where::beg);
    // Unlike read_single_bitmap, a short read counts as failure here, with size telling how much
    // arrived.
    size = stream->read(buffer, length);
    return size == length;
}

bool mbm_file::read_single_bitmap(u64 index, u8 *buffer, u64 &size) {
    if (!is_header_loaded(index)) {
        return false;
    }
    const u64 at = bitmap_data_offset(index);
    if (at == 0) {
        return false;
    }
    const sbm_header &h = headers[index];
    position_keeper keep(*stream);
    stream->seek(static_cast<s64>(at), common::seek_where::beg);
    // Must follow the seek, as left() is counted from the data's start. A bitmap cut off by the
    // end of the stream is decoded as far as it goes.
    const u64 length = std::min(stream->left(), h.data_size());
    // Only a measure may leave the capacity open.
    const u64 capacity = (!buffer && size == 0) ? 0xFFFFFFFFull : size;
    // Goes into the decoders as the capacity and comes back as the bytes produced.
    u64 produced = capacity;

    switch (h.compression) {
    case sbm_compression_none:
        if (!buffer) {
            size = length;
            return true;
        }
        if (length > capacity) {
            size = length;
            return false;
        }
        produced = stream->read(buffer, length);
        break;
    case sbm_compression_rle8:
        decode<8>(*stream, length, buffer, produced);
        break;
    case sbm_compression_rle12:
        decode<12>(*stream, length, buffer, produced);
        break;
    case sbm_compression_rle16:
        decode<16>(*stream, length, buffer, produced);
        break;
    case sbm_compression_rle24:
        decode<24>(*stream, length, buffer, produced);
        break;
    default:
        LOG_ERROR(loader, "Unsupport RLE compression type {}", h.compression);
        return false;
    }
    // Clears the rest of the caller's buffer: with a capacity of 1000 and 900 bytes produced,
    // bytes 900 to 999 become zero, while size still reports 900.
    if (buffer && produced < capacity) {
        std::memset(buffer + produced, 0, capacity - produced);
    }
    size = produced;
    return true;
}

bool mbm_file::save_bitmap_to_file(u64 index, const host_path &path) {
    if (!is_header_loaded(index)) {
        return false;
    }
    u64 length = 0;
    // The first pass only measures, with a null buffer and size 0. The limit keeps length + 54
    // within the 32-bit file size field.
    if (!read_single_bitmap(index, nullptr, length) || length > 0xFFFFFFFFull - 54) {
        return false;
    }
    // 54 bytes are the 14-byte BMP file header plus the 40-byte info header; the pixels are
    // decoded straight in behind them.
    std::vector<u8> file(54 + length);
    if (!read_single_bitmap(index, file.data() + 54, length)) {
        return false;
    }
    const sbm_header &h = headers[index];
    u8 *at = file.data();
    at[0] = 'B';
    at[1] = 'M';
    put_u32(at + 2, static_cast<u32>(length + 54));
    put_u32(at + 6, 0);
    put_u32(at + 10, 54);
    put_u32(at + 14, 40);
    put_u32(at + 18, h.width);
    // A negative BMP height marks rows stored from the top down: 16 is written as 0xFFFFFFF0.
    put_u32(at + 22, static_cast<u32>(-static_cast<s32>(h.height))); // rows top first
    put_u16(at + 26, 1);
    put_u16(at + 28, static_cast<u16>(h.bit_per_pixels));
    put_u32(at + 30, 0);
    put_u32(at + 34, static_cast<u32>(length));
    put_u32(at + 38, h.twips_width);
    put_u32(at + 42, static_cast<u32>(-static_cast<s32>(h.twips_height)));
    put_u32(at + 46, h.palette_size);
    put_u32(at + 50, 0);

    std::FILE *out = common::open_c_file(path, "wb");
    if (!out) {
        return false;
    }
    const bool written = std::fwrite(file.data(), 1, file.size(), out) == file.size();
    // Closing can still flush buffered data and fail, so its result counts too. It is a separate
    // statement so that the file is closed even after a failed write.
    const bool closed = std::fclose(out) == 0;
    return written && closed;
}

} // namespace tavrin::loader
