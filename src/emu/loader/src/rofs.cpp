#include <loader/rofs.h>

#include "host_output.h"

#include <common/buffer.h>
#include <common/byte_reader.h>
#include <common/log.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace tavrin::loader {

namespace {

// Real partitions are a dozen levels deep.
constexpr int max_depth = 64;

void seek_to(common::ro_stream &stream, u64 offset) {
    stream.seek(static_cast<s64>(offset), common::seek_where::beg);
}

// Copies one file; false when it cannot be created, read whole or written.
// `stopped` tells a cancellation apart.
bool copy_file(common::ro_stream &stream, const rofs_entry &entry, const host_path &path, u32 base,
    const common::tree_progress &progress, const common::tree_cancel &cancel, u64 &reached,
    detail::output_budget &budget, bool &stopped) {
    // Entries may share one address: each copy counts.
    if (!budget.take(entry.file_size, path.string())) {
        return false;
    }
    std::unique_ptr<std::FILE, detail::file_closer> out(detail::create_output_file(path));
    if (!out) {
        LOG_ERROR(loader, "Can't create {}", path);
        return false;
    }
    seek_to(stream, static_cast<u32>(entry.file_address - base));
    std::vector<u8> chunk(std::min<u64>(entry.file_size, detail::copy_piece_size));
    for (u64 left = entry.file_size; left > 0;) {
        if (cancel && cancel()) {
            stopped = true;
            return false;
        }
        const u64 want = std::min(left, detail::copy_piece_size);
        const u64 got = stream.read(chunk.data(), want);
        if (progress) {
            reached = std::max(reached, stream.tell());
            progress(reached, stream.size());
        }
        // Only what the image holds is written: a file past its end is cut
        // there and the extraction fails.
        if (got > 0 && std::fwrite(chunk.data(), 1, got, out.get()) != got) {
            LOG_ERROR(loader, "Can't write {}", path);
            return false;
        }
        if (got != want) {
            LOG_WARN(loader, "Can't read {} bytes, skipping", left - got);
            return false;
        }
        left -= want;
    }
    if (std::fclose(out.release()) != 0) {
        LOG_ERROR(loader, "Can't write {}", path);
        return false;
    }
    return true;
}

bool extract_at_depth(common::ro_stream &stream, const host_path &folder, u16 format_version, u32 base, u32 address,
    const common::tree_progress &progress, const common::tree_cancel &cancel, u64 &reached, std::set<u32> &visited,
    detail::output_budget &budget, detail::output_names &names, int depth);

} // namespace

bool supported_format(const rofs_header &header) {
    static constexpr std::array<std::array<u8, 4>, 3> known = {
        {{'R', 'O', 'L', 'F'}, {'R', 'O', 'F', 'S'}, {'R', 'O', 'F', 'x'}}};
    return std::find(known.begin(), known.end(), header.identifier) != known.end();
}

bool rofs_entry::read(common::ro_stream &stream, u16 format_version) {
    common::byte_reader reader(stream);
    const u64 start = stream.tell();
    const bool long_form = format_version >= rofs_format_long_entries;
    u8 name_length = 0;
    if (!reader.read(struct_size)) {
        return false;
    }
    if (long_form && stream.read(stored.data(), stored.size()) != stored.size()) {
        return false;
    }
    if (!reader.read(name_offset) || !reader.read(att) || !reader.read(file_size) || !reader.read(file_address) ||
        !reader.read(att_extra) || !reader.read(name_length)) {
        return false;
    }
    // An entry shorter than its own fields would never move the walk on.
    const u64 fields_end = stream.tell() - start;
    if (struct_size < fields_end) {
        return false;
    }
    seek_to(stream, start + name_offset);
    std::vector<u16> units;
    if (!reader.read(units, name_length)) {
        return false;
    }
    name.assign(units.begin(), units.end());
    u64 next = start + struct_size;
    if (!long_form) {
        const u64 name_end = start + name_offset + 2ull * name_length;
        next += (4 - name_end % 4) % 4;
    }
    seek_to(stream, next);
    return true;
}

bool rofs_dir::read(common::ro_stream &stream, u16 format_version) {
    common::byte_reader reader(stream);
    const u64 start = stream.tell();
    if (!reader.read(struct_size) || stream.read(stored.data(), stored.size()) != stored.size() ||
        !reader.read(file_block_address) || !reader.read(file_block_size)) {
        return false;
    }
    subdirs.clear();
    while (stream.tell() - start < struct_size) {
        rofs_entry entry;
        if (!entry.read(stream, format_version)) {
            return false;
        }
        subdirs.push_back(std::move(entry));
    }
    return true;
}

namespace {

bool extract_at_depth(common::ro_stream &stream, const host_path &folder, u16 format_version, u32 base, u32 address,
    const common::tree_progress &progress, const common::tree_cancel &cancel, u64 &reached, std::set<u32> &visited,
    detail::output_budget &budget, detail::output_names &names, int depth) {
    if (depth > max_depth || !visited.insert(address).second) {
        LOG_ERROR(loader, "ROFS directory at 0x{:X} is reached twice or lies too deep", address);
        return false;
    }
    if (!detail::make_folder(folder, names)) {
        LOG_ERROR(loader, "Can't create folder {}", folder);
        return false;
    }
    seek_to(stream, static_cast<u32>(address - base));
    rofs_dir dir;
    if (!dir.read(stream, format_version)) {
        LOG_ERROR(loader, "ROFS directory at 0x{:X} cannot be read", address);
        return false;
    }
    if (dir.file_block_address != base) {
        const u64 block = static_cast<u32>(dir.file_block_address - base);
        seek_to(stream, block);
        bool failed = false;
        while (stream.tell() - block < dir.file_block_size) {
            if (cancel && cancel()) {
                return false;
            }
            rofs_entry entry;
            if (!entry.read(stream, format_version)) {
                LOG_ERROR(loader, "ROFS file entry at {} cannot be read", stream.tell());
                return false;
            }
            const auto path = names.child(folder, entry.name);
            if (!path) {
                LOG_ERROR(loader, "ROFS entry name '{}' is refused", detail::printable(entry.name));
                return false;
            }
            const u64 resume = stream.tell();
            bool stopped = false;
            if (!copy_file(stream, entry, *path, base, progress, cancel, reached, budget, stopped)) {
                if (!stopped) {
                    return false;
                }
                LOG_ERROR(loader, "Fail to extract file with name: {}", detail::printable(entry.name));
                failed = true;
            }
            seek_to(stream, resume);
        }
        if (failed) {
            return false;
        }
    }
    for (const rofs_entry &sub : dir.subdirs) {
        const auto path = names.child(folder, sub.name);
        if (!path) {
            LOG_ERROR(loader, "ROFS directory name '{}' is refused", detail::printable(sub.name));
            return false;
        }
        if (!extract_at_depth(stream, *path, format_version, base, sub.file_address, progress, cancel, reached,
                visited, budget, names, depth + 1)) {
            return false;
        }
    }
    return true;
}

} // namespace

bool extract_directory(common::ro_stream &stream, const host_path &folder, u16 format_version, u32 base,
    u32 address, const common::tree_progress &progress, const common::tree_cancel &cancel, u64 &reached,
    std::set<u32> &visited, output_budget *budget) {
    output_budget own(stream.size());
    detail::output_names names;
    return extract_at_depth(stream, folder, format_version, base, address, progress, cancel, reached, visited,
        budget ? *budget : own, names, 0);
}

bool dump_rofs_system(common::ro_stream &stream, const host_path &folder, const common::tree_progress &progress,
    const common::tree_cancel &cancel, output_budget *budget) {
    u8 raw[rofs_header_size];
    if (stream.read(raw, sizeof(raw)) != sizeof(raw)) {
        return false;
    }
    rofs_header header;
    std::memcpy(header.identifier.data(), raw, 4);
    header.header_size = raw[4];
    header.reserved = raw[5];
    header.format_version = common::load_le<u16>(raw + 6);
    header.dir_tree_offset = common::load_le<u32>(raw + 8);
    std::memcpy(header.rest.data(), raw + 12, header.rest.size());
    if (!supported_format(header)) {
        return false;
    }
    if (header.identifier[3] == 'x') {
        LOG_WARN(loader, "Untested ROFx variant, please contact developer if wronggoings");
    }
    const u32 base = header.dir_tree_offset - header.header_size;
    u64 reached = 0;
    std::set<u32> visited;
    const bool ok = extract_directory(stream, folder, header.format_version, base, header.dir_tree_offset, progress,
        cancel, reached, visited, budget);
    if (ok && progress) {
        progress(1, 1);
    }
    return ok;
}

} // namespace tavrin::loader
