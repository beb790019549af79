#pragma once

// Where a package's files may go. The lexical rule refuses anything that is
// not a plain file path below a drive root; the writable rule adds the drive:
// mounted, not write-protected and not the ROM drive. Both installers check
// the exact guest path they write, after "!" is resolved.
//
// Threads: any; the drive checks read the io_system, which locks itself.

#include <common/epocver.h>
#include <common/path.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {
class io_system;
}

namespace tavrin::package {

// 3 to 256 units: a letter, ":", a separator, then components none of which
// is empty, ".", "..", begins "..", ends in a dot or space, or holds NUL, a
// control character, ":" or one of <>"|*?. Below ":\sys\bin" the file name is
// ASCII.
bool is_valid_target_path(const std::u16string &path);

// The lexical rule, and the target's drive is mounted, writable and not the
// ROM drive.
bool is_writable_target_path(io_system &io, const std::u16string &path);

// Deletes a guest folder and everything in it without following a symbolic
// link; refused (false) unless its host path lies strictly inside the host
// folder of a writable drive other than Z.
bool delete_guest_folder(io_system &io, const guest_path &folder);

// Creates (truncating) the host file of a writable guest target, making its
// folders on the way, without following a symbolic link at any component
// below the drive's host folder. Null when the target is refused or cannot be
// made; host, when given, gets the host path. With `keep`, a regular file
// that stood at the target is first moved aside in its folder, under a short
// hidden name whatever the length of its own: `keep` is told the host path
// and where the file goes (empty when none stood there) before anything
// changes, and a false answer, or a file that cannot be moved, refuses the
// target so that nothing unkept is written over.
using keep_aside_note = std::function<bool(const host_path &written, const host_path &kept)>;
std::FILE *create_target_file(io_system &io, const guest_path &target, host_path *host = nullptr,
    const keep_aside_note &keep = {});

// The files one installation writes and what stood at their names before it:
// a failed or cancelled installation puts the drives back as they were, so
// the files of an installation that stays registered survive a reinstall
// that does not finish. Dropped without commit, it rolls back. With a record
// file, each step is noted there before it is taken, so that what a host
// crash left behind (hidden kept copies, files half written) is settled by
// settle_install_record at the next installation or start.
class install_journal {
    struct entry {
        host_path written;
        host_path kept;
    };
    std::vector<entry> entries_;
    host_path record_path_;
    std::FILE *record_ = nullptr;

    bool note(const std::string &line);
    void close_record();

public:
    explicit install_journal(host_path record = {});
    install_journal(const install_journal &) = delete;
    install_journal &operator=(const install_journal &) = delete;
    ~install_journal();

    // As create_target_file, the file that stood there kept aside.
    std::FILE *create(io_system &io, const guest_path &target, host_path *host = nullptr);
    // Removes what was written, newest first, and puts back what it replaced.
    void roll_back();
    // The installation stands: the kept files go.
    void commit();
};

// What an installation whose host died left at `record`: before its commit
// the files it wrote go and the kept ones come back, newest first; after it
// the kept copies go. Paths outside a writable drive, or kept names that are
// not the journal's own, are left alone. The record is removed; false when
// there was none.
bool settle_install_record(io_system &io, const host_path &record);

// Whether the host path lies strictly inside root, both taken lexically.
bool is_strictly_inside(const host_path &path, const host_path &root);

} // namespace tavrin::package

namespace tavrin::loader {

// The path with a leading "!:" replaced by the drive's letter.
guest_path get_install_path(const guest_path &path, drive_number drive);

} // namespace tavrin::loader
