#pragma once

// Builders of E32 images, ROM images, execute-in-place headers and resource
// files for the tests and fuzz seeds, plus a guest memory over a host buffer.

#include <common/epocver.h>
#include <common/types.h>
#include <mem/mem.h>

#include <map>
#include <string>
#include <vector>

namespace tavrin::test {

using bytes = std::vector<u8>;

void put_u16(bytes &b, std::size_t at, u16 v);
void put_u32(bytes &b, std::size_t at, u32 v);
void append_u16(bytes &b, u16 v);
void append_u32(bytes &b, u32 v);
u32 get_u32(const bytes &b, std::size_t at);

// Guest memory: one host buffer mapped at `base`; everything else unmapped.
class fake_memory : public memory_system {
public:
    u32 base = 0;
    bytes memory;
    fake_memory() = default;
    fake_memory(u32 base_, bytes mem)
        : base(base_)
        , memory(std::move(mem)) {
    }
    void *get_real_pointer(address addr, s32 asid) override;
};

// ---------------------------------------------------------------- E32 images

struct e32_import {
    std::string dll_name;
    std::vector<u32> entries;
};

struct e32_reloc_block {
    u32 base = 0;
    std::vector<u16> entries; // an odd count gets a 0 pad entry
};

struct e32_spec {
    bool first_generation = false;
    // 0 none, or the deflate / byte-pair UID.
    u32 compression = 0;
    // Header format: 0, 1 or 2 (extended). Compressed images need 1 or 2.
    u32 format = 2;
    u32 uid1 = 0x1000007A, uid2 = 0x100039CE, uid3 = 0x10001234;
    bytes text;
    // Bytes after the text and export table, still in the code section.
    bytes code_tail;
    bytes data;
    std::vector<u32> exports;
    std::vector<e32_import> imports;
    std::vector<e32_reloc_block> code_relocs;
    std::vector<e32_reloc_block> data_relocs;
    u32 entry_point = 0x400000;
    u32 code_base = 0x400000;
    u32 data_base = 0x600000;
    u32 bss_size = 0x40;
    u16 priority = 350;
    u16 cpu = 0x2001;
    u8 security_info_fill = 0x5A;
};

struct e32_layout {
    // The uncompressed image (header, then body).
    bytes image;
    // The file as stored.
    bytes file;
    u32 code_offset = 0;
    u32 code_size = 0;
    u32 text_size = 0;
    u32 data_offset = 0;
    u32 export_dir_offset = 0;
    u32 import_offset = 0;
    u32 code_reloc_offset = 0;
    u32 data_reloc_offset = 0;
    u32 uncompressed_size = 0; // body bytes after code_offset
};

e32_layout build_e32(const e32_spec &plan);
// Rewrites a header word of the file (and its UID checksum stays valid).
void patch_e32_u32(e32_layout &layout, std::size_t offset, u32 value);
// A plan with some of everything.
e32_spec sample_e32_spec();

// ---------------------------------------------------------------- ROM images

struct rom_node {
    std::u16string name;
    bool directory = false;
    bytes content;
    std::vector<rom_node> children;
};

struct rom_layout {
    bytes image;
    u32 base = 0;
    // By '\'-joined path below the root ("" for the root, "sys\bin\a.dll"):
    std::map<std::u16string, u32> dir_offsets;   // directory records
    std::map<std::u16string, u32> entry_offsets; // entry records
    std::map<std::u16string, u32> file_offsets;  // file contents
};

// Two roots make a second hardware variant (never searched).
rom_layout build_rom(const std::vector<rom_node> &roots, u32 base = 0x80000000);

// ------------------------------------------------------------ XIP headers

struct xip_spec {
    epocver ver = epocver::epoc94;
    u32 code_address = 0x80010000;
    std::vector<u32> exports;
    u8 security_fill = 0x33;
};

// Header then export table (right after the header, as stream offsets
// expect), then a little code.
bytes build_xip(const xip_spec &plan);
u32 xip_export_dir(const xip_spec &plan);

// ---------------------------------------------------------- Resource files

struct rsc_run {
    bool unicode = false;
    std::u16string text; // unicode runs
    bytes raw;           // 8-bit runs
};

struct rsc_resource {
    bytes raw;                 // when `runs` is empty
    std::vector<rsc_run> runs; // starts with a Unicode run (may be empty)
};

// What the reader gives for a resource made of runs.
bytes expected_runs(const std::vector<rsc_run> &runs);

struct rsc_4a6b_spec {
    u32 uid2 = 0, uid3 = 0x10005678;
    std::vector<rsc_resource> resources;
    // Resource 1 becomes the 8-byte signature {4, id_base | 1}.
    bool signature = false;
    u32 id_base = 0;
};
bytes build_rsc_4a6b(const rsc_4a6b_spec &plan);

// One item of a dictionary-compressed bit string.
struct dict_item {
    bool reference = false;
    int entry = 0;
    bytes literal;
};

struct rsc_5010_spec {
    u32 uid2 = 0, uid3 = 0x10009999;
    int bits_per_index = 4; // 3 to 10
    std::vector<std::vector<dict_item>> dictionary;
    std::vector<std::vector<dict_item>> resources;
    std::vector<bool> unicode; // per resource; empty for none
    bool bitmap_as_resource0 = false;
};
bytes build_rsc_5010(const rsc_5010_spec &plan);

struct rsc_plain_spec {
    std::vector<bytes> resources;
    bool flag_bit = false;
};
bytes build_rsc_plain(const rsc_plain_spec &plan);

struct rsc_calypso_spec {
    int bits_per_index = 3;
    std::vector<std::vector<dict_item>> dictionary;
    std::vector<std::vector<dict_item>> resources;
};
bytes build_rsc_calypso(const rsc_calypso_spec &plan);

} // namespace tavrin::test
