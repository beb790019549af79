#pragma once

// A folder of its own below /tmp, removed with everything in it when the
// test is done. Unlike the configuration's data folder it changes no
// setting of the process.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tavrin::test {

class scratch_folder {
public:
    std::filesystem::path dir;

    scratch_folder() {
        char name[] = "/tmp/tavrin-scratch-XXXXXX";
        if (::mkdtemp(name)) {
            dir = name;
        }
    }
    ~scratch_folder() {
        std::error_code ec;
        if (!dir.empty()) {
            std::filesystem::remove_all(dir, ec);
        }
    }
    scratch_folder(const scratch_folder &) = delete;
    scratch_folder &operator=(const scratch_folder &) = delete;

    std::string file(const std::string &relative) const { return (dir / relative).string(); }
    std::filesystem::path write(const std::string &name, const std::string &text) const {
        std::ofstream(dir / name) << text;
        return dir / name;
    }
};

} // namespace tavrin::test
