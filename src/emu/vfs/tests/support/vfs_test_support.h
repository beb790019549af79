#pragma once

// The shared log capture of the common library's test support.
#include "support/log_capture.h"

#include <common/log.h>
#include <common/types.h>

#include <mem/mem.h>

#include <spdlog/sinks/ostream_sink.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tavrin::test {

// A temporary folder tree, removed on destruction (links are removed, never
// followed).
class temp_tree {
    std::string root_;

public:
    temp_tree();
    // Made inside `base` (another file system, for instance).
    explicit temp_tree(const std::string &base);
    ~temp_tree();

    temp_tree(const temp_tree &) = delete;
    temp_tree &operator=(const temp_tree &) = delete;

    const std::string &root() const {
        return root_;
    }
    std::string path(const std::string &relative) const;

    void dir(const std::string &relative) const;
    void file(const std::string &relative, const std::string &content) const;
    void file(const std::string &relative, const std::vector<std::uint8_t> &content) const;
    void link(const std::string &relative, const std::string &target) const;
    // Sets the modification time to a fixed number of seconds since 1970.
    void set_mtime(const std::string &relative, std::int64_t seconds) const;
    std::int64_t mtime(const std::string &relative) const;

    bool exists(const std::string &relative) const;
    std::string read(const std::string &relative) const;
};

// Every path below root (relative, "/"-separated, links not followed),
// as "find" lists them.
std::set<std::string> find_all(const std::string &root);

// Every path below root as find_all lists it, with what it is: a folder, a
// link and its target, or a file and a checksum of its bytes.
std::map<std::string, std::string> snapshot(const std::string &root);

// A 16-byte UID header: three UIDs and their checksum (or a given one).
std::vector<std::uint8_t> uid_header(u32 uid1, u32 uid2, u32 uid3, bool good_checksum = true);


// Guest memory made of host buffers mapped at base addresses; anything
// else, and address 0, is unmapped.
class region_memory : public memory_system {
    struct region {
        address base;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<region> regions_;

public:
    // Answers the host copy so tests can fill it.
    std::vector<std::uint8_t> &map(address base, std::size_t size);
    void *get_real_pointer(address addr, s32 asid) override;
};

} // namespace tavrin::test
