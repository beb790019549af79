#pragma once

// FPSX firmware files: a big-endian head of type-length-value entries, then
// flash blocks, each a typed block header and its data. The reader keeps the
// head, every block header and where each block's data lies, groups blocks
// into runs of contiguous flash addresses and classifies the file. Runs on
// the caller's thread.

#include <common/types.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::common {
class ro_stream;
}

namespace tavrin::loader::firmware {

inline constexpr u8 block_type_t = 'T';
inline constexpr u8 block_type_bracket = ']';
inline constexpr u8 block_type_v = 'V';

inline constexpr u8 header_type_binary = 0x17;
inline constexpr u8 header_type_rofs_hash = 0x27;
inline constexpr u8 header_type_core_cert = 0x28;
inline constexpr u8 header_type_h2e = 0x2E;
inline constexpr u8 header_type_h30 = 0x30;
inline constexpr u8 header_type_h3a = 0x3A;
inline constexpr u8 header_type_h49 = 0x49;

// Arrays nested deeper than this are refused.
inline constexpr int max_tlv_depth = 16;

enum fpsx_image_type : s32 {
    fpsx_unknown = 0,
    fpsx_plain = 1,
    fpsx_rofs = 2,
    fpsx_rofx = 3,
    fpsx_core = 4
};

// Entries are owned through the base class; the destructor is virtual so
// that the derived members go with them.
struct tlv_entry {
    u8 tlv_type = 0;
    u16 length = 0;
    std::vector<u8> data;

    virtual ~tlv_entry() = default;
    virtual bool read(common::ro_stream &stream);
};

struct tlv_entry_large : tlv_entry {
    bool read(common::ro_stream &stream) override;
};

struct tlv_entry_array : tlv_entry_large {
    std::vector<std::unique_ptr<tlv_entry>> children;
    // How deep this array lies; its children one deeper.
    int depth = 0;

    bool read(common::ro_stream &stream) override;
};

struct tlv_entry_erase_area_bb5 : tlv_entry {
    u8 value0 = 0;
    u8 value1 = 0;
    std::vector<std::pair<u32, u32>> areas;

    bool read(common::ro_stream &stream) override;
};

struct tlv_entry_string_collection : tlv_entry {
    std::vector<std::string> strings;

    bool read(common::ro_stream &stream) override;
};

struct tlv_entry_time_since_epoch : tlv_entry {
    u32 value = 0;

    bool read(common::ro_stream &stream) override;
};

// Reads one entry into every slot; `depth` is that of the enclosing array.
bool read_tlv_entries(common::ro_stream &stream, std::vector<std::unique_ptr<tlv_entry>> &entries, int depth = 0);

// A block header from its size byte on.
struct block_header {
    u8 size = 0;
    u32 location = 0;
    u32 data_size = 0;

    virtual ~block_header() = default;
    virtual bool read(common::ro_stream &stream) = 0;
};

struct block_header_binary : block_header {
    u8 unk1 = 0;
    u16 unk2 = 0;
    u16 unk3 = 0;
    u8 check = 0;

    bool read(common::ro_stream &stream) override;
};

struct block_header_rofs_hash : block_header {
    std::array<u8, 20> hash{};
    std::array<u8, 12> description{};
    u8 unk1 = 0;
    u16 unk2 = 0;
    u16 unk3 = 0;

    // The description up to its first NUL.
    std::string description_text() const;
    bool read(common::ro_stream &stream) override;
};

struct block_header_core_cert : block_header_rofs_hash {
    std::array<u8, 20> extra{};

    bool read(common::ro_stream &stream) override;
};

struct block_header_h2e : block_header {
    u8 unk1 = 0;
    u16 unk2 = 0;
    u16 unk3 = 0;
    std::array<u8, 12> unk4{};

    bool read(common::ro_stream &stream) override;
};

struct block_header_h30 : block_header {
    u8 unk1 = 0;
    u16 unk2 = 0;
    u16 unk3 = 0;
    std::array<u8, 8> unk4{};

    bool read(common::ro_stream &stream) override;
};

struct block_header_h3a : block_header {
    u8 unk1 = 0;
    u16 unk2 = 0;
    u16 unk3 = 0;
    std::array<u8, 12> unk4{};

    bool read(common::ro_stream &stream) override;
};

struct block_header_h49 : block_header {
    u16 unk1 = 0;
    std::array<u8, 18> unk2{};

    bool read(common::ro_stream &stream) override;
};

struct block {
    u8 type = 0;
    u8 header_type = 0;
    u8 tail_byte = 0;
    u64 data_offset = 0;
    std::unique_ptr<block_header> header;

    // The description of a 0x27 or 0x28 header; empty for the others.
    std::string description() const;
};

struct block_tree_entry {
    std::vector<block> t_blocks;
    std::vector<block> bracket_blocks;
    std::vector<block> v_blocks;

    // Files the block by type; answers where it lies now, null when dropped.
    block *add(block &&b);
};

struct block_tree {
    std::vector<block_tree_entry> entries;
    const block *last = nullptr;

    void add(block &&b);
};

struct fpsx_header {
    u8 type = 0;
    u32 header_size = 0;
    s32 image_type = fpsx_unknown;
    std::vector<std::unique_ptr<tlv_entry>> tlvs;
    block_tree blocks;

    // The first run whose first "]" block has a 0x27 header whose
    // description contains text; null for none.
    const block_tree_entry *find_block_with_description(const std::string &text) const;
};

std::optional<fpsx_header> read_fpsx_header(common::ro_stream &stream);

} // namespace tavrin::loader::firmware
