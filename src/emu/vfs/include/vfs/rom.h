#pragma once

#include <vfs/physical.h>

#include <loader/rom.h>

namespace tavrin {

// A file of the ROM image, read straight from emulated memory.
class rom_file : public file {
    loader::rom_entry entry_;
    loader::rom *rom_;
    u64 position_ = 0;
    memory_system *mem_;
    const u8 *data_ = nullptr;
    // Bytes behind data_ that lie inside the ROM image (at most the size).
    u64 readable_ = 0;
    guest_path name_;

public:
    rom_file(memory_system *mem, loader::rom *rom, const loader::rom_entry &entry, const guest_path &path);

    s64 write_file(const void *data, u32 size, u32 count) override;
    s64 read_file(void *data, u32 size, u32 count) override;
    using file::read_file;
    int file_mode() const override;
    guest_path file_name() const override;
    u64 size() override;
    s64 seek(s64 offset, file_seek_mode mode) override;
    u64 tell() override;
    bool close() override;
    std::string get_error_descriptor() override;
    bool is_in_rom() const override;
    address rom_address() const override;
    bool resize(u64 new_size) override;
    bool flush() override;
    bool valid() override;
    u64 last_modify_since_0ad() override;
};

// The ROM drive: files the ROM tree knows come from emulated memory, the
// rest from the device's ROM folder on the host.
class rom_file_system : public physical_file_system {
    loader::rom *rom_;
    memory_system *mem_;

    // The path normalised (and, for second-generation guests, with the
    // system folders rewritten) as the ROM tree is searched by.
    std::optional<guest_path> tree_path(const guest_path &path, bool rewrite) const;

public:
    rom_file_system(loader::rom *rom, memory_system *mem, epocver ver, const std::string &product_code);

    bool replace(const guest_path &old_path, const guest_path &new_path) override;
    bool mount_volume_from_path(drive_number drv, drive_media media, u32 attrib, const host_path &folder) override;
    std::unique_ptr<file> open_file(const guest_path &path, int mode) override;
    std::optional<guest_path> find_entry_with_address(const guest_path &dir, address addr) override;
    std::optional<entry_info> get_entry_info(const guest_path &path) override;
    // Listed entries are described from the ROM image.
    bool entries_are_host_files() const override {
        return false;
    }
    int is_entry_in_rom(const guest_path &path) override;
    bool delete_entry(const guest_path &path) override;
    bool create_directory(const guest_path &path) override;
    bool create_directories(const guest_path &path) override;
    bool install_memory(memory_system *mem) override;
    void validate_for_host() override;
};

// The ROM header's time stamp in guest time.
u64 rom_time_stamp(const loader::rom &rom);

} // namespace tavrin
