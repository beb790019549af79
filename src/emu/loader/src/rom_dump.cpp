/*
 * Writes the directory trees read by load_rom into host folders. dump_directory writes a
 * directory's files first and then recurses into its subdirectories. The byte count, the budget
 * and the record of output names are passed by reference through the whole recursion, so limits
 * and name handling apply to the dump as a whole. The first failure, refusal or cancel ends
 * everything with false.
 */
#include <loader/rom.h>
#include <loader/rom_defrag.h>

#include "host_output.h"

#include <common/buffer.h>
#include <common/log.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace tavrin::loader {

namespace {

bool dump_directory(common::ro_stream &stream, const rom_dir &dir, const host_path &folder, u32 rom_base, u64 &done,
    const common::tree_progress &progress, const common::tree_cancel &cancel, output_budget &budget,
    detail::output_names &names) {
    if (!detail::make_folder(folder, names)) {
        LOG_ERROR(loader, "Can't create folder {}", folder);
        return false;
    }
    std::vector<u8> chunk;
    for (const rom_entry &entry : dir.entries) {
        // Directories are handled through `subdirs` below. The attribute is tested as well because
        // an entry whose tree was not read has no `dir`, and its address leads to a directory
        // record, not to file data. Empty entries produce no file.
        if (entry.dir || (entry.attrib & rom_entry_attrib_directory) || entry.size == 0) {
            continue;
        }
        const auto path = names.child(folder, entry.name);
        if (!path) {
            LOG_ERROR(loader, "ROM entry name '{}' is refused", detail::printable(entry.name));
            return false;
        }
        // The full size is taken before the file is created, so a refused entry leaves no empty
        // file behind.
        if (!budget.take(entry.size, path->string())) {
            return false;
        }
        // Owns the file so that the early returns below close it.
        std::unique_ptr<std::FILE, detail::file_closer> out(detail::create_output_file(*path));
        if (!out) {
            LOG_ERROR(loader, "Can't create {}", *path);
            return false;
        }
        stream.seek(rom_to_offset(rom_base, entry.address_lin), common::seek_where::beg);
        chunk.resize(std::min<u64>(entry.size, detail::copy_piece_size));
        for (u64 left = entry.size; left > 0;) {
            // Asked before every piece, so a cancel takes effect within a large file too.
            if (cancel && cancel()) {
                return false;
            }
            const u64 n = std::min(left, detail::copy_piece_size);
            if (stream.read(chunk.data(), n) != n) {
                LOG_ERROR(loader, "ROM file {} lies past the end of the image", *path);
                return false;
            }
            if (std::fwrite(chunk.data(), 1, n, out.get()) != n) {
                LOG_ERROR(loader, "Can't write {}", *path);
                return false;
            }
            left -= n;
            // Counts over all files. Entries may share data, so this can pass the stream size that
            // progress is given as the total.
            done += n;
            if (progress) {
                progress(done, stream.size());
            }
        }
        // Released and closed by hand because buffered data may fail to reach the disk only now,
        // and the owner's destructor could not report it.
        if (std::fclose(out.release()) != 0) {
            LOG_ERROR(loader, "Can't write {}", *path);
            return false;
        }
    }
    for (const rom_dir &sub : dir.subdirs) {
        const auto path = names.child(folder, sub.name);
        if (!path) {
            LOG_ERROR(loader, "ROM directory name '{}' is refused", detail::printable(sub.name));
            return false;
        }
        if (!dump_directory(stream, sub, *path, rom_base, done, progress, cancel, budget, names)) {
            return false;
        }
    }
    return true;
}

} // namespace

// Dumps one directory of a ROM that is already loaded. `done` carries on from earlier calls, while
// the record of output names starts afresh in each.
bool dump_rom_directory(common::ro_stream &stream, const rom_dir &dir, const host_path &folder, u32 rom_base,
    u64 &done, const common::tree_progress &progress, const common::tree_cancel &cancel, output_budget *budget) {
    output_budget own(stream.size());
    if (!budget) {
        // Entries may share their data: all that was written so far counts.
        if (!own.take(done, folder.string())) {
            return false;
        }
        // `own` lives until the function returns, so the pointer stays good for the whole dump. A
        // budget passed in is not charged for `done`.
        budget = &own;
    }
    detail::output_names names;
    return dump_directory(stream, dir, folder, rom_base, done, progress, cancel, *budget, names);
}

bool dump_rom_files(common::ro_stream &stream, const host_path &folder, const common::tree_progress &progress,
    const common::tree_cancel &cancel, output_budget *budget) {
    const auto rom = load_rom(stream);
    if (!rom) {
        return false;
    }
    u64 done = 0;
    // One budget for all roots together, not one for each.
    output_budget own(stream.size());
    // Every root lands in the one folder.
    detail::output_names names;
    for (const root_dir &root : rom->root.root_dirs) {
        if (!dump_directory(stream, root.dir, folder, rom->header.rom_base, done, progress, cancel,
                budget ? *budget : own, names)) {
            return false;
        }
    }
    if (progress) {
        // The bytes written need not add up to the image size, so the end is reported separately.
        // A failed dump does not get here.
        progress(1, 1);
    }
    return true;
}

} // namespace tavrin::loader
