#pragma once

// RPKG files: a dump of a phone's file tree as a header and a run of
// path-and-data entries up to the end of the file. Reading only; runs on the
// caller's thread.

#include <common/foldertree.h>
#include <common/path.h>
#include <common/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::common {
class ro_stream;
}

namespace tavrin::loader {

// Longer guest paths than a Symbian file name can hold are refused.
inline constexpr u64 rpkg_max_path_units = 32767;
inline constexpr u32 rpkg_v1_header_size = 24;
inline constexpr u32 rpkg_v2_header_size = 32;

struct rpkg_header {
    int version = 1; // 2 when the signature ends in '2'
    u8 major = 0;
    u8 minor = 0;
    u16 build = 0;
    u32 entry_count = 0; // binding only in version 2
    u32 header_size = rpkg_v1_header_size;
    u32 machine_uid = 0; // version 2 only
};

enum class rpkg_header_result {
    ok,
    short_signature, // fewer than 16 bytes
    malformed        // "RPK" with another version letter, or a header of the wrong size
};

// Reads the header from the stream's start and leaves the stream after it.
// A signature that does not begin with "RPK" is read as version 1.
rpkg_header_result read_rpkg_header(common::ro_stream &stream, rpkg_header &header);

struct rpkg_entry {
    std::u16string path; // as stored, drive included
    u64 data_size = 0;
    u64 data_offset = 0; // stream position of the data
};

enum class rpkg_entry_result {
    entry, // the stream is left at the entry's data
    end,   // nothing left
    malformed
};

// Reads the next entry up to its data. A path length or data size beyond
// the bytes left, or a path over rpkg_max_path_units, is malformed before
// anything is sized from it.
rpkg_entry_result read_rpkg_entry(common::ro_stream &stream, rpkg_entry &entry);

// The components of an entry path below its drive ("Z:\" or any letter,
// colon and separator): empty when there is no drive, when a component is
// empty, "." or "..", or holds ":", NUL or a control character, so that no
// entry can reach outside the folder it is written to.
std::optional<std::vector<std::u16string>> rpkg_path_components(std::u16string_view path);

enum class rpkg_extract_result {
    ok,
    short_signature,
    malformed, // the header, an entry, a refused path, a file not written, or the version 2 count
    cancelled
};

// Writes every entry of an RPKG stream below folder (created as needed),
// whatever the entry's drive. Existing names are matched ignoring letter
// case; nothing is created or written through a link. Progress gets the
// stream position against total. What was written stays on failure.
rpkg_extract_result extract_rpkg(common::ro_stream &stream, const host_path &folder, rpkg_header &header,
    u64 total, const common::tree_progress &progress = {}, const common::tree_cancel &cancel = {});

} // namespace tavrin::loader
