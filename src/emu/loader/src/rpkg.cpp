// Runs on the caller's thread; no state outlives a call.

#include <loader/rpkg.h>

#include "host_output.h"

#include <common/buffer.h>
#include <common/byte_reader.h>
#include <common/cvt.h>
#include <common/log.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>

namespace tavrin::loader {

namespace {

// Four 32-bit words, each holding one letter of the signature.
constexpr u32 rpkg_signature_size = 16;
// Two u64 values nobody reads, then the path length.
constexpr u64 rpkg_entry_head_size = 24;

bool is_drive_letter(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// Builds the folders of an RPKG file below the dump folder, each created
// once and never through a link.
class rpkg_writer {
    host_path root_;
    std::map<std::u16string, host_path> made_; // by the folded guest path below the root
    // Passed to every folder and file name made, so one record covers the whole extraction.
    detail::output_names names_;

public:
    explicit rpkg_writer(host_path root)
        : root_(std::move(root)) {
    }

    // To be called before parent_of, which makes only the folders below the root.
    bool make_root() {
        return detail::make_folder(root_, names_);
    }

    // The folder holding the last component, made as needed.
    std::optional<host_path> parent_of(const std::vector<std::u16string> &parts) {
        host_path folder = root_;
        std::u16string key;
        // Leaves out the last component, the file's name. For sys, bin, a.dll the keys are `sys\`
        // and `sys\bin\`, and the folder returned is bin.
        for (std::size_t i = 0; i + 1 < parts.size(); i++) {
            key += guest_path(parts[i]).key();
            // The separator keeps different paths apart: without it, ab then c would give the same
            // key as a then bc.
            key += u'\\';
            if (const auto found = made_.find(key); found != made_.end()) {
                folder = found->second;
                continue;
            }
            const auto child = names_.child(folder, parts[i]);
            if (!child || !detail::make_folder(*child, names_)) {
                return std::nullopt;
            }
            folder = *child;
            // Remembered only once the folder exists. A later spelling with the same key gets the
            // folder made under the first spelling.
            made_.emplace(key, folder);
        }
        return folder;
    }

    // Where the last component goes in the folder parent_of gave.
    std::optional<host_path> file_path(const host_path &parent, const std::vector<std::u16string> &parts) {
        // Needs at least one component, which rpkg_path_components guarantees when it succeeds.
        return names_.child(parent, parts.back());
    }
};

// Copies one entry's data from the stream into a new file.
rpkg_extract_result copy_entry(common::ro_stream &stream, const rpkg_entry &entry, const host_path &destination,
    u64 total, const common::tree_progress &progress, const common::tree_cancel &cancel) {
    // The data is read from where the stream stands, which is where read_rpkg_entry left it;
    // data_offset is not used. An entry of size 0 still creates its file.
    std::FILE *file = detail::create_output_file(destination);
    if (!file) {
        LOG_INFO(system, "Skipping with real path: {}, dir: {}", destination, destination.parent());
        return rpkg_extract_result::malformed;
    }
    std::vector<u8> piece(static_cast<std::size_t>(std::min(entry.data_size, detail::copy_piece_size)));
    u64 left = entry.data_size;
    rpkg_extract_result result = rpkg_extract_result::ok;
    while (left > 0) {
        if (progress) {
            progress(stream.tell(), total);
        }
        if (cancel && cancel()) {
            result = rpkg_extract_result::cancelled;
            // Leaves the loop instead of returning, so that the file is closed below.
            break;
        }
        const u64 size = std::min(left, detail::copy_piece_size);
        if (stream.read(piece.data(), size) != size || std::fwrite(piece.data(), 1, size, file) != size) {
            result = rpkg_extract_result::malformed;
            break;
        }
        left -= size;
    }
    // A write that fails only when the buffer is flushed still fails.
    if (std::fclose(file) != 0 && result == rpkg_extract_result::ok) {
        // Set only over `ok`, so a cancel is still reported as a cancel.
        result = rpkg_extract_result::malformed;
    }
    return result;
}

} // namespace

// Goes to the start of the stream by itself and leaves it just after the header, at the first
// entry. `header` is not touched if the signature is too short.
rpkg_header_result read_rpkg_header(common::ro_stream &stream, rpkg_header &header) {
    common::byte_reader in(stream);
    stream.seek(0, common::seek_where::beg);
    std::array<u32, 4> signature{};
    if (!in.read(signature)) {
        return rpkg_header_result::short_signature;
    }
    header = rpkg_header{};
    // After R, P, K the fourth word decides: '2' selects version 2, 'G' keeps the default version,
    // and anything else is refused.
    if (signature[0] == 'R' && signature[1] == 'P' && signature[2] == 'K') {
        if (signature[3] == '2') {
            header.version = 2;
        } else if (signature[3] != 'G') {
            return rpkg_header_result::malformed;
        }
    }
    // Adds up the bytes of the fields that could be read, so one comparison at the end finds any
    // failed read. With all of them read, the sum is 16 + 1 + 1 + 2 + 4 = 24, or 32 with the two
    // extra words of version 2.
    u64 read = rpkg_signature_size;
    read += in.read(header.major) ? 1 : 0;
    read += in.read(header.minor) ? 1 : 0;
    read += in.read(header.build) ? 2 : 0;
    read += in.read(header.entry_count) ? 4 : 0;
    if (header.version == 2) {
        u32 declared = 0;
        read += in.read(declared) ? 4 : 0;
        read += in.read(header.machine_uid) ? 4 : 0;
        // The header also states its own size, which has to match the bytes just read.
        if (read != rpkg_v2_header_size || declared != read) {
            return rpkg_header_result::malformed;
        }
        header.header_size = declared;
    } else if (read != rpkg_v1_header_size) {
        return rpkg_header_result::malformed;
    }
    return rpkg_header_result::ok;
}

// Reads one entry's head and leaves the stream at its data. The caller must consume exactly
// data_size bytes before the next call, or the next head is read from the wrong place. `entry` is
// changed only on success.
rpkg_entry_result read_rpkg_entry(common::ro_stream &stream, rpkg_entry &entry) {
    if (stream.left() == 0) {
        return rpkg_entry_result::end;
    }
    // Zero bytes left is a proper end; 1 to 23 bytes are a cut-off entry.
    if (stream.left() < rpkg_entry_head_size) {
        return rpkg_entry_result::malformed;
    }
    common::byte_reader in(stream);
    u64 ignored = 0;
    u64 length = 0;
    if (!in.read(ignored) || !in.read(ignored) || !in.read(length)) {
        return rpkg_entry_result::malformed;
    }
    // The path and the size field after it must fit in what is left.
    const u64 left = stream.left();
    // Tested before the units are read, so a false length cannot ask for a huge buffer. With 28
    // bytes left, (28 - 8) / 2 allows 10 units. Halving what is left avoids doubling a length that
    // could overflow, and the test for 8 keeps the subtraction from wrapping.
    if (length > rpkg_max_path_units || left < 8 || (left - 8) / 2 < length) {
        return rpkg_entry_result::malformed;
    }
    std::vector<u16> units;
    if (!in.read(units, length)) {
        return rpkg_entry_result::malformed;
    }
    u64 size = 0;
    // Compared with what follows the size field, so the data is known to fit before a file is
    // created for it.
    if (!in.read(size) || size > stream.left()) {
        return rpkg_entry_result::malformed;
    }
    entry.path.assign(units.begin(), units.end());
    entry.data_size = size;
    entry.data_offset = stream.tell();
    return rpkg_entry_result::entry;
}

// Splits `C:\sys\bin\a.dll` into sys, bin and a.dll. The drive letter is required but dropped, so
// paths that differ only in their drive give the same parts. One refused part refuses the whole
// path.
std::optional<std::vector<std::u16string>> rpkg_path_components(std::u16string_view path) {
    if (path.size() < 3 || !is_drive_letter(path[0]) || path[1] != u':' || !is_separator(path[2])) {
        return std::nullopt;
    }
    std::vector<std::u16string> parts;
    std::u16string_view rest = path.substr(3);
    while (true) {
        const std::size_t end = rest.find_first_of(u"\\/");
        const std::u16string_view part = rest.substr(0, end);
        // Also sees the empty part that a doubled or trailing separator produces.
        if (!detail::is_safe_entry_name(part)) {
            return std::nullopt;
        }
        parts.emplace_back(part);
        // No separator left, so this was the last part. The list therefore holds at least one when
        // it is returned.
        if (end == std::u16string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return parts;
}

// Extracts entry by entry until the stream ends, stopping at the first one that fails; entries
// before it have been written by then. `header` is filled in for the caller as well.
rpkg_extract_result extract_rpkg(common::ro_stream &stream, const host_path &folder, rpkg_header &header, u64 total,
    const common::tree_progress &progress, const common::tree_cancel &cancel) {
    switch (read_rpkg_header(stream, header)) {
    case rpkg_header_result::short_signature:
        return rpkg_extract_result::short_signature;
    case rpkg_header_result::malformed:
        return rpkg_extract_result::malformed;
    case rpkg_header_result::ok:
        break;
    }
    rpkg_writer writer(folder);
    if (!writer.make_root()) {
        LOG_ERROR(system, "Unable to create the dump folder {}", folder);
        return rpkg_extract_result::malformed;
    }

    u64 copied = 0;
    rpkg_entry entry;
    while (true) {
        // Relies on copy_entry having read all of the previous entry's data, as nothing here seeks
        // to the next head.
        const rpkg_entry_result next = read_rpkg_entry(stream, entry);
        if (next == rpkg_entry_result::end) {
            break;
        }
        if (next == rpkg_entry_result::malformed) {
            LOG_ERROR(system, "A malformed entry after {} entries", copied);
            return rpkg_extract_result::malformed;
        }
        LOG_INFO(system, "Extracting: {}", common::ucs2_to_utf8(entry.path));
        const auto parts = rpkg_path_components(entry.path);
        if (!parts) {
            LOG_ERROR(system, "Refusing the entry path {}", common::ucs2_to_utf8(entry.path));
            return rpkg_extract_result::malformed;
        }
        const auto parent = writer.parent_of(*parts);
        if (!parent) {
            LOG_INFO(system, "Skipping with real path: {}, dir: {}", common::ucs2_to_utf8(entry.path), folder);
            return rpkg_extract_result::malformed;
        }
        const auto destination = writer.file_path(*parent, *parts);
        if (!destination) {
            return rpkg_extract_result::malformed;
        }
        const rpkg_extract_result result = copy_entry(stream, entry, *destination, total, progress, cancel);
        if (result != rpkg_extract_result::ok) {
            // Hands on a cancel as it is, apart from malformed data.
            return result;
        }
        copied++;
        if (progress) {
            // copy_entry reports before each piece, so the end of an entry is reported here.
            progress(stream.tell(), total);
        }
    }
    // The end of the stream closes the loop, not the count in the header. For version 2 the two
    // must agree; otherwise the count is not compared.
    if (header.version == 2 && copied != header.entry_count) {
        LOG_ERROR(system, "The RPKG file holds {} entries, its header says {}", copied, header.entry_count);
        return rpkg_extract_result::malformed;
    }
    return rpkg_extract_result::ok;
}

} // namespace tavrin::loader
