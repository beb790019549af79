/*
 * Parses an FPSX firmware file into its TLV entries and a tree of block records, leaving the block
 * data itself in the stream. read_fpsx_header drives it: it reads the TLVs through make_tlv and
 * read_tlv_entries, then walks the blocks, with make_block_header choosing the reader for each
 * header type. block_tree::add groups neighbouring blocks into entries, and the finished tree
 * decides the image type. Multi-byte numbers are big-endian except for the fields read by
 * read_raw16. Each record keeps the data offset that later readers need.
 */
#include <loader/fpsx.h>

#include <common/buffer.h>
#include <common/byte_reader.h>
#include <common/log.h>

#include <cstring>

namespace tavrin::loader::firmware {

namespace {

constexpr u64 data_alignment = 512;

bool read_u8(common::ro_stream &stream, u8 &value) {
    return stream.read(&value, 1) == 1;
}

bool read_be16(common::ro_stream &stream, u16 &value) {
    u8 raw[2];
    if (stream.read(raw, 2) != 2) {
        return false;
    }
    value = static_cast<u16>((raw[0] << 8) | raw[1]);
    return true;
}

bool read_be32(common::ro_stream &stream, u32 &value) {
    u8 raw[4];
    if (stream.read(raw, 4) != 4) {
        return false;
    }
    value = (static_cast<u32>(raw[0]) << 24) | (raw[1] << 16) | (raw[2] << 8) | raw[3];
    return true;
}

// The unnamed 16-bit fields are kept as they lie in the file.
bool read_raw16(common::ro_stream &stream, u16 &value) {
    u8 raw[2];
    if (stream.read(raw, 2) != 2) {
        return false;
    }
    value = common::load_le<u16>(raw);
    return true;
}

template <std::size_t N>
bool read_bytes(common::ro_stream &stream, std::array<u8, N> &out) {
    return stream.read(out.data(), N) == N;
}

// The length comes from the file, so it is held against the bytes left before the vector is sized;
// a false length fails without a large allocation.
bool read_data(common::ro_stream &stream, std::vector<u8> &data, u64 length) {
    if (length > stream.left()) {
        return false;
    }
    data.resize(static_cast<std::size_t>(length));
    return length == 0 || stream.read(data.data(), length) == length;
}

// Bytes past the end of data count as zero, so short data needs no check by the caller: {0x12,
// 0x34} read at 0 gives 0x12340000.
u32 be32_of(const std::vector<u8> &data, std::size_t at) {
    u32 value = 0;
    for (std::size_t i = 0; i < 4; i++) {
        value = (value << 8) | (at + i < data.size() ? data[at + i] : 0);
    }
    return value;
}

// Types without a case of their own get the plain entry with a one-byte length, so an unknown type
// is still stepped over. The class chosen fixes how wide the length field is, which makes a wrong
// choice misread all entries after it.
std::unique_ptr<tlv_entry> make_tlv(u8 type, int depth) {
    switch (type) {
    case 0x12:
        return std::make_unique<tlv_entry_erase_area_bb5>();
    case 0xC2:
    case 0xC3:
    case 0xF4:
        return std::make_unique<tlv_entry_string_collection>();
    case 0xE4:
    case 0xE5:
    case 0xEA:
    case 0xF3:
        return std::make_unique<tlv_entry_large>();
    case 0xE6:
        return std::make_unique<tlv_entry_time_since_epoch>();
    case 0xEE: {
        auto array = std::make_unique<tlv_entry_array>();
        // An array carries its own depth because its read() recurses through read_tlv_entries, and
        // that is where the nesting limit is tested.
        array->depth = depth + 1;
        return array;
    }
    default:
        return std::make_unique<tlv_entry>();
    }
}

// Returns null for a header type without a reader, which ends the block walk in read_fpsx_header.
std::unique_ptr<block_header> make_block_header(u8 header_type) {
    switch (header_type) {
    case header_type_binary:
        return std::make_unique<block_header_binary>();
    case header_type_rofs_hash:
        return std::make_unique<block_header_rofs_hash>();
    case header_type_core_cert:
        return std::make_unique<block_header_core_cert>();
    case header_type_h2e:
        return std::make_unique<block_header_h2e>();
    case header_type_h30:
        return std::make_unique<block_header_h30>();
    case header_type_h3a:
        return std::make_unique<block_header_h3a>();
    case header_type_h49:
        return std::make_unique<block_header_h49>();
    default:
        return nullptr;
    }
}

bool is_header_of(const block &b, u8 header_type) {
    return b.header_type == header_type && b.header;
}

} // namespace

bool tlv_entry::read(common::ro_stream &stream) {
    u8 small = 0;
    if (!read_u8(stream, small)) {
        return false;
    }
    length = small;
    return read_data(stream, data, length);
}

bool tlv_entry_large::read(common::ro_stream &stream) {
    return read_be16(stream, length) && read_data(stream, data, length);
}

// The first data byte is the number of children and the rest is their bytes, hence the refusal of
// empty data. The children are read from a stream over this entry's data alone, so a bad child
// length can't reach into the entries that follow the array.
bool tlv_entry_array::read(common::ro_stream &stream) {
    if (!tlv_entry_large::read(stream) || data.empty()) {
        return false;
    }
    if (depth > max_tlv_depth) {
        LOG_ERROR(loader, "TLV arrays nest deeper than {}", max_tlv_depth);
        return false;
    }
    children.clear();
    children.resize(data[0]);
    common::ro_buf_stream inner(data.data() + 1, data.size() - 1);
    return read_tlv_entries(inner, children, depth);
}

// Bytes 0 and 1 are the two values, byte 2 is passed over, and pairs of 32-bit numbers start at
// byte 3. With 19 bytes of data there are two pairs, at 3 and 11; a tail shorter than 8 bytes is
// ignored.
bool tlv_entry_erase_area_bb5::read(common::ro_stream &stream) {
    if (!tlv_entry::read(stream) || data.size() < 3) {
        return false;
    }
    value0 = data[0];
    value1 = data[1];
    areas.clear();
    for (std::size_t at = 3; at + 8 <= data.size(); at += 8) {
        areas.emplace_back(be32_of(data, at), be32_of(data, at + 4));
    }
    return true;
}

// Each zero byte ends a string, so two in a row give an empty one. Characters after the last zero
// are not stored: "ab", zero, "cd" yields just "ab".
bool tlv_entry_string_collection::read(common::ro_stream &stream) {
    if (!tlv_entry::read(stream)) {
        return false;
    }
    strings.clear();
    std::string current;
    for (const u8 c : data) {
        if (c == 0) {
            strings.push_back(std::move(current));
            // A moved-from string has no promised content, so it is cleared before the next
            // characters are added.
            current.clear();
        } else {
            current += static_cast<char>(c);
        }
    }
    return true;
}

bool tlv_entry_time_since_epoch::read(common::ro_stream &stream) {
    if (!tlv_entry::read(stream)) {
        return false;
    }
    value = be32_of(data, 0);
    return true;
}

// The caller sizes the vector to the number of entries expected, and this fills the slots in
// order. On failure the slots not reached remain null.
bool read_tlv_entries(common::ro_stream &stream, std::vector<std::unique_ptr<tlv_entry>> &entries, int depth) {
    for (auto &slot : entries) {
        u8 type = 0;
        if (!read_u8(stream, type)) {
            return false;
        }
        slot = make_tlv(type, depth);
        slot->tlv_type = type;
        if (!slot->read(stream)) {
            return false;
        }
    }
    return true;
}

bool block_header_binary::read(common::ro_stream &stream) {
    if (!read_u8(stream, size) || !read_u8(stream, unk1) || !read_raw16(stream, unk2) || !read_raw16(stream, unk3) ||
        !read_u8(stream, check) || check != 1) {
        return false;
    }
    return read_be32(stream, data_size) && read_be32(stream, location);
}

// The description is a fixed-size field that may be padded with zeros; the text ends at the first
// zero, or at the field's end if there is none.
std::string block_header_rofs_hash::description_text() const {
    const auto end = std::find(description.begin(), description.end(), 0);
    return std::string(description.begin(), end);
}

bool block_header_rofs_hash::read(common::ro_stream &stream) {
    return read_u8(stream, size) && read_bytes(stream, hash) && read_bytes(stream, description) &&
           read_u8(stream, unk1) && read_raw16(stream, unk2) && read_raw16(stream, unk3) &&
           read_be32(stream, data_size) && read_be32(stream, location);
}

// The record starts with the same layout as the ROFS hash header, so the base reader runs first.
// block::description also relies on this inheritance for its cast.
bool block_header_core_cert::read(common::ro_stream &stream) {
    return block_header_rofs_hash::read(stream) && read_bytes(stream, extra) && read_raw16(stream, unk2);
}

bool block_header_h2e::read(common::ro_stream &stream) {
    return read_u8(stream, size) && read_u8(stream, unk1) && read_raw16(stream, unk2) && read_raw16(stream, unk3) &&
           read_bytes(stream, unk4) && read_be32(stream, data_size) && read_be32(stream, location);
}

bool block_header_h30::read(common::ro_stream &stream) {
    return read_u8(stream, size) && read_u8(stream, unk1) && read_raw16(stream, unk2) && read_raw16(stream, unk3) &&
           read_bytes(stream, unk4) && read_be32(stream, data_size) && read_be32(stream, location);
}

// This header has neither a data size nor a location in the file, so both members keep the values
// they were constructed with.
bool block_header_h3a::read(common::ro_stream &stream) {
    if (!read_u8(stream, size) || !read_u8(stream, unk1) || !read_raw16(stream, unk2)) {
        return false;
    }
    if (unk2 != 0x1C08) {
        LOG_ERROR(loader, "Unk2 BlockH3A != 0x1C08 (real value = 0x{:X})", unk2);
        return false;
    }
    return read_raw16(stream, unk3) && read_bytes(stream, unk4);
}

bool block_header_h49::read(common::ro_stream &stream) {
    return read_u8(stream, size) && read_be32(stream, data_size) && read_raw16(stream, unk1) &&
           read_bytes(stream, unk2) && read_be32(stream, location);
}

std::string block::description() const {
    if (is_header_of(*this, header_type_rofs_hash) || is_header_of(*this, header_type_core_cert)) {
        return static_cast<const block_header_rofs_hash &>(*header).description_text();
    }
    return {};
}

// Files the block under its type and returns its place in the list, or null for a type that has no
// list. The pointer holds only until that list grows again.
block *block_tree_entry::add(block &&b) {
    std::vector<block> *list = b.type == block_type_t         ? &t_blocks
                               : b.type == block_type_bracket ? &bracket_blocks
                               : b.type == block_type_v       ? &v_blocks
                                                              : nullptr;
    if (!list) {
        return nullptr;
    }
    list->push_back(std::move(b));
    return &list->back();
}

// A block joins the current entry when its location lies between the start and the end of the
// previous block, both included. After a block at 0x1000 with size 0x200, location 0x1200 joins
// and 0x1201 opens a new entry. A bracket block right after a T block opens a new entry whatever
// its location, and so does any block while last is null.
void block_tree::add(block &&b) {
    bool joins = false;
    if (last && !(last->type == block_type_t && b.type == block_type_bracket)) {
        const u32 from = last->header->location;
        const u32 to = from + last->header->data_size;
        const u32 at = b.header->location;
        joins = at >= from && at <= to;
    }
    if (!joins) {
        entries.emplace_back();
    }
    // last is read above before any list can grow and is replaced here at once, so it never
    // outlives the storage it points to.
    last = entries.back().add(std::move(b));
}

// Just the first bracket block of an entry is asked, and it must be a ROFS hash block. The text
// may stand anywhere in the description, and the first entry in file order wins.
const block_tree_entry *fpsx_header::find_block_with_description(const std::string &text) const {
    for (const auto &entry : blocks.entries) {
        if (!entry.bracket_blocks.empty() && entry.bracket_blocks.front().header_type == header_type_rofs_hash &&
            entry.bracket_blocks.front().description().find(text) != std::string::npos) {
            return &entry;
        }
    }
    return nullptr;
}

std::optional<fpsx_header> read_fpsx_header(common::ro_stream &stream) {
    fpsx_header h;
    u32 count = 0;
    if (!read_u8(stream, h.type) || !read_be32(stream, h.header_size) || !read_be32(stream, count)) {
        return std::nullopt;
    }
    // Every entry takes two bytes at least: a larger count cannot be filled.
    if (count > stream.left() / 2) {
        return std::nullopt;
    }
    h.tlvs.resize(count);
    const u64 noted = stream.tell();
    if (!read_tlv_entries(stream, h.tlvs)) {
        return std::nullopt;
    }
    const u64 consumed = stream.tell() - noted;
    if (consumed < h.header_size) {
        LOG_TRACE(loader, "Unknown {} skipped", h.header_size - consumed);
    }
    // The 5 bytes are the type byte and the four of header_size itself, so the size counts from
    // the entry count on. A header_size of 100 puts the first block at 105, however many bytes the
    // TLVs used.
    stream.seek(5 + static_cast<s64>(h.header_size), common::seek_where::beg);

    // Every block costs the file a few bytes but the reader a record, a
    // header object and maybe a run of its own: what they hold together
    // stays within four times the file plus 64 MiB.
    constexpr u64 held_per_block = sizeof(block) + sizeof(block_header_core_cert) + sizeof(block_tree_entry) + 16;
    const u64 max_blocks = (4 * stream.size() + (64ull << 20)) / held_per_block;
    u64 blocks = 0;
    // A short read or an unknown header type ends the walk but not the parse: the blocks found so
    // far are kept and classified below. Only running over max_blocks discards everything.
    while (true) {
        if (++blocks > max_blocks) {
            LOG_ERROR(loader, "FPSX file holds more blocks than it can describe");
            return std::nullopt;
        }
        block b;
        u8 skipped = 0;
        if (!read_u8(stream, b.type) || !read_u8(stream, skipped) || !read_u8(stream, b.header_type)) {
            break;
        }
        const u64 noted_block = stream.tell();
        b.header = make_block_header(b.header_type);
        if (!b.header) {
            LOG_ERROR(loader, "Unrecognised block type {}", b.header_type);
            break;
        }
        if (!b.header->read(stream)) {
            break;
        }
        // The header's size byte doesn't count itself, hence the + 1. With that byte at 100 and a
        // size of 20, the tail byte lies at 121 and the data starts at 122, even if the reader
        // took fewer bytes.
        stream.seek(static_cast<s64>(noted_block + b.header->size + 1), common::seek_where::beg);
        if (!read_u8(stream, b.tail_byte)) {
            break;
        }
        b.data_offset = stream.tell();
        // Data takes up whole 512-byte units: a size of 513 moves on by 1024, 512 by 512 and 0 by
        // nothing. The sum is done in 64 bits, as a size near the 32-bit limit would wrap.
        const u64 stored = (static_cast<u64>(b.header->data_size) + data_alignment - 1) / data_alignment * data_alignment;
        // The min keeps the subtraction from wrapping when data_offset lies past the end of the
        // stream.
        if (stored > stream.size() - std::min(stream.size(), b.data_offset)) {
            // The data runs past the end: the block is the last one.
            h.blocks.add(std::move(b));
            break;
        }
        stream.seek(static_cast<s64>(b.data_offset + stored), common::seek_where::beg);
        h.blocks.add(std::move(b));
    }

    if (h.blocks.entries.empty()) {
        h.image_type = fpsx_unknown;
        return h;
    }
    // All entries are searched for a core certificate before any description is looked at, so a
    // file holding both kinds counts as core.
    for (const auto &entry : h.blocks.entries) {
        for (const auto &b : entry.bracket_blocks) {
            if (b.header_type == header_type_core_cert) {
                h.image_type = fpsx_core;
                return h;
            }
        }
    }
    for (const auto &entry : h.blocks.entries) {
        if (entry.bracket_blocks.empty() || entry.bracket_blocks.front().header_type != header_type_rofs_hash) {
            continue;
        }
        const std::string text = entry.bracket_blocks.front().description();
        if (text.find("ROFS") != std::string::npos) {
            h.image_type = fpsx_rofs;
            return h;
        }
        if (text.find("ROFX") != std::string::npos) {
            h.image_type = fpsx_rofx;
            return h;
        }
    }
    // A single entry without bracket blocks is a plain image; anything else that got this far is
    // unknown.
    const auto &only = h.blocks.entries.front();
    h.image_type = h.blocks.entries.size() == 1 && only.bracket_blocks.empty() ? fpsx_plain : fpsx_unknown;
    return h;
}

} // namespace tavrin::loader::firmware
