#pragma once

// Flattening of demand-paged ROM images and extraction of a ROM's files onto
// the host. Both run on the installer's thread and call its callbacks there.

#include <loader/output_budget.h>

#include <common/foldertree.h>
#include <common/path.h>
#include <common/types.h>

namespace tavrin::common {
class ro_stream;
class wo_stream;
} // namespace tavrin::common

namespace tavrin::loader {

struct rom_dir;

inline constexpr u32 rom_page_size = 4096;

// One record of the page table, one per 4096-byte page of the whole image.
struct rom_page_info {
    u32 data_start = 0;
    u16 data_size = 0;
    u8 compression_type = 0; // 0 stored, anything else byte-pair
    u8 paging_attributes = 0; // bit 0: pageable
};

inline constexpr s32 defrag_written = 1;
inline constexpr s32 defrag_use_input = 0;
inline constexpr s32 defrag_not_a_rom = -1;
inline constexpr s32 defrag_unsupported = -2;
inline constexpr s32 defrag_io_error = -3;

// Writes the flat form of a paged ROM to out from its position; see the
// defrag_ results. The flat image is taken from the budget (without one:
// four times the input's size plus 64 MiB) before anything is written; a
// budget it would pass gives defrag_io_error. A failed run may leave a
// partial image in out.
s32 defrag_rom(common::ro_stream &in, common::wo_stream &out, output_budget *budget = nullptr);

// Extracts every file of every root directory below folder; progress gets
// (bytes done, stream size) and a last (1, 1). False when cancelled, when
// the stream is no ROM, when a name is refused or a file cannot be created
// or read whole, or when the files together would pass the budget (without
// one: four times the image's size plus 64 MiB).
bool dump_rom_files(common::ro_stream &stream, const host_path &folder, const common::tree_progress &progress = {},
    const common::tree_cancel &cancel = {}, output_budget *budget = nullptr);

// Without a budget, what the extraction wrote so far (`done`) and this
// directory's files stay within the image's own.
bool dump_rom_directory(common::ro_stream &stream, const rom_dir &dir, const host_path &folder, u32 rom_base,
    u64 &done, const common::tree_progress &progress, const common::tree_cancel &cancel,
    output_budget *budget = nullptr);

} // namespace tavrin::loader
