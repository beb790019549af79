#pragma once

#include <common/path.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tavrin {

class io_system;

// A layered undo log of guest file changes, so that loading a saved state
// brings the guest's files back too.
class file_journal {
public:
    // Orders paths as guest_path does, so a folder comes before what it
    // holds; kept out of the fuzzers' coverage, since a deep chain of
    // folders makes every look-up compare long paths unit by unit.
    struct path_order {
        bool operator()(const guest_path &a, const guest_path &b) const noexcept;
    };
    struct record {
        int kind = 0; // 0 absent, 1 regular file, 2 directory
        std::vector<std::uint8_t> content;
        std::optional<std::filesystem::file_time_type> last_write;
    };
    using record_map = std::map<guest_path, record, path_order>;

    struct layer {
        std::weak_ptr<const void> owner;
        record_map records;
        // A path changed in this layer whose state could not be taken.
        bool lost = false;
    };

private:
    io_system &io_;
    std::vector<layer> layers_;

    // False when the path's state could not be taken.
    bool restore(const record_map &records);

public:
    explicit file_journal(io_system &io);

    void collect();
    std::shared_ptr<const void> mark();
    void touch(const guest_path &path);
    void touch_move(const guest_path &from, const guest_path &to);

    // Both answer false when a path's state could not be taken (a path that
    // maps to no host path is not recorded and not counted).
    bool keep(const guest_path &path);
    bool keep_tree(const guest_path &path, const guest_path *to);

    // False for an unknown token, or when a path could not be kept or put back.
    bool rollback(const std::shared_ptr<const void> &token);

    const std::vector<layer> &layers() const {
        return layers_;
    }
};

} // namespace tavrin
