/*
 * Builds small Symbian binaries in memory for the loader tests: E32 executables, ROM file systems,
 * XIP images and four resource file formats. Each builder turns a spec into bytes through the
 * little-endian helpers at the top, and the E32 and ROM builders also report where things landed.
 * Sizes and offsets that are known late are written as zero first and patched once the parts after
 * them are in place. The two dictionary-based resource formats go through a shared bit writer. For
 * resources made of runs, expected_runs gives the decoded bytes to compare a reader's result with.
 */
#include "support/image_builder.h"

#include "support/bytepair_encoder.h"
#include "support/deflate_encoder.h"

#include <common/crypt.h>
#include <common/scsu.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <stdexcept>

namespace tavrin::test {

// Overwrites in place and grows the buffer when the value does not fit, filling any gap with
// zeros. An offset that is too large therefore lengthens the image instead of failing.
void put_u16(bytes &b, std::size_t at, u16 v) {
    if (b.size() < at + 2) {
        b.resize(at + 2);
    }
    b[at] = static_cast<u8>(v);
    b[at + 1] = static_cast<u8>(v >> 8);
}

void put_u32(bytes &b, std::size_t at, u32 v) {
    if (b.size() < at + 4) {
        b.resize(at + 4);
    }
    for (int i = 0; i < 4; i++) {
        b[at + i] = static_cast<u8>(v >> (8 * i));
    }
}

// Writing at the current end makes put_u16 grow the buffer by exactly two bytes.
void append_u16(bytes &b, u16 v) {
    put_u16(b, b.size(), v);
}

void append_u32(bytes &b, u32 v) {
    put_u32(b, b.size(), v);
}

// The caller must make sure that at + 3 lies inside the buffer. The top byte is widened before its
// shift, because as an int a value of 0x80 or more would run into the sign bit.
u32 get_u32(const bytes &b, std::size_t at) {
    return static_cast<u32>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16)) | (static_cast<u32>(b[at + 3]) << 24);
}

// Gives null for address zero and for anything outside the buffer; asid plays no part. Testing
// addr < base first keeps the subtraction from wrapping. With base 0x1000 and 16 bytes, 0x100F is
// the last address that resolves. Just the start is checked, not the length a caller goes on to
// read.
void *fake_memory::get_real_pointer(address addr, s32 asid) {
    if (addr == 0 || addr < base || addr - base >= memory.size()) {
        return nullptr;
    }
    return memory.data() + (addr - base);
}

namespace {

// Reads the three UIDs back from the buffer, so they must be written before this runs and it must
// run again after any of them changes.
void put_uid_checksum(bytes &b) {
    const u32 uids[3] = {get_u32(b, 0), get_u32(b, 4), get_u32(b, 8)};
    put_u32(b, 12, crypt::calculate_checked_uid_checksum(uids));
}

// Eight bytes of total size and entry count, then the blocks, each with its base and its own size.
// The sample's code relocations give blocks of 16 and 12 bytes, a section of 36 and a count of 5.
bytes reloc_section(const std::vector<e32_reloc_block> &blocks) {
    bytes out(8, 0);
    u32 count = 0;
    for (const auto &block : blocks) {
        std::vector<u16> entries = block.entries;
        // Counted before padding, so the filler entry that keeps a block a multiple of four bytes
        // is in the block's size but not in the total.
        count += static_cast<u32>(entries.size());
        if (entries.size() & 1) {
            entries.push_back(0);
        }
        append_u32(out, block.base);
        append_u32(out, static_cast<u32>(8 + 2 * entries.size()));
        for (u16 e : entries) {
            append_u16(out, e);
        }
    }
    put_u32(out, 0, static_cast<u32>(out.size()));
    put_u32(out, 4, count);
    return out;
}

} // namespace

// 600 bytes of text, a 12-byte export table and an 8-byte tail make 620 bytes of code, followed by
// 300 of data. The byte patterns vary with position, so misplaced or badly unpacked content shows
// up in a comparison.
e32_spec sample_e32_spec() {
    e32_spec s;
    for (int i = 0; i < 600; i++) {
        s.text.push_back(static_cast<u8>((i * 7) ^ (i >> 3)));
    }
    s.code_tail = {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4};
    for (int i = 0; i < 300; i++) {
        s.data.push_back(static_cast<u8>(i % 13));
    }
    s.exports = {0x400010, 0x400020, 0x400100};
    s.imports = {{"euser[100039e5].dll", {1, 2, 0x10005}}, {"efsrv.dll", {7}}};
    s.code_relocs = {{0x0, {0x3004, 0x3008, 0x300C}}, {0x1000, {0x3010, 0x3020}}};
    s.data_relocs = {{0x0, {0x3000}}};
    return s;
}

// Lays out the uncompressed body first, taking down offsets as it grows, then fills the header
// from them and last packs the body. Offsets count from the start of the uncompressed image,
// header included, even when the file is packed. With a 124-byte header the sample has its export
// table at 724, data at 744 and imports at 1044.
e32_layout build_e32(const e32_spec &plan) {
    e32_layout L;
    // A compressed file needs the uncompressed size word at 124, which format 0 does not have, so
    // format 0 is raised to 1.
    const u32 format = plan.compression != 0 && plan.format == 0 ? 1 : plan.format;
    // Must be settled before the body is laid out, since the offsets include it: 124 bytes for
    // format 0, 128 for format 1 and 156 for format 2.
    u32 header_size = 124;
    if (format != 0) {
        header_size += 4;
    }
    if (format == 2) {
        header_size += 28;
    }
    L.code_offset = header_size;
    L.text_size = static_cast<u32>(plan.text.size());

    bytes body = plan.text;
    // Zero stands for no table. Otherwise the table follows the text directly and counts as code.
    L.export_dir_offset = plan.exports.empty() ? 0 : L.code_offset + static_cast<u32>(body.size());
    for (u32 e : plan.exports) {
        append_u32(body, e);
    }
    body.insert(body.end(), plan.code_tail.begin(), plan.code_tail.end());
    // Covers text, export table and tail. It is also where the byte-pair form splits the body into
    // two streams.
    L.code_size = static_cast<u32>(body.size());
    L.data_offset = plan.data.empty() ? 0 : L.code_offset + static_cast<u32>(body.size());
    body.insert(body.end(), plan.data.begin(), plan.data.end());

    // Import section: size, blocks, then the names.
    L.import_offset = L.code_offset + static_cast<u32>(body.size());
    {
        bytes imp(4, 0);
        // Name offsets count from the start of this section, and the names follow the blocks, so
        // the blocks are measured first. The sample's blocks take 20 and 12 bytes: its names start
        // at 36, and the second is at 56 after 19 characters and a zero.
        u32 names_at = 4;
        for (const auto &i : plan.imports) {
            names_at += 8 + 4 * static_cast<u32>(i.entries.size());
        }
        bytes names;
        for (const auto &i : plan.imports) {
            append_u32(imp, names_at + static_cast<u32>(names.size()));
            append_u32(imp, static_cast<u32>(i.entries.size()));
            for (u32 e : i.entries) {
                append_u32(imp, e);
            }
            names.insert(names.end(), i.dll_name.begin(), i.dll_name.end());
            names.push_back(0);
        }
        imp.insert(imp.end(), names.begin(), names.end());
        while (imp.size() % 4) {
            imp.push_back(0);
        }
        // The size counts its own word and the padding: the sample's 66 bytes are padded to 68.
        put_u32(imp, 0, static_cast<u32>(imp.size()));
        body.insert(body.end(), imp.begin(), imp.end());
    }
    // Without relocations no section is written at all, and the offset keeps its initial value.
    if (!plan.code_relocs.empty()) {
        L.code_reloc_offset = L.code_offset + static_cast<u32>(body.size());
        const bytes r = reloc_section(plan.code_relocs);
        body.insert(body.end(), r.begin(), r.end());
    }
    if (!plan.data_relocs.empty()) {
        L.data_reloc_offset = L.code_offset + static_cast<u32>(body.size());
        const bytes r = reloc_section(plan.data_relocs);
        body.insert(body.end(), r.begin(), r.end());
    }
    // Leaves the header out: 1044 bytes for the sample, whatever the format.
    L.uncompressed_size = static_cast<u32>(body.size());

    bytes h(header_size, 0);
    put_u32(h, 0, plan.uid1);
    put_u32(h, 4, plan.uid2);
    put_u32(h, 8, plan.uid3);
    put_u32(h, 16, 0x434F5045);
    // The format number sits in the top byte, so format 2 gives 0x02000002.
    const u32 flags = (format << 24) | 0x2;
    if (plan.first_generation) {
        put_u32(h, 20, 0x2000);
    } else {
        put_u32(h, 20, 0x12345678); // header CRC, not checked
        put_u32(h, 24, 0x000A0000);
    }
    put_u32(h, 28, plan.compression);
    h[32] = 2;
    h[33] = 1;
    put_u16(h, 34, 572);
    put_u32(h, 36, 0x11111111);
    put_u32(h, 40, 0x00E0AAAA);
    put_u32(h, 44, flags);
    put_u32(h, 48, L.code_size);
    put_u32(h, 52, static_cast<u32>(plan.data.size()));
    put_u32(h, 56, 0x1000);
    put_u32(h, 60, 0x100000);
    put_u32(h, 64, 0x2000);
    put_u32(h, 68, plan.bss_size);
    put_u32(h, 72, plan.entry_point);
    put_u32(h, 76, plan.code_base);
    put_u32(h, 80, plan.data_base);
    // Counts the DLLs, not the imported entries: 2 for the sample, which imports four.
    put_u32(h, 84, static_cast<u32>(plan.imports.size()));
    put_u32(h, 88, L.export_dir_offset);
    put_u32(h, 92, static_cast<u32>(plan.exports.size()));
    put_u32(h, 96, L.text_size);
    put_u32(h, 100, L.code_offset);
    put_u32(h, 104, L.data_offset);
    put_u32(h, 108, L.import_offset);
    put_u32(h, 112, L.code_reloc_offset);
    put_u32(h, 116, L.data_reloc_offset);
    // The first generation stores the priority as a full word; later headers split that word
    // between priority and CPU.
    if (plan.first_generation) {
        put_u32(h, 120, plan.priority);
    } else {
        put_u16(h, 120, plan.priority);
        put_u16(h, 122, plan.cpu);
    }
    if (format != 0) {
        put_u32(h, 124, L.uncompressed_size);
    }
    if (format == 2) {
        for (int i = 0; i < 16; i++) {
            h[128 + i] = static_cast<u8>(plan.security_info_fill + i);
        }
        put_u32(h, 144, 0x00000401);
        put_u32(h, 148, 0);
        put_u16(h, 152, 1);
        h[154] = 0;
        h[155] = 0;
    }
    // Fills offset 12, left at zero until now, from the UIDs at 0, 4 and 8.
    put_uid_checksum(h);

    // The image is what a loader should arrive at after unpacking. It shares the header with the
    // file, so its compression field still names the packed form.
    L.image = h;
    L.image.insert(L.image.end(), body.begin(), body.end());
    L.file = h;
    // Deflate packs the body as one stream and byte-pair as two, code and then the rest. With any
    // other value the body is stored as it is, though the header still carries that value.
    if (plan.compression == 0x101F7AFC) {
        if (plan.first_generation) {
            append_u32(L.file, 0); // the older loaders skip a word here
        }
        const bytes packed = symbian_deflate(body);
        // The body holds at least the import section's size word, so an empty result cannot be a
        // valid one.
        if (packed.empty()) {
            throw std::runtime_error("deflate encoder failed");
        }
        L.file.insert(L.file.end(), packed.begin(), packed.end());
    } else if (plan.compression == 0x102822AA) {
        const bytes code = bytepair_compress_image(body.data(), L.code_size);
        const bytes rest = bytepair_compress_image(body.data() + L.code_size, body.size() - L.code_size);
        L.file.insert(L.file.end(), code.begin(), code.end());
        L.file.insert(L.file.end(), rest.begin(), rest.end());
    } else {
        L.file.insert(L.file.end(), body.begin(), body.end());
    }
    return L;
}

// Meant for header offsets, where file and image hold the same bytes; further on, a packed file
// has unrelated data. Changing a UID renews the checksum, while a write at offset 12 leaves the
// checksum as given.
void patch_e32_u32(e32_layout &layout, std::size_t offset, u32 value) {
    put_u32(layout.file, offset, value);
    put_u32(layout.image, offset, value);
    if (offset < 12) {
        put_uid_checksum(layout.file);
        put_uid_checksum(layout.image);
    }
}

// ---------------------------------------------------------------- ROM images

namespace {

// Works with offsets into img rather than pointers, as each allocation may move the buffer. base
// is added when an address is written into the image. The layout behind out must outlive the
// writer.
struct rom_writer {
    u32 base;
    bytes img;
    rom_layout *out;

    // Pads to a multiple of four, then reserves zeroed space. A size of zero reserves nothing, so
    // an empty file shares its offset with whatever is allocated next.
    u32 alloc(std::size_t size) {
        while (img.size() % 4) {
            img.push_back(0);
        }
        const u32 at = static_cast<u32>(img.size());
        img.resize(img.size() + size, 0);
        return at;
    }

    // Ten fixed bytes and two per character, rounded up to four: a name of 3 characters takes 16
    // bytes, one of 4 takes 20.
    static std::size_t entry_bytes(const rom_node &n) {
        const std::size_t raw = 10 + 2 * n.name.size();
        return (raw + 3) & ~std::size_t{3};
    }

    // Writes a directory and, below it, its children; answers its offset.
    u32 write_dir(const rom_node &dir, const std::u16string &path) {
        // The whole directory is reserved before any child is written, which keeps its entries
        // together and puts the children behind them. The size counts its own word, so one child
        // with a 4-character name makes 24.
        std::size_t size = 4;
        for (const auto &c : dir.children) {
            size += entry_bytes(c);
        }
        const u32 at = alloc(size);
        out->dir_offsets[path] = at;
        put_u32(img, at, static_cast<u32>(size));
        std::size_t pos = at + 4;
        for (const auto &c : dir.children) {
            const std::u16string child_path = path.empty() ? c.name : path + u"\\" + c.name;
            out->entry_offsets[child_path] = static_cast<u32>(pos);
            u32 target = 0;
            if (c.directory) {
                // The recursion appends to img, so the entry is filled in afterwards, when the
                // child's offset is known.
                target = write_dir(c, child_path);
            } else {
                target = alloc(c.content.size());
                std::copy(c.content.begin(), c.content.end(), img.begin() + target);
                out->file_offsets[child_path] = target;
            }
            put_u32(img, pos, c.directory ? 0 : static_cast<u32>(c.content.size()));
            // Entries hold absolute addresses, while the offsets recorded in the layout are
            // relative to the image.
            put_u32(img, pos + 4, base + target);
            img[pos + 8] = c.directory ? 0x10 : 0x01;
            // The length is in characters and has one byte, so a name may have at most 255.
            img[pos + 9] = static_cast<u8>(c.name.size());
            for (std::size_t i = 0; i < c.name.size(); i++) {
                put_u16(img, pos + 10 + 2 * i, c.name[i]);
            }
            pos += entry_bytes(c);
        }
        return at;
    }
};

} // namespace

// Reserves the header, then the root list, then writes the directories, and fills the header last
// because it needs the list's place and the final size. The base decides which of two headers is
// made: 244 bytes at 0x50000000, 496 elsewhere.
rom_layout build_rom(const std::vector<rom_node> &roots, u32 base) {
    rom_layout L;
    L.base = base;
    rom_writer w{base, bytes(base == 0x50000000 ? 244 : 496, 0), &L};
    for (int i = 0; i < 8; i++) {
        w.img[128 + i] = static_cast<u8>(0x10 + i); // time stamp
    }
    // A count, then an id and a directory address per root: 20 bytes for two roots.
    const u32 list = w.alloc(4 + 8 * roots.size());
    put_u32(w.img, list, static_cast<u32>(roots.size()));
    for (std::size_t r = 0; r < roots.size(); r++) {
        // Paths under the first root stand bare, those under later ones begin with #1, #2 and so
        // on, so equal names do not collide in the layout's maps. The single digit holds up to ten
        // roots.
        const u32 dir = w.write_dir(roots[r], r == 0 ? u"" : u"#" + std::u16string(1, static_cast<char16_t>(u'0' + r)));
        put_u32(w.img, list + 4 + 8 * r, static_cast<u32>(0x1000 + r));
        put_u32(w.img, list + 8 + 8 * r, base + dir);
    }
    // Has to come before the sizes below are taken, as the padding counts in them.
    while (w.img.size() % 4) {
        w.img.push_back(0);
    }
    put_u32(w.img, 140, base);
    put_u32(w.img, 144, static_cast<u32>(w.img.size()));
    put_u32(w.img, 148, base + list);
    if (base != 0x50000000) {
        put_u32(w.img, 232, 0x01230102);
        put_u32(w.img, 244, static_cast<u32>(w.img.size()));
    } else {
        put_u32(w.img, 240, static_cast<u32>(w.img.size()));
    }
    L.image = std::move(w.img);
    return L;
}

// ------------------------------------------------------------ XIP headers

u32 xip_export_dir(const xip_spec &plan) {
    return plan.code_address; // the table is the first thing of the code
}

// Writes the header in field order and then the code: the export table and 16 filler bytes. The
// header comes to 120 bytes from epoc81b on and 112 before, so an added or dropped field shifts
// what follows.
bytes build_xip(const xip_spec &plan) {
    const bool later = plan.ver >= epocver::epoc81b;
    bytes b;
    append_u32(b, 0x10000079);
    append_u32(b, 0x1000008D);
    append_u32(b, 0x10004321);
    append_u32(b, 0xCAFE0001);
    append_u32(b, plan.code_address + 0x40); // entry point
    append_u32(b, plan.code_address);
    append_u32(b, 0x00400000);               // data address
    // The code size takes in the filler, and the next word is the table alone: 28 and 12 for three
    // exports.
    append_u32(b, 4 * static_cast<u32>(plan.exports.size()) + 16);
    append_u32(b, 4 * static_cast<u32>(plan.exports.size()));
    append_u32(b, 0x20);
    append_u32(b, 0x40);
    for (int i = 0; i < 4; i++) {
        append_u32(b, 0xA0 + i);
    }
    append_u32(b, static_cast<u32>(plan.exports.size()));
    append_u32(b, xip_export_dir(plan));
    if (later) {
        for (int i = 0; i < 16; i++) {
            b.push_back(static_cast<u8>(plan.security_fill + i));
        }
    } else {
        append_u32(b, 0xB0);
        append_u32(b, 0xB1);
    }
    // Fields 3 and 8 carry addresses of their own; the others get distinct values, so a reader
    // that is off by a word shows it. They start at offset 84 in the later header and at 76 in the
    // earlier one.
    for (u32 i = 0; i < 9; i++) {
        append_u32(b, i == 3 ? 0x00500000 : (i == 8 ? 0x80019000 : 0xC0 + i));
    }
    for (u32 e : plan.exports) {
        append_u32(b, e);
    }
    for (int i = 0; i < 16; i++) {
        b.push_back(0xEE);
    }
    return b;
}

// ---------------------------------------------------------- Resource files

namespace {

// Compresses twice: a pass without an output buffer gives the length, and a second fills a buffer
// of that size. The second uses a fresh compressor, so it starts from the same state and arrives
// at the same length. Characters are copied in host byte order.
bytes scsu(const std::u16string &text) {
    if (text.empty()) {
        return {};
    }
    bytes in(2 * text.size());
    std::memcpy(in.data(), text.data(), in.size());
    common::unicode_compressor c;
    c.reset();
    s32 in_size = static_cast<s32>(in.size());
    const s32 need = c.compress(in.data(), in_size, nullptr, 1 << 20);
    bytes out(static_cast<std::size_t>(need));
    common::unicode_compressor c2;
    c2.reset();
    in_size = static_cast<s32>(in.size());
    c2.compress(in.data(), in_size, out.data(), need);
    return out;
}

// Below 0x80 the length is one byte. Longer ones set the high bit and put the upper seven bits
// first: 300 (0x12C) becomes 0x81 0x2C. The largest length that fits is 0x7FFF.
void append_run_length(bytes &b, std::size_t n) {
    if (n < 0x80) {
        b.push_back(static_cast<u8>(n));
    } else {
        b.push_back(static_cast<u8>(0x80 | (n >> 8)));
        b.push_back(static_cast<u8>(n));
    }
}

// Stores a length and a payload per run but not the kind, so the order of runs has to tell a
// reader which are text. An empty run still writes its zero length.
bytes encode_runs(const std::vector<rsc_run> &runs) {
    bytes out;
    for (const auto &r : runs) {
        const bytes payload = r.unicode ? scsu(r.text) : r.raw;
        append_run_length(out, payload.size());
        out.insert(out.end(), payload.begin(), payload.end());
    }
    return out;
}

// LSB-first bit writer.
struct bit_writer {
    bytes buf;
    u32 bit = 0;
    void put(u32 value, int count) { // plain LSB-first
        for (int i = 0; i < count; i++) {
            if (bit / 8 >= buf.size()) {
                buf.push_back(0);
            }
            if ((value >> i) & 1) {
                buf[bit / 8] |= static_cast<u8>(1u << (bit % 8));
            }
            bit++;
        }
    }
    // A number as the dictionary reader assembles it: the groups it has in
    // each byte, earlier groups more significant, each LSB first.
    void put_number(u32 value, int width) {
        // Five bits starting at bit 6 split into groups of 2 and 3: 22 (10110) puts 10 into the
        // first byte and 110 into the next. Where the number fits in the current byte, the result
        // equals put.
        std::vector<int> groups;
        u32 at = bit;
        int left = width;
        while (left > 0) {
            const int take = std::min<int>(8 - static_cast<int>(at % 8), left);
            groups.push_back(take);
            at += take;
            left -= take;
        }
        int remaining = width;
        for (int g : groups) {
            remaining -= g;
            put((value >> remaining) & ((1u << g) - 1), g);
        }
    }
    // Moves to the end of the last byte begun, leaving the skipped bits zero; on a byte boundary
    // it changes nothing.
    void align() {
        bit = static_cast<u32>(buf.size()) * 8;
    }
};

// A one bit and an index make a reference. A zero bit starts a literal, whose length class follows
// as a row of ones ended by a zero, hence constants such as 0b011 written lowest bit first.
// Lengths 3 to 10 then add three bits, and longer ones eight. The entry must fit in
// bits_per_index, as higher bits are dropped.
void put_dict_string(bit_writer &w, const std::vector<dict_item> &items, int bits_per_index) {
    for (const auto &it : items) {
        if (it.reference) {
            w.put(1, 1);
            w.put_number(static_cast<u32>(it.entry), bits_per_index);
            continue;
        }
        const std::size_t n = it.literal.size();
        w.put(0, 1);
        if (n == 0) {
            w.put(0, 1);
        } else if (n == 1) {
            w.put(0b01, 2);
        } else if (n == 2) {
            w.put(0b011, 3);
        } else if (n <= 10) {
            w.put(0b0111, 4);
            w.put_number(static_cast<u32>(n - 3), 3);
        } else {
            // Eight bits hold n - 11, so 11 + 255 = 266 is the longest run; a run of 20 stores 9.
            if (n > 266) {
                throw std::runtime_error("literal run too long");
            }
            w.put(0b1111, 4);
            w.put_number(static_cast<u32>(n - 11), 8);
        }
        for (u8 byte : it.literal) {
            w.put(byte, 8);
        }
    }
}

// The flag is the reverse of put_dict_string: zero means a reference. Index and lengths are
// written plainly, lowest bit first, even across a byte boundary.
void put_calypso_string(bit_writer &w, const std::vector<dict_item> &items, int bits_per_index) {
    for (const auto &it : items) {
        if (it.reference) {
            w.put(0, 1);
            w.put(static_cast<u32>(it.entry), bits_per_index);
            continue;
        }
        const bytes &l = it.literal;
        if (l.size() == 1) {
            w.put(0b01, 2);
            w.put(l[0], 8);
        } else if (l.size() == 2) {
            w.put(0b011, 3);
            w.put(static_cast<u32>(l[0] | (l[1] << 8)), 16);
        } else if (l.size() >= 3 && l.size() <= 10) {
            w.put(0b0111, 4);
            w.put(static_cast<u32>(l.size() - 3), 3);
            for (u8 b : l) {
                w.put(b, 8);
            }
        } else {
            // The length is stored as it is, without taking 11 off, so the limit is 255. An empty
            // literal also comes here and is written with length 0.
            if (l.size() > 255) {
                throw std::runtime_error("literal run too long");
            }
            w.put(0b1111, 4);
            w.put(static_cast<u32>(l.size()), 8);
            for (u8 b : l) {
                w.put(b, 8);
            }
        }
    }
}

} // namespace

// Text starts at an even offset within the resource, with 0xAB as the filler: three raw bytes and
// then "A" decode to six bytes, the fourth being 0xAB. Empty text adds no filler.
bytes expected_runs(const std::vector<rsc_run> &runs) {
    bytes out;
    for (const auto &r : runs) {
        if (r.unicode) {
            if (r.text.empty()) {
                continue;
            }
            if (out.size() & 1) {
                out.push_back(0xAB);
            }
            for (char16_t c : r.text) {
                out.push_back(static_cast<u8>(c));
                out.push_back(static_cast<u8>(c >> 8));
            }
        } else {
            out.insert(out.end(), r.raw.begin(), r.raw.end());
        }
    }
    return out;
}

bytes build_rsc_4a6b(const rsc_4a6b_spec &plan) {
    std::vector<bytes> payloads;
    std::vector<bool> unicode;
    std::size_t largest = 0;
    // The signature becomes resource 0, so it takes a place in the bitmap and index and moves the
    // plan's resources up by one.
    if (plan.signature) {
        bytes sig;
        append_u32(sig, 4);
        append_u32(sig, plan.id_base | 1);
        payloads.push_back(sig);
        unicode.push_back(false);
        largest = 8;
    }
    for (const auto &r : plan.resources) {
        if (r.runs.empty()) {
            payloads.push_back(r.raw);
            unicode.push_back(false);
            largest = std::max(largest, r.raw.size());
        } else {
            payloads.push_back(encode_runs(r.runs));
            unicode.push_back(true);
            // Both forms are measured because the encoded one can be the longer: a single raw run
            // of 3 bytes takes 4 with its length byte.
            largest = std::max({largest, expected_runs(r.runs).size(), payloads.back().size()});
        }
    }
    bytes b(16, 0);
    put_u32(b, 0, 0x101F4A6B);
    put_u32(b, 4, plan.uid2);
    put_u32(b, 8, plan.uid3);
    put_uid_checksum(b);
    b.push_back(0);
    append_u16(b, static_cast<u16>(largest));
    // One bit per payload, lowest first, rounded up to bytes: nine payloads need two. The bitmap
    // starts at offset 19, after the UIDs, a byte and the largest size.
    bytes bitmap((payloads.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < unicode.size(); i++) {
        if (unicode[i]) {
            bitmap[i / 8] |= static_cast<u8>(1u << (i % 8));
        }
    }
    b.insert(b.end(), bitmap.begin(), bitmap.end());
    std::vector<u16> index;
    for (const auto &p : payloads) {
        // Entries are 16-bit offsets from the start of the file, so the file has to stay below 64
        // KiB.
        index.push_back(static_cast<u16>(b.size()));
        b.insert(b.end(), p.begin(), p.end());
    }
    const u16 index_at = static_cast<u16>(b.size());
    for (u16 i : index) {
        append_u16(b, i);
    }
    // The closing word does double duty: it marks the end of the last resource, and a reader finds
    // the index through it at the end of the file.
    append_u16(b, index_at);
    return b;
}

// Packs the dictionary and the resources into one bit stream that begins at file offset 19. The
// positions in both indexes are ends, counted in bits from the start of that stream; a string
// starts where the one before it stops. At 16 bits each they limit the stream to 8 KiB.
bytes build_rsc_5010(const rsc_5010_spec &plan) {
    const std::size_t n = plan.resources.size() + (plan.bitmap_as_resource0 ? 1 : 0);
    bit_writer w;
    w.put(static_cast<u32>(plan.dictionary.size()), 16);
    bytes bitmap((plan.resources.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < plan.unicode.size(); i++) {
        if (plan.unicode[i]) {
            bitmap[i / 8] |= static_cast<u8>(1u << (i % 8));
        }
    }
    if (!plan.bitmap_as_resource0) {
        const bytes table_bitmap((n + 7) / 8, 0);
        for (std::size_t i = 0; i < table_bitmap.size(); i++) {
            w.put(i < bitmap.size() ? bitmap[i] : 0, 8);
        }
    }
    // Whole bytes have been written so far, so the buffer size is the index's exact offset and
    // put_u16 can patch it later.
    const u32 dict_index_at = static_cast<u32>(w.buf.size());
    for (std::size_t j = 0; j < plan.dictionary.size(); j++) {
        w.put(0, 16); // patched below
    }
    std::vector<u16> dict_ends;
    for (const auto &entry : plan.dictionary) {
        put_dict_string(w, entry, plan.bits_per_index);
        dict_ends.push_back(static_cast<u16>(w.bit));
    }
    for (std::size_t j = 0; j < dict_ends.size(); j++) {
        put_u16(w.buf, dict_index_at + 2 * j, dict_ends[j]);
    }
    // Dictionary strings follow each other without gaps, but the first resource starts on a byte
    // boundary.
    w.align();
    std::vector<u16> res_ends;
    if (plan.bitmap_as_resource0) {
        // Here the bitmap is itself a literal string in front of the resources. Its bits still
        // number the plan's resources from zero.
        std::vector<dict_item> items{{false, 0, bitmap}};
        put_dict_string(w, items, plan.bits_per_index);
        res_ends.push_back(static_cast<u16>(w.bit));
    }
    for (const auto &res : plan.resources) {
        put_dict_string(w, res, plan.bits_per_index);
        res_ends.push_back(static_cast<u16>(w.bit));
    }
    // Keeps back() below valid when there are no resources.
    if (res_ends.empty()) {
        res_ends.push_back(static_cast<u16>(w.bit));
    }
    const u16 total_bits = res_ends.back();
    w.buf.resize((total_bits + 7u) / 8);

    bytes b(16, 0);
    put_u32(b, 0, 0x101F5010);
    put_u32(b, 4, plan.uid2);
    put_u32(b, 8, plan.uid3);
    put_uid_checksum(b);
    // The low three bits hold the index width less 3, so widths from 3 to 10 can be stored; 6 is
    // written as 3.
    b.push_back(static_cast<u8>((plan.bitmap_as_resource0 ? 0x20 : 0) | ((plan.bits_per_index - 3) & 7)));
    append_u16(b, 0x400);
    b.insert(b.end(), w.buf.begin(), w.buf.end());
    for (u16 e : res_ends) {
        append_u16(b, e);
    }
    return b;
}

// The index has one entry more than there are resources, the last being the end of the data, so
// each length is the difference of two neighbours.
bytes build_rsc_plain(const rsc_plain_spec &plan) {
    bytes b(4, 0);
    std::vector<u16> index;
    for (const auto &r : plan.resources) {
        index.push_back(static_cast<u16>(b.size()));
        b.insert(b.end(), r.begin(), r.end());
    }
    index.push_back(static_cast<u16>(b.size()));
    const u16 index_at = static_cast<u16>(b.size());
    for (u16 i : index) {
        append_u16(b, i);
    }
    put_u16(b, 0, index_at);
    // The index size in bytes is even, which leaves the lowest bit free for the flag: two
    // resources give 6, or 7 with the flag.
    put_u16(b, 2, static_cast<u16>(2 * index.size() + (plan.flag_bit ? 1 : 0)));
    return b;
}

// Dictionary and resources go into separate bit streams, each with positions counted from its own
// start. Both position tables begin with 0 and so have one entry more than there are strings.
bytes build_rsc_calypso(const rsc_calypso_spec &plan) {
    const std::size_t e = plan.dictionary.size();
    // The dictionary size is stored as its distance from the full index range: 20 entries with
    // 5-bit indexes give 12. The result must fit in one byte.
    const u32 k = (1u << plan.bits_per_index) - static_cast<u32>(e);
    bit_writer dict;
    std::vector<u16> dict_pos{0};
    for (const auto &entry : plan.dictionary) {
        put_calypso_string(dict, entry, plan.bits_per_index);
        dict_pos.push_back(static_cast<u16>(dict.bit));
    }
    dict.buf.resize((dict.bit + 7) / 8);
    bit_writer res;
    std::vector<u16> res_pos{0};
    for (const auto &r : plan.resources) {
        put_calypso_string(res, r, plan.bits_per_index);
        res_pos.push_back(static_cast<u16>(res.bit));
    }
    res.buf.resize((res.bit + 7) / 8);

    bytes b;
    append_u16(b, 4);
    append_u16(b, static_cast<u16>(plan.resources.size()));
    b.push_back(0);
    b.push_back(static_cast<u8>(k));
    append_u16(b, 0); // index offset, below
    append_u16(b, 0x200);
    b.push_back(static_cast<u8>(plan.bits_per_index));
    for (u16 p : dict_pos) {
        append_u16(b, p);
    }
    b.insert(b.end(), dict.buf.begin(), dict.buf.end());
    // Known once the dictionary is in: 11 header bytes, its position table and its packed strings.
    // The resource bits follow straight after the table written here.
    put_u16(b, 6, static_cast<u16>(b.size()));
    for (u16 p : res_pos) {
        append_u16(b, p);
    }
    b.insert(b.end(), res.buf.begin(), res.buf.end());
    return b;
}

} // namespace tavrin::test
