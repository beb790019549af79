#pragma once

#include <common/epocver.h>
#include <common/types.h>

#include <array>
#include <optional>
#include <vector>

namespace tavrin {
class memory_system;
}

namespace tavrin::common {
class ro_stream;
}

namespace tavrin::loader {

// Header of an executable that runs in place inside the ROM.
struct rom_image_header {
    u32 uid1 = 0;
    u32 uid2 = 0;
    u32 uid3 = 0;
    u32 uid_checksum = 0;
    u32 entry_point = 0;
    u32 code_address = 0;
    u32 data_address = 0;
    u32 code_size = 0;
    u32 text_size = 0;
    u32 data_size = 0;
    u32 bss_size = 0;
    std::array<u32, 4> words_44{};
    s32 export_dir_count = 0;
    u32 export_dir = 0;
    // From epoc81b on; zero before.
    std::array<u8, 16> security_info{};
    // Before epoc81b only; zero from it on.
    std::array<u32, 2> first_gen_words{};
    std::array<u32, 9> tail{};

    u32 data_bss_linear_base() const {
        return tail[3];
    }
    u32 exception_descriptor() const {
        return tail[8];
    }
};

struct romimg {
    rom_image_header header;
    std::vector<u32> exports;
};

// Bytes of the header in the stream, by OS version.
u32 rom_image_header_size(epocver ver);

// Reads the header at the stream's position and the export table from guest
// memory (global mapping), from the stream where memory has nothing mapped.
// With `header_only_if_short`, a stream that ends right after the first 60
// bytes gives a record of those alone.
std::optional<romimg> parse_romimg(common::ro_stream *stream, memory_system *mem, epocver ver,
                                   bool header_only_if_short = false);

} // namespace tavrin::loader
