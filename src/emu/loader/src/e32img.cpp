#include <loader/e32img.h>

#include <common/buffer.h>
#include <common/byte_reader.h>
#include <common/bytepair.h>
#include <common/crypt.h>
#include <common/deflate.h>
#include <common/log.h>

#include <algorithm>
#include <limits>

namespace tavrin::loader {

namespace {

constexpr u32 first_gen_cpu_a = 0x1000;
constexpr u32 first_gen_cpu_b = 0x2000;
// Far above any phone executable; a header asking for more is hostile.
constexpr u64 max_image_size = 64ull * 1024 * 1024;
// The deflate bit reader counts bits in 32 bits.
constexpr u64 max_compressed_body = (static_cast<u64>(std::numeric_limits<s32>::max()) + 1) / 8 - 1;

u32 format_of(u32 flags) {
    return (flags >> 24) & 0xF;
}

bool spans_past(const char *what, u64 offset, u64 span, u64 image_size) {
    if (offset + span > image_size) {
        LOG_ERROR(loader, "E32Image is corrupt: {} at {} spans {} bytes, past the {}-byte image", what, offset, span,
                  image_size);
        return true;
    }
    return false;
}

void read_imports(e32img &img) {
    const auto &h = img.header;
    common::ro_buf_stream stream(img.data.data(), img.data.size());
    common::byte_reader reader(stream);
    reader.seek(h.import_offset);
    reader.read(img.import_section_size);
    img.import_blocks.resize(h.dll_ref_table_count);
    for (auto &block : img.import_blocks) {
        if (stream.left() == 0 || !reader.read(block.dll_name_offset)) {
            break;
        }
        if (stream.left() == 0 || !reader.read(block.number_of_imports)) {
            break;
        }
        if (block.number_of_imports < 1) {
            continue;
        }
        const u64 name_at = static_cast<u64>(h.import_offset) + block.dll_name_offset;
        for (u64 i = name_at; i < img.data.size() && img.data[i] != 0; i++) {
            block.dll_name.push_back(static_cast<char>(img.data[i]));
        }
        const u64 wanted = 4ull * static_cast<u64>(block.number_of_imports);
        if (stream.left() < wanted) {
            break;
        }
        reader.read(block.imports, static_cast<u64>(block.number_of_imports));
    }
}

bool decompress_body(common::ro_stream *stream, e32img &img, u64 file_size) {
    const auto &h = img.header;
    const u64 body_start = h.code_offset + (img.epoc_ver < epocver::epoc81b ? 4u : 0u);
    u8 *body = img.data.data() + h.code_offset;

    if (h.compression_type == e32img_compression_bytepair) {
        // The byte-pair body always starts right at the code offset.
        const u64 length = std::min<u64>(file_size > h.code_offset ? file_size - h.code_offset : 0, max_image_size * 2);
        std::vector<u8> packed(length);
        stream->seek(h.code_offset, common::seek_where::beg);
        if (stream->read(packed.data(), length) < length) {
            LOG_ERROR(loader, "File reading improperly");
        }
        common::ro_buf_stream packed_stream(packed.data(), packed.size());
        common::ibytepair_stream pages(&packed_stream);
        // Each block must fill its room: a short one would leave zeros that
        // look like code or data.
        const auto read_block = [&](const char *what, u8 *dest, u32 room) {
            const s32 got = pages.read_pages(reinterpret_cast<char *>(dest), room);
            if (got < 0) {
                LOG_ERROR(loader, "E32Image is corrupt: the byte-pair {} block cannot be read whole", what);
                return false;
            }
            if (static_cast<u32>(got) != room) {
                LOG_ERROR(loader, "E32Image is corrupt: the byte-pair {} block yields {} of its {} bytes", what, got,
                          room);
                return false;
            }
            return true;
        };
        const u32 code_room = std::min(h.code_size, img.uncompressed_size);
        if (!read_block("code", body, code_room)) {
            return false;
        }
        const u32 data_room = img.uncompressed_size - code_room;
        return data_room == 0 || read_block("data", body + code_room, data_room);
    }

    if (h.compression_type == e32img_compression_deflate) {
        const u64 length = std::min<u64>(file_size > body_start ? file_size - body_start : 0, max_compressed_body);
        std::vector<u8> packed(length);
        stream->seek(static_cast<s64>(body_start), common::seek_where::beg);
        if (stream->read(packed.data(), length) < length) {
            LOG_ERROR(loader, "File reading improperly");
        }
        flate::bit_input input(packed.data(), static_cast<s32>(length * 8));
        flate::inflater inflater(input);
        if (!inflater.init()) {
            LOG_ERROR(loader, "E32Image is corrupt: the deflate body's code tables cannot be decoded");
            return false;
        }
        const u32 got = inflater.read(body, img.uncompressed_size);
        if (inflater.corrupt()) {
            LOG_ERROR(loader, "E32Image is corrupt: the deflate body holds an invalid code after {} of {} bytes", got,
                      img.uncompressed_size);
            return false;
        }
        if (inflater.read_past_end() || got != img.uncompressed_size) {
            LOG_ERROR(loader, "E32Image is corrupt: the deflate body ends before {} bytes were decoded",
                      img.uncompressed_size);
            return false;
        }
        return true;
    }

    // Unknown compression: the body stays zero.
    return true;
}

} // namespace

bool is_e32img(common::ro_stream *stream, u32 *uids) {
    if (!stream) {
        return false;
    }
    common::byte_reader reader(*stream);
    u32 words[5] = {};
    for (u32 &w : words) {
        reader.read(w);
    }
    if (uids) {
        std::copy(words, words + 3, uids);
    }
    stream->seek(0, common::seek_where::beg);
    return words[4] == e32img_signature;
}

s32 parse_e32img_header(common::ro_stream *stream, e32img_header &header, e32img_header_extended &header_extended,
                        u32 &uncompressed_size, epocver &epoc_ver) {
    if (!stream) {
        return -6;
    }
    common::byte_reader reader(*stream);
    reader.seek(0);
    reader.read(header.uid1);
    reader.read(header.uid2);
    reader.read(header.uid3);
    reader.read(header.uid_checksum);
    reader.read(header.signature);
    if (header.signature != e32img_signature) {
        return -20;
    }
    const u32 uids[3] = {header.uid1, header.uid2, header.uid3};
    if (crypt::calculate_checked_uid_checksum(uids) != header.uid_checksum) {
        // The signature says E32 image: a wrong checksum is damage, not another kind of file.
        LOG_ERROR(loader, "E32Image is corrupt: UID checksum 0x{:08X} does not match its UIDs (0x{:08X})",
                  header.uid_checksum, crypt::calculate_checked_uid_checksum(uids));
        return -20;
    }

    // The nineteen words from the flags to the data relocations, the same
    // in both layouts.
    u32 *const layout_words[] = {&header.flags,
                                 &header.code_size,
                                 &header.data_size,
                                 &header.heap_size_min,
                                 &header.heap_size_max,
                                 &header.stack_size,
                                 &header.bss_size,
                                 &header.entry_point,
                                 &header.code_base,
                                 &header.data_base,
                                 &header.dll_ref_table_count,
                                 &header.export_dir_offset,
                                 &header.export_dir_count,
                                 &header.text_size,
                                 &header.code_offset,
                                 &header.data_offset,
                                 &header.import_offset,
                                 &header.code_reloc_offset,
                                 &header.data_reloc_offset};

    u32 word20 = 0;
    reader.read(word20);
    if (word20 == first_gen_cpu_a || word20 == first_gen_cpu_b) {
        header.cpu = static_cast<u16>(word20);
        epoc_ver = epocver::epoc6;
        u32 skipped = 0;
        reader.read(skipped);
        reader.read(header.compression_type);
        reader.read(header.major);
        reader.read(header.minor);
        reader.read(header.build);
        reader.read(skipped);
        reader.read(skipped);
        for (u32 *f : layout_words) {
            reader.read(*f);
        }
        u32 priority = header.priority;
        reader.read(priority);
        header.priority = static_cast<u16>(priority);
        if (format_of(header.flags) == 0) {
            header.compression_type = 0;
        }
    } else {
        epoc_ver = epocver::epoc94;
        reader.seek(20);
        reader.read(header.header_crc);
        reader.read(header.module_version);
        reader.read(header.compression_type);
        reader.read(header.major);
        reader.read(header.minor);
        reader.read(header.build);
        reader.read(header.time_lo);
        reader.read(header.time_hi);
        for (u32 *f : layout_words) {
            reader.read(*f);
        }
        reader.read(header.priority);
        reader.read(header.cpu);
    }

    const u32 format = format_of(header.flags);
    if (format == 0) {
        return 0;
    }
    reader.read(uncompressed_size);
    if (format != 2) {
        return 0;
    }
    reader.read(header_extended.security_info);
    reader.read(header_extended.exception_descriptor);
    reader.read(header_extended.spare);
    reader.read(header_extended.export_desc_size);
    reader.read(header_extended.export_desc_type);
    reader.read(header_extended.export_desc);
    return 0;
}

void read_relocations(common::ro_stream *stream, e32_reloc_section &section, u32 offset) {
    if (!stream || offset == 0) {
        return;
    }
    common::byte_reader reader(*stream);
    reader.seek(offset);
    if (!reader.read(section.size) || !reader.read(section.num_relocs)) {
        return;
    }
    if (section.size <= 8) {
        section.num_relocs = 0;
        return;
    }
    u64 counted = 0;
    while (counted < section.num_relocs) {
        e32_reloc_entry entry;
        if (!reader.read(entry.base) || !reader.read(entry.size)) {
            break;
        }
        if (entry.size < 8 || (entry.size & 1) || stream->left() < entry.size - 8) {
            break;
        }
        reader.read(entry.rels_info, (entry.size - 8) / 2);
        u64 count = entry.rels_info.size();
        if (count != 0 && entry.rels_info.back() == 0) {
            count--;
        }
        counted += count;
        section.entries.push_back(std::move(entry));
    }
}

std::optional<e32img> parse_e32img(common::ro_stream *stream, bool read_reloc) {
    if (!stream) {
        return std::nullopt;
    }
    const u64 file_size = stream->size();
    e32img img;
    if (parse_e32img_header(stream, img.header, img.header_extended, img.uncompressed_size, img.epoc_ver) != 0) {
        return std::nullopt;
    }
    auto &h = img.header;
    img.has_extended_header = format_of(h.flags) != 0;

    if (h.compression_type != 0) {
        // Checked before anything is allocated for the body.
        if (img.uncompressed_size > max_image_size) {
            LOG_ERROR(loader, "E32Image is corrupt: uncompressed size {} is above the {}-byte limit",
                      img.uncompressed_size, max_image_size);
            return std::nullopt;
        }
        if (h.code_offset > file_size) {
            LOG_ERROR(loader, "E32Image is corrupt: code offset {} lies past the {}-byte file", h.code_offset,
                      file_size);
            return std::nullopt;
        }
        if (h.code_size > img.uncompressed_size) {
            LOG_ERROR(loader, "E32Image is corrupt: code section ({}) is larger than the uncompressed body ({})",
                      h.code_size, img.uncompressed_size);
            return std::nullopt;
        }
        img.data.assign(static_cast<std::size_t>(h.code_offset) + img.uncompressed_size, 0);
        stream->seek(0, common::seek_where::beg);
        stream->read(img.data.data(), h.code_offset);
        if (!decompress_body(stream, img, file_size)) {
            return std::nullopt;
        }
    } else {
        if (file_size > max_image_size) {
            LOG_ERROR(loader, "E32Image is corrupt: the {}-byte file is above the {}-byte limit", file_size,
                      max_image_size);
            return std::nullopt;
        }
        img.uncompressed_size = static_cast<u32>(file_size);
        img.data.assign(static_cast<std::size_t>(file_size), 0);
        stream->seek(0, common::seek_where::beg);
        stream->read(img.data.data(), file_size);
    }

    const u64 image_size = img.data.size();
    if (h.text_size > h.code_size) {
        LOG_ERROR(loader, "E32Image is corrupt: text section ({}) is larger than the code section ({})", h.text_size,
                  h.code_size);
        return std::nullopt;
    }
    if (spans_past("code", h.code_offset, h.code_size, image_size)) {
        return std::nullopt;
    }
    if (h.data_size != 0 && spans_past("data", h.data_offset, h.data_size, image_size)) {
        return std::nullopt;
    }
    if (h.export_dir_offset != 0 &&
        spans_past("export directory", h.export_dir_offset, 4ull * h.export_dir_count, image_size)) {
        return std::nullopt;
    }
    if (h.dll_ref_table_count != 0 && spans_past("import section", h.import_offset, 4, image_size)) {
        return std::nullopt;
    }
    // Each block takes at least its two words; a count that cannot fit would
    // only size a huge empty list.
    if (h.dll_ref_table_count != 0 &&
        spans_past("import blocks", h.import_offset + 4ull, 8ull * h.dll_ref_table_count, image_size)) {
        return std::nullopt;
    }
    if (h.code_reloc_offset != 0 && spans_past("code relocations", h.code_reloc_offset, 8, image_size)) {
        return std::nullopt;
    }
    if (h.data_reloc_offset != 0 && spans_past("data relocations", h.data_reloc_offset, 8, image_size)) {
        return std::nullopt;
    }

    if (h.export_dir_offset != 0 && h.export_dir_count != 0) {
        common::ro_buf_stream exports(img.data.data(), img.data.size());
        common::byte_reader(exports).read_at(h.export_dir_offset, img.exports, h.export_dir_count);
    }

    read_imports(img);

    if (read_reloc) {
        common::ro_buf_stream relocs(img.data.data(), img.data.size());
        read_relocations(&relocs, img.code_reloc_section, h.code_reloc_offset);
        read_relocations(&relocs, img.data_reloc_section, h.data_reloc_offset);
    }
    return img;
}

} // namespace tavrin::loader
