#pragma once

#include <common/types.h>

#include <vector>

namespace tavrin::common {

class ro_stream;

inline constexpr u32 bytepair_page_size = 4096;
// A page whose table or data is damaged (distinct from any byte count).
inline constexpr s32 bytepair_corrupt = -1;

struct bytepair_header {
    u32 data_size = 0;
    u32 decompressed_size = 0;
    u16 page_count = 0;
};

struct bytepair_table {
    bytepair_header header;
    std::vector<u16> page_sizes;
};

// Decompresses one page of src_size bytes into at most dest_size bytes.
// Returns the bytes written, 0 for a token bitmap that disagrees with its
// count, bytepair_corrupt for a table, escape or token that cannot be decoded.
s32 bytepair_decompress(void *dest, u32 dest_size, const void *src, u32 src_size);
// The same, always through the code for any CPU of the target; the call
// above picks a build for the CPU it runs on.
s32 bytepair_decompress_portable(void *dest, u32 dest_size, const void *src, u32 src_size);

// Reads a paged image (index, then pages) from a stream it does not own.
class ibytepair_stream {
    ro_stream *source_;
    bytepair_header header_;
    std::vector<u16> page_sizes_;

public:
    explicit ibytepair_stream(ro_stream *source);

    // Total bytes written, or bytepair_corrupt when the index or a page
    // cannot be read whole or decoded (decoding stops there).
    s32 read_pages(char *dest, u64 dest_size);
    // The next page, sized by entry `index`; bytepair_corrupt when it
    // cannot be read whole or decoded.
    s32 read_page(char *dest, u32 index, u64 dest_size);
    // False when the index was not read whole.
    bool read_table();
    bytepair_table table() const;
    void seek_fwd(u64 count);
    std::vector<s32> page_offsets(u32 start);
};

} // namespace tavrin::common
