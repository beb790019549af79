// What the inspector tests share: running a command and quoting its words.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace tavrin::guestkit::shell {

struct run_result {
    int code = -1;
    std::string out;
};

// Runs cmd through the shell; out is what it printed on standard output,
// and on standard error too when with_stderr is set.
inline run_result run(const std::string &cmd, bool with_stderr = false) {
    run_result r;
    FILE *p = ::popen((with_stderr ? cmd + " 2>&1" : cmd).c_str(), "r");
    if (!p) {
        return r;
    }
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        r.out.append(buf, n);
    }
    const int status = ::pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// One shell word, whatever the text holds.
inline std::string quote(const std::string &s) {
    std::string out = "'";
    for (const char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

} // namespace tavrin::guestkit::shell
