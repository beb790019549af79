#pragma once

// The one loop both installers copy a file's data with: it reads the stored
// bytes piece by piece, inflates them when they are compressed, and hands
// what comes out to the caller, who writes or only counts it.

#include <common/buffer.h>
#include <common/path.h>
#include <common/types.h>
#include <loader/output_budget.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace tavrin::loader {

enum class data_copy_result {
    ok,
    cancelled,
    // The package ends before the stored bytes do.
    read_failed,
    inflate_init_failed,
    inflate_failed,
    // The caller refused a piece (its write failed).
    emit_failed,
    // Inflated data longer than declared, refused before it is handed on.
    too_long,
    // The inflated data ended early, or at another length than declared.
    wrong_length,
};

struct data_copy {
    // Positioned at the data.
    common::ro_stream *in = nullptr;
    // Bytes to read from the package.
    u64 stored = 0;
    bool compressed = false;
    // The inflated length; none: not known, not checked.
    std::optional<u64> declared;
    // Where no length is declared, output beyond this is refused all the
    // same (too_long), so that a small stream cannot fill the host drive.
    std::optional<u64> at_most;
    // Inflate output; made when compressed data finds it empty.
    std::vector<u8> *buffer = nullptr;
    std::size_t buffer_size = 1024 * 1024;
    // Takes each piece of output; false stops the copy.
    std::function<bool(const u8 *bytes, std::size_t size)> emit;
    // Asked before each piece is read.
    std::function<bool()> cancel;
    // Called after each piece has been read and handed on.
    std::function<void()> after_piece;
    // Set to the number of bytes handed on, when given.
    u64 *produced = nullptr;
};

data_copy_result copy_package_data(const data_copy &copy);

// Deflate gives at most about 1032 bytes for one stored byte: what stored
// data can expand to whatever its record claims.
u64 most_inflated(u64 stored);

// What one installation may write beyond four times what its packages'
// stored files expand to: the registry's own files are not counted, and the
// estimate of each file is never short of what it can give.
inline constexpr u64 package_output_headroom = 1ull << 20;

// Takes size bytes of a file written at path from the installation's
// budget; false, logged, once the installation would write more than its
// packages hold.
bool take_output(output_budget &budget, u64 size, const host_path &path);

} // namespace tavrin::loader
