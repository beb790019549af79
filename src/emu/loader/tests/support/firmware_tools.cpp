/*
 * Runs host tools through the shell for the firmware tests and gives those tests files, folder
 * listings and a scratch folder to work with. missing_tools and run_generator build their command
 * lines from quoted words and pass them to run_shell, whose exit code they judge. The scratch
 * constructor plants two sentinel files, which outside_unchanged later reads back to tell whether
 * an extraction wrote outside its target.
 */
#include "firmware_tools.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <stdlib.h>
#include <sys/wait.h>

namespace tavrin::test {

namespace fs = std::filesystem;

namespace {

const char *sentinel_text = "sentinel: must stay as written";

// Inside single quotes the shell expands nothing, but a single quote cannot be escaped there. Each
// one therefore closes the text, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string &text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

} // namespace

std::string missing_tools(const std::vector<std::string> &tools) {
    for (const auto &tool : tools) {
        // Stops at the first tool that is missing, so the message names just that one.
        if (run_shell("command -v " + quoted(tool) + " >/dev/null 2>&1") != 0) {
            return tool + " is not installed (bash scripts/install-deps.sh installs it)";
        }
    }
    return {};
}

int run_shell(const std::string &command) {
    const int status = std::system(command.c_str());
    // A command ended by a signal, or one that could not be started at all, gives -1, which no
    // real exit code can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool run_generator(const std::vector<std::string> &args) {
    // The script's path is appended directly, so TAVRIN_SOURCE_ROOT has to end with a slash.
    std::string command = "python3 " + quoted(std::string(TAVRIN_SOURCE_ROOT) + "tests/firmware/firmware_gen.py");
    for (const auto &a : args) {
        command += " " + quoted(a);
    }
    return run_shell(command) == 0;
}

std::vector<u8> read_file(const std::string &path) {
    // A file that cannot be opened reads as empty, just like a file without bytes.
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::vector<u8> &bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::map<std::string, std::vector<u8>> read_tree(const std::string &folder) {
    std::map<std::string, std::vector<u8>> tree;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        return tree;
    }
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), folder).generic_string();
        // Has to come before is_directory, which follows links and would list a link to a folder
        // as a folder.
        if (it->is_symlink()) {
            tree[rel + "@link"] = {};
        } else if (it->is_directory()) {
            tree[rel + "/"] = {};
        } else {
            tree[rel] = read_file(it->path().string());
        }
    }
    return tree;
}

u64 folder_bytes(const std::string &folder) {
    u64 total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file(ec)) {
            total += it->file_size(ec);
        }
    }
    return total;
}

scratch::scratch() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/tavrin_firmware_XXXXXX";
    const char *made = ::mkdtemp(pattern);
    root_ = made ? made : "/tmp/tavrin_firmware_failed";
    fs::create_directories(root_ + "/out");
    fs::create_directories(root_ + "/work");
    std::ofstream(root_ + "/out/sentinel") << sentinel_text;
    std::ofstream(root_ + "/sentinel") << sentinel_text;
}

scratch::~scratch() {
    std::error_code ec;
    // The error code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root_, ec);
}

bool scratch::outside_unchanged() const {
    for (const auto &s : {root_ + "/out/sentinel", root_ + "/sentinel"}) {
        const auto b = read_file(s);
        // A deleted sentinel reads as empty and so counts as changed too.
        if (std::string(b.begin(), b.end()) != sentinel_text) {
            return false;
        }
    }
    // Only the target and the sentinel lie in out/; only out/, work/ and the
    // sentinel in the root.
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(root_ + "/out", ec)) {
        const auto name = e.path().filename().string();
        if (name != "target" && name != "sentinel") {
            return false;
        }
    }
    for (const auto &e : fs::directory_iterator(root_, ec)) {
        const auto name = e.path().filename().string();
        if (name != "out" && name != "work" && name != "sentinel") {
            return false;
        }
    }
    return true;
}

} // namespace tavrin::test
