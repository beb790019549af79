#include <loader/fpsx_images.h>

#include "host_output.h"

#include <loader/read_window.h>

#include <common/buffer.h>
#include <common/log.h>

#include <algorithm>
#include <vector>

namespace tavrin::loader::firmware {

namespace {

// Copies `size` bytes from `offset`, dropping the first `skip` of them; with
// `leading_zeros` set, zero bytes are dropped until the first other one and
// it is cleared once that has been written. The blocks lie in file order
// with small headers between them: one window serves them all.
bool copy_block(common::ro_stream &in, read_window &window, common::wo_stream &out, u64 offset, u64 size, u64 skip,
    bool *leading_zeros = nullptr) {
    const auto fill = [&](u64 at, u8 *buffer, u64 n) {
        in.seek(static_cast<s64>(at), common::seek_where::beg);
        return in.read(buffer, n);
    };
    for (u64 done = skip; done < size;) {
        const u64 n = std::min(size - done, detail::copy_piece_size);
        const u8 *chunk = window.get(offset + done, n, fill);
        if (!chunk) {
            LOG_ERROR(loader, "FPSX block data at {} ends early", offset);
            return false;
        }
        u64 from = 0;
        if (leading_zeros && *leading_zeros) {
            while (from < n && chunk[from] == 0) {
                from++;
            }
            *leading_zeros = from == n;
        }
        if (from < n && out.write(chunk + from, n - from) != n - from) {
            return false;
        }
        done += n;
    }
    return true;
}

bool describes(const block_tree_entry &entry, const char *text) {
    return !entry.bracket_blocks.empty() && entry.bracket_blocks.front().header_type == header_type_rofs_hash &&
           entry.bracket_blocks.front().description().find(text) != std::string::npos;
}

} // namespace

image_result write_core_image(const fpsx_header &header, common::ro_stream &in, common::wo_stream &out,
    const common::tree_cancel &cancel) {
    u64 skip = core_image_skip;
    read_window window(detail::copy_piece_size);
    for (const auto &entry : header.blocks.entries) {
        if (entry.bracket_blocks.empty() || entry.bracket_blocks.front().header_type != header_type_rofs_hash) {
            continue;
        }
        if (describes(entry, "CORE")) {
            for (const block &b : entry.t_blocks) {
                if (cancel && cancel()) {
                    return image_result::cancelled;
                }
                const u64 size = b.header->data_size;
                if (skip != 0 && size <= skip) {
                    continue;
                }
                if (!copy_block(in, window, out, b.data_offset, size, skip)) {
                    return image_result::failed;
                }
                skip = 0;
            }
        }
        if (cancel && cancel()) {
            return image_result::cancelled;
        }
    }
    return image_result::written;
}

const block_tree_entry *partition_run(const fpsx_header &header) {
    if (header.image_type == fpsx_plain) {
        return header.blocks.entries.empty() ? nullptr : &header.blocks.entries.front();
    }
    for (const char *text : {"ROFS", "ROFX", "MCUSW"}) {
        if (const auto *entry = header.find_block_with_description(text)) {
            return entry;
        }
    }
    return nullptr;
}

image_result write_partition_image(const fpsx_header &header, common::ro_stream &in, common::wo_stream &out) {
    const block_tree_entry *run = partition_run(header);
    if (!run) {
        LOG_ERROR(loader, "FPSX file holds no partition");
        return image_result::failed;
    }
    bool leading_zeros = true;
    read_window window(detail::copy_piece_size);
    for (const block &b : run->t_blocks) {
        if (!copy_block(in, window, out, b.data_offset, b.header->data_size, 0, &leading_zeros)) {
            return image_result::failed;
        }
    }
    return image_result::written;
}

} // namespace tavrin::loader::firmware
