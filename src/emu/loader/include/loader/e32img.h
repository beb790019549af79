#pragma once

#include <common/epocver.h>
#include <common/types.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::common {
class ro_stream;
}

namespace tavrin::loader {

inline constexpr u32 e32img_signature = 0x434F5045; // "EPOC"
inline constexpr u32 e32img_compression_deflate = 0x101F7AFC;
inline constexpr u32 e32img_compression_bytepair = 0x102822AA;

struct e32img_header {
    u32 uid1 = 0;
    u32 uid2 = 0;
    u32 uid3 = 0;
    u32 uid_checksum = 0;
    u32 signature = 0;
    u32 header_crc = 0;
    u32 module_version = 0;
    u32 compression_type = 0;
    u8 major = 0;
    u8 minor = 0;
    u16 build = 0;
    u32 time_lo = 0;
    u32 time_hi = 0;
    // Bits 24 to 27: header format (0 none, 2 extended).
    u32 flags = 0;
    u32 code_size = 0;
    u32 data_size = 0;
    u32 heap_size_min = 0;
    u32 heap_size_max = 0;
    u32 stack_size = 0;
    u32 bss_size = 0;
    u32 entry_point = 0;
    u32 code_base = 0;
    u32 data_base = 0;
    u32 dll_ref_table_count = 0;
    u32 export_dir_offset = 0;
    u32 export_dir_count = 0;
    u32 text_size = 0;
    u32 code_offset = 0;
    u32 data_offset = 0;
    u32 import_offset = 0;
    u32 code_reloc_offset = 0;
    u32 data_reloc_offset = 0;
    u16 priority = 0;
    u16 cpu = 0;
};

struct e32img_header_extended {
    std::array<u8, 16> security_info{};
    u32 exception_descriptor = 0;
    u32 spare = 0;
    u16 export_desc_size = 0;
    u8 export_desc_type = 0;
    u8 export_desc = 0;
};

struct e32img_import_block {
    u32 dll_name_offset = 0;
    s32 number_of_imports = 0;
    std::vector<u32> imports;
    std::string dll_name;
};

struct e32_reloc_entry {
    u32 base = 0;
    u32 size = 0;
    std::vector<u16> rels_info;
};

struct e32_reloc_section {
    u32 size = 0;
    u32 num_relocs = 0;
    std::vector<e32_reloc_entry> entries;
};

struct e32img {
    // epoc6 for the first-generation header, epoc94 for the later one.
    epocver epoc_ver{};
    e32img_header header;
    e32img_header_extended header_extended;
    std::vector<u32> exports;
    // The whole image: the header as stored, then the body decompressed.
    std::vector<u8> data;
    u32 uncompressed_size = 0;
    u32 import_section_size = 0;
    std::vector<e32img_import_block> import_blocks;
    e32_reloc_section code_reloc_section;
    e32_reloc_section data_reloc_section;
    bool has_extended_header = false;
};

// Whether the stream, from its position, starts with an E32 header; the
// three UIDs go to `uids` when given. The stream is left at offset 0.
bool is_e32img(common::ro_stream *stream, u32 *uids = nullptr);

// 0, -6 without a stream, -20 for a bad signature or UID checksum. Fields the
// reader does not reach keep their values.
s32 parse_e32img_header(common::ro_stream *stream, e32img_header &header, e32img_header_extended &header_extended,
                        u32 &uncompressed_size, epocver &epoc_ver);

std::optional<e32img> parse_e32img(common::ro_stream *stream, bool read_reloc);

// Fills one relocation section from a stream over the image buffer.
void read_relocations(common::ro_stream *stream, e32_reloc_section &section, u32 offset);

} // namespace tavrin::loader
