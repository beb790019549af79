// Messages to the font and bitmap server from a hostile client: bitmaps and
// fonts made, duplicated, resized, compressed and released over sessions
// that close, reset and load saved states between them. A ROM image holds
// two bitmap records whose server bitmaps exist from the start (as the
// window server makes them for a ROM address), with the server's first ids
// (1 and 2), so requests can name them. The ROM's bytes never change.
#include "host_drives.h"
#include "message_world.h"

#include <services/fbs/bitmap.h>
#include <services/fbs/fbs.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <span>
#include <vector>

using namespace tavrin;

namespace {

// Z: holds a font; the server reaches no other file.
msg_fuzz::drives host;

constexpr address rom_base = 0x80000000;
constexpr u32 rom_size = 0x1000;
constexpr u32 rom_records[] = {0x100, 0x200};
// Their server ids: the new server's first objects.
constexpr u32 rom_ids[] = {1, 2};
std::vector<u8> rom_bytes;

// A bitmap record with no pixels, and one of 4 x 4 at 16 bits whose pixels
// follow it.
std::vector<u8> rom_image() {
    std::vector<u8> bytes(rom_size, 0x11);
    for (u32 i = 0; i < 2; ++i) {
        epoc::bitwise_bitmap record{};
        record.uid = epoc::bitmap_uid;
        record.header.header_len = loader::sbm_header::size;
        record.header.bitmap_size = loader::sbm_header::size;
        if (i == 1) {
            record.header.width = 4;
            record.header.height = 4;
            record.header.bit_per_pixels = 16;
            record.header.bitmap_size += 32;
            record.byte_width = 8;
            record.data_offset = sizeof(record);
        }
        std::memcpy(bytes.data() + rom_records[i], &record, sizeof(record));
    }
    return bytes;
}

fbs_server *server = nullptr;

msg_fuzz::family fbs_family() {
    msg_fuzz::family f;
    f.versions = {12, 5, 13};
    f.prepare = [](msg_fuzz::world &w) {
        rom_bytes = rom_image();
        host.rom_files = [](const msg_fuzz::drives &d) {
            msg_fuzz::add_rom_font(d);
            d.write("rom.img", rom_bytes);
        };
        host.prepare(w.kern.get());
    };
    f.enter = [](msg_fuzz::world &, u8) { host.lay_out(); };
    f.start = [](msg_fuzz::world &w, u8) {
        server = w.add_server<fbs_server>(nullptr);
        if (!w.kern->map_rom(rom_base, host_path(host.dir->file("rom.img")))) {
            msg_fuzz::setup_failed("the ROM image was not mapped");
        }
        for (std::size_t i = 0; i < std::size(rom_records); ++i) {
            fbsbitmap *bmp = server->get_rom_bitmap(rom_base + rom_records[i]);
            if (!bmp) {
                msg_fuzz::setup_failed("no ROM bitmap");
            }
            if (bmp->id != rom_ids[i]) {
                msg_fuzz::setup_failed("a ROM bitmap's server id is not the one the seeds name");
            }
        }
    };
    return f;
}

// The ROM as every process sees it is the image.
void check_rom(msg_fuzz::world &w) {
    const std::span<const u8> image = w.kern ? w.kern->rom_host_image() : std::span<const u8>();
    const u8 *now = image.size() >= rom_size ? image.data() : nullptr;
    if (now && std::memcmp(now, rom_bytes.data(), rom_size) != 0) {
        for (u32 i = 0; i < rom_size; ++i) {
            if (now[i] != rom_bytes[i]) {
                std::fprintf(stderr, "message fuzzer: the ROM changed at 0x%X by or after %s\n", rom_base + i,
                             w.last_request.c_str());
                break;
            }
        }
        std::abort();
    }
}

const msg_fuzz::family family = [] {
    msg_fuzz::family f = fbs_family();
    f.after_request = check_rom;
    return f;
}();

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    return msg_fuzz::run_on_drives(family, host, data, size);
}
