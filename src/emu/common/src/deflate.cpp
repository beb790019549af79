#include <common/deflate.h>
#include <common/log.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace tavrin::flate {

// Bit reader.

bit_input::bit_input(const u8 *data, s32 bit_count, s32 bit_offset) {
    set(data, bit_count, bit_offset);
}

void bit_input::set(const u8 *data, s32 bit_count, s32 bit_offset) {
    underflow_ = false;
    bits_ = 0;
    count_ = 0;
    remain_ = std::max<s32>(bit_count, 0);
    bit_offset = std::max<s32>(bit_offset, 0);
    ptr_ = data ? data + (bit_offset >> 3) : nullptr;
    if (!ptr_) {
        remain_ = 0;
        return;
    }
    const s32 skip = bit_offset & 7;
    if (skip && remain_ > 0) {
        // The rest of the first byte, aligned to the top.
        bits_ = static_cast<u32>(*ptr_++) << (24 + skip);
        count_ = std::min(8 - skip, remain_);
        remain_ -= count_;
        if (count_ < 32) {
            bits_ &= count_ ? ~0u << (32 - count_) : 0;
        }
    }
}

bool bit_input::refill() {
    if (remain_ <= 0) {
        if (!underflow_) {
            // Once per stream: a truncated stream would otherwise log every bit.
            LOG_ERROR(common, "Bit input read underflow!");
        }
        underflow_ = true;
        return false;
    }
    if (remain_ >= 32) {
        bits_ = (static_cast<u32>(ptr_[0]) << 24) | (static_cast<u32>(ptr_[1]) << 16) |
                (static_cast<u32>(ptr_[2]) << 8) | ptr_[3];
        ptr_ += 4;
        count_ = 32;
        remain_ -= 32;
        return true;
    }
    // Only the bytes that still hold stream bits.
    u32 word = 0;
    const s32 bytes = (remain_ + 7) >> 3;
    for (s32 i = 0; i < bytes; i++) {
        word |= static_cast<u32>(ptr_[i]) << (24 - 8 * i);
    }
    ptr_ += bytes;
    count_ = remain_;
    remain_ = 0;
    bits_ = word & (~0u << (32 - count_));
    return true;
}

u32 bit_input::read() {
    if (count_ == 0 && !refill()) {
        return 0;
    }
    const u32 bit = bits_ >> 31;
    bits_ <<= 1;
    count_--;
    return bit;
}

u32 bit_input::read(s32 n) {
    if (n <= 0) {
        return 0;
    }
    if (n > 32) {
        n = 32;
    }
    if (n <= count_) {
        const u32 value = bits_ >> (32 - n);
        bits_ = n == 32 ? 0 : bits_ << n;
        count_ -= n;
        return value;
    }
    u32 value = 0;
    while (n > 0) {
        if (count_ == 0 && !refill()) {
            // The missing bits read as zeros.
            return n == 32 ? 0 : value << n;
        }
        const s32 take = std::min(n, count_);
        const u32 part = bits_ >> (32 - take);
        bits_ = take == 32 ? 0 : bits_ << take;
        count_ -= take;
        value = take == 32 ? part : (value << take) | part;
        n -= take;
    }
    return value;
}

u32 bit_input::huffman(const u32 *tree) {
    u32 index = 0;
    for (;;) {
        const u32 word = tree[index];
        const u32 branch = read() ? (word >> 16) : (word & 0xFFFF);
        if (branch & 1) {
            return branch >> 1;
        }
        if (branch == 0) {
            // Not a tree built by decoding(): there is no leaf to reach.
            return ~0u;
        }
        index += branch >> 2;
    }
}

// Bit writer.

bit_output::bit_output(u8 *buffer, u64 size) {
    set(buffer, size);
}

void bit_output::set(u8 *buffer, u64 size) {
    ptr_ = buffer;
    end_ = buffer ? buffer + size : nullptr;
    code_ = 0;
    bits_ = -8;
}

void bit_output::do_write(u32 bits, s32 size) {
    if (size > 25) {
        // Shifting more than 25 bits under up to 7 pending ones would lose some.
        do_write(bits & 0xFF000000u, 8);
        bits <<= 8;
        size -= 8;
    }
    s32 pending = bits_;
    u32 code = code_ | (bits >> (pending + 8));
    pending += size;
    while (pending >= 0) {
        if (ptr_ == end_) {
            LOG_ERROR(common, "Buffer overflow when write output bits!");
        } else {
            *ptr_++ = static_cast<u8>(code >> 24);
        }
        code <<= 8;
        pending -= 8;
    }
    code_ = code;
    bits_ = pending;
}

void bit_output::write(u32 value, u32 length) {
    if (length == 0) {
        return;
    }
    if (length > 32) {
        length = 32;
    }
    do_write(length == 32 ? value : value << (32 - length), static_cast<s32>(length));
}

void bit_output::huffman(u32 entry) {
    const u32 length = entry >> max_code_length;
    if (length == 0) {
        return;
    }
    do_write(entry << (32 - max_code_length), static_cast<s32>(length));
}

void bit_output::pad(u32 padding) {
    if (bits_ > -8) {
        write(padding ? 0xFFFFFFFFu : 0, static_cast<u32>(-bits_));
    }
}

// Huffman routines.

namespace huffman {

bool valid(const u32 *lengths, s32 n) {
    if (n <= 0) {
        return true;
    }
    u32 space = 1u << max_code_length;
    u64 total = 0;
    for (s32 i = n - 1; i >= 0; i--) {
        const u32 len = lengths[i];
        if (len == 0) {
            continue;
        }
        total += len;
        if (len > static_cast<u32>(max_code_length)) {
            return false;
        }
        const u32 c = 1u << (max_code_length - len);
        if (c > space) {
            return false;
        }
        space -= c;
    }
    return space == 0 || total <= 1;
}

void insert_in_order(node *nodes, s32 size, u32 count, s32 value) {
    s32 l = 0;
    s32 r = size;
    while (l < r) {
        const s32 m = (l + r) >> 1;
        if (nodes[m].count < count) {
            r = m;
        } else {
            l = m + 1;
        }
    }
    std::memmove(nodes + l + 1, nodes + l, sizeof(node) * static_cast<std::size_t>(size - l));
    nodes[l].count = count;
    nodes[l].right = static_cast<u16>(value);
}

bool huffman_len(s32 *lengths, const node *nodes, s32 index, s32 depth) {
    if (++depth > max_code_length) {
        LOG_ERROR(common, "Buffer overflowed for huffman");
        return false;
    }
    const node &n = nodes[index];
    for (const u16 ref : {n.left, n.right}) {
        if (ref & leaf_flag) {
            lengths[ref & ~leaf_flag] = depth;
        } else if (!huffman_len(lengths, nodes, ref, depth)) {
            return false;
        }
    }
    return true;
}

bool huffman(const s32 *frequencies, u32 n, s32 *lengths) {
    if (n > max_huffman_symbols) {
        LOG_ERROR(common, "Too much codes for huffman decoding!");
        return false;
    }
    if (n == 0) {
        return true;
    }
    std::vector<node> nodes(n);
    s32 count = 0;
    for (u32 i = 0; i < n; i++) {
        if (frequencies[i] != 0) {
            insert_in_order(nodes.data(), count++, static_cast<u32>(frequencies[i]), static_cast<s32>(leaf_flag | i));
        }
    }
    std::fill(lengths, lengths + n, 0);
    if (count == 0) {
        return true;
    }
    if (count == 1) {
        lengths[nodes[0].right & ~leaf_flag] = 1;
        return true;
    }
    while (count > 1) {
        // The last slot becomes the internal node joining the two least counts.
        node &last = nodes[count - 1];
        const node &before = nodes[count - 2];
        const u32 sum = last.count + before.count;
        last.left = before.right;
        const s32 slot = count - 1;
        count -= 2;
        insert_in_order(nodes.data(), count++, sum, slot);
    }
    // A walk cut short may leave so few lengths that they pass as valid.
    const bool whole = huffman_len(lengths, nodes.data(), nodes[0].right, 0);
    if (!whole || !valid(lengths, static_cast<s32>(n))) {
        LOG_ERROR(common, "Huffman invalid code!");
        return false;
    }
    return true;
}

void encoding(const s32 *lengths, u32 n, s32 *table) {
    std::array<u32, max_code_length + 1> counts{};
    for (u32 i = 0; i < n; i++) {
        const u32 len = static_cast<u32>(lengths[i]);
        if (len >= 1 && len <= static_cast<u32>(max_code_length)) {
            counts[len]++;
        }
    }
    std::array<u32, max_code_length + 2> next{};
    u32 code = 0;
    for (int len = 1; len <= max_code_length; len++) {
        next[len] = code;
        code = (code + counts[len]) << 1;
    }
    for (u32 i = 0; i < n; i++) {
        const u32 len = static_cast<u32>(lengths[i]);
        if (len >= 1 && len <= static_cast<u32>(max_code_length)) {
            const u32 value = next[len]++;
            table[i] = static_cast<s32>((len << max_code_length) | (value << (max_code_length - len)));
        } else {
            table[i] = 0;
        }
    }
}

u32 huffman_subtree(u32 *tree, u32 head, u32 value, u32 *level, s32 level_index) {
    if (level_index >= max_code_length) {
        return head; // only reachable with an invalid code
    }
    const u32 l = level[level_index];
    if (l > value) {
        const u32 sub0 = huffman_subtree(tree, head, value, level, level_index + 1);
        const u32 sub1 = huffman_subtree(tree, sub0, value - (head - sub0) - 1, level, level_index + 1);
        const u32 branch0 = (sub0 - (sub1 - 1)) * 4;
        tree[sub1 - 1] = (4u << 16) | branch0;
        return sub1 - 1;
    }
    if (l == value) {
        const u32 term0 = tree[value] >> 16;
        const u32 sub1 = huffman_subtree(tree, head, value - 1, level, level_index + 1);
        tree[sub1 - 1] = (4u << 16) | term0;
        return sub1 - 1;
    }
    const u32 term0 = tree[value] >> 16;
    const u32 term1 = tree[value - 1] >> 16;
    tree[head - 1] = (term1 << 16) | term0;
    return head - 1;
}

void decoding(const s32 *lengths, u32 n, u32 *tree, s32 base) {
    if (!valid(lengths, static_cast<s32>(n))) {
        LOG_ERROR(common, "Decoding failed: Huffman codes invalid!");
        return;
    }
    std::array<u32, max_code_length> counts{};
    u32 codes = 0;
    for (u32 i = 0; i < n; i++) {
        const u32 len = static_cast<u32>(lengths[i]);
        tree[i] = len;
        if (len > 0) {
            counts[len - 1]++;
            codes++;
        }
    }
    std::array<u32, max_code_length> level{};
    u32 pos = codes;
    for (int i = 0; i < max_code_length; i++) {
        level[i] = pos;
        pos -= counts[i];
    }
    const u32 leaf_base = (static_cast<u32>(base) << 17) + 0x10000;
    for (u32 i = 0; i < n; i++) {
        const u32 len = tree[i] & 0xFF;
        if (len) {
            tree[--level[len - 1]] |= (i << 17) + leaf_base;
        }
    }
    if (codes == 1) {
        const u32 term = tree[0] >> 16;
        tree[0] = term | (term << 16);
    } else if (codes > 1) {
        huffman_subtree(tree, codes - 1, codes - 1, level.data(), 0);
    }
}

namespace {
constexpr s32 meta_lengths[meta_codes] = {2, 3, 2, 3, 4, 4, 5, 6, 6, 6, 7, 7, 7, 7, 8,
                                          8, 8, 9, 10, 11, 12, 14, 15, 15, 15, 15, 15, 16, 16};

struct meta_code {
    u32 tree[meta_codes]{};
    s32 table[meta_codes]{};
    meta_code() {
        decoding(meta_lengths, meta_codes, tree, 0);
        encoding(meta_lengths, meta_codes, table);
    }
};

const meta_code &meta() {
    static const meta_code code;
    return code;
}
} // namespace

const u32 *meta_decoding_tree() {
    return meta().tree;
}

const s32 *meta_encoding_table() {
    return meta().table;
}

void encode_runlen(bit_output &output, s32 run) {
    if (run > 0) {
        encode_runlen(output, (run - 1) >> 1);
        output.huffman(static_cast<u32>(meta_encoding_table()[1 - (run & 1)]));
    }
}

void externalize(bit_output &output, const s32 *lengths, u32 n) {
    u8 list[meta_list_size];
    for (int i = 0; i < meta_list_size; i++) {
        list[i] = static_cast<u8>(i);
    }
    s32 last = 0;
    s32 run = 0;
    for (u32 i = 0; i < n; i++) {
        const s32 c = lengths[i];
        if (c == last) {
            run++;
            continue;
        }
        encode_runlen(output, run);
        run = 0;
        int j = 1;
        while (j < meta_list_size && list[j] != c) {
            j++;
        }
        if (j == meta_list_size) {
            continue; // not a code length: nothing can carry it
        }
        output.huffman(static_cast<u32>(meta_encoding_table()[j + 1]));
        for (int k = j; k > 1; k--) {
            list[k] = list[k - 1];
        }
        list[1] = static_cast<u8>(last);
        last = c;
    }
    encode_runlen(output, run);
}

bool internalize(bit_input &input, u32 *lengths, s32 n) {
    u8 list[meta_list_size];
    for (int i = 0; i < meta_list_size; i++) {
        list[i] = static_cast<u8>(i);
    }
    const u32 *tree = meta_decoding_tree();
    u32 last = 0;
    s32 run = 0;
    s32 p = 0;
    while (p + run < n) {
        const u32 c = input.huffman(tree);
        if (c >= static_cast<u32>(meta_codes)) {
            break; // the fixed tree always ends in a leaf; kept for safety
        }
        if (c < 2) {
            run += run + static_cast<s32>(c) + 1;
            continue;
        }
        while (run > 0) {
            lengths[p++] = last;
            run--;
        }
        const u32 k = c - 1;
        list[0] = static_cast<u8>(last);
        last = list[k];
        std::memmove(&list[1], &list[0], k);
        lengths[p++] = last;
    }
    bool fits = true;
    if (p + run > n) {
        LOG_ERROR(common, "Externalize error: Invalid inflate data!");
        run = n - p;
        fits = false;
    }
    while (run > 0) {
        lengths[p++] = last;
        run--;
    }
    return fits;
}

} // namespace huffman

// Inflater.

inflater::inflater(bit_input &input)
    : input_(&input)
    , read_ptr_(window_)
    , limit_(window_) {
}

namespace {
u32 symbol_count(const u32 *lengths, s32 n) {
    u32 k = 0;
    for (s32 i = 0; i < n; i++) {
        k += lengths[i] != 0;
    }
    return k;
}
} // namespace

bool inflater::init() {
    pending_ = -1;
    read_ptr_ = limit_ = window_;
    copy_src_ = nullptr;
    corrupt_ = false;
    std::fill(std::begin(tables_), std::end(tables_), 0u);

    huffman::internalize(*input_, tables_, code_length_count);
    u32 *litlen = tables_;
    u32 *dist = tables_ + literal_length_codes;
    if (!huffman::valid(litlen, literal_length_codes) || !huffman::valid(dist, distance_codes)) {
        LOG_ERROR(common, "Inflate stream invalid!");
        corrupt_ = true;
        return false;
    }
    const u32 lit_symbols = symbol_count(litlen, literal_length_codes);
    has_distances_ = symbol_count(dist, distance_codes) != 0;
    huffman::decoding(reinterpret_cast<const s32 *>(litlen), literal_length_codes, litlen, 0);
    huffman::decoding(reinterpret_cast<const s32 *>(dist), distance_codes, dist, distance_symbol_base);
    if (lit_symbols == 0) {
        // No tree to walk: nothing can be decoded.
        corrupt_ = true;
        return false;
    }
    pending_ = 0;
    return true;
}

namespace {
u32 extra_value(bit_input &input, u32 code) {
    if (code < 8) {
        return code;
    }
    const u32 extra = (code >> 2) - 1;
    return ((code - (extra << 2)) << extra) | input.read(static_cast<s32>(extra));
}
} // namespace

s32 inflater::inflate() {
    u8 *out = window_;
    u8 *const end = window_ + max_distance;
    if (pending_ < 0) {
        return 0;
    }
    const u32 *litlen = tables_;
    const u32 *dist = tables_ + literal_length_codes;

    for (;;) {
        if (pending_ > 0) {
            const s32 take = static_cast<s32>(std::min<std::ptrdiff_t>(end - out, pending_));
            pending_ -= take;
            const u8 *from = copy_src_;
            for (s32 i = 0; i < take; i++) {
                *out++ = *from++;
                if (from == end) {
                    from = window_;
                }
            }
            copy_src_ = from;
        }
        if (out == end) {
            return max_distance;
        }
        const u32 symbol = input_->huffman(litlen);
        if (symbol < static_cast<u32>(literal_count)) {
            *out++ = static_cast<u8>(symbol);
            if (out == end) {
                return max_distance;
            }
            continue;
        }
        if (symbol == static_cast<u32>(end_of_stream) || symbol >= static_cast<u32>(literal_length_codes)) {
            pending_ = -1;
            corrupt_ = corrupt_ || symbol != static_cast<u32>(end_of_stream);
            break;
        }
        const u32 length = extra_value(*input_, symbol - literal_count);
        if (!has_distances_) {
            // A match with no distance code to say where from.
            pending_ = -1;
            corrupt_ = true;
            break;
        }
        const u32 dsym = input_->huffman(dist) - distance_symbol_base;
        if (dsym >= static_cast<u32>(distance_codes)) {
            pending_ = -1;
            corrupt_ = true;
            break;
        }
        const u32 distance = extra_value(*input_, dsym) + 1;
        pending_ = static_cast<s32>(length) + min_match;
        std::ptrdiff_t from = (out - window_) - static_cast<std::ptrdiff_t>(distance);
        if (from < 0) {
            from += max_distance; // from the end of the previous fill
        }
        copy_src_ = window_ + from;
    }
    return static_cast<s32>(out - window_);
}

u32 inflater::read(u8 *dest, u64 length) {
    if (length > 0x7FFFFFFFu) {
        length = 0x7FFFFFFFu;
    }
    u64 left = length;
    while (left > 0) {
        if (read_ptr_ == limit_) {
            const s32 got = inflate();
            if (got <= 0) {
                break;
            }
            read_ptr_ = window_;
            limit_ = window_ + got;
        }
        const u64 take = std::min<u64>(left, static_cast<u64>(limit_ - read_ptr_));
        if (dest) {
            std::memcpy(dest, read_ptr_, static_cast<std::size_t>(take));
            dest += take;
        }
        read_ptr_ += take;
        left -= take;
    }
    return static_cast<u32>(length - left);
}

u32 inflater::skip(s32 count) {
    return count > 0 ? read(nullptr, static_cast<u64>(count)) : 0;
}

// zlib.

bool inflate_data(z_stream *stream, void *in, void *out, u32 in_size, u32 *out_size, u32 room, bool *stream_end) {
    stream->next_in = static_cast<Bytef *>(in);
    stream->avail_in = in_size;
    stream->next_out = static_cast<Bytef *>(out);
    stream->avail_out = room;
    const int result = ::inflate(stream, Z_NO_FLUSH);
    if (out_size) {
        *out_size = room - stream->avail_out;
    }
    if (stream_end) {
        *stream_end = result == Z_STREAM_END;
    }
    if (result != Z_OK && result != Z_STREAM_END) {
        LOG_ERROR(common, "Inflate failed description: {}", zError(result));
        return false;
    }
    return true;
}

u32 swap_bo(u32 value) {
    return ((value & 0xFF) << 24) | ((value & 0xFF00) << 8) | ((value >> 8) & 0xFF00) | (value >> 24);
}

} // namespace tavrin::flate
