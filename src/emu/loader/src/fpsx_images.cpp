/*
 * Presents the data blocks of a parsed FPSX file as one continuous image and writes that image
 * out. core_image and partition_image choose the blocks and turn them into pieces, each a range of
 * the FPSX stream; image_view joins the pieces into a seekable read-only stream without copying
 * them. write_image then copies a view to the output piece by piece. The view reads through the
 * stream it was given, so that stream must outlive it, and the two share its position.
 */
#include <loader/fpsx_images.h>

#include "host_output.h"

#include <loader/read_window.h>

#include <common/buffer.h>
#include <common/log.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace tavrin::loader::firmware {

namespace {

// Whether each block's data lies inside the file; the image could not be
// read whole otherwise.
bool inside(const block &b, u64 file_size) {
    // The first test keeps the subtraction in the second from wrapping. In a file of 1000 bytes,
    // data at offset 900 may be up to 100 bytes long.
    if (b.data_offset > file_size || b.header->data_size > file_size - b.data_offset) {
        LOG_ERROR(loader, "FPSX block data at {} ends early", b.data_offset);
        return false;
    }
    return true;
}

// Where the first non-zero byte of the block's data lies; its size when it
// holds only zeros, nullopt when it cannot be read.
std::optional<u64> first_non_zero(common::ro_stream &in, const block &b, std::vector<u8> &chunk) {
    const u64 size = b.header->data_size;
    for (u64 done = 0; done < size;) {
        const u64 n = std::min(size - done, detail::copy_piece_size);
        chunk.resize(n);
        in.seek(static_cast<s64>(b.data_offset + done), common::seek_where::beg);
        if (in.read(chunk.data(), n) != n) {
            LOG_ERROR(loader, "FPSX block data at {} ends early", b.data_offset);
            return std::nullopt;
        }
        const auto found = std::find_if(chunk.begin(), chunk.end(), [](u8 c) { return c != 0; });
        if (found != chunk.end()) {
            // The result counts from the start of the block, not of the chunk: index 5 in the
            // second chunk gives one full chunk plus 5.
            return done + static_cast<u64>(found - chunk.begin());
        }
        done += n;
    }
    return size;
}

bool describes(const block_tree_entry &entry, const char *text) {
    return !entry.bracket_blocks.empty() && entry.bracket_blocks.front().header_type == header_type_rofs_hash &&
           entry.bracket_blocks.front().description().find(text) != std::string::npos;
}

} // namespace

// Empty pieces are dropped so that starts_ rises strictly, which the search in read() needs.
// Pieces of 100 and 50 bytes give starts 0 and 100 and a size of 150.
image_view::image_view(common::ro_stream &fpsx, std::vector<piece> pieces)
    : fpsx_(&fpsx)
    , small_reads_(detail::copy_piece_size) {
    for (const piece &p : pieces) {
        if (p.size != 0) {
            starts_.push_back(size_);
            pieces_.push_back(p);
            size_ += p.size;
        }
    }
}

void image_view::seek(s64 offset, common::seek_where where) {
    const u64 base = where == common::seek_where::cur ? position_ : where == common::seek_where::end ? size_ : 0;
    // Before the start is the start; past the end reads nothing.
    position_ = offset < 0 && static_cast<u64>(-(offset + 1)) >= base ? 0 : base + static_cast<u64>(offset);
}

bool image_view::valid() {
    return true;
}

u64 image_view::left() {
    return position_ < size_ ? size_ - position_ : 0;
}

u64 image_view::tell() {
    return position_;
}

u64 image_view::size() {
    return size_;
}

// Each pass serves the part of the request that lies in one piece, so a read may cross piece
// borders. A short count means the end of the image or a failed read of the file, and the position
// moves by just the bytes delivered.
u64 image_view::read(void *buffer, u64 size) {
    u8 *to = static_cast<u8 *>(buffer);
    u64 done = 0;
    while (done < size && position_ < size_) {
        // Finds the last piece starting at or before the position: with starts 0 and 100, position
        // 99 gives piece 0 and 100 gives piece 1. The first start is 0, so the - 1 can't go below
        // the first piece.
        const std::size_t i =
            static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), position_) - starts_.begin()) - 1;
        const u64 within = position_ - starts_[i];
        const u64 n = std::min(size - done, pieces_[i].size - within);
        const u64 at = pieces_[i].from + within;
        u64 got = 0;
        // Short reads go through the read window, while larger ones go straight from the file into
        // the caller's buffer.
        if (n < detail::copy_piece_size) {
            const u8 *bytes = small_reads_.get(at, n, [&](u64 from, u8 *into, u64 count) {
                fpsx_->seek(static_cast<s64>(from), common::seek_where::beg);
                return fpsx_->read(into, count);
            });
            if (bytes) {
                std::copy_n(bytes, n, to + done);
                got = n;
            }
        } else {
            fpsx_->seek(static_cast<s64>(at), common::seek_where::beg);
            got = fpsx_->read(to + done, n);
        }
        done += got;
        position_ += got;
        if (got != n) {
            break;
        }
    }
    return done;
}

// Joins the T blocks of every entry described as CORE, less the first core_image_skip bytes. These
// are cut from one block: blocks no larger than the skip are left out whole and don't reduce it,
// and after the first larger block it is 0. With no matching block the result is an empty view,
// not nullopt.
std::optional<image_view> core_image(const fpsx_header &header, common::ro_stream &in) {
    const u64 file_size = in.size();
    std::vector<image_view::piece> pieces;
    u64 skip = core_image_skip;
    for (const auto &entry : header.blocks.entries) {
        if (!describes(entry, "CORE")) {
            continue;
        }
        for (const block &b : entry.t_blocks) {
            const u64 size = b.header->data_size;
            if (skip != 0 && size <= skip) {
                continue;
            }
            if (!inside(b, file_size)) {
                return std::nullopt;
            }
            pieces.push_back({b.data_offset + skip, size - skip});
            skip = 0;
        }
    }
    return image_view(in, std::move(pieces));
}

const block_tree_entry *partition_run(const fpsx_header &header) {
    if (header.image_type == fpsx_plain) {
        return header.blocks.entries.empty() ? nullptr : &header.blocks.entries.front();
    }
    // The order of the texts outranks the order in the file: a ROFS entry is taken even if a ROFX
    // entry comes before it.
    for (const char *text : {"ROFS", "ROFX", "MCUSW"}) {
        if (const auto *entry = header.find_block_with_description(text)) {
            return entry;
        }
    }
    return nullptr;
}

std::optional<image_view> partition_image(const fpsx_header &header, common::ro_stream &in) {
    const block_tree_entry *run = partition_run(header);
    if (!run) {
        LOG_ERROR(loader, "FPSX file holds no partition");
        return std::nullopt;
    }
    const u64 file_size = in.size();
    std::vector<image_view::piece> pieces;
    // Zero bytes before the first other one are not part of the image.
    bool leading_zeros = true;
    std::vector<u8> chunk;
    for (const block &b : run->t_blocks) {
        if (!inside(b, file_size)) {
            return std::nullopt;
        }
        u64 from = 0;
        if (leading_zeros) {
            const auto found = first_non_zero(in, b, chunk);
            if (!found) {
                return std::nullopt;
            }
            from = *found;
            // Stays true while blocks hold only zeros. After an all-zero first block, which
            // becomes an empty piece, a second one starting with 16 zeros begins at 16; zeros in
            // later blocks are kept.
            leading_zeros = from == b.header->data_size;
        }
        pieces.push_back({b.data_offset + from, b.header->data_size - from});
    }
    return image_view(in, std::move(pieces));
}

// Cancelling is asked for before each piece and once after the last, so a request made during the
// final piece still reports cancelled. Output already written is left in place on cancel and on
// failure.
image_result write_image(image_view &view, common::wo_stream &out, const common::tree_cancel &cancel) {
    std::vector<u8> chunk;
    u64 at = 0;
    for (const image_view::piece &p : view.pieces()) {
        if (cancel && cancel()) {
            return image_result::cancelled;
        }
        // at is the sum of the sizes before this piece, so the copy starts at the image's
        // beginning wherever the view was left by earlier reads.
        view.seek(static_cast<s64>(at), common::seek_where::beg);
        for (u64 done = 0; done < p.size;) {
            const u64 n = std::min(p.size - done, detail::copy_piece_size);
            chunk.resize(n);
            if (view.read(chunk.data(), n) != n) {
                LOG_ERROR(loader, "FPSX block data at {} ends early", p.from);
                return image_result::failed;
            }
            if (out.write(chunk.data(), n) != n) {
                return image_result::failed;
            }
            done += n;
        }
        at += p.size;
    }
    return cancel && cancel() ? image_result::cancelled : image_result::written;
}

image_result write_core_image(const fpsx_header &header, common::ro_stream &in, common::wo_stream &out,
    const common::tree_cancel &cancel) {
    auto view = core_image(header, in);
    return view ? write_image(*view, out, cancel) : image_result::failed;
}

image_result write_partition_image(const fpsx_header &header, common::ro_stream &in, common::wo_stream &out) {
    auto view = partition_image(header, in);
    return view ? write_image(*view, out) : image_result::failed;
}

} // namespace tavrin::loader::firmware
