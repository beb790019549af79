// The multi-icon reader and icon converter. Offsets, lengths and counts come
// from the file: the table is held to what the file can hold, reads stop at
// the stream's end, and inflation is bounded by a fixed cap.
#include <loader/mif.h>
#include <loader/nvg.h>
#include <loader/svgb.h>

#include <common/buffer.h>
#include <common/byte_reader.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace tavrin::loader {

namespace {

// Deflate cannot expand input by more than about 1032 to 1, so a declared
// size beyond that is a lie and is not allocated up front.
constexpr u64 max_deflate_ratio = 1032;
constexpr u64 min_inflate_buffer = 1024;

bool write_all(common::wo_stream &out, const void *data, u64 size) {
    return out.write(data, size) == size && out.valid();
}

bool looks_gzip(const u8 *content, std::size_t size) {
    return size >= 18 && content[0] == 0x1F && content[1] == 0x8B && content[2] == 0x08;
}

// The offset of the deflate data, or 0 when the header runs past the end.
std::size_t gzip_header_size(const u8 *content, std::size_t size) {
    const u8 flags = content[3];
    std::size_t p = 10;
    if (flags & 0x04) {
        p = 12 + common::load_le<u16>(content + 10);
    }
    for (const u8 text_flag : {u8{0x08}, u8{0x10}}) {
        if (flags & text_flag) {
            while (p < size && content[p] != 0) {
                p++;
            }
            p++;
        }
    }
    if (flags & 0x02) {
        p += 2;
    }
    return p + 8 < size ? p : 0;
}

class raw_inflater {
    z_stream z_{};
    bool started_ = false;

public:
    raw_inflater() { started_ = inflateInit2(&z_, -15) == Z_OK; }
    ~raw_inflater() {
        if (started_) {
            inflateEnd(&z_);
        }
    }
    raw_inflater(const raw_inflater &) = delete;
    raw_inflater &operator=(const raw_inflater &) = delete;

    bool started() const { return started_; }
    z_stream &z() { return z_; }
};

} // namespace

bool mif_file::do_parse() {
    header_ = {};
    entries_.clear();
    common::byte_reader in(*stream_);
    s32 version = 0;
    in.seek(4);
    if (!in.read(version) || (version != 2 && version != 3)) {
        return false;
    }
    in.seek(0);
    mif_header h;
    if (!in.read(h.uid) || !in.read(h.version) || !in.read(h.entry_table_offset) || !in.read(h.entry_count) ||
        (version == 3 && !in.read(h.unused))) {
        return false;
    }
    if (h.entry_count < 0) {
        return false;
    }
    header_ = h;
    const u64 size = stream_->size();
    const u64 table = h.entry_table_offset < 0 ? size : static_cast<u64>(h.entry_table_offset);
    const u64 room = table < size ? (size - table) / 8 : 0;
    entries_.resize(static_cast<std::size_t>(std::min<u64>(static_cast<u64>(h.entry_count), room)));
    in.seek(table);
    for (mif_index &e : entries_) {
        if (!in.read(e.offset) || !in.read(e.length)) {
            e = {};
            break;
        }
    }
    return true;
}

bool mif_file::read_mif_entry(std::size_t index, u8 *buffer, int &size) {
    if (index >= entries_.size()) {
        return false;
    }
    const mif_index &e = entries_[index];
    // A length past the file's end measures only what is there, so a
    // caller sizing its buffer from the answer never allocates a lie.
    const u64 total = stream_->size();
    const u64 there = e.offset < 0 || static_cast<u64>(e.offset) >= total ? 0 : total - static_cast<u64>(e.offset);
    const int length = static_cast<int>(std::min<u64>(static_cast<u64>(std::max(e.length, 0)), there));
    if (!buffer) {
        size = length;
        return true;
    }
    const int want = std::max(0, std::min(size, length));
    if (want == 0) {
        size = 0;
        return true;
    }
    stream_->seek(e.offset, common::seek_where::beg);
    size = static_cast<int>(stream_->read(buffer, static_cast<u64>(want)));
    return true;
}

u32 mif_icon_type(const u8 *data, std::size_t size) {
    return data && size >= 20 ? common::load_le<u32>(data + 16) : 0;
}

bool inflate_gzip_member(const u8 *content, std::size_t size, std::vector<u8> &out) {
    out.clear();
    if (!looks_gzip(content, size)) {
        return false;
    }
    const std::size_t p = gzip_header_size(content, size);
    if (p == 0) {
        return false;
    }
    const u64 input = size - 8 - p;
    const u64 declared = common::load_le<u32>(content + size - 4);
    u64 capacity = declared != 0 ? declared : 4 * (size - p);
    capacity = std::min({capacity, input * max_deflate_ratio + min_inflate_buffer, mif_max_inflated_size});
    capacity = std::max(capacity, min_inflate_buffer);

    raw_inflater inflater;
    if (!inflater.started()) {
        return false;
    }
    z_stream &z = inflater.z();
    z.next_in = const_cast<Bytef *>(content + p);
    z.avail_in = static_cast<uInt>(input);
    out.resize(static_cast<std::size_t>(capacity));
    u64 produced = 0;
    for (;;) {
        z.next_out = out.data() + produced;
        z.avail_out = static_cast<uInt>(out.size() - produced);
        const int result = inflate(&z, Z_SYNC_FLUSH);
        produced = out.size() - z.avail_out;
        if (result == Z_STREAM_END) {
            out.resize(static_cast<std::size_t>(produced));
            return true;
        }
        if (result != Z_OK && result != Z_BUF_ERROR) {
            break;
        }
        if (produced < out.size() || out.size() >= mif_max_inflated_size) {
            break; // input ran out early, or the cap is reached
        }
        out.resize(static_cast<std::size_t>(std::min<u64>(produced * 2, mif_max_inflated_size)), 0);
    }
    out.clear();
    out.shrink_to_fit();
    return false;
}

bool convert_mif_icon_to_svg(const u8 *data, std::size_t size, common::wo_stream &out, nvg_options *options) {
    if (!data || size <= mif_icon_header_size) {
        return false;
    }
    const u8 *content = data + mif_icon_header_size;
    const std::size_t length = size - mif_icon_header_size;
    switch (mif_icon_type(data, size)) {
    case mif_type_nvg: {
        common::ro_buf_stream stream(content, length);
        std::vector<nvg_convert_error_description> errors;
        return convert_nvg_to_svg(stream, out, errors, options);
    }
    case mif_type_svg: {
        if (looks_gzip(content, length)) {
            // A member that fails to inflate is not passed on as text.
            std::vector<u8> text;
            return inflate_gzip_member(content, length, text) && write_all(out, text.data(), text.size());
        }
        common::ro_buf_stream stream(content, length);
        std::vector<svgb_convert_error_description> errors;
        if (convert_svgb_to_svg(stream, out, errors)) {
            return true;
        }
        if (!errors.empty() && errors.front().code == svgb_convert_error::invalid_signature) {
            return write_all(out, content, length);
        }
        return false;
    }
    default:
        return false;
    }
}

} // namespace tavrin::loader
