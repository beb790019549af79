/*
 * Serves guest files out of a loaded ROM image, with the physical file system as the fallback. A
 * path is normalised by tree_path and looked up in the ROM's directory tree; when opening, a hit
 * normally yields a rom_file that copies straight from mapped guest memory, and a miss goes to the
 * host folder. Calls that would change a file or folder are refused with false, null or -1. The
 * ROM and the memory system are reached through plain pointers, which must outlive the file system
 * and the files it opened.
 */
#include "mapping.h"

#include <vfs/rom.h>

#include <common/log.h>

#include <mem/mem.h>

#include <algorithm>
#include <cstring>

namespace tavrin {

// Joins eight header bytes, lowest first, into one number: bytes 01 02 followed by six zeros give
// 0x0201. ROMs with the first generation base keep the stamp four bytes further into the time
// field.
u64 rom_time_stamp(const loader::rom &rom) {
    const std::size_t first = rom.header.rom_base == loader::rom_base_first_generation ? 4 : 0;
    u64 stamp = 0;
    for (std::size_t i = 0; i < 8; i++) {
        stamp |= static_cast<u64>(rom.header.time[first + i]) << (8 * i);
    }
    return stamp;
}

// Works out once how much of the entry may be read, so that read_file needs no further address
// checks. Without memory, a ROM or a mapping it returns early, and read_file then answers 0
// because data_ was not set here.
rom_file::rom_file(memory_system *mem, loader::rom *rom, const loader::rom_entry &entry, const guest_path &path)
    : entry_(entry)
    , rom_(rom)
    , mem_(mem)
    , name_(path) {
    if (!mem_ || !rom_) {
        return;
    }
    data_ = static_cast<const u8 *>(mem_->get_real_pointer(entry_.address_lin, -1));
    if (!data_) {
        return;
    }
    // Only what lies inside the ROM image is read, whatever the entry claims.
    const u64 rom_start = rom_->header.rom_base;
    // The sum is made in 64 bits, so an image that reaches the top of the 32-bit address space
    // does not wrap round to a small end address.
    const u64 rom_end = rom_start + rom_->header.rom_size;
    const u64 start = entry_.address_lin;
    if (start < rom_start || start >= rom_end) {
        readable_ = 0;
    } else {
        // An entry claiming 0x3000 bytes that starts 0x1000 before the end of the ROM gets a
        // readable_ of 0x1000.
        readable_ = std::min<u64>(entry_.size, rom_end - start);
    }
    if (readable_ < entry_.size) {
        LOG_WARN(vfs, "ROM file {} claims {} bytes, {} lie inside the ROM", name_, entry_.size, readable_);
    }
    if (readable_ > 0) {
        // read_file copies with one memcpy from data_, so the last byte must lie exactly readable_
        // - 1 bytes after the first in host memory too. If it does not, readable_ becomes 0 and
        // reads find nothing.
        const auto *last = static_cast<const u8 *>(
            mem_->get_real_pointer(static_cast<address>(start + readable_ - 1), -1));
        if (last != data_ + readable_ - 1) {
            LOG_ERROR(vfs, "ROM file {} is not mapped as one run", name_);
            readable_ = 0;
        }
    }
}

s64 rom_file::write_file(const void *, u32, u32) {
    LOG_ERROR(vfs, "Can't write into ROM!");
    return -1;
}

// Answers bytes, not elements, and may stop inside an element: size 4 and count 10 with 25 bytes
// left copies 25 and returns 25.
s64 rom_file::read_file(void *data, u32 size, u32 count) {
    // seek may leave the position beyond the readable part. Without this test the subtraction
    // below would wrap to a huge count.
    if (!data_ || position_ >= readable_) {
        return 0;
    }
    const u64 n = std::min<u64>(static_cast<u64>(size) * count, readable_ - position_);
    std::memcpy(data, data_ + position_, n);
    position_ += n;
    return static_cast<s64>(n);
}

int rom_file::file_mode() const {
    return open_mode_read;
}

guest_path rom_file::file_name() const {
    return name_;
}

// The size the entry claims, which can be larger than what read_file delivers when the entry runs
// out of the ROM.
u64 rom_file::size() {
    return entry_.size;
}

// Moves the position without an upper limit; a later read past the readable part answers 0. The
// address mode sets the same position as beg but returns a guest address: offset 0x10 in a file at
// 0xF8001000 gives 0xF8001010.
s64 rom_file::seek(s64 offset, file_seek_mode mode) {
    if (mode == file_seek_mode::beg || mode == file_seek_mode::address) {
        if (offset < 0) {
            LOG_ERROR(vfs, "Attempting to seek set with negative offset ({})", offset);
            return -1;
        }
        position_ = static_cast<u64>(offset);
        return mode == file_seek_mode::beg ? offset : offset + static_cast<s64>(entry_.address_lin);
    }
    // Modes other than beg, address and crr count from the claimed end: with a size of 100, an
    // offset of -10 leads to 90.
    const s64 origin = mode == file_seek_mode::crr ? static_cast<s64>(position_) : static_cast<s64>(entry_.size);
    const s64 target = origin + offset;
    if (target < 0) {
        // Before the start: the position stays where it was.
        return -1;
    }
    position_ = static_cast<u64>(target);
    return target;
}

u64 rom_file::tell() {
    return position_;
}

bool rom_file::close() {
    return true;
}

std::string rom_file::get_error_descriptor() {
    return "no";
}

bool rom_file::is_in_rom() const {
    return true;
}

address rom_file::rom_address() const {
    return entry_.address_lin;
}

bool rom_file::resize(u64) {
    return false;
}

bool rom_file::flush() {
    return true;
}

bool rom_file::valid() {
    return position_ < entry_.size;
}

u64 rom_file::last_modify_since_0ad() {
    return rom_ ? rom_time_stamp(*rom_) : 0;
}

// A null ROM is accepted: the lookups below test for it and then use the host folder or report
// nothing found.
rom_file_system::rom_file_system(loader::rom *rom, memory_system *mem, epocver ver, const std::string &product_code)
    : physical_file_system(ver, product_code)
    , rom_(rom)
    , mem_(mem) {}

// Turns a guest path into the spelling used for the ROM tree, or nothing when it cannot be
// normalised. System folders are rewritten only if the caller asks for it, as open_file does, and
// the version is later than epoc81a.
std::optional<guest_path> rom_file_system::tree_path(const guest_path &path, bool rewrite) const {
    auto normalised = vfs::normalise_guest_path(path.text());
    if (!normalised) {
        return std::nullopt;
    }
    if (rewrite && ver_ > epocver::epoc81a) {
        vfs::rewrite_system_folders(normalised->components);
    }
    return guest_path(vfs::normalised_text(*normalised));
}

bool rom_file_system::replace(const guest_path &, const guest_path &) {
    return false;
}

bool rom_file_system::mount_volume_from_path(drive_number drv, drive_media media, u32 attrib,
    const host_path &folder) {
    // Refusing other media lets io_system go on and offer the mount to the next file system.
    if (media != drive_media::rom) {
        return false;
    }
    return do_mount(drv, media, attrib, folder);
}

std::unique_ptr<file> rom_file_system::open_file(const guest_path &path, int mode) {
    // Appending would write into the ROM folder as surely as writing.
    if (mode & (open_mode_write | open_mode_append)) {
        LOG_ERROR(vfs, "Opening a read-only file (ROM + ROFS) with write mode");
        return nullptr;
    }
    if (!exists(path)) {
        return nullptr;
    }
    const auto rewritten = tree_path(path, true);
    if (!rewritten) {
        return nullptr;
    }
    std::optional<loader::rom_entry> entry;
    if (rom_) {
        entry = rom_->burn_tree_find_entry(*rewritten);
    }
    // The host file is opened even if the ROM has the entry, because its size takes part in the
    // choice below.
    auto host = physical_file_system::open_file(*rewritten, mode);
    if (!entry) {
        return host;
    }
    // A preferred host file wins only if its size differs from the entry's. With an entry of 500
    // bytes, a host file of 520 is returned, while one of 500 gives way to the ROM.
    if ((mode & open_mode_prefer_host) && host && host->size() != entry->size) {
        return host;
    }
    host.reset();
    // The file gets the path as the guest spelt it, so file_name does not show the rewritten
    // folder.
    return std::make_unique<rom_file>(mem_, rom_, *entry, path);
}

// Looks for an exact start address among the direct entries of one folder; subfolders are not
// searched. An empty dir stands for the first root directory.
std::optional<guest_path> rom_file_system::find_entry_with_address(const guest_path &dir, address addr) {
    if (!rom_) {
        return std::nullopt;
    }
    const loader::rom_dir *where = nullptr;
    if (dir.empty()) {
        if (rom_->root.root_dirs.empty()) {
            return std::nullopt;
        }
        where = &rom_->root.root_dirs.front().dir;
    } else {
        where = rom_->burn_tree_find_dir(dir);
    }
    if (!where) {
        return std::nullopt;
    }
    for (const auto &entry : where->entries) {
        if (entry.address_lin == addr) {
            return guest_path::try_from_utf16(entry.name);
        }
    }
    return std::nullopt;
}

// The ROM entry takes precedence over the host folder, and its time is that of the whole ROM, not
// of the single file.
std::optional<entry_info> rom_file_system::get_entry_info(const guest_path &path) {
    if (!exists(path)) {
        return std::nullopt;
    }
    const auto lookup = tree_path(path, false);
    std::optional<loader::rom_entry> entry;
    if (rom_ && lookup) {
        entry = rom_->burn_tree_find_entry(*lookup);
    }
    if (!entry) {
        return physical_file_system::get_entry_info(path);
    }
    const auto name = guest_path::try_from_utf16(entry->name);
    if (!name) {
        return std::nullopt;
    }
    entry_info info;
    info.attribute = 0;
    info.raw_attribute = entry->attrib;
    info.has_raw_attribute = true;
    // io_system::is_directory compares with this 1.
    info.type = (entry->attrib & loader::rom_entry_attrib_directory) ? 1 : 0;
    info.size = entry->size;
    info.last_write = rom_time_stamp(*rom_);
    info.full_path = path;
    info.name = *name;
    return info;
}

int rom_file_system::is_entry_in_rom(const guest_path &path) {
    if (!exists(path) || !rom_) {
        return rom_answer_not_in_rom;
    }
    const auto lookup = tree_path(path, false);
    return lookup && rom_->burn_tree_find_entry(*lookup) ? rom_answer_in_rom : rom_answer_not_in_rom;
}

bool rom_file_system::delete_entry(const guest_path &) {
    return false;
}

bool rom_file_system::create_directory(const guest_path &) {
    return false;
}

bool rom_file_system::create_directories(const guest_path &) {
    return false;
}

// Affects files opened from now on; a rom_file already open keeps the memory pointer it was made
// with.
bool rom_file_system::install_memory(memory_system *mem) {
    mem_ = mem;
    return true;
}

void rom_file_system::validate_for_host() {}

std::shared_ptr<abstract_file_system> create_rom_filesystem(loader::rom *rom, memory_system *mem, epocver ver,
    const std::string &product_code) {
    return std::make_shared<rom_file_system>(rom, mem, ver, product_code);
}

} // namespace tavrin
