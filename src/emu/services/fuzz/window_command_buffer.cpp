// Splits arbitrary bytes as a window-server command buffer and reads every
// command's data as a region header over the same bytes: each command lies
// inside the buffer, handles carry over, and a region never reads past the
// rectangles it was given.
#include <services/window/client.h>
#include <services/window/util.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // The first byte says how much of the input is the rectangle buffer.
    if (size == 0) {
        return 0;
    }
    const std::size_t rect_part = std::min<std::size_t>(data[0] * 16u, size - 1);
    std::vector<u8> rects(data + 1, data + 1 + rect_part);
    std::vector<u8> buffer(data + 1 + rect_part, data + size);

    std::vector<epoc::ws_cmd> cmds;
    const bool whole = epoc::split_command_buffer(buffer.data(), buffer.size(), cmds);
    const u8 *begin = buffer.data();
    const u8 *end = begin + buffer.size();
    std::size_t consumed = 0;
    for (const epoc::ws_cmd &cmd : cmds) {
        const auto *p = static_cast<const u8 *>(cmd.data_ptr);
        if (p < begin || p > end || static_cast<std::size_t>(end - p) < cmd.cmd_len || (cmd.type & 0x8000)) {
            std::abort();
        }
        consumed = static_cast<std::size_t>(p - begin) + cmd.cmd_len;
        // A small screen's worth of pieces, so that the cap is reached too.
        constexpr u64 max_rects = 64 * 64;
        const auto region =
            epoc::read_region_rects(cmd, rects.empty() ? nullptr : rects.data(), rects.size(), max_rects);
        if (region) {
            s32 count = 0;
            std::memcpy(&count, cmd.data_ptr, 4);
            if (count < 0 || static_cast<u64>(count) > max_rects || static_cast<u64>(count) * 16 > rects.size()) {
                std::abort();
            }
        }
    }
    // A whole buffer is used up exactly; an overrun leaves bytes over.
    if (whole && consumed != buffer.size() && !(cmds.empty() && buffer.empty())) {
        std::abort();
    }
    if (!whole && consumed >= buffer.size() && !buffer.empty()) {
        std::abort();
    }
    return 0;
}
