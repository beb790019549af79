#pragma once

#include <guestkit/elf.h>

#include <common/types.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::guestkit {

enum class e32_layout { first, second };
enum class e32_body { plain, deflate, bytepair };

inline constexpr u32 e32_deflate = 0x101F7AFC;
inline constexpr u32 e32_bytepair = 0x102822AA;

// Relocation kinds the loader applies (top 4 bits of an entry).
enum class reloc_kind : u8 { code = 1, data = 2, inferred = 3 };

struct e32_reloc {
    u32 offset = 0; // in its section
    reloc_kind kind = reloc_kind::code;
};

struct e32_import {
    std::string dll;
    std::vector<u16> ordinals;
};

// Deliberately broken images for the readers' tests.
enum class e32_variant {
    none,
    cut,               // file ends at `cut_at` (a section boundary, see e32_file::boundaries)
    export_past_image, // export directory offset past the image
    import_past_image, // import section offset past the image
    reloc_past_image,  // code relocation offset past the image
    odd_reloc_block,   // first code relocation block of odd size
    text_too_large,    // text size larger than the code section
    import_count_large // first import block claims more entries than the bytes left
};

// What goes into the image, already laid out. `code` holds the text only;
// the writer appends the import address table and the export directory.
struct e32_content {
    u32 uid1 = 0x1000007A;
    u32 uid2 = 0;
    u32 uid3 = 0;
    u32 entry = 0; // absolute, as linked
    u32 code_base = 0x8000;
    u32 data_base = 0x400000;
    std::vector<u8> code;
    std::vector<u8> data;
    u32 bss_size = 0;
    std::vector<u32> exports; // absolute addresses
    std::vector<e32_import> imports;
    std::vector<e32_reloc> code_relocs;
    std::vector<e32_reloc> data_relocs;
};

struct e32_options {
    e32_layout layout = e32_layout::second;
    e32_body body = e32_body::plain;
    // Header format (bits 24-27 of flags) of the later layout: 0, 1 or 2.
    // The first-generation layout uses 0 for a plain body and 1 otherwise.
    u32 format = 2;
    u32 cpu = 0; // 0: 0x2000 first generation, 0x2001 later
    std::array<u8, 16> security_info{};
    bool default_security_info = true; // secure id = uid3, no capabilities
    u32 exception_descriptor = 0;
    u32 heap_min = 0x1000;
    u32 heap_max = 0x100000;
    u32 stack = 0x2000;
    u16 priority = 350;
    bool dll = false;
    e32_variant variant = e32_variant::none;
    u32 cut_at = 0;
    // Byte-pair knobs for the reader corpus.
    int bytepair_max_tokens = 255;
    bool bytepair_escapes = true;
};

// The image and where its parts lie (offsets in the uncompressed image).
struct e32_file {
    std::vector<u8> bytes;            // the file
    std::vector<u8> image;            // header + uncompressed body, as the reader rebuilds it
    std::vector<u32> boundaries;      // file offsets at which a section starts
    u32 code_offset = 0;
    u32 text_size = 0;
    u32 code_size = 0;
    u32 export_dir_offset = 0;
    u32 import_offset = 0;
    u32 code_reloc_offset = 0;
    u32 data_reloc_offset = 0;
};

// From a linked guest program: exports by symbol name; relocation kinds from
// the value each relocated word holds (code or data range), or all inferred.
e32_content content_from_elf(const elf_program &elf, const std::vector<std::string> &exports,
                             const std::vector<e32_import> &imports, bool inferred_relocs = false);

// Throws `refusal` for what the format cannot hold.
e32_file write_e32(const e32_content &content, const e32_options &options);

// Relocation section bytes: size, count, 4 KiB page blocks, odd blocks
// padded with a 0 entry.
std::vector<u8> relocation_section(const std::vector<e32_reloc> &relocs, bool odd_first_block = false);

// An import as the command line gives it: dll=ordinal[,ordinal...].
e32_import parse_import(const std::string &arg);

} // namespace tavrin::guestkit
