#pragma once

#include <common/algorithm.h> // is_platform_case_sensitive
#include <common/fileutils.h>
#include <common/path.h>
#include <common/types.h>

#include <map>
#include <string>

namespace tavrin::common {

// One cached listing of a host folder, keyed by the guest form of each name.
struct folded_directory_index {
    // Seconds of the folder's modification time times 1e9 plus nanoseconds;
    // 0 when the status query failed or for a content URI.
    u64 stamp = 0;
    std::map<guest_path, host_path> names;
};

// Empties the process-wide cache of folded listings. Every host file
// operation that creates, removes or renames an entry calls it first.
void invalidate_folded_directory_indexes();

// The host spelling of the entry of dir whose name equals name ignoring
// letter case, or "". wanted: invalid (0) accepts any entry, directory only
// a directory, anything else only an entry that is not a directory.
std::string find_case_sensitive_file_name(const host_path &dir, const guest_path &name, file_type wanted);

// Whether the volume holding path (or its nearest existing ancestor) ignores
// letter case; false when no ancestor exists.
bool is_path_case_insensitive(const host_path &path);

// base joined with the drive-less guest path, each component spelt as it
// exists on the host. "." and ".." never climb above base. Throws
// std::invalid_argument when the guest path has a drive.
host_path resolve_case_insensitive_path(const host_path &base, const guest_path &path);

} // namespace tavrin::common
