#include <loader/mbm.h>

#include <common/buffer.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Reads every header the input names, then each bitmap raw and decoded into
// a buffer held to the capacity asked for, so a read past it shows.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    tavrin::common::ro_buf_stream stream(data, size);
    std::vector<tavrin::u64> wanted;
    if (size > 0 && (data[size - 1] & 1)) {
        wanted = {static_cast<tavrin::u64>(data[size - 1] >> 1u), 0};
    }
    tavrin::loader::mbm_file mbm(&stream, wanted);
    mbm.do_read_headers();
    for (tavrin::u64 i = 0; i < mbm.bitmap_count && i < 16; i++) {
        tavrin::u64 raw = 0;
        if (mbm.read_single_bitmap_raw(i, nullptr, raw) && raw < (1u << 22)) {
            std::vector<std::uint8_t> buffer(raw);
            mbm.read_single_bitmap_raw(i, buffer.data(), raw);
        }
        tavrin::u64 decoded = 0;
        if (mbm.read_single_bitmap(i, nullptr, decoded)) {
            // A capacity below the measure, as a guest's short buffer.
            tavrin::u64 capacity = decoded > (1u << 22) ? (1u << 22) : decoded / 2 + 1;
            std::vector<std::uint8_t> buffer(capacity);
            mbm.read_single_bitmap(i, buffer.data(), capacity);
        }
    }
    return 0;
}
