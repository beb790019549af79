/*
 * Expands a demand-paged ROM into a flat image: the unpaged start is copied as it is, then each
 * pageable page is rebuilt to full size from its record in the page index. The result code tells
 * the caller whether the output was written, the input can serve unchanged, or the ROM cannot be
 * handled. defrag_rom reads records and stored pages through two windows over the same input
 * stream and sends the pages through a piece_writer, which has to be flushed before returning.
 */
#include <loader/rom.h>
#include <loader/rom_defrag.h>

#include "host_output.h"

#include <loader/read_window.h>

#include <common/buffer.h>
#include <common/byte_reader.h>
#include <common/bytepair.h>
#include <common/log.h>

#include <algorithm>
#include <vector>

namespace tavrin::loader {

namespace {

// Fills a window from `in`; the count of bytes read.
u64 read_from(common::ro_stream &in, u64 at, u8 *buffer, u64 size) {
    // Both windows read through this one stream, so its position must be set for every fill.
    in.seek(static_cast<s64>(at), common::seek_where::beg);
    return in.read(buffer, size);
}

// A record is 8 bytes: data start at 0, 16-bit data size at 4, compression type at 6, attributes
// at 7. `info` is left alone when the record cannot be read.
bool read_page_info(common::ro_stream &in, read_window &records, u64 at, rom_page_info &info) {
    const u8 *raw = records.get(at, 8, [&](u64 from, u8 *buffer, u64 size) { return read_from(in, from, buffer, size); });
    if (!raw) {
        return false;
    }
    info.data_start = common::load_le<u32>(raw);
    info.data_size = common::load_le<u16>(raw + 4);
    info.compression_type = raw[6];
    info.paging_attributes = raw[7];
    return true;
}

// The flat image goes out in pieces rather than a write per page.
class piece_writer {
    // Collects pages until copy_piece_size bytes are pending. There is no flush on destruction, so
    // whatever is pending is lost unless flush() is called last.
    common::wo_stream &out_;
    std::vector<u8> pending_;

public:
    explicit piece_writer(common::wo_stream &out)
        : out_(out) {
        pending_.reserve(detail::copy_piece_size);
    }

    // False means that a flush failed, which may concern data accepted by earlier calls.
    bool write(const u8 *data, u64 size) {
        pending_.insert(pending_.end(), data, data + size);
        return pending_.size() < detail::copy_piece_size || flush();
    }

    bool flush() {
        const u64 size = pending_.size();
        const bool written = size == 0 || out_.write(pending_.data(), size) == size;
        // Cleared after a failed write too, so a later flush does not send the same bytes again.
        pending_.clear();
        return written;
    }
};

} // namespace

// Without a caller's budget, one made from the input's size is used. The checks run before
// anything is written, so a ROM turned down by them leaves the output untouched.
s32 defrag_rom(common::ro_stream &in, common::wo_stream &out, output_budget *budget) {
    const auto rom = load_rom(in);
    if (!rom) {
        return defrag_not_a_rom;
    }
    const rom_header &h = rom->header;
    // Must come before the paging fields are looked at: read_header does not fill them for this
    // variant.
    if (h.rom_base == rom_base_first_generation) {
        return defrag_use_input;
    }
    if (h.compression_type != 0) {
        LOG_ERROR(loader, "ROM is wholely compressed with type 0x{:X}, currently unsupported", h.compression_type);
        return defrag_unsupported;
    }
    if (h.rom_page_index == 0) {
        return defrag_use_input;
    }
    // Keeps the subtraction in page_count from going below zero.
    if (h.pageable_rom_start > h.uncompressed_size) {
        LOG_ERROR(loader, "Pageable part starts at 0x{:X}, past the ROM's 0x{:X} bytes", h.pageable_rom_start,
            h.uncompressed_size);
        return defrag_unsupported;
    }

    const s32 unpaged = static_cast<s32>(h.pageable_rom_start);
    // Rounds up, so a partial last page gets a whole one: 0x2800 pageable bytes make 3 pages.
    // After an unpaged part of 0x3000 bytes, the flat image takes 0x6000.
    const u32 page_count = (h.uncompressed_size - h.pageable_rom_start + rom_page_size - 1) / rom_page_size;
    // Each 8-byte page record stands for 4 KiB of output: the flat image is
    // taken whole before any of it is written.
    output_budget own(in.size());
    const u64 flat = (unpaged > 0 ? static_cast<u64>(unpaged) : 0) + static_cast<u64>(page_count) * rom_page_size;
    if (!(budget ? *budget : own).take(flat, "the flat ROM image")) {
        return defrag_io_error;
    }

    // load_rom left the stream somewhere in the directory trees.
    in.seek(0, common::seek_where::beg);
    std::vector<u8> chunk(detail::copy_piece_size);
    for (u64 left = unpaged > 0 ? static_cast<u64>(unpaged) : 0; left > 0;) {
        const u64 n = std::min(left, detail::copy_piece_size);
        if (in.read(chunk.data(), n) != n || out.write(chunk.data(), n) != n) {
            return defrag_io_error;
        }
        left -= n;
    }

    // Records and stored pages each lie in order: a window over each.
    read_window records(detail::copy_piece_size);
    read_window stored(detail::copy_piece_size);
    piece_writer flat_out(out);
    // The pages made before a failure still reach the output, as each did
    // when it was written alone.
    const auto stop = [&](s32 result) { return flat_out.flush() ? result : defrag_io_error; };
    std::vector<u8> page(rom_page_size, 0);
    // The page index counts from the start of the image, unpaged pages included. With the pageable
    // part at 0x3000, first_page is 3 and the first record used lies 24 bytes into the index.
    const u32 first_page = h.pageable_rom_start / rom_page_size;
    for (u32 i = 0; i < page_count; i++) {
        // 64-bit, so that 8 * p cannot wrap.
        const u64 p = static_cast<u64>(first_page) + i;
        rom_page_info info;
        if (!read_page_info(in, records, static_cast<u64>(h.rom_page_index) + 8 * p, info)) {
            return stop(defrag_use_input);
        }
        // Bit 0 marks a page as pageable; within the pageable part a record without it ends the
        // run.
        if (!(info.paging_attributes & 1)) {
            LOG_ERROR(loader, "Page {} is not pageable!", p);
            return stop(defrag_unsupported);
        }
        // A page with no stored data still takes its place in the flat image, filled with 0xFF, so
        // that later pages keep their offsets.
        if (info.data_size == 0) {
            std::fill(page.begin(), page.end(), 0xFF);
        } else {
            // data_start is used as an offset into the image, with no ROM base taken off.
            const u8 *data = stored.get(info.data_start, info.data_size,
                [&](u64 from, u8 *buffer, u64 size) { return read_from(in, from, buffer, size); });
            if (!data) {
                return stop(defrag_io_error);
            }
            if (info.compression_type != 0) {
                // A page that decodes to nothing is as damaged as one that
                // does not decode.
                const s32 got = common::bytepair_decompress(page.data(), rom_page_size, data, info.data_size);
                if (got <= 0) {
                    LOG_ERROR(loader, "Decompression failed for page {}!", p);
                    return stop(defrag_io_error);
                }
            } else {
                std::copy_n(data, std::min<std::size_t>(info.data_size, rom_page_size), page.begin());
            }
        }
        if (!flat_out.write(page.data(), rom_page_size)) {
            // No stop() here: the flush inside write has already failed.
            return defrag_io_error;
        }
    }
    return flat_out.flush() ? defrag_written : defrag_io_error;
}

} // namespace tavrin::loader
