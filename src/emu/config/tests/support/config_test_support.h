#pragma once

#include <common/path.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrin::test {

// A fresh folder set as the runtime resource root (the data directory) for as
// long as it lives, removed afterwards.
class data_dir {
    std::string path_;

public:
    data_dir();
    ~data_dir();
    data_dir(const data_dir &) = delete;
    data_dir &operator=(const data_dir &) = delete;

    const std::string &path() const {
        return path_;
    }
    std::string file(const std::string &relative) const {
        return path_ + "/" + relative;
    }
};

// Writes the text, creating the missing folders above the file.
void write_text(const std::string &path, const std::string &text);
// The content, or empty when the file cannot be read.
std::optional<std::string> read_text(const std::string &path);
// The names of the folder's entries, sorted, without "." and "..".
std::vector<std::string> list_names(const std::string &folder);

// The output of the script run by python3, or empty when python3 cannot be
// run or the script fails.
std::optional<std::string> run_python(const std::string &script, const std::vector<std::string> &args);

// Runs the body with the process's current directory at folder.
class scoped_current_directory {
    std::string previous_;

public:
    explicit scoped_current_directory(const std::string &folder);
    ~scoped_current_directory();
};

} // namespace tavrin::test
