// Region arguments of window commands. Pure; any thread.

#include <services/window/client.h>
#include <services/window/util.h>

#include <common/log.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

namespace tavrin::epoc {

namespace {

constexpr std::size_t rect_record_size = 16;

} // namespace

std::optional<common::region> read_region_rects(const ws_cmd &cmd, const u8 *rect_bytes, std::size_t rect_size) {
    if (cmd.cmd_len != 4 || !cmd.data_ptr) {
        LOG_ERROR(service_window, "Region object's header data size is not 4 bytes!");
        return std::nullopt;
    }
    s32 count = 0;
    std::memcpy(&count, cmd.data_ptr, sizeof(count));
    if (count < 0) {
        LOG_ERROR(service_window, "Rect count for region is invalid (expected >= 0 value, got {})", count);
        return std::nullopt;
    }
    const u64 needed = static_cast<u64>(count) * rect_record_size;
    if (static_cast<u64>(rect_size) < needed) {
        LOG_ERROR(service_window, "Rect buffer size is insufficient (expected {} * 16 bytes, got {} bytes)", count,
                  rect_size);
        return std::nullopt;
    }
    if (!rect_bytes) {
        LOG_ERROR(service_window, "Region rect buffer pointer is invalid!");
        return std::nullopt;
    }
    common::region result;
    for (s32 i = 0; i < count; ++i) {
        s32 edges[4];
        std::memcpy(edges, rect_bytes + static_cast<std::size_t>(i) * rect_record_size, sizeof(edges));
        // In 64 bits: right - left of hostile edges does not fit in 32.
        const s64 width = static_cast<s64>(edges[2]) - edges[0];
        const s64 height = static_cast<s64>(edges[3]) - edges[1];
        if (width <= 0 || height <= 0) {
            continue;
        }
        constexpr s64 most = std::numeric_limits<s32>::max();
        result.add_rect(rect(vec2(edges[0], edges[1]),
                             vec2(static_cast<s32>(std::min(width, most)), static_cast<s32>(std::min(height, most)))));
    }
    return result;
}

} // namespace tavrin::epoc
