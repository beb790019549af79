#pragma once

#include <common/types.h>

#include <zlib.h>

namespace tavrin::flate {

// Symbian's deflate variant: LZ77 over a 4096-byte history, Huffman codes of
// up to 27 bits, most significant bit first, no blocks, an end-of-stream symbol.
inline constexpr int max_code_length = 27;
inline constexpr int literal_count = 256;
inline constexpr int length_code_count = 28;
inline constexpr int literal_length_codes = literal_count + length_code_count + 1; // 285
inline constexpr int end_of_stream = literal_count + length_code_count;            // 284
inline constexpr int distance_codes = 44;
inline constexpr int code_length_count = literal_length_codes + distance_codes; // 329
inline constexpr int distance_symbol_base = 512;
inline constexpr int max_distance = 4096;
inline constexpr int min_match = 3;
inline constexpr int max_match = 258;
inline constexpr int meta_codes = 29;
inline constexpr int meta_list_size = 28;
inline constexpr u32 max_huffman_symbols = 0x8000;

// Room the callers of inflate_data have always given.
inline constexpr u32 inflate_default_room = 0x200000;

class bit_input {
    u64 bits_ = 0;   // next bit at the top; below count_ only zeros or the stream's next bits
    s32 count_ = 0;  // bits of bits_ that are the stream's
    s32 remain_ = 0; // stream bits beyond ptr_ not yet in bits_
    const u8 *ptr_ = nullptr;
    bool underflow_ = false;

    // At least 57 bits in bits_, or all the stream has left.
    void refill();
    void mark_underflow();

    friend class inflater;

public:
    bit_input() = default;
    bit_input(const u8 *data, s32 bit_count, s32 bit_offset = 0);
    virtual ~bit_input() = default;

    void set(const u8 *data, s32 bit_count, s32 bit_offset = 0);

    u32 read();
    u32 read(s32 n);
    u32 huffman(const u32 *tree);

    // True once a bit was asked for past the end of the stream.
    bool underflowed() const {
        return underflow_;
    }
};

class bit_output {
    u32 code_ = 0;
    s32 bits_ = -8; // pending bits minus 8
    u8 *ptr_ = nullptr;
    u8 *end_ = nullptr;

    void do_write(u32 bits, s32 size);

public:
    bit_output() = default;
    bit_output(u8 *buffer, u64 size);
    virtual ~bit_output() = default;

    void set(u8 *buffer, u64 size);
    u8 *data() const {
        return ptr_;
    }
    u32 buffered_bits() const {
        return static_cast<u32>(bits_ + 8);
    }

    void write(u32 value, u32 length);
    void huffman(u32 entry);
    void pad(u32 padding);
};

namespace huffman {
struct node {
    u32 count;
    u16 left;
    u16 right;
};

inline constexpr u16 leaf_flag = 0x8000;

bool valid(const u32 *lengths, s32 n);
inline bool valid(const s32 *lengths, s32 n) {
    return valid(reinterpret_cast<const u32 *>(lengths), n);
}

bool huffman(const s32 *frequencies, u32 n, s32 *lengths);
void encoding(const s32 *lengths, u32 n, s32 *table);
void decoding(const s32 *lengths, u32 n, u32 *tree, s32 base = 0);

void externalize(bit_output &output, const s32 *lengths, u32 n);
// Answers false when the table overran its n entries.
bool internalize(bit_input &input, u32 *lengths, s32 n);
void encode_runlen(bit_output &output, s32 run);

// Internal steps, exposed for the tests.
bool huffman_len(s32 *lengths, const node *nodes, s32 index, s32 depth);
void insert_in_order(node *nodes, s32 size, u32 count, s32 value);
u32 huffman_subtree(u32 *tree, u32 head, u32 value, u32 *level, s32 level_index);

// The fixed code that carries the code-length table.
const u32 *meta_decoding_tree(); // 28 words
const s32 *meta_encoding_table(); // 29 entries
} // namespace huffman

// A code decoded by a table indexed with its first bits; codes longer than
// that are found from the canonical first code of each length.
struct decode_table {
    static constexpr int fast_bits = 11;
    u16 fast[1 << fast_bits]; // symbol << 4 | length; 0 when the code is longer
    u32 first_code[max_code_length + 1];
    u16 first_index[max_code_length + 1];
    u16 count[max_code_length + 1];
    u16 sorted[literal_length_codes]; // symbols by length, then by value
};

class inflater {
    bit_input *input_;
    s32 pending_ = -1;  // bytes of a copy still to make; -1 once the stream has ended (or cannot be decoded)
    u32 copy_distance_ = 0;
    const u8 *read_ptr_;
    const u8 *limit_;
    u32 tables_[code_length_count]{}; // code lengths: literal/length, then distance
    decode_table litlen_;
    decode_table dist_;
    // The last 4096 bytes of output, then the fill being decoded and room for
    // copies that write a few bytes past their end.
    static constexpr int copy_slack = 32;
    u8 history_[2 * max_distance + copy_slack]{};
    bool filled_ = false;
    bool corrupt_ = false;
    bool has_distances_ = false;

    struct bit_cursor;

public:
    explicit inflater(bit_input &input);

    // Reads the code-length table and builds both decoders; false when the
    // stream cannot be decoded (it then yields nothing).
    bool init();
    // Decodes up to 4096 bytes; every call but the last gives exactly 4096.
    s32 inflate();
    u32 read(u8 *dest, u64 length);
    u32 skip(s32 count);

    // The stream asked for bits beyond its end: what was decoded is not whole.
    bool read_past_end() const {
        return input_->underflowed();
    }
    // An invalid code, or a code with no symbol, was met.
    bool corrupt() const {
        return corrupt_;
    }
    bool ended() const {
        return pending_ < 0 && read_ptr_ == limit_;
    }
};

// One zlib inflate call into at most `room` bytes at `out`. `out_size` gets
// the bytes produced, `stream_end` whether zlib saw the stream's end. A
// longer output is read in passes: call again with the stream's next_in and
// avail_in.
bool inflate_data(z_stream *stream, void *in, void *out, u32 in_size, u32 *out_size,
                  u32 room = inflate_default_room, bool *stream_end = nullptr);

u32 swap_bo(u32 value);

} // namespace tavrin::flate
