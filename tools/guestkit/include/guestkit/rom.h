#pragma once

#include <optional>

#include <guestkit/elf.h>

#include <common/types.h>

#include <array>
#include <string>
#include <vector>

namespace tavrin::guestkit {

// One manifest line: a guest path, then what goes there.
struct rom_item {
    enum class kind { file, xip };
    std::string guest_path; // "\sys\bin\x.exe" or "Z:\..."; either slash
    kind what = kind::file;
    std::vector<u8> bytes;  // file: its content
    elf_program program;    // xip: the linked program
    std::vector<std::string> exports;
    u32 uid1 = 0x1000007A, uid2 = 0, uid3 = 0;
};

// Manifest text: one item a line, fields separated by blanks:
//   file <guest path> <host file>
//   xip <guest path> <elf file> [uid3] [export,export...]
//   xip <guest path> <e32 file>            (UIDs and exports from the image)
// Host files are taken relative to the manifest's folder; '#' starts a comment.
std::vector<rom_item> read_manifest(const std::string &path);

struct rom_options {
    bool first_generation = false; // 244-byte header, rom_base 0x50000000
    u32 rom_base = 0x80000000u;
    u32 version = 0;
    // Execute-in-place header length: 120 bytes with security information
    // (from epoc81b on), 100 before.
    bool epoc81b_or_later = true;
    u32 declared_size = 0; // 0: the image's own size
    u32 root_count = 1;
    // The first sub-directory of the root gets an entry pointing back at the root.
    bool parent_loop = false;
    // Demand-paged form: from `pageable_start` on (a page multiple; 0 for the
    // first page after the directory tree) the image is stored as a page
    // table and pages, each in the form `page_forms` gives in turn ('s'
    // stored, 'b' byte-pair); pages of all 0xFF are stored empty. The size
    // is rounded up to whole pages.
    bool paged = false;
    u32 pageable_start = 0;
    std::string page_forms = "sb";
};

struct rom_placed {
    std::string guest_path;
    u32 address = 0; // of the file's bytes
    u32 size = 0;
    bool xip = false;
    u32 code_address = 0; // xip: where the code runs
    u32 header_size = 0;
};

struct rom_file {
    std::vector<u8> bytes;
    // Paged ROMs: the flat image they defragment to (bytes holds the paged form).
    std::vector<u8> flat;
    u32 rom_base = 0;
    u32 root_dir_address = 0;
    std::vector<u32> dir_addresses;
    std::vector<rom_placed> files; // in manifest order
};

// Throws `refusal` for names over 255 UTF-16 units, duplicate paths, a file
// or relocation the format cannot hold, or an image larger than declared.
rom_file write_rom(const std::vector<rom_item> &items, const rom_options &options);

// "guest path<TAB>0xADDRESS<TAB>size" a line, in manifest order.
std::string rom_listing(const rom_file &rom);

// Code and data of a linked program moved to `code_address` by its kept
// relocations; exports are moved the same way.
struct xip_image {
    std::vector<u8> code;
    std::vector<u8> data;
    std::vector<u32> exports;
    u32 entry = 0;
};
// An E32 image taken apart for placing in the ROM: its text as code, its
// relocations, and its exports as symbols "#1", "#2", ... (set in `item`).
// Throws `refusal` when the loader's reader rejects it.
void program_from_e32(const std::vector<u8> &file, rom_item &item);

xip_image relocate_program(const elf_program &program, const std::vector<std::string> &exports, u32 code_address,
    std::optional<u32> data_address = std::nullopt);

// Second-generation ROM libraries with data linked at the local data
// address, where each process has its own: slot n (from 1) of the ROM data
// area, one megabyte each, above every process's local data. (Data linked at
// an address of its own stays there.)
inline constexpr u32 kit_local_data_base = 0x400000u;
inline constexpr u32 rom_library_data_base = 0x38000000u;
inline constexpr u32 rom_library_data_slot = 0x100000u;
inline constexpr u32 rom_library_data_slots = 127;

} // namespace tavrin::guestkit
