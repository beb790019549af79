/*
 * Decodes numbered resources out of a resource file and returns each one as plain bytes. The front
 * object picks a reader by the file's first 32-bit word: one for the two UID-headed layouts, one
 * for the legacy ones, and then forwards its calls to it. Either reader loads its index tables and
 * its packed data in the constructor, so later reads no longer touch the stream. A read turns the
 * resource number into a table slot, finds the range of that slot, and copies or unpacks it;
 * UID-headed resources marked in the Unicode bitmap get a second expansion pass. The legacy reader
 * switches a member while it decodes, so two reads on one object must not overlap.
 */
#include <loader/rsc.h>

#include <common/buffer.h>
#include <common/byte_reader.h>
#include <common/chunkyseri.h>
#include <common/dictcomp.h>
#include <common/log.h>
#include <common/scsu.h>

#include <algorithm>
#include <cstring>

namespace tavrin::loader {

namespace {

// Guards of every dictionary walk: real files nest a handful of entries and
// expand to a few kilobytes per resource.
constexpr std::size_t max_dictionary_depth = 32;
// One turn of a walk's loop is one step. The depth guard alone would not do: if each entry refers
// twice to the next one, 30 levels nest within the depth limit yet ask for 2^30 visits.
constexpr u64 max_walk_steps = 1u << 20;
// Tested before each item and not inside a literal run, so the output can pass it by one last run
// of at most 255 bytes.
constexpr std::size_t max_legacy_output = 1u << 20;

} // namespace

// ---------------------------------------------------------------------------
// UID-headed layouts
//
// The dictionary-compressed layout (UID1 0x101F5010). No real file of it was
// at hand to check against, so the place of the dictionary is this reader's
// own, kept to the fixed points of the format (flags byte at 16, largest
// size at 17, one bit string from offset 19 whose length in bits is the
// file's last word, and after it, up to the end, the resource index of end
// bit positions). Inside the bit string, at byte offsets from the file start:
//   19  u16  E, the number of dictionary entries
//   21       Unicode bitmap, (resources + 7) / 8 bytes, unless flags bit 5
//            says it is resource 0
//   ..       dictionary index: E u16 end bit positions
//   ..       dictionary data: entry 0 starts at the first bit after the
//            index, entry j at the end of entry j - 1
//   ..       resource data, from the next byte boundary after the last
//            dictionary entry: resource 0 starts there, resource r at the end
//            of resource r - 1
// Every bit position counts from bit 0 of offset 19. A reference (a 1 bit and
// bits_per_index bits) names a dictionary entry by its place in the
// dictionary index; a literal run (a 0 bit, its size prefix, its bytes) uses
// the prefix whose four-ones form counts 11 + v bytes.
// ---------------------------------------------------------------------------

rsc_file_morden::rsc_file_morden(common::ro_stream *stream) {
    read_header_and_resource_index(stream);
}

// Works strictly in order: the header, then the tables, then the Unicode bitmap where that is
// packed as resource 0, because unpacking it goes through decompress and needs all the tables in
// place. The layout without a dictionary is finished at the early return.
void rsc_file_morden::read_header_and_resource_index(common::ro_stream *stream) {
    const u64 file_size = stream->size();
    common::byte_reader reader(*stream);
    reader.seek(0);
    reader.read(uid1);
    reader.read(uid2);
    reader.read(uid3);
    flags = (uid1 == rsc_uid_dictionary) ? (potentially_have_compressed_unicode | dictionary_compressed)
                                         : potentially_have_compressed_unicode;
    // A stored 0xFFFF gives 65536, not 0. Buffers handed to decompress and the output of the
    // Unicode expansion have this size.
    buffer_size = static_cast<u32>(reader.read_at<u16>(17)) + 1;

    if (!(flags & dictionary_compressed)) {
        // The last word of the file is the offset of the index, and the index runs from there up
        // to and including that word.
        index_offset = file_size >= 2 ? reader.read_at<u16>(file_size - 2) : 0;
        // The trailing word is no resource, hence the -1: a file of 100 bytes with its index at 90
        // has words at 90, 92, 94 and 96 and so 4 resources. An index offset past the end gives a
        // negative count, which becomes 0.
        const s64 count = (static_cast<s64>(file_size) - index_offset) / 2 - 1;
        total_resources = count > 0 ? static_cast<u16>(count) : 0;
        if (total_resources != 0) {
            // One bit for each resource, rounded up to whole bytes: 9 resources take 2.
            unicode_bitmap = reader.bytes_at(19, (total_resources + 7u) / 8);
        }
        reader.read_at(index_offset, resource_index, total_resources);
        resource_index.resize(total_resources); // entries past the end read as 0
        // The first resource starts where the data starts. If the index is nothing but the
        // trailing word, the word read here is index_offset itself and the data comes out empty.
        data_start = total_resources != 0 ? resource_index[0] : reader.read_at<u16>(index_offset);
        // Keeps the length from going below zero. Without data, the range test in decompress finds
        // nothing to copy.
        if (data_start <= index_offset) {
            data = reader.bytes_at(data_start, index_offset - data_start);
        }
        return;
    }

    const u8 flag_byte = reader.read_at<u8>(16);
    if (flag_byte & 0x80) {
        flags |= third_uid_is_offset;
    }
    if (flag_byte & 0x40) {
        flags |= generate_first_resource;
    }
    if (flag_byte & 0x20) {
        flags |= first_resource_is_unicode_bitmap;
    }
    // The low three bits give a width of 3 to 10 bits. A flag byte of 0x25 means 8-bit references
    // and a Unicode bitmap kept as resource 0.
    bits_per_index = static_cast<u8>(3 + (flag_byte & 7));
    data_start = 19;
    const u16 bit_count = file_size >= 2 ? reader.read_at<u16>(file_size - 2) : 0;
    // Rounds the bit count up to whole bytes: 41 bits take 6 bytes and put the index at 25. The
    // largest count, 65535, puts it at 8211.
    const u32 index_at = 19u + (bit_count + 7u) / 8;
    index_offset = static_cast<u16>(std::min<u32>(index_at, 0xFFFF));
    data = reader.bytes_at(19, index_at - 19);
    // Unlike the layout above, no word is taken off: the trailing length in bits is at the same
    // time the end position of the last resource.
    const s64 count = file_size >= index_at ? (static_cast<s64>(file_size) - index_at) / 2 : 0;
    total_resources = static_cast<u16>(std::min<s64>(count, 0xFFFF));
    reader.read_at(index_at, resource_index, total_resources);
    resource_index.resize(total_resources);

    // Byte offsets below are file offsets; `data` starts at 19.
    dictionary_entries = common::load_le<u16>(data, 0);
    u32 dict_index_at = 21;
    // The copy stops where the data stops, and resources past the copied part count as having no
    // Unicode. The dictionary index still moves by the full bitmap size, since its place depends
    // on the number of resources alone.
    if (!(flags & first_resource_is_unicode_bitmap) && total_resources != 0) {
        const u32 bitmap_size = (total_resources + 7u) / 8;
        const u32 from = 21 - 19;
        if (from < data.size()) {
            const u32 to = std::min<u32>(from + bitmap_size, static_cast<u32>(data.size()));
            unicode_bitmap.assign(data.begin() + from, data.begin() + to);
        }
        dict_index_at += bitmap_size;
    }
    const u32 dict_data_at = dict_index_at + 2u * static_cast<u32>(dictionary_entries);
    if (dict_data_at - 19 > data.size()) {
        LOG_ERROR(loader, "RSC dictionary index of {} entries lies past the resource data", dictionary_entries);
        // -1 marks the dictionary as unusable, which is different from 0 entries: resource_bits,
        // dictionary_bits and decompress_dictionary all refuse it.
        dictionary_entries = -1;
    } else {
        dictionary_index.resize(static_cast<std::size_t>(dictionary_entries));
        for (s32 j = 0; j < dictionary_entries; j++) {
            dictionary_index[j] = common::load_le<u16>(data, dict_index_at - 19 + 2u * j);
        }
        // The dictionary ends with its last entry or, without entries, where its data would begin.
        // Resource data follows at the next whole byte: an end at bit 50 gives 19 + 7 = 26.
        const u32 dict_end_bit =
            dictionary_entries == 0 ? 8 * (dict_data_at - 19) : dictionary_index[dictionary_entries - 1];
        resource_data_offset = static_cast<u16>(std::min<u32>(19 + (dict_end_bit + 7) / 8, 0xFFFF));
    }
    dictionary_index_offset = static_cast<u16>(std::min<u32>(dict_index_at, 0xFFFF));
    dictionary_data_offset = static_cast<u16>(std::min<u32>(dict_data_at, 0xFFFF));

    // Has to stay last, as decompress relies on the offsets set above. If unpacking fails, the
    // bitmap stays empty and resources are returned without Unicode expansion.
    if ((flags & first_resource_is_unicode_bitmap) && total_resources != 0) {
        std::vector<u8> bitmap(buffer_size, 0);
        const s32 got = decompress(bitmap.data(), buffer_size, 0);
        if (got > 0) {
            bitmap.resize(std::min<u32>(static_cast<u32>(got), buffer_size));
            unicode_bitmap = std::move(bitmap);
        }
    }
}

// Counts from 1; a type outside 1 to 3 yields 0.
u32 rsc_file_morden::get_uid(int type) {
    switch (type) {
    case 1:
        return uid1;
    case 2:
        return uid2;
    case 3:
        return uid3;
    default:
        return 0;
    }
}

// The low 12 bits of an id are the resource number, counted from 1, and the upper 20 name the
// file. Upper bits of zero are accepted as a local id: with a base of 0x12345000, both 0x12345003
// and 3 name resource 3, while 0x54321003 is refused.
bool rsc_file_morden::own_res_id(int id) const {
    const u32 upper = static_cast<u32>(id) & ~0xFFFu;
    if (upper != 0 && upper != own_id_base) {
        return false;
    }
    const int number = id & 0xFFF;
    // A generated first resource has a number but no table slot, and a bitmap in slot 0 has a slot
    // but no number. With 10 slots and both flags the numbers run from 1 to 10.
    const int last = total_resources + ((flags & generate_first_resource) ? 1 : 0) -
                     ((flags & first_resource_is_unicode_bitmap) ? 1 : 0);
    return number >= 1 && number <= last;
}

// Bits are taken lowest first, so r = 10 is bit 2 of byte 1. Pass first_is_bitmap only when r
// still counts the bitmap's own slot; read has already left that out and passes false.
bool rsc_file_morden::does_resource_contain_unicode(int r, bool first_is_bitmap) const {
    if (unicode_bitmap.empty()) {
        return false;
    }
    if (first_is_bitmap) {
        if (r < 1) {
            return false;
        }
        r--;
    }
    if (r < 0 || static_cast<std::size_t>(r / 8) >= unicode_bitmap.size()) {
        return false;
    }
    return (unicode_bitmap[r / 8] >> (r % 8)) & 1;
}

// Gives a half-open bit range counted from file offset 19. Only the end positions are stored, so a
// start is the previous end, or for resource 0 the byte boundary after the dictionary: an offset
// of 26 gives bit 56. Ranges that run backwards or past the data are refused, so the bit reader is
// not built on them.
std::optional<std::pair<s32, s32>> rsc_file_morden::resource_bits(int index) const {
    if (dictionary_entries < 0 || index < 0 || static_cast<std::size_t>(index) >= resource_index.size()) {
        return std::nullopt;
    }
    const s32 start = index == 0 ? 8 * (resource_data_offset - 19) : resource_index[index - 1];
    const s32 end = resource_index[index];
    if (start < 0 || start > end || static_cast<u64>(end) > 8 * data.size()) {
        return std::nullopt;
    }
    return std::make_pair(start, end);
}

std::optional<std::pair<s32, s32>> rsc_file_morden::dictionary_bits(int entry) const {
    if (entry < 0 || entry >= dictionary_entries) {
        return std::nullopt;
    }
    // Entry 0 has no previous end and starts right behind the dictionary index.
    const s32 start = entry == 0 ? 8 * (dictionary_data_offset - 19) : dictionary_index[entry - 1];
    const s32 end = dictionary_index[entry];
    if (start < 0 || start > end || static_cast<u64>(end) > 8 * data.size()) {
        return std::nullopt;
    }
    return std::make_pair(start, end);
}

// Unpacks one resource with a stack of bit readers in place of recursion. Returns the bytes
// written, or a negative code: -1 no usable dictionary, -2 bad resource range, -3 too many steps,
// -4 missing entry, -5 a cycle or too much nesting, -6 a failed literal read. On failure dst may
// already hold part of the output.
s32 rsc_file_morden::decompress_dictionary(u8 *dst, u32 size, int index) {
    if (dictionary_entries < 0) {
        LOG_ERROR(loader, "RSC dictionary cannot be located, resource {} reads as empty", index);
        return -1;
    }
    const auto range = resource_bits(index);
    if (!range) {
        LOG_ERROR(loader, "RSC resource {} lies outside the resource data", index);
        return -2;
    }
    struct frame {
        common::dictcomp reader;
        // -1 for the resource itself, so it never equals a dictionary entry in the cycle test.
        int entry;
    };
    std::vector<frame> stack;
    stack.push_back({common::dictcomp(data.data(), range->first, range->second, bits_per_index), -1});
    s32 space = static_cast<s32>(std::min<u32>(size, 0x7FFFFFFF));
    s32 written = 0;
    u64 steps = 0;
    while (!stack.empty()) {
        if (++steps > max_walk_steps) {
            LOG_ERROR(loader, "RSC resource {} expands without end", index);
            return -3;
        }
        // This reference dies with any push or pop on the stack, so both of those branches go
        // straight back to the loop head.
        common::dictcomp &top = stack.back().reader;
        // When an entry is used up, the reader beneath it goes on from where it stopped; when the
        // resource itself is used up, the stack empties and the walk is done.
        if (top.current_bit() >= top.end_bit()) {
            stack.pop_back();
            continue;
        }
        const s32 entry = top.index_of_current_directory_entry();
        if (entry >= 0) {
            const auto bits = dictionary_bits(entry);
            if (!bits) {
                LOG_ERROR(loader, "RSC resource {} refers to dictionary entry {} that is not there", index, entry);
                return -4;
            }
            // Only entries still open count as a cycle. An entry used twice in a row is fine,
            // because the first use has been popped by then.
            const bool inside =
                std::any_of(stack.begin(), stack.end(), [&](const frame &f) { return f.entry == entry; });
            if (inside || stack.size() >= max_dictionary_depth) {
                LOG_ERROR(loader, "RSC dictionary entry {} refers back into itself", entry);
                return -5;
            }
            stack.push_back({common::dictcomp(data.data(), bits->first, bits->second, bits_per_index), entry});
            continue;
        }
        const s32 got = top.read(dst + written, space, false);
        if (got < 0) {
            return -6;
        }
        written += got;
        space -= got;
    }
    return written;
}

// Without a dictionary the result is the stored length, not the number of bytes copied, and it is
// negative if the index words run backwards, which read takes for an error. An empty resource logs
// the warning and returns 0.
s32 rsc_file_morden::decompress(u8 *dst, u32 size, int index) {
    if (flags & dictionary_compressed) {
        return decompress_dictionary(dst, size, index);
    }
    if (index < 0 || static_cast<std::size_t>(index) >= resource_index.size()) {
        return -1;
    }
    const s32 own = resource_index[index];
    // The last resource has no following word and ends where the index begins.
    const s32 next = static_cast<std::size_t>(index) + 1 < resource_index.size() ? resource_index[index + 1]
                                                                                 : static_cast<s32>(index_offset);
    const s32 length = next - own;
    if (length <= 0 || static_cast<u32>(length) > size) {
        LOG_WARN(loader,
                 "Size of resource is larger than maximum size decompress buffer container can hold, truncing down "
                 "({} vs {})",
                 size, length);
    }
    if (length > 0) {
        // Index words are file offsets while data begins at data_start: with data_start 0x20 and
        // words 0x30 and 0x48, 24 bytes are copied from position 16. If the range leaves the data,
        // dst stays as the caller filled it.
        const s64 at = static_cast<s64>(own) - data_start;
        const u32 count = std::min(static_cast<u32>(length), size);
        if (at >= 0 && static_cast<u64>(at) + count <= data.size()) {
            std::memcpy(dst, data.data() + at, count);
        }
    }
    return length;
}

// The raw bytes are alternating runs, compressed Unicode first and plain bytes second, each behind
// its length. A resource that opens with plain bytes therefore needs an empty Unicode run in
// front.
std::vector<u8> rsc_file_morden::expand_unicode_runs(const std::vector<u8> &raw) const {
    std::vector<u8> out(buffer_size, 0);
    std::size_t out_len = 0;
    std::size_t pos = 0;
    bool unicode = true;
    while (pos < raw.size()) {
        std::size_t run = raw[pos];
        // The top bit marks a two-byte length, high part first: 0x81 0x04 is 260. If the second
        // byte is not there, the whole result is empty.
        if (run & 0x80) {
            if (pos + 1 >= buffer_size || pos + 1 >= raw.size()) {
                return {};
            }
            run = ((run & 0x7F) << 8) | raw[pos + 1];
            pos += 2;
        } else {
            pos += 1;
        }
        const std::size_t avail = pos < raw.size() ? std::min(run, raw.size() - pos) : 0;
        if (unicode && avail != 0) {
            // Expanded text starts at an even offset: after 5 bytes of output a filler goes to
            // offset 5 and the text to 6. The string readers skip this filler without looking at
            // its value.
            if ((out_len & 1) && out_len < out.size()) {
                out[out_len++] = 0xAB;
            }
            // A new expander for each run, so that no compression state passes from one run to the
            // next.
            common::unicode_expander expander;
            expander.reset();
            s32 in_size = static_cast<s32>(avail);
            out_len += static_cast<std::size_t>(
                expander.expand(raw.data() + pos, in_size, out.data() + out_len, static_cast<s32>(out.size() - out_len)));
        } else if (!unicode) {
            const std::size_t count = std::min(avail, out.size() - out_len);
            std::memcpy(out.data() + out_len, raw.data() + pos, count);
            out_len += count;
        }
        // Moves by the declared length, not by what was available, so a run that claims more than
        // is left ends the loop.
        pos += run;
        unicode = !unicode;
    }
    out.resize(out_len);
    return out;
}

// Maps the number to a table slot in two moves, over the generated resource and then over the
// bitmap. With both flags number 3 becomes r = 1 and slot 2; with neither it becomes r = 2 and
// slot 2.
std::vector<u8> rsc_file_morden::read(int id) {
    if (!own_res_id(id)) {
        LOG_ERROR(loader, "RSC file doesn't own the resource id: 0x{:X}", static_cast<u32>(id));
        return {};
    }
    const int number = id & 0xFFF;
    int r = number - 1;
    if (flags & generate_first_resource) {
        if (number == 1) {
            // Built from the header, since no slot holds it: a uid2 of 0x12345 gives the words 4
            // and 0x12345001, from which confirm_signature gets the base 0x12345000.
            std::vector<u8> sig(8);
            const u32 words[2] = {4, (uid2 << 12) | 1};
            std::memcpy(sig.data(), words, 8);
            return sig;
        }
        r = number - 2;
    }
    const int table_index = r + ((flags & first_resource_is_unicode_bitmap) ? 1 : 0);
    std::vector<u8> buffer(buffer_size, 0);
    const s32 length = decompress(buffer.data(), buffer_size, table_index);
    if (length < 0) {
        LOG_ERROR(loader, "RSC file decompress encounters error: 0x{:X}", static_cast<u32>(length));
        return {};
    }
    buffer.resize(static_cast<std::size_t>(length), 0);
    // r and not table_index, because the bitmap has no bit for itself.
    if (!does_resource_contain_unicode(r, false)) {
        return buffer;
    }
    return expand_unicode_runs(buffer);
}

// Takes resource 1 as the signature and stores the id base that own_res_id compares with, so full
// ids match only after this call. A signature under 8 bytes is filled up with zeros; a longer one
// is refused and leaves the members unchanged.
bool rsc_file_morden::confirm_signature() {
    const std::vector<u8> sig = read(1);
    if (sig.size() > 8) {
        return false;
    }
    u8 raw[8] = {};
    std::copy(sig.begin(), sig.end(), raw);
    std::memcpy(&signature_word, raw, 4);
    u32 second = 0;
    std::memcpy(&second, raw + 4, 4);
    own_id_base = second & ~0xFFFu;
    return true;
}

// ---------------------------------------------------------------------------
// Legacy layouts
// ---------------------------------------------------------------------------

struct rsc_file_legacy::walk_state {
    // The dictionary entries open at this moment, outermost first. Like the step count, it is
    // shared by all nested calls of one read.
    std::vector<int> inside;
    u64 steps = 0;
};

rsc_file_legacy::rsc_file_legacy(common::ro_stream *stream) {
    read_header(stream);
}

// A first word of 4 selects the bit-packed layout 2; otherwise that word is the index offset and
// the low bit of the next one is the layout. On a refusal the object stays usable and holds no
// resources.
bool rsc_file_legacy::read_header(common::ro_stream *stream) {
    common::byte_reader reader(*stream);
    // Without its index no resource can be told from another: a damaged file
    // reads as holding none, not as many as a stray word says.
    const auto refuse = [&](const char *why) {
        LOG_ERROR(loader, "Legacy RSC file refused: {}, it holds no resources", why);
        total_resources = 0;
        resource_index.clear();
        data.clear();
        return false;
    };
    u16 word = 0;
    reader.seek(0);
    if (!reader.read(word)) {
        return refuse("it is shorter than its first word");
    }
    u32 entries = 0; // dictionary entries (calypso)
    if (word == 4) {
        total_resources = reader.read_at<u16>(2);
        const u8 k = reader.read_at<u8>(5);
        index_offset = reader.read_at<u16>(6);
        stored_word = reader.read_at<u16>(8);
        bits_per_index = reader.read_at<u8>(10);
        // A width above 16 cannot be decoded, so no entry can be reached.
        const s64 e = bits_per_index <= 16 ? (s64{1} << bits_per_index) - k : 0;
        // With 8-bit references and k = 56 there are 200 entries. Their index has 201 words from
        // offset 11, so the dictionary data starts at 2 * 200 + 13 = 413.
        entries = e > 0 ? static_cast<u32>(e) : 0;
        dictionary_data_offset = static_cast<u16>(2 * entries + 13);
        layout = 2;
    } else {
        index_offset = word;
        const u16 index_word = reader.read_at<u16>(2);
        layout = index_word & 1;
        // The length is in bytes and covers one closing word: 10 bytes are 5 words and so 4
        // resources.
        const u16 length = index_word & ~1u;
        total_resources = length >= 2 ? static_cast<u16>(length / 2 - 1) : 0;
        // Compared as signed, so offsets from 0x8000 up are refused as well.
        if (static_cast<s16>(index_offset) < 4) {
            return refuse("its index lies inside its header");
        }
        data = reader.bytes_at(4, index_offset - 4u);
        if (data.size() != index_offset - 4u) {
            return refuse("its resource data is cut short");
        }
    }
    // One word more than there are resources, because resource r ends where word r + 1 points.
    if (!reader.read_at(index_offset, resource_index, total_resources + 1u)) {
        return refuse("its resource index cannot be read");
    }
    if (layout != 2) {
        return true;
    }
    // In this layout the words are bit positions. Running from 0 to 35, they need 5 bytes of data,
    // which lie directly behind the index.
    const s32 first_pos = static_cast<s16>(resource_index.front());
    const s32 last_pos = static_cast<s16>(resource_index.back());
    const u64 data_at = index_offset + 2ull * (total_resources + 1u);
    data = reader.bytes_at(data_at, last_pos > first_pos ? (last_pos - first_pos + 7) / 8 : 0);
    if (!reader.read_at(11, dictionary_index, entries + 1u)) {
        // The resources stay; a reference into the dictionary yields nothing.
        LOG_ERROR(loader, "Legacy RSC dictionary index of {} entries cannot be read", entries);
        dictionary_index.clear();
        return false;
    }
    const s32 dict_first = static_cast<s16>(dictionary_index.front());
    const s32 dict_last = static_cast<s16>(dictionary_index.back());
    dictionary_data =
        reader.bytes_at(dictionary_data_offset, dict_last > dict_first ? (dict_last - dict_first + 7) / 8 : 0);
    return true;
}

// Collects bits lowest first from the block that in_dictionary selects, and returns the value with
// the position after it. From a byte 0x06, 3 bits at position 1 give 3 and position 4. A count of
// 0 succeeds without touching the block.
std::optional<std::pair<u16, s32>> rsc_file_legacy::read_bits(s32 position, s32 count) const {
    if (count > 16) {
        return std::nullopt;
    }
    if (count <= 0) {
        return std::make_pair(u16{0}, position);
    }
    const std::vector<u8> &block = in_dictionary ? dictionary_data : data;
    if (position < 0 || static_cast<u64>(position) + count > 8 * block.size()) {
        return std::nullopt;
    }
    u32 value = 0;
    for (s32 i = 0; i < count; i++) {
        const s32 p = position + i;
        value |= static_cast<u32>((block[p >> 3] >> (p & 7)) & 1) << i;
    }
    return std::make_pair(static_cast<u16>(value), position + count);
}

// Appends one resource or dictionary entry to out. The codes are: 0 and an index, a reference; 10,
// one byte; 110, two bytes; 1110 and 3 bits v, v + 3 bytes; 1111 and 8 bits t, t bytes.
void rsc_file_legacy::read_internal(int index, std::vector<u8> &out, bool from_dictionary, walk_state &walk) {
    const std::vector<u16> &table = from_dictionary ? dictionary_index : resource_index;
    // Returns before in_dictionary is touched, so there is nothing to restore. It also catches
    // references when the dictionary index is empty.
    if (index < 0 || static_cast<std::size_t>(index) + 1 >= table.size()) {
        return;
    }
    const bool saved = in_dictionary;
    in_dictionary = from_dictionary;
    s32 pos = static_cast<s16>(table[index]);
    const s32 end = static_cast<s16>(table[index + 1]);

    auto bits = [&](s32 count) -> std::optional<u16> {
        const auto got = read_bits(pos, count);
        if (!got) {
            return std::nullopt;
        }
        pos = got->second;
        return got->first;
    };
    auto literal = [&](u32 count) {
        for (u32 i = 0; i < count; i++) {
            const auto byte = bits(8);
            if (!byte) {
                return false;
            }
            out.push_back(static_cast<u8>(*byte));
        }
        return true;
    };

    while (pos < end) {
        // The step count never goes down, so once it trips, the enclosing calls stop at their next
        // turn too.
        if (++walk.steps > max_walk_steps || out.size() > max_legacy_output) {
            LOG_ERROR(loader, "RSC resource expands without end, cut short");
            pos = end;
            break;
        }
        const auto b0 = bits(1);
        if (!b0) {
            break;
        }
        if (*b0 == 0) {
            const auto j = bits(bits_per_index);
            if (!j) {
                break;
            }
            const int entry = *j;
            // A cyclic reference is skipped, not fatal: its bits are already consumed, so decoding
            // goes on with the next code.
            const bool inside = std::find(walk.inside.begin(), walk.inside.end(), entry) != walk.inside.end();
            if (inside || walk.inside.size() >= max_dictionary_depth) {
                LOG_ERROR(loader, "RSC dictionary entry {} refers back into itself", entry);
                continue;
            }
            walk.inside.push_back(entry);
            read_internal(entry, out, true, walk);
            walk.inside.pop_back();
            continue;
        }
        const auto b1 = bits(1);
        if (!b1) {
            break;
        }
        if (*b1 == 0) {
            if (!literal(1)) {
                break;
            }
            continue;
        }
        const auto b2 = bits(1);
        if (!b2) {
            break;
        }
        if (*b2 == 0) {
            if (!literal(2)) {
                break;
            }
            continue;
        }
        const auto b3 = bits(1);
        if (!b3) {
            break;
        }
        if (*b3 == 0) {
            const auto v = bits(3);
            if (!v || !literal(*v + 3u)) {
                break;
            }
            continue;
        }
        const auto t = bits(8);
        if (!t || !literal(*t)) {
            break;
        }
    }
    // Each break ends up here. The caller's next bits must come from its own block again, not from
    // the dictionary.
    in_dictionary = saved;
}

std::vector<u8> rsc_file_legacy::read(int id) {
    if (id < 1 || id > total_resources || static_cast<std::size_t>(id) >= resource_index.size()) {
        return {};
    }
    if (layout == 2) {
        std::vector<u8> out;
        walk_state walk;
        read_internal(id - 1, out, false, walk);
        return out;
    }
    // Layouts 0 and 1 store resources plainly, with offsets counted from the first index word: for
    // words 4, 14 and 30, id 2 is 16 bytes from position 10.
    const s64 from = static_cast<s64>(resource_index[id - 1]) - resource_index[0];
    const s64 length = static_cast<s64>(resource_index[id]) - resource_index[id - 1];
    if (length <= 0 || from < 0 || static_cast<u64>(from + length) > data.size()) {
        return {};
    }
    return std::vector<u8>(data.begin() + from, data.begin() + from + length);
}

// ---------------------------------------------------------------------------
// Front
// ---------------------------------------------------------------------------

rsc_file::rsc_file(common::ro_stream *stream) {
    // Without a stream, or with one shorter than 4 bytes, no reader is built, and the methods
    // below log an error and return empty values.
    if (!stream) {
        return;
    }
    common::byte_reader reader(*stream);
    reader.seek(0);
    u32 uid = 0;
    if (!reader.read(uid)) {
        return;
    }
    reader.seek(0);
    if (uid == rsc_uid_dictionary || uid == rsc_uid_compressed_unicode) {
        impl_ = std::make_unique<rsc_file_morden>(stream);
    } else {
        impl_ = std::make_unique<rsc_file_legacy>(stream);
    }
}

std::vector<u8> rsc_file::read(int id) {
    if (!impl_) {
        LOG_ERROR(loader, "RSC implementation has not been created!");
        return {};
    }
    return impl_->read(id);
}

u32 rsc_file::get_uid(int type) {
    if (!impl_) {
        LOG_ERROR(loader, "RSC implementation has not been created!");
        return 0;
    }
    return impl_->get_uid(type);
}

int rsc_file::get_total_resources() {
    if (!impl_) {
        LOG_ERROR(loader, "RSC implementation has not been created!");
        return 0;
    }
    return impl_->get_total_resources();
}

bool rsc_file::confirm_signature() {
    if (!impl_) {
        LOG_ERROR(loader, "RSC implementation has not been created!");
        return false;
    }
    return impl_->confirm_signature();
}

// One routine both reads and writes; when reading, the length taken from str is overwritten by the
// stored one. The length is a single byte, so a string to be written must not exceed 255 units.
void absorb_resource_string(common::chunkyseri &seri, std::u16string &str) {
    u8 length = static_cast<u8>(str.length());
    seri.absorb(length);
    // The text begins at an even offset; an empty string gets no filler.
    if (length != 0 && (seri.size() & 1)) {
        u8 pad = 0;
        seri.absorb(pad);
    }
    // Must come before the data is absorbed, as the units go straight into the string's own
    // storage.
    if (seri.is_reading()) {
        str.resize(length);
    }
    seri.absorb_impl(reinterpret_cast<u8 *>(str.data()), 2ull * length);
}

} // namespace tavrin::loader
