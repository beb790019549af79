#pragma once

#include <common/types.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrin::guestkit {

// What a writer refuses to produce; the message says why.
class refusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes the bytes to a temporary name beside `path` and renames it, so a
// failed run leaves no partial file.
void write_file_atomic(const std::filesystem::path &path, const std::vector<u8> &bytes);

inline void put_u16(std::vector<u8> &out, std::size_t at, u16 v) {
    out[at] = static_cast<u8>(v);
    out[at + 1] = static_cast<u8>(v >> 8);
}
inline void put_u32(std::vector<u8> &out, std::size_t at, u32 v) {
    for (int i = 0; i < 4; ++i) {
        out[at + i] = static_cast<u8>(v >> (8 * i));
    }
}
inline void append_u32(std::vector<u8> &out, u32 v) {
    out.resize(out.size() + 4);
    put_u32(out, out.size() - 4, v);
}
inline void append_u16(std::vector<u8> &out, u16 v) {
    out.resize(out.size() + 2);
    put_u16(out, out.size() - 2, v);
}
inline u32 get_u32(const std::vector<u8> &in, std::size_t at) {
    return static_cast<u32>(in[at]) | (static_cast<u32>(in[at + 1]) << 8) | (static_cast<u32>(in[at + 2]) << 16) |
           (static_cast<u32>(in[at + 3]) << 24);
}

// A value from the command line or a manifest: decimal or 0x-prefixed hex.
u32 parse_u32(const std::string &text);

} // namespace tavrin::guestkit
