/*
 * Builds ROM images from a manifest of plain files and programs that run in place. Reading the
 * manifest loads each item, and an E32 image is turned back into the same linked-program form that
 * an ELF file gives. The writer then makes a directory tree from the guest paths, assigns
 * addresses to directories and files, relocates each program to its place, and only then fills in
 * the bytes, since directory entries need the final addresses and sizes. A paged ROM is first
 * built flat and then repacked page by page, with both forms returned.
 */
#include <guestkit/output.h>
#include <guestkit/rom.h>

#include <common/buffer.h>
#include <common/crypt.h>
#include <loader/e32img.h>
#include <support/bytepair_encoder.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace tavrin::guestkit {

namespace {

constexpr u8 attrib_directory = 0x10;

// Decodes one sequence per turn and refuses a bad lead byte, a bad continuation byte or a cut-off
// end. A code point from 0x10000 up becomes two units: 0x1F600 less 0x10000 is 0xF600, giving
// 0xD83D and 0xDE00. Callers measure names in these units, not in bytes.
std::u16string utf8_to_utf16(const std::string &s) {
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        const u8 c = static_cast<u8>(s[i]);
        u32 cp = 0;
        int extra = 0;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else {
            throw refusal("name '" + s + "' is not UTF-8");
        }
        // With continuation bytes to come, the last of them must lie inside the string. For a
        // single byte the added 1 makes the test false, as the loop has already checked i.
        if (i + extra >= s.size() + (extra ? 0 : 1)) {
            throw refusal("name '" + s + "' is not UTF-8");
        }
        for (int k = 1; k <= extra; ++k) {
            const u8 n = static_cast<u8>(s[i + k]);
            if ((n & 0xC0) != 0x80) {
                throw refusal("name '" + s + "' is not UTF-8");
            }
            cp = (cp << 6) | (n & 0x3F);
        }
        i += 1 + extra;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// Gives the key under which names are compared, so paths that differ only in ASCII case meet in
// one node. The unsigned char parameter matters: tolower must not be handed a negative value,
// which a byte above 0x7F could be as a plain char.
std::string fold(const std::string &s) {
    std::string out = s;
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Drops a drive prefix and leading separators, then cuts at either slash: "Z:\sys\bin\a.dll" gives
// sys, bin and a.dll. An empty path or a trailing slash is refused, because it ends in an empty
// component.
std::vector<std::string> components(const std::string &path) {
    std::string p = path;
    if (p.size() >= 2 && p[1] == ':') {
        p = p.substr(2);
    }
    std::vector<std::string> out;
    std::string cur;
    std::size_t i = 0;
    while (i < p.size() && (p[i] == '\\' || p[i] == '/')) {
        ++i;
    }
    // Runs one step past the end so that the last component is stored by the same branch as the
    // others.
    for (; i <= p.size(); ++i) {
        if (i == p.size() || p[i] == '\\' || p[i] == '/') {
            if (cur.empty() || cur == "." || cur == "..") {
                throw refusal("guest path '" + path + "' has an empty, '.' or '..' component");
            }
            // The directory entry holds the name's length in a single byte.
            if (utf8_to_utf16(cur).size() > 255) {
                throw refusal("name '" + cur + "' is longer than 255 UTF-16 units");
            }
            out.push_back(cur);
            cur.clear();
        } else {
            cur += p[i];
        }
    }
    return out;
}

// One directory or file of the tree. A node with no item index is a directory, or the loop entry,
// which has no contents of its own. Addresses and sizes stay zero until write_rom has laid out the
// image, and each node owns its children, so raw pointers to nodes stay valid while the tree
// stands.
struct node {
    std::string name;
    std::map<std::string, std::unique_ptr<node>> children; // by folded name
    int file = -1;                                         // item index for files
    bool loop_entry = false;                               // points back at the parent
    u32 address = 0;
    u32 size = 0;
};

// Ten fixed bytes and two for each UTF-16 unit, rounded up to four: "ab" needs 14 and takes 16,
// "bin" takes exactly 16. Layout and writing both use this, so they must agree on it.
u32 entry_size(const std::string &name) {
    return static_cast<u32>((10 + 2 * utf8_to_utf16(name).size() + 3) & ~std::size_t{3});
}

constexpr u32 page_size = 4096;

// The paged form of a flat image whose header already names the pageable
// start and the page table's offset (the start itself).
std::vector<u8> page_image(const std::vector<u8> &flat, u32 pageable_start, const std::string &forms) {
    const u32 pages = static_cast<u32>(flat.size() / page_size);
    std::vector<u8> out(flat.begin(), flat.begin() + pageable_start);
    // The table has a record for each page of the flat image, counted from its start. With four
    // pages and a pageable start of 0x1000 it fills 0x1000 to 0x101F, page 1's record is at 0x1008
    // and the first stored page begins at 0x1020. Records of pages before the start stay zero.
    out.resize(pageable_start + 8ull * pages, 0);
    for (u32 p = pageable_start / page_size, n = 0; p < pages; p++, n++) {
        const u8 *src = flat.data() + static_cast<std::size_t>(p) * page_size;
        const std::size_t record = pageable_start + 8ull * p;
        std::vector<u8> stored;
        u8 compression = 0;
        // A page of nothing but 0xFF is not stored; its record gets offset 0 and size 0.
        if (std::any_of(src, src + page_size, [](u8 b) { return b != 0xFF; })) {
            // The forms repeat over the pageable pages: "sb" stores the first as it is, compresses
            // the second, and so on. Skipped 0xFF pages use up their turn too.
            compression = forms[n % forms.size()] == 'b' ? 1 : 0;
            stored = compression ? test::bytepair_compress_page(src, page_size) : std::vector<u8>(src, src + page_size);
        }
        if (out.size() > 0xFFFFFFFFull || stored.size() > 0xFFFF) {
            throw refusal("a paged ROM page does not fit its record");
        }
        // Written before the page is appended, while out.size() is still the offset at which the
        // page will start. The size field has 16 bits, hence the check above.
        put_u32(out, record, stored.empty() ? 0 : static_cast<u32>(out.size()));
        put_u16(out, record + 4, static_cast<u16>(stored.size()));
        out[record + 6] = compression;
        out[record + 7] = 1; // pageable
        out.insert(out.end(), stored.begin(), stored.end());
    }
    return out;
}

std::vector<u8> read_host(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        throw refusal("cannot read " + p.string());
    }
    return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

// Moves a linked program to its ROM address by rewriting copies of its code and data; the program
// passed in is left alone. Without a data address the data keeps the one it was linked at, and
// only references to code change.
xip_image relocate_program(const elf_program &program, const std::vector<std::string> &exports, u32 code_address,
    std::optional<u32> data_address) {
    // The differences are unsigned and may wrap, which still adds up correctly. Code linked at
    // 0x8000 and placed at 0x80001078 gives 0x7FFF9078, so a word holding 0x8010 becomes
    // 0x80001088.
    const u32 delta = code_address - program.code_base;
    const u32 data_delta = data_address ? *data_address - program.data_base : 0;
    const u64 code_end = static_cast<u64>(program.code_base) + program.code.size();
    const u64 data_end = static_cast<u64>(program.data_base) + program.data.size() + program.bss_size;
    auto moved = [&](u32 value) -> u32 {
        // Both ranges include their end, so a label just past the last byte can still be moved.
        // Code is tried first and wins where the two ranges touch.
        if (value >= program.code_base && value <= code_end) {
            return value + delta;
        }
        // The last condition keeps a program with neither data nor BSS from accepting its bare
        // data base.
        if (value >= program.data_base && value <= data_end && data_end > program.data_base) {
            return value + data_delta; // data and BSS run where the header says
        }
        throw refusal("relocated word points into neither code nor data");
    };
    xip_image x;
    x.code = program.code;
    x.data = program.data;
    for (const auto &r : program.code_relocs) {
        put_u32(x.code, r.offset, moved(r.value));
    }
    for (const auto &r : program.data_relocs) {
        put_u32(x.data, r.offset, moved(r.value));
    }
    for (const auto &name : exports) {
        auto it = program.symbols.find(name);
        if (it == program.symbols.end()) {
            throw refusal("exported symbol '" + name + "' is not in the program");
        }
        x.exports.push_back(moved(it->second));
    }
    x.entry = moved(program.entry);
    return x;
}

// Rebuilds the linked-program form from an E32 image, replacing the item's program, exports and
// UIDs. Relocations come out as an offset with the word now stored there, which is what
// relocate_program expects, so both input formats share one path from here on.
void program_from_e32(const std::vector<u8> &file, rom_item &item) {
    common::ro_buf_stream s(file.data(), file.size());
    const auto img = loader::parse_e32img(&s, true);
    if (!img) {
        throw refusal("not an E32 image the loader reads");
    }
    const auto &h = img->header;
    const bool first = img->epoc_ver < epocver::epoc81b;
    elf_program &p = item.program;
    p = {};
    p.code_base = h.code_base;
    p.data_base = h.data_base;
    // The header holds an offset, while relocate_program wants an address in the linked range.
    p.entry = h.code_base + h.entry_point;
    p.code.assign(img->data.begin() + h.code_offset, img->data.begin() + h.code_offset + h.text_size);
    if (h.data_size) {
        if (static_cast<u64>(h.data_offset) + h.data_size > img->data.size()) {
            throw refusal("E32 data section lies past the image");
        }
        p.data.assign(img->data.begin() + h.data_offset, img->data.begin() + h.data_offset + h.data_size);
    }
    p.bss_size = h.bss_size;
    auto take = [](const loader::e32_reloc_section &sec, std::vector<u8> &bytes, std::vector<elf_abs32> &out) {
        for (const auto &b : sec.entries) {
            for (u16 e : b.rels_info) {
                // A zero entry is padding and patches nothing.
                if (e == 0) {
                    continue;
                }
                // The low 12 bits are the offset within the block: base 0x1000 and entry 0x3024
                // give 0x1024.
                const u32 off = b.base + (e & 0xFFF);
                if (static_cast<u64>(off) + 4 > bytes.size()) {
                    throw refusal("E32 relocation outside the text or data");
                }
                out.push_back({off, get_u32(bytes, off)});
            }
        }
    };
    take(img->code_reloc_section, p.code, p.code_relocs);
    take(img->data_reloc_section, p.data, p.data_relocs);
    item.exports.clear();
    for (std::size_t i = 0; i < img->exports.size(); ++i) {
        // Exports have no names here, so each gets its ordinal, "#1" for the first. The name goes
        // into both the symbols and the export list, and looking it up later keeps the ordinals in
        // order.
        const std::string name = "#" + std::to_string(i + 1);
        // First-generation images have their code base added, so that each symbol ends up as a
        // linked address.
        p.symbols[name] = img->exports[i] + (first ? h.code_base : 0);
        item.exports.push_back(name);
    }
    item.uid1 = h.uid1;
    item.uid2 = h.uid2;
    item.uid3 = h.uid3;
}

// Reads one item a line: kind, guest path, host file and, for an ELF program, an optional UID3 and
// a comma-separated export list. Fields are split at white space, so paths cannot contain any, and
// a # starts a comment wherever it stands. A relative host path counts from the manifest's folder,
// not from the working directory.
std::vector<rom_item> read_manifest(const std::string &path) {
    std::ifstream in(path);
    if (!in) {
        throw refusal("cannot read manifest " + path);
    }
    const std::filesystem::path dir = std::filesystem::path(path).parent_path();
    std::vector<rom_item> items;
    std::string line;
    while (std::getline(in, line)) {
        if (auto hash = line.find('#'); hash != std::string::npos) {
            line.resize(hash);
        }
        std::istringstream fields(line);
        std::string kind, guest, host, uid3, exports;
        if (!(fields >> kind)) {
            continue;
        }
        if (!(fields >> guest >> host)) {
            throw refusal("manifest line '" + line + "' needs a kind, a guest path and a host file");
        }
        rom_item item;
        item.guest_path = guest;
        const std::filesystem::path file =
            std::filesystem::path(host).is_absolute() ? std::filesystem::path(host) : dir / host;
        if (kind == "file") {
            item.bytes = read_host(file);
        } else if (kind == "xip") {
            item.what = rom_item::kind::xip;
            const std::vector<u8> head = read_host(file);
            // The file's first bytes choose the reader, not its name.
            if (head.size() >= 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') {
                item.program = read_elf(file.string());
            } else {
                program_from_e32(head, item);
                items.push_back(std::move(item));
                // UIDs and exports have come from the image itself, so further fields on the line
                // are not read.
                continue;
            }
            if (fields >> uid3) {
                item.uid3 = parse_u32(uid3);
            }
            if (fields >> exports) {
                std::stringstream ex(exports);
                for (std::string s; std::getline(ex, s, ',');) {
                    item.exports.push_back(s);
                }
            }
        } else {
            throw refusal("manifest kind '" + kind + "' is not file or xip");
        }
        items.push_back(std::move(item));
    }
    return items;
}

// Lays out the header, the root list, the directories and then the files, and fills in the bytes
// in a second pass. The variable "at" is the running offset from the ROM base and only ever grows.
// Items, contents, placed files and file nodes all share the manifest's index.
rom_file write_rom(const std::vector<rom_item> &items, const rom_options &options) {
    if (options.root_count == 0 || options.root_count > 64) {
        throw refusal("a ROM has 1 to 64 root directories");
    }
    node root;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto parts = components(items[i].guest_path);
        node *cur = &root;
        for (std::size_t k = 0; k < parts.size(); ++k) {
            auto &slot = cur->children[fold(parts[k])];
            const bool last = k + 1 == parts.size();
            if (!slot) {
                slot = std::make_unique<node>();
                slot->name = parts[k];
            } else if (last || slot->file >= 0) {
                throw refusal("guest path '" + items[i].guest_path + "' clashes with another item");
            }
            if (last) {
                slot->file = static_cast<int>(i);
            }
            cur = slot.get();
        }
    }
    node *loop_parent = nullptr;
    if (options.parent_loop) {
        // Takes the first sub-directory in folded-name order and gives it an entry that leads back
        // to the root, making a cycle in the tree.
        for (auto &[key, child] : root.children) {
            if (child->file < 0) {
                auto back = std::make_unique<node>();
                back->name = "parent";
                back->loop_entry = true;
                child->children[fold(back->name)] = std::move(back);
                loop_parent = &root;
                break;
            }
        }
        if (!loop_parent) {
            throw refusal("a parent-pointing directory needs a sub-directory of the root");
        }
    }

    const u32 header_size = options.first_generation ? 244 : 496;
    const u32 base = options.rom_base;
    // The root list is a count and 8 bytes a root. With one root, a second-generation image has
    // its first directory at offset 496 + 4 + 8 = 508.
    u64 at = header_size + 4 + 8ull * options.root_count;

    // Directories, breadth first from the root.
    std::vector<node *> dirs{&root};
    // Goes by index because the vector grows inside the loop. The loop entry is not queued: it has
    // no listing of its own and will point at the root's.
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        u32 size = 4;
        for (auto &[key, child] : dirs[i]->children) {
            size += entry_size(child->name);
            if (child->file < 0 && !child->loop_entry) {
                dirs.push_back(child.get());
            }
        }
        dirs[i]->size = size;
        dirs[i]->address = static_cast<u32>(base + at);
        at += size;
    }

    // File contents, 4-byte aligned, in manifest order.
    const u32 xip_header = options.epoc81b_or_later ? 120 : 100;
    std::vector<std::vector<u8>> contents(items.size());
    rom_file rom;
    rom.rom_base = base;
    std::vector<node *> file_nodes(items.size(), nullptr);
    {
        std::vector<node *> stack{&root};
        while (!stack.empty()) {
            node *n = stack.back();
            stack.pop_back();
            for (auto &[key, child] : n->children) {
                if (child->file >= 0) {
                    file_nodes[child->file] = child.get();
                } else if (!child->loop_entry) {
                    stack.push_back(child.get());
                }
            }
        }
    }
    u32 library_data_slots = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Rounds the offset up to four, so 1001 becomes 1004.
        at = (at + 3) & ~u64{3};
        const u64 address = base + at;
        if (address > 0xFFFFFFFFull) {
            throw refusal("the ROM passes the end of the 32-bit address space");
        }
        rom_placed placed;
        placed.guest_path = items[i].guest_path;
        placed.address = static_cast<u32>(address);
        if (items[i].what == rom_item::kind::file) {
            contents[i] = items[i].bytes;
        } else {
            const rom_item &it = items[i];
            const u32 code_address = static_cast<u32>(address + xip_header);
            // A second-generation ROM library's data cannot run at the
            // local address the kit links at, where each process has its
            // own: it gets a megabyte of the ROM data area of its own.
            std::optional<u32> data_address;
            // Widened to 64 bits so that data and BSS together cannot wrap.
            const u64 data_span = it.program.data.size() + u64{it.program.bss_size};
            if (!options.first_generation && it.uid1 == 0x10000079 && data_span > 0 &&
                it.program.data_base == kit_local_data_base) {
                if (data_span > rom_library_data_slot || library_data_slots >= rom_library_data_slots) {
                    throw refusal(it.guest_path + ": no ROM data slot for its data");
                }
                // The counter goes up before it is used, so the first such library sits one slot
                // above the base and no two share a slot.
                data_address = rom_library_data_base + rom_library_data_slot * ++library_data_slots;
            }
            // The file is laid out as header, code, export table, data. Code starts right behind
            // the header, so its address is known before relocation and needs no second pass.
            const xip_image x = relocate_program(it.program, it.exports, code_address, data_address);
            std::vector<u8> h(xip_header, 0);
            const u32 uids[3] = {it.uid1, it.uid2, it.uid3};
            const u32 text_size = static_cast<u32>(x.code.size());
            // The code size takes in the export table of four bytes an entry: 0x100 bytes of text
            // and three exports give 0x10C. The table starts at the end of the text, and the data
            // follows it.
            const u32 code_size = text_size + 4 * static_cast<u32>(x.exports.size());
            put_u32(h, 0, it.uid1);
            put_u32(h, 4, it.uid2);
            put_u32(h, 8, it.uid3);
            put_u32(h, 12, crypt::calculate_checked_uid_checksum(uids));
            put_u32(h, 16, x.entry);
            put_u32(h, 20, code_address);
            put_u32(h, 24, code_address + code_size);
            put_u32(h, 28, code_size);
            put_u32(h, 32, text_size);
            put_u32(h, 36, static_cast<u32>(x.data.size()));
            put_u32(h, 40, it.program.bss_size);
            put_u32(h, 44, 0x1000);   // heap minimum
            put_u32(h, 48, 0x100000); // heap maximum
            put_u32(h, 52, 0x2000);   // stack
            put_u32(h, 60, static_cast<u32>(x.exports.size()));
            put_u32(h, 64, x.exports.empty() ? 0 : code_address + text_size);
            // Tail: the fourth word is where data and BSS run.
            const u32 tail = options.epoc81b_or_later ? 84 : 76;
            if (options.epoc81b_or_later) {
                put_u32(h, 68, it.uid3); // secure id; no vendor, no capabilities
            }
            put_u32(h, tail + 12, data_address.value_or(it.program.data_base));
            std::vector<u8> &c = contents[i];
            c = h;
            c.insert(c.end(), x.code.begin(), x.code.end());
            for (u32 e : x.exports) {
                append_u32(c, e);
            }
            c.insert(c.end(), x.data.begin(), x.data.end());
            placed.xip = true;
            placed.code_address = code_address;
            placed.header_size = xip_header;
        }
        if (contents[i].size() > 0xFFFFFFFFull) {
            throw refusal("file " + items[i].guest_path + " is larger than 4 GiB");
        }
        placed.size = static_cast<u32>(contents[i].size());
        file_nodes[i]->address = placed.address;
        file_nodes[i]->size = placed.size;
        at += contents[i].size();
        rom.files.push_back(placed);
    }
    at = (at + 3) & ~u64{3};
    // The end may touch 4 GiB but not pass it: a base of 0x80000000 leaves room for exactly
    // 0x80000000 bytes.
    if (at > 0xFFFFFFFFull - base + 1) {
        throw refusal("the ROM passes the end of the 32-bit address space");
    }
    if (options.declared_size && at > options.declared_size) {
        throw refusal("the ROM needs " + std::to_string(at) + " bytes, more than its declared " +
                      std::to_string(options.declared_size));
    }
    u32 pageable_start = 0;
    if (options.paged) {
        if (options.first_generation) {
            throw refusal("first-generation ROMs are never paged");
        }
        if (options.pageable_start % page_size != 0 || options.page_forms.empty() ||
            options.page_forms.find_first_not_of("sb") != std::string::npos) {
            throw refusal("a pageable start is a page multiple and page forms are 's' and 'b'");
        }
        // Directories were placed in list order, so the last one ends the tree.
        const u64 dirs_end = dirs.back()->address - base + dirs.back()->size;
        // By default the pageable part starts at the next page boundary: directories that end at
        // offset 600 give 4096. They have to stay in front of it because page_image moves whatever
        // lies behind.
        pageable_start = options.pageable_start ? options.pageable_start
                                                : static_cast<u32>((dirs_end + page_size - 1) / page_size * page_size);
        if (pageable_start < dirs_end) {
            throw refusal("the directory tree must lie before the pageable part");
        }
        at = std::max<u64>(at, pageable_start);
        // The paged form works in whole pages, so the end is rounded up as well.
        at = (at + page_size - 1) / page_size * page_size;
        if (options.declared_size % page_size != 0) {
            throw refusal("a paged ROM's declared size is a page multiple");
        }
    }
    const u32 rom_size = options.declared_size ? options.declared_size : static_cast<u32>(at);
    std::vector<u8> &b = rom.bytes;
    // Zero fill supplies alignment gaps, header fields left unset and the room up to a declared
    // size.
    b.assign(rom_size, 0);

    // Header.
    put_u32(b, 140, base);
    put_u32(b, 144, rom_size);
    put_u32(b, 148, base + header_size);
    if (options.first_generation) {
        put_u32(b, 240, rom_size); // uncompressed size
    } else {
        put_u32(b, 232, options.version);
        put_u32(b, 244, rom_size);
    }

    // Root directory list: every root names the same tree.
    put_u32(b, header_size, options.root_count);
    for (u32 r = 0; r < options.root_count; ++r) {
        // The roots differ in this first word only.
        put_u32(b, header_size + 4 + 8 * r, 0x01000000u + r);
        put_u32(b, header_size + 8 + 8 * r, root.address);
    }
    rom.root_dir_address = root.address;

    // Each directory starts with its own size, which counts that word too, and then holds its
    // entries in folded-name order. An entry is size, address, attribute byte, name length and the
    // UTF-16 name, and its padding comes from the zero fill.
    for (node *d : dirs) {
        rom.dir_addresses.push_back(d->address);
        std::size_t o = d->address - base;
        put_u32(b, o, d->size);
        o += 4;
        for (auto &[key, child] : d->children) {
            const bool is_dir = child->file < 0;
            const std::u16string name = utf8_to_utf16(child->name);
            // A loop entry has no size itself, so it repeats the root's, to match the address
            // written next.
            put_u32(b, o, is_dir ? (child->loop_entry ? root.size : child->size) : child->size);
            put_u32(b, o + 4, child->loop_entry ? loop_parent->address : child->address);
            b[o + 8] = is_dir ? attrib_directory : 0;
            b[o + 9] = static_cast<u8>(name.size());
            for (std::size_t k = 0; k < name.size(); ++k) {
                put_u16(b, o + 10 + 2 * k, static_cast<u16>(name[k]));
            }
            o += entry_size(child->name);
        }
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        std::copy(contents[i].begin(), contents[i].end(), b.begin() + (rom.files[i].address - base));
    }
    if (options.paged) {
        // Set before the flat copy is taken, so both forms carry the same header.
        put_u32(b, 328, pageable_start);
        put_u32(b, 336, pageable_start); // the page table opens the paged part
        rom.flat = b;
        rom.bytes = page_image(rom.flat, pageable_start, options.page_forms);
    }
    return rom;
}

// One line a file in manifest order, tab-separated: guest path, address in hexadecimal, size in
// decimal.
std::string rom_listing(const rom_file &rom) {
    std::string out;
    for (const auto &f : rom.files) {
        char addr[16];
        std::snprintf(addr, sizeof addr, "0x%08X", f.address);
        out += f.guest_path + "\t" + addr + "\t" + std::to_string(f.size) + "\n";
    }
    return out;
}

} // namespace tavrin::guestkit
