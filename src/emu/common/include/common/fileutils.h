#pragma once

#include <common/path.h>
#include <common/types.h>

#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

namespace re2 {
class RE2;
}

namespace tavrin::common {

enum class file_type : s32 {
    invalid = 0, // no entry: the status query failed
    unknown = 1, // neither a regular file nor a directory
    regular = 3,
    directory = 4
};

// Status queries follow symbolic links.
bool exists(const host_path &path);
bool is_dir(const host_path &path);
file_type get_file_type(const host_path &path);
bool is_file(const host_path &path, file_type wanted, file_type *found = nullptr);

// All ones when the query fails.
u64 file_size(const host_path &path);
// Whole seconds of the modification time, in microseconds since year 0 AD;
// all ones when the query fails.
u64 get_last_modifiy_since_ad(const host_path &path);

bool get_current_directory(host_path &out);
bool set_current_directory(const host_path &path);

// Operations that change names clear the folded directory cache first.
FILE *open_c_file(const host_path &path, const char *mode);
void create_directory(const host_path &path);
bool remove(const host_path &path);
// Renames; only across volumes does it copy the file and remove the source.
bool move_file(const host_path &from, const host_path &to);
// Copies a regular file. An existing destination file is always replaced
// (the flag is not used); a destination that is a link is refused.
bool copy_file(const host_path &from, const host_path &to, bool overwrite = true);
// 0, or -2 on failure.
int resize(const host_path &path, u64 size);

struct dir_entry {
    file_type type = file_type::invalid; // filled in detail mode only
    u64 size = 0;                  // filled in detail mode only
    host_path name;                // the bare name as the host returns it
};

class dir_iterator {
public:
    host_path dir_name;
    bool detail = false; // set to fill type and size of each entry

    virtual ~dir_iterator() = default;
    virtual bool is_valid() const = 0;
    // 0 with an entry; -1 after the end; -2 when the folder could not be read.
    virtual int next_entry(dir_entry &entry) = 0;
};

class standard_dir_iterator : public dir_iterator {
    std::shared_ptr<re2::RE2> filter_;
    DIR *handle_ = nullptr;
    struct dirent *current_ = nullptr;
    bool ended_ = false;

    bool accepts(const char *name) const;
    void advance();

public:
    // The last component of path is the wildcard filter; a path ending in a
    // separator lists everything.
    explicit standard_dir_iterator(const host_path &path);
    ~standard_dir_iterator() override;

    standard_dir_iterator(const standard_dir_iterator &) = delete;
    standard_dir_iterator &operator=(const standard_dir_iterator &) = delete;

    bool is_valid() const override;
    int next_entry(dir_entry &entry) override;
};

// Lists dir, keeping the names that match filter ignoring letter case; an
// empty filter lists everything, "." and ".." included.
std::unique_ptr<dir_iterator> make_directory_iterator(const host_path &dir, const std::string &filter);

// Reads lines of a text file that may be UTF-16 with a byte-order mark.
class dynamic_ifile {
    std::ifstream stream_;
    int encoding_ = -1; // -1 8-bit, 0 UTF-16 little-endian, 1 UTF-16 big-endian

    bool getline_utf16(std::u16string &line);

public:
    explicit dynamic_ifile(const host_path &path);

    int encoding() const {
        return encoding_;
    }

    bool getline(std::string &line);
    bool getline(std::u16string &line);
};

} // namespace tavrin::common
