#pragma once

// Copies the tree of a FAT image into a host folder. Runs on the caller's
// thread.

#include <loader/fat.h>
#include <loader/output_budget.h>

#include <common/path.h>

namespace tavrin::common {
class ro_stream;
}

namespace tavrin::Fat {

// The image callbacks over a common::ro_stream given as the user data.
u32 stream_read(void *stream, void *buffer, u32 size);
u32 stream_seek(void *stream, u32 offset, int origin);

// Copies the directory that `entry` starts (a zeroed entry: the root) and
// everything below it into folder. False when a name is refused, a
// directory is reached twice, a folder or file cannot be created, a
// file's bytes cannot all be read or written, or the files together would
// pass the budget (without one: four times the image's size plus 64 MiB).
bool extract_directory(Image &image, Entry entry, const host_path &folder, loader::output_budget *budget = nullptr);

} // namespace tavrin::Fat
