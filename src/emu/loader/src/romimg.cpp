/*
 * Reads the header and export table of an executable image stored in ROM format. The header comes
 * from the stream, in a layout chosen by the system version; each export address comes from mapped
 * guest memory if possible and otherwise from the stream. That fallback uses absolute offsets, so
 * the image must begin at the stream's start.
 */
#include <loader/romimg.h>

#include <common/buffer.h>
#include <common/byte_reader.h>
#include <common/log.h>
#include <mem/mem.h>

namespace tavrin::loader {

namespace {

// The 15 words of 4 bytes that come first in both layouts.
constexpr u64 short_header_size = 60;
// The ROM's global mapping.
constexpr s32 global_asid = -1;
// Ordinals are 16-bit: no table can usefully be longer.
constexpr s32 max_exports = 0xFFFF;

// A word counts as mapped only when all four of its bytes are: the ROM may end
// inside it.
bool read_mapped_word(memory_system *mem, u32 addr, u32 &value) {
    if (!mem) {
        return false;
    }
    u8 bytes[4];
    for (u32 i = 0; i < 4; i++) {
        const auto *p = static_cast<const u8 *>(mem->get_real_pointer(addr + i, global_asid));
        // The second test catches addresses that wrap: 0xFFFFFFFE + 2 is 0, which is not the next
        // byte of the word.
        if (!p || addr + i < addr) {
            return false;
        }
        bytes[i] = *p;
    }
    value = common::load_le<u32>(bytes);
    return true;
}

} // namespace

u32 rom_image_header_size(epocver ver) {
    return ver >= epocver::epoc81b ? 120 : 100;
}

// `mem` may be null: every export is then read from the stream. A header that is cut short gives
// nullopt.
std::optional<romimg> parse_romimg(common::ro_stream *stream, memory_system *mem, epocver ver,
                                   bool header_only_if_short) {
    if (!stream) {
        return std::nullopt;
    }
    romimg img;
    auto &h = img.header;
    u8 head[short_header_size];
    if (stream->read(head, sizeof(head)) != sizeof(head)) {
        return std::nullopt;
    }
    u32 words[15];
    for (int i = 0; i < 15; i++) {
        words[i] = common::load_le<u32>(head + 4 * i);
    }
    h.uid1 = words[0];
    h.uid2 = words[1];
    h.uid3 = words[2];
    h.uid_checksum = words[3];
    h.entry_point = words[4];
    h.code_address = words[5];
    h.data_address = words[6];
    h.code_size = words[7];
    h.text_size = words[8];
    h.data_size = words[9];
    h.bss_size = words[10];
    for (int i = 0; i < 4; i++) {
        h.words_44[i] = words[11 + i];
    }
    // The stream ended right after the common words. The caller gets those, with no exports.
    if (stream->left() == 0 && header_only_if_short) {
        return img;
    }

    common::byte_reader reader(*stream);
    if (!reader.read(h.export_dir_count) || !reader.read(h.export_dir)) {
        return std::nullopt;
    }
    if (ver >= epocver::epoc81b) {
        if (!reader.read(h.security_info)) {
            return std::nullopt;
        }
    } else if (!reader.read(h.first_gen_words)) {
        return std::nullopt;
    }
    if (!reader.read(h.tail)) {
        return std::nullopt;
    }

    const u32 header_size = rom_image_header_size(ver);
    s32 count = h.export_dir_count;
    // Only the local count is cut; the header keeps the claimed one. A negative count reads no
    // exports.
    if (count > max_exports) {
        LOG_ERROR(loader, "ROM image claims {} exports, only the first {} are read", count, max_exports);
        count = max_exports;
    }
    for (s32 i = 0; i < count; i++) {
        const u32 addr = h.export_dir + 4u * static_cast<u32>(i);
        u32 entry = 0;
        if (!read_mapped_word(mem, addr, entry)) {
            const u64 back = stream->tell();
            // The code follows the header in the stream. With code at 0xF8001000 and a 120-byte
            // header, address 0xF8001010 is at offset 16 + 120 = 136. The subtraction is done in
            // 32 bits, so an address below the code becomes a large offset, not a negative one.
            const u64 offset = static_cast<u64>(static_cast<u32>(addr - h.code_address)) + header_size;
            stream->seek(static_cast<s64>(offset), common::seek_where::beg);
            if (!reader.read(entry)) {
                // A zero takes the place of an unreadable entry, so the entries after it keep
                // their index.
                entry = 0;
            }
            stream->seek(static_cast<s64>(back), common::seek_where::beg);
        }
        img.exports.push_back(entry);
    }
    return img;
}

} // namespace tavrin::loader
