/*
 * Reads and writes bit streams, most significant bit first, and uses them for a deflate-like
 * format built on canonical Huffman codes. On the writing side, symbol counts become code lengths,
 * the lengths become a table for bit_output, and externalize() sends the lengths themselves
 * through a fixed code. On the reading side, inflater::init() takes lengths back from the
 * bit_input and builds lookup tables; read() then drains a window that inflate() refills. The
 * inflater advances the bit_input it was given, so the two share one stream position. Plain zlib
 * data goes through a separate wrapper at the end.
 */
#include <common/deflate.h>
#include <common/log.h>

#include <algorithm>
#include <bit>
#include <array>
#include <cstring>
#include <vector>

namespace tavrin::flate {

// Bit reader.

bit_input::bit_input(const u8 *data, s32 bit_count, s32 bit_offset) {
    set(data, bit_count, bit_offset);
}

// bit_count is counted from bit_offset, not from data. bits_ holds the loaded bits left-aligned,
// count_ says how many of them are valid, and remain_ counts those not yet taken from ptr_.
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
    // An offset of 11 gives data + 1 and a skip of 3, so five bits are loaded here and later loads
    // start on a byte boundary. The mask clears what lies past a stream shorter than that.
    const s32 skip = bit_offset & 7;
    if (skip && remain_ > 0) {
        // The rest of the first byte, aligned to the top.
        count_ = std::min(8 - skip, remain_);
        remain_ -= count_;
        bits_ = (static_cast<u64>(*ptr_++) << (56 + skip)) & (~0ull << (64 - count_));
    }
}

void bit_input::mark_underflow() {
    if (!underflow_) {
        // Once per stream: a truncated stream would otherwise log every bit.
        LOG_ERROR(common, "Bit input read underflow!");
    }
    underflow_ = true;
}

// Leaves at least 56 valid bits unless the stream ends first, which covers the 32 that read() can
// ask for.
void bit_input::refill() {
    if (remain_ >= 64) {
        // Eight whole stream bytes: take as many as fit. The bits below the
        // new count are the stream's next ones, loaded again by the next refill.
        u64 word;
        std::memcpy(&word, ptr_, 8);
        // The first stream byte must end up most significant, so a little-endian load is reversed.
        if constexpr (std::endian::native == std::endian::little) {
            word = __builtin_bswap64(word);
        }
        bits_ |= word >> count_;
        // The count stops at 63 at most, keeping the shift by count_ below 64. With 10 bits held,
        // six bytes are taken and the count becomes 58.
        const s32 bytes = (63 - count_) >> 3;
        ptr_ += bytes;
        count_ += bytes * 8;
        remain_ -= bytes * 8;
        return;
    }
    // Near the end: byte by byte, nothing past the stream's last bit.
    while (count_ <= 56 && remain_ > 0) {
        const s32 take = std::min<s32>(8, remain_);
        const u64 byte = static_cast<u64>(*ptr_++) & (0xFFu << (8 - take));
        bits_ |= byte << (56 - count_);
        count_ += take;
        remain_ -= take;
    }
}

u32 bit_input::read() {
    return read(1);
}

// Returns the bits right-aligned. Zero leaves early because shifting a 64-bit value by 64 is
// undefined.
u32 bit_input::read(s32 n) {
    if (n <= 0) {
        return 0;
    }
    if (n > 32) {
        n = 32;
    }
    if (count_ < n) {
        refill();
    }
    const u32 value = static_cast<u32>(bits_ >> (64 - n));
    // Being short even after refill() means the stream is used up. With 101 left, read(5) returns
    // 10100, which is 20.
    if (count_ < n) {
        // The missing bits read as zeros.
        bits_ = 0;
        count_ = 0;
        mark_underflow();
        return value;
    }
    bits_ <<= n;
    count_ -= n;
    return value;
}

// Each tree word holds two branches: the high half for a 1 bit, the low half for a 0 bit. An odd
// branch is a leaf with the symbol above its lowest bit; an even one is a byte distance to a later
// word, so 4 means the next word.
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

// bits_ is the number of pending bits minus 8: -8 for none, -1 for seven. code_ holds those bits
// left-aligned. A null buffer makes ptr_ equal end_, so no byte is ever stored.
void bit_output::set(u8 *buffer, u64 size) {
    ptr_ = buffer;
    end_ = buffer ? buffer + size : nullptr;
    code_ = 0;
    bits_ = -8;
}

// Takes bits left-aligned; everything below the top size bits must be zero, or it would be merged
// into bits written later.
void bit_output::do_write(u32 bits, s32 size) {
    if (size > 25) {
        // Shifting more than 25 bits under up to 7 pending ones would lose some.
        do_write(bits & 0xFF000000u, 8);
        bits <<= 8;
        size -= 8;
    }
    // Loaded only now because the recursive call changes it. With three bits pending (-5), seven
    // new ones are shifted right by 3 and pending becomes 2; one byte goes out and -6 leaves two
    // bits waiting.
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

// Writes the low length bits of value; the left shift drops any higher ones.
void bit_output::write(u32 value, u32 length) {
    if (length == 0) {
        return;
    }
    if (length > 32) {
        length = 32;
    }
    do_write(length == 32 ? value : value << (32 - length), static_cast<s32>(length));
}

// Takes an entry made by encoding(), with the length above max_code_length bits of left-aligned
// code. The shift pushes the length out at the top, leaving the form do_write() needs.
void bit_output::huffman(u32 entry) {
    const u32 length = entry >> max_code_length;
    if (length == 0) {
        return;
    }
    do_write(entry << (32 - max_code_length), static_cast<s32>(length));
}

// Must end a stream whose last byte is partial, since pending bits stay in code_ until a byte is
// full. With three pending, -bits_ is 5, exactly the bits still missing.
void bit_output::pad(u32 padding) {
    if (bits_ > -8) {
        write(padding ? 0xFFFFFFFFu : 0, static_cast<u32>(-bits_));
    }
}

// Huffman routines.

namespace huffman {

// Checks that the lengths fill the code space exactly. A code of length len uses 1/2^len of it, so
// 1, 2, 2 is valid (1/2 + 1/4 + 1/4), while 1, 2 leaves a gap and 1, 1, 2 overflows.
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
    // total is the sum of the lengths, so the second test admits just an empty code or a lone
    // one-bit code.
    return space == 0 || total <= 1;
}

// Keeps nodes sorted by falling count, placing a new node after those with an equal count. The
// array needs room for size + 1 nodes. While a node is in this list, right is its reference: a
// flagged symbol or the slot of an internal node.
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

// Walks down from an internal node and stores the depth of each leaf as its code length. A false
// result leaves lengths partly written.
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

// Turns symbol counts into code lengths, giving zero to unused symbols. The sorted list and the
// finished tree share one array: the list shrinks from the end as internal nodes take the freed
// slots.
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
    // A lone symbol would sit at depth zero, and a code needs at least one bit.
    if (count == 1) {
        lengths[nodes[0].right & ~leaf_flag] = 1;
        return true;
    }
    // Counts A=5, B=2, C=1: B and C join in slot 2 with sum 3, then A and slot 2 join in slot 1. A
    // gets length 1, B and C get length 2.
    while (count > 1) {
        // The last slot becomes the internal node joining the two least counts.
        node &last = nodes[count - 1];
        const node &before = nodes[count - 2];
        const u32 sum = last.count + before.count;
        // last keeps its own reference in right. The values of before must be read ahead of the
        // insertion, which can overwrite that slot, whereas slot lies beyond the shortened list
        // and stays put.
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

// Assigns canonical codes: shorter codes come first, and equal lengths are numbered in symbol
// order. The decoders rebuild the same codes from the lengths alone, so this order is part of the
// format.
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
        // For lengths 1, 2, 2 the first one-bit code is 0 and the first two-bit code is (0 + 1) <<
        // 1 = 2, giving 0, 10 and 11.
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

// Builds the subtree for the leaves from slot value downwards, writing its words just below head,
// and returns the index of its root. level[level_index] is the lowest slot holding a leaf of
// length level_index + 1 or less. Head never falls below value, so leaves still to be read are not
// overwritten.
u32 huffman_subtree(u32 *tree, u32 head, u32 value, u32 *level, s32 level_index) {
    if (level_index >= max_code_length) {
        return head; // only reachable with an invalid code
    }
    const u32 l = level[level_index];
    if (l > value) {
        // No leaf ends at this depth, so both branches are subtrees. One with k leaves takes k - 1
        // words, hence the first used head - sub0 + 1 leaves and the second starts that many slots
        // lower.
        const u32 sub0 = huffman_subtree(tree, head, value, level, level_index + 1);
        const u32 sub1 = huffman_subtree(tree, sub0, value - (head - sub0) - 1, level, level_index + 1);
        const u32 branch0 = (sub0 - (sub1 - 1)) * 4;
        tree[sub1 - 1] = (4u << 16) | branch0;
        return sub1 - 1;
    }
    if (l == value) {
        // One leaf ends here and takes the 0 branch. It must be read before the recursion, which
        // can reuse its slot.
        const u32 term0 = tree[value] >> 16;
        const u32 sub1 = huffman_subtree(tree, head, value - 1, level, level_index + 1);
        tree[sub1 - 1] = (4u << 16) | term0;
        return sub1 - 1;
    }
    // At least two leaves end at this depth, so both branches are leaves and the recursion stops.
    const u32 term0 = tree[value] >> 16;
    const u32 term1 = tree[value - 1] >> 16;
    tree[head - 1] = (term1 << 16) | term0;
    return head - 1;
}

// Builds the tree that bit_input::huffman() walks, in place within the n words of tree, with the
// root at word 0. base is added to each symbol. Invalid lengths leave tree untouched.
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
    // Shorter codes get the higher slots. For lengths 1, 2, 2 symbol 0 lands in slot 2, symbol 1
    // in slot 1 and symbol 2 in slot 0.
    u32 pos = codes;
    for (int i = 0; i < max_code_length; i++) {
        level[i] = pos;
        pos -= counts[i];
    }
    const u32 leaf_base = (static_cast<u32>(base) << 17) + 0x10000;
    for (u32 i = 0; i < n; i++) {
        const u32 len = tree[i] & 0xFF;
        if (len) {
            // The low half of this word may hold a length not yet visited, so the leaf is merged
            // into the high half only.
            tree[--level[len - 1]] |= (i << 17) + leaf_base;
        }
    }
    // The leaf is copied to both halves, so either bit value yields the lone symbol.
    if (codes == 1) {
        const u32 term = tree[0] >> 16;
        tree[0] = term | (term << 16);
    } else if (codes > 1) {
        huffman_subtree(tree, codes - 1, codes - 1, level.data(), 0);
    }
}

namespace {
// Lengths of the fixed code that carries other codes' lengths. Both sides must use the same
// values; they fill the code space exactly, as decoding() requires.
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

// Both tables are built on the first call and shared from then on.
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

// Writes run with digits 1 and 2 in base 2, highest first, using meta code 0 for digit 1 and 1 for
// digit 2. A run of 5 is 2 * 2 + 1, so codes 1 and 0 go out; a run of 0 writes nothing.
void encode_runlen(bit_output &output, s32 run) {
    if (run > 0) {
        encode_runlen(output, (run - 1) >> 1);
        output.huffman(static_cast<u32>(meta_encoding_table()[1 - (run & 1)]));
    }
}

// Sends lengths as runs of the current value and move-to-front positions. The current value lives
// in last, which starts at zero, and list holds the others from index 1 by recency. Lengths 0, 0,
// 3 give code 1 for the run of two, then code 4 for position 3.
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

// Reverses externalize() and must update last and list in step with it. False means a run went
// past n; the array is filled up to n even then.
bool internalize(bit_input &input, u32 *lengths, s32 n) {
    u8 list[meta_list_size];
    for (int i = 0; i < meta_list_size; i++) {
        list[i] = static_cast<u8>(i);
    }
    const u32 *tree = meta_decoding_tree();
    u32 last = 0;
    s32 run = 0;
    s32 p = 0;
    // The pending run counts towards n, so a run that reaches the end needs no code after it.
    while (p + run < n) {
        const u32 c = input.huffman(tree);
        if (c >= static_cast<u32>(meta_codes)) {
            break; // the fixed tree always ends in a leaf; kept for safety
        }
        if (c < 2) {
            // Appends one digit: codes 1 and 0 take run from 0 to 2, then to 5.
            run += run + static_cast<s32>(c) + 1;
            continue;
        }
        while (run > 0) {
            lengths[p++] = last;
            run--;
        }
        const u32 k = c - 1;
        // Putting the old value in slot 0 lets one move shift it and the entries before position k
        // up by one, closing the gap at k.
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
    , read_ptr_(history_ + max_distance)
    , limit_(history_ + max_distance) {
}

namespace {
u32 symbol_count(const u32 *lengths, s32 n) {
    u32 k = 0;
    for (s32 i = 0; i < n; i++) {
        k += lengths[i] != 0;
    }
    return k;
}

// Builds the decoder of a valid code: canonical codes, as the decoding tree
// walks them. A single symbol takes one bit whatever its value.
void build_table(decode_table &t, const u32 *lengths, u32 n, u32 base) {
    std::fill(std::begin(t.fast), std::end(t.fast), u16{0});
    std::fill(std::begin(t.count), std::end(t.count), u16{0});
    u32 symbols = 0;
    u32 single = 0;
    for (u32 s = 0; s < n; s++) {
        if (lengths[s]) {
            t.count[lengths[s]]++;
            symbols++;
            single = s;
        }
    }
    if (symbols == 1) {
        // An entry is the symbol above four bits of code length. Filling the whole table makes any
        // input bits decode to this symbol.
        std::fill(std::begin(t.fast), std::end(t.fast), static_cast<u16>(((base + single) << 4) | 1));
        return;
    }
    u32 code = 0;
    u32 index = 0;
    for (int len = 1; len <= max_code_length; len++) {
        // first_code and first_index let codes too long for the fast table be found by length, as
        // an offset into sorted.
        t.first_code[len] = code;
        t.first_index[len] = static_cast<u16>(index);
        code = (code + t.count[len]) << 1;
        index += t.count[len];
    }
    u32 next_code[max_code_length + 1];
    u32 next_index[max_code_length + 1];
    std::copy(std::begin(t.first_code), std::end(t.first_code), next_code);
    std::copy(std::begin(t.first_index), std::end(t.first_index), next_index);
    constexpr int fast_bits = decode_table::fast_bits;
    for (u32 s = 0; s < n; s++) {
        const int len = static_cast<int>(lengths[s]);
        if (len == 0) {
            continue;
        }
        t.sorted[next_index[len]++] = static_cast<u16>(base + s);
        const u32 c = next_code[len]++;
        if (len <= fast_bits) {
            // A code shorter than fast_bits owns every index that starts with it: one bit shorter
            // means two entries.
            const u32 first = c << (fast_bits - len);
            const u16 entry = static_cast<u16>(((base + s) << 4) | static_cast<u32>(len));
            std::fill(t.fast + first, t.fast + first + (1u << (fast_bits - len)), entry);
        }
    }
}

// Extra-bit rule of length and distance codes: value base and bit count.
struct extra_rule {
    u16 base[distance_codes];
    u8 bits[distance_codes];
    constexpr extra_rule() : base(), bits() {
        for (u32 c = 0; c < static_cast<u32>(distance_codes); c++) {
            // From code 8 on, each group of four codes has one more extra bit. Code 13 gets e = 2
            // and base (13 - 8) << 2 = 20, covering 20 to 23, and code 14 continues at 24.
            const u32 e = c < 8 ? 0 : (c >> 2) - 1;
            bits[c] = static_cast<u8>(e);
            base[c] = static_cast<u16>(c < 8 ? c : (c - (e << 2)) << e);
        }
    }
};
constexpr extra_rule extra;
} // namespace

// Resets the state, then reads the code lengths from the input's current position, literal and
// length codes first, distance codes after them.
bool inflater::init() {
    // Stays negative until both tables are ready, so after a failure inflate() returns 0.
    pending_ = -1;
    read_ptr_ = limit_ = history_ + max_distance;
    filled_ = false;
    copy_distance_ = 0;
    corrupt_ = false;
    std::fill(std::begin(tables_), std::end(tables_), 0u);
    // A distance reaching back before the first output byte copies zeros.
    std::fill(std::begin(history_), std::end(history_), u8{0});

    huffman::internalize(*input_, tables_, code_length_count);
    const u32 *litlen = tables_;
    const u32 *dist = tables_ + literal_length_codes;
    // This has to precede build_table(), which uses the lengths as array indices.
    if (!huffman::valid(litlen, literal_length_codes) || !huffman::valid(dist, distance_codes)) {
        LOG_ERROR(common, "Inflate stream invalid!");
        corrupt_ = true;
        return false;
    }
    const u32 lit_symbols = symbol_count(litlen, literal_length_codes);
    has_distances_ = symbol_count(dist, distance_codes) != 0;
    if (lit_symbols == 0) {
        // No code to decode with: nothing can be decoded.
        corrupt_ = true;
        return false;
    }
    build_table(litlen_, litlen, literal_length_codes, 0);
    if (has_distances_) {
        build_table(dist_, dist, distance_codes, 0);
    }
    pending_ = 0;
    return true;
}

// The bit reader's state held in locals while a fill is decoded: the
// window's stores could otherwise alias it and force reloads.
struct inflater::bit_cursor {
    bit_input &input;
    u64 bits;
    s32 count;
    bool underflow = false;

    // Takes n bits; past the stream's end they read as zeros.
    void consume(s32 n) {
        if (n <= count) {
            bits <<= n;
            count -= n;
        } else {
            bits = 0;
            count = 0;
            underflow = true;
        }
    }
    u32 take(s32 n) {
        if (n == 0) {
            return 0;
        }
        const u32 value = static_cast<u32>(bits >> (64 - n));
        consume(n);
        return value;
    }
    // Keeps at least `want` bits while the stream has them.
    void top_up(s32 want) {
        // refill() works on the reader's own members, so the local copies go out before it and
        // come back after it.
        if (count < want) {
            input.bits_ = bits;
            input.count_ = count;
            input.refill();
            bits = input.bits_;
            count = input.count_;
        }
    }
    u32 decode(const decode_table &t) {
        constexpr int fast_bits = decode_table::fast_bits;
        // A zero length in the entry marks a code longer than fast_bits.
        const u32 entry = t.fast[bits >> (64 - fast_bits)];
        if (entry & 15) {
            consume(static_cast<s32>(entry & 15));
            return entry >> 4;
        }
        for (int len = fast_bits + 1; len <= max_code_length; len++) {
            // Longer codes have prefixes past this length's last code and fail the test. By the
            // same rule, lengths 1, 2, 2 and bits 11 give offset 1 of 1 at length 1, then 1 of 2
            // at length 2: symbol 2.
            const u32 offset = static_cast<u32>(bits >> (64 - len)) - t.first_code[len];
            if (offset < t.count[len]) {
                consume(len);
                return t.sorted[t.first_index[len] + offset];
            }
        }
        return ~0u; // not reached with a complete code
    }
};

namespace {
// A copy of len bytes from distance back; may write up to 15 bytes more.
void copy_match(u8 *out, u32 distance, u32 len) {
    const u8 *from = out - distance;
    // A block may not exceed the distance: memcpy must not overlap, and later blocks read what
    // earlier ones wrote. Short distances go byte by byte, so distance 3 repeats the last three
    // bytes.
    if (distance >= 16) {
        for (u32 i = 0; i < len; i += 16) {
            std::memcpy(out + i, from + i, 16);
        }
    } else if (distance >= 8) {
        for (u32 i = 0; i < len; i += 8) {
            std::memcpy(out + i, from + i, 8);
        }
    } else if (distance == 1) {
        std::memset(out, *from, len);
    } else {
        for (u32 i = 0; i < len; i++) {
            out[i] = from[i];
        }
    }
}
} // namespace

// Decodes up to max_distance bytes into the upper part of history_ and returns their number, or 0
// once the stream has ended or failed. Bytes decoded before an end or error are still returned.
s32 inflater::inflate() {
    if (pending_ < 0) {
        return 0;
    }
    u8 *const fill = history_ + max_distance;
    u8 *const end = fill + max_distance;
    if (filled_) {
        // The last fill is the history distances now reach back into.
        std::memcpy(history_, fill, max_distance);
    }
    filled_ = true;
    u8 *out = fill;

    bit_cursor in{*input_, input_->bits_, input_->count_};
    for (;;) {
        if (pending_ > 0) {
            // A match may cross the end of the window. With 10 bytes of room and 50 pending, 10
            // are copied now and 40 at the start of the next call.
            const u32 take = std::min<u32>(static_cast<u32>(end - out), static_cast<u32>(pending_));
            copy_match(out, copy_distance_, take);
            out += take;
            pending_ -= static_cast<s32>(take);
        }
        if (out == end) {
            break;
        }
        in.top_up(32);
        const u32 symbol = in.decode(litlen_);
        if (symbol < static_cast<u32>(literal_count)) {
            *out++ = static_cast<u8>(symbol);
            if (out == end) {
                break;
            }
            continue;
        }
        // This also catches the ~0u of a failed decode; just end_of_stream itself leaves corrupt_
        // as it was.
        if (symbol >= static_cast<u32>(end_of_stream)) {
            pending_ = -1;
            corrupt_ = corrupt_ || symbol != static_cast<u32>(end_of_stream);
            break;
        }
        const u32 code = symbol - literal_count;
        const u32 length = extra.base[code] + in.take(extra.bits[code]);
        if (!has_distances_) {
            // A match with no distance code to say where from.
            pending_ = -1;
            corrupt_ = true;
            break;
        }
        // No refill happens between a symbol and its extra bits, so the amount requested has to
        // cover both.
        in.top_up(36);
        const u32 dcode = in.decode(dist_);
        if (dcode >= static_cast<u32>(distance_codes)) {
            pending_ = -1;
            corrupt_ = true;
            break;
        }
        // The added 1 keeps the distance above zero. The copy itself happens at the top of the
        // loop.
        copy_distance_ = extra.base[dcode] + in.take(extra.bits[dcode]) + 1;
        pending_ = static_cast<s32>(length) + min_match;
    }
    // Without this write-back the reader would lose its place for the next fill or for whoever
    // reads the stream next.
    input_->bits_ = in.bits;
    input_->count_ = in.count;
    if (in.underflow) {
        input_->mark_underflow();
    }
    return static_cast<s32>(out - fill);
}

// Returns the number of bytes delivered, which is below length when the stream ends or fails
// early. A null dest discards the bytes.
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
            read_ptr_ = history_ + max_distance;
            limit_ = read_ptr_ + got;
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

// Skipped data is still decoded, because later matches may refer to it.
u32 inflater::skip(s32 count) {
    return count > 0 ? read(nullptr, static_cast<u64>(count)) : 0;
}

// zlib.

bool inflate_data(z_stream *stream, void *in, void *out, u32 in_size, u32 *out_size, u32 room, bool *stream_end) {
    stream->next_in = static_cast<Bytef *>(in);
    stream->avail_in = in_size;
    stream->next_out = static_cast<Bytef *>(out);
    stream->avail_out = room;
    // Runs a single zlib step on a stream the caller has set up. Z_OK does not mean the end was
    // reached; stream_end tells that.
    const int result = ::inflate(stream, Z_NO_FLUSH);
    if (out_size) {
        *out_size = room - stream->avail_out;
    }
    if (stream_end) {
        *stream_end = result == Z_STREAM_END;
    }
    // Z_BUF_ERROR, zlib's answer when it can make no progress, counts as a failure too. The output
    // size has been stored by then.
    if (result != Z_OK && result != Z_STREAM_END) {
        LOG_ERROR(common, "Inflate failed description: {}", zError(result));
        return false;
    }
    return true;
}

// Reverses the byte order: 0x11223344 becomes 0x44332211.
u32 swap_bo(u32 value) {
    return ((value & 0xFF) << 24) | ((value & 0xFF00) << 8) | ((value >> 8) & 0xFF00) | (value >> 24);
}

} // namespace tavrin::flate
