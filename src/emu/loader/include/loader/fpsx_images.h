#pragma once

// The images an FPSX file carries, put together from its blocks' data: the
// core ROM of a core file and the partition (ROFS or FAT) of the others.
// Runs on the installer's thread.

#include <loader/fpsx.h>
#include <loader/read_window.h>

#include <common/buffer.h>
#include <common/foldertree.h>

#include <optional>
#include <vector>

namespace tavrin::loader::firmware {

enum class image_result {
    written,
    cancelled,
    failed // a block's data cannot be read whole or written
};

// The first bytes of the core runs are the flash loader's, not the ROM's.
inline constexpr u32 core_image_skip = 3072;

// An image read where its bytes lie in the FPSX file, so that a reader can
// extract from it without the image being written out first. The FPSX
// stream must outlive the view and not change; reads move its position.
class image_view : public common::ro_stream {
public:
    struct piece {
        u64 from = 0; // where in the FPSX file
        u64 size = 0;
    };

    image_view(common::ro_stream &fpsx, std::vector<piece> pieces);

    void seek(s64 offset, common::seek_where where) override;
    // As a file's: usable at any position.
    bool valid() override;
    u64 left() override;
    u64 tell() override;
    u64 size() override;
    u64 read(void *buffer, u64 size) override;

    const std::vector<piece> &pieces() const {
        return pieces_;
    }

private:
    common::ro_stream *fpsx_;
    std::vector<piece> pieces_;
    std::vector<u64> starts_; // where each piece begins in the image
    u64 size_ = 0;
    u64 position_ = 0;
    // Small reads (entries, records) come from here; large ones go straight
    // to the caller's buffer.
    read_window small_reads_;
};

// The core image (as write_core_image puts it together); nullopt when a
// block's data lies past the end of the file.
std::optional<image_view> core_image(const fpsx_header &header, common::ro_stream &in);

// The partition image (as write_partition_image puts it together); nullopt
// when the file names no partition or a block's data lies past its end.
std::optional<image_view> partition_image(const fpsx_header &header, common::ro_stream &in);

// Writes the view whole, polling cancel before each piece and after the last.
image_result write_image(image_view &view, common::wo_stream &out, const common::tree_cancel &cancel = {});

// The "T" blocks of every run whose first "]" block is a 0x27 header
// describing "CORE", in order, less their first core_image_skip bytes.
image_result write_core_image(const fpsx_header &header, common::ro_stream &in, common::wo_stream &out,
    const common::tree_cancel &cancel = {});

// The run a partition lies in: the first run for a plain file, else the first
// describing "ROFS", then "ROFX", then "MCUSW"; null for none.
const block_tree_entry *partition_run(const fpsx_header &header);

// That run's "T" blocks from the first non-zero byte on.
image_result write_partition_image(const fpsx_header &header, common::ro_stream &in, common::wo_stream &out);

} // namespace tavrin::loader::firmware
