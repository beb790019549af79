/*
 * Writes trace records as readable text to a file opened through the I/O system. A session may be
 * started explicitly with a path; otherwise the first record opens the default file.
 */
#include <kernel/btrace.h>
#include <kernel/kernel.h>

#include <vfs/vfs.h>

#include <fmt/format.h>

namespace tavrin::kernel {

const guest_path DEFAULT_TRACE_FILE = guest_path::from_utf8("c:\\btrace.txt");

btrace::btrace(kernel_system *kern, io_system *io) : kern_(kern), io_(io) {}

btrace::~btrace() = default;

bool btrace::start_trace_session(const guest_path &path) {
    // A second start is refused while a session is open, so the current file is not replaced.
    if (open_ || !io_) {
        return false;
    }
    auto f = io_->open_file(path, open_mode_write);
    if (!f) {
        return false;
    }
    trace_file_ = std::move(f);
    open_ = true;
    return true;
}

void btrace::close_trace_session() {
    if (open_ && trace_file_) {
        trace_file_->close();
    }
    open_ = false;
}

bool btrace::out(u32 header, u32 a1, u32 a2, u32 a3) {
    if (!open_ && !start_trace_session(DEFAULT_TRACE_FILE)) {
        return false;
    }
    // The header packs four bytes, lowest first: 0x04030208 prints size 8, flags 2, category 3,
    // subcategory 4.
    const std::string text =
        fmt::format("Trace out (data size = {}, flags = {}, category = {}, subcategory = {}):\n\ta1 = 0x{:X}\n\ta2 = "
                    "0x{:X}\n\ta3 = 0x{:X}\n\n",
                    header & 0xFF, (header >> 8) & 0xFF, (header >> 16) & 0xFF, header >> 24, a1, a2, a3);
    trace_file_->write_file(text.data(), static_cast<u32>(text.size()), 1);
    trace_file_->flush();
    return true;
}

} // namespace tavrin::kernel
