#pragma once

// A guest folder on a host-backed drive, found once and kept open, whose
// files are then opened by name relative to it: a scan over many files of
// one folder walks the folder's path once instead of once per file.

#include <common/path.h>
#include <common/types.h>

#include <memory>
#include <string>

namespace tavrin {

class file;
class io_system;

// An open_dir attribute bit for a scan that opens the files it lists anyway:
// host folders then leave each entry's UIDs unread (uid_count -1).
constexpr u32 dir_attr_skip_uids = 0x80;

class confined_folder {
    int fd_;
    std::string host_dir_;

public:
    confined_folder(int fd, std::string host_dir);
    ~confined_folder();

    confined_folder(const confined_folder &) = delete;
    confined_folder &operator=(const confined_folder &) = delete;

    // The file `name` of this folder opened for reading as `full` (its guest
    // path), never through a link and never a folder. Null when the name
    // does not open so: the caller then opens `full` by path, which also
    // finds a name the host spells in other letter case. Any thread.
    std::unique_ptr<file> open_for_read(const guest_path &full, const std::u16string &name) const;
};

// The folder `dir` of a host-backed drive, resolved as a path through it
// would be (every link on the way stays inside the drive's folder) and
// checked again once open. Null for other drives and for anything that
// is not such a folder.
std::unique_ptr<confined_folder> open_confined_folder(io_system &io, const guest_path &dir);

} // namespace tavrin
