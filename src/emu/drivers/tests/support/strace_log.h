#pragma once

// Reading the log of a child run under strace: the child opens a file named
// "marker-begin" before the calls under test and "marker-end" after them.

#include <fstream>
#include <string>
#include <vector>

namespace tavrin::drivers::test {

struct traced_calls {
    bool began = false;
    bool ended = false;
    // The lines between the markers that open a path outside the folder, or
    // make or connect a socket.
    std::vector<std::string> outside;
};

inline traced_calls calls_outside(const std::string &log, const std::string &folder) {
    traced_calls r;
    std::ifstream in(log);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.find("marker-begin") != std::string::npos) {
            inside = r.began = true;
            continue;
        }
        if (line.find("marker-end") != std::string::npos) {
            inside = false;
            r.ended = true;
            continue;
        }
        if (!inside) {
            continue;
        }
        if (line.find("connect(") != std::string::npos || line.find("socket(") != std::string::npos) {
            r.outside.push_back(line);
            continue;
        }
        const auto q = line.find('"');
        if (q == std::string::npos) {
            continue;
        }
        const std::string path = line.substr(q + 1, line.find('"', q + 1) - q - 1);
        if (path != folder && path.rfind(folder + "/", 0) != 0) {
            r.outside.push_back(line);
        }
    }
    return r;
}

} // namespace tavrin::drivers::test
