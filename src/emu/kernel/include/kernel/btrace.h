#pragma once

#include <common/path.h>
#include <common/types.h>

#include <memory>

namespace tavrin {
class kernel_system;
class io_system;
class file;

namespace kernel {

// The guest's trace file when none is named.
extern const guest_path DEFAULT_TRACE_FILE;

// Writes the guest's trace records as text to a file on its C: drive.
class btrace {
    kernel_system *kern_;
    io_system *io_;
    std::unique_ptr<file> trace_file_;
    bool open_ = false;

public:
    btrace(kernel_system *kern, io_system *io);
    ~btrace();

    btrace(const btrace &) = delete;
    btrace &operator=(const btrace &) = delete;

    // False when a session is open or the file cannot be made.
    bool start_trace_session(const guest_path &path);
    void close_trace_session();
    bool out(u32 header, u32 a1, u32 a2, u32 a3);
    bool session_open() const { return open_; }
};

} // namespace kernel
} // namespace tavrin
