#pragma once

#include <common/types.h>

#include <cstddef>
#include <vector>

namespace tavrin::test {

struct bytepair_options {
    // At most this many pair tokens (0 to 255).
    int max_tokens = 255;
    // Let tokens take byte values the page uses (those then go escaped).
    bool allow_escapes = true;
};

// One compressed page of up to 4096 bytes. Tokens are made greedily from the
// most frequent pair, so later tokens nest earlier ones; 32 or more tokens
// use the bitmap table.
std::vector<u8> bytepair_compress_page(const u8 *data, std::size_t size, const bytepair_options &options = {});

// A paged image: header, page sizes, then the pages of 4096 input bytes.
std::vector<u8> bytepair_compress_image(const u8 *data, std::size_t size, const bytepair_options &options = {});

} // namespace tavrin::test
