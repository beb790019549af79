// Executables and their resources: E32 images, ROM images, resource files and application information.
#include "readers.h"

#include <loader/e32img.h>
#include <loader/rom.h>
#include <loader/rsc.h>
#include <services/applist/aif.h>

namespace tavrin::guestkit::readers {

namespace {

// Application information files: the resource form, or a stream store of
// the 8-bit or the Unicode kind (other stores are bitmaps and fonts).
constexpr u32 aif_unicode_store = 0x10003A38;

// Relocations of a section as the reader counts them: a last 0 entry of a
// block is padding.
u64 relocation_count(const loader::e32_reloc_section &section) {
    u64 count = 0;
    for (const auto &block : section.entries) {
        count += block.rels_info.size();
        if (!block.rels_info.empty() && block.rels_info.back() == 0) {
            count--;
        }
    }
    return count;
}

void list_rom_files(json_writer &j, const loader::rom_dir &dir, const std::string &prefix, u64 &count) {
    for (const auto &entry : dir.entries) {
        const std::string path = prefix + "\\" + common::ucs2_to_utf8(entry.name);
        if (entry.attrib & loader::rom_entry_attrib_directory) {
            // A directory the reader would not enter (a loop) has no tree.
            if (entry.dir) {
                list_rom_files(j, *entry.dir, path, count);
            }
            continue;
        }
        j.open('{').key("path").text(path).key("size").number(entry.size).key("address").number(entry.address_lin);
        j.close('}');
        count++;
    }
}

} // namespace

bool looks_e32(const std::vector<u8> &b) {
    return le32(b, 16) == loader::e32img_signature;
}

bool looks_uid_rsc(const std::vector<u8> &b) {
    const u32 uid1 = le32(b, 0);
    return uid1 == loader::rsc_uid_compressed_unicode || uid1 == loader::rsc_uid_dictionary;
}

bool looks_aif(const std::vector<u8> &b) {
    const u32 uid1 = le32(b, 0), uid2 = le32(b, 4);
    return b.size() >= 16 && (uid1 == aif_uid_resource_form ||
                                 (uid1 == aif_uid_stream_store &&
                                     (uid2 == aif_uid_narrow_store || uid2 == aif_unicode_store)));
}

// A ROM header: a page-aligned base, a size that holds the header, and a
// root directory list inside the image. The file may be cut short; the
// reader then says what is missing.
bool looks_rom(const std::vector<u8> &b) {
    constexpr u32 first_generation_header = 244;
    if (b.size() < first_generation_header) {
        return false;
    }
    const u64 base = le32(b, 140), size = le32(b, 144), root_list = le32(b, 148);
    return base != 0 && (base & 0xFFF) == 0 && size >= first_generation_header &&
           root_list >= base + first_generation_header && root_list + 4 <= base + size && (root_list & 3) == 0;
}

// The legacy layouts carry no UID: the tables have to account for the file.
bool looks_calypso(const std::vector<u8> &b) {
    if (b.size() < 13 || le16(b, 0) != 4) {
        return false;
    }
    const u32 n = le16(b, 2), k = b[5], index_offset = le16(b, 6), bits_per_index = b[10];
    if (bits_per_index == 0 || bits_per_index > 16 || (1u << bits_per_index) < k) {
        return false;
    }
    const u64 entries = (1u << bits_per_index) - k;
    const u64 data_at = index_offset + 2ull * (n + 1);
    if (index_offset < 13 + 2 * entries || data_at > b.size()) {
        return false;
    }
    const s32 first = static_cast<s16>(le16(b, index_offset)), last = static_cast<s16>(le16(b, data_at - 2));
    if (last < first) {
        return false;
    }
    const u64 end = data_at + (last - first + 7) / 8;
    return end <= b.size() && b.size() - end < 4;
}

bool looks_plain_legacy(const std::vector<u8> &b) {
    if (b.size() < 6) {
        return false;
    }
    const u32 index_offset = le16(b, 0), length = le16(b, 2) & ~1u;
    if (index_offset < 4 || length < 2 || index_offset + length != b.size()) {
        return false;
    }
    u16 previous = 4;
    for (u32 at = index_offset; at < b.size(); at += 2) {
        const u16 entry = le16(b, at);
        if (entry < previous || (at == index_offset && entry != 4)) {
            return false;
        }
        previous = entry;
    }
    return previous == index_offset;
}

inspection inspect_e32(const std::vector<u8> &bytes) {
    test::log_capture log;
    common::ro_buf_stream stream(bytes.data(), bytes.size());
    const auto img = loader::parse_e32img(&stream, true);
    if (!img) {
        // The header reader refuses with a result code alone.
        loader::e32img_header h;
        loader::e32img_header_extended x;
        u32 uncompressed = 0;
        epocver ver{};
        const s32 result = loader::parse_e32img_header(&stream, h, x, uncompressed, ver);
        const std::string fallback = result != 0 ? "E32 header refused with result " + std::to_string(result) +
                                                       " (wrong signature or UID checksum)"
                                                 : "E32 image refused";
        return refused("e32", last_error(log, fallback));
    }
    const auto &h = img->header;
    const bool first = img->epoc_ver < epocver::epoc81b;
    json_writer j;
    j.open('{').key("kind").text("e32");
    j.key("generation").text(first ? "first" : "second");
    const u32 uids[3] = {h.uid1, h.uid2, h.uid3};
    j.uids(uids);
    static const std::map<u32, std::string> compressions = {{0, "none"},
                                                            {loader::e32img_compression_deflate, "deflate"},
                                                            {loader::e32img_compression_bytepair, "bytepair"}};
    const auto comp = compressions.find(h.compression_type);
    j.key("compression").text(comp == compressions.end() ? "unknown" : comp->second);
    j.uid("compression_uid", h.compression_type);
    j.key("header_format").number((h.flags >> 24) & 0xF);
    j.key("entry_point").number(h.entry_point);
    j.key("code_base").number(h.code_base);
    j.key("data_base").number(h.data_base);
    j.key("code_size").number(h.code_size);
    j.key("text_size").number(h.text_size);
    j.key("data_size").number(h.data_size);
    j.key("bss_size").number(h.bss_size);
    j.key("uncompressed_size").number(img->uncompressed_size);

    // The library manager's reading of an import entry: an ordinal in the
    // first generation, else the code offset of a slot holding the ordinal.
    j.key("imports").open('[');
    for (const auto &block : img->import_blocks) {
        j.open('{').key("dll").latin1(block.dll_name).key("ordinals").open('[');
        for (const u32 entry : block.imports) {
            const u64 slot = static_cast<u64>(h.code_offset) + entry;
            if (first) {
                j.number(entry & 0xFFFF);
            } else if (entry + 4ull <= h.code_size && slot + 4 <= img->data.size()) {
                j.number(le32(img->data, slot) & 0xFFFF);
            } else {
                j.null();
            }
        }
        j.close(']').close('}');
    }
    j.close(']');
    j.key("export_count").number(static_cast<s64>(img->exports.size()));
    j.key("relocations").open('{');
    j.key("code").number(static_cast<s64>(relocation_count(img->code_reloc_section)));
    j.key("data").number(static_cast<s64>(relocation_count(img->data_reloc_section)));
    j.close('}');
    j.close('}');
    return {0, j.str()};
}

inspection inspect_rom(const std::vector<u8> &bytes) {
    test::log_capture log;
    common::ro_buf_stream stream(bytes.data(), bytes.size());
    const auto rom = loader::load_rom(stream);
    if (!rom) {
        return refused("rom", last_error(log, "ROM image refused"));
    }
    const auto &h = rom->header;
    json_writer j;
    j.open('{').key("kind").text("rom");
    j.key("base").number(h.rom_base).key("size").number(h.rom_size);
    j.key("first_generation").boolean(h.rom_base == loader::rom_base_first_generation);
    j.key("version").number(h.version);
    j.key("roots").number(static_cast<s64>(rom->root.root_dirs.size()));
    // The drive serves the first root; the others are other hardware variants.
    u64 count = 0;
    j.key("files").open('[');
    list_rom_files(j, rom->root.root_dirs.front().dir, "", count);
    j.close(']');
    j.key("entries").number(static_cast<s64>(count));
    j.close('}');
    return {0, j.str()};
}

inspection inspect_rsc(const std::vector<u8> &bytes) {
    test::log_capture log;
    common::ro_buf_stream stream(bytes.data(), bytes.size());
    loader::rsc_file file(&stream);
    if (!file.impl()) {
        file.get_total_resources(); // logs why there is no reader
        return refused("rsc", last_error(log, "resource file refused"));
    }
    auto *legacy = dynamic_cast<loader::rsc_file_legacy *>(file.impl());
    // The legacy reader answers whether its tables were read whole only to
    // its caller; a reader of its own asks again, so the one listed keeps
    // what its constructor made of the file.
    if (legacy && !loader::rsc_file_legacy(&stream).read_header(&stream)) {
        return refused("rsc", last_error(log, "legacy resource tables cannot be read whole"));
    }
    json_writer j;
    j.open('{').key("kind").text("rsc");
    int last_id = 0;
    if (legacy) {
        j.key("layout").text(legacy->layout == 2 ? "calypso" : "legacy");
        last_id = file.get_total_resources();
    } else {
        auto *m = static_cast<loader::rsc_file_morden *>(file.impl());
        j.key("layout").text(m->uid1 == loader::rsc_uid_dictionary ? "dictionary" : "uid");
        const u32 uids[3] = {m->uid1, m->uid2, m->uid3};
        j.uids(uids);
        // Ids the reader owns: a generated first resource adds one, a
        // bitmap stored as resource 0 takes one.
        while (m->own_res_id(last_id + 1)) {
            last_id++;
        }
    }
    j.key("resources").open('[');
    for (int id = 1; id <= last_id; id++) {
        j.open('{').key("id").number(id).key("length").number(static_cast<s64>(file.read(id).size())).close('}');
    }
    j.close(']');
    j.close('}');
    return {0, j.str()};
}

inspection inspect_aif(const std::vector<u8> &bytes) {
    test::log_capture log;
    common::ro_buf_stream stream(bytes.data(), bytes.size());
    apa_app_registry reg;
    aif_listing listing;
    // The caption kept is the one a phone set to English shows.
    if (!read_registeration_info_aif(stream, reg, drive_e, 1, &listing)) {
        const std::string uid3 = json_writer::hex(le32(bytes, 8));
        if (le32(bytes, 0) == aif_uid_stream_store && le32(bytes, 4) == aif_uid_narrow_store) {
            return refused("aif", "8-bit stream-store AIF (UID2 0x1000006a, uid3 " + uid3 + ") is not read");
        }
        return refused("aif", last_error(log, "the AIF reader refused the file (uid3 " + uid3 + ")"));
    }
    json_writer j;
    j.open('{').key("kind").text("aif");
    j.key("form").text(le32(bytes, 0) == aif_uid_resource_form ? "resource" : "stream_store");
    j.uid("uid3", le32(bytes, 8));
    j.uid("uid", reg.uid);
    j.key("captions").open('[');
    for (const auto &c : listing.captions) {
        j.open('{').key("language").number(c.language).key("text").text(common::ucs2_to_utf8(c.text)).close('}');
    }
    j.close(']');
    j.key("caption").text(common::ucs2_to_utf8(reg.caption));
    j.key("icons").number(listing.icons);
    const apa_capability &caps = reg.caps;
    j.key("capabilities").open('{');
    j.key("embeddability").number(caps.embeddability);
    j.key("supports_new_file").number(caps.supports_new_file);
    j.key("is_hidden").number(caps.is_hidden);
    j.key("launch_in_background").number(caps.launch_in_background);
    j.key("group_name").text(common::ucs2_to_utf8(caps.group_name));
    j.key("flags").number(caps.flags);
    j.close('}');
    j.close('}');
    return {0, j.str()};
}

} // namespace tavrin::guestkit::readers
