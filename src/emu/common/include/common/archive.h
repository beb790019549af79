#pragma once

#include <common/path.h>
#include <common/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct archive;
struct archive_entry;

namespace tavrin::common {

struct archive_entry_info {
    std::string path; // UTF-8, "\" written as "/"
    u64 size = 0;     // 0 for a folder or an unknown size
    bool is_directory = false;
};

struct archive_closer {
    void operator()(struct archive *a) const;
};

using archive_ptr = std::unique_ptr<struct archive, archive_closer>;

// Any format and filter libarchive knows; null (logged) on failure.
archive_ptr open_archive(const host_path &path);

archive_entry_info describe_entry(struct archive_entry *entry);

// Appends one record per entry, in archive order.
bool list_archive(const host_path &path, std::vector<archive_entry_info> &entries);

// The first file entry whose path equals name ignoring letter case; max_size
// 0 means no limit.
bool read_archive_entry(const host_path &path, const std::string &name, std::vector<char> &data,
    u64 max_size = 0);

using archive_mapper = std::function<host_path(const archive_entry_info &)>;

struct archive_extract_limits {
    u64 max_total_bytes = u64{4} << 30;
    u64 max_entries = 100000;
};

// Extracts every entry to the host path mapper gives it (an empty path skips
// the entry). Entries that would land outside destination, unsafe entry
// paths, links and devices fail the extraction, as does going over limits.
bool extract_archive(const host_path &path, const host_path &destination, const archive_mapper &mapper,
    std::function<void(u64 done, u64 total)> progress = {}, std::function<bool()> cancel = {},
    const archive_extract_limits &limits = {});

} // namespace tavrin::common
