/*
 * Walks a directory tree of a FAT image and writes its folders and files below a host folder.
 * extract_directory checks the image and sets up the visited clusters, the byte budget and the
 * output names; extract recurses with these shared by the whole tree, and copy_file writes each
 * file piece by piece. The first failure ends the entire walk with false. The two stream functions
 * adapt a common::ro_stream to callbacks that take a void pointer.
 */
#include <loader/fat_extract.h>

#include "host_output.h"

#include <common/buffer.h>
#include <common/log.h>

#include <memory>
#include <set>
#include <vector>

namespace tavrin::Fat {

namespace {

constexpr u32 piece_size = static_cast<u32>(loader::detail::copy_piece_size);
// Deeper than any real user-data partition; a hostile image stops here.
constexpr int max_depth = 64;

bool copy_file(Image &image, const FundamentalEntry &entry, const host_path &path,
    loader::detail::output_budget &budget) {
    // Files may share one cluster chain: each copy counts.
    if (!budget.take(entry.file_size, path.string())) {
        return false;
    }
    std::unique_ptr<std::FILE, loader::detail::file_closer> out(loader::detail::create_output_file(path));
    if (!out) {
        LOG_ERROR(loader, "Can't create {}", path);
        return false;
    }
    const u32 cluster = image.first_cluster_of(entry);
    // An empty file gets an empty buffer and skips the loop, but its output file has been created
    // by then.
    std::vector<u8> piece(std::min(entry.file_size, piece_size));
    for (u32 done = 0; done < entry.file_size;) {
        const u32 want = std::min(entry.file_size - done, piece_size);
        if (image.read_from_cluster(piece.data(), done, cluster, want) != want) {
            LOG_ERROR(loader, "FAT file {} ends after {} of its {} bytes", path, done, entry.file_size);
            return false;
        }
        if (std::fwrite(piece.data(), 1, want, out.get()) != want) {
            LOG_ERROR(loader, "Can't write {}", path);
            return false;
        }
        done += want;
    }
    // release() hands the handle over so that fclose's result can be checked: buffered bytes may
    // fail to reach the disk only at this point. The early returns leave closing to the
    // unique_ptr.
    return std::fclose(out.release()) == 0;
}

bool extract(Image &image, Entry entry, const host_path &folder, std::set<u32> &visited,
    loader::detail::output_budget &budget, loader::detail::output_names &names, int depth) {
    if (depth > max_depth) {
        LOG_ERROR(loader, "FAT directory tree is deeper than {}", max_depth);
        return false;
    }
    if (!loader::detail::make_folder(folder, names)) {
        LOG_ERROR(loader, "Can't create folder {}", folder);
        return false;
    }
    while (image.get_next_entry(entry)) {
        const FundamentalEntry &e = entry.entry;
        const int type = e.get_entry_type_from_filename();
        if (type == entry_end) {
            break;
        }
        // An entry that carries both the volume label and the directory bit is not skipped here;
        // it is walked as a directory.
        if (type == entry_deleted || type == entry_dot ||
            ((e.attributes & attribute_volume_label) && !(e.attributes & attribute_directory))) {
            continue;
        }
        const std::u16string name = entry.get_filename();
        const auto path = names.child(folder, name);
        if (!path) {
            LOG_ERROR(loader, "FAT entry name '{}' is refused", loader::detail::printable(name));
            return false;
        }
        if (e.attributes & attribute_directory) {
            const u32 cluster = image.first_cluster_of(e);
            // The set covers the whole tree and not just the current path, so a loop and two
            // entries sharing one directory are both refused. Without it a looping image would be
            // unrolled down to max_depth.
            if (image.is_end_of_chain(cluster) || !visited.insert(cluster).second) {
                LOG_ERROR(loader, "FAT directory {} points at a directory already walked", *path);
                return false;
            }
            Entry child;
            image.get_first_entry_dir(entry, child);
            if (!extract(image, child, *path, visited, budget, names, depth + 1)) {
                return false;
            }
            continue;
        }
        if (!copy_file(image, e, *path, budget)) {
            return false;
        }
    }
    return true;
}

} // namespace

u32 stream_read(void *stream, void *buffer, u32 size) {
    return static_cast<u32>(static_cast<common::ro_stream *>(stream)->read(buffer, size));
}

u32 stream_seek(void *stream, u32 offset, int origin) {
    auto *s = static_cast<common::ro_stream *>(stream);
    s->seek(offset, origin == 0 ? common::seek_where::beg : origin == 1 ? common::seek_where::cur : common::seek_where::end);
    return static_cast<u32>(s->tell());
}

bool extract_directory(Image &image, Entry entry, const host_path &folder, loader::output_budget *budget) {
    if (!image.valid()) {
        LOG_ERROR(loader, "Not a FAT image");
        return false;
    }
    std::set<u32> visited;
    // The start directory counts as walked, or a child could lead back to it. Cluster 0 stands for
    // the root, which has a real cluster number only on FAT32.
    if (entry.cluster != 0) {
        visited.insert(entry.cluster);
    } else if (image.boot_block().fat_type() == fat32) {
        visited.insert(image.boot_block().root_cluster());
    }
    // Used only when the caller passes no budget; a caller's own budget is charged by reference,
    // so it can span several calls.
    loader::output_budget own(image.image_size());
    loader::detail::output_names names;
    return extract(image, std::move(entry), folder, visited, budget ? *budget : own, names, 0);
}

} // namespace tavrin::Fat
