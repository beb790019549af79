/*
 * Copies one file's stored bytes from a package stream to a callback in pieces of at most 8192
 * bytes, inflating them when asked, and counts what comes out. The caller positions the stream
 * first; the first failure ends the loop, and the result says why. Two size rules stand beside it:
 * an upper bound on what stored bytes can inflate to, and a charge on the installation's budget
 * for a caller to make before it writes.
 */
#include "data_copy.h"

#include <common/log.h>

#include <zlib.h>

#include <algorithm>

namespace tavrin::loader {

namespace {
constexpr std::size_t read_piece = 8192;
constexpr u64 deflate_max_ratio = 1032;
// A zlib stream's header and check, and a last block that ends mid-byte.
constexpr u64 deflate_overhead = 64;
} // namespace

// Saturates at the largest u64 instead of wrapping: 100 stored bytes give 100 * 1032 + 64 =
// 103264.
u64 most_inflated(u64 stored) {
    return stored > (~u64{0} - deflate_overhead) / deflate_max_ratio ? ~u64{0}
                                                                      : stored * deflate_max_ratio + deflate_overhead;
}

// A refused size also uses up what is left, so the refusal is not followed by smaller files that
// would still fit.
bool take_output(output_budget &budget, u64 size, const host_path &path) {
    if (size > budget.left()) {
        LOG_ERROR(packages, "Writing {} would take the installation past the {} bytes its package holds; refused",
            path.string(), budget.left());
        budget.take(budget.left(), path.string());
        return false;
    }
    return budget.take(size, path.string());
}

data_copy_result copy_package_data(const data_copy &copy) {
    const bool compressed = copy.compressed;
    z_stream strm{};
    if (compressed) {
        if (!copy.buffer || ::inflateInit(&strm) != Z_OK) {
            return data_copy_result::inflate_init_failed;
        }
        if (copy.buffer->empty()) {
            copy.buffer->resize(copy.buffer_size);
        }
    }
    u8 piece[read_piece];
    u64 left = copy.stored;
    u64 produced = 0;
    bool ended = !compressed;
    data_copy_result result = data_copy_result::ok;
    const auto emit = [&](const u8 *bytes, std::size_t size) {
        return !copy.emit || copy.emit(bytes, size);
    };
    while (result == data_copy_result::ok && left > 0) {
        if (copy.cancel && copy.cancel()) {
            result = data_copy_result::cancelled;
            break;
        }
        const std::size_t want = static_cast<std::size_t>(std::min<u64>(left, read_piece));
        if (!copy.in || !copy.in->valid() || copy.in->read(piece, want) != want) {
            result = data_copy_result::read_failed;
            break;
        }
        left -= want;
        if (!compressed) {
            if (!emit(piece, want)) {
                result = data_copy_result::emit_failed;
            }
            produced += want;
        } else if (!ended) {
            // Once the stream has ended, further stored bytes are still read but dropped.
            std::vector<u8> &out = *copy.buffer;
            strm.next_in = piece;
            strm.avail_in = static_cast<uInt>(want);
            // One piece can inflate to many buffers full, so the same piece is fed until zlib has
            // consumed it.
            while (strm.avail_in > 0 && !ended) {
                strm.next_out = out.data();
                strm.avail_out = static_cast<uInt>(out.size());
                const int ret = ::inflate(&strm, Z_NO_FLUSH);
                // Z_BUF_ERROR means that zlib could make no progress, not that the data is bad.
                if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) {
                    result = data_copy_result::inflate_failed;
                    break;
                }
                const std::size_t got = out.size() - strm.avail_out;
                produced += got;
                // Tested before emit, so the pass that crosses the limit is not handed on.
                if ((copy.declared && produced > *copy.declared) || (copy.at_most && produced > *copy.at_most)) {
                    result = data_copy_result::too_long;
                    break;
                }
                if (!emit(out.data(), got)) {
                    result = data_copy_result::emit_failed;
                    break;
                }
                ended = ret == Z_STREAM_END;
                if (ret == Z_BUF_ERROR && got == 0) {
                    break;
                }
            }
        }
        if (copy.after_piece) {
            copy.after_piece();
        }
    }
    if (compressed) {
        ::inflateEnd(&strm);
        // Running out of stored bytes before zlib reports the stream's end counts as a wrong
        // length even when none was declared.
        if (result == data_copy_result::ok && (!ended || (copy.declared && produced != *copy.declared))) {
            result = data_copy_result::wrong_length;
        }
    }
    if (copy.produced) {
        *copy.produced = produced;
    }
    return result;
}

} // namespace tavrin::loader
