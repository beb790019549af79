#pragma once

namespace tavrin {
class kernel_system;
class io_system;

namespace kernel {
// Writes the guest's trace records as text to a file on its C: drive.
class btrace {
    kernel_system *kern_;
    io_system *io_;

public:
    btrace(kernel_system *kern, io_system *io) : kern_(kern), io_(io) {}
    void close_trace_session() {}
};
} // namespace kernel
} // namespace tavrin
