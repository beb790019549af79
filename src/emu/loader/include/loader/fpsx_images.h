#pragma once

// The images an FPSX file carries, put together from its blocks' data: the
// core ROM of a core file and the partition (ROFS or FAT) of the others.
// Runs on the installer's thread.

#include <loader/fpsx.h>

#include <common/foldertree.h>

namespace tavrin::common {
class ro_stream;
class wo_stream;
} // namespace tavrin::common

namespace tavrin::loader::firmware {

enum class image_result {
    written,
    cancelled,
    failed // a block's data cannot be read whole or written
};

// The first bytes of the core runs are the flash loader's, not the ROM's.
inline constexpr u32 core_image_skip = 3072;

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
