/*
 * Gives the config tests a throwaway file tree, small file and folder helpers, a python3 runner
 * and a guard for the current directory. A data_dir must outlive the code that resolves paths
 * through the runtime resource root, because its destructor resets that root and deletes the tree.
 * Both guards change process-wide state, so tests using them cannot overlap in one process.
 */
#include "support/config_test_support.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace tavrin::test {

data_dir::data_dir() {
    std::string templ = (fs::temp_directory_path() / "tavrin_config_XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in templ's own buffer, so path_ is taken only afterwards. On
    // failure the throw comes before the root is changed.
    if (!::mkdtemp(templ.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = templ;
    set_runtime_resource_root(host_path(path_));
}

data_dir::~data_dir() {
    set_runtime_resource_root(host_path());
    std::error_code ec;
    // Undo what the read-only cases did so the tree can go.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_directory(ec)) {
            // Permissions are added before the iterator steps on, since that step opens this
            // folder to descend into it.
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

void write_text(const std::string &path, const std::string &text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::optional<std::string> read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream out;
    // An empty file still yields an empty string, which callers can tell from the nullopt of a
    // file that did not open.
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> list_names(const std::string &folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // If the folder cannot be opened, ec makes this an empty range, so the result looks like that
    // of an empty folder.
    for (const auto &entry : fs::directory_iterator(folder, ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> run_python(const std::string &script, const std::vector<std::string> &args) {
    std::string command = "python3 '" + script + "'";
    for (const auto &arg : args) {
        command += " '" + arg + "'"; // test paths only: no quotes inside
    }
    command += " 2>/dev/null";
    FILE *pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        return std::nullopt;
    }
    std::string output;
    std::array<char, 4096> buffer{};
    std::size_t got;
    // Reads to end of file before pclose, so the script is never left blocked on a full pipe.
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        output.append(buffer.data(), got);
    }
    const int status = ::pclose(pipe);
    // A missing python3 shows up here, not at popen: the shell starts and exits with 127.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return output;
}

scoped_current_directory::scoped_current_directory(const std::string &folder)
    : previous_(fs::current_path().string()) {
    fs::current_path(folder);
}

scoped_current_directory::~scoped_current_directory() {
    std::error_code ec;
    // The error_code overload keeps a vanished folder from throwing out of the destructor.
    fs::current_path(previous_, ec);
}

} // namespace tavrin::test
