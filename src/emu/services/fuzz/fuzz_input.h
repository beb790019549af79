#pragma once

// What the worlds of the message and dispatch-row fuzzers share: the reader
// of an input, the trace switch of an environment variable, and the end of a
// run whose world cannot be built.
//
// Threads: the fuzzer's own.

#include <common/log.h>
#include <common/types.h>

#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace tavrin::fuzz {

// Reads the input front to back; past its end every read is 0.
class input {
    const u8 *data_;
    std::size_t size_;
    std::size_t at_ = 0;

public:
    input(const u8 *data, std::size_t size)
        : data_(data), size_(size) {}

    bool empty() const { return at_ >= size_; }
    u8 byte() { return at_ < size_ ? data_[at_++] : 0; }
    u16 half() { return static_cast<u16>(byte() | (byte() << 8)); }
    u32 word() { return static_cast<u32>(half()) | (static_cast<u32>(half()) << 16); }
    std::vector<u8> bytes(std::size_t n) {
        n = std::min(n, size_ - std::min(at_, size_));
        std::vector<u8> out(data_ + at_, data_ + at_ + n);
        at_ += n;
        return out;
    }
};

// Whether `variable` is set; when it is, the log goes to stderr at the level
// it names (trace, debug, info, warn...). Unset, the runs log nothing.
inline bool trace_switch(const char *variable) {
    const char *level = std::getenv(variable);
    if (!level) {
        return false;
    }
    log::spd_logger = std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    log::filterings = std::make_unique<log_filterings>();
    log::filterings->reset_all(spdlog::level::from_str(level));
    log::spd_logger->set_level(spdlog::level::trace);
    return true;
}

// Fails the run: a world that cannot be built finds nothing.
[[noreturn]] inline void setup_failed(const char *fuzzer, const char *what) {
    std::fprintf(stderr, "%s: %s\n", fuzzer, what);
    std::abort();
}

} // namespace tavrin::fuzz
