#pragma once

// A ROM image the test kit writes, holding one multi-bitmap file in ROM form
// whose entries are whole bitmap records with their pixels after them, as a
// firmware's are, mapped into a kernel (again after each of its resets, by
// map()). Guests reach such records by their ROM address; the image's bytes
// as written tell whether anything wrote into the ROM since.

#include "scratch_folder.h"

#include <guestkit/rom.h>
#include <services/fbs/bitmap.h>
#include <services/window/common.h>

#include <common/path.h>
#include <common/types.h>
#include <common/vecx.h>
#include <kernel/kernel.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavrin::test {

struct rom_bitmap_shape {
    vec2 size;
    epoc::display_mode mode = epoc::display_mode_color64k;
};

class rom_bitmaps {
public:
    // Every shape becomes one record, its pixels a pattern. The ROM is laid
    // out for a first-generation kernel (at 0x50000000) when asked, else as
    // the kernel's OS version has it: first generation up to epoc81a.
    rom_bitmaps(kernel_system *kern, const std::vector<rom_bitmap_shape> &shapes,
                std::optional<bool> first_generation = std::nullopt)
        : kern_(kern) {
        std::vector<u8> mbm(8 + 4 * shapes.size(), 0);
        put(mbm, 0, 0x10000041);
        put(mbm, 4, static_cast<u32>(shapes.size()));
        std::vector<u32> offsets;
        for (std::size_t i = 0; i < shapes.size(); ++i) {
            const rom_bitmap_shape &s = shapes[i];
            const int bpp = epoc::get_bpp_from_display_mode(s.mode);
            const u32 row = static_cast<u32>(epoc::get_byte_width(s.size.x, bpp));
            const u32 data = row * static_cast<u32>(s.size.y);
            const u32 at = static_cast<u32>(mbm.size());
            put(mbm, 8 + 4 * i, at);
            offsets.push_back(at);
            mbm.resize(at + sizeof(epoc::bitwise_bitmap) + ((data + 3) & ~3u), 0);
            u8 *record = mbm.data() + at;
            for (u32 k = 0; k < data; ++k) {
                record[sizeof(epoc::bitwise_bitmap) + k] = static_cast<u8>(k * 29 + i * 7 + 3);
            }
            loader::sbm_header h = loader::sbm_header::of_pixels(
                static_cast<u32>(s.size.x), static_cast<u32>(s.size.y), static_cast<u32>(bpp), data);
            h.color = epoc::get_bitmap_color_from_display_mode(s.mode);
            epoc::bitwise_bitmap object;
            object.construct(h, s.mode, record + sizeof(epoc::bitwise_bitmap), record, true, false);
            // No markers: the data lies beside the record, not in a chunk.
            object.marker_first = 0;
            object.marker_second = 0;
            std::memcpy(record, &object, sizeof(object));
        }
        guestkit::rom_item item;
        item.guest_path = "\\resource\\apps\\rombitmaps.mbm";
        item.bytes = mbm;
        guestkit::rom_options options;
        options.first_generation = first_generation.value_or(kern->get_epoc_version() <= 6);
        options.rom_base = options.first_generation ? 0x50000000u : 0x80000000u;
        const guestkit::rom_file rom = guestkit::write_rom({item}, options);
        image_ = rom.bytes;
        for (const u32 offset : offsets) {
            records_.push_back(rom.files.at(0).address + offset);
        }
        base_ = rom.rom_base;
        path_ = dir_.file("rom.bin");
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char *>(image_.data()), static_cast<std::streamsize>(image_.size()));
        map();
    }
    ~rom_bitmaps() { kern_->unmap_rom(); }

    // False when the kernel refused the image.
    bool map() {
        mapped_ = kern_->map_rom(base_, host_path(path_));
        return mapped_;
    }
    bool mapped() const { return mapped_; }
    rom_bitmaps(const rom_bitmaps &) = delete;
    rom_bitmaps &operator=(const rom_bitmaps &) = delete;

    // Guest addresses of the records, in the order of their shapes.
    const std::vector<address> &records() const { return records_; }
    // The mapped ROM holds exactly the bytes written.
    bool unchanged() const {
        const std::span<const u8> now = kern_->rom_host_image();
        return now.size() >= image_.size() && std::equal(image_.begin(), image_.end(), now.begin());
    }

private:
    kernel_system *kern_;
    scratch_folder dir_;
    std::string path_;
    u32 base_ = 0;
    bool mapped_ = false;
    std::vector<u8> image_;
    std::vector<address> records_;

    static void put(std::vector<u8> &out, std::size_t at, u32 v) { std::memcpy(out.data() + at, &v, 4); }
};

} // namespace tavrin::test
