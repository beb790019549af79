#pragma once

// What the firmware reader tests share: the Python generator of firmware
// files, the host tools it needs, scratch folders with a sentinel beside the
// extraction target, and folder trees read back for comparison.

#include <common/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::test {

// Empty when python3, mkfs.fat and mcopy (those named) are all there, else
// the message a test skips with.
std::string missing_tools(const std::vector<std::string> &tools);

// Runs tests/firmware/firmware_gen.py with the arguments; false when it fails.
bool run_generator(const std::vector<std::string> &args);

// Runs a command line through the shell; its exit code.
int run_shell(const std::string &command);

std::vector<u8> read_file(const std::string &path);
void write_file(const std::string &path, const std::vector<u8> &bytes);

// Every file (path relative to folder, "/"-joined, and its bytes) and every
// folder (path with a trailing "/", no bytes) below folder.
std::map<std::string, std::vector<u8>> read_tree(const std::string &folder);

// The bytes of every regular file below folder (0 when there is none).
u64 folder_bytes(const std::string &folder);

// A fresh folder under /tmp, removed with everything in it at destruction.
// It holds `target()` (not created) for extractions and a sentinel file
// beside it, and `work()` for inputs.
class scratch {
    std::string root_;

public:
    scratch();
    ~scratch();
    scratch(const scratch &) = delete;
    scratch &operator=(const scratch &) = delete;

    const std::string &root() const {
        return root_;
    }
    std::string target() const {
        return root_ + "/out/target";
    }
    std::string work(const std::string &name) const {
        return root_ + "/work/" + name;
    }
    // True while the sentinels beside the target are as written and nothing
    // else appeared outside the target.
    bool outside_unchanged() const;
};

} // namespace tavrin::test
