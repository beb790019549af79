#pragma once

#include <common/types.h>

#include <cstddef>
#include <vector>

namespace tavrin::test {

// One LZ77 item: a literal byte (length 0) or a match of 3 to 258 bytes at
// distance 1 to 4096.
struct deflate_token {
    u16 length = 0;
    u16 distance = 0;
    u8 literal = 0;
};

std::vector<deflate_token> lz77_tokens(const u8 *data, std::size_t size);

// Symbian deflate stream of the given items, closed by end of stream and
// padded to a byte. Empty when no valid code can be made.
std::vector<u8> symbian_deflate_tokens(const std::vector<deflate_token> &tokens);

std::vector<u8> symbian_deflate(const u8 *data, std::size_t size);

inline std::vector<u8> symbian_deflate(const std::vector<u8> &data) {
    return symbian_deflate(data.data(), data.size());
}

} // namespace tavrin::test
