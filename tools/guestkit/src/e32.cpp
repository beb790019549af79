#include <guestkit/e32.h>
#include <guestkit/output.h>

#include <common/crypt.h>

#include <support/bytepair_encoder.h>
#include <support/deflate_encoder.h>

#include <algorithm>
#include <map>

namespace tavrin::guestkit {

std::string fmt_hex(u32 v);

namespace {

constexpr u32 max_u32 = 0xFFFFFFFFu;

u32 checked_u32(u64 v, const char *what) {
    if (v > max_u32) {
        throw refusal(std::string(what) + " does not fit in 32 bits");
    }
    return static_cast<u32>(v);
}

void pad4(std::vector<u8> &v) { v.resize((v.size() + 3) & ~std::size_t{3}, 0); }

reloc_kind kind_of(u32 value, const elf_program &elf, bool inferred) {
    const u64 code_end = static_cast<u64>(elf.code_base) + elf.code.size();
    const u64 data_end = static_cast<u64>(elf.data_base) + elf.data.size() + elf.bss_size;
    const bool in_code = value >= elf.code_base && value <= code_end;
    const bool in_data = value >= elf.data_base && value <= data_end && data_end > elf.data_base;
    if (!in_code && !in_data) {
        throw refusal("relocated word 0x" + fmt_hex(value) + " points into neither code nor data");
    }
    if (inferred) {
        return reloc_kind::inferred;
    }
    return in_code ? reloc_kind::code : reloc_kind::data;
}

} // namespace

std::vector<u8> relocation_section(const std::vector<e32_reloc> &relocs, bool odd_first_block) {
    std::map<u32, std::vector<u16>> pages;
    for (const auto &r : relocs) {
        pages[r.offset & ~0xFFFu].push_back(static_cast<u16>((static_cast<u16>(r.kind) << 12) | (r.offset & 0xFFF)));
    }
    std::vector<u8> out(8, 0);
    bool first = true;
    for (auto &[base, entries] : pages) {
        std::sort(entries.begin(), entries.end(), [](u16 a, u16 b) { return (a & 0xFFF) < (b & 0xFFF); });
        const bool pad = entries.size() % 2 != 0;
        u32 size = static_cast<u32>(8 + 2 * (entries.size() + (pad ? 1 : 0)));
        append_u32(out, base);
        append_u32(out, (first && odd_first_block) ? size - 1 : size);
        for (u16 e : entries) {
            append_u16(out, e);
        }
        if (pad) {
            append_u16(out, 0);
        }
        first = false;
    }
    put_u32(out, 0, checked_u32(out.size(), "relocation section"));
    put_u32(out, 4, static_cast<u32>(relocs.size()));
    return out;
}

e32_content content_from_elf(const elf_program &elf, const std::vector<std::string> &exports,
                             const std::vector<e32_import> &imports, bool inferred_relocs) {
    e32_content c;
    c.entry = elf.entry;
    c.code_base = elf.code_base;
    c.data_base = elf.data_base;
    c.code = elf.code;
    c.data = elf.data;
    c.bss_size = elf.bss_size;
    c.imports = imports;
    for (const auto &name : exports) {
        auto it = elf.symbols.find(name);
        if (it == elf.symbols.end()) {
            throw refusal("exported symbol '" + name + "' is not in the program");
        }
        c.exports.push_back(it->second);
    }
    for (const auto &r : elf.code_relocs) {
        c.code_relocs.push_back({r.offset, kind_of(r.value, elf, inferred_relocs)});
    }
    for (const auto &r : elf.data_relocs) {
        c.data_relocs.push_back({r.offset, kind_of(r.value, elf, inferred_relocs)});
    }
    return c;
}

e32_import parse_import(const std::string &arg) {
    const auto eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
        throw refusal("import '" + arg + "' is not dll=ordinal[,ordinal...]");
    }
    e32_import imp;
    imp.dll = arg.substr(0, eq);
    std::string rest = arg.substr(eq + 1);
    std::size_t pos = 0;
    while (pos <= rest.size()) {
        const auto comma = rest.find(',', pos);
        const std::string item = rest.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        const u32 ord = parse_u32(item);
        if (ord == 0 || ord > 0xFFFF) {
            throw refusal("import ordinal " + item + " is not 1 to 65535");
        }
        imp.ordinals.push_back(static_cast<u16>(ord));
        if (comma == std::string::npos) {
            break;
        }
        pos = comma + 1;
    }
    return imp;
}

e32_file write_e32(const e32_content &content, const e32_options &options) {
    const bool first = options.layout == e32_layout::first;
    u32 format = first ? (options.body == e32_body::plain ? 0u : 1u) : options.format;
    if (format > 2) {
        throw refusal("header format " + std::to_string(format) + " is not 0, 1 or 2");
    }
    if (options.body != e32_body::plain && format == 0) {
        throw refusal("a compressed body needs the uncompressed size: header format 1 or 2");
    }
    for (const auto &imp : content.imports) {
        if (imp.dll.empty() || imp.dll.find('\0') != std::string::npos) {
            throw refusal("import DLL name is empty or holds a NUL");
        }
    }

    // Where the body starts. The first-generation deflate reader skips the
    // uncompressed-size word after the 124 header bytes; byte-pair readers
    // take the body at code_offset, so the word is part of the header there.
    u32 code_offset = 0;
    if (first) {
        code_offset = options.body == e32_body::bytepair ? 128 : 124;
    } else {
        code_offset = format == 0 ? 124 : format == 1 ? 128 : 156;
    }

    e32_file f;
    f.code_offset = code_offset;

    // Code section: text, import address table, export directory.
    std::vector<u8> code = content.code;
    pad4(code);
    const u64 text_size = code.size();
    u32 iat_count = 0;
    std::vector<std::vector<u32>> entries;
    for (const auto &imp : content.imports) {
        std::vector<u32> block;
        for (u16 ord : imp.ordinals) {
            const u32 slot = checked_u32(text_size + 4ull * iat_count, "import address table");
            append_u32(code, ord);
            block.push_back(first ? ord : slot);
            ++iat_count;
        }
        entries.push_back(std::move(block));
    }
    const u64 export_dir = code.size();
    for (u32 e : content.exports) {
        append_u32(code, first ? e - content.code_base : e);
    }

    std::vector<u8> body = code;
    const u64 data_offset = content.data.empty() ? 0 : code_offset + body.size();
    body.insert(body.end(), content.data.begin(), content.data.end());
    pad4(body);

    u64 import_offset = 0;
    if (!content.imports.empty()) {
        import_offset = code_offset + body.size();
        std::vector<u8> sec(4, 0);
        std::vector<std::size_t> name_slots;
        for (std::size_t i = 0; i < content.imports.size(); ++i) {
            name_slots.push_back(sec.size());
            append_u32(sec, 0);
            s32 count = static_cast<s32>(entries[i].size());
            append_u32(sec, static_cast<u32>(count));
            for (u32 e : entries[i]) {
                append_u32(sec, e);
            }
        }
        for (std::size_t i = 0; i < content.imports.size(); ++i) {
            put_u32(sec, name_slots[i], static_cast<u32>(sec.size()));
            sec.insert(sec.end(), content.imports[i].dll.begin(), content.imports[i].dll.end());
            sec.push_back(0);
        }
        pad4(sec);
        put_u32(sec, 0, checked_u32(sec.size(), "import section"));
        if (options.variant == e32_variant::import_count_large) {
            put_u32(sec, 8, 0x10000000u);
        }
        body.insert(body.end(), sec.begin(), sec.end());
    }

    u64 code_reloc_offset = 0, data_reloc_offset = 0;
    if (!content.code_relocs.empty()) {
        code_reloc_offset = code_offset + body.size();
        auto sec = relocation_section(content.code_relocs, options.variant == e32_variant::odd_reloc_block);
        body.insert(body.end(), sec.begin(), sec.end());
    }
    if (!content.data_relocs.empty()) {
        data_reloc_offset = code_offset + body.size();
        auto sec = relocation_section(content.data_relocs);
        body.insert(body.end(), sec.begin(), sec.end());
    }
    checked_u32(code_offset + body.size(), "image");
    for (const auto &r : content.code_relocs) {
        if (r.offset + 4ull > code.size()) {
            throw refusal("code relocation past the code section");
        }
    }
    for (const auto &r : content.data_relocs) {
        if (r.offset + 4ull > content.data.size()) {
            throw refusal("data relocation past the data section");
        }
    }

    // Header.
    std::vector<u8> h(code_offset, 0);
    const u32 uids[3] = {content.uid1, content.uid2, content.uid3};
    put_u32(h, 0, content.uid1);
    put_u32(h, 4, content.uid2);
    put_u32(h, 8, content.uid3);
    put_u32(h, 12, crypt::calculate_checked_uid_checksum(uids));
    put_u32(h, 16, 0x434F5045);
    const u32 compression = options.body == e32_body::deflate    ? e32_deflate
                            : options.body == e32_body::bytepair ? e32_bytepair
                                                                 : 0;
    if (first) {
        put_u32(h, 20, options.cpu ? options.cpu : 0x2000);
    } else {
        put_u32(h, 20, 0);          // header CRC, not checked
        put_u32(h, 24, 0x000A0000); // module version 10.0
    }
    put_u32(h, 28, compression);
    h[32] = 2;
    h[33] = 1;
    put_u16(h, 34, 0);
    // Time words stay zero: reruns give the same bytes.
    put_u32(h, 44, (options.dll ? 1u : 0u) | (format << 24));
    put_u32(h, 48, static_cast<u32>(code.size()));
    put_u32(h, 52, static_cast<u32>(content.data.size()));
    put_u32(h, 56, options.heap_min);
    put_u32(h, 60, options.heap_max);
    put_u32(h, 64, options.stack);
    put_u32(h, 68, content.bss_size);
    put_u32(h, 72, content.entry - content.code_base);
    put_u32(h, 76, content.code_base);
    put_u32(h, 80, content.data_base);
    put_u32(h, 84, static_cast<u32>(content.imports.size()));
    put_u32(h, 88, content.exports.empty() ? 0 : static_cast<u32>(code_offset + export_dir));
    put_u32(h, 92, static_cast<u32>(content.exports.size()));
    put_u32(h, 96, static_cast<u32>(text_size));
    put_u32(h, 100, code_offset);
    put_u32(h, 104, static_cast<u32>(data_offset));
    put_u32(h, 108, static_cast<u32>(import_offset));
    put_u32(h, 112, static_cast<u32>(code_reloc_offset));
    put_u32(h, 116, static_cast<u32>(data_reloc_offset));
    if (first) {
        put_u32(h, 120, options.priority);
    } else {
        put_u16(h, 120, options.priority);
        put_u16(h, 122, static_cast<u16>(options.cpu ? options.cpu : 0x2001));
    }
    const u32 uncompressed = static_cast<u32>(body.size());
    if (code_offset >= 128) {
        put_u32(h, 124, uncompressed);
    }
    if (format == 2) {
        std::array<u8, 16> sec = options.security_info;
        if (options.default_security_info) {
            sec.fill(0);
            for (int i = 0; i < 4; ++i) {
                sec[i] = static_cast<u8>(content.uid3 >> (8 * i));
            }
        }
        std::copy(sec.begin(), sec.end(), h.begin() + 128);
        put_u32(h, 144, options.exception_descriptor);
    }

    switch (options.variant) {
    case e32_variant::export_past_image:
        put_u32(h, 88, checked_u32(code_offset + body.size() + 16, "offset"));
        if (content.exports.empty()) {
            put_u32(h, 92, 1);
        }
        break;
    case e32_variant::import_past_image:
        put_u32(h, 108, checked_u32(code_offset + body.size() + 16, "offset"));
        if (content.imports.empty()) {
            put_u32(h, 84, 1);
        }
        break;
    case e32_variant::reloc_past_image:
        put_u32(h, 112, checked_u32(code_offset + body.size() + 4, "offset"));
        break;
    case e32_variant::text_too_large:
        put_u32(h, 96, static_cast<u32>(code.size() + 4));
        break;
    default:
        break;
    }

    f.image = h;
    f.image.insert(f.image.end(), body.begin(), body.end());
    f.text_size = static_cast<u32>(text_size);
    f.code_size = static_cast<u32>(code.size());
    f.export_dir_offset = get_u32(h, 88);
    f.import_offset = get_u32(h, 108);
    f.code_reloc_offset = get_u32(h, 112);
    f.data_reloc_offset = get_u32(h, 116);

    f.bytes = h;
    if (options.body == e32_body::plain) {
        f.bytes.insert(f.bytes.end(), body.begin(), body.end());
        f.boundaries = {0, code_offset};
        for (u64 o : {data_offset, import_offset, code_reloc_offset, data_reloc_offset}) {
            if (o) {
                f.boundaries.push_back(static_cast<u32>(o));
            }
        }
        f.boundaries.push_back(static_cast<u32>(f.bytes.size()));
    } else if (options.body == e32_body::deflate) {
        if (first) {
            append_u32(f.bytes, uncompressed);
        }
        const auto packed = test::symbian_deflate(body.data(), body.size());
        if (packed.empty() && !body.empty()) {
            throw refusal("deflate found no code for the body");
        }
        f.boundaries = {0, code_offset, static_cast<u32>(f.bytes.size())};
        f.bytes.insert(f.bytes.end(), packed.begin(), packed.end());
        f.boundaries.push_back(static_cast<u32>(f.bytes.size()));
    } else {
        test::bytepair_options bp;
        bp.max_tokens = options.bytepair_max_tokens;
        bp.allow_escapes = options.bytepair_escapes;
        const auto code_pages = test::bytepair_compress_image(body.data(), code.size(), bp);
        const auto rest_pages = test::bytepair_compress_image(body.data() + code.size(), body.size() - code.size(), bp);
        f.boundaries = {0, code_offset};
        f.bytes.insert(f.bytes.end(), code_pages.begin(), code_pages.end());
        f.boundaries.push_back(static_cast<u32>(f.bytes.size()));
        f.bytes.insert(f.bytes.end(), rest_pages.begin(), rest_pages.end());
        f.boundaries.push_back(static_cast<u32>(f.bytes.size()));
    }
    checked_u32(f.bytes.size(), "file");
    if (options.variant == e32_variant::cut) {
        if (std::find(f.boundaries.begin(), f.boundaries.end(), options.cut_at) == f.boundaries.end()) {
            throw refusal("cut at " + std::to_string(options.cut_at) + " is not a section boundary");
        }
        f.bytes.resize(options.cut_at);
    }
    return f;
}

std::string fmt_hex(u32 v) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (int i = 7; i >= 0; --i) {
        s += digits[(v >> (4 * i)) & 0xF];
    }
    return s;
}

} // namespace tavrin::guestkit
