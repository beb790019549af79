#pragma once

#include <common/types.h>
#include <mem/mem.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace tavrin::kernel::test {

// Guest pages in one host buffer, with sentinel pages around each mapped run:
// [S][0x10000..0x1FFFF][S][0xFFFFF000..0xFFFFFFFF][S]. An access that runs
// past a checked page lands in a sentinel instead of elsewhere on the heap.
class sentinel_memory : public memory_system {
public:
    static constexpr u32 page = 0x1000;
    static constexpr address low_base = 0x10000;
    static constexpr u32 low_pages = 16;
    static constexpr address top_base = 0xFFFFF000;
    static constexpr u8 pattern = 0xA5;

    sentinel_memory()
        : host_((low_pages + 4) * page, 0) {
        for (std::size_t off : sentinel_offsets()) {
            std::fill_n(host_.begin() + off, page, pattern);
        }
    }

    void *get_real_pointer(address addr, s32) override {
        if (addr >= low_base && addr - low_base < low_pages * page) {
            return host_.data() + page + (addr - low_base);
        }
        if (addr >= top_base) {
            return host_.data() + (low_pages + 2) * page + (addr - top_base);
        }
        return nullptr;
    }

    bool sentinels_intact() const {
        for (std::size_t off : sentinel_offsets()) {
            if (!std::all_of(host_.begin() + off, host_.begin() + off + page, [](u8 b) { return b == pattern; })) {
                return false;
            }
        }
        return true;
    }

    void set_word(address addr, u32 v) { write(addr, &v, 4); }

private:
    std::vector<u8> host_;

    static std::array<std::size_t, 3> sentinel_offsets() {
        return {0, (low_pages + 1) * page, (low_pages + 3) * page};
    }
};

} // namespace tavrin::kernel::test
